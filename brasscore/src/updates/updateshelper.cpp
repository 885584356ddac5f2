/*
 * Turns an update document into stored records and works out from those records what still has to
 * be downloaded. Parsing fills updates_ with the valid entries, and saving writes each one to the
 * info.json of its version under recordsMutex. The queries read that file back and pass its
 * packages through needUpdate, which compares the installed version with the offered one and then
 * the file on disk with the expected size and digest. The installation plan is a separate file in
 * the same folder and is handled outside that lock.
 */
#include "updates/updateshelper.h"

#include "confighelper/dircreator.h"
#include "confighelper/ownerfile.h"
#include "logger/logadaptors.h"
#include "versions/appversionmanager.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>

namespace brass {

#ifdef Q_OS_WIN
const QString UpdatesHelper::OS_VERSION = QStringLiteral("Q_OS_WIN32");
#else
const QString UpdatesHelper::OS_VERSION = QStringLiteral("Q_OS_LINUX");
#endif

namespace {

// Serialises the reading and writing of stored update records in the process.
QMutex recordsMutex;

// Files are hashed in blocks of this many bytes, so memory use does not grow with the file size.
const int kSha1Block = 16384;

} // namespace

UpdatesHelper::UpdatesHelper(const UpdatePkgConfig &config, const QString &versionsPath,
                             const QString &appName, QObject *parent)
    : QObject(parent)
    , config_(config)
    , versionsPath_(versionsPath)
    , appName_(appName)
{
}

UpdatesHelper::~UpdatesHelper() = default;

QList<UpdateInfo> UpdatesHelper::updates() const { return updates_; }

bool UpdatesHelper::parseUpdateInfo(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << tr("%1: [%2] %3")
                                    .arg(tr("Invalid data format"))
                                    .arg(int(error.error))
                                    .arg(error.errorString())
                             << logtab << logbinary(data.mid(error.offset), "UTF-8");
        return false;
    }
    // A document whose top level is not an object gives an empty object here and so ends in the
    // branch for a system without updates.
    const QJsonObject top = doc.object();
    const QJsonArray list = top.value(OS_VERSION).toArray();
    if (!top.contains(OS_VERSION) || list.isEmpty()) {
        qWarning().noquote() << tr("There are not updates for your operating system");
        return false;
    }
    // Cleared only once the document has a list for this system; the failures above leave the
    // previous result in updates_.
    updates_.clear();
    for (const QJsonValue &value : list)
        prepareObject(value.toObject());
    // Invalid entries are dropped one by one, so the document fails only when none of its entries
    // is left.
    if (updates_.isEmpty()) {
        qWarning().noquote() << tr("There are not valid updates for your operating system");
        return false;
    }
    return true;
}

bool UpdatesHelper::prepareObject(const QJsonObject &object)
{
    const UpdateInfo info(object, config_);
    if (!info.isValid())
        return false;
    updates_ << info;
    return true;
}

bool UpdatesHelper::saveUpdateInfo(const QByteArray &data)
{
    if (!parseUpdateInfo(data))
        return false;
    // The first failed write ends the loop; records written before it stay on disk.
    for (const UpdateInfo &info : qAsConst(updates_))
        if (!saveUpdateInfo(info))
            return false;
    return true;
}

bool UpdatesHelper::saveUpdateInfo(const UpdateInfo &info)
{
    // The mutex is not recursive, so this must not be called with it held; the overload that takes
    // the whole document therefore does not lock.
    QMutexLocker lock(&recordsMutex);
    if (!info.isValid())
        return false;
    DirCreator::checkAndCreate(config_.updatesPath(info.version()), DirCreator::DEFAULT_ALL);
    QString error;
    if (!OwnerFile::writeAtomic(config_.updatesInfoPath(info.version()),
                                QJsonDocument(info.toObject()).toJson(QJsonDocument::Indented), &error)) {
        qWarning().noquote() << config_.updatesInfoPath(info.version()) << error;
        return false;
    }
    return true;
}

bool UpdatesHelper::loadUpdateInfo(const QString &version, UpdateInfo &info) const
{
    // Checked before the text becomes part of a path, so that a version cannot lead out of the
    // updates folder.
    if (!UpdatePkgConfig::isSafeSegment(version))
        return false;
    QMutexLocker lock(&recordsMutex);
    return loadUpdateInfo(info, config_.updatesInfoPath(version));
}

// Takes no lock, because the overload above calls it with recordsMutex already held.
bool UpdatesHelper::loadUpdateInfo(UpdateInfo &info, const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << path << file.errorString();
        return false;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qWarning().noquote() << path << error.errorString();
        return false;
    }
    // The caller's object is overwritten even when the record proves invalid, whereas an open or
    // parse failure leaves it untouched.
    info = UpdateInfo(doc.object(), config_);
    return info.isValid();
}

