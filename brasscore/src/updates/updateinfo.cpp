/*
 * Holds one offered update, read from a JSON object and given out again as JSON or as a variant
 * map. Reading never fails: whatever is missing or of the wrong type ends up empty, and isValid
 * decides afterwards whether the update can be used. The configuration from the constructor is
 * handed to each package that prepareInfo builds, together with the update's version.
 */
#include "updates/updateinfo.h"

#include <QJsonArray>
#include <QVariantList>

namespace brass {

UpdateInfo::UpdateInfo(const UpdatePkgConfig &config)
    : config_(config)
{
}

UpdateInfo::UpdateInfo(const QJsonObject &object, const UpdatePkgConfig &config)
    : config_(config)
{
    prepareInfo(object);
}

QString UpdateInfo::version() const { return version_; }
void UpdateInfo::setVersion(const QString &version) { version_ = version; }
QString UpdateInfo::description() const { return description_; }
void UpdateInfo::setDescription(const QString &description) { description_ = description; }
QString UpdateInfo::changeLogUrl() const { return changeLogUrl_; }
void UpdateInfo::setChangeLogUrl(const QString &changeLogUrl) { changeLogUrl_ = changeLogUrl; }
QList<UpdatePackageInfo> UpdateInfo::packages() const { return packages_; }
void UpdateInfo::setPackages(const QList<UpdatePackageInfo> &packages) { packages_ = packages; }

bool UpdateInfo::isValid() const
{
    if (!UpdatePkgConfig::isSafeSegment(version_) || packages_.isEmpty())
        return false;
    for (const UpdatePackageInfo &p : packages_)
        if (!p.isValid())
            return false;
    return true;
}

void UpdateInfo::prepareInfo(const QJsonObject &object)
{
    // Read before the packages, which take it as their folder name and as their default version.
    // It is put in lower case first, so "2.1-RC" reaches them as "2.1-rc".
    version_ = object.value(QLatin1String("version")).toString().toLower();
    description_ = object.value(QLatin1String("description")).toString();
    changeLogUrl_ = object.value(QLatin1String("changelog")).toString();
    // A second call replaces the packages instead of adding to them. An array element that is no
    // object still becomes a package, an invalid one, which makes the whole update invalid.
    packages_.clear();
    for (const QJsonValue &p : object.value(QLatin1String("packages")).toArray())
        packages_ << UpdatePackageInfo(p.toObject(), version_, config_);
}

QJsonObject UpdateInfo::toObject() const
{
    QJsonArray packages;
    for (const UpdatePackageInfo &p : packages_)
        packages.append(p.toObject());
    return {{QStringLiteral("version"), version_},
            {QStringLiteral("description"), description_},
            {QStringLiteral("changeLogUrl"), changeLogUrl_},
            {QStringLiteral("packages"), packages}};
}

QVariantMap UpdateInfo::toMap() const
{
    QVariantList packages;
    for (const UpdatePackageInfo &p : packages_)
        packages << p.toMap();
    return {{QStringLiteral("version"), version_},
            {QStringLiteral("description"), description_},
            {QStringLiteral("changeLogUrl"), changeLogUrl_},
            {QStringLiteral("packages"), packages}};
}

bool UpdateInfo::operator==(const UpdateInfo &other) const
{
    // The configuration counts too: the same JSON read under two different configurations gives
    // unequal updates.
    return version_ == other.version_ && description_ == other.description_
           && changeLogUrl_ == other.changeLogUrl_ && packages_ == other.packages_
           && config_ == other.config_;
}

bool UpdateInfo::operator!=(const UpdateInfo &other) const { return !(*this == other); }

} // namespace brass
