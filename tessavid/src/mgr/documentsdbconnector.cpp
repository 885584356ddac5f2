#include "mgr/documentsdbconnector.h"

#include "config/tessavidconfig.h"
#include "crashpoint.h"
#include "httpcache/httpcacheprivatedbinitializer.h"
#include "mgr/documentsdatamanager.h"
#include "network/appsession.h"
#include "sys/fileproblem.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QReadWriteLock>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadStorage>

#include <future>
#include <utility>

static void initDocumentsResources()
{
    Q_INIT_RESOURCE(documents);
}

namespace {

QThreadStorage<int> readWriteUseCounts;
QThreadStorage<int> readOnlyUseCounts;

// Shared by every live connector, exclusive while the initializer examines,
// renames or creates the file. Per thread the lock is taken once, by the
// first live connector; the initializer's own connectors take none.
QReadWriteLock filesLock;
thread_local int t_sharedHolds = 0;
thread_local bool t_initialising = false;

const QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
const QFileDevice::Permissions kOwnerFolder = kOwnerOnly | QFileDevice::ExeOwner | QFileDevice::ExeUser;

const QStringList kCompanions = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                 QStringLiteral("-journal")};

void restrictAccess(const QString &file)
{
    const QString folder = QFileInfo(file).absolutePath();
    QFile::setPermissions(folder, kOwnerFolder);
    for (const QString &suffix : kCompanions) {
        QFile f(file + suffix);
        if (f.exists() && (f.permissions() & ~kOwnerOnly))
            f.setPermissions(f.permissions() & kOwnerOnly);
    }
}

// The unsent documents of a file, by storage and number, for the line that
// moves it aside: at most this many are named one by one.
constexpr int kNamedUnsent = 50;

