/*
 * Checks how update records are read, compared, offered and kept on disk. The first tests take
 * single records: each starts from goodRecord(), changes a little and looks at UpdateInfo or the
 * version functions. The later ones give whole documents to UpdatesHelper, which keeps the valid
 * records and can save the document as a local copy and load it again. That copy lies under the
 * cache folder set in initTestCase and is shared by the saving tests, so each of them removes or
 * overwrites what it finds.
 */
#include "updates/updateinfo.h"
#include "updates/updateshelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// Must stay valid as it stands, because the tests put a changed outcome down to the one thing they
// altered. The sha1 is 40 hex digits, which decode to the 20 bytes checked in readingValues().
QJsonObject goodRecord()
{
    return QJsonObject{{"version", "1.1.9"},
                       {"minimumVersion", "1.1.8"},
                       {"build", "2026-03-01T10:00:00"},
                       {"resourceType", "full"},
                       {"description", "fixes"},
                       {"changelog", "https://h/c.txt"},
                       {"file", "https://h/p.bin"},
                       {"sha1", "00112233445566778899aabbccddeeff00112233"},
                       {"fileSize", 1024}};
}

// Files the records under the key of the platform the test runs on, which is where the parser
// looks for them.
QByteArray documentOf(const QJsonArray &records)
{
    return QJsonDocument(QJsonObject{{UpdatesHelper::systemKey(), records}}).toJson();
}

} // namespace

class TestUpdateInfo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void validity_data();
    void validity();
    void readingValues();
    void versionOrder();
    void unparsableVersions_data();
    void unparsableVersions();
    void suitability_data();
    void suitability();
    void documentErrors_data();
    void documentErrors();
    void truncatedKeepsList();
    void filteringTexts();
    void saveAndLoad();
    void failedSaveKeepsCopy();
    void concurrentSaveAndLoad();
    void mutatedDocuments();

private:
    QTemporaryDir tmp;
};

void TestUpdateInfo::initTestCase()
{
    QVERIFY(tmp.isValid());
    qputenv("XDG_CACHE_HOME", tmp.path().toUtf8() + "/cache");
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8() + "/all");
    qputenv("HOME", tmp.path().toUtf8() + "/home");
    // Makes sure the saving tests work in the temporary folder. If it fails, Qt Test runs none of
    // the test slots, so the user's real cache is left alone.
    QCOMPARE(UpdatesHelper::downloadFolder(), tmp.path() + "/cache/morlent-win/updates");
}

void TestUpdateInfo::validity_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("valid");
    // An empty key leaves the record unchanged.
    QTest::newRow("good") << QString() << QJsonValue() << true;
    // An undefined value stands for removing the key. description is not in this list because it
    // is optional, as the last row shows.
    for (const char *key : {"version", "minimumVersion", "build", "resourceType", "changelog", "file", "sha1", "fileSize"})
        QTest::addRow("missing %s", key) << QString(key) << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("version number") << "version" << QJsonValue(119) << false;
    QTest::newRow("bad build") << "build" << QJsonValue("yesterday") << false;
    QTest::newRow("type zip") << "resourceType" << QJsonValue("zip") << false;
    QTest::newRow("type FULL-ZIP") << "resourceType" << QJsonValue("FULL-ZIP") << true;
    QTest::newRow("sha1 not hex") << "sha1" << QJsonValue("zz112233") << false;
    // Three digits cannot make whole bytes, even though each one is valid hex.
    QTest::newRow("sha1 odd") << "sha1" << QJsonValue("abc") << false;
    QTest::newRow("size as text") << "fileSize" << QJsonValue("1024") << false;
    // The fraction is dropped, so 0.9 becomes 0 and is refused, while 1024.9 in readingValues()
    // passes as 1024.
    QTest::newRow("size zero") << "fileSize" << QJsonValue(0.9) << false;
    QTest::newRow("size negative") << "fileSize" << QJsonValue(-5) << false;
    // 2147483648 is one more than a 32-bit int can hold; the row "size max" below has the largest
    // value that fits.
    QTest::newRow("size 2 GiB") << "fileSize" << QJsonValue(2147483648.0) << false;
    // Converting a double this large to int is undefined in C++, so the range has to be checked
    // before the conversion.
    QTest::newRow("size huge") << "fileSize" << QJsonValue(1e300) << false;
    QTest::newRow("size max") << "fileSize" << QJsonValue(2147483647.0) << true;
    QTest::newRow("no description") << "description" << QJsonValue(QJsonValue::Undefined) << true;
}

