/*
 * Runs the built tessavid program as a child process and judges it from outside: by exit codes,
 * printed text, its log and files, its HTTP and guard ports and its local command socket. Before
 * each test and data row, init() makes a temporary root, starts two simulated boards, draws ports
 * and writes the configuration; cleanup() kills what still runs before it removes the boards and
 * the folder. A test usually calls startServer(), acts through verb(), httpStatus() and command(),
 * and reads the outcome with log() and controller(). These helpers reach the same instance because
 * they share tmp_, httpPort_ and guardPort_, so init() has to run before them.
 */
#include "boardsimharness.h"

#include "service/instancelock.h"
#include "service/servicecontroller.h"

#include "nalvexcommit.h"
#include "nalvexversion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "confighelper/initconfig.h"
#include "utils/morlentcryptodatamanager.h"

#include <csignal>
#include <grp.h>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using brass::ServiceController;

namespace {

// The bound of a wait for an event (a start, a stop, an answer): met at once
// when the event comes, and long enough for a machine under a full parallel
// run of the suite, where a start can take many seconds.
const int kEventMs = 120000;

// A port for a server the test starts again and again: outside the kernel's
// ephemeral range, which other programs' outgoing connections and binds to
// port 0 draw from, free on every address, and claimed with a lock file held
// while the test runs (as the road harness claims its ports), so that no
// parallel test takes it between two starts.
quint16 freePort()
{
    // Kept when the /proc file cannot be read; these values lead to ports 10000 to 32767 below.
    int low = 32768, high = 60999;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        // The kernel separates the two numbers with a tab and ends with a line end; simplified()
        // makes "32768\t60999\n" into "32768 60999", which splits into exactly two parts.
        const QList<QByteArray> bounds = range.readAll().simplified().split(' ');
        if (bounds.size() == 2) {
            low = bounds.at(0).toInt();
            high = bounds.at(1).toInt();
        }
    }
    // Below the range or above it, whichever leaves room; where it spans
    // nearly every port, any from 10000 up, probed free like the others.
    int first = 10000, last = 64999;
    // A range of 32768 to 60999 leaves 10000 to 32767; one of 1024 to 60999 leaves 61000 to 64999;
    // one of 1024 to 65535 changes nothing and gives 10000 to 64999. The two limits make sure that
    // at least about a thousand ports remain to draw from.
    if (low > 12000)
        last = low - 1;
    else if (high < 63999)
        first = high + 1;
    // The user's number is in the name because the folder has mode 0700: each account needs its
    // own, while parallel tests of one account meet in the same one. An existing folder makes
    // mkdir() fail, which is the normal case after the first run.
    const QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/nalvex-test-ports-%1").arg(::getuid()));
    ::mkdir(folder.constData(), 0700);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // bounded() leaves out its upper limit, hence the + 1: for 10000 to 32767 it draws 0 to
        // 22767, so both ends can come up.
        const int port = first + int(QRandomGenerator::global()->bounded(last - first + 1));
        const QByteArray lockPath = folder + '/' + QByteArray::number(port);
        // A flock() lock lives as long as any copy of the descriptor. O_CLOEXEC keeps it out of
        // the programs the test starts, which could otherwise hold the port's lock after the test
        // has ended.
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        // The lock belongs to this open() and not to the process, so a second call in the same
        // test is turned away from a port the first one took. That is why the HTTP, guard and
        // exchange ports always differ. LOCK_NB moves on to another port instead of waiting for a
        // holder that may run for minutes.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // The lock file only keeps out those who use it, so a real listen finds ports held by
        // other programs. The probe is closed when it leaves the scope, on return as well, and the
        // port is then free for the server.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, quint16(port))) {
            ::close(fd);
            continue;
        }
        return quint16(port); // the lock stays held until the test ends
    }
    // Reached only when all 1000 draws failed.
    return 0;
}

// Uses lstat(), so a symbolic link is judged itself and not its target. The mask keeps the setuid,
// setgid and sticky bits, which an exact comparison then catches too. A path that cannot be read
// gives 0, so a match with a nonzero mode also shows that the path exists.
mode_t rawMode(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// The program in a temporary work root with its own HTTP and guard ports,
// beside the board simulator with two boards (keys 5##100001, 5##100002).
class TestTessavidRoot : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds these three by name: initTestCase() runs once, init() and cleanup() around
    // every test and every data row. A slot ending in _data supplies the rows for the slot of the
    // same name without the ending.
    void initTestCase();
    void init();
    void cleanup();

    void startPauseResumeStop();
    void verbs_data();
    void verbs();
    void secondCopyEndsFirstRunsOn();
    void busyGuardPortEndsStart();
    void takenHttpPortEndsServer();
    void verbsSayWhatTheyDid();
    void sigtermStops();
    void foldersAndSocketsPrivate();
    void commander_data();
    void commander();
    void commanderSplitRequestAndSecrets();
    void commanderSessions_data();
    void commanderSessions();
    void commanderSessionsWhileRegistered();
    void commanderSilentClientDoesNotBlock();
    void commanderManyConnections();
    void commanderForeignUidRefused();
    void commanderGroupMemberServed();
    void installUninstall();

private:
    QString program() const;
    QProcessEnvironment environment() const;
    // Pass false for a copy that is expected to end by itself; its standard error can then be read
    // from the returned process. The process stays owned by servers_, so a test must not delete
    // it.
    QProcess *startServer(bool waitRunning = true);
    // Gives the exit code, or -1 when the verb crashed or did not end in time; *out is then left
    // as it was in the timeout case.
    int verb(const QStringList &arguments, QString *out = nullptr);
    QString log() const;
    // Gives -1 without a connection and 0 without a status in the reply. Neither equals a real
    // status, so callers can poll it until the expected one comes.
    int httpStatus();
    bool httpRefused();
    QByteArray command(const QByteArray &request, int timeoutMs = 10000);
    // The folder the program makes under ALLUSERSPROFILE, which environment() sets to the
    // temporary root; both must name the same place.
    QString workDir() const { return tmp_->filePath(QStringLiteral("nalvex")); }
    QString runDir() const { return workDir() + QStringLiteral("/run"); }
    QString commanderPath() const { return runDir() + QStringLiteral("/tessavidcommander"); }
    // Built anew for each call because runDir() changes with tmp_. It looks at the run folder from
    // the test's own process, which gives a second opinion beside what the verbs print.
    ServiceController controller() const { return ServiceController(QStringLiteral("tessavid"), runDir()); }

    // Declared before sim_ so that it is destroyed after it: the simulator's folder lies inside
    // this one.
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<BoardSimHarness> sim_;
    quint16 httpPort_ = 0;
    quint16 guardPort_ = 0;
    // Owned here: startServer() adds to it and cleanup() deletes, also when a failed check has
    // left a test early.
    QList<QProcess *> servers_;
};

