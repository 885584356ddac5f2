/*
 * Pins down the arithmetic of fixed-point numbers, where a raw 64-bit integer over a multiplier
 * stands for an amount: 1234 over 100 is 12.34. Most checks are table driven: a _data() slot fills
 * rows and the slot of the same name runs once per row, often building numbers with num() and
 * comparing them as text with show(). Multiplier 0 means an unset number and has rules of its own
 * in printing, comparison, sums and the map form. The default locale is process-wide and set to C
 * at the start, as printing without arguments depends on it.
 */
#include "numbers/fixnumber.h"

#include <QFile>
#include <QLocale>
#include <QtTest>

#include <cmath>
#include <limits>

using brass::BCD;
using brass::ExtFixNumber;
using brass::FixNumber;

// Lets the rounding rule travel through a test table column and QFETCH.
Q_DECLARE_METATYPE(ExtFixNumber::ERoundType)

namespace {

// "raw@multiplier", e.g. "1234@100" is 12.34.
FixNumber num(const QString &text)
{
    // The text must contain the '@'; without it at(1) would be out of range.
    const QStringList parts = text.split(QLatin1Char('@'));
    // The constructor takes the multiplier first, the reverse of the text. toLongLong() keeps the
    // raw value an integer, so the overload that rounds a double is not chosen.
    return FixNumber(parts.at(1).toUInt(), parts.at(0).toLongLong());
}

// The reverse of num(). Comparing this text checks the scale as well: "100@100" and "1000@1000"
// differ here although operator== calls them equal.
QString show(const FixNumber &n)
{
    return QStringLiteral("%1@%2").arg(n.value()).arg(n.realMultiplier());
}

} // namespace

class TestFixNumber : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void roundingTable_data();
    void roundingTable();
    void setDouble_data();
    void setDouble();
    void extRounding_data();
    void extRounding();
    void toString_data();
    void toString();
    void setString_data();
    void setString();
    void setAllFromString_data();
    void setAllFromString();
    void decimals_data();
    void decimals();
    void compare_data();
    void compare();
    void arithmetic_data();
    void arithmetic();
    void round_data();
    void round();
    void mapForm_data();
    void mapForm();
    void bcd();
};

void TestFixNumber::initTestCase()
{
    // toString() without arguments follows the default locale, so the expected decimal points need
    // the C locale.
    QLocale::setDefault(QLocale::c());
}

// Doubles computed as amounts are computed (literal, price x quantity, share
// of a sum) against round-half-to-even of their exact decimal value, the
// expected figures produced by Python's decimal module.
void TestFixNumber::roundingTable_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<uint>("multiplier");
    QTest::addColumn<qlonglong>("expected");

    // Registers the compiled-in table before it is opened, which is needed when the resource sits
    // in a static library.
    Q_INIT_RESOURCE(fixnumber);
    QFile file(QStringLiteral(":/fixnumber/rounding_table.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    int rows = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromLatin1(file.readLine()).trimmed();
        if (line.isEmpty())
            continue;
        const QStringList f = line.split(QLatin1Char(' '));
        // The product or quotient is worked out here in doubles, not read ready-made, so x carries
        // the same binary noise as a computed amount.
        double x = 0;
        if (f.at(0) == QLatin1String("lit"))
            x = f.at(1).toDouble();
        else if (f.at(0) == QLatin1String("mul"))
            x = f.at(1).toDouble() * f.at(2).toDouble();
        else
            x = f.at(1).toDouble() * f.at(2).toDouble() / f.at(3).toDouble();
        // The multiplier and the expected raw value are the last two fields, whatever number of
        // operands comes before them.
        QTest::newRow(qPrintable(line)) << x << f.at(f.size() - 2).toUInt()
                                        << f.last().toLongLong();
        ++rows;
    }
    // A cut or nearly empty table would otherwise pass with hardly anything tested.
    QVERIFY(rows > 1000);
}

void TestFixNumber::roundingTable()
{
    QFETCH(double, x);
    QFETCH(uint, multiplier);
    QFETCH(qlonglong, expected);
    FixNumber n(multiplier);
    n.setDouble(x);
    QCOMPARE(n.value(), expected);
    QCOMPARE(n.realMultiplier(), multiplier);
}

