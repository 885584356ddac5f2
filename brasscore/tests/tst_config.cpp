/*
 * Tests the reading and writing of INI configuration files, the work folders derived from them,
 * and the modes given to created folders and files. A configuration test puts a file into a
 * temporary folder, builds a helper on it, and compares the values, the files on disk or the
 * warnings. ALLUSERSPROFILE points into that folder, so default work folders land there. The
 * variable, the work folder word, the organisation name and the current folder belong to the whole
 * process, so a change to one reaches the tests that follow.
 */
#include "confighelper/dircreator.h"
#include "confighelper/initconfig.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using brass::DirCreator;
using brass::FileConfigHelper;
using brass::InitConfig;

namespace {

// The four hex digits stand for owner, current user, group and others, each adding 4 for read, 2
// for write and 1 for execute. So 0x7750 gives the owner, here also the current user, full access,
// lets the group read and enter, and gives others nothing.
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFileInfo(path).permissions() & QFileDevice::Permissions(0x7777);
}

// QVERIFY returns from the function it stands in, so a failed open is recorded but ends only this
// helper, not the calling test. The file closes on return, so the caller can read the content at
// once.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the rows for
// the slot of the same name, which then runs once per row.
class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void newFileHoldsOnlyCreationStamp();
    void existingFileGetsNoStamp();
    void defaultsWhenKeysAbsent();
    void badFileGivesDefaultsAndWarning_data();
    void badFileGivesDefaultsAndWarning();
    void switchesReadAsIntegers_data();
    void switchesReadAsIntegers();
    void workFolderWord_data();
    void workFolderWord();
    void writtenFoldersRefusedBeforeAnythingIsMade_data();
    void writtenFoldersRefusedBeforeAnythingIsMade();
    void foldersCreatedWithoutOpenAccess();
    void newConfigurationKeepsWorkRootPassable();
    void valuesSyncedBetweenHelpers();
    void checkAndCreate();
    void effectivePermissions_data();
    void effectivePermissions();
    void changeDirPermissionsRecursive();

private:
    QTemporaryDir tmp_;
};

void TestConfig::initTestCase()
{
    QVERIFY(tmp_.isValid());
    // The default work root is computed from this variable and the word set next, so it has to be
    // in place before a test builds an InitConfig.
    qputenv("ALLUSERSPROFILE", tmp_.path().toLocal8Bit());
    InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
}

void TestConfig::init()
{
    // Runs before each test and each data row: workFolderWord() leaves its own word set, and the
    // tests after it expect nalvex.
    InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
}

void TestConfig::newFileHoldsOnlyCreationStamp()
{
    const QString path = tmp_.filePath(QStringLiteral("new/sub/.config/prog.conf"));
    {
        // The folders above the file do not exist yet, so the constructor has to make them. The
        // scope ends before the raw read, so whatever the destructor writes is seen too.
        InitConfig config(path, true);
        QVERIFY(config.isValid());
        QCOMPARE(config.settingsFileName(), path);
        QCOMPARE(config.settingsPath(), QFileInfo(path).absolutePath());
    }
    QVERIFY(QFile::exists(path));
    QSettings raw(path, QSettings::IniFormat);
    // A default written back for another setting would show up here as a second key.
    QCOMPARE(raw.allKeys(), QStringList{QStringLiteral("INIT/initDt")});
    {
        // Later writes replace the file but keep it private.
        InitConfig config(path, false);
        config.setlocale(QLocale(QStringLiteral("ru_RU")));
    }
    const QDateTime stamp = QDateTime::fromString(raw.value(QStringLiteral("INIT/initDt")).toString(), Qt::RFC2822Date);
    QVERIFY(stamp.isValid());
    // A configuration may hold credentials: nobody else reads it.
    QCOMPARE(modeOf(path) & QFileDevice::Permissions(0x0077), QFileDevice::Permissions());
}

