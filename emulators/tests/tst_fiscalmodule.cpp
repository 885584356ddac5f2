// The simulated fiscal storage module, frame by frame through the libusb 0.1
// API: status answers, a whole registration-shift-receipt-report sequence,
// archive reads, the operator queue, persistence and the fault knobs.

#include "boardsimharness.h"
#include "ofdproto.h"
#include "usbi2c.h"

#include <QTemporaryDir>
#include <QtTest>

using usbi2c::Answer;
using usbi2c::Bus;

namespace {

// Packs a date and time into the five bytes the module uses: year less 2000, month, day, hour,
// minute. Seconds are dropped and the zone is ignored. kStart gives 1a 03 0a 0a 00.
QByteArray dt5(const QDateTime& dt)
{
    QByteArray b(5, '\0');
    b[0] = char(dt.date().year() - 2000);
    b[1] = char(dt.date().month());
    b[2] = char(dt.date().day());
    b[3] = char(dt.time().hour());
    b[4] = char(dt.time().minute());
    return b;
}

// Least significant byte first, so 12345 becomes 39 30 00 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

// Does no range check: the caller must know that four bytes follow pos.
quint32 rd32(const QByteArray& b, int pos)
{
    return qFromLittleEndian<quint32>(b.constData() + pos);
}

quint16 rd16(const QByteArray& b, int pos)
{
    return qFromLittleEndian<quint16>(b.constData() + pos);
}

// Builds the 39 bytes that complete a registration: 5 for the date, 12 for the INN, 20 for the
// registration number, then one byte each for tax systems and working mode. The two numbers are
// padded with blanks to their fixed widths. A change of registration needs a reason byte after
// these.
QByteArray registrationData(const QDateTime& dt, quint8 mode = 0)
{
    return dt5(dt) + QByteArray("7701234567  ") + QByteArray("0000000001012345    ") + QByteArray(1, char(1))
        + QByteArray(1, char(mode));
}

// Documents are dated by offsets from this fixed time, because the module refuses one dated before
// its predecessor. On each board the offsets therefore have to grow from test to test.
const QDateTime kStart(QDate(2026, 3, 10), QTime(10, 0), Qt::UTC);

} // namespace

// Drives four simulated modules with command frames and checks answer codes, data layouts and
// stored documents. The tests build on each other in the order declared. Board 0 gets the full
// document sequence, which the archive, tag, queue and restart tests then read. Board 1 takes the
// long shifts, the change of registration, the fault knobs and the damaged file. Board 2 stays
// unregistered for the size and refusal tests, is then registered as a replacement and closed for
// good. Board 3 repeats the sequence. cmd() sends one command over the handle that bus() keeps for
// the board.
class TestFiscalModule : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answerSizes_data();
    void answerSizes();
    void malformedFrames_data();
    void malformedFrames();
    void refusals_data();
    void refusals();
    void wholeSequence_data();
    void wholeSequence();
    void archive_data();
    void archive();
    void documentAsTlv();
    void moduleTags_data();
    void moduleTags();
    void registrationResult();
    void operatorQueue();
    void shiftLongerThanDay();
    void reRegistration();
    void storageClosing();
    void persistsAcrossRestart();
    void faultKnobs();
    void damagedStateRefused();

private:
    Bus bus(int board);
    Answer cmd(int board, quint8 code, const QByteArray& data = QByteArray());
    // Reads a stored document tag by tag (45h, 46h); the type goes to *type.
    QMultiMap<quint16, QByteArray> readTags(int board, quint32 number, int* type = nullptr);
    void reopen();

    QTemporaryDir m_tmp;
    BoardSimHarness* m_sim = nullptr;
    // One handle per board, opened by bus() on first use and reused until reopen() empties the
    // map. A board that was not found is remembered as null until then.
    QMap<int, usb_dev_handle*> m_handles;
    QString m_fsNumber;
};

void TestFiscalModule::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    qputenv("ALLUSERSPROFILE", m_tmp.path().toLocal8Bit());
    m_sim = new BoardSimHarness(m_tmp.filePath("boards"));
    QVERIFY2(m_sim->start(4, 0), qPrintable(m_sim->errorString()));
    for (int i = 0; i < 4; ++i)
        QVERIFY(m_sim->provision(i, 5, 1000 + i));
}

void TestFiscalModule::cleanupTestCase()
{
    for (usb_dev_handle* h : qAsConst(m_handles))
        usb_close(h);
    delete m_sim;
}

// Closes the handles and forgets them; bus() opens new ones when next asked. Called ahead of a
// simulator stop or restart, after which the old handles are of no use.
void TestFiscalModule::reopen()
{
    for (usb_dev_handle* h : qAsConst(m_handles))
        usb_close(h);
    m_handles.clear();
}

Bus TestFiscalModule::bus(int board)
{
    if (!m_handles.contains(board)) {
        struct usb_device* dev = usbi2c::adapterByFile(m_sim->fileName(board));
        m_handles[board] = dev ? usb_open(dev) : nullptr;
    }
    return Bus(m_handles.value(board));
}

Answer TestFiscalModule::cmd(int board, quint8 code, const QByteArray& data)
{
    Bus b = bus(board);
    return usbi2c::exchange(b, code, data);
}

// 45h opens the document and answers its type and total length in 4 bytes; each 46h then returns
// one tag until a code other than 0 ends the list. A multimap is used because a tag such as 1101
// can occur more than once. An unreadable document gives an empty map.
QMultiMap<quint16, QByteArray> TestFiscalModule::readTags(int board, quint32 number, int* type)
{
    QMultiMap<quint16, QByteArray> tags;
    const Answer open = cmd(board, 0x45, le32(number));
    if (open.code != 0 || open.data.size() != 4)
        return tags;
    if (type)
        *type = rd16(open.data, 0);
    // The bound ends the loop even if the module never reports the end of the document.
    for (int i = 0; i < 200; ++i) {
        const Answer next = cmd(board, 0x46);
        if (next.code != 0)
            break;
        QList<ofdproto::Tlv> one;
        // Each answer must hold exactly one whole tag; anything else stops the reading and returns
        // what was gathered.
        if (!ofdproto::decodeTlvs(next.data, &one) || one.size() != 1)
            break;
        tags.insert(one[0].tag, one[0].value);
    }
    return tags;
}

