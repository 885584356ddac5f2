#include "processing/requestvalidator.h"

#include "check.h"
#include "checkmoney_p.h"
#include "checkoperation.h"
#include "correctioncheck.h"
#include "cp866codec.h"
#include "fiscaldocpropertytemplateloader.h"
#include "numbers/fixnumber.h"
#include "phonenumber_p.h"
#include "regdata.h"
#include "requestvalue.h"

#include <QDateTime>
#include <QSet>
#include <QTextCodec>

#include <limits>

const char* const RequestValidator::REFUSED_KEY = "refused";

QString RequestRefusal::text() const
{
    return tag ? QStringLiteral("tag %1: %2").arg(tag).arg(rule) : rule;
}

namespace {

using Code = TaskResult;

// A whole number as the client wrote it, read as the receipt reader reads it.
bool wholeNumber(const QVariant& value, qint64& out)
{
    return pellan::requestWholeNumber(value, &out);
}

// The values an enumerated requisite may take; true for other tags.
bool enumerationHolds(quint16 tag, qint64 v)
{
    switch (tag) {
    case 1054: return v >= 1 && v <= 4;                        // settlement sign
    case 1055: return v > 0 && v <= 32 && (v & (v - 1)) == 0;  // one tax system
    case 1057: return v >= 0 && v <= 0x7F;                     // agent kinds
    case 1062: return RequestValidator::taxSystemsHold(v);     // the register's tax systems
    case 1101: return v >= 0 && v <= 4;                        // re-registration reason (0: none)
    case 1173: return v == 0 || v == 1;                        // correction kind
    case 1199: return v >= 1 && v <= 6;                        // VAT rate
    case 1212: return v >= 1 && v <= 13;                       // subject type
    case 1214: return v >= 1 && v <= 7;                        // payment method
    case 1222: return v == 0 || (v <= 0x40 && (v & (v - 1)) == 0); // one agent kind
    default: return true;
    }
}

bool paymentTag(quint16 tag)
{
    return tag == 1031 || tag == 1081 || tag == 1215 || tag == 1216 || tag == 1217;
}

// Requisites that may stand more than once at one level: the items, the
// print lines, the re-registration reasons, the custom requisites and, in
// the receipt itself, the payments (two of one kind add up: a tender split
// in two). Every other requisite stands once: of two values one would be
// lost unseen.
bool repeatable(quint16 tag, quint16 parent)
{
    return tag == 1059 || tag == 3005 || tag == 1101 || pellan::isCustomTag(tag) || (parent == 0 && paymentTag(tag));
}

QString spelling(const QVariant& value)
{
    return RequestValidator::spelling(value);
}

// Phones the receipt writes with a country code put in front (the
// receipt's own reader and writer rule).
QString phoneAsWritten(quint16 tag, const QString& text)
{
    if (tag != 1008 && tag != 1171 && tag != 1073 && tag != 1074 && tag != 1075)
        return text;
    return pellan::normalizedPhone(text);
}

// The members an entry of the tree may hold: its tag and either its value
// or its nested entries. Anything else would be dropped unseen.
bool entryMember(const QString& key)
{
    return key == QLatin1String("tag") || key == QLatin1String("value") || key == QLatin1String("fiscprops");
}

// The decimals of a quantity the server keeps exactly (its multiplier is a
// 32-bit power of ten).
constexpr int QUANTITY_DECIMALS = 9;

// A quantity text is read by one rule: digits, and at most one point with
// digits on both sides ("1", "0.250"); no blanks, signs, commas or
// exponents, and no more decimals than are kept, since any other reading
// would be a guess or a rounding. The empty text when it holds.
QString quantitySpellingFault(const QString& text)
{
    const int point = text.indexOf(QLatin1Char('.'));
    const QString whole = point < 0 ? text : text.left(point);
    const QString fraction = point < 0 ? QString() : text.mid(point + 1);
    bool digits = !whole.isEmpty() && (point < 0 || !fraction.isEmpty());
    for (const QChar c : whole + fraction)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (!digits)
        return QStringLiteral("a quantity is digits with at most one point between digits (\"1\", \"0.250\"), not %1")
                .arg(spelling(text));
    if (fraction.size() > QUANTITY_DECIMALS)
        return QStringLiteral("quantity %1 has %2 decimals; the server keeps at most %3")
                .arg(spelling(text))
                .arg(fraction.size())
                .arg(QUANTITY_DECIMALS);
    return QString();
}

// The settlement sign (1054) a receipt kind is made with; 0 for a kind not
// served.
qint64 signOfKind(quint8 kind)
{
    switch (kind) {
    case 1: case 7: return 1;
    case 2: return 2;
    case 4: case 9: return 3;
    case 5: return 4;
    default: return 0;
    }
}

// The entries of one list with the tag; the entries are well formed here.
QList<QVariantMap> entriesOf(const QVariantList& list, quint16 wanted)
{
    QList<QVariantMap> found;
    for (const QVariant& item : list) {
        const QVariantMap entry = item.toMap();
        quint16 tag = 0;
        if (pellan::requestTag(entry.value(QStringLiteral("tag")), &tag) && tag == wanted)
            found.append(entry);
    }
    return found;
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

    // Whether the list is that of a registration (no receipt reader reads
    // it after this check: every rule is this class's).
    void setRegistration(bool registration) { m_registration = registration; }

    // One level of requisite entries inside `parent` (0 for the request).
    bool entries(const QVariantList& list, quint16 parent, int depth)
    {
        if (depth > 16)
            return true;
        QSet<quint16> allowed;
        if (parent != 0)
            for (const QVariant& t : m_loader.get(parent).value(QStringLiteral("items")).toList())
                allowed.insert(quint16(t.toUInt()));
        const QString where = parent ? QStringLiteral(" inside tag %1").arg(parent) : QString();
        QSet<quint16> seen;
        for (int i = 0; i < list.size(); ++i) {
            const QVariant& item = list.at(i);
            const QString which = QStringLiteral("entry %1%2").arg(i + 1).arg(where);
            if (item.userType() != QMetaType::QVariantMap)
                return refuse(RequestValidator::CODE_FORMAT, 0,
                              QStringLiteral("%1 is %2, not a requisite object").arg(which, spelling(item)));
            const QVariantMap entry = item.toMap();
            const auto marked = entry.constFind(QLatin1String(RequestValidator::REFUSED_KEY));
            if (marked != entry.constEnd())
                return refuse(RequestValidator::CODE_FORMAT, 0, marked->toString());
            const auto tagValue = entry.constFind(QStringLiteral("tag"));
            if (tagValue == entry.constEnd())
                return refuse(RequestValidator::CODE_FORMAT, 0, QStringLiteral("%1 has no tag").arg(which));
            quint16 tag = 0;
            if (!pellan::requestTag(*tagValue, &tag))
                return refuse(RequestValidator::CODE_FORMAT, 0,
                              QStringLiteral("%1: tag %2 is no tag number (a whole number from 0 to 65535)")
                                      .arg(which, spelling(*tagValue)));
            if (!entry.contains(QStringLiteral("value")) && !entry.contains(QStringLiteral("fiscprops")))
                return refuse(RequestValidator::CODE_FORMAT, tag, which + QStringLiteral(" has no value"));
            if (entry.contains(QStringLiteral("value")) && entry.contains(QStringLiteral("fiscprops")))
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              which + QStringLiteral(" holds both a value and nested entries"));
            for (auto k = entry.constBegin(); k != entry.constEnd(); ++k)
                if (!entryMember(k.key()))
                    return refuse(RequestValidator::CODE_FORMAT, tag,
                                  QStringLiteral("%1 holds \"%2\", which no entry carries (only \"tag\" and "
                                                 "\"value\" or \"fiscprops\")")
                                          .arg(which, k.key().left(32)));
            if (parent != 0 && !allowed.contains(tag) && !pellan::isCustomTag(tag))
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("may not stand inside tag %1").arg(parent));
            if (!repeatable(tag, parent) && seen.contains(tag))
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              parent ? QStringLiteral("stands more than once inside tag %1").arg(parent)
                                     : QStringLiteral("stands more than once"));
            seen.insert(tag);
            if (!this->entry(tag, entry, depth))
                return false;
        }
        // An item without its price would become an item of 0.00 (a
        // registration refuses any item, naming it).
        if (parent == 1059 && !m_registration && !seen.contains(1079))
            return refuse(RequestValidator::CODE_NAME, 1079, QStringLiteral("an item without its price"));
        return true;
    }

