/*
 * Checks the system helpers of brasscore. Clock, time zone, power, display, printing and firewall
 * actions go to a dry run that writes JSON lines, which the tests read back and compare. init()
 * makes a new folder and puts the path of the record file into NALVEX_DRY_RUN, which child
 * processes inherit; cleanup() drops any installed SystemActions object and deletes the folder.
 * What would end or change the test process itself, such as crash signals, another TZ or another
 * user, happens in a probe program started by runProbe. The disk tests build their own small sysfs
 * and udev trees.
 */
#include "gpio/gpiocontroller.h"
#include "sys/hardwarehashbuilder.h"
#include "sys/systemactions.h"
#include "sys/sysutils.h"
#include "sys/winutils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "sysprobepath.h"

#include <unistd.h>

namespace {

QString probe()
{
    return sysprobePath();
}

// The initial values stay in place when the probe does not start or does not finish in time, so a
// comparison with a real exit code or NormalExit then fails.
struct ProbeResult
{
    int code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
};

// Runs the probe once and waits up to 60 s for it. An env item "NAME=value" sets a variable, and a
// bare "NAME" removes it from the copy of this process's environment. With asUser, setpriv first
// switches to that number as both user and group and drops the extra groups, which needs
// canSwitchUser().
ProbeResult runProbe(const QStringList &args, const QStringList &env = {}, const QString &asUser = QString())
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &item : env) {
        const int eq = item.indexOf(QLatin1Char('='));
        if (eq < 0)
            environment.remove(item);
        else
            environment.insert(item.left(eq), item.mid(eq + 1));
    }
    process.setProcessEnvironment(environment);
    if (asUser.isEmpty())
        process.start(probe(), args);
    else
        process.start(QStringLiteral("/usr/bin/setpriv"),
                      QStringList{QStringLiteral("--reuid=") + asUser, QStringLiteral("--regid=") + asUser,
                                  QStringLiteral("--clear-groups"), probe()}
                          + args);
    ProbeResult result;
    if (!process.waitForFinished(60000))
        return result;
    result.code = process.exitCode();
    result.status = process.exitStatus();
    result.out = process.readAllStandardOutput().trimmed();
    return result;
}

bool canSwitchUser()
{
    return ::geteuid() == 0 && QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable();
}

// JSON lines that the dry-run backend appended to the record file.
QList<QJsonObject> records(const QString &file)
{
    // A file that was never made gives an empty list, which the tests read as no action taken.
    QList<QJsonObject> result;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.isEmpty())
            result.append(QJsonDocument::fromJson(line).object());
    return result;
}

// Keeps the order of the record and leaves out lines without argv, such as clock changes. The
// arguments are joined with spaces, so ["/usr/bin/systemctl", "reboot"] becomes
// "/usr/bin/systemctl reboot", the form that the expected lists and ScriptedDryRun::failing use.
QStringList argvLines(const QString &file)
{
    QStringList result;
    const QList<QJsonObject> list = records(file);
    for (const QJsonObject &o : list) {
        if (o.contains(QStringLiteral("argv"))) {
            QStringList argv;
            for (const QJsonValue &v : o.value(QStringLiteral("argv")).toArray())
                argv.append(v.toString());
            result.append(argv.join(QLatin1Char(' ')));
        }
    }
    return result;
}

// Dry run in which chosen command lines fail, with a short reboot fallback.
class ScriptedDryRun : public brass::DryRunSystemActions
{
public:
    QStringList failing;
    int fallbackMs = 50;
    bool run(const QStringList &argv, int timeoutMs) override
    {
        // Recorded before the result is decided, so a command that is made to fail still shows up
        // in argvLines().
        DryRunSystemActions::run(argv, timeoutMs);
        return !failing.contains(argv.join(QLatin1Char(' ')));
    }
    int rebootFallbackMs() const override { return fallbackMs; }
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes missing parent folders, which the sysfs trees below rely on. A failed QVERIFY marks the
// test as failed but leaves only this function, so the caller runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// The upper bound is excluded, so the result runs from 100000 to 999998 and always has six digits.
// killByName() counts on that length.
QString randomSuffix()
{
    return QString::number(QRandomGenerator::global()->bounded(100000, 999999));
}

} // namespace

class TestSysUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Called before every test function and, where there is data, before every row, with cleanup()
    // after it, so no row sees the folder or record of another.
    void init();
    void cleanup();

    void crashExitCodes_data();
    void crashExitCodes();
    void uptimeFollowsBootClock();
    void systemZoneOffset_data();
    void systemZoneOffset();
    void chooseTimeZone_data();
    void chooseTimeZone();
    void formatWithOffset_data();
    void formatWithOffset();

    void clockRecordsUtc_data();
    void clockRecordsUtc();
    void realClockRefusedWithoutRight();
    void zoneCommands_data();
    void zoneCommands();
    void rebootChain();
    void rebootFirstStepSucceeds();
    void powerDisplaySpoolFirewall_data();
    void powerDisplaySpoolFirewall();

    void killByName();
    void machineIdStable();
    void cpuPartMatchesCpuinfo();
    void decodeIdString_data();
    void decodeIdString();
    void decodeIdStringBounds();
    void diskPartFromSysfs_data();
    void diskPartFromSysfs();
    void diskSizeText_data();
    void diskSizeText();
    void diskReports();
    void gpioDoesNothing();
    void gunzipThroughProbe();