void TestConfig::existingFileGetsNoStamp()
{
    const QString path = tmp_.filePath(QStringLiteral("existing.conf"));
    writeFile(path, "[LOGS]\nkeepLogsDays=7\n");
    {
        FileConfigHelper helper(path, true);
        // The fallback is 1, so 7 can only come from the file: asking for creation did not replace
        // it.
        QCOMPARE(helper.value(QStringLiteral("LOGS"), QStringLiteral("keepLogsDays"), 1).toInt(), 7);
    }
    QSettings raw(path, QSettings::IniFormat);
    QVERIFY(!raw.contains(QStringLiteral("INIT/initDt")));
}

void TestConfig::defaultsWhenKeysAbsent()
{
    const QString path = tmp_.filePath(QStringLiteral("defaults.conf"));
    InitConfig config(path, true);
    const QString work = tmp_.path() + QStringLiteral("/nalvex");
    QCOMPARE(config.workDir(), work);
    QCOMPARE(config.loggerPath(), work + QStringLiteral("/logs"));
    QCOMPARE(config.versionsPath(), work + QStringLiteral("/versions"));
    QCOMPARE(config.runPath(), work + QStringLiteral("/run"));
    QCOMPARE(config.translationsPath(), work + QStringLiteral("/translations"));
    QCOMPARE(config.keepLogs(), 30);
    QVERIFY(config.rotateLogs());
    QVERIFY(config.keepLogsHandlers());
    QVERIFY(!config.cleanAnyOldLogs());
    QCOMPARE(config.locale().name(), QLocale::system().name());

    config.setlocale(QLocale(QStringLiteral("ru_RU")));
    QCOMPARE(config.locale().name(), QStringLiteral("ru_RU"));
    // Reading never writes a default back.
    QSettings raw(path, QSettings::IniFormat);
    QVERIFY(!raw.contains(QStringLiteral("LOGS/keepLogsDays")));
    QVERIFY(!raw.contains(QStringLiteral("INIT/workDir")));
}

void TestConfig::badFileGivesDefaultsAndWarning_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: the file is not created
    QTest::addColumn<QString>("warning");

    QTest::newRow("missing") << "missing.conf" << QByteArray() << "not found";
    QTest::newRow("malformed") << "bad.conf" << QByteArray("[LOGS\nkeepLogsDays=\"5\n\x01\x02[[[\n") << "malformed";
    QTest::newRow("no name") << "" << QByteArray() << "No configuration file";
    QTest::newRow("folder in its place") << "folder.conf" << QByteArray("<dir>") << "cannot be read";
}

void TestConfig::badFileGivesDefaultsAndWarning()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);

    const QString path = name.isEmpty() ? QString() : tmp_.filePath(name);
    // This content is a marker, not text to write: a folder takes the file's place, so the path
    // exists but cannot be read as a file.
    if (content == "<dir>")
        QVERIFY(QDir().mkpath(path));
    else if (!content.isEmpty())
        writeFile(path, content);
    // Stands before the constructor because that is what gives the warning. Qt Test fails the row
    // if the announced message never comes, so this line checks the warning as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    InitConfig config(path, false);
    QCOMPARE(config.keepLogs(), 30);
    QVERIFY(config.rotateLogs());
    QCOMPARE(config.workDir(), tmp_.path() + QStringLiteral("/nalvex"));
    QCOMPARE(config.loggerPath(), tmp_.path() + QStringLiteral("/nalvex/logs"));
    // Covers the "missing" and "no name" rows. Without a file value() does not even return the
    // fallback 5 passed to it, while keepLogs() above still gave its own default of 30.
    if (content.isEmpty()) {
        QVERIFY(!config.isValid());
        QVERIFY(!config.value(QStringLiteral("LOGS"), QStringLiteral("keepLogsDays"), 5).isValid());
        config.setValue(QStringLiteral("LOGS"), QStringLiteral("keepLogsDays"), 5); // does nothing, no crash
        if (!path.isEmpty())
            QVERIFY(!QFile::exists(path));
    }
}

void TestConfig::switchesReadAsIntegers_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("expected"); // rotateLogs and keepLogsHandlers; cleanAnyOldLogs when 0 or 1
    QTest::addColumn<int>("keep");
    QTest::newRow("1") << QByteArray("1") << true << 1;
    // As a switch 0 means off, but as a number of days it is not accepted, so keepLogsDays falls
    // back to 30.
    QTest::newRow("0") << QByteArray("0") << false << 30;
    // No switch: each takes its default (1, 1, 0), as the start's check says.
    QTest::newRow("2 is no switch") << QByteArray("2") << true << 2;
    QTest::newRow("true is no switch") << QByteArray("true") << true << 30;
}

