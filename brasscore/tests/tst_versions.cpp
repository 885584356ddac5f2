/*
 * Checks how version texts are parsed and ordered, and how the process-wide registry of versions
 * and localisation stems is filled, saved and loaded. The parse and ordering cases are tables that
 * exercise AppVersion alone, while the later ones go through the static functions of
 * AppVersionManager. Nothing resets that registry between cases, so an entry added by one case
 * also lands in the files saved by the cases after it. For that reason each case registers names
 * of its own and looks only for those, or for the entry the library makes itself. Files are
 * written under temporary folders that vanish with the case.
 */
#include "versions/appversionmanager.h"
#include "versions/brasscoreinit.h"

#include "nalvexversion.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

using brass::AppVersion;
using brass::AppVersionManager;

class TestVersions : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void ordering_data();
    void ordering();
    void buildTimeTakesPartInFullComparison();
    void coreLibraryRegisteredAtLoad();
    void registryKeepsLastVersionAndUniqueStems();
    void saveAndLoadRoundTrip();
    void saveWritesIndentedSortedJson();
    void saveReplacesFileWhole();
    void loadSkipsBadEntries_data();
    void loadSkipsBadEntries();
    void concurrentRegistration();
};

void TestVersions::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("patch");
    QTest::addColumn<QString>("modifier");
    QTest::addColumn<QString>("display");

    QTest::newRow("release") << "1.1.8" << 1 << 1 << 8 << "" << "1.1.8";
    // Outer spaces are dropped and the mark is lowered, so "  2.0.3RC1 " gives 2, 0, 3 and "rc1",
    // and is shown as "2.0.3rc1".
    QTest::newRow("upper rc, spaces") << "  2.0.3RC1 " << 2 << 0 << 3 << "rc1" << "2.0.3rc1";
    QTest::newRow("b mark") << "1.2.3b1" << 1 << 2 << 3 << "b1" << "1.2.3b1";
    QTest::newRow("alpha") << "1.2.3alpha" << 1 << 2 << 3 << "alpha" << "1.2.3alpha";
    // "alpha" is taken whole as a mark, yet "beta" makes the entire text invalid. A change to the
    // mark parsing that starts to accept it will fail here.
    QTest::newRow("beta splits at a") << "1.2.3beta" << -1 << -1 << -1 << "" << "-1.-1.-1";
    // A rejected text leaves no partial result: "1.2" gives -1 for all three numbers, not 1, 2 and
    // -1, and the display text is built from those same values.
    QTest::newRow("two parts") << "1.2" << -1 << -1 << -1 << "" << "-1.-1.-1";
    QTest::newRow("four parts") << "1.2.3.4" << -1 << -1 << -1 << "" << "-1.-1.-1";
    QTest::newRow("empty third") << "1.2." << -1 << -1 << -1 << "" << "-1.-1.-1";
    QTest::newRow("letter minor") << "1.x.3" << -1 << -1 << -1 << "" << "-1.-1.-1";
    QTest::newRow("empty") << "" << -1 << -1 << -1 << "" << "-1.-1.-1";
}

void TestVersions::parse()
{
    QFETCH(QString, text);
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(int, patch);
    QFETCH(QString, modifier);
    QFETCH(QString, display);

    // The build time is valid in each row, so isValid() below depends on the version text alone.
    const AppVersion v(text, QStringLiteral("2021-01-26T09:18:03"));
    QCOMPARE(v.majorVersion(), major);
    QCOMPARE(v.minorVersion(), minor);
    QCOMPARE(v.patchVersion(), patch);
    QCOMPARE(v.modificator(), modifier);
    QCOMPARE(v.version(), display);
    // Rejected rows carry -1 as their major number, which is why the table needs no separate
    // column for validity.
    QCOMPARE(v.isValid(), major >= 0);

    // setVersion replaces the whole version part and keeps the build time.
    AppVersion other(QStringLiteral("9.9.9rc9"), QStringLiteral("2021-01-26T09:18:03"));
    // Starting from 9.9.9rc9 makes leftovers visible: "1.1.8" must also drop the old rc9, and a
    // rejected text must give -1.-1.-1 instead of keeping the old numbers.
    other.setVersion(text);
    QCOMPARE(other.version(), display);
    QCOMPARE(other.build(), QStringLiteral("2021-01-26T09:18:03"));
}

void TestVersions::ordering_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected"); // -1 a<b, 0 equal, 1 a>b

    QTest::newRow("patch") << "1.1.7" << "1.1.8" << -1;
    QTest::newRow("minor beats patch") << "1.2.0" << "1.1.9" << 1;
    // The parts are compared as numbers. As text, "10" would sort before "2" and the result would
    // be reversed.
    QTest::newRow("major") << "2.0.0" << "10.0.0" << -1;
    // A release has an empty mark, which plain text order would put before "rc1". The comparison
    // has to treat the empty mark as the highest one.
    QTest::newRow("rc below release") << "1.1.8rc1" << "1.1.8" << -1;
    QTest::newRow("release above rc") << "1.1.8" << "1.1.8rc1" << 1;
    QTest::newRow("marks by text") << "1.1.8a" << "1.1.8b" << -1;
    // Marks are compared as text, character by character: "rc10" and "rc2" first differ at '1'
    // against '2', so rc10 is the lower one.
    QTest::newRow("rc10 below rc2") << "1.1.8rc10" << "1.1.8rc2" << -1;
    QTest::newRow("equal") << "1.1.8" << "1.1.8" << 0;
    // "junk" is rejected and holds -1 in each part, which puts it below even 0.0.0.
    QTest::newRow("unset below any") << "junk" << "0.0.0" << -1;
}