void TestFiscalModule::answerSizes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("frameSize");
    // Sizes count the whole frame, which is 6 bytes longer than its data: the status answer is 36
    // bytes with 30 of data, the unconfirmed count 8 with 2.
    QTest::newRow("status") << 0x30 << 36;
    QTest::newRow("number") << 0x31 << 22;
    QTest::newRow("lifetime") << 0x32 << 11;
    QTest::newRow("version") << 0x33 << 23;
    QTest::newRow("exchange state") << 0x20 << 19;
    QTest::newRow("shift parameters") << 0x10 << 11;
    QTest::newRow("unconfirmed count") << 0x42 << 8;
}

void TestFiscalModule::answerSizes()
{
    QFETCH(int, code);
    QFETCH(int, frameSize);
    // Board 2 has no registration yet, so the status must still show the first phase.
    const Answer a = cmd(2, quint8(code));
    QVERIFY(a.ok);
    QCOMPARE(int(a.code), 0);
    QCOMPARE(a.raw.size(), frameSize);
    if (code == 0x30) {
        QCOMPARE(int(quint8(a.data[0])), 0x01); // ready for registration
        QCOMPARE(a.data.mid(10, 16).size(), 16);
    }
    if (code == 0x33)
        QCOMPARE(int(quint8(a.data[16])), 1);
}

void TestFiscalModule::malformedFrames_data()
{
    QTest::addColumn<QByteArray>("raw");
    QByteArray good = usbi2c::frame(0x30);
    QByteArray badCrc = good;
    // A single flipped bit in the last byte, with the rest of the frame left as it was.
    badCrc[5] = char(badCrc[5] ^ 1);
    QByteArray badStart = good;
    badStart[0] = 0x05;
    QByteArray badLength = good;
    // The announced length changes while the frame keeps its size.
    badLength[1] = 0x03;
    QTest::newRow("checksum") << badCrc;
    QTest::newRow("start byte") << badStart;
    QTest::newRow("length") << badLength;
    // This frame and the next are well formed, so their refusal comes from the command or its
    // parameter and not from the framing.
    QTest::newRow("unknown command") << usbi2c::frame(0x35);
    QTest::newRow("02h with type 3") << usbi2c::frame(0x02, QByteArray(1, char(3)));
}

void TestFiscalModule::malformedFrames()
{
    QFETCH(QByteArray, raw);
    Bus b = bus(2);
    const Answer a = usbi2c::exchangeRaw(b, raw);
    // ok tells that an answer came over the bus; the module's verdict is in code. A refused frame
    // therefore has ok set and code 01h.
    QVERIFY(a.ok);
    QCOMPARE(int(a.code), 0x01);
    QCOMPARE(a.raw.size(), 6);
    // Reads longer than the answer are padded after its last byte.
    QByteArray longer;
    // Reading again without sending a command returns the same answer once more, followed by zeros
    // up to the 36 bytes asked for.
    QVERIFY(b.read(0x02, 36, &longer));
    QCOMPARE(longer.left(6), a.raw);
    QCOMPARE(longer.mid(6), QByteArray(30, '\0'));
}

void TestFiscalModule::refusals_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("answer");
    QTest::newRow("receipt before registration") << 0x15 << dt5(kStart) << 0x02;
    // The data is a correct tag, 1000 with one byte 31h, so the answer 02h is about the missing
    // document and not the format.
    QTest::newRow("document data with nothing open") << 0x07 << QByteArray::fromHex("e803010031") << 0x02;
    QTest::newRow("shift opening before registration") << 0x11 << dt5(kStart) << 0x02;
    QTest::newRow("re-registration before registration") << 0x02 << QByteArray(1, char(2)) << 0x02;
    QTest::newRow("registration report with nothing open") << 0x03 << registrationData(kStart) << 0x02;
    // 08h means that what was asked for does not exist, while 02h above means the command does not
    // fit the current state.
    QTest::newRow("message read with empty queue") << 0x22 << QByteArray() << 0x08;
    QTest::newRow("missing document") << 0x40 << le32(1) << 0x08;
    QTest::newRow("no registration yet") << 0x43 << QByteArray() << 0x08;
}

void TestFiscalModule::refusals()
{
    QFETCH(int, code);
    QFETCH(QByteArray, data);
    QFETCH(int, answer);
    const Answer a = cmd(2, quint8(code), data);
    QVERIFY(a.ok);
    QCOMPARE(int(a.code), answer);
    QVERIFY(a.data.isEmpty());
}

// Board 3 starts from nothing and must number its documents from 1 again, whatever board 0 has
// stored.
void TestFiscalModule::wholeSequence_data()
{
    QTest::addColumn<int>("board");
    QTest::newRow("board 0") << 0;
    QTest::newRow("board 3") << 3;
}

