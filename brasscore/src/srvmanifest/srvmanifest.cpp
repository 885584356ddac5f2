/*
 * Reads a JSON run queue into a list of ExeInstance. The constructor seeds the file when nothing
 * is there and then parses it: the raw text is searched for repeated keys, the JSON is read, the
 * keys are checked against table(), and only then are values taken. A refusal on this path leaves
 * instances_ empty, while an entry without a name, or one whose executable is absent, drops out
 * alone. Refusals go through say() into problems_, wrong values that have a fallback into
 * warnings_. Each parse clears the earlier results first, so it can be repeated on the same
 * object.
 */
#include "srvmanifest/srvmanifest.h"

#include "confighelper/dircreator.h"
#include "confighelper/ownerfile.h"
#include "logger/logadaptors.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <QVector>

#include <sys/stat.h>

namespace brass {

namespace {

const QString kServices = QStringLiteral("services");

// A JSON value as it stands in the file.
QString shown(const QJsonValue &value)
{
    // QJsonDocument writes only whole arrays or objects, so the value is wrapped in an array of
    // one and the brackets are cut off again: [5] gives 5, and ["a"] gives "a" with its quotes.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// The value's text for the table: a text as it stands, a whole number in
// digits; anything else as written (which no whole number reads).
QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // The cast drops the fraction, so only a whole number equals itself afterwards: 30 gives "30",
    // while 30.5 is compared with 30 and falls through to shown().
    if (value.isDouble() && value.toDouble() == double(qint64(value.toDouble())))
        return QString::number(qint64(value.toDouble()));
    return shown(value);
}

// Checks the keys of one object of the queue (section: empty above the
// entries, "services" in an entry) against the table.
void checkKeys(const QJsonObject &object, const QString &section, const QString &where, QStringList *refusals,
               QStringList *warnings)
{
    const SettingsTable &table = SrvManifest::table();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString written = QStringLiteral("%1\"%2\": %3").arg(where, it.key(), shown(it.value()));
        const SettingsTable::Key *key = table.find(section, it.key());
        if (!key) {
            QString why = section.isEmpty() ? QStringLiteral("no such key is read above the entries")
                                            : QStringLiteral("no such key is read in an entry");
            // The key is refused whatever this loop finds; it only sharpens the reason. For
            // "stoptimeout" in an entry it meets stopTimeout and names that spelling.
            for (const SettingsTable::Key &other : table.keys()) {
                if (other.section == section && other.name.compare(it.key(), Qt::CaseInsensitive) == 0)
                    why = QStringLiteral("the key is spelled \"%1\" (capital letters count)").arg(other.name);
            }
            *refusals << QStringLiteral("%1 is not read: %2").arg(written, why);
            continue;
        }
        const QJsonValue value = it.value();
        QString why;
        switch (key->kind) {
        case SettingsTable::Text:
            // null passes because toString() later turns it into an empty text, which for the
            // folders means that the default is taken.
            if (!value.isString() && !value.isNull())
                why = QStringLiteral("is neither a text nor null");
            break;
        case SettingsTable::Whole:
            why = SettingsTable::wrongness(*key, textOf(value));
            break;
        // "services" has this kind too but is not judged here; parseManifest() tests that it is a
        // list.
        case SettingsTable::Any:
            if (key->name == QLatin1String("params")) {
                // null stands for no parameters. toArray() of anything but an array is empty, so
                // the loop can only turn a true verdict false: ["-p", 80] fails on the number.
                bool texts = value.isArray() || value.isNull();
                for (const QJsonValue &item : value.toArray())
                    texts = texts && item.isString();
                if (!texts)
                    why = QStringLiteral("is no list of texts");
            }
            break;
        default: // the name: an entry without one is named and left out below
            break;
        }
        if (why.isEmpty())
            continue;
        // Of the keys that can be found wrong above, stopTimeout alone has a fallback, so it alone
        // ends as a warning.
        if (key->vital || key->fallback.isEmpty())
            *refusals << QStringLiteral("%1 %2").arg(written, why);
        else
            *warnings << QStringLiteral("%1 %2; %3 is used").arg(written, why, key->fallback);
    }
}

// Keys given twice in one object of the text (QJsonDocument keeps the last
// in silence), each named with the lines of both; the text is valid JSON.
QStringList keysGivenTwice(const QByteArray &data)
{
    // One open object or array. expectKey tells a key from a text value: in {"a": 1, "a": 2} the
    // brace sets it, the first "a" is stored and clears it, the comma sets it again, and the
    // second "a" is found in keys. Nested objects have frames of their own, so the same key in two
    // entries is no repeat.
    struct Frame
    {
        bool object = false;
        bool expectKey = false;
        QHash<QString, int> keys; // key -> line
    };
    QStringList twice;
    // The JSON reader has not seen the text yet, so it may be malformed: the isEmpty() tests keep
    // a stray bracket or comma from touching an empty stack.
    QVector<Frame> stack;
    int line = 1;
    for (int i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c == '\n') {
            ++line;
        } else if (c == '{' || c == '[') {
            Frame frame;
            frame.object = c == '{';
            frame.expectKey = frame.object;
            stack.append(frame);
        } else if ((c == '}' || c == ']') && !stack.isEmpty()) {
            stack.removeLast();
        } else if (c == ',' && !stack.isEmpty() && stack.last().object) {
            stack.last().expectKey = true;
        } else if (c == '"') {
            const int start = i + 1;
            // Runs over the whole text in one go, so brackets and commas inside it are not taken
            // for structure. A backslash skips the character after it, so an escaped quote does
            // not end the text. Afterwards i stands on the closing quote, and the outer loop goes
            // on behind it.
            for (++i; i < data.size() && data.at(i) != '"'; ++i) {
                if (data.at(i) == '\\')
                    ++i;
            }
            if (stack.isEmpty() || !stack.last().object || !stack.last().expectKey)
                continue;
            Frame &frame = stack.last();
            frame.expectKey = false;
            const QString key = QString::fromUtf8(data.mid(start, i - start));
            if (frame.keys.contains(key))
                twice << QStringLiteral("\"%1\" is given twice (lines %2 and %3): which one is meant is not known")
                             .arg(key)
                             .arg(frame.keys.value(key))
                             .arg(line);
            else
                frame.keys.insert(key, line);
        }
    }
    return twice;
}

} // namespace

