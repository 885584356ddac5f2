/*
 * Drives I2CTinyUsb against three simulated boards and compares its results with what the
 * simulator reports about the chips. The boards are started once and shared by the whole run;
 * before each test or data row, init clears the faults of board 0 and waits until a scan finds all
 * three. It does not undo EEPROM changes, so tests that alter the identity of board 2 restore it
 * themselves. The static scan and close calls decide which keys have an open handle, and an
 * I2CTinyUsb object reaches its board through the key.
 */
#include "identityrecords.h"
#include "simboards.h"
#include "wrappers/boardidentity.h"

#include "keychecksum.h"

#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// The factor 7 is odd, so no value repeats within 256 bytes, and two neighbouring 32-byte pages
// never look alike. Data written to the wrong page or offset therefore fails the comparison. With
// seed 0x10 the bytes start 10h, 17h, 1Eh.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed) & 0xFF);
    return b;
}

} // namespace

class TestI2CTinyUsb : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<SimBoards> boards;
    const QString key0 = SimBoards::keyOf(0);

private slots:
    void initTestCase()
    {
        // If the start fails, Qt Test runs none of the test slots, so they can rely on three
        // running boards.
        boards.reset(new SimBoards);
        QVERIFY2(boards->start(3), qPrintable(boards->sim.errorString()));
    }
    void init()
    {
        QVERIFY(boards->sim.clearFaults(0));
        // A board in its EEPROM write cycle is missed by a scan until it ends.
        QTRY_COMPARE(boards->rescan(), 3);
    }
    void cleanupTestCase() { boards.reset(); }

    void scanKeysInBusOrder()
    {
        QStringList keys;
        QCOMPARE(I2CTinyUsb::scanAdapters(keys), 3u);
        QCOMPARE(keys, QStringList({ SimBoards::keyOf(0), SimBoards::keyOf(1), SimBoards::keyOf(2) }));
    }

    // An empty key means that board 2 must be left out of the scan result. The record address is
    // where the row stores the record, which for the first row is the fallback address and not one
    // taken from a valid locator.
    void identity_data()
    {
        QTest::addColumn<QByteArray>("locatorBytes");
        QTest::addColumn<int>("recordAddress");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("key");
        QTest::newRow("bad locator crc falls back to 0FF0h")
            << QByteArray::fromHex("0FF0085C") << 0x0FF0 << shortRecord(555, keyChecksum(555)) << "5##555";
        QTest::newRow("long form where the locator points")
            << locator(0x0100, 12) << 0x0100 << longRecord(-7) << "5##-7";
        // The stored check value is 1 instead of keyChecksum(555), so the record yields no key
        // although its number is readable.
        QTest::newRow("check value mismatch") << locator(0x0FF0, 8) << 0x0FF0 << shortRecord(555, 1) << QString();
        // The check value matches here, so it is the zero serial alone that makes the record
        // unusable.
        QTest::newRow("serial zero") << locator(0x0FF0, 8) << 0x0FF0 << shortRecord(0, keyChecksum(0)) << QString();
        QTest::newRow("erased") << QByteArray(4, char(0xFF)) << 0x0FF0 << QByteArray(8, char(0xFF)) << QString();
        QTest::newRow("record form of another length")
            << locator(0x0100, 10) << 0x0100 << QByteArray(10, '\1') << QString();
    }
    void identity()
    {
        QFETCH(QByteArray, locatorBytes);
        QFETCH(int, recordAddress);
        QFETCH(QByteArray, record);
        QFETCH(QString, key);
        QVERIFY(boards->sim.eepromWrite(2, 0x0F80, locatorBytes));
        QVERIFY(boards->sim.eepromWrite(2, recordAddress, record));
        QStringList keys;
        // Handles still open are closed first, so the scan starts without them.
        I2CTinyUsb::closeAllAdapters();
        I2CTinyUsb::scanAdapters(keys);
        // The board is restored before the comparison because a failing QCOMPARE returns at once
        // and would leave the altered identity to the next row.
        QVERIFY(boards->sim.provision(2, 5, 102)); // restore for the next rows
        QVERIFY(boards->sim.eepromWrite(2, 0x0100, QByteArray(12, char(0xFF))));
        const QStringList expected = key.isEmpty()
            ? QStringList({ SimBoards::keyOf(0), SimBoards::keyOf(1) })
            : QStringList({ SimBoards::keyOf(0), SimBoards::keyOf(1), key });
        QCOMPARE(keys, expected);
        // By now the EEPROM holds the restored identity, yet the key found by the scan must still
        // reach the board: a handle stays under the key read when it was scanned.
        if (!key.isEmpty())
            QVERIFY(I2CTinyUsb(key).isPresent(I2CTinyUsb::EEPROM_ADDRESS));
    }

    void boardsWithTheSameKey()
    {
        // Gives board 2 the same identity as board 0. The scan must still count three boards and
        // list the shared key twice.
        QVERIFY(boards->sim.provision(2, 5, 100));
        QStringList keys;
        QCOMPARE(I2CTinyUsb::scanAdapters(keys), 3u);
        QVERIFY(boards->sim.provision(2, 5, 102));
        QCOMPARE(keys.count(key0), 2);
        // The later board's handle serves the key; the earlier one was closed.
        QVERIFY(boards->sim.eepromWrite(2, 0x0400, "later"));
        QByteArray out;
        QCOMPARE(I2CTinyUsb(key0).readMem(0x50, 0x0400, 5, out), 5);
        QCOMPARE(out, QByteArray("later"));
    }

    void probesAndRawTransfers()
    {
        I2CTinyUsb usb(key0);
        QVERIFY(usb.isPresent(I2CTinyUsb::FS_ADDRESS));
        QVERIFY(usb.isPresent(I2CTinyUsb::EEPROM_ADDRESS));
        QVERIFY(!usb.isPresent(0x33));
        // The old content shows that a failed read replaces the buffer: it returns 0 but leaves
        // the requested 8 bytes, all zero. The return value, not the size, tells whether data
        // arrived.
        QByteArray out("stale");
        QCOMPARE(usb.rawRead(0x33, 8, out, 1000), quint16(0));
        QCOMPARE(out, QByteArray(8, '\0'));
        QCOMPARE(usb.rawWrite(0x33, "ab", 1000), 0);
        QCOMPARE(usb.rawWrite(I2CTinyUsb::FS_ADDRESS, QByteArray(), 1000), 0);
    }

    // Pages are 32 bytes long. 40 bytes at 0x10 split into 16 and 24; 256 bytes at 0x201 split
    // into 31, seven full pages and 1. The row order matters: the first row expects 0x20 to be
    // still erased, and the second row writes it.
    void pagedMemory_data()
    {
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("size");
        QTest::newRow("one byte before a boundary") << 0x1F << 1;
        QTest::newRow("one byte on a boundary") << 0x20 << 1;
        QTest::newRow("unaligned across a boundary") << 0x10 << 40;
        QTest::newRow("two aligned pages") << 0x40 << 64;
        QTest::newRow("long text") << 0x201 << 256;
    }
    void pagedMemory()
    {
        QFETCH(int, address);
        QFETCH(int, size);
        I2CTinyUsb usb(key0);
        const QByteArray data = pattern(size, address);
        QCOMPARE(usb.writeMem(0x50, address, data), size);
        // Asks the simulator directly, so an addressing error shared by writeMem and readMem
        // cannot hide. It polls because the bytes need not be stored the moment writeMem returns.
        QTRY_COMPARE(boards->sim.eepromRead(0, address, size), data);
        QByteArray out;
        // The chip ignores its address during its write cycle.
        QTRY_COMPARE(usb.readMem(0x50, address, size, out), size);
        QCOMPARE(out, data);
        // Neighbours are untouched.
        QCOMPARE(boards->sim.eepromRead(0, address + size, 1), QByteArray(1, char(0xFF)));
    }

    void byteAccess()
    {
        I2CTinyUsb usb(key0);
        QVERIFY(usb.writeMemByte(0x50, 0x300, 0xA5));
        quint8 value = 0;
        QTRY_VERIFY(usb.readMemByte(0x50, 0x300, value));
        QCOMPARE(value, quint8(0xA5));
    }

    void zeroLengthRead()
    {
        // A read of no bytes empties the buffer, unlike a failed read of 8 bytes, which also
        // returns 0 but leaves 8 bytes behind.
        QByteArray out("x");
        QCOMPARE(I2CTinyUsb(key0).readMem(0x50, 0x10, 0, out), 0);
        QVERIFY(out.isEmpty());
    }

    void unacknowledgedAddressFailsOneTransfer()
    {
        I2CTinyUsb usb(key0);
        // The fault refuses a single transfer. The first readMem must report it rather than retry,
        // and the second must work without a rescan.
        QVERIFY(boards->sim.fault(0, { "nack", "eeprom", "1" }));
        QByteArray out;
        QCOMPARE(usb.readMem(0x50, 0x0FF0, 8, out), 0);
        QCOMPARE(out.size(), 8);
        QCOMPARE(usb.readMem(0x50, 0x0FF0, 8, out), 8);
    }

    void keysWithoutAdapter()
    {
        // The text must match exactly, and the test also fails if the announced warning never
        // comes.
        QTest::ignoreMessage(QtWarningMsg, "NO_HANDLE_FOR_KEY 1##1");
        QVERIFY(!I2CTinyUsb(QStringLiteral("1##1")).isPresent(0x50));
        QTest::ignoreMessage(QtWarningMsg, "EMPTY KEY");
        QVERIFY(!I2CTinyUsb(QString()).isPresent(0x50));
        // rescanByKey takes the key by reference and empties it when no board has it, hence the
        // local copies in these tests.
        QString unknown = QStringLiteral("1##1");
        QVERIFY(!I2CTinyUsb::rescanByKey(unknown));
        QVERIFY(unknown.isEmpty());
    }

    void replugAndRescan()
    {
        I2CTinyUsb usb(key0);
        const QString before = boards->sim.fileName(0);
        QVERIFY(boards->sim.unplug(0));
        QVERIFY(!usb.isPresent(0x50));
        QString key = key0;
        QVERIFY(!I2CTinyUsb::rescanByKey(key));
        QVERIFY(key.isEmpty());
        QVERIFY(boards->sim.replug(0));
        // The board comes back under another device name, so a handle opened on the old name
        // cannot recover by itself.
        QVERIFY(boards->sim.fileName(0) != before);
        QVERIFY(!usb.isPresent(0x50)); // the old handle stays dead
        key = key0;
        QVERIFY(I2CTinyUsb::rescanByKey(key));
        QCOMPARE(key, key0);
        // The same object works again after the rescan, so it looks up the handle by key at each
        // call instead of keeping the one it started with.
        QVERIFY(usb.isPresent(0x50));
        QVERIFY(I2CTinyUsb(SimBoards::keyOf(1)).isPresent(0x50));
    }

    void closeAllThenScanAgain()
    {
        QVERIFY(I2CTinyUsb::closeAllAdapters());
        QVERIFY(!I2CTinyUsb(key0).isPresent(0x50));
        // Closing with nothing open also counts as success.
        QVERIFY(I2CTinyUsb::closeAllAdapters());
        QStringList keys;
        QCOMPARE(I2CTinyUsb::scanAdapters(keys), 3u);
        QVERIFY(I2CTinyUsb(key0).isPresent(0x50));
    }

    // A register thread keeps using its board while other threads rescan,
    // close and scan: nothing may deadlock, and the board works afterwards.
    void concurrentUseDoesNotDeadlock()
    {
        std::atomic<bool> stop(false);
        std::atomic<int> rounds(0);
        QThread* user = QThread::create([&] {
            I2CTinyUsb usb(key0);
            QByteArray out;
            while (!stop) {
                // The result is ignored because reads may fail while the main thread has the
                // boards closed; rounds counts finished calls, failed ones included.
                usb.readMem(0x50, 0x0FA0, 64, out);
                ++rounds;
            }
        });
        QThread* other = QThread::create([&] {
            I2CTinyUsb usb(SimBoards::keyOf(1));
            QByteArray out;
            while (!stop)
                usb.readMem(0x50, 0x0FA0, 16, out);
        });
        user->start();
        other->start();
        for (int i = 0; i < 5; ++i) {
            QString key = key0;
            I2CTinyUsb::rescanByKey(key);
            I2CTinyUsb::closeAllAdapters();
            QStringList keys;
            I2CTinyUsb::scanAdapters(keys);
        }
        // Reaching more than 20 rounds shows that the reader was not stuck; the limit turns a
        // deadlock into a failed test instead of a hang.
        QTRY_VERIFY_WITH_TIMEOUT(rounds > 20, 20000);
        stop = true;
        // Both threads must have ended before they are deleted, since destroying a running QThread
        // aborts the program.
        QVERIFY(user->wait(20000));
        QVERIFY(other->wait(20000));
        delete user;
        delete other;
        QVERIFY(I2CTinyUsb(key0).isPresent(0x50));
    }
};

QTEST_GUILESS_MAIN(TestI2CTinyUsb)
#include "tst_i2ctinyusb.moc"
