/*
 * Runs a service as a real process and checks it from outside: exit codes, printed text, file
 * modes, the control socket and a journal of the calls it received. One executable plays three
 * roles, which main picks from environment variables: the test runner, the service with its
 * command-line verbs, and a client under another user id. The runner hands its children the paths
 * of a temporary folder through childEnvironment, so both sides meet in the same run folder and
 * journal. A started process does not answer at once, so tests that need a running service first
 * poll ServiceController until it reports "running" and act after that.
 */
#include "service/instancelock.h"
#include "service/localpeer.h"
#include "service/servicebase.h"
#include "service/servicecontroller.h"
#include "versions/appversionmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <unistd.h>
#include <vector>

using brass::ServiceBase;
using brass::ServiceController;

namespace {

// main checks only whether this is set, not its value. A child started without it would take the
// runner's role and run the whole test suite again.
const char kChildVariable[] = "SERVICE_TEST_CHILD";
// The name is also spelled out in the expected texts ("testsvc: paused") and in the unit path
// testsvc.service, so those change together with it.
const QString kName = QStringLiteral("testsvc");

// The service the test drives: this program started again with
// SERVICE_TEST_CHILD set. Every call it gets is appended to a journal file.
class JournalService : public ServiceBase
{
public:
    JournalService(int &argc, char **argv)
        : ServiceBase(argc, argv, kName)
    {
    }
    // Read from the environment so that the child works in the folder the runner knows as run_.
    // With a different folder the runner's controller would look for the socket in the wrong
    // place.
    QString runDirectory() const override { return qEnvironmentVariable("SERVICE_TEST_RUN"); }

protected:
    void start() override
    {
        // Noted before the check for another instance, so a second copy leaves two lines, "start"
        // and then "second", and ends with exit code 1.
        note(QStringLiteral("start"));
        if (isAnotherInstanceRunning()) {
            note(QStringLiteral("second"));
            quitService(1);
        }
    }
    void stop() override { note(QStringLiteral("stop")); }
    void pause() override { note(QStringLiteral("pause")); }
    void resume() override { note(QStringLiteral("resume")); }
    void processCommand(int code) override { note(QStringLiteral("command %1").arg(code)); }

private:
    // The file is opened in append mode and closed again for each line. Two copies of the service
    // can therefore share one journal, and a line is in the file as soon as the call returns. A
    // failed open is silent here and shows up as a missing line when the runner compares the
    // journal.
    static void note(const QString &line)
    {
        QFile journal(qEnvironmentVariable("SERVICE_TEST_JOURNAL"));
        if (journal.open(QIODevice::Append))
            journal.write(line.toUtf8() + '\n');
    }
};

// Uses lstat, so a link is reported itself and not its target. The mask keeps the setuid, setgid
// and sticky bits, so an exact comparison with 0700 also fails on those. A failed lstat gives 0,
// which a check such as (mode & 0077) == 0 would accept, so such a check needs separate proof that
// the file exists.
mode_t rawMode(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// QtTest calls init and cleanup around every test function and every data row, so no row sees the
// files or processes of another.
class TestService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void verbs_data();
    void verbs();
    void versionOfAnotherCopy_data();
    void versionOfAnotherCopy();
    void noRunningCopy_data();
    void noRunningCopy();
    void notSuspendable();
    void stopSignals_data();
    void stopSignals();
    void secondCopyEndsFirstRunsOn();
    void folderSocketAndLockModes();
    void runFolderLinkRefused();
    void controlBadInput_data();
    void controlBadInput();
    void silentClientDoesNotBlock();
    void foreignUidRefused();
    void installUninstall();
    void installRefusesInjection_data();
    void installRefusesInjection();

private:
    QProcessEnvironment childEnvironment() const;
    int verb(const QStringList &arguments, QString *out = nullptr);
    QProcess *startService();
    QStringList journal() const;
    QString request(const QByteArray &raw);

    std::unique_ptr<QTemporaryDir> tmp_;
    // Only a path: init does not create the folder. Tests rely on that to put something of their
    // own there first, such as a folder with mode 0777 or a link.
    QString run_;
    QString units_;
    // Owns the processes from startService. Tests hold plain pointers that are valid until
    // cleanup.
    QList<QProcess *> services_;
};

void TestService::init()
{
    tmp_.reset(new QTemporaryDir);
    QVERIFY(tmp_->isValid());
    run_ = tmp_->filePath(QStringLiteral("run"));
    units_ = tmp_->filePath(QStringLiteral("units"));
}

// Also runs after a failed check, which leaves the test function early, so tests need not end
// their services themselves. The processes go first and the folder last, because a service still
// running could write into a folder that is being removed.
void TestService::cleanup()
{
    for (QProcess *service : qAsConst(services_)) {
        if (service->state() != QProcess::NotRunning) {
            service->kill();
            service->waitForFinished(5000);
        }
        delete service;
    }
    services_.clear();
    tmp_.reset();
}

// Begins with the runner's own environment, so a variable set with qputenv reaches the children
// started while it is set. Tests use this to give the service one version, commit or set of flags
// and the later verbs another.
QProcessEnvironment TestService::childEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("SERVICE_TEST_RUN"), run_);
    env.insert(QStringLiteral("SERVICE_TEST_JOURNAL"), tmp_->filePath(QStringLiteral("journal")));
    env.insert(QStringLiteral("NALVEX_SYSTEMD_UNIT_DIR"), units_);
    // The work root that -install names in the unit (and makes when missing).
    env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->filePath(QStringLiteral("all")));
    return env;
}

