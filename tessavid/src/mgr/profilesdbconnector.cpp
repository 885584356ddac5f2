#include "mgr/profilesdbconnector.h"

#include "config/tessavidconfig.h"
#include "confighelper/dircreator.h"
#include "logger/logadaptors.h"
#include "network/appsession.h"
#include "sys/fileidentity.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadStorage>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

// The schema script is a resource of this static library: it has to be
// registered by hand before the first use.
static void initProfilesResource()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(profiles); });
}

namespace {

QThreadStorage<int> readWriteUses;
QThreadStorage<int> readOnlyUses;

const QString NAME_PREFIX = QStringLiteral("ProfilesDbConnector-");

QThreadStorage<int>* usesOf(brass::BaseSqliteDbConnector::ConnectionMode mode)
{
    return mode == brass::BaseSqliteDbConnector::ReadOnly ? &readOnlyUses : &readWriteUses;
}

// The database file comes into being owner-only before SQLite opens it, so
// the journal files SQLite creates beside it get the same mode.
void createOwnerOnly(const QString& path)
{
    if (path.isEmpty() || QFileInfo::exists(path))
        return;
    const QString folder = QFileInfo(path).absolutePath();
    brass::DirCreator::checkAndCreate(folder, brass::DirCreator::DEFAULT_OWNER);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

ProfilesDbConnector::ProfilesDbConnector(QObject* parent)
    : ProfilesDbConnector(ReadWrite, parent)
{
}

namespace {

// Bumped whenever the database file may have been replaced.
std::atomic<quint64> fileGeneration{0};

// The file as found on disk (brass::FileIdentity). In write-ahead-log mode
// SQLite trusts its page cache while the log's index is unchanged, so a
// file written over in place by another program (a copy put back with cp,
// a damaged write) goes unseen by a connection that stays open; its change
// time and size tell.
using brass::FileIdentity;

// A thread keeps its connection of each mode open between stores: opening
// one costs far more than a cashier check. It is reopened when the file
// name, the file itself (device and inode), its bytes (change time and
// size: the server's own checkpoints too) or the generation changes, and
// closed when the thread ends.
struct KeptConnection
{
    QString name;
    QString path;
    quint64 generation = 0;
    FileIdentity file;

    ~KeptConnection()
    {
        // At program exit the connection registry may be gone already.
        if (!QCoreApplication::instance() || !QSqlDatabase::contains(name))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(name, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

QThreadStorage<KeptConnection*> keptReadWrite;
QThreadStorage<KeptConnection*> keptReadOnly;

QThreadStorage<KeptConnection*>& keptOf(brass::BaseSqliteDbConnector::ConnectionMode mode)
{
    return mode == brass::BaseSqliteDbConnector::ReadOnly ? keptReadOnly : keptReadWrite;
}

int usesOnThread(brass::BaseSqliteDbConnector::ConnectionMode mode)
{
    QThreadStorage<int>* uses = usesOf(mode);
    return uses->hasLocalData() ? uses->localData() : 0;
}

// Drops the thread's kept connection of the mode when no store of the
// thread uses it.
void dropKept(brass::BaseSqliteDbConnector::ConnectionMode mode)
{
    QThreadStorage<KeptConnection*>& kept = keptOf(mode);
    if (kept.hasLocalData() && kept.localData() && usesOnThread(mode) == 0)
        kept.setLocalData(nullptr);
}

} // namespace

ProfilesDbConnector::ProfilesDbConnector(ConnectionMode mode, QObject* parent)
    : BaseSqliteDbConnector(NAME_PREFIX, mode == ReadOnly ? ReadOnly : ReadWrite, usesOf(mode), parent)
    , m_mode(mode == ReadOnly ? ReadOnly : ReadWrite)
{
    const QString file = path();
    if (m_mode != ReadOnly)
        createOwnerOnly(file);
    FileIdentity identity;
    const bool exists = FileIdentity::of(file, identity);
    QThreadStorage<KeptConnection*>& kept = keptOf(m_mode);
    KeptConnection* current = kept.hasLocalData() ? kept.localData() : nullptr;
    if (current
        && (current->path != file || current->generation != fileGeneration.load() || !exists
            || current->file != identity))
        dropKept(m_mode);
    init();
    current = kept.hasLocalData() ? kept.localData() : nullptr;
    if (!current && exists && database().isOpen()) {
        auto* entry = new KeptConnection;
        entry->name = connectionName();
        entry->path = file;
        entry->generation = fileGeneration.load();
        entry->file = identity;
        kept.setLocalData(entry);
    }
}

ProfilesDbConnector::~ProfilesDbConnector()
{
    release();
}

void ProfilesDbConnector::release()
{
    QThreadStorage<KeptConnection*>& kept = keptOf(m_mode);
    if (!(kept.hasLocalData() && kept.localData())) {
        // Nothing kept (no file yet, or it did not open): the base closes
        // the connection with its last use.
        BaseSqliteDbConnector::release();
        return;
    }
    QThreadStorage<int>* uses = usesOf(m_mode);
    if (uses->hasLocalData() && uses->localData() > 0)
        uses->setLocalData(uses->localData() - 1);
    database() = QSqlDatabase();
}

void ProfilesDbConnector::fileReplaced()
{
    ++fileGeneration;
    dropKept(ReadWrite);
    dropKept(ReadOnly);
}

namespace {
// The file name of the last serial asked for, so that the per-request
// stores do not read the configuration file each time. It is taken afresh
// when the serial or the data root changes and whenever the database is
// initialised.
struct PathCache
{
    QMutex mutex;
    qint64 serial = -1;
    QByteArray root;
    QString path;
};
PathCache& pathCache()
{
    static PathCache cache;
    return cache;
}
QString freshPath(qint64 serial)
{
    const QString path = TessavidConfig().profilesDbFile(serial);
    PathCache& cache = pathCache();
    QMutexLocker lock(&cache.mutex);
    cache.serial = serial;
    cache.root = qgetenv("ALLUSERSPROFILE");
    cache.path = path;
    return path;
}
} // namespace

QString ProfilesDbConnector::databasePath()
{
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    if (!session.isRegistrated())
        return QString();
    {
        PathCache& cache = pathCache();
        QMutexLocker lock(&cache.mutex);
        if (cache.serial == session.ownSerial() && cache.root == qgetenv("ALLUSERSPROFILE"))
            return cache.path;
    }
    return freshPath(session.ownSerial());
}

QString ProfilesDbConnector::path() const
{
    return databasePath();
}

QString ProfilesDbConnector::connectionName() const
{
    return objectName();
}

bool ProfilesDbConnector::getMetaData(qint32& version, EMetadataState&)
{
    version = 0;
    QSqlDatabase& db = database();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("select metadataVersion from profilesmetadata"))) {
        qCritical().noquote() << query.lastError().text();
        return false;
    }
    if (!query.next())
        return false;
    version = query.value(0).toInt();
    return true;
}

qint32 ProfilesDbConnector::requiredVersion() const
{
    return REQUIRED_VERSION;
}

bool ProfilesDbConnector::upgrade(qint32 storedVersion)
{
    ProfilesDbInitializer initializer;
    for (qint32 v = storedVersion + 1; v <= REQUIRED_VERSION; ++v) {
        if (!initializer.updateDatabase(&database(), v))
            return false;
    }
    return true;
}

const QString ProfilesDbInitializer::CREATE_SCRIPT = QStringLiteral(":/profiles/profilesdb.sql");

ProfilesDbInitializer::ProfilesDbInitializer(QObject* parent)
    : QObject(parent)
{
    const qint64 id = static_cast<qint64>(reinterpret_cast<qintptr>(QThread::currentThreadId()));
    setObjectName(QStringLiteral("ProfilesDbInitializer-") + QString::number(id, 16));
    initProfilesResource();
}

bool ProfilesDbInitializer::initializeDatabase()
{
    const TessavidConfig config;
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    if (!session.isRegistrated())
        return false;
    const QString folder = config.profilesPath();
    // The folder holds the cashiers' password hashes: owner only.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = freshPath(session.ownSerial());
    // This thread's kept connections go: the file is examined afresh.
    ProfilesDbConnector::fileReplaced();
    brass::BaseSqliteDbConnector::removeCreationLeftovers(path);
    bool good = QFileInfo::exists(path);
    if (good) {
        // Only a file SQLite calls corrupt or no database, a wrong version or
        // a failed integrity verdict is replaced; one that cannot be opened
        // or read for now (locked, unreadable, a full disk, an I/O error) is
        // kept for the next try, with the cashiers it holds.
        ProfilesDbConnector connector(brass::BaseSqliteDbConnector::ReadWrite);
        QSqlDatabase& db = connector.database();
        QSqlError unreadable;
        if (!db.isOpen()) {
            if (brass::BaseSqliteDbConnector::isDamage(db.lastError()))
                good = false;
            else
                unreadable = db.lastError();
        } else {
            QSqlQuery probe(db);
            if (!probe.exec(QStringLiteral("select count(*) from sqlite_master")) || !probe.next()) {
                if (brass::BaseSqliteDbConnector::isDamage(probe.lastError()))
                    good = false;
                else
                    unreadable = probe.lastError();
            }
        }
        if (unreadable.isValid()) {
            qCritical().noquote() << "Profiles database" << path << "cannot be read: it is kept:"
                                  << unreadable.text();
            ProfilesDbConnector::fileReplaced();
            return false;
        }
        if (good) {
            qint32 version = 0;
            QString error;
            const auto state = connector.checkVersion(version, error, true);
            if (state == brass::BaseSqliteDbConnector::DbVersionNewer) {
                // A newer program's file: never removed nor changed (the
                // start is refused on it).
                qCritical().noquote() << "Profiles database:" << error;
                ProfilesDbConnector::fileReplaced();
                return false;
            }
            if (state != brass::BaseSqliteDbConnector::DbVersionOk) {
                good = false;
            } else {
                QSqlQuery query(db);
                good = query.exec(QStringLiteral("pragma integrity_check;"));
                if (!good && !brass::BaseSqliteDbConnector::isDamage(query.lastError())) {
                    qCritical().noquote() << "Profiles database" << path << "cannot be checked: it is kept:"
                                          << query.lastError().text();
                    ProfilesDbConnector::fileReplaced();
                    return false;
                }
                QString verdict;
                if (good && query.next())
                    verdict = query.value(0).toString();
                qWarning().noquote() << "integrity_check" << verdict;
                // Anything but the one word "ok" lists damage.
                good = good && verdict == QLatin1String("ok");
            }
        }
    }
    qWarning().noquote() << (good ? "true" : "false") << path;
    if (!good) {
        // Every thread reopens the file before its next use.
        ProfilesDbConnector::fileReplaced();
        const QString pattern = QFileInfo(path).fileName() + QLatin1Char('*');
        const QFileInfoList files = QDir(folder).entryInfoList({pattern}, QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& file : files) {
            if (!QFile::remove(file.absoluteFilePath()))
                qCritical().noquote() << "Can not remove" << file.absoluteFilePath();
        }
    }
    if (!QFileInfo::exists(path)) {
        // Made under a temporary name and renamed once whole: a stop during
        // the creation never leaves a file without its tables.
        QString error;
        const bool created = brass::BaseSqliteDbConnector::createWhole(path, [](QSqlDatabase& db) {
            return ProfilesDbInitializer().createDatabase(&db, CREATE_SCRIPT);
        }, error);
        if (!created)
            qCritical().noquote() << "Profiles database" << path << "cannot be created:" << error;
        ProfilesDbConnector::fileReplaced();
        return created;
    }
    // A damaged file that could not be removed is not usable.
    return good;
}

bool ProfilesDbInitializer::scriptNotRun(QSqlDatabase* db)
{
    if (db && db->lastError().isValid())
        qCritical().noquote() << db->lastError().text();
    else
        qCritical().noquote() << tr("Db script is empty!");
    return false;
}

bool ProfilesDbInitializer::createDatabase(QSqlDatabase* db, const QString& scriptPath)
{
    const QString script = getScript(scriptPath);
    if (!script.isEmpty() && db && (db->isOpen() || db->open())) {
        QSqlQuery pragma(*db);
        // Automatic vacuum has to be chosen on the empty file before the
        // journal switches to write-ahead logging, or SQLite keeps it off.
        pragma.exec(QStringLiteral("PRAGMA auto_vacuum = 1"));
        pragma.exec(QStringLiteral("PRAGMA journal_mode = \"WAL\""));
        pragma.finish();
        return applyScript(db, script);
    }
    return scriptNotRun(db);
}

bool ProfilesDbInitializer::updateDatabase(QSqlDatabase* db, qint32 version)
{
    const QString script = getScript(QStringLiteral(":/profiles/md_%1.sql").arg(version));
    if (script.isEmpty())
        return true;
    if (db && (db->isOpen() || db->open()))
        return applyScript(db, script);
    return scriptNotRun(db);
}

bool ProfilesDbInitializer::switchForeignKeys(QSqlDatabase* db, bool on)
{
    QSqlQuery query(*db);
    const QString statement = QStringLiteral("PRAGMA foreign_keys = %1").arg(on ? "on" : "off");
    if (query.exec(statement))
        return true;
    qCritical().noquote() << query.lastError().text() << logtab << statement;
    return false;
}

bool ProfilesDbInitializer::applyScript(QSqlDatabase* db, const QString& script)
{
    if (!db || !switchForeignKeys(db, false))
        return false;
    bool ok = db->transaction();
    const QStringList pieces = script.split(QStringLiteral(";;"), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (const QString& piece : pieces) {
        if (piece.size() <= 6)
            continue;
        QSqlQuery query(*db);
        if (ok && query.exec(piece))
            continue;
        QString text = piece;
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        qWarning().noquote() << loglist(text.split(QLatin1Char('\n')));
        qCritical().noquote() << query.lastError().text();
        ok = false;
        break;
    }
    if (ok && db->commit())
        return switchForeignKeys(db, true);
    qCritical().noquote() << db->lastError().text();
    db->rollback();
    switchForeignKeys(db, true);
    return false;
}

QString ProfilesDbInitializer::getScript(const QString& path)
{
    QFile file(path);
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(file.readAll());
        file.close();
        return text;
    }
    qCritical().noquote() << tr("Can not open file %1 (%2)").arg(path, file.errorString());
    return QString();
}

bool initProfilesDb()
{
    if (!mgrapi::AppSession::currentSession().isRegistrated())
        return false;
    return ProfilesDbInitializer::initializeDatabase();
}