// Registration, shift, receipt, correction, settlements report and shift
// closing; the archive tests below read what this made on board 0.
void TestFiscalModule::wholeSequence()
{
    QFETCH(int, board);
    // Hides the member of the same name so that the calls below need no board number.
    auto cmd = [this, board](quint8 code, const QByteArray& data = QByteArray()) {
        return this->cmd(board, code, data);
    };
    // Documents are made in steps: one command opens, 07h adds tags, another completes. Here 02h
    // with type 0 opens the registration and 03h completes it.
    QCOMPARE(int(cmd(0x02, QByteArray(1, char(0))).code), 0);
    QCOMPARE(int(cmd(0x07, ofdproto::encodeTlv(1048, "Shop")).code), 0);
    QCOMPARE(int(cmd(0x07, ofdproto::encodeTlv(1018, "7701234567  ")).code), 0);
    Answer status = cmd(0x30);
    QCOMPARE(int(quint8(status.data[1])), 0x01); // registration report open
    QCOMPARE(int(quint8(status.data[2])), 1);    // with data
    // Malformed TLV data is refused without changing the document.
    QCOMPARE(int(cmd(0x07, QByteArray::fromHex("e80305")).code), 0x09);

    Answer reg = cmd(0x03, registrationData(kStart));
    QCOMPARE(int(reg.code), 0);
    // The answer holds the document number and its sign, 4 bytes each.
    QCOMPARE(reg.data.size(), 8);
    QCOMPARE(rd32(reg.data, 0), 1u);

    status = cmd(0x30);
    // Byte 0 is the phase, now 03h for a registered module; byte 1 is the open document, none
    // here. Bytes 5 to 9 date the last document and bytes 26 to 29 give its number.
    QCOMPARE(int(quint8(status.data[0])), 0x03);
    QCOMPARE(int(quint8(status.data[1])), 0x00);
    QCOMPARE(rd32(status.data, 26), 1u);
    QCOMPARE(status.data.mid(5, 5), dt5(kStart));

    // A document dated before the last one is refused.
    QCOMPARE(int(cmd(0x11, dt5(kStart.addSecs(-60))).code), 0x17);
    // An impossible date is refused as such.
    QCOMPARE(int(cmd(0x11, QByteArray::fromHex("1a0d010a00")).code), 0x07);

    QCOMPARE(int(cmd(0x11, dt5(kStart.addSecs(60))).code), 0);
    QCOMPARE(int(cmd(0x07, ofdproto::encodeTlv(1021, "Cashier")).code), 0);
    Answer open = cmd(0x12);
    QCOMPARE(int(open.code), 0);
    QCOMPARE(open.raw.size(), 16);
    // The shift number takes 2 bytes, the document number 4. Documents are numbered through all
    // kinds, so the opening is 2 after the registration.
    QCOMPARE(rd16(open.data, 0), quint16(1));
    QCOMPARE(rd32(open.data, 2), 2u);

    Answer shift = cmd(0x10);
    // Open flag 01, shift number 1, no receipts yet. After closing, the same command gives flag
    // 00, shift 1 and 2 receipts.
    QCOMPARE(shift.data.toHex(), QByteArray("0101000000"));

    QCOMPARE(int(cmd(0x15, dt5(kStart.addSecs(120))).code), 0);
    // Tag 1059 is a container whose value is itself a list of tags, here just the name in 1030.
    QCOMPARE(int(cmd(0x07, ofdproto::encodeTlv(1059, ofdproto::encodeTlv(1030, "Tea"))).code), 0);
    // Date and time, the receipt type, then the total in 5 bytes, least significant first: 39 30
    // 00 00 00 is 12345.
    QByteArray make = dt5(kStart.addSecs(120)) + QByteArray(1, char(1)) + QByteArray::fromHex("3930000000");
    Answer receipt = cmd(0x16, make);
    QCOMPARE(int(receipt.code), 0);
    QCOMPARE(receipt.raw.size(), 16);
    QCOMPARE(rd16(receipt.data, 0), quint16(1));
    QCOMPARE(rd32(receipt.data, 2), 3u);

    // A correction is opened by 17h but completed by the same 16h as a receipt, and it shares the
    // receipt count of the shift, which goes to 2.
    QCOMPARE(int(cmd(0x17, dt5(kStart.addSecs(180))).code), 0);
    // Differs from the "Shop" of the registration, so moduleTags() can tell a name sent with the
    // document from an inherited one.
    QCOMPARE(int(cmd(0x07, ofdproto::encodeTlv(1048, "Kiosk")).code), 0);
    make = dt5(kStart.addSecs(180)) + QByteArray(1, char(3)) + QByteArray::fromHex("0a00000000");
    receipt = cmd(0x16, make);
    QCOMPARE(int(receipt.code), 0);
    QCOMPARE(rd16(receipt.data, 0), quint16(2));
    QCOMPARE(rd32(receipt.data, 2), 4u);

    QCOMPARE(int(cmd(0x18, dt5(kStart.addSecs(240))).code), 0);
    Answer report = cmd(0x19);
    QCOMPARE(int(report.code), 0);
    QCOMPARE(report.data.size(), 15);
    QCOMPARE(rd32(report.data, 0), 5u);
    QCOMPARE(rd32(report.data, 8), 4u); // unsent before the report
    // The date of the first unsent document, 2026-03-10, which is the registration.
    QCOMPARE(report.data.mid(12).toHex(), QByteArray("1a030a"));

    QCOMPARE(int(cmd(0x13, dt5(kStart.addSecs(300))).code), 0);
    Answer close = cmd(0x14);
    QCOMPARE(int(close.code), 0);
    QCOMPARE(rd16(close.data, 0), quint16(1));
    QCOMPARE(rd32(close.data, 2), 6u);
    QCOMPARE(cmd(0x10).data.toHex(), QByteArray("0001000200"));

    // An open document is dropped by 06h.
    QCOMPARE(int(cmd(0x11, dt5(kStart.addSecs(360))).code), 0);
    QCOMPARE(int(cmd(0x06).code), 0);
    QCOMPARE(int(quint8(cmd(0x30).data[1])), 0);
}

void TestFiscalModule::archive_data()
{
    QTest::addColumn<quint32>("number");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("recordSize");
    QTest::addColumn<int>("minutes");
    // Each record begins with 13 bytes: 5 of date, 4 of document number, 4 of sign. The rest
    // depends on the kind: 34 for a registration, 2 for a shift, 6 for a receipt, 7 for
    // settlements.
    QTest::newRow("registration") << 1u << 1 << 47 << 0;
    QTest::newRow("shift opening") << 2u << 2 << 15 << 1;
    QTest::newRow("receipt") << 3u << 3 << 19 << 2;
    QTest::newRow("correction") << 4u << 31 << 19 << 3;
    QTest::newRow("settlements") << 5u << 21 << 20 << 4;
    QTest::newRow("shift closing") << 6u << 5 << 15 << 5;
}

