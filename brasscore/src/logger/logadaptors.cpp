/*
 * Formats byte dumps, encoded text, string lists and JSON values for a log message, with
 * continuation lines indented under the message column. The wrapper structs hold their own values
 * and do no work until streamed; decoding, splitting and layout happen in the operators. Encoded
 * text with line breaks and JSON values are cut into strings and handed to the loglist operator,
 * which places each line. The byte dump has separate QTextStream and QDebug versions, because
 * QDebug adds a space after each item, and the two must be kept in step.
 */
#include "logger/logadaptors.h"

#include <QJsonDocument>
#include <QObject>
#include <QTextCodec>

#include <memory>
#include <utility>

namespace {

const int kIndent = 15;
// The gaps after bytes 7 and 15 and the widths in fillWidth() are worked out for 16 bytes, so this
// cannot change alone.
const int kRowBytes = 16;

QTextCodec *codecFor(const QByteArray &name)
{
    // "System" (or no name) is the platform's local encoding: the locale's codec here.
    if (name.isEmpty() || name == "System")
        return QTextCodec::codecForLocale();
    QTextCodec *codec = QTextCodec::codecForName(name);
    // An unknown name also falls back to the locale's codec. Qt owns the codec, so callers delete
    // only the decoders they make from it.
    return codec ? codec : QTextCodec::codecForLocale();
}

// Filling that brings a row's hex part to 54 characters in the text form.
int fillWidth(int bytesInRow)
{
    if (bytesInRow >= kRowBytes)
        return 0;
    // Each byte takes 3 characters, and the gap after the eighth takes 3 more. 4 bytes use 12 and
    // get 42; 8 bytes use 24 + 3 and get 27; both come to 54. A full row fills 48 + 6 by itself.
    return bytesInRow <= 7 ? 54 - 3 * bytesInRow : 51 - 3 * bytesInRow;
}

QByteArray printableRow(const QByteArray &row)
{
    QByteArray result = row;
    for (char &c : result) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and turn
        // into dots, destroying multi-byte characters before they are decoded.
        if (static_cast<unsigned char>(c) < 0x20)
            c = '.';
    }
    return result;
}

