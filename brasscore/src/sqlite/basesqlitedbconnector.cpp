/*
 * Opens, counts, checks, empties and closes per-thread SQLite connections, and creates database
 * files under a temporary name before they get their real one. init() opens or joins the named
 * connection and raises the calling thread's use count; release() lowers it and closes the
 * connection at the last use. Both checkVersion() overloads compare the stored schema version with
 * the required one, and the one with an update flag can also upgrade. Since read-write connections
 * refuse to make a missing file, createWhole() has to run before the first init() on a new path.
 * The list of files with a newer schema is shared by the whole process and guarded by a mutex.
 */
#include "sqlite/basesqlitedbconnector.h"

#include "confighelper/dircreator.h"
#include "logger/logadaptors.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace brass {

namespace {

// Table names cannot be bound as query parameters, so they go into the SQL text quoted. An inner
// quote is doubled: a"b becomes "a""b", which SQLite reads back as one name.
QString quotedIdentifier(const QString &name)
{
    QString escaped = name;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

void logQueryFailure(const QSqlQuery &query)
{
    qCritical().noquote() << query.lastError().text() << logtab << query.lastQuery() << logtab
                          << query.executedQuery() << logvariant(QVariant(query.boundValues()));
}

// Whether the database file can be read for its version; otherwise `state`
// is the answer: an error (logged) for an empty path, DbMissingOrEmpty for a
// file that is missing or empty.
bool hasFileToCheck(const QString &path, QString &error, BaseSqliteDbConnector::EDbVersionState &state)
{
    if (path.isEmpty()) {
        error = BaseSqliteDbConnector::tr("Database name is empty");
        qCritical().noquote() << error;
        state = BaseSqliteDbConnector::DbVersionError;
        return false;
    }
    // A file of zero bytes counts as missing because SQLite would open it without complaint as a
    // database with no tables.
    const QFileInfo info(path);
    if (!info.exists() || info.size() == 0) {
        state = BaseSqliteDbConnector::DbMissingOrEmpty;
        return false;
    }
    return true;
}

// Guards newerSeen, which any thread may extend or copy. Entries are only added, so a file noted
// once stays listed until the process ends.
QMutex newerMutex;
QStringList newerSeen;

// Notes a file of a newer schema and gives the line that names it.
QString noteNewer(const QString &path, qint32 version, qint32 required)
{
    const QString line = BaseSqliteDbConnector::tr("the database %1 is of version %2, newer than version %3 of this "
                                                   "program: a newer program wrote it, and it is kept as it is")
                             .arg(QFileInfo(path).absoluteFilePath())
                             .arg(version)
                             .arg(required);
    QMutexLocker lock(&newerMutex);
    // The whole line is the key: the same file with the same two versions is listed and logged
    // once, while a changed version gives a new entry. The lock is dropped before logging so that
    // no message handler runs while the mutex is held.
    if (!newerSeen.contains(line)) {
        newerSeen << line;
        lock.unlock();
        qCritical().noquote() << line;
    }
    return line;
}

const QStringList kJournalSuffixes = {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};

// Reads errno, so it has to be called before any further system call, such as close(), can
// overwrite the value.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes what the system holds of a file or folder to the disk.
bool syncPath(const QString &path, bool folder, QString &error)
{
    // A read-only descriptor is enough for fsync(), and a folder can be opened in no other way.
    // O_DIRECTORY makes the open fail when the path is not a folder.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0 || ::fsync(fd) != 0) {
        error = BaseSqliteDbConnector::tr("%1 cannot be synced: %2").arg(path, systemError());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

// The suffix keeps the temporary file in the same folder, and so on the same file system, as the
// final one, which lets a plain rename finish the creation: /d/a.db is built as /d/a.db.creating.
QString BaseSqliteDbConnector::creationPath(const QString &path)
{
    return path + QStringLiteral(".creating");
}

// The result says that something was found, not that each removal worked; a file that cannot be
// removed is logged and the loop goes on to the next.
bool BaseSqliteDbConnector::removeCreationLeftovers(const QString &path)
{
    const QString temp = creationPath(path);
    bool found = false;
    const QStringList files = {temp, temp + QStringLiteral("-wal"), temp + QStringLiteral("-shm"),
                               temp + QStringLiteral("-journal")};
    for (const QString &file : files) {
        if (!QFileInfo::exists(file))
            continue;
        found = true;
        if (!QFile::remove(file))
            qCritical().noquote() << tr("Can not remove %1, left by a creation cut off").arg(file);
    }
    if (found)
        qWarning().noquote() << tr("The creation of the database %1 was cut off before it ended: what it left (%2) "
                                   "is removed")
                                    .arg(path, temp);
    return found;
}

bool BaseSqliteDbConnector::createWhole(const QString &path, const std::function<bool(QSqlDatabase &)> &create,
                                        QString &error)
{
    if (QFileInfo::exists(path)) {
        error = tr("%1 exists already").arg(path);
        return false;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!DirCreator::checkAndCreate(folder, DirCreator::DEFAULT_ALL)) {
        error = tr("Can't create the database directory %1").arg(folder);
        return false;
    }
    // Has to come before the open below: O_EXCL refuses an existing file, so a leftover of an
    // earlier attempt would make this creation fail.
    removeCreationLeftovers(path);
    const QString temp = creationPath(path);
    {
        // Owner-only from its first byte; SQLite gives its journal files
        // the permissions of the database.
        const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = tr("%1 cannot be created: %2").arg(temp, systemError());
            return false;
        }
        ::close(fd);
    }
    // The prefix keeps this connection apart from those the connectors of the same thread use, so
    // removing it below cannot close one of theirs.
    const QString name = QStringLiteral("creation-") + threadConnectionName(QFileInfo(path).fileName(), false);
    bool made = false;
    {
        // The handle and its queries live in this inner block because Qt wants all of them gone
        // before removeDatabase() is called for their connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        db.setDatabaseName(temp);
        if (!db.open()) {
            error = db.lastError().text();
        } else if (!create(db)) {
            // The callback's failure may have been on a query of its own, which leaves no error on
            // the connection; a general text then keeps the reason from being empty.
            error = db.lastError().isValid() ? db.lastError().text() : tr("the creation script failed");
        } else {
            // Everything into the file itself: its write-ahead log is not
            // renamed with it.
            QSqlQuery checkpoint(db);
            made = checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
            if (!made)
                error = checkpoint.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    // The last connection closed removes the log; one left holds nothing.
    for (const QString &suffix : kJournalSuffixes)
        QFile::remove(temp + suffix);
    // The contents must reach the disk before the rename. In the other order a power cut could
    // leave the final name on a file with only part of its data.
    made = made && syncPath(temp, false, error);
    // QFile::rename() does not replace an existing file, so a database that appeared at the path
    // in the meantime is kept and this creation fails.
    if (made && !QFile::rename(temp, path)) {
        error = tr("%1 cannot be renamed to %2").arg(temp, path);
        made = false;
    }
    if (!made) {
        QFile::remove(temp);
        return false;
    }
    // The new name is kept once the folder is on the disk.
    syncPath(folder, true, error);
    // The folder sync does not decide the result, since the database is already complete under its
    // name. Callers go by the returned value, not by whether error holds text.
    return true;
}

QStringList BaseSqliteDbConnector::newerFiles()
{
    QMutexLocker lock(&newerMutex);
    return newerSeen;
}

// Only a version strictly above the required one is noted: with 5 required, a stored 6 gives true,
// while 5 and 4 give false. A missing table, an empty one or a value that is not a number leaves
// read false and also gives false.
bool BaseSqliteDbConnector::noteIfNewer(const QString &path, const QString &table, qint32 required)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return false;
    const QString name = QStringLiteral("newer-probe-") + threadConnectionName(info.fileName(), true);
    qint32 version = 0;
    bool read = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000"));
        db.setDatabaseName(info.absoluteFilePath());
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("select metadataVersion from %1").arg(quotedIdentifier(table))) && query.next())
                version = query.value(0).toInt(&read);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!read || version <= required)
        return false;
    noteNewer(path, version, required);
    return true;
}

