#pragma once

#include "brasscore_global.h"
#include "updates/updatepkgconfig.h"
#include "versions/appversion.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

namespace brass {

// One downloadable file of an offered update.
class BRASSCORE_EXPORT UpdatePackageInfo
{
public:
    UpdatePackageInfo() = default;
    explicit UpdatePackageInfo(const UpdatePkgConfig &config);
    UpdatePackageInfo(const QJsonObject &object, const QString &updateVersion,
                      const UpdatePkgConfig &config);

    QString version() const;
    QString build() const;
    QString fileUrl() const;
    QByteArray sha1() const;
    qint32 fileSize() const;
    QString name() const;
    AppVersion appVersion() const;

    // The last segment of the address, percent-decoded.
    QString fileBaseName() const;
    // "<updates folder>/<update version>/<file>".
    QString fileName() const;

    // A valid version and build, an address whose file segment is a safe
    // path segment, an update version that is one too, a 20-byte digest
    // and a size above 0.
    bool isValid() const;

    void prepareInfo(const QJsonObject &object, const QString &updateVersion);
    QJsonObject toObject() const;
    QVariantMap toMap() const;

    bool operator==(const UpdatePackageInfo &other) const;
    bool operator!=(const UpdatePackageInfo &other) const;

private:
    QString version_;
    QString updateVersion_;
    QString build_;
    QString fileUrl_;
    QByteArray sha1_;
    qint32 fileSize_ = 0;
    QString name_;
    UpdatePkgConfig config_;
};

} // namespace brass
