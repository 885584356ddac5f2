#include "httpcache/httpcacheprivatedbinitializer.h"

#include "config/tessavidconfig.h"
#include "crashpoint.h"
#include "confighelper/dircreator.h"
#include "httpcache/httpcacheprivate.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

static void initHttpCacheResources()
{
    Q_INIT_RESOURCE(httpcache);
}

namespace {

const QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;

// The companions SQLite keeps beside the file: write-ahead log, shared
// memory index, rollback journal.
QStringList companionFiles(const QString &file)
{
    const QFileInfo info(file);
    QStringList found;
    const QFileInfoList entries = info.dir().entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().startsWith(info.fileName()))
            found << entry.absoluteFilePath();
    }
    return found;
}

// The cache holds receipts: the file and its companions are the owner's
// alone, in a folder nobody else may write to.
void restrictAccess(const QString &file)
{
    const QFileInfo folder(QFileInfo(file).absolutePath());
    const QFileDevice::Permissions othersWrite = QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (folder.exists() && (folder.permissions() & othersWrite))
        QFile::setPermissions(folder.absoluteFilePath(), folder.permissions() & ~othersWrite);
    for (const QString &path : companionFiles(file)) {
        QFile f(path);
        if (f.permissions() & ~kOwnerOnly)
            f.setPermissions(f.permissions() & kOwnerOnly);
    }
}

// SQLite's primary result codes for a file that is corrupt (11) or is no
// database (26); the driver gives the code as the native error code.
} // namespace

HttpCachePrivateDbInitializer::HttpCachePrivateDbInitializer(QObject *parent) : QObject(parent)
{
    setObjectName(QStringLiteral("HttpCachePrivateDbInitializer-")
                  + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16));
}

bool HttpCachePrivateDbInitializer::initializeDatabase()
{
    QString file;
    {
        const TessavidConfig config;
        HttpCachePrivate::setCacheSettings(config.maxCacheSize(), static_cast<quint8>(config.cacheGcPolicy()),
                                           config.cacheKeepHours());
        file = config.httpCacheFile();
    }

    HttpCachePrivate::setInitialised(false);
    brass::BaseSqliteDbConnector::removeCreationLeftovers(file);
    if (QFileInfo::exists(file)) {
        switch (existingFileState()) {
        case SoundFile:
            break;
        case UnreadableFile:
            // Its answers keep retried receipts from being made twice: the
            // file stays, and receipts are refused until it can be read.
            qCritical().noquote() << QStringLiteral("The check cache %1 cannot be read: it is kept as it is").arg(file);
            return false;
        case DamagedFile: {
            // Kept for a look by hand; the new file takes up again from the
            // documents store the requests whose documents were made.
            const QString aside = moveAside(file);
            qCritical().noquote() << QStringLiteral("The check cache %1 is damaged or of another version: it is moved "
                                                    "to %2 and a new one is created; the requests whose documents "
                                                    "the documents store names are taken up from there")
                                         .arg(file, aside.isEmpty() ? QStringLiteral("(not moved)") : aside);
            if (aside.isEmpty())
                return false;
            break;
        }
        }
    } else {
        qWarning().noquote() << QStringLiteral("The check cache %1 does not exist: a new one is created; the requests "
                                               "whose documents the documents store names are taken up from there")
                                    .arg(file);
    }

    bool ok = true;
    if (!QFileInfo::exists(file)) {
        // Made under a temporary name and renamed once whole: a stop during
        // the creation never leaves a cache without its tables.
        QString error;
        ok = brass::BaseSqliteDbConnector::createWhole(file, [](QSqlDatabase &db) {
            CRASH_POINT("cache-creating");
            const bool written = HttpCachePrivateDbInitializer().createDatabase(&db, QStringLiteral(":/cache/sqlite.cache.sql"));
            CRASH_POINT("cache-written");
            return written;
        }, error);
        if (!ok)
            qCritical().noquote() << QStringLiteral("The check cache %1 cannot be created: %2").arg(file, error);
    }
    if (ok) {
        // Rows are aged on the time the file kept, never on the wall clock.
        HttpCachePrivate cache(HttpCachePrivate::ReadWrite);
        // Bodies an older version kept whole become their digests.
        const int digested = cache.digestStoredBodies();
        if (digested > 0)
            qWarning().noquote() << QStringLiteral("The check cache keeps %1 stored request(s) as their digests from now on")
                                        .arg(digested);
        const qint64 kept = cache.storedKeptTime();
        HttpCachePrivate::setKeptTime(qMax<qint64>(0, kept));
        HttpCachePrivate::setInitialised(true);
    }
    restrictAccess(file);
    return ok;
}

