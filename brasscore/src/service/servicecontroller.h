#pragma once

#include "brasscore_global.h"

#include <QString>

namespace brass {

// The client side of a service's command-line verbs: it installs and
// removes the systemd unit and talks to the running copy over its control
// socket "<run folder>/<name>.ctl".
//
// Control protocol: one request line per connection ("terminate", "pause",
// "resume", "command N" with N in 0..255, "status", "version"), at most 256
// bytes with its line end, sent within 5 s; one answer line: "ok",
// "running", "paused", "version <version>" or "error <reason>".
class BRASSCORE_EXPORT ServiceController
{
public:
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };

    // Where the unit's service keeps its state: the work root (the only
    // folder it may write, with the file system read-only around it) and
    // the ALLUSERSPROFILE folder it was installed under (none: the unit
    // sets no such variable and the default work root applies).
    struct UnitPlace
    {
        QString workRoot;
        QString allUsersProfile;
    };
    // How long systemd waits for the service to stop before it kills it.
    static const int StopTimeoutSec = 150;

    static const int MaxLineLength = 256;
    static const int LineTimeoutMs = 5000;

    ServiceController(const QString &name, const QString &runDirectory);

    QString serviceName() const;
    QString controlSocketPath() const;
    QString lockFilePath() const;
    static QString controlSocketPath(const QString &runDirectory, const QString &name);
    static QString lockFilePath(const QString &runDirectory, const QString &name);

    // Folder of the unit file: $NALVEX_SYSTEMD_UNIT_DIR when set (systemctl
    // is then left alone), else /etc/systemd/system.
    static QString unitDirectory();
    QString unitFilePath() const;
    // The unit file exists here or, without NALVEX_SYSTEMD_UNIT_DIR, where
    // the package installs it (/lib/systemd/system).
    bool isInstalled() const;

    // "running" or "paused" from the running copy; empty when none answers.
    QString state() const;
    bool isRunning() const;
    // The version of the running copy; empty when none runs or it does not
    // say (a version before the request existed).
    QString runningVersion() const;

    bool pause(QString *error = nullptr) const;
    bool resume(QString *error = nullptr) const;
    bool sendCommand(int code, QString *error = nullptr) const;
    // Asks the running copy to stop and waits until it has ended (its
    // control connection closed and its instance lock free).
    bool terminate(int waitMs, QString *error = nullptr) const;

    // Writes "<name>.service" (0644, replaced atomically, never through a
    // link) running "program -exec" as account and, where systemd runs,
    // reloads it and enables the unit for automatic start. An account that
    // does not exist on this machine is refused.
    bool install(const QString &program, const QString &account, const QString &description,
                 StartupType startupType, const UnitPlace &place, QString *error = nullptr) const;
    bool uninstall(QString *error = nullptr) const;

    // Sends one request line and returns the answer line (empty on failure).
    QString request(const QString &line, QString *error = nullptr) const;

    // The unit text; empty with an error for an account or path that would
    // change what the unit says.
    static QString unitText(const QString &program, const QString &account, const QString &description,
                            QString *error, const UnitPlace &place = UnitPlace());

private:
    bool simpleRequest(const QString &line, QString *error) const;

    QString name_;
    QString runDirectory_;
};

} // namespace brass
