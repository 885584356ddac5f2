/*
 * Builds answer frames from a code byte and data, decodes them with FiscalStorageAnswer, and
 * checks what the getters return and write. The getters report a number: 0 for success, 5 for data
 * that does not fit the getter, and otherwise the parsing result of the frame, such as 4 for a
 * wrong checksum or 255 when nothing was decoded. Fixed tables cover the single getters, and the
 * later tests push random, damaged and stored frames through exerciseAnswer. Every test builds its
 * own answers, so their order does not matter.
 */
#include "fiscalstorageanswer.h"
#include "exerciseanswer.h"
#include "fiscalstoragecmd.h"
#include "framefixture.h"
#include "fsstatus.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace pellan;

using framefixture::answerFrame;
using framefixture::hex;

class TestStorageAnswers : public QObject
{
    Q_OBJECT

private slots:
    void answerCodeAndWarning_data();
    void answerCodeAndWarning();
    void defaultAnswer();
    void numericGetters_data();
    void numericGetters();
    void recordGetters();
    void frameErrorsPassThroughGetters();
    void randomisedDecoding();
    void regressionInputs();
};

// The top bit of the code byte is the warning and the low seven bits are the answer code. A code
// outside the known ones is reported as 0x7F: 0x93 is 0x80 + 0x13, so the warning is set, 0x13 is
// unknown, and the answer is not valid.
void TestStorageAnswers::answerCodeAndWarning_data()
{
    QTest::addColumn<int>("codeByte");
    QTest::addColumn<int>("answerCode");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<bool>("valid");
    QTest::newRow("success") << 0x00 << 0x00 << false << true;
    QTest::newRow("success with warning") << 0x80 << 0x00 << true << true;
    QTest::newRow("error 02") << 0x02 << 0x02 << false << true;
    QTest::newRow("error 12") << 0x12 << 0x12 << false << true;
    QTest::newRow("gap 13") << 0x13 << 0x7F << false << false;
    QTest::newRow("gap 13 with warning") << 0x93 << 0x7F << true << false;
    QTest::newRow("error 17") << 0x17 << 0x17 << false << true;
    QTest::newRow("gap 18") << 0x18 << 0x7F << false << false;
    QTest::newRow("error 20") << 0x20 << 0x20 << false << true;
    QTest::newRow("gap 21") << 0x21 << 0x7F << false << false;
    // 0x7F is the value that stands for an unknown code, so receiving it does not make the answer
    // valid either.
    QTest::newRow("7F") << 0x7F << 0x7F << false << false;
}

void TestStorageAnswers::answerCodeAndWarning()
{
    QFETCH(int, codeByte);
    QFETCH(int, answerCode);
    QFETCH(bool, warning);
    QFETCH(bool, valid);
    const FiscalStorageAnswer answer(answerFrame(quint8(codeByte), QByteArray()));
    QCOMPARE(int(answer.answerCode()), answerCode);
    QCOMPARE(answer.hasWarning(), warning);
    QCOMPARE(answer.isValid(), valid);
    // code() keeps the byte as received, warning bit included, so 0x80 stays 0x80 here while
    // answerCode() gives 0.
    QCOMPARE(int(answer.code()), codeByte);

    // An error answer is still a valid answer; its getters find no data.
    quint16 n = 1;
    // Result 5 is expected in every row, with known and unknown codes alike, because the frame
    // itself is sound and only the ten data bytes are missing.
    quint32 d = 1, f = 1;
    QCOMPARE(int(answer.getCycleData(n, d, f)), 5);
}

void TestStorageAnswers::defaultAnswer()
{
    FiscalStorageAnswer answer;
    QCOMPARE(int(answer.parsingResult()), 255);
    QCOMPARE(answer.answerCode(), FSAnswerCode::Unknown);
    QVERIFY(!answer.isValid());
    // The outputs start at 7 to show that the getter clears them even when there was no frame to
    // read.
    quint32 doc = 7, sign = 7;
    QCOMPARE(int(answer.getDocResult(doc, sign)), 255);
    QCOMPARE(doc, 0u);
    QCOMPARE(sign, 0u);

    // The worker reports a command it refused with a code of its own choosing.
    answer.setAnswerCode(FSAnswerCode::WrongParameters);
    QCOMPARE(answer.answerCode(), FSAnswerCode::WrongParameters);
    // Validity also needs a decoded frame, so setting a code by hand does not make the answer
    // valid.
    QVERIFY(!answer.isValid());
}

