#include "processing/documentnote.h"

#include "confighelper/initconfig.h"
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
#include <QSaveFile>
#include <QtDebug>

#include <sys/stat.h>

namespace {

QMutex folderMutex;
QString& folderSlot()
{
    static QString folder;
    return folder;
}

const QFileDevice::Permissions OWNER_RW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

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

// The journal's file: {"pastFrom":N,"past":[[id,kind,last before,made,
// known,module,sign,digest],...]}.
QByteArray journalJson(quint32 pastFrom, const QList<DocumentNote::Past>& past)
{
    QByteArray out;
    out.reserve(64 + past.size() * 200);
    out.append("{\"pastFrom\":").append(QByteArray::number(pastFrom)).append(",\"past\":[");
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

bool writeOwnerOnly(const QString& name, const QByteArray& bytes)
{
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(OWNER_RW) || file.write(bytes) < 0
        || !file.commit()) {
        qWarning() << "document note: cannot write" << name << file.errorString();
        return false;
    }
    return true;
}

// The journal's entries as its file holds them now (none when there is no
// file; false when it cannot be read).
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
    journal = Journal();
    journal.stamp = stamp;
    if (stamp.inode >= 0) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "document note: cannot read" << name << file.errorString();
            return false;
        }
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(file.read(kMostRead), &error).object();
        if (error.error != QJsonParseError::NoError) {
            // Kept aside for a look by hand; the next write starts a new one.
            const QString aside = name + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
            qCritical() << "document note: the journal" << name << "cannot be read:" << error.errorString()
                        << "; moved aside as" << aside;
            file.close();
            QFile::rename(name, aside);
            return false;
        }
        journal.pastFrom = quint32(o.value(QStringLiteral("pastFrom")).toDouble());
        journal.past = pastFromJson(o.value(QStringLiteral("past")).toArray());
    }
    QMutexLocker lock(&journalsMutex);
    journals().insert(name, journal);
    return true;
}

} // namespace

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
    readJournal(journalName(key), journal);
    note.past = journal.past;
    QFile file(fileName(key));
    const QJsonObject o =
            file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.read(kMostRead)).object() : QJsonObject();
    // Entries a note of an older file kept inside are newer than the
    // journal's (an older version ran since it was written): each stands
    // for its request in place of an entry the journal has of it.
    for (const Past& p : pastFromJson(o.value(QStringLiteral("past")).toArray()))
        note.remember(p);
    const int stage = o.value(QStringLiteral("stage")).toInt();
    if (stage <= None || stage > Saved) {
        note.pastFrom = journal.pastFrom;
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
    note.pastFrom = qMax(note.pastFrom, journal.pastFrom);
    return note;
}

bool DocumentNote::store(const QString& key, const DocumentNote& note)
{
    const QString name = fileName(key);
    const QString dir = QFileInfo(name).absolutePath();
    if (!QDir().mkpath(dir)) {
        qWarning() << "document note: cannot create" << dir;
        return false;
    }
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The journal first, and only when its entries are not what its file holds.
    const QString journalFile = journalName(key);
    Journal journal;
    const bool current = readJournal(journalFile, journal) && journal.pastFrom == note.pastFrom
                         && journal.past == note.past && (journal.stamp.inode >= 0 || note.past.isEmpty());
    if (!current) {
        if (!writeOwnerOnly(journalFile, journalJson(note.pastFrom, note.past)))
            return false;
        journal.stamp = FileStamp::of(journalFile);
        journal.pastFrom = note.pastFrom;
        journal.past = note.past;
        QMutexLocker lock(&journalsMutex);
        journals().insert(journalFile, journal);
    }
    QJsonObject o;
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
    return writeOwnerOnly(name, QJsonDocument(o).toJson(QJsonDocument::Compact));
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
