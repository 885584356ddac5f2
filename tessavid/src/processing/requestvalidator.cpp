#include "processing/requestvalidator.h"

#include "check.h"
#include "checkoperation.h"
#include "correctioncheck.h"
#include "cp866codec.h"
#include "fiscaldocpropertytemplateloader.h"
#include "numbers/fixnumber.h"

#include <QDateTime>
#include <QSet>
#include <QTextCodec>

#include <cmath>
#include <limits>

QString RequestRefusal::text() const
{
    return tag ? QStringLiteral("tag %1: %2").arg(tag).arg(rule) : rule;
}

namespace {

using Code = TaskResult;

// A whole number as the client wrote it: integers as they are, a double
// only without a fraction, a text only of decimal digits (after an optional
// minus). Booleans, structures and anything else are no number.
bool wholeNumber(const QVariant& value, qint64& out)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
        out = value.toLongLong();
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort: {
        const qulonglong u = value.toULongLong();
        if (u > qulonglong(std::numeric_limits<qint64>::max()))
            return false;
        out = qint64(u);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9223372036854775808.0)
            return false;
        out = qint64(d);
        return true;
    }
    case QMetaType::QString: {
        const QString s = value.toString();
        const int start = s.startsWith(QLatin1Char('-')) ? 1 : 0;
        if (s.size() <= start || s.size() > 20)
            return false;
        for (int i = start; i < s.size(); ++i)
            if (s.at(i) < QLatin1Char('0') || s.at(i) > QLatin1Char('9'))
                return false;
        bool ok = false;
        out = s.toLongLong(&ok);
        return ok;
    }
    default:
        return false;
    }
}

// The values an enumerated requisite may take; true for other tags.
bool enumerationHolds(quint16 tag, qint64 v)
{
    switch (tag) {
    case 1054: return v >= 1 && v <= 4;                        // settlement sign
    case 1055: return v > 0 && v <= 32 && (v & (v - 1)) == 0;  // one tax system
    case 1057: return v >= 0 && v <= 0x7F;                     // agent kinds
    case 1173: return v == 0 || v == 1;                        // correction kind
    case 1199: return v >= 1 && v <= 6;                        // VAT rate
    case 1212: return v >= 1 && v <= 13;                       // subject type
    case 1214: return v >= 1 && v <= 7;                        // payment method
    case 1222: return v == 0 || (v <= 0x40 && (v & (v - 1)) == 0); // one agent kind
    default: return true;
    }
}

// Texts the receipt stores with white space trimmed.
bool trimmedText(quint16 tag)
{
    return tag == 1177 || tag == 1179 || tag == 1227 || tag == 1228 || tag == 1230 || tag == 1231;
}

// Phones the receipt writes with a country code put in front (the same
// rule as the receipt's reader and writer).
QString phoneAsWritten(quint16 tag, const QString& text)
{
    if (tag != 1008 && tag != 1171 && tag != 1073 && tag != 1074 && tag != 1075)
        return text;
    const QString t = text.trimmed();
    bool number = false;
    t.toLongLong(&number, 10);
    if (t.isEmpty() || t.contains(QLatin1Char('@')) || !number || t.startsWith(QLatin1Char('+')))
        return text;
    return (t.size() == 10 ? QStringLiteral("+7") : QStringLiteral("+")) + t;
}

class Validator
{
public:
    explicit Validator(RequestRefusal& refusal) : m_refusal(refusal) {}

    bool refuse(Code code, quint16 tag, const QString& rule)
    {
        m_refusal.code = code;
        m_refusal.tag = tag;
        m_refusal.rule = rule;
        return false;
    }

    // One level of requisite entries inside `parent` (0 for the receipt).
    // Entries the receipt reader refuses on its own (no map, no tag, a tag
    // without a template) are left to it.
    bool entries(const QVariantList& list, quint16 parent, int depth)
    {
        if (depth > 16)
            return true;
        QSet<quint16> allowed;
        if (parent != 0)
            for (const QVariant& t : m_loader.get(parent).value(QStringLiteral("items")).toList())
                allowed.insert(quint16(t.toUInt()));
        QSet<quint16> seen;
        for (const QVariant& item : list) {
            if (item.userType() != QMetaType::QVariantMap)
                continue;
            const QVariantMap entry = item.toMap();
            qint64 number = 0;
            if (!wholeNumber(entry.value(QStringLiteral("tag")), number) || number < 0 || number > 0xFFFF)
                continue;
            const quint16 tag = quint16(number);
            if (parent != 0 && !allowed.contains(tag) && !pellan::isCustomTag(tag))
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("may not stand inside tag %1").arg(parent));
            // A structure's requisite stands once (print lines and custom
            // requisites may repeat): of two values one would be lost unseen.
            if (parent != 0 && tag != 3005 && !pellan::isCustomTag(tag) && seen.contains(tag))
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("stands more than once inside tag %1").arg(parent));
            seen.insert(tag);
            if (!this->entry(tag, entry, depth))
                return false;
        }
        return true;
    }

