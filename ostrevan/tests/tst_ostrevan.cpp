// The services manager as a program: its run queue, child programs, guard
// port, pause and resume, unsafe queues and leftovers of earlier runs. Each
// test runs the real ostrevan with its own all-users folder and a queue of
// small child programs that write "<name> <pid>" to a file when they start.
#include "nalvexcommit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The guard port of this run, given to every ostrevan through
// OSTREVAN_GUARD_PORT: free when the run begins, so that runs beside each
// other (or an installed ostrevan) do not meet on the fixed port. Every
// ostrevan of the run listens on it in turn, so it lies below the range the
// system takes outgoing connections' ports from: between two of them no
// other program's client can be given it.
quint16 guardPort()
{
    static const quint16 port = [] {
        int low = 32768;
        QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
        if (range.open(QIODevice::ReadOnly))
            low = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt();
        for (int attempt = 0; low > 20001 && attempt < 200; ++attempt) {
            const quint16 candidate = quint16(QRandomGenerator::global()->bounded(20000, low));
            QTcpServer free;
            if (free.listen(QHostAddress::LocalHost, candidate))
                return candidate;
        }
        QTcpServer free;
        free.listen(QHostAddress::LocalHost, 0);
        return free.serverPort();
    }();
    return port;
}

struct Start
{
    QString name;
    qint64 pid;
};

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

int openFiles(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QString buildFile(const QString &name)
{
    return qEnvironmentVariable("NALVEX_BUILD_DIR") + QStringLiteral("/bin/") + name;
}

} // namespace

class TestOstrevan : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startKeepsProgramsAndStopsInReverse();
    void stubbornChildKilledAfterStopTime();
    void crashLoopBacksOff();
    void pauseResumeAndGuardWhilePaused();
    void guardLines_data();
    void guardLines();
    void guardRecreatesDeletedQueue();
    void guardFloodKeepsFiles();
    void takenPortStartsNothing();
    void unsafeQueue_data();
    void unsafeQueue();
    void programPutBackIsStarted();
    void leftoversOfEarlierRuns();
    void helpersInOwnFolder();
    void missingConfigurationAndDefaultQueue();
    void settingsOnTheProcess_data();
    void settingsOnTheProcess();

private:
    QString workDir() const { return tmp_->filePath(QStringLiteral("root/nalvex")); }
    QString queueDir() const { return workDir() + QStringLiteral("/.config/trellmon"); }
    QString queueFile() const { return queueDir() + QStringLiteral("/services.q"); }
    QString binDir() const { return tmp_->filePath(QStringLiteral("bin")); }
    QString childLog() const { return tmp_->filePath(QStringLiteral("children.log")); }

    void writeConfig();
    void addChild(const QString &name, const QString &dir = QString());
    // quick: ends at once; stubborn: outlives SIGTERM, with a stop time of 1 s.
    void writeQueue(const QStringList &names, const QStringList &quick = {}, const QStringList &stubborn = {});
    // Lines "<name> <pid> TERM" the children wrote on SIGTERM.
    QStringList terms() const;
    QProcess *startService(const QString &program = QString());
    // Configuration, one child per name, the queue of them, the service
    // started and every child seen running.
    void runQueueOf(const QStringList &names);
    bool waitRunning(const QString &state = QStringLiteral(", running"));
    int verb(const QStringList &arguments, QString *out = nullptr);
    QList<Start> starts() const;
    QList<qint64> pidsOf(const QString &name) const;
    QString serviceLog() const;
    QByteArray token() const;
    // Sends the bytes to the guard and returns whether the server closed the
    // connection within the time. The guard closes it once it has acted on
    // the line, and a restart stops and starts every program first, which
    // takes seconds on a loaded machine: the wait ends at the close.
    bool guardSend(const QByteArray &data, int closeWithinMs = 30000);

    std::unique_ptr<QTemporaryDir> tmp_;
    QProcess *service_ = nullptr;
    QList<QProcess *> extra_;
};