QString UpdatesHelper::planPath() const
{
    return config_.updatesPath() + QStringLiteral("/plan");
}

bool UpdatesHelper::saveUpdatePlan(const QString &version, const QString &externalCommand)
{
    DirCreator::checkAndCreate(config_.updatesPath(), DirCreator::DEFAULT_ALL);
    const QJsonObject plan{{QStringLiteral("version"), version},
                           {QStringLiteral("externalCommand"), externalCommand}};
    QString error;
    return OwnerFile::writeAtomic(planPath(), QJsonDocument(plan).toJson(QJsonDocument::Indented), &error);
}

bool UpdatesHelper::loadUpdatePlan(QString &version, QString &externalCommand)
{
    QByteArray data;
    QString error;
    if (!OwnerFile::readTrusted(planPath(), &data, &error)) {
        // A missing plan is passed over silently; the warning is for something that exists but was
        // refused. lstat does not follow links, so a dangling link counts as existing.
        struct stat st;
        if (::lstat(QFile::encodeName(planPath()).constData(), &st) == 0)
            qWarning().noquote() << planPath() << error;
        return false;
    }
    QJsonParseError parseError;
    const QJsonObject plan = QJsonDocument::fromJson(data, &parseError).object();
    // Only "version" is required; a plan without "externalCommand" loads with an empty command.
    // The output arguments are set only after this check.
    if (parseError.error != QJsonParseError::NoError || !plan.contains(QLatin1String("version")))
        return false;
    version = plan.value(QLatin1String("version")).toString();
    externalCommand = plan.value(QLatin1String("externalCommand")).toString();
    return true;
}

bool UpdatesHelper::removeUpdatePlan()
{
    return QFile::remove(planPath());
}

QByteArray UpdatesHelper::calcSha1(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // The buffer may start uninitialised because only the n bytes just read are hashed.
    QByteArray block(kSha1Block, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n <= 0)
            break;
        hash.addData(block.constData(), int(n));
    }
    return hash.result();
}

// False means that nothing has to be fetched: there is no valid installed version to compare with,
// the offer is not newer in build, or the complete file is already on disk.
bool UpdatesHelper::needUpdate(const UpdatePackageInfo &package) const
{
    const QMap<QString, AppVersion> versions =
        AppVersionManager::loadVersions(versionsPath_, appName_).versions();
    if (versions.isEmpty())
        return false;
    const AppVersion installed = versions.value(appName_);
    if (!installed.isValid())
        return false;
    const AppVersion offered = package.appVersion();
    if (installed == offered)
        return false;
    // For equal versions the build decides, compared as ISO text, which sorts by time when both
    // are written in the same form. With 2.1.0 installed from 2024-03-01T10:00:00, an offered
    // 2.1.0 from 2024-02-01T10:00:00 is refused.
    if (installed.versionEquilTo(offered) && !(installed.build() < offered.build()))
        return false;
    // The cheap size test comes first, so only a file of the expected size is read in full for its
    // digest.
    const QFileInfo file(package.fileName());
    if (!file.exists() || file.size() != package.fileSize())
        return true;
    return calcSha1(package.fileName()) != package.sha1();
}

bool UpdatesHelper::updatesAreLoaded(const QString &version)
{
    UpdateInfo info;
    if (!loadUpdateInfo(version, info))
        return false;
    // Also true when packages are absent from disk but not needed for the installed version; an
    // unreadable record gives false.
    for (const UpdatePackageInfo &p : info.packages())
        if (needUpdate(p))
            return false;
    return true;
}

bool UpdatesHelper::getDownloadedsList(const QString &version, QList<QPair<QString, int>> &list,
                                       int maximum) const
{
    UpdateInfo info;
    if (!loadUpdateInfo(version, info))
        return false;
    QList<UpdatePackageInfo> packages;
    getDownloadedsList(info, packages, maximum);
    list.clear();
    for (const UpdatePackageInfo &p : qAsConst(packages)) {
        // With 400 bytes in the ".part" file the pair is (address, 400), and without that file
        // (address, 0).
        const QFileInfo part(p.fileName() + QStringLiteral(".part"));
        list << qMakePair(p.fileUrl(), part.exists() ? int(part.size()) : 0);
    }
    return true;
}

bool UpdatesHelper::getDownloadedsList(const UpdateInfo &info, QList<UpdatePackageInfo> &list,
                                       int maximum) const
{
    list.clear();
    for (const UpdatePackageInfo &p : info.packages()) {
        // The limit counts chosen packages, not examined ones: with a maximum of 2 and only the
        // first of five already present, the second and third are listed. Testing it before
        // needUpdate spares hashing further files.
        if (maximum > 0 && list.size() >= maximum)
            break;
        if (needUpdate(p))
            list << p;
    }
    return true;
}

} // namespace brass