void TestFiscalModule::archive()
{
    QFETCH(quint32, number);
    QFETCH(int, type);
    QFETCH(int, recordSize);
    QFETCH(int, minutes);
    const Answer a = cmd(0, 0x40, le32(number));
    QCOMPARE(int(a.code), 0);
    QCOMPARE(int(quint8(a.data[0])), type);
    // Holds because operatorQueue(), which confirms document 1, is declared after this test.
    QCOMPARE(int(quint8(a.data[1])), 0); // not confirmed by the operator yet
    const QByteArray record = a.data.mid(2);
    QCOMPARE(record.size(), recordSize);
    QCOMPARE(record.left(5), dt5(kStart.addSecs(60 * minutes)));
    QCOMPARE(rd32(record, 5), number);
    if (type == 3)
        QCOMPARE(record.mid(13).toHex(), QByteArray("013930000000"));
    if (type == 2 || type == 5)
        QCOMPARE(rd16(record, 13), quint16(1));
    if (type == 1)
        QCOMPARE(record.mid(13, 12), QByteArray("7701234567  "));
}

void TestFiscalModule::documentAsTlv()
{
    Answer open = cmd(0, 0x45, le32(3));
    QCOMPARE(int(open.code), 0);
    QCOMPARE(rd16(open.data, 0), quint16(3));
    QMap<quint16, QByteArray> tags;
    int total = 0;
    for (int i = 0; i < 50; ++i) {
        const Answer next = cmd(0, 0x46);
        // Code 08h without data marks the end of the document, not a failure.
        if (next.code == 0x08) {
            QVERIFY(next.data.isEmpty());
            break;
        }
        QCOMPARE(int(next.code), 0);
        QList<ofdproto::Tlv> one;
        QVERIFY(ofdproto::decodeTlvs(next.data, &one));
        QCOMPARE(one.size(), 1);
        tags[one[0].tag] = one[0].value;
        total += next.data.size();
    }
    // The length announced by 45h covers the tags with their headers, so it must equal the sum of
    // the data read.
    QCOMPARE(total, int(rd16(open.data, 2)));
    QCOMPARE(tags.value(1040), le32(3));
    QCOMPARE(tags.value(1038), le32(1));
    QCOMPARE(tags.value(1042), le32(1));
    QCOMPARE(tags.value(1054).toHex(), QByteArray("01"));
    // The total is stored without its leading zeros: 5 bytes went in with 16h, and 2 remain in the
    // tag.
    QCOMPARE(tags.value(1020).toHex(), QByteArray("3930"));
    QCOMPARE(tags.value(1041).size(), 16);
    QCOMPARE(tags.value(1077).size(), 6);
    QCOMPARE(tags.value(1012).size(), 4);
    // The time is stored in seconds since 1970 with the clock time taken as UTC: 10:02, two
    // minutes after kStart.
    QCOMPARE(rd32(tags.value(1012), 0), quint32(QDateTime(kStart.date(), QTime(10, 2), Qt::UTC).toSecsSinceEpoch()));
    QVERIFY(tags.contains(1059));
    // The sign in 1077 is the one the receipt answer returned.
    const Answer found = cmd(0, 0x40, le32(3));
    // Tag 1077 holds the sign most significant byte first after 2 other bytes. The archive record
    // holds it the other way round, after 2 bytes of answer head, 5 of date and 4 of number.
    QCOMPARE(qFromBigEndian<quint32>(tags.value(1077).constData() + 2), rd32(found.data, 2 + 9));
}

// Tags the module adds itself to the documents of the whole sequence on
// board 0: what the register passes in the completing commands and the
// module's own counters, which the register never sends as document data.
void TestFiscalModule::moduleTags_data()
{
    QTest::addColumn<quint32>("number");
    QTest::addColumn<int>("tag");
    QTest::addColumn<QByteArray>("value");
    const QByteArray inn("7701234567  ");
    const QByteArray regNumber("0000000001012345    ");
    const QByteArray one(1, char(1));
    const QByteArray no(1, char(0));
    QTest::newRow("registration: INN") << 1u << 1018 << inn;
    QTest::newRow("registration: registration number") << 1u << 1037 << regNumber;
    QTest::newRow("registration: tax systems") << 1u << 1062 << one;
    QTest::newRow("registration: encryption flag") << 1u << 1056 << no;
    QTest::newRow("registration: autonomous flag") << 1u << 1002 << no;
    QTest::newRow("registration: automatic flag") << 1u << 1001 << no;
    QTest::newRow("registration: services flag") << 1u << 1109 << no;
    QTest::newRow("registration: strict forms flag") << 1u << 1110 << no;
    QTest::newRow("registration: internet flag") << 1u << 1108 << no;
    QTest::newRow("registration: module format version") << 1u << 1190 << QByteArray(1, char(2));
    // Days of the signing keys: up to the end of the module's lifetime.
    const QByteArray life = cmd(0, 0x32).data;
    const QDate expires(2000 + quint8(life[0]), quint8(life[1]), quint8(life[2]));
    QByteArray days(2, '\0');
    // Counted from the computer's current date, not from kStart: the documents carry a fixed date,
    // but the key days follow the real clock.
    qToLittleEndian<quint16>(quint16(QDate::currentDate().daysTo(expires)), days.data());
    QTest::newRow("registration: key days") << 1u << 1213 << days;
    QTest::newRow("shift closing: key days") << 6u << 1213 << days;
    QTest::newRow("shift opening: INN") << 2u << 1018 << inn;
    QTest::newRow("shift opening: registration number") << 2u << 1037 << regNumber;
    QTest::newRow("receipt: registration number") << 3u << 1037 << regNumber;
    QTest::newRow("correction: INN") << 4u << 1018 << inn;
    // User name, address and place come from the registration unless the
    // register sent its own.
    QTest::newRow("shift opening: user name") << 2u << 1048 << QByteArray("Shop");
    QTest::newRow("receipt: user name") << 3u << 1048 << QByteArray("Shop");
    QTest::newRow("correction: user name sent") << 4u << 1048 << QByteArray("Kiosk");
    QTest::newRow("settlements: registration number") << 5u << 1037 << regNumber;
    QTest::newRow("settlements: first unsent") << 5u << 1116 << le32(1);
    QTest::newRow("settlements: autonomous flag") << 5u << 1002 << no;
    QTest::newRow("shift closing: INN") << 6u << 1018 << inn;
    QTest::newRow("shift closing: registration number") << 6u << 1037 << regNumber;
    // Documents 2 to 6 make 5, the closing report itself included.
    QTest::newRow("shift closing: documents in shift") << 6u << 1111 << le32(5);
    QTest::newRow("shift closing: receipts in shift") << 6u << 1118 << le32(2);
    // Documents 1 to 5 are unsent; unlike the count above, this one leaves out the closing report.
    QTest::newRow("shift closing: unsent") << 6u << 1097 << le32(5);
    // The date alone is stored, so the time is midnight and not the 10:00 of the registration.
    QTest::newRow("shift closing: first unsent date")
        << 6u << 1098 << le32(quint32(QDateTime(kStart.date(), QTime(0, 0), Qt::UTC).toSecsSinceEpoch()));
}

