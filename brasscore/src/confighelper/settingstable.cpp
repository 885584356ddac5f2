#include "confighelper/settingstable.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QRegularExpression>

namespace brass {

namespace {

// The section QSettings writes for the keys above every section.
const QString kGeneral = QStringLiteral("General");

// A value as QSettings reads it from an INI line: blanks around it dropped,
// text in double quotes taken as it stands (with its backslash escapes), an
// unquoted ';' starting a comment and an unquoted ',' making a list, whose
// parts are joined with ", " here.
QString decodedValue(const QString &raw)
{
    QStringList parts;
    QString part;
    bool quoted = false;
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            const QChar next = raw.at(++i);
            switch (next.unicode()) {
            case 'n':
                part += QLatin1Char('\n');
                break;
            case 't':
                part += QLatin1Char('\t');
                break;
            case 'r':
                part += QLatin1Char('\r');
                break;
            default:
                part += next;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (!quoted && c == QLatin1Char(';')) {
            break;
        } else if (!quoted && c == QLatin1Char(',')) {
            parts << part.trimmed();
            part.clear();
        } else {
            part += c;
        }
    }
    parts << part.trimmed();
    return parts.join(QStringLiteral(", "));
}

QString place(const QString &section, const QString &key)
{
    return section.isEmpty() ? key : QStringLiteral("[%1] %2").arg(section, key);
}

QString sectionName(const QString &section)
{
    return section.isEmpty() ? QStringLiteral("above every section") : QStringLiteral("in [%1]").arg(section);
}

bool wholeNumber(const QString &text, int digits, qint64 *value)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (trimmed.size() > digits || !pattern.match(trimmed).hasMatch())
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
    else if (text.isEmpty())
        return QVariant();
    if (number)
        return QVariant(text.trimmed().toLongLong());
    return QVariant(text);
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
    Verdict verdict;
    QString text = QString::fromUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    if (text.trimmed().isEmpty()) {
        verdict.warnings << QStringLiteral("%1 is empty: every key takes its default").arg(path);
        return verdict;
    }
    const QStringList known = sections();
    QString section;
    // Set after a section line that was refused itself: its keys are not
    // named one by one.
    bool skipKeys = false;
    QHash<QString, int> sectionLines;
    QHash<QString, int> keyLines;
    QHash<QString, QString> values;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const QList<QByteArray> rawLines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int number = i + 1;
        const QString line = lines.at(i).trimmed();
        // The programs read the file as UTF-8: bytes that are none would
        // reach them as other characters (a folder of another name).
        if (i < rawLines.size() && line.contains(QChar::ReplacementCharacter)
            && line.toUtf8() != rawLines.at(i).trimmed()) {
            verdict.refusals << QStringLiteral("%1: line %2 \"%3\" is no UTF-8 text").arg(path).arg(number).arg(line);
            continue;
        }
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) {
                verdict.refusals << QStringLiteral("%1: line %2 \"%3\" is no [section], key=value or comment")
                                        .arg(path)
                                        .arg(number)
                                        .arg(line);
                skipKeys = true;
                continue;
            }
            section = line.mid(1, line.size() - 2).trimmed();
            if (section == kGeneral)
                section.clear();
            if (sectionLines.contains(section)) {
                verdict.refusals << QStringLiteral("%1: [%2] is given twice (lines %3 and %4): one section, one place")
                                        .arg(path, section)
                                        .arg(sectionLines.value(section))
                                        .arg(number);
                skipKeys = true;
                continue;
            }
            sectionLines.insert(section, number);
            skipKeys = !known.contains(section);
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
            verdict.refusals << (spelled.isEmpty()
                                     ? QStringLiteral("%1: [%2] (line %3) is no section of this file (its sections: %4); "
                                                      "nothing in it is read")
                                           .arg(path, section)
                                           .arg(number)
                                           .arg(shown.join(QStringLiteral(", ")))
                                     : QStringLiteral("%1: [%2] (line %3) is not read: the section is spelled [%4] "
                                                      "(capital letters count)")
                                           .arg(path, section)
                                           .arg(number)
                                           .arg(spelled));
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            verdict.refusals << QStringLiteral("%1: line %2 \"%3\" is no [section], key=value or comment")
                                    .arg(path)
                                    .arg(number)
                                    .arg(line);
            continue;
        }
        if (skipKeys)
            continue;
        const QString name = line.left(equals).trimmed();
        const QString value = decodedValue(line.mid(equals + 1));
        const QString written = place(section, name) + QLatin1Char('=') + value;
        const Key *key = find(section, name);
        if (!key) {
            QString why;
            for (const Key &other : keys_) {
                if (other.name.compare(name, Qt::CaseInsensitive) != 0)
                    continue;
                if (other.section == section)
                    why = QStringLiteral("the key is spelled %1 (capital letters count)").arg(other.name);
                else if (why.isEmpty())
                    why = QStringLiteral("%1 is read %2").arg(other.name, sectionName(other.section));
            }
            if (why.isEmpty())
                why = QStringLiteral("no such key is read %1").arg(sectionName(section));
            verdict.refusals << QStringLiteral("%1: %2 (line %3) is not read: %4").arg(path, written).arg(number).arg(why);
            continue;
        }
        const QString id = section + QLatin1Char('\n') + name;
        if (keyLines.contains(id)) {
            verdict.refusals << QStringLiteral("%1: %2 is given twice (lines %3 and %4): which one is meant is not known")
                                    .arg(path, place(section, name))
                                    .arg(keyLines.value(id))
                                    .arg(number);
            continue;
        }
        keyLines.insert(id, number);
        const QString why = wrongness(*key, value);
        if (why.isEmpty()) {
            values.insert(id, value);
        } else if (key->vital || key->fallback.isEmpty()) {
            verdict.refusals << QStringLiteral("%1: %2 %3").arg(path, written, why);
        } else {
            verdict.warnings << QStringLiteral("%1: %2 %3; %4 is used").arg(path, written, why, key->fallback);
        }
    }
    for (const Order &order : orders_) {
        const QString lowId = order.section + QLatin1Char('\n') + order.low;
        if (!values.contains(lowId))
            continue;
        const Key *high = find(order.section, order.high);
        const QString highText = values.value(order.section + QLatin1Char('\n') + order.high,
                                              high ? high->fallback : QString());
        const qint64 low = values.value(lowId).trimmed().toLongLong();
        bool ok = false;
        const qint64 top = highText.trimmed().toLongLong(&ok);
        if (ok && (order.strict ? low >= top : low > top)) {
            verdict.refusals << QStringLiteral("%1: %2=%3 %4 (%5=%6)")
                                    .arg(path, place(order.section, order.low), values.value(lowId), order.meaning,
                                         order.high, highText.trimmed());
        }
    }
    return verdict;
}

} // namespace brass