void TestOstrevan::init()
{
    tmp_.reset(new QTemporaryDir);
    QVERIFY(tmp_->isValid());
    QVERIFY(QDir().mkpath(binDir()));
    QVERIFY(QFile::setPermissions(binDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(QDir().mkpath(workDir() + QStringLiteral("/.config")));
    // The service runs from the children's folder: the built-in queue's
    // programs (the fiscal server beside the build's ostrevan) are not
    // there, so no test starts or ends a program of the build.
    QVERIFY(QFile::copy(buildFile(QStringLiteral("ostrevan")), binDir() + QStringLiteral("/ostrevan")));
}

void TestOstrevan::cleanup()
{
    if (service_) {
        if (service_->state() != QProcess::NotRunning) {
            verb({QStringLiteral("-terminate")});
            if (!service_->waitForFinished(10000)) {
                service_->kill();
                service_->waitForFinished();
            }
        }
        delete service_;
        service_ = nullptr;
    }
    for (const Start &s : starts()) {
        if (alive(s.pid))
            ::kill(pid_t(s.pid), SIGKILL);
    }
    for (QProcess *p : qAsConst(extra_)) {
        p->kill();
        p->waitForFinished();
        delete p;
    }
    extra_.clear();
    tmp_.reset();
}

void TestOstrevan::writeConfig()
{
    QFile config(workDir() + QStringLiteral("/.config/trellmon.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("[LOGS]\nrotateLogs=0\n");
}

void TestOstrevan::addChild(const QString &name, const QString &dir)
{
    const QString target = (dir.isEmpty() ? binDir() : dir) + QLatin1Char('/') + name;
    QFile::remove(target);
    QVERIFY(QFile::copy(buildFile(QStringLiteral("ostrevanchild")), target));
    QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                              | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
}

void TestOstrevan::writeQueue(const QStringList &names, const QStringList &quick, const QStringList &stubborn)
{
    QJsonArray services;
    for (const QString &name : names) {
        QJsonArray params{childLog()};
        if (quick.contains(name))
            params.append(QStringLiteral("exit"));
        QJsonObject entry{{"name", name}, {"description", name}, {"params", params}};
        if (stubborn.contains(name)) {
            params.append(QStringLiteral("stubborn"));
            entry.insert(QStringLiteral("params"), params);
            entry.insert(QStringLiteral("stopTimeout"), 1);
        }
        services.append(entry);
    }
    QVERIFY(QDir().mkpath(queueDir()));
    QVERIFY(QFile::setPermissions(queueDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QFile file(queueFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject{{"defaultExePath", binDir()}, {"services", services}}).toJson());
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
}

QProcess *TestOstrevan::startService(const QString &program)
{
    service_ = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->filePath(QStringLiteral("root")));
    env.insert(QStringLiteral("OSTREVAN_GUARD_PORT"), QString::number(guardPort()));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    service_->setProcessEnvironment(env);
    service_->setProcessChannelMode(QProcess::ForwardedChannels);
    service_->start(program.isEmpty() ? binDir() + QStringLiteral("/ostrevan") : program, {QStringLiteral("-exec")});
    service_->waitForStarted();
    return service_;
}

int TestOstrevan::verb(const QStringList &arguments, QString *out)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->filePath(QStringLiteral("root")));
    env.insert(QStringLiteral("OSTREVAN_GUARD_PORT"), QString::number(guardPort()));
    process.setProcessEnvironment(env);
    process.start(binDir() + QStringLiteral("/ostrevan"), arguments);
    if (!process.waitForFinished(150000))
        return -1;
    if (out)
        *out = QString::fromLocal8Bit(process.readAllStandardOutput());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void TestOstrevan::runQueueOf(const QStringList &names)
{
    writeConfig();
    for (const QString &name : names)
        addChild(name);
    writeQueue(names);
    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), names.size(), 15000);
    QVERIFY(waitRunning());
}

bool TestOstrevan::waitRunning(const QString &state)
{
    QElapsedTimer timer;
    timer.start();
    QString out;
    while (timer.elapsed() < 20000 && service_->state() == QProcess::Running) {
        if (verb({QStringLiteral("-version")}, &out) == 0 && out.contains(state))
            return true;
        QTest::qWait(50);
    }
    return false;
}

QList<Start> TestOstrevan::starts() const
{
    QList<Start> result;
    if (!tmp_)
        return result;
    QFile file(childLog());
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2)
            result.append({QString::fromUtf8(words.at(0)), words.at(1).toLongLong()});
    }
    return result;
}

QStringList TestOstrevan::terms() const
{
    QStringList result;
    QFile file(childLog());
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.endsWith(" TERM"))
            result << QString::fromUtf8(line);
    }
    return result;
}

QList<qint64> TestOstrevan::pidsOf(const QString &name) const
{
    QList<qint64> pids;
    for (const Start &s : starts()) {
        if (s.name == name)
            pids << s.pid;
    }
    return pids;
}

