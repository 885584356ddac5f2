#pragma once

#include "brasscore_global.h"
#include "updates/updateinfo.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

namespace brass {

// Keeps update information on the local disk: parses the update document
// for this operating system, stores each valid update as
// <updates folder>/<version>/info.json, decides which packages still have
// to be downloaded and keeps the installation plan (<updates folder>/plan).
//
// The plan names a command, so it is written owner-only and refused on
// reading when another user could have changed it.
class BRASSCORE_EXPORT UpdatesHelper : public QObject
{
    Q_OBJECT
public:
    // The member of the update document that this build reads.
    static const QString OS_VERSION;

    UpdatesHelper(const UpdatePkgConfig &config, const QString &versionsPath,
                  const QString &appName, QObject *parent = nullptr);
    ~UpdatesHelper() override;

    QList<UpdateInfo> updates() const;

    bool parseUpdateInfo(const QByteArray &data);
    bool prepareObject(const QJsonObject &object);

    bool saveUpdateInfo(const QByteArray &data);
    bool saveUpdateInfo(const UpdateInfo &info);
    bool loadUpdateInfo(const QString &version, UpdateInfo &info) const;
    bool loadUpdateInfo(UpdateInfo &info, const QString &path) const;

    bool saveUpdatePlan(const QString &version, const QString &externalCommand);
    bool loadUpdatePlan(QString &version, QString &externalCommand);
    bool removeUpdatePlan();

    // The 20-byte SHA-1 of the file; empty when it cannot be opened.
    QByteArray calcSha1(const QString &path) const;
    bool needUpdate(const UpdatePackageInfo &package) const;
    bool updatesAreLoaded(const QString &version);
    // (address, bytes of the unfinished download) of the packages still to
    // download; maximum <= 0 means no limit.
    bool getDownloadedsList(const QString &version, QList<QPair<QString, int>> &list,
                            int maximum) const;
    bool getDownloadedsList(const UpdateInfo &info, QList<UpdatePackageInfo> &list,
                            int maximum) const;

private:
    QString planPath() const;

    QList<UpdateInfo> updates_;
    UpdatePkgConfig config_;
    QString versionsPath_;
    QString appName_;
};

} // namespace brass
