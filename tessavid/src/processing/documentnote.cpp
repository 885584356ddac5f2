#include "processing/documentnote.h"

#include "confighelper/initconfig.h"
#include "confighelper/ownerfile.h"
#include "sys/fileproblem.h"
#include "processing/fisctask.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUuid>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QtDebug>

#include <sys/stat.h>

namespace {

QMutex folderMutex;
QString& folderSlot()
{
    static QString folder;
    return folder;
}

// A note and its journal are small files; anything far larger is not one.
constexpr qint64 kMostRead = 16 * 1024 * 1024;

// Which version of a file was read or written last: a file replaced (by
// this process or from outside, a copy put back) is another inode, size or
// time.
struct FileStamp
{
    qint64 inode = -1;
    qint64 size = -1;
    qint64 mtimeNs = -1;
    bool operator==(const FileStamp& o) const { return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs; }
    static FileStamp of(const QString& name)
    {
        FileStamp stamp;
        struct stat st;
        if (::stat(QFile::encodeName(name).constData(), &st) == 0) {
            stamp.inode = qint64(st.st_ino);
            stamp.size = qint64(st.st_size);
            stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
        return stamp;
    }
};

// The journal of a register as its file last stood: it is read once and
// written only when its entries change, while the note is read and written
// at every step of every document.
struct Journal
{
    FileStamp stamp;
    // Counts the journal's writes; the note names the count it was written
    // with, so that a note and a journal not of one time (either put back
    // from a copy, or lost) are told.
    qint64 gen = 0;
    // The file is not this copy (it went, was damaged or put back): the
    // next note's write puts the copy back.
    bool stale = false;
    QString key; // the register's key, as the file names it (empty in a file of an older version)
    quint32 pastFrom = 0;
    QList<DocumentNote::Past> past;
};

QMutex journalsMutex;
QHash<QString, Journal>& journals()
{
    static QHash<QString, Journal> cache;
    return cache;
}

QString safeName(const QString& key)
{
    QString safe;
    safe.reserve(key.size());
    for (const QChar c : key)
        safe.append(c.isLetterOrNumber() && c.unicode() < 128 ? c : QChar('_'));
    return safe;
}

// A JSON string of the text: the journal is written whole at every
// document begun, so it is written directly rather than built as a tree.
void appendJsonText(QByteArray& out, const QString& text)
{
    out.append('"');
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\') {
            out.append('\\').append(c);
        } else if (uchar(c) < 0x20) {
            out.append("\\u00").append(QByteArray::number(uchar(c), 16).rightJustified(2, '0'));
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

// The journal's file: {"register":key,"gen":G,"pastFrom":N,"past":[[id,
// kind,last before,made,known,module,sign,digest],...]}.
QByteArray journalJson(const QString& key, qint64 gen, quint32 pastFrom, const QList<DocumentNote::Past>& past)
{
    QByteArray out;
    out.reserve(96 + past.size() * 200);
    out.append("{\"register\":");
    appendJsonText(out, key);
    out.append(",\"gen\":").append(QByteArray::number(gen));
    out.append(",\"pastFrom\":").append(QByteArray::number(pastFrom)).append(",\"past\":[");
    for (int i = 0; i < past.size(); ++i) {
        const DocumentNote::Past& p = past.at(i);
        if (i)
            out.append(',');
        out.append('[');
        appendJsonText(out, p.taskId);
        out.append(',').append(QByteArray::number(p.kind)).append(',').append(QByteArray::number(p.lastDoc));
        out.append(',').append(QByteArray::number(p.docNumber)).append(',').append(p.known ? "true" : "false");
        out.append(',');
        appendJsonText(out, p.fsNumber);
        out.append(',').append(QByteArray::number(p.fiscalSign)).append(',');
        appendJsonText(out, p.digest);
        out.append(']');
    }
    out.append("]}");
    return out;
}

// Entries of a note or journal: [id, kind, last before, made, known] in an
// older file, then the module, the fiscal sign and the meaning's digest.
QList<DocumentNote::Past> pastFromJson(const QJsonArray& array)
{
    QList<DocumentNote::Past> past;
    past.reserve(array.size());
    for (const QJsonValue& v : array) {
        const QJsonArray a = v.toArray();
        if (a.size() < 5 || a.at(0).toString().isEmpty())
            continue;
        DocumentNote::Past p;
        p.taskId = a.at(0).toString();
        p.kind = quint8(a.at(1).toInt());
        p.lastDoc = quint32(a.at(2).toDouble());
        p.docNumber = quint32(a.at(3).toDouble());
        p.known = a.at(4).toBool();
        if (a.size() >= 8) {
            p.fsNumber = a.at(5).toString();
            p.fiscalSign = qint64(a.at(6).toDouble(-1));
            p.digest = a.at(7).toString();
        }
        past.append(p);
    }
    return past;
}

// Written whole or not at all, owner-only; a failure is said in the log
// (once per change) and its kind given in `fault`.
bool writeOwnerOnly(const QString& name, const QByteArray& bytes, QString* fault)
{
    QString error;
    int systemError = 0;
    if (brass::OwnerFile::writeAtomic(name, bytes, &error, 0600, &systemError))
        return true;
    if (fault)
        *fault = systemError ? brass::writeErrorKind(systemError) : error;
    return false;
}

// Moves a note's or journal's file that cannot be read aside, for a look
// by hand; the next write starts a new one.
void moveAside(const QString& name, const QString& why)
{
    const QString aside = name + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (QFile::rename(name, aside))
        qCritical().noquote() << "document note:" << name << "cannot be read (" + why + "); moved aside as" << aside;
    else
        qCritical().noquote() << "document note:" << name << "cannot be read (" + why + ") nor moved aside";
}

// The journal's entries as this process knows them (none when there is no
// file; false when it cannot be read). Once read or written, the process's
// own copy stands for the journal: this process is its only writer, so a
// file that went, was damaged or holds an earlier write (a copy put back)
// since is older than that copy, which the next write puts back.
bool readJournal(const QString& name, Journal& journal)
{
    const FileStamp stamp = FileStamp::of(name);
    {
        QMutexLocker lock(&journalsMutex);
        const auto it = journals().constFind(name);
        if (it != journals().constEnd() && it->stamp == stamp) {
            journal = *it;
            return true;
        }
    }
    Journal read;
    read.stamp = stamp;
    QString fault;
    if (stamp.inode >= 0) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            fault = file.errorString();
        } else {
            QJsonParseError error;
            const QJsonObject o = QJsonDocument::fromJson(file.read(kMostRead), &error).object();
            if (error.error != QJsonParseError::NoError) {
                fault = error.errorString();
            } else {
                read.gen = qint64(o.value(QStringLiteral("gen")).toDouble());
                read.key = o.value(QStringLiteral("register")).toString();
                read.pastFrom = quint32(o.value(QStringLiteral("pastFrom")).toDouble());
                read.past = pastFromJson(o.value(QStringLiteral("past")).toArray());
            }
        }
    }
    if (!fault.isEmpty())
        moveAside(name, fault);
    QMutexLocker lock(&journalsMutex);
    const auto it = journals().find(name);
    if (it != journals().end() && (!fault.isEmpty() || stamp.inode < 0 || read.gen < it->gen)) {
        if (!it->stale)
            qCritical() << "document note: the journal" << name
                        << "went, was damaged or put back from a copy while the server ran; its own copy is"
                        << "kept and written back";
        it->stale = true;
        it->stamp = FileStamp::of(name);
        journal = *it;
        return true;
    }
    if (!fault.isEmpty())
        return false;
    journals().insert(name, read);
    journal = read;
    return true;
}

// What the notes of every register tell of the requests begun there, for
// the question whether a request's document may have been made on another
// register than the one it is sent to: one entry per register with notes
// in the folder, each read again only when its files changed.
struct RegisterRuns
{
    QString key;
    FileStamp noteStamp;
    FileStamp journalStamp;
    bool read = false;
    // Written by this process since its files were last looked at.
    bool written = false;
    // The note's request when its document may have been made: made, or
    // begun by an earlier process whose outcome was never learnt.
    QString noteTask;
    quint32 noteDoc = 0;
    quint32 noteLast = 0;
    // Entries that may have made their request's document, by request id.
    QHash<QString, DocumentNote::Past> past;
};

struct RunsIndex
{
    QMutex mutex;
    QString folder;
    qint64 listedMs = -1; // when the folder was listed and every register's files looked at
    QHash<QString, RegisterRuns> registers; // the register part of the files' names -> its runs
};

RunsIndex& runsIndex()
{
    static RunsIndex index;
    return index;
}

bool onTheWay(quint8 kind)
{
    return kind == 0x11 || kind == 0x13;
}

QString checkOf(const QString& key, quint32 docNumber, quint32 lastDoc)
{
    return docNumber ? QStringLiteral("check document %2 of register %1").arg(key).arg(docNumber)
                     : QStringLiteral("check the documents of register %1 from number %2").arg(key).arg(lastDoc + 1);
}

// Whether a journal entry may have made its request's document: made, or
// its outcome unknown (a shift opening or closing on the request's way is
// not its document).
bool mayHaveMade(const DocumentNote::Past& p)
{
    return !onTheWay(p.kind) && (!p.known || p.docNumber);
}

// The register a file of the folder is of: as the file names it, or (a
// file of an older version) as its name spells it ("<model>__<serial>" for
// "<model>##<serial>").
QString keyOfFile(const QString& part, const QString& named)
{
    if (!named.isEmpty())
        return named;
    static const QRegularExpression spelt(QStringLiteral("^(\\d+)__([0-9A-Za-z]+)$"));
    const QRegularExpressionMatch m = spelt.match(part);
    return m.hasMatch() ? m.captured(1) + QStringLiteral("##") + m.captured(2) : QString();
}

// Reads what changed of a register's files into its runs. Caller holds the
// index's mutex.
void refreshRuns(const QString& folder, const QString& part, RegisterRuns& runs, bool look)
{
    // Between the listings only the files this process wrote are looked at.
    if (runs.read && !runs.written && !look)
        return;
    runs.written = false;
    const QString noteFile = folder + QStringLiteral("/note-") + part + QStringLiteral(".json");
    const QString journalFile = folder + QStringLiteral("/journal-") + part + QStringLiteral(".json");
    const FileStamp noteStamp = FileStamp::of(noteFile);
    const FileStamp journalStamp = FileStamp::of(journalFile);
    if (runs.read && noteStamp == runs.noteStamp && journalStamp == runs.journalStamp)
        return;
    QString named;
    if (!runs.read || !(journalStamp == runs.journalStamp)) {
        runs.past.clear();
        Journal journal;
        if (readJournal(journalFile, journal)) {
            named = journal.key;
            for (const DocumentNote::Past& p : journal.past)
                if (mayHaveMade(p))
                    runs.past.insert(p.taskId, p);
        }
    }
    runs.noteTask.clear();
    QFile file(noteFile);
    const QJsonObject o =
            file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.read(kMostRead)).object() : QJsonObject();
    if (named.isEmpty())
        named = o.value(QStringLiteral("register")).toString();
    // Entries a note of an older file keeps inside.
    for (const DocumentNote::Past& p : pastFromJson(o.value(QStringLiteral("past")).toArray())) {
        if (mayHaveMade(p))
            runs.past.insert(p.taskId, p);
        else
            runs.past.remove(p.taskId);
    }
    const int stage = o.value(QStringLiteral("stage")).toInt();
    const bool made = stage >= DocumentNote::Counting && stage <= DocumentNote::Saved;
    // A note of this process at its opening step is a document whose end
    // this process saw: its request's row tells of it. One settled as not
    // made is no run that may have made its document.
    const bool cutOff = stage == DocumentNote::Opening && !o.value(QStringLiteral("notMade")).toBool()
                        && o.value(QStringLiteral("run")).toString() != DocumentNote::currentRun();
    if ((made || cutOff) && !onTheWay(quint8(o.value(QStringLiteral("kind")).toInt()))) {
        runs.noteTask = o.value(QStringLiteral("task")).toString();
        runs.noteDoc = made ? quint32(o.value(QStringLiteral("doc")).toDouble()) : 0;
        runs.noteLast = quint32(o.value(QStringLiteral("lastDoc")).toDouble());
    }
    if (runs.key.isEmpty())
        runs.key = keyOfFile(part, named);
    runs.noteStamp = noteStamp;
    runs.journalStamp = journalStamp;
    runs.read = true;
}

} // namespace