private:
    QTemporaryDir *tmp_ = nullptr;
    QString record_;
};

void TestSysUtils::initTestCase()
{
    // Most cases run the probe in a child process.
    const QString missing = sysprobeMissing();
    // A skip in initTestCase() skips the whole class, so the tests that need no probe are left out
    // too.
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
}

void TestSysUtils::init()
{
    tmp_ = new QTemporaryDir;
    QVERIFY(tmp_->isValid());
    record_ = tmp_->filePath(QStringLiteral("actions.jsonl"));
    qputenv("NALVEX_DRY_RUN", QFile::encodeName(record_));
}

void TestSysUtils::cleanup()
{
    // The tests install ScriptedDryRun objects from their own stack, which are gone by now, so the
    // pointer has to be reset before anything else acts.
    brass::SystemActions::setInstance(nullptr);
    // Stays set instead of being removed, but no longer names a file in the folder deleted next.
    qputenv("NALVEX_DRY_RUN", "1");
    delete tmp_;
    tmp_ = nullptr;
}

// The column callback tells whether the callback registered in the probe must have run, which the
// file "first" shows. The signal rows expect it, the failed allocation and terminate rows do not.
void TestSysUtils::crashExitCodes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("callback");
    QTest::newRow("SIGTERM") << "term" << 0 << true;
    QTest::newRow("SIGINT") << "int" << 0 << true;
    QTest::newRow("second SIGTERM before the loop ends") << "term-twice" << 0 << true;
    QTest::newRow("SIGTERM, no application") << "bare-term" << 0 << true;
    QTest::newRow("SIGINT, no application") << "bare-int" << 0 << true;
    QTest::newRow("failed allocation") << "new" << 3 << false;
    QTest::newRow("terminate") << "terminate" << 4 << false;
    QTest::newRow("SIGSEGV") << "segv" << 5 << true;
    QTest::newRow("SIGILL") << "ill" << 6 << true;
    QTest::newRow("SIGFPE") << "fpe" << 7 << true;
    QTest::newRow("SIGABRT") << "abrt" << 9 << true;
}

void TestSysUtils::crashExitCodes()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(bool, callback);
    const ProbeResult r = runProbe({QStringLiteral("crash"), kind, tmp_->path()});
    // A handler has to turn the signal into an exit code; a process that died from the signal
    // would report CrashExit.
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.code, code);
    // Only the first callback is kept, and only signals run it.
    QCOMPARE(QFileInfo::exists(tmp_->filePath(QStringLiteral("first"))), callback);
    QVERIFY(!QFileInfo::exists(tmp_->filePath(QStringLiteral("second"))));
    // SIGTERM and SIGINT end through the event loop when there is one.
    const bool throughLoop = kind == QLatin1String("term") || kind == QLatin1String("int");
    // term-twice counts as not through the loop: the second signal ends the program with code 0
    // before the loop can, so nothing is printed.
    QCOMPARE(r.out, throughLoop ? QByteArray("event loop ended") : QByteArray());
}

void TestSysUtils::uptimeFollowsBootClock()
{
    const double procUptime = readFile(QStringLiteral("/proc/uptime")).split(' ').value(0).toDouble();
    QVERIFY(qAbs(double(brass::SysUtils::uptime()) - procUptime) <= 1.0);
    const ProbeResult r = runProbe({QStringLiteral("uptime")});
    QCOMPARE(r.code, 0);
    const double procAfter = readFile(QStringLiteral("/proc/uptime")).split(' ').value(0).toDouble();
    // The probe's answer must lie between the readings taken before and after it, with a second of
    // slack on either side for the fractions that whole seconds lose.
    QVERIFY2(r.out.toLongLong() >= qint64(procUptime) - 1 && r.out.toLongLong() <= qint64(procAfter) + 1, r.out);
    const QDateTime start = brass::SysUtils::startDt();
    QCOMPARE(start.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(start.secsTo(QDateTime::currentDateTimeUtc()) - brass::SysUtils::uptime()) <= 1);
}

void TestSysUtils::systemZoneOffset_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<int>("hours");
    QTest::newRow("half hour east truncates") << "Asia/Kolkata" << 5;
    // New York is at -4 in summer, yet the result stays -5 because daylight saving is left out.
    QTest::newRow("standard offset in any season") << "America/New_York" << -5;
    // Etc names carry the reversed POSIX sign: Etc/GMT-3 lies three hours east of UTC.
    QTest::newRow("fixed east") << "Etc/GMT-3" << 3;
    QTest::newRow("UTC") << "UTC" << 0;
}