// The file stays when it opens, has the required version (after any upgrade)
// and passes SQLite's integrity check, whose answer must be "ok". Only SQLite
// saying that the file is no database or is corrupt, a wrong version or a
// verdict other than "ok" make it damaged; a failure for any other reason
// leaves it unreadable for now.
HttpCachePrivateDbInitializer::FileState HttpCachePrivateDbInitializer::existingFileState()
{
    HttpCachePrivate cache(HttpCachePrivate::ReadWrite);
    if (!cache.database().isOpen()) {
        qWarning().noquote() << "Check cache cannot be opened:" << cache.database().lastError().text();
        return UnreadableFile;
    }
    QSqlQuery query(cache.database());
    if (!query.exec(QStringLiteral("select count(*) from sqlite_master")) || !query.next()) {
        qWarning().noquote() << "Check cache cannot be read:" << query.lastError().text();
        return brass::BaseSqliteDbConnector::isDamage(query.lastError()) ? DamagedFile : UnreadableFile;
    }
    query.finish();
    qint32 version = 0;
    QString error;
    const HttpCachePrivate::EDbVersionState versionState = cache.checkVersion(version, error, true);
    if (versionState != HttpCachePrivate::DbVersionOk) {
        qWarning().noquote() << "Check cache version" << version << error;
        // A file of an older version that could not be brought up to date
        // keeps its answers until it can.
        if (versionState == HttpCachePrivate::DbVersionError && version > 0 && version < HttpCachePrivate::kVersion)
            return UnreadableFile;
        // A newer program's file is never moved aside (the start is refused).
        if (versionState == HttpCachePrivate::DbVersionNewer)
            return UnreadableFile;
        return DamagedFile;
    }
    if (!query.exec(QStringLiteral("pragma integrity_check;")) || !query.next()) {
        qWarning().noquote() << "Check cache integrity check failed:" << query.lastError().text();
        return brass::BaseSqliteDbConnector::isDamage(query.lastError()) ? DamagedFile : UnreadableFile;
    }
    const QString verdict = query.value(0).toString();
    qWarning().noquote() << "Check cache integrity:" << verdict;
    return verdict == QLatin1String("ok") ? SoundFile : DamagedFile;
}

QString HttpCachePrivateDbInitializer::moveAside(const QString &file)
{
    const QString aside =
        file + QStringLiteral(".bad-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    const QString name = QFileInfo(file).fileName();
    bool moved = true;
    for (const QString &path : companionFiles(file)) {
        const QString suffix = QFileInfo(path).fileName().mid(name.size());
        // Files set aside before stay where they are.
        if (suffix.startsWith(QLatin1String(".bad-")))
            continue;
        if (!QFile::rename(path, aside + suffix)) {
            qCritical().noquote() << "Can not move" << path << "to" << aside + suffix;
            moved = false;
        }
    }
    return moved && !QFileInfo::exists(file) ? aside : QString();
}

bool HttpCachePrivateDbInitializer::createDatabase(QSqlDatabase *db, const QString &scriptPath)
{
    const QString script = getScript(scriptPath);
    if (script.isEmpty() || !db || !(db->isOpen() || db->open())) {
        const QString error = db && db->lastError().isValid() ? db->lastError().text()
                                                              : QStringLiteral("Db script is empty!");
        qCritical().noquote() << error;
        return false;
    }
    QSqlQuery query(*db);
    // Full auto-vacuum only takes effect before the file gets its first page,
    // which switching the journal to write-ahead logging already writes.
    if (!query.exec(QStringLiteral("PRAGMA auto_vacuum  = 1")))
        qCritical().noquote() << query.lastError().text();
    query.exec(QStringLiteral("PRAGMA journal_mode = \"WAL\""));
    query.finish();
    return applyScript(db, script);
}

bool HttpCachePrivateDbInitializer::updateDatabase(QSqlDatabase *db, qint32 version)
{
    const QString script = getScript(QStringLiteral(":/cache/md_%1.sql").arg(version));
    if (script.isEmpty())
        return true;
    if (!db || !(db->isOpen() || db->open())) {
        qCritical().noquote() << (db && db->lastError().isValid() ? db->lastError().text()
                                                                  : QStringLiteral("Db script is empty!"));
        return false;
    }
    return applyScript(db, script);
}

QString HttpCachePrivateDbInitializer::getScript(const QString &path)
{
    initHttpCacheResources();
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        qCritical().noquote() << QStringLiteral("Can not open file %1 (%2)").arg(path, file.errorString());
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

bool HttpCachePrivateDbInitializer::setForeignKeys(QSqlDatabase *db, bool on)
{
    QSqlQuery query(*db);
    if (!query.exec(QStringLiteral("PRAGMA foreign_keys = %1").arg(on ? QStringLiteral("on") : QStringLiteral("off")))) {
        qCritical().noquote() << query.lastError().text() << query.lastQuery();
        return false;
    }
    return true;
}

bool HttpCachePrivateDbInitializer::applyScript(QSqlDatabase *db, const QString &script)
{
    if (!setForeignKeys(db, false))
        return false;
    bool good = db->transaction();
    QString failed;
    const QStringList pieces = script.split(QStringLiteral(";;"));
    for (const QString &raw : pieces) {
        // A trigger ends with "end;;;": the piece after it begins with the
        // leftover semicolon, an empty statement that the driver refuses in
        // front of a real one.
        QString piece = raw;
        while (piece.startsWith(QLatin1Char(';')) || (!piece.isEmpty() && piece.at(0).isSpace()))
            piece.remove(0, 1);
        if (piece.size() <= 6)
            continue;
        if (!good)
            break;
        QSqlQuery query(*db);
        if (!query.exec(piece)) {
            good = false;
            failed = piece;
            qWarning().noquote() << failed.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            qCritical().noquote() << query.lastError().text();
            break;
        }
    }
    if (good && db->commit())
        return setForeignKeys(db, true);
    qCritical().noquote() << db->lastError().text();
    db->rollback();
    setForeignKeys(db, true);
    return false;
}