QString DocumentNote::runElsewhere(const FiscTask& task, const QString& key, QString& check)
{
    if (task.sessionId().isEmpty())
        return QString();
    const QString dir = folder();
    const QString own = safeName(key);
    RunsIndex& index = runsIndex();
    QMutexLocker lock(&index.mutex);
    // The folder is listed, and every register's files looked at, at most
    // once a second (a register's files appear with its first document, and
    // a file changed from outside is seen within a second); in between,
    // those this process wrote since.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool look = index.folder != dir || index.listedMs < 0 || qAbs(now - index.listedMs) >= 1000;
    if (look) {
        if (index.folder != dir)
            index.registers.clear();
        index.folder = dir;
        index.listedMs = now;
        static const QRegularExpression names(QStringLiteral("^(?:note|journal)-(.+)\\.json$"));
        QSet<QString> parts;
        for (const QString& name : QDir(dir).entryList(QDir::Files)) {
            const QRegularExpressionMatch m = names.match(name);
            if (m.hasMatch())
                parts.insert(m.captured(1));
        }
        for (auto it = index.registers.begin(); it != index.registers.end();)
            it = parts.contains(it.key()) ? std::next(it) : index.registers.erase(it);
        for (const QString& part : parts)
            if (!index.registers.contains(part))
                index.registers.insert(part, RegisterRuns());
    }
    for (auto it = index.registers.begin(); it != index.registers.end(); ++it) {
        if (it.key() == own)
            continue;
        RegisterRuns& runs = it.value();
        refreshRuns(dir, it.key(), runs, look);
        if (runs.key.isEmpty() || runs.key == key)
            continue;
        const QString id = requestIdentity(task, runs.key);
        if (!runs.noteTask.isEmpty() && runs.noteTask == id) {
            check = checkOf(runs.key, runs.noteDoc, runs.noteLast);
            return runs.key;
        }
        const auto entry = runs.past.constFind(id);
        if (entry != runs.past.constEnd()) {
            check = checkOf(runs.key, entry->known ? entry->docNumber : 0, entry->lastDoc);
            return runs.key;
        }
    }
    return QString();
}