void TestFiscalModule::moduleTags()
{
    QFETCH(quint32, number);
    QFETCH(int, tag);
    QFETCH(QByteArray, value);
    const QMultiMap<quint16, QByteArray> tags = readTags(0, number);
    QVERIFY(!tags.isEmpty());
    // Comparing the whole list also catches a tag that was stored twice.
    QCOMPARE(tags.values(quint16(tag)), QList<QByteArray>{value});
}

void TestFiscalModule::registrationResult()
{
    // Without an index the latest registration is returned. Board 0 has just one, so index 1 must
    // give the same and index 2 nothing.
    for (const QByteArray& index : {QByteArray(), QByteArray(1, char(1))}) {
        const Answer a = cmd(0, 0x43, index);
        QCOMPARE(int(a.code), 0);
        QCOMPARE(a.data.size(), 47);
        // Here the number and the sign stand at the end, after the 39 bytes of registration data;
        // in the archive record they follow the date.
        QCOMPARE(rd32(a.data, a.data.size() - 8), 1u);
        QCOMPARE(a.data.mid(5, 12), QByteArray("7701234567  "));
    }
    QCOMPARE(int(cmd(0, 0x43, QByteArray(1, char(2))).code), 0x08);
    // The tag goes in least significant byte first: fa 03 is 03FAh, 1018. With 3 bytes, as in the
    // next query but one, the first is the registration index.
    const Answer param = cmd(0, 0x44, QByteArray::fromHex("fa03")); // 1018
    QCOMPARE(int(param.code), 0);
    QCOMPARE(param.data, ofdproto::encodeTlv(1018, "7701234567  "));
    QCOMPARE(cmd(0, 0x44, QByteArray::fromHex("011804")).data, ofdproto::encodeTlv(1048, "Shop")); // index 1
    QCOMPARE(int(cmd(0, 0x44, QByteArray::fromHex("4c04")).code), 0x08); // 1100: not in the document
}

void TestFiscalModule::operatorQueue()
{
    Answer state = cmd(0, 0x20);
    // The answer gives the queue length at byte 2, the number of the first waiting document at 4
    // and its date at 8.
    QCOMPARE(rd16(state.data, 2), quint16(6));
    QCOMPARE(rd32(state.data, 4), 1u);
    QCOMPARE(state.data.mid(8, 5), dt5(kStart));
    QCOMPARE(int(cmd(0, 0x21, QByteArray(1, char(1))).code), 0);
    QCOMPARE(int(quint8(cmd(0, 0x20).data[0]) & 0x03), 0x03);

    const Answer begin = cmd(0, 0x22);
    QCOMPARE(int(begin.code), 0);
    // 22h starts reading the oldest unsent message and answers its length, which the loop below
    // uses as its end.
    const int size = rd16(begin.data, 0);
    QVERIFY(size > ofdproto::kHeaderSize);
    QCOMPARE(int(cmd(0, 0x20).data[1]), 1); // reading
    QByteArray message;
    while (message.size() < size) {
        QByteArray req(4, '\0');
        // A request names the offset and the size of a block. Blocks are at most 16 bytes and the
        // last one is cut to what remains, so 40 bytes would come as 16, 16 and 8.
        qToLittleEndian<quint16>(quint16(message.size()), req.data());
        qToLittleEndian<quint16>(quint16(qMin(16, size - message.size())), req.data() + 2);
        const Answer block = cmd(0, 0x23, req);
        QCOMPARE(int(block.code), 0);
        message += block.data;
    }
    QCOMPARE(int(cmd(0, 0x25).code), 0);
    ofdproto::Container c;
    QCOMPARE(int(ofdproto::open(ofdproto::defaultOperatorKey(), message, &c)), int(ofdproto::OpenResult::Ok));
    QCOMPARE(int(c.docType), 1);
    QCOMPARE(c.docNumber, 1u);
    m_fsNumber = c.fsNumber;
    QCOMPARE(m_fsNumber, QString::fromLatin1(cmd(0, 0x31).data));

    const QByteArray key = ofdproto::defaultOperatorKey();
    const QDateTime now = QDateTime::currentDateTime();
    // Wrong key, wrong document and wrong module are refused with 20h.
    QCOMPARE(int(cmd(0, 0x26, ofdproto::makeReceipt("other key", m_fsNumber, 1, now)).code), 0x20);
    // Document 2 exists, but document 1 is the first one waiting, so its receipt is not accepted
    // yet.
    QCOMPARE(int(cmd(0, 0x26, ofdproto::makeReceipt(key, m_fsNumber, 2, now)).code), 0x20);
    QCOMPARE(int(cmd(0, 0x26, ofdproto::makeReceipt(key, "9999000000000000", 1, now)).code), 0x20);
    // Succeeds after three refusals, which shows that they left document 1 waiting.
    QCOMPARE(int(cmd(0, 0x26, ofdproto::makeReceipt(key, m_fsNumber, 1, now)).code), 0);

    state = cmd(0, 0x20);
    QCOMPARE(rd16(state.data, 2), quint16(5));
    QCOMPARE(rd32(state.data, 4), 2u);
    QCOMPARE(rd16(cmd(0, 0x42).data, 0), quint16(5));
    QCOMPARE(int(quint8(cmd(0, 0x40, le32(1)).data[1])), 1);
    const Answer receipt = cmd(0, 0x41, le32(1));
    QCOMPARE(int(receipt.code), 0);
    // Just document 1 has a stored receipt; the query for document 2 finds none.
    QCOMPARE(receipt.data.size(), 23);
    QCOMPARE(int(cmd(0, 0x41, le32(2)).code), 0x08);

    // A read can be abandoned and started over.
    QCOMPARE(int(cmd(0, 0x22).code), 0);
    QCOMPARE(int(cmd(0, 0x24).code), 0);
    QCOMPARE(int(cmd(0, 0x20).data[1]), 0);
}

