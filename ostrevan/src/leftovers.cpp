#include "leftovers.h"

#include "confighelper/ownerfile.h"
#include "srvmanifest/exeinstance.h"
#include "sys/processscan.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace leftovers {

namespace {

const int kWebServerTries = 5;
const int kWebServerPauseMs = 200;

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
        if (ok && pid > 1 && pid != ::getpid())
            pids << pid;
    }
    return pids;
}

} // namespace

QString childrenFilePath(const QString &runPath)
{
    return runPath + QStringLiteral("/ostrevan.children");
}

void recordChildren(const QString &runPath, const QList<Child> &children)
{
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
    if (!QFile::exists(childrenFilePath(runPath)))
        return children;
    if (!brass::OwnerFile::readTrusted(childrenFilePath(runPath), &data, &error)) {
        qCritical().noquote() << QStringLiteral("CHILDREN file refused: %1").arg(error);
        return children;
    }
    for (const QByteArray &line : data.split('\n')) {
        const int tab = line.indexOf('\t');
        if (tab <= 0)
            continue;
        bool ok = false;
        Child child;
        child.pid = line.left(tab).toLongLong(&ok);
        child.exe = QString::fromUtf8(line.mid(tab + 1));
        if (ok && child.pid > 1 && !child.exe.isEmpty())
            children << child;
    }
    return children;
}

QString processExe(qint64 pid)
{
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (exe.endsWith(QLatin1String(" (deleted)")))
        exe.chop(10);
    return exe;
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
        if (!exe.isEmpty() && exePaths.contains(exe))
            found << pid;
    }
    return found;
}

int killExecutables(const QSet<QString> &exePaths)
{
    int killed = 0;
    for (const qint64 pid : processesOf(exePaths)) {
        if (brass::ProcessScan::kill(pid))
            ++killed;
    }
    return killed;
}

QStringList fixedHelperNames()
{
    const QString suffix = brass::ExeInstance::EXE_SUFFIX;
    return {QStringLiteral("nginx") + suffix, QStringLiteral("externaltamblin") + suffix,
            QStringLiteral("tamblin") + suffix, QStringLiteral("halvecrest") + suffix};
}

void killStaleProcesses(const QString &runPath, const QSet<QString> &queueExes, const QString &appDir)
{
    // Recorded children: the pid must still run the recorded executable, so a
    // reused pid of another program is never touched.
    for (const Child &child : recordedChildren(runPath)) {
        if (ownProcess(child.pid) && processExe(child.pid) == child.exe)
            brass::ProcessScan::kill(child.pid);
    }
    recordChildren(runPath, {});

    killExecutables(queueExes);

    const QStringList helpers = fixedHelperNames();
    const QString webServer = QDir(appDir).absoluteFilePath(helpers.first());
    int tries = 0;
    while (!processesOf({webServer}).isEmpty()) {
        if (tries++ == kWebServerTries) {
            qCritical().noquote() << QStringLiteral("%1 still runs after %2 kills").arg(webServer).arg(kWebServerTries);
            break;
        }
        killExecutables({webServer});
        QThread::msleep(kWebServerPauseMs);
    }
    for (int i = 1; i < helpers.size(); ++i)
        killExecutables({QDir(appDir).absoluteFilePath(helpers.at(i))});
}

} // namespace leftovers
