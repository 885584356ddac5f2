#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>

// Creates, checks, upgrades or rebuilds the check cache's database file once
// at start, and loads the cache's process-wide settings.
class HttpCachePrivateDbInitializer : public QObject
{
    Q_OBJECT
public:
    explicit HttpCachePrivateDbInitializer(QObject *parent = nullptr);

    static bool initializeDatabase();

    bool createDatabase(QSqlDatabase *db, const QString &scriptPath);
    bool updateDatabase(QSqlDatabase *db, qint32 version);
    QString getScript(const QString &path);
    bool applyScript(QSqlDatabase *db, const QString &script);

private:
    static bool keepExistingFile();
    static void removeDatabaseFiles(const QString &file);
    static bool setForeignKeys(QSqlDatabase *db, bool on);
};