void TestUpdateInfo::validity()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, valid);
    QJsonObject record = goodRecord();
    if (!key.isEmpty()) {
        if (value.isUndefined())
            record.remove(key);
        else
            record.insert(key, value);
    }
    QCOMPARE(UpdateInfo(record).isValid(), valid);
}

// Values are normalised as they are read: the version goes to lower case, the type is recognised
// in any mix of cases, and the size loses its fraction.
void TestUpdateInfo::readingValues()
{
    QJsonObject record = goodRecord();
    record.insert("version", "1.1.9RC2");
    record.insert("resourceType", "Full-Zip");
    record.insert("fileSize", 1024.9);
    const UpdateInfo info(record);
    QCOMPARE(info.version(), QStringLiteral("1.1.9rc2"));
    QCOMPARE(info.resourceType(), UpdateInfo::FullZip);
    QCOMPARE(info.resourceTypeText(), QStringLiteral("Full zip"));
    QCOMPARE(info.fileSize(), 1024);
    QCOMPARE(info.sha1().size(), 20);
    QCOMPARE(UpdateInfo().resourceTypeText(), QStringLiteral("Invalid"));
    UpdateInfo copy = info;
    QVERIFY(copy == info);
    // Only the checksum changes, so this shows that it takes part in the comparison.
    copy.setSha1(QByteArray(20, 'x'));
    QVERIFY(copy != info);
}

void TestUpdateInfo::versionOrder()
{
    // In rising order. Numbers are compared as numbers: as text, rc10 would come before rc9 and
    // 1.1.10 before 1.1.9. Letters a, b and rc come before the plain release.
    const QStringList ordered{"1.1.8", "1.1.9a1", "1.1.9b1", "1.1.9rc1", "1.1.9rc9", "1.1.9rc10",
                              "1.1.9", "1.1.10", "1.2.0"};
    for (int i = 0; i < ordered.size(); ++i) {
        for (int j = 0; j < ordered.size(); ++j) {
            UpdateVersion a, b;
            QVERIFY(parseUpdateVersion(ordered.at(i), a));
            QVERIFY(parseUpdateVersion(ordered.at(j), b));
            // The positions in the list give the answer. Each pair is tried both ways round and
            // each version against itself, and the result must be exactly -1, 0 or 1, not merely
            // of the right sign.
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            QVERIFY2(compareUpdateVersions(a, b) == expected,
                     qPrintable(ordered.at(i) + " vs " + ordered.at(j)));
        }
    }
}

void TestUpdateInfo::unparsableVersions_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("two parts") << "1.2";
    QTest::newRow("letter c") << "1.1.9c";
    QTest::newRow("beta word") << "1.1.9beta";
    QTest::newRow("four parts") << "1.1.9.1";
    QTest::newRow("empty part") << "1..9";
}

void TestUpdateInfo::unparsableVersions()
{
    QFETCH(QString, text);
    UpdateVersion v;
    QVERIFY(!parseUpdateVersion(text, v));
    // Kept as a record but never offered.
    QJsonObject record = goodRecord();
    record.insert("version", text);
    const UpdateInfo info(record);
    // Validity asks only that the version is there and is text; whether it can be parsed matters
    // later, when updates are offered.
    QVERIFY(info.isValid());
    // The installed version and build are both older than the record's, so the unreadable version
    // is the only reason left to turn it down.
    QVERIFY(!info.isSuitableFor("1.0.0", QDateTime(QDate(2020, 1, 1), QTime(0, 0))));
}

