#include "numbers/fixnumber.h"

#include <QDebug>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <limits>

namespace brass {

namespace {

// The binary noise of a double product is removed by snapping it to this many
// steps of the kept unit (for ordinary magnitudes) before the single rounding
// decision is taken.
constexpr qint64 kSnapSteps = 1000000;

// Raw values wrap on overflow, as 64-bit two's complement arithmetic does.
inline qint64 wrapMul(qint64 a, quint64 b)
{
    return static_cast<qint64>(static_cast<quint64>(a) * b);
}

inline qint64 wrapAdd(qint64 a, qint64 b)
{
    return static_cast<qint64>(static_cast<quint64>(a) + static_cast<quint64>(b));
}

inline qint64 wrapSub(qint64 a, qint64 b)
{
    return static_cast<qint64>(static_cast<quint64>(a) - static_cast<quint64>(b));
}

inline quint32 largerMultiplier(quint32 a, quint32 b)
{
    return a > b ? a : b;
}

inline qint64 scaledTo(const FixNumber &n, quint32 multiplier)
{
    if (n.realMultiplier() == 0)
        return 0;
    return wrapMul(n.value(), multiplier / n.realMultiplier());
}

// Exact three-way comparison of two numbers with non-zero multipliers.
int compareExact(const FixNumber &a, const FixNumber &b)
{
    const quint32 m = largerMultiplier(a.realMultiplier(), b.realMultiplier());
    const __int128 va = static_cast<__int128>(a.value()) * (m / a.realMultiplier());
    const __int128 vb = static_cast<__int128>(b.value()) * (m / b.realMultiplier());
    return va < vb ? -1 : (va > vb ? 1 : 0);
}

bool roundHalfOdd(qint64 kept, qint64 dropped, qint64 unit)
{
    return 2 * dropped > unit || (2 * dropped == unit && (kept & 1) == 0);
}

bool roundHalfUp(qint64, qint64 dropped, qint64 unit)
{
    return 2 * dropped >= unit;
}

bool roundUp(qint64, qint64 dropped, qint64)
{
    return dropped > 0;
}

bool roundNever(qint64, qint64, qint64)
{
    return false;
}

quint32 powerOfTen(int n)
{
    quint32 result = 1;
    for (int i = 0; i < n; ++i)
        result *= 10;
    return result;
}

} // namespace

// ---------------------------------------------------------------- FixNumber

FixNumber::FixNumber() : m_multiplier(100), m_value(0) {}

FixNumber::FixNumber(quint32 multiplier) : m_multiplier(multiplier), m_value(0) {}

FixNumber::FixNumber(quint32 multiplier, qint64 value) : m_multiplier(multiplier), m_value(value) {}

FixNumber::FixNumber(quint32 multiplier, double value) : m_multiplier(multiplier), m_value(0)
{
    FixNumber::setDouble(value);
}

FixNumber::FixNumber(quint32 multiplier, const QString &value) : m_multiplier(multiplier), m_value(0)
{
    FixNumber::setString(value);
}

FixNumber::~FixNumber() = default;

double FixNumber::toDouble() const
{
    if (m_multiplier == 0)
        return static_cast<double>(m_value);
    return static_cast<double>(m_value) / static_cast<double>(m_multiplier);
}

QString FixNumber::toString() const
{
    return toString(QLocale().decimalPoint(), QChar());
}

QString FixNumber::toString(const QChar &point, const QChar &group) const
{
    if (m_multiplier <= 1)
        return QString::number(m_value);

    const quint64 absValue = m_value < 0 ? 0 - static_cast<quint64>(m_value)
                                         : static_cast<quint64>(m_value);
    quint64 q = absValue / m_multiplier;
    const quint64 r = absValue % m_multiplier;

    // Integer part, three-digit groups collected from the low end.
    QString integer;
    QString groups;
    while (q > 999) {
        QString chunk = QString::number(q % 1000).rightJustified(3, QLatin1Char('0'));
        if (!group.isNull())
            chunk.prepend(group);
        groups.prepend(chunk);
        q /= 1000;
    }
    integer = QString::number(q) + groups;

    const int digits = decimals();
    QString fraction = QString::number(r).rightJustified(digits, QLatin1Char('0'));
    if (fraction.size() > digits)
        fraction.truncate(digits);

    QString result;
    result.reserve(integer.size() + fraction.size() + 2);
    if (m_value < 0)
        result += QLatin1Char('-');
    result += integer;
    result += point;
    result += fraction;
    return result;
}

bool FixNumber::roundHalfEven(qint64 kept, qint64 dropped, qint64 unit)
{
    return 2 * dropped > unit || (2 * dropped == unit && (kept & 1) != 0);
}

FixNumber FixNumber::roundWith(const FixNumber &number, quint32 newMultiplier, RoundDecision decide)
{
    const quint32 m = number.m_multiplier;
    const qint64 raw = number.m_value;
    if (newMultiplier == m)
        return FixNumber(newMultiplier, raw);
    if (m == 0 || newMultiplier == 0)
        return FixNumber(newMultiplier, qint64(0));
    if (newMultiplier > m) {
        // Saturate rather than wrap: a wrapped value would be a plausible
        // but wrong amount.
        const __int128 scaled = static_cast<__int128>(raw) * newMultiplier / m;
        const __int128 hi = std::numeric_limits<qint64>::max();
        const __int128 lo = std::numeric_limits<qint64>::min();
        return FixNumber(newMultiplier, static_cast<qint64>(scaled > hi ? hi : (scaled < lo ? lo : scaled)));
    }
    // Scaling down: the decision looks at the whole dropped remainder, so a
    // remainder such as 0.0051 of the kept unit counts as more than half.
    const qint64 k = m / newMultiplier;
    qint64 q = raw / k;
    const qint64 r = raw % k;
    if (raw > 0 && decide(q, r, k))
        ++q;
    return FixNumber(newMultiplier, q);
}

FixNumber FixNumber::round(quint32 newMultiplier) const
{
    return roundWith(*this, newMultiplier, &FixNumber::roundHalfEven);
}

void FixNumber::setDoubleWith(double x, RoundDecision decide)
{
    const double p = static_cast<double>(m_multiplier) * x;
    if (std::isnan(p)) {
        m_value = 0;
        return;
    }
    double kept = std::trunc(p);
    // 2^63 as a double; anything at or past it cannot be held.
    constexpr double limit = 9223372036854775808.0;
    if (kept >= limit) {
        m_value = std::numeric_limits<qint64>::max();
        return;
    }
    if (kept <= -limit) {
        m_value = std::numeric_limits<qint64>::min();
        return;
    }
    // The fraction is exact (p minus its integral part). Snapping it to a
    // fine decimal step removes the representation error of decimal inputs
    // (2.675 * 100 = 267.49999999999997) so that one rounding decision on all
    // dropped digits follows. The step is a millionth of the kept unit, or
    // the finest power of ten that still lies well above the double's
    // resolution at this magnitude (the product's error stays below two units
    // in the last place, the step is at least four). Where even a tenth is
    // too fine, the fraction is taken exactly as the double holds it.
    const double ulp = std::nextafter(std::fabs(p), std::numeric_limits<double>::infinity()) - std::fabs(p);
    qint64 steps = kSnapSteps;
    while (steps > 10 && 4.0 * ulp > 1.0 / static_cast<double>(steps))
        steps /= 10;
    if (4.0 * ulp > 1.0 / static_cast<double>(steps))
        steps = qint64(1) << 20; // exact: the fraction has at most a few binary places here
    qint64 dropped = std::llround((p - kept) * static_cast<double>(steps));
    qint64 d = static_cast<qint64>(kept);
    if (dropped >= steps) {
        ++d;
        dropped = 0;
    } else if (dropped <= -steps) {
        --d;
        dropped = 0;
    }

    if (d > 0 || (d == 0 && dropped >= 0)) {
        if (decide(d, dropped, steps))
            ++d;
    } else if (dropped * 100 < -95 * steps) {
        // Negative amounts: rounded half up to one more decimal, the rest
        // truncated toward zero (the receipt model relies on this).
        --d;
    }
    m_value = d;
}

void FixNumber::setDouble(double value)
{
    setDoubleWith(value, &FixNumber::roundHalfEven);
}

void FixNumber::setString(QString value)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A(?:(\\-?[0-9]+)([\\.,\\,]?)([0-9]*))\\z"));
    if (!pattern.match(value).hasMatch())
        return;
    value.replace(QLatin1Char(','), QLatin1Char('.'));
    setDouble(value.toDouble());
}

