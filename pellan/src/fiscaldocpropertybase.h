#pragma once

#include "pellan_global.h"

#include <QChar>
#include <QDataStream>
#include <QMultiMap>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace pellan {

/// Tag number of a fiscal requisite. The enumerators are the tag numbers
/// themselves; any 16-bit number may be used where a tag is taken.
enum PropertyTag : quint16 {
    TagNone = 0xFFFF,
    CustomTagFirst = 40001,
    CustomTagLast = 41000
};

/// Value encoding of a property in the tag-length-value form.
enum PropertyType : quint8 {
    NoType = 0,
    String = 1,
    Bytes = 2,
    UnixTime = 3,
    Vln = 4,
    Fvln = 5,
    UInt32 = 6,
    ByteFlags = 7,
    Stlv = 8,
    UInt16 = 9,
    QrCode = 10,
    Bool = 11
};

/// Padding side of a fixed-length text.
enum StringAlign : quint8 {
    AlignRight = 0, ///< padding in front of the text
    AlignLeft = 1,  ///< padding behind the text
    AlignNone = 255 ///< no padding
};

inline bool isCustomTag(quint16 tag)
{
    return tag >= CustomTagFirst && tag <= CustomTagLast;
}

class FiscalDocPropertyBase;
typedef QSharedPointer<FiscalDocPropertyBase> PFiscalDocPropertyBase;
typedef QList<PFiscalDocPropertyBase> FiscalDocPropertyList;
/// A document's properties by tag; a tag may hold several entries.
typedef QMultiMap<quint16, PFiscalDocPropertyBase> FDPropertyMap;

/// Abstract fiscal requisite: the attributes that the tag template table
/// gives a tag, and the operations every property offers (binary
/// tag-length-value form, map forms, print text, copying).
class PELLAN_EXPORT FiscalDocPropertyBase
{
public:
    FiscalDocPropertyBase();
    FiscalDocPropertyBase(const FiscalDocPropertyBase &other) = default;
    FiscalDocPropertyBase &operator=(const FiscalDocPropertyBase &other) = default;
    virtual ~FiscalDocPropertyBase();

    /// The only caption when the template gives exactly one, else empty.
    virtual QString caption() const;
    /// Fills the template attributes from a template row.
    virtual void setMap(const QVariantMap &row);
    /// {"tag"} and, when asked for and not empty, "caption".
    virtual QVariantMap toBeutyMap(bool withCaption) const;
    /// ("t<tag>", value) for compact JSON.
    virtual QPair<QString, QVariant> toTaggedMap() const = 0;
    virtual QSharedPointer<FiscalDocPropertyBase> clone() const = 0;
    /// A copy to be filled by parseMap() at once, and dropped when that
    /// fails: a structure shares the items of this one, which parseMap()
    /// reads as templates and replaces by its own. Saves copying every item
    /// a template has for the few an entry gives.
    virtual QSharedPointer<FiscalDocPropertyBase> cloneForParsing() const { return clone(); }
    virtual QVariant value() const;
    virtual void setValue(const QVariant &value);
    virtual void setValueFromString(const QString &text);
    /// The record in a new byte array (tag first when `withTag`); empty on failure.
    virtual QByteArray serialize(QDataStream::ByteOrder order, bool withTag) const;
    /// Appends the 16-bit length and the value bytes; false on failure.
    virtual bool serialize(QDataStream &out) const = 0;
    /// Reads the 16-bit length and the value bytes (the tag is already read).
    virtual bool parse(QDataStream &in, qint64 utcOffset) = 0;
    virtual QString preparePrintString(int width) const = 0;
    /// True when the map's "tag" equals this property's tag.
    virtual bool parseMap(const QVariantMap &map);
    /// Copies the template attributes (not the value or children) to `target`.
    virtual void copyTo(QSharedPointer<FiscalDocPropertyBase> &target) const;

    quint16 tag() const;
    void setTag(const PropertyTag &tag);
    void setTag(quint16 tag);
    PropertyType propertyType() const;
    void setPropertyType(const PropertyType &type);
    ushort size() const;
    void setSize(const ushort &size);
    bool fixedSize() const;
    void setFixedSize(bool fixedSize);
    StringAlign stringAlingment() const;
    void setStringAlingment(const StringAlign &align);
    QChar alignSymbol() const;
    void setAlignSymbol(const QChar &symbol);
    QString printFormat() const;
    void setPrintFormat(const QString &format);
    QStringList captions() const;
    void setCaptions(const QStringList &captions);
    short printDigitalPoint() const;
    void setPrintDigitalPoint(const short &point);
    uchar printableSize() const;
    void setPrintableSize(const uchar &size);
    int captIdx() const;
    void setCaptIdx(const int &idx);

protected:
    /// A printed quantity without its ".000" (or ",000") part.
    static QString stripZeroDecimals(QString number);
    quint16 m_tag;
    PropertyType m_propertyType;
    ushort m_size;
    bool m_fixedSize;
    StringAlign m_stringAlingment;
    QChar m_alignSymbol;
    QString m_printFormat;
    QStringList m_captions;
    short m_printDigitalPoint;
    uchar m_printableSize;
    QStringList enumCaptions;
    int m_captIdx;
};

} // namespace pellan