// Nothing is opened here; that waits for init(), as path() and connectionName() are pure virtual
// and cannot be called during construction. The counter is kept as a bare pointer and not deleted
// here, so it must outlive the connector; it may be null.
BaseSqliteDbConnector::BaseSqliteDbConnector(const QString &name, ConnectionMode mode,
                                             QThreadStorage<int> *useCounter, QObject *parent)
    : QObject(parent), m_readOnly(mode == ReadOnly), m_name(name), m_useCounter(useCounter)
{
    setObjectName(threadConnectionName(name, m_readOnly));
}

BaseSqliteDbConnector::BaseSqliteDbConnector(const QString &name, QThreadStorage<int> *useCounter,
                                             QObject *parent)
    : BaseSqliteDbConnector(name, ReadWrite, useCounter, parent)
{
}

// Does not call release(): that would reach the pure virtual connectionName() when the subclass
// part is already gone. The use count must therefore be given back before the base is destroyed.
BaseSqliteDbConnector::~BaseSqliteDbConnector() = default;

// For the name "main", thread id 0x7f1a and a thread object named "worker", the read-only result
// is "main7f1aworker-RO". Renaming the thread object changes the result, so clearAllConnections()
// would no longer find connections opened under the old name.
QString BaseSqliteDbConnector::threadConnectionName(const QString &name, bool readOnly)
{
    const qint64 id = static_cast<qint64>(reinterpret_cast<qintptr>(QThread::currentThreadId()));
    const QThread *thread = QThread::currentThread();
    const QString threadName = thread ? thread->objectName() : QStringLiteral("========");
    return name + QString::number(id, 16) + threadName
           + (readOnly ? QStringLiteral("-RO") : QStringLiteral("-RW"));
}

