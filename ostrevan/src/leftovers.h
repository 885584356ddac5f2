#pragma once

#include <QList>
#include <QSet>
#include <QString>

// Child processes of the services manager that an earlier run may have left.
//
// Nothing is ended by name: a process is a leftover only when it runs as
// this process's user and its executable, as /proc shows it, is one the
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
// Processes of this user whose executable is one of the given paths.
QList<qint64> processesOf(const QSet<QString> &exePaths);
// Ends (SIGKILL) processes of this user whose executable is one of the given
// paths; returns how many were signalled.
int killExecutables(const QSet<QString> &exePaths);

// The fixed helpers ended at every start and stop, in order; the first is
// the web server that is retried while it keeps running.
QStringList fixedHelperNames();

// Ends every leftover: recorded children, run-queue executables, then the
// fixed helpers of the application folder (the web server up to 5 times,
// 200 ms apart, then a critical entry).
void killStaleProcesses(const QString &runPath, const QSet<QString> &queueExes, const QString &appDir);

} // namespace leftovers
