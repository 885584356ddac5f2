/*
 * Checks OfdMessage in both directions without a network, against headers put together by hand and
 * a CRC computed here bit by bit. The outgoing tests compare the raw bytes with the expected
 * header and then feed them back through parseHeader() and checkBody(). The incoming tests build
 * headers with chosen flags, versions and check codes, and expect a refusal at the step that can
 * first see the fault. A header must be accepted before its body is checked, and the tests keep to
 * that order.
 */
#include "processing/ofdmessage.h"

#include <QtEndian>
#include <QtTest>

namespace {

const QByteArray FS = "9999078900000001";

// Reference CRC-16/CCITT-FALSE, bit by bit.
quint16 crc(const QByteArray& data, quint16 value = 0xFFFF)
{
    // The cast to quint8 matters: a plain char of 0x80 or more may be negative and would spread
    // ones over the upper byte.
    for (char c : data) {
        value ^= quint16(quint8(c)) << 8;
        for (int i = 0; i < 8; ++i)
            value = (value & 0x8000) ? quint16((value << 1) ^ 0x1021) : quint16(value << 1);
    }
    // The result can be passed back as the start value, so crc(b, crc(a)) equals the CRC of a and
    // b joined. The check over header and container is computed that way.
    return value;
}

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, b.data());
    return b;
}

// Chooses what the last two header bytes hold: a CRC of the first 28 bytes, a CRC of those and the
// container, zero, or a value sure to be wrong.
enum CheckKind { HeaderCrc, FullCrc, ZeroCrc, WrongCrc };

// A received header as an operator could send it.
QByteArray header(quint16 flags, CheckKind kind, const QByteArray& container, const QByteArray& fs = FS,
                  const QByteArray& versions = QByteArray::fromHex("81a20105"))
{
    // The announced length is taken from the container given here, so a row can announce one
    // container and present another to checkBody().
    QByteArray h = QByteArray::fromHex("2a08410a") + versions + fs + le16(quint16(container.size())) + le16(flags);
    quint16 code = 0;
    switch (kind) {
    case HeaderCrc: code = crc(h); break;
    case FullCrc: code = crc(container, crc(h)); break;
    case ZeroCrc: code = 0; break;
    // Flipping one bit in each byte guarantees a value different from the correct code, whatever
    // that code is.
    case WrongCrc: code = quint16(crc(container, crc(h)) ^ 0x0101); break;
    }
    return h + le16(code);
}

} // namespace

