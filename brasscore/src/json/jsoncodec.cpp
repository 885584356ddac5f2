/*
 * Writes QVariant trees as compact JSON text and reads such text back, handling the common kinds
 * of value by hand and leaving the rest to Qt. Writing recurses through the tree and appends to
 * one shared buffer; a value the code does not take is formatted by Qt alone and spliced in at its
 * place. Reading is all or nothing: one construct the parser refuses makes it drop its partial
 * tree, and Qt parses the whole text again. Refusing input is therefore cheap in risk, while
 * accepting something Qt would treat differently breaks the promise of equal results.
 */
#include "json/jsoncodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <type_traits>

namespace brass {

namespace {

// Integers up to this size convert to a double without loss, which is what
// Qt's JSON value holds; the text of such a double is the integer's digits.
constexpr qint64 kExactInDouble = qint64(1) << 53;

// Qt's text of one value: the array around it is cut off.
QByteArray qtValueText(const QVariant &value)
{
    // A JSON document holds an array or an object at its top, so a single value has to travel
    // inside a one-element array: 1.5 becomes "[1.5]", and dropping the first and last byte leaves
    // "1.5".
    const QByteArray array = QJsonDocument::fromVariant(QVariantList{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// Appends the quoted, escaped text as Qt writes it: the two-letter escapes,
// \u00XX for the other control characters, UTF-8 for the rest. A lone
// surrogate is left to Qt (false, with `out` as it was).
bool appendString(QByteArray &out, const QString &text)
{
    // Remembers where this text starts, so that a refusal can cut the buffer back to what earlier
    // calls wrote.
    const int mark = out.size();
    // At most 6 bytes per UTF-16 unit (\u00XX), plus the quotes.
    out.resize(mark + 6 * text.size() + 2);
    // The pointer is taken only after the resize, which may move the buffer. From here on bytes
    // are stored without bounds checks, relying on the worst-case size reserved above.
    char *d = out.data() + mark;
    *d++ = '"';
    const ushort *p = text.utf16();
    const ushort *const end = p + text.size();
    while (p != end) {
        const uint u = *p++;
        if (u < 0x80) {
            // Printable ASCII goes out as it is; the slash and 0x7f count as printable here and
            // get no escape.
            if (u >= 0x20 && u != '"' && u != '\\') {
                *d++ = char(u);
                continue;
            }
            *d++ = '\\';
            switch (u) {
            case '"': *d++ = '"'; break;
            case '\\': *d++ = '\\'; break;
            case 0x08: *d++ = 'b'; break;
            case 0x0c: *d++ = 'f'; break;
            case 0x0a: *d++ = 'n'; break;
            case 0x0d: *d++ = 'r'; break;
            case 0x09: *d++ = 't'; break;
            default:
                *d++ = 'u';
                *d++ = '0';
                *d++ = '0';
                *d++ = hexDigit(u >> 4);
                *d++ = hexDigit(u & 0xf);
                break;
            }
        } else if (u < 0x800) {
            *d++ = char(0xc0 | (u >> 6));
            *d++ = char(0x80 | (u & 0x3f));
        } else if (u < 0xd800 || u > 0xdfff) {
            *d++ = char(0xe0 | (u >> 12));
            *d++ = char(0x80 | ((u >> 6) & 0x3f));
            *d++ = char(0x80 | (u & 0x3f));
        } else {
            // Refuses a low surrogate that comes first, a high one at the end of the text, and a
            // high one not followed by a low one. The end test stands before the reads of *p.
            if (u > 0xdbff || p == end || *p < 0xdc00 || *p > 0xdfff) {
                out.truncate(mark);
                return false;
            }
            // Joins the pair and consumes its second unit: d83d de00 gives 0x10000 + 0xf400 +
            // 0x200 = 0x1f600, written as f0 9f 98 80.
            const uint c = 0x10000 + ((u - 0xd800) << 10) + (*p++ - 0xdc00);
            *d++ = char(0xf0 | (c >> 18));
            *d++ = char(0x80 | ((c >> 12) & 0x3f));
            *d++ = char(0x80 | ((c >> 6) & 0x3f));
            *d++ = char(0x80 | (c & 0x3f));
        }
    }
    *d++ = '"';
    // Gives back the unused part of the worst-case size: a letter and a newline reserve 14 bytes
    // but use 5, namely two quotes, the letter and the two bytes of \n.
    out.truncate(int(d - out.constData()));
    return true;
}

// Declared ahead because lists and maps call it for their members while it calls them for nested
// containers.
void appendValue(QByteArray &out, const QVariant &value);

// An element of a list: a QVariant as it stands, anything else wrapped.
void appendElement(QByteArray &out, const QVariant &value)
{
    appendValue(out, value);
}

// Serves string lists, whose elements are plain QStrings. For a QVariant element the overload
// above is the better match, so it is passed on without another wrapping.
template <typename T>
void appendElement(QByteArray &out, const T &value)
{
    appendValue(out, QVariant(value));
}

template <typename List>
void appendArray(QByteArray &out, const List &list)
{
    out.append('[');
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            out.append(',');
        appendElement(out, list.at(i));
    }
    out.append(']');
}

// The decimal digits of an integer, without a text of their own.
template <typename T>
void appendInteger(QByteArray &out, T value)
{
    // The longest results have 20 characters: the largest quint64, or the smallest qint64 with its
    // sign.
    char digits[24];
    char *end = digits + sizeof(digits);
    char *p = end;
    bool negative = false;
    if constexpr (std::is_signed<T>::value)
        negative = value < 0;
    // Digits of the magnitude taken from the negative side, so that the
    // smallest value needs no magnitude of its own.
    do {
        // The remainder takes the sign of the value, so -45 yields -5 and then -4. Digits come out
        // last first, which is why the buffer is filled from its end backwards.
        const int digit = int(value % 10);
        *--p = char('0' + (digit < 0 ? -digit : digit));
        value /= 10;
    } while (value != 0);
    if (negative)
        *--p = '-';
    out.append(p, int(end - p));
}

// Members come out in the map's key order, not in the order they were inserted. A key that
// appendString refuses is formatted by Qt as a string value, quotes included.
void appendMap(QByteArray &out, const QVariantMap &map)
{
    out.append('{');
    bool first = true;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!first)
            out.append(',');
        first = false;
        if (!appendString(out, it.key()))
            out.append(qtValueText(it.key()));
        out.append(':');
        appendValue(out, it.value());
    }
    out.append('}');
}

// Dispatches on the stored type. A case that returns has written the whole value; one that breaks
// has left the buffer unchanged, so the call to Qt at the end can still append the value. Types
// without a case, such as doubles or hashes, go there directly.
void appendValue(QByteArray &out, const QVariant &value)
{
    switch (value.userType()) {
    // An invalid QVariant and one holding nullptr both become null.
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        out.append("null", 4);
        return;
    case QMetaType::Bool:
        if (value.toBool())
            out.append("true", 4);
        else
            out.append("false", 5);
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
        // Each int and unsigned int fits in a qint64, so both share one path.
        appendInteger(out, value.toLongLong());
        return;
    case QMetaType::LongLong: {
        const qint64 v = value.toLongLong();
        // Both bounds are included: 9007199254740992 is written here, while 9007199254740993 has
        // no exact double and is left to Qt, so that its text follows Qt's own conversion.
        if (v >= -kExactInDouble && v <= kExactInDouble) {
            appendInteger(out, v);
            return;
        }
        break;
    }
    case QMetaType::ULongLong: {
        const quint64 v = value.toULongLong();
        if (v <= quint64(kExactInDouble)) {
            appendInteger(out, v);
            return;
        }
        break;
    }
    case QMetaType::QString:
        // The cast is valid because the switch has just established the stored type; it reads the
        // text in place instead of copying it out. The container cases below do the same.
        if (appendString(out, *static_cast<const QString *>(value.constData())))
            return;
        break;
    case QMetaType::QByteArray: {
        // Qt takes the bytes as UTF-8 text up to a first zero byte; an empty
        // array and one with a zero byte are left to Qt.
        const QByteArray &bytes = *static_cast<const QByteArray *>(value.constData());
        if (bytes.isEmpty() || bytes.contains('\0'))
            break;
        if (appendString(out, QString::fromUtf8(bytes)))
            return;
        break;
    }
    case QMetaType::QVariantMap:
        appendMap(out, *static_cast<const QVariantMap *>(value.constData()));
        return;
    case QMetaType::QVariantList:
        appendArray(out, *static_cast<const QVariantList *>(value.constData()));
        return;
    case QMetaType::QStringList:
        appendArray(out, *static_cast<const QStringList *>(value.constData()));
        return;
    default:
        break;
    }
    out.append(qtValueText(value));
}

// A parser for the common texts; fails (and the caller asks Qt) on anything
// it does not take.
class Parser
{
public:
    // Keeps pointers into the caller's bytes, which must outlive the parser. Strings placed in the
    // result are copies and do not depend on them.
    Parser(const char *begin, const char *end) : p(begin), end(end) {}