QString decodeText(const logencoded &value)
{
    std::unique_ptr<QTextDecoder> decoder(codecFor(value.codecName)->makeDecoder());
    QString text = decoder->toUnicode(value.data);
    // One pass can create new pairs: CR CR LF becomes CR LF, which the next pass turns into LF. A
    // lone CR stays.
    while (text.contains(QLatin1String("\r\n")))
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

QStringList jsonLines(const QVariant &value)
{
    const QJsonDocument doc = QJsonDocument::fromVariant(value);
    const QString text = doc.isNull() ? QString() : QString::fromUtf8(doc.toJson());
    // Indented JSON ends with a newline, so the last string is empty: a map with one entry gives
    // four strings. A value that is no map or list gives a single empty string.
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

} // namespace

QTextStream &logtab(QTextStream &stream)
{
    stream << Qt::endl << QString(kIndent, QLatin1Char(' '));
    return stream;
}

logbinary::logbinary(const QByteArray &d, const QByteArray &c)
    : data(d)
    , codecName(c.isNull() ? QByteArray("System") : c)
{
}

logbinary::logbinary(logbinary &&other) noexcept
    : data(std::move(other.data))
    , codecName(std::move(other.codecName))
{
    other.data.clear();
    other.codecName.clear();
}

logbinary &logbinary::operator=(logbinary &&other) noexcept
{
    // Swapping leaves the target's former contents in the source, unlike the move constructor,
    // which empties it.
    data.swap(other.data);
    codecName.swap(other.codecName);
    return *this;
}

logencoded::logencoded(const QByteArray &d, const QByteArray &c)
    : data(d)
    , codecName(c.isNull() ? QByteArray("System") : c)
{
}

logencoded::logencoded(const char *text, const QByteArray &c)
    : data(text ? QByteArray(text) : QByteArray())
    , codecName(c.isNull() ? QByteArray("System") : c)
{
}

logencoded::logencoded(logencoded &&other) noexcept
    : data(std::move(other.data))
    , codecName(std::move(other.codecName))
{
    other.data.clear();
    other.codecName.clear();
}

logencoded &logencoded::operator=(logencoded &&other) noexcept
{
    data.swap(other.data);
    codecName.swap(other.codecName);
    return *this;
}

loglist::loglist(const QStringList &l)
    : list(l)
{
}

loglist::loglist(loglist &&other) noexcept
    : list(std::move(other.list))
{
    other.list.clear();
}

loglist &loglist::operator=(loglist &&other) noexcept
{
    list.swap(other.list);
    return *this;
}

logvariant::logvariant(const QVariant &v)
    : value(v)
{
}

logvariant::logvariant(logvariant &&other) noexcept
    : value(std::move(other.value))
{
    other.value.clear();
}

logvariant &logvariant::operator=(logvariant &&other) noexcept
{
    value.swap(other.value);
    return *this;
}

QTextStream &operator<<(QTextStream &stream, const logbinary &value)
{
    // One decoder serves the whole dump, as it keeps state between calls: a character split
    // between two rows appears in the later one.
    std::unique_ptr<QTextDecoder> decoder(codecFor(value.codecName)->makeDecoder());
    stream << QObject::tr("Bytearrray size = ") << value.data.size() << logtab;
    if (value.data.isEmpty()) {
        stream << QObject::tr("Byte array is empty") << Qt::endl;
        return stream;
    }
    for (int start = 0; start < value.data.size(); start += kRowBytes) {
        const QByteArray row = value.data.mid(start, kRowBytes);
        for (int i = 0; i < row.size(); ++i) {
            stream << QString::asprintf("%02x ", static_cast<unsigned char>(row.at(i)));
            if (i == 7 || i == 15)
                stream << QLatin1String("   ");
        }
        stream << QString(fillWidth(row.size()), QLatin1Char(' '));
        stream << decoder->toUnicode(printableRow(row));
        // Only a row with another after it is followed by a new line: 20 bytes give two rows and
        // one break, 32 bytes likewise.
        if (start + kRowBytes < value.data.size())
            stream << logtab;
    }
    return stream;
}

QTextStream &operator<<(QTextStream &stream, const loglist &value)
{
    for (const QString &line : value.list)
        stream << logtab << line;
    return stream;
}

QTextStream &operator<<(QTextStream &stream, const logencoded &value)
{
    const QString text = decodeText(value);
    if (!text.contains(QLatin1Char('\n')))
        return stream << text;
    return stream << loglist(text.split(QLatin1Char('\n'), Qt::KeepEmptyParts));
}

QTextStream &operator<<(QTextStream &stream, const logvariant &value)
{
    return stream << loglist(jsonLines(value.value));
}

QDebug operator<<(QDebug debug, const logbinary &value)
{
    // The flag lives in the stream shared with the caller's QDebug, so strings later in the same
    // message are unquoted too.
    debug.noquote();
    std::unique_ptr<QTextDecoder> decoder(codecFor(value.codecName)->makeDecoder());
    debug << QObject::tr("Bytearrray size = ") << value.data.size();
    debug << logtab;
    if (value.data.isEmpty()) {
        debug << QObject::tr("Byte array is empty");
        debug << Qt::endl;
        return debug;
    }
    for (int start = 0; start < value.data.size(); start += kRowBytes) {
        const QByteArray row = value.data.mid(start, kRowBytes);
        for (int i = 0; i < row.size(); ++i) {
            // The format has no trailing space, because QDebug's automatic spacing supplies it;
            // the gap below is two characters for the same reason.
            debug << QString::asprintf("%02x", static_cast<unsigned char>(row.at(i)));
            if (i == 7 || i == 15)
                debug << QStringLiteral("  ");
        }
        const int fill = fillWidth(row.size());
        // The automatic space is the last character of the filling. A full row needs none, and
        // even an empty string would push its text one column right.
        if (fill > 0)
            debug << QString(fill - 1, QLatin1Char(' '));
        debug << decoder->toUnicode(printableRow(row));
        if (start + kRowBytes < value.data.size()) {
            debug << Qt::endl;
            debug << QString(kIndent - 1, QLatin1Char(' '));
        }
    }
    return debug;
}

QDebug operator<<(QDebug debug, const logencoded &value)
{
    QString text;
    {
        QTextStream stream(&text);
        stream << value;
    }
    debug << text;
    return debug;
}

QDebug operator<<(QDebug debug, const loglist &value)
{
    debug.noquote();
    for (const QString &line : value.list) {
        // QDebug adds no space after a stream function, so the line starts exactly at the indent.
        debug << logtab;
        debug << line;
    }
    return debug;
}

QDebug operator<<(QDebug debug, const logvariant &value)
{
    return debug << loglist(jsonLines(value.value));
}
