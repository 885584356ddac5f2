#pragma once

#include "brasscore_global.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QStringList>
#include <QThreadStorage>

#include <functional>

namespace brass {

// Base of every SQLite database of the system. Each thread works on its own
// named connection (the thread id is part of the name) and keeps its own use
// count in the thread storage the subclass passes in; init() and release()
// are paired per user. The subclass supplies the file path, the connection
// name, the schema version query, the required version and the upgrade steps.
class BRASSCORE_EXPORT BaseSqliteDbConnector : public QObject
{
    Q_OBJECT
public:
    enum ConnectionMode {
        ReadOnly = 0,
        ReadWrite = 1
    };

    enum EDbVersionState {
        DbVersionOk = 0,
        DbVersionError = 1,
        DbVersionOlder = 2,
        DbVersionNewer = 3,
        DbMissingOrEmpty = 4
    };

    enum EMetadataState {
        MetadataUnknown = 0,
        MetadataNotOpen = 1,
        MetadataQueryFailed = 2
    };

    BaseSqliteDbConnector(const QString &name, ConnectionMode mode,
                          QThreadStorage<int> *useCounter, QObject *parent = nullptr);
    BaseSqliteDbConnector(const QString &name, QThreadStorage<int> *useCounter,
                          QObject *parent = nullptr);
    ~BaseSqliteDbConnector() override;

    virtual QSqlDatabase &database();
    virtual QSqlDatabase database() const;
    virtual void clearAllConnections();
    virtual bool vacuum() const;
    virtual bool resetDb();
    virtual EDbVersionState checkVersion(qint32 &version, QString &error, bool update);
    virtual EDbVersionState checkVersion(qint32 &version, QString &error);
    virtual void init();
    virtual void release();

    bool isReadOnly() const { return m_readOnly; }
    QString name() const { return m_name; }

    // Connection name of the calling thread for a connector name and mode:
    // name, thread id in lower-case hex, thread object name, "-RO" or "-RW".
    static QString threadConnectionName(const QString &name, bool readOnly);
    // Whether SQLite said that the file is corrupt or no database at all
    // (as opposed to a file it could not open or read for now: locked,
    // unreadable, a full disk, an I/O error).
    static bool isDamage(const QSqlError &error);
    // Whether SQLite said that another connection holds the file (busy or
    // locked): worth trying again shortly.
    static bool isBusy(const QSqlError &error);
    // The databases found written by a newer program (of a schema version
    // above the one this program knows), one line each naming the file and
    // both versions. Such a file is never changed, moved or removed: a
    // program refuses to start on it.
    static QStringList newerFiles();
    // Reads the schema version of a database file (metadataVersion of the
    // table named) on a read-only connection of its own, changing nothing;
    // true, and the file noted among newerFiles(), when it is above
    // required. A missing or unreadable file gives false.
    static bool noteIfNewer(const QString &path, const QString &table, qint32 required);
    // Makes the database file `path` whole or not at all. `create` writes
    // the schema on a connection of its own to a temporary file beside it
    // (creationPath(), owner-only); the file is then checkpointed, closed,
    // synced and renamed to `path`, which never exists without its tables.
    // A stop before the rename leaves only the temporary file, removed by
    // the next creation or by removeCreationLeftovers(). Fails, with the
    // reason in `error`, when `path` exists or any step fails.
    static bool createWhole(const QString &path, const std::function<bool(QSqlDatabase &)> &create, QString &error);
    // The temporary name a database file is made under.
    static QString creationPath(const QString &path);
    // Removes what a creation cut off left beside `path` (the temporary file
    // and its journal files); true when there was something.
    static bool removeCreationLeftovers(const QString &path);

protected:
    virtual void attacheDatabases();
    virtual QString path() const = 0;
    virtual QString connectionName() const = 0;
    virtual QString driver() const;
    virtual QString host() const;
    virtual int port() const;
    virtual QString user() const;
    virtual QString password() const;
    virtual bool resetDbTables(const QStringList &tables);
    virtual bool getMetaData(qint32 &version, EMetadataState &state) = 0;
    virtual qint32 requiredVersion() const = 0;
    virtual bool upgrade(qint32 storedVersion) = 0;
    virtual bool processMetadataState(EMetadataState state, QString &error);

private:
    void closeConnection();

    QSqlDatabase m_db;
    bool m_readOnly;
    QString m_name;
    QThreadStorage<int> *m_useCounter;
};

} // namespace brass