class TestOfdMessage : public QObject
{
    Q_OBJECT
private slots:
    // The low two bits of the flags say what the check code covers: 2 for header and container, 1
    // for the header alone. An empty container has nothing to cover and gets 0x0011.
    void outgoing_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<quint16>("flags");
        QTest::newRow("200 bytes") << 200 << quint16(0x0016);
        QTest::newRow("one byte") << 1 << quint16(0x0016);
        QTest::newRow("empty") << 0 << quint16(0x0011);
    }
    void outgoing()
    {
        QFETCH(int, size);
        QFETCH(quint16, flags);
        QByteArray container;
        // The step 7 is odd, so the byte values repeat only after 256 bytes; a shifted or lost
        // byte in the 200 would show.
        for (int i = 0; i < size; ++i)
            container.append(char(i * 7 + 3));
        OfdMessage m(FS);
        m.setContainer(container);
        QCOMPARE(m.flags(), flags);
        const QByteArray raw = m.toRawData();
        QCOMPARE(raw.size(), 30 + size);
        const QByteArray head = QByteArray::fromHex("2a08410a81a20105") + FS + le16(quint16(size)) + le16(flags);
        QCOMPARE(raw.left(28), head);
        const quint16 expected = size ? crc(container, crc(head)) : crc(head);
        QCOMPARE(raw.mid(28, 2), le16(expected));
        QCOMPARE(raw.mid(30), container);

        // What we send, we accept.
        OfdMessage back(FS);
        QVERIFY(back.parseHeader(raw.left(30)));
        QCOMPARE(back.containerLength(), quint16(size));
        QVERIFY(back.checkBody(raw.mid(30)));
    }

    void unsendable_data()
    {
        QTest::addColumn<QByteArray>("fs");
        QTest::addColumn<int>("size");
        // The bad lengths are 0, 15 and 17 digits, around the 16 the header has room for. A
        // container of 0x10000 bytes is one more than the 16-bit length field can state; cut to 16
        // bits it would read as 0.
        QTest::newRow("no storage number") << QByteArray() << 10;
        QTest::newRow("short storage number") << QByteArray("123456789012345") << 10;
        QTest::newRow("long storage number") << QByteArray("12345678901234567") << 10;
        QTest::newRow("container over 64 KiB") << FS << 0x10000;
    }
    void unsendable()
    {
        QFETCH(QByteArray, fs);
        QFETCH(int, size);
        OfdMessage m(fs);
        m.setContainer(QByteArray(size, 'x'));
        // An empty result stands for "cannot be sent"; a valid message is at least 30 bytes, so
        // the two cannot be confused.
        QVERIFY(m.toRawData().isEmpty());
    }

    void incoming_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("container");
        QTest::addColumn<bool>("headerOk");
        QTest::addColumn<bool>("bodyOk");
        const QByteArray body = QByteArray::fromHex("a0b1c2d3e4f5");
        QTest::newRow("check over both") << header(0x16, FullCrc, body) << body << true << true;
        QTest::newRow("check over both, wrong") << header(0x16, WrongCrc, body) << body << true << false;
        // A zero code does not mean "unchecked": with flags 0x16 it is compared like any other
        // value.
        QTest::newRow("check over both, zero") << header(0x16, ZeroCrc, body) << body << true << false;
        QTest::newRow("check over both, header only") << header(0x16, HeaderCrc, body) << body << true << false;
        QTest::newRow("check over header") << header(0x15, HeaderCrc, body) << body << true << true;
        // Here the code covers the header alone, so the fault is already visible to parseHeader().
        // In the 0x16 rows it can show only once the container is there.
        QTest::newRow("check over header, wrong") << header(0x15, WrongCrc, body) << body << false << false;
        // Low bits 0 mean that no check applies, so even a wrong code is ignored.
        QTest::newRow("no check code") << header(0x14, WrongCrc, body) << body << true << true;
        QTest::newRow("invalid flags 3") << header(0x17, FullCrc, body) << body << false << false;
        QTest::newRow("empty, header check") << header(0x11, HeaderCrc, QByteArray()) << QByteArray() << true << true;
        // The header announces 7 bytes and its code covers 7, but the body has 6.
        QTest::newRow("container shorter than announced")
            << header(0x16, FullCrc, body + "x") << body << true << false;
        // Only the session version has to match; a different application version is let through.
        QTest::newRow("other application version")
            << header(0x16, FullCrc, body, FS, QByteArray::fromHex("81a20209")) << body << true << true;
        QTest::newRow("other session version")
            << header(0x16, FullCrc, body, FS, QByteArray::fromHex("81a30105")) << body << false << false;
        QTest::newRow("other storage number")
            << header(0x16, FullCrc, body, "9999078900000002") << body << false << false;
        QByteArray badSignature = header(0x16, FullCrc, body);
        // The check code is now stale too, but under flags 0x16 that would show only in
        // checkBody(). The refusal by parseHeader() must come from the signature.
        badSignature[3] = 0x0B;
        QTest::newRow("bad signature") << badSignature << body << false << false;
        // One byte short of a full header.
        QTest::newRow("29 bytes") << header(0x16, FullCrc, body).left(29) << body << false << false;
    }
    void incoming()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, container);
        QFETCH(bool, headerOk);
        QFETCH(bool, bodyOk);
        OfdMessage m(FS);
        QCOMPARE(m.parseHeader(head), headerOk);
        // The bytes are kept as given even when the header is refused, including the one of 29
        // bytes.
        QCOMPARE(m.header(), head);
        if (headerOk)
            QCOMPARE(m.checkBody(container), bodyOk);
    }
};

QTEST_GUILESS_MAIN(TestOfdMessage)
#include "tst_ofdmessage.moc"