private:
    bool entry(quint16 tag, const QVariantMap& entry, int depth)
    {
        const auto children = entry.constFind(QStringLiteral("fiscprops"));
        if (children != entry.constEnd()) {
            // Nested requisites only under a structure: elsewhere the value
            // would be taken as absent.
            if (m_loader.get(tag).value(QStringLiteral("items")).toList().isEmpty())
                return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("is no structure"));
            if (children->userType() != QMetaType::QVariantList)
                return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("\"fiscprops\" must be a list"));
            if (children->toList().isEmpty())
                return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("a structure without entries"));
            return entries(children->toList(), tag, depth + 1);
        }
        const auto value = entry.constFind(QStringLiteral("value"));
        if (value->userType() == QMetaType::UnknownType || value->userType() == QMetaType::Nullptr)
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("a value of null"));
        if (pellan::isCustomTag(tag))
            return text(tag, value->toString(), 0, false);
        const QVariantMap row = m_loader.get(tag);
        if (row.isEmpty() && m_registration)
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("no such requisite"));
        const int type = row.value(QStringLiteral("type")).toInt();
        const int size = row.value(QStringLiteral("sz")).toInt();
        switch (type) {
        case pellan::String:
            if (value->userType() == QMetaType::QVariantMap || value->userType() == QMetaType::QVariantList
                || value->userType() == QMetaType::QVariantHash || value->userType() == QMetaType::Bool)
                return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("must be a text"));
            // A whole number given for a text is read as its decimal digits
            // (500100732259 as "500100732259"); a number with a fraction, or
            // beyond 64 bits, has no one spelling and is refused.
            if (value->userType() == QMetaType::Double || value->userType() == QMetaType::Float
                || value->userType() == QMetaType::QByteArray)
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("must be a text (a number is taken only as a whole number of at "
                                             "most 64 bits), not %1")
                                      .arg(spelling(*value)));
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
        case pellan::Bool:
            return flag(tag, *value);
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

    // A mode flag: 0 or 1 (as a number, digits or a boolean; "true" and
    // "false" where a protocol writes values as text).
    bool flag(quint16 tag, const QVariant& value)
    {
        if (value.userType() == QMetaType::Bool)
            return true;
        if (value.userType() == QMetaType::QString
            && (value.toString() == QLatin1String("true") || value.toString() == QLatin1String("false")))
            return true;
        qint64 v = 0;
        if (wholeNumber(value, v) && (v == 0 || v == 1))
            return true;
        return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("must be a flag: 0, 1, true or false, not %1")
                                                              .arg(spelling(value)));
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
        // A receipt's text of nothing but blanks is no value: the document
        // would leave it out (or put the register's own in its place). The
        // name (17) and the additional requisite (19 naming 1084) have
        // their own refusals.
        if (storage && !m_registration && text.trimmed().isEmpty() && tag != 1030 && tag != 1085 && tag != 1086)
            return refuse(RequestValidator::CODE_FORMAT, tag,
                          QStringLiteral("an empty text (%1) is no value: leave the tag out or give its text")
                                  .arg(spelling(text)));
        // A buyer's INN of zeros is no INN: the document would leave it out.
        if (tag == 1228 && !m_registration && text.count(QLatin1Char('0')) == text.size())
            return refuse(RequestValidator::CODE_FORMAT, tag,
                          QStringLiteral("an INN of zeros is no INN: leave 1228 out"));
        // A cashier's INN of ten leading zeros is the placeholder of a
        // cashier without one: the document never carries it.
        if (tag == 1203 && !m_registration && text.trimmed().startsWith(QLatin1String("0000000000")))
            return refuse(RequestValidator::CODE_FORMAT, tag,
                          QStringLiteral("an INN beginning with ten zeros (%1) is no INN, and the document carries "
                                         "none: leave 1203 out")
                                  .arg(spelling(text)));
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
        // The register makes documents of format version 2 (1.05) only: a
        // registration naming another version would be made as that one.
        if (tag == 1209) {
            qint64 version = 0;
            if (!wholeNumber(value, version) || version != 2)
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("format version %1: the register makes documents of version 2 (1.05)")
                                      .arg(spelling(value)));
            return true;
        }
        qint64 v = 0;
        const bool whole = wholeNumber(value, v);
        if (!whole || v < 0 || v > max) {
            if (whole && tag == 1101)
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("re-registration reason %1 is none the format lists (1 to 4)").arg(v));
            return refuse(RequestValidator::CODE_FORMAT, tag,
                          QStringLiteral("must be a whole number from 0 to %1").arg(max));
        }
        if (!enumerationHolds(tag, v)) {
            if (tag == 1101)
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("re-registration reason %1 is none the format lists (1 to 4)").arg(v));
            if (tag == 1062)
                return refuse(RequestValidator::CODE_FORMAT, tag,
                              QStringLiteral("tax systems %1: at least one, and only the bits 1 to 32").arg(v));
            return refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("%1 is no defined value").arg(v));
        }
        return true;
    }

    // Product code (1162): hexadecimal digits, two to a byte (the reader
    // would skip any other character and keep what is left, or nothing), at
    // most the template's bytes.
    bool productCode(quint16 tag, const QVariant& value, int size)
    {
        const QString text = value.userType() == QMetaType::QString ? value.toString() : QString();
        bool hex = !text.isEmpty() && text.size() % 2 == 0;
        for (const QChar c : text)
            hex = hex && ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                          || (c >= QLatin1Char('A') && c <= QLatin1Char('F')));
        if (!hex)
            return refuse(RequestValidator::CODE_FORMAT, tag,
                          QStringLiteral("a product code is a text of hexadecimal digits, two to a byte, not %1")
                                  .arg(spelling(value)));
        const int bytes = QByteArray::fromHex(text.toLatin1()).size();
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
        // A JSON number has no decimals of its own to keep (0.1 is no exact
        // binary number): a quantity is a decimal text or the map form.
        const int type = entry.value(QStringLiteral("value")).userType();
        if (type != QMetaType::QString && type != QMetaType::QVariantMap)
            return refuse(RequestValidator::CODE_QUANTITY, tag,
                          QStringLiteral("a quantity is a decimal text (\"1\", \"0.250\"), not %1")
                                  .arg(spelling(entry.value(QStringLiteral("value")))));
        if (type == QMetaType::QString) {
            const QString rule = quantitySpellingFault(entry.value(QStringLiteral("value")).toString());
            if (!rule.isEmpty())
                return refuse(RequestValidator::CODE_QUANTITY, tag, rule);
        } else {
            // The exact form {"rm": multiplier, "value": units}: those two
            // members, each a whole number as every number is spelt (the
            // reader would skip another member and take " 1500" or "+1500").
            const QVariantMap exact = entry.value(QStringLiteral("value")).toMap();
            qint64 part = 0;
            for (auto it = exact.constBegin(); it != exact.constEnd(); ++it)
                if (it.key() != QLatin1String("rm") && it.key() != QLatin1String("value"))
                    return refuse(RequestValidator::CODE_QUANTITY, tag,
                                  QStringLiteral("a quantity given as {\"rm\", \"value\"} holds those two members "
                                                 "only, not \"%1\"")
                                          .arg(it.key().left(32)));
            for (const QString& key : { QStringLiteral("rm"), QStringLiteral("value") })
                if (!wholeNumber(exact.value(key), part))
                    return refuse(RequestValidator::CODE_QUANTITY, tag,
                                  QStringLiteral("\"%1\" of a quantity must be a whole number (digits), not %2")
                                          .arg(key, spelling(exact.value(key))));
        }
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
    bool m_registration = false;
};