void TestTessavidRoot::initTestCase()
{
    // When this fails, Qt Test runs none of the tests, so a missing program gives one clear
    // message instead of a long wait in each.
    QVERIFY2(QFileInfo::exists(program()), qPrintable(program()));
}

void TestTessavidRoot::init()
{
    tmp_.reset(new QTemporaryDir);
    QVERIFY(tmp_->isValid());
    sim_.reset(new BoardSimHarness(tmp_->filePath(QStringLiteral("boards"))));
    QVERIFY2(sim_->start(2), qPrintable(sim_->errorString()));
    // The board index, then the two parts of the key: 5 and 100001 become 5##100001, which the log
    // is later searched for.
    QVERIFY(sim_->provision(0, 5, 100001));
    QVERIFY(sim_->provision(1, 5, 100002));
    // The locks of earlier calls are still held, so no two tests in one run get the same port and
    // nothing left over from the last server can disturb the next.
    httpPort_ = freePort();
    guardPort_ = freePort();
    // Opening a file for writing does not make its folder, so the folder has to come first.
    QVERIFY(QDir().mkpath(workDir() + QStringLiteral("/.config")));
    QFile listener(workDir() + QStringLiteral("/.config/tessavidlistener.conf"));
    QVERIFY(listener.open(QIODevice::WriteOnly));
    listener.write(QStringLiteral("[LISTENER]\nport=%1\n").arg(httpPort_).toUtf8());
    // Closing writes out what is buffered. The second file gets the same from its destructor at
    // the end of init(), so both are complete before a test starts the program.
    listener.close();
    QFile config(workDir() + QStringLiteral("/.config/tessavid.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // The cloud exchange stays on this machine: nothing listens there.
    config.write(QStringLiteral("[LOGS]\nrotateLogs=0\n[PROCESSING]\nhost=127.0.0.1\nport=%1\n")
                     .arg(freePort())
                     .toUtf8());
}

void TestTessavidRoot::cleanup()
{
    // A failed check returns from the test at once, so servers can still be running here. They
    // have to end before their folder and their boards go.
    for (QProcess *server : qAsConst(servers_)) {
        if (server->state() != QProcess::NotRunning) {
            server->kill();
            server->waitForFinished(10000);
        }
        delete server;
    }
    // The list outlives the test; without this the next cleanup() would delete the same processes
    // again.
    servers_.clear();
    // The simulator works in a folder below tmp_, so it has to stop before that folder is removed.
    sim_.reset();
    tmp_.reset();
}

QString TestTessavidRoot::program() const
{
    return qEnvironmentVariable("NALVEX_BUILD_DIR") + QStringLiteral("/bin/tessavid");
}

QProcessEnvironment TestTessavidRoot::environment() const
{
    // Starts from the test's own environment so that library paths and the like reach the program,
    // then overrides what would touch the machine: the work root, the guard port and the folder
    // for systemd units. insert() replaces a value that is already set.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->path());
    env.insert(QStringLiteral("TESSAVID_GUARD_PORT"), QString::number(guardPort_));
    env.insert(QStringLiteral("NALVEX_SYSTEMD_UNIT_DIR"), tmp_->filePath(QStringLiteral("units")));
    return env;
}

QProcess *TestTessavidRoot::startServer(bool waitRunning)
{
    auto *server = new QProcess;
    // Registered before the start, so that cleanup() deletes it whatever happens next.
    servers_.append(server);
    server->setProcessEnvironment(environment());
    // Waited for at once: what it says on the standard error is kept.
    server->setProcessChannelMode(waitRunning ? QProcess::ForwardedErrorChannel : QProcess::SeparateChannels);
    server->start(program(), QStringList());
    // The result needs no check here: after a failed start the state is NotRunning, and the loop
    // below ends at once with the warning.
    server->waitForStarted();
    if (waitRunning) {
        // As the run script does: until -version says running.
        QElapsedTimer timer;
        timer.start();
        QString out;
        // Ends when the service runs, when the process has died or when the time is up. The wait
        // between two tries also runs the event loop, through which QProcess learns that the
        // server has ended. The comma belongs to the searched text because the state follows the
        // install state, as in "not installed, running".
        while (timer.elapsed() < kEventMs && server->state() == QProcess::Running
               && !(verb({QStringLiteral("-version")}, &out) == 0 && out.contains(QLatin1String(", running"))))
            QTest::qWait(50);
        // Only a warning: QVERIFY returns without a value and so cannot be used in a function that
        // returns a pointer. The test fails at its own checks, with the log printed above them.
        if (!out.contains(QLatin1String(", running")))
            qWarning("tessavid did not start: %s", qPrintable(log()));
    }
    return server;
}

int TestTessavidRoot::verb(const QStringList &arguments, QString *out)
{
    QProcess process;
    // The verb finds the running copy through this environment; with another work root it would
    // look at a different installation.
    process.setProcessEnvironment(environment());
    process.start(program(), arguments);
    // Longer than kEventMs, so a verb that itself waits for a slow start or stop is not cut off
    // first. On a timeout the destructor of the process kills it.
    if (!process.waitForFinished(150000))
        return -1;
    if (out)
        *out = QString::fromLocal8Bit(process.readAllStandardOutput());
    // After a crash exitCode() means nothing, so -1 stands for it; a normal end on Linux gives 0
    // to 255 and cannot be mistaken for it.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString TestTessavidRoot::log() const
{
    // Read from the beginning on each call, so a text taken earlier does not show later lines;
    // tests call this again after each action.
    QFile file(workDir() + QStringLiteral("/logs/tessavid.log"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int TestTessavidRoot::httpStatus()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, httpPort_);
    if (!socket.waitForConnected(5000))
        return -1;
    // "Connection: close" makes the server end the connection after its reply, which ends the read
    // loop without its 5 s wait.
    socket.write("GET /fiscal HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(5000))
        reply += socket.readAll();
    // The status is the second word: "HTTP/1.1 401 Unauthorized" gives 401.
    const QList<QByteArray> words = reply.split(' ');
    return words.size() > 1 ? words.at(1).toInt() : 0;
}

bool TestTessavidRoot::httpRefused()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, httpPort_);
    // A connection that merely times out does not count. Only a refusal shows that the machine
    // answered and that nothing listens on the port.
    return !socket.waitForConnected(3000) && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

QByteArray TestTessavidRoot::command(const QByteArray &request, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(commanderPath());
    // This text is no JSON and equals none of the expected answers, so a missing socket shows up
    // as itself in the failed comparison.
    if (!socket.waitForConnected(5000))
        return QByteArrayLiteral("<no connection>");
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The server closes the connection after its answer, and that is the usual end of this loop.
    // Waiting in slices of 500 ms lets the overall limit be looked at again while nothing comes.
    while (socket.state() == QLocalSocket::ConnectedState && timer.elapsed() < timeoutMs)
        if (socket.waitForReadyRead(500))
            answer += socket.readAll();
    // Picks up bytes that arrived together with the close, after the last successful wait.
    return answer + socket.readAll();
}

void TestTessavidRoot::startPauseResumeStop()
{
    QProcess *server = startServer();
    QString text = log();
    // Start-up steps in their order.
    const QStringList steps{"Start logging", "GUARD 0 failed attempts, listening on 127.0.0.1:" + QString::number(guardPort_),
                            "LISTEN LOCAL tessavidcommander", "FiscalThreadsController",
                            "2 register(s) found:", "0. 5##100001", "1. 5##100002", "LISTENER",
                            "MgrHttpsWorker", "MgrCommandsExecutor"};
    // Each search starts where the step before was found, so a step that was logged only earlier
    // counts as missing. This checks the order as well as the presence.
    int at = 0;
    for (const QString &step : steps) {
        const int found = text.indexOf(step, at);
        QVERIFY2(found >= 0, qPrintable(step + "\n" + text));
        at = found;
    }
    // The file holds one JSON object with an entry per program, here "tessavid" with its "ver" and
    // "build".
    QFile version(workDir() + QStringLiteral("/versions/tessavid.ver"));
    QVERIFY(version.open(QIODevice::ReadOnly));
    const QJsonObject versions = QJsonDocument::fromJson(version.readAll()).object();
    QCOMPARE(versions.value("tessavid").toObject().value("ver").toString(), QStringLiteral(NALVEX_VERSION));
    QVERIFY(!versions.value("tessavid").toObject().value("build").toString().isEmpty());
    // The request router answers; a request without credentials gets 401.
    QTRY_COMPARE_WITH_TIMEOUT(httpStatus(), 401, kEventMs);

    QCOMPARE(verb({QStringLiteral("-pause")}), 0);
    // Checked without a retry: once -pause has exited with 0, the HTTP port and the command socket
    // must already be gone.
    QVERIFY(httpRefused());
    QVERIFY(!QFileInfo::exists(commanderPath()));
    {
        // The guard stays.
        QTcpSocket guard;
        guard.connectToHost(QHostAddress::LocalHost, guardPort_);
        QVERIFY(guard.waitForConnected(5000));
    }
    QVERIFY(log().contains(QLatin1String("PAUSE")));
    QString out;
    QCOMPARE(verb({QStringLiteral("-v")}, &out), 0);
    QVERIFY2(out.contains(QLatin1String("tessavid " NALVEX_BUILD_VERSION ": not installed, paused")), qPrintable(out));

    QCOMPARE(verb({QStringLiteral("-resume")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(httpStatus(), 401, kEventMs);
    // Compared byte by byte: the answer is compact JSON without a line end.
    QCOMPARE(command("{}"), QByteArray("{\"result\":\"Unknown command\"}"));
    // Read again, as the first text ends before the pause and the counts below are for both runs
    // together.
    text = log();
    QVERIFY(text.contains(QLatin1String("RESUME")));
    // Resume makes a new controller, which finds both boards again.
    QCOMPARE(text.count(QLatin1String("2 register(s) found:")), 2);
    // One listener line for the whole run: resume brings it back silently.
    QCOMPARE(text.count(QLatin1String("LISTENER")), 1);
    // The exchange worker and the command executor are made anew on
    // resume, also without a line; the worker's chain ran in both runs.
    // (Lines ending in the name: a debug log also names the function.)
    for (const char *name : {"MgrCommandsExecutor$", "MgrHttpsWorker$"})
        QCOMPARE(text.count(QRegularExpression(QString::fromLatin1(name), QRegularExpression::MultilineOption)), 1);
    // Counts over every file in the log folder, so the result does not depend on which of them the
    // category writes to.
    const auto exchangeLines = [this]() {
        // The exchange logs in its own category, which may have a file of its own.
        int count = 0;
        const QDir logs(workDir() + QStringLiteral("/logs"));
        for (const QString &name : logs.entryList(QDir::Files)) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                count += QString::fromUtf8(file.readAll()).count(QLatin1String("DOWNLOAD_SETTINGS_DATA_STARTED"));
        }
        return count;
    };
    // Polled, because the exchange after the resume starts in its own time and not before the
    // -resume verb returns. Two lines mean that it ran once before the pause and once after.
    QTRY_VERIFY_WITH_TIMEOUT(exchangeLines() >= 2, kEventMs);

    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    // -terminate answers once the service has stopped: the process ends
    // right after, however long a loaded machine takes to let it.
    QVERIFY(server->waitForFinished(kEventMs));
    // 0 is an ordered stop; a start that fails ends with 1, as the tests further down check.
    QCOMPARE(server->exitCode(), 0);
    QVERIFY(httpRefused());
    QVERIFY(log().contains(QLatin1String("STOP")));
    QVERIFY(log().contains(QLatin1String("Stop logging")));
    // The lock must be free again, or the next start would take this copy for a running one.
    QVERIFY(!brass::InstanceLock::isHeld(controller().lockFilePath()));
}

void TestTessavidRoot::verbs_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("state");   // afterwards
    // Every row begins with a newly started, running server. The state is "running" or "paused",
    // and empty when no copy runs.
    QTest::newRow("-p") << QStringList{"-p"} << 0 << "paused";
    QTest::newRow("-r while running") << QStringList{"-r"} << 0 << "running";
    QTest::newRow("-command 5") << QStringList{"-command", "5"} << 0 << "running";
    // Exit code 2 stands for a command line that is refused; the service must go on as before. 5
    // is accepted above, while 256 and a word are not.
    QTest::newRow("-c 256") << QStringList{"-c", "256"} << 2 << "running";
    QTest::newRow("-c x") << QStringList{"-c", "x"} << 2 << "running";
    // Two dashes are accepted for --version and --help, as verbsSayWhatTheyDid() checks, but not
    // for this verb.
    QTest::newRow("bad verb") << QStringList{"--pause"} << 2 << "running";
    QTest::newRow("-h") << QStringList{"-h"} << 0 << "running";
    QTest::newRow("-t") << QStringList{"-t"} << 0 << "";
}

void TestTessavidRoot::verbs()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, state);
    startServer();
    QCOMPARE(verb(arguments), code);
    // Read from the run folder and not from the verb's output, so a verb that only claims success
    // is found out.
    QCOMPARE(controller().state(), state);
}

void TestTessavidRoot::secondCopyEndsFirstRunsOn()
{
    QProcess *first = startServer();
    // Not waited for with -version: that would answer "running" because of the first copy and say
    // nothing about this one.
    QProcess *second = startServer(false);
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 1);
    // Whoever started it reads why it ended.
    const QString said = QString::fromLocal8Bit(second->readAllStandardError());
    QVERIFY2(said.startsWith(QLatin1String("tessavid: The service is already running! (another copy holds ")), qPrintable(said));
    // Both copies use the same work root, so the second one's message is found in the log that the
    // first one writes to.
    const QString text = log();
    QVERIFY(text.contains(QLatin1String("The service is already running!")));
    QVERIFY(text.contains(QLatin1String("CRITICAL")));
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(controller().state(), QStringLiteral("running"));
    // The second copy worked with the same ports and the same run folder, so both ways in are
    // tried to show that it took neither from the first.
    QTRY_COMPARE_WITH_TIMEOUT(httpStatus(), 401, kEventMs);
    QCOMPARE(command("[]"), QByteArray("{\"result\":\"Unknown command\"}"));
}

void TestTessavidRoot::busyGuardPortEndsStart()
{
    // Another installation holds the machine-wide guard port.
    QTcpServer other;
    // Stays open until the end of the test, so the server cannot get the port by trying again.
    QVERIFY(other.listen(QHostAddress::LocalHost, guardPort_));
    QProcess *server = startServer(false);
    QVERIFY(server->waitForFinished(20000));
    QCOMPARE(server->exitCode(), 1);
    QVERIFY(log().contains(QLatin1String("The service is already running!")));
    // The start must end at the guard, before the HTTP listener and the command socket are made.
    QVERIFY(!log().contains(QLatin1String("LISTENER")));
    QVERIFY(!QFileInfo::exists(commanderPath()));
}

void TestTessavidRoot::takenHttpPortEndsServer()
{
    // Another program holds the HTTP port: the server says so and ends with
    // a fault instead of running without its API.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::Any, httpPort_));
    QProcess *server = startServer(false);
    QVERIFY(server->waitForFinished(30000));
    // A normal end with code 1 is an orderly shutdown with a fault reported; a crash would show as
    // CrashExit.
    QCOMPARE(server->exitStatus(), QProcess::NormalExit);
    QCOMPARE(server->exitCode(), 1);
    const QString said = QString::fromLocal8Bit(server->readAllStandardError());
    // The same sentence is looked for twice: on the standard error after the program's name, for
    // whoever started it, and in the log.
    const QString reason = QStringLiteral("The HTTP listener cannot listen on port %1").arg(httpPort_);
    QVERIFY2(said.contains(QLatin1String("tessavid: ") + reason), qPrintable(said));
    QVERIFY2(log().contains(reason), qPrintable(log()));
    QVERIFY(log().contains(QLatin1String("STOP")));
    // Empty, as after a stop: no lock and no state may stay behind from the failed start.
    QCOMPARE(controller().state(), QString());
    QVERIFY(!brass::InstanceLock::isHeld(controller().lockFilePath()));
}

void TestTessavidRoot::verbsSayWhatTheyDid()
{
    // Without a running copy, -version and --help say nothing of the
    // configuration and make no folder.
    const QString root = tmp_->filePath(QStringLiteral("fresh"));
    for (const QString &verbName : {QStringLiteral("--version"), QStringLiteral("-v"), QStringLiteral("--help")}) {
        // Not run through verb(), which offers neither another work root nor the standard error.
        QProcess process;
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("ALLUSERSPROFILE"), root);
        process.setProcessEnvironment(env);
        process.start(program(), {verbName});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), QString());
        const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
        QVERIFY2(verbName == QLatin1String("--help") ? out.startsWith(QLatin1String("Usage: tessavid"))
                                                     : out == QLatin1String("tessavid " NALVEX_BUILD_VERSION ": not installed, stopped\n"),
                 qPrintable(out));
        // Checked after each verb and not once at the end, so a failure names the verb that made
        // the folder.
        QVERIFY2(!QFileInfo::exists(root), qPrintable(verbName));
    }
    // Back in the usual root, now with a running copy: each verb prints the state it has reached,
    // in one line.
    startServer();
    QString out;
    QCOMPARE(verb({QStringLiteral("-pause")}, &out), 0);
    QCOMPARE(out, QStringLiteral("tessavid: paused\n"));
    QCOMPARE(verb({QStringLiteral("-resume")}, &out), 0);
    QCOMPARE(out, QStringLiteral("tessavid: running\n"));
    QCOMPARE(verb({QStringLiteral("-terminate")}, &out), 0);
    QCOMPARE(out, QStringLiteral("tessavid: stopped\n"));
}