// Built on the first call and shared from then on. A new key of the file needs a row here before
// parseManifest() can use it, since a key without a row refuses the whole queue.
const SettingsTable &SrvManifest::table()
{
    using T = SettingsTable;
    // The folders and the parameters decide what runs, and how: a wrong one
    // refuses the queue, as does a text of another type. A wrong stop time
    // has a safe default.
    static const T table({
        {QString(), QStringLiteral("defaultExePath"), T::Text, 0, 0, {}, QString(), true},
        {QString(), kServices, T::Any},
        {kServices, QStringLiteral("name"), T::Name, 0, 0, {}, QString(), true},
        {kServices, QStringLiteral("description"), T::Text, 0, 0, {}, QString(), true},
        {kServices, QStringLiteral("exePath"), T::Text, 0, 0, {}, QString(), true},
        {kServices, QStringLiteral("workDir"), T::Text, 0, 0, {}, QString(), true},
        {kServices, QStringLiteral("params"), T::Any, 0, 0, {}, QString(), true},
        {kServices, QStringLiteral("stopTimeout"), T::Whole, 1, 86400, {},
         QString::number(ExeInstance::DEFAULT_STOP_TIMEOUT_SEC)},
    });
    return table;
}

QStringList SrvManifest::warnings() const { return warnings_; }
QStringList SrvManifest::problems() const { return problems_; }

void SrvManifest::say(const QString &line)
{
    problems_ << line;
    // The logger is made by hand without file, line or function, so the message carries no place
    // in the source.
    if (sayProblems_)
        QMessageLogger(nullptr, 0, nullptr, "default").critical().noquote() << line;
}

