#include "confighelper/settingstable.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <cctype>

namespace brass {

namespace {

// The section QSettings writes for the keys above every section.
const QString kGeneral = QStringLiteral("General");

// The bytes of a settings file as QSettings reads an INI file, one line
// at a time: a line ends at an LF or a CR (CRLF and LFCR are one end) that
// is outside double quotes and not escaped by a backslash, or at a ';'
// outside quotes; a ';' at a line's start makes the rest of that physical
// line a comment. Blanks (and empty lines) before a line are skipped.
struct IniLine
{
    int begin = 0;      // offset of its first byte in the file
    int end = 0;        // offset past its last byte
    QByteArray text;    // its bytes (a comment's from its ';')
    int equals = -1;    // the first '=' outside quotes, in text; -1: none
    bool comment = false;
};

bool iniSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

QVector<IniLine> iniLines(const QByteArray &data, int pos)
{
    QVector<IniLine> lines;
    const int size = data.size();
    while (pos < size) {
        while (pos < size && iniSpace(data.at(pos)))
            ++pos;
        if (pos >= size)
            break;
        IniLine line;
        line.begin = pos;
        int i = pos;
        if (data.at(i) == ';') {
            while (i < size && data.at(i) != '\n' && data.at(i) != '\r')
                ++i;
            line.comment = true;
        } else {
            bool quoted = false;
            while (i < size) {
                const char c = data.at(i);
                if ((c == '\n' || c == '\r' || c == ';') && !quoted)
                    break;
                ++i;
                if (c == '=' && !quoted && line.equals < 0) {
                    line.equals = i - 1 - pos;
                } else if (c == '"') {
                    quoted = !quoted;
                } else if (c == '\\' && i < size) {
                    const char escaped = data.at(i++);
                    if (i < size && ((escaped == '\n' && data.at(i) == '\r') || (escaped == '\r' && data.at(i) == '\n')))
                        ++i;
                }
            }
        }
        line.end = i;
        line.text = data.mid(pos, i - pos);
        lines << line;
        pos = i;
    }
    return lines;
}

// The physical line (from 1) of each offset of a file: a line ends at an
// LF, at a CR not followed by an LF.
class LineNumbers
{
public:
    explicit LineNumbers(const QByteArray &data)
    {
        starts_ << 0;
        for (int i = 0; i < data.size(); ++i) {
            const char c = data.at(i);
            if (c == '\n' || (c == '\r' && (i + 1 >= data.size() || data.at(i + 1) != '\n')))
                starts_ << i + 1;
        }
    }
    int at(int offset) const { return int(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()); }

private:
    QVector<int> starts_;
};

// Where the first physical line of a line's bytes ends (its size: nowhere).
int firstLineEnd(const QByteArray &bytes)
{
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes.at(i) == '\n' || bytes.at(i) == '\r')
            return i;
    }
    return bytes.size();
}

// UTF-8 text as it stands, a byte order mark in it kept (fromUtf8() drops
// one at the start): a name that begins with one is another name.
QString named(const QByteArray &bytes)
{
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
}