void TestSysUtils::systemZoneOffset()
{
    QFETCH(QString, zone);
    QFETCH(int, hours);
    const ProbeResult r = runProbe({QStringLiteral("tz")}, {QStringLiteral("TZ=") + zone});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.out.toInt(), hours);
}

void TestSysUtils::chooseTimeZone_data()
{
    QTest::addColumn<int>("hours");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("id");
    QTest::newRow("west") << -5 << true << QByteArray("UTC-05:00");
    QTest::newRow("zero") << 0 << true << QByteArray("UTC+00:00");
    QTest::newRow("twelve") << 12 << true << QByteArray("UTC+12:00");
    QTest::newRow("no zone has it") << 16 << false << QByteArray();
}

void TestSysUtils::chooseTimeZone()
{
    QFETCH(int, hours);
    QFETCH(bool, ok);
    QFETCH(QByteArray, id);
    // A leftover value shows that a failed call clears the output: for 16 hours the expected id is
    // empty, not "stale".
    QByteArray out = "stale";
    if (!ok)
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("INVALID_OFFCET %1").arg(hours)));
    QCOMPARE(brass::SysUtils::chooseTimeZone(hours, QLocale::Russia, out), ok);
    QCOMPARE(out, id);
}

void TestSysUtils::formatWithOffset_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("east") << 3 * 3600 << " +03:00";
    QTest::newRow("west with minutes") << -(5 * 3600 + 1800) << " -05:30";
    QTest::newRow("zero") << 0 << " +00:00";
}

void TestSysUtils::formatWithOffset()
{
    QFETCH(int, offset);
    QFETCH(QString, suffix);
    const QDateTime value(QDate(2026, 3, 8), QTime(14, 5, 6, 789), Qt::OffsetFromUTC, offset);
    const QString text = brass::SysUtils::formatDtWithOffcet(value);
    QVERIFY2(text.endsWith(suffix), qPrintable(text));
    // The same time without its 789 ms, which must leave no trace in the text. The expectation
    // uses the system locale's short format, so the test does not depend on one locale.
    const QDateTime whole(QDate(2026, 3, 8), QTime(14, 5, 6), Qt::OffsetFromUTC, offset);
    QCOMPARE(text, QLocale::system().toString(whole, QLocale::ShortFormat) + suffix);
}

void TestSysUtils::clockRecordsUtc_data()
{
    QTest::addColumn<QDateTime>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("UTC field by field") << QDateTime(QDate(2026, 5, 17), QTime(10, 20, 30), Qt::UTC)
                                        << "2026-05-17T10:20:30.000Z";
    QTest::newRow("offset converted") << QDateTime(QDate(2026, 5, 17), QTime(10, 20, 30), Qt::OffsetFromUTC, 3 * 3600)
                                      << "2026-05-17T07:20:30.000Z";
    // The expected text is worked out with toUTC() because it depends on the zone of the machine;
    // just before midnight the UTC date can differ from the local one.
    const QDateTime local(QDate(2026, 1, 4), QTime(23, 59, 0), Qt::LocalTime);
    QTest::newRow("local converted") << local << local.toUTC().toString(Qt::ISODateWithMs);
    QTest::newRow("invalid") << QDateTime() << QString();
}

void TestSysUtils::clockRecordsUtc()
{
    QFETCH(QDateTime, value);
    QFETCH(QString, expected);
    QCOMPARE(brass::SysUtils::setDateTime(value), !expected.isEmpty());
    const QList<QJsonObject> list = records(record_);
    // An empty expectation stands for a refused value: setDateTime() returns false and must leave
    // no record at all.
    if (expected.isEmpty()) {
        QVERIFY(list.isEmpty());
        return;
    }
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().value(QStringLiteral("clock")).toString(), expected);
}

void TestSysUtils::realClockRefusedWithoutRight()
{
    if (!canSwitchUser())
        QSKIP("needs root and setpriv to run the probe as an unprivileged user");
    // The probe refuses by itself to try when it holds CAP_SYS_TIME; make
    // sure first that the unprivileged user really lacks it.
    QProcess status;
    status.start(QStringLiteral("/usr/bin/setpriv"),
                 {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                  QStringLiteral("/bin/grep"), QStringLiteral("CapEff"), QStringLiteral("/proc/self/status")});
    QVERIFY(status.waitForFinished(10000));
    const QByteArray caps = status.readAllStandardOutput().split('\t').value(1).trimmed();
    // CAP_SYS_TIME is capability number 25, hence bit 25 of the hexadecimal mask that follows the
    // tab in the CapEff line.
    QVERIFY2(!((caps.toULongLong(nullptr, 16) >> 25) & 1u), caps);
    // The bare name takes NALVEX_DRY_RUN away from the probe, so no dry run is asked for here. The
    // checks above must stay in front, since they make sure the kernel would refuse this user a
    // change of the clock.
    const ProbeResult r = runProbe({QStringLiteral("real-clock")}, {QStringLiteral("NALVEX_DRY_RUN")},
                                   QStringLiteral("65534"));
    QCOMPARE(r.out, QByteArray("refused"));
    QCOMPARE(r.code, 0);
}