SrvManifest::SrvManifest(const QString &resourcesManifest, const QString &manifestFileName,
                         const QString &defaultWorkDir, const QString &manifestDir, bool sayProblems)
    : sayProblems_(sayProblems)
    , resourcesManifest_(resourcesManifest)
    , manifestFileName_(manifestFileName)
    , defaultWorkDir_(defaultWorkDir)
    , manifestDir_(manifestDir)
{
    // Seeding comes first, so that a first run already reads the built-in copy.
    prepareManifest();
    parseManifest();
}

QString SrvManifest::defaultExePath() const { return defaultExePath_; }
QList<ExeInstance> SrvManifest::instances() const { return instances_; }
QStringList SrvManifest::missingPrograms() const { return missing_; }
QString SrvManifest::resourcesManifest() const { return resourcesManifest_; }
QString SrvManifest::manifestFileName() const { return manifestFileName_; }
QString SrvManifest::defaultWorkDir() const { return defaultWorkDir_; }

bool SrvManifest::isValid() const
{
    // A refused queue is invalid through its empty instances_, and so is a well-formed one whose
    // programs are all absent. Warnings do not count.
    return !defaultExePath_.isEmpty() && !defaultWorkDir_.isEmpty() && !manifestDir_.isEmpty()
           && !instances_.isEmpty();
}

void SrvManifest::prepareManifest()
{
    // lstat: a dangling link counts as present and is never written through.
    struct stat st;
    if (::lstat(QFile::encodeName(manifestFileName_).constData(), &st) == 0)
        return;
    // The folder has to be there before the file can be created in it.
    DirCreator::checkAndCreate(manifestDir_, DirCreator::DEFAULT_OWNER);
    QFile resource(resourcesManifest_);
    if (!resource.open(QIODevice::ReadOnly))
        return; // the read that follows reports the missing file
    QString error;
    OwnerFile::createExclusive(manifestFileName_, resource.readAll(), &error);
}

