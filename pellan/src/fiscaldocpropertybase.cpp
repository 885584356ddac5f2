/*
 * Keeps the attributes that a template row gives a tag and supplies the default behaviour that
 * concrete properties build on. setMap() fills the attributes from a row, and copyTo() carries
 * them to another property. The base holds no value: value() returns an invalid variant and both
 * value setters do nothing, so a derived class must override them to store one. The byte-array
 * serialize() writes the optional tag itself and leaves length and value to the pure virtual
 * stream overload.
 */
#include "fiscaldocpropertybase.h"

#include "requestvalue.h"

namespace pellan {

namespace {
// Splits both "pcap" and "penum". Empty parts are kept so that positions survive: "a#!##!#b" gives
// "a", "" and "b", with "b" still at index 2.
const QString CAPTION_SEPARATOR = QStringLiteral("#!#");
}

// A new property has tag 0xFFFF and type Bool, whereas setMap() with an empty row leaves tag 0 and
// type 0, so the two states can be told apart.
FiscalDocPropertyBase::FiscalDocPropertyBase()
    : m_tag(TagNone)
    , m_propertyType(Bool)
    , m_size(0)
    , m_fixedSize(false)
    , m_stringAlingment(AlignNone)
    , m_alignSymbol(QChar())
    , m_printDigitalPoint(0)
    , m_printableSize(0)
    , m_captIdx(-1)
{
}

FiscalDocPropertyBase::~FiscalDocPropertyBase() = default;

// With two or more captions the result is empty, because nothing here chooses between them;
// toBeutyMap() then leaves "caption" out.
QString FiscalDocPropertyBase::caption() const
{
    return m_captions.size() == 1 ? m_captions.first() : QString();
}

// Replaces every template attribute, with a default for each missing key, so nothing from an
// earlier row remains. m_captIdx does not come from the row and keeps its value.
void FiscalDocPropertyBase::setMap(const QVariantMap &row)
{
    m_tag = static_cast<quint16>(row.value(QStringLiteral("tag")).toUInt());
    m_propertyType = static_cast<PropertyType>(row.value(QStringLiteral("type")).toUInt() & 0xFF);
    m_size = static_cast<ushort>(row.value(QStringLiteral("sz")).toUInt());
    m_fixedSize = row.contains(QStringLiteral("fsz")) ? row.value(QStringLiteral("fsz")).toBool() : false;
    // The presence check matters: a missing key would convert to 0, which is AlignRight, and would
    // turn padding on.
    m_stringAlingment = row.contains(QStringLiteral("align"))
            ? static_cast<StringAlign>(row.value(QStringLiteral("align")).toUInt() & 0xFF)
            : AlignNone;
    m_alignSymbol = QChar();
    // Only the first character counts; an absent or empty text leaves the null QChar set above.
    const QString asym = row.value(QStringLiteral("asym")).toString();
    if (!asym.isEmpty())
        m_alignSymbol = asym.at(0);
    m_printFormat = row.value(QStringLiteral("fmt")).toString();
    m_captions = row.contains(QStringLiteral("pcap"))
            ? row.value(QStringLiteral("pcap")).toString().split(CAPTION_SEPARATOR, Qt::KeepEmptyParts)
            : QStringList();
    // The low 16 bits are reinterpreted as signed, so 65535 becomes -1.
    m_printDigitalPoint = static_cast<short>(row.value(QStringLiteral("ppnt")).toUInt() & 0xFFFF);
    m_printableSize = static_cast<uchar>(row.value(QStringLiteral("psz")).toUInt() & 0xFF);
    enumCaptions = row.contains(QStringLiteral("penum"))
            ? row.value(QStringLiteral("penum")).toString().split(CAPTION_SEPARATOR, Qt::KeepEmptyParts)
            : QStringList();
}

QVariantMap FiscalDocPropertyBase::toBeutyMap(bool withCaption) const
{
    QVariantMap map;
    map.insert(QStringLiteral("tag"), static_cast<uint>(m_tag));
    if (withCaption && !m_captions.isEmpty()) {
        const QString c = caption();
        if (!c.isEmpty())
            map.insert(QStringLiteral("caption"), c);
    }
    return map;
}

QVariant FiscalDocPropertyBase::value() const
{
    return QVariant();
}

void FiscalDocPropertyBase::setValue(const QVariant &)
{
}

void FiscalDocPropertyBase::setValueFromString(const QString &)
{
}

bool FiscalDocPropertyBase::parseMap(const QVariantMap &map)
{
    quint16 tag = 0;
    // Both conditions are needed: the local tag starts at 0, so the comparison alone would accept
    // an unreadable tag for a property whose own tag is 0.
    return requestTag(map.value(QStringLiteral("tag")), &tag) && tag == m_tag;
}

QByteArray FiscalDocPropertyBase::serialize(QDataStream::ByteOrder order, bool withTag) const
{
    QByteArray result;
    QDataStream stream(&result, QIODevice::WriteOnly);
    // Must precede the first write, since the order applies to the tag as well as to what the
    // overload below appends.
    stream.setByteOrder(order);
    if (withTag)
        stream << m_tag;
    // Drops a tag already written, so a caller never gets a record cut off after its tag.
    if (!serialize(stream))
        return QByteArray();
    return result;
}

// Works on its own copy of the text: "2.000" and "2,000" become "2", while "2.500" is returned
// unchanged.
QString FiscalDocPropertyBase::stripZeroDecimals(QString number)
{
    if (number.endsWith(QLatin1String(".000")))
        number.remove(QStringLiteral(".000"));
    else if (number.endsWith(QLatin1String(",000")))
        number.remove(QStringLiteral(",000"));
    return number;
}

// A null target is ignored. An attribute added to the class must be added here too, or the target
// keeps its old one.
void FiscalDocPropertyBase::copyTo(QSharedPointer<FiscalDocPropertyBase> &target) const
{
    if (target.isNull())
        return;
    target->m_tag = m_tag;
    target->m_propertyType = m_propertyType;
    target->m_size = m_size;
    target->m_fixedSize = m_fixedSize;
    target->m_stringAlingment = m_stringAlingment;
    target->m_alignSymbol = m_alignSymbol;
    target->m_printFormat = m_printFormat;
    target->m_captions = m_captions;
    target->m_printDigitalPoint = m_printDigitalPoint;
    target->m_printableSize = m_printableSize;
    target->enumCaptions = enumCaptions;
    target->m_captIdx = m_captIdx;
}

quint16 FiscalDocPropertyBase::tag() const { return m_tag; }
void FiscalDocPropertyBase::setTag(const PropertyTag &tag) { m_tag = tag; }
void FiscalDocPropertyBase::setTag(quint16 tag) { m_tag = tag; }
PropertyType FiscalDocPropertyBase::propertyType() const { return m_propertyType; }
void FiscalDocPropertyBase::setPropertyType(const PropertyType &type) { m_propertyType = type; }
ushort FiscalDocPropertyBase::size() const { return m_size; }
void FiscalDocPropertyBase::setSize(const ushort &size) { m_size = size; }
bool FiscalDocPropertyBase::fixedSize() const { return m_fixedSize; }
void FiscalDocPropertyBase::setFixedSize(bool fixedSize) { m_fixedSize = fixedSize; }
StringAlign FiscalDocPropertyBase::stringAlingment() const { return m_stringAlingment; }
void FiscalDocPropertyBase::setStringAlingment(const StringAlign &align) { m_stringAlingment = align; }
QChar FiscalDocPropertyBase::alignSymbol() const { return m_alignSymbol; }
void FiscalDocPropertyBase::setAlignSymbol(const QChar &symbol) { m_alignSymbol = symbol; }
QString FiscalDocPropertyBase::printFormat() const { return m_printFormat; }
void FiscalDocPropertyBase::setPrintFormat(const QString &format) { m_printFormat = format; }
QStringList FiscalDocPropertyBase::captions() const { return m_captions; }
void FiscalDocPropertyBase::setCaptions(const QStringList &captions) { m_captions = captions; }
short FiscalDocPropertyBase::printDigitalPoint() const { return m_printDigitalPoint; }
void FiscalDocPropertyBase::setPrintDigitalPoint(const short &point) { m_printDigitalPoint = point; }
uchar FiscalDocPropertyBase::printableSize() const { return m_printableSize; }
void FiscalDocPropertyBase::setPrintableSize(const uchar &size) { m_printableSize = size; }
int FiscalDocPropertyBase::captIdx() const { return m_captIdx; }
void FiscalDocPropertyBase::setCaptIdx(const int &idx) { m_captIdx = idx; }

} // namespace pellan
