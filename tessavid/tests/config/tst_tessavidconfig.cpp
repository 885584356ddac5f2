/*
 * Checks TessavidConfig against real INI files in a throwaway folder. The folder is handed over
 * through the ALLUSERSPROFILE variable, so init() has to set that before a test asks for
 * configFileName() or builds a config. Tests that need a file call writeConf() first, then
 * construct the config and compare its getters, the folders on disk or the file itself. The key
 * table drives one test body with many file contents, while the remaining tests cover a missing
 * file, derived paths, folder creation, writing back and the file's location.
 */
#include "config/tessavidconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The mask keeps the read, write and execute bits in Qt's layout, one hex digit each for owner,
// user, group and other. A folder open to its owner alone gives 0x7700 when that owner runs the
// test.
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFileInfo(path).permissions() & QFileDevice::Permissions(0x7777);
}

} // namespace

// Each row gets its own ALLUSERSPROFILE folder: QSettings caches a file by
// name, so one file name per content keeps the rows apart.
class TestTessavidConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keys_data();
    void keys();
    void missingFileGivesDefaultsAndIsNeverCreated_data();
    void missingFileGivesDefaultsAndIsNeverCreated();
    void paths();
    void foldersMadeInOrderOwnerOnly();
    void settersWriteAndAreReadBack();
    void valueChangedInFileSeenByNextInstance();
    void withoutAllUsersFolderTheFileIsUnderVarLib();

private:
    void writeConf(const QByteArray &content);
    // Lives for one test or data row; destroying it deletes the folder with everything in it.
    std::unique_ptr<QTemporaryDir> root_;
};

void TestTessavidConfig::initTestCase()
{
    // The name becomes the folder level below ALLUSERSPROFILE, so the literal "nalvex" in the
    // expected paths has to match it.
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
}

void TestTessavidConfig::init()
{
    root_.reset(new QTemporaryDir);
    QVERIFY(root_->isValid());
    qputenv("ALLUSERSPROFILE", root_->path().toLocal8Bit());
}

void TestTessavidConfig::cleanup()
{
    root_.reset();
}

// Puts the content where configFileName() points. A failed check returns from this helper alone:
// the test is marked failed, but its caller carries on.
void TestTessavidConfig::writeConf(const QByteArray &content)
{
    // QFile::open() creates no folders, so the parent has to exist first. The file is closed when
    // the helper returns, which flushes the content before a config reads it.
    QVERIFY(QDir().mkpath(root_->filePath(QStringLiteral("nalvex/.config"))));
    QFile file(TessavidConfig::configFileName());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

void TestTessavidConfig::keys_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("origins");
    QTest::addColumn<int>("maxCacheSize");
    QTest::addColumn<int>("gcPolicy");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("scheme");

    const QStringList star{QStringLiteral("*")};
    const QString host = TessavidConfig::DEFAULT_PROCESSING_HOST;
    const QString https = QStringLiteral("HTTPS");

    QTest::newRow("keys absent") << QByteArray("[INIT]\n") << star << 100 << 1 << host << 443 << https;
    QTest::newRow("a####b") << QByteArray("[PINDALE]\norigins=a####b\n")
                            << QStringList{"a", "b"} << 100 << 1 << host << 443 << https;
    // Eight signs are two separators with nothing between them, hence the empty middle entry.
    QTest::newRow("a########b") << QByteArray("[PINDALE]\norigins=a########b\n")
                                << QStringList{"a", "", "b"} << 100 << 1 << host << 443 << https;
    QTest::newRow("####a") << QByteArray("[PINDALE]\norigins=####a\n")
                           << QStringList{"", "a"} << 100 << 1 << host << 443 << https;
    // A key that is present but empty gives an empty list, unlike an absent key, which gives "*".
    QTest::newRow("empty origins") << QByteArray("[PINDALE]\norigins=\n")
                                   << QStringList() << 100 << 1 << host << 443 << https;
    QTest::newRow("origin with comma kept whole")
        << QByteArray("[PINDALE]\norigins=\"http://a,b####c\"\n")
        << QStringList{"http://a,b", "c"} << 100 << 1 << host << 443 << https;
    // QSettings reads an unquoted comma in an INI value as a list separator, so the pieces must be
    // joined again before the split at "####".
    QTest::newRow("origin with comma unquoted")
        << QByteArray("[PINDALE]\norigins=http://a,b####c\n")
        << QStringList{"http://a,b", "c"} << 100 << 1 << host << 443 << https;
    // A value out of the table's range is the default, said at start.
    QTest::newRow("maxCacheSize 1") << QByteArray("[PINDALE]\nmaxCacheSize=1\n") << star << 100 << 1 << host << 443 << https;
    QTest::newRow("maxCacheSize 0") << QByteArray("[PINDALE]\nmaxCacheSize=0\n") << star << 100 << 1 << host << 443 << https;
    QTest::newRow("maxCacheSize -5") << QByteArray("[PINDALE]\nmaxCacheSize=-5\n") << star << 100 << 1 << host << 443 << https;
    // The smallest size in the table that is kept: 2 stays 2, while 1 falls back to 100.
    QTest::newRow("maxCacheSize 2") << QByteArray("[PINDALE]\nmaxCacheSize=2\n") << star << 2 << 1 << host << 443 << https;
    QTest::newRow("maxCacheSize abc") << QByteArray("[PINDALE]\nmaxCacheSize=abc\n") << star << 100 << 1 << host << 443 << https;
    // The quotes preserve the outer spaces through INI parsing, so the expected 2 depends on the
    // value being trimmed.
    QTest::newRow("gc ' Client '") << QByteArray("[PINDALE]\ncacheGcPolicy=\" Client \"\n") << star << 100 << 2 << host << 443 << https;
    QTest::newRow("gc CABINET") << QByteArray("[PINDALE]\ncacheGcPolicy=CABINET\n") << star << 100 << 1 << host << 443 << https;
    QTest::newRow("gc none") << QByteArray("[PINDALE]\ncacheGcPolicy=none\n") << star << 100 << 0 << host << 443 << https;
    QTest::newRow("gc empty") << QByteArray("[PINDALE]\ncacheGcPolicy=\n") << star << 100 << 1 << host << 443 << https;
    // Never cut to 16 bits nor taken for the default: read as 0, no cloud
    // reached (the start says so); zeros before a port are no digits of it.
    QTest::newRow("port 70000") << QByteArray("[PROCESSING]\nport=70000\n") << star << 100 << 1 << host << 0 << https;
    // Unlike maxCacheSize, unreadable text here gives 0 and not the default 443.
    QTest::newRow("port abc") << QByteArray("[PROCESSING]\nport=abc\n") << star << 100 << 1 << host << 0 << https;
    QTest::newRow("port 0008443") << QByteArray("[PROCESSING]\nport=0008443\n") << star << 100 << 1 << host << 8443
                                  << https;
    QTest::newRow("processing stored")
        << QByteArray("[PROCESSING]\nhost=cloud.test.example\nport=8443\nscheme=HTTP\n")
        << star << 100 << 1 << "cloud.test.example" << 8443 << "HTTP";
    // A file that cannot be parsed is not trusted: every key reads as its default.
    QTest::newRow("malformed file") << QByteArray("[PINDALE\nmaxCacheSize=\"5\n\x01\x02[[[\n")
                                    << star << 100 << 1 << host << 443 << https;
}