void TestFixNumber::setDouble_data()
{
    QTest::addColumn<uint>("multiplier");
    QTest::addColumn<double>("x");
    QTest::addColumn<qlonglong>("expected");

    // The negative rows fit two steps: round to one decimal more than is kept, ties toward zero,
    // then cut that decimal. So -0.1296 becomes -0.130 and gives -13, while -0.129 is cut to -12.
    QTest::newRow("neg half keeps toward zero") << 100u << -0.125 << -12LL;
    QTest::newRow("neg 0.135") << 100u << -0.135 << -13LL;
    QTest::newRow("neg 0.129 truncates") << 100u << -0.129 << -12LL;
    QTest::newRow("neg 0.1296 one more decimal") << 100u << -0.1296 << -13LL;
    // A tie at the extra decimal stays at -0.129 and so gives -12, unlike -0.1296 above.
    QTest::newRow("neg 0.1295") << 100u << -0.1295 << -12LL;
    QTest::newRow("neg int half") << 1u << -2.5 << -2LL;
    // The share is about -0.09454; one extra decimal makes it -0.095, and the cut leaves -9.
    QTest::newRow("neg share") << 100u << -(1.04 * 10 / 110) << -9LL;
    QTest::newRow("neg whole") << 100u << -7.0 << -700LL;
    QTest::newRow("zero") << 100u << 0.0 << 0LL;
    QTest::newRow("three decimals") << 1000u << 1.2345 << 1234LL;
    QTest::newRow("large half even") << 100u << 12345678.125 << 1234567812LL;
    QTest::newRow("large half odd") << 100u << 12345678.135 << 1234567814LL;
    QTest::newRow("very large half") << 100u << 1234567890123.125 << 123456789012312LL;
    QTest::newRow("very large above half") << 100u << 1234567890123.13 << 123456789012313LL;
    // Large amounts still decide on every dropped digit the double holds, not
    // on the first one alone (expected values from Python's decimal module).
    QTest::newRow("large below half") << 100u << 12345678901.2346 << 1234567890123LL;
    QTest::newRow("large just above half") << 100u << 12345678901.2251 << 1234567890123LL;
    QTest::newRow("large exact half") << 100u << 12345678901.235 << 1234567890124LL;
    // Doubles of this size lie about 2.4e-7 apart, so .005 is not held exactly; it still counts as
    // a tie and goes to the even ...000.
    QTest::newRow("large noisy half") << 100u << 1234567890.005 << 123456789000LL;
    QTest::newRow("large quantity above half") << 1000u << 1861257292.50253 << 1861257292503LL;
    QTest::newRow("large quantity below half") << 10000u << 531921987.305747 << 5319219873057LL;
    // Not a number becomes 0; it does not leave the earlier value in place.
    QTest::newRow("not a number") << 100u << std::nan("") << 0LL;
    // Values beyond the 64-bit range stop at its ends, where a plain conversion from double would
    // be undefined.
    QTest::newRow("too large") << 100u << 1e300 << std::numeric_limits<qint64>::max();
    QTest::newRow("too small") << 100u << -1e300 << std::numeric_limits<qint64>::min();
}

void TestFixNumber::setDouble()
{
    QFETCH(uint, multiplier);
    QFETCH(double, x);
    QFETCH(qlonglong, expected);
    // Starting at 77 shows that the old raw value is replaced, also where the expected result is
    // 0.
    FixNumber n(multiplier, qint64(77));
    n.setDouble(x);
    QCOMPARE(n.value(), expected);
    QCOMPARE(n.realMultiplier(), multiplier);
    // The constructor with a double rounds the same way.
    QCOMPARE(FixNumber(multiplier, x).value(), expected);
}

