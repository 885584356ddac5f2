// Storage answers: status, storage number, firmware version, lifetime and
// exchange state blocks, their map forms and the status kept per register.
#include "fsstatus.h"

#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

using namespace pellan;

namespace {

// The adjacent literals passed here join into one string before decoding, so callers can split a
// block by field without changing its bytes.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// A well-formed status block; fields are patched per case.
QByteArray statusBlock()
{
    // The block is 30 bytes long: five single bytes at 0 to 4, the date at 5 to 9, the storage
    // number at 10 to 25 and the last document number at 26 to 29. The offsets given to patched()
    // count on this layout.
    QByteArray b;
    b += hex("03" "01" "01" "01" "05");  // phase, doc type, data flag, shift open, warnings
    b += hex("15" "01" "1a" "09" "1e");  // 2021-01-26 09:30
    b += "9999078900012345";             // storage number
    // Numbers are little-endian, low byte first, so 2a 00 00 00 is 42.
    b += hex("2a000000");                // last document 42
    return b;
}

// Overwrites as many bytes as it is given, so the length stays 30 as long as offset plus size does
// not go past the end.
QByteArray patched(int offset, const QByteArray &bytes)
{
    QByteArray b = statusBlock();
    b.replace(offset, bytes.size(), bytes);
    return b;
}

} // namespace

