/*
 * Encodes storage commands into byte frames and decodes such frames again, comparing both
 * directions with known bytes. A frame is the start byte 04, a 16-bit length, the code, the data
 * and a 16-bit checksum, so it is six bytes longer than its data. Further tests fix which data
 * sizes each command code accepts, what counts as equal, and how dates are packed into bytes.
 * Frames and commands are created afresh in each test, and no state passes between them.
 */
#include "fiscalstoragecmd.h"
#include "framefixture.h"

#include <QtTest>

using namespace pellan;

using framefixture::answerFrame;
using framefixture::hex;

class TestStorageCommands : public QObject
{
    Q_OBJECT

private slots:
    void encodeKnownFrame();
    void decodeFrame_data();
    void decodeFrame();
    void roundTripKeepsCodeAndData_data();
    void roundTripKeepsCodeAndData();
    void oversizedDataIsNeverWrapped();
    void commandValidity_data();
    void commandValidity();
    void commandConstructionAndEquality();
    void dateCodecs_data();
    void dateCodecs();
    void dateCodecsRefuseBadInput();
};

void TestStorageCommands::encodeKnownFrame()
{
    const FiscalStorageCmd status(FsCmdCode::GetFsStatus, 36);
    // The length 1 counts the code alone, and the checksum is sent low byte first. The 36 given
    // above is not part of the frame; it is kept with the command as the expected answer size.
    QCOMPARE(status.rawData(), hex("04 01 00 30 FF CD"));
    QVERIFY(status.isValid());
    QCOMPARE(status.expectedAnswerSize(), quint16(36));

    // Length is code + data, little-endian; the checksum covers length, code and data.
    const QByteArray raw = FiscalStorageCmd(FsCmdCode::FindDocument, hex("11 22 33 44"), 0).rawData();
    QCOMPARE(raw.size(), 10);
    QCOMPARE(raw.left(4), hex("04 05 00 40"));
    QCOMPARE(raw.mid(4, 4), hex("11 22 33 44"));
    // Starts after the start byte and spans seven bytes: two of length, one of code and four of
    // data.
    const quint16 crc = FiscalStorageMsg::checksum(raw.constData() + 1, 7);
    QCOMPARE(quint8(raw.at(8)), quint8(crc & 0xFF));
    QCOMPARE(quint8(raw.at(9)), quint8(crc >> 8));
}

// The rows also fix the order of the checks. Five bytes with a bad start give 2, not 1, so size
// comes first; then the start byte gives 1, the length 3 and the checksum 4. The first three
// refusals leave code 0x7F and no data.
void TestStorageCommands::decodeFrame_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("data");

    const QByteArray good = answerFrame(0x00, hex("01 02 03"));
    QByteArray badCrc = good;
    // Changing one bit of the last byte spoils the checksum and leaves length, code and data as
    // they were.
    badCrc[badCrc.size() - 1] = char(badCrc.at(badCrc.size() - 1) ^ 0x01);
    QByteArray wrongLength = hex("04 03 00 30 00 00");
    wrongLength.append('\0');

    QTest::newRow("status command") << hex("04 01 00 30 FF CD") << 0 << 0x30 << QByteArray();
    QTest::newRow("with data") << good << 0 << 0x00 << hex("01 02 03");
    QTest::newRow("empty") << QByteArray() << 2 << 0x7F << QByteArray();
    QTest::newRow("five bytes") << hex("04 01 00 30 FF") << 2 << 0x7F << QByteArray();
    QTest::newRow("five bytes, bad start") << hex("05 01 00 30 FF") << 2 << 0x7F << QByteArray();
    // The checksum does not cover the start byte, so it still fits here and only the test of the
    // start byte can refuse the frame.
    QTest::newRow("bad start") << hex("05 01 00 30 FF CD") << 1 << 0x7F << QByteArray();
    // A length of 3 calls for 3 + 5 = 8 bytes, one more than there are.
    QTest::newRow("length says 3, 7 bytes") << wrongLength << 3 << 0x7F << QByteArray();
    // The code is counted in the length, so a sound frame never has less than 1.
    QTest::newRow("length 0") << hex("04 00 00 30 FF CD") << 3 << 0x7F << QByteArray();
    QTest::newRow("length too big") << hex("04 FF FF 30 FF CD") << 3 << 0x7F << QByteArray();
    QTest::newRow("trailing byte") << hex("04 01 00 30 FF CD 00") << 3 << 0x7F << QByteArray();
    // The code and data are still filled in, unlike in the other refusals.
    QTest::newRow("checksum altered") << badCrc << 4 << 0x00 << hex("01 02 03");
}

void TestStorageCommands::decodeFrame()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, result);
    QFETCH(int, code);
    QFETCH(QByteArray, data);

    FiscalStorageCmd frame;
    QCOMPARE(int(frame.setRawData(raw)), result);
    QCOMPARE(int(frame.code()), code);
    QCOMPARE(frame.data(), data);
}