QString TestOstrevan::serviceLog() const
{
    QString text;
    const QStringList files = QDir(workDir() + QStringLiteral("/logs")).entryList({QStringLiteral("*ostrevan.log*")}, QDir::Files);
    for (const QString &name : files) {
        QFile file(workDir() + QStringLiteral("/logs/") + name);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

QByteArray TestOstrevan::token() const
{
    QFile file(workDir() + QStringLiteral("/run/ostrevan.token"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

bool TestOstrevan::guardSend(const QByteArray &data, int closeWithinMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, guardPort());
    if (!socket.waitForConnected(5000))
        return false;
    if (!data.isEmpty()) {
        socket.write(data);
        socket.flush();
    }
    if (socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    return closed.wait(closeWithinMs) || socket.state() == QAbstractSocket::UnconnectedState;
}

void TestOstrevan::startKeepsProgramsAndStopsInReverse()
{
    writeConfig();
    for (const char *name : {"alpha", "bravo", "charlie"})
        addChild(QLatin1String(name));
    writeQueue({"alpha", "missing", "bravo", "charlie"});
    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 3, 15000);
    QVERIFY(waitRunning());
    // Started in the queue's order. The order is the manager's own: the
    // children, once started, run side by side and note themselves in any
    // order on a busy machine.
    {
        const QString log = serviceLog();
        const int a = log.indexOf(QLatin1String("START ") + binDir() + QStringLiteral("/alpha"));
        const int b = log.indexOf(QLatin1String("START ") + binDir() + QStringLiteral("/bravo"));
        const int c = log.indexOf(QLatin1String("START ") + binDir() + QStringLiteral("/charlie"));
        QVERIFY2(a >= 0 && a < b && b < c, qPrintable(log));
        QStringList names;
        for (const Start &s : starts())
            names << s.name;
        names.sort();
        QCOMPARE(names, (QStringList{"alpha", "bravo", "charlie"}));
    }

    // The children file names every running child, owner-only.
    const QString children = workDir() + QStringLiteral("/run/ostrevan.children");
    QTRY_COMPARE(modeOf(children), 0600);
    QFile recorded(children);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    QCOMPARE(recorded.readAll().count('\n'), 3);
    QCOMPARE(modeOf(workDir() + QStringLiteral("/run/ostrevan.token")), 0600);

    // A killed child runs again under a new pid.
    const qint64 bravo = pidsOf(QStringLiteral("bravo")).first();
    ::kill(pid_t(bravo), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(pidsOf(QStringLiteral("bravo")).size(), 2, 5000);
    QVERIFY(pidsOf(QStringLiteral("bravo")).last() != bravo);
    QVERIFY(alive(pidsOf(QStringLiteral("bravo")).last()));

    QCOMPARE(verb({QStringLiteral("-command"), QStringLiteral("7")}), 0);
    QTRY_VERIFY(serviceLog().contains(QLatin1String("COMMAND 7")));

    // A queue program that is not there is said once, not at every restart.
    const QString skip = QStringLiteral("SKIP %1/missing: no such program").arg(binDir());
    QVERIFY2(serviceLog().contains(skip), qPrintable(serviceLog()));
    QVERIFY(guardSend(QByteArray("RESTART_ALL ") + token() + '\n'));
    QTRY_COMPARE_WITH_TIMEOUT(pidsOf(QStringLiteral("alpha")).size(), 2, 15000);
    QCOMPARE(serviceLog().count(skip), 1);

    QString out;
    QCOMPARE(verb({QStringLiteral("-terminate")}, &out), 0);
    QCOMPARE(out, QStringLiteral("ostrevan: stopped\n"));
    QVERIFY(service_->waitForFinished(30000));
    QCOMPARE(service_->exitCode(), 0);
    for (const Start &s : starts())
        QTRY_VERIFY2(!alive(s.pid), qPrintable(s.name));
    // Every running child was asked with SIGTERM and ended by itself.
    for (const char *name : {"alpha", "bravo", "charlie"}) {
        const QString line = QStringLiteral("%1 %2 TERM").arg(QLatin1String(name)).arg(pidsOf(QLatin1String(name)).last());
        QVERIFY2(terms().contains(line), qPrintable(terms().join(QLatin1Char(';'))));
    }
    const QString log = serviceLog();
    QVERIFY2(!log.contains(QLatin1String("SIGTERM: killed")), qPrintable(log));
    const int c = log.indexOf(QLatin1String("STOP ") + binDir() + QStringLiteral("/charlie"));
    const int b = log.indexOf(QLatin1String("STOP ") + binDir() + QStringLiteral("/bravo"));
    const int a = log.indexOf(QLatin1String("STOP ") + binDir() + QStringLiteral("/alpha"));
    QVERIFY2(c >= 0 && c < b && b < a, qPrintable(log));
    QVERIFY(!QFile::exists(workDir() + QStringLiteral("/run/ostrevan.token")));
}

void TestOstrevan::stubbornChildKilledAfterStopTime()
{
    writeConfig();
    addChild(QStringLiteral("stubborn"));
    writeQueue({"stubborn"}, {}, {"stubborn"});
    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 1, 15000);
    QVERIFY(waitRunning());
    const qint64 pid = starts().first().pid;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(verb({QStringLiteral("-pause")}), 0);
    // SIGTERM first, then, after its stop time of 1 s, SIGKILL.
    QVERIFY(!alive(pid));
    QVERIFY2(timer.elapsed() >= 900, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(terms(), QStringList{QStringLiteral("stubborn %1 TERM").arg(pid)});
    QTRY_VERIFY(serviceLog().contains(QLatin1String("/stubborn did not end within 1 s of SIGTERM: killed")));
}

void TestOstrevan::crashLoopBacksOff()
{
    writeConfig();
    addChild(QStringLiteral("steady"));
    addChild(QStringLiteral("quick"));
    writeQueue({"steady", "quick"}, {"quick"});
    // A link where an error output file goes is never followed: the file
    // it points to keeps its text and mode, the program runs all the same.
    QVERIFY(QDir().mkpath(workDir() + QStringLiteral("/logs")));
    const QString elsewhere = workDir() + QStringLiteral("/elsewhere.txt");
    {
        QFile other(elsewhere);
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("another file\n");
    }
    QVERIFY(QFile::setPermissions(elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    QVERIFY(QFile::link(elsewhere, workDir() + QStringLiteral("/logs/steady.stderr")));
    QElapsedTimer timer;
    startService();
    QTRY_VERIFY_WITH_TIMEOUT(!pidsOf(QStringLiteral("quick")).isEmpty(), 15000);
    timer.start();
    // At once, then after 1 s and 2 s: the fourth start comes about 3 s after
    // the first, not in a tight loop.
    QTRY_COMPARE_WITH_TIMEOUT(pidsOf(QStringLiteral("quick")).size(), 4, 10000);
    QVERIFY2(timer.elapsed() >= 2500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(pidsOf(QStringLiteral("steady")).size(), 1);
    // Each run's error output is kept beside the logs, owner-only, and
    // repeated in the manager's log when the program ends.
    const QString errors = workDir() + QStringLiteral("/logs/quick.stderr");
    QCOMPARE(modeOf(errors), 0600);
    QFile file(errors);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(file.readAll());
    for (const qint64 pid : pidsOf(QStringLiteral("quick")).mid(0, 3)) {
        const QString line = QStringLiteral("quick %1: ends at once").arg(pid);
        QVERIFY2(text.contains(line), qPrintable(text));
        QTRY_VERIFY_WITH_TIMEOUT(serviceLog().contains(line), 5000);
    }
    QVERIFY(serviceLog().contains(QStringLiteral("quick wrote on its error output (%1)").arg(errors)));
    QVERIFY(!QFileInfo::exists(workDir() + QStringLiteral("/logs/steady.stderr.1")));
    QVERIFY(serviceLog().contains(QStringLiteral("The error output file %1 cannot be written (it is a symbolic "
                                                 "link, never followed)")
                                      .arg(workDir() + QStringLiteral("/logs/steady.stderr"))));
    QFile other(elsewhere);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("another file\n"));
    QCOMPARE(modeOf(elsewhere), 0604);
}

void TestOstrevan::pauseResumeAndGuardWhilePaused()
{
    writeConfig();
    addChild(QStringLiteral("alpha"));
    addChild(QStringLiteral("bravo"));
    addChild(QStringLiteral("late"));
    writeQueue({"alpha", "bravo"});
    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 2, 15000);
    QVERIFY(waitRunning());
    const QList<Start> first = starts();

    QCOMPARE(verb({QStringLiteral("-pause")}), 0);
    QVERIFY(waitRunning(QStringLiteral(", paused")));
    for (const Start &s : first)
        QTRY_VERIFY(!alive(s.pid));

    // An entry added while paused; a restart through the guard is refused.
    writeQueue({"alpha", "bravo", "late"});
    QVERIFY(guardSend("RESTART_ALL " + token() + "\n"));
    QTRY_VERIFY(serviceLog().contains(QLatin1String("GUARD ignored while paused")));
    QCOMPARE(starts().size(), 2);

    QCOMPARE(verb({QStringLiteral("-resume")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 4, 10000);
    QCOMPARE(pidsOf(QStringLiteral("alpha")).size(), 2);
    QCOMPARE(pidsOf(QStringLiteral("bravo")).size(), 2);
    QVERIFY(pidsOf(QStringLiteral("late")).isEmpty());

    QVERIFY(guardSend("RESTART_ALL " + token() + "\n"));
    QTRY_COMPARE_WITH_TIMEOUT(pidsOf(QStringLiteral("late")).size(), 1, 10000);
    QTRY_COMPARE(starts().size(), 7);

    // A pause outlives the manager (an upgrade, a restart): the next start
    // is paused and starts nothing until -resume.
    QCOMPARE(verb({QStringLiteral("-pause")}), 0);
    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    QVERIFY(service_->waitForFinished(30000));
    delete service_;
    startService();
    QVERIFY(waitRunning(QStringLiteral(", paused")));
    QVERIFY(serviceLog().contains(QLatin1String("PAUSED: ")));
    for (const Start &s : starts())
        QVERIFY2(!alive(s.pid), qPrintable(s.name));
    QCOMPARE(starts().size(), 7);
    QCOMPARE(verb({QStringLiteral("-resume")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 10, 15000);
    QVERIFY(!QFile::exists(workDir() + QStringLiteral("/run/ostrevan.paused")));
    // Resumed, the next start runs the queue at once.
    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    QVERIFY(service_->waitForFinished(30000));
    delete service_;
    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 13, 15000);
}

void TestOstrevan::guardLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("command and token") << QByteArray("RESTART_ALL %1\n") << true << true;
    QTest::newRow("command and token, no line end") << QByteArray("  RESTART_ALL %1") << true << true;
    QTest::newRow("silence") << QByteArray() << false << false;
    QTest::newRow("command alone") << QByteArray("RESTART_ALL\n") << false << false;
    QTest::newRow("wrong token") << QByteArray("RESTART_ALL 0123456789abcdef\n") << false << false;
    QTest::newRow("garbage") << QByteArray("\x01\x02\xff garbage\r\n", 14) << false << false;
    QTest::newRow("4 KB line") << QByteArray(4096, 'R') << false << false;
    QTest::newRow("token after a long line") << QByteArray(300, ' ') + "RESTART_ALL %1\n" << true << false;
}

void TestOstrevan::guardLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, withToken);
    QFETCH(bool, restarts);
    runQueueOf({QStringLiteral("alpha"), QStringLiteral("bravo")});
    if (QTest::currentTestFailed())
        return;
    const QList<Start> first = starts();
    if (withToken)
        line.replace("%1", token());

    // The server closes every connection itself, whatever came.
    QVERIFY(guardSend(line));
    if (restarts) {
        QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 4, 10000);
        for (const Start &s : first)
            QTRY_VERIFY(!alive(s.pid));
    } else {
        QTRY_VERIFY(serviceLog().contains(QLatin1String("GUARD ignored")));
        QCOMPARE(starts().size(), 2);
        for (const Start &s : first)
            QVERIFY(alive(s.pid));
    }
}

void TestOstrevan::guardRecreatesDeletedQueue()
{
    runQueueOf({QStringLiteral("alpha")});
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QFile::remove(queueFile()));
    QVERIFY(guardSend("RESTART_ALL " + token() + "\n"));
    // The built-in queue comes back; its programs are not installed here.
    QTRY_VERIFY(QFile::exists(queueFile()));
    QTRY_VERIFY(!alive(starts().first().pid));
    QFile file(queueFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("services").toArray().size(), 1);
}

void TestOstrevan::guardFloodKeepsFiles()
{
    runQueueOf({QStringLiteral("alpha")});
    if (QTest::currentTestFailed())
        return;
    const qint64 pid = service_->processId();
    const int before = openFiles(pid);

    // Hundreds of clients, many of them at once, some silent, some talking.
    QList<QTcpSocket *> sockets;
    for (int i = 0; i < 200; ++i) {
        auto *socket = new QTcpSocket(this);
        socket->connectToHost(QHostAddress::LocalHost, guardPort());
        sockets << socket;
        if (i % 3 == 0)
            socket->write("garbage\n");
        if (sockets.size() == 50 || i == 199) {
            for (QTcpSocket *s : qAsConst(sockets)) {
                if (s->state() != QAbstractSocket::UnconnectedState)
                    s->waitForDisconnected(5000);
                QCOMPARE(s->state(), QAbstractSocket::UnconnectedState);
                delete s;
            }
            sockets.clear();
        }
    }
    QTRY_COMPARE(openFiles(pid), before);
    QCOMPARE(starts().size(), 1);
    QVERIFY(alive(starts().first().pid));
}

void TestOstrevan::takenPortStartsNothing()
{
    writeConfig();
    addChild(QStringLiteral("alpha"));
    writeQueue({"alpha"});
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, guardPort()));
    QElapsedTimer timer;
    timer.start();
    startService();
    QVERIFY(service_->waitForFinished(30000));
    QVERIFY2(timer.elapsed() >= 2000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(service_->exitCode(), 1);
    QVERIFY(serviceLog().contains(QLatin1String("The service is already running!")));
    QVERIFY(starts().isEmpty());
}

void TestOstrevan::unsafeQueue_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("running");
    QTest::addColumn<QString>("said");   // in the critical line, %1 the queue file
    QTest::newRow("queue 0666") << "queue 0666" << QStringList() << QString();
    QTest::newRow("queue folder 0777") << "folder 0777" << QStringList() << QString();
    QTest::newRow("queue owned by nobody") << "queue nobody" << QStringList() << QString();
    QTest::newRow("queue folder owned by nobody") << "folder nobody" << QStringList() << QString();
    QTest::newRow("queue not JSON") << "not json" << QStringList() << "RUN QUEUE %1: line 1, column 15: ";
    QTest::newRow("queue trailing comma") << "trailing comma" << QStringList() << "RUN QUEUE %1: line 4, column 6: ";
    QTest::newRow("queue services not a list") << "no list" << QStringList()
                                               << "RUN QUEUE %1: \"services\" is no list of programs";
    QTest::newRow("queue key misspelt") << "key misspelt" << QStringList()
                                        << "RUN QUEUE %1: entry 1 (alpha): \"param\": [\"-exec\"] is not read: no such "
                                           "key is read in an entry; no program is started until it is mended";
    QTest::newRow("executable 0777") << "exe 0777" << QStringList{"bravo"} << QString();
    QTest::newRow("executable in a folder 0777") << "exedir 0777" << QStringList{"bravo"} << QString();
}

void TestOstrevan::unsafeQueue()
{
    QFETCH(QString, change);
    QFETCH(QStringList, running);
    QFETCH(QString, said);
    writeConfig();
    addChild(QStringLiteral("bravo"));
    const QString openDir = tmp_->filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkpath(openDir));
    addChild(QStringLiteral("alpha"), change == QLatin1String("exedir 0777") ? openDir : QString());
    writeQueue({"alpha", "bravo"});
    if (change == QLatin1String("exedir 0777")) {
        QFile file(queueFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject top = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QJsonArray services = top.value("services").toArray();
        QJsonObject alpha = services.at(0).toObject();
        alpha.insert("exePath", openDir);
        services.replace(0, alpha);
        top.insert("services", services);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(top).toJson());
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(openDir).constData(), 0777), 0);
    }
    const QByteArray queue = QFile::encodeName(queueFile());
    const QByteArray folder = QFile::encodeName(queueDir());
    if (change == QLatin1String("queue 0666"))
        QCOMPARE(::chmod(queue.constData(), 0666), 0);
    else if (change == QLatin1String("folder 0777"))
        QCOMPARE(::chmod(folder.constData(), 0777), 0);
    else if (change == QLatin1String("queue nobody") || change == QLatin1String("folder nobody")) {
        if (::geteuid() != 0)
            QSKIP("changing an owner needs root");
        QCOMPARE(::chown(change.startsWith("queue") ? queue.constData() : folder.constData(), 65534, 65534), 0);
    } else if (change == QLatin1String("not json") || change == QLatin1String("no list")
               || change == QLatin1String("trailing comma") || change == QLatin1String("key misspelt")) {
        QFile file(queueFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (change == QLatin1String("not json"))
            file.write("{\"services\": [\x01 garbage");
        else if (change == QLatin1String("no list"))
            file.write("{\"services\": {\"name\": \"alpha\"}}");
        else if (change == QLatin1String("key misspelt"))
            file.write(QStringLiteral("{\"defaultExePath\": \"%1\", \"services\": [{\"name\": \"alpha\", \"param\": "
                                      "[\"-exec\"]}, {\"name\": \"bravo\"}]}")
                           .arg(binDir())
                           .toUtf8());
        else
            file.write(QStringLiteral("{\n  \"defaultExePath\": \"%1\",\n  \"services\": [{\"name\": \"alpha\"},\n    ]\n}\n")
                           .arg(binDir())
                           .toUtf8());
    } else if (change == QLatin1String("exe 0777")) {
        QCOMPARE(::chmod(QFile::encodeName(binDir() + QStringLiteral("/alpha")).constData(), 0777), 0);
    }

    startService();
    QVERIFY(waitRunning());
    if (running.isEmpty()) {
        QTRY_VERIFY(serviceLog().contains(QLatin1String("CRITICAL")));
        if (!said.isEmpty()) {
            // Named in the manager's own log file, beside nothing else.
            QTRY_VERIFY2(serviceLog().contains(said.arg(queueFile())), qPrintable(serviceLog()));
            QCOMPARE(QDir(workDir() + QStringLiteral("/logs")).entryList({QStringLiteral("*ostrevan.log*")}, QDir::Files),
                     QStringList{QStringLiteral("ostrevan.log")});
        }
        QVERIFY(starts().isEmpty());
        // The guard still listens: a fixed queue is read at the next restart.
        QVERIFY(::chown(queue.constData(), ::geteuid(), ::getegid()) == 0);
        QVERIFY(::chown(folder.constData(), ::geteuid(), ::getegid()) == 0);
        writeQueue({"alpha", "bravo"});
        QVERIFY(guardSend("RESTART_ALL " + token() + "\n"));
        QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 2, 10000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(starts().size(), running.size(), 10000);
        QTRY_VERIFY(serviceLog().contains(QLatin1String("SKIP")));
        QCOMPARE(starts().first().name, running.first());
    }
}