// Each row: the getter, the answer data, the expected result, and the outputs as text.
void TestStorageAnswers::numericGetters_data()
{
    // Integers are little-endian, so 59 01 00 00 is 0x159, or 345. The sizes must match exactly: a
    // surplus byte is refused just like a missing one, and the outputs then come back as zeros.
    QTest::addColumn<QString>("getter");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("outputs");

    QTest::newRow("doc result") << "doc" << hex("11 00 00 00 59 01 00 00") << 0 << "17 345";
    QTest::newRow("doc result, 9 bytes") << "doc" << hex("11 00 00 00 59 01 00 00 00") << 5 << "0 0";
    QTest::newRow("doc result, empty") << "doc" << QByteArray() << 5 << "0 0";
    QTest::newRow("cycle data") << "cycle" << hex("05 00 0A 00 00 00 FF FF FF FF") << 0 << "5 10 4294967295";
    QTest::newRow("cycle data, 11 bytes") << "cycle" << hex("05 00 0A 00 00 00 FF FF FF FF 00") << 5 << "0 0 0";
    // The bytes 03 01 give 0x0103, or 259, and 78 56 34 12 give 0x12345678, or 305419896. Values
    // with differing bytes make a wrong byte order visible.
    QTest::newRow("check data") << "check" << hex("03 01 12 00 00 00 78 56 34 12") << 0 << "259 18 305419896";
    // Only a first byte of 1 means open; the rows with 2 and 0 both expect false.
    QTest::newRow("current cycle, closed") << "current" << hex("02 05 00 0A 00") << 0 << "false 5 10";
    QTest::newRow("current cycle, open") << "current" << hex("01 05 00 0A 00") << 0 << "true 5 10";
    QTest::newRow("current cycle, 0") << "current" << hex("00 FF FF 01 00") << 0 << "false 65535 1";
    QTest::newRow("current cycle, 4 bytes") << "current" << hex("01 05 00 0A") << 5 << "false 0 0";
    QTest::newRow("ofd msg size") << "msgsize" << hex("00 04") << 0 << "1024";
    QTest::newRow("ofd msg size, 3 bytes") << "msgsize" << hex("00 04 00") << 5 << "0";
    // The outputs do not follow the order in the frame. The bytes hold 42, 12345, 7 and the date
    // 15 01 1A, while the getter hands back 7 first, then the date, 42 and 12345.
    QTest::newRow("settlements report")
        << "psrep" << hex("2A 00 00 00 39 30 00 00 07 00 00 00 15 01 1A") << 0 << "7 2021-01-26 42 12345";
    // The two blanks in the expected text are deliberate: an invalid date prints as an empty
    // string between them.
    QTest::newRow("settlements report, 14 bytes")
        << "psrep" << hex("2A 00 00 00 39 30 00 00 07 00 00 00 15 01") << 5 << "0  0 0";
    // This getter takes data of any length, so even an empty answer gives 0.
    QTest::newRow("last errors, any size") << "errors" << hex("01 02 03 04 05 06 07") << 0 << "01020304050607";
    QTest::newRow("last errors, none") << "errors" << QByteArray() << 0 << "";
}

void TestStorageAnswers::numericGetters()
{
    QFETCH(QString, getter);
    QFETCH(QByteArray, data);
    QFETCH(int, result);
    QFETCH(QString, outputs);

    const FiscalStorageAnswer answer(answerFrame(0x00, data));
    QCOMPARE(int(answer.parsingResult()), 0);
    // A getter name that matches no branch leaves -1 here, and the comparison with the expected
    // result then fails.
    int got = -1;
    QStringList out;
    if (getter == "doc") {
        quint32 a = 9, b = 9;
        got = answer.getDocResult(a, b);
        out << QString::number(a) << QString::number(b);
    } else if (getter == "cycle" || getter == "check") {
        // Both answers share one layout, a 16-bit number followed by two 32-bit ones. The outputs
        // start at 9, so one that was left untouched shows up in the text.
        quint16 a = 9;
        quint32 b = 9, c = 9;
        got = getter == "cycle" ? answer.getCycleData(a, b, c) : answer.getCheckData(a, b, c);
        out << QString::number(a) << QString::number(b) << QString::number(c);
    } else if (getter == "current") {
        // Starts as true because the row with four bytes expects false, which proves that the flag
        // is cleared on failure.
        bool open = true;
        quint16 a = 9, b = 9;
        got = answer.getCurrentCycleData(open, a, b);
        out << (open ? "true" : "false") << QString::number(a) << QString::number(b);
    } else if (getter == "msgsize") {
        quint16 a = 9;
        got = answer.getOfdMsgSize(a);
        out << QString::number(a);
    } else if (getter == "psrep") {
        quint32 n = 9, d = 9, f = 9;
        QDate date(2020, 1, 1);
        got = answer.getPsRepData(n, date, d, f);
        out << QString::number(n) << date.toString(Qt::ISODate) << QString::number(d) << QString::number(f);
    } else if (getter == "errors") {
        QByteArray errors("stale");
        got = answer.getLastFsErrors(errors);
        out << QString::fromLatin1(errors.toHex());
    }
    QCOMPARE(got, result);
    QCOMPARE(out.join(' '), outputs);
}