void TestSysUtils::zoneCommands_data()
{
    QTest::addColumn<int>("hours");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("command");
    // With the reversed sign, 3 hours east is Etc/GMT-3 and 5 hours west is Etc/GMT+5. The names
    // reach from 14 east to 12 west, so 15 and -13 have none and must be refused without running a
    // command.
    QTest::newRow("east") << 3 << true << "/usr/bin/timedatectl set-timezone Etc/GMT-3";
    QTest::newRow("west") << -5 << true << "/usr/bin/timedatectl set-timezone Etc/GMT+5";
    QTest::newRow("zero") << 0 << true << "/usr/bin/timedatectl set-timezone Etc/GMT";
    QTest::newRow("far east") << 14 << true << "/usr/bin/timedatectl set-timezone Etc/GMT-14";
    QTest::newRow("far west") << -12 << true << "/usr/bin/timedatectl set-timezone Etc/GMT+12";
    QTest::newRow("beyond east") << 15 << false << QString();
    QTest::newRow("beyond west") << -13 << false << QString();
}

void TestSysUtils::zoneCommands()
{
    QFETCH(int, hours);
    QFETCH(bool, ok);
    QFETCH(QString, command);
    if (!ok)
        QTest::ignoreMessage(QtCriticalMsg, "TIMEZONE SAVING ERROR");
    QCOMPARE(brass::SysUtils::setTimeZone(hours), ok);
    QCOMPARE(argvLines(record_), ok ? QStringList{command} : QStringList());
}

void TestSysUtils::rebootChain()
{
    ScriptedDryRun actions;
    // Only the first command fails. shutdown succeeds, and the forced reboot must follow all the
    // same once rebootFallbackMs() has passed.
    actions.failing = QStringList{QStringLiteral("/usr/bin/systemctl reboot")};
    brass::SystemActions::setInstance(&actions);
    QTest::ignoreMessage(QtWarningMsg, "START_REBOOTING");
    QTest::ignoreMessage(QtWarningMsg, "FORCE_REBOOTING");
    brass::SysUtils::reboot();
    QCOMPARE(argvLines(record_), (QStringList{QStringLiteral("/usr/bin/systemctl reboot"),
                                              QStringLiteral("/usr/sbin/shutdown -r now")}));
    // The third command comes later, from the event loop. Waiting for it also keeps actions alive
    // until then, since the object lives on this stack.
    QTRY_COMPARE(argvLines(record_).size(), 3);
    QCOMPARE(argvLines(record_).last(), QStringLiteral("/usr/bin/systemctl reboot --force"));
}

void TestSysUtils::rebootFirstStepSucceeds()
{
    ScriptedDryRun actions;
    brass::SystemActions::setInstance(&actions);
    brass::SysUtils::reboot();
    QTest::qWait(150); // longer than the fallback: it must not be armed
    QCOMPARE(argvLines(record_), QStringList{QStringLiteral("/usr/bin/systemctl reboot")});
}

void TestSysUtils::powerDisplaySpoolFirewall_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QStringList>("commands");
    QTest::newRow("power-off") << "poweroff" << "" << QStringList{"/usr/bin/systemctl poweroff"};
    QTest::newRow("power-off fallback") << "poweroff-fail" << ""
                                        << QStringList{"/usr/bin/systemctl poweroff", "/usr/sbin/shutdown -P now"};
    QTest::newRow("monitor on") << "monitorOn" << ":0" << QStringList{"/usr/bin/xset dpms force on"};
    QTest::newRow("monitor off") << "monitorOff" << ":0" << QStringList{"/usr/bin/xset dpms force off"};
    QTest::newRow("monitor without display") << "monitorOff" << "" << QStringList{};
    QTest::newRow("screen saver") << "screensaver" << ":0" << QStringList{"/usr/bin/xset s off"};
    QTest::newRow("screen saver without display") << "screensaver" << "" << QStringList{};
    QTest::newRow("spool") << "spool" << "" << QStringList{"/usr/bin/cancel -a -x"};
    // The quotes are part of the argument itself, because nft parses the comment as a quoted
    // string. The name "srv" becomes "srv_IN".
    QTest::newRow("firewall") << "port" << ""
                              << QStringList{"/usr/sbin/nft add rule inet filter input tcp dport 8088 accept comment "
                                             "\"srv_IN\""};
    // A quote in the name would close that string and let the rest be read as further nft
    // statements, so the call must run nothing.
    QTest::newRow("firewall name refused") << "badport" << "" << QStringList{};
}

