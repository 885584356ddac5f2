/*
 * Checks that page file settings, the login shell pair, work folder permissions, link resolution
 * and startup folders behave as expected, without touching the real machine. Before each case
 * init() creates a temporary folder and points the environment variables for machine data, user
 * configuration and recorded commands into it, and cleanup() removes it again. The cases then
 * prepare registry values or files, call WinUtils, and read the outcome back by separate means:
 * SpecWinRegWrapper for the registry, lstat for modes and the command record for anything that
 * would have been run.
 */
#include "confighelper/initconfig.h"
#include "registry/winregwrapper.h"
#include "sys/systemactions.h"
#include "sys/winutils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using brass::WinUtils;
using brass::swrw::SpecWinRegWrapper;

namespace {

const QString Winlogon = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
const QString MemoryKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management");

// Returns a marker for an absent value, so that a test can tell "never written" from "written as
// an empty text".
QString winlogon(const QString &name)
{
    SpecWinRegWrapper store(Winlogon);
    QVariant value;
    return store.get(name, value) ? value.toString() : QStringLiteral("<missing>");
}

// Writes both values directly, past WinUtils, which lets a test set up a pair that does not match.
void setWinlogon(const QString &shell, const QString &userInit)
{
    SpecWinRegWrapper store(Winlogon);
    store.set(QStringLiteral("Shell"), shell);
    store.set(QStringLiteral("Userinit"), userInit);
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// permission bits together with set-id and sticky bits. A failed call gives 0, which no expected
// mode in these tests equals.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The mode is set by chmod after the file exists, because the process umask trims the mode of a
// new file: with a umask of 022 a wanted 0666 would end up as 0644. The helper has to return void,
// since the QVERIFY and QCOMPARE macros leave it with a bare return on failure, and the calling
// test then carries on.
void makeFile(const QString &path, mode_t mode)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Missing parent folders are created too, but only the last folder gets the mode. A test that
// cares about the parents must set them itself.
void makeDir(const QString &path, mode_t mode)
{
    QVERIFY(QDir().mkpath(path));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Turns the dry-run record into plain command lines. Each line of the file is a JSON object whose
// "argv" array is joined with spaces, so ["/usr/bin/systemctl","reboot"] becomes
// "/usr/bin/systemctl reboot". A file that cannot be opened counts as no commands.
QStringList recordedCommands(const QString &file)
{
    QStringList result;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonArray argv = QJsonDocument::fromJson(line).object().value(QStringLiteral("argv")).toArray();
        QStringList parts;
        for (const QJsonValue &v : argv)
            parts.append(v.toString());
        // The piece after the last newline is empty and parses to no arguments, so it is skipped
        // here and does not add an empty command.
        if (!parts.isEmpty())
            result.append(parts.join(QLatin1Char(' ')));
    }
    return result;
}

} // namespace

class TestWinUtils : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pageFileList_data();
    void pageFileList();
    void setPageFilesRestartsOnlyOnChange();
    void customShellRoundTrip();
    void halfSetShellRepaired_data();
    void halfSetShellRepaired();
    void permissionWalk();
    void resolveLinks();
    void folderAndCacheMembers();

private:
    // Owned from init() to cleanup(); a fresh folder for each run keeps registry values and files
    // of one case out of the next.
    QTemporaryDir *tmp_ = nullptr;
    QString record_;
};