void TestUpdateInfo::suitability_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<int>("installedBuildShift"); // seconds against the record's build
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<bool>("suitable");
    // A shift of -1 puts the installed build one second before the record's. With equal versions
    // the record must be strictly newer, so the shifts 0 and 10 in the next rows are refused.
    QTest::newRow("same version built later") << "1.1.8" << -1 << "1.1.8" << "full" << "1.1.8" << true;
    QTest::newRow("same version same build") << "1.1.8" << 0 << "1.1.8" << "full" << "1.1.8" << false;
    QTest::newRow("same version older build") << "1.1.8" << 10 << "1.1.8" << "full" << "1.1.8" << false;
    // The version decides first: a later build does not make up for a lower version number.
    QTest::newRow("older record") << "1.1.8" << -100 << "1.1.7" << "full" << "any" << false;
    // The minimum itself is enough: 1.1.8 passes against a minimum of 1.1.8, and 1.1.7 in the next
    // row does not.
    QTest::newRow("incremental from minimum") << "1.1.8" << 0 << "1.1.9" << "incremental" << "1.1.8" << true;
    QTest::newRow("incremental below minimum") << "1.1.7" << 0 << "1.1.9" << "incremental" << "1.1.8" << false;
    QTest::newRow("incremental any") << "1.1.7" << 0 << "1.1.9" << "incremental" << "ANY" << true;
    QTest::newRow("zip any") << "1.1.8" << 0 << "1.1.9" << "full-zip" << "Any" << true;
    // "1.1" has two parts and cannot be parsed, and a minimum that cannot be read blocks the
    // update.
    QTest::newRow("zip bad minimum") << "1.1.8" << 0 << "1.1.9" << "full-zip" << "1.1" << false;
    // A full package does not depend on what is installed, so its minimum is not even read; "junk"
    // does no harm.
    QTest::newRow("full ignores minimum") << "1.1.7" << 0 << "1.1.9" << "full" << "junk" << true;
    QTest::newRow("rc to release") << "1.1.9rc10" << 0 << "1.1.9" << "full" << "any" << true;
    QTest::newRow("rc10 not to rc9") << "1.1.9rc10" << 0 << "1.1.9rc9" << "full" << "any" << false;
    QTest::newRow("installed unreadable") << "" << 0 << "1.1.9" << "full" << "any" << false;
    QTest::newRow("installed garbage") << "x" << 0 << "1.1.9" << "full" << "any" << false;
}

void TestUpdateInfo::suitability()
{
    QFETCH(QString, installed);
    QFETCH(int, installedBuildShift);
    QFETCH(QString, version);
    QFETCH(QString, type);
    QFETCH(QString, minimum);
    QFETCH(bool, suitable);
    QJsonObject record = goodRecord();
    record.insert("version", version);
    record.insert("resourceType", type);
    record.insert("minimumVersion", minimum);
    const UpdateInfo info(record);
    QVERIFY(info.isValid());
    QCOMPARE(info.isSuitableFor(installed, info.build().addSecs(installedBuildShift)), suitable);
    // If the installed build date is unknown nothing is offered, even to a version as old as
    // 1.0.0.
    QVERIFY(!info.isSuitableFor("1.0.0", QDateTime()));
}