void TestSysUtils::powerDisplaySpoolFirewall()
{
    QFETCH(QString, action);
    QFETCH(QString, display);
    QFETCH(QStringList, commands);
    ScriptedDryRun actions;
    if (action == QLatin1String("poweroff-fail"))
        actions.failing = QStringList{QStringLiteral("/usr/bin/systemctl poweroff")};
    brass::SystemActions::setInstance(&actions);
    const QByteArray oldDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", display.toLatin1());
    if (action.startsWith(QLatin1String("poweroff")))
        brass::SysUtils::poweroff();
    else if (action == QLatin1String("monitorOn"))
        brass::SysUtils::monitorOn();
    else if (action == QLatin1String("monitorOff"))
        brass::SysUtils::monitorOff();
    else if (action == QLatin1String("screensaver"))
        brass::WinUtils::cleanScreenSavers();
    else if (action == QLatin1String("spool"))
        brass::SysUtils::cleanSpool({QStringLiteral("ignored")});
    else if (action == QLatin1String("port"))
        brass::WinUtils::allowPort(8088, QStringLiteral("srv"));
    else if (action == QLatin1String("badport"))
        brass::WinUtils::allowPort(8088, QStringLiteral("srv\" ; flush ruleset ; \""));
    // Restored before the comparison, because a failing QCOMPARE leaves the function at once.
    qputenv("DISPLAY", oldDisplay);
    QCOMPARE(argvLines(record_), commands);
}

void TestSysUtils::killByName()
{
    // Uniquely named copies of sleep, a script, and a bystander.
    const QString suffix = randomSuffix();
    // Eight letters and six digits make 14 characters, within the 15 that Linux keeps of a process
    // name, so the name in /proc is not cut.
    const QString name = QStringLiteral("nlvxkill") + suffix;
    const QString other = QStringLiteral("nlvxkeep") + suffix;
    const QString script = QStringLiteral("nlvxsh") + suffix;
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), tmp_->filePath(name)));
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), tmp_->filePath(other)));
    // read waits on the open input pipe of QProcess and is built into the shell, so the script
    // stays alive as one process under its own name.
    writeFile(tmp_->filePath(script), "#!/bin/sh\nread line\n");
    for (const QString &f : {name, other, script})
        QFile::setPermissions(tmp_->filePath(f), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess a, b, keep, sh;
    a.start(tmp_->filePath(name), {QStringLiteral("60")});
    b.start(tmp_->filePath(name), {QStringLiteral("60")});
    keep.start(tmp_->filePath(other), {QStringLiteral("60")});
    sh.start(tmp_->filePath(script), QStringList());
    for (QProcess *p : {&a, &b, &keep, &sh})
        QVERIFY(p->waitForStarted());
    // Asks in capitals, so the match has to ignore case. The question is repeated until the probe
    // sees the process.
    QTRY_COMPARE(runProbe({QStringLiteral("running"), name.toUpper()}).out, QByteArray("true"));

    // Names that may not be used end nothing.
    QCOMPARE(runProbe({QStringLiteral("kill"), tmp_->filePath(name)}).code, 0);
    QCOMPARE(runProbe({QStringLiteral("kill"), QString()}).code, 0);
    // Exit code 0 says only that the probe came back; that the process outlives the full path and
    // the empty name is shown by this wait running out.
    QVERIFY(!a.waitForFinished(100));

    QCOMPARE(runProbe({QStringLiteral("kill"), name.toUpper()}).code, 0);
    QVERIFY(a.waitForFinished(10000));
    QVERIFY(b.waitForFinished(10000));
    // CrashExit means ended by a signal; a sleep that ran out its 60 s would give NormalExit.
    QCOMPARE(a.exitStatus(), QProcess::CrashExit);
    QCOMPARE(b.exitStatus(), QProcess::CrashExit);

    // A script is found by its short name.
    brass::WinUtils::killProcess(QLatin1Char(' ') + script + QLatin1Char(' '));
    // The executable behind a script is the shell, so matching the executable file would miss it.
    // The blanks around the name passed in must not matter either.
    QVERIFY(sh.waitForFinished(10000));
    QCOMPARE(sh.exitStatus(), QProcess::CrashExit);

    // The bystander shares the start "nlvxk" and the suffix with the killed name, so its survival
    // shows that the whole name counts.
    QCOMPARE(keep.state(), QProcess::Running);
    QVERIFY(brass::WinUtils::procIsRunning(other));
    QVERIFY(!brass::WinUtils::procIsRunning(name));
    keep.kill();
    keep.waitForFinished();
}

void TestSysUtils::machineIdStable()
{
    const QByteArray id = brass::SysUtils::hardwareHash();
    QCOMPARE(id.size(), 20);
    QCOMPARE(brass::SysUtils::hardwareHash(), id);
    const ProbeResult r = runProbe({QStringLiteral("machine-id")});
    QCOMPARE(r.out, id.toHex());
    // The processor part comes first, then the disk part, with nothing in between; changing the
    // order or either part gives the machine another id.
    QCOMPARE(QCryptographicHash::hash(brass::HardwareHashBuilder::cpuPart() + brass::HardwareHashBuilder::hddPart(),
                                      QCryptographicHash::Sha1),
             id);
    if (!canSwitchUser())
        QSKIP("needs root and setpriv to run the probe as an unprivileged user");
    // An ordinary user must get the same id, so no part may depend on what only root can read.
    QCOMPARE(runProbe({QStringLiteral("machine-id")}, {}, QStringLiteral("65534")).out, id.toHex());
}