void TestFixNumber::extRounding_data()
{
    QTest::addColumn<ExtFixNumber::ERoundType>("rule");
    QTest::addColumn<double>("x");
    QTest::addColumn<qlonglong>("expected");

    // The multiplier is 100 throughout, so 0.125 is a tie between 12 and 13: the odd and half-up
    // rules give 13, the even rule 12.
    const auto odd = ExtFixNumber::RoundHalfOdd;
    const auto even = ExtFixNumber::RoundHalfEven;
    const auto up = ExtFixNumber::RoundHalfUp;
    const auto ceil = ExtFixNumber::RoundUp;
    const auto never = ExtFixNumber::RoundDown;
    QTest::newRow("odd 0.125") << odd << 0.125 << 13LL;
    QTest::newRow("odd 0.135") << odd << 0.135 << 13LL;
    QTest::newRow("odd 0.1251") << odd << 0.1251 << 13LL;
    QTest::newRow("even 0.125") << even << 0.125 << 12LL;
    QTest::newRow("even 0.12501") << even << 0.12501 << 13LL;
    QTest::newRow("half up 0.125") << up << 0.125 << 13LL;
    // The double nearest 2.675 lies slightly below it, yet it must be taken as a tie and go up to
    // 268.
    QTest::newRow("half up 2.675") << up << 2.675 << 268LL;
    QTest::newRow("half up 0.1249") << up << 0.1249 << 12LL;
    QTest::newRow("half up 0.12499") << up << 0.12499 << 12LL;
    QTest::newRow("up 0.1201") << ceil << 0.1201 << 13LL;
    // With nothing to drop, RoundUp must not add a unit, even though 0.12 has no exact double.
    QTest::newRow("up exact") << ceil << 0.12 << 12LL;
    // 0.15 x 0.3 is 0.045, so half a unit is left over and RoundUp gives 5.
    QTest::newRow("up 0.15x0.3") << ceil << 0.15 * 0.3 << 5LL;
    QTest::newRow("never 0.129") << never << 0.129 << 12LL;
    // The upward rules do not apply below zero: -0.1201 is cut to -12, and so is the tie in the
    // next row.
    QTest::newRow("up negative truncates") << ceil << -0.1201 << -12LL;
    QTest::newRow("half up negative") << up << -0.125 << -12LL;
}

void TestFixNumber::extRounding()
{
    QFETCH(ExtFixNumber::ERoundType, rule);
    QFETCH(double, x);
    QFETCH(qlonglong, expected);

    ExtFixNumber n(100, rule);
    n.setDouble(x);
    QCOMPARE(n.value(), expected);
    QCOMPARE(ExtFixNumber(100, x, rule).value(), expected);
    // setString goes through the overridden setDouble.
    ExtFixNumber fromText(100, QString::number(x, 'f', 6), rule);
    QCOMPARE(fromText.value(), expected);
    QCOMPARE(fromText.roundType(), rule);
    // Through the base class the rule still applies.
    FixNumber &base = n;
    base.setDouble(x);
    QCOMPARE(base.value(), expected);
}

// Both columns use a point; they differ in the blank between groups of three digits.
void TestFixNumber::toString_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("grouped");
    QTest::addColumn<QString>("plain");

    QTest::newRow("millions") << "123456789@100" << "1 234 567.89" << "1234567.89";
    QTest::newRow("below thousand") << "99999@100" << "999.99" << "999.99";
    QTest::newRow("thousand") << "100000@100" << "1 000.00" << "1000.00";
    // A middle group of zeros must keep its three digits: 1000001 prints as "1 000 001", not "1 0
    // 001".
    QTest::newRow("inner zero group") << "100000100@100" << "1 000 001.00" << "1000001.00";
    // The whole part is 0 and cannot carry the sign, so the minus has to be written separately.
    QTest::newRow("negative cents") << "-5@100" << "-0.05" << "-0.05";
    QTest::newRow("negative grouped") << "-123456789@100" << "-1 234 567.89" << "-1234567.89";
    QTest::newRow("zero") << "0@100" << "0.00" << "0.00";
    QTest::newRow("three decimals") << "1234567@1000" << "1 234.567" << "1234.567";
    QTest::newRow("odd multiplier") << "149@150" << "0.14" << "0.14";
    QTest::newRow("integer") << "-5@1" << "-5" << "-5";
    // Multiplier 0 prints the raw value as it is; there is nothing to divide by.
    QTest::newRow("unset prints raw") << "42@0" << "42" << "42";
    // The lowest 64-bit value has no positive counterpart, so a printer that simply negated it
    // first would overflow.
    QTest::newRow("lowest raw") << "-9223372036854775808@100"
                                << "-92 233 720 368 547 758.08" << "-92233720368547758.08";
}

void TestFixNumber::toString()
{
    QFETCH(QString, number);
    QFETCH(QString, grouped);
    QFETCH(QString, plain);
    const FixNumber n = num(number);
    QCOMPARE(n.toString(QLatin1Char('.'), QLatin1Char(' ')), grouped);
    // A null QChar as group separator turns grouping off.
    QCOMPARE(n.toString(QLatin1Char('.'), QChar()), plain);
    QCOMPARE(n.toString(), plain);

    // The same number is printed again after the switch, so the decimal sign must come from the
    // default locale at the time of the call. Grouping stays off, although Russian normally
    // groups.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QString comma = plain;
    QCOMPARE(n.toString(), comma.replace(QLatin1Char('.'), QLatin1Char(',')));
    QLocale::setDefault(QLocale::c());
}