void TestStorageCommands::roundTripKeepsCodeAndData_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("size");
    QTest::newRow("no data") << 0x06 << 0;
    QTest::newRow("one byte") << 0x21 << 1;
    // The length is 301, or 0x012D, so both bytes of the length field are in use.
    QTest::newRow("tlv block") << 0x07 << 300;
    // With MAX_DATA_SIZE bytes and the code, the length is 65535, the highest value the field can
    // hold.
    QTest::newRow("largest frame") << 0x07 << FiscalStorageMsg::MAX_DATA_SIZE;
}

void TestStorageCommands::roundTripKeepsCodeAndData()
{
    QFETCH(int, code);
    QFETCH(int, size);
    QByteArray data(size, Qt::Uninitialized);
    // The step 7 is odd, so any 256 successive bytes all differ and a lost or shifted byte shows
    // up.
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + 3);
    const FiscalStorageCmd cmd(static_cast<FsCmdCode>(code), data, 0);
    const QByteArray raw = cmd.rawData();
    QCOMPARE(raw.size(), size + 6);
    FiscalStorageCmd frame;
    QCOMPARE(int(frame.setRawData(raw)), 0);
    QCOMPARE(int(frame.code()), code);
    QCOMPARE(frame.data(), data);
    QCOMPARE(frame, cmd);
}

void TestStorageCommands::oversizedDataIsNeverWrapped()
{
    // 65535 data bytes would need a length of 65536, which the 16-bit field cannot hold.
    const FiscalStorageCmd cmd(FsCmdCode::SendDocumentData,
                               QByteArray(FiscalStorageMsg::MAX_DATA_SIZE + 1, 'x'), 0);
    QVERIFY(!cmd.isValid());
    QVERIFY(cmd.rawData().isEmpty());
    // With the code the length would be 70001, which cut to 16 bits is 4465. Such a frame would
    // look plausible, so the command has to yield no bytes instead of a shortened length.
    const FiscalStorageCmd receipt(FsCmdCode::SendOfdReceipt, QByteArray(70000, 'x'), 0);
    QVERIFY(!receipt.isValid());
    QVERIFY(receipt.rawData().isEmpty());
}

void TestStorageCommands::commandValidity_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("valid");

    struct Row { int code; int size; bool valid; };
    // The sizes lie on both sides of each limit: code 0x03 needs at least 20 bytes, 0x05 exactly
    // 25, 0x16 exactly 11, and 0x07 at least one. The last two lines hold codes that are refused.
    // Code 0x02 is left to commandConstructionAndEquality, because its validity depends on the
    // byte's value too.
    const Row rows[] = {
        {0x03, 19, false}, {0x03, 20, true}, {0x03, 40, true},
        {0x05, 24, false}, {0x05, 25, true}, {0x05, 26, false},
        {0x16, 10, false}, {0x16, 11, true}, {0x16, 12, false},
        {0x11, 5, true}, {0x11, 0, false}, {0x13, 5, true}, {0x15, 5, true}, {0x15, 6, false},
        {0x17, 5, true}, {0x18, 5, true}, {0x18, 4, false},
        {0x23, 4, true}, {0x23, 3, false}, {0x40, 4, true}, {0x40, 5, false},
        {0x41, 4, true}, {0x45, 4, true}, {0x45, 0, false},
        {0x21, 1, true}, {0x21, 2, false}, {0x60, 1, true}, {0x60, 0, false},
        {0x07, 0, false}, {0x07, 1, true}, {0x26, 0, false}, {0x26, 1, true},
        {0x04, 0, true}, {0x06, 3, true}, {0x30, 0, true}, {0x30, 9, true},
        {0x35, 0, true}, {0x43, 0, true}, {0x43, 1, true}, {0x44, 3, true}, {0x46, 0, true},
        {0x00, 0, false}, {0x01, 0, false}, {0x08, 0, false}, {0x1A, 5, false},
        {0x27, 0, false}, {0x34, 0, false}, {0x36, 0, false}, {0x47, 0, false},
        {0x5F, 0, false}, {0x61, 0, false}, {0x7F, 0, false}, {0xFF, 1, false},
    };
    // The row name is built from the code and size, so a failure names the pair at once.
    for (const Row &r : rows)
        QTest::addRow("%02X with %d bytes", r.code, r.size) << r.code << r.size << r.valid;
}

void TestStorageCommands::commandValidity()
{
    QFETCH(int, code);
    QFETCH(int, size);
    QFETCH(bool, valid);
    QCOMPARE(FiscalStorageCmd(static_cast<FsCmdCode>(code), QByteArray(size, '\1'), 0).isValid(), valid);
}