// A correction carries its kind (1173) and its basis (1174), the basis its
// date (1178) and document number (1179). The entries are well formed here.
bool correctionBasisHolds(const QVariantList& fiscprops, Validator& v)
{
    auto find = [](const QVariantList& list, quint16 wanted) {
        const QList<QVariantMap> found = entriesOf(list, wanted);
        return found.isEmpty() ? QVariantMap() : found.first();
    };
    if (find(fiscprops, 1173).isEmpty())
        return v.refuse(RequestValidator::CODE_FORMAT, 1173, QStringLiteral("a correction without its kind"));
    const QVariantMap basis = find(fiscprops, 1174);
    if (basis.isEmpty())
        return v.refuse(RequestValidator::CODE_FORMAT, 1174, QStringLiteral("a correction without its basis"));
    const QVariantList inner = basis.value(QStringLiteral("fiscprops")).toList();
    for (const quint16 tag : { quint16(1178), quint16(1179) })
        if (find(inner, tag).isEmpty())
            return v.refuse(RequestValidator::CODE_FORMAT, tag, QStringLiteral("a correction basis without it"));
    return true;
}

// What the request says that the document would not carry as said: a
// settlement sign other than the kind's, agent kinds of the receipt itself,
// supplier or agent data of an item that is no agent's, an additional
// requisite without its name or value. Each would be replaced or dropped
// without a word; the request is refused naming it.
bool requisitesCarried(quint8 kind, const QVariantList& fiscprops, Validator& v)
{
    qint64 value = 0;
    for (const QVariantMap& entry : entriesOf(fiscprops, 1054))
        if (wholeNumber(entry.value(QStringLiteral("value")), value) && value != signOfKind(kind))
            return v.refuse(RequestValidator::CODE_FORMAT, 1054,
                            QStringLiteral("settlement sign %1 contradicts receipt kind %2, which is made with sign %3 "
                                           "(leave 1054 out: the kind writes it)")
                                    .arg(value)
                                    .arg(kind)
                                    .arg(signOfKind(kind)));
    // The receipt document carries no agent kinds of its own: an item's
    // agent kind is its 1222.
    if (!entriesOf(fiscprops, 1057).isEmpty())
        return v.refuse(RequestValidator::CODE_FORMAT, 1057,
                        QStringLiteral("a receipt carries no agent kinds of its own; give each agent's item its "
                                       "agent kind (1222)"));
    for (const QVariantMap& entry : entriesOf(fiscprops, 1084)) {
        const QVariantList parts = entry.value(QStringLiteral("fiscprops")).toList();
        for (const quint16 part : { quint16(1085), quint16(1086) }) {
            const QList<QVariantMap> found = entriesOf(parts, part);
            if (found.isEmpty() || found.first().value(QStringLiteral("value")).toString().isEmpty())
                return v.refuse(RequestValidator::CODE_FORMAT, 1084,
                                QStringLiteral("an additional user requisite is written with its name (1085) and "
                                               "value (1086), and %1 is %2")
                                        .arg(part)
                                        .arg(found.isEmpty() ? QStringLiteral("missing") : QStringLiteral("empty")));
        }
    }
    // The cashier's INN belongs to the cashier the receipt names: without
    // that name the receipt is made under the cashier who sends it, whose
    // own INN would take its place.
    if (!entriesOf(fiscprops, 1203).isEmpty() && entriesOf(fiscprops, 1021).isEmpty())
        return v.refuse(RequestValidator::CODE_FORMAT, 1203,
                        QStringLiteral("a cashier's INN goes with the cashier's name (1021): give both, or neither "
                                       "(the receipt is then made under the cashier who sends it)"));
    const QList<QVariantMap> items = entriesOf(fiscprops, 1059);
    for (int i = 0; i < items.size(); ++i) {
        const QVariantList children = items.at(i).value(QStringLiteral("fiscprops")).toList();
        const QList<QVariantMap> flag = entriesOf(children, 1222);
        const bool agent =
                !flag.isEmpty() && wholeNumber(flag.first().value(QStringLiteral("value")), value) && value != 0;
        if (agent)
            continue;
        for (const quint16 tag : { quint16(1223), quint16(1224), quint16(1226) })
            if (!entriesOf(children, tag).isEmpty())
                return v.refuse(RequestValidator::CODE_FORMAT, tag,
                                QStringLiteral("item %1: agent and supplier data go with an agent's item only, and "
                                               "the item names no agent kind (1222)")
                                        .arg(i + 1));
    }
    return true;
}

