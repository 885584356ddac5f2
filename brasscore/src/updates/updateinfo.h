#pragma once

#include "brasscore_global.h"
#include "updates/updatepackageinfo.h"
#include "updates/updatepkgconfig.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace brass {

// One offered update: a version with its package files.
class BRASSCORE_EXPORT UpdateInfo
{
public:
    UpdateInfo() = default;
    explicit UpdateInfo(const UpdatePkgConfig &config);
    UpdateInfo(const QJsonObject &object, const UpdatePkgConfig &config);

    QString version() const;
    void setVersion(const QString &version);
    QString description() const;
    void setDescription(const QString &description);
    QString changeLogUrl() const;
    void setChangeLogUrl(const QString &changeLogUrl);
    QList<UpdatePackageInfo> packages() const;
    void setPackages(const QList<UpdatePackageInfo> &packages);

    // The version is a safe folder name, and there is at least one package,
    // every one valid.
    bool isValid() const;

    void prepareInfo(const QJsonObject &object);
    QJsonObject toObject() const;
    QVariantMap toMap() const;

    bool operator==(const UpdateInfo &other) const;
    bool operator!=(const UpdateInfo &other) const;

private:
    QString version_;
    QString description_;
    QString changeLogUrl_;
    QList<UpdatePackageInfo> packages_;
    UpdatePkgConfig config_;
};

} // namespace brass