void TestFiscalModule::shiftLongerThanDay()
{
    QCOMPARE(int(cmd(1, 0x02, QByteArray(1, char(0))).code), 0);
    QCOMPARE(int(cmd(1, 0x03, registrationData(kStart)).code), 0);
    // The same minute as the registration is allowed; the module refuses earlier times, not equal
    // ones.
    QCOMPARE(int(cmd(1, 0x11, dt5(kStart)).code), 0);
    QCOMPARE(int(cmd(1, 0x12).code), 0);
    // One minute past 24 hours after the shift opened, so a new receipt gets 16h.
    QCOMPARE(int(cmd(1, 0x15, dt5(kStart.addSecs(24 * 3600 + 60))).code), 0x16);
    // Closing the long shift is still possible.
    QCOMPARE(int(cmd(1, 0x13, dt5(kStart.addSecs(24 * 3600 + 60))).code), 0);
    QCOMPARE(int(cmd(1, 0x14).code), 0);
    QCOMPARE(int(quint8(cmd(1, 0x30).data[3])), 0);

    // shift-back: the open shift said to have opened hours earlier is
    // judged from then, that shift only; with no shift open nothing is set.
    QVERIFY(!m_sim->fault(1, {"shift-back", "23"}));
    const QDateTime next = kStart.addSecs(2 * 24 * 3600);
    QCOMPARE(int(cmd(1, 0x11, dt5(next)).code), 0);
    QCOMPARE(int(cmd(1, 0x12).code), 0);
    QVERIFY(m_sim->fault(1, {"shift-back", "23"}));
    QCOMPARE(m_sim->state(1).value("module").toObject().value("shiftOpened").toString(),
             next.addSecs(-23 * 3600).toString(Qt::ISODate));
    const QDateTime hourOn = next.addSecs(3600 + 60);
    // The shift has really been open for 61 minutes; with 23 hours added it is over 24 hours, and
    // the receipt is refused.
    QCOMPARE(int(cmd(1, 0x15, dt5(hourOn)).code), 0x16);
    QVERIFY(m_sim->fault(1, {"shift-back", "off"}));
    // The same receipt time passes once the knob is off, so the refusal came from the knob alone.
    QCOMPARE(int(cmd(1, 0x15, dt5(hourOn)).code), 0);
    QCOMPARE(int(cmd(1, 0x06).code), 0);
    QVERIFY(m_sim->fault(1, {"shift-back", "23"}));
    QCOMPARE(int(cmd(1, 0x13, dt5(hourOn)).code), 0);
    QCOMPARE(int(cmd(1, 0x14).code), 0);
    // Closing the shift clears the shifted opening time, and the shift opened next starts from its
    // own.
    QCOMPARE(m_sim->state(1).value("module").toObject().value("shiftOpened").toString(), QString());
    QCOMPARE(int(cmd(1, 0x11, dt5(hourOn)).code), 0);
    QCOMPARE(int(cmd(1, 0x12).code), 0);
    QCOMPARE(int(cmd(1, 0x15, dt5(hourOn.addSecs(60))).code), 0);
    QCOMPARE(int(cmd(1, 0x06).code), 0);
    QCOMPARE(int(cmd(1, 0x13, dt5(hourOn.addSecs(60))).code), 0);
    QCOMPARE(int(cmd(1, 0x14).code), 0);
}