QSqlDatabase &BaseSqliteDbConnector::database()
{
    return m_db;
}

// The copy refers to the same connection as m_db. Callers should let it go before the connection
// is closed, as Qt complains when a connection is removed while handles to it exist.
QSqlDatabase BaseSqliteDbConnector::database() const
{
    return m_db;
}

// An empty path or a folder that cannot be made returns before the use is counted. A failed open
// is only logged and still counted, so callers check that database() is open and call release()
// all the same.
void BaseSqliteDbConnector::init()
{
    QString p = path();
    if (p.isEmpty())
        return;

    const QFileInfo info(p);
    if (!DirCreator::checkAndCreate(info.absolutePath(), DirCreator::DEFAULT_ALL)) {
        qCritical().noquote() << tr("Can't create the database directory %1").arg(info.absoluteFilePath());
        return;
    }

    const QString name = connectionName();
    if (QSqlDatabase::contains(name)) {
        m_db = QSqlDatabase::database(name);
    } else {
        m_db = QSqlDatabase::addDatabase(driver(), name);
        // Read-write connections open an existing file only (mode=rw): the
        // file is made by createWhole(), never by an open that a stop could
        // leave without its tables.
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000;QSQLITE_OPEN_URI");
        if (m_readOnly)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        m_db.setConnectOptions(options);
    }

    if (!m_db.isOpen()) {
        {
            QUrl url;
            // Decoded mode takes the path literally, and the full encoding below escapes what has
            // a meaning in a URI. A file named a#1.db is passed as a%231.db; unescaped, SQLite
            // would cut the name at the #.
            url.setPath(p, QUrl::DecodedMode);
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("mode"), m_readOnly ? QStringLiteral("ro") : QStringLiteral("rw"));
            query.addQueryItem(QStringLiteral("cache"), QStringLiteral("private"));
            url.setQuery(query);
            url.setScheme(QStringLiteral("file"));
            p = url.toString(QUrl::FullyEncoded);
        }
        m_db.setDatabaseName(p);
        m_db.setHostName(host());
        m_db.setPort(port());
        m_db.setUserName(user());
        m_db.setPassword(password());
        if (m_db.open()) {
            // The file holds fiscal and profile data: owner-only access.
            // SQLite gives its journal files the permissions of the database.
            if (!m_readOnly) {
                QFile file(info.absoluteFilePath());
                const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                           | QFileDevice::ReadUser | QFileDevice::WriteUser;
                // The mask can only take rights away: 0644 becomes 0600, and a file already at
                // 0600 or 0400 is left untouched.
                if (file.exists() && (file.permissions() & ~ownerOnly))
                    file.setPermissions(file.permissions() & ownerOnly);
            }
            QSqlQuery pragma(m_db);
            // SQLite keeps foreign key enforcement per connection, not in the file, so it has to
            // be switched on after each open.
            pragma.exec(QStringLiteral("PRAGMA foreign_keys = true;"));
            if (pragma.lastError().isValid())
                qWarning().noquote() << pragma.lastError().text();
        } else {
            // The password never goes into the log.
            const QString shownPassword = m_db.password().isEmpty() ? QString() : QStringLiteral("***");
            qCritical().noquote() << loglist({tr("Database {"),
                                              m_db.hostName() + QLatin1Char(':') + QString::number(m_db.port())
                                                  + QStringLiteral("//") + m_db.databaseName(),
                                              m_db.userName(), shownPassword, m_db.driverName(),
                                              tr("} opening error: "), m_db.lastError().databaseText()});
        }
    }

    // Runs at every init(), also when the connection was open already or could not be opened, so
    // an override has to cope with both.
    attacheDatabases();

    // With two init() calls on one thread the count goes 1, 2; the first release() brings it back
    // to 1 and the second closes. Without a counter, each release() closes at once.
    if (m_useCounter) {
        if (m_useCounter->hasLocalData())
            m_useCounter->setLocalData(m_useCounter->localData() + 1);
        else
            m_useCounter->setLocalData(1);
    }
}