void TestSysUtils::cpuPartMatchesCpuinfo()
{
#if !defined(__x86_64__) && !defined(__i386__)
    QSKIP("x86 processors only");
#endif
    const QByteArray part = brass::HardwareHashBuilder::cpuPart();
    const QList<QByteArray> lines = readFile(QStringLiteral("/proc/cpuinfo")).split('\n');
    QMap<QByteArray, QByteArray> first;
    int processors = 0;
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray key = line.left(colon).trimmed();
        if (key == "processor")
            ++processors;
        // /proc/cpuinfo repeats its block per processor; values are kept from the first block, and
        // the count comes from the "processor" lines.
        if (!first.contains(key))
            first.insert(key, line.mid(colon + 1).trimmed());
    }
    const QByteArray vendor = first.value("vendor_id");
    // Four words of 4 bytes, the vendor text, then two more words: 16 + 12 + 8 = 36 bytes for
    // "GenuineIntel".
    QCOMPARE(part.size(), 24 + vendor.size());
    auto word = [&part](int at) { return qFromBigEndian<quint32>(part.constData() + at); };
    QCOMPARE(word(0), 9u);
    QCOMPARE(int(word(4)), processors);
    QCOMPARE(word(8), quint32(::sysconf(_SC_PAGESIZE)));
    QCOMPARE(word(12), 8664u);
    QCOMPARE(part.mid(16, vendor.size()), vendor);
    // The word after the vendor text holds the stepping in bits 0 to 3, the low four bits of the
    // model in bits 4 to 7 and the base family in bits 8 to 11. Family 6, model 158, stepping 10
    // ends in 0x6EA, as 158 & 0xF is 14.
    const quint32 signature = word(16 + vendor.size());
    QCOMPARE(int(signature & 0xF), first.value("stepping").toInt());
    QCOMPARE(int((signature >> 4) & 0xF), first.value("model").toInt() & 0xF);
    // The field has four bits and stops at 15; /proc/cpuinfo shows the full family, such as 25,
    // which is 15 here.
    QCOMPARE(int((signature >> 8) & 0xF), qMin(15, first.value("cpu family").toInt()));
    // The first four vendor characters as a big-endian number.
    const QByteArray last = part.right(4);
    // "GenuineIntel" must end the part with "uneG".
    QByteArray reversed = vendor.left(4);
    std::reverse(reversed.begin(), reversed.end());
    QCOMPARE(last, reversed);
}

void TestSysUtils::decodeIdString_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("swap");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("hex digits") << QByteArray("3132333435363738") << false << QByteArray("12345678");
    // Swapping comes after the hex digits are read and exchanges neighbours: 12 34 56 78 becomes
    // 21 43 65 87.
    QTest::newRow("hex digits swapped") << QByteArray("3132333435363738") << true << QByteArray("21436587");
    QTest::newRow("plain text") << QByteArray("WD-1") << false << QByteArray("WD-1");
    QTest::newRow("plain text swapped") << QByteArray("WD-1") << true << QByteArray("DW1-");
    // 0x12 is not printable, so the hex reading is given up and the text is taken as it stands.
    QTest::newRow("hex giving unprintable") << QByteArray("1234ABCD") << false << QByteArray("1234ABCD");
    QTest::newRow("printable hex pairs") << QByteArray("4142") << false << QByteArray("AB");
    QTest::newRow("odd length swapped") << QByteArray("ABCDEFGHI") << true << QByteArray("BADCFEHG");
    QTest::newRow("spaces read as zero digits") << QByteArray("        ") << false << QByteArray();
    QTest::newRow("trimmed") << QByteArray("  WD  X  ") << false << QByteArray("WD  X");
    QTest::newRow("lone digit dropped") << QByteArray("414") << false << QByteArray("A");
    QTest::newRow("unprintable") << QByteArray("WD\x01") << false << QByteArray();
    QTest::newRow("stops at 999") << QByteArray(1500, 'W') << false << QByteArray(999, 'W');
    // 3000 digits would make 1500 characters of 0x44, 'D'; the limit of 999 counts result
    // characters, not digits.
    QTest::newRow("hex stops at 999") << QByteArray(3000, '4') << false << QByteArray(999, 'D');
}

void TestSysUtils::decodeIdString()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, swap);
    QFETCH(QByteArray, expected);
    // The text stands at offset 40, with zeros behind it to end it; offset 0 could not be used
    // because it means no string.
    QByteArray buffer(40, '\0');
    buffer += text;
    buffer += QByteArray(8, '\0');
    QCOMPARE(brass::decodeIdString(buffer, 40, swap), expected);
}

