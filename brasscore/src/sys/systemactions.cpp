/*
 * Carries out or merely records changes to the machine, depending on the backend that instance()
 * picks. The real backend passes each program through checkProgram and then runs it with QProcess,
 * and sets the clock by a system call after a capability check. The dry-run backend turns the same
 * requests into a log line and an optional JSON record and reports success. The backends share
 * only the override pointer, which callers read anew through instance().
 */
#include "sys/systemactions.h"

#include <QAtomicPointer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace brass {

namespace {

// Null means no override. The release store in setInstance pairs with the acquire load in
// instance(), so another thread that sees the pointer also sees the finished object behind it.
QAtomicPointer<SystemActions> s_actions;

// The bit position of CAP_SYS_TIME in the kernel's capability masks.
constexpr int CapSysTime = 25;

// Programs whose use changes machine-wide state and needs root.
bool needsRoot(const QString &program)
{
    static const QStringList programs = {
        QStringLiteral("/usr/bin/systemctl"), QStringLiteral("/usr/sbin/shutdown"),
        QStringLiteral("/usr/bin/timedatectl"), QStringLiteral("/usr/sbin/nft"),
    };
    // The whole path text is compared, so a program that moves to another path must be changed
    // here as well as at its callers.
    return programs.contains(program);
}

// The program must be given by absolute path and be an executable file.
bool checkProgram(const QStringList &argv)
{
    if (argv.isEmpty() || !QDir::isAbsolutePath(argv.first())) {
        qWarning() << "system action refused: the program must be named by absolute path" << argv;
        return false;
    }
    const QFileInfo info(argv.first());
    if (!info.isFile() || !info.isExecutable()) {
        qWarning() << "system action not done: program missing" << argv.first();
        return false;
    }
    if (needsRoot(argv.first()) && ::geteuid() != 0) {
        qWarning() << "system action refused: running" << argv.first() << "needs root";
        return false;
    }
    return true;
}

} // namespace

SystemActions::~SystemActions() = default;

SystemActions *SystemActions::instance()
{
    if (SystemActions *set = s_actions.loadAcquire())
        return set;
    static DryRunSystemActions dryRun;
    static RealSystemActions real;
    // The variable is read on each call without an override, so a change to it takes effect with
    // the next instance().
    if (!qEnvironmentVariableIsEmpty("NALVEX_DRY_RUN"))
        return &dryRun;
    return &real;
}

void SystemActions::setInstance(SystemActions *actions)
{
    s_actions.storeRelease(actions);
}

int SystemActions::rebootFallbackMs() const
{
    // Five minutes in milliseconds.
    return 300000;
}

bool DryRunSystemActions::isDryRun() const
{
    return true;
}

void DryRunSystemActions::record(const QString &what, const QByteArray &jsonLine)
{
    qWarning().noquote() << "DRY RUN:" << what;
    const QString target = QString::fromLocal8Bit(qgetenv("NALVEX_DRY_RUN"));
    // A value such as "1" switches the dry run on without naming a file, so only the log line is
    // written.
    if (!QDir::isAbsolutePath(target))
        return;
    // Shared by all instances in the process, so that records from several threads do not mix
    // within the file.
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    QFile file(target);
    const QByteArray line = jsonLine + '\n';
    // Checked to its flush: a record that did not reach the file is said.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(line) != line.size() || !file.flush())
        qWarning().noquote() << "DRY RUN: the action could not be recorded in" << target << ":" << file.errorString();
}

bool DryRunSystemActions::run(const QStringList &argv, int)
{
    record(argv.join(QLatin1Char(' ')),
           QJsonDocument(QJsonObject{{QStringLiteral("argv"), QJsonArray::fromStringList(argv)}})
               .toJson(QJsonDocument::Compact));
    // Success is reported so that callers follow the path they take after a real run.
    return true;
}

bool DryRunSystemActions::startDetached(const QStringList &argv)
{
    // The qualified name bypasses virtual dispatch: a subclass that overrides run() does not see
    // detached starts.
    return DryRunSystemActions::run(argv);
}

bool DryRunSystemActions::setClock(const QDateTime &utc)
{
    const QString text = utc.toUTC().toString(Qt::ISODateWithMs);
    record(QStringLiteral("clock %1").arg(text),
           QJsonDocument(QJsonObject{{QStringLiteral("clock"), text}}).toJson(QJsonDocument::Compact));
    return true;
}

bool RealSystemActions::isDryRun() const
{
    return false;
}

bool RealSystemActions::hasCapability(int capability)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:")) {
            bool ok = false;
            // The mask is hexadecimal and follows the 7 characters of "CapEff:". For capability 25
            // a mask of 2000000 shifted right by 25 leaves 1, so the capability is held. The
            // number must stay below 64, the width of the mask.
            const quint64 caps = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (caps >> capability) & 1u;
        }
    }
    return false;
}

bool RealSystemActions::run(const QStringList &argv, int timeoutMs)
{
    if (!checkProgram(argv))
        return false;
    QProcess process;
    // The program's output goes straight to this process's own output streams and is not collected
    // here.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(argv.first(), argv.mid(1));
    // Starting has its own limit of 5 seconds, which does not count against timeoutMs.
    if (!process.waitForStarted(5000)) {
        qWarning() << "system action failed to start:" << argv << process.errorString();
        return false;
    }
    if (!process.waitForFinished(timeoutMs)) {
        qWarning() << "system action did not finish in time:" << argv;
        process.kill();
        // Gives the killed program a second to be reaped before the QProcess object is destroyed.
        process.waitForFinished(1000);
        return false;
    }
    // The exit code means something only after a normal exit, so a program ended by a signal
    // counts as failed whatever its code.
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning() << "system action failed:" << argv << "exit code" << process.exitCode();
    return ok;
}

bool RealSystemActions::startDetached(const QStringList &argv)
{
    if (!checkProgram(argv))
        return false;
    // Only the start is reported; the exit code of the program is never seen.
    return QProcess::startDetached(argv.first(), argv.mid(1));
}

bool RealSystemActions::setClock(const QDateTime &utc)
{
    if (!hasCapability(CapSysTime)) {
        qWarning() << "setting the clock refused: the process lacks CAP_SYS_TIME (run as root)";
        return false;
    }
    // clock_settime wants seconds and nanoseconds: 1700000000123 ms become 1700000000 s and 123 *
    // 1000000 = 123000000 ns.
    const qint64 ms = utc.toMSecsSinceEpoch();
    struct timespec ts;
    ts.tv_sec = time_t(ms / 1000);
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
        qWarning() << "setting the clock failed:" << ::strerror(errno);
        return false;
    }
    return true;
}

} // namespace brass