void DocumentNote::setFolder(const QString& folder)
{
    QMutexLocker lock(&folderMutex);
    folderSlot() = folder;
}

QString DocumentNote::folder()
{
    QMutexLocker lock(&folderMutex);
    if (!folderSlot().isEmpty())
        return folderSlot();
    return brass::InitConfig::defaultWorkDir() + QStringLiteral("/registers");
}

QString DocumentNote::fileName(const QString& key)
{
    return folder() + QStringLiteral("/note-") + safeName(key) + QStringLiteral(".json");
}

QString DocumentNote::journalName(const QString& key)
{
    return folder() + QStringLiteral("/journal-") + safeName(key) + QStringLiteral(".json");
}

DocumentNote DocumentNote::load(const QString& key)
{
    DocumentNote note;
    Journal journal;
    const bool journalRead = readJournal(journalName(key), journal);
    note.past = journal.past;
    const QString name = fileName(key);
    QFile file(name);
    QJsonObject o;
    bool noteRead = false;
    if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonDocument read = QJsonDocument::fromJson(file.read(kMostRead), &error);
        noteRead = error.error == QJsonParseError::NoError && read.isObject();
        o = read.object();
        file.close();
        if (!noteRead)
            moveAside(name, error.error != QJsonParseError::NoError ? error.errorString()
                                                                    : QStringLiteral("not an object"));
    } else if (file.exists()) {
        moveAside(name, file.errorString());
    }
    // Entries a note of an older file kept inside are newer than the
    // journal's (an older version ran since it was written): each stands
    // for its request in place of an entry the journal has of it.
    for (const Past& p : pastFromJson(o.value(QStringLiteral("past")).toArray()))
        note.remember(p);
    // What the register can vouch for: nothing when its note or journal
    // was lost or damaged, or they are not of one time (the note names
    // the journal's write it followed; the journal may be one write ahead,
    // cut off between the two), as the requests noted in between are in
    // neither.
    const bool journalThere = journalRead && (journal.stamp.inode >= 0 || journal.gen > 0);
    const qint64 noteGen = qint64(o.value(QStringLiteral("journalGen")).toDouble(-1));
    const bool ofOneTime = noteGen < 0 || (journalThere ? journal.gen <= 0 || journal.gen == noteGen
                                                                 || journal.gen == noteGen + 1
                                                         : noteGen == 0);
    const bool vouches = journalRead && noteRead && ofOneTime;
    const int stage = o.value(QStringLiteral("stage")).toInt();
    if (stage <= None || stage > Saved) {
        note.pastFrom = vouches ? journal.pastFrom : kKnowsNone;
        return note;
    }
    note.taskId = o.value(QStringLiteral("task")).toString();
    note.kind = quint8(o.value(QStringLiteral("kind")).toInt());
    note.lastDoc = quint32(o.value(QStringLiteral("lastDoc")).toDouble());
    note.docNumber = quint32(o.value(QStringLiteral("doc")).toDouble());
    note.stage = Stage(stage);
    note.run = o.value(QStringLiteral("run")).toString();
    note.begunMs = qint64(o.value(QStringLiteral("begun")).toDouble());
    note.saved = o.value(QStringLiteral("saved")).toBool() || note.stage == Saved;
    note.notMade = !note.saved && note.stage == Opening && o.value(QStringLiteral("notMade")).toBool();
    note.unstoredFrom = quint32(o.value(QStringLiteral("unstoredFrom")).toDouble());
    note.fsNumber = o.value(QStringLiteral("fs")).toString();
    note.fiscalSign = qint64(o.value(QStringLiteral("sign")).toDouble(-1));
    const QJsonArray ids = o.value(QStringLiteral("request")).toArray();
    if (ids.size() == 4)
        note.origin = Origin{ids.at(0).toString(), ids.at(1).toString(), ids.at(2).toString(), ids.at(3).toString()};
    note.pastFrom = o.contains(QStringLiteral("pastFrom")) ? quint32(o.value(QStringLiteral("pastFrom")).toDouble())
                                                           : note.lastDoc + 1;
    // A journal written after the note (a crash between the two writes)
    // knows the same requests from its own number on.
    note.pastFrom = vouches ? qMax(note.pastFrom, journal.pastFrom) : kKnowsNone;
    return note;
}