void TestTessavidRoot::sigtermStops()
{
    QProcess *server = startServer();
    ::kill(pid_t(server->processId()), SIGTERM);
    QVERIFY(server->waitForFinished(20000));
    // SIGTERM's default action would end the process by signal, which QProcess reports as
    // CrashExit. NormalExit with 0 shows that the program handles the signal and stops in order.
    QCOMPARE(server->exitStatus(), QProcess::NormalExit);
    QCOMPARE(server->exitCode(), 0);
    QVERIFY(log().contains(QLatin1String("STOP")));
    QVERIFY(!QFileInfo::exists(commanderPath()));
    // Both socket files have to be removed, so that later clients do not find a path nobody
    // listens on.
    QVERIFY(!QFileInfo::exists(controller().controlSocketPath()));
}

void TestTessavidRoot::foldersAndSocketsPrivate()
{
    startServer();
    // Shared with the installation's group where this machine has one (it
    // may appear while tests run), for the command socket alone.
    const mode_t run = rawMode(runDir());
    // 0710 lets the group pass through the folder to a name it knows but not list it; 0700 is the
    // case without a group.
    QVERIFY2(run == 0700 || run == 0710, qPrintable(QString::number(run, 8)));
    // Taken from the mode the server chose and not from a group lookup made first, since the group
    // may have come into being after the server started.
    const bool shared = run == 0710;
    QCOMPARE(rawMode(commanderPath()), shared ? mode_t(0660) : mode_t(0600));
    if (shared) {
        const struct group *installation = ::getgrnam("nalvex");
        QVERIFY(installation);
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(commanderPath()).constData(), &st) == 0);
        QCOMPARE(st.st_gid, installation->gr_gid);
    }
    // Unlike the command socket, the control socket stays the owner's alone even where the folder
    // is shared with the group.
    QCOMPARE(rawMode(controller().controlSocketPath()), mode_t(0600));
    QCOMPARE(rawMode(controller().lockFilePath()), mode_t(0600));
    for (const char *folder : {"tessavid", "tessavid/profiles", "tessavid/docdb", "tessavid/cache"})
        QCOMPARE(rawMode(workDir() + QLatin1Char('/') + QLatin1String(folder)), mode_t(0700));
    // The check cache is made at start, the owner's alone.
    QCOMPARE(rawMode(workDir() + QStringLiteral("/tessavid/cache/http.cache")), mode_t(0600));
    // Logs and the version file stay readable to the installation's group.
    QCOMPARE(rawMode(workDir() + QStringLiteral("/logs")) & 0027, mode_t(0));
    // The mask 0027 covers writing by the group and everything for others: 0750 and 0700 pass,
    // 0770 and 0755 do not.
    QCOMPARE(rawMode(workDir() + QStringLiteral("/versions")) & 0027, mode_t(0));
}

