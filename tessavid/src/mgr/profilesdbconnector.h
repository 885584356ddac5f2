#pragma once

#include "sqlite/basesqlitedbconnector.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

// Connector of the profiles database: one SQLite file per server serial,
// TessavidConfig::profilesDbFile(own serial), only while the current cloud
// session is registered (otherwise the path is empty and nothing opens).
// Connectors of one mode on one thread share that thread's connection.
class ProfilesDbConnector : public brass::BaseSqliteDbConnector
{
    Q_OBJECT
public:
    explicit ProfilesDbConnector(QObject* parent = nullptr);
    ProfilesDbConnector(brass::BaseSqliteDbConnector::ConnectionMode mode, QObject* parent = nullptr);
    ~ProfilesDbConnector() override;

    // The file of the registered session's own serial; empty without one.
    static QString databasePath();

    static const qint32 REQUIRED_VERSION = 1;

    // The file may have been replaced: every thread reopens its kept
    // connections before their next use (this thread's go at once when no
    // store of it is alive).
    static void fileReplaced();

    // Gives back this thread's use; the connection stays open for the next
    // store of the thread (see the .cpp).
    void release() override;

protected:
    QString path() const override;
    QString connectionName() const override;
    bool getMetaData(qint32& version, EMetadataState& state) override;
    qint32 requiredVersion() const override;
    bool upgrade(qint32 storedVersion) override;

private:
    ConnectionMode m_mode;
};

// Creates, checks and repairs the profiles database.
class ProfilesDbInitializer : public QObject
{
    Q_OBJECT
public:
    explicit ProfilesDbInitializer(QObject* parent = nullptr);

    // True when a usable file is there afterwards: a missing file is
    // created; one that cannot be opened, is of another version or fails
    // the integrity check is deleted with its journal files and created
    // anew. False without a registered session, when a bad file cannot be
    // removed or when creating fails.
    static bool initializeDatabase();

    bool createDatabase(QSqlDatabase* db, const QString& scriptPath);
    bool updateDatabase(QSqlDatabase* db, qint32 version);
    // Runs the statements of the script (separated by two semicolons) in one
    // transaction with foreign keys off; all or nothing.
    bool applyScript(QSqlDatabase* db, const QString& script);
    // The file's text as UTF-8; empty (and logged) when it cannot be read.
    QString getScript(const QString& path);

    static const QString CREATE_SCRIPT;

private:
    bool switchForeignKeys(QSqlDatabase* db, bool on);
    // Logs why a script could not run; false.
    bool scriptNotRun(QSqlDatabase* db);
};

// Creates or checks the profiles database of the registered server; false
// while the current cloud session is not registered.
bool initProfilesDb();