void TestFixNumber::setString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qlonglong>("expected");

    // Refused text leaves the number as it was; this is the raw value that setString() starts
    // from.
    const qlonglong unchanged = 777;
    QTest::newRow("integer") << "12" << 1200LL;
    QTest::newRow("trailing point") << "12." << 1200LL;
    QTest::newRow("comma") << "1,5" << 150LL;
    QTest::newRow("negative") << "-0.125" << -12LL;
    QTest::newRow("half even") << "0.145" << 14LL;
    QTest::newRow("many digits") << "2.6750000001" << 268LL;
    // A digit is required before the point here, whereas setAllFromString() accepts ".5".
    QTest::newRow("no integer digit") << ".5" << unchanged;
    QTest::newRow("plus sign") << "+1" << unchanged;
    QTest::newRow("leading space") << " 1" << unchanged;
    QTest::newRow("exponent") << "1e3" << unchanged;
    QTest::newRow("letters") << "abc" << unchanged;
    QTest::newRow("two points") << "1.2.3" << unchanged;
    QTest::newRow("empty") << "" << unchanged;
}

void TestFixNumber::setString()
{
    QFETCH(QString, text);
    QFETCH(qlonglong, expected);
    FixNumber n(100, qint64(777));
    n.setString(text);
    QCOMPARE(n.value(), expected);
    QCOMPARE(n.realMultiplier(), 100u);
}

// Here the text sets the scale too: the count of decimals gives the power of ten, so "12.345" has
// three and becomes 12345 over 1000.
void TestFixNumber::setAllFromString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("ok");

    QTest::newRow("three decimals") << "12.345" << "12345@1000" << true;
    QTest::newRow("comma with blanks") << "  -0,5 " << "-5@10" << true;
    QTest::newRow("no integer part") << ".5" << "5@10" << true;
    QTest::newRow("trailing point") << "12." << "12@1" << true;
    QTest::newRow("integer") << "7" << "7@1" << true;
    // Empty or blank text is accepted as zero with multiplier 1, while setString() refuses an
    // empty text.
    QTest::newRow("empty") << "" << "0@1" << true;
    QTest::newRow("blank") << "   " << "0@1" << true;
    // What is left after a failure varies: this row keeps the old 777@100, but "abc" leaves 0@1
    // and "1.x" leaves 0@10. Callers have to go by the return value, not by the number.
    QTest::newRow("two points") << "1.2.3" << "777@100" << false;
    QTest::newRow("letters") << "abc" << "0@1" << false;
    QTest::newRow("bad fraction") << "1.x" << "0@10" << false;
    // Ten decimals would need a multiplier of 10^10, past the 4294967295 an unsigned 32-bit value
    // can hold; nine is the limit.
    QTest::newRow("too many decimals") << "1.0000000001" << "777@100" << false;
}

void TestFixNumber::setAllFromString()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(bool, ok);
    FixNumber n(100, qint64(777));
    QCOMPARE(n.setAllFromString(text), ok);
    QCOMPARE(show(n), expected);
}

void TestFixNumber::decimals_data()
{
    QTest::addColumn<uint>("multiplier");
    QTest::addColumn<int>("decimals");
    QTest::newRow("unset") << 0u << 0;
    QTest::newRow("integer") << 1u << 0;
    // The count steps up at 2, 20 and 200, not at the powers of ten: 19 still has one decimal and
    // 20 has two, 199 has two and 200 has three.
    QTest::newRow("2") << 2u << 1;
    QTest::newRow("10") << 10u << 1;
    QTest::newRow("19") << 19u << 1;
    QTest::newRow("20") << 20u << 2;
    QTest::newRow("100") << 100u << 2;
    QTest::newRow("199") << 199u << 2;
    QTest::newRow("200") << 200u << 3;
    QTest::newRow("10^9") << 1000000000u << 9;
}