void TestConfig::switchesReadAsIntegers()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, expected);
    QFETCH(int, keep);
    // One file per row: QSettings caches a file by name, size and time stamp.
    const QString path = tmp_.filePath(QStringLiteral("switch_%1.conf").arg(QTest::currentDataTag()));
    writeFile(path, "[LOGS]\nrotateLogs=" + stored + "\nkeepLogsHandlers=" + stored + "\ncleanAnyOldLogs=" + stored
                        + "\nkeepLogsDays=" + stored + "\n");
    InitConfig config(path, false);
    QCOMPARE(config.rotateLogs(), expected);
    QCOMPARE(config.keepLogsHandlers(), expected);
    // This switch is off by default, so 2 and true give false here, while they give true for the
    // two switches above.
    QCOMPARE(config.cleanAnyOldLogs(), stored == "1");
    QCOMPARE(config.keepLogs(), keep);
    // Each wrong value is said once by the check of the file.
    const bool isSwitch = stored == "0" || stored == "1";
    // The three switches share the stored text, so a wrong one counts three warnings, and a day
    // count that fell back to 30 adds one. Stored 1 gives 0 warnings, 0 gives 1, 2 gives 3 and
    // true gives 4.
    QCOMPARE(config.checkFile().warnings.size(), (isSwitch ? 0 : 3) + (keep == 30 ? 1 : 0));
}

void TestConfig::workFolderWord_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("organisation");
    QTest::addColumn<QString>("expected");
    // The folder name is the word in lower case; the organisation, also in lower case, is used
    // only when the word is empty.
    QTest::newRow("upper word") << "NALVEX" << "Orvenna" << "nalvex";
    QTest::newRow("no word") << "" << "Orvenna" << "orvenna";
}

void TestConfig::workFolderWord()
{
    QFETCH(QString, word);
    QFETCH(QString, organisation);
    QFETCH(QString, expected);
    const QString oldOrg = QCoreApplication::organizationName();
    QCoreApplication::setOrganizationName(organisation);
    InitConfig::setAppWorkDir(word);
    QCOMPARE(InitConfig::appWorkDir(), word);
    QCOMPARE(InitConfig::baseWorkDir(), expected);
    QCOMPARE(InitConfig::defaultWorkDir(), tmp_.path() + QLatin1Char('/') + expected);
    // Without ALLUSERSPROFILE the work folder lies in the system data folder.
    qunsetenv("ALLUSERSPROFILE");
    QCOMPARE(InitConfig::defaultWorkDir(), QStringLiteral("/var/lib/") + expected);
    qputenv("ALLUSERSPROFILE", tmp_.path().toLocal8Bit());
    QCoreApplication::setOrganizationName(oldOrg);

    // An explicit INIT/workDir (a folder made by the administrator) moves
    // every derived folder with it.
    const QString path = tmp_.filePath(QStringLiteral("workdir.conf"));
    const QString custom = tmp_.filePath(QStringLiteral("custom"));
    QVERIFY(QDir().mkpath(custom));
    writeFile(path, "[INIT]\nworkDir=" + custom.toUtf8() + "\n");
    InitConfig config(path, false);
    QCOMPARE(config.workDir(), custom);
    QCOMPARE(config.loggerPath(), custom + QStringLiteral("/logs"));
    QVERIFY(QFileInfo(custom + QStringLiteral("/versions")).isDir());
}

