/*
 * Finds running processes by walking the numbered folders of /proc and ends them by signal. A
 * caller takes a snapshot from processes(), tests each entry with matches() and hands the pid to
 * kill(). No state is kept between calls, so an entry may describe a process that has ended since.
 */
#include "sys/processscan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace brass {

QList<ProcessEntry> ProcessScan::processes()
{
    QList<ProcessEntry> result;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        ProcessEntry process;
        process.pid = pid;
        const QString base = QStringLiteral("/proc/") + entry;
        QString exe = QFile::symLinkTarget(base + QStringLiteral("/exe"));
        // The kernel adds this suffix of 10 characters once the program file is removed or
        // replaced; without the cut such a process would not match by its name.
        if (exe.endsWith(QLatin1String(" (deleted)")))
            exe.chop(10);
        process.exeName = QFileInfo(exe).fileName();
        QFile comm(base + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            process.comm = QString::fromLocal8Bit(comm.readAll()).trimmed();
        else if (process.exeName.isEmpty())
            continue; // gone meanwhile
        result.append(process);
    }
    return result;
}

bool ProcessScan::usableName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/'));
}

bool ProcessScan::matches(const ProcessEntry &entry, const QString &name)
{
    if (!usableName(name))
        return false;
    if (!entry.exeName.isEmpty() && entry.exeName.compare(name, Qt::CaseInsensitive) == 0)
        return true;
    // Scripts run under an interpreter, and processes of other users have
    // an unreadable executable link: their short name is what is left.
    return name.size() <= 15 && !entry.comm.isEmpty() && entry.comm.compare(name, Qt::CaseInsensitive) == 0;
}

bool ProcessScan::kill(qint64 pid)
{
    // Zero and negative pids address process groups in kill(2), so the test covers them along with
    // pid 1.
    if (pid <= 1 || pid == qint64(::getpid()))
        return false;
    return ::kill(pid_t(pid), SIGKILL) == 0;
}

} // namespace brass