void TestOstrevan::programPutBackIsStarted()
{
    // A program that is not executable (0644, as a copy may leave it) and
    // one that is not there yet: each named for what it is, the others
    // started; once put right, each is started without a restart of the
    // manager or of the others.
    writeConfig();
    addChild(QStringLiteral("alpha"));
    addChild(QStringLiteral("bravo"));
    QVERIFY(QFile::setPermissions(binDir() + QStringLiteral("/alpha"), QFile::ReadOwner | QFile::WriteOwner
                                                                          | QFile::ReadGroup | QFile::ReadOther));
    writeQueue({"alpha", "bravo", "charlie"});
    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 1, 15000);
    QVERIFY(waitRunning());
    const qint64 bravo = pidsOf(QStringLiteral("bravo")).value(0);
    QVERIFY(bravo > 0);
    QTRY_VERIFY2(serviceLog().contains(QStringLiteral("SKIP %1/alpha: not executable (mode 0644); looked for again every 5 s")
                                           .arg(binDir())),
                 qPrintable(serviceLog()));
    QVERIFY(serviceLog().contains(QStringLiteral("SKIP %1/charlie: no such program").arg(binDir())));

    // The queue broken while they wait (an edit under way): said, and the
    // programs still waited for once it is mended.
    {
        QFile broken(queueFile());
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("{\"services\": [");
    }
    QTRY_VERIFY_WITH_TIMEOUT(serviceLog().contains(QStringLiteral("RUN QUEUE %1: line 1").arg(queueFile())), 15000);
    writeQueue({"alpha", "bravo", "charlie"});

    QVERIFY(QFile::setPermissions(binDir() + QStringLiteral("/alpha"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                          | QFile::ReadGroup | QFile::ExeGroup
                                                                          | QFile::ReadOther | QFile::ExeOther));
    addChild(QStringLiteral("charlie"));
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 3, 20000);
    QCOMPARE(pidsOf(QStringLiteral("alpha")).size(), 1);
    QCOMPARE(pidsOf(QStringLiteral("charlie")).size(), 1);
    QCOMPARE(pidsOf(QStringLiteral("bravo")), QList<qint64>{bravo});
    QVERIFY(alive(bravo));
    QTRY_VERIFY(serviceLog().contains(QStringLiteral("FOUND %1/alpha: started (it was not executable (mode 0644))").arg(binDir())));
    // Each said once.
    QCOMPARE(serviceLog().count(QStringLiteral("SKIP %1/alpha").arg(binDir())), 1);
    QCOMPARE(serviceLog().count(QStringLiteral("RUN QUEUE %1: line 1").arg(queueFile())), 1);
    // Stopped with the others.
    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    QVERIFY(service_->waitForFinished(30000));
    for (const Start &s : starts())
        QTRY_VERIFY2(!alive(s.pid), qPrintable(s.name));
}