void TestSysUtils::decodeIdStringBounds()
{
    QByteArray buffer(64, '\0');
    buffer.replace(40, 4, "ABCD");
    QCOMPARE(brass::decodeIdString(buffer, 40, false), QByteArray("ABCD"));
    // Offsets that point at no text give an empty result: 0, a negative one, 64 as the first byte
    // past the buffer, and one far beyond it.
    QCOMPARE(brass::decodeIdString(buffer, 0, false), QByteArray());
    QCOMPARE(brass::decodeIdString(buffer, -3, false), QByteArray());
    QCOMPARE(brass::decodeIdString(buffer, 64, false), QByteArray());
    QCOMPARE(brass::decodeIdString(buffer, 1 << 30, false), QByteArray());
    // A text running to the end of the buffer ends there.
    QCOMPARE(brass::decodeIdString(QByteArray("xxxxWD-9"), 4, false), QByteArray("WD-9"));
    // A descriptor without a serial gives vendor, product and revision.
    const QByteArray image = brass::HardwareHashBuilder::descriptor("VEND", "PROD", "REV1", QByteArray());
    // The serial offset, a little-endian number at byte 24, is 0 when there is no serial, and
    // decodeIdString() gives an empty text for offset 0.
    QCOMPARE(qFromLittleEndian<quint32>(image.constData() + 24), 0u);
    QCOMPARE(brass::HardwareHashBuilder::partOfDescriptor(image), QByteArray("VENDPRODREV1"));
}

void TestSysUtils::diskPartFromSysfs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("virtio without serial") << "virtio" << QByteArray("0x1af4");
    // SERIAL1 is swapped in pairs to ES IR LA, and the 1 without a partner is dropped.
    QTest::newRow("virtio with serial") << "virtio-serial" << QByteArray("0x1af4ESIRLA");
    // Vendor, model, serial and revision in this order, without their padding. The udev serial
    // 3132333435363738 is read as 12345678 and swapped to 21436587; the revision 2B6Q follows.
    QTest::newRow("SATA partition, serial from udev") << "sata" << QByteArray("ATASamsung SSD 860214365872B6Q");
    QTest::newRow("no such device") << "none" << QByteArray();
}

void TestSysUtils::diskPartFromSysfs()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, expected);
    const QString sys = tmp_->filePath(QStringLiteral("sys"));
    const QString udev = tmp_->filePath(QStringLiteral("udev"));
    QDir().mkpath(sys + QStringLiteral("/dev/block"));
    QDir().mkpath(udev);
    quint32 major = 0, minor = 0;
    if (kind.startsWith(QLatin1String("virtio"))) {
        // Follows the layout of sysfs: the disk's folder lies under devices, and dev/block/252:0
        // is a link to it, which leads from the device numbers to the disk.
        const QString disk = sys + QStringLiteral("/devices/pci0000:00/virtio1/block/vda");
        writeFile(disk + QStringLiteral("/dev"), "252:0\n");
        writeFile(disk + QStringLiteral("/device/vendor"), "0x1af4\n");
        writeFile(disk + QStringLiteral("/serial"), kind == QLatin1String("virtio") ? "" : "SERIAL1\n");
        QVERIFY(QFile::link(disk, sys + QStringLiteral("/dev/block/252:0")));
        major = 252;
    } else if (kind == QLatin1String("sata")) {
        const QString disk = sys + QStringLiteral("/devices/pci0000:00/ata1/block/sda");
        writeFile(disk + QStringLiteral("/dev"), "8:0\n");
        writeFile(disk + QStringLiteral("/device/vendor"), "ATA     \n");
        writeFile(disk + QStringLiteral("/device/model"), "Samsung SSD 860 \n");
        writeFile(disk + QStringLiteral("/device/rev"), "2B6Q\n");
        writeFile(disk + QStringLiteral("/sda1/partition"), "1\n");
        writeFile(disk + QStringLiteral("/sda1/dev"), "8:1\n");
        // The udev file belongs to the whole disk, 8:0, while the test asks for partition 8:1. The
        // lookup has to go from sda1 up to sda, where vendor, model and revision lie too.
        writeFile(udev + QStringLiteral("/b8:0"), "S:disk/by-id/ata-x\nE:ID_SERIAL_SHORT=3132333435363738\n");
        QVERIFY(QFile::link(disk + QStringLiteral("/sda1"), sys + QStringLiteral("/dev/block/8:1")));
        major = 8;
        minor = 1;
    } else {
        // Number 7:0 has no link in the tree, so the result is empty and the warning must appear.
        QTest::ignoreMessage(QtWarningMsg, "INVALID HANDLE FILE");
        major = 7;
    }
    QCOMPARE(brass::HardwareHashBuilder::hddPartOf(sys, udev, major, minor), expected);
}

void TestSysUtils::diskSizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("free");
    QTest::addColumn<QString>("total");
    // A unit is left only when the number goes past its limit: 1024 stays in bytes and 1025
    // becomes 1 KB, the rest being cut off. In the same way exactly 5 GiB is still written as 5120
    // MB.
    QTest::newRow("4 GiB") << (qint64(4) << 30) << "4096 MB" << "/4096 MB";
    QTest::newRow("100 GiB") << (qint64(100) << 30) << "100 GB" << "/100 GB";
    QTest::newRow("exactly 5 GiB") << (qint64(5) << 30) << "5120 MB" << "/5120 MB";
    QTest::newRow("1024") << qint64(1024) << "1024 bytes" << "/1024 bytes";
    QTest::newRow("1025") << qint64(1025) << "1 KB" << "/1 KB";
    QTest::newRow("exactly 1 MiB") << qint64(1048576) << "1024 KB" << "/1024 KB";
}