    bool document(QVariant &result)
    {
        skipSpace();
        // A bare value at the top, such as a lone number or string, is refused here and left to
        // Qt.
        if (p == end || (*p != '{' && *p != '['))
            return false;
        if (!value(result, 0))
            return false;
        skipSpace();
        // Anything but white space after the closing bracket refuses the whole text.
        return p == end;
    }

private:
    // Bounds the recursion through value, container and entry. The outermost container has depth
    // 0, so 512 nested levels are accepted and a 513th sends the text to Qt.
    static constexpr int kMaxDepth = 512;

    void skipSpace()
    {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }

    bool literal(const char *word, int size)
    {
        // The length is compared first so that memcmp cannot read past the end. What follows the
        // word is not looked at: in [truex] the word matches, and the container then refuses the
        // x.
        if (end - p < size || memcmp(p, word, size_t(size)) != 0)
            return false;
        p += size;
        return true;
    }

    // Reads one value from its first character, with white space already skipped by the caller. On
    // failure the result may hold a partial or wrong value, as with the literals below, so callers
    // must discard it.
    bool value(QVariant &result, int depth)
    {
        if (p == end)
            return false;
        switch (*p) {
        case '{': {
            QVariantMap map;
            const auto entry = [this, &map, depth] {
                QString key;
                QVariant item;
                skipSpace();
                if (p == end || *p != '"' || !string(key))
                    return false;
                skipSpace();
                if (p == end || *p != ':')
                    return false;
                ++p;
                skipSpace();
                if (!value(item, depth + 1))
                    return false;
                // A repeated key overwrites the earlier entry, so the last one wins.
                map.insert(key, item);
                return true;
            };
            if (!container('}', depth, entry))
                return false;
            // Assigned only once the closing brace was found.
            result = map;
            return true;
        }
        case '[': {
            QVariantList list;
            const auto entry = [this, &list, depth] {
                QVariant item;
                skipSpace();
                if (!value(item, depth + 1))
                    return false;
                list.append(item);
                return true;
            };
            if (!container(']', depth, entry))
                return false;
            result = list;
            return true;
        }
        case '"': {
            QString text;
            if (!string(text))
                return false;
            result = text;
            return true;
        }
        case 't':
            result = true;
            return literal("true", 4);
        case 'f':
            result = false;
            return literal("false", 5);
        case 'n':
            // A null inside a document becomes a QVariant holding nullptr, not an invalid one;
            // appendValue writes it as null again.
            result = QVariant::fromValue(nullptr);
            return literal("null", 4);
        default:
            return number(result);
        }
    }