void TestOstrevan::leftoversOfEarlierRuns()
{
    writeConfig();
    addChild(QStringLiteral("alpha"));
    addChild(QStringLiteral("stubborn"));
    writeQueue({"alpha", "stubborn"}, {}, {"stubborn"});

    // Copies of queue programs from an earlier run, a program of the same
    // name elsewhere and one of another user: only the copies are ended,
    // each as a stop ends a child: SIGTERM, and SIGKILL only for the one
    // that outlives its stop time (1 s).
    const QString elsewhere = tmp_->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    addChild(QStringLiteral("alpha"), elsewhere);
    QTemporaryDir shared;
    QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 0755), 0);
    addChild(QStringLiteral("alpha"), shared.path());
    const QString otherLog = tmp_->filePath(QStringLiteral("other.log"));
    // Copies of this work root, and one of another work root (another
    // installation, another test): that one is named and left running.
    const QString otherRoot = tmp_->filePath(QStringLiteral("otherroot"));
    auto run = [this](const QString &program, const QStringList &args, const QString &root = QString()) {
        auto *p = new QProcess;
        extra_ << p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ALLUSERSPROFILE"), root.isEmpty() ? tmp_->filePath(QStringLiteral("root")) : root);
        p->setProcessEnvironment(env);
        p->start(program, args);
        p->waitForStarted();
        return p;
    };
    QProcess *stale = run(binDir() + QStringLiteral("/alpha"), {otherLog});
    QProcess *staleStubborn = run(binDir() + QStringLiteral("/stubborn"), {otherLog, QStringLiteral("stubborn")});
    QProcess *sameName = run(elsewhere + QStringLiteral("/alpha"), {otherLog});
    QProcess *otherWorkRoot = run(binDir() + QStringLiteral("/alpha"), {otherLog}, otherRoot);
    QProcess *otherUser = nullptr;
    if (::geteuid() == 0)
        otherUser = run(QStringLiteral("/usr/bin/setpriv"),
                        {"--reuid=65534", "--regid=65534", "--clear-groups", shared.path() + QStringLiteral("/alpha"),
                         QStringLiteral("/dev/null")});
    QTRY_VERIFY(stale->state() == QProcess::Running && staleStubborn->state() == QProcess::Running
                && sameName->state() == QProcess::Running && otherWorkRoot->state() == QProcess::Running);
    // Each has written its start line, so its SIGTERM handler is set.
    QTRY_VERIFY([&] {
        QFile file(otherLog);
        return file.open(QIODevice::ReadOnly) && file.readAll().count('\n') == 4;
    }());
    const qint64 stalePid = stale->processId();
    const qint64 stubbornPid = staleStubborn->processId();

    startService();
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 2, 15000);
    QTRY_COMPARE(stale->state(), QProcess::NotRunning);
    QTRY_COMPARE(staleStubborn->state(), QProcess::NotRunning);
    QCOMPARE(sameName->state(), QProcess::Running);
    QCOMPARE(otherWorkRoot->state(), QProcess::Running);
    if (otherUser)
        QCOMPARE(otherUser->state(), QProcess::Running);
    QFile other(otherLog);
    QVERIFY(other.open(QIODevice::ReadOnly));
    const QByteArray otherLines = other.readAll();
    QVERIFY2(otherLines.contains(QStringLiteral("alpha %1 TERM").arg(stalePid).toUtf8()), otherLines);
    QVERIFY2(otherLines.contains(QStringLiteral("stubborn %1 TERM").arg(stubbornPid).toUtf8()), otherLines);
    QCOMPARE(stale->exitStatus(), QProcess::NormalExit);
    QCOMPARE(staleStubborn->exitStatus(), QProcess::CrashExit);
    QVERIFY(waitRunning());
    const QString log = serviceLog();
    QVERIFY2(log.contains(QStringLiteral("/stubborn (pid %1) did not end within 1 s of SIGTERM: killed")
                              .arg(stubbornPid)),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("(pid %1) did not end").arg(stalePid)), qPrintable(log));
    const QString named = QStringLiteral("OTHER COPY %1/alpha (pid %2) of the work root %3/nalvex, not this manager's "
                                         "%4/root/nalvex: left running; stop it with ALLUSERSPROFILE=%3 %1/alpha "
                                         "-terminate (or kill -TERM %2)")
                              .arg(QFileInfo(binDir()).canonicalFilePath())
                              .arg(otherWorkRoot->processId())
                              .arg(otherRoot, tmp_->path());
    QVERIFY2(log.contains(named), qPrintable(named + QStringLiteral("\n") + log));
    QVERIFY2(!log.contains(QStringLiteral("(pid %1): SIGTERM").arg(otherWorkRoot->processId())), qPrintable(log));

    // The manager dies without a stop: its children live on, and the next
    // start ends them through its record of them, SIGTERM first.
    const qint64 orphan = pidsOf(QStringLiteral("alpha")).first();
    service_->kill();
    QVERIFY(service_->waitForFinished());
    delete service_;
    service_ = nullptr;
    QVERIFY(alive(orphan));
    // alpha moved away from the queue's name, so only the record can find it.
    writeQueue({"stubborn"}, {}, {"stubborn"});
    startService();
    QVERIFY(waitRunning());
    QTRY_VERIFY(!alive(orphan));
    QVERIFY2(terms().contains(QStringLiteral("alpha %1 TERM").arg(orphan)), qPrintable(terms().join(QLatin1Char(';'))));
    QCOMPARE(sameName->state(), QProcess::Running);
    // A stop of this manager leaves the other work root's copy running too.
    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    QVERIFY(service_->waitForFinished(30000));
    QCOMPARE(otherWorkRoot->state(), QProcess::Running);
    if (otherUser)
        QCOMPARE(otherUser->state(), QProcess::Running);
}