void BaseSqliteDbConnector::release()
{
    if (m_useCounter && m_useCounter->hasLocalData()) {
        const int count = m_useCounter->localData();
        if (count > 1) {
            m_useCounter->setLocalData(count - 1);
            return;
        }
        m_useCounter->setLocalData(0);
    }
    closeConnection();
}

// The member handle is replaced by an empty one before removeDatabase(), which expects no handle
// left in use. connectionName() must give the same name here as it did in init(), or the
// connection stays registered.
void BaseSqliteDbConnector::closeConnection()
{
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    const QString name = connectionName();
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
}

void BaseSqliteDbConnector::clearAllConnections()
{
    release();
    if (m_name.isEmpty())
        return;
    // A connection belongs to the thread that opened it and must not be
    // touched from another one: only the calling thread's connections of
    // this database (read-only and read-write) are closed.
    const QStringList own = {threadConnectionName(m_name, true), threadConnectionName(m_name, false)};
    const QStringList names = QSqlDatabase::connectionNames();
    for (const QString &name : names) {
        if (!own.contains(name))
            continue;
        {
            // The false argument fetches the handle without opening the connection, which would
            // otherwise be opened just to be closed.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
}

// SQLite refuses VACUUM inside a transaction, so the caller must have none open on this
// connection.
bool BaseSqliteDbConnector::vacuum() const
{
    if (!m_db.isOpen()) {
        qCritical() << "DATABASE IS NOT OPEN";
        return false;
    }
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("reindex;")) || !query.exec(QStringLiteral("VACUUM;"))) {
        qCritical().noquote() << query.lastError().text();
        return false;
    }
    return true;
}

// All deletes share one transaction, so a failure in any table rolls back those already emptied.
bool BaseSqliteDbConnector::resetDb()
{
    const QStringList tables = m_db.tables(QSql::Tables);
    if (!m_db.transaction()) {
        qCritical().noquote() << m_db.lastError().text();
        return false;
    }
    if (!resetDbTables(tables) || !m_db.commit()) {
        qCritical().noquote() << m_db.lastError().text();
        m_db.rollback();
        return false;
    }
    return true;
}

// Rows go but the tables stay. Every table in the list is emptied, one that holds the schema
// version included, so a subclass that needs such rows kept has to override this. Tables are
// handled in the order given, and with foreign keys enforced a delete can be refused while rows of
// a later table still refer to this one.
bool BaseSqliteDbConnector::resetDbTables(const QStringList &tables)
{
    QSqlQuery query(m_db);
    for (const QString &table : tables) {
        if (!query.exec(QStringLiteral("delete from ") + quotedIdentifier(table))) {
            logQueryFailure(query);
            return false;
        }
        // A database without any autoincrement column has no sequence table;
        // that failure is logged and the reset goes on.
        if (query.prepare(QStringLiteral("UPDATE SQLITE_SEQUENCE SET SEQ=0 WHERE NAME=?"))) {
            query.addBindValue(table);
            if (!query.exec())
                logQueryFailure(query);
        } else {
            logQueryFailure(query);
        }
    }
    return true;
}