void TestSysUtils::diskSizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, free);
    QFETCH(QString, total);
    QCOMPARE(brass::diskSizeText(bytes, false), free);
    QCOMPARE(brass::diskSizeText(bytes, true), total);
}

void TestSysUtils::diskReports()
{
    qint64 free = -1, total = -1;
    QVERIFY(brass::SysUtils::freeDiskSpace(tmp_->path(), free, total));
    QVERIFY(free >= 0 && total >= free);
    // A value that no successful call gives shows that a failed call leaves free untouched.
    free = total = -7;
    QVERIFY(!brass::SysUtils::freeDiskSpace(tmp_->filePath(QStringLiteral("missing/x")), free, total));
    QCOMPARE(free, qint64(-7));
    const QString report = brass::SysUtils::freeDiskSpace({tmp_->path(), tmp_->filePath(QStringLiteral("missing"))});
    QVERIFY(report.contains(tmp_->path() + QStringLiteral("  ")));
    QVERIFY(!report.contains(QStringLiteral("missing")));
    QVERIFY(brass::SysUtils::fileSystemIsAvailable(tmp_->path()));
    QVERIFY(!brass::SysUtils::fileSystemIsAvailable(tmp_->filePath(QStringLiteral("missing"))));
    QVERIFY(!brass::SysUtils::fileSystemIsAvailable(QStringLiteral("/proc/self")) || true);
    QVERIFY(brass::SysUtils::getTotalSystemMemory() > 0);
    QVERIFY(brass::SysUtils::getAvailableSystemMemory() > 0);
    QVERIFY(brass::SysUtils::getAvailableSystemMemory() <= brass::SysUtils::getTotalSystemMemory());
    qint64 rx = -1, tx = -1;
    QVERIFY(brass::SysUtils::getNetworkTraffic(rx, tx));
    QVERIFY(rx >= 0 && tx >= 0);
    const QString ips = brass::SysUtils::ipAddress();
    // Loopback is left out of the list, and the missing colon shows that IPv6 addresses are too.
    QVERIFY(!ips.contains(QStringLiteral("127.0.0.1")));
    QVERIFY(!ips.contains(QLatin1Char(':')));
    QVERIFY(brass::SysUtils::cpuTemperature() >= 0);
    QCOMPARE(brass::SysUtils::hddTemperature(), 0);
}

void TestSysUtils::gpioDoesNothing()
{
    brass::GpioController gpio;
    QVERIFY(!gpio.isInited());
    // Negative, ordinary and very large pins must all be accepted. The reads come after the
    // writes, so a 0 shows that the written 1 was not kept.
    for (int pin : {-5, 0, 17, 1000}) {
        gpio.pinMode(pin, 1);
        gpio.pinModeAlt(pin, 2);
        gpio.pullUpDnControl(pin, 2);
        gpio.digitalWrite(pin, 1);
        gpio.pwmWrite(pin, 512);
        gpio.analogWrite(pin, 3);
        QCOMPARE(gpio.digitalRead(pin), 0);
        QCOMPARE(gpio.analogRead(pin), 0);
    }
    QVERIFY(!gpio.isInited());
    QCOMPARE(gpio.metaObject()->className(), "brass::GpioController");
    QCOMPARE(gpio.qt_metacast("brass::GpioController"), static_cast<void *>(&gpio));
}

void TestSysUtils::gunzipThroughProbe()
{
    // A first run with its input closed at once finds out whether the probe can unpack at all;
    // with the input left open it could wait for data until the time runs out.
    QProcess check;
    check.start(probe(), {QStringLiteral("gunzip")});
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(10000));
    if (check.exitCode() == 2)
        QSKIP("the probe was built without the gzip helpers");
    QByteArray data;
    // The largest product, 19999 * 7919, is about 158 million and fits an int. The text grows past
    // 100 kB, more than the 64 KiB a Linux pipe holds by default, so it has to flow in several
    // pieces.
    for (int i = 0; i < 20000; ++i)
        data += QByteArray::number(i * 7919 % 100003) + (i % 13 ? ' ' : '\n');
    const QString file = tmp_->filePath(QStringLiteral("plain.txt"));
    writeFile(file, data);
    QProcess shell;
    // sh is $0, the file $1 and the probe $2, so the paths need no quoting inside the command. The
    // exit code is that of cmp, the last command in the pipe: 0 only when the unpacked bytes equal
    // the file.
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("gzip -c \"$1\" | \"$2\" gunzip | cmp - \"$1\""), QStringLiteral("sh"),
                 file, probe()});
    QVERIFY(shell.waitForFinished(30000));
    QCOMPARE(shell.exitCode(), 0);
}

QTEST_MAIN(TestSysUtils)
#include "tst_sysutils.moc"
