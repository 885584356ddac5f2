/*
 * Converts QVariant values to typed registry bytes and back. Integers go straight to fixed-size
 * little-endian data. Other values first become text, where a leading "@" marks a form that plain
 * text cannot express, and that text is stored as UTF-16LE. Reading picks the path by the registry
 * type and then undoes the text form. The two directions mirror each other, so a change to one
 * needs the matching change in the other, and data already stored must stay readable.
 */
#include "registry/regvalue.h"

#include <QDataStream>
#include <QDebug>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QtEndian>

namespace brass {
namespace swrw {

namespace {

// Each byte as the character of the same code, and back.
QString bytesAsLatin1(const QByteArray &bytes)
{
    // The sized form: the plain one would stop at the first zero byte.
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

// Writes the low byte first on any machine. "A" (0x0041) gives 41 00, and with the terminator 41
// 00 00 00.
QByteArray utf16Bytes(const QString &text, bool terminator)
{
    QByteArray out;
    out.reserve((text.size() + 1) * 2);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        out.append(char(u & 0xFF));
        out.append(char(u >> 8));
    }
    if (terminator)
        out.append(2, '\0');
    return out;
}

// The index counts 16-bit units, not bytes, and must be below size / 2. The uchar casts matter
// where char is signed: a byte such as 0xE9 would otherwise spread its sign into the upper bits.
ushort unitAt(const QByteArray &bytes, int index)
{
    return ushort(uchar(bytes.at(2 * index))) | ushort(uchar(bytes.at(2 * index + 1)) << 8);
}

// Text from UTF-16LE data up to the first 0 unit (or the end of the data).
QString textUntilZero(const QByteArray &bytes, int from, int *next)
{
    // The division drops an odd last byte, which cannot form a unit.
    const int units = bytes.size() / 2;
    QString out;
    int i = from;
    for (; i < units; ++i) {
        const ushort u = unitAt(bytes, i);
        if (u == 0)
            break;
        out.append(QChar(u));
    }
    // Points past the zero unit. When the data end without one, it lies beyond the last unit and
    // so ends the caller's loop.
    if (next)
        *next = i + 1;
    return out;
}

// The first n bytes, padded with zero bytes when the data are shorter.
QByteArray padded(const QByteArray &bytes, int n)
{
    // Longer data are cut to n bytes, so the result has exactly n bytes either way.
    QByteArray out = bytes.left(n);
    if (out.size() < n)
        out.append(n - out.size(), '\0');
    return out;
}

} // namespace

// Numbers and booleans become plain text without a type mark, so decodeValue returns them as
// strings. toRegData therefore handles integers before it gets here.
QString encodeValue(const QVariant &value)
{
    switch (int(value.type())) {
    case QMetaType::UnknownType:
        return QStringLiteral("@Invalid()");
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QKeySequence: {
        const QString text = value.toString();
        // Doubling the "@" keeps ordinary text apart from typed forms: "@home" is stored as
        // "@@home" and decodeValue strips one "@" again.
        return text.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + text : text;
    }
    case QMetaType::QByteArray:
        // Each byte becomes one character from 0 to 255. Zero bytes stay in the text, which makes
        // toRegData choose RegBinary.
        return QStringLiteral("@ByteArray(") + bytesAsLatin1(value.toByteArray()) + QLatin1Char(')');
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        return QStringLiteral("@Rect(%1 %2 %3 %4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QStringLiteral("@Size(%1 %2)").arg(s.width()).arg(s.height());
    }
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QStringLiteral("@Point(%1 %2)").arg(p.x()).arg(p.y());
    }
    default: {
        QByteArray bytes;
        {
            QDataStream stream(&bytes, QIODevice::WriteOnly);
            // The stream layout depends on this version, so decodeValue must set the same one.
            stream.setVersion(QDataStream::Qt_4_0);
            stream << value;
        }
        return QStringLiteral("@Variant(") + bytesAsLatin1(bytes) + QLatin1Char(')');
    }
    }
}

// openParen is the index of "(", so "@Rect(1 2 3 4)" with 5 gives 1, 2, 3 and 4. Two spaces in a
// row give an empty item, which changes the count that decodeValue checks.
QStringList splitEncodedArgs(const QString &text, int openParen)
{
    QStringList result;
    QString item;
    for (int i = openParen + 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ')) {
            result.append(item);
            item.clear();
        } else if (c == QLatin1Char(')')) {
            result.append(item);
        } else {
            item.append(c);
        }
    }
    return result;
}

