/*
 * Tests SyncEeprom on one simulated board: range checks, number formats, verified page writes and
 * the memory that serves reads inside a TaskScope. Most tests act through SyncEeprom and then look
 * at the chip through the simulator, or change the chip there to see whether a read notices. The
 * simulator's transfer count tells a read served from memory from one that used the bus. Before
 * each test or row, init clears the faults, sets a 5 ms write cycle and calls forget for the key,
 * so that nothing held by an earlier test is served to the next.
 */
#include "simboards.h"
#include "wrappers/synceeprom.h"

#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>

// Lets a data row carry the call to test as a lambda. The second argument is the address, which
// only the typed number rows use.
typedef std::function<bool(SyncEeprom&, quint16)> EepromStep;
// QTest::addColumn and QFETCH need the type to be known to the Qt meta-type system.
Q_DECLARE_METATYPE(EepromStep)

namespace {

// Counts the warnings that name the second read-back of a verified write.
int g_additionalSleeps = 0;
// Receives every message after it has been counted, so logging and the expected-message checks of
// Qt Test keep working while the counter is installed.
QtMessageHandler g_previousHandler = nullptr;

void countingHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.contains(QLatin1String("ADDITIONAL_SLEEP")))
        ++g_additionalSleeps;
    g_previousHandler(type, context, text);
}

} // namespace

class TestSyncEeprom : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<SimBoards> boards;
    const QString key = SimBoards::keyOf(0);

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        QVERIFY2(boards->start(1), qPrintable(boards->sim.errorString()));
    }
    void init()
    {
        QVERIFY(boards->sim.clearFaults(0));
        QVERIFY(boards->sim.setEepromWriteCycle(0, 5));
        // Held contents belong to the key and outlive the SyncEeprom objects, so they have to be
        // dropped explicitly.
        SyncEeprom::forget(key);
    }
    void cleanupTestCase() { boards.reset(); }

private:
    // JSON numbers are doubles, hence the return type. Tests compare two readings, since the count
    // keeps growing through the run.
    double eepromTransfers()
    {
        return boards->sim.state(0).value("transfers").toObject().value("eeprom").toDouble();
    }