// Runs the program once with the given arguments and returns its exit code, or -1 when it did not
// start, did not finish in time or crashed. On a failed wait, out is left as it was. Standard
// output comes before standard error in out, whatever order they were written in.
int TestService::verb(const QStringList &arguments, QString *out)
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment());
    process.start(QCoreApplication::applicationFilePath(), arguments);
    if (!process.waitForFinished(130000))
        return -1;
    if (out)
        *out = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QProcess *TestService::startService()
{
    auto *service = new QProcess;
    // Listed before the start, so cleanup deletes the object even if the process never comes up.
    services_.append(service);
    service->setProcessEnvironment(childEnvironment());
    // The service's output goes straight to the runner's. Nothing here reads it, and it does not
    // pile up in the QProcess while a test runs.
    service->setProcessChannelMode(QProcess::ForwardedChannels);
    service->start(QCoreApplication::applicationFilePath(), {QStringLiteral("-exec")});
    service->waitForStarted();
    return service;
}

// A missing file gives an empty list, the same as a service that received no call;
// runFolderLinkRefused depends on this.
QStringList TestService::journal() const
{
    QFile file(tmp_->filePath(QStringLiteral("journal")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Sends bytes straight to the control socket, past the checks of the command line, so a test can
// send what no verb would. It collects the answer until the service closes the connection or stays
// silent for 8 seconds, and strips the line end.
QString TestService::request(const QByteArray &raw)
{
    QLocalSocket socket;
    socket.connectToServer(ServiceController::controlSocketPath(run_, kName));
    if (!socket.waitForConnected(5000))
        return QStringLiteral("<no connection>");
    socket.write(raw);
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(8000))
        answer += socket.readAll();
    // The last bytes can arrive together with the disconnect. The loop then ends on the changed
    // state with those bytes still buffered, and without this read they would be lost.
    answer += socket.readAll();
    return QString::fromUtf8(answer).trimmed();
}

void TestService::verbs_data()
{
    QTest::addColumn<QString>("steps");      // verbs separated by ';'
    QTest::addColumn<QString>("codes");      // their exit codes
    QTest::addColumn<QStringList>("calls");  // what reached the service
    QTest::addColumn<QString>("printed");    // part of the last verb's output

    QTest::newRow("pause") << "-pause" << "0" << QStringList{"start", "pause"} << "testsvc: paused\n";
    // The second pause still exits with 0, but the journal shows a single "pause": asking for a
    // state already reached succeeds without a call to the service.
    QTest::newRow("repeated pause reaches it once") << "-p;-pause" << "0;0" << QStringList{"start", "pause"} << "";
    QTest::newRow("resume while running") << "-resume" << "0" << QStringList{"start"} << "";
    QTest::newRow("pause resume") << "-p;-r;-r" << "0;0;0" << QStringList{"start", "pause", "resume"} << "testsvc: running\n";
    QTest::newRow("version running") << "-version" << "0" << QStringList{"start"} << "testsvc 2.3.4: not installed, running";
    QTest::newRow("--version") << "--version" << "0" << QStringList{"start"} << "testsvc 2.3.4: not installed, running";
    QTest::newRow("version paused") << "-p;-v" << "0;0" << QStringList{"start", "pause"} << "testsvc 2.3.4: not installed, paused";
    QTest::newRow("command 7") << "-command 7" << "0" << QStringList{"start", "command 7"} << "testsvc: command 7 handed over\n";
    QTest::newRow("command 0 and 255") << "-c 0;-c 255" << "0;0" << QStringList{"start", "command 0", "command 255"} << "";
    // This row and the next six are refused as wrong usage: exit code 2, the usage text, and a
    // journal that holds nothing but "start". The accepted codes 0 and 255 in the row above mark
    // the two ends of the range.
    QTest::newRow("command 256") << "-c 256" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("command -1") << "-c -1" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("command +5") << "-c +5" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("command abc") << "-c abc" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("command without code") << "-command" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("unknown verb") << "-frobnicate" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("extra argument") << "-pause now" << "2" << QStringList{"start"} << "Usage:";
    QTest::newRow("help") << "-h" << "0" << QStringList{"start"} << "password is not";
    QTest::newRow("--help") << "--help" << "0" << QStringList{"start"} << "password is not";
    QTest::newRow("terminate") << "-terminate" << "0" << QStringList{"start", "stop"} << "testsvc: stopped\n";
    // A paused service is stopped directly: no "resume" comes between "pause" and "stop".
    QTest::newRow("terminate while paused") << "-p;-t" << "0;0" << QStringList{"start", "pause", "stop"} << "";
}

void TestService::versionOfAnotherCopy_data()
{
    // The running copy's version and commit, the program's on disk (2.3.4).
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("runningCommit");
    QTest::addColumn<QString>("commit");
    QTest::addColumn<QString>("printed");
    QTest::newRow("earlier version") << "2.3.3" << "" << ""
                                     << "testsvc 2.3.4: not installed, running 2.3.3: restart it to run 2.3.4\n";
    // A build of the same commit (built again, installed again) is the same.
    QTest::newRow("same commit") << "2.3.4" << "0123456789ab" << "0123456789ab"
                                 << "testsvc 2.3.4 (commit 0123456789ab): not installed, running\n";
    // Two builds of one version differ by their commit.
    QTest::newRow("another commit") << "2.3.4" << "0123456789ab" << "ba9876543210"
                                    << "testsvc 2.3.4 (commit ba9876543210): not installed, running 2.3.4 (commit "
                                       "0123456789ab): restart it to run 2.3.4 (commit ba9876543210)\n";
    QTest::newRow("a build that named no commit") << "2.3.4" << "" << "ba9876543210"
                                                  << "testsvc 2.3.4 (commit ba9876543210): not installed, running "
                                                     "2.3.4: restart it to run 2.3.4 (commit ba9876543210)\n";
}

// A copy that runs another build than the program on disk (an upgrade
// replaced it) is told apart: the running version and what to do.
void TestService::versionOfAnotherCopy()
{
    QFETCH(QString, running);
    QFETCH(QString, runningCommit);
    QFETCH(QString, commit);
    QFETCH(QString, printed);
    // The environment belongs to the whole runner process, and a failed comparison returns at
    // once. Without this guard the values would leak into the children of later tests.
    const auto unset = qScopeGuard([] {
        qunsetenv("SERVICE_TEST_VERSION");
        qunsetenv("SERVICE_TEST_COMMIT");
    });
    // One executable poses as two builds. A child gets its environment at its start, so later
    // changes do not reach the running service. In the row "another commit" the service starts as
    // 2.3.4 with commit 0123456789ab; the verb started afterwards finds no version variable, falls
    // back to 2.3.4 in main and gets commit ba9876543210.
    qputenv("SERVICE_TEST_VERSION", running.toUtf8());
    qputenv("SERVICE_TEST_COMMIT", runningCommit.toUtf8());
    startService();
    qunsetenv("SERVICE_TEST_VERSION");
    qputenv("SERVICE_TEST_COMMIT", commit.toUtf8());
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    QCOMPARE(controller.runningVersion(),
             runningCommit.isEmpty() ? running : QStringLiteral("%1 (commit %2)").arg(running, runningCommit));
    QString out;
    QCOMPARE(verb({QStringLiteral("-version")}, &out), 0);
    // The whole output is compared, not a part of it, so the row "same commit" also proves that no
    // restart hint is printed.
    QCOMPARE(out, printed);
}

void TestService::verbs()
{
    QFETCH(QString, steps);
    QFETCH(QString, codes);
    QFETCH(QStringList, calls);
    QFETCH(QString, printed);

    QProcess *service = startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    const QStringList verbs = steps.split(QLatin1Char(';'));
    const QStringList exits = codes.split(QLatin1Char(';'));
    QString out;
    // Every verb is a process of its own, and out is overwritten each time, so it ends up with the
    // output of the last one. For "-c 0;-c 255" with codes "0;0", the loop runs twice and splits
    // "-c 255" at the blank into two arguments. A row needs as many codes as verbs, or exits.at(i)
    // runs past the end.
    for (int i = 0; i < verbs.size(); ++i)
        QCOMPARE(verb(verbs.at(i).split(QLatin1Char(' ')), &out), exits.at(i).toInt());
    QVERIFY2(out.contains(printed), qPrintable(out));
    if (calls.contains(QStringLiteral("stop"))) {
        // -terminate returns once the service has ended.
        QVERIFY(service->waitForFinished(2000));
        QCOMPARE(service->exitCode(), 0);
        // An orderly stop also takes the socket file away, so no later client finds a path that
        // nobody serves.
        QVERIFY(!QFileInfo::exists(controller.controlSocketPath()));
    }
    QCOMPARE(journal(), calls);
}

void TestService::noRunningCopy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::newRow("pause") << QStringList{"-pause"} << 1;
    QTest::newRow("resume") << QStringList{"-r"} << 1;
    QTest::newRow("terminate") << QStringList{"-t"} << 1;
    QTest::newRow("command") << QStringList{"-c", "3"} << 1;
    QTest::newRow("version") << QStringList{"-v"} << 0;
}

// No service is started here, and the run folder does not exist either. Verbs that need a running
// copy end with 1, while -v ends with 0 because "stopped" is a valid answer to it.
void TestService::noRunningCopy()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QString out;
    QCOMPARE(verb(arguments, &out), code);
    if (code == 0)
        QVERIFY2(out.contains(QLatin1String("not installed, stopped")), qPrintable(out));
}