// Text that fits no typed form, or has the wrong number of arguments, comes back as a plain
// string: "@Size(1)" stays "@Size(1)".
QVariant decodeValue(const QString &text)
{
    if (text.startsWith(QLatin1Char('@')) && text.endsWith(QLatin1Char(')'))) {
        if (text.startsWith(QLatin1String("@ByteArray("))) {
            // The prefix is 11 characters long and ")" adds one: "@ByteArray(abc)" has 15, so 15 -
            // 12 = 3 are taken from index 11.
            return QVariant(text.mid(11, text.size() - 12).toLatin1());
        }
        if (text.startsWith(QLatin1String("@Variant("))) {
            // The closing ")" stays in the bytes; the stream reads one variant and leaves it
            // unread.
            QByteArray bytes = text.mid(9).toLatin1();
            QDataStream stream(&bytes, QIODevice::ReadOnly);
            stream.setVersion(QDataStream::Qt_4_0);
            QVariant result;
            stream >> result;
            return result;
        }
        if (text.startsWith(QLatin1String("@Rect("))) {
            const QStringList args = splitEncodedArgs(text, 5);
            if (args.size() == 4)
                return QVariant(QRect(args[0].toInt(), args[1].toInt(), args[2].toInt(), args[3].toInt()));
        } else if (text.startsWith(QLatin1String("@Size("))) {
            const QStringList args = splitEncodedArgs(text, 5);
            if (args.size() == 2)
                return QVariant(QSize(args[0].toInt(), args[1].toInt()));
        } else if (text.startsWith(QLatin1String("@Point("))) {
            const QStringList args = splitEncodedArgs(text, 6);
            if (args.size() == 2)
                return QVariant(QPoint(args[0].toInt(), args[1].toInt()));
        } else if (text == QLatin1String("@Invalid()")) {
            return QVariant();
        }
    }
    // Escaped text ending in ")" also arrives here, because "@@" matches none of the prefixes
    // above.
    if (text.startsWith(QLatin1String("@@")))
        return QVariant(text.mid(1));
    return QVariant(text);
}

QStringList encodeList(const QVariantList &list)
{
    QStringList result;
    result.reserve(list.size());
    for (const QVariant &v : list)
        result.append(encodeValue(v));
    return result;
}

// Gives a QStringList as long as no item has a typed form. The first item with a single "@"
// discards the strings gathered so far and decodes the whole list again as variants, so "a" and
// "@Size(1 2)" give a QVariantList.
QVariant decodeStringList(const QStringList &list)
{
    QStringList strings;
    strings.reserve(list.size());
    for (const QString &s : list) {
        if (s.startsWith(QLatin1String("@@"))) {
            strings.append(s.mid(1));
        } else if (s.startsWith(QLatin1Char('@'))) {
            QVariantList variants;
            variants.reserve(list.size());
            for (const QString &t : list)
                variants.append(decodeValue(t));
            return variants;
        } else {
            strings.append(s);
        }
    }
    return strings;
}

RegData toRegData(const QVariant &value)
{
    RegData out;
    switch (int(value.type())) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QStringList texts = encodeList(value.toList());
        bool plain = true;
        for (const QString &t : texts) {
            // An empty item would end a RegMultiSz list early and a zero character would split an
            // item, so one such item sends the whole list to the binary form.
            if (t.isEmpty() || t.contains(QChar(0))) {
                plain = false;
                break;
            }
        }
        if (plain) {
            out.type = RegMultiSz;
            for (const QString &t : texts)
                out.bytes += utf16Bytes(t, true);
            // An empty string closes the list: "a" and "b" give 61 00 00 00 62 00 00 00 00 00. An
            // empty list is just these two zero bytes.
            out.bytes.append(2, '\0');
        } else {
            out.type = RegBinary;
            out.bytes = utf16Bytes(encodeValue(value), false);
        }
        return out;
    }
    // Both kinds share one type number, so an unsigned value reads back as a signed Int.
    case QMetaType::Int:
    case QMetaType::UInt: {
        out.type = RegDword;
        out.bytes.resize(4);
        qToLittleEndian<qint32>(value.toInt(), out.bytes.data());
        return out;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        out.type = RegQword;
        out.bytes.resize(8);
        qToLittleEndian<qint64>(value.toLongLong(), out.bytes.data());
        return out;
    }
    default: {
        const QString text = encodeValue(value);
        // A reader of RegSz stops at the first zero unit, while RegBinary is read by its length,
        // so text with a zero inside survives only there.
        if (text.contains(QChar(0))) {
            out.type = RegBinary;
            out.bytes = utf16Bytes(text, false);
        } else {
            out.type = RegSz;
            out.bytes = utf16Bytes(text, true);
        }
        return out;
    }
    }
}

QVariant fromRegData(quint32 type, const QByteArray &bytes)
{
    switch (type) {
    case RegSz:
    // Read like RegSz; variable references in the text are left unexpanded.
    case RegExpandSz:
        return decodeValue(textUntilZero(bytes, 0, nullptr));
    case RegNone:
    case RegBinary: {
        QString text;
        // Reads all units, zeros included, since the length and not a terminator marks the end.
        const int units = bytes.size() / 2;
        text.reserve(units);
        for (int i = 0; i < units; ++i)
            text.append(QChar(unitAt(bytes, i)));
        return decodeValue(text);
    }
    case RegDword:
        // The conversion reads four bytes whatever the size, so shorter data are padded first: 05
        // 00 gives 5.
        return QVariant(qFromLittleEndian<qint32>(padded(bytes, 4).constData()));
    case RegDwordBigEndian:
        return QVariant(qFromBigEndian<qint32>(padded(bytes, 4).constData()));
    case RegQword:
        return QVariant(qFromLittleEndian<qint64>(padded(bytes, 8).constData()));
    case RegMultiSz: {
        QStringList texts;
        const int units = bytes.size() / 2;
        int pos = 0;
        // For "a" and "b" there are 5 units: pos goes 0, 2, 4, and the empty string at 4 ends the
        // loop. Data without that final string end when pos reaches units.
        while (pos < units) {
            int next = 0;
            const QString t = textUntilZero(bytes, pos, &next);
            if (t.isEmpty())
                break;
            texts.append(t);
            pos = next;
        }
        return decodeStringList(texts);
    }
    default:
        qWarning("QSettings: Unknown data %d type in Windows registry", int(type));
        return QVariant();
    }
}

} // namespace swrw
} // namespace brass
