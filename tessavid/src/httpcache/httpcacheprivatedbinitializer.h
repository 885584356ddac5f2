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
    // What a start finds in an existing file: a sound cache; a file that is
    // no database, damaged or of another version (set aside); or a file that
    // SQLite cannot read now (busy, locked, read-only, cannot be opened, I/O
    // error, disk full), which is kept with its stored answers.
    enum FileState { SoundFile, DamagedFile, UnreadableFile };
    static FileState existingFileState();
    // Renames the file and its companions to "<file>.bad-<UTC time>" with
    // their suffixes; the new name, or a null text when the file stays.
    static QString moveAside(const QString &file);
    static bool setForeignKeys(QSqlDatabase *db, bool on);
};