void TestTessavidRoot::commander_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("result");   // a trailing '*' compares the beginning only
    QTest::newRow("{}") << QByteArray("{}") << "Unknown command";
    QTest::newRow("[]") << QByteArray("[]") << "Unknown command";
    // The brace inside the string must not count as the end of the object.
    QTest::newRow("object with blanks") << QByteArray(" \n{ \"x\" : \"}\" }\n") << "Unknown command";
    // The value is an escaped quote and a brace. Reading the quote as the end of the string would
    // make the brace close the object too early.
    QTest::newRow("escaped quote before a brace") << QByteArray("{\"a\":\"\\\"}\"}") << "Unknown command";
    QTest::newRow("line end after the object") << QByteArray("{}\n") << "Unknown command";
    // command() waits 10 s, less than the 30 s a silent client is given, so text that cannot
    // become JSON has to be answered without waiting for more.
    QTest::newRow("abc") << QByteArray("abc") << "Data parsing error: illegal value";
    // The length is given because the first byte is zero, where a plain C string would end.
    QTest::newRow("garbage bytes") << QByteArray("\x00\xff\xfe", 3) << "Data parsing error: *";
    QTest::newRow("trailing garbage") << QByteArray("{} x") << "Data parsing error: garbage at the end of the document";
    // The object is closed while the array is still open: this must give an error and not a wait
    // for more input.
    QTest::newRow("mismatched brackets") << QByteArray("{\"a\":[1}") << "Data parsing error: *";
    QTest::newRow("session not an object") << QByteArray("{\"morlentSession\":5}") << "Invalid session data";
    QTest::newRow("session map") << QByteArray("{\"morlentSession\":{\"login\":\"a\",\"password\":\"p\"}}")
                                 << "Invalid session data";
    // The array is never closed, so only the size limit can end this request. It is sixteen times
    // that limit plus the bracket.
    QTest::newRow("1 MiB") << QByteArray("[") + QByteArray(1024 * 1024, ' ')
                           << "Data parsing error: request larger than 65536 bytes";
}