private slots:

    // The end of an access may reach 1000h but not pass it: 0FF0h + 16 is exactly 1000h and is
    // accepted, 0FF0h + 17 is refused. The same holds for writes, where 0FFEh + 2 fits and 0FFFh +
    // 2 does not.
    void ranges_data()
    {
        QTest::addColumn<EepromStep>("step");
        QTest::addColumn<bool>("ok");
        QTest::newRow("read 16 at 0FF0h") << EepromStep([](SyncEeprom& e, quint16) {
            QByteArray b;
            return e.read(0x0FF0, 16, b) && b.size() == 16;
        }) << true;
        QTest::newRow("read 17 at 0FF0h") << EepromStep([](SyncEeprom& e, quint16) {
            QByteArray b("x");
            // Comes out false only if the read is refused and the buffer, filled beforehand, has
            // been emptied. The byte read below checks in the same way that its value is set to 0.
            return e.read(0x0FF0, 17, b) || !b.isEmpty();
        }) << false;
        QTest::newRow("write 2 at 0FFEh") << EepromStep([](SyncEeprom& e, quint16) {
            return e.write(0x0FFE, QByteArray::fromHex("1234"));
        }) << true;
        QTest::newRow("write 2 at 0FFFh") << EepromStep([](SyncEeprom& e, quint16) {
            return e.write(0x0FFF, QByteArray::fromHex("1234"));
        }) << false;
        QTest::newRow("byte read at 1000h") << EepromStep([](SyncEeprom& e, quint16) {
            quint8 v = 9;
            return e.readByte(0x1000, v) || v != 0;
        }) << false;
        QTest::newRow("byte write at 1000h") << EepromStep([](SyncEeprom& e, quint16) {
            return e.writeByte(quint16(0x1000), quint8(1));
        }) << false;
        // Writing nothing succeeds.
        QTest::newRow("empty write") << EepromStep([](SyncEeprom& e, quint16) {
            return e.write(0x0100, QByteArray());
        }) << true;
    }
    void ranges()
    {
        QFETCH(EepromStep, step);
        QFETCH(bool, ok);
        // Holds the last 16 bytes of the chip, where a refused write that got through in part
        // would leave its mark.
        const QByteArray before = boards->sim.eepromRead(0, 0x0FF0, 16);
        SyncEeprom eeprom(key);
        QCOMPARE(step(eeprom, 0), ok);
        if (!ok) // refused ranges write nothing
            QCOMPARE(boards->sim.eepromRead(0, 0x0FF0, 16), before);
        // The accepted write at 0FFEh changes the end of the chip, so the board is provisioned
        // again for the following tests.
        QVERIFY(boards->sim.provision(0, 5, 100));
    }

    // Every typed access stores big-endian and reads back what it wrote.
    void typedNumbers_data()
    {
        QTest::addColumn<EepromStep>("write");
        QTest::addColumn<EepromStep>("readBack");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("u16") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeUInt16(a, 0xBEEF); })
                             << EepromStep([](SyncEeprom& e, quint16 a) { quint16 v = 0; return e.readUInt16(a, v) && v == 0xBEEF; })
                             << QByteArray::fromHex("BEEF");
        QTest::newRow("i16") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeInt16(a, -2); })
                             << EepromStep([](SyncEeprom& e, quint16 a) { qint16 v = 0; return e.readInt16(a, v) && v == -2; })
                             << QByteArray::fromHex("FFFE");
        QTest::newRow("i32") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeInt32(a, 0x01020304); })
                             << EepromStep([](SyncEeprom& e, quint16 a) { qint32 v = 0; return e.readInt32(a, v) && v == 0x01020304; })
                             << QByteArray::fromHex("01020304");
        QTest::newRow("u32") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeUInt32(a, 0xF0000001u); })
                             << EepromStep([](SyncEeprom& e, quint16 a) { quint32 v = 0; return e.readUInt32(a, v) && v == 0xF0000001u; })
                             << QByteArray::fromHex("F0000001");
        QTest::newRow("i64") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeInt64(a, -3); })
                             << EepromStep([](SyncEeprom& e, quint16 a) { qint64 v = 0; return e.readInt64(a, v) && v == -3; })
                             << QByteArray::fromHex("FFFFFFFFFFFFFFFD");
        QTest::newRow("u64") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeUInt64(a, 0x0102030405060708ULL); })
                             << EepromStep([](SyncEeprom& e, quint16 a) { quint64 v = 0; return e.readUInt64(a, v) && v == 0x0102030405060708ULL; })
                             << QByteArray::fromHex("0102030405060708");
        QTest::newRow("double") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeDouble(a, 1.5); })
                                << EepromStep([](SyncEeprom& e, quint16 a) { double v = 0; return e.readDouble(a, v) && v == 1.5; })
                                << QByteArray::fromHex("3FF8000000000000");
        QTest::newRow("byte") << EepromStep([](SyncEeprom& e, quint16 a) { return e.writeByte(a, quint8(0x5A)); })
                              << EepromStep([](SyncEeprom& e, quint16 a) { quint8 v = 0; return e.readByte(a, v) && v == 0x5A; })
                              << QByteArray::fromHex("5A");
    }
    void typedNumbers()
    {
        QFETCH(EepromStep, write);
        QFETCH(EepromStep, readBack);
        QFETCH(QByteArray, stored);
        // Only two bytes are left in the 32-byte page here: a 4-byte number splits into 2 + 2 and
        // an 8-byte one into 2 + 6.
        const quint16 address = 0x051E; // crosses a page boundary for the wide types
        SyncEeprom eeprom(key);
        QVERIFY(write(eeprom, address));
        // The stored bytes are checked before the read-back, because a wrong byte order in both
        // directions would cancel out and still return the right number.
        QCOMPARE(boards->sim.eepromRead(0, address, stored.size()), stored);
        QVERIFY(readBack(eeprom, address));
    }

    // The write waits for the chip's acknowledge after every page, however
    // long its write cycle (here longer than any fixed pause the write
    // used to make), so the first read-back already finds the bytes.
    void writeCycleIsWaitedFor_data()
    {
        QTest::addColumn<int>("cycleMs");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("size");
        QTest::newRow("16 bytes, 8 ms") << 8 << 0x0600 << 16;
        QTest::newRow("2 bytes, 5 ms") << 5 << 0x0610 << 2;
        // 70 bytes at 0618h split into 8, 32 and 30, so the write has to sit through three cycles
        // of 25 ms.
        QTest::newRow("three pages, 25 ms") << 25 << 0x0618 << 70;
    }
    void writeCycleIsWaitedFor()
    {
        QFETCH(int, cycleMs);
        QFETCH(int, address);
        QFETCH(int, size);
        QVERIFY(boards->sim.setEepromWriteCycle(0, cycleMs));
        g_additionalSleeps = 0;
        g_previousHandler = qInstallMessageHandler(countingHandler);
        SyncEeprom eeprom(key);
        const bool written = eeprom.write(quint16(address), QByteArray(size, 'a'));
        // The handler is put back before the checks, since a failing one returns from the test and
        // would leave the counter installed.
        qInstallMessageHandler(g_previousHandler);
        QVERIFY(written);
        QCOMPARE(g_additionalSleeps, 0);
        QCOMPARE(boards->sim.eepromRead(0, address, size), QByteArray(size, 'a'));
    }

    // Inside a task scope the EEPROM is probed once and what the task read
    // or wrote (verified) comes from memory; outside one every call goes to
    // the chip, so a change made behind the server's back is seen at once.
    void taskScopeServesFromMemory()
    {
        QVERIFY(boards->sim.eepromWrite(0, 0x0700, QByteArray("before")));
        {
            // Taken before the scope is built, so that the difference shows what its constructor
            // costs.
            const double before = eepromTransfers();
            SyncEeprom::TaskScope task(key, 0x016C, 11);
            const double start = eepromTransfers();
            // The check is one read (address phase and data phase, each with
            // its status request) and proves the chip present: no probe.
            QCOMPARE(start - before, 4.0);
            QByteArray out;
            QVERIFY(SyncEeprom(key).read(0x0700, 6, out));
            QCOMPARE(out, QByteArray("before"));
            // This read costs the same four transfers as the check, so constructing the SyncEeprom
            // added no probe of its own.
            QCOMPARE(eepromTransfers() - start, 4.0);
            const double afterRead = eepromTransfers();
            SyncEeprom again(key);
            QVERIFY(again.isPresent());
            // A part of a held range is served too: three bytes at offset 2 of "before" are "for",
            // and the transfer count stays where it was.
            QVERIFY(again.read(0x0702, 3, out));
            QCOMPARE(out, QByteArray("for"));
            QCOMPARE(eepromTransfers(), afterRead);
            // A written range is read back from the chip and then held.
            QVERIFY(again.write(0x0700, QByteArray("during")));
            const double afterWrite = eepromTransfers();
            QVERIFY(again.read(0x0700, 6, out));
            QCOMPARE(out, QByteArray("during"));
            QCOMPARE(eepromTransfers(), afterWrite);
        }
        // Changes the chip without SyncEeprom knowing. With the scope closed, the next read must
        // go to the bus and find the new bytes.
        QVERIFY(boards->sim.eepromWrite(0, 0x0700, QByteArray("behind")));
        QByteArray out;
        QVERIFY(SyncEeprom(key).read(0x0700, 6, out));
        QCOMPARE(out, QByteArray("behind"));
    }

    // What is held is dropped when the check range differs at a task's
    // start, after a replug, and after a failed write.
    void taskScopeDropsWhatItHeld_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("check range changed") << "counters";
        QTest::newRow("replug") << "replug";
        QTest::newRow("write not stored") << "writefail";
    }
    void taskScopeDropsWhatItHeld()
    {
        QFETCH(QString, event);
        QVERIFY(boards->sim.eepromWrite(0, 0x0720, QByteArray("held")));
        {
            SyncEeprom::TaskScope task(key, 0x016C, 11);
            QByteArray out;
            QVERIFY(SyncEeprom(key).read(0x0720, 4, out));
            QCOMPARE(out, QByteArray("held"));
            if (event == "writefail") {
                // One page write is lost, so both read-backs of the verified write differ and it
                // fails. The write goes to 0740h, yet the bytes held for 0720h must be dropped as
                // well: a failure clears more than its own range.
                QVERIFY(boards->sim.fault(0, { "eeprom-writefail", "1" }));
                QTest::ignoreMessage(QtWarningMsg, "ADDITIONAL_SLEEP");
                QTest::ignoreMessage(QtWarningMsg, QRegularExpression("EEPROM WRITE CHECK FAILED"));
                QVERIFY(!SyncEeprom(key).write(0x0740, QByteArray("lost")));
            }
        }
        QVERIFY(boards->sim.eepromWrite(0, 0x0720, QByteArray("new!")));
        if (event == "counters") {
            const QByteArray counters = boards->sim.eepromRead(0, 0x016C, 11);
            QByteArray changed = counters;
            // Inverting a byte changes it whatever its value was, so the check range is sure to
            // differ from the one seen by the first scope.
            changed[0] = char(~quint8(changed[0]));
            QVERIFY(boards->sim.eepromWrite(0, 0x016C, changed));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("changed outside"));
        } else if (event == "replug") {
            QVERIFY(boards->sim.replug(0));
            // Works on a copy because rescanByKey may empty the key it is given. The rescan is
            // needed since the handle from before the replug no longer reaches the board.
            QString k = key;
            QVERIFY(I2CTinyUsb::rescanByKey(k));
        }
        SyncEeprom::TaskScope task(key, 0x016C, 11);
        QByteArray out;
        QVERIFY(SyncEeprom(key).read(0x0720, 4, out));
        QCOMPARE(out, QByteArray("new!"));
    }

    void lostPageFailsTheWrite()
    {
        // The fault is used up by one page write. The first call notices the loss by reading back
        // and reports failure; the same call repeated then succeeds, so a failed write leaves the
        // object usable.
        QVERIFY(boards->sim.fault(0, { "eeprom-writefail", "1" }));
        SyncEeprom eeprom(key);
        QTest::ignoreMessage(QtWarningMsg, "ADDITIONAL_SLEEP");
        QVERIFY(!eeprom.write(0x0640, QByteArray(8, 'b')));
        QVERIFY(eeprom.write(0x0640, QByteArray(8, 'b')));
    }

    void eepromAbsentAtConstruction()
    {
        // The single refused transfer is the probe made by the constructor. The object remembers
        // that result and refuses reads and writes although the chip would answer again; only a
        // new object probes anew.
        QVERIFY(boards->sim.fault(0, { "nack", "eeprom", "1" }));
        SyncEeprom eeprom(key);
        QVERIFY(!eeprom.isPresent());
        QByteArray out;
        QVERIFY(!eeprom.read(0x0FF0, 8, out));
        QVERIFY(!eeprom.write(0x0680, "zz"));
        QVERIFY(SyncEeprom(key).isPresent());
    }

    void noAdapterForKey()
    {
        SyncEeprom eeprom(QStringLiteral("1##1"));
        QByteArray out;
        QVERIFY(!eeprom.read(0, 4, out));
        // readOnce needs no SyncEeprom object from the caller, and it too reports a key without a
        // board by returning false.
        QVERIFY(!SyncEeprom::readOnce(QStringLiteral("1##1"), 0, 4, out));
        QVERIFY(SyncEeprom::readOnce(key, 0x0FF8, 2, out));
        // The two bytes at 0FF8h hold 5 in big-endian order, the same 5 that is passed to
        // provision for this board.
        QCOMPARE(out, QByteArray::fromHex("0005"));
    }
};

QTEST_GUILESS_MAIN(TestSyncEeprom)
#include "tst_synceeprom.moc"