// Puts a damaged file and its journal files aside under one time-stamped
// name, so its documents can still be recovered by hand.
bool renameAside(const QString &file, const QString &why, qint64 unsent, const QStringList &named)
{
    const QString aside =
        file + QStringLiteral(".bad-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    QString count = unsent < 0 ? QStringLiteral("unknown, the file cannot be read") : QString::number(unsent);
    if (unsent > 0)
        count += QStringLiteral(": ") + named.join(QStringLiteral(", "))
                 + (unsent > named.size() ? QStringLiteral(", ...") : QString());
    qCritical().noquote() << QStringLiteral("The documents database %1 is damaged (%2): it is moved to %3 and a new "
                                            "one is created (unsent documents: %4)")
                                 .arg(file, why, aside, count);
    bool ok = true;
    for (const QString &suffix : kCompanions) {
        if (QFile::exists(file + suffix) && !QFile::rename(file + suffix, aside + suffix)) {
            qCritical().noquote() << "Can not move" << file + suffix << "to" << aside + suffix;
            ok = false;
        }
    }
    return ok;
}

enum class Verdict { Sound, Unusable, Damaged };

// A failed step on an existing file: its content is at fault only when
// SQLite says so (corrupt, not a database, none of our tables); a full disk,
// a read-only file, a permission or a lock leave the file as it is.
Verdict failed(const QSqlError &error, QString &why)
{
    why = error.text();
    if (brass::BaseSqliteDbConnector::isDamage(error) || error.databaseText().startsWith(QLatin1String("no such table")))
        return Verdict::Damaged;
    return Verdict::Unusable;
}

// Examines an existing file with its own connection (closed on return).
Verdict examineExistingFile(qint64 &unsent, QStringList &named, QString &why)
{
    DocumentsDbConnector connector(true);
    QSqlDatabase &db = connector.database();
    if (!db.isOpen()) {
        why = db.lastError().text();
        return Verdict::Unusable;
    }
    {
        QSqlQuery version(db);
        if (!version.exec(QStringLiteral("select metadataVersion from documentsmetadata")))
            return failed(version.lastError(), why);
    }
    {
        QSqlQuery rows(db);
        if (rows.exec(QStringLiteral("select fsnumber, docNumber from fiscalDocuments where status < 1 order by id"))) {
            unsent = 0;
            while (rows.next()) {
                if (++unsent <= kNamedUnsent)
                    named << rows.value(0).toString() + QLatin1Char('/') + rows.value(1).toString();
            }
        }
    }
    qint32 version = 0;
    QString error;
    const auto state = connector.checkVersion(version, error, true);
    if (state != brass::BaseSqliteDbConnector::DbVersionOk) {
        // A version that is read and is none is another file; an upgrade
        // that cannot be written is the disk's.
        if (state == brass::BaseSqliteDbConnector::DbVersionNewer) {
            // A newer program's file: kept as it is, never moved aside.
            why = error;
            return Verdict::Unusable;
        }
        if (version < 1) {
            why = QStringLiteral("of another version: %1, %2").arg(version).arg(error);
            return Verdict::Damaged;
        }
        why = QStringLiteral("the upgrade from version %1 cannot be written: %2").arg(version).arg(db.lastError().text());
        return Verdict::Unusable;
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("pragma integrity_check;")) || !query.next()) {
        const Verdict verdict = failed(query.lastError(), why);
        why = QStringLiteral("integrity check failed: ") + why;
        return verdict;
    }
    const QString verdict = query.value(0).toString();
    qWarning().noquote() << "Documents database integrity:" << verdict;
    if (verdict != QLatin1String("ok")) {
        why = QStringLiteral("integrity check: ") + QString(verdict).replace(QLatin1Char('\n'), QStringLiteral("; ")).left(300);
        return Verdict::Damaged;
    }
    // A request's record prunes its terminal's records through their kept
    // time (docreq_kept_idx, documentsdb.sql); a file made without that
    // index gets it here, its version unchanged: an older program opens it
    // as before and keeps the index like any other. Without it the prune
    // only reads more.
    if (!query.exec(QStringLiteral("create index if not exists docreq_kept_idx on documentRequests "
                                   "(cabinetId, clientId, keptMs)")))
        qWarning().noquote() << "Documents database: request records not indexed by their kept time:"
                             << query.lastError().text();
    // A register's start compares its storage with the request records of
    // its module and the module-less ones of its key (archiveAccount):
    // through docreq_storage_idx it reads those alone, without it every
    // record of the day, at every register's start.
    if (!query.exec(QStringLiteral("create index if not exists docreq_storage_idx on documentRequests "
                                   "(fsnumber, cashboxKey, docNumber)")))
        qWarning().noquote() << "Documents database: request records not indexed by their storage module:"
                             << query.lastError().text();
    // The file gives back its free pages at every commit (auto_vacuum): one
    // that holds some (made without it) is vacuumed, which only tidies (a
    // full disk fails it harmlessly). Nothing else is rewritten at the
    // start: the integrity check has just compared every index with its
    // table, and a rewrite of the whole file grows with the documents kept.
    if (query.exec(QStringLiteral("pragma freelist_count;")) && query.next() && query.value(0).toLongLong() > 0) {
        query.finish();
        query.exec(QStringLiteral("vacuum"));
    }
    return Verdict::Sound;
}

// The file of the last examination that could not use it (null: none), and
// when it was, for the retries.
QMutex unusableMutex;
QString unusablePath;
QElapsedTimer unusableSince;

void setUnusable(const QString &file)
{
    QMutexLocker lock(&unusableMutex);
    unusablePath = file;
    unusableSince.start();
}

// Says why a file cannot be used, with what the system sees of its place;
// the same again on a retry is only debug.
QString lastReport;
void reportUnusable(const QString &file, const QString &why)
{
    const QString seen = brass::fileProblem(file);
    const QString text = QStringLiteral("The documents database %1 cannot be used: %2%3. It is kept as it is; "
                                            "documents and request records are held back and written once it can "
                                            "be opened (tried again every %4 s)")
                                 .arg(file, why, seen.isEmpty() ? QString() : QStringLiteral(" (") + seen + QLatin1Char(')'))
                                 .arg(DocumentsDbInitializer::kRetrySeconds);
    {
        QMutexLocker lock(&unusableMutex);
        if (text == lastReport) {
            lock.unlock();
            qDebug().noquote() << text;
        } else {
            lastReport = text;
            lock.unlock();
            qCritical().noquote() << text;
        }
    }
    setUnusable(file);
}

} // namespace