void TestTessavidRoot::commander()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, result);
    QProcess *server = startServer();
    // An answer that is no JSON gives an empty object and so an empty result, which matches no
    // row.
    const QJsonObject answer = QJsonDocument::fromJson(command(request)).object();
    const QString got = answer.value(QStringLiteral("result")).toString();
    // The text before the '*' must match and something must follow it: for "Data parsing error:
    // *", 21 characters long, the answer needs at least 22.
    if (result.endsWith(QLatin1Char('*')))
        QVERIFY2(got.startsWith(result.chopped(1)) && got.size() > result.size(), qPrintable(got));
    else
        QCOMPARE(got, result);
    // Half a request, then the client goes away: nothing breaks.
    {
        QLocalSocket socket;
        socket.connectToServer(commanderPath());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("{\"morlentSession\":{");
        socket.waitForBytesWritten(5000);
        // abort() closes at once without a proper goodbye, as a client that crashed would.
        socket.abort();
    }
    QCOMPARE(command("{}"), QByteArray("{\"result\":\"Unknown command\"}"));
    QCOMPARE(server->state(), QProcess::Running);
}

void TestTessavidRoot::commanderSplitRequestAndSecrets()
{
    startServer();
    // A socket of its own, since command() sends its request in one piece.
    QLocalSocket socket;
    socket.connectToServer(commanderPath());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("{\"morlentSession\":{\"login\":\"u\",\"password\":\"s3cr3t-pw\",");
    QVERIFY(socket.waitForBytesWritten(5000));
    // Half a JSON text is not answered...
    QVERIFY(!socket.waitForReadyRead(300));
    socket.write("\"idSession\":\"sess-id-42\",\"idDealer\":7}}");
    QVERIFY(socket.waitForBytesWritten(5000));
    // ...the rest completes it.
    QVERIFY(socket.waitForReadyRead(10000));
    // The session is refused, and it is logged all the same; the checks below show that its
    // secrets are masked in that case too.
    QCOMPARE(socket.readAll(), QByteArray("{\"result\":\"Invalid session data\"}"));
    // Text that does not parse has no fields to mask, so the log may give only its length and the
    // error: abc, a blank and the quoted password make 15 bytes.
    QCOMPARE(command("abc \"s3cr3t-pw\""), QByteArray("{\"result\":\"Data parsing error: illegal value\"}"));
    const QString text = log();
    QVERIFY(text.contains(QLatin1String("\"password\":\"***\"")));
    QVERIFY(text.contains(QLatin1String("\"idDealer\":7")));
    QVERIFY(!text.contains(QLatin1String("s3cr3t-pw")));
    QVERIFY(!text.contains(QLatin1String("sess-id-42")));
    QVERIFY(text.contains(QLatin1String("LOCAL request of 15 bytes: illegal value")));
}