void TestOstrevan::helpersInOwnFolder()
{
    // The fixed helpers are ended only in ostrevan's own folder.
    const QString appDir = tmp_->filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(appDir));
    QVERIFY(QFile::copy(buildFile(QStringLiteral("ostrevan")), appDir + QStringLiteral("/ostrevan")));
    QVERIFY(QFile::setPermissions(appDir + QStringLiteral("/ostrevan"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString elsewhere = tmp_->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QList<QProcess *> inApp;
    for (const char *name : {"nginx", "externaltamblin", "tamblin", "halvecrest"}) {
        addChild(QLatin1String(name), appDir);
        auto *p = new QProcess;
        extra_ << p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->filePath(QStringLiteral("root")));
        p->setProcessEnvironment(env);
        p->start(appDir + QLatin1Char('/') + QLatin1String(name), {QStringLiteral("/dev/null")});
        QVERIFY(p->waitForStarted());
        inApp << p;
    }
    addChild(QStringLiteral("nginx"), elsewhere);
    auto *other = new QProcess;
    extra_ << other;
    other->start(elsewhere + QStringLiteral("/nginx"), {QStringLiteral("/dev/null")});
    QVERIFY(other->waitForStarted());

    writeConfig();
    addChild(QStringLiteral("alpha"));
    writeQueue({"alpha"});
    startService(appDir + QStringLiteral("/ostrevan"));
    QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 1, 15000);
    for (QProcess *p : qAsConst(inApp))
        QTRY_COMPARE(p->state(), QProcess::NotRunning);
    QCOMPARE(other->state(), QProcess::Running);
}