bool utf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// A value as QSettings gives it from the bytes after '=', read as UTF-8:
// blanks after the '=' and after a closing quote skipped, trailing blanks
// dropped unless the value was quoted, text in double quotes taken as it
// stands, the C escapes (\n, \t, \x41, \101, \" ...) decoded, a backslash
// before another character dropped with it, and an unquoted ',' making a
// list, whose parts are joined with ", " here.
QString iniValue(const QByteArray &s, bool *stored = nullptr)
{
    static const char codes[][2] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},  {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
                                    {'v', '\v'}, {'"', '"'},  {'?', '?'},   {'\'', '\''}, {'\\', '\\'}};
    QStringList parts;
    QString part;
    // A part that begins with '@' is a value QSettings stores for a type:
    // "@@" stands for one '@', "@String(x)" for x, "@Invalid()" for none;
    // the others (@ByteArray, @Variant, @DateTime, @Rect ...), and any but
    // "@@" in a list, are no text to type, and said so through stored.
    auto finish = [&parts, &part, stored] {
        parts << part;
        for (QString &each : parts) {
            if (!each.startsWith(QLatin1Char('@')))
                continue;
            // In a list, QSettings reads such a part as no text at all.
            if (parts.size() > 1 && !each.startsWith(QLatin1String("@@")) && stored)
                *stored = true;
            if (each.endsWith(QLatin1Char(')')) && each.startsWith(QLatin1String("@String(")))
                each = each.mid(8, each.size() - 9);
            else if (each == QLatin1String("@Invalid()"))
                each.clear();
            else if (each.endsWith(QLatin1Char(')'))
                     && QRegularExpression(QStringLiteral("^@(ByteArray|Variant|DateTime|Rect|Size|Point)\\(")).match(each).hasMatch()) {
                if (stored)
                    *stored = true;
            } else if (each.startsWith(QLatin1String("@@")))
                each.remove(0, 1);
        }
        return parts.join(QStringLiteral(", "));
    };
    bool quoted = false;   // within double quotes
    bool wasQuoted = false; // this part held a quote: its blanks stay
    int chopLimit = 0;
    int i = 0;
    const int to = s.size();
    auto skipBlanks = [&] {
        while (i < to && (s.at(i) == ' ' || s.at(i) == '\t'))
            ++i;
        chopLimit = part.size();
    };
    auto chop = [&] {
        if (wasQuoted)
            return;
        while (part.size() > chopLimit && (part.endsWith(QLatin1Char(' ')) || part.endsWith(QLatin1Char('\t'))))
            part.chop(1);
    };
    // An escape's digits (after \x, or the octal digits after \): one character.
    auto number = [&](int base, int value) {
        for (; i < to; ++i) {
            const char d = s.at(i);
            if (base == 16 && std::isxdigit(uchar(d)))
                value = value * 16 + (std::isdigit(uchar(d)) ? d - '0' : std::toupper(uchar(d)) - 'A' + 10);
            else if (base == 8 && d >= '0' && d <= '7')
                value = value * 8 + (d - '0');
            else
                break;
        }
        part += QChar(ushort(value));
    };
    skipBlanks();
    while (i < to) {
        const char c = s.at(i);
        if (c == '\\') {
            if (++i >= to)
                return finish();
            const char e = s.at(i++);
            bool coded = false;
            for (const auto &code : codes) {
                if (e == code[0]) {
                    part += QLatin1Char(code[1]);
                    coded = true;
                    break;
                }
            }
            if (!coded && e == 'x' && i >= to)
                return finish();
            if (!coded && e == 'x' && std::isxdigit(uchar(s.at(i)))) {
                number(16, 0);
                if (i >= to)
                    return finish();
            } else if (!coded && e >= '0' && e <= '7') {
                number(8, e - '0');
                if (i >= to)
                    return finish();
            } else if (!coded && (e == '\n' || e == '\r') && i < to && (s.at(i) == '\n' || s.at(i) == '\r')
                       && s.at(i) != e) {
                ++i;
            }
            chopLimit = part.size();
        } else if (c == '"') {
            ++i;
            wasQuoted = true;
            quoted = !quoted;
            if (!quoted)
                skipBlanks();
        } else if (c == ',' && !quoted) {
            chop();
            parts << part;
            part.clear();
            wasQuoted = false;
            ++i;
            skipBlanks();
        } else {
            int j = i + 1;
            while (j < to && s.at(j) != '\\' && s.at(j) != '"' && s.at(j) != ',')
                ++j;
            part += QString::fromUtf8(s.constData() + i, j - i);
            i = j;
        }
    }
    chop();
    return finish();
}

QString place(const QString &section, const QString &key)
{
    return section.isEmpty() ? key : QStringLiteral("[%1] %2").arg(section, key);
}