void TestFiscalModule::reRegistration()
{
    const QDateTime later = kStart.addSecs(3 * 24 * 3600);
    // Board 1 is in fiscal mode with its shift closed: replacing the module
    // is refused, a change of registration with a reason is accepted.
    QCOMPARE(int(cmd(1, 0x02, QByteArray(1, char(1))).code), 0x02);
    QCOMPARE(int(cmd(1, 0x02, QByteArray(1, char(2))).code), 0x00);
    QCOMPARE(int(cmd(1, 0x07, ofdproto::encodeTlv(1205, le32(4))).code), 0x00);
    QCOMPARE(int(cmd(1, 0x07, ofdproto::encodeTlv(1101, QByteArray(1, char(3)))).code), 0x00);
    // The refusal leaves the document and its tags in place, since the next call completes it with
    // the reason added.
    QCOMPARE(int(cmd(1, 0x03, registrationData(later)).code), 0x01); // reason missing
    // Working mode bit 4: the register now makes strict-reporting forms.
    const Answer rereg = cmd(1, 0x03, registrationData(later, 0x10) + QByteArray(1, char(4)));
    QCOMPARE(int(rereg.code), 0x00);
    const quint32 number = rd32(rereg.data, 0);
    Answer found = cmd(1, 0x40, le32(number));
    QCOMPARE(int(quint8(found.data[0])), 11);
    // One byte longer than a first registration's 47, for the reason at the end.
    QCOMPARE(found.data.size(), 2 + 48);
    QCOMPARE(int(quint8(found.data[2 + 47])), 4);
    Answer result = cmd(1, 0x43);
    QCOMPARE(result.data.size(), 48);
    QCOMPARE(int(quint8(result.data[39])), 4);
    QCOMPARE(rd32(result.data, 40), number);
    // The reason of the completing command joins the reasons sent as data;
    // the working mode is stored as its flags.
    QMultiMap<quint16, QByteArray> tags = readTags(1, number);
    QList<QByteArray> reasons = tags.values(1101);
    // Sorted because QMultiMap does not return equal keys in the order in which they were added.
    std::sort(reasons.begin(), reasons.end());
    QCOMPARE(reasons, (QList<QByteArray>{QByteArray(1, char(3)), QByteArray(1, char(4))}));
    QCOMPARE(tags.values(1110), QList<QByteArray>{QByteArray(1, char(1))});
    QCOMPARE(tags.values(1109), QList<QByteArray>{QByteArray(1, char(0))});
    QCOMPARE(int(quint8(cmd(1, 0x32).data[4])), 2); // completed registrations

    QCOMPARE(int(cmd(1, 0x11, dt5(later)).code), 0);
    QCOMPARE(int(cmd(1, 0x12).code), 0);
    QCOMPARE(int(cmd(1, 0x15, dt5(later)).code), 0);
    // The working mode with bit 4 changes the kind of document opened by 15h: 11h is shown here,
    // and the archive records type 4 in place of 3.
    QCOMPARE(int(quint8(cmd(1, 0x30).data[1])), 0x11);
    const Answer form = cmd(1, 0x16, dt5(later) + QByteArray(1, char(1)) + QByteArray::fromHex("6400000000"));
    QCOMPARE(int(form.code), 0);
    QCOMPARE(int(quint8(cmd(1, 0x40, le32(rd32(form.data, 2))).data[0])), 4);
    QCOMPARE(int(cmd(1, 0x13, dt5(later)).code), 0);
    QCOMPARE(int(cmd(1, 0x14).code), 0);

    // Board 2 is new: it is registered as a replacement module.
    QCOMPARE(int(cmd(2, 0x02, QByteArray(1, char(1))).code), 0x00);
    const Answer replaced = cmd(2, 0x03, registrationData(later));
    QCOMPARE(int(replaced.code), 0x00);
    found = cmd(2, 0x40, le32(rd32(replaced.data, 0)));
    QCOMPARE(int(quint8(found.data[0])), 11);
    // No reason byte was sent: the module supplies reason 1 itself, both in the record and as tag
    // 1101.
    QCOMPARE(int(quint8(found.data[2 + 47])), 1);
    QCOMPARE(readTags(2, rd32(replaced.data, 0)).values(1101), QList<QByteArray>{QByteArray(1, char(1))});
    QCOMPARE(int(quint8(cmd(2, 0x30).data[0])), 0x03);
}

void TestFiscalModule::storageClosing()
{
    const QDateTime later = kStart.addSecs(4 * 24 * 3600);
    QCOMPARE(int(cmd(2, 0x04).code), 0x00);
    QCOMPARE(int(quint8(cmd(2, 0x30).data[1])), 0x10);
    // 05h takes exactly the date-time and a 20-character registration number.
    QCOMPARE(int(cmd(2, 0x05, dt5(later) + QByteArray("0000000001012345")).code), 0x01);
    const Answer closed = cmd(2, 0x05, dt5(later) + QByteArray("00000000001012345   "));
    QCOMPARE(int(closed.code), 0x00);
    QCOMPARE(closed.data.size(), 8);
    const quint32 last = rd32(closed.data, 0);
    const Answer found = cmd(2, 0x40, le32(last));
    QMultiMap<quint16, QByteArray> tags;
    QCOMPARE(int(quint8(found.data[0])), 6);
    // The common 13 bytes, the INN of 12 and the registration number of 20 make 45, after 2 bytes
    // of answer head.
    QCOMPARE(found.data.size(), 2 + 45);
    tags = readTags(2, last);
    // The number passed to 05h has one more leading zero than the registered one, so this shows
    // which of the two was stored.
    QCOMPARE(tags.values(1037), QList<QByteArray>{"00000000001012345   "});
    QCOMPARE(tags.values(1018), QList<QByteArray>{"7701234567  "});
    // Still to be sent to the operator: post-fiscal phase, no new documents.
    QCOMPARE(int(quint8(cmd(2, 0x30).data[0])), 0x07);
    QCOMPARE(int(cmd(2, 0x11, dt5(later)).code), 0x02);
    const QString fs = QString::fromLatin1(cmd(2, 0x31).data);
    // Confirmed in ascending order, as the queue requires. When the last receipt is in, the phase
    // moves from 07h to 0Fh.
    for (quint32 n = 1; n <= last; ++n)
        QCOMPARE(int(cmd(2, 0x26, ofdproto::makeReceipt(ofdproto::defaultOperatorKey(), fs, n, later)).code), 0);
    QCOMPARE(int(quint8(cmd(2, 0x30).data[0])), 0x0F);
    QCOMPARE(rd16(cmd(2, 0x20).data, 2), quint16(0));
}

void TestFiscalModule::persistsAcrossRestart()
{
    const Answer before = cmd(0, 0x30);
    const Answer queueBefore = cmd(0, 0x20);
    reopen();
    QVERIFY2(m_sim->restart(), qPrintable(m_sim->errorString()));
    QCOMPARE(cmd(0, 0x30).data, before.data);
    // The first two bytes, the exchange flags and the reading state, are left out: they describe
    // the current connection and not the stored queue.
    QCOMPARE(cmd(0, 0x20).data.mid(2), queueBefore.data.mid(2));
    QCOMPARE(int(quint8(cmd(0, 0x40, le32(1)).data[1])), 1);
    QCOMPARE(cmd(0, 0x41, le32(1)).data.size(), 23);
    // Numbering goes on after the restart.
    QCOMPARE(int(cmd(0, 0x11, dt5(kStart.addSecs(600))).code), 0);
    QCOMPARE(rd32(cmd(0, 0x12).data, 2), 7u);
}