void TestConfig::writtenFoldersRefusedBeforeAnythingIsMade_data()
{
    QTest::addColumn<QByteArray>("key");   // [INIT] workDir or [LOGS] logsDir
    QTest::addColumn<QByteArray>("value"); // as written; @ stands for a folder that exists
    QTest::addColumn<bool>("refused");
    // Each key carries the end of its section line, a line break and the key name. With a bracket
    // in front and an equals sign behind, the first one makes the line [INIT] followed by
    // workDir=./x.
    for (const char *key : {"INIT]\nworkDir", "LOGS]\nlogsDir"}) {
        const QByteArray name = QByteArray(key).mid(QByteArray(key).indexOf('\n') + 1);
        QTest::newRow((name + ": ./x").constData()) << QByteArray(key) << QByteArray("./x") << true;
        QTest::newRow((name + ": ~/x").constData()) << QByteArray(key) << QByteArray("~/x") << true;
        QTest::newRow((name + ": x/../y").constData()) << QByteArray(key) << QByteArray("x/../y") << true;
        QTest::newRow((name + ": empty").constData()) << QByteArray(key) << QByteArray("") << true;
        QTest::newRow((name + ": whitespace").constData()) << QByteArray(key) << QByteArray("   ") << true;
        QTest::newRow((name + ": trailing slash").constData()) << QByteArray(key) << QByteArray("@/") << false;
    }
}

// A work root or logs folder written relative (taken from the folder the
// program starts in) or empty is refused, as the settings check refuses it,
// before any folder is made: none in the default work root either.
void TestConfig::writtenFoldersRefusedBeforeAnythingIsMade()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(bool, refused);
    // Each row gets a root of its own: a default work folder left by an earlier test or row would
    // spoil the check below that none was made.
    QTemporaryDir dir;
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    // Whatever fails below, the next rows start where this one did.
    const QString here = QDir::currentPath();
    // shared_ptr calls its deleter even for a null pointer, so this runs on every return,
    // including the one a failed QCOMPARE makes. It is declared after dir and so destroyed first:
    // the process leaves the folder before dir removes it.
    const std::shared_ptr<void> putBack(nullptr, [this, here](void *) {
        QDir::setCurrent(here);
        qputenv("ALLUSERSPROFILE", tmp_.path().toLocal8Bit());
    });
    const QString there = dir.filePath(QStringLiteral("there"));
    QVERIFY(QDir().mkpath(there));
    const QString path = dir.filePath(QStringLiteral("folders.conf"));
    // Only the "trailing slash" rows hold an @, which turns into the absolute path of there, with
    // the slash kept behind it.
    writeFile(path, "[" + key + "=" + value.replace("@", QFile::encodeName(there)) + "\n");
    // A relative value counts from the current folder, so a folder wrongly made from ./x would
    // appear in there, where the listing below looks for it.
    QVERIFY(QDir::setCurrent(there));
    {
        InitConfig config(path, false);
        QCOMPARE(config.foldersRefused(), refused);
        QCOMPARE(config.startRefusal().isEmpty(), !refused);
    }
    QVERIFY(QDir::setCurrent(here));
    if (refused) {
        QVERIFY(!QFileInfo::exists(InitConfig::defaultWorkDir()));
        QCOMPARE(QDir(there).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
}

void TestConfig::foldersCreatedWithoutOpenAccess()
{
    const QString path = tmp_.filePath(QStringLiteral("perm.conf"));
    const QString work = tmp_.filePath(QStringLiteral("permwork"));
    // The work root the settings name is the administrator's, made as he
    // chose: its mode is left as it is.
    QVERIFY(QDir().mkdir(work));
    // Only owner and group bits are set, yet 0x7710 is read back below: the owner is the current
    // user, so the second digit repeats the first.
    QVERIFY(QFile::setPermissions(work, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ExeGroup));
    writeFile(path, "[INIT]\nworkDir=" + work.toUtf8() + "\n");
    InitConfig config(path, false);
    using P = QFileDevice::Permissions;
    QCOMPARE(modeOf(work), P(0x7710));
    QCOMPARE(modeOf(config.loggerPath()), P(0x7750));
    QCOMPARE(modeOf(config.versionsPath()), P(0x7750));
    QCOMPARE(modeOf(config.runPath()), P(0x7700));
    QCOMPARE(modeOf(config.translationsPath()), P(0x7700));
}

void TestConfig::newConfigurationKeepsWorkRootPassable()
{
    // A program's first start creates its configuration file under the work
    // root before the work folders: the root must still let the group reach
    // the logs and version files, as it does when the folders come first.
    QTemporaryDir fresh;
    qputenv("ALLUSERSPROFILE", fresh.path().toLocal8Bit());
    const QString work = fresh.path() + QStringLiteral("/nalvex");
    {
        InitConfig config(work + QStringLiteral("/.config/prog.conf"), true);
        QCOMPARE(config.workDir(), work);
    }
    qputenv("ALLUSERSPROFILE", tmp_.path().toLocal8Bit());
    using P = QFileDevice::Permissions;
    // The group gets execute only: it can pass through to a name it knows but cannot list the
    // root. The .config folder and its file stay closed to it.
    QCOMPARE(modeOf(work), P(0x7710));
    QCOMPARE(modeOf(work + QStringLiteral("/.config")), P(0x7700));
    QCOMPARE(modeOf(work + QStringLiteral("/.config/prog.conf")), P(0x6600));
    QCOMPARE(modeOf(work + QStringLiteral("/versions")), P(0x7750));
    QCOMPARE(modeOf(work + QStringLiteral("/logs")), P(0x7750));
}

void TestConfig::valuesSyncedBetweenHelpers()
{
    const QString path = tmp_.filePath(QStringLiteral("sync.conf"));
    // Built before the writer and kept open, so the values below show that it picks up what
    // another object wrote later, not just what it loaded at the start.
    FileConfigHelper reader(path, true);
    {
        FileConfigHelper writer(path, false);
        writer.setValue(QString(), QStringLiteral("top"), QStringLiteral("level"));
        writer.setValue(QStringLiteral("G"), QStringLiteral("k"), 42);
    } // destruction writes the pending change
    QCOMPARE(reader.value(QString(), QStringLiteral("top"), QString()).toString(), QStringLiteral("level"));
    QCOMPARE(reader.value(QStringLiteral("G"), QStringLiteral("k"), 0).toInt(), 42);
    QCOMPARE(reader.value(QStringLiteral("G"), QStringLiteral("absent"), 7).toInt(), 7);

    // A write that cannot be made (its folder replaced by a file, as a full
    // disk refuses it) is said, naming the file and the change lost.
    const QString gone = tmp_.filePath(QStringLiteral("gone/sync.conf"));
    // The folder is still there at this point and is taken away afterwards, so it is the later
    // write that fails, not the creation.
    FileConfigHelper lost(gone, true);
    QVERIFY(QDir(tmp_.filePath(QStringLiteral("gone"))).removeRecursively());
    writeFile(tmp_.filePath(QStringLiteral("gone")), "a file in the folder's place");
    // Given as a plain string, the message has to match in full: the wording, the path, and the
    // group, key and value that were lost.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Configuration file %1 cannot be written: [INIT] "
                                                                 "locale=ru_RU is not kept")
                                                      .arg(gone)));
    lost.setValue(QStringLiteral("INIT"), QStringLiteral("locale"), QStringLiteral("ru_RU"));
}