void SrvManifest::parseManifest()
{
    defaultExePath_.clear();
    instances_.clear();
    missing_.clear();
    warnings_.clear();
    problems_.clear();

    QByteArray data;
    QString error;
    if (!OwnerFile::readTrusted(manifestFileName_, &data, &error)) {
        say(QStringLiteral("RUN QUEUE %1: %2").arg(manifestFileName_, error));
        return;
    }
    // Keys given twice are looked for in the text first, and such a text is
    // never handed to Qt's reader: it folds them into the last value unseen,
    // and keeps the list or object it replaces allocated for good.
    QStringList refusals = keysGivenTwice(data);
    if (!refusals.isEmpty()) {
        for (const QString &refusal : qAsConst(refusals))
            say(QStringLiteral("RUN QUEUE %1: %2; no program is started until it is mended")
                       .arg(manifestFileName_, refusal));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // Where the reading stopped, as an editor counts lines and columns
        // (a trailing comma is found at the bracket after it).
        const int at = qBound(0, parseError.offset, data.size());
        const QByteArray before = data.left(at);
        const int line = before.count('\n') + 1;
        const int column = at - (before.lastIndexOf('\n') + 1) + 1;
        say(QStringLiteral("RUN QUEUE %1: line %2, column %3: %4; no program is started until it is mended")
                   .arg(manifestFileName_)
                   .arg(line)
                   .arg(column)
                   .arg(parseError.errorString()));
        return;
    }
    if (!doc.isObject()) {
        say(QStringLiteral("RUN QUEUE %1: the file holds no JSON object; no program is started until it is mended")
                   .arg(manifestFileName_));
        return;
    }

    // Every key against the table, before anything is taken from the file.
    checkKeys(doc.object(), QString(), QString(), &refusals, &warnings_);
    // A "services" that is no list gives an empty array here, so the loop does nothing and the
    // type is refused further down.
    const QJsonArray entries = doc.object().value(kServices).toArray();
    for (int i = 0; i < entries.size(); ++i) {
        // An entry that is no object turns into an empty one with no keys to check; the reading
        // loop below leaves it out.
        const QJsonObject entry = entries.at(i).toObject();
        const QString name = entry.value(QStringLiteral("name")).toString();
        checkKeys(entry, kServices,
                  name.isEmpty() ? QStringLiteral("entry %1: ").arg(i + 1)
                                 : QStringLiteral("entry %1 (%2): ").arg(i + 1).arg(name),
                  &refusals, &warnings_);
    }
    // checkKeys() does not know the file, so its name is put in front here; the refusals get
    // theirs when they are said.
    for (QString &warning : warnings_)
        warning = QStringLiteral("RUN QUEUE %1: %2").arg(manifestFileName_, warning);
    if (!refusals.isEmpty()) {
        for (const QString &refusal : qAsConst(refusals))
            say(QStringLiteral("RUN QUEUE %1: %2; no program is started until it is mended")
                       .arg(manifestFileName_, refusal));
        // Each warning says that a default is used, which is untrue once the whole queue is
        // refused.
        warnings_.clear();
        return;
    }

    // Texts as written (the table let through texts and null alone).
    const QVariantMap top = doc.toVariant().toMap();
    defaultExePath_ = top.value(QStringLiteral("defaultExePath")).toString();
    // A missing key, null and "" all arrive here as an empty text; the folder of the running
    // application then serves.
    if (defaultExePath_.isEmpty())
        defaultExePath_ = QDir::fromNativeSeparators(QCoreApplication::applicationDirPath());

    const QVariant services = top.value(QStringLiteral("services"));
    // Also catches a file without the key, since checkKeys() looks only at keys that are present.
    if (services.type() != QVariant::List) {
        say(QStringLiteral("RUN QUEUE %1: \"services\" is no list of programs; no program is started until it is mended")
                   .arg(manifestFileName_));
        return;
    }
    int number = 0;
    for (const QVariant &item : services.toList()) {
        ++number;
        const QVariantMap entry = item.toMap();
        // Such an entry costs only itself: the others are still read, and number goes on counting,
        // so messages name the position in the file.
        if (item.type() != QVariant::Map || entry.value(QStringLiteral("name")).toString().isEmpty()) {
            say(QStringLiteral("RUN QUEUE %1: entry %2 of \"services\" names no program (\"name\"): left out")
                       .arg(manifestFileName_)
                       .arg(number));
            continue;
        }
        ExeInstance instance;
        instance.setDescription(entry.value(QStringLiteral("description")).toString());
        instance.setExePath(entry.value(QStringLiteral("exePath")).toString());
        instance.setName(entry.value(QStringLiteral("name")).toString());
        instance.setWorkDir(entry.value(QStringLiteral("workDir")).toString());
        // Each entry falls back on its own: the program's folder to the one found above, the
        // working folder to the one given to the constructor.
        if (instance.exePath().isEmpty())
            instance.setExePath(defaultExePath_);
        if (instance.workDir().isEmpty())
            instance.setWorkDir(defaultWorkDir_);
        instance.setParams(entry.value(QStringLiteral("params")).toStringList());
        // A wrong stop time was warned of: the default is kept.
        const SettingsTable::Key *stop = table().find(kServices, QStringLiteral("stopTimeout"));
        // Taken from the JSON entry, as in checkKeys(), so that both judge the same text: 30 and
        // "30" both give "30". number starts at 1, hence the index one lower.
        const QString stopText = textOf(entries.at(number - 1).toObject().value(QStringLiteral("stopTimeout")));
        if (entry.contains(QStringLiteral("stopTimeout")) && SettingsTable::wrongness(*stop, stopText).isEmpty())
            instance.setStopTimeoutSec(stopText.toInt());
        // Tested last, because it needs the final name and folder. An executable added later is
        // noticed only when the file is parsed again.
        if (instance.isValid())
            instances_ << instance;
        else if (!instance.name().isEmpty())
            missing_ << instance.exeFilePath();
    }
}

bool SrvManifest::operator==(const SrvManifest &other) const
{
    // Compares the programs read and the places they came from. missing_, warnings_ and problems_
    // are left out, so two reads that differ only in an absent program are equal.
    return defaultExePath_ == other.defaultExePath_ && instances_ == other.instances_
           && resourcesManifest_ == other.resourcesManifest_
           && manifestFileName_ == other.manifestFileName_
           && defaultWorkDir_ == other.defaultWorkDir_ && manifestDir_ == other.manifestDir_;
}

bool SrvManifest::operator!=(const SrvManifest &other) const { return !(*this == other); }

} // namespace brass