void TestFiscalModule::faultKnobs()
{
    // Forced answer code, once.
    QVERIFY(m_sim->fault(1, {"answer", "0x30", "0x03", "1"}));
    QCOMPARE(int(cmd(1, 0x30).code), 0x03);
    QCOMPARE(int(cmd(1, 0x30).code), 0x00);

    // Warning flag on every answer.
    QVERIFY(m_sim->fault(1, {"warning", "on"}));
    const Answer warned = cmd(1, 0x30);
    // The flag is added to the answer code as 80h and the data still comes, so a warning must not
    // be taken for a refusal.
    QCOMPARE(int(warned.code), 0x80);
    QVERIFY(quint8(warned.data[4]) & 0x80);
    QVERIFY(m_sim->fault(1, {"warning", "off"}));

    // Busy module: over 20000 documents waiting for the operator.
    QVERIFY(m_sim->fault(1, {"busy", "on"}));
    QVERIFY(rd16(cmd(1, 0x20).data, 2) > 20000);
    // Its warning reaches the shift reports as the flag 1053.
    const QDateTime busyDay = kStart.addSecs(5 * 24 * 3600);
    // Later than the previous documents of board 1, which end three days after kStart. The shift
    // is closed again below so that the board is left without an open one.
    QCOMPARE(int(cmd(1, 0x11, dt5(busyDay)).code), 0);
    const Answer opened = cmd(1, 0x12);
    QCOMPARE(int(opened.code), 0);
    QCOMPARE(readTags(1, rd32(opened.data, 2)).values(1053), QList<QByteArray>{QByteArray(1, char(1))});
    QCOMPARE(int(cmd(1, 0x13, dt5(busyDay)).code), 0);
    QCOMPARE(int(cmd(1, 0x14).code), 0);

    // A lifetime near its end: its date and warning (0x02) in the answers
    // that tell them, gone again once the knob is off.
    const auto lifetimeEnds = [this]() {
        const QByteArray d = cmd(1, 0x32).data;
        return QDate(2000 + quint8(d[0]), quint8(d[1]), quint8(d[2]));
    };
    // Read before the knob is set, so the end date can be compared once it is off.
    const QDate ownEnd = lifetimeEnds();
    QVERIFY(m_sim->fault(1, {"ends", "10"}));
    QCOMPARE(lifetimeEnds(), QDate::currentDate().addDays(10));
    QCOMPARE(int(quint8(cmd(1, 0x30).data[4]) & 0x03), 0x02);
    // A value that is not a number of days must be refused.
    QVERIFY(!m_sim->fault(1, {"ends", "soon"}));
    QVERIFY(m_sim->fault(1, {"ends", "off"}));
    QCOMPARE(lifetimeEnds(), ownEnd);
    QCOMPARE(int(quint8(cmd(1, 0x30).data[4]) & 0x03), 0);

    // Expired lifetime: the date lies in the past and documents are refused.
    QVERIFY(m_sim->fault(1, {"expired", "on"}));
    const QByteArray life = cmd(1, 0x32).data;
    QVERIFY(QDate(2000 + quint8(life[0]), quint8(life[1]), quint8(life[2])) < QDate::currentDate());
    // This time lies before the last document of the board, yet the answer is 05h and not 17h: the
    // lifetime is checked before the order of dates.
    QCOMPARE(int(cmd(1, 0x11, dt5(kStart.addSecs(2 * 24 * 3600))).code), 0x05);

    // Address not acknowledged a number of times, then as usual.
    Bus b = bus(1);
    QVERIFY(m_sim->fault(1, {"nack", "fs", "3"}));
    QVERIFY(!b.probe(0x02));
    QVERIFY(!b.probe(0x02));
    QVERIFY(!b.probe(0x02));
    QVERIFY(b.probe(0x02));

    // Slow execution: no acknowledge until the command is done.
    QVERIFY(m_sim->fault(1, {"slow", "0x30", "1500"}));
    // Written by hand in place of cmd(), so that a probe can fall between the command and its
    // answer.
    QVERIFY(b.write(0x02, usbi2c::frame(0x30)));
    QVERIFY(!b.probe(0x02));
    QTRY_VERIFY_WITH_TIMEOUT(b.probe(0x02), 10000);
    QByteArray raw;
    QVERIFY(b.read(0x02, 36, &raw));
    // 04h starts an answer frame, so the result was ready once the address acknowledged again.
    QCOMPARE(int(quint8(raw[0])), 0x04);

    QVERIFY(m_sim->clearFaults(1));
    QCOMPARE(int(cmd(1, 0x30).code), 0x00);
    QVERIFY(rd16(cmd(1, 0x20).data, 2) < 20000);

    // With the latency model on, exchanges still complete (only slower).
    QVERIFY(m_sim->setLatency(1000, 30, 2));
    QCOMPARE(int(cmd(1, 0x30).code), 0x00);
    QVERIFY(m_sim->setLatency(0));

    // Forced codes for one module leave the others alone.
    QVERIFY(m_sim->fault(2, {"answer", "0x30", "0x02"}));
    QCOMPARE(int(cmd(1, 0x30).code), 0x00);
    QCOMPARE(int(cmd(2, 0x30).code), 0x02);
    QVERIFY(m_sim->clearFaults(2));
}

void TestFiscalModule::damagedStateRefused()
{
    reopen();
    // The simulator is stopped before its state file is changed underneath it.
    m_sim->stop();
    QFile state(m_tmp.filePath("boards/board1/fs.json"));
    QVERIFY(state.open(QIODevice::ReadOnly));
    const QByteArray good = state.readAll();
    state.close();
    QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Half of the JSON text cannot be parsed, which stands for a write that was cut off.
    state.write(good.left(good.size() / 2));
    state.close();
    // A module whose state cannot be read is not started as a new one.
    QVERIFY(!m_sim->restart());
    QVERIFY(m_sim->errorString().contains("fs.json"));
    QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write(good);
    state.close();
    QVERIFY2(m_sim->restart(), qPrintable(m_sim->errorString()));
    // With the file back, the module is still registered: the failed start did not replace its
    // state.
    QCOMPARE(int(quint8(cmd(1, 0x30).data[0])), 0x03);
}

QTEST_GUILESS_MAIN(TestFiscalModule)
#include "tst_fiscalmodule.moc"
