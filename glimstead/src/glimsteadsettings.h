#pragma once

#include "confighelper/initconfig.h"

#include <QByteArray>
#include <QScopedPointer>
#include <QSettings>

// The configurator's configuration: the machine-wide file
// "<all users>/nalvex/.config/morlentconfig.conf" (groups INIT, LOGS and
// PROCESSING, the cloud endpoint) and the per-user file
// "~/.config/nalvex/morlentlocalsettings.conf" (group UPDATES). Created on the
// stack for each use.
class GlimsteadSettings : public brass::InitConfig
{
public:
    GlimsteadSettings();
    ~GlimsteadSettings() override;

    static QString machineConfigPath();
    static QString localConfigPath();
    // The sections and keys of each file: the machine-wide one holds the
    // common keys and PROCESSING, the per-user one UPDATES (written by the
    // configurator itself).
    static const brass::SettingsTable &machineTable();
    static const brass::SettingsTable &localTable();

    QString host() const;
    quint16 port() const;
    QString scheme() const;
    // [PROCESSING] caFile: a PEM file of CA certificates trusted for the
    // cloud in addition to the system's (a test or private cloud); empty: none.
    QString caFile() const;
    // Adds the certificates of caFile() to the system's in the process's
    // default TLS configuration; false (logged) when the file names none.
    bool trustCaFile() const;
    // The fiscal server's HTTP port on this machine: 8088, whatever the
    // configuration holds. $GLIMSTEAD_SERVER_PORT, when it holds a port
    // number, moves it (tests running beside each other do).
    static quint16 localServerPort();

    QByteArray lastUpdateChecksumm() const;
    void setLastUpdateChecksumm(const QByteArray &checksum);
    QString lastUpdateFileName() const;
    void setLastUpdateFileName(const QString &name);

    // The folder the log and version files go to: the configured one when
    // this user may write it, else the user's own state folder.
    QString writableLoggerPath() const;
    QString writableVersionsPath() const;

    static const QString PROCESSING_GROUP;
    static const QString HOST_KEY;
    static const QString PORT_KEY;
    static const QString SCHEME_KEY;
    static const QString CA_FILE_KEY;
    static const QString UPDATES_GROUP;
    static const QString LAST_UPDATE_CHECKSUMM_KEY;
    static const QString LAST_UPDATE_FILE_NAME_KEY;
    static const QString DEFAULT_CLOUD_HOST;

private:
    QString localValue(const QString &key) const;
    void setLocalValue(const QString &key, const QString &value);

    QScopedPointer<QSettings> localSettings;
};
