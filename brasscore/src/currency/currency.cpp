/*
 * Holds a currency's codes and symbols, hands conversions of raw values to FixNumber with the
 * currency's multiplier, and spells sums in words. A map written by toMap() is read back by
 * setMap(), which replaces the fields instead of merging. sumAsString() uses no currency's data:
 * it rounds the double to whole minor units, splits the major part into groups of three digits,
 * words them from the lowest up and joins them in reverse. Its words come from the installed
 * translations, so the translators must be in place before the first sum is spelled.
 */
#include "currency/currency.h"

#include "numbers/fixnumber.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLocale>
#include <QStringList>

#include <cmath>
#include <limits>

namespace brass {

namespace {

const QString kUnknownLocale = QStringLiteral("unknown");

// Qt returns the key itself when no translation is installed, so a sum would then contain texts
// such as "1000_1 ". The joins add no spaces between words, so each translation has to bring its
// own trailing one.
QString word(const char *key)
{
    return QCoreApplication::translate("QObject", key);
}

// The number words, taken from the translations installed at the first call.
struct NumberWords {
    // Indexed by digit; an entry without a key stays empty, so a zero digit adds nothing to the
    // text.
    QString units[10];
    QString unitsFeminine[10];
    QString tens[10];
    // Indexed by the last digit: teens[0] is 10 and teens[9] is 19, which is why tens has no entry
    // for 1.
    QString teens[10];
    QString hundreds[10];