void TestStorageAnswers::recordGetters()
{
    // Status answer: phase 1, no open document, flags, date-time, module number, last document 9.
    QByteArray statusData = hex("03 00 00 01 00 15 01 1A 09 05");
    statusData += QByteArray("9999078900012345");
    statusData += hex("09 00 00 00");
    // Ten bytes of header, sixteen of number and four of document number make 30, the only size
    // that is accepted below with 29 refused.
    QCOMPARE(statusData.size(), 30);

    FsStatus status;
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, statusData)).getFsStatus(status)), 0);
    QCOMPARE(status.fsNumber(), QStringLiteral("9999078900012345"));
    // A record one byte short also empties the number that the call above had filled in.
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, statusData.left(29))).getFsStatus(status)), 5);
    QVERIFY(status.fsNumber().isEmpty());

    FsStatus numbered;
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, "8710000100123456")).getFsNumber(numbered)), 0);
    QCOMPARE(numbered.fsNumber(), QStringLiteral("8710000100123456"));
    // A damaged frame leaves the number, unfitting data empties it.
    QByteArray damaged = answerFrame(0, "1111111111111111");
    // Data starts at index 4, after the start byte, two length bytes and the code, so this alters
    // the second digit. The stored checksum no longer fits, which gives result 4 instead of 5.
    damaged[5] = 'x';
    QCOMPARE(int(FiscalStorageAnswer(damaged).getFsNumber(numbered)), 4);
    QCOMPARE(numbered.fsNumber(), QStringLiteral("8710000100123456"));
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, "123")).getFsNumber(numbered)), 5);
    QVERIFY(numbered.fsNumber().isEmpty());

    QString number("stale");
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, "8710000100123456")).getFsNumber(number)), 0);
    QCOMPARE(number, QStringLiteral("8710000100123456"));
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, "87100001001234567")).getFsNumber(number)), 5);
    // Seventeen digits are one too many. This overload leaves a null string, which is stricter
    // than the empty one tested for the status object.
    QVERIFY(number.isNull());

    FsLifeTimeData lifeTime;
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, hex("19 0C 1F 0B 01"))).getFsLifeTime(lifeTime)), 0);
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, hex("19 0C 1F 0B"))).getFsLifeTime(lifeTime)), 5);

    FsOfdTransportState transport;
    const QByteArray transportData = hex("01 00 03 00 05 00 00 00 15 01 1A 09 05");
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, transportData)).getFsOfdTransportState(transport)), 0);
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, transportData.left(12))).getFsOfdTransportState(transport)), 5);
    QByteArray refused = transportData;
    // The size is still the right 13 bytes, so this refusal comes from the value of the first
    // byte. Result 5 thus covers unfit content as well as unfit length.
    refused[0] = char(0x80);
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, refused)).getFsOfdTransportState(transport)), 5);

    FsStatus versioned;
    // The text is padded with blanks to sixteen characters and one more byte follows, so 17 bytes
    // are accepted and the text alone is refused.
    QByteArray versionData("fn v 2.0.1      ");
    versionData.append('\1');
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, versionData)).getFsVersion(versioned)), 0);
    QCOMPARE(int(FiscalStorageAnswer(answerFrame(0, versionData.left(16))).getFsVersion(versioned)), 5);
}

void TestStorageAnswers::frameErrorsPassThroughGetters()
{
    QByteArray raw = answerFrame(0x00, hex("11 00 00 00 59 01 00 00"));
    // The last two bytes of a frame are the checksum. Flipping all bits of the first one is
    // certain to change it.
    raw[raw.size() - 2] = char(raw.at(raw.size() - 2) ^ 0xFF);
    const FiscalStorageAnswer answer(raw);
    QCOMPARE(int(answer.parsingResult()), 4);
    QVERIFY(!answer.isValid());
    // The eight data bytes remain readable after a checksum error, so callers must look at the
    // parsing result before using them.
    QCOMPARE(answer.data().size(), 8);

    quint32 a, b;
    quint16 s;
    bool open;
    QDate date;
    QByteArray errors;
    FsStatus status;
    FsLifeTimeData lifeTime;
    FsOfdTransportState transport;
    QString number;
    QCOMPARE(int(answer.getDocResult(a, b)), 4);
    QCOMPARE(int(answer.getCycleData(s, a, b)), 4);
    QCOMPARE(int(answer.getCheckData(s, a, b)), 4);
    // Passing one variable for two outputs is enough here, since only the returned result is
    // compared.
    QCOMPARE(int(answer.getCurrentCycleData(open, s, s)), 4);
    QCOMPARE(int(answer.getOfdMsgSize(s)), 4);
    QCOMPARE(int(answer.getPsRepData(a, date, a, b)), 4);
    QCOMPARE(int(answer.getLastFsErrors(errors)), 4);
    QVERIFY(errors.isEmpty());
    QCOMPARE(int(answer.getFsStatus(status)), 4);
    QCOMPARE(int(answer.getFsNumber(status)), 4);
    QCOMPARE(int(answer.getFsNumber(number)), 4);
    QCOMPARE(int(answer.getFsLifeTime(lifeTime)), 4);
    QCOMPARE(int(answer.getFsLifeTime(status)), 4);
    QCOMPARE(int(answer.getFsVersion(status)), 4);
    QCOMPARE(int(answer.getFsOfdTransportState(transport)), 4);
}