void TestOstrevan::missingConfigurationAndDefaultQueue()
{
    // No trellmon.conf and no queue: the built-in queue (the fiscal server
    // beside ostrevan) is seeded under the work root, and no file is created
    // that the installation owns. This ostrevan is a copy in a folder
    // without the fiscal server, which is then said to be missing.
    const QString copy = binDir() + QStringLiteral("/ostrevan");
    startService(copy);
    QVERIFY(waitRunning());
    QTRY_VERIFY(QFile::exists(queueFile()));
    QVERIFY(!QFile::exists(workDir() + QStringLiteral("/.config/trellmon.conf")));
    QCOMPARE(modeOf(queueFile()) & 022, 0);
    QCOMPARE(modeOf(queueDir()) & 022, 0);

    QFile file(queueFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject top = QJsonDocument::fromJson(file.readAll()).object();
    QVERIFY(top.value("defaultExePath").isNull());
    const QJsonArray services = top.value("services").toArray();
    QCOMPARE(services.size(), 1);
    const QJsonObject entry = services.at(0).toObject();
    QCOMPARE(entry.value("name").toString(), QStringLiteral("tessavid"));
    QVERIFY(entry.value("exePath").isNull());
    QVERIFY(entry.value("workDir").isNull());
    QCOMPARE(entry.value("params").toVariant().toStringList(), QStringList{QStringLiteral("-exec")});
    QTRY_VERIFY(serviceLog().contains(QStringLiteral("SKIP %1/tessavid: no such program").arg(binDir())));
    // Said once, in the log, at start: not by the verbs.
    QCOMPARE(serviceLog().count(QLatin1String("trellmon.conf not found")), 1);
    QProcess version;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->filePath(QStringLiteral("root")));
    // Units of its own folder only: a package installed on this machine
    // (the package test may install one) does not count.
    env.insert(QStringLiteral("NALVEX_SYSTEMD_UNIT_DIR"), tmp_->filePath(QStringLiteral("units")));
    version.setProcessEnvironment(env);
    version.start(copy, {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(30000));
    QCOMPARE(version.readAllStandardError(), QByteArray());
    QCOMPARE(version.readAllStandardOutput(), QByteArray("ostrevan " NALVEX_BUILD_VERSION ": not installed, running\n"));

    QCOMPARE(verb({QStringLiteral("-terminate")}), 0);
    QVERIFY(service_->waitForFinished(30000));
    // No version file anywhere under the work root.
    QDirIterator it(tmp_->path(), {QStringLiteral("*.ver")}, QDir::Files, QDirIterator::Subdirectories);
    QVERIFY2(!it.hasNext(), qPrintable(it.hasNext() ? it.next() : QString()));
    QVERIFY(!QFile::exists(workDir() + QStringLiteral("/.config/trellmon.conf")));
}

void TestOstrevan::settingsOnTheProcess_data()
{
    QTest::addColumn<QByteArray>("text"); // "folder": a folder in the file's place
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("said"); // on stderr, in the system log and the log; or the one warning

    // Ignored, as earlier releases ignored them, and said.
    QTest::newRow("unknown key") << QByteArray("[LOGS]\nrotateLogs=0\nkeepLogDays=7\n") << false
                                 << "trellmon.conf: [LOGS] keepLogDays=7 (line 3) is not read: no such key is read "
                                    "in [LOGS]: ignored, as earlier releases ignored it";
    QTest::newRow("section in small letters") << QByteArray("[logs]\nrotateLogs=0\n") << false
                                              << "trellmon.conf: [logs] (line 1) is not read: the section is "
                                                 "spelled [LOGS]";
    QTest::newRow("folder in the file's place") << QByteArray("folder") << true
                                                << "trellmon.conf is a folder, not a settings file";
    QTest::newRow("days with a unit") << QByteArray("[LOGS]\nrotateLogs=0\nkeepLogsDays=30d\n") << false
                                      << "trellmon.conf: [LOGS] keepLogsDays=30d is no whole number from 1 to 3650 "
                                         "(line 3); 30 is used";
    QTest::newRow("typed by hand") << QByteArray("\xEF\xBB\xBF[LOGS]\r\n\trotateLogs = 0 \t; one file\r\n") << false
                                   << QString();
    // Shapes an earlier release read: read so, and said.
    QTest::newRow("windows-1251 comment, CR") << QByteArray("; \xce\xe4\xe8\xed \xf4\xe0\xe9\xeb\r[LOGS]\rrotateLogs=0\r")
                                              << false
                                              << "trellmon.conf: line 1 is a comment that is no UTF-8 text (another "
                                                 "code page?): ignored, as a comment is";
    QTest::newRow("key twice") << QByteArray("[LOGS]\nrotateLogs=1\nrotateLogs=0\n") << false
                               << "trellmon.conf: [LOGS] rotateLogs is given twice (lines 2 and 3): line 3, [LOGS] "
                                  "rotateLogs=0, is used";
    // WORK: a folder of the test's that is not there; nothing is made.
    QTest::newRow("work root not there") << QByteArray("[LOGS]\nrotateLogs=0\n[INIT]\nworkDir=WORK\n") << true
                                         << "trellmon.conf: [INIT] workDir=WORK names no folder that exists";
    // A relative one would be a folder of wherever the manager is started.
    QTest::newRow("work root relative") << QByteArray("[LOGS]\nrotateLogs=0\n[INIT]\nworkDir=nalvex\n") << true
                                        << "trellmon.conf: [INIT] workDir=nalvex is no absolute path (it would be "
                                           "taken from the folder the program is started in) (line 4)";
}

// The manager reads trellmon.conf through its table: a setting it cannot
// use stops the start, named where an administrator looks (its stderr, the
// system log and its own log); a wrong value with a safe default is said
// once and the manager runs.
void TestOstrevan::settingsOnTheProcess()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, refused);
    QFETCH(QString, said);
    const QString config = workDir() + QStringLiteral("/.config/trellmon.conf");
    const QString missing = tmp_->filePath(QStringLiteral("gone/nalvex"));
    const bool noRoot = text.contains("workDir=");
    text.replace("WORK", missing.toUtf8());
    said.replace(QStringLiteral("WORK"), missing);
    if (text == "folder") {
        QVERIFY(QDir().mkpath(config));
    } else {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    addChild(QStringLiteral("alpha"));
    writeQueue({"alpha"});

    // The system log: as root, the manager runs in a mount namespace of its
    // own whose /dev/log is this test's socket (the machine's is untouched).
    std::unique_ptr<QLocalServer> syslog;
    QByteArray received;
    QList<QLocalSocket *> clients;
    // (Not in a chroot whose root is no mount point: no mount namespace of
    // its own can be made there, and the system log is then not looked at.)
    const bool ownLog = ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()
                        && QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) == 0;
    const QString program = binDir() + QStringLiteral("/ostrevan");
    QStringList arguments{QStringLiteral("-exec")};
    QString started = program;
    if (ownLog) {
        syslog.reset(new QLocalServer);
        QVERIFY(syslog->listen(tmp_->filePath(QStringLiteral("log.sock"))));
        connect(syslog.get(), &QLocalServer::newConnection, this, [&] {
            while (QLocalSocket *client = syslog->nextPendingConnection()) {
                clients << client;
                connect(client, &QLocalSocket::readyRead, this, [&received, client] { received += client->readAll(); });
            }
        });
        QVERIFY(QDir().mkpath(tmp_->filePath(QStringLiteral("dev"))));
        started = QStringLiteral("unshare");
        arguments = QStringList{QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("mount --bind /dev \"$1\" && mount -t tmpfs none /dev && "
                                               "for n in null zero random urandom; do ln -s \"$1/$n\" /dev/$n; done && "
                                               "ln -s \"$2\" /dev/log && exec \"$3\" -exec"),
                                QStringLiteral("sh"), tmp_->filePath(QStringLiteral("dev")),
                                tmp_->filePath(QStringLiteral("log.sock")), program};
    }
    service_ = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ALLUSERSPROFILE"), tmp_->filePath(QStringLiteral("root")));
    env.insert(QStringLiteral("OSTREVAN_GUARD_PORT"), QString::number(guardPort()));
    // Standard error is a pipe here, not the journal: the system log is written.
    env.remove(QStringLiteral("JOURNAL_STREAM"));
    service_->setProcessEnvironment(env);
    // Started in a folder of its own: a relative path would land there.
    const QString startedIn = tmp_->filePath(QStringLiteral("started-here"));
    QVERIFY(QDir().mkpath(startedIn));
    service_->setWorkingDirectory(startedIn);
    service_->start(started, arguments);
    QVERIFY(service_->waitForStarted());
    if (refused) {
        QVERIFY(service_->waitForFinished(30000));
        QCOMPARE(service_->exitCode(), 1);
        const QString err = QString::fromUtf8(service_->readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("ostrevan: The settings cannot be used (") + config.section(QLatin1Char('/'), 0, -2)
                              + QLatin1Char('/') + said),
                 qPrintable(err));
        // Refused before anything is made: no log, no folder of the root.
        if (noRoot) {
            QVERIFY(!QFileInfo::exists(tmp_->filePath(QStringLiteral("gone"))));
            QVERIFY(QDir(startedIn).isEmpty());
        } else
            QVERIFY2(serviceLog().contains(said), qPrintable(serviceLog()));
        if (ownLog)
            QTRY_VERIFY2(QString::fromUtf8(received).contains(QStringLiteral("ostrevan[")) && received.contains(said.toUtf8()),
                         received.constData());
        QVERIFY(starts().isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(starts().size(), 1, 15000);
        const QString log = serviceLog();
        QCOMPARE(log.count(QStringLiteral("SETTINGS: ")), said.isEmpty() ? 0 : 1);
        QVERIFY2(said.isEmpty() || log.contains(QStringLiteral("SETTINGS: ") + config.section(QLatin1Char('/'), 0, -2)
                                                + QLatin1Char('/') + said),
                 qPrintable(log));
        QVERIFY(!received.contains("trellmon.conf"));
    }
    qDeleteAll(clients);
}

QTEST_GUILESS_MAIN(TestOstrevan)
#include "tst_ostrevan.moc"