void TestConfig::checkAndCreate()
{
    const QString nested = tmp_.filePath(QStringLiteral("a/b/c"));
    // The same request would give a file 0x7744, as effectivePermissions_data() lists, but a
    // folder made with it gets 0x7700.
    QVERIFY(DirCreator::checkAndCreate(nested, DirCreator::DEFAULT_ALL));
    // Every level created is owner-only, not just the last one.
    QCOMPARE(modeOf(tmp_.filePath(QStringLiteral("a"))), QFileDevice::Permissions(0x7700));
    QCOMPARE(modeOf(nested), QFileDevice::Permissions(0x7700));

    // An existing path is left as it is.
    const QString existing = tmp_.filePath(QStringLiteral("keep"));
    QVERIFY(QDir().mkdir(existing));
    // DEFAULT_OWNER would give a new folder 0x7700, so finding 0x7755 afterwards shows that the
    // existing one was not touched.
    QFile::setPermissions(existing, QFileDevice::Permissions(0x7755));
    QVERIFY(DirCreator::checkAndCreate(existing, DirCreator::DEFAULT_OWNER));
    QCOMPARE(modeOf(existing), QFileDevice::Permissions(0x7755));

    QVERIFY(!DirCreator::checkAndCreate(QString(), DirCreator::DEFAULT_ALL));
    // A regular file in the way: the path exists, but nothing below it can be made.
    writeFile(tmp_.filePath(QStringLiteral("plain")), "x");
    QVERIFY(!DirCreator::checkAndCreate(tmp_.filePath(QStringLiteral("plain/sub")), DirCreator::DEFAULT_ALL));
}