// A requisite of the request's level the document of the kind has no place
// for (items, 1057 or a receipt's own 1060 in a correction, a
// registration's tag in a receipt): refused naming it, as what it is,
// before the reader would refuse the whole list for a requisite it lacks or
// the document would leave it out. A receipt's items are the reader's.
bool documentCarries(quint8 kind, const QVariantList& fiscprops, Validator& v)
{
    pellan::FiscalDocPropertyTemplateLoader loader;
    QSharedPointer<pellan::BaseCheck> probe;
    if (kind <= 6)
        probe.reset(new pellan::Check);
    else
        probe.reset(new pellan::CorrectionCheck);
    for (const QVariant& item : fiscprops) {
        const QVariantMap entry = item.toMap();
        quint16 tag = 0;
        if (!pellan::requestTag(entry.value(QStringLiteral("tag")), &tag))
            continue;
        // The correction document has no items: its amount and VAT rate are
        // the request's "sum" (or payment tags) and "tax".
        if (tag == 1059 && kind >= 7)
            return v.refuse(RequestValidator::CODE_FORMAT, tag,
                            QStringLiteral("a correction document carries no items: give its amount as \"sum\" or "
                                           "payment tags and its VAT rate as \"tax\" (one correction per rate)"));
        if (tag == 1059)
            continue;
        // The rate is an item's tag, and the correction carries no items:
        // its one item's rate is "tax" (a rate of its own would be lost).
        if (kind >= 7 && tag == 1199)
            return v.refuse(RequestValidator::CODE_FORMAT, tag,
                            QStringLiteral("a correction carries no items, so no item's VAT rate: its rate is "
                                           "\"tax\""));
        const pellan::PFiscalDocPropertyBase property = loader.forParsing(tag);
        if (!property || property->tag() != tag || !property->parseMap(entry))
            continue; // the reader names it
        if (!probe->setProperty(property))
            return v.refuse(RequestValidator::CODE_FORMAT, tag,
                            tag == 1057 ? QStringLiteral("a correction carries no agent kinds")
                                        : QStringLiteral("no request gives it: the %1 document does not carry it, or "
                                                         "the register writes it")
                                                  .arg(kind <= 6 ? QStringLiteral("receipt")
                                                                 : QStringLiteral("correction")));
    }
    return true;
}