void TestService::notSuspendable()
{
    // "0" is a number to main and gives a service without CanBeSuspended; leaving the variable
    // unset would give the default flags, which include it. It is unset right after the start, so
    // the verbs below run with the default flags and the refusal follows from the service's own.
    qputenv("SERVICE_TEST_FLAGS", "0");
    startService();
    qunsetenv("SERVICE_TEST_FLAGS");
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    QString out;
    QCOMPARE(verb({QStringLiteral("-pause")}, &out), 1);
    QVERIFY2(out.contains(QLatin1String("cannot be paused")), qPrintable(out));
    // Refused although the service is running. With the default flags the same request succeeds,
    // as the row "resume while running" in verbs_data shows.
    QCOMPARE(verb({QStringLiteral("-resume")}), 1);
    QCOMPARE(journal(), QStringList{QStringLiteral("start")});
}

void TestService::stopSignals_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestService::stopSignals()
{
    QFETCH(int, signal);
    QProcess *service = startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    ::kill(pid_t(service->processId()), signal);
    QVERIFY(service->waitForFinished(10000));
    // A signal left to its default action would end the process as a crash. A normal exit shows
    // that the service caught it and went through its stop path.
    QCOMPARE(service->exitStatus(), QProcess::NormalExit);
    QCOMPARE(service->exitCode(), 0);
    QCOMPARE(journal(), (QStringList{"start", "stop"}));
    QVERIFY(!QFileInfo::exists(controller.controlSocketPath()));
    QVERIFY(!brass::InstanceLock::isHeld(controller.lockFilePath()));
}