void TestTessavidConfig::keys()
{
    QFETCH(QByteArray, content);
    writeConf(content);
    TessavidConfig config;
    QTEST(config.origins(), "origins");
    QTEST(config.maxCacheSize(), "maxCacheSize");
    QTEST(config.cacheGcPolicy(), "gcPolicy");
    QTEST(config.processingHost(), "host");
    // QTEST needs the same type as the column, which is int, while the getter returns a 16-bit
    // port.
    QTEST(int(config.processingPort()), "port");
    QTEST(config.processingScheme(), "scheme");
}

void TestTessavidConfig::missingFileGivesDefaultsAndIsNeverCreated_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::newRow("no folder") << false;
    QTest::newRow("folder without file") << true;
}

void TestTessavidConfig::missingFileGivesDefaultsAndIsNeverCreated()
{
    QFETCH(bool, folderExists);
    if (folderExists)
        QVERIFY(QDir().mkpath(root_->filePath(QStringLiteral("nalvex/.config"))));
    {
        TessavidConfig config;
        // Without a file the object reports itself invalid, yet its getters still answer with
        // defaults and its folders are still made.
        QVERIFY(!config.isValid());
        QCOMPARE(config.origins(), QStringList{QStringLiteral("*")});
        QCOMPARE(config.maxCacheSize(), 100);
        QCOMPARE(config.cacheGcPolicy(), 1);
        QCOMPARE(config.processingHost(), TessavidConfig::DEFAULT_PROCESSING_HOST);
        QCOMPARE(config.processingPort(), quint16(443));
        QCOMPARE(config.processingScheme(), QStringLiteral("HTTPS"));
        // The data folder stays under the default work folder, never at the root.
        QCOMPARE(config.dataPath(), root_->path() + QStringLiteral("/nalvex/tessavid"));
        QVERIFY(QFileInfo(config.cachePath()).isDir());
        config.setProcessingHost(QStringLiteral("x.example")); // no file: nothing written
    }
    // Checked after the config is destroyed, so a write delayed until destruction would be caught
    // too.
    QVERIFY(!QFile::exists(TessavidConfig::configFileName()));
    // The .config folder exists exactly when this row made it.
    QCOMPARE(QFileInfo::exists(root_->filePath(QStringLiteral("nalvex/.config"))), folderExists);
}