void TestFixNumber::decimals()
{
    QFETCH(uint, multiplier);
    QFETCH(int, decimals);
    QCOMPARE(FixNumber(multiplier).decimals(), decimals);
    const QString digits = QString::number(multiplier);
    // Just a 1 followed by zeros can be rebuilt from its count of decimals; 19 has one decimal and
    // would come back as 10.
    const bool powerOfTen = digits.startsWith(QLatin1Char('1')) && digits.count(QLatin1Char('0')) == digits.size() - 1;
    if (powerOfTen) {
        // setDecimal() replaces the multiplier 7 but leaves the raw 5 alone, so it changes the
        // amount instead of rescaling it.
        FixNumber n(7, qint64(5));
        n.setDecimal(decimals);
        QCOMPARE(n.realMultiplier(), multiplier);
        QCOMPARE(n.value(), 5LL);
    }
}

void TestFixNumber::compare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order"); // -1 a < b, 0 equal, 1 a > b

    QTest::newRow("same") << "1234@100" << "1234@100" << 0;
    QTest::newRow("same multiplier less") << "1233@100" << "1234@100" << -1;
    QTest::newRow("large differ by one") << "1000000000000000@100" << "1000000000000001@100" << -1;
    QTest::newRow("scaled equal") << "100@100" << "1000@1000" << 0;
    // 12.35 against 12.349: compared at the common scale 1000 this is 12350 against 12349,
    // although the raw value on the right is larger.
    QTest::newRow("scaled larger") << "1235@100" << "12349@1000" << 1;
    // 10^16 + 1 is odd and beyond 2^53, so a comparison through doubles would find the two equal.
    QTest::newRow("large scaled differ") << "1000000000000000@100" << "10000000000000001@1000" << -1;
    QTest::newRow("negative") << "-1@100" << "0@100" << -1;
    QTest::newRow("zeros at different scale") << "0@100" << "0@1000" << 0;
    // An unset number sorts below set ones, even below -5.00, and its raw value does not count, as
    // the next row shows with 5.
    QTest::newRow("unset below negative") << "0@0" << "-500@100" << -1;
    QTest::newRow("unset below positive") << "5@0" << "100@100" << -1;
    // Bringing 9 x 10^18 to the scale 10^9 gives 9 x 10^27, far outside 64 bits, yet the order
    // must come out right.
    QTest::newRow("scaling beyond 64 bits") << "9000000000000000000@1" << "-1@1000000000" << 1;
}

void TestFixNumber::compare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    const FixNumber x = num(a);
    const FixNumber y = num(b);
    // Equality is checked from both sides, as the operands may have different multipliers and one
    // of them has to be scaled.
    QCOMPARE(x == y, order == 0);
    QCOMPARE(y == x, order == 0);
    QCOMPARE(x != y, order != 0);
    QCOMPARE(x < y, order < 0);
    QCOMPARE(x > y, order > 0);
    QCOMPARE(y < x, order > 0);
    QCOMPARE(x <= y, order <= 0);
    QCOMPARE(x >= y, order >= 0);
}

void TestFixNumber::arithmetic_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("sum");
    QTest::addColumn<QString>("difference");
    QTest::addColumn<QString>("plusAssign");
    QTest::addColumn<QString>("minusAssign");

    QTest::newRow("same multiplier") << "150@100" << "25@100" << "175@100" << "125@100"
                                     << "175@100" << "125@100";
    // The result takes the larger multiplier: 150 over 100 becomes 1500 over 1000, plus 5 is 1505.
    // The next row swaps the operands and must reach the same scale.
    QTest::newRow("larger right") << "150@100" << "5@1000" << "1505@1000" << "1495@1000"
                                  << "1505@1000" << "1495@1000";
    QTest::newRow("larger left") << "5@1000" << "150@100" << "1505@1000" << "-1495@1000"
                                 << "1505@1000" << "-1495@1000";
    // An unset operand counts as zero whatever its raw value: the 9 vanishes and the other side
    // gives both amount and scale.
    QTest::newRow("unset left") << "9@0" << "200@100" << "200@100" << "-200@100"
                                << "200@100" << "-200@100";
    QTest::newRow("unset right") << "200@100" << "9@0" << "200@100" << "200@100"
                                 << "200@100" << "200@100";
    // With both sides unset, + and - work on the raw values, while += and -= leave the left
    // operand unchanged.
    QTest::newRow("both unset") << "2@0" << "3@0" << "5@0" << "-1@0" << "2@0" << "2@0";
}

