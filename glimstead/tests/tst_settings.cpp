/*
 * Checks the configurator's settings: defaults, ports, values written and read back, file
 * permissions, and what the settings tables say about a file. init() runs before each slot and
 * each data row and deletes both settings files, so no case inherits values from another. Most
 * tests write through one object and read through another, for instance raw QSettings against
 * GlimsteadSettings. The two meet only in the file, which is why the writer sits in a block of its
 * own that ends before the reader is built.
 */
#include "glimsteadsettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void defaults();
    void port_data();
    void port();
    void localServerPort_data();
    void localServerPort();
    void checksumRoundTrip();
    void filesOwnerOnly();
    void formerReleasesFiles();

private:
    QTemporaryDir tmp;
};

void TestSettings::init()
{
    QVERIFY(tmp.isValid());
    // Set before the two paths below are asked for, since they follow the environment. In the
    // other order the removals could hit the settings of the user running the test.
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8() + "/all");
    qputenv("HOME", tmp.path().toUtf8() + "/home");
    QDir().mkpath(tmp.path() + "/home");
    // On the first run there is nothing to remove; the failure is of no interest and the result is
    // dropped.
    QFile::remove(GlimsteadSettings::machineConfigPath());
    QFile::remove(GlimsteadSettings::localConfigPath());
}

void TestSettings::defaults()
{
    GlimsteadSettings settings;
    QCOMPARE(GlimsteadSettings::machineConfigPath(), tmp.path() + "/all/nalvex/.config/morlentconfig.conf");
    // init() has just removed this file, so its presence shows that constructing the settings
    // object writes it.
    QVERIFY(QFile::exists(GlimsteadSettings::machineConfigPath()));
    QCOMPARE(settings.host(), GlimsteadSettings::DEFAULT_CLOUD_HOST);
    QCOMPARE(settings.port(), quint16(443));
    QCOMPARE(settings.scheme(), QStringLiteral("HTTPS"));
    QCOMPARE(GlimsteadSettings::localServerPort(), quint16(8088));
    QCOMPARE(settings.lastUpdateFileName(), QString());
    QVERIFY(settings.lastUpdateChecksumm().isEmpty());
}

void TestSettings::port_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("expected");
    // A port that is none is never cut to 16 bits nor taken for the
    // default: read as 0 (no cloud reached), as earlier releases read a port
    // that is no number, and said in a warning naming it.
    QTest::newRow("plain") << "8443" << 8443;
    QTest::newRow("beyond 16 bits") << "65536" << 0;
    // Cut to 16 bits, 65537 would become port 1, which looks like a real one, while 65536 would
    // become 0 and so match the expected value anyway. This row tells the two behaviours apart.
    QTest::newRow("above") << "65537" << 0;
    QTest::newRow("garbage") << "abc" << 0;
}

void TestSettings::port()
{
    QFETCH(QString, stored);
    QFETCH(int, expected);
    // The raw file is written before any GlimsteadSettings exists, so when this slot runs alone
    // nobody else has made the folder.
    QDir().mkpath(QFileInfo(GlimsteadSettings::machineConfigPath()).absolutePath());
    {
        // Values are stored as text, the port included, so that words and numbers out of range
        // reach the file exactly as the row gives them.
        QSettings raw(GlimsteadSettings::machineConfigPath(), QSettings::IniFormat);
        raw.setValue("PROCESSING/port", stored);
        raw.setValue("PROCESSING/host", "cloud.example");
        raw.setValue("PROCESSING/scheme", "HTTP");
    }
    GlimsteadSettings settings;
    QCOMPARE(int(settings.port()), expected);
    const brass::SettingsTable::Verdict verdict = settings.checkFile();
    // A bad port is a matter for a warning, never for a refusal: a refusal would turn down the
    // whole file because of one value.
    QVERIFY2(verdict.refusals.isEmpty(), qPrintable(verdict.refusals.join(QLatin1Char('\n'))));
    // An expected port of 0 doubles as the mark of a bad value: such a row must give exactly one
    // warning, and the others none.
    QCOMPARE(verdict.warnings.size(), expected == 0 ? 1 : 0);
    if (expected == 0)
        QVERIFY2(verdict.warnings.first().contains(QStringLiteral("[PROCESSING] port=%1 is no port number").arg(stored))
                     && verdict.warnings.first().contains(QStringLiteral("read as port 0")),
                 qPrintable(verdict.warnings.first()));
    QCOMPARE(settings.host(), QStringLiteral("cloud.example"));
    QCOMPARE(settings.scheme(), QStringLiteral("HTTP"));
    // The local server's port has its own source, the environment, and must not pick up the cloud
    // port stored in the file.
    QCOMPARE(GlimsteadSettings::localServerPort(), quint16(8088));
}

void TestSettings::localServerPort_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<int>("expected");
    // A null array, unlike an empty one, tells the test to unset the variable instead of setting
    // it.
    QTest::newRow("unset") << QByteArray() << 8088;
    QTest::newRow("moved") << QByteArray("18088") << 18088;
    QTest::newRow("highest") << QByteArray("65535") << 65535;
    QTest::newRow("zero") << QByteArray("0") << 8088;
    QTest::newRow("beyond 16 bits") << QByteArray("73624") << 8088;
    QTest::newRow("negative") << QByteArray("-1") << 8088;
    // The whole text has to be a number: reading only the leading digits would give port 80.
    QTest::newRow("garbage") << QByteArray("80x") << 8088;
}