void TestTessavidRoot::commanderSessions_data()
{
    // Requests in order, each with its answer; the last stored login.
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QString>("storedLogin");
    // Left open at the end so that a row can add more fields; "}}" then closes the session and the
    // request.
    const QByteArray dealer7 = "{\"morlentSession\":{\"login\":\"u.42\",\"password\":\"s3cr3t-pw\","
                               "\"idSession\":\"sess-id-42\",\"idDealer\":\"7\",\"idUser\":\"3\"";
    const QByteArray dealer8 = "{\"morlentSession\":{\"login\":\"u.43\",\"password\":\"s3cr3t-pw\","
                               "\"idSession\":\"sess-id-43\",\"idDealer\":\"8\",\"idUser\":\"3\"";
    QTest::newRow("logged in") << QList<QByteArray>{dealer7 + "}}"} << QStringList{"ok"} << "u.42";
    // A field that the stored form drops compares equal in that form.
    QTest::newRow("with dealer name") << QList<QByteArray>{dealer7 + ",\"nameDealer\":\"Shop\"}}"}
                                      << QStringList{"ok"} << "u.42";
    QTest::newRow("another dealer, not registered")
        << QList<QByteArray>{dealer7 + "}}", dealer8 + "}}"} << QStringList{"ok", "ok"} << "u.43";
    QTest::newRow("not logged in, nothing stored")
        << QList<QByteArray>{"{\"morlentSession\":{\"login\":\"u.44\",\"password\":\"p\"}}"}
        << QStringList{"Invalid session data"} << "";
}

