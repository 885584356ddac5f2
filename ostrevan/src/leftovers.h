#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// Child processes of the services manager that an earlier run may have left.
//
// Nothing is ended by name: a process is a leftover only when it runs as
// this process's user with this process's work root and its executable, as /proc shows it, is one the
// manager starts itself: a process recorded in the owner-only children file
// of the run folder (pid and executable must both still match), a run-queue
// executable, or one of the fixed helper names in the manager's own folder.
namespace leftovers {

struct Child
{
    qint64 pid = 0;
    QString exe;
};

// "<run folder>/ostrevan.children".
QString childrenFilePath(const QString &runPath);
// Replaces the children file (0600) with the given processes.
void recordChildren(const QString &runPath, const QList<Child> &children);
QList<Child> recordedChildren(const QString &runPath);

// Executable of a process as /proc shows it (empty when unreadable).
QString processExe(qint64 pid);
// The work root a process runs with, as InitConfig makes it from its
// environment (ALLUSERSPROFILE, else /var/lib); empty when unreadable.
QString processWorkRoot(qint64 pid);
// Processes of this user and work root whose executable is one of the given
// paths; those of another work root are named in the log (once each), never
// returned, so that nothing here ends another installation's programs.
QList<qint64> processesOf(const QSet<QString> &exePaths);

// Executable paths with the seconds each may take to end after SIGTERM.
using StopTimes = QHash<QString, int>;

// Ends the processes as a stop ends the manager's own children: SIGTERM to
// each that still runs its executable, then a wait until each has ended or
// its stop time is over, then SIGKILL (with a warning) to those that still
// run the same executable. Returns how many were signalled.
int endProcesses(const QList<Child> &processes, const StopTimes &stopTimes);
// endProcesses for every process of this user whose executable is one of
// the given paths.
int endExecutables(const StopTimes &stopTimes);

// The fixed helpers ended at every start and stop, in order; the first is
// the web server that is retried while it keeps running.
QStringList fixedHelperNames();

// Ends every leftover (endProcesses): recorded children and run-queue
// executables, each with its queue entry's stop time (the default for one
// the queue no longer names), then the fixed helpers of the application
// folder with the default stop time (the web server up to 5 times, 200 ms
// apart, then a critical entry).
void killStaleProcesses(const QString &runPath, const StopTimes &queueExes, const QString &appDir);

} // namespace leftovers