// Agent and supplier data of the receipt itself go with agents' items: a
// receipt none of whose items names an agent kind (1222) carries none, as
// an item without one carries none.
bool agentDataCarried(const QVariantList& fiscprops, Validator& v)
{
    bool agentItem = false;
    qint64 value = 0;
    for (const QVariantMap& item : entriesOf(fiscprops, 1059)) {
        const QList<QVariantMap> flag = entriesOf(item.value(QStringLiteral("fiscprops")).toList(), 1222);
        agentItem = agentItem
                    || (!flag.isEmpty() && wholeNumber(flag.first().value(QStringLiteral("value")), value) && value != 0);
    }
    if (agentItem)
        return true;
    for (const quint16 tag : { quint16(1044), quint16(1073), quint16(1074), quint16(1075), quint16(1026), quint16(1005),
                               quint16(1016), quint16(1171) })
        if (!entriesOf(fiscprops, tag).isEmpty())
            return v.refuse(RequestValidator::CODE_FORMAT, tag,
                            QStringLiteral("agent and supplier data go with agents' items, and no item of the receipt "
                                           "names an agent kind (1222)"));
    return true;
}

// An item total (1043) of 0 given for an item that costs more: a total the
// till wrote, not one left out.
bool zeroTotalGiven(const QVariantMap& itemEntry)
{
    qint64 total = -1;
    const QList<QVariantMap> found = entriesOf(itemEntry.value(QStringLiteral("fiscprops")).toList(), 1043);
    return !found.isEmpty() && wholeNumber(found.first().value(QStringLiteral("value")), total) && total == 0;
}

} // namespace

bool RequestValidator::taxSystemsHold(qint64 bits)
{
    return bits >= 1 && bits <= 0x3F;
}

bool RequestValidator::checkRegistration(const QVariant& fiscprops, RequestRefusal& refusal)
{
    refusal = RequestRefusal();
    Validator v(refusal);
    v.setRegistration(true);
    const QString marked = markedRefusal(fiscprops);
    if (!marked.isEmpty())
        return v.refuse(CODE_FORMAT, 0, marked);
    if (fiscprops.isValid() && fiscprops.userType() != QMetaType::QVariantList)
        return v.refuse(CODE_FORMAT, 0, QStringLiteral("\"fiscprops\" must be a list"));
    if (!v.entries(fiscprops.toList(), 0, 0))
        return false;
    // Reasons stand together only as reasons of one re-registration.
    bool first = false, again = false;
    for (const QVariant& item : fiscprops.toList()) {
        const QVariantMap entry = item.toMap();
        quint16 tag = 0;
        qint64 reason = 0;
        if (pellan::requestTag(entry.value(QStringLiteral("tag")), &tag) && tag == 1101
            && wholeNumber(entry.value(QStringLiteral("value")), reason))
            (reason == 0 ? first : again) = true;
    }
    if (first && again)
        return v.refuse(CODE_FORMAT, 1101, QStringLiteral("reason 0 (a first registration) among re-registration reasons"));
    return true;
}

namespace {

// The requisites a registration or re-registration document carries from
// the request; the register writes the rest (its serial 1013 too, which a
// request may only repeat).
bool registrationTag(quint16 tag)
{
    switch (tag) {
    case 1001: case 1002: case 1009: case 1013: case 1017: case 1018: case 1021: case 1036: case 1037:
    case 1046: case 1048: case 1056: case 1057: case 1060: case 1062: case 1101: case 1108: case 1109:
    case 1110: case 1117: case 1126: case 1187: case 1193: case 1203: case 1205: case 1207: case 1209:
    case 1221:
        return true;
    default:
        return false;
    }
}

// A flag as the request spells it (the spelling passed the checks).
bool flagValue(const QVariant& value)
{
    if (value.userType() == QMetaType::QString)
        return value.toString() == QLatin1String("true") || value.toString() == QLatin1String("1");
    if (value.userType() == QMetaType::Bool)
        return value.toBool();
    qint64 v = 0;
    return pellan::requestWholeNumber(value, &v) && v == 1;
}

} // namespace

