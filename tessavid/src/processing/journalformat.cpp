/*
 * Writes a register's journal as a chain of hashed lines and reads it back, proving the chain as
 * it goes. A new chain starts in whole and is carried on by step; both number and link their lines
 * through one Tail, so the lines have to reach the file in the order they were made. parse picks a
 * reader by the first bytes, and that reader fills one Read and stops at the first fault. In the
 * linked format a line goes to Scan first and to the JSON reader when Scan refuses it, so a change
 * to the written form has to be carried through appendEntry, step, the scan functions and
 * entriesOf together.
 */
#include "processing/journalformat.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstring>

namespace JournalFormat {

namespace {

// A line's number in decimal into `out` (room for 11), its length.
int decimal(char* out, int n)
{
    char reversed[12];
    int k = 0;
    // A negative number is written as 0. The digits come out lowest first, so 120 is gathered as
    // 0, 2, 1 and then turned round; no terminating zero is added, and callers go by the length
    // returned.
    quint32 v = quint32(qMax(n, 0));
    do {
        reversed[k++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < k; ++i)
        out[i] = reversed[k - 1 - i];
    return k;
}

// The previous link goes into the hash as its hex text, not as raw bytes. The result is 32
// lower-case hex digits, the form isHex and the fixed offsets in parseLinked count on.
QByteArray linkOf(QCryptographicHash& hash, const QByteArray& previous, int line, const char* json, int size)
{
    char number[16];
    const int digits = decimal(number, line);
    // The reset lets one hash object serve a whole file; without it each line's hash would also
    // cover the lines before it.
    hash.reset();
    hash.addData(previous);
    hash.addData(" ", 1);
    hash.addData(number, digits);
    hash.addData(" ", 1);
    hash.addData(json, size);
    return hash.result().left(16).toHex();
}
QByteArray linkOf(const QByteArray& previous, int line, const char* json, int size)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return linkOf(hash, previous, line, json, size);
}

// The link before line 1: of the register, so that no line of another
// register's journal follows in this one's.
QByteArray firstLink(const QString& key)
{
    return QCryptographicHash::hash("register journal " + key.toUtf8(), QCryptographicHash::Sha256).left(16).toHex();
}

// Moves the tail on to the new line before returning it, so a line that is made but not put in the
// file leaves the tail ahead of the file, and the next line would not link to what is there.
QByteArray lineOf(Tail& tail, const QByteArray& json)
{
    const int n = tail.line + 1;
    const QByteArray link = linkOf(tail.link, n, json.constData(), json.size());
    tail.line = n;
    tail.link = link;
    QByteArray out;
    // Around the JSON come at most 10 digits, a space, 32 hex digits, a space and the newline: 45
    // bytes, so the reserve is enough.
    out.reserve(json.size() + 48);
    out.append(QByteArray::number(n)).append(' ').append(link).append(' ').append(json).append('\n');
    return out;
}

void appendText(QByteArray& out, const QString& text)
{
    out.append('"');
    // Works on the UTF-8 bytes. Those above 7Fh are written as they are, which makes parseLinked
    // read such a line as JSON, since Scan takes printable ASCII alone.
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\') {
            // This test has to cover the backslash as well as the quote, or a text ending in a
            // backslash would swallow its closing quote.
            out.append('\\').append(c);
        } else if (uchar(c) < 0x20) {
            out.append("\\u00").append(QByteArray::number(uchar(c), 16).rightJustified(2, '0'));
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

quint32 crc32Of(const char* data, int size)
{
    // Built once, at the first call: entry n is the remainder of the single byte n after eight
    // shifts, so the loop below takes a byte per step instead of a bit.
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i)
        crc = table[(crc ^ uchar(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Upper-case digits are refused, as links are written in lower case and compared byte for byte. A
// range reaching past the end gives false instead of reading there.
bool isHex(const QByteArray& bytes, int from, int count)
{
    if (from + count > bytes.size())
        return false;
    for (int i = from; i < from + count; ++i) {
        const char c = bytes.at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The lines this program writes, read without a JSON document: an entry
// [id, kind, last before, made, known, module, sign, digest(, across)] and
// a step {"gen":G,"pastFrom":N,"module":M,"past":[entries]} exactly as
// appendEntry and step write them, their texts of printable ASCII without
// escapes and their numbers plain integers. Anything else (escapes, other
// forms, an older file's entries) is not taken here and is read as JSON,
// so that a line means the same by either road.
class Scan
{
public:
    Scan(const char* from, const char* end) : p(from), e(end) {}
    bool at(char c) const { return p < e && *p == c; }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++p;
        return true;
    }
    bool take(const char* word)
    {
        // Moves on only when the whole word is there; a word that does not match leaves the
        // position where it was, so scanEntry can try "true" and then "false".
        const size_t n = std::strlen(word);
        if (size_t(e - p) < n || std::memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }
    bool text(const char*& from, int& size)
    {
        if (!take('"'))
            return false;
        // The text is not copied: from points into the scanned bytes and holds only as long as
        // they do. On a refusal the position may already have moved, so the caller has to give up
        // the scan.
        from = p;
        while (p < e && *p != '"') {
            if (uchar(*p) < 0x20 || uchar(*p) > 0x7E || *p == '\\')
                return false;
            ++p;
        }
        size = int(p - from);
        return take('"');
    }
    // A JSON integer of at most 15 digits (exact as a double).
    bool integer(qint64& value)
    {
        const bool negative = take('-');
        const char* from = p;
        value = 0;
        // Stops after 16 digits, which a qint64 holds without overflow; a number that long is then
        // refused by the limit of 15.
        while (p < e && *p >= '0' && *p <= '9' && p - from < 16)
            value = value * 10 + (*p++ - '0');
        const long digits = long(p - from);
        // A leading zero as in 007 is not valid JSON, so it is left to the JSON reader, which
        // reports it as an error.
        if (digits == 0 || digits > 15 || (digits > 1 && *from == '0'))
            return false;
        // A fraction or an exponent means the digits read are not the whole number: 1e3 would
        // otherwise be taken as 1.
        if (p < e && (*p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9')))
            return false;
        if (negative)
            value = -value;
        return true;
    }
    bool done() const { return p == e; }

private:
    const char* p;
    const char* e;
};

// An entry as entriesOf reads it, or false when the line is not in the
// form this program writes (then read as JSON).
bool scanEntry(Scan& in, DocumentNote::Past& out)
{
    const char* id = nullptr;
    const char* fs = nullptr;
    const char* digest = nullptr;
    int idSize = 0;
    int fsSize = 0;
    int digestSize = 0;
    qint64 kind = 0;
    qint64 last = 0;
    qint64 made = 0;
    qint64 sign = 0;
    bool known = false;
    if (!(in.take('[') && in.text(id, idSize) && idSize > 0 && in.take(',') && in.integer(kind) && in.take(',')
          && in.integer(last) && in.take(',') && in.integer(made) && in.take(',')))
        return false;
    if (in.take("true"))
        known = true;
    else if (!in.take("false"))
        return false;
    if (!(in.take(',') && in.text(fs, fsSize) && in.take(',') && in.integer(sign) && in.take(',')
          && in.text(digest, digestSize)))
        return false;
    // Numbers a JSON reading would turn otherwise (out of their range) are
    // left to it.
    if (last < 0 || last > 0xFFFFFFFFll || made < 0 || made > 0xFFFFFFFFll || kind < 0 || kind > 0x7FFFFFFF)
        return false;
    // Stays 0 when the entry ends after the digest, the same value entriesOf leaves for an entry
    // of eight fields.
    quint64 across = 0;
    if (in.take(',')) {
        const char* a = nullptr;
        int aSize = 0;
        if (!in.text(a, aSize))
            return false;
        across = acrossOf(QString::fromLatin1(a, aSize));
    }
    if (!in.take(']'))
        return false;
    // Nothing is stored before the closing bracket has been seen, so a refused entry leaves out as
    // it was.
    out.taskId = QString::fromLatin1(id, idSize);
    // Keeps the low eight bits, as entriesOf does: 300 becomes 44 by either road.
    out.kind = quint8(kind);
    out.lastDoc = quint32(last);
    out.docNumber = quint32(made);
    out.known = known;
    out.fsNumber = QString::fromLatin1(fs, fsSize);
    out.fiscalSign = sign;
    out.digest = QString::fromLatin1(digest, digestSize);
    out.across = across;
    return true;
}

// A whole write's entry line; false when not in this program's form.
bool scanEntryLine(const char* from, const char* end, DocumentNote::Past& out)
{
    Scan in(from, end);
    // Without done, text after the closing bracket would pass here although the JSON reader
    // refuses it.
    return scanEntry(in, out) && in.done();
}

// A step's line; false when not in this program's form.
bool scanStep(const char* from, const char* end, Write& w)
{
    Scan in(from, end);
    qint64 gen = 0;
    qint64 pastFrom = 0;
    const char* module = nullptr;
    int moduleSize = 0;
    if (!(in.take("{\"gen\":") && in.integer(gen) && in.take(",\"pastFrom\":") && in.integer(pastFrom)
          && pastFrom >= 0 && pastFrom <= 0xFFFFFFFFll && in.take(",\"module\":") && in.text(module, moduleSize)
          && in.take(",\"past\":[")))
        return false;
    // From here on a refusal leaves w partly filled; parseLinked then drops it and builds the step
    // from JSON. The count is not set here but by parseLinked.
    w.gen = gen;
    w.pastFrom = quint32(pastFrom);
    w.hasModule = true;
    w.module = QString::fromLatin1(module, moduleSize);
    w.entries.clear();
    // An empty list has to be let through before the loop, whose body demands an entry at once.
    if (!in.at(']')) {
        do {
            DocumentNote::Past p;
            if (!scanEntry(in, p))
                return false;
            w.entries.append(p);
        } while (in.take(','));
    }
    return in.take("]}") && in.done();
}

Write stepOf(const QJsonObject& o)
{
    // Serves a first whole line of format 1 as well as steps. Missing fields come out as 0 or
    // empty without an error, so it is the callers' check of the count of writes that turns away
    // an object of another kind.
    Write w;
    w.gen = qint64(o.value(QStringLiteral("gen")).toDouble());
    w.pastFrom = quint32(o.value(QStringLiteral("pastFrom")).toDouble());
    const QJsonValue module = o.value(QStringLiteral("module"));
    w.hasModule = module.isString();
    w.module = module.toString();
    w.entries = entriesOf(o.value(QStringLiteral("past")).toArray());
    w.count = w.entries.size();
    return w;
}

// Format 2: numbered, linked lines, a counted whole write first. Each
// line is read once, its link worked out as it goes; with a sink, each
// entry is handed on as soon as its line is proven and no copy is kept.
void parseLinked(const QByteArray& bytes, Read& read, const EntrySink& sink)
{
    read.format = 2;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray previous;
    int pos = 0;
    int line = 0;
    int wanted = 0; // entries of the whole write still to come
    const char* data = bytes.constData();
    char number[16];
    DocumentNote::Past entry;
    while (pos < bytes.size()) {
        // Set before the line is looked at, so that every return with a fault below already points
        // to the line's start. parse puts it back to -1 when there is no fault.
        read.faultAt = pos;
        ++line;
        const int end = bytes.indexOf('\n', pos);
        if (end < 0) {
            if (line == 1)
                read.fault = QStringLiteral("its first line is cut off");
            else if (wanted > 0)
                read.fault = QStringLiteral("its whole write is cut off after %1 of %2 entries")
                                     .arg(read.writes.first().count)
                                     .arg(read.writes.first().count + wanted);
            else
                read.torn = true; // an append a crash cut: not yet in the note
            return;
        }
        const int start = pos;
        pos = end + 1;
        int digits = decimal(number, line);
        number[digits++] = ' ';
        const int json = start + digits + 33;
        // The order of the tests guards the reads: the length is checked before the compare, and
        // json against end before the byte in front of it is looked at.
        bool linked = end - start >= digits && std::memcmp(data + start, number, size_t(digits)) == 0
                      && isHex(bytes, start + digits, 32) && json <= end && bytes.at(json - 1) == ' ';
        // The lines this program writes are read without a JSON document
        // when they are in its own form; any other is read as JSON.
        bool scanned = false;
        Write step;
        if (linked && line > 1 && wanted > 0)
            scanned = scanEntryLine(data + json, data + end, entry);
        else if (linked && line > 1)
            scanned = scanStep(data + json, data + end, step);
        // Starts as NoError, so a line taken by the scan, for which no document is read, stays
        // linked in the test below.
        QJsonParseError error{};
        const QJsonDocument doc = linked && !scanned ? QJsonDocument::fromJson(bytes.mid(json, end - json), &error)
                                                     : QJsonDocument();
        linked = linked && error.error == QJsonParseError::NoError;
        // The head has to be read before its link is checked, because the starting link is worked
        // out from the key it names. A changed key therefore gives another start and the compare
        // below fails.
        if (linked && line == 1) {
            const QJsonObject head = doc.object();
            read.key = head.value(QStringLiteral("register")).toString();
            const int format = head.value(QStringLiteral("format")).toInt();
            if (format > kFormat) {
                read.fault = QStringLiteral("it is of format %1, newer than format %2 of this program")
                                     .arg(format)
                                     .arg(kFormat);
                return;
            }
            linked = format == kFormat && !read.key.isEmpty() && head.contains(QStringLiteral("entries"));
            previous = firstLink(read.key);
        }
        if (linked) {
            // The link covers the JSON bytes as they stand in the file, so even an added blank
            // inside the line breaks the chain.
            const QByteArray link = linkOf(hash, previous, line, data + json, end - json);
            linked = std::memcmp(link.constData(), data + start + digits, 32) == 0;
            if (linked)
                previous = link;
        }
        if (!linked) {
            read.fault = line == 1 ? QStringLiteral("its first line is not the head of a journal (a first part "
                                                    "missing, or damaged)")
                                   : QStringLiteral("line %1 does not follow line %2 (damaged, out of order, or "
                                                    "of another journal)")
                                             .arg(line)
                                             .arg(line - 1);
            return;
        }
        // Moved on for proven lines alone, so when a torn step is dropped the tail still names the
        // last good line, and the next step takes the torn one's number.
        read.tail = Tail{line, previous};
        if (line == 1) {
            const QJsonObject head = doc.object();
            Write w;
            w.gen = qint64(head.value(QStringLiteral("gen")).toDouble());
            w.pastFrom = quint32(head.value(QStringLiteral("pastFrom")).toDouble());
            // A missing count gives -1 and is a fault, while 0 is valid: the whole write is then
            // its head alone, and the head's link is its seal.
            wanted = head.value(QStringLiteral("entries")).toInt(-1);
            if (w.gen < 1 || wanted < 0) {
                read.fault = QStringLiteral("its head names no count of writes or of entries");
                return;
            }
            w.seal = previous;
            read.follows = head.value(QStringLiteral("follows")).toString().toLatin1();
            read.writes.append(w);
        } else if (wanted > 0) {
            if (!scanned) {
                // entriesOf expects a list of entries, so the single one is wrapped. It leaves out
                // an entry it cannot use, which shows here as a size other than 1.
                QJsonArray one;
                one.append(doc.array());
                const QList<DocumentNote::Past> read1 = entriesOf(one);
                if (!doc.isArray() || read1.size() != 1) {
                    read.fault = QStringLiteral("line %1 is not an entry of its whole write").arg(line);
                    return;
                }
                entry = read1.first();
            }
            // A sink gets the write as it stands before this entry: count is the number of entries
            // handed on earlier, and seal is still the link of the line before.
            Write& whole = read.writes.first();
            if (sink)
                sink(whole, entry);
            else
                whole.entries.append(entry);
            ++whole.count;
            whole.seal = previous;
            --wanted;
        } else {
            Write w = scanned ? step : stepOf(doc.object());
            // After a write counted 7 the next step has to say 8. The object test applies to the
            // JSON road alone, since doc is empty for a scanned line.
            if ((!scanned && !doc.isObject()) || w.gen != read.writes.last().gen + 1) {
                read.fault = QStringLiteral("line %1 counts write %2 after write %3")
                                     .arg(line)
                                     .arg(w.gen)
                                     .arg(read.writes.last().gen);
                return;
            }
            w.seal = previous;
            // Has to be taken before a sink empties the entries below, or the step would count 0.
            w.count = w.entries.size();
            if (sink) {
                for (const DocumentNote::Past& p : qAsConst(w.entries))
                    sink(w, p);
                w.entries.clear();
            }
            read.writes.append(w);
        }
    }
    // Reached when the file ends cleanly at a newline but too early: a head counting 3 entries
    // followed by 2 gives "after 2 of 3".
    if (wanted > 0)
        read.fault = QStringLiteral("its whole write is cut off after %1 of %2 entries")
                             .arg(read.writes.first().count)
                             .arg(read.writes.first().count + wanted);
}

// Format 1: lines with a CRC-32, a first whole line, steps without link.
void parseSummed(const QByteArray& bytes, Read& read, const EntrySink& sink)
{
    read.format = 1;
    int pos = 0;
    int line = 0;
    while (pos < bytes.size()) {
        read.faultAt = pos;
        ++line;
        const int end = bytes.indexOf('\n', pos);
        const int start = pos;
        pos = end < 0 ? bytes.size() : end + 1;
        // Eight digits of sum, a space and at least one byte of JSON, hence more than 9; the JSON
        // starts at offset 9 and the sum covers it alone.
        bool whole = end >= 0 && end - start > 9 && bytes.at(start + 8) == ' ';
        QJsonObject o;
        if (whole) {
            bool hex = false;
            const quint32 sum = bytes.mid(start, 8).toUInt(&hex, 16);
            whole = hex && sum == crc32Of(bytes.constData() + start + 9, end - start - 9);
            QJsonParseError error{};
            if (whole)
                o = QJsonDocument::fromJson(bytes.mid(start + 9, end - start - 9), &error).object();
            whole = whole && error.error == QJsonParseError::NoError;
        }
        if (!whole) {
            if (line == 1) {
                read.fault = QStringLiteral("its first line is cut off or damaged");
            } else if (pos >= bytes.size()) {
                read.torn = true; // the last line, cut off
            } else {
                read.fault = QStringLiteral("line %1 is damaged").arg(line);
            }
            return;
        }
        Write w = stepOf(o);
        // With no links in this format, the fields tell the kinds of line apart: the first has to
        // name a register and no module, and a later one may not name a register.
        if (line == 1) {
            read.key = o.value(QStringLiteral("register")).toString();
            if (read.key.isEmpty() || w.hasModule) {
                read.fault = QStringLiteral("its first line is not a whole write (a first part missing)");
                return;
            }
        } else if (o.contains(QStringLiteral("register")) || w.gen != read.writes.last().gen + 1) {
            read.fault = QStringLiteral("line %1 counts write %2 after write %3 (lines missing, out of order, or "
                                        "of another journal)")
                                 .arg(line)
                                 .arg(w.gen)
                                 .arg(read.writes.last().gen);
            return;
        }
        if (sink) {
            for (const DocumentNote::Past& p : qAsConst(w.entries))
                sink(w, p);
            w.entries.clear();
        }
        read.writes.append(w);
    }
}

// The entries of the lines from `pos` on, each line read alone: an entry
// of a whole write, or a step's (either form).
QList<DocumentNote::Past> entriesAfter(const QByteArray& bytes, int pos)
{
    QList<DocumentNote::Past> found;
    while (pos < bytes.size()) {
        // A last line without a newline is still tried; if its JSON is cut off, it yields nothing.
        int end = bytes.indexOf('\n', pos);
        if (end < 0)
            end = bytes.size();
        const QByteArray line = bytes.mid(pos, end - pos);
        pos = end + 1;
        int json = 0;
        // Skips the number and link or the sum, whichever stands there. Neither holds a bracket,
        // so the first one found begins the JSON.
        while (json < line.size() && line.at(json) != '[' && line.at(json) != '{')
            ++json;
        const QJsonDocument doc = QJsonDocument::fromJson(line.mid(json));
        if (doc.isArray()) {
            QJsonArray one;
            one.append(doc.array());
            found += entriesOf(one);
        } else if (doc.isObject()) {
            // The head of a linked journal has no "past" and adds nothing here, while a whole line
            // of format 1 gives its entries.
            found += entriesOf(doc.object().value(QStringLiteral("past")).toArray());
        }
    }
    return found;
}

} // namespace

QByteArray Read::sealOf(qint64 g) const
{
    for (const Write& w : writes)
        if (w.gen == g)
            return w.seal;
    // The write just before the whole one is not in the file, but the head names its link: with a
    // whole write counted 7, asking for 6 gives follows, and asking for 5 gives nothing.
    return format == 2 && !writes.isEmpty() && g == writes.first().gen - 1 ? follows : QByteArray();
}

Read parse(const QByteArray& bytes, const EntrySink& sink)
{
    Read read;
    if (bytes.isEmpty()) {
        read.fault = QStringLiteral("it is empty");
    } else if (isHex(bytes, 0, 8) && bytes.size() > 9 && bytes.at(8) == ' ' && bytes.at(9) == '{') {
        parseSummed(bytes, read, sink);
    } else {
        parseLinked(bytes, read, sink);
    }
    if (read.fault.isEmpty())
        read.faultAt = -1;
    // A torn last step sets no fault, so the journal still counts as proven without it.
    read.proven = read.fault.isEmpty() && !read.writes.isEmpty();
    if (!read.proven && read.fault.isEmpty())
        read.fault = QStringLiteral("it holds no whole write");
    if (!read.proven) {
        // Cleared so that no step is appended after a line whose place in the chain is not proven.
        read.tail = Tail();
        // Empty input never sets faultAt, so there is nothing to look through. Otherwise the
        // search starts with the faulty line itself.
        if (read.faultAt >= 0)
            read.doubtful = entriesAfter(bytes, read.faultAt);
    }
    return read;
}

// Checks neither link nor sum, so the answer is a claim and not a proof; it can also be a number
// above kFormat.
int formatOf(const QByteArray& bytes)
{
    if (isHex(bytes, 0, 8) && bytes.size() > 9 && bytes.at(8) == ' ' && bytes.at(9) == '{')
        return 1;
    const int end = bytes.indexOf('\n');
    // The brace has to come before the first newline, or the format would be taken from a later
    // line.
    const int json = bytes.indexOf('{');
    if (!bytes.startsWith("1 ") || end < 0 || json < 0 || json > end)
        return 0;
    return QJsonDocument::fromJson(bytes.mid(json, end - json)).object().value(QStringLiteral("format")).toInt();
}

QByteArray whole(const QString& key, qint64 gen, quint32 pastFrom, const QByteArray& follows,
                 const QList<DocumentNote::Past>& entries, Tail& tail)
{
    QByteArray out;
    out.reserve(128 + entries.size() * 240);
    QByteArray head("{\"format\":");
    head.append(QByteArray::number(kFormat)).append(",\"register\":");
    appendText(head, key);
    head.append(",\"gen\":").append(QByteArray::number(gen));
    head.append(",\"pastFrom\":").append(QByteArray::number(pastFrom));
    head.append(",\"entries\":").append(QByteArray::number(entries.size()));
    // Put in without escaping, so it has to be a link's hex digits or empty; an empty one leaves
    // the field out.
    if (!follows.isEmpty())
        head.append(",\"follows\":\"").append(follows).append('"');
    head.append('}');
    tail = Tail{0, firstLink(key)};
    out.append(lineOf(tail, head));
    QByteArray entry;
    for (const DocumentNote::Past& p : entries) {
        entry.clear();
        appendEntry(entry, p);
        out.append(lineOf(tail, entry));
    }
    return out;
}

QByteArray step(qint64 gen, quint32 pastFrom, const QString& module, const QList<DocumentNote::Past>& entries,
                Tail& tail)
{
    QByteArray json;
    json.reserve(64 + entries.size() * 200);
    // scanStep expects these fields in this order and without blanks. A difference would still be
    // read as JSON, only by the longer road.
    json.append("{\"gen\":").append(QByteArray::number(gen));
    json.append(",\"pastFrom\":").append(QByteArray::number(pastFrom)).append(",\"module\":");
    appendText(json, module);
    json.append(",\"past\":[");
    for (int i = 0; i < entries.size(); ++i) {
        if (i)
            json.append(',');
        appendEntry(json, entries.at(i));
    }
    json.append("]}");
    return lineOf(tail, json);
}

// On failure write and key stay as they were and fault says why. On success the key may still be
// empty, which is left for the caller to check.
bool parseWholeJson(const QByteArray& bytes, Write& write, QString& key, QString& fault)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        fault = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not an object");
        return false;
    }
    const QJsonObject o = doc.object();
    write = Write();
    write.gen = qint64(o.value(QStringLiteral("gen")).toDouble());
    write.pastFrom = quint32(o.value(QStringLiteral("pastFrom")).toDouble());
    write.entries = entriesOf(o.value(QStringLiteral("past")).toArray());
    write.count = write.entries.size();
    key = o.value(QStringLiteral("register")).toString();
    return true;
}

QList<DocumentNote::Past> entriesOf(const QJsonArray& array)
{
    QList<DocumentNote::Past> past;
    past.reserve(array.size());
    for (const QJsonValue& v : array) {
        const QJsonArray a = v.toArray();
        // An entry that is too short or has no id is left out without an error, so the result can
        // be shorter than the array.
        if (a.size() < 5 || a.at(0).toString().isEmpty())
            continue;
        DocumentNote::Past p;
        p.taskId = a.at(0).toString();
        p.kind = quint8(a.at(1).toInt());
        // Read as a double because an int ends at 2147483647, while these numbers can go up to
        // 4294967295.
        p.lastDoc = quint32(a.at(2).toDouble());
        p.docNumber = quint32(a.at(3).toDouble());
        p.known = a.at(4).toBool();
        // The later fields are taken in groups: an entry of 5 to 7 fields keeps the defaults for
        // all three, and the ninth is read on its own.
        if (a.size() >= 8) {
            p.fsNumber = a.at(5).toString();
            // A sign that is not a number becomes -1 here, not 0.
            p.fiscalSign = qint64(a.at(6).toDouble(-1));
            p.digest = a.at(7).toString();
        }
        if (a.size() >= 9)
            p.across = acrossOf(a.at(8).toString());
        past.append(p);
    }
    return past;
}

void appendEntry(QByteArray& out, const DocumentNote::Past& p)
{
    out.append('[');
    appendText(out, p.taskId);
    out.append(',').append(QByteArray::number(p.kind)).append(',').append(QByteArray::number(p.lastDoc));
    out.append(',').append(QByteArray::number(p.docNumber)).append(',').append(p.known ? "true" : "false");
    out.append(',');
    appendText(out, p.fsNumber);
    out.append(',').append(QByteArray::number(p.fiscalSign)).append(',');
    appendText(out, p.digest);
    // 0 stands for no value and is not written, so an entry has eight fields or nine.
    if (p.across) {
        out.append(',');
        appendText(out, acrossText(p.across));
    }
    out.append(']');
}

QString acrossText(quint64 across)
{
    // Padded because acrossOf accepts 16 characters and nothing shorter: 1Fh is written as
    // 000000000000001f.
    return across ? QString::number(across, 16).rightJustified(16, QLatin1Char('0')) : QString();
}

quint64 acrossOf(const QString& text)
{
    bool ok = false;
    // Text of another length leaves ok false and gives 0, the same as text that is not hex.
    const quint64 across = text.size() == 16 ? text.toULongLong(&ok, 16) : 0;
    return ok ? across : 0;
}

} // namespace JournalFormat