// Reads the version, upgrades if allowed, then reads it again to confirm the result. The re-check
// passes update as false, so upgrade() is tried once: with 3 stored and 5 required, an upgrade
// that only reaches 4 ends in DbVersionError.
BaseSqliteDbConnector::EDbVersionState BaseSqliteDbConnector::checkVersion(qint32 &version, QString &error,
                                                                           bool update)
{
    EDbVersionState fileState = DbVersionOk;
    if (!hasFileToCheck(path(), error, fileState))
        return fileState;

    EMetadataState state = MetadataUnknown;
    if (getMetaData(version, state)) {
        const qint32 required = requiredVersion();
        if (version == required)
            return DbVersionOk;
        if (version < required) {
            if (update && upgrade(version))
                return checkVersion(version, error, false);
            error = tr("Database checking error. Try restart the application");
            return DbVersionError;
        }
        error = noteNewer(path(), version, required);
        return DbVersionNewer;
    }
    // An override that returns true asks for a fresh start with the same update flag. It must do
    // so only after changing what made the read fail, otherwise this recursion would not end.
    if (processMetadataState(state, error))
        return checkVersion(version, error, update);
    if (error.isEmpty())
        error = tr("Database checking error. Try restart the application");
    qCritical().noquote() << error;
    return DbVersionError;
}

// Only reports: it neither upgrades nor calls processMetadataState(), and an old schema gives
// DbVersionOlder instead of an error state.
BaseSqliteDbConnector::EDbVersionState BaseSqliteDbConnector::checkVersion(qint32 &version, QString &error)
{
    EDbVersionState fileState = DbVersionOk;
    if (!hasFileToCheck(path(), error, fileState))
        return fileState;

    EMetadataState state = MetadataUnknown;
    if (!getMetaData(version, state)) {
        // A text already in error is kept, so the caller should pass an empty string to get the
        // general message.
        if (error.isEmpty())
            error = tr("Database checking error. Try restart the application");
        return DbVersionError;
    }
    const qint32 required = requiredVersion();
    if (version == required)
        return DbVersionOk;
    if (version < required) {
        error = tr("The database is too old.");
        return DbVersionOlder;
    }
    error = noteNewer(path(), version, required);
    return DbVersionNewer;
}

void BaseSqliteDbConnector::attacheDatabases() {}

// SQLite's extended codes carry the primary one in their low byte: 267 is 11 + 256, and the mask
// gives 11 again. An error without a numeric code leaves ok false and does not count as damage.
bool BaseSqliteDbConnector::isDamage(const QSqlError &error)
{
    bool ok = false;
    // The primary result code: SQLITE_CORRUPT or SQLITE_NOTADB.
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == 11 || code == 26);
}

// The mask works as in isDamage(): the extended code 261 is 5 + 256 and counts as busy.
bool BaseSqliteDbConnector::isBusy(const QSqlError &error)
{
    bool ok = false;
    // The primary result code: SQLITE_BUSY or SQLITE_LOCKED.
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    return ok && (code == 5 || code == 6);
}

QString BaseSqliteDbConnector::driver() const
{
    return QStringLiteral("QSQLITE");
}

// SQLite opens a file and needs no server or login. The values from here to password() are only
// handed to the connection by init() and shown in its message when opening fails.
QString BaseSqliteDbConnector::host() const
{
    return QStringLiteral("localhost");
}

int BaseSqliteDbConnector::port() const
{
    return 0;
}

QString BaseSqliteDbConnector::user() const
{
    return QString();
}

QString BaseSqliteDbConnector::password() const
{
    return QString();
}

// The default repairs nothing, so checkVersion() reports DbVersionError when the version cannot be
// read.
bool BaseSqliteDbConnector::processMetadataState(EMetadataState, QString &)
{
    return false;
}

} // namespace brass