void TestTessavidConfig::paths()
{
    // The "%2" guards against building paths with chained QString::arg() calls: there it would
    // count as a place marker, and profile 12345 would turn "w%2" into "w12345".
    writeConf("[INIT]\nworkDir=" + root_->filePath(QStringLiteral("w%2")).toUtf8() + "\n");
    TessavidConfig config;
    const QString data = root_->path() + QStringLiteral("/w%2/tessavid");
    QCOMPARE(config.dataPath(), data);
    QCOMPARE(config.profilesPath(), data + "/profiles");
    QCOMPARE(config.profilesDbFile(12345), data + "/profiles/profiles_12345.db");
    QCOMPARE(config.profilesDbFile(-1), data + "/profiles/profiles_-1.db");
    QCOMPARE(config.documentsPath(), data + "/docdb");
    QCOMPARE(config.documentsDbFile(7), data + "/docdb/docs_7.db");
    QCOMPARE(config.documentsDbFile(-1), data + "/docdb/docs_-1.db");
    QCOMPARE(config.cachePath(), data + "/cache");
    QCOMPARE(config.httpCacheFile(), data + "/cache/http.cache");
    QCOMPARE(config.sessionFile(), data + "/session.enc");
    QCOMPARE(config.clientQueuePath(), data + "/clientqueue");
    // These two paths are only named; asking for them creates nothing on disk.
    QVERIFY(!QFileInfo::exists(config.clientQueuePath()));
    QVERIFY(!QFileInfo::exists(config.httpCacheFile()));
}

void TestTessavidConfig::foldersMadeInOrderOwnerOnly()
{
    writeConf("[INIT]\n");
    TessavidConfig config;
    // Listed in the expected order of creation, parent first, since the loop compares neighbours.
    const QStringList folders{config.dataPath(), config.profilesPath(), config.documentsPath(), config.cachePath()};
    QDateTime previous;
    for (const QString &folder : folders) {
        QVERIFY2(QFileInfo(folder).isDir(), qPrintable(folder));
        // 0x0077 selects the group and other digits, which must both be empty.
        QCOMPARE(modeOf(folder) & QFileDevice::Permissions(0x0077), QFileDevice::Permissions());
        const QDateTime born = QFileInfo(folder).fileTime(QFileDevice::FileBirthTime);
        // Some file systems record no birth time, and then the order is not compared. Equal times
        // pass because timestamps can be coarse.
        if (born.isValid() && previous.isValid())
            QVERIFY(previous <= born);
        previous = born;
    }
    // The configuration is read, never written, by the server.
    QCOMPARE(QFileInfo(TessavidConfig::configFileName()).size(), qint64(7));
}

void TestTessavidConfig::settersWriteAndAreReadBack()
{
    writeConf("[INIT]\n");
    {
        TessavidConfig config;
        config.setProcessingHost(QStringLiteral("proc.example"));
        config.setProcessingPort(8443);
        config.setProcessingScheme(QStringLiteral("HTTP"));
    }
    // Reading through plain QSettings pins the stored group and key names, which a round trip
    // through the getters alone would not.
    QSettings raw(TessavidConfig::configFileName(), QSettings::IniFormat);
    QCOMPARE(raw.value(QStringLiteral("PROCESSING/host")).toString(), QStringLiteral("proc.example"));
    QCOMPARE(raw.value(QStringLiteral("PROCESSING/port")).toInt(), 8443);
    TessavidConfig config;
    QCOMPARE(config.processingHost(), QStringLiteral("proc.example"));
    QCOMPARE(config.processingPort(), quint16(8443));
    QCOMPARE(config.processingScheme(), QStringLiteral("HTTP"));
}

void TestTessavidConfig::valueChangedInFileSeenByNextInstance()
{
    writeConf("[PINDALE]\nmaxCacheSize=50\n");
    {
        TessavidConfig config;
        QCOMPARE(config.maxCacheSize(), 50);
    }
    {
        // The inner block matters: QSettings writes its pending change at the latest on
        // destruction, before the next config is built.
        QSettings other(TessavidConfig::configFileName(), QSettings::IniFormat);
        other.setValue(QStringLiteral("PINDALE/maxCacheSize"), 75);
    }
    TessavidConfig config;
    QCOMPARE(config.maxCacheSize(), 75);
}

void TestTessavidConfig::withoutAllUsersFolderTheFileIsUnderVarLib()
{
    // The variable belongs to the whole process; init() sets it again before another test runs.
    qunsetenv("ALLUSERSPROFILE");
    QCOMPARE(TessavidConfig::configFileName(), QStringLiteral("/var/lib/nalvex/.config/tessavid.conf"));
    // Only the name is computed, so the folder need not exist. Backslashes are expected to come
    // back as forward slashes.
    qputenv("ALLUSERSPROFILE", "C:\\ProgramData");
    QCOMPARE(TessavidConfig::configFileName(), QStringLiteral("C:/ProgramData/nalvex/.config/tessavid.conf"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestTessavidConfig)
#include "tst_tessavidconfig.moc"
