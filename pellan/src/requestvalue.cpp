/*
 * Reads whole numbers and tags out of a QVariant by its stored type, without Qt's lenient
 * conversions, so a boolean or a fraction is refused instead of converted. Text goes through
 * digitsText, numbers through requestWholeNumber, and requestTag adds the 16-bit range. Callers
 * must test the returned bool before using the output.
 */
#include "requestvalue.h"

#include <cmath>
#include <limits>

namespace pellan {

namespace {

// Decimal digits only (after a minus when `sign`), at most 19 of them.
bool digitsText(const QString &text, bool sign, qint64 *number)
{
    const int start = sign && text.startsWith(QLatin1Char('-')) ? 1 : 0;
    // A lone minus fails here. Leading zeros count towards the 19 digits.
    if (text.size() <= start || text.size() - start > 19)
        return false;
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *number = text.toLongLong(&ok, 10);
    // 19 digits can still exceed the qint64 range, as 9999999999999999999 does; the conversion
    // then reports failure, having already overwritten the output.
    return ok;
}

} // namespace

bool requestWholeNumber(const QVariant &value, qint64 *number)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
        *number = value.toLongLong();
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort: {
        const qulonglong u = value.toULongLong();
        // A larger value would turn negative in the cast.
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        *number = qint64(u);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // The bound is 2^63, because casting a double outside the qint64 range is undefined. The
        // test on the absolute value also refuses -2^63 itself.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9223372036854775808.0)
            return false;
        *number = qint64(d);
        return true;
    }
    case QMetaType::QString:
        return digitsText(value.toString(), true, number);
    default:
        return false;
    }
}

bool requestTag(const QVariant &value, quint16 *tag)
{
    qint64 number = 0;
    // Text is read without a sign here, so "-0" is no tag although requestWholeNumber reads it as
    // 0.
    if (value.userType() == QMetaType::QString) {
        if (!digitsText(value.toString(), false, &number))
            return false;
    } else if (!requestWholeNumber(value, &number)) {
        return false;
    }
    // Checked before the narrowing cast, which would turn 65536 into tag 0.
    if (number < 0 || number > 0xFFFF)
        return false;
    *tag = static_cast<quint16>(number);
    return true;
}

} // namespace pellan