QString sectionName(const QString &section)
{
    return section.isEmpty() ? QStringLiteral("above every section") : QStringLiteral("in [%1]").arg(section);
}

// A number is read by its value: zeros before it are no digits of it,
// however many (port=09090 and port=0008188 are 9090 and 8188, as the
// programs read them). Only a flag (digits 1) is one character, 0 or 1.
bool wholeNumber(const QString &text, int digits, qint64 *value)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+$"));
    QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return false;
    if (digits > 1) {
        int zeros = 0;
        while (zeros < trimmed.size() - 1 && trimmed.at(zeros) == QLatin1Char('0'))
            ++zeros;
        trimmed.remove(0, zeros);
    }
    if (trimmed.size() > digits)
        return false;
    *value = trimmed.toLongLong();
    return true;
}

} // namespace

SettingsTable::SettingsTable(const QVector<Key> &keys, const QVector<Order> &orders) : keys_(keys), orders_(orders) {}

SettingsTable &SettingsTable::operator+=(const SettingsTable &other)
{
    keys_ += other.keys_;
    orders_ += other.orders_;
    return *this;
}

const SettingsTable::Key *SettingsTable::find(const QString &section, const QString &name) const
{
    const QString wanted = section == kGeneral ? QString() : section;
    const Key *open = nullptr;
    for (const Key &key : keys_) {
        if (key.section != wanted)
            continue;
        if (key.name == name)
            return &key;
        if (key.name == QLatin1String("*"))
            open = &key;
    }
    return open;
}

QStringList SettingsTable::sections() const
{
    QStringList names;
    for (const Key &key : keys_) {
        if (!names.contains(key.section))
            names << key.section;
    }
    return names;
}

QString SettingsTable::wrongness(const Key &key, const QString &text)
{
    qint64 number = 0;
    switch (key.kind) {
    case Whole:
        if (!wholeNumber(text, 18, &number) || number < key.least || number > key.most)
            return QStringLiteral("is no whole number from %1 to %2").arg(key.least).arg(key.most);
        break;
    case Flag:
        if (!wholeNumber(text, 1, &number) || number > 1)
            return QStringLiteral("is neither 0 nor 1");
        break;
    case Port:
        if (!wholeNumber(text, 5, &number) || number < 1 || number > 65535)
            return QStringLiteral("is no port number from 1 to 65535");
        break;
    case Choice:
        if (!key.choices.contains(text.trimmed(), Qt::CaseInsensitive))
            return QStringLiteral("is none of %1").arg(key.choices.join(QStringLiteral(", ")));
        break;
    case Address:
        if (!text.trimmed().isEmpty() && !QHostAddress().setAddress(text.trimmed()))
            return QStringLiteral("is no IP address");
        break;
    case Name:
        if (text.trimmed().isEmpty())
            return QStringLiteral("is empty");
        break;
    case Host: {
        const int scheme = text.indexOf(QLatin1String("://"));
        if (scheme >= 0)
            return QStringLiteral("holds a scheme (%1): a host is written alone, its scheme in scheme=")
                .arg(text.trimmed().left(text.trimmed().indexOf(QLatin1String("://")) + 3));
        break;
    }
    case Folder:
    case Path:
        if (text.trimmed().isEmpty())
            return QStringLiteral("is empty");
        // Taken from the folder the program happens to start in (/ under
        // systemd, elsewhere by hand): another folder at every start.
        if (QDir::isRelativePath(text.trimmed()))
            return QStringLiteral("is no absolute path (it would be taken from the folder the program is started "
                                  "in)");
        break;
    case Text:
    case Any:
        break;
    }
    return QString();
}

QStringList SettingsTable::sayWarnings(const QVector<Verdict> &verdicts)
{
    QStringList refusals;
    for (const Verdict &verdict : verdicts) {
        for (const QString &warning : verdict.warnings)
            qWarning().noquote() << QStringLiteral("SETTINGS: %1").arg(warning);
        refusals << verdict.refusals;
    }
    return refusals;
}