// The parsers are checked for what the object holds afterwards as well as for their result, since
// a rejected block can still change fields. Objects are local to each test; only the statuses kept
// by FsStatusW are shared, under string keys.
class TstFsStatus : public QObject
{
    Q_OBJECT

private slots:
    void status_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("docType");
        QTest::addColumn<bool>("data");
        QTest::addColumn<bool>("shift");
        QTest::addColumn<uint>("lastDoc");
        QTest::addColumn<bool>("fiscalized");
        QTest::addColumn<bool>("closed");
        QTest::newRow("good") << statusBlock() << true << 3 << 1 << true << true << 42u << true << false;
        // Zero is an accepted phase and document type, so an all-zero block parses, but it does
        // not count as fiscalized.
        QTest::newRow("zeros") << QByteArray(30, '\0') << true << 0 << 0 << false << false << 0u << false << false;
        // An unknown phase fails the parse and reads as 240, yet the later fields are still
        // decoded: the last document is 42.
        QTest::newRow("phase 2") << patched(0, hex("02")) << false << 240 << 1 << true << true << 42u << false << false;
        QTest::newRow("phase 0f") << patched(0, hex("0f")) << true << 15 << 1 << true << true << 42u << true << true;
        // The byte is hex, so 0x15 is 21. The unaccepted type reads as 127 and fails the parse,
        // while the phase stays 3.
        QTest::newRow("doc 15") << patched(1, hex("15")) << false << 3 << 127 << true << true << 42u << true << false;
        // Patches the data flag and the shift flag together. A 2 in either reads as false and does
        // not fail the block.
        QTest::newRow("flags 02") << patched(2, hex("0202")) << true << 3 << 1 << false << false << 42u << true << false;
        // Bytes 00 01 00 00 give 1 * 256, which would come out as 65536 if read high byte first.
        QTest::newRow("number 256") << patched(26, hex("00010000")) << true << 3 << 1 << true << true << 256u << true << false;
        // With a wrong length nothing is decoded, not even the 29 bytes that are there; one byte
        // too many is treated the same way.
        QTest::newRow("29 bytes") << statusBlock().left(29) << false << 240 << 127 << false << false << 0u << false << false;
        QTest::newRow("31 bytes") << statusBlock() + "x" << false << 240 << 127 << false << false << 0u << false << false;
    }

    void status()
    {
        QFETCH(QByteArray, block);
        FsStatus s;
        FsLifeTimeData life;
        QVERIFY(life.parse(hex("190c1f0500")));
        // Lifetime and version are filled in before the status block is parsed, so the last two
        // checks can tell whether parse() touched them.
        s.setLifeTime(life);
        QVERIFY(s.parseFsVersion(QByteArray("2.14") + QByteArray(12, '\0') + hex("01")));
        // QTEST needs the value to have exactly the column's type, hence the int and uint casts
        // below. This line must come first, as it does the parsing.
        QTEST(s.parse(block), "ok");
        QTEST(int(s.phase()), "phase");
        QTEST(int(s.docType()), "docType");
        QTEST(s.hasDocumentData(), "data");
        QTEST(s.cycleIsOpen(), "shift");
        QTEST(uint(s.lastDocNumber()), "lastDoc");
        QTEST(s.fiscalized(), "fiscalized");
        QTEST(s.closed(), "closed");
        // Other answers survive a status update.
        QCOMPARE(s.lifeTime(), life);
        QCOMPARE(s.fsVersion(), QString("2.14"));
    }

    void statusFields()
    {
        FsStatus s;
        QVERIFY(s.parse(statusBlock()));
        QCOMPARE(s.warnings(), 5u);
        QCOMPARE(s.lastDocDt(), QDateTime(QDate(2021, 1, 26), QTime(9, 30)));
        QCOMPARE(s.fsNumber(), QString("9999078900012345"));
        FsStatus zeros;
        // Month 0 and day 0 make no valid date, but the block is accepted all the same. The
        // storage number becomes 16 NUL characters, which is not an empty string.
        QVERIFY(zeros.parse(QByteArray(30, '\0')));
        QVERIFY(!zeros.lastDocDt().isValid());
        QCOMPARE(zeros.fsNumber(), QString(16, QChar(0)));
        // A rejected number clears the one stored before instead of keeping it.
        QVERIFY(!zeros.parseFsNumber("short"));
        QVERIFY(zeros.fsNumber().isEmpty());
        QVERIFY(!FsStatus().isValid());
        QCOMPARE(FsStatus::OBJECT_NAME, QString("fs.state"));
    }

    void version_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("release");
        // The block is 17 bytes: 16 of text, here 4 + 12, and a last byte that is 01 for release
        // and 00 for debug.
        QTest::newRow("release") << QByteArray("2.14") + QByteArray(12, '\0') + hex("01") << true << "2.14" << true;
        // Padding with NUL is dropped, but padding with spaces stays part of the version.
        QTest::newRow("debug") << QByteArray("fn-1.0") + QByteArray(10, ' ') + hex("00") << true
                               << "fn-1.0          " << false;
        QTest::newRow("cyrillic dropped") << hex("8a") + QByteArray("v1") + QByteArray(13, '\0') + hex("01") << true
                                          << "v1" << true;
        // One byte short: the version is empty and the storage counts as a release.
        QTest::newRow("short") << QByteArray(16, 'a') << false << "" << true;
    }

    void version()
    {
        QFETCH(QByteArray, block);
        FsStatus s;
        QTEST(s.parseFsVersion(block), "ok");
        QTEST(s.fsVersion(), "version");
        QTEST(s.isRelease(), "release");
        QFETCH(bool, release);
        // Both maps store the opposite of isRelease(). A missing key reads as false too, so a map
        // that leaves the flag out for a release passes.
        QCOMPARE(s.toMap().value("debug").toBool(), !release);
        QCOMPARE(s.toBeautyMap().value("debugMode").toBool(), !release);
    }

    void lifetime_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<int>("available");
        // 19 0c 1f is 25, 12, 31, hence 2025-12-31; the fourth byte gives the 5 registrations
        // available.
        QTest::newRow("valid") << hex("190c1f0500") << true << QDate(2025, 12, 31) << 5;
        // The last byte decides whether a bad date matters: with 2 the parse fails, with 0 in the
        // next row it succeeds. The available count is 5 in both.
        QTest::newRow("month 13, registered") << hex("190d1f0502") << false << QDate() << 5;
        QTest::newRow("month 13, never registered") << hex("190d1f0500") << true << QDate() << 5;
        QTest::newRow("short") << hex("190c1f05") << false << QDate() << 0;
    }

    void lifetime()
    {
        QFETCH(QByteArray, block);
        FsLifeTimeData life;
        QTEST(life.parse(block), "ok");
        QTEST(life.expirationDt(), "date");
        QTEST(int(life.availableRegistrations()), "available");
    }

    void transport_data()
    {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("reading");
        QTest::addColumn<int>("count");
        QTest::addColumn<uint>("first");
        // Thirteen bytes: two single ones, a two-byte count (03 00 is 3), a four-byte document
        // number (0a 00 00 00 is 10) and a five-byte date.
        QTest::newRow("valid") << hex("01" "05" "0300" "0a000000" "15011a091e") << true << true << 3 << 10u;
        // 0x80 is 128, the state that a never-read object writes to its map, and parse() refuses
        // it.
        QTest::newRow("state 80") << hex("80" "00" "0000" "00000000" "0000000000") << false << false << 0 << 0u;
    }

    void transport()
    {
        QFETCH(QByteArray, block);
        FsOfdTransportState t;
        QTEST(t.parse(block), "ok");
        QTEST(t.docIsReading(), "reading");
        QTEST(int(t.offlineDocsCount()), "count");
        QTEST(uint(t.firstDocNumber()), "first");

        // A block of the wrong length changes nothing.
        const FsOfdTransportState before = t;
        QVERIFY(!t.parse(block.left(12)));
        QCOMPARE(t, before);
    }

    void maps()
    {
        const FsStatus empty;
        // Comparing the whole map also catches extra keys: the short form leaves unread values
        // out, whereas the long form below lists them as null.
        QCOMPARE(empty.toMap(), QVariantMap({ { "oDoc", 127u }, { "lTime", QVariantMap() },
                                              { "transport", QVariantMap({ { "state", 128u } }) } }));
        const QVariantMap beauty = empty.toBeautyMap();
        QCOMPARE(beauty.value("openedDocType"), QVariant(127u));
        const QVariantMap transport = beauty.value("transport").toMap();
        // QVariantMap sorts its keys, so the expected list has to be alphabetical.
        QCOMPARE(transport.keys(), QStringList({ "docIsReading", "firstDocDt", "firstDocNumber",
                                                 "offlineDocsCount", "state" }));
        // Never read: its values are not known, written null (never a count of 0).
        for (const char* key : { "docIsReading", "firstDocDt", "firstDocNumber", "offlineDocsCount" })
            QVERIFY2(!transport.value(QLatin1String(key)).isValid(), key);

        // A never-read exchange state stays invalid through the long map.
        FsStatus back;
        back.setBeautyMap(beauty);
        QVERIFY(!back.transportState().isValid());
        QCOMPARE(back, empty);

        FsStatus full;
        QVERIFY(full.parse(statusBlock()));
        FsLifeTimeData life;
        life.parse(hex("190c1f0501"));
        full.setLifeTime(life);
        // The last byte marks a debug storage. A release would not show a lost flag, because
        // release is also what an absent key gives.
        full.parseFsVersion(QByteArray("3.0") + QByteArray(13, '\0') + hex("00"));
        FsOfdTransportState t;
        t.parse(hex("01" "01" "0300" "0a000000" "15011a091e"));
        full.setTransportState(t);
        FsStatus shortBack;
        shortBack.setMap(full.toMap());
        QCOMPARE(shortBack, full);
        FsStatus longBack;
        longBack.setBeautyMap(full.toBeautyMap());
        QCOMPARE(longBack, full);
        // The long map writes the open shift as the number 1, the short one as a bool.
        QCOMPARE(full.toBeautyMap().value("cycleIsOpen"), QVariant(1));
        QCOMPARE(full.toMap().value("cio"), QVariant(true));

        // Missing keys: phase 240 but document type 0; lifetime and exchange state kept.
        FsStatus target = full;
        target.setMap(QVariantMap());
        QCOMPARE(int(target.phase()), 240);
        QCOMPARE(int(target.docType()), 0);
        // The copied status was a debug one, so true here comes from the missing key.
        QVERIFY(target.isRelease());
        QCOMPARE(target.lifeTime(), life);
        QCOMPARE(target.transportState(), t);
    }

    void perRegister()
    {
        QVERIFY(!FsStatusW::status("never##stored").isValid());
        // The second call checks that looking up an unknown key does not leave a valid entry
        // behind.
        QVERIFY(!FsStatusW::status("never##stored").isValid());
        FsStatus s;
        QVERIFY(s.parse(statusBlock()));
        FsStatusW::setStatus("7##1", s);
        QCOMPARE(FsStatusW::status("7##1"), s);

        // Writers and readers on several threads at once see whole statuses.
        QList<QThread *> threads;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop goes on changing i while the thread
            // runs.
            threads << QThread::create([i] {
                FsStatus mine;
                // The last document number is set to i, so the threads writing to one key store
                // different statuses: 0, 2, 4 and 6 under k0.
                mine.parse(patched(26, QByteArray(1, char(i)) + QByteArray(3, '\0')));
                for (int n = 0; n < 500; ++n) {
                    FsStatusW::setStatus(QString("k%1").arg(i % 2), mine);
                    const FsStatus seen = FsStatusW::status(QString("k%1").arg(i % 2));
                    // Another thread may have written to the key in between, so only the storage
                    // number, equal in all the blocks, can be compared. qFatal ends the program,
                    // whereas QVERIFY would just return from the lambda.
                    if (!seen.isValid() || seen.fsNumber() != mine.fsNumber())
                        qFatal("torn status");
                }
            });
            threads.last()->start();
        }
        for (QThread *t : qAsConst(threads)) {
            // A QThread must have finished before it is deleted; wait() returns false if that
            // takes more than 20 seconds.
            QVERIFY(t->wait(20000));
            delete t;
        }
    }

    // Random blocks of every length decode without crashing.
    void randomBlocks()
    {
        // The fixed seed gives the same blocks on each run, so a failure can be repeated.
        QRandomGenerator rng(2105);
        for (int i = 0; i < 20000; ++i) {
            // The upper bound is exclusive, so lengths run from 0 to 39 and each comes up about
            // 500 times, including the exact 5, 13, 17 and 30 the parsers accept.
            QByteArray block(rng.bounded(0, 40), '\0');
            for (char &c : block)
                c = char(rng.bounded(256));
            FsStatus s;
            const bool ok = s.parse(block);
            // Success is allowed only for a 30-byte block that leaves a valid status; a refused
            // block may leave anything.
            QVERIFY(!ok || (block.size() == 30 && s.isValid()));
            s.parseFsVersion(block);
            FsLifeTimeData life;
            life.parse(block);
            FsOfdTransportState t;
            t.parse(block);
            // Sends whatever the random bytes left in the status through the long map and back.
            s.setBeautyMap(s.toBeautyMap());
        }
    }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TstFsStatus)
#include "tst_fsstatus.moc"
