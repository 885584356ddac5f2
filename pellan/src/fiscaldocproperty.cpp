/*
 * Holds the value of one scalar fiscal requisite and converts it between a binary record, text,
 * variant maps and print text. m_propertyType steers most conversions, with m_size and m_tag
 * refining them, so these must be set before a value is parsed, read from text or written. Binary
 * output runs from serialize through encodeValue to a length and the bytes; parse takes the same
 * layout back, and both leave the tag itself to the caller. Print text starts in formatString,
 * which handles special tags and otherwise falls back to defaultRule, and preparePrintString then
 * wraps it. m_value is a QVariant whose actual type matters, because both map exports switch on
 * it.
 */
#include "fiscaldocproperty.h"

#include "bytetext_p.h"
#include "numbers/fixnumber.h"

#include <QDateTime>
#include <QSet>
#include <QtDebug>
#include <QtEndian>

#include <limits>

namespace pellan {

namespace {

const QString CAPTIONS_JOINER = QStringLiteral("-----------");
// The length field of a record is a quint16, so 65535 bytes is the most it can announce.
constexpr int MAX_RECORD_LENGTH = 0xFFFF;

// Refuses an oversized value before anything is written, so the stream gets no partial record in
// that case. The length goes out in the byte order of the stream.
bool writeLengthAndValue(QDataStream &out, const QByteArray &bytes)
{
    if (bytes.size() > MAX_RECORD_LENGTH)
        return false;
    out << static_cast<quint16>(bytes.size());
    // writeRawData adds no length prefix of its own, whereas streaming the QByteArray with <<
    // would put a second, 32-bit length into the record.
    if (!bytes.isEmpty())
        out.writeRawData(bytes.constData(), bytes.size());
    return out.status() == QDataStream::Ok;
}

// Drops zero bytes from the most significant end of an 8-byte integer; at
// least one byte stays.
QByteArray shortenVln(QByteArray bytes, QDataStream::ByteOrder order)
{
    // For 300 in little-endian order, 2C 01 00 00 00 00 00 00 becomes 2C 01. Zero keeps a single
    // 00, which satisfies the minimum length that lengthFits demands.
    while (bytes.size() > 1) {
        if (order == QDataStream::LittleEndian && bytes.endsWith('\0'))
            bytes.chop(1);
        else if (order == QDataStream::BigEndian && bytes.startsWith('\0'))
            bytes.remove(0, 1);
        else
            break;
    }
    return bytes;
}

QByteArray int64Bytes(quint64 v, QDataStream::ByteOrder order)
{
    QByteArray bytes(8, '\0');
    if (order == QDataStream::LittleEndian)
        qToLittleEndian<quint64>(v, bytes.data());
    else
        qToBigEndian<quint64>(v, bytes.data());
    return bytes;
}

// Reverses shortenVln by putting the zero bytes back on the most significant end. The array must
// hold at most 8 bytes, which lengthFits ensures for parse. Negative numbers survive the round
// trip because their top byte is not zero, so shortenVln leaves all 8 bytes in place.
quint64 readExtended(QByteArray bytes, QDataStream::ByteOrder order)
{
    if (order == QDataStream::LittleEndian) {
        bytes.append(QByteArray(8 - bytes.size(), '\0'));
        return qFromLittleEndian<quint64>(bytes.constData());
    }
    bytes.prepend(QByteArray(8 - bytes.size(), '\0'));
    return qFromBigEndian<quint64>(bytes.constData());
}

brass::FixNumber fixFromMap(const QVariant &value)
{
    brass::FixNumber n;
    n.setMap(value.toMap());
    return n;
}

// A decimal number of digits with at most one point between digits, read
// exactly in `decimals` places (no rounding through a binary fraction): the
// map form of the number into `out`. False for any other text, for more
// decimals than `decimals`, and for a number beyond 64 bits.
bool exactDecimal(const QString &text, int decimals, QVariant &out)
{
    // With two decimals, "12.5" splits into "12" and "5", is padded to "1250" and gives the value
    // 1250 at scale 2. A second point lands in the fraction and fails the digit check, as does a
    // sign.
    const int point = text.indexOf(QLatin1Char('.'));
    const QString whole = point < 0 ? text : text.left(point);
    const QString fraction = point < 0 ? QString() : text.mid(point + 1);
    if (whole.isEmpty() || (point >= 0 && fraction.isEmpty()) || fraction.size() > decimals)
        return false;
    for (const QString &digits : {whole, fraction})
        for (const QChar c : digits)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
    bool ok = false;
    // The padding count cannot be negative, since longer fractions were refused above. toLongLong
    // clears ok when the digits overflow 64 bits.
    const qint64 value = (whole + fraction + QString(decimals - fraction.size(), QLatin1Char('0'))).toLongLong(&ok);
    if (!ok)
        return false;
    brass::FixNumber number;
    number.setDecimal(decimals);
    number.setValue(value);
    out = number.toMap();
    return true;
}

// Fiscal sign (tag 1077) from its 12-character hexadecimal form: bytes 2 to 5
// of the 6 decoded bytes, big-endian.
quint32 fiscalSignNumber(const QByteArray &hex)
{
    // fromHex skips characters that are not hexadecimal, so 12 characters can still decode to
    // fewer than 6 bytes; the result is then 0. For "010200000FFF" the bytes used are 00 00 0F FF,
    // giving 4095.
    const QByteArray raw = QByteArray::fromHex(hex);
    if (raw.size() < 6)
        return 0;
    return qFromBigEndian<quint32>(raw.constData() + 2);
}

// Values of tag 1212, taken modulo 14, for which formatString produces text; the others print
// nothing.
const QSet<int> &printedItemTypes()
{
    static const QSet<int> set { 11 };
    return set;
}

} // namespace

FiscalDocProperty::FiscalDocProperty() = default;

FiscalDocProperty::~FiscalDocProperty() = default;

QVariant FiscalDocProperty::value() const
{
    return m_value;
}

void FiscalDocProperty::setValue(const QVariant &value)
{
    m_value = value;
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocProperty::clone() const
{
    QSharedPointer<FiscalDocPropertyBase> copy = QSharedPointer<FiscalDocProperty>::create();
    copyTo(copy);
    copy->setValue(m_value);
    return copy;
}

// Keeps small numbers as int and turns the rest into decimal text. The limit itself is already
// text: 2147483646 stays an int, 2147483647 becomes a string, so readers of the maps must accept
// both kinds.
QVariant FiscalDocProperty::intToVariant(uint v) const
{
    if (v >= 2147483647u)
        return QString::number(v);
    return QVariant(static_cast<int>(v));
}

QVariant FiscalDocProperty::intToVariant(qulonglong v) const
{
    if (v >= 2147483647ull)
        return QString::number(v);
    return QVariant(static_cast<int>(v));
}

// The signed form has a lower limit too: -2147483647 and anything below it become text.
QVariant FiscalDocProperty::intToVariant(qlonglong v) const
{
    if (v >= 2147483647ll || v <= -2147483647ll)
        return QString::number(v);
    return QVariant(static_cast<int>(v));
}

// ---------------------------------------------------------------- binary form

QByteArray FiscalDocProperty::fitFixedSize(QByteArray bytes) const
{
    // Properties without a fixed size pass through unchanged, whatever their length; m_size is not
    // enforced for them here.
    if (!m_fixedSize)
        return bytes;
    if (bytes.size() > m_size) {
        bytes.truncate(m_size);
        return bytes;
    }
    if (bytes.size() < m_size) {
        // The padding joins bytes that are already encoded, so the align symbol has to be
        // converted to CP866 as well. A space stands in when the conversion yields nothing.
        const QByteArray symbol = encodeCp866(QString(m_alignSymbol));
        const char pad = symbol.isEmpty() ? ' ' : symbol.at(0);
        const QByteArray padding(m_size - bytes.size(), pad);
        // Right alignment pads in front and left alignment pads behind: "AB" in a size of 5 gets
        // three pad bytes before or after it. With any other alignment the value stays short.
        if (m_stringAlingment == AlignRight)
            bytes.prepend(padding);
        else if (m_stringAlingment == AlignLeft)
            bytes.append(padding);
    }
    return bytes;
}

namespace {

// Writes the integer over the start of `bytes` in the given byte order, as a
// QDataStream on the array would (without the cost of making one per value).
template <typename T>
void putInteger(QByteArray &bytes, T value, QDataStream::ByteOrder order)
{
    uchar raw[sizeof(T)];
    if (order == QDataStream::LittleEndian)
        qToLittleEndian<T>(value, raw);
    else
        qToBigEndian<T>(value, raw);
    // The array grows when needed but is not shrunk, so a longer one would keep its tail.
    // serialize passes an empty array, which makes the result exactly as wide as T.
    if (bytes.size() < int(sizeof(T)))
        bytes.resize(int(sizeof(T)));
    memcpy(bytes.data(), raw, sizeof(T));
}

} // namespace

// Produces the value bytes alone, without tag or length. False means that the type has no scalar
// encoding or that the value does not fit it; serialize then writes nothing.
bool FiscalDocProperty::encodeValue(QByteArray &bytes, QDataStream::ByteOrder order) const
{
    switch (m_propertyType) {
    case String:
        bytes = fitFixedSize(encodeCp866(m_value.toString()));
        return true;
    case Bytes:
        // A one-byte value is held as a number, while longer ones are held as hexadecimal text.
        // m_size counts decoded bytes, so fitFixedSize must run after fromHex.
        if (m_size == 1)
            putInteger<quint8>(bytes, static_cast<quint8>(m_value.toUInt() & 0xFF), order);
        else
            bytes = fitFixedSize(QByteArray::fromHex(m_value.toByteArray()));
        return true;
    case UnixTime: {
        // The seconds stand for the register's wall-clock time: the date and
        // time fields are relabelled as UTC before counting.
        QDateTime dt = m_value.toDateTime();
        if (!dt.isValid())
            return false;
        // Changing the time spec keeps the clock fields: 12:00 at +03:00 is counted as 12:00 UTC.
        // Converting with toUTC instead would shift the stored time by three hours.
        dt.setTimeSpec(Qt::UTC);
        const qint64 secs = dt.toSecsSinceEpoch();
        // The field is an unsigned 32-bit count, so times before 1970 or past its upper limit are
        // refused instead of wrapping round.
        if (secs < 0 || secs > static_cast<qint64>(std::numeric_limits<quint32>::max()))
            return false;
        putInteger<quint32>(bytes, static_cast<quint32>(secs), order);
        return true;
    }
    case Vln:
        bytes = shortenVln(int64Bytes(m_value.toULongLong(), order), order);
        return true;
    case Fvln: {
        const brass::FixNumber number = fixFromMap(m_value);
        const int decimals = number.decimals();
        if (decimals < 0 || decimals > 0xFF)
            return false;
        // An amount of 12.50 with two decimals has the value 1250, written in little-endian order
        // as 02 E2 04. The decimals byte must be added after shortening; in big-endian order a
        // leading zero count would otherwise be stripped as padding.
        bytes = shortenVln(int64Bytes(static_cast<quint64>(number.value()), order), order);
        bytes.prepend(static_cast<char>(decimals));
        return true;
    }
    case UInt32:
        putInteger<quint32>(bytes, static_cast<quint32>(m_value.toUInt()), order);
        return true;
    case ByteFlags: {
        // The width comes from m_size, and bits above that width are dropped by the casts.
        const quint64 v = m_value.toULongLong();
        switch (m_size) {
        case 1: putInteger<quint8>(bytes, static_cast<quint8>(v), order); break;
        case 2: putInteger<quint16>(bytes, static_cast<quint16>(v), order); break;
        case 4: putInteger<quint32>(bytes, static_cast<quint32>(v), order); break;
        case 8: putInteger<quint64>(bytes, static_cast<quint64>(v), order); break;
        default: return false; // no integer of that width
        }
        return true;
    }
    case UInt16:
        putInteger<quint16>(bytes, static_cast<quint16>(m_value.toUInt() & 0xFFFF), order);
        return true;
    case Bool:
        putInteger<quint8>(bytes, static_cast<quint8>(m_value.toBool() ? 1 : 0), order);
        return true;
    default:
        return false;
    }
}

// Writes length and value in the byte order of `out`. Any false result leaves the record unusable,
// so the caller has to check it, particularly if it has already written the tag.
bool FiscalDocProperty::serialize(QDataStream &out) const
{
    if (m_propertyType == QrCode)
        return true; // the placeholder carries no record of its own
    QByteArray bytes;
    if (!encodeValue(bytes, out.byteOrder())) {
        // NoType and Stlv have no scalar encoding by nature, so they fail without a warning; other
        // failures point to a bad value and are logged.
        if (m_propertyType != NoType && m_propertyType != Stlv)
            qWarning().noquote() << "Tag" << m_tag << "cannot be written from the value" << m_value.toString();
        return false;
    }
    if (!writeLengthAndValue(out, bytes)) {
        qWarning().noquote() << "Tag" << m_tag << "value of" << bytes.size() << "bytes exceeds a record";
        return false;
    }
    return true;
}

namespace {

// Value lengths a record of the type may carry; the codec refuses others.
bool lengthFits(PropertyType type, quint16 length)
{
    // Fvln needs one byte for the decimals plus 1 to 8 for the number, hence 2 to 9. parse depends
    // on these limits before it takes the first byte or pads to 8 bytes. String and Bytes pass
    // here because parse compares them with m_size itself.
    switch (type) {
    case UnixTime:
    case UInt32: return length == 4;
    case UInt16: return length == 2;
    case Bool: return length == 1;
    case Vln: return length >= 1 && length <= 8;
    case Fvln: return length >= 2 && length <= 9;
    case ByteFlags: return length == 1 || length == 2 || length == 4 || length == 8;
    default: return true;
    }
}

} // namespace

// Expects the stream to stand just after the tag. The old value is cleared first, so most failures
// leave a null value; text or bytes over their limit are the exception. `utcOffset` is in seconds
// and affects UnixTime alone.
bool FiscalDocProperty::parse(QDataStream &in, qint64 utcOffset)
{
    m_value = QVariant();
    quint16 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok)
        return false;
    // The whole value is taken from the stream first, so that a record of
    // unexpected length never desynchronises the records after it.
    QByteArray data(length, '\0');
    // The status is set by hand because readRawData does not do it. A caller can thus tell a
    // truncated stream from a refused value, after which the status is still Ok and the stream
    // stands at the next record.
    if (length > 0 && in.readRawData(data.data(), length) != length) {
        in.setStatus(QDataStream::ReadPastEnd);
        qWarning().noquote() << "Tag" << m_tag << "record is cut short:" << length << "bytes announced";
        return false;
    }
    if (!lengthFits(m_propertyType, length)) {
        qWarning().noquote() << "Tag" << m_tag << "record of type" << int(m_propertyType)
                             << "has an unexpected length" << length;
        return false;
    }
    QDataStream value(data);
    // A new QDataStream is big-endian by default, so without this line little-endian records would
    // be read with their bytes swapped.
    value.setByteOrder(in.byteOrder());

    switch (m_propertyType) {
    case String:
    case Bytes:
        if (m_propertyType == Bytes && m_size == 1 && length == 1) {
            m_value = static_cast<uint>(static_cast<uchar>(data.at(0)));
            return true;
        }
        // The value is kept even when it is longer than the template allows.
        m_value = m_propertyType == String ? QVariant(decodeCp866(data)) : QVariant(data.toHex());
        // Compares the raw byte count, not the doubled length of the hexadecimal text. The result
        // is false although m_value is filled, so a caller may still show the value.
        if (length > m_size) {
            qWarning().noquote() << "Tag" << m_tag << "value of" << length << "bytes exceeds its limit of"
                                 << m_size;
            return false;
        }
        return true;
    case UnixTime: {
        quint32 secs = 0;
        value >> secs;
        // The seconds encode a wall-clock time, so they are expanded as UTC and then only
        // relabelled with the offset. For 43200 seconds and an offset of 10800 this gives 12:00 at
        // +03:00, not 15:00; encodeValue does the reverse.
        QDateTime dt = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
        dt.setOffsetFromUtc(static_cast<int>(utcOffset));
        m_value = dt;
        return true;
    }
    case Vln:
        m_value = static_cast<qulonglong>(readExtended(data, in.byteOrder()));
        return true;
    case Fvln: {
        const int decimals = static_cast<uchar>(data.at(0));
        if (decimals > 9) { // beyond what a 32-bit multiplier can scale
            qWarning().noquote() << "Tag" << m_tag << "amount with" << decimals << "decimals";
            return false;
        }
        brass::FixNumber number;
        number.setDecimal(decimals);
        // The first byte was the decimals count, so the number starts at the second. The cast to
        // qint64 restores the sign of an amount stored in all 8 bytes.
        number.setValue(static_cast<qint64>(readExtended(data.mid(1), in.byteOrder())));
        m_value = number.toMap();
        return true;
    }
    case UInt32: {
        quint32 v = 0;
        value >> v;
        m_value = static_cast<uint>(v);
        return true;
    }
    // The width follows the record, not m_size. One and two bytes give an int, four a uint and
    // eight a qulonglong, which decides the branch taken later in the map exports.
    case ByteFlags:
        switch (length) {
        case 1: { quint8 v = 0; value >> v; m_value = static_cast<int>(v); return true; }
        case 2: { quint16 v = 0; value >> v; m_value = static_cast<int>(v); return true; }
        case 4: { quint32 v = 0; value >> v; m_value = static_cast<uint>(v); return true; }
        case 8: { quint64 v = 0; value >> v; m_value = static_cast<qulonglong>(v); return true; }
        default: return false;
        }
    case UInt16: {
        quint16 v = 0;
        value >> v;
        m_value = static_cast<int>(v);
        return true;
    }
    // Any bytes of the record have been consumed by now and are dropped; the value stays null and
    // the parse counts as successful.
    case QrCode:
        qDebug() << "QRCODE";
        return true;
    case Bool:
        m_value = data.at(0) != 0;
        return true;
    default:
        qWarning().noquote() << "Tag" << m_tag << "record of" << length << "bytes has no value encoding (type"
                             << int(m_propertyType) << ")";
        return false;
    }
}

// ------------------------------------------------------------------ map forms

void FiscalDocProperty::setValueFromString(const QString &text)
{
    // Text that is not a number gives 0 for the integer types, because the Qt conversions return 0
    // on failure and their ok flag is not asked for here.
    switch (m_propertyType) {
    case String:
        m_value = text;
        break;
    case Bytes:
        if (m_size == 1) {
            m_value = static_cast<uint>(text.toUInt() & 0xFF);
        } else {
            // Longer byte values stay as text, without a check that it is hexadecimal, and are cut
            // at the first zero character.
            const QByteArray latin = text.toLatin1();
            const int zero = latin.indexOf('\0');
            m_value = QString::fromLatin1(zero < 0 ? latin : latin.left(zero));
        }
        break;
    case UnixTime:
        // This is the date form that toBeutyMap writes. Other text gives an invalid QDateTime,
        // which encodeValue later refuses.
        m_value = QDateTime::fromString(text, Qt::RFC2822Date);
        break;
    case Vln:
        m_value = static_cast<qulonglong>(text.toULongLong());
        break;
    case Fvln: {
        QString s = text.trimmed();
        s.replace(QLatin1Char(','), QLatin1Char('.'));
        const int point = s.lastIndexOf(QLatin1Char('.'));
        // The number of decimals follows the text: "12,5" becomes 125 at scale 1. Without a point
        // three decimals are assumed, so "7" becomes 7000 at scale 3.
        int decimals = point < 0 ? 3 : s.size() - point - 1;
        decimals = qMin(decimals, 9); // a 32-bit multiplier holds at most 10^9
        // The exact path covers plain unsigned numbers. Signed text, or text with more than 9
        // decimals, goes on to the parser of FixNumber below.
        if (exactDecimal(s, decimals, m_value))
            break;
        brass::FixNumber number(1000);
        number.setDecimal(decimals);
        number.setString(s);
        m_value = number.toMap();
        break;
    }
    case UInt32:
        m_value = static_cast<uint>(text.toUInt());
        break;
    case ByteFlags:
        switch (m_size) {
        case 8: m_value = static_cast<qulonglong>(text.toULongLong()); break;
        case 4: m_value = static_cast<uint>(text.toUInt()); break;
        case 2: m_value = static_cast<int>(text.toUInt() & 0xFFFF); break;
        case 1: m_value = static_cast<int>(text.toUInt() & 0xFF); break;
        // With an unsupported width the previous value is left as it was.
        default: break;
        }
        break;
    case UInt16:
        m_value = static_cast<int>(text.toUInt() & 0xFFFF);
        break;
    case QrCode:
        qDebug() << "QRCODE";
        break;
    case Bool: {
        bool ok = false;
        const qlonglong n = text.toLongLong(&ok);
        // A number counts by its low byte alone, so "2" is true but "256" is false. Text that is
        // no number is true just for "true" in any letter case.
        m_value = ok ? (n & 0xFF) != 0 : text.toLower() == QLatin1String("true");
        break;
    }
    default:
        break;
    }
}

// Takes the variant as it is, except that text for dates and amounts is converted, since
// encodeValue needs a QDateTime or the map form of a number there. Without a "value" key the old
// value stays and the result is false; true does not mean that the text was readable.
bool FiscalDocProperty::parseMap(const QVariantMap &map)
{
    const auto it = map.constFind(QStringLiteral("value"));
    if (it == map.constEnd())
        return false;
    m_value = it.value();
    if ((m_propertyType == UnixTime || m_propertyType == Fvln)
            && it.value().userType() == QMetaType::QString) {
        m_value = QVariant();
        setValueFromString(it.value().toString());
    }
    return true;
}

QPair<QString, QVariant> FiscalDocProperty::toTaggedMap() const
{
    const QString key = QStringLiteral("t%1").arg(m_tag);
    // Amounts must be handled before the switch: their variant is a map and would otherwise be
    // exported in that internal form.
    if (m_propertyType == Fvln)
        return qMakePair(key, QVariant(fixFromMap(m_value).toString(QLatin1Char('.'), QChar())));
    if (m_propertyType == Bytes && m_size > 1)
        return qMakePair(key, QVariant(latin1UpToZero(m_value.toByteArray())));

    QVariant tagged;
    // The switch looks at the type of the variant, not at m_propertyType, because setValue and
    // parseMap can store any type.
    switch (static_cast<int>(m_value.userType())) {
    case QMetaType::Int: tagged = m_value.toInt(); break;
    case QMetaType::UInt: tagged = intToVariant(m_value.toUInt()); break;
    case QMetaType::LongLong: tagged = intToVariant(m_value.toLongLong()); break;
    case QMetaType::ULongLong: tagged = intToVariant(m_value.toULongLong()); break;
    case QMetaType::QString: tagged = m_value.toString().trimmed(); break;
    case QMetaType::QByteArray: tagged = latin1UpToZero(m_value.toByteArray()); break;
    case QMetaType::QDate: tagged = m_value.toDate().toString(Qt::ISODate); break;
    case QMetaType::QTime: tagged = m_value.toTime().toString(Qt::ISODate); break;
    case QMetaType::QDateTime: {
        const QDateTime dt = m_value.toDateTime();
        // An invalid date leaves `tagged` null, so the key is still present in the result but has
        // no value.
        if (dt.isValid() && !dt.isNull())
            tagged = dt.toString(Qt::ISODate);
        break;
    }
    default: tagged = m_value; break;
    }
    return qMakePair(key, tagged);
}

// ------------------------------------------------------- print and display

QString FiscalDocProperty::captionText() const
{
    // An index outside the list means that no variant was chosen; "A" and "B" then come out joined
    // by the dashes of CAPTIONS_JOINER.
    if (m_captIdx >= 0 && m_captIdx < m_captions.size())
        return m_captions.at(m_captIdx);
    return m_captions.join(CAPTIONS_JOINER);
}

// A caption from the base class wins over the rules below. Tag 1008 takes its last caption for a
// value with "@" and its first otherwise; tag 1199 uses its value as an index counted from 1, and
// gives nothing when that is out of range.
QString FiscalDocProperty::caption() const
{
    QString c = FiscalDocPropertyBase::caption();
    if (!c.isEmpty() || m_captions.isEmpty())
        return c;
    c = captionText();
    if (m_tag == 1008)
        return m_value.toString().contains(QLatin1Char('@')) ? m_captions.last() : m_captions.first();
    if (m_tag == 1199) {
        const int i = m_value.toInt() - 1;
        return i >= 0 && i < m_captions.size() ? m_captions.at(i) : QString();
    }
    return c;
}

// Joins caption and value, leaving out the separator when either is empty. Bytes and ByteFlags
// have no text of their own here, so just the caption remains, whereas a false Bool suppresses the
// caption as well.
QString FiscalDocProperty::defaultRule(const QString &c, const QString &separator) const
{
    QString v;
    switch (m_propertyType) {
    case String:
    case QrCode:
        v = m_value.toString().trimmed();
        break;
    case Bytes:
    case ByteFlags:
        break;
    case UnixTime:
        if (!m_printFormat.isEmpty())
            v = value().toDateTime().toString(m_printFormat);
        break;
    case Vln: {
        brass::FixNumber number;
        // The stored integer carries no scale, so m_printDigitalPoint supplies it: 12345 with two
        // decimals stands for 123.45.
        number.setDecimal(m_printDigitalPoint);
        number.setValue(m_value.toLongLong());
        v = number.toString();
        break;
    }
    case Fvln:
        v = fixFromMap(m_value).toString();
        break;
    case UInt32:
    case UInt16:
        v = QString::number(value().toUInt());
        break;
    case Bool:
        if (!m_value.toBool())
            return QString();
        v = QStringLiteral("1");
        break;
    default:
        return QString();
    }
    if (c.isEmpty())
        return v;
    if (v.isEmpty())
        return c;
    return c + separator + v;
}

// Returns a single unwrapped line with tabs between caption and value; an empty string means that
// the tag prints nothing. Tags whose enumCaptions list has an unexpected size fall back to
// defaultRule or print nothing, so the lists must keep their exact sizes.
QString FiscalDocProperty::formatString(int width) const
{
    if (isCustomTag(m_tag))
        return QString();
    const QString c = captionText();
    const QString s = m_tag == 1042 ? QStringLiteral(" ") : QStringLiteral("\t");
    const QString lineFormat = QStringLiteral("%1\t%2");

    switch (m_tag) {
    case 1001: case 1002: case 1053: case 1056: case 1108: case 1109: case 1110:
    case 1126: case 1193: case 1207: case 1221:
        return m_value.toBool() ? c : QString();
    case 1008: {
        const QString t = m_value.toString().trimmed();
        if (t.isEmpty() || t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
            return QString();
        if (m_captions.isEmpty())
            return QStringLiteral("\t") + m_value.toString();
        return lineFormat.arg(t.contains(QLatin1Char('@')) ? m_captions.last() : m_captions.first(),
                              m_value.toString());
    }
    case 1023: {
        const QString n = stripZeroDecimals(fixFromMap(m_value).toString().trimmed());
        return c.isEmpty() ? n : c + s + n;
    }
    case 1037: {
        QString t = m_value.toString().trimmed();
        // Up to 15 characters are filled with leading zeros to 16; longer text is left alone.
        if (t.size() <= 15)
            t = t.rightJustified(16, QLatin1Char('0'));
        return lineFormat.arg(c, t);
    }
    case 1054: {
        // Values count from 1. Zero wraps to 255 after the subtraction and so fails the range
        // check below.
        const uchar e = static_cast<uchar>(m_value.toUInt() - 1);
        return e < static_cast<uchar>(enumCaptions.size()) ? enumCaptions.at(e) : QString();
    }
    case 1055:
        return prepareTaxSystem(width);
    case 1057:
        return prepareAgentFlags(width);
    case 1062:
        return prepareTaxSystems(width);
    case 1077: {
        const QByteArray bytes = m_value.toByteArray();
        QString number;
        if (bytes.size() == 12) {
            // Ten digits hold the largest quint32, 4294967295, so each number gets the same width:
            // 4095 prints as 0000004095.
            number = QString::number(fiscalSignNumber(bytes)).rightJustified(10, QLatin1Char('0'));
        } else {
            number = m_value.toString().trimmed();
            if (number.size() <= 9)
                number = number.rightJustified(10, QLatin1Char('0'));
        }
        return lineFormat.arg(c, number);
    }
    case 1078:
        return lineFormat.arg(c, latin1UpToZero(m_value.toByteArray()).toUpper());
    case 1098: {
        const QDate d = m_value.toDate();
        // Dates before 2000 count as not set, which covers a record of zero seconds, read as 1
        // January 1970.
        if (m_value.isNull() || !d.isValid() || d < QDate(2000, 1, 1))
            return QString();
        return defaultRule(c, s);
    }
    case 1101: {
        // The remainder 0 prints nothing and 1 to 4 select a caption, so 6 prints the same as 1.
        const uint r = m_value.toUInt() % 5;
        if (r == 0)
            return QString();
        if (enumCaptions.size() != 4)
            return defaultRule(c, s);
        return lineFormat.arg(c, enumCaptions.at(static_cast<int>(r) - 1));
    }
    case 1117: {
        const QString t = m_value.toString().trimmed();
        if (t.isEmpty() || t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
            return QString();
        return defaultRule(c, s);
    }
    case 1162:
        return m_captions.join(QString()) + QStringLiteral("\t") + m_value.toString();
    case 1173:
        if (enumCaptions.size() != 2)
            return defaultRule(c, s);
        return lineFormat.arg(c, enumCaptions.at(static_cast<int>(m_value.toUInt() & 1)));
    case 1187: {
        const QString t = m_value.toString().trimmed();
        return t.isEmpty() ? QString() : c + s + t;
    }
    case 1189:
    case 1190:
        switch (m_value.toUInt() & 0xFF) {
        case 1: return c + QStringLiteral("\t 1.0");
        case 2: return c + QStringLiteral("\t 1.05");
        case 3: return c + QStringLiteral("\t 1.1");
        default: return defaultRule(c, s);
        }
    case 1199: {
        const int i = m_value.toInt() - 1;
        return i >= 0 && i < m_captions.size() ? m_captions.at(i) : QString();
    }
    case 1205: {
        const uint v = m_value.toUInt();
        if (v == 0)
            return QString();
        QStringList bits;
        // Bits are listed by position, counted from 1: the value 5 prints as "1, 3".
        for (int k = 0; k < 32; ++k) {
            if (v & (1u << k))
                bits << QString::number(k + 1);
        }
        return lineFormat.arg(c, bits.join(QStringLiteral(", ")));
    }
    case 1206: {
        const uint v = m_value.toUInt();
        // Of all values just 1, 6 and 7 have a text, the last two sharing the second caption.
        int entry = -1;
        if (v == 1)
            entry = 0;
        else if (v == 6 || v == 7)
            entry = 1;
        if (entry < 0 || entry >= enumCaptions.size())
            return QString();
        return QStringLiteral("\t") + enumCaptions.at(entry);
    }
    case 1212: {
        // The remainder is checked against printedItemTypes before the caption lookup, so 11 and
        // 25 both reach the entry at index 10.
        const uint m = m_value.toUInt() % 14;
        if (!printedItemTypes().contains(static_cast<int>(m)))
            return QString();
        if (enumCaptions.size() != 13)
            return defaultRule(c, s);
        return QStringLiteral("\t") + enumCaptions.at(static_cast<int>(m) - 1);
    }
    case 1214: {
        const int r = m_value.toInt() % 8;
        // The remainder of a negative int is negative or zero in C++, so this test also keeps the
        // index below from going under 0.
        if (r <= 0)
            return QString();
        if (enumCaptions.size() != 7)
            return defaultRule(c, s);
        return enumCaptions.at(r - 1);
    }
    case 1222:
        return prepareAgentFlag(width);
    default:
        if (m_tag >= 3006 && m_tag <= 3018)
            return QString();
        return defaultRule(c, s);
    }
}

// Needs exactly one set bit in the low byte: 4 selects the third entry, while 3 matches no entry
// and gives an empty string.
QString FiscalDocProperty::singleBitEntry(int count) const
{
    if (enumCaptions.size() != count)
        return QString();
    const uint v = m_value.toUInt() & 0xFF;
    for (int k = 0; k < count; ++k) {
        if (v == (1u << k))
            return QStringLiteral("%1\t%2").arg(m_captions.join(QString()), enumCaptions.at(k));
    }
    return QString();
}

// Lists each set bit that has an entry, so 5 gives the first and third joined by a comma. Bits
// from `count` upwards are ignored.
QString FiscalDocProperty::bitSetEntries(int count) const
{
    if (enumCaptions.size() != count)
        return QString();
    const uint v = m_value.toUInt();
    QStringList entries;
    for (int k = 0; k < count; ++k) {
        if (v & (1u << k))
            entries << enumCaptions.at(k);
    }
    if (entries.isEmpty())
        return QString();
    return QStringLiteral("%1\t%2").arg(m_captions.join(QString()), entries.join(QLatin1Char(',')));
}

// The counts here must equal the size of enumCaptions for the tag, or the line comes out empty.
// The width is ignored because preparePrintString does the wrapping.
QString FiscalDocProperty::prepareTaxSystem(int) const { return singleBitEntry(6); }
QString FiscalDocProperty::prepareTaxSystems(int) const { return bitSetEntries(6); }
QString FiscalDocProperty::prepareAgentFlag(int) const { return singleBitEntry(7); }
QString FiscalDocProperty::prepareAgentFlags(int) const { return bitSetEntries(7); }

QString FiscalDocProperty::preparePrintString(int width) const
{
    QString s = formatString(width);
    // Text that fits, or that already has line breaks, is returned with its tabs intact; tabs turn
    // into spaces only when the line has to be wrapped.
    if (s.size() <= width || s.contains(QLatin1Char('\n')))
        return s;
    s.replace(QLatin1Char('\t'), QLatin1Char(' '));
    const QStringList words = s.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    QStringList lines;
    QString line;
    for (const QString &w : words) {
        // The strict comparison leaves room for the joining space: at width 10, a line of 4 and a
        // word of 5 fill it exactly.
        if (line.size() + w.size() < width) {
            if (!line.isEmpty())
                line += QLatin1Char(' ');
            line += w;
        } else if (line.isEmpty()) {
            // A word as long as the width or longer gets a line of its own and is not split, so a
            // line can exceed the width.
            lines << w;
        } else {
            lines << line;
            line = w;
        }
    }
    if (!line.isEmpty())
        lines << line;
    return lines.join(QLatin1Char('\n'));
}

// Adds the value, and on request the print text, to the map of the base class. Dates become RFC
// 2822 text, which parseMap can read back, and large integers become strings through intToVariant.
QVariantMap FiscalDocProperty::toBeutyMap(bool withCaption) const
{
    QVariantMap map = FiscalDocPropertyBase::toBeutyMap(withCaption);
    const QString valueKey = QStringLiteral("value");
    if (m_tag == 1077) {
        const int type = m_value.userType();
        const QByteArray bytes = m_value.toByteArray();
        // Twelve characters are taken as the hexadecimal form of the sign; anything else is read
        // as a plain number, which gives 0 for unreadable text.
        if ((type == QMetaType::QString || type == QMetaType::QByteArray) && bytes.size() == 12)
            map.insert(valueKey, static_cast<uint>(fiscalSignNumber(bytes)));
        else
            map.insert(valueKey, m_value.toUInt());
    } else {
        QVariant v;
        switch (static_cast<int>(m_value.userType())) {
        case QMetaType::Int: v = m_value.toInt(); break;
        case QMetaType::UInt: v = intToVariant(m_value.toUInt()); break;
        case QMetaType::LongLong: v = intToVariant(m_value.toLongLong()); break;
        case QMetaType::ULongLong: v = intToVariant(m_value.toULongLong()); break;
        case QMetaType::QByteArray: v = m_value.toString(); break;
        case QMetaType::QDate: v = m_value.toDate().toString(Qt::RFC2822Date); break;
        case QMetaType::QTime: v = m_value.toTime().toString(QStringLiteral("hh:mm:ss")); break;
        case QMetaType::QDateTime: v = m_value.toDateTime().toString(Qt::RFC2822Date); break;
        default: v = m_value; break;
        }
        if (m_propertyType == Bytes) {
            const QByteArray bytes = m_value.toByteArray();
            // Longer byte values replace the string from the switch with a QByteArray, so the
            // variant type in the map differs from that of other texts.
            if (bytes.size() > 1 && m_size > 1)
                v = bytes;
        } else if (m_propertyType == Fvln) {
            v = fixFromMap(m_value).toString();
        }
        map.insert(valueKey, v);
    }
    // The print text goes only with the captions: made for nothing else.
    if (withCaption) {
        const QString printable = preparePrintString(256);
        if (!printable.isEmpty())
            map.insert(QStringLiteral("printable"), printable);
    }
    return map;
}

} // namespace pellan
