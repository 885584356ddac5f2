#include "processing/documentnote.h"

#include "confighelper/initconfig.h"
#include "processing/fisctask.h"

#include <QCryptographicHash>
#include <QUuid>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtDebug>

namespace {

QMutex folderMutex;
QString& folderSlot()
{
    static QString folder;
    return folder;
}

const QFileDevice::Permissions OWNER_RW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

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
    QString safe;
    safe.reserve(key.size());
    for (const QChar c : key)
        safe.append(c.isLetterOrNumber() && c.unicode() < 128 ? c : QChar('_'));
    return folder() + QStringLiteral("/note-") + safe + QStringLiteral(".json");
}

DocumentNote DocumentNote::load(const QString& key)
{
    DocumentNote note;
    QFile file(fileName(key));
    if (!file.open(QIODevice::ReadOnly))
        return note;
    const QJsonObject o = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const int stage = o.value(QStringLiteral("stage")).toInt();
    if (stage <= None || stage > Saved)
        return note;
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
    note.pastFrom = o.contains(QStringLiteral("pastFrom")) ? quint32(o.value(QStringLiteral("pastFrom")).toDouble())
                                                           : note.lastDoc + 1;
    for (const QJsonValue& v : o.value(QStringLiteral("past")).toArray()) {
        const QJsonArray a = v.toArray();
        if (a.size() < 5 || a.at(0).toString().isEmpty())
            continue;
        note.past.append(Past{a.at(0).toString(), quint8(a.at(1).toInt()), quint32(a.at(2).toDouble()),
                              quint32(a.at(3).toDouble()), a.at(4).toBool()});
    }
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
    if (!note.past.isEmpty()) {
        QJsonArray past;
        for (const Past& p : note.past)
            past.append(QJsonArray{p.taskId, int(p.kind), double(p.lastDoc), double(p.docNumber), p.known});
        o.insert(QStringLiteral("past"), past);
    }
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(OWNER_RW)
        || file.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
        qWarning() << "document note: cannot write" << name << file.errorString();
        return false;
    }
    return true;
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

void DocumentNote::remember(const DocumentNote& replaced, quint32 docNumber, bool known)
{
    if (replaced.isNull() || replaced.taskId.isEmpty())
        return;
    past.append(Past{replaced.taskId, replaced.kind, replaced.lastDoc, docNumber, known});
    while (past.size() > kPastKept)
        pastFrom = qMax(pastFrom, past.takeFirst().lastDoc + 1);
}
