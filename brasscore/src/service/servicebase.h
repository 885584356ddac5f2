#pragma once

#include "brasscore_global.h"
#include "service/servicecontroller.h"

#include <QFlags>
#include <QString>
#include <QStringList>

#include <memory>

namespace brass {

class ServiceBasePrivate;

// A program that runs as a service under systemd. exec() reads the verbs of
// the command line:
//   (none), -exec/-e            run the service in the foreground
//   -install/-i [account [pw]]  write and enable the systemd unit
//   -uninstall/-u               disable and remove it
//   -terminate/-t, -pause/-p, -resume/-r, -command/-c N,
//   -version/-v/--version, -help/-h/--help
// The verbs create no folder and print what they did.
// The running copy holds an exclusive lock on "<run folder>/<name>.lock"
// from before start() until it has stopped, and answers the verbs on its
// control socket "<run folder>/<name>.ctl" (both 0600, the folder 0700).
// SIGTERM and SIGINT stop it. start(), pause(), resume(), stop() and
// processCommand() run on the main thread; pause and resume reach the
// service only with CanBeSuspended and only when they change its state.
class BRASSCORE_EXPORT ServiceBase
{
public:
    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04,
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    ServiceBase(int &argc, char **argv, const QString &name);
    virtual ~ServiceBase();
    ServiceBase(const ServiceBase &) = delete;
    ServiceBase &operator=(const ServiceBase &) = delete;

    QString serviceName() const;
    QString serviceDescription() const;
    void setServiceDescription(const QString &description);
    ServiceFlags serviceFlags() const;
    void setServiceFlags(ServiceFlags flags);
    ServiceController::StartupType startupType() const;
    void setStartupType(ServiceController::StartupType type);

    // Interprets the command line and returns the exit code: 0 success,
    // 1 failure (no running copy, a refusal), 2 a bad command line.
    int exec();

    static ServiceBase *instance();

    // Folder of the lock and the control socket.
    virtual QString runDirectory() const;
    // The version printed by -version: the one registered under the
    // service's name in the version registry, with the build's commit
    // ("1.1.8 (commit 0123456789ab)", AppVersionManager::versionWithCommit).
    virtual QString serviceVersion() const;

    // While the service starts: whether another copy holds the instance lock.
    bool isAnotherInstanceRunning() const;
    // Ends the service with the exit code once control returns to the event
    // loop (also when asked from start(), before the loop runs).
    void quitService(int exitCode);
    // Ends the service with a fault: the reason goes to the log at critical
    // level and, with the detail, to the standard error, where the person
    // or the unit manager who started it sees it; the exit code is not 0.
    void failService(int exitCode, const QString &reason, const QString &detail = QString());
    bool isPaused() const;
    // From start(): the service begins paused (a pause kept over a restart);
    // -resume reaches resume() as for any pause. Only with CanBeSuspended.
    void setPausedAtStart();
    // Says why the service cannot start where the administrator looks: the
    // standard error and, unless that already is the journal, the system
    // log (a start line may send the standard error nowhere).
    void reportStartFailure(const QString &text) const;

protected:
    // Why the service must not start at all, asked before anything is made
    // (its run folder first): said on standard error and in the system
    // log, exit code 1. Empty: it starts.
    virtual QString startRefusal() const { return QString(); }
    virtual void start() {}
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code) }

    // Creates the application object when the program has none yet.
    virtual void createApplication(int &argc, char **argv);

private:
    friend class ServiceBasePrivate;
    int runService();
    int runVerb(const QStringList &arguments);
    static QString defaultAccount();
    void printUsage(bool toError) const;

    std::unique_ptr<ServiceBasePrivate> d;
    static ServiceBase *_instance;
};

} // namespace brass

Q_DECLARE_OPERATORS_FOR_FLAGS(brass::ServiceBase::ServiceFlags)