QString SettingsTable::given(const QVariant &value)
{
    return value.userType() == QMetaType::QStringList ? value.toStringList().join(QStringLiteral(", "))
                                                      : value.toString();
}

QVariant SettingsTable::value(const QSettings &settings, const QString &section, const QString &name) const
{
    const QString full = section.isEmpty() ? name : section + QLatin1Char('/') + name;
    const Key *key = find(section, name);
    const QVariant written = settings.value(full);
    if (!key || key->kind == Any)
        return written;
    const bool number = key->kind == Whole || key->kind == Flag || key->kind == Port;
    // A value QSettings read as a list is put back together as it was
    // written (the programs' texts hold commas).
    const QString asWritten = written.userType() == QMetaType::QStringList
                                  ? written.toStringList().join(QLatin1Char(','))
                                  : written.toString();
    QString text = key->fallback;
    if (written.isValid() && wrongness(*key, asWritten).isEmpty())
        text = asWritten;
    else if (written.isValid() && !key->formerWrong.isEmpty())
        text = key->wrongValue.isNull() ? asWritten : key->wrongValue;
    else if (text.isEmpty())
        return QVariant();
    if (number)
        return QVariant(text.trimmed().toLongLong());
    if (key->kind == Folder || key->kind == Path)
        return QVariant(folderInUse(text));
    return QVariant(text);
}

QString SettingsTable::formerReading(const QString &folder)
{
    const QByteArray bytes = folder.toUtf8();
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return QString::fromLatin1(bytes);
    }
    return QString();
}

QString SettingsTable::folderInUse(const QString &folder)
{
    const QString former = formerReading(folder.trimmed());
    if (!former.isEmpty() && !QFileInfo(folder.trimmed()).isDir() && QFileInfo(former).isDir())
        return former;
    return folder;
}

SettingsTable::Verdict SettingsTable::check(const QString &path) const
{
    Verdict verdict;
    const QFileInfo info(path);
    if (info.isSymLink() && !info.exists()) {
        // Read as missing, every key would take its default in silence.
        verdict.refusals << QStringLiteral("%1 is a link to %2, which is not there").arg(path, info.symLinkTarget());
        return verdict;
    }
    if (!info.exists())
        return verdict;
    if (info.isDir()) {
        verdict.refusals << QStringLiteral("%1 is a folder, not a settings file").arg(path);
        return verdict;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        verdict.refusals << QStringLiteral("%1 cannot be read (%2)").arg(path, file.errorString());
        return verdict;
    }
    return checkText(path, file.readAll());
}

SettingsTable::Verdict SettingsTable::checkText(const QString &path, const QByteArray &bytes) const
{
    return scan(this, path, bytes);
}

QStringList SettingsTable::shapeRefusals(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("%1 cannot be read (%2)").arg(path, file.errorString())};
    return scan(nullptr, path, file.readAll()).refusals;
}

