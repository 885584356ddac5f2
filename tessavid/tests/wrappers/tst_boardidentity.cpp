/*
 * Checks how board identity bytes are decoded: parseLocator() turns a locator into an address and
 * a length, parseRecord() turns a record into a state and a serial, and makeKey() joins two
 * numbers into the text key. The input is literal bytes or comes from the builders in
 * identityrecords.h, so no board or simulator is needed.
 */
#include "identityrecords.h"
#include "wrappers/boardidentity.h"

#include "keychecksum.h"

#include <QtEndian>
#include <QtTest>

using namespace boardidentity;

// Lets the enum travel in a QVariant, which addColumn() and QFETCH need.
Q_DECLARE_METATYPE(boardidentity::RecordState)

class TestBoardIdentity : public QObject
{
    Q_OBJECT
private slots:
    void locator_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("fromLocator");
        // The check byte 5B is written out, so this row tests the CRC against a fixed value and
        // not against the crc8() that withCrc() uses.
        QTest::newRow("short form at 0FF0h") << QByteArray::fromHex("0FF0085B") << 0x0FF0 << 8 << true;
        QTest::newRow("long form at 0FECh") << withCrc(QByteArray::fromHex("0FEC0C")) << 0x0FEC << 12 << true;
        QTest::newRow("record elsewhere") << withCrc(QByteArray::fromHex("0100 0C")) << 0x0100 << 12 << true;
        QTest::newRow("wrong crc falls back") << QByteArray::fromHex("0FF0085C") << 0x0FF0 << 8 << false;
        // The CRC is right, but 0x0FF4 + 12 = 4096, and a record may not reach that far. The long
        // form at 0x0FEC ends at 4088 and is accepted.
        QTest::newRow("record ending at 4096 falls back") << withCrc(QByteArray::fromHex("0FF40C")) << 0x0FF0 << 8 << false;
        QTest::newRow("short read falls back") << QByteArray::fromHex("0FF008") << 0x0FF0 << 8 << false;
        QTest::newRow("erased falls back") << QByteArray(4, char(0xFF)) << 0x0FF0 << 8 << false;
    }
    void locator()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, address);
        QFETCH(int, length);
        QFETCH(bool, fromLocator);
        const Locator loc = parseLocator(bytes);
        QCOMPARE(int(loc.address), address);
        QCOMPARE(int(loc.length), length);
        QCOMPARE(loc.fromLocator, fromLocator);
    }

    void record_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<boardidentity::RecordState>("state");
        QTest::addColumn<qint64>("serial");
        QTest::newRow("short genuine") << shortRecord(123, keyChecksum(123)) << RecordState::Genuine << qint64(123);
        // Read as a signed 32-bit number this would be -268435455; the expected serial is
        // 4026531841.
        QTest::newRow("short top bit is not a sign")
            << shortRecord(0xF0000001u, keyChecksum(0xF0000001u)) << RecordState::Genuine << qint64(0xF0000001u);
        QTest::newRow("long genuine") << longRecord(987654321012LL, keyChecksum(987654321012ULL))
                                      << RecordState::Genuine << qint64(987654321012LL);
        QTest::newRow("long negative serial") << longRecord(-42, keyChecksum(quint64(-42)))
                                              << RecordState::Genuine << qint64(-42);
        // A failed check still hands over the serial that was read, unlike NoRecord and BadForm,
        // which give 0.
        QTest::newRow("wrong check value") << shortRecord(123, keyChecksum(123) ^ 1) << RecordState::BadCheck << qint64(123);
        // The check value is correct for zero, so it is the serial itself that makes this no
        // record.
        QTest::newRow("serial zero") << shortRecord(0, keyChecksum(0)) << RecordState::NoRecord << qint64(0);
        QTest::newRow("erased") << QByteArray(8, char(0xFF)) << RecordState::NoRecord << qint64(0);
        QTest::newRow("other length") << QByteArray(10, '\1') << RecordState::BadForm << qint64(0);
    }
    void record()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(boardidentity::RecordState, state);
        QFETCH(qint64, serial);
        // No row expects -1, so a refusal that left the serial unwritten would be noticed.
        qint64 got = -1;
        QCOMPARE(parseRecord(bytes, got), state);
        QCOMPARE(got, serial);
    }

    void key()
    {
        QCOMPARE(makeKey(5, 123), QStringLiteral("5##123"));
        QCOMPARE(makeKey(7, -42), QStringLiteral("7##-42"));
    }
};

QTEST_GUILESS_MAIN(TestBoardIdentity)
#include "tst_boardidentity.moc"
