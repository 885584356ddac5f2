/*
 * Checks a currency description and the money arithmetic built on it: validity, symbol and name
 * lookup, storage map, comparison, formatted amounts and sums in words. The tests for map form,
 * comparison, lookup and amounts start from one fully filled rouble and change what they need.
 * Amounts are integers in minor units, and the multiplier says how many of them make one major
 * unit. A translation is installed before the first test, and the default locale, which is global,
 * must be back to C after use.
 */
#include "currency/currency.h"

#include <QJsonDocument>
#include <QLocale>
#include <QTranslator>
#include <QtTest>

using brass::Currency;

namespace {

Currency rouble()
{
    Currency c;
    c.setNumber3(643);
    c.setAlpha3("RUB");
    c.setRealMultiplier(100u);
    c.setCurrencySymbol(QStringLiteral("₽"));
    c.setExtSymbol("руб.");
    c.setNameRu("Российский рубль");
    c.setNameEn("Russian Ruble");
    c.setLocale("ru_RU");
    return c;
}

} // namespace

class TestCurrency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void validity();
    void symbolAndName_data();
    void symbolAndName();
    void mapForm();
    void comparison();
    void amounts();
    void sumAsString_data();
    void sumAsString();

private:
    // installTranslator doesn't take ownership, so the translator has to live as long as the tests
    // run.
    QTranslator m_translator;
};

void TestCurrency::initTestCase()
{
    // If the variable isn't set, the path is just "/translations". The load then fails and prints
    // that path, and a failure in initTestCase keeps all the tests from running.
    const QString dir = qEnvironmentVariable("NALVEX_BUILD_DIR") + QStringLiteral("/translations");
    QVERIFY2(m_translator.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("brasscore"),
                               QStringLiteral("_"), dir, QStringLiteral(".qm")),
             qPrintable(dir));
    QCoreApplication::installTranslator(&m_translator);
}

void TestCurrency::cleanupTestCase()
{
    // A failed check in amounts returns before that test restores the locale, so it is reset here
    // as well.
    QLocale::setDefault(QLocale::c());
}

void TestCurrency::validity()
{
    Currency c;
    QVERIFY(!c.isValid());
    c.setNumber3(643);
    c.setAlpha3("RUB");
    // The codes alone don't make a currency valid; it also needs a nonzero multiplier.
    QVERIFY(!c.isValid());
    c.setRealMultiplier(100);
    QVERIFY(c.isValid());
    QCOMPARE(c.decimals(), 2);
    // A negative multiplier is stored as 0, which makes the currency invalid again.
    c.setRealMultiplier(-5);
    QCOMPARE(c.realMultiplier(), 0u);
    QVERIFY(!c.isValid());
    c.setRealMultiplier(1000u);
    QCOMPARE(c.decimals(), 3);
}

// An explicit symbol wins, then the locale's symbol, then the alpha code. The name follows the
// locale alone: with "en_US" even this rouble is called "US Dollar", and the stored Russian and
// English names aren't used.
void TestCurrency::symbolAndName_data()
{
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expectedSymbol");
    QTest::addColumn<QString>("expectedName");

    QTest::newRow("explicit symbol") << "₽" << "en_US" << "₽" << "US Dollar";
    QTest::newRow("locale symbol") << "" << "en_US" << "$" << "US Dollar";
    QTest::newRow("no locale") << "" << "" << "RUB" << "RUB";
    QTest::newRow("unknown locale") << "" << "unknown" << "RUB" << "RUB";
}

void TestCurrency::symbolAndName()
{
    QFETCH(QString, symbol);
    QFETCH(QString, locale);
    QFETCH(QString, expectedSymbol);
    QFETCH(QString, expectedName);
    Currency c = rouble();
    c.setCurrencySymbol(symbol);
    c.setLocale(locale);
    QCOMPARE(c.currencySymbol(), expectedSymbol);
    QCOMPARE(c.currencyName(), expectedName);
}

void TestCurrency::mapForm()
{
    const Currency source = rouble();
    const QVariantMap map = source.toMap();
    // One entry for each value that rouble() sets.
    QCOMPARE(map.size(), 8);
    QCOMPARE(map.value("n3").userType(), int(QMetaType::Int));
    QCOMPARE(map.value("rm").userType(), int(QMetaType::UInt));
    QCOMPARE(map.value("a3"), QVariant("RUB"));

    // Through JSON text, as the maps travel.
    const QVariantMap json = QJsonDocument::fromJson(QJsonDocument::fromVariant(map).toJson()).toVariant().toMap();
    for (const QVariantMap &stored : {map, json}) {
        const Currency back(stored);
        QCOMPARE(back, source);
        // The comparison above ignores the locale and both names, so they need checks of their
        // own.
        QCOMPARE(back.locale(), source.locale());
        QCOMPARE(back.nameRu(), source.nameRu());
        QCOMPARE(back.nameEn(), source.nameEn());
        QCOMPARE(back.extSymbol(), source.extSymbol());
    }

    Currency empty(QVariantMap{});
    QCOMPARE(empty.toMap(), Currency().toMap());

    QVariantMap bad = map;
    // An unreadable multiplier falls back to 0 with a warning, and that leaves the whole currency
    // invalid.
    bad.insert("rm", "hundred");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("malformed entry rm"));
    const Currency refused(bad);
    QCOMPARE(refused.realMultiplier(), 0u);
    QVERIFY(!refused.isValid());
}