SettingsTable::Verdict SettingsTable::scan(const SettingsTable *table, const QString &path, const QByteArray &bytes)
{
    Verdict verdict;
    // QSettings skips a UTF-8 byte order mark.
    const int first = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    if (QString::fromUtf8(bytes.mid(first)).trimmed().isEmpty()) {
        verdict.warnings << QStringLiteral("%1 is empty: every key takes its default").arg(path);
        return verdict;
    }
    // What is said, each with the line it concerns: said in the order of
    // the lines.
    struct Said
    {
        int line;
        bool refusal;
        QString text;
    };
    QVector<Said> said;
    auto refuse = [&said](int line, const QString &text) { said.append({line, true, text}); };
    auto warn = [&said](int line, const QString &text) { said.append({line, false, text}); };
    // Each key read, in the order first given: the last line giving it.
    struct Given
    {
        int line;
        QString section;
        QString name;
        QString value;
        const Key *key;
    };
    QVector<Given> given;
    QHash<QString, int> givenAt;
    // A section or key no program reads: ignored, as earlier releases
    // ignored it, and said; for a section, the names of the keys in it.
    struct NotRead
    {
        int line;
        QString text;
        QStringList names;
    };
    QVector<NotRead> notRead;
    QHash<QString, int> ignoredSections;
    int ignoring = -1; // the entry of notRead whose keys are gathered

    const QStringList known = table ? table->sections() : QStringList();
    const LineNumbers numbers(bytes);
    QString section;
    // Set after a section line that was refused itself: its keys are not
    // named one by one.
    bool skipKeys = false;
    QHash<QString, int> sectionLines;
    const QVector<IniLine> items = iniLines(bytes, first);
    const int firstItem = items.isEmpty() ? -1 : items.first().begin;
    for (const IniLine &item : items) {
        const int number = numbers.at(item.begin);
        QByteArray raw = item.text;
        while (!raw.isEmpty() && iniSpace(raw.back()))
            raw.chop(1);
        const int last = numbers.at(item.begin + raw.size() - 1);
        const QString line = QString::fromUtf8(raw);
        if (item.comment || raw.startsWith('#')) {
            // Bytes of another code page in a comment (a note typed in
            // windows-1251) change nothing that is read.
            if (!utf8(raw))
                warn(number, QStringLiteral("%1: line %2 is a comment that is no UTF-8 text (another code page?): "
                                            "ignored, as a comment is")
                                 .arg(path, QString::number(number)));
            // QSettings takes no '#' for a comment: a quote or a backslash
            // in it carries it on over the next lines.
            if (last > number && !raw.mid(firstLineEnd(raw)).trimmed().isEmpty()) {
                refuse(number, QStringLiteral("%1: the comment on line %2 runs on to line %3 (a \" left open or a \\ "
                                              "at the line's end): lines %4 to %3 are not read")
                                   .arg(path, QString::number(number), QString::number(last), QString::number(number + 1)));
            }
            continue;
        }
        if (!utf8(raw)) {
            // A key no program reads (or one in a section none reads) is
            // ignored whatever its bytes, as earlier releases ignored it.
            QByteArray nameBytes = raw.left(std::max(item.equals, 0)).trimmed();
            if (table && item.equals > 0 && !raw.startsWith('[') && utf8(nameBytes)
                && (skipKeys || !table->find(section, named(nameBytes)))) {
                warn(number, QStringLiteral("%1: %2 (line %3) is not read, and is no UTF-8 text: ignored, as earlier "
                                            "releases ignored it")
                                 .arg(path, place(section, named(nameBytes)), QString::number(number)));
                continue;
            }
            // The programs read the file as UTF-8: bytes that are none would
            // reach them as other characters (a folder of another name).
            if (item.equals > 0 && !raw.startsWith('['))
                refuse(number, QStringLiteral("%1: %2=%3 (line %4) is no UTF-8 text (written in another code page?)")
                                   .arg(path, place(section, QString::fromUtf8(raw.left(item.equals)).trimmed()), iniValue(item.text.mid(item.equals + 1)), QString::number(number)));
            else
                refuse(number, QStringLiteral("%1: line %2 \"%3\" is no UTF-8 text").arg(path, QString::number(number), line));
            continue;
        }
        if (last > number) {
            refuse(number, QStringLiteral("%1: line %2 \"%3\" runs on to line %4 (a \" left open or a \\ at the "
                                          "line's end): it is read as one line with them")
                               .arg(path, QString::number(number), QString::fromUtf8(raw.left(firstLineEnd(raw))).trimmed(), QString::number(last)));
            continue;
        }
        if (raw.startsWith('[')) {
            const int close = raw.indexOf(']');
            if (close < 0) {
                refuse(number,
                       QStringLiteral("%1: line %2 \"%3\" is no [section], key=value or comment").arg(path, QString::number(number), line));
                skipKeys = true;
                ignoring = -1;
                continue;
            }
            section = named(raw.mid(1, close - 1)).trimmed();
            if (section.isEmpty()) {
                // QSettings reads "[]" as a section of no name, which no
                // program reads: earlier releases ignored it.
                const QString text = QStringLiteral("%1: line %2 \"%3\" names no section: nothing in it is read")
                                         .arg(path, QString::number(number), line);
                skipKeys = true;
                ignoring = -1;
                if (!table) {
                    refuse(number, text);
                    continue;
                }
                ignoring = notRead.size();
                notRead.append({number, text, {}});
                continue;
            }
            // QSettings reads "[General]" in any case as the keys above
            // every section.
            if (section.compare(kGeneral, Qt::CaseInsensitive) == 0)
                section.clear();
            const QString after = QString::fromUtf8(raw.mid(close + 1)).trimmed();
            if (!after.isEmpty())
                warn(number, QStringLiteral("%1: line %2: \"%3\" after [%4] is not read").arg(path, QString::number(number), after, section));
            ignoring = -1;
            if (sectionLines.contains(section)) {
                // Read as one section: its keys are checked as one.
                if (!table || section.isEmpty() || known.contains(section))
                    warn(number, QStringLiteral("%1: [%2] is given twice (lines %3 and %4): read as one section")
                                     .arg(path, section.isEmpty() ? kGeneral : section, QString::number(sectionLines.value(section)), QString::number(number)));
                skipKeys = table && !section.isEmpty() && !known.contains(section);
                ignoring = ignoredSections.value(section, -1);
                continue;
            }
            sectionLines.insert(section, number);
            // "[General]" holds what is above every section: its keys are
            // named one by one.
            skipKeys = table && !section.isEmpty() && !known.contains(section);
            if (!skipKeys)
                continue;
            QString spelled;
            for (const QString &name : known) {
                if (name.compare(section, Qt::CaseInsensitive) == 0)
                    spelled = name;
            }
            QStringList shown;
            for (const QString &name : known) {
                if (!name.isEmpty())
                    shown << QStringLiteral("[%1]").arg(name);
            }
            ignoredSections.insert(section, notRead.size());
            ignoring = notRead.size();
            notRead.append({number,
                            spelled.isEmpty()
                               ? QStringLiteral("%1: [%2] (line %3) is no section of this file (its sections: %4); "
                                                "nothing in it is read")
                                     .arg(path, section, QString::number(number), shown.join(QStringLiteral(", ")))
                               : QStringLiteral("%1: [%2] (line %3) is not read: the section is spelled [%4] "
                                                "(capital letters count)")
                                     .arg(path, section, QString::number(number), spelled),
                            {}});
            continue;
        }
        if (item.equals <= 0) {
            // QSettings drops such a line and reads the others: so did
            // earlier releases, which started with it.
            const QString text =
                QStringLiteral("%1: line %2 \"%3\" is no [section], key=value or comment").arg(path, QString::number(number), line);
            if (table)
                warn(number, text + QStringLiteral(": ignored, as earlier releases ignored it"));
            else
                refuse(number, text);
            continue;
        }
        QByteArray keyBytes = raw.left(item.equals);
        while (!keyBytes.isEmpty() && (keyBytes.back() == ' ' || keyBytes.back() == '\t'))
            keyBytes.chop(1);
        if (skipKeys) {
            if (ignoring >= 0)
                notRead[ignoring].names << named(keyBytes);
            continue;
        }
        // QSettings reads the keys above every section from the file's first
        // byte: a byte order mark before the first key on its line becomes
        // part of its name (as Latin-1), and the key is read by no program.
        const QByteArray before = bytes.mid(first, item.begin - first);
        const bool glued = first > 0 && item.begin == firstItem && !before.contains('\n') && !before.contains('\r');
        const QString name = (glued ? QStringLiteral("\u00EF\u00BB\u00BF") + QString::fromLatin1(before) : QString())
                             + named(keyBytes);
        bool stored = false;
        const QString value = iniValue(item.text.mid(item.equals + 1), &stored);
        const QString written = place(section, name) + QLatin1Char('=') + value;
        if (stored) {
            refuse(number, QStringLiteral("%1: %2 (line %3) is read as a value a program stores (it begins with @; "
                                          "write @@ for one @)")
                               .arg(path, written, QString::number(number)));
            continue;
        }
        const Key *key = table ? table->find(section, name) : nullptr;
        if (table && !key) {
            QString why;
            for (const Key &other : table->keys_) {
                if (other.name.compare(name, Qt::CaseInsensitive) != 0)
                    continue;
                if (other.section == section)
                    why = QStringLiteral("the key is spelled %1 (capital letters count)").arg(other.name);
                else if (why.isEmpty())
                    why = QStringLiteral("%1 is read %2").arg(other.name, sectionName(other.section));
            }
            if (why.isEmpty())
                why = QStringLiteral("no such key is read %1").arg(sectionName(section));
            notRead.append({number, QStringLiteral("%1: %2 (line %3) is not read: %4").arg(path, written, QString::number(number), why), {name}});
            continue;
        }
        const QString id = section.isEmpty() ? name : section + QLatin1Char('/') + name;
        if (givenAt.contains(id)) {
            // QSettings reads the last: so it is, said.
            Given &before = given[givenAt.value(id)];
            warn(number, QStringLiteral("%1: %2 is given twice (lines %3 and %4): line %4, %5, is used")
                             .arg(path, place(section, name), QString::number(before.line), QString::number(number), written));
            before.line = number;
            before.value = value;
            continue;
        }
        givenAt.insert(id, given.size());
        given.append({number, section, name, value, key});
    }

    // Earlier releases read no key they did not know, nor one spelled in
    // another case or section: ignored so, and said. A key that refuses
    // the start when written elsewhere (the listener's port) does so only
    // while it is not written in its place, as they refused it.
    for (const NotRead &entry : qAsConst(notRead)) {
        bool refused = false;
        if (table) {
            for (const Key &key : table->keys_) {
                if (!key.refusedElsewhere || givenAt.contains(key.section.isEmpty() ? key.name : key.section + QLatin1Char('/') + key.name))
                    continue;
                for (const QString &name : entry.names)
                    refused = refused || name.compare(key.name, Qt::CaseInsensitive) == 0;
            }
        }
        if (refused)
            refuse(entry.line, entry.text);
        else
            warn(entry.line, entry.text + QStringLiteral(": ignored, as earlier releases ignored it"));
    }

    QHash<QString, QString> right;
    for (const Given &entry : qAsConst(given)) {
        const QString id = entry.section.isEmpty() ? entry.name : entry.section + QLatin1Char('/') + entry.name;
        verdict.values.insert(id, entry.value);
        if (!entry.key)
            continue;
        const Key &key = *entry.key;
        const QString written = place(entry.section, entry.name) + QLatin1Char('=') + entry.value;
        QString why = wrongness(key, entry.value);
        // A folder written beyond ASCII was another folder for the earlier
        // releases that read settings files with no codec: the one of the
        // two that is there is used (this release's reading when both or
        // neither are), and said with both readings.
        const QString former = formerReading(entry.value.trimmed());
        const bool formerInUse = why.isEmpty() && !former.isEmpty() && (key.kind == Folder || key.kind == Path)
                                 && folderInUse(entry.value) == former;
        if (why.isEmpty() && !former.isEmpty() && (key.kind == Folder || key.kind == Path)
            && (formerInUse || key.kind == Path || QFileInfo(entry.value.trimmed()).isDir())) {
            const QString used = formerInUse ? QStringLiteral("%1, the folder they used, is used (%2 is not there)")
                                                   .arg(former, entry.value.trimmed())
                                             : QStringLiteral("%1 is used%2 (%3 %4)")
                                                   .arg(entry.value.trimmed(),
                                                        QFileInfo(entry.value.trimmed()).isDir() ? QString()
                                                                                                 : QStringLiteral(", made"),
                                                        former,
                                                        QFileInfo(former).isDir() ? QStringLiteral("is there too: see which holds the files")
                                                                                  : QStringLiteral("is not there"));
            warn(entry.line, QStringLiteral("%1: %2 (line %3) was read by earlier releases (settings taken as ISO 8859-1) "
                                            "as %4, another folder: %5")
                                 .arg(path, written, QString::number(entry.line), former, used));
        }
        // A work root is never made: one that is not there would be a new,
        // empty one (the register's state and the session lost from sight).
        if (why.isEmpty() && key.kind == Folder && !formerInUse && !QFileInfo(entry.value.trimmed()).isDir())
            why = QFileInfo::exists(entry.value.trimmed())
                      ? QStringLiteral("is no folder")
                      : QStringLiteral("names no folder that exists (it is not made: the folder is made by whoever sets "
                                       "it, and owned by the account)%1")
                            .arg(former.isEmpty() ? QString()
                                                  : QStringLiteral(", nor does %1, as earlier releases read it").arg(former));
        qint64 below = 0;
        if (why.isEmpty())
            right.insert(entry.section + QLatin1Char('\n') + entry.name, entry.value);
        else if (key.hasFormerLeast && key.kind == Whole && wholeNumber(entry.value, 18, &below)
                 && below >= key.formerLeast && below < key.least)
            warn(entry.line, QStringLiteral("%1: %2 %3 (line %4): %5, as earlier releases read it")
                                 .arg(path, written, why, QString::number(entry.line),
                                      key.formerMeaning.isEmpty() ? QStringLiteral("read as its default")
                                                                  : key.formerMeaning));
        else if (!key.formerWrong.isEmpty())
            warn(entry.line, QStringLiteral("%1: %2 %3 (line %4); %5").arg(path, written, why, QString::number(entry.line), key.formerWrong));
        else if (key.vital || key.fallback.isEmpty())
            refuse(entry.line, QStringLiteral("%1: %2 %3 (line %4)").arg(path, written, why, QString::number(entry.line)));
        else
            warn(entry.line, QStringLiteral("%1: %2 %3 (line %4); %5 is used").arg(path, written, why, QString::number(entry.line), key.fallback));
    }
    if (table) {
        for (const Order &order : table->orders_) {
            const QString lowId = order.section + QLatin1Char('\n') + order.low;
            if (!right.contains(lowId))
                continue;
            const Key *high = table->find(order.section, order.high);
            const QString highText =
                right.value(order.section + QLatin1Char('\n') + order.high, high ? high->fallback : QString());
            const qint64 low = right.value(lowId).trimmed().toLongLong();
            bool ok = false;
            const qint64 top = highText.trimmed().toLongLong(&ok);
            if (ok && (order.strict ? low >= top : low > top)) {
                const int line = givenAt.contains(order.section + QLatin1Char('/') + order.low)
                                     ? given.at(givenAt.value(order.section + QLatin1Char('/') + order.low)).line
                                     : 0;
                const QString text = QStringLiteral("%1: %2=%3 %4 (%5=%6)")
                                         .arg(path, place(order.section, order.low), right.value(lowId), order.meaning,
                                              order.high, highText.trimmed());
                if (order.formerlyTaken)
                    warn(line, text + QStringLiteral(": %1, as earlier releases read it")
                                          .arg(order.formerMeaning.isEmpty() ? QStringLiteral("read")
                                                                             : order.formerMeaning.arg(highText.trimmed())));
                else
                    refuse(line, text);
            }
        }
    }
    std::stable_sort(said.begin(), said.end(), [](const Said &a, const Said &b) { return a.line < b.line; });
    for (const Said &entry : qAsConst(said))
        (entry.refusal ? verdict.refusals : verdict.warnings) << entry.text;
    return verdict;
}

} // namespace brass