void TestUpdateInfo::documentErrors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("error");
    // Two messages are told apart: this one when there is no filled list for the platform, the
    // other when the list is there but holds no valid record.
    const QString none = "There are not updates for your operating system";
    QTest::newRow("array") << QByteArray("[1,2]") << none;
    QTest::newRow("no key") << QByteArray("{\"Q_OS_WIN32\":[{}]}") << none;
    QTest::newRow("empty array") << documentOf({}) << none;
    QTest::newRow("not an array") << QJsonDocument(QJsonObject{{UpdatesHelper::systemKey(), 5}}).toJson() << none;
    QTest::newRow("empty record") << documentOf({QJsonObject()}) << "There are not valid updates for your operating system";
    // Entries of the wrong type count as invalid records, not as a broken document.
    QTest::newRow("non-objects") << documentOf({1, "x", QJsonArray()}) << "There are not valid updates for your operating system";
}

void TestUpdateInfo::documentErrors()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, error);
    UpdatesHelper helper;
    QVERIFY(!helper.parseUpdateInfo(data));
    QCOMPARE(helper.errorString(), error);
}

void TestUpdateInfo::truncatedKeepsList()
{
    UpdatesHelper helper;
    // The empty object in the middle is dropped without failing the parse, which leaves two of the
    // three.
    QVERIFY(helper.parseUpdateInfo(documentOf({goodRecord(), QJsonObject(), goodRecord()})));
    QCOMPARE(helper.count(), 2);
    // Thirty bytes end in the middle of the document, so this is a syntax error. The list from the
    // first parse must survive it.
    const QByteArray truncated = documentOf({goodRecord()}).left(30);
    QVERIFY(!helper.parseUpdateInfo(truncated));
    QVERIFY2(QRegularExpression("^Invalid data format: \\[\\d+\\] .+").match(helper.errorString()).hasMatch(),
             qPrintable(helper.errorString()));
    QCOMPARE(helper.count(), 2);
}

void TestUpdateInfo::filteringTexts()
{
    UpdatesHelper helper;
    const QDateTime build(QDate(2020, 1, 1), QTime(0, 0));
    QVERIFY(helper.availableUpdates("1.0.0", build).isEmpty());
    QCOMPARE(helper.errorString(), QStringLiteral("There are not updates for your operating system"));
    QJsonObject newer = goodRecord();
    newer.insert("version", "1.2.0");
    QVERIFY(helper.parseUpdateInfo(documentOf({goodRecord(), newer})));
    // The installed build is moved to 2030, after the record's 2026, so the record with the same
    // version 1.1.9 drops out and only 1.2.0 remains.
    QCOMPARE(helper.availableUpdates("1.1.9", build.addYears(10)).size(), 1);
    // A call that finds something also clears the message left by the one before.
    QVERIFY(helper.errorString().isEmpty());
    QVERIFY(helper.availableUpdates("", build).isEmpty());
    QCOMPARE(helper.errorString(), QStringLiteral("You hav the last version of Vivede dar"));
    // Filtering returns a separate list and leaves the parsed records in the helper as they were.
    QCOMPARE(helper.count(), 2);
}

void TestUpdateInfo::saveAndLoad()
{
    // A copy left by another slot would make the first load succeed.
    QFile::remove(UpdatesHelper::localCopyPath());
    UpdatesHelper reader;
    QVERIFY(!reader.loadUpdateInfo());
    QCOMPARE(reader.errorString(), QStringLiteral("There is not updates information"));
    QJsonObject newer = goodRecord();
    newer.insert("version", "1.2.0");
    UpdatesHelper writer;
    QVERIFY2(writer.saveUpdateInfo(documentOf({newer, goodRecord()})), qPrintable(writer.errorString()));
    // In Qt's flags each hex digit is one class of users: 0x0700 is the current user, 0x0070 the
    // group and 0x0007 the others. The mask leaves out the separate owner digit, 0x7000.
    QCOMPARE(QFileInfo(UpdatesHelper::downloadFolder()).permissions() & 0x0777, QFileDevice::Permissions(0x0700));
    QVERIFY(!(QFileInfo(UpdatesHelper::localCopyPath()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther)));
    // Reader and writer are different objects, so the records can only have come through the file.
    QVERIFY(reader.loadAvailableUpdates("1.1.8", QDateTime(QDate(2020, 1, 1), QTime(0, 0))));
    QCOMPARE(reader.count(), 2);
    QCOMPARE(reader.updates().at(0).version(), QStringLiteral("1.2.0"));
}