void TestTessavidRoot::commanderSessions()
{
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QStringList, results);
    QFETCH(QString, storedLogin);
    QProcess *server = startServer();
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(QJsonDocument::fromJson(command(requests.at(i))).object().value("result").toString(), results.at(i));
    const QString store = workDir() + QStringLiteral("/tessavid/session.enc");
    // A refused session must not leave a file, so the store exists exactly when a login is
    // expected in it.
    QCOMPARE(QFileInfo::exists(store), !storedLogin.isEmpty());
    if (!storedLogin.isEmpty()) {
        QCOMPARE(QFileInfo(store).permissions()
                     & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        QFile file(store);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Neither a known word nor the login may be readable in the file.
        QVERIFY(!bytes.contains("SESSION") && !bytes.contains(storedLogin.toLatin1()));
    }
    // A restart restores the stored session.
    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    QVERIFY(server->waitForFinished(10000));
    startServer();
    const QString text = log();
    // The log goes on across restarts. Cutting it at the last "Start logging" leaves the second
    // run alone, so a session line of the first run cannot pass for a restored one.
    const QString restarted = text.mid(text.lastIndexOf(QLatin1String("Start logging")));
    const int restored = restarted.indexOf(QLatin1String("SESSION {"));
    QVERIFY2(restored >= 0, qPrintable(restarted));
    // section() takes the first line from the match on, so the login has to stand in the session
    // line itself. Without a stored session only the line's presence is checked.
    if (!storedLogin.isEmpty())
        QVERIFY2(restarted.mid(restored).section('\n', 0, 0).contains("\"login\":\"" + storedLogin + "\""),
                 qPrintable(restarted));
    // "sess-id-4" is the common beginning of both session ids, so it finds either. The whole log
    // is searched, both runs included.
    for (const QString &secret : {QStringLiteral("s3cr3t-pw"), QStringLiteral("sess-id-4")})
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TestTessavidRoot::commanderSessionsWhileRegistered()
{
    // The cloud emulator's test PKI gives a client certificate of serial 1001.
    const QString pki = tmp_->filePath(QStringLiteral("pki"));
    // The same value goes into the client certificate and into the enrolled session.
    const QString hash = QString(64, QLatin1Char('b'));
    QProcess mkpki;
    mkpki.start(qEnvironmentVariable("NALVEX_SOURCE_DIR") + QStringLiteral("/emulators/cloudemu/mkpki"),
                {pki, QStringLiteral("--serial"), QStringLiteral("1001"), QStringLiteral("--hash"), hash});
    QVERIFY(mkpki.waitForFinished(120000) && mkpki.exitCode() == 0);
    const QVariantMap enrolled{{"login", "u.42"},   {"password", "s3cr3t-pw"}, {"idSession", "sess-id-42"},
                               {"idDealer", "42"},  {"idUser", "3"},           {"serialNo", "1001"},
                               {"guidHardware", hash}};
    // The store is also used in the test's own process, which has to see the same work root as the
    // server. The old value is put back before the last checks.
    const QByteArray previous = qgetenv("ALLUSERSPROFILE");
    qputenv("ALLUSERSPROFILE", QFile::encodeName(tmp_->path()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    // Makes a new store object for each look, so the result comes from what the server has written
    // and not from an object filled earlier.
    auto stored = [&]() {
        MorlentCryptoDataManager store;
        return store.sessionData();
    };
    {
        MorlentCryptoDataManager store;
        QFile certificate(pki + QStringLiteral("/client.pem"));
        QFile key(pki + QStringLiteral("/client.key"));
        QVERIFY(certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        QVERIFY(store.importClient(certificate.readAll(), key.readAll()));
        QVERIFY(store.setSessionData(enrolled));
        QVERIFY(store.isRegistered());
    }
    // Started only after the enrolment is stored, so the server comes up as an enrolled one.
    startServer();
    const QString kept = QStringLiteral("session taken over; the server stays enrolled as serial 1001 of dealer 42");
    auto refusal = [](const char *dealer, const char *serial) {
        return QStringLiteral("Session refused: it is for dealer %1, server serial %2; this server is enrolled for "
                              "dealer 42, server serial 1001. Nothing was changed. Hand over a session of dealer 42 "
                              "for server 1001 (or without a server serial)")
            .arg(QLatin1String(dealer), QLatin1String(serial));
    };
    // Sessions that would end the enrolment: refused with a line naming
    // both, nothing stored. Then new logins of the enrolled dealer, without
    // a serial and with the server's own (the headless example's session):
    // each keeps serial and hardware hash.
    struct Step
    {
        QByteArray session;
        QString result;   // the answer's result, or the beginning of a refusal
        QString message;
        QString storedSession;   // empty: the enrolment as it was
    };
    // The refused sessions come first: they are checked by comparing the whole stored map with the
    // first enrolment, and an accepted step changes its session id. A new refusal therefore
    // belongs before the first "ok". "none" is what the message says when a session has no serial.
    const QList<Step> steps{
        {"\"idSession\":\"s8\",\"idDealer\":\"8\"", refusal("8", "none"), QString(), QString()},
        {"\"idSession\":\"s7\",\"idDealer\":\"42\",\"serialNo\":1002", refusal("42", "1002"), QString(), QString()},
        {"\"idSession\":\"s6\",\"idDealer\":\"8\",\"serialNo\":1001", refusal("8", "1001"), QString(), QString()},
        {"\"idSession\":\"s5\",\"idDealer\":42,\"serialNo\":\"1002\"", refusal("42", "1002"), QString(), QString()},
        {"\"idSession\":\"s9\",\"idDealer\":\"42\"", QStringLiteral("ok"), kept, QStringLiteral("s9")},
        // The same dealer and serial in other spellings: text with blanks,
        // a leading zero, a JSON number with a fraction of zero.
        {"\"idSession\":\"s11\",\"idDealer\":\"042\",\"serialNo\":\" 1001 \"", QStringLiteral("ok"), kept,
         QStringLiteral("s11")},
        {"\"idSession\":\"s12\",\"idDealer\":42.0,\"serialNo\":1001.0", QStringLiteral("ok"), kept,
         QStringLiteral("s12")},
        {"\"idSession\":\"s10\",\"idDealer\":42,\"serialNo\":1001", QStringLiteral("ok"), kept, QStringLiteral("s10")},
    };
    for (const Step &step : steps) {
        const QJsonObject answer = QJsonDocument::fromJson(
            command("{\"morlentSession\":{\"login\":\"u.42\",\"password\":\"pw2\",\"idUser\":\"3\"," + step.session
                    + "}}")).object();
        const QString result = answer.value(QStringLiteral("result")).toString();
        QVERIFY2(result.startsWith(step.result), qPrintable(result));
        QCOMPARE(answer.value(QStringLiteral("message")).toString(), step.message);
        const QVariantMap after = stored();
        // Refused: every stored field must be as before, and the log must hold the same sentence
        // the client was given.
        if (step.storedSession.isEmpty()) {
            QCOMPARE(after, enrolled);
            QVERIFY2(log().contains(step.result), qPrintable(step.result));
        } else {
            // Checked for every accepted step, so also for the one without a serial and those that
            // spell it " 1001 " or 1001.0: the stored serial keeps its own form.
            QCOMPARE(after.value("serialNo").toString(), QStringLiteral("1001"));
            QCOMPARE(after.value("guidHardware").toString(), hash);
            QCOMPARE(after.value("idSession").toString(), step.storedSession);
        }
    }
    QVERIFY(log().contains(QLatin1String("ALIEN DEALER 8 WAIT 42")));
    qputenv("ALLUSERSPROFILE", previous);
    for (const QString &secret : {QStringLiteral("s3cr3t-pw"), QStringLiteral("sess-id-42"), QStringLiteral("pw2")})
        QVERIFY2(!log().contains(secret), qPrintable(secret));
}

void TestTessavidRoot::commanderSilentClientDoesNotBlock()
{
    startServer();
    // Connected before all others, so a server that handles one client after another would be
    // stuck on it.
    QLocalSocket silent;
    silent.connectToServer(commanderPath());
    QVERIFY(silent.waitForConnected(5000));
    QLocalSocket late;   // closed by the pause below
    late.connectToServer(commanderPath());
    QVERIFY(late.waitForConnected(5000));
    QElapsedTimer timer;
    timer.start();
    QString out;
    QCOMPARE(verb({QStringLiteral("-version")}, &out), 0);
    QVERIFY(out.contains(QLatin1String(", running")));
    QTRY_COMPARE_WITH_TIMEOUT(httpStatus(), 401, kEventMs);
    QCOMPARE(command("{}"), QByteArray("{\"result\":\"Unknown command\"}"));
    // Well under the 30 s after which the silent client is dismissed, so none of these answers can
    // have waited for that.
    QVERIFY(timer.elapsed() < 20000);
    // The silent client gets the parse error for what came (nothing) after 30 s.
    QVERIFY(silent.waitForReadyRead(40000));
    QCOMPARE(silent.readAll(), QByteArray("{\"result\":\"Data parsing error: illegal value\"}"));
    // Set somewhat below 30 s because the timer started after the client had connected. It rules
    // out an answer given long before the time was up.
    QVERIFY(timer.elapsed() >= 25000);
    // A pause while a client is connected is answered and closes the client.
    timer.restart();
    QCOMPARE(verb({QStringLiteral("-pause")}), 0);
    QVERIFY(timer.elapsed() < 20000);
    // The state is asked first because waitForDisconnected() gives false on a socket that is
    // already closed.
    QVERIFY(late.state() == QLocalSocket::UnconnectedState || late.waitForDisconnected(5000));
}

void TestTessavidRoot::commanderManyConnections()
{
    QProcess *server = startServer();
    QList<QLocalSocket *> sockets;
    for (int i = 0; i < 50; ++i) {
        // The test object is the parent, so sockets left over after a failed check are still
        // deleted with it.
        auto *socket = new QLocalSocket(this);
        socket->connectToServer(commanderPath());
        sockets << socket;
    }
    // All connections are opened before the first request is sent, so they compete for the server
    // at the same time. One that was not let in is passed over here and counts as unanswered.
    for (QLocalSocket *socket : qAsConst(sockets)) {
        if (socket->waitForConnected(5000)) {
            socket->write("{}");
            socket->flush();
        }
    }
    int answered = 0;
    for (QLocalSocket *socket : qAsConst(sockets)) {
        QByteArray answer;
        while (socket->state() == QLocalSocket::ConnectedState && socket->waitForReadyRead(10000))
            answer += socket->readAll();
        answer += socket->readAll();
        // Every connection is answered or closed; none hangs.
        QVERIFY(answer.isEmpty() || answer == "{\"result\":\"Unknown command\"}");
        answered += answer.isEmpty() ? 0 : 1;
        delete socket;
    }
    // Not all 50 need an answer, as the server may close those beyond what it can hold, but at
    // least eight must get one. The request at the end shows that it serves on after the rush.
    QVERIFY(answered >= 8);
    QCOMPARE(server->state(), QProcess::Running);
    QCOMPARE(command("{}"), QByteArray("{\"result\":\"Unknown command\"}"));
}

void TestTessavidRoot::commanderForeignUidRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to start a client as nobody");
    startServer();
    // Open the way as a misconfiguration would; the peer check must still refuse.
    QVERIFY(::chmod(QFile::encodeName(tmp_->path()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(workDir()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(runDir()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(commanderPath()).constData(), 0777) == 0);
    // With this variable set, the service test program acts as a client of the given socket under
    // another account, and reports the outcome as its exit code.
    QProcess stranger;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SERVICE_TEST_STRANGER"), commanderPath());
    stranger.setProcessEnvironment(env);
    stranger.start(qEnvironmentVariable("NALVEX_BUILD_DIR") + QStringLiteral("/bin/brasscore_service"), QStringList());
    QVERIFY(stranger.waitForFinished(20000));
    // 0: connected and closed without an answer.
    QCOMPARE(stranger.exitCode(), 0);
    // A client stopped by file modes would never reach the server. This line shows that it was let
    // in and then refused for its uid.
    QVERIFY(log().contains(QLatin1String("LOCAL connection of uid 65534 refused")));
}

void TestTessavidRoot::commanderGroupMemberServed()
{
    if (::geteuid() != 0)
        QSKIP("needs root to start a client as nobody");
    struct group *installation = ::getgrnam("nalvex");
    if (!installation)
        QSKIP("no group nalvex on this machine");
    // Copied, because getgrnam() returns a pointer to static storage that a later lookup may
    // overwrite.
    const gid_t gid = installation->gr_gid;
    startServer();
    // The run folder and the socket are the group's to reach; the folders
    // above are opened here as an installation's are.
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(runDir()).constData(), &st) == 0);
    QCOMPARE(st.st_gid, gid);
    QCOMPARE(st.st_mode & 07777, mode_t(0710));
    QVERIFY(::stat(QFile::encodeName(commanderPath()).constData(), &st) == 0);
    QCOMPARE(st.st_gid, gid);
    QCOMPARE(st.st_mode & 0777, mode_t(0660));
    QVERIFY(::stat(QFile::encodeName(controller().controlSocketPath()).constData(), &st) == 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    // Unlike in the test above, only the folders over the run folder are opened: the modes the
    // server has set on the run folder and the socket must be enough for a member.
    QVERIFY(::chmod(QFile::encodeName(tmp_->path()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(workDir()).constData(), 0711) == 0);
    QProcess member;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SERVICE_TEST_STRANGER"), commanderPath());
    // Puts the client into the group, the one difference from the stranger who is refused.
    env.insert(QStringLiteral("SERVICE_TEST_STRANGER_GROUPS"), QString::number(gid));
    member.setProcessEnvironment(env);
    member.start(qEnvironmentVariable("NALVEX_BUILD_DIR") + QStringLiteral("/bin/brasscore_service"), QStringList());
    QVERIFY(member.waitForFinished(20000));
    // 1: an answer came (its bytes are no JSON: a parse error).
    QCOMPARE(member.exitCode(), 1);
    QVERIFY(!log().contains(QLatin1String("LOCAL connection of uid 65534 refused")));
    QVERIFY(log().contains(QLatin1String("LOCAL request of")));
}

void TestTessavidRoot::installUninstall()
{
    // In the temporary folder that environment() names for units, so the machine's own systemd
    // folder is not touched.
    const QString unit = tmp_->filePath(QStringLiteral("units/tessavid.service"));
    QString out;
    // An account the machine does not know ends the verb with 1, before a unit file is written.
    QCOMPARE(verb({QStringLiteral("-install"), QStringLiteral("nosuchaccount9")}, &out), 1);
    QVERIFY(!QFileInfo::exists(unit));
    QCOMPARE(verb({QStringLiteral("-install"), QStringLiteral("nobody"), QStringLiteral("pw")}, &out), 0);
    QVERIFY2(out.startsWith(QStringLiteral("tessavid: unit %1 written (User=nobody, work root %2)")
                                .arg(unit, workDir())),
             qPrintable(out));
    QFile file(unit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The path is made absolute because systemd needs one, while the build folder may be given as
    // a relative path. The quotes keep a path with blanks in one piece.
    QVERIFY2(text.contains(QStringLiteral("ExecStart=\"%1\" -exec\n").arg(QFileInfo(program()).absoluteFilePath())),
             qPrintable(text));
    // The line ends on both sides make this match the whole line, so a longer account name would
    // not pass.
    QVERIFY(text.contains(QLatin1String("\nUser=nobody\n")));
    QVERIFY(text.contains(QLatin1String("\nReadWritePaths=") + workDir() + QLatin1Char('\n')));
    QVERIFY(text.contains(QLatin1String("Description=tessavid\n")));
    QCOMPARE(rawMode(unit), mode_t(0644));
    // Installed and running are separate: the unit file alone changes the first word, and no copy
    // has been started.
    QCOMPARE(verb({QStringLiteral("-v")}, &out), 0);
    QVERIFY2(out.contains(QLatin1String("tessavid " NALVEX_BUILD_VERSION ": installed, stopped")), qPrintable(out));
    QCOMPARE(verb({QStringLiteral("-u")}), 0);
    QVERIFY(!QFileInfo::exists(unit));
}

// The variant without a GUI needs no display but still gives the event loop that the waits rely
// on.
QTEST_GUILESS_MAIN(TestTessavidRoot)
#include "tst_tessavidroot.moc"
