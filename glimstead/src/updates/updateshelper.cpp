/*
 * Turns the JSON update document into a list of records, keeps a copy of the document on disk and
 * picks the records that suit the installed version. saveUpdateInfo() and loadUpdateInfo() both
 * pass through parseUpdateInfo(), which fills updates_; availableUpdates() then filters that list.
 * A parse, save or load that fails returns false and leaves its reason in errorString_. One mutex
 * for the process guards the copy on disk, while the members have no lock of their own.
 */
#include "updateshelper.h"

#include "confighelper/ownerfile.h"
#include "glimsteadsettings.h"
#include "logger/logadaptors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

namespace {
QMutex &copyMutex()
{
    // Created on first use, which C++ makes thread-safe, and shared by all helper objects. It is
    // not recursive, so code that holds it must not call saveUpdateInfo() or loadUpdateInfo().
    static QMutex mutex;
    return mutex;
}
} // namespace

const QString UpdatesHelper::UPDATES_HOST_KEY = QStringLiteral("updatesHost");
const QString UpdatesHelper::DEFAULT_UPDATES_HOST = QStringLiteral("updates.morlent.ru");
const QString UpdatesHelper::UPDATE_INFO_PATH = QStringLiteral("/morlent-win/updates/morlent-update-info.json");

UpdatesHelper::UpdatesHelper(QObject *parent)
    : QObject(parent)
{
}

QString UpdatesHelper::downloadFolder()
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                                    + QStringLiteral("/morlent-win/updates"));
}

QString UpdatesHelper::localCopyPath()
{
    return QDir::toNativeSeparators(downloadFolder() + QStringLiteral("/morlent-update-info.json"));
}

QString UpdatesHelper::systemKey()
{
#if defined(Q_OS_WIN32)
    return QStringLiteral("Q_OS_WIN32");
#else
    return QStringLiteral("Q_OS_LINUX");
#endif
}

QUrl UpdatesHelper::updateInfoUrl()
{
    const GlimsteadSettings settings;
    const QString host = settings.value(GlimsteadSettings::PROCESSING_GROUP, UPDATES_HOST_KEY,
                                        DEFAULT_UPDATES_HOST).toString();
    // The host may carry a port ("host:8443").
    return QUrl(QStringLiteral("https://") + host + UPDATE_INFO_PATH);
}

// A syntax error or an empty platform list leaves the earlier updates_ in place; once records are
// found, the old list is dropped even if none of the new ones is valid.
bool UpdatesHelper::parseUpdateInfo(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        errorString_ = QStringLiteral("%1: [%2] %3")
                           .arg(tr("Invalid data format"))
                           .arg(parseError.offset)
                           .arg(parseError.errorString());
        qWarning() << "Invalid update information at offset" << parseError.offset << logtab
                   << logbinary(data.mid(parseError.offset), "UTF-8");
        return false;
    }
    // A missing key, a value that is not an array or a root that is not an object gives an empty
    // array in Qt, so all of these end in the message below.
    const QJsonArray records = document.object().value(systemKey()).toArray();
    if (records.isEmpty()) {
        errorString_ = tr("There are not updates for your operating system");
        return false;
    }
    updates_.clear();
    for (const QJsonValue &record : records) {
        const UpdateInfo info(record.toObject());
        // A bad record is skipped alone: of three records with one invalid, two are kept and the
        // parse succeeds.
        if (info.isValid())
            addUpdate(info);
    }
    if (updates_.isEmpty()) {
        errorString_ = tr("There are not valid updates for your operating system");
        return false;
    }
    return true;
}

bool UpdatesHelper::ensureDownloadFolder()
{
    const QString folder = downloadFolder();
    // mkpath() also succeeds for an existing folder, so the owner-only permissions are set again
    // on each save.
    const bool ok = QDir().mkpath(folder)
        && QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                             | QFileDevice::ExeOwner);
    if (!ok)
        errorString_ = tr("Invalid updates path: ") + folder;
    return ok;
}

bool UpdatesHelper::saveUpdateInfo(const QByteArray &data)
{
    QMutexLocker locker(&copyMutex());
    errorString_.clear();
    if (data.size() > MAX_DOCUMENT_SIZE) {
        errorString_ = QStringLiteral("%1: %2").arg(tr("Invalid data format"), tr("the document is too large"));
        return false;
    }
    // Parsing comes before the write so that a document without a valid record never replaces the
    // local copy. If the folder or the write then fails, updates_ already holds the new records.
    if (!parseUpdateInfo(data))
        return false;
    if (!ensureDownloadFolder())
        return false;
    // Written aside, checked to its flush and moved into place, so a failed
    // write keeps the old copy.
    QString error;
    if (!brass::OwnerFile::writeAtomic(localCopyPath(), data, &error)) {
        errorString_ = tr("File writing error: ") + error;
        return false;
    }
    return true;
}

bool UpdatesHelper::loadUpdateInfo()
{
    QMutexLocker locker(&copyMutex());
    errorString_.clear();
    QFile file(localCopyPath());
    if (!file.exists()) {
        errorString_ = tr("There is not updates information");
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        errorString_ = tr("File opening error: ") + file.errorString();
        return false;
    }
    const QByteArray data = file.read(MAX_DOCUMENT_SIZE + 1);
    file.close();
    return parseUpdateInfo(data);
}

QList<UpdateInfo> UpdatesHelper::availableUpdates(const QString &installedVersion, const QDateTime &installedBuild)
{
    errorString_.clear();
    QList<UpdateInfo> result;
    for (const UpdateInfo &info : qAsConst(updates_)) {
        if (info.isSuitableFor(installedVersion, installedBuild))
            result.append(info);
    }
    if (updates_.isEmpty())
        errorString_ = tr("There are not updates for your operating system");
    else if (result.isEmpty())
        errorString_ = tr("You hav the last version of Vivede dar");
    return result;
}

bool UpdatesHelper::loadAvailableUpdates(const QString &installedVersion, const QDateTime &installedBuild)
{
    const bool loaded = loadUpdateInfo();
    // Narrows updates_ itself, so updates() and count() then report just the suitable records;
    // those filtered out come back only with another parse.
    updates_ = availableUpdates(installedVersion, installedBuild);
    return loaded && !updates_.isEmpty();
}