void TestVersions::ordering()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);

    // One signed number drives all three checks, so exactly one of the relations may hold for a
    // pair: -1 wants less, 1 wants more and 0 wants equal.
    QCOMPARE(AppVersion::lessThen(a, b), expected < 0);
    QCOMPARE(AppVersion::moreThen(a, b), expected > 0);
    QCOMPARE(AppVersion::equilTo(a, b), expected == 0);
    // The mirror relation holds too.
    QCOMPARE(AppVersion::lessThen(b, a), expected > 0);
}

// The two objects share a version and differ by one day in build time. versionEquilTo() ignores
// the build time, while the operators use it to break the tie.
void TestVersions::buildTimeTakesPartInFullComparison()
{
    const AppVersion early(QStringLiteral("1.1.8"), QStringLiteral("2021-01-26T09:18:03"));
    const AppVersion late(QStringLiteral("1.1.8"), QStringLiteral("2021-01-27T09:18:03"));
    QVERIFY(early.versionEquilTo(late));
    QVERIFY(early != late);
    QVERIFY(early < late);
    QVERIFY(early <= late);
    QVERIFY(late > early);
    QVERIFY(!(late <= early));
    QVERIFY(early == AppVersion(early));
    QVERIFY(early >= AppVersion(early));

    // A newer version wins whatever the build times.
    const AppVersion newer(QStringLiteral("1.1.9"), QStringLiteral("2020-01-01T00:00:00"));
    QVERIFY(newer > late);

    // An unreadable build time makes the whole object invalid although "1.1.8" is fine by itself,
    // and it is kept as an empty text, not as the text given.
    AppVersion bad(QStringLiteral("1.1.8"), QStringLiteral("yesterday"));
    QVERIFY(!bad.isValid());
    QVERIFY(bad.build().isEmpty());
}

void TestVersions::coreLibraryRegisteredAtLoad()
{
    // No case here registers "brasscore", so its entry has to come from the library itself before
    // the first case runs.
    const QMap<QString, AppVersion> versions = AppVersionManager::getVersions();
    QVERIFY(versions.contains(QStringLiteral("brasscore")));
    const AppVersion core = versions.value(QStringLiteral("brasscore"));
    QCOMPARE(core.version(), QStringLiteral(NALVEX_VERSION));
    QVERIFY(core.isValid());
    QCOMPARE(brass::BrassCoreInit::version(), core);
    QVERIFY(AppVersionManager::localisations().contains(QStringLiteral("brasscore")));

    // The compiler's date pads a day below 10 with a second space, so the parser has to cope with
    // "Jan  6" and write the day as 06.
    QCOMPARE(AppVersionManager::compilerBuildTime("Jan  6 2021", "09:18:03"), QStringLiteral("2021-01-06T09:18:03"));
    QCOMPARE(AppVersionManager::compilerBuildTime("Dec 26 2021", "23:59:59"), QStringLiteral("2021-12-26T23:59:59"));
}

void TestVersions::registryKeepsLastVersionAndUniqueStems()
{
    // A second registration under one name replaces the first, even when the newcomer has no build
    // time. The call hands back the version now held.
    AppVersionManager::addVersion(QStringLiteral("twice"), AppVersion(QStringLiteral("1.0.0"), QStringLiteral("2021-01-01T00:00:00")));
    const AppVersion second = AppVersionManager::addVersion(QStringLiteral("twice"), AppVersion(QStringLiteral("2.0.0"), QString()));
    QCOMPARE(second.version(), QStringLiteral("2.0.0"));
    QCOMPARE(AppVersionManager::getVersions().value(QStringLiteral("twice")).version(), QStringLiteral("2.0.0"));

    AppVersionManager::addLocalisation(QStringLiteral("stem"));
    // The list repeats a stem that was added singly just before, so duplicates must be dropped
    // across both overloads.
    AppVersionManager::addLocalisations({QStringLiteral("stem"), QStringLiteral("other")});
    QCOMPARE(AppVersionManager::localisations().count(QStringLiteral("stem")), 1);
    QVERIFY(AppVersionManager::localisations().contains(QStringLiteral("other")));
}