    NumberWords()
    {
        static const char *const unitKeys[10] = {nullptr, QT_TRANSLATE_NOOP("QObject", "1 "),
            QT_TRANSLATE_NOOP("QObject", "2 "), QT_TRANSLATE_NOOP("QObject", "3 "),
            QT_TRANSLATE_NOOP("QObject", "4 "), QT_TRANSLATE_NOOP("QObject", "5 "),
            QT_TRANSLATE_NOOP("QObject", "6 "), QT_TRANSLATE_NOOP("QObject", "7 "),
            QT_TRANSLATE_NOOP("QObject", "8 "), QT_TRANSLATE_NOOP("QObject", "9 ")};
        static const char *const feminineKeys[10] = {nullptr, QT_TRANSLATE_NOOP("QObject", "1f "),
            QT_TRANSLATE_NOOP("QObject", "2f "), QT_TRANSLATE_NOOP("QObject", "3f "),
            QT_TRANSLATE_NOOP("QObject", "4f "), QT_TRANSLATE_NOOP("QObject", "5f "),
            QT_TRANSLATE_NOOP("QObject", "6f "), QT_TRANSLATE_NOOP("QObject", "7f "),
            QT_TRANSLATE_NOOP("QObject", "8f "), QT_TRANSLATE_NOOP("QObject", "9f ")};
        static const char *const tenKeys[10] = {nullptr, nullptr,
            QT_TRANSLATE_NOOP("QObject", "20 "), QT_TRANSLATE_NOOP("QObject", "30 "),
            QT_TRANSLATE_NOOP("QObject", "40 "), QT_TRANSLATE_NOOP("QObject", "50 "),
            QT_TRANSLATE_NOOP("QObject", "60 "), QT_TRANSLATE_NOOP("QObject", "70 "),
            QT_TRANSLATE_NOOP("QObject", "80 "), QT_TRANSLATE_NOOP("QObject", "90 ")};
        static const char *const teenKeys[10] = {QT_TRANSLATE_NOOP("QObject", "10 "),
            QT_TRANSLATE_NOOP("QObject", "11 "), QT_TRANSLATE_NOOP("QObject", "12 "),
            QT_TRANSLATE_NOOP("QObject", "13 "), QT_TRANSLATE_NOOP("QObject", "14 "),
            QT_TRANSLATE_NOOP("QObject", "15 "), QT_TRANSLATE_NOOP("QObject", "16 "),
            QT_TRANSLATE_NOOP("QObject", "17 "), QT_TRANSLATE_NOOP("QObject", "18 "),
            QT_TRANSLATE_NOOP("QObject", "19 ")};
        static const char *const hundredKeys[10] = {nullptr, QT_TRANSLATE_NOOP("QObject", "100 "),
            QT_TRANSLATE_NOOP("QObject", "200 "), QT_TRANSLATE_NOOP("QObject", "300 "),
            QT_TRANSLATE_NOOP("QObject", "400 "), QT_TRANSLATE_NOOP("QObject", "500 "),
            QT_TRANSLATE_NOOP("QObject", "600 "), QT_TRANSLATE_NOOP("QObject", "700 "),
            QT_TRANSLATE_NOOP("QObject", "800 "), QT_TRANSLATE_NOOP("QObject", "900 ")};
        for (int i = 0; i < 10; ++i) {
            units[i] = unitKeys[i] ? word(unitKeys[i]) : QString();
            unitsFeminine[i] = feminineKeys[i] ? word(feminineKeys[i]) : QString();
            tens[i] = tenKeys[i] ? word(tenKeys[i]) : QString();
            teens[i] = word(teenKeys[i]);
            hundreds[i] = hundredKeys[i] ? word(hundredKeys[i]) : QString();
        }
    }
};

// Built once and kept for the process: a translator installed later changes the group names, which
// are looked up on each call, but not these words.
const NumberWords &numberWords()
{
    static const NumberWords words;
    return words;
}

bool warnIfMalformed(const QVariantMap &map, const QString &key, bool ok)
{
    // A missing key is not reported, yet ok is still returned as false, so setMap() zeroes the
    // field in both cases.
    if (!ok && map.contains(key))
        qWarning().noquote() << "Currency: malformed entry" << key << ":" << map.value(key).toString();
    return ok;
}

} // namespace

Currency::Currency() : m_number3(0), m_multiplier(0) {}

Currency::Currency(const QVariantMap &map) : Currency()
{
    setMap(map);
}

// A zero number or multiplier is what the constructor and setMap() leave for an absent or
// malformed entry, so such a currency fails here.
bool Currency::isValid() const
{
    return m_number3 > 0 && !m_alpha3.isEmpty() && m_multiplier != 0;
}

int Currency::decimals() const
{
    return FixNumber(m_multiplier).decimals();
}

QString Currency::currencySymbol() const
{
    // An explicit symbol wins, then the locale's, then the alphabetic code. The name "unknown" is
    // kept away from QLocale, which does not fail on a name it cannot resolve but stands for some
    // other locale.
    if (!m_symbol.isEmpty())
        return m_symbol;
    if (!m_locale.isEmpty() && m_locale != kUnknownLocale)
        return QLocale(m_locale).currencySymbol(QLocale::CurrencySymbol);
    return m_alpha3;
}

// The stored Russian and English names are not consulted; the name comes from the locale, with the
// code as fallback.
QString Currency::currencyName() const
{
    if (!m_locale.isEmpty() && m_locale != kUnknownLocale)
        return QLocale(m_locale).currencySymbol(QLocale::CurrencyDisplayName);
    return m_alpha3;
}

// Locale and names do not count. The ordering operators compare the number alone, so two unequal
// currencies can be neither less nor greater than each other.
bool Currency::operator==(const Currency &other) const
{
    return m_number3 == other.m_number3 && m_alpha3 == other.m_alpha3 && m_multiplier == other.m_multiplier
           && m_symbol == other.m_symbol && m_extSymbol == other.m_extSymbol;
}

double Currency::valueToDouble(qint64 value) const
{
    return FixNumber(m_multiplier, value).toDouble();
}

qint64 Currency::doubleToValue(double value) const
{
    return FixNumber(m_multiplier, value).value();
}

QString Currency::valueToString(qint64 value) const
{
    return FixNumber(m_multiplier, value).toString();
}

// The decimal point follows the default QLocale, the one BaseDaemonRoot::installTranslations()
// sets; the group character is the caller's choice.
QString Currency::valueToString(qint64 value, bool useCode, const QChar &group) const
{
    return FixNumber(m_multiplier, value).toString(QLocale().decimalPoint(), group) + QLatin1Char(' ')
           + (useCode ? m_alpha3 : currencySymbol());
}

QVariantMap Currency::toMap() const
{
    return QVariantMap{{QStringLiteral("n3"), m_number3},
                       {QStringLiteral("a3"), m_alpha3},
                       {QStringLiteral("rm"), m_multiplier},
                       {QStringLiteral("locale"), m_locale},
                       {QStringLiteral("sym"), m_symbol},
                       {QStringLiteral("esym"), m_extSymbol},
                       {QStringLiteral("nru"), m_nameRu},
                       {QStringLiteral("nen"), m_nameEn}};
}

void Currency::setMap(const QVariantMap &map)
{
    bool ok = false;
    const QString n3 = QStringLiteral("n3");
    const QString rm = QStringLiteral("rm");
    m_number3 = map.value(n3).toInt(&ok);
    if (!warnIfMalformed(map, n3, ok))
        m_number3 = 0;
    m_multiplier = map.value(rm).toUInt(&ok);
    if (!warnIfMalformed(map, rm, ok))
        m_multiplier = 0;
    m_alpha3 = map.value(QStringLiteral("a3")).toString();
    m_locale = map.value(QStringLiteral("locale")).toString();
    m_symbol = map.value(QStringLiteral("sym")).toString();
    m_extSymbol = map.value(QStringLiteral("esym")).toString();
    m_nameRu = map.value(QStringLiteral("nru")).toString();
    m_nameEn = map.value(QStringLiteral("nen")).toString();
}

QString Currency::sumAsString(double amount, const QString &unitName, const QString &subunitName)
{
    const NumberWords &words = numberWords();

    const double magnitude = std::fabs(amount);
    // Written as a negated <= so that NaN, which fails the comparison, is refused too. The limit
    // keeps the major part within the four groups handled below.
    if (!(magnitude <= 999999999999.99))
        return word(QT_TRANSLATE_NOOP("QObject", "Big money ..."));
    const QString prefix = amount < 0 ? word(QT_TRANSLATE_NOOP("QObject", "Minus ")) : QString();

    // Thousandths of the fraction, half up into minor units. The fraction is
    // snapped first so that 1.005 counts five thousandths and not the
    // 4.999... its double holds: to a millionth, or for large amounts to the
    // finest decimal step still well above the double's resolution.
    const double whole = std::trunc(magnitude);
    // For 1.005 the fraction 0.004999... times 1000000 rounds to 5000, so five thousandths and
    // then one minor unit. Near 123456789012.345 neighbouring doubles lie about 0.000015 apart, so
    // steps falls to 10000 and the fraction still gives 345 thousandths.
    const double ulp = std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
    double steps = 1000000.0;
    // Stops at 1000, because coarser steps would lose the thousandths that decide the rounding.
    while (steps > 1000.0 && 4.0 * ulp > 1.0 / steps)
        steps /= 10.0;
    const double thousandths = std::round((magnitude - whole) * steps) / (steps / 1000.0);
    const qint64 th = static_cast<qint64>(std::trunc(thousandths)); // 0 to 1000
    // Half up by integer division: 345 gives 350 / 10 = 35, while 344 gives 34.
    const qint64 k = (th + 5) / 10;
    // Adding in minor units carries a fraction that rounds up to a whole: for 1.995, k is 100 and
    // the total 200, so 2 major and 0 minor units.
    const qint64 total = static_cast<qint64>(whole) * 100 + k;
    qint64 major = total / 100;
    const qint64 minor = total % 100;

    const QString unitRow = unitName + QStringLiteral(", ");
    // Rows follow the group number g, with row 0 for the minor units; columns are the forms after
    // 1, after 2 to 4 and after other numbers. The caller's names come in a single form, so their
    // columns are equal.
    const QString names[5][3] = {
        {subunitName + QLatin1Char(' '), subunitName + QLatin1Char(' '), subunitName + QLatin1Char(' ')},
        {unitRow, unitRow, unitRow},
        {word(QT_TRANSLATE_NOOP("QObject", "1000 ")), word(QT_TRANSLATE_NOOP("QObject", "1000_1 ")),
         word(QT_TRANSLATE_NOOP("QObject", "1000_2 "))},
        {word(QT_TRANSLATE_NOOP("QObject", "1000000 ")), word(QT_TRANSLATE_NOOP("QObject", "1000000_1 ")),
         word(QT_TRANSLATE_NOOP("QObject", "1000000_2 "))},
        {word(QT_TRANSLATE_NOOP("QObject", "1000000000 ")), word(QT_TRANSLATE_NOOP("QObject", "1000000000_1 ")),
         word(QT_TRANSLATE_NOOP("QObject", "1000000000_2 "))},
    };

    // Two separate digits keep the leading zero: 5 minor units give "05".
    const QString minorText = QString::number(minor / 10) + QString::number(minor % 10) + QLatin1Char(' ')
                              + names[0][0];

    QStringList groups; // from the lowest group up
    if (major == 0) {
        groups << QStringLiteral("ноль ") + names[1][2];
    }
    // Takes the lowest three digits off in each turn. A zero units group is not skipped, because
    // it carries the unit name: 1000 gives the thousands and then just the unit name with its
    // comma.
    for (int g = 1; g <= 4 && major > 0; ++g) {
        const int v = static_cast<int>(major % 1000);
        major /= 1000;
        // A zero group of thousands or millions under a higher group says
        // nothing ("one million five", not "one million thousand five").
        if (v == 0 && g > 1) {
            groups << QString();
            continue;
        }
        const int h = v / 100;
        const int t = (v / 10) % 10;
        const int u = v % 10;
        QString text = words.hundreds[h];
        // 10 to 19 are single words: 112 takes hundreds[1] and teens[2], and leaves tens and units
        // out.
        if (t == 1) {
            text += words.teens[u];
        } else {
            text += words.tens[t];
            // The Russian word for thousand is feminine, unlike million, so 1 and 2 are worded
            // differently in group 2.
            text += g == 2 ? words.unitsFeminine[u] : words.units[u];
        }
        // Russian plural forms: 21 takes form 0, 22 to 24 form 1, and 20, 25 or 11 to 14 form 2.
        // The teens are set apart first, since 11 also ends in 1.
        int form = 2;
        if (t != 1) {
            if (u == 1)
                form = 0;
            else if (u >= 2 && u <= 4)
                form = 1;
        }
        // Form 2 stands in for a form whose text is empty.
        const QString &name = names[g][form].isEmpty() ? names[g][2] : names[g][form];
        groups << text + name;
    }

    // The groups were stored from the lowest up, so they are read backwards.
    QString result = prefix;
    for (int i = groups.size() - 1; i >= 0; --i)
        result += groups.at(i);
    result += minorText;
    return result;
}

} // namespace brass
