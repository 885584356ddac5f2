/*
 * Finds processes left over from an earlier run and ends them, using /proc to tell what runs.
 * Candidates come from two sources: the children file, written by recordChildren(), and a scan for
 * known executables. Both meet in endProcesses(), which checks owner, executable and work root
 * before it sends SIGTERM, and SIGKILL once the stop time is over. killStaleProcesses() ties this
 * together and blocks its caller until it is through.
 */
#include "leftovers.h"

#include "confighelper/initconfig.h"
#include "confighelper/ownerfile.h"
#include "srvmanifest/exeinstance.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace leftovers {

namespace {

const int kWebServerTries = 5;
const int kWebServerPauseMs = 200;
// How often a stop looks whether the processes it signalled have ended:
// they are no children of this process, so no exit is reported.
const int kEndPollMs = 50;

// Also false when the process has ended, since its /proc folder is gone then.
bool ownProcess(qint64 pid)
{
    struct stat st;
    const QByteArray path = QByteArrayLiteral("/proc/") + QByteArray::number(pid);
    return ::stat(path.constData(), &st) == 0 && st.st_uid == ::geteuid();
}

QList<qint64> allPids()
{
    QList<qint64> pids;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        // Drops the entries of /proc that are no process, and keeps init and this process out of
        // every scan.
        if (ok && pid > 1 && pid != ::getpid())
            pids << pid;
    }
    return pids;
}

// The process still runs the executable it was found with: not ended, not
// a zombie (whose executable cannot be read), not a reused pid.
bool stillRuns(const Child &process)
{
    return ownProcess(process.pid) && processExe(process.pid) == process.exe;
}

QString cleanRoot(const QString &allUsersDir)
{
    // Both sides of the work root comparison are built here, so a doubled or trailing slash in the
    // variable makes no difference.
    return QDir::cleanPath(allUsersDir + QLatin1Char('/') + brass::InitConfig::baseWorkDir());
}

// A process of another work root is no leftover of this manager: it is
// named once (pid, work root, how to stop it) and never signalled.
bool ofThisWorkRoot(qint64 pid, const QString &exe)
{
    static QSet<qint64> named;
    // An environment that cannot be read gives an empty root, which does not match, so in doubt
    // the process is left running.
    const QString root = processWorkRoot(pid);
    const QString own = cleanRoot(brass::InitConfig::allUsersDir());
    if (root == own)
        return true;
    if (!named.contains(pid)) {
        named.insert(pid);
        const QString base = QDir::cleanPath(root + QStringLiteral("/.."));
        qWarning().noquote()
            << (root.isEmpty()
                    ? QStringLiteral("OTHER COPY %1 (pid %2): its work root cannot be read; left running (this "
                                     "manager's work root is %3): stop it with kill -TERM %2 if it is not wanted")
                          .arg(exe)
                          .arg(pid)
                          .arg(own)
                    : QStringLiteral("OTHER COPY %1 (pid %2) of the work root %3, not this manager's %4: left "
                                     "running; stop it with ALLUSERSPROFILE=%5 %1 -terminate (or kill -TERM %2)")
                          .arg(exe)
                          .arg(pid)
                          .arg(root, own, base));
    }
    return false;
}

// The running processes of this user of the given executables.
QList<Child> runningOf(const StopTimes &stopTimes)
{
    QList<Child> found;
    for (const qint64 pid : processesOf(QSet<QString>(stopTimes.keyBegin(), stopTimes.keyEnd())))
        found.append({pid, processExe(pid)});
    return found;
}

} // namespace

QString childrenFilePath(const QString &runPath)
{
    return runPath + QStringLiteral("/ostrevan.children");
}

void recordChildren(const QString &runPath, const QList<Child> &children)
{
    // One line per child: pid, tab, executable path. An empty list writes an empty file, which
    // clears the record.
    QByteArray data;
    for (const Child &child : children)
        data += QByteArray::number(child.pid) + '\t' + child.exe.toUtf8() + '\n';
    QString error;
    if (!brass::OwnerFile::writeAtomic(childrenFilePath(runPath), data, &error))
        qWarning().noquote() << QStringLiteral("CHILDREN not recorded: %1").arg(error);
}

QList<Child> recordedChildren(const QString &runPath)
{
    QList<Child> children;
    QByteArray data;
    QString error;
    // No file is the normal case of nothing recorded and is not logged, unlike a file that is
    // refused.
    if (!QFile::exists(childrenFilePath(runPath)))
        return children;
    if (!brass::OwnerFile::readTrusted(childrenFilePath(runPath), &data, &error)) {
        qCritical().noquote() << QStringLiteral("CHILDREN file refused: %1").arg(error);
        return children;
    }
    for (const QByteArray &line : data.split('\n')) {
        const int tab = line.indexOf('\t');
        // Skips lines without a pid, among them the empty piece that split() yields after the last
        // line end.
        if (tab <= 0)
            continue;
        bool ok = false;
        Child child;
        child.pid = line.left(tab).toLongLong(&ok);
        child.exe = QString::fromUtf8(line.mid(tab + 1));
        // kill() treats 0 and negative pids as process groups, so such values must not get
        // through.
        if (ok && child.pid > 1 && !child.exe.isEmpty())
            children << child;
    }
    return children;
}

QString processExe(qint64 pid)
{
    // Linux appends " (deleted)", 10 characters, once the file was removed or replaced. Without
    // it, a copy started before an update still matches its path.
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (exe.endsWith(QLatin1String(" (deleted)")))
        exe.chop(10);
    return exe;
}