bool FixNumber::setAllFromString(QString value)
{
    QString s = value.trimmed();
    s.replace(QLatin1Char(','), QLatin1Char('.'));
    if (s.isEmpty()) {
        m_multiplier = 1;
        m_value = 0;
        return true;
    }
    if (!s.contains(QLatin1Char('.'))) {
        bool ok = false;
        m_multiplier = 1;
        m_value = s.toLongLong(&ok);
        return ok;
    }
    const QStringList parts = s.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return false;
    const QString integer = parts.at(0).trimmed();
    const QString fraction = parts.at(1).trimmed();
    // More than nine decimals do not fit the 32-bit multiplier.
    if (fraction.size() > 9)
        return false;
    bool ok = false;
    m_multiplier = fraction.isEmpty() ? 1 : powerOfTen(fraction.size());
    m_value = (integer + fraction).toLongLong(&ok);
    return ok;
}

int FixNumber::decimals() const
{
    if (m_multiplier <= 1)
        return 0;
    int count = 0;
    quint32 t = m_multiplier;
    for (;;) {
        ++count;
        if (t <= 19)
            break;
        t /= 10;
    }
    return count;
}

void FixNumber::setDecimal(int decimals)
{
    if (decimals < 0)
        return;
    m_multiplier = powerOfTen(decimals);
}