void TestWinUtils::init()
{
    tmp_ = new QTemporaryDir;
    QVERIFY(tmp_->isValid());
    qputenv("ALLUSERSPROFILE", QFile::encodeName(tmp_->filePath(QStringLiteral("machine"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_->filePath(QStringLiteral("user"))));
    record_ = tmp_->filePath(QStringLiteral("actions.jsonl"));
    // setPageFiles() asks for a reboot, and this variable sends that request to the record file,
    // where the tests look for it.
    qputenv("NALVEX_DRY_RUN", QFile::encodeName(record_));
}

void TestWinUtils::cleanup()
{
    // The variable is set to another value, not removed, so it stays set between cases and no
    // longer names a file in the folder about to be deleted.
    qputenv("NALVEX_DRY_RUN", "1");
    delete tmp_;
    tmp_ = nullptr;
}

void TestWinUtils::pageFileList_data()
{
    QTest::addColumn<QStringList>("current");
    QTest::addColumn<QStringList>("result");
    QTest::addColumn<bool>("changed");
    const QStringList drives{"C:/", "D:/"};
    // "0 0" in place of the two sizes means the system manages the file, so 1024 and 2048 are
    // replaced and the path stays.
    QTest::newRow("custom size") << QStringList{"C:\\pagefile.sys 1024 2048"} << QStringList{"C:\\pagefile.sys 0 0"}
                                 << true;
    // One system-managed entry on any drive is enough: the list comes back untouched, including
    // the custom sizes on C.
    QTest::newRow("system-managed anywhere") << QStringList{"C:\\pagefile.sys 1024 2048", "D:\\pagefile.sys 0 0"}
                                             << QStringList{"C:\\pagefile.sys 1024 2048", "D:\\pagefile.sys 0 0"}
                                             << false;
    // The "?" names no particular drive, so the entry is replaced by one for each drive passed in,
    // the same result as for an empty list.
    QTest::newRow("question-mark drive") << QStringList{"?:\\pagefile.sys"}
                                         << QStringList{"C:\\pagefile.sys 0 0", "D:\\pagefile.sys 0 0"} << true;
    QTest::newRow("empty") << QStringList{} << QStringList{"C:\\pagefile.sys 0 0", "D:\\pagefile.sys 0 0"} << true;
    // Entries are rewritten one by one and not merged by drive. "c:/other.sys 5 6" keeps its small
    // drive letter but gets the standard file name, which leaves two entries for C.
    QTest::newRow("two on C, one on D")
        << QStringList{"C:\\pagefile.sys 100 200", "c:/other.sys 5 6", "D:\\pagefile.sys 300 400"}
        << QStringList{"C:\\pagefile.sys 0 0", "c:\\pagefile.sys 0 0", "D:\\pagefile.sys 0 0"} << true;
}

void TestWinUtils::pageFileList()
{
    QFETCH(QStringList, current);
    QFETCH(QStringList, result);
    QFETCH(bool, changed);
    // Starts as the opposite of the expected value, so the test also fails if the function never
    // writes the flag.
    bool wasChanged = !changed;
    QCOMPARE(WinUtils::systemManagedPageFiles(current, {"C:/", "D:/"}, &wasChanged), result);
    QCOMPARE(wasChanged, changed);
}

void TestWinUtils::setPageFilesRestartsOnlyOnChange()
{
    {
        SpecWinRegWrapper store(MemoryKey);
        store.set(QStringLiteral("PagingFiles"), QStringList{"C:\\pagefile.sys 1024 2048"});
        // Sits in the same key as a bystander, to show at the end that setPageFiles() leaves other
        // values alone.
        store.set(QStringLiteral("EnableLUA"), 1);
    }
    WinUtils::setPageFiles();
    SpecWinRegWrapper store(MemoryKey);
    QVariant value;
    QVERIFY(store.get(QStringLiteral("PagingFiles"), value));
    QCOMPARE(value.toStringList(), QStringList{"C:\\pagefile.sys 0 0"});
    QCOMPARE(recordedCommands(record_), QStringList{"/usr/bin/systemctl reboot"});
    // Already system-managed: nothing to write, no restart.
    WinUtils::setPageFiles();
    // The record gathers the commands of both calls, so a second restart request would raise the
    // count to 2.
    QCOMPARE(recordedCommands(record_).size(), 1);
    // User account control is never touched.
    QVERIFY(store.get(QStringLiteral("EnableLUA"), value));
    QCOMPARE(value, QVariant(1));
}

void TestWinUtils::customShellRoundTrip()
{
    const QString program = tmp_->filePath(QStringLiteral("kiosk/app"));
    makeFile(program, 0700);
    // A program that does not exist is refused before anything is written. The store is still
    // fresh, so the Shell value must be absent, not reset to some default.
    WinUtils::setCustomShell(tmp_->filePath(QStringLiteral("kiosk/missing")), false);
    QCOMPARE(winlogon(QStringLiteral("Shell")), QStringLiteral("<missing>"));
    WinUtils::setCustomShell(program, false);
    QCOMPARE(WinUtils::getShell(), program);
    // The two values name the same program, but Userinit carries a trailing comma and Shell does
    // not. Code that compares or writes the pair must keep that difference.
    QCOMPARE(WinUtils::getUserInit(), program + QLatin1Char(','));
    QVERIFY(WinUtils::shellIsCustomShell(program));
    WinUtils::setSystemShell(false);
    QCOMPARE(WinUtils::getShell(), QStringLiteral("Explorer.exe"));
    QCOMPARE(WinUtils::getUserInit(), QStringLiteral("C:\\Windows\\system32\\userinit.exe,"));
    QVERIFY(!WinUtils::shellIsCustomShell(program));
}

void TestWinUtils::halfSetShellRepaired_data()
{
    QTest::addColumn<bool>("shellNamesProgram");
    QTest::newRow("shell only: program made the shell again") << true;
    QTest::newRow("user-init only: system shell restored") << false;
}

// shellIsCustomShell() is more than a query: when just one of the two values names the program, it
// also brings the pair into line. Shell decides the direction. If it names the program, Userinit
// is made to follow; otherwise both go back to the system values.
void TestWinUtils::halfSetShellRepaired()
{
    QFETCH(bool, shellNamesProgram);
    const QString program = tmp_->filePath(QStringLiteral("kiosk/App"));
    makeFile(program, 0700);
    if (shellNamesProgram)
        setWinlogon(program, QStringLiteral("C:\\Windows\\system32\\userinit.exe,"));
    else
        setWinlogon(QStringLiteral("Explorer.exe"), program + QLatin1Char(','));
    // The first call reports the state it found, so it is false in both rows even though the
    // values are repaired by the time it returns. Only the call after the repair can give true.
    QVERIFY(!WinUtils::shellIsCustomShell(program));
    if (shellNamesProgram) {
        QCOMPARE(winlogon(QStringLiteral("Shell")), program);
        QCOMPARE(winlogon(QStringLiteral("Userinit")), program + QLatin1Char(','));
        QVERIFY(WinUtils::shellIsCustomShell(program));
    } else {
        QCOMPARE(winlogon(QStringLiteral("Shell")), QStringLiteral("Explorer.exe"));
        QCOMPARE(winlogon(QStringLiteral("Userinit")), QStringLiteral("C:\\Windows\\system32\\userinit.exe,"));
        QVERIFY(!WinUtils::shellIsCustomShell(program));
    }
}

// The walk takes write permission from group and others and leaves the rest: 0777 becomes 0755 and
// 0666 becomes 0644, while 0710, 0750 and 0640 have nothing to lose and stay as they are.
void TestWinUtils::permissionWalk()
{
    const QString root = tmp_->filePath(QStringLiteral("work"));
    const QString outside = tmp_->filePath(QStringLiteral("outside.txt"));
    makeDir(root, 0710);
    makeDir(root + QStringLiteral("/logs"), 0750);
    // makeDir() opens up only "deepest", so the two folders above it are set by hand afterwards.
    makeDir(root + QStringLiteral("/open/deeper/deepest"), 0777);
    ::chmod(QFile::encodeName(root + QStringLiteral("/open")).constData(), 0777);
    ::chmod(QFile::encodeName(root + QStringLiteral("/open/deeper")).constData(), 0777);
    makeFile(root + QStringLiteral("/logs/today.log"), 0640);
    makeFile(root + QStringLiteral("/open/deeper/deepest/data.db"), 0666);
    makeFile(root + QStringLiteral("/open/run.sh"), 0777);
    makeFile(outside, 0666);
    makeDir(tmp_->filePath(QStringLiteral("outdir")), 0777);
    // Both links sit inside the walked tree and lead out of it. If the walk followed them, the
    // outer file would drop to 0644 and the outer folder to 0755.
    QVERIFY(QFile::link(outside, root + QStringLiteral("/open/link-to-file")));
    QVERIFY(QFile::link(tmp_->filePath(QStringLiteral("outdir")), root + QStringLiteral("/open/link-to-dir")));

    // Through the configuration, as callers use it.
    const QString conf = tmp_->filePath(QStringLiteral("prog.conf"));
    {
        // The file object ends with this block, which writes out its buffer before InitConfig
        // reads the path.
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[INIT]\nworkDir=" + QFile::encodeName(root) + "\n");
    }
    brass::InitConfig config(conf, false);
    // Stops the test here if the folder was not read correctly, so that the walk is not started on
    // some other path.
    QCOMPARE(config.workDir(), root);
    WinUtils::changeWorkDirPermissions(config);

    const QList<QPair<QString, mode_t>> expected{
        {root, 0710},
        {root + QStringLiteral("/logs"), 0750},
        {root + QStringLiteral("/logs/today.log"), 0640},
        {root + QStringLiteral("/open"), 0755},
        {root + QStringLiteral("/open/deeper/deepest"), 0755},
        {root + QStringLiteral("/open/deeper/deepest/data.db"), 0644},
        {root + QStringLiteral("/open/run.sh"), 0755},
        {outside, 0666},
        {tmp_->filePath(QStringLiteral("outdir")), 0777},
    };
    // The mode is printed in base 8, so a failure message shows 755 and not 493.
    for (const auto &item : expected)
        QVERIFY2(modeOf(item.first) == item.second,
                 qPrintable(QStringLiteral("%1: %2").arg(item.first).arg(modeOf(item.first), 0, 8)));
}

void TestWinUtils::resolveLinks()
{
    // The outputs start with known letters because a failed call must leave all three alone;
    // joined, they still have to read "tad".
    QString target = QStringLiteral("t"), args = QStringLiteral("a"), dir = QStringLiteral("d");
    QVERIFY(!WinUtils::resolveSymLink(tmp_->filePath(QStringLiteral("missing.desktop")), target, args, dir));
    QCOMPARE(target + args + dir, QStringLiteral("tad"));

    const QString program = tmp_->filePath(QStringLiteral("bin/tool"));
    makeFile(program, 0700);
    QVERIFY(QFile::link(program, tmp_->filePath(QStringLiteral("tool-link"))));
    QVERIFY(WinUtils::resolveSymLink(tmp_->filePath(QStringLiteral("tool-link")), target, args, dir));
    QCOMPARE(target, program);
    // A plain link has no arguments, so the "a" left from above must be cleared and not kept.
    QCOMPARE(args, QString());

    const QString desktop = tmp_->filePath(QStringLiteral("kiosk.desktop"));
    {
        QFile f(desktop);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The first group holds a decoy Exec line that must be ignored. From the right one the
        // quotes around the program go away, those around "two words" stay as part of the
        // arguments, and the %U placeholder is dropped.
        f.write("[Desktop Action x]\nExec=/bin/wrong\n[Desktop Entry]\nType=Application\n"
                "Exec=\"/opt/my app/run\" --full \"two words\" %U\nPath=/opt/my app\n");
    }
    QVERIFY(WinUtils::resolveSymLink(desktop, target, args, dir));
    QCOMPARE(target, QStringLiteral("/opt/my app/run"));
    QCOMPARE(args, QStringLiteral("--full \"two words\""));
    QCOMPARE(dir, QStringLiteral("/opt/my app"));
}

void TestWinUtils::folderAndCacheMembers()
{
    QCOMPARE(WinUtils::startupFolder(), tmp_->filePath(QStringLiteral("user/autostart")));
    // With several folders in the list the first one wins, and without the variable the answer
    // falls back to /etc/xdg.
    qputenv("XDG_CONFIG_DIRS", "/etc/xdg-test:/etc/xdg");
    QCOMPARE(WinUtils::allUsersStartupFolder(), QStringLiteral("/etc/xdg-test/autostart"));
    qunsetenv("XDG_CONFIG_DIRS");
    QCOMPARE(WinUtils::allUsersStartupFolder(), QStringLiteral("/etc/xdg/autostart"));

    // The expected message has to be announced before the call that prints it. Qt Test fails the
    // case if it does not come, so this line also checks that the system version is logged as two
    // numbers.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^OS: \\d+\\.\\d+$")));
    QVERIFY(WinUtils::osIsMoreThenWinXp());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ERROR")));
    QVERIFY(!WinUtils::setDiskCachePolicy(true));
    WinUtils::setDirtyFlag();
    // Covers the calls above as well: neither the refused cache policy nor the dirty flag may
    // leave a command in the record.
    QVERIFY(recordedCommands(record_).isEmpty());
}

QTEST_MAIN(TestWinUtils)
#include "tst_winutils.moc"