void TestStorageCommands::commandConstructionAndEquality()
{
    QVERIFY(!FiscalStorageCmd().isValid());
    QCOMPARE(FiscalStorageCmd().cmdCode(), FsCmdCode::Invalid);

    // Command 02h: one byte 0-2.
    for (int v = 0; v <= 2; ++v) {
        // This constructor picks the command code itself and stores the type as the single data
        // byte.
        const FiscalStorageCmd cmd(static_cast<FiscalisationType>(v), 0);
        QCOMPARE(cmd.cmdCode(), FsCmdCode::BeginRegistration);
        QCOMPARE(cmd.data(), QByteArray(1, char(v)));
        QVERIFY(cmd.isValid());
    }
    // One past the highest type. The next two lines refuse two bytes and none.
    QVERIFY(!FiscalStorageCmd(FsCmdCode::BeginRegistration, hex("03"), 0).isValid());
    QVERIFY(!FiscalStorageCmd(FsCmdCode::BeginRegistration, hex("00 00"), 0).isValid());
    QVERIFY(!FiscalStorageCmd(FsCmdCode::BeginRegistration, 0).isValid());

    const FiscalStorageCmd a(FsCmdCode::OpenCycle, 16);
    const FiscalStorageCmd b(FsCmdCode::OpenCycle, 0);
    // Equality goes by code and data and leaves out the expected answer size, 16 against 0 here.
    QCOMPARE(a, b);
    QVERIFY(a != FiscalStorageCmd(FsCmdCode::CloseCycle, 16));
    QVERIFY(a != FiscalStorageCmd(FsCmdCode::OpenCycle, hex("00"), 16));

    FiscalStorageCmd copy;
    copy = a;
    // Compared on its own because the equality operator would not notice a lost answer size.
    QCOMPARE(copy.expectedAnswerSize(), quint16(16));
    QCOMPARE(copy.rawData(), a.rawData());
}

void TestStorageCommands::dateCodecs_data()
{
    QTest::addColumn<QDateTime>("dt");
    QTest::addColumn<QByteArray>("encoded");
    // The bytes are the year less 2000, month, day, hour and minute: 2021 becomes 21, or 0x15, and
    // day 26 becomes 0x1A. The 30 seconds have no place and are dropped.
    QTest::newRow("ordinary") << QDateTime(QDate(2021, 1, 26), QTime(9, 5, 30)) << hex("15 01 1A 09 05");
    QTest::newRow("last minute of a year") << QDateTime(QDate(2099, 12, 31), QTime(23, 59)) << hex("63 0C 1F 17 3B");
    // The year 2000 would be stored as 0 and is refused, so 2001 is the first year that can pass.
    QTest::newRow("year 2000") << QDateTime(QDate(2000, 6, 1), QTime(12, 0)) << QByteArray();
    QTest::newRow("before 2000") << QDateTime(QDate(1999, 6, 1), QTime(12, 0)) << QByteArray();
    QTest::newRow("invalid") << QDateTime() << QByteArray();
}

void TestStorageCommands::dateCodecs()
{
    QFETCH(QDateTime, dt);
    QFETCH(QByteArray, encoded);
    QCOMPARE(FiscalStorageMsg::serializeDt(dt), encoded);
    if (!encoded.isEmpty()) {
        const QDateTime back = FiscalStorageMsg::parseDt(encoded);
        QCOMPARE(back.date(), dt.date());
        // Seconds are lost in the encoding, so the time is compared by hour and minute only.
        QCOMPARE(back.time(), QTime(dt.time().hour(), dt.time().minute()));
        QCOMPARE(FiscalStorageMsg::serializeDate(dt.date(), false), encoded.left(3));
        // The flag asks for the five-byte form, in which the time is midnight.
        QCOMPARE(FiscalStorageMsg::serializeDate(dt.date(), true), encoded.left(3) + hex("00 00"));
        QCOMPARE(FiscalStorageMsg::parseDate(encoded.left(3)), dt.date());
    } else {
        QVERIFY(FiscalStorageMsg::serializeDate(dt.date(), false).isEmpty());
        QVERIFY(FiscalStorageMsg::serializeDate(dt.date(), true).isEmpty());
    }
}

void TestStorageCommands::dateCodecsRefuseBadInput()
{
    // Wrong sizes and impossible values never give a valid result.
    QVERIFY(!FiscalStorageMsg::parseDt(hex("15 01 1A 09")).isValid());
    QVERIFY(!FiscalStorageMsg::parseDt(hex("15 01 1A 09 05 00")).isValid());
    // Month 13. The next line has hour 24, and the last one 30 February: each byte is in order by
    // itself, but no such day exists.
    QVERIFY(!FiscalStorageMsg::parseDt(hex("15 0D 1A 09 05")).isValid());
    QVERIFY(!FiscalStorageMsg::parseDt(hex("15 01 1A 18 05")).isValid());
    QVERIFY(!FiscalStorageMsg::parseDate(hex("15 01")).isValid());
    QVERIFY(!FiscalStorageMsg::parseDate(hex("15 02 1E")).isValid());
}

QTEST_APPLESS_MAIN(TestStorageCommands)
#include "tst_storagecommands.moc"