void TestFixNumber::arithmetic()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, sum);
    QFETCH(QString, difference);
    QFETCH(QString, plusAssign);
    QFETCH(QString, minusAssign);
    const FixNumber x = num(a);
    const FixNumber y = num(b);
    QCOMPARE(show(x + y), sum);
    QCOMPARE(show(x - y), difference);
    FixNumber acc = x;
    acc += y;
    QCOMPARE(show(acc), plusAssign);
    // Back to the left operand, so that the subtraction does not start from the sum.
    acc = x;
    acc -= y;
    QCOMPARE(show(acc), minusAssign);

    // An ExtFixNumber result keeps the left operand's rule.
    const ExtFixNumber ext(x.realMultiplier(), x.value(), ExtFixNumber::RoundUp);
    const ExtFixNumber extSum = ext + y;
    QCOMPARE(show(extSum), sum);
    QCOMPARE(extSum.roundType(), ExtFixNumber::RoundUp);
    QCOMPARE((ext - y).roundType(), ExtFixNumber::RoundUp);
}

void TestFixNumber::round_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<uint>("multiplier");
    QTest::addColumn<ExtFixNumber::ERoundType>("rule");
    QTest::addColumn<QString>("expected");

    const auto even = ExtFixNumber::RoundHalfEven;
    // round() works on the raw integer: 12345 over 1000 leaves 1234.5 at 100, a tie that goes to
    // the even 1234, while 12355 goes to 1236.
    QTest::newRow("half even down") << "12345@1000" << 100u << even << "1234@100";
    QTest::newRow("half even up") << "12355@1000" << 100u << even << "1236@100";
    // Negative values are cut: -1235.5 gives -1235, where the positive counterpart in the row
    // above gives 1236.
    QTest::newRow("negative truncates") << "-12355@1000" << 100u << even << "-1235@100";
    QTest::newRow("two digits dropped") << "12307@10000" << 100u << even << "123@100";
    // The first dropped digit alone looks like a tie; the 1 after it makes 122.51 and takes the
    // result to 123. In the next row 122.50 is an exact tie and stays at 122.
    QTest::newRow("above half past first digit") << "12251@10000" << 100u << even << "123@100";
    QTest::newRow("exact half two digits") << "12250@10000" << 100u << even << "122@100";
    QTest::newRow("same multiplier") << "12345@1000" << 1000u << even << "12345@1000";
    // A larger multiplier loses nothing: -1234 is multiplied by 10000 / 100 and no rule applies.
    QTest::newRow("scale up") << "-1234@100" << 10000u << even << "-123400@10000";
    // Scaling up past the 64-bit range saturates instead of wrapping.
    QTest::newRow("scale up saturates") << "1000000000000000000@1" << 100u << even
                                        << "9223372036854775807@100";
    QTest::newRow("scale up saturates negative") << "-1000000000000000000@1" << 100u << even
                                                 << "-9223372036854775808@100";
    QTest::newRow("odd rule") << "12345@1000" << 100u << ExtFixNumber::RoundHalfOdd << "1235@100";
    QTest::newRow("half up rule") << "12345@1000" << 100u << ExtFixNumber::RoundHalfUp << "1235@100";
    QTest::newRow("up rule") << "12301@1000" << 100u << ExtFixNumber::RoundUp << "1231@100";
    // As with setDouble(), RoundUp does not move a negative value away from zero: -1230.1 becomes
    // -1230.
    QTest::newRow("up rule negative") << "-12301@1000" << 100u << ExtFixNumber::RoundUp << "-1230@100";
    QTest::newRow("down rule") << "12399@1000" << 100u << ExtFixNumber::RoundDown << "1239@100";
}

void TestFixNumber::round()
{
    QFETCH(QString, number);
    QFETCH(uint, multiplier);
    QFETCH(ExtFixNumber::ERoundType, rule);
    QFETCH(QString, expected);
    const FixNumber n = num(number);
    const ExtFixNumber ext(n.realMultiplier(), n.value(), rule);
    QCOMPARE(show(ext.round(multiplier)), expected);
    // The plain class has no rule to choose and rounds half to even, so it is compared for that
    // rule alone.
    if (rule == ExtFixNumber::RoundHalfEven)
        QCOMPARE(show(n.round(multiplier)), expected);
}