DocumentsDbConnector::DocumentsDbConnector(QObject *parent) : DocumentsDbConnector(true, parent) {}

DocumentsDbConnector::DocumentsDbConnector(bool readWrite, QObject *parent)
    : BaseSqliteDbConnector(QStringLiteral("DocumentsDbConnector-"), readWrite ? ReadWrite : ReadOnly,
                            readWrite ? &readWriteUseCounts : &readOnlyUseCounts, parent)
{
    if (!t_initialising) {
        if (t_sharedHolds++ == 0)
            filesLock.lockForRead();
        m_locked = true;
    }
    init();
}

DocumentsDbConnector::~DocumentsDbConnector()
{
    release();
    if (m_locked && --t_sharedHolds == 0)
        filesLock.unlock();
}

QString DocumentsDbConnector::databasePath()
{
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    if (!session.isRegistrated())
        return QString();
    return TessavidConfig().documentsDbFile(session.ownSerial());
}

QString DocumentsDbConnector::path() const
{
    // A file that could not be used stays unopened until the initializer has
    // examined it again: an open here could create it without its tables.
    if (!t_initialising) {
        bool due = false;
        if (!DocumentsDbInitializer::unusableFile(due).isEmpty())
            return QString();
    }
    return databasePath();
}

QString DocumentsDbConnector::connectionName() const
{
    return objectName();
}

bool DocumentsDbConnector::getMetaData(qint32 &version, EMetadataState &)
{
    version = 0;
    QSqlDatabase db = database();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("select metadataVersion from documentsmetadata"))) {
        qCritical().noquote() << query.lastError().text();
        return false;
    }
    if (!query.next())
        return false;
    version = query.value(0).toInt();
    return true;
}

qint32 DocumentsDbConnector::requiredVersion() const
{
    return REQUIRED_VERSION;
}

bool DocumentsDbConnector::upgrade(qint32 fromVersion)
{
    // Versions start at 1: a file that claims less is none of ours.
    if (fromVersion < 1)
        return false;
    DocumentsDbInitializer initializer;
    for (qint32 v = fromVersion + 1; v <= requiredVersion(); ++v) {
        if (!initializer.updateDatabase(&database(), v))
            return false;
    }
    return true;
}

DocumentsDbInitializer::DocumentsDbInitializer(QObject *parent) : QObject(parent)
{
    setObjectName(QStringLiteral("DocumentsDbInitializer-")
                  + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16));
}

QString DocumentsDbInitializer::getScript(const QString &name)
{
    initDocumentsResources();
    return HttpCachePrivateDbInitializer().getScript(name);
}

bool DocumentsDbInitializer::applyScript(QSqlDatabase *db, const QString &script)
{
    return HttpCachePrivateDbInitializer().applyScript(db, script);
}

bool DocumentsDbInitializer::createDatabase(QSqlDatabase *db, const QString &scriptName)
{
    initDocumentsResources();
    // auto_vacuum before the journal mode: switching to WAL writes the
    // first page, after which SQLite ignores the auto_vacuum setting.
    return HttpCachePrivateDbInitializer().createDatabase(db, scriptName);
}

bool DocumentsDbInitializer::updateDatabase(QSqlDatabase *db, qint32 version)
{
    const QString script = getScript(QStringLiteral(":/documents/md_%1.sql").arg(version));
    if (script.isEmpty())
        return true;
    if (!db || !(db->isOpen() || db->open())) {
        qCritical().noquote() << (db && db->lastError().isValid() ? db->lastError().text()
                                                                  : QStringLiteral("Db script is empty!"));
        return false;
    }
    return applyScript(db, script);
}

namespace {

// The examination begun beside the start (examineBeside): its file and
// verdict, taken once by the next initializeDatabase of that file.
QMutex besideMutex;
QString besideFile;
std::shared_future<bool> besideVerdict;

} // namespace

void DocumentsDbInitializer::examineBeside()
{
    const QString file = DocumentsDbConnector::databasePath();
    if (file.isEmpty())
        return;
    QMutexLocker lock(&besideMutex);
    if (!besideFile.isEmpty())
        return;
    besideFile = file;
    besideVerdict = std::async(std::launch::async, [] { return examine(); }).share();
}