void TestUpdateInfo::failedSaveKeepsCopy()
{
    UpdatesHelper writer;
    const QByteArray good = documentOf({goodRecord()});
    QVERIFY(writer.saveUpdateInfo(good));
    // Three ways to be refused: broken syntax, no valid record, and one byte over the size limit.
    // None may touch the copy saved before.
    QVERIFY(!writer.saveUpdateInfo("{\"broken"));
    QVERIFY(!writer.saveUpdateInfo(documentOf({QJsonObject()})));
    QVERIFY(!writer.saveUpdateInfo(QByteArray(UpdatesHelper::MAX_DOCUMENT_SIZE + 1, ' ')));
    QFile copy(UpdatesHelper::localCopyPath());
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // The copy is the document byte for byte, not one written anew from the parsed records.
    QCOMPARE(copy.readAll(), good);
}

void TestUpdateInfo::concurrentSaveAndLoad()
{
    QJsonArray many;
    for (int i = 0; i < 300; ++i)
        many.append(goodRecord());
    const QByteArray small = documentOf({goodRecord()});
    const QByteArray big = documentOf(many);
    UpdatesHelper first;
    // Saved before the thread starts, so that the reader finds a copy from its very first round.
    QVERIFY(first.saveUpdateInfo(small));
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        UpdatesHelper helper;
        // Alternates between 300 records (even rounds) and one (odd rounds). Each thread has its
        // own helper, so the file is all they share.
        for (int i = 0; !stop; ++i)
            helper.saveUpdateInfo(i % 2 ? small : big);
    });
    UpdatesHelper reader;
    int failures = 0;
    for (int i = 0; i < 1000; ++i) {
        // Only the two complete documents are acceptable. A failed load or another count would
        // mean that the reader saw a file half written.
        if (!reader.loadUpdateInfo() || (reader.count() != 1 && reader.count() != 300))
            ++failures;
    }
    // The thread is stopped and joined before the comparison, because a failing QCOMPARE returns
    // at once and destroying a running std::thread ends the program. For the same reason the loop
    // counts failures instead of checking on the spot.
    stop = true;
    saver.join();
    QCOMPARE(failures, 0);
}

void TestUpdateInfo::mutatedDocuments()
{
    QJsonArray records;
    for (int i = 0; i < 5; ++i)
        records.append(goodRecord());
    const QByteArray base = documentOf(records);
    // The fixed seed gives the same 2000 documents on each run, so a failure can be repeated.
    QRandomGenerator random(27);
    // The parser logs every syntax error with a dump; keep the output short.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    for (int round = 0; round < 2000; ++round) {
        QByteArray data = base;
        const int changes = 1 + int(random.bounded(6));
        for (int c = 0; c < changes; ++c) {
            // bounded() needs a size above zero. At most six changes remove at most 8 bytes each,
            // 48 in all, which is far less than five records take up.
            const int at = int(random.bounded(data.size()));
            switch (random.bounded(3)) {
            case 0: data[at] = char(random.bounded(256)); break;
            case 1: data.remove(at, 1 + int(random.bounded(8))); break;
            // Puts in a number beyond the range of a double and an empty record, wherever it
            // happens to land.
            default: data.insert(at, "\"x\":[1e400,{}],"); break;
            }
        }
        UpdatesHelper helper;
        // The result is ignored, since some of the changed documents still parse. What must hold
        // is that the helper survives them all and never lists an invalid record.
        helper.parseUpdateInfo(data);
        for (const UpdateInfo &info : helper.updates())
            QVERIFY(info.isValid());
    }
    qInstallMessageHandler(previous);
}

QTEST_GUILESS_MAIN(TestUpdateInfo)
#include "tst_updateinfo.moc"
