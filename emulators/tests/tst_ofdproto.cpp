// Operator message containers and receipts shared by the simulated storage
// module and the OFD emulator.

#include "ofdproto.h"

#include <QtTest>

// Checks the container format from both ends: what seal() writes must come back unchanged from
// open(), and the damaged rows pin which result code each kind of damage gives. Bodies are built
// with encodeTlv(), and the receipt test takes one apart again with decodeTlvs(). The class has no
// fields, so the tests can run alone or in any order.
class TestOfdProto : public QObject
{
    Q_OBJECT

private slots:
    void checksum();
    void roundTrip();
    void damaged_data();
    void damaged();
    void receipt();
    void tlvs_data();
    void tlvs();
};

void TestOfdProto::checksum()
{
    // 0x29B1 is the well-known check value for polynomial 0x1021 with start value 0xFFFF, so a
    // wrong start or bit order shows up here.
    QCOMPARE(ofdproto::crc16("123456789"), quint16(0x29B1));
    QCOMPARE(ofdproto::crc16(QByteArray::fromHex("010030")), quint16(0xCDFF));
}

void TestOfdProto::roundTrip()
{
    const QByteArray body = ofdproto::encodeTlv(1040, QByteArray::fromHex("07000000"));
    const QByteArray c = ofdproto::seal("key", 3, "9999078900000001", 7, body);
    QCOMPARE(c.size(), ofdproto::kHeaderSize + body.size());
    QCOMPARE(qFromLittleEndian<quint16>(c.constData()), quint16(c.size()));
    // Sixteen digits are packed two to a byte from offset 7, so they read back in order as hex.
    QCOMPARE(c.mid(7, 8).toHex(), QByteArray("9999078900000001"));
    ofdproto::Container out;
    QCOMPARE(int(ofdproto::open("key", c, &out)), int(ofdproto::OpenResult::Ok));
    QCOMPARE(int(out.docType), 3);
    QCOMPARE(out.fsNumber, QString("9999078900000001"));
    QCOMPARE(out.docNumber, 7u);
    QCOMPARE(out.body, body);
}

void TestOfdProto::damaged_data()
{
    QTest::addColumn<int>("offset");   // byte to change, -1 none
    QTest::addColumn<bool>("fixCrc");  // recompute the CRC afterwards
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("cut");      // bytes removed from the end
    QTest::addColumn<int>("result");
    const int ok = int(ofdproto::OpenResult::Ok);
    QTest::newRow("intact") << -1 << false << QByteArray("key") << 0 << ok;
    QTest::newRow("body byte") << 40 << false << QByteArray("key") << 0 << int(ofdproto::OpenResult::BadCrc);
    QTest::newRow("body byte, CRC redone") << 40 << true << QByteArray("key") << 0 << int(ofdproto::OpenResult::BadMac);
    // With the CRC put right only the MAC can notice the change, so the MAC has to cover the
    // document number in the header as well as the body.
    QTest::newRow("document number, CRC redone") << 15 << true << QByteArray("key") << 0 << int(ofdproto::OpenResult::BadMac);
    QTest::newRow("type byte, CRC redone") << 4 << true << QByteArray("key") << 0 << int(ofdproto::OpenResult::BadType);
    QTest::newRow("other key") << -1 << false << QByteArray("yek") << 0 << int(ofdproto::OpenResult::BadMac);
    QTest::newRow("cut short") << -1 << false << QByteArray("key") << 1 << int(ofdproto::OpenResult::BadLength);
    // The record takes 4 + 8 = 12 bytes, so cutting 20 reaches into the header, and TooShort must
    // win over BadLength.
    QTest::newRow("header only") << -1 << false << QByteArray("key") << 20 << int(ofdproto::OpenResult::TooShort);
}

void TestOfdProto::damaged()
{
    QFETCH(int, offset);
    QFETCH(bool, fixCrc);
    QFETCH(QByteArray, key);
    QFETCH(int, cut);
    QFETCH(int, result);
    QByteArray c = ofdproto::seal("key", 3, "9999078900000001", 7, ofdproto::encodeTlv(1020, QByteArray(8, 'x')));
    if (offset >= 0)
        c[offset] = char(c[offset] ^ 0x10);
    // The CRC sits in bytes 2 and 3 and covers everything from byte 4 on, so it is computed after
    // the byte is changed.
    if (fixCrc)
        qToLittleEndian<quint16>(ofdproto::crc16(c.mid(4)), c.data() + 2);
    c.chop(cut);
    QCOMPARE(int(ofdproto::open(key, c, nullptr)), result);
}

void TestOfdProto::receipt()
{
    const QDateTime when(QDate(2026, 3, 10), QTime(12, 30), Qt::UTC);
    const QByteArray r = ofdproto::makeReceipt(ofdproto::defaultOperatorKey(), "9999078900000001", 12, when);
    ofdproto::Container c;
    QCOMPARE(int(ofdproto::open(ofdproto::defaultOperatorKey(), r, &c)), int(ofdproto::OpenResult::Ok));
    QCOMPARE(int(c.docType), int(ofdproto::kReceiptDocType));
    QCOMPARE(c.docNumber, 12u);
    QList<ofdproto::Tlv> tlvs;
    QVERIFY(ofdproto::decodeTlvs(c.body, &tlvs));
    QCOMPARE(tlvs.size(), 3);
    QCOMPARE(tlvs[0].tag, quint16(1012));
    // 12:30 UTC on that day is 1773145800 seconds, stored low byte first.
    QCOMPARE(qFromLittleEndian<quint32>(tlvs[0].value.constData()), quint32(when.toSecsSinceEpoch()));
    QCOMPARE(tlvs[2].tag, quint16(1078));
    QCOMPARE(tlvs[2].value.size(), 18);
    QCOMPARE(ofdproto::operatorKeyFromHex(QString()), ofdproto::defaultOperatorKey());
    QCOMPARE(ofdproto::operatorKeyFromHex("6b6579"), QByteArray("key"));
}

void TestOfdProto::tlvs_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("count");
    QTest::newRow("empty") << QByteArray() << true << 0;
    // e803 is tag 1000 with length 1, f403 is tag 1012 with length 0; a record without a value is
    // valid.
    QTest::newRow("two records") << QByteArray::fromHex("e803010031f4030000") << true << 2;
    QTest::newRow("value runs past the end") << QByteArray::fromHex("e803050031") << false << 0;
    // The first record is complete and stays in the list; the two bytes left over cannot hold a
    // length, so decoding fails with a count of 1.
    QTest::newRow("tag without length") << QByteArray::fromHex("e80301003110") << false << 1;
}

void TestOfdProto::tlvs()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(int, count);
    QList<ofdproto::Tlv> out;
    QCOMPARE(ofdproto::decodeTlvs(data, &out), valid);
    QCOMPARE(out.size(), count);
}

QTEST_GUILESS_MAIN(TestOfdProto)
#include "tst_ofdproto.moc"
