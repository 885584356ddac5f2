// Runs the built ostrevan against a run queue of small child programs and
// prints: the time from a guard restart until all seven run again, the time
// until a killed child runs again, and the CPU that a child which ends at
// once costs over a period (ostrevan plus its reaped children).
//
//   bench_ostrevan [build folder] [crash-loop seconds, default 60]
// The guard port 127.0.0.1:65002 must be free.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Shared by the helpers below: the folder whose bin/ holds ostrevan and ostrevanchild. main sets
// it, by default to the parent of the benchmark's own folder, before the first writeQueue.
QString g_build;
// Points at a local of main, which owns and removes the folder. path() dereferences it unchecked,
// so it must be set before any helper runs.
QTemporaryDir *g_tmp = nullptr;

QString path(const QString &name) { return g_tmp->filePath(name); }

// A log that can't be opened yields an empty list, so waitLines can start polling before the first
// child has written its line.
QStringList lines()
{
    QFile file(path(QStringLiteral("children.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Here count is the total number of lines in the log, not of new ones, so callers add the lines
// already there. Each poll rereads the whole file, and the 500 us sleep limits how finely the
// timings resolve.
bool waitLines(int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (lines().size() < count) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::usleep(500);
    }
    return true;
}

// Call it only while no manager from an earlier queue is running, because it replaces the
// executables and deletes the log that start counts rest on.
void writeQueue(const QStringList &names, bool quick)
{
    QDir().mkpath(path(QStringLiteral("bin")));
    QFile::setPermissions(path(QStringLiteral("bin")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QJsonArray services;
    for (const QString &name : names) {
        const QString exe = path(QStringLiteral("bin/") + name);
        // QFile::copy refuses to overwrite, so an old copy has to go first.
        QFile::remove(exe);
        QFile::copy(g_build + QStringLiteral("/bin/ostrevanchild"), exe);
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QJsonArray params{path(QStringLiteral("children.log"))};
        if (quick)
            params.append(QStringLiteral("exit"));
        services.append(QJsonObject{{"name", name}, {"params", params}});
    }
    // This lies below the root folder that environment() passes as ALLUSERSPROFILE; the two paths
    // must change together.
    const QString dir = path(QStringLiteral("root/nalvex/.config/trellmon"));
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(dir + QStringLiteral("/services.q"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(QJsonObject{{"defaultExePath", path(QStringLiteral("bin"))}, {"services", services}}).toJson());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QFile::remove(path(QStringLiteral("children.log")));
}

QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALLUSERSPROFILE"), path(QStringLiteral("root")));
    return env;
}

// Stopping takes a second ostrevan process with -terminate. Both that process and the running
// service get up to 60 s, so a call can block for two minutes.
void stopService(QProcess &service)
{
    QProcess verb;
    verb.setProcessEnvironment(environment());
    verb.start(g_build + QStringLiteral("/bin/ostrevan"), {QStringLiteral("-terminate")});
    verb.waitForFinished(60000);
    service.waitForFinished(60000);
}

// Reads the token afresh on each call and sends it in one line with the command. The wait for the
// peer to disconnect, at most 5 s, falls inside the time main measures.
void guardRestart()
{
    QFile tokenFile(path(QStringLiteral("root/nalvex/run/ostrevan.token")));
    tokenFile.open(QIODevice::ReadOnly);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, 65002);
    socket.waitForConnected(5000);
    socket.write("RESTART_ALL " + tokenFile.readAll().trimmed() + "\n");
    socket.waitForBytesWritten(5000);
    socket.waitForDisconnected(5000);
}

// utime + stime + cutime + cstime of a process, in clock ticks.
long long cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The process name may itself hold spaces or brackets, so splitting starts after the last ')'.
    // Skipping two characters drops the bracket and the space, which puts the state at index 0 and
    // field 14 at index 11.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fields after the name start at the state (field 3): utime is field 14.
    return fields.value(11).toLongLong() + fields.value(12).toLongLong() + fields.value(13).toLongLong()
           + fields.value(14).toLongLong();
}

// Takes the list by value, so sorting leaves the caller's order alone. It must not be empty. With
// 10 runs the median is index 5, the upper of the two middle values; with 7 it is index 3.
void report(const char *what, QList<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.1f ms  max %7.1f ms  (%d runs)\n", what, ms.at(ms.size() / 2), ms.last(),
                int(ms.size()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_build = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QCoreApplication::applicationDirPath() + QStringLiteral("/..");
    const int loopSeconds = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 60;
    QTemporaryDir tmp;
    g_tmp = &tmp;

    const QStringList seven{"quillet", "dravonet", "tamblinwrapper", "mossbeck", "pindale", "corvish", "tolbrin"};
    writeQueue(seven, false);
    QProcess service;
    service.setProcessEnvironment(environment());
    service.start(g_build + QStringLiteral("/bin/ostrevan"), {QStringLiteral("-exec")});
    if (!waitLines(7, 20000)) {
        std::fprintf(stderr, "ostrevan did not start its seven programs\n");
        return 1;
    }

    QList<double> restartAll;
    for (int run = 0; run < 10; ++run) {
        // A full restart adds seven lines. The first run normally starts from 7 and waits for 14,
        // the next from 14 and waits for 21.
        const int before = lines().size();
        QElapsedTimer timer;
        timer.start();
        guardRestart();
        if (!waitLines(before + 7, 20000))
            return 1;
        restartAll << timer.nsecsElapsed() / 1e6;
    }
    report("guard restart until all seven run again", restartAll);

    QList<double> restartOne;
    for (int i = 0; i < seven.size(); ++i) {
        // Each child once: a first end restarts at once, later ones back off.
        QString last;
        for (const QString &line : lines()) {
            // The space after the name keeps a longer name with the same beginning from matching.
            // The loop goes on to the end, so the last match is the newest start, whose second
            // word is the pid to kill.
            if (line.startsWith(seven.at(i) + QLatin1Char(' ')))
                last = line;
        }
        // Counted before the kill; taken afterwards, it could already include the new start, and
        // the wait would then expect one more.
        const int before = lines().size();
        QElapsedTimer timer;
        timer.start();
        ::kill(pid_t(last.section(QLatin1Char(' '), 1).toLongLong()), SIGKILL);
        if (!waitLines(before + 1, 20000))
            return 1;
        restartOne << timer.nsecsElapsed() / 1e6;
    }
    report("killed child until it runs again", restartOne);
    stopService(service);

    // The first manager has been stopped by now, so the new queue and the emptied log belong to
    // the crash loop alone.
    writeQueue({QStringLiteral("quick")}, true);
    QProcess loop;
    loop.setProcessEnvironment(environment());
    loop.start(g_build + QStringLiteral("/bin/ostrevan"), {QStringLiteral("-exec")});
    waitLines(1, 20000);
    // Taken after the first child has logged, so that the manager's start-up is left out of the
    // difference.
    const long long startTicks = cpuTicks(loop.processId());
    QElapsedTimer wall;
    wall.start();
    QThread::sleep(ulong(loopSeconds));
    // Must be read while the manager still runs, since cpuTicks returns 0 once its /proc entry is
    // gone.
    const long long ticks = cpuTicks(loop.processId()) - startTicks;
    const double seconds = wall.nsecsElapsed() / 1e9;
    // Ticks become seconds through the system's tick rate: at 100 ticks per second, 30 ticks are
    // 0.3 s, or 0.5 % of a 60 s window.
    const double cpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    std::printf("%-44s %5.2f %% of one core over %.0f s, %d starts\n", "crash loop (manager and its children)",
                100.0 * cpuSeconds / seconds, seconds, int(lines().size()));
    stopService(loop);
    return 0;
}