private:
    bool entry(quint16 tag, const QVariantMap& entry, int depth)
    {
        const auto children = entry.constFind(QStringLiteral("fiscprops"));
        if (children != entry.constEnd())
            return children->userType() != QMetaType::QVariantList || entries(children->toList(), tag, depth + 1);
        const auto value = entry.constFind(QStringLiteral("value"));
        if (value == entry.constEnd())
            return true; // the reader asks for the value
        if (pellan::isCustomTag(tag))
            return text(tag, value->toString(), 0, false);
        const QVariantMap row = m_loader.get(tag);
        const int type = row.value(QStringLiteral("type")).toInt();
        const int size = row.value(QStringLiteral("sz")).toInt();
        switch (type) {
        case pellan::String:
            if (value->userType() == QMetaType::QVariantMap || value->userType() == QMetaType::QVariantList)
                return true; // no text: the reader refuses it
            return text(tag, value->toString(), size, tag < 3000);
        case pellan::Bytes:
            if (size == 1)
                return number(tag, *value, 0xFF);
            return productCode(tag, *value, size);
        case pellan::ByteFlags:
        case pellan::UInt16:
        case pellan::UInt32:
            return number(tag, *value, size >= 1 && size < 8 ? (qint64(1) << (8 * size)) - 1
                                                             : std::numeric_limits<qint64>::max());
        case pellan::Vln:
            return amount(tag, *value);
        case pellan::Fvln:
            return quantity(tag, entry);
        case pellan::UnixTime:
            // A date-time is a receipt requisite only inside a structure
            // (the correction basis); at the top the reader refuses it.
            return depth == 0 || date(tag, entry);
        default:
            return true;
        }
    }

    bool text(quint16 tag, QString text, int size, bool storage)
    {
        for (const QChar c : qAsConst(text)) {
            const ushort u = c.unicode();
            // The storage's texts take no control character; the system's own
            // print and mark texts may carry line breaks and a marking code's
            // group separators, but no NUL.
            const bool control = storage ? u < 0x20 || (u >= 0x7F && u < 0xA0) : u == 0;
            if (control)
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("control character U+%1 in the text")
                                      .arg(QString::number(u, 16).rightJustified(4, QLatin1Char('0')).toUpper()));
        }
        if (trimmedText(tag))
            text = text.trimmed();
        text = phoneAsWritten(tag, text);
        QTextCodec* codec = pellan::cp866Codec();
        const QByteArray bytes = codec ? codec->fromUnicode(text) : text.toLatin1();
        if (storage && codec && codec->toUnicode(bytes) != text)
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("character outside code page 866"));
        if (size > 0 && bytes.size() > size)
            return refuse(RequestValidator::CODE_LENGTH, tag,
                          QStringLiteral("text of %1 bytes, at most %2").arg(bytes.size()).arg(size));
        return true;
    }

    bool number(quint16 tag, const QVariant& value, qint64 max)
    {
        qint64 v = 0;
        if (!wholeNumber(value, v) || v < 0 || v > max)
            return refuse(RequestValidator::CODE_FORMAT, tag,
                          QStringLiteral("must be a whole number from 0 to %1").arg(max));
        if (!enumerationHolds(tag, v))
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("%1 is no defined value").arg(v));
        return true;
    }

    // Product code (1162): at most the template's bytes, counted as the
    // reader decodes them (its hexadecimal digits, two to a byte).
    bool productCode(quint16 tag, const QVariant& value, int size)
    {
        const int bytes = QByteArray::fromHex(value.toString().toLatin1()).size();
        if (size > 0 && bytes > size)
            return refuse(RequestValidator::CODE_LENGTH, tag,
                          QStringLiteral("code of %1 bytes, at most %2").arg(bytes).arg(size));
        return true;
    }

    bool amount(quint16 tag, const QVariant& value)
    {
        qint64 v = 0;
        if (!wholeNumber(value, v) || v < 0 || v > RequestValidator::MAX_AMOUNT)
            return refuse(RequestValidator::CODE_AMOUNT, tag,
                          QStringLiteral("amount must be whole kopecks from 0 to %1").arg(RequestValidator::MAX_AMOUNT));
        return true;
    }

    bool quantity(quint16 tag, const QVariantMap& entry)
    {
        const pellan::PFiscalDocPropertyBase property = m_loader[tag];
        if (!property || !property->parseMap(entry) || property->value().userType() != QMetaType::QVariantMap)
            return true; // the reader refuses it
        const QVariantMap map = property->value().toMap();
        bool ok = false;
        const quint64 multiplier = map.value(QStringLiteral("rm")).toString().toULongLong(&ok);
        bool power = ok && multiplier >= 1 && multiplier <= 1000000000;
        for (quint64 m = multiplier; power && m > 1; m /= 10)
            power = m % 10 == 0;
        const qint64 raw = map.value(QStringLiteral("value")).toString().toLongLong(&ok);
        if (!power || !ok)
            return refuse(RequestValidator::CODE_QUANTITY, tag, QStringLiteral("must be a decimal number"));
        // Seven value bytes beside the byte of decimals.
        if (raw <= 0 || raw >= (qint64(1) << 56))
            return refuse(RequestValidator::CODE_QUANTITY, tag, QStringLiteral("must be above 0 and fit the format"));
        return true;
    }

    bool date(quint16 tag, const QVariantMap& entry)
    {
        const pellan::PFiscalDocPropertyBase property = m_loader[tag];
        if (!property || !property->parseMap(entry))
            return true;
        QDateTime dt = property->value().toDateTime();
        if (!dt.isValid())
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("must be a date"));
        dt.setTimeSpec(Qt::UTC);
        const qint64 secs = dt.toSecsSinceEpoch();
        if (secs < 0 || secs > qint64(std::numeric_limits<quint32>::max()))
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("date outside what the format carries"));
        return true;
    }

    RequestRefusal& m_refusal;
    pellan::FiscalDocPropertyTemplateLoader m_loader;
};

} // namespace