void TestCurrency::comparison()
{
    Currency a = rouble();
    Currency b = rouble();
    b.setLocale("en_US");
    b.setNameRu("другое");
    b.setNameEn("other");
    QVERIFY(a == b);
    b.setExtSymbol("р.");
    QVERIFY(a != b);

    Currency dollar;
    dollar.setNumber3(840);
    QVERIFY(a < dollar && a <= dollar && dollar > a && dollar >= a);
    // With equal numbers neither currency is less than the other, yet they differ. The order looks
    // at the number, so it can't replace the equality test.
    dollar.setNumber3(643);
    QVERIFY(a <= dollar && a >= dollar && !(a < dollar) && a != dollar);
}

void TestCurrency::amounts()
{
    Currency c = rouble();
    // 0.125 gives 12.5 minor units and becomes 12, while 0.135 gives 13.5 and becomes 14: in these
    // two cases a half goes to the even neighbour.
    QCOMPARE(c.doubleToValue(0.125), 12LL);
    QCOMPARE(c.doubleToValue(0.135), 14LL);
    QCOMPARE(c.doubleToValue(1.04 * 10 / 110), 9LL);
    QCOMPARE(c.valueToDouble(-1234), -12.34);

    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QCOMPARE(c.valueToString(123456), QStringLiteral("1234,56"));
    // The separator splits thousands, and the second argument chooses the symbol or, when true as
    // in the next line, the alpha code.
    QCOMPARE(c.valueToString(123456, false, QLatin1Char(' ')), QStringLiteral("1 234,56 ₽"));
    QCOMPARE(c.valueToString(-5, true, QChar()), QStringLiteral("-0,05 RUB"));
    QLocale::setDefault(QLocale::c());

    // A zero multiplier must not lead to a division by zero; the value passes through unscaled and
    // without decimals.
    c.setRealMultiplier(0u);
    QCOMPARE(c.valueToDouble(42), 42.0);
    QCOMPARE(c.valueToString(42), QStringLiteral("42"));
}

// Major units are spelled out, minor units are two digits, and the text ends with a space.
void TestCurrency::sumAsString_data()
{
    QTest::addColumn<double>("amount");
    QTest::addColumn<QString>("words");

    QTest::newRow("zero units") << 0.45 << "ноль руб., 45 коп. ";
    QTest::newRow("one minor unit") << 0.05 << "ноль руб., 05 коп. ";
    QTest::newRow("below half a kopeck") << 0.004 << "ноль руб., 00 коп. ";
    // 199.6 kopecks round to 200, so the carry has to reach the words: two roubles and 00.
    QTest::newRow("carry") << 1.996 << "два руб., 00 коп. ";
    // 1.005 * 100 is slightly below 100.5 in binary, so plain rounding would give 00 kopecks
    // instead of 01.
    QTest::newRow("half up on thousandths") << 1.005 << "один руб., 01 коп. ";
    QTest::newRow("negative") << -5.0 << "минус пять руб., 00 коп. ";
    QTest::newRow("thousands") << 1234.56 << "одна тысяча двести тридцать четыре руб., 56 коп. ";
    QTest::newRow("teens of thousands") << 11000.0 << "одиннадцать тысяч руб., 00 коп. ";
    // Thousands take the feminine forms of one and two, and the noun follows the last digit except
    // in the teens: 21 and 22 differ from 11.
    QTest::newRow("twenty-one thousand") << 21000.0 << "двадцать одна тысяча руб., 00 коп. ";
    QTest::newRow("twenty-two thousand") << 22000.0 << "двадцать две тысячи руб., 00 коп. ";
    QTest::newRow("hundred twelve") << 112.0 << "сто двенадцать руб., 00 коп. ";
    QTest::newRow("million and five") << 1000005.0 << "один миллион пять руб., 00 коп. ";
    QTest::newRow("round million") << 1000000.0 << "один миллион руб., 00 коп. ";
    QTest::newRow("two billion") << 2000000000.0 << "два миллиарда руб., 00 коп. ";
    QTest::newRow("largest") << 999999999999.99
                             << "девятьсот девяносто девять миллиардов девятьсот девяносто девять миллионов "
                                "девятьсот девяносто девять тысяч девятьсот девяносто девять руб., 99 коп. ";
    // A large amount's double sits a little below its half kopeck.
    QTest::newRow("large half up") << 123456789012.015
                                   << "сто двадцать три миллиарда четыреста пятьдесят шесть миллионов "
                                      "семьсот восемьдесят девять тысяч двенадцать руб., 02 коп. ";
    QTest::newRow("large below half") << 98765432109.044
                                      << "девяносто восемь миллиардов семьсот шестьдесят пять миллионов "
                                         "четыреста тридцать две тысячи сто девять руб., 04 коп. ";
    // The limit is 1e12 in either direction; one kopeck less is still spelled out.
    QTest::newRow("too big") << 1e12 << "Слишком большая сумма ...";
    QTest::newRow("too big negative") << -1e12 << "Слишком большая сумма ...";
}

void TestCurrency::sumAsString()
{
    QFETCH(double, amount);
    QFETCH(QString, words);
    QCOMPARE(Currency::sumAsString(amount, QStringLiteral("руб."), QStringLiteral("коп.")), words);
}

QTEST_GUILESS_MAIN(TestCurrency)
#include "tst_currency.moc"