bool RequestValidator::checkRegistrationRecord(const QVariant& fiscprops, const pellan::RegData& before,
                                               const pellan::RegData& merged, bool reRegistration,
                                               RequestRefusal& refusal)
{
    refusal = RequestRefusal();
    const auto refuse = [&](TaskResult code, quint16 tag, const QString& rule) {
        refusal = RequestRefusal{ code, tag, rule };
        return false;
    };
    QMap<quint16, QVariant> given;
    QSet<qint64> reasons;
    for (const QVariant& item : fiscprops.toList()) {
        const QVariantMap entry = item.toMap();
        quint16 tag = 0;
        if (!pellan::requestTag(entry.value(QStringLiteral("tag")), &tag))
            continue;
        if (!registrationTag(tag))
            return refuse(CODE_FORMAT, tag,
                          QStringLiteral("a registration document does not carry it (only the registration's own "
                                         "requisites are written)"));
        const QVariant value = entry.value(QStringLiteral("value"));
        if (tag == 1101) {
            qint64 reason = 0;
            if (pellan::requestWholeNumber(value, &reason) && reasons.contains(reason))
                return refuse(CODE_FORMAT, tag,
                              QStringLiteral("re-registration reason %1 given twice: the document carries each reason "
                                             "once")
                                      .arg(reason));
            reasons.insert(reason);
        }
        given.insert(tag, value);
    }
    // The change flags are written on a re-registration, and only when
    // they name a change.
    if (given.contains(1205)) {
        qint64 changes = 0;
        if (!reRegistration)
            return refuse(CODE_FORMAT, 1205,
                          QStringLiteral("change flags go with a re-registration (1101), and this is a first "
                                         "registration"));
        if (pellan::requestWholeNumber(given.value(1205), &changes) && changes == 0)
            return refuse(CODE_FORMAT, 1205, QStringLiteral("change flags of 0 name no change: leave 1205 out"));
    }
    // The serial as a number where both are digits (leading zeros pad it).
    const auto sameSerial = [&](const QString& sent) {
        bool a = false, b = false;
        const qulonglong x = sent.toULongLong(&a), y = before.cashBoxSerial().trimmed().toULongLong(&b);
        return sent == before.cashBoxSerial().trimmed() || (a && b && x == y);
    };
    if (given.contains(1013) && !sameSerial(given.value(1013).toString().trimmed()))
        return refuse(165, 1013,
                      QStringLiteral("serial %1 is not the register's %2 (the register writes its own)")
                              .arg(spelling(given.value(1013)), before.cashBoxSerial().trimmed()));

    // The modes the register will have: as given, else (on a
    // re-registration) as registered, else off.
    const quint16 old = before.cashboxFlags() & pellan::RegData::FlagsNotSet ? 0 : before.cashboxFlags();
    const auto mode = [&](quint16 tag, quint16 bit) {
        if (given.contains(tag))
            return flagValue(given.value(tag));
        return reRegistration && (old & bit) != 0;
    };
    const bool offline = mode(1002, pellan::RegData::OfflineMode);
    const bool automat = mode(1001, pellan::RegData::AutomatMode);
    if (offline && mode(1056, pellan::RegData::UseEncryption))
        return refuse(CODE_FORMAT, 1056,
                      given.contains(1056)
                              ? QStringLiteral("encryption (1056 = 1) with autonomous mode (1002 = 1): an autonomous "
                                               "register sends no data to an operator")
                              : QStringLiteral("the register is registered with encryption (1056 = 1), which autonomous "
                                               "mode (1002 = 1) excludes: give 1056 = 0 with it"));
    if (offline) {
        if (given.contains(1017) && given.value(1017).toString().trimmed() != QLatin1String("000000000000"))
            return refuse(CODE_FORMAT, 1017,
                          QStringLiteral("an autonomous register (1002 = 1) has no operator: its operator INN is "
                                         "written as twelve zeros; leave 1017 out or give \"000000000000\""));
        if (given.contains(1046))
            return refuse(CODE_FORMAT, 1046,
                          QStringLiteral("an autonomous register (1002 = 1) has no operator, and its document carries "
                                         "no operator name"));
    }
    if (!automat && given.contains(1036))
        return refuse(CODE_FORMAT, 1036,
                      QStringLiteral("an automat number goes with automatic mode (1001 = 1), and the register is not "
                                     "in it"));
    if (automat)
        for (const quint16 tag : { quint16(1021), quint16(1203) })
            if (given.contains(tag))
                return refuse(CODE_FORMAT, tag,
                              QStringLiteral("a register in automatic mode (1001 = 1) is registered without a cashier: "
                                             "its document carries no 1021 or 1203"));

    // The record the document is made of names its user and, with an
    // operator, the operator, the tax service site and the sender's e-mail.
    const QString user = QStringLiteral("the user (1048, 1018), the registration number (1037), the settlement "
                                        "address (1009) and place (1187)");
    const QString ofd = QStringLiteral("with an operator (1002 = 0) also the operator's INN (1017) and name (1046), "
                                       "the tax service site (1060) and the sender's e-mail (1117)");
    struct Needed
    {
        quint16 tag;
        QString value;
        bool withOperator;
    };
    const Needed needed[] = {
        { 1048, merged.userName(), false },   { 1018, merged.userInn(), false },   { 1037, merged.regNumeber(), false },
        { 1009, merged.paymentAddress(), false }, { 1187, merged.paymentPlace(), false },
        { 1017, merged.ofdInn(), true },      { 1046, merged.ofdName(), true },    { 1060, merged.fnsSite(), true },
        { 1117, merged.userEMail(), true },
    };
    for (const Needed& need : needed)
        if ((!need.withOperator || !offline) && need.value.trimmed().isEmpty())
            return refuse(CODE_MISSING, need.tag,
                          QStringLiteral("%1 a registration names %2, %3")
                                  .arg(given.contains(need.tag) ? QStringLiteral("empty:") : QStringLiteral("missing:"),
                                       user, ofd));
    // A text given empty would not be written (an autonomous register's
    // site and e-mail, an automat's number).
    for (const quint16 tag : { quint16(1060), quint16(1117), quint16(1036) })
        if (given.contains(tag) && given.value(tag).toString().trimmed().isEmpty())
            return refuse(CODE_FORMAT, tag,
                          QStringLiteral("an empty text (%1) is no value: leave the tag out or give its text")
                                  .arg(spelling(given.value(tag))));
    // Every receipt of a register in automatic mode carries an automat
    // number, the registration's when the receipt names none: without one
    // the register could make no receipt at all.
    if (automat && merged.boxId().trimmed().isEmpty())
        return refuse(CODE_MISSING, 1036,
                      QStringLiteral("missing: a register in automatic mode (1001 = 1) is registered with its "
                                     "automat number, which its receipts carry"));
    return true;
}