void TestFixNumber::mapForm_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("warnings");

    QTest::newRow("texts") << QVariantMap{{"rm", "100"}, {"value", "1234"}} << "1234@100" << 0;
    // Numbers are accepted as doubles too, the type that JSON numbers have in a QVariant.
    QTest::newRow("json numbers") << QVariantMap{{"rm", 1000.0}, {"value", -5.0}} << "-5@1000" << 0;
    QTest::newRow("large value") << QVariantMap{{"rm", "100"}, {"value", "9223372036854775807"}}
                                 << "9223372036854775807@100" << 0;
    // A missing entry is read as 0 without a warning, so an empty map resets the number to unset.
    QTest::newRow("empty") << QVariantMap() << "0@0" << 0;
    QTest::newRow("no multiplier") << QVariantMap{{"value", "5"}} << "5@0" << 0;
    QTest::newRow("bad value") << QVariantMap{{"rm", "100"}, {"value", "12x"}} << "0@100" << 1;
    // A bad entry spoils just itself: the multiplier falls to 0 with one warning, and the value 1
    // is still taken.
    QTest::newRow("negative multiplier") << QVariantMap{{"rm", "-100"}, {"value", "1"}} << "1@0" << 1;
}

void TestFixNumber::mapForm()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, expected);
    QFETCH(int, warnings);
    // Each message registered here has to appear during setMap(), or the test fails.
    for (int i = 0; i < warnings; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("malformed entry"));
    // Starts from 3 over 10, so entries that are absent or malformed are seen to overwrite the old
    // fields.
    FixNumber n(10, qint64(3));
    n.setMap(map);
    QCOMPARE(show(n), expected);
    const QVariantMap back = n.toMap();
    // An unset number is written as an empty map, so a raw value such as the 5 in "5@0" does not
    // survive the round trip.
    if (n.realMultiplier() == 0) {
        QVERIFY(back.isEmpty());
    } else {
        // Both entries are written as text; a raw value like 9223372036854775807 would lose digits
        // in a double.
        QCOMPARE(back.value("rm").type(), QVariant::String);
        QCOMPARE(back.value("value").type(), QVariant::String);
        FixNumber again;
        again.setMap(back);
        QCOMPARE(show(again), expected);
    }
}

void TestFixNumber::bcd()
{
    // The second argument is a least width in digits, two to a byte: 4 digits of zero are two zero
    // bytes.
    QCOMPARE(BCD::int2bcd(0, 4), QByteArray(2, '\0'));
    // A number longer than the width is not cut: five digits take three bytes, with a zero in
    // front.
    QCOMPARE(BCD::int2bcd(12345, 4), QByteArray::fromHex("012345"));
    QCOMPARE(BCD::int2bcd(12345, 10), QByteArray::fromHex("0000012345"));
    // An odd width counts whole pairs, so 3 asks for one byte and 99 fits in it.
    QCOMPARE(BCD::int2bcd(99, 3), QByteArray::fromHex("99"));
    QCOMPARE(BCD::int2bcd(100, 0), QByteArray::fromHex("0100"));
    // The largest unsigned 64-bit value has 20 digits and fills ten bytes, the longest case there
    // is.
    QCOMPARE(BCD::int2bcd(18446744073709551615ULL, 20),
             QByteArray::fromHex("18446744073709551615"));

    QCOMPARE(BCD::bcd2int(QByteArray()), 0ULL);
    QCOMPARE(BCD::bcd2int(QByteArray::fromHex("012345")), 12345ULL);
    // Leading zero bytes add nothing to the value, however wide the field is.
    QCOMPARE(BCD::bcd2int(QByteArray::fromHex("0000000000012345")), 12345ULL);
    QCOMPARE(BCD::bcd2int(QByteArray::fromHex("18446744073709551615")), 18446744073709551615ULL);
    QCOMPARE(BCD::bcd2int(BCD::int2bcd(9876543210123456789ULL, 20)), 9876543210123456789ULL);

    unsigned char bytes[] = {0x12, 0x99, 0x05, 0x42};
    // This overload converts in place, byte by byte, and joins nothing: 0x12 becomes 12 and 0x99
    // becomes 99.
    BCD::bcd2int(bytes, 3);
    QCOMPARE(int(bytes[0]), 12);
    QCOMPARE(int(bytes[1]), 99);
    QCOMPARE(int(bytes[2]), 5);
    // The fourth byte lies beyond the length of 3 and must keep its packed form.
    QCOMPARE(int(bytes[3]), 0x42);
}

QTEST_GUILESS_MAIN(TestFixNumber)
#include "tst_fixnumber.moc"
