// CRC-16/CCITT-FALSE, INN check digits and registration numbers.
#include "crc16ccitt.h"
#include "regnumbervalidator.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace pellan;

// Qt Test runs the private slots in turn, and a slot with a partner whose name ends in _data runs
// once for each row of that table. The slots share no members, so none relies on another having
// run before it. The tables hold fixed answers, while crcLoopsAgreeAndContinue and
// innAgainstStdnum draw repeatable random input from fixed seeds.
class TstRegNumberValidator : public QObject
{
    Q_OBJECT

private slots:
    void crc_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("crc");
        QTest::newRow("empty") << QByteArray() << 0xFFFF;
        QTest::newRow("check value") << QByteArray("123456789") << 0x29B1;
        QTest::newRow("abc") << QByteArray("abc") << 0x514A;
        // These are 42 characters '0', not zero bytes. 0x6A18 is 27160 in decimal, the figure that
        // ends the number expected by the "empty ordinal" row of create_data.
        QTest::newRow("42 zeros") << QByteArray(42, '0') << 0x6A18;
    }

    void crc()
    {
        QFETCH(QByteArray, data);
        const Crc16Ccitt calculator;
        // QTEST compares with the fetched column, which is an int, hence the cast. Both settings
        // of the flag must give the same checksum.
        QTEST(int(calculator.calculate(data.constData(), data.size(), true)), "crc");
        QTEST(int(calculator.calculate(data.constData(), data.size(), false)), "crc");
    }

    // Cuts random data in two and continues the second part from the checksum of the first. This
    // works because the CRC has no closing step: its result is also its running state.
    void crcLoopsAgreeAndContinue()
    {
        QRandomGenerator rng(2108);
        const Crc16Ccitt calculator;
        for (int i = 0; i < 500; ++i) {
            QByteArray data(rng.bounded(0, 300), '\0');
            for (char &c : data)
                c = char(rng.bounded(256));
            const quint16 whole = calculator.calculate(data.constData(), data.size(), true);
            QCOMPARE(calculator.calculate(data.constData(), data.size(), false), whole);
            // bounded() needs a positive limit, so empty data is cut at 0. Otherwise the cut lies
            // between 0 and size - 1, which leaves at least one byte for the continued call.
            const int split = data.isEmpty() ? 0 : rng.bounded(data.size());
            const quint16 head = calculator.calculate(data.constData(), split, true);
            QCOMPARE(calculator.calculate(head, data.constData() + split, data.size() - split, true), whole);
        }
    }

    // In the slash row '/' lies 1 below '0' and '(' lies 8 below. With the ninth digit's weight of
    // 8 the sum is -8; its C++ remainder by 11 stays -8 and equals the last "digit", so arithmetic
    // alone would accept the row.
    void inn_data()
    {
        QTest::addColumn<QByteArray>("inn");
        QTest::addColumn<bool>("valid");
        QTest::newRow("10 digits") << QByteArray("0012345673") << true;
        QTest::newRow("10 digits wrong") << QByteArray("0012345674") << false;
        QTest::newRow("12 digits") << QByteArray("001234567887") << true;
        QTest::newRow("12, 11th wrong") << QByteArray("001234567807") << false;
        // The 11th digit is right here, so testing only the first of the two check digits would
        // let this number through.
        QTest::newRow("12, 12th wrong") << QByteArray("001234567880") << false;
        QTest::newRow("ten zeros") << QByteArray(10, '0') << true;
        QTest::newRow("twelve zeros") << QByteArray(12, '0') << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("5 digits") << QByteArray("12345") << false;
        QTest::newRow("11 digits") << QByteArray("00000000000") << false;
        // Characters that would sum to a right check digit are still not digits.
        QTest::newRow("slash and parenthesis") << QByteArray("00000000/(") << false;
        QTest::newRow("plus") << QByteArray("000000000+") << false;
        QTest::newRow("blank") << QByteArray(" 012345673") << false;
        // Each fullwidth digit takes three bytes in UTF-8, so the ten visible characters arrive as
        // 14 bytes.
        QTest::newRow("fullwidth digit") << QString::fromUtf8("００12345673").toUtf8() << false;
    }

    void inn()
    {
        QFETCH(QByteArray, inn);
        QTEST(RegNumberValidator::checkInn(inn), "valid");
    }

    void create_data()
    {
        QTest::addColumn<QByteArray>("ordinal");
        // Values must be streamed in exactly the column's type, which is why each serial is
        // wrapped in qint64.
        QTest::addColumn<qint64>("serial");
        QTest::addColumn<QByteArray>("inn");
        QTest::addColumn<QByteArray>("number");
        // The number is the ordinal padded to ten digits, 0000000001, followed by a check value of
        // six, 062097.
        QTest::newRow("example 1") << QByteArray("1") << qint64(123456789) << QByteArray("0012345673")
                                   << QByteArray("0000000001062097");
        QTest::newRow("example 2") << QByteArray("42") << qint64(9876543210) << QByteArray("001234567887")
                                   << QByteArray("0000000042060904");
        QTest::newRow("empty ordinal") << QByteArray() << qint64(0) << QByteArray(12, '0')
                                       << QByteArray("0000000000027160");
        QTest::newRow("11-char ordinal") << QByteArray("12345678901") << qint64(1) << QByteArray("0012345673")
                                         << QByteArray();
        QTest::newRow("bad inn") << QByteArray("1") << qint64(1) << QByteArray("0012345674") << QByteArray();
        QTest::newRow("non-digit ordinal") << QByteArray("1a") << qint64(1) << QByteArray("0012345673")
                                           << QByteArray();
        QTest::newRow("negative serial") << QByteArray("1") << qint64(-1) << QByteArray("0012345673")
                                         << QByteArray();
    }

    void create()
    {
        QFETCH(QByteArray, ordinal);
        QFETCH(qint64, serial);
        QFETCH(QByteArray, inn);
        QFETCH(QByteArray, number);
        const QByteArray created = RegNumberValidator::create(ordinal, serial, inn);
        QCOMPARE(created, number);
        // QCOMPARE treats a null and an empty array as equal, so this line pins down that a
        // refusal returns a null one.
        QCOMPARE(created.isNull(), number.isEmpty());
        if (!number.isEmpty())
            QVERIFY(RegNumberValidator::check(number, serial, inn));
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<qint64>("serial");
        QTest::addColumn<QByteArray>("inn");
        QTest::addColumn<bool>("valid");
        QTest::newRow("right") << QByteArray("0000000001062097") << qint64(123456789) << QByteArray("0012345673") << true;
        // Missing leading zeros are tolerated: 1062097 still splits into ordinal 1 and check value
        // 062097. A surplus zero is not, as the row with 17 characters shows.
        QTest::newRow("zeros dropped") << QByteArray("1062097") << qint64(123456789) << QByteArray("0012345673") << true;
        QTest::newRow("other serial") << QByteArray("0000000001062097") << qint64(123456780) << QByteArray("0012345673") << false;
        QTest::newRow("other inn") << QByteArray("0000000042060904") << qint64(9876543210) << QByteArray(12, '0') << false;
        QTest::newRow("17 chars") << QByteArray("00000000001062097") << qint64(123456789) << QByteArray("0012345673") << false;
        QTest::newRow("bad inn") << QByteArray("0000000001062097") << qint64(123456789) << QByteArray("0012345674") << false;
        QTest::newRow("check part text") << QByteArray("0000000001-62097") << qint64(123456789) << QByteArray("0012345673") << false;
        // With this serial the check value of an all-zero number is 000000: the
        // full number is right, but a missing (empty) number is still no number.
        QTest::newRow("zero check value") << QByteArray("0000000000000000") << qint64(27324) << QByteArray(12, '0') << true;
        // Restoring dropped zeros would turn the empty text into the sixteen zeros that the row
        // above accepts.
        QTest::newRow("empty number") << QByteArray("") << qint64(27324) << QByteArray(12, '0') << false;
        // A conversion that skips leading blanks would read the last six characters as 62097, the
        // right value.
        QTest::newRow("blank in check") << QByteArray("0000000001 62097") << qint64(123456789) << QByteArray("0012345673") << false;
    }

    void check()
    {
        QFETCH(QByteArray, number);
        QFETCH(qint64, serial);
        QFETCH(QByteArray, inn);
        QTEST(RegNumberValidator::check(number, serial, inn), "valid");
    }

    // Random INNs judged by an independent implementation (python-stdnum).
    void innAgainstStdnum()
    {
        if (!QFile::exists("/usr/bin/python3"))
            QSKIP("Debian's python3 is not installed");
        QRandomGenerator rng(1018);
        QList<QByteArray> inns;
        for (int i = 0; i < 400; ++i) {
            QByteArray inn;
            // Lengths alternate, which gives 200 numbers of each kind.
            const int length = i % 2 ? 10 : 12;
            for (int k = 0; k < length; ++k)
                inn += char('0' + rng.bounded(10));
            inns << inn;
        }
        // Make about half of them valid by asking stdnum for the check digits.
        QProcess python;
        // The script prints one line per number: a verdict of 1 or 0, a blank, and the right check
        // digit or digits. Exit code 3 is kept for a failed import.
        python.start("/usr/bin/python3", { "-c",
            "import sys\n"
            "try:\n from stdnum.ru import inn\nexcept ImportError:\n sys.exit(3)\n"
            "for line in sys.stdin.read().split():\n"
            " print('1' if inn.is_valid(line) else '0', inn.calc_company_check_digit(line[:9]) if len(line)==10 else "
            "inn.calc_personal_check_digits(line[:10]))\n" });
        QVERIFY(python.waitForStarted());
        python.write(inns.join('\n'));
        // The script reads up to the end of its input, so without this it would never start
        // answering and the wait below would time out.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(20000));
        if (python.exitCode() == 3)
            QSKIP("python3-stdnum is not installed");
        // Trimming drops the last newline, which would otherwise add an empty answer and upset the
        // count.
        const QList<QByteArray> answers = python.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(answers.size(), inns.size());
        QList<QByteArray> fixed;
        for (int i = 0; i < inns.size(); ++i) {
            const QList<QByteArray> parts = answers.at(i).split(' ');
            QCOMPARE(RegNumberValidator::checkInn(inns.at(i)), parts.at(0) == "1");
            // Random digits are seldom valid, so the accepting side is tested by keeping the first
            // 9 or 10 digits and appending the computed ones.
            const QByteArray right = inns.at(i).left(inns.at(i).size() == 10 ? 9 : 10) + parts.at(1);
            QVERIFY2(RegNumberValidator::checkInn(right), right.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TstRegNumberValidator)
#include "tst_regnumbervalidator.moc"