bool DocumentNote::store(const QString& key, const DocumentNote& note, QString* fault)
{
    const QString name = fileName(key);
    const QString dir = QFileInfo(name).absolutePath();
    if (!QDir().mkpath(dir)) {
        const QString kind = brass::reportFileProblem(dir);
        qWarning() << "document note: cannot create" << dir;
        if (fault)
            *fault = kind.isEmpty() ? QStringLiteral("the folder %1 cannot be made").arg(dir) : kind;
        return false;
    }
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The journal first, and only when its entries are not what its file holds.
    const QString journalFile = journalName(key);
    Journal journal;
    const bool current = readJournal(journalFile, journal) && !journal.stale && journal.pastFrom == note.pastFrom
                         && journal.past == note.past && (journal.stamp.inode >= 0 || note.past.isEmpty());
    if (!current) {
        const qint64 gen = journal.gen + 1;
        if (!writeOwnerOnly(journalFile, journalJson(key, gen, note.pastFrom, note.past), fault))
            return false;
        journal.stamp = FileStamp::of(journalFile);
        journal.stale = false;
        journal.gen = gen;
        journal.key = key;
        journal.pastFrom = note.pastFrom;
        journal.past = note.past;
        QMutexLocker lock(&journalsMutex);
        journals().insert(journalFile, journal);
    }
    QJsonObject o;
    o.insert(QStringLiteral("register"), key);
    o.insert(QStringLiteral("journalGen"), double(journal.gen));
    o.insert(QStringLiteral("task"), note.taskId);
    o.insert(QStringLiteral("kind"), int(note.kind));
    o.insert(QStringLiteral("lastDoc"), double(note.lastDoc));
    o.insert(QStringLiteral("doc"), double(note.docNumber));
    o.insert(QStringLiteral("stage"), int(note.stage));
    o.insert(QStringLiteral("run"), currentRun());
    if (note.begunMs > 0)
        o.insert(QStringLiteral("begun"), double(note.begunMs));
    if (note.saved)
        o.insert(QStringLiteral("saved"), true);
    if (note.notMade)
        o.insert(QStringLiteral("notMade"), true);
    if (note.unstoredFrom)
        o.insert(QStringLiteral("unstoredFrom"), double(note.unstoredFrom));
    o.insert(QStringLiteral("pastFrom"), double(note.pastFrom));
    if (!note.fsNumber.isEmpty())
        o.insert(QStringLiteral("fs"), note.fsNumber);
    if (note.fiscalSign >= 0)
        o.insert(QStringLiteral("sign"), double(note.fiscalSign));
    const Origin& r = note.origin;
    if (!r.sessionId.isEmpty() || !r.digest.isEmpty())
        o.insert(QStringLiteral("request"), QJsonArray{r.cabinetId, r.clientId, r.sessionId, r.digest});
    const bool written = writeOwnerOnly(name, QJsonDocument(o).toJson(QJsonDocument::Compact), fault);
    // The index of every register's runs looks at the files again.
    RunsIndex& index = runsIndex();
    QMutexLocker lock(&index.mutex);
    const auto it = index.registers.find(safeName(key));
    if (it != index.registers.end())
        it->written = true;
    return written;
}

