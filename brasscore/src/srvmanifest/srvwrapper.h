#pragma once

#include "brasscore_global.h"
#include "srvmanifest/basesrvwrapper.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>

class QTimer;

namespace brass {

// The wrapper of a child program on QProcess.
//
// A stop sends SIGTERM and waits the program's stop time (the run queue's
// "stopTimeout", 120 s by default) before it sends SIGKILL.
//
// The child reads from the null device and writes its output there, so a
// chatty program never fills the supervisor's memory; its error output goes
// to <error folder>/<name>.stderr (owner-only, appended; over 1 MiB it is
// moved to <name>.stderr.1 at the next start) once an error folder is set,
// and what a run wrote there is repeated in the supervisor's log when the
// program ends: a failure before the program's own log opens is seen. An end while the program is wanted
// starts it again from a timer: at once the first time, then, while it keeps
// ending within a minute of its start, after 1 s doubling up to 60 s; a
// minute of running resets the delay, and start and stop cancel a restart
// that is still waiting.
class BRASSCORE_EXPORT SrvWrapper : public BaseSrvWrapper
{
    Q_OBJECT
public:
    SrvWrapper(const ExeInstance &instance, QObject *parent);
    ~SrvWrapper() override;

    bool isRunned() const override;

    // The folder of the children's error output (null: the null device).
    static void setErrorFolder(const QString &folder);
    // The error output file of a child program of this name.
    static QString errorFile(const QString &name);

    // Restart delays (ms): the first delay after an immediate restart, the
    // longest delay, and how long a run must last to reset them.
    static constexpr int FIRST_BACKOFF_MS = 1000;
    static constexpr int MAX_BACKOFF_MS = 60000;
    static constexpr int STABLE_RUN_MS = 60000;

protected:
    void doStart(bool sync) override;
    void doStop(bool sync) override;

private slots:
    void error(QProcess::ProcessError error);
    void serviceFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void serviceStarted();
    void restartNow();
    void killNow();

private:
    void launch(bool sync);
    // Waits the program's stop time for it to end, then kills it.
    void waitOrKill();

    QPointer<QProcess> process_;
    QTimer *restartTimer_;
    QTimer *killTimer_;
    QElapsedTimer runTime_;
    int nextDelayMs_ = 0;
    // The error output file of the run and its size at the start.
    QString errorFile_;
    qint64 errorStart_ = 0;
};

} // namespace brass