void DocumentsDbInitializer::endBeside()
{
    QMutexLocker lock(&besideMutex);
    besideFile.clear();
    const std::shared_future<bool> verdict = std::exchange(besideVerdict, std::shared_future<bool>());
    lock.unlock();
    if (verdict.valid())
        verdict.wait();
}

bool DocumentsDbInitializer::initializeDatabase()
{
    QMutexLocker lock(&besideMutex);
    if (!besideFile.isEmpty()) {
        const QString examined = std::exchange(besideFile, QString());
        const std::shared_future<bool> verdict = besideVerdict;
        besideVerdict = std::shared_future<bool>();
        lock.unlock();
        const bool sound = verdict.get();
        // The session changed meanwhile: its own file is examined now.
        if (examined == DocumentsDbConnector::databasePath())
            return sound;
    } else {
        lock.unlock();
    }
    return examine();
}

bool DocumentsDbInitializer::examine()
{
    const QString file = DocumentsDbConnector::databasePath();
    if (file.isEmpty())
        return false;
    if (t_sharedHolds > 0) {
        qCritical().noquote() << "The documents database is not examined while this thread has it open";
        return false;
    }
    QWriteLocker exclusive(&filesLock);
    t_initialising = true;
    struct Reset {
        ~Reset() { t_initialising = false; }
    } reset;
    brass::BaseSqliteDbConnector::removeCreationLeftovers(file);

    if (QFileInfo::exists(file)) {
        qint64 unsent = -1;
        QStringList named;
        QString why;
        switch (examineExistingFile(unsent, named, why)) {
        case Verdict::Sound:
            break;
        case Verdict::Unusable:
            reportUnusable(file, why);
            return false;
        case Verdict::Damaged:
            if (!renameAside(file, why, unsent, named)) {
                setUnusable(file);
                return false;
            }
            break;
        }
    }
    if (!QFileInfo::exists(file)) {
        // Made under a temporary name and renamed once whole: a stop during
        // the creation never leaves a store without its tables.
        QString error;
        const bool created = brass::BaseSqliteDbConnector::createWhole(file, [](QSqlDatabase &db) {
            CRASH_POINT("docdb-creating");
            const bool written = DocumentsDbInitializer().createDatabase(&db, QStringLiteral(":/documents/documentsdb.sql"));
            CRASH_POINT("docdb-written");
            return written;
        }, error);
        if (!created) {
            reportUnusable(file, QStringLiteral("a new file cannot be created: ") + error);
            return false;
        }
    }
    restrictAccess(file);
    QMutexLocker lock(&unusableMutex);
    if (!unusablePath.isEmpty())
        qWarning().noquote() << "The documents database" << file << "is open again";
    unusablePath.clear();
    lastReport.clear();
    return true;
}

QString DocumentsDbInitializer::unusableFile(bool &retryDue)
{
    QMutexLocker lock(&unusableMutex);
    retryDue = !unusablePath.isEmpty() && unusableSince.hasExpired(qint64(kRetrySeconds) * 1000);
    return unusablePath;
}

bool initDocumentsDb(bool takeUpBeside)
{
    if (!mgrapi::AppSession::currentSession().isRegistrated())
        return false;
    if (!DocumentsDbInitializer::initializeDatabase()) {
        // The side file of held-back records and the store's own records
        // (read-only) are read all the same, once for a store: a check cache
        // lost while the store cannot be used takes up their requests now
        // rather than once the store opens.
        static QMutex takenUpMutex;
        static QString takenUpFor;
        const QString file = DocumentsDbConnector::databasePath();
        QMutexLocker lock(&takenUpMutex);
        if (takenUpFor != file) {
            takenUpFor = file;
            takeUpHeldRequests();
            if (takeUpBeside)
                startCheckCacheTakeUp();
            else
                rebuildCheckCache();
        }
        return false;
    }
    // Request records held back before a restart are written first.
    takeUpHeldRequests();
    saveHeldBackDocuments();
    // The check cache takes up the requests made that it lost.
    if (takeUpBeside)
        startCheckCacheTakeUp();
    else
        rebuildCheckCache();
    return true;
}