    // An object or array from its opening bracket: `entry` reads one member
    // or element, entries are separated by commas, `close` ends it.
    template <typename Entry>
    bool container(char close, int depth, const Entry &entry)
    {
        if (depth >= kMaxDepth)
            return false;
        ++p;
        skipSpace();
        // The empty container is handled apart, because the loop below demands an entry first. For
        // the same reason a trailing comma fails: in [1,] the entry after the comma finds a
        // bracket where a value should be.
        if (p != end && *p == close) {
            ++p;
            return true;
        }
        for (;;) {
            if (!entry())
                return false;
            skipSpace();
            if (p == end)
                return false;
            if (*p == close) {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
        }
    }

    // Plain integers only: fractions and exponents are left to Qt.
    bool number(QVariant &result)
    {
        bool negative = false;
        if (p != end && *p == '-') {
            negative = true;
            ++p;
        }
        const char *digits = p;
        qint64 v = 0;
        while (p != end && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            ++p;
            if (p - digits > 18)
                return false;
        }
        // Refuses a lone minus sign and leading zeros such as 012, while a single 0 passes.
        if (p == digits || (*digits == '0' && p - digits > 1))
            return false;
        // For 12.5 the digits stop at the point; returning false here hands the entire document to
        // Qt, not just this number.
        if (p != end && (*p == '.' || *p == 'e' || *p == 'E'))
            return false;
        // Stored as a 64-bit integer even when small, so writing the value back goes through the
        // LongLong case of appendValue.
        result = qlonglong(negative ? -v : v);
        return true;
    }

    // Accepts both letter cases; -1 marks a character that is no hex digit.
    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Moves on only after four valid digits: 0041 builds 0, 0, 4 and finally 65, the letter A.
    bool hex4(uint &unit)
    {
        if (end - p < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(p[i]);
            if (h < 0)
                return false;
            unit = unit * 16 + uint(h);
        }
        p += 4;
        return true;
    }

    // Valid UTF-8 between two escapes, appended as UTF-16.
    static bool appendUtf8(QString &out, const char *from, const char *to)
    {
        // This loop only checks the bytes; the conversion follows in one go. The check is needed
        // because fromUtf8 would replace malformed bytes instead of reporting them.
        for (const char *q = from; q != to;) {
            const uchar c = uchar(*q);
            if (c < 0x80) {
                // Raw control characters inside a string are refused; they have to be written as
                // escapes.
                if (c < 0x20)
                    return false;
                ++q;
                continue;
            }
            int extra = 0;
            uint code = 0;
            if ((c & 0xe0) == 0xc0) {
                extra = 1;
                code = c & 0x1f;
            } else if ((c & 0xf0) == 0xe0) {
                extra = 2;
                code = c & 0x0f;
            } else if ((c & 0xf8) == 0xf0) {
                extra = 3;
                code = c & 0x07;
            } else {
                return false;
            }
            // The lead byte and all its continuation bytes must lie before the end of the run.
            if (to - q <= extra)
                return false;
            for (int i = 1; i <= extra; ++i) {
                const uchar next = uchar(q[i]);
                if ((next & 0xc0) != 0x80)
                    return false;
                code = (code << 6) | (next & 0x3f);
            }
            // Indexed by the number of continuation bytes, this gives the smallest code that needs
            // that length. The bytes c0 80 decode to 0, below 0x80, and are refused as an overlong
            // form.
            static const uint kMinimum[] = {0, 0x80, 0x800, 0x10000};
            if (code < kMinimum[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;
            q += extra + 1;
        }
        out.append(QString::fromUtf8(from, int(to - from)));
        return true;
    }

    // Expects p on the opening quote, which both callers have checked. Stretches without escapes
    // are collected as a run and appended together. Searching byte by byte for quotes and
    // backslashes works because bytes of multi-byte UTF-8 characters are all 0x80 or above.
    bool string(QString &out)
    {
        ++p; // the opening quote
        const char *run = p;
        for (;;) {
            if (p == end)
                return false;
            const char c = *p;
            if (c == '"') {
                if (!appendUtf8(out, run, p))
                    return false;
                ++p;
                return true;
            }
            if (c != '\\') {
                ++p;
                continue;
            }
            if (!appendUtf8(out, run, p))
                return false;
            ++p;
            if (p == end)
                return false;
            const char e = *p++;
            switch (e) {
            case '"': out.append(QLatin1Char('"')); break;
            case '\\': out.append(QLatin1Char('\\')); break;
            case '/': out.append(QLatin1Char('/')); break;
            case 'b': out.append(QLatin1Char('\b')); break;
            case 'f': out.append(QLatin1Char('\f')); break;
            case 'n': out.append(QLatin1Char('\n')); break;
            case 'r': out.append(QLatin1Char('\r')); break;
            case 't': out.append(QLatin1Char('\t')); break;
            case 'u': {
                uint unit = 0;
                if (!hex4(unit))
                    return false;
                if (unit >= 0xd800 && unit <= 0xdfff) {
                    uint low = 0;
                    if (unit > 0xdbff || end - p < 6 || p[0] != '\\' || p[1] != 'u')
                        return false;
                    p += 2;
                    if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
                        return false;
                    out.append(QChar(ushort(unit)));
                    out.append(QChar(ushort(low)));
                } else {
                    out.append(QChar(ushort(unit)));
                }
                break;
            }
            default:
                return false;
            }
            // The next run starts behind the escape, so its raw characters are not appended as
            // text too.
            run = p;
        }
    }

    // The read position only moves forward and is not restored on failure, so a parser that has
    // failed cannot be used again.
    const char *p;
    const char *const end;
};

} // namespace

QByteArray toCompactJson(const QVariant &value)
{
    const int type = value.userType();
    // Other top-level types, a QVariantHash or a plain number for instance, go to Qt whole,
    // because what Qt makes of them as a document differs from their text as a nested value.
    if (type != QMetaType::QVariantMap && type != QMetaType::QVariantList && type != QMetaType::QStringList)
        return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
    QByteArray out;
    // Spares small documents the repeated growth of the buffer.
    out.reserve(4096);
    appendValue(out, value);
    return out;
}

QVariant parseJson(const QByteArray &text)
{
    QVariant result;
    Parser parser(text.constData(), text.constData() + text.size());
    if (parser.document(result))
        return result;
    // Starts over from the first byte and ignores whatever the parser had built. Malformed text
    // ends here as well, so Qt decides what it yields.
    return QJsonDocument::fromJson(text).toVariant();
}

} // namespace brass