QString processWorkRoot(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray environment = file.readAll();
    if (environment.isEmpty())
        return QString();   // unreadable (a zombie, a process that is not dumpable)
    QString allUsers;
    for (const QByteArray &entry : environment.split('\0')) {
        // The prefix with its equals sign is 16 characters long, so mid(16) is the bare value.
        if (entry.startsWith("ALLUSERSPROFILE="))
            allUsers = QFile::decodeName(entry.mid(16));
    }
    // As InitConfig::allUsersDir() reads it in that process.
    if (allUsers.isEmpty())
        allUsers = QStringLiteral("/var/lib");
    return cleanRoot(QDir::fromNativeSeparators(allUsers));
}

QList<qint64> processesOf(const QSet<QString> &exePaths)
{
    QList<qint64> found;
    if (exePaths.isEmpty())
        return found;
    for (const qint64 pid : allPids()) {
        if (!ownProcess(pid))
            continue;
        const QString exe = processExe(pid);
        // The work root is checked last because that check logs a warning, which only processes of
        // the wanted executables should cause.
        if (!exe.isEmpty() && exePaths.contains(exe) && ofThisWorkRoot(pid, exe))
            found << pid;
    }
    return found;
}

// Signals all processes first and waits afterwards, each deadline running from its own SIGTERM.
// Three processes with 10 s each thus take about 10 s together, not 30. Returns how many accepted
// SIGTERM, including those killed later.
int endProcesses(const QList<Child> &processes, const StopTimes &stopTimes)
{
    struct Pending
    {
        Child process;
        int stopTimeSec;
        QDeadlineTimer deadline;
    };
    QList<Pending> pending;
    QSet<qint64> seen;
    for (const Child &process : processes) {
        // A process can be both recorded and found by the scan; seen keeps it from being signalled
        // and counted twice.
        if (process.pid <= 1 || process.pid == qint64(::getpid()) || seen.contains(process.pid) || !stillRuns(process)
            || !ofThisWorkRoot(process.pid, process.exe))
            continue;
        seen.insert(process.pid);
        if (::kill(pid_t(process.pid), SIGTERM) != 0)
            continue;
        // A recorded child whose program is no longer in the queue has no entry and gets the
        // default.
        const int stopTimeSec = stopTimes.value(process.exe, brass::ExeInstance::DEFAULT_STOP_TIMEOUT_SEC);
        qInfo().noquote() << QStringLiteral("LEFTOVER %1 (pid %2): SIGTERM").arg(process.exe).arg(process.pid);
        pending.append({process, stopTimeSec, QDeadlineTimer(qint64(stopTimeSec) * 1000)});
    }
    const int signalled = pending.size();
    while (!pending.isEmpty()) {
        // Runs backwards so that removeAt() does not shift entries still to be visited.
        for (int i = pending.size() - 1; i >= 0; --i) {
            const Pending &p = pending.at(i);
            if (!stillRuns(p.process)) {
                pending.removeAt(i);
            } else if (p.deadline.hasExpired()) {
                qWarning().noquote() << QStringLiteral("%1 (pid %2) did not end within %3 s of SIGTERM: killed")
                                            .arg(p.process.exe)
                                            .arg(p.process.pid)
                                            .arg(p.stopTimeSec);
                ::kill(pid_t(p.process.pid), SIGKILL);
                pending.removeAt(i);
            }
        }
        if (!pending.isEmpty())
            QThread::msleep(kEndPollMs);
    }
    return signalled;
}

int endExecutables(const StopTimes &stopTimes)
{
    return endProcesses(runningOf(stopTimes), stopTimes);
}

QStringList fixedHelperNames()
{
    // The web server must stay first: killStaleProcesses() takes it by position and treats the
    // rest as the other helpers.
    const QString suffix = brass::ExeInstance::EXE_SUFFIX;
    return {QStringLiteral("nginx") + suffix, QStringLiteral("externaltamblin") + suffix,
            QStringLiteral("tamblin") + suffix, QStringLiteral("halvecrest") + suffix};
}

void killStaleProcesses(const QString &runPath, const StopTimes &queueExes, const QString &appDir)
{
    // Recorded children (the pid must still run the recorded executable, so
    // a reused pid of another program is never touched) and copies of the
    // queue's programs, all asked at once.
    endProcesses(recordedChildren(runPath) + runningOf(queueExes), queueExes);
    // Cleared only after the processes were dealt with, so an interruption before this leaves the
    // record for the next start.
    recordChildren(runPath, {});

    const QStringList helpers = fixedHelperNames();
    const QString webServer = QDir(appDir).absoluteFilePath(helpers.first());
    int tries = 0;
    while (!processesOf({webServer}).isEmpty()) {
        // Five rounds at most: tries is 0 to 4 for them, and the sixth look that still finds a
        // process logs the error and gives up.
        if (tries++ == kWebServerTries) {
            qCritical().noquote() << QStringLiteral("%1 still runs after %2 kills").arg(webServer).arg(kWebServerTries);
            break;
        }
        endExecutables({{webServer, brass::ExeInstance::DEFAULT_STOP_TIMEOUT_SEC}});
        QThread::msleep(kWebServerPauseMs);
    }
    // Gathered into one call so that their stop times run side by side.
    StopTimes others;
    for (int i = 1; i < helpers.size(); ++i)
        others.insert(QDir(appDir).absoluteFilePath(helpers.at(i)), brass::ExeInstance::DEFAULT_STOP_TIMEOUT_SEC);
    endExecutables(others);
}

} // namespace leftovers
