/*
 * Describes one package file of an update: where to fetch it, its expected size and digest, and
 * where it is stored locally. Two versions are kept apart, the package's own and that of the
 * update around it, which names the folder. prepareInfo turns unusable input into empty or zero
 * values, and isValid rejects those; it also checks both path segments, so it belongs before any
 * use of fileName.
 */
#include "updates/updatepackageinfo.h"

#include <QRegularExpression>
#include <QUrl>

namespace brass {

UpdatePackageInfo::UpdatePackageInfo(const UpdatePkgConfig &config)
    : config_(config)
{
}

UpdatePackageInfo::UpdatePackageInfo(const QJsonObject &object, const QString &updateVersion,
                                     const UpdatePkgConfig &config)
    : config_(config)
{
    prepareInfo(object, updateVersion);
}

QString UpdatePackageInfo::version() const { return version_; }
QString UpdatePackageInfo::build() const { return build_; }
QString UpdatePackageInfo::fileUrl() const { return fileUrl_; }
QByteArray UpdatePackageInfo::sha1() const { return sha1_; }
qint32 UpdatePackageInfo::fileSize() const { return fileSize_; }
QString UpdatePackageInfo::name() const { return name_; }
AppVersion UpdatePackageInfo::appVersion() const { return AppVersion(version_, build_); }

QString UpdatePackageInfo::fileBaseName() const
{
    // Split the encoded path first, so that an encoded "/" stays inside its
    // segment (and makes it unsafe) instead of moving the split.
    const QString path = QUrl(fileUrl_, QUrl::TolerantMode).path(QUrl::FullyEncoded);
    // "/files/my%20app.deb" gives "my app.deb", while "/files/a%2Fb.deb" gives "a/b.deb". Without
    // any slash lastIndexOf returns -1 and the whole path is the segment; a path ending in a slash
    // gives an empty name.
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

QString UpdatePackageInfo::fileName() const
{
    // All three values go into one arg call, so a "%1" inside a file name is not taken for a
    // placeholder, as it could be with chained calls.
    return QStringLiteral("%1/%2/%3").arg(config_.updatesPath(), updateVersion_, fileBaseName());
}

bool UpdatePackageInfo::isValid() const
{
    // A SHA-1 digest has 20 bytes, the 40 hex digits prepareInfo asks for.
    return appVersion().isValid() && !fileUrl_.isEmpty() && sha1_.size() == 20 && fileSize_ > 0
           && UpdatePkgConfig::isSafeSegment(updateVersion_)
           && UpdatePkgConfig::isSafeSegment(fileBaseName());
}

void UpdatePackageInfo::prepareInfo(const QJsonObject &object, const QString &updateVersion)
{
    updateVersion_ = updateVersion;
    // The update's version stands in only when the key is absent. A key holding something other
    // than a string gives an empty version.
    version_ = object.contains(QLatin1String("version"))
                   ? object.value(QLatin1String("version")).toString()
                   : updateVersion;
    build_ = object.value(QLatin1String("build")).toString();
    fileUrl_ = object.value(QLatin1String("fileUrl")).toString();
    // Only a whole digest is taken: fromHex would skip stray characters.
    static const QRegularExpression hex40(QStringLiteral("^[0-9A-Fa-f]{40}$"));
    const QString sha1Text = object.value(QLatin1String("sha1")).toString();
    sha1_ = hex40.match(sha1Text).hasMatch() ? QByteArray::fromHex(sha1Text.toLatin1()) : QByteArray();
    // toInt falls back to 0 for anything but a whole number that fits an int, so 3000000000 or a
    // size given as text becomes 0 and fails isValid.
    fileSize_ = object.value(QLatin1String("fileSize")).toInt(0);
    name_ = object.value(QLatin1String("name")).toString();
}

QJsonObject UpdatePackageInfo::toObject() const
{
    return QJsonObject::fromVariantMap(toMap());
}

QVariantMap UpdatePackageInfo::toMap() const
{
    return {{QStringLiteral("build"), build_},
            {QStringLiteral("fileUrl"), fileUrl_},
            {QStringLiteral("sha1"), QString::fromLatin1(sha1_.toHex())},
            {QStringLiteral("fileSize"), fileSize_},
            {QStringLiteral("name"), name_}};
}

bool UpdatePackageInfo::operator==(const UpdatePackageInfo &other) const
{
    // The update's version and the configuration are compared as well, since both go into
    // fileName.
    return version_ == other.version_ && updateVersion_ == other.updateVersion_
           && build_ == other.build_ && fileUrl_ == other.fileUrl_ && sha1_ == other.sha1_
           && fileSize_ == other.fileSize_ && name_ == other.name_ && config_ == other.config_;
}

bool UpdatePackageInfo::operator!=(const UpdatePackageInfo &other) const { return !(*this == other); }

} // namespace brass