void TestConfig::effectivePermissions_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("dirMode");
    QTest::addColumn<int>("fileMode");
    // One request gives different modes by kind: here the folder is closed to group and others,
    // while a file can be read by both.
    QTest::newRow("DEFAULT_ALL") << int(DirCreator::DEFAULT_ALL) << 0x7700 << 0x7744;
    QTest::newRow("DEFAULT_GROUP") << int(DirCreator::DEFAULT_GROUP) << 0x7700 << 0x7740;
    QTest::newRow("DEFAULT_OWNER") << int(DirCreator::DEFAULT_OWNER) << 0x7700 << 0x7700;
    QTest::newRow("FILE_DEFAULT_ALL") << int(DirCreator::FILE_DEFAULT_ALL) << 0x7700 << 0x6644;
    QTest::newRow("FILE_DEFAULT_OWNER") << int(DirCreator::FILE_DEFAULT_OWNER) << 0x7700 << 0x6600;
    // The one row whose folder mode lets the group in, to list and enter. A file gets group read
    // but no group execute.
    QTest::newRow("LOGS_DIR") << int(DirCreator::LOGS_DIR) << 0x7750 << 0x7740;
}

void TestConfig::effectivePermissions()
{
    QFETCH(int, requested);
    QFETCH(int, dirMode);
    QFETCH(int, fileMode);
    const auto req = QFileDevice::Permissions(requested);
    QCOMPARE(int(DirCreator::effectiveDirPermissions(req)), dirMode);
    QCOMPARE(int(DirCreator::effectiveFilePermissions(req)), fileMode);
    // Whatever is asked, nothing becomes writable by group or others.
    QCOMPARE(int(DirCreator::effectiveDirPermissions(req)) & 0x0022, 0);
    // 0x20 is write for the group and 0x02 write for others. A mode such as 0x7744 passes, since
    // it shares no bit with 0x0022.
    QCOMPARE(int(DirCreator::effectiveFilePermissions(req)) & 0x0022, 0);
}

void TestConfig::changeDirPermissionsRecursive()
{
    const QString root = tmp_.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
    writeFile(root + QStringLiteral("/sub/f.txt"), "x");
    const QString outside = tmp_.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "x");
    QFile::setPermissions(outside, QFileDevice::Permissions(0x6600));
    QVERIFY(QFile::link(outside, root + QStringLiteral("/link")));

    // DEFAULT_GROUP gives folders 0x7700 and files 0x7740. Had the link been followed, outside.txt
    // would show 0x7740 below instead of the 0x6600 set above.
    QVERIFY(DirCreator::changeDirPermissions(root, true, DirCreator::DEFAULT_GROUP));
    QCOMPARE(modeOf(root + QStringLiteral("/sub")), QFileDevice::Permissions(0x7700));
    QCOMPARE(modeOf(root + QStringLiteral("/sub/f.txt")), QFileDevice::Permissions(0x7740));
    // A link inside the tree does not carry the change outside it.
    QCOMPARE(modeOf(outside), QFileDevice::Permissions(0x6600));

    QVERIFY(!DirCreator::changeDirPermissions(tmp_.filePath(QStringLiteral("nope")), true, DirCreator::DEFAULT_ALL));
    QVERIFY(!DirCreator::changeFilePermissions(tmp_.filePath(QStringLiteral("nope.txt")), DirCreator::FILE_DEFAULT_ALL));
    // Naming the file directly does change it, from 0x6600 to 0x6644, so its unchanged mode after
    // the recursive call was not because it could not be changed.
    QVERIFY(DirCreator::changeFilePermissions(outside, DirCreator::FILE_DEFAULT_ALL));
    QCOMPARE(modeOf(outside), QFileDevice::Permissions(0x6644));
}

// Starts a QCoreApplication without a GUI, so the tests need no display. The moc output is
// included after it because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