bool RequestValidator::checkReceiptRegistration(quint8 kind, const QVariantList& fiscprops,
                                                const pellan::RegData& reg, RequestRefusal& refusal)
{
    refusal = RequestRefusal();
    const auto given = [&](quint16 tag, QString& value) {
        const QList<QVariantMap> found = entriesOf(fiscprops, tag);
        if (found.isEmpty())
            return false;
        value = found.first().value(QStringLiteral("value")).toString();
        return true;
    };
    QString value;
    const struct
    {
        quint16 tag;
        QString registered;
        const char* what;
    } registered[] = {
        { 1048, reg.userName(), "the user's name" },
        { 1060, reg.fnsSite(), "the tax service site" },
        { 1117, reg.userEMail(), "the sender's e-mail" },
    };
    for (const auto& r : registered)
        if (given(r.tag, value) && value != r.registered) {
            refusal = RequestRefusal{ CODE_FORMAT, r.tag,
                                      QStringLiteral("%1 is the registration's, %2, not %3: leave %4 out, or "
                                                     "re-register the register to change it")
                                              .arg(QLatin1String(r.what), spelling(r.registered), spelling(value))
                                              .arg(r.tag) };
            return false;
        }
    if (kind <= 6 && given(1117, value) && entriesOf(fiscprops, 1008).isEmpty()) {
        refusal = RequestRefusal{ CODE_FORMAT, 1117,
                                  QStringLiteral("the sender's e-mail goes with an electronic receipt, and the receipt "
                                                 "names no buyer's phone or e-mail (1008)") };
        return false;
    }
    // A register in automatic mode makes its receipts without a cashier
    // (a correction names one).
    if (kind <= 6 && (reg.cashboxFlags() & pellan::RegData::AutomatMode))
        for (const quint16 tag : { quint16(1021), quint16(1203) })
            if (given(tag, value)) {
                refusal = RequestRefusal{ CODE_FORMAT, tag,
                                          QStringLiteral("a register in automatic mode (1001) makes its receipts "
                                                         "without a cashier: leave 1021 and 1203 out") };
                return false;
            }
    if (given(1036, value) && !(reg.cashboxFlags() & pellan::RegData::AutomatMode)) {
        refusal = RequestRefusal{ CODE_FORMAT, 1036,
                                  QStringLiteral("an automat number goes with a register in automatic mode (1001), and "
                                                 "this register is not registered so") };
        return false;
    }
    return true;
}

bool RequestValidator::checkRegistration(const FiscTask& task, RequestRefusal& refusal)
{
    const QVariant fiscprops = task.data().value(QStringLiteral("fiscprops"));
    if (!checkRegistration(fiscprops, refusal))
        return false;
    // The document names the cashier the registration is made under; a
    // list naming another would be made with a cashier it did not ask for.
    const Cashier cashier = task.cashier();
    const QString inn = cashier.inn().trimmed().isEmpty() ? QString::fromLatin1(Cashier::NO_INN) : cashier.inn().trimmed();
    for (const QVariant& item : fiscprops.toList()) {
        const QVariantMap entry = item.toMap();
        quint16 tag = 0;
        if (!pellan::requestTag(entry.value(QStringLiteral("tag")), &tag) || (tag != 1021 && tag != 1203))
            continue;
        // The name is compared as written, blanks too: the document carries
        // the cashier's name, and a name it would not carry as sent is
        // refused rather than written otherwise.
        QString sent = entry.value(QStringLiteral("value")).toString();
        if (tag == 1203)
            sent = sent.trimmed();
        if (tag == 1203 && sent.isEmpty())
            sent = QString::fromLatin1(Cashier::NO_INN);
        const QString own = tag == 1021 ? cashier.name() : inn;
        if (sent != own) {
            refusal = RequestRefusal{ CODE_FORMAT, tag,
                                      QStringLiteral("a registration is made under the cashier who sends it (%1, INN %2); "
                                                     "leave 1021 and 1203 out or name that cashier as written, "
                                                     "without blanks around the name")
                                              .arg(spelling(cashier.name()), inn) };
            return false;
        }
    }
    return true;
}

void RequestValidator::markRefused(QVariantMap& request, const QString& rule)
{
    QVariantMap document = request.value(QStringLiteral("document")).toMap();
    QVariantMap data = document.value(QStringLiteral("data")).toMap();
    const QVariant fiscprops = data.value(QStringLiteral("fiscprops"));
    if (!markedRefusal(fiscprops).isEmpty())
        return;
    QVariantList list = fiscprops.userType() == QMetaType::QVariantList ? fiscprops.toList() : QVariantList();
    list.prepend(QVariantMap{ { QLatin1String(REFUSED_KEY), rule } });
    data.insert(QStringLiteral("fiscprops"), list);
    document.insert(QStringLiteral("data"), data);
    request.insert(QStringLiteral("document"), document);
}

QString RequestValidator::spelling(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QStringLiteral("null");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::QString:
        return QLatin1Char('"') + value.toString().left(32) + QLatin1Char('"');
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return QStringLiteral("an object");
    case QMetaType::QVariantList:
        return QStringLiteral("a list");
    default:
        return value.toString();
    }
}

QString RequestValidator::markedRefusal(const QVariant& fiscprops)
{
    if (fiscprops.userType() != QMetaType::QVariantList)
        return QString();
    const QVariantList list = fiscprops.toList();
    if (list.isEmpty() || list.first().userType() != QMetaType::QVariantMap)
        return QString();
    const QVariantMap first = list.first().toMap();
    const auto rule = first.constFind(QLatin1String(REFUSED_KEY));
    return rule == first.constEnd() ? QString() : rule->toString();
}