void TestService::secondCopyEndsFirstRunsOn()
{
    QProcess *first = startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    // Gets the same run folder and journal as the first copy, so the two compete for one lock and
    // one socket path.
    QProcess *second = startService();
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitCode(), 1);
    QCOMPARE(journal(), (QStringList{"start", "start", "second"}));
    // The second copy took neither the socket nor the lock.
    QCOMPARE(first->state(), QProcess::Running);
    // The controller finds the service by the socket path, so this answer shows that the path
    // still leads to the first copy after the second has ended.
    QCOMPARE(controller.state(), QStringLiteral("running"));
    QVERIFY(brass::InstanceLock::isHeld(controller.lockFilePath()));
    QCOMPARE(verb({QStringLiteral("-t")}), 0);
    QCOMPARE(first->exitCode(), 0);
}

void TestService::folderSocketAndLockModes()
{
    // A run folder left too open is narrowed; a stale socket file is replaced.
    QVERIFY(QDir().mkpath(run_));
    QVERIFY(::chmod(QFile::encodeName(run_).constData(), 0777) == 0);
    {
        // A socket file left behind as a crashed service would leave it.
        const QByteArray path = QFile::encodeName(ServiceController::controlSocketPath(run_, kName));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        // bind creates the socket file, and closing the descriptor does not remove it. What
        // remains is a path on which nobody listens, and a plain bind by the service would fail on
        // it with "address in use".
        QCOMPARE(::bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    QCOMPARE(rawMode(run_), mode_t(0700));
    QCOMPARE(rawMode(controller.lockFilePath()), mode_t(0600));
    QCOMPARE(rawMode(controller.controlSocketPath()) & 0077, mode_t(0));
    struct stat st;
    // Proves that the socket file exists, since rawMode would also have returned 0 for a missing
    // one.
    QCOMPARE(::lstat(QFile::encodeName(controller.controlSocketPath()).constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
}

void TestService::runFolderLinkRefused()
{
    const QString real = tmp_->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(real));
    QVERIFY(QFile::link(real, run_));
    QString out;
    // Run through verb and not startService, because the process is expected to end by itself and
    // its output is needed. The empty journal shows that start was never called, and the empty
    // folder that nothing was written through the link.
    QCOMPARE(verb({QStringLiteral("-exec")}, &out), 1);
    QVERIFY2(out.contains(QLatin1String("run folder refused")), qPrintable(out));
    QVERIFY(journal().isEmpty());
    QVERIFY(QDir(real).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestService::controlBadInput_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("answer");
    QTest::newRow("unknown line") << QByteArray("reboot\n") << "error unknown command";
    QTest::newRow("empty line") << QByteArray("\n") << "error unknown command";
    // The length is given because the data contains a zero byte. Taken as a C string it would end
    // after three bytes and lose its line end.
    QTest::newRow("garbage") << QByteArray("\x01\xff\xfe\x00zz\n", 7) << "error unknown command";
    // The command line accepts codes up to 255 only, so this value can arrive only from another
    // client. The row shows that the service checks the range itself.
    QTest::newRow("command out of range") << QByteArray("command 300\n") << "error bad command code";
    QTest::newRow("command with blanks") << QByteArray("command  5\n") << "error bad command code";
    // The answer has to come although no line end ever does: the service gives up on the length
    // alone and does not keep collecting.
    QTest::newRow("overlong without end") << QByteArray(300, 'x') << "error line too long";
    QTest::newRow("overlong with end") << QByteArray(300, 'x') + '\n' << "error line too long";
    // A connection carries one request. If the second line were obeyed, "stop" would appear in the
    // journal and the checks after the request would fail.
    QTest::newRow("two lines: first only") << QByteArray("status\nterminate\n") << "running";
    QTest::newRow("crlf") << QByteArray("status\r\n") << "running";
    QTest::newRow("version") << QByteArray("version\n") << "version 2.3.4";
}

void TestService::controlBadInput()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, answer);
    QProcess *service = startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    QCOMPARE(request(raw), answer);
    // An abrupt disconnect in the middle of a line harms nothing.
    {
        QLocalSocket socket;
        socket.connectToServer(controller.controlSocketPath());
        QVERIFY(socket.waitForConnected(5000));
        // The beginning of "pause" without its line end. The journal check below shows that an
        // unfinished line is not carried out.
        socket.write("pau");
        socket.waitForBytesWritten(5000);
        socket.abort();
    }
    QCOMPARE(controller.state(), QStringLiteral("running"));
    QCOMPARE(service->state(), QProcess::Running);
    QCOMPARE(journal(), QStringList{QStringLiteral("start")});
}

void TestService::silentClientDoesNotBlock()
{
    startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    QLocalSocket silent;
    silent.connectToServer(controller.controlSocketPath());
    QVERIFY(silent.waitForConnected(5000));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(verb({QStringLiteral("-pause")}), 0);
    QCOMPARE(controller.state(), QStringLiteral("paused"));
    // This limit and the last one belong together. The pause has to be through before 4 seconds,
    // and the silent connection must not end earlier than that, so the pause cannot have waited
    // for it to go away.
    QVERIFY(timer.elapsed() < 4000);
    // The silent connection is closed at its deadline.
    QVERIFY(silent.waitForDisconnected(10000));
    QCOMPARE(QString::fromUtf8(silent.readAll()).trimmed(), QStringLiteral("error timeout"));
    QVERIFY(timer.elapsed() >= 4000);
}

void TestService::foreignUidRefused()
{
    // Changing user and group ids and clearing the supplementary groups takes root, so without it
    // the client could not become another user.
    if (::geteuid() != 0)
        QSKIP("needs root to start a client as nobody");
    startService();
    const ServiceController controller(kName, run_);
    QTRY_COMPARE_WITH_TIMEOUT(controller.state(), QStringLiteral("running"), 10000);
    // Open the way to the socket as a misconfiguration would: the service's
    // own peer check must still refuse the stranger.
    QVERIFY(::chmod(QFile::encodeName(run_).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(controller.controlSocketPath()).constData(), 0777) == 0);
    // QTemporaryDir makes its folder accessible to the owner alone. Without search permission here
    // the client would fail to connect and exit with 11, and the peer check would never be
    // reached.
    QVERIFY(::chmod(QFile::encodeName(tmp_->path()).constData(), 0711) == 0);
    QProcess stranger;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SERVICE_TEST_STRANGER"), controller.controlSocketPath());
    stranger.setProcessEnvironment(env);
    stranger.setProcessChannelMode(QProcess::ForwardedChannels);
    stranger.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(stranger.waitForFinished(15000));
    // 0: connected, and closed without a word.
    QCOMPARE(stranger.exitCode(), 0);
    QCOMPARE(controller.state(), QStringLiteral("running"));
    // The client sent "terminate", so a missing "stop" shows that the request was dropped and not
    // merely left unanswered.
    QCOMPARE(journal(), QStringList{QStringLiteral("start")});
}

void TestService::installUninstall()
{
    const ServiceController controller(kName, run_);
    QString out;
    // An account that does not exist is refused, and nothing is written.
    QCOMPARE(verb({QStringLiteral("-install"), QStringLiteral("nosuchaccount9")}, &out), 1);
    QVERIFY2(out.contains(QLatin1String("testsvc: the account nosuchaccount9 does not exist")), qPrintable(out));
    QVERIFY(!QFileInfo::exists(units_ + QStringLiteral("/testsvc.service")));
    // The check of the account comes before anything is created, so the work root must be missing
    // as well as the unit.
    QVERIFY(!QFileInfo::exists(tmp_->filePath(QStringLiteral("all"))));

    QCOMPARE(verb({QStringLiteral("-install"), QStringLiteral("nobody"), QStringLiteral("secret")}, &out), 0);
    QVERIFY2(out.startsWith(QStringLiteral("testsvc: unit %1/testsvc.service written (User=nobody").arg(units_)),
             qPrintable(out));
    const QString unit = units_ + QStringLiteral("/testsvc.service");
    QFile file(unit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    QVERIFY2(text.contains(QStringLiteral("ExecStart=\"%1\" -exec\n").arg(QCoreApplication::applicationFilePath())),
             qPrintable(text));
    const QString root = tmp_->filePath(QStringLiteral("all"));
    // Each entry is searched for with a line end in front of it, so it has to begin a line and
    // cannot match in the middle of another setting.
    for (const QString &line : {QStringLiteral("User=nobody"), QStringLiteral("Restart=on-failure"),
                                QStringLiteral("TimeoutStopSec=150"), QStringLiteral("KillMode=mixed"),
                                QStringLiteral("NoNewPrivileges=yes"),
                                QStringLiteral("ProtectSystem=strict"), QStringLiteral("ReadWritePaths=") + root,
                                QStringLiteral("Environment=ALLUSERSPROFILE=") + root})
        QVERIFY2(text.contains(QLatin1Char('\n') + line), qPrintable(line + QLatin1String(" in ") + text));
    QVERIFY(text.contains(QLatin1String("WantedBy=multi-user.target")));
    // The unit's only writable folder exists for it.
    QVERIFY(QFileInfo(root).isDir());
    // The password was passed as the third argument of -install above. The unit is readable by
    // everyone (0644), so it must not appear there.
    QVERIFY(!text.contains(QLatin1String("secret")));
    QCOMPARE(rawMode(unit), mode_t(0644));
    QCOMPARE(verb({QStringLiteral("-v")}, &out), 0);
    QVERIFY2(out.contains(QLatin1String(": installed, stopped")), qPrintable(out));

    // A link in the unit's place is replaced, its target left alone.
    QVERIFY(QFile::remove(unit));
    const QString target = tmp_->filePath(QStringLiteral("target"));
    {
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("keep");
    }
    QVERIFY(QFile::link(target, unit));
    QCOMPARE(verb({QStringLiteral("-i"), QStringLiteral("nobody")}), 0);
    QVERIFY(!QFileInfo(unit).isSymLink());
    QFile t(target);
    QVERIFY(t.open(QIODevice::ReadOnly));
    // Had the install written through the link, the unit text would stand here instead of "keep".
    QCOMPARE(t.readAll(), QByteArray("keep"));

    QCOMPARE(verb({QStringLiteral("-uninstall")}), 0);
    QVERIFY(!QFileInfo::exists(unit));
    QCOMPARE(verb({QStringLiteral("-u")}, &out), 1);
    QVERIFY2(out.contains(QLatin1String("not installed")), qPrintable(out));
    // -install takes an account and a password at most; a third value is wrong usage (2), not a
    // failed install (1).
    QCOMPARE(verb({QStringLiteral("-i"), "a", "b", "c"}), 2);
}

void TestService::installRefusesInjection_data()
{
    QTest::addColumn<QString>("account");
    // The account ends up in the unit's User= line. A line end inside it would begin a second line
    // there, which systemd would read as a setting of its own.
    QTest::newRow("line end") << "svc\nExecStartPre=/bin/sh";
    QTest::newRow("blank") << "svc user";
    QTest::newRow("quote") << "svc\"";
    QTest::newRow("too long") << QString(40, QLatin1Char('a'));
}

void TestService::installRefusesInjection()
{
    QFETCH(QString, account);
    QString out;
    // The message is "invalid account" and not "does not exist", so the form of the name is judged
    // before it is looked up.
    QCOMPARE(verb({QStringLiteral("-install"), account}, &out), 1);
    QVERIFY2(out.contains(QLatin1String("invalid account")), qPrintable(out));
    QVERIFY(!QFileInfo::exists(units_ + QStringLiteral("/testsvc.service")));
    QString error;
    QVERIFY(ServiceController::unitText(QStringLiteral("relative/prog"), QString(), kName, &error).isEmpty());
    const QString quoted = ServiceController::unitText(QStringLiteral("/opt/a b/p%1$X\"\\"), QString(), kName, &error);
    QVERIFY(quoted.contains(QStringLiteral("ExecStart=\"/opt/a b/p%%1$$X\\\"\\\\\" -exec\n")));
}

// Connects to the control socket as the user nobody and asks it to stop.
// SERVICE_TEST_STRANGER_GROUPS: its supplementary groups (gids, comma
// separated; none when unset).
int strangerClient(int argc, char **argv)
{
    std::vector<gid_t> groups;
    for (const QString &gid : qEnvironmentVariable("SERVICE_TEST_STRANGER_GROUPS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        groups.push_back(gid_t(gid.toUInt()));
    // The order matters: after setuid the process may no longer change its groups. With an empty
    // list, setgroups drops the groups inherited from root. All this happens before the connection
    // is made, because the service sees the ids the client has when it connects.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
    QCoreApplication app(argc, argv);
    QLocalSocket socket;
    socket.connectToServer(qEnvironmentVariable("SERVICE_TEST_STRANGER"));
    if (!socket.waitForConnected(5000))
        return 11;
    socket.write("terminate\n");
    socket.waitForBytesWritten(5000);
    // The body is empty on purpose: waiting is enough, as the socket buffers what arrives. Any
    // byte received turns the exit code into 1.
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(8000)) {
    }
    return socket.readAll().isEmpty() ? 0 : 1;
}

int main(int argc, char **argv)
{
    // Asked first, so this role wins when both variables are set.
    if (qEnvironmentVariableIsSet("SERVICE_TEST_STRANGER"))
        return strangerClient(argc, argv);
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        brass::AppVersionManager::addVersion(
            kName, brass::AppVersion(qEnvironmentVariable("SERVICE_TEST_VERSION", QStringLiteral("2.3.4")), QString()));
        brass::AppVersionManager::setBuildCommit(qEnvironmentVariable("SERVICE_TEST_COMMIT"));
        JournalService service(argc, argv);
        // Tells a variable set to "0" from one that is unset: "0" gives ok = true and no flags,
        // while an unset or non-numeric value gives ok = false and the default pair.
        bool ok = false;
        const int flags = qEnvironmentVariableIntValue("SERVICE_TEST_FLAGS", &ok);
        service.setServiceFlags(ok ? ServiceBase::ServiceFlags(flags)
                                   : ServiceBase::CanBeSuspended | ServiceBase::NeedsStopOnShutdown);
        // Serves both -exec and the other verbs; the arguments decide whether this process becomes
        // the service or only talks to one.
        return service.exec();
    }
    QCoreApplication app(argc, argv);
    TestService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_service.moc"
