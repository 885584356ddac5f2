#include "mgr/documentsdbconnector.h"

#include "config/tessavidconfig.h"
#include "httpcache/httpcacheprivatedbinitializer.h"
#include "mgr/documentsdatamanager.h"
#include "network/appsession.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QReadWriteLock>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadStorage>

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

// Puts a damaged file and its journal files aside under one time-stamped
// name, so its documents can still be recovered by hand.
bool renameAside(const QString &file, qint64 unsent)
{
    const QString aside =
        file + QStringLiteral(".bad-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    qCritical().noquote() << QStringLiteral("The documents database %1 is damaged or of another version: "
                                            "it is moved to %2 and a new one is created (unsent documents: %3)")
                                 .arg(file, aside, unsent < 0 ? QStringLiteral("unknown") : QString::number(unsent));
    bool ok = true;
    for (const QString &suffix : kCompanions) {
        if (QFile::exists(file + suffix) && !QFile::rename(file + suffix, aside + suffix)) {
            qCritical().noquote() << "Can not move" << file + suffix << "to" << aside + suffix;
            ok = false;
        }
    }
    return ok;
}

// Examines an existing file with its own connection (closed on return).
bool keepExistingFile(qint64 &unsent)
{
    DocumentsDbConnector connector(true);
    QSqlDatabase &db = connector.database();
    if (!db.isOpen())
        return false;
    {
        QSqlQuery count(db);
        if (count.exec(QStringLiteral("select count(*) from fiscalDocuments where status < 1")) && count.next())
            unsent = count.value(0).toLongLong();
    }
    qint32 version = 0;
    QString error;
    if (connector.checkVersion(version, error, true) != brass::BaseSqliteDbConnector::DbVersionOk) {
        qCritical().noquote() << "Documents database version" << version << error;
        return false;
    }
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("pragma integrity_check;")) || !query.next()) {
        qCritical().noquote() << "Documents database integrity check failed:" << query.lastError().text();
        return false;
    }
    const QString verdict = query.value(0).toString();
    qWarning().noquote() << "Documents database integrity:" << verdict;
    if (verdict != QLatin1String("ok"))
        return false;
    query.exec(QStringLiteral("reindex;"));
    query.exec(QStringLiteral("vacuum"));
    return true;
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
    return 4;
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

bool DocumentsDbInitializer::initializeDatabase()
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

    if (QFileInfo::exists(file)) {
        qint64 unsent = -1;
        if (!keepExistingFile(unsent) && !renameAside(file, unsent))
            return false;
    }
    bool ok = true;
    if (!QFileInfo::exists(file)) {
        DocumentsDbConnector connector(true);
        DocumentsDbInitializer initializer;
        ok = initializer.createDatabase(&connector.database(), QStringLiteral(":/documents/documentsdb.sql"));
    }
    restrictAccess(file);
    return ok;
}

bool initDocumentsDb()
{
    if (!mgrapi::AppSession::currentSession().isRegistrated())
        return false;
    if (!DocumentsDbInitializer::initializeDatabase())
        return false;
    // The check cache takes up the requests made that it lost.
    rebuildCheckCache();
    return true;
}