bool RequestValidator::check(quint8 kind, const QVariantList& fiscprops, qint64 shortcutSum, quint64 tax,
                             RequestRefusal& refusal, QSharedPointer<pellan::BaseCheck>& receipt)
{
    refusal = RequestRefusal();
    receipt.reset();
    Validator v(refusal);
    const QString marked = markedRefusal(fiscprops);
    if (!marked.isEmpty())
        return v.refuse(CODE_FORMAT, 0, marked);
    if (!pellan::VALID_CHECK_TYPES.contains(pellan::CheckType(kind)))
        return v.refuse(CODE_KIND, 0, QStringLiteral("receipt kind %1 is not served").arg(kind));
    if (!v.entries(fiscprops, 0, 0))
        return false;
    if (kind >= 7 && !correctionBasisHolds(fiscprops, v))
        return false;

    // The receipt as the executor will read it.
    QSharedPointer<pellan::BaseCheck> check;
    if (kind <= 6)
        check.reset(new pellan::Check);
    else
        check.reset(new pellan::CorrectionCheck);
    if (!documentCarries(kind, fiscprops, v))
        return false;
    QString error;
    if (!check->parseProperties(fiscprops, error))
        return v.refuse(CODE_MISSING, 0, error.isEmpty() ? QStringLiteral("a requisite without its tag") : error);

    if (!requisitesCarried(kind, fiscprops, v) || !agentDataCarried(fiscprops, v))
        return false;

    const QList<pellan::CheckOperation> items = check->operations();
    const QList<QVariantMap> itemEntries = entriesOf(fiscprops, 1059);
    // A receipt settles for items; only a correction may come without them
    // (the server makes its one item).
    if (kind <= 6 && items.isEmpty())
        return v.refuse(CODE_MISSING, 1059, QStringLiteral("a receipt without items"));
    qint64 total = 0;
    for (int i = 0; i < items.size(); ++i) {
        const pellan::CheckOperation& item = items.at(i);
        const QString which = QStringLiteral("item %1: ").arg(i + 1);
        if (item.taxNumber() < 1 || item.taxNumber() > 6)
            return v.refuse(CODE_MISSING, 1199, which + QStringLiteral("no VAT rate"));
        if (item.itemName().isEmpty() && item.method() != pellan::MethodAdvance)
            return v.refuse(CODE_NAME, 1030, which + QStringLiteral("no name"));
        // A name of nothing but blanks is no name either, an advance's too:
        // an advance may leave its name out, not send an empty one.
        if (!item.itemName().isEmpty() && item.itemName().trimmed().isEmpty())
            return v.refuse(CODE_NAME, 1030,
                            which + QStringLiteral("a name of nothing but blanks (%1) is no name")
                                            .arg(spelling(item.itemName())));
        const brass::FixNumber q = item.quantity();
        if (q.value() <= 0 || q.realMultiplier() == 0)
            return v.refuse(CODE_QUANTITY, 1023, which + QStringLiteral("quantity must be above 0"));
        const long double exact = static_cast<long double>(item.price().value()) * q.value() / q.realMultiplier();
        if (exact > static_cast<long double>(MAX_AMOUNT))
            return v.refuse(CODE_AMOUNT, 1043, which + QStringLiteral("price times quantity beyond %1 kopecks").arg(MAX_AMOUNT));
        if (!item.totalIsValid())
            return v.refuse(CODE_AMOUNT, 1043, which + QStringLiteral("total disagrees with price times quantity"));
        const brass::FixNumber itemTotal = item.total();
        // A total of 0 given stays unread (total() is then price times
        // quantity): it is refused unless that is 0 too.
        if (i < itemEntries.size() && zeroTotalGiven(itemEntries.at(i)) && itemTotal.value() > 0)
            return v.refuse(CODE_AMOUNT, 1043,
                            which + QStringLiteral("total 0 given for price times quantity of %1 kopecks")
                                            .arg(itemTotal.value()));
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
    // A payment given is a payment, a zero one too: only a receipt that
    // names no payment at all is paid in full by the closing payment.
    bool paymentGiven = false;
    for (const quint16 tag : { quint16(1031), quint16(1081), quint16(1215), quint16(1216), quint16(1217) })
        paymentGiven = paymentGiven || !entriesOf(fiscprops, tag).isEmpty();
    if (paymentGiven && !items.isEmpty() && paid < total)
        return v.refuse(CODE_UNPAID, 0,
                        QStringLiteral("the payments leave %1 of the receipt total %2 unpaid")
                                .arg(brass::FixNumber(100, total - paid).toString(),
                                     brass::FixNumber(100, total).toString()));
    if (kind >= 7 && items.isEmpty()) {
        // The executor makes one item of the whole amount at the rate "tax".
        if (tax < 1 || tax > 6)
            return v.refuse(CODE_FORMAT, 1199, QStringLiteral("\"tax\" must be a VAT rate from 1 to 6"));
        // A VAT sum the correction gives (1102-1107) is written as given
        // when it is the one its document carries, that of its amount at
        // "tax"; another would be replaced, and is refused naming it.
        QSharedPointer<pellan::BaseCheck> made = check->clone();
        pellan::CheckOperation item;
        item.setQuantity(brass::FixNumber(1000, qint64(1000)));
        item.setPrice(brass::FixNumber(100, paid));
        item.setTaxNumber(quint8(tax));
        made->addOperation(item);
        for (const QVariant& e : fiscprops) {
            const QVariantMap entry = e.toMap();
            quint16 tag = 0;
            qint64 given = 0;
            if (!pellan::requestTag(entry.value(QStringLiteral("tag")), &tag) || tag < 1102 || tag > 1107)
                continue;
            const brass::FixNumber vat = made->taxSum(static_cast<pellan::PropertyTag>(tag));
            const bool written = vat.value() != 0 || made->taxesTags().contains(static_cast<pellan::PropertyTag>(tag));
            const qint64 carried = pellan::money::kopecks(vat);
            if (!written || !wholeNumber(entry.value(QStringLiteral("value")), given) || given != carried)
                return v.refuse(CODE_FORMAT, tag,
                                written ? QStringLiteral("the correction's VAT sum at \"tax\" %1 is %2 kopecks, not %3")
                                                  .arg(tax)
                                                  .arg(carried)
                                                  .arg(spelling(entry.value(QStringLiteral("value"))))
                                        : QStringLiteral("a VAT sum of another rate than the correction's \"tax\" %1")
                                                  .arg(tax));
        }
    }
    receipt = check;
    return true;
}