// Only a port number in the environment moves the fiscal server's port.
void TestSettings::localServerPort()
{
    QFETCH(QByteArray, environment);
    QFETCH(int, expected);
    if (environment.isNull())
        qunsetenv("GLIMSTEAD_SERVER_PORT");
    else
        qputenv("GLIMSTEAD_SERVER_PORT", environment);
    QCOMPARE(int(GlimsteadSettings::localServerPort()), expected);
    // The environment belongs to the whole process, and later slots expect the default port.
    qunsetenv("GLIMSTEAD_SERVER_PORT");
}

void TestSettings::checksumRoundTrip()
{
    {
        GlimsteadSettings settings;
        // The length is given because the bytes are raw data, not text. They are stored as two hex
        // digits each, so 0x0a and 0xff become 0aff in the file.
        settings.setLastUpdateChecksumm(QByteArray("\x0a\xff", 2));
        settings.setLastUpdateFileName("upd.bin");
    }
    QSettings raw(GlimsteadSettings::localConfigPath(), QSettings::IniFormat);
    QCOMPARE(raw.value("UPDATES/lastUpdateChecksumm").toString(), QStringLiteral("0aff"));
    GlimsteadSettings settings;
    QCOMPARE(settings.lastUpdateChecksumm(), QByteArray("\x0a\xff", 2));
    QCOMPARE(settings.lastUpdateFileName(), QStringLiteral("upd.bin"));
    // What the configurator writes itself passes its own tables.
    settings.setlocale(QLocale(QStringLiteral("ru_RU")));
    // The two files have separate tables: checkFile() covers the machine file, localTable() the
    // local one. Neither refusals nor warnings are accepted here, so a key that the program writes
    // but its table does not know would show up.
    for (const brass::SettingsTable::Verdict &verdict :
         {settings.checkFile(), GlimsteadSettings::localTable().check(GlimsteadSettings::localConfigPath())})
        QVERIFY2(!verdict.refused() && verdict.warnings.isEmpty(),
                 qPrintable((verdict.refusals + verdict.warnings).join(QLatin1Char('\n'))));
    // A key in other letters is ignored, as earlier releases ignored it, and named.
    QFile file(GlimsteadSettings::machineConfigPath());
    // Appended as plain text, so the odd spelling of the key reaches the file untouched. The file
    // is closed before checkFile() so that the new lines are on disk.
    QVERIFY(file.open(QIODevice::Append));
    file.write("[LOGS]\nKeepLogsDays=7\n");
    file.close();
    const brass::SettingsTable::Verdict misspelt = settings.checkFile();
    QVERIFY(misspelt.refusals.isEmpty());
    QCOMPARE(misspelt.warnings.size(), 1);
    // The match stops at "(line" so that the test does not depend on where in the file the key
    // ended up.
    QVERIFY2(misspelt.warnings.first().contains(QStringLiteral("[LOGS] KeepLogsDays=7 (line")),
             qPrintable(misspelt.warnings.first()));
}

// Both files have to exist before their permissions mean anything: the constructor makes the
// machine file, and setting a value makes the local one.
void TestSettings::filesOwnerOnly()
{
    {
        GlimsteadSettings settings;
        settings.setLastUpdateFileName("x");
    }
    const auto others = QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup
                        | QFileDevice::WriteGroup;
    QCOMPARE(QFile::permissions(GlimsteadSettings::machineConfigPath()) & others, QFileDevice::Permissions());
    QCOMPARE(QFile::permissions(GlimsteadSettings::localConfigPath()) & others, QFileDevice::Permissions());
}

// The configurator's files of the settings corpus (what earlier releases
// started with) start it: each is read by its table as the corpus says.
void TestSettings::formerReleasesFiles()
{
    const QString source = qEnvironmentVariable("NALVEX_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("NALVEX_SOURCE_DIR names no source tree");
    QFile corpus(source + QStringLiteral("/tessavid/tests/settingscorpus/former-releases.json"));
    QVERIFY(corpus.open(QIODevice::ReadOnly));
    int seen = 0;
    for (const QJsonValue &value : QJsonDocument::fromJson(corpus.readAll()).object().value(QStringLiteral("files")).toArray()) {
        const QJsonObject entry = value.toObject();
        // The corpus also has entries for other programs' files, which this table is not meant to
        // read.
        if (entry.value(QStringLiteral("file")).toString() != QLatin1String("configurator"))
            continue;
        ++seen;
        const brass::SettingsTable::Verdict said = GlimsteadSettings::machineTable().checkText(
            QStringLiteral("F"), entry.value(QStringLiteral("text")).toString().toLatin1());
        // Refusals and warnings are joined, so the expected text is found in either and a failure
        // prints all that was said.
        const QString all = (said.refusals + said.warnings).join(QLatin1Char('\n'));
        QVERIFY2(!said.refused(), qPrintable(all));
        QVERIFY2(all.contains(entry.value(QStringLiteral("said")).toString()), qPrintable(all));
    }
    // Without this, a corpus with no configurator entries would pass with nothing checked.
    QVERIFY(seen > 0);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