void TestStorageAnswers::randomisedDecoding()
{
    // The fixed seed makes each run use the same inputs, so a failure can be repeated.
    QRandomGenerator rng(20260117);
    // The data sizes 30, 8, 0, 15, 5 and 17 match the sizes that the getters above accept or, for
    // 0, an answer without data. Small edits therefore land close to the limits being tested.
    const QList<QByteArray> seeds = {
        answerFrame(0x00, QByteArray(30, '\0')), answerFrame(0x80, hex("11 00 00 00 59 01 00 00")),
        answerFrame(0x02, QByteArray()), answerFrame(0x00, QByteArray(15, '\x15')),
        answerFrame(0x00, hex("01 05 00 0A 00")), answerFrame(0x00, QByteArray(17, ' ')),
    };
    int decoded = 0;
    for (int i = 0; i < 200000; ++i) {
        QByteArray raw;
        if (i % 3 == 2) {
            // A well-formed frame with a random code and data of any size near the real ones.
            QByteArray data(int(rng.bounded(40)), Qt::Uninitialized);
            for (int k = 0; k < data.size(); ++k)
                data[k] = char(rng.bounded(256));
            raw = answerFrame(quint8(rng.bounded(256)), data);
        } else if (i % 3 == 0) {
            // Random bytes with a plausible start byte and length field.
            const int n = int(rng.bounded(48));
            raw.resize(n);
            for (int k = 0; k < n; ++k)
                raw[k] = char(rng.bounded(256));
            // Three bytes are needed before the start byte and the length field can be written.
            if (n >= 3 && rng.bounded(2)) {
                raw[0] = 0x04;
                // The length counts the code and the data, which is the frame size less 5. Two
                // times in three it is set to fit, so decoding gets as far as the checksum;
                // otherwise it is arbitrary. For n = 3 the value -2 is stored as its low 16 bits,
                // 65534.
                const int len = rng.bounded(3) ? n - 5 : int(rng.bounded(65536));
                raw[1] = char(len & 0xFF);
                raw[2] = char((len >> 8) & 0xFF);
            }
        } else {
            // A valid frame with a few bytes changed, dropped or appended.
            raw = seeds.at(int(rng.bounded(seeds.size())));
            const int edits = 1 + int(rng.bounded(3));
            // Removals may use up the whole frame, and bounded() could not pick a position in an
            // empty one.
            for (int e = 0; e < edits && !raw.isEmpty(); ++e) {
                const int pos = int(rng.bounded(raw.size()));
                switch (rng.bounded(3)) {
                case 0: raw[pos] = char(rng.bounded(256)); break;
                case 1: raw.remove(pos, 1); break;
                default: raw.insert(pos, char(rng.bounded(256))); break;
                }
            }
        }
        const int result = storageanswers::exerciseAnswer(raw);
        // A negative value reports a getter result outside the allowed range. The message holds
        // the whole frame in hex, so the input can be rebuilt.
        if (result < 0)
            QFAIL(qPrintable(QStringLiteral("getter result out of range for %1").arg(QString::fromLatin1(raw.toHex()))));
        if (result == 0)
            ++decoded;
    }
    // One input in three, 66666 in all, is a well-formed frame. The limit lies a little below
    // that, so a decoder that refused good frames could not pass unnoticed.
    QVERIFY(decoded > 60000);
}

void TestStorageAnswers::regressionInputs()
{
    // Inputs kept from fuzzing the answer decoder; each must decode without reading out of bounds.
    const QString dir = QFINDTESTDATA("storageanswers/corpus");
    // QFINDTESTDATA returns an empty string when nothing is found. This check and the one on the
    // file list keep the test from passing without having read a single input.
    QVERIFY(!dir.isEmpty());
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files);
    QVERIFY(!files.isEmpty());
    for (const QFileInfo &info : files) {
        QFile f(info.absoluteFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // A stored input may be refused as a frame; the test only asks that no getter result is
        // out of range.
        QVERIFY2(storageanswers::exerciseAnswer(f.readAll()) >= 0, qPrintable(info.fileName()));
    }
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestStorageAnswers)
#include "tst_storageanswers.moc"