QString DocumentNote::currentRun()
{
    static const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return run;
}

QString DocumentNote::requestIdentity(const FiscTask& task, const QString& key)
{
    if (task.sessionId().isEmpty())
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString& part : { task.cabinetId(), task.clientId(), task.sessionId(), key }) {
        const QByteArray bytes = part.toUtf8();
        hash.addData(QByteArray::number(bytes.size()) + ':' + bytes);
    }
    hash.addData(QByteArray(1, char(task.type())));
    return QString::fromLatin1(hash.result().toBase64());
}

const DocumentNote::Past* DocumentNote::pastOf(const QString& id) const
{
    if (id.isEmpty())
        return nullptr;
    for (int i = past.size() - 1; i >= 0; --i)
        if (past.at(i).taskId == id)
            return &past.at(i);
    return nullptr;
}

void DocumentNote::remember(const DocumentNote& replaced, quint32 docNumber, bool known, qint64 sign)
{
    if (replaced.isNull() || replaced.taskId.isEmpty())
        return;
    if (sign < 0 && docNumber && docNumber == replaced.docNumber)
        sign = replaced.fiscalSign;
    remember(Past{replaced.taskId, replaced.kind, replaced.lastDoc, docNumber, known, replaced.fsNumber,
                  docNumber ? sign : -1, replaced.origin.digest});
}

void DocumentNote::remember(const Past& entry)
{
    // The request's older entry goes: its newest tells what became of it
    // (a shift opening on its way, then its own document), and a request
    // taken up again never pushes another request's entry out.
    for (int i = past.size() - 1; i >= 0; --i)
        if (past.at(i).taskId == entry.taskId)
            past.removeAt(i);
    past.append(entry);
    while (past.size() > kPastKept) {
        const Past oldest = past.takeFirst();
        // Numbers of another module say nothing of this one's.
        if (oldest.fsNumber.isEmpty() || oldest.fsNumber == fsNumber)
            pastFrom = qMax(pastFrom, oldest.lastDoc + 1);
    }
}