bool FixNumber::operator==(const FixNumber &other) const
{
    if (m_multiplier == other.m_multiplier)
        return m_value == other.m_value;
    if (m_multiplier != 0 && other.m_multiplier != 0)
        return compareExact(*this, other) == 0;
    return qFuzzyCompare(other.toDouble(), toDouble());
}

bool FixNumber::operator!=(const FixNumber &other) const
{
    return !(*this == other);
}

bool FixNumber::operator<(const FixNumber &other) const
{
    if (m_multiplier == other.m_multiplier)
        return m_value < other.m_value;
    if (m_multiplier == 0)
        return true;
    if (other.m_multiplier == 0)
        return false;
    return compareExact(*this, other) < 0;
}

bool FixNumber::operator>(const FixNumber &other) const
{
    return other < *this;
}

bool FixNumber::operator<=(const FixNumber &other) const
{
    return *this == other || *this < other;
}

bool FixNumber::operator>=(const FixNumber &other) const
{
    return *this == other || *this > other;
}

FixNumber FixNumber::operator+(const FixNumber &other) const
{
    if (m_multiplier == other.m_multiplier)
        return FixNumber(m_multiplier, wrapAdd(m_value, other.m_value));
    const quint32 m = largerMultiplier(m_multiplier, other.m_multiplier);
    return FixNumber(m, wrapAdd(scaledTo(*this, m), scaledTo(other, m)));
}

FixNumber FixNumber::operator-(const FixNumber &other) const
{
    if (m_multiplier == other.m_multiplier)
        return FixNumber(m_multiplier, wrapSub(m_value, other.m_value));
    const quint32 m = largerMultiplier(m_multiplier, other.m_multiplier);
    return FixNumber(m, wrapSub(scaledTo(*this, m), scaledTo(other, m)));
}

void FixNumber::addScaled(const FixNumber &other, bool subtract)
{
    if (other.m_multiplier == 0)
        return;
    if (m_multiplier == 0) {
        m_multiplier = other.m_multiplier;
        m_value = subtract ? wrapSub(0, other.m_value) : other.m_value;
        return;
    }
    if (m_multiplier != other.m_multiplier) {
        const quint32 m = largerMultiplier(m_multiplier, other.m_multiplier);
        m_value = scaledTo(*this, m);
        m_multiplier = m;
    }
    const qint64 rhs = scaledTo(other, m_multiplier);
    m_value = subtract ? wrapSub(m_value, rhs) : wrapAdd(m_value, rhs);
}

FixNumber &FixNumber::operator+=(const FixNumber &other)
{
    addScaled(other, false);
    return *this;
}

FixNumber &FixNumber::operator-=(const FixNumber &other)
{
    addScaled(other, true);
    return *this;
}

QVariantMap FixNumber::toMap() const
{
    QVariantMap map;
    if (m_multiplier == 0)
        return map;
    map.insert(QStringLiteral("rm"), QString::number(m_multiplier));
    map.insert(QStringLiteral("value"), QString::number(m_value));
    return map;
}