bool RequestValidator::check(quint8 kind, const QVariantList& fiscprops, qint64 shortcutSum, quint64 tax,
                             RequestRefusal& refusal, QSharedPointer<pellan::BaseCheck>& receipt)
{
    refusal = RequestRefusal();
    receipt.reset();
    Validator v(refusal);
    if (!pellan::VALID_CHECK_TYPES.contains(pellan::CheckType(kind)))
        return v.refuse(CODE_KIND, 0, QStringLiteral("receipt kind %1 is not served").arg(kind));
    if (!v.entries(fiscprops, 0, 0))
        return false;

    // The receipt as the executor will read it.
    QSharedPointer<pellan::BaseCheck> check;
    if (kind <= 6)
        check.reset(new pellan::Check);
    else
        check.reset(new pellan::CorrectionCheck);
    QString error;
    if (!check->parseProperties(fiscprops, error))
        return v.refuse(CODE_MISSING, 0, error.isEmpty() ? QStringLiteral("a requisite without its tag") : error);

    const QList<pellan::CheckOperation> items = check->operations();
    qint64 total = 0;
    for (int i = 0; i < items.size(); ++i) {
        const pellan::CheckOperation& item = items.at(i);
        const QString which = QStringLiteral("item %1: ").arg(i + 1);
        if (item.taxNumber() < 1 || item.taxNumber() > 6)
            return v.refuse(CODE_MISSING, 1199, which + QStringLiteral("no VAT rate"));
        if (item.itemName().isEmpty() && item.method() != pellan::MethodAdvance)
            return v.refuse(CODE_NAME, 1030, which + QStringLiteral("no name"));
        const brass::FixNumber q = item.quantity();
        if (q.value() <= 0 || q.realMultiplier() == 0)
            return v.refuse(CODE_QUANTITY, 1023, which + QStringLiteral("quantity must be above 0"));
        const long double exact = static_cast<long double>(item.price().value()) * q.value() / q.realMultiplier();
        if (exact > static_cast<long double>(MAX_AMOUNT))
            return v.refuse(CODE_AMOUNT, 1043, which + QStringLiteral("price times quantity beyond %1 kopecks").arg(MAX_AMOUNT));
        const brass::FixNumber itemTotal = item.total();
        if (item.price().value() > 0 && itemTotal.value() <= 0)
            return v.refuse(CODE_QUANTITY, 1023, which + QStringLiteral("quantity below what the price can be counted in"));
        total += itemTotal.value();
        if (total > MAX_AMOUNT)
            return v.refuse(CODE_TOTAL, 1020, QStringLiteral("receipt total beyond %1 kopecks").arg(MAX_AMOUNT));
    }

    qint64 paid = shortcutSum;
    for (const pellan::CheckPayment& payment : check->payments()) {
        if (payment.sum().value() > MAX_AMOUNT)
            return v.refuse(CODE_PAYMENTS, 0, QStringLiteral("a payment beyond %1 kopecks").arg(MAX_AMOUNT));
        paid += payment.sum().value();
    }
    if (paid > MAX_AMOUNT)
        return v.refuse(CODE_PAYMENTS, 0, QStringLiteral("payments beyond %1 kopecks").arg(MAX_AMOUNT));
    if (kind >= 7 && items.isEmpty()) {
        // The executor makes one item of the whole amount at the rate "tax".
        if (tax < 1 || tax > 6)
            return v.refuse(CODE_FORMAT, 1199, QStringLiteral("\"tax\" must be a VAT rate from 1 to 6"));
    }
    receipt = check;
    return true;
}