// Saving writes the whole registry, so the entry added here and the library's own entry both have
// to come back unchanged. Qt keeps one hex digit of permission flags for each class, so the 0x0777
// mask below keeps user, group and others and drops the separate owner digit.
void TestVersions::saveAndLoadRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    AppVersionManager::addVersion(QStringLiteral("roundtrip"),
                                  AppVersion(QStringLiteral("3.4.5rc2"), QStringLiteral("2024-05-17T10:11:12")));
    AppVersionManager::saveCurrentVersions(dir.path(), QStringLiteral("prog"));

    const QMap<QString, AppVersion> loaded = AppVersionManager::loadVersions(dir.path(), QStringLiteral("prog")).versions();
    const AppVersion v = loaded.value(QStringLiteral("roundtrip"));
    QCOMPARE(v.version(), QStringLiteral("3.4.5rc2"));
    QCOMPARE(v.build(), QStringLiteral("2024-05-17T10:11:12"));
    QCOMPARE(loaded.value(QStringLiteral("brasscore")), brass::BrassCoreInit::version());

    // The installation's other programs read it through the group, as the
    // logs (0640): never anybody else.
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("prog.ver"))).permissions() & 0x0777,
             QFileDevice::ReadGroup | QFileDevice::ReadUser | QFileDevice::WriteUser);

    // A missing file or folder gives an empty registry and writes nothing.
    QVERIFY(AppVersionManager::loadVersions(dir.path(), QStringLiteral("absent")).versions().isEmpty());
    // Saving does not create a missing folder. It gives up without a trace, which the next check
    // confirms.
    AppVersionManager::saveCurrentVersions(dir.filePath(QStringLiteral("nosuchdir")), QStringLiteral("prog"));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("nosuchdir"))));
}

void TestVersions::saveWritesIndentedSortedJson()
{
    QTemporaryDir dir;
    AppVersionManager::addVersion(QStringLiteral("aaa"), AppVersion(QStringLiteral("1.1.8"), QStringLiteral("2021-01-26T09:18:03")));
    AppVersionManager::saveCurrentVersions(dir.path(), QStringLiteral("fmt"));
    QFile file(dir.filePath(QStringLiteral("fmt.ver")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // "aaa" sorts before all other names registered here, so the start of the text is known
    // whatever else is in the registry. The comma after its closing brace needs at least one later
    // entry, which "brasscore" supplies.
    QVERIFY2(text.startsWith("{\n    \"aaa\": {\n        \"build\": \"2021-01-26T09:18:03\",\n        \"ver\": \"1.1.8\"\n    },\n"),
             text.constData());
    QVERIFY(text.endsWith("}\n"));
}

void TestVersions::saveReplacesFileWhole()
{
    // A long old file must not leave a tail behind the shorter new content.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.ver"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Spaces are legal around JSON, so it is the word at the end that would make the parser
        // fail if the old content were overwritten in place and not cut off.
        file.write(QByteArray(100000, ' ') + "garbage");
    }
    AppVersionManager::saveCurrentVersions(dir.path(), QStringLiteral("big"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonParseError error;
    QJsonDocument::fromJson(file.readAll(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestVersions::loadSkipsBadEntries_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("not json") << QByteArray("this is not json") << QStringList();
    QTest::newRow("empty object") << QByteArray("{}") << QStringList();
    // Entry "a" lacks its build time and is dropped, while "b" next to it is kept: one bad entry
    // must not cost the good ones.
    QTest::newRow("missing build")
        << QByteArray(R"({"a":{"ver":"1.0.0"},"b":{"ver":"1.0.0","build":"2021-01-01T00:00:00"}})")
        << QStringList{QStringLiteral("b")};
    QTest::newRow("bad version")
        << QByteArray(R"({"a":{"ver":"1.0","build":"2021-01-01T00:00:00"}})") << QStringList();
    // The number 1 is not turned into a version text, and an entry that is a plain text instead of
    // an object is passed over.
    QTest::newRow("non-text values")
        << QByteArray(R"({"a":{"ver":1,"build":"2021-01-01T00:00:00"},"c":"flat"})") << QStringList();
}

void TestVersions::loadSkipsBadEntries()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("x.ver")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing writes out the buffered bytes before loadVersions() opens the same file by its path.
    file.close();
    QCOMPARE(AppVersionManager::loadVersions(dir.path(), QStringLiteral("x")).versions().keys(), expected);
}

void TestVersions::concurrentRegistration()
{
    QList<int> ids;
    for (int i = 0; i < 64; ++i)
        ids << i;
    // blockingMap returns once all 64 calls are done, so the checks below need no further waiting.
    // With id % 8 the calls collide on eight stems, and the discarded getVersions() result is
    // there to mix reads with the writes.
    QtConcurrent::blockingMap(ids, [](int id) {
        AppVersionManager::addVersion(QStringLiteral("mod%1").arg(id), AppVersion(QStringLiteral("1.0.%1").arg(id), QString()));
        AppVersionManager::addLocalisation(QStringLiteral("stem%1").arg(id % 8));
        AppVersionManager::getVersions();
    });
    const auto versions = AppVersionManager::getVersions();
    // The patch number repeats the id, so a lost or mixed-up entry shows at once: mod17 must hold
    // 1.0.17.
    for (int i = 0; i < 64; ++i)
        QCOMPARE(versions.value(QStringLiteral("mod%1").arg(i)).patchVersion(), i);
}

QTEST_GUILESS_MAIN(TestVersions)
#include "tst_versions.moc"