void FixNumber::setMap(const QVariantMap &map)
{
    // A missing entry gives 0 (no "rm" makes an unset number); an entry that
    // does not convert gives 0 too and is reported, since it is bad data.
    const auto read = [&map](const QString &key, auto convert) {
        bool ok = false;
        const auto it = map.constFind(key);
        if (it == map.constEnd())
            return decltype(convert(QString(), &ok))(0);
        const auto result = convert(it->toString(), &ok);
        if (ok)
            return result;
        qWarning().noquote() << "Fixed-point map: malformed entry" << key << ":" << it->toString();
        return decltype(result)(0);
    };
    m_multiplier = read(QStringLiteral("rm"), [](const QString &s, bool *ok) { return s.toUInt(ok); });
    m_value = read(QStringLiteral("value"), [](const QString &s, bool *ok) { return s.toLongLong(ok); });
}

// ------------------------------------------------------------- ExtFixNumber

ExtFixNumber::ExtFixNumber(ERoundType roundType) : FixNumber(), m_roundType(roundType) {}

ExtFixNumber::ExtFixNumber(quint32 multiplier, ERoundType roundType)
    : FixNumber(multiplier), m_roundType(roundType)
{
}

ExtFixNumber::ExtFixNumber(quint32 multiplier, qint64 value, ERoundType roundType)
    : FixNumber(multiplier, value), m_roundType(roundType)
{
}

ExtFixNumber::ExtFixNumber(quint32 multiplier, double value, ERoundType roundType)
    : FixNumber(multiplier), m_roundType(roundType)
{
    ExtFixNumber::setDouble(value);
}

ExtFixNumber::ExtFixNumber(quint32 multiplier, const QString &value, ERoundType roundType)
    : FixNumber(multiplier), m_roundType(roundType)
{
    // setString hands the number to the overridden setDouble, so the rule
    // given here applies to this first rounding.
    setString(value);
}

ExtFixNumber::~ExtFixNumber() = default;

FixNumber::RoundDecision ExtFixNumber::decision() const
{
    switch (m_roundType) {
    case RoundHalfOdd:
        return &roundHalfOdd;
    case RoundHalfEven:
        return &FixNumber::roundHalfEven;
    case RoundHalfUp:
        return &roundHalfUp;
    case RoundUp:
        return &roundUp;
    default:
        return &roundNever;
    }
}

FixNumber ExtFixNumber::round(quint32 newMultiplier) const
{
    return roundWith(*this, newMultiplier, decision());
}

void ExtFixNumber::setDouble(double value)
{
    setDoubleWith(value, decision());
}

ExtFixNumber ExtFixNumber::operator+(const FixNumber &other) const
{
    const FixNumber sum = FixNumber::operator+(other);
    return ExtFixNumber(sum.realMultiplier(), sum.value(), m_roundType);
}

ExtFixNumber ExtFixNumber::operator-(const FixNumber &other) const
{
    const FixNumber difference = FixNumber::operator-(other);
    return ExtFixNumber(difference.realMultiplier(), difference.value(), m_roundType);
}

// ---------------------------------------------------------------------- BCD

QByteArray BCD::int2bcd(quint64 value, quint8 digits)
{
    char pairs[10];
    int count = 0;
    while (value > 0) {
        const bool last = value <= 99;
        pairs[count++] = static_cast<char>(((value / 10) % 10) * 16 + value % 10);
        value /= 100;
        if (last)
            break;
    }
    const int padding = digits / 2 - count;
    QByteArray result;
    result.reserve(count + (padding > 0 ? padding : 0));
    if (padding > 0)
        result.fill('\0', padding);
    for (int i = count - 1; i >= 0; --i)
        result.append(pairs[i]);
    return result;
}

void BCD::bcd2int(unsigned char *data, unsigned char length)
{
    if (!data)
        return;
    for (unsigned char i = 0; i < length; ++i)
        data[i] = static_cast<unsigned char>((data[i] >> 4) * 10 + (data[i] & 0x0F));
}

quint64 BCD::bcd2int(const QByteArray &bcd)
{
    // Exact in 64-bit integers; beyond twenty digits the high pairs wrap.
    quint64 result = 0;
    for (const char c : bcd) {
        const unsigned char byte = static_cast<unsigned char>(c);
        result = result * 100 + (byte >> 4) * 10 + (byte & 0x0F);
    }
    return result;
}

} // namespace brass
