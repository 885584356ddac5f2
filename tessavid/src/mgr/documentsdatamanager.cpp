#include "mgr/documentsdatamanager.h"

#include "confighelper/ownerfile.h"
#include "httpcache/httpcache.h"
#include "logger/logadaptors.h"
#include "mgr/documentsdbconnector.h"
#include "processing/documentsink.h"
#include "processing/fisctask.h"
#include "processing/frtimezone.h"
#include "regdata.h"
#include "sys/fileproblem.h"
#include "sys/threadcaches.h"
#include "utils/heaptrim.h"

#include <algorithm>
#include <atomic>

#include <QCryptographicHash>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>
#include <QWaitCondition>


namespace {

QAtomicInt resendPauseMs(DocumentsDataManager::kResendSeconds * 1000);

QMutex clockMutex;
DocumentsDataManager::Clock &clockSlot()
{
    static DocumentsDataManager::Clock clock;
    return clock;
}

void logFailure(const QSqlQuery &query)
{
    qCritical().noquote() << query.lastError().text() << logtab << query.lastQuery() << logtab
                          << logvariant(QVariant(query.boundValues()));
}

const QString kInsert = QStringLiteral(
    "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, cashboxRegNo, "
    "docNumber,  docType, fiscalCode, fsnumber, document) values (:uid, :creationDt, :cashboxModel, "
    ":cashboxSerial, :cashboxKey, :cashboxRegNo, :docNumber,  :docType, :fiscalCode, :fsnumber, :document) "
    // A document of the storage saved before (a retry, a restart that took
    // it from the archive) stays as it was.
    "on conflict (fsnumber, docNumber) do nothing");
const QStringList kInsertNames = {":uid",          ":creationDt", ":cashboxModel", ":cashboxSerial",
                                  ":cashboxKey",   ":cashboxRegNo", ":docNumber",  ":docType",
                                  ":fiscalCode",   ":fsnumber",   ":document"};

const QString kNoteRequest = QStringLiteral(
    "insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, lastDoc, docNumber, fiscalCode, "
    "requestDigest, keptMs, fsnumber) values (:cabinetId, :clientId, :sessionId, :cashboxKey, :lastDoc, :docNumber, "
    ":fiscalCode, :requestDigest, :keptMs, :fsnumber) on conflict (cabinetId, clientId, sessionId, cashboxKey, "
    "docNumber) do nothing");
const QStringList kNoteRequestNames = {":cabinetId", ":clientId",   ":sessionId",     ":cashboxKey", ":lastDoc",
                                       ":docNumber", ":fiscalCode", ":requestDigest", ":keptMs",     ":fsnumber"};

// The bound of the cache of pages a group commit's connection works in
// (KiB; SQLite's own is 2,000).
constexpr int kCommitCacheKb = 256;
// The same for the reading of a module's documents and records that a
// register's start compares with its storage (archiveAccount): the records'
// statement reads every record of the day, every register's, each page
// once; in SQLite's own bound that took 2 MB a register, every register
// starting beside the others, freed among the arenas' pages as each ended.
constexpr int kAccountCacheKb = 256;

// Bounds the cache of pages of an open connection to `kb` KiB while it
// lives; the bound it had before is back once it goes.
class CacheBound
{
public:
    CacheBound(QSqlDatabase &db, int kb) : m_db(db)
    {
        if (!m_db.isOpen())
            return;
        QSqlQuery query(m_db);
        if (query.exec(QStringLiteral("pragma cache_size")) && query.next()) {
            m_before = query.value(0).toLongLong(&m_set);
            query.finish();
        }
        if (m_set)
            m_set = query.exec(QStringLiteral("pragma cache_size = %1").arg(-qint64(kb)));
    }
    ~CacheBound()
    {
        if (m_set && m_db.isOpen())
            QSqlQuery(m_db).exec(QStringLiteral("pragma cache_size = %1").arg(m_before));
    }
    CacheBound(const CacheBound &) = delete;
    CacheBound &operator=(const CacheBound &) = delete;

private:
    QSqlDatabase &m_db;
    qint64 m_before = 0;
    bool m_set = false;
};

// A terminal's records go once they are past both of what keeps a check
// cache row: older than its keeping time and not among the terminal's
// newest rows (a terminal's newest rows include those the cache keeps by
// cabinet or by the whole table). The rows are sought by their kept time
// (docreq_kept_idx): those of the day, past the newest but not yet kept too
// long, are never read, and a prune costs what it deletes plus at most the
// newest rows. The id's bound is kept from the index ("+id"): through the
// terminal's index by id it would read every record of the day at every
// receipt.
const QString kPruneRequests = QStringLiteral(
    "delete from documentRequests where cabinetId is :cabinetId and clientId = :clientId and keptMs < :since "
    "and +id < (select coalesce(min(id), 0) from (select id from documentRequests where cabinetId is :cabinet "
    "and clientId = :client order by id desc limit :size))");

QVariant nullable(qint64 number)
{
    return number < 0 ? QVariant(QVariant::LongLong) : QVariant(number);
}

} // namespace

// One save waiting for the group commit: a document, or (`request`) the
// record of the request that made one.
struct DocumentsDataManager::PendingSave
{
    QVariantList values;
    bool request = false;
    bool done = false;
    bool ok = false;
};

namespace {

using PendingSave = DocumentsDataManager::PendingSave;

QMutex saveMutex;
QWaitCondition saveDone;
QList<PendingSave *> pendingSaves;
bool saveLeader = false;

// Ids go into statements only as checked decimal integers.
bool checkedIds(const QStringList &chunk, QString &joined, const QString &separator)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    QStringList clean;
    for (const QString &id : chunk) {
        if (!digits.match(id).hasMatch()) {
            qCritical().noquote() << "Documents store: refused an id list with a non-numeric id" << logvariant(chunk);
            return false;
        }
        clean << QString::number(id.toLongLong());
    }
    joined = clean.join(separator);
    return true;
}

bool commitOrRollback(QSqlDatabase &db)
{
    if (db.commit())
        return true;
    qCritical().noquote() << "Documents store: commit failed:" << db.lastError().text();
    db.rollback();
    return false;
}

// A document made by a register that the store could not take yet.
struct HeldBack
{
    qint64 docNumber;
    qint64 docType;
    qint64 fiscalCode;
    QDateTime creationDt;
    pellan::RegData regData;
    QVariantMap document;
};

// Taken before the save queue's mutex, never while holding it.
QMutex heldBackMutex;
QList<HeldBack> heldBack;
// Request records the store could not take yet, oldest first; kept in a
// side file too (heldRequestsFiles) so that a restart finds them.
QList<MadeRequest> heldRequests;

bool sameRequest(const MadeRequest &a, const MadeRequest &b)
{
    return a.cabinetId == b.cabinetId && a.clientId == b.clientId && a.sessionId == b.sessionId
           && a.registerKey == b.registerKey && a.docNumber == b.docNumber;
}

QJsonObject requestJson(const MadeRequest &made)
{
    return {{QStringLiteral("cabinetId"), made.cabinetId.isNull() ? QJsonValue() : QJsonValue(made.cabinetId)},
            {QStringLiteral("clientId"), made.clientId},
            {QStringLiteral("sessionId"), made.sessionId},
            {QStringLiteral("registerKey"), made.registerKey},
            {QStringLiteral("lastDoc"), made.lastDoc},
            {QStringLiteral("docNumber"), made.docNumber},
            {QStringLiteral("fiscalSign"), made.fiscalSign},
            {QStringLiteral("fsNumber"), made.fsNumber},
            {QStringLiteral("requestDigest"), made.requestDigest},
            {QStringLiteral("keptMs"), made.keptMs}};
}

MadeRequest requestFromJson(const QJsonObject &json)
{
    MadeRequest made;
    const QJsonValue cabinet = json.value(QStringLiteral("cabinetId"));
    made.cabinetId = cabinet.isString() ? cabinet.toString() : QString();
    made.clientId = json.value(QStringLiteral("clientId")).toString();
    made.sessionId = json.value(QStringLiteral("sessionId")).toString();
    made.registerKey = json.value(QStringLiteral("registerKey")).toString();
    made.lastDoc = qint64(json.value(QStringLiteral("lastDoc")).toDouble(-1));
    made.docNumber = qint64(json.value(QStringLiteral("docNumber")).toDouble(-1));
    made.fiscalSign = qint64(json.value(QStringLiteral("fiscalSign")).toDouble(-1));
    made.fsNumber = json.value(QStringLiteral("fsNumber")).toString();
    made.requestDigest = json.value(QStringLiteral("requestDigest")).toString();
    made.keptMs = qint64(json.value(QStringLiteral("keptMs")).toDouble(0));
    return made;
}

// Beside the store, and in the work folder above it for when the store's
// folder cannot be written either.
QStringList heldRequestsFiles()
{
    const QString store = DocumentsDbConnector::databasePath();
    if (store.isEmpty())
        return {};
    const QFileInfo info(store);
    return {store + QStringLiteral(".requests"),
            QFileInfo(info.absolutePath()).absolutePath() + QLatin1Char('/') + info.fileName()
                + QStringLiteral(".requests")};
}

// Writes the held records (one JSON object a line, owner-only) into the
// first side file that takes them, or removes the side files when none is
// held. Called under heldBackMutex.
void keepHeldRequests()
{
    const QStringList files = heldRequestsFiles();
    if (heldRequests.isEmpty()) {
        for (const QString &file : files)
            QFile::remove(file);
        return;
    }
    QByteArray text;
    for (const MadeRequest &made : qAsConst(heldRequests))
        text += QJsonDocument(requestJson(made)).toJson(QJsonDocument::Compact) + '\n';
    QStringList failures;
    for (int i = 0; i < files.size(); ++i) {
        // Written to its flush and synced before it replaces the older one.
        QString error;
        if (brass::OwnerFile::writeAtomic(files.at(i), text, &error)) {
            for (int j = 0; j < files.size(); ++j)
                if (j != i)
                    QFile::remove(files.at(j));
            return;
        }
        const QString seen = brass::fileProblem(files.at(i));
        failures << QStringLiteral("%1: %2").arg(files.at(i), seen.isEmpty() ? error : seen);
    }
    qCritical().noquote() << QStringLiteral("Documents store: the %1 held-back request records cannot be kept on disk "
                                            "(%2); they are held in memory only, and should the server stop before "
                                            "the store can write, a lost check cache would not know their documents")
                                 .arg(heldRequests.size())
                                 .arg(failures.join(QStringLiteral("; ")));
}

// Takes up the records a side file kept from before a restart.
void loadHeldRequests()
{
    QMutexLocker lock(&heldBackMutex);
    int found = 0;
    for (const QString &name : heldRequestsFiles()) {
        QFile file(name);
        if (!file.exists())
            continue;
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical().noquote() << "Documents store: held-back request records in" << name
                                  << "cannot be read:" << file.errorString();
            continue;
        }
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonDocument json = QJsonDocument::fromJson(line);
            if (!json.isObject()) {
                qCritical().noquote() << "Documents store: a line of" << name << "is no request record:" << line.left(200);
                continue;
            }
            const MadeRequest made = requestFromJson(json.object());
            bool known = false;
            for (const MadeRequest &held : qAsConst(heldRequests))
                known = known || sameRequest(held, made);
            if (!known) {
                heldRequests.append(made);
                ++found;
            }
        }
    }
    if (found > 0)
        qWarning().noquote() << QStringLiteral("Documents store: %1 request records held back before the restart are "
                                               "taken up to be written")
                                    .arg(found);
}

class DocumentsStoreSink : public DocumentSink
{
public:
    bool saveDocument(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime &creationDt,
                      const pellan::RegData &regData, const QVariantMap &document) override
    {
        // While earlier documents wait, the database still cannot write: this
        // one waits behind them rather than keep the register for a try (nor
        // for an examination of a store that could not be used).
        if (saveHeldBackDocuments(false)) {
            DocumentsDataManager store(true);
            if (store.saveDocument(docNumber, docType, fiscalCode, creationDt, regData, document))
                return true;
        }
        QMutexLocker lock(&heldBackMutex);
        heldBack.append({docNumber, docType, fiscalCode, creationDt, regData, document});
        qCritical().noquote() << QStringLiteral("Documents store: document %1 of type %2 of storage %3 is held back "
                                                "until the documents database can write (%4 held back; should the "
                                                "server stop first, the register takes it from the storage archive "
                                                "at its next document)")
                                     .arg(docNumber)
                                     .arg(docType)
                                     .arg(regData.fsNumber().trimmed())
                                     .arg(heldBack.size());
        return false;
    }

    bool offerAgain(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime &creationDt,
                    const pellan::RegData &regData, const QVariantMap &document) override
    {
        // Stored first (a row the clean-up took is stored anew, one there
        // stays as it is), then marked for the next upload.
        if (!saveDocument(docNumber, docType, fiscalCode, creationDt, regData, document))
            return false;
        DocumentsDataManager store(true);
        bool found = false;
        if (!store.offerAgain(regData.fsNumber().trimmed(), docNumber, found) || !found) {
            qCritical().noquote() << QStringLiteral("Documents store: document %1 of storage %2 could not be "
                                                    "offered to the cloud again")
                                         .arg(docNumber)
                                         .arg(regData.fsNumber().trimmed());
            return false;
        }
        qInfo().noquote() << QStringLiteral("Documents store: document %1 of storage %2 is offered to the cloud "
                                            "again at the next upload")
                                 .arg(docNumber)
                                 .arg(regData.fsNumber().trimmed());
        return true;
    }

    int holds(const QString &fsNumber, qint64 docNumber) override
    {
        {
            QMutexLocker lock(&heldBackMutex);
            for (const HeldBack &doc : qAsConst(heldBack))
                if (doc.docNumber == docNumber && doc.regData.fsNumber().trimmed() == fsNumber)
                    return -1;
        }
        DocumentsDataManager store(true);
        bool found = false;
        if (!store.contains(fsNumber, docNumber, found))
            return -1;
        return found ? 1 : 0;
    }

    int account(const QString &key, const QString &fsNumber, qint64 last, ArchiveAccount &out) override
    {
        DocumentsDataManager store(true);
        if (!store.archiveAccount(key, fsNumber, last, out))
            return -1;
        // What waits to be written counts as written.
        QMutexLocker lock(&heldBackMutex);
        for (const HeldBack &doc : qAsConst(heldBack))
            if (doc.regData.fsNumber().trimmed() == fsNumber && doc.docNumber <= last)
                out.stored.insert(doc.docNumber, doc.docType);
        for (const MadeRequest &made : qAsConst(heldRequests))
            if (made.fsNumber == fsNumber && made.docNumber > 0 && made.docNumber <= last)
                out.recorded.insert(made.docNumber);
        return 1;
    }

    int madeFor(const QString &key, const QString &fsNumber, qint64 docNumber, QList<QStringList> &out) override
    {
        DocumentsDataManager store(true);
        if (!store.madeFor(key, fsNumber, docNumber, out))
            return -1;
        // What waits to be written counts as written.
        QMutexLocker lock(&heldBackMutex);
        for (const MadeRequest &made : qAsConst(heldRequests))
            if (made.registerKey == key && made.fsNumber == fsNumber && made.docNumber == docNumber)
                out.append({made.cabinetId, made.clientId, made.sessionId});
        return 1;
    }

    int otherModules(const QString &key, const QString &fsNumber, QMap<QString, qint64> &out) override
    {
        DocumentsDataManager store(true);
        if (!store.otherModules(key, fsNumber, out))
            return -1;
        return 1;
    }

    int storedDocument(const QString &fsNumber, qint64 docNumber, qint64 &docType, QJsonObject &document) override
    {
        DocumentsDataManager store(true);
        bool found = false;
        if (!store.storedDocument(fsNumber, docNumber, docType, document, found))
            return -1;
        return found ? 1 : 0;
    }

    int lastStored(const QString &fsNumber, qint64 &docNumber) override
    {
        docNumber = 0;
        {
            QMutexLocker lock(&heldBackMutex);
            for (const HeldBack &doc : qAsConst(heldBack))
                if (doc.regData.fsNumber().trimmed() == fsNumber)
                    docNumber = qMax(docNumber, doc.docNumber);
        }
        DocumentsDataManager store(true);
        bool found = false;
        qint64 stored = 0;
        if (!store.lastNumber(fsNumber, stored, found))
            return -1;
        docNumber = qMax(docNumber, stored);
        return docNumber > 0 ? 1 : 0;
    }
};

} // namespace

DocumentsDataManager::DocumentsDataManager(QObject *parent) : DocumentsDataManager(false, parent) {}

DocumentsDataManager::DocumentsDataManager(bool readWrite, QObject *parent)
    : QObject(parent), m_connector(new DocumentsDbConnector(readWrite, this))
{
}

DocumentsDataManager::~DocumentsDataManager() = default;

void DocumentsDataManager::setClock(const Clock &clock)
{
    QMutexLocker lock(&clockMutex);
    clockSlot() = clock;
}

QDateTime DocumentsDataManager::now()
{
    Clock clock;
    {
        QMutexLocker lock(&clockMutex);
        clock = clockSlot();
    }
    return clock ? clock() : QDateTime::currentDateTime();
}

void DocumentsDataManager::setResendPause(int ms)
{
    resendPauseMs.storeRelaxed(qMax(0, ms));
}

int DocumentsDataManager::resendPause()
{
    return resendPauseMs.loadRelaxed();
}

QString DocumentsDataManager::dateTimeText(const QDateTime &dt)
{
    return isoDateTimeWithMs(dt);
}

QString DocumentsDataManager::documentUid(qint64 docNumber, qint64 docType, qint64 fiscalCode,
                                          const QDateTime &dateTime, const QString &regNumber,
                                          const QString &fsNumber)
{
    const QString source = QString::number(docNumber) + QString::number(docType) + QString::number(fiscalCode)
                           + dateTimeText(dateTime) + regNumber + fsNumber;
    QByteArray uid = QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Sha1).toBase64();
    while (uid.endsWith('='))
        uid.chop(1);
    return QString::fromLatin1(uid);
}

// No registered session or no open connection: false at once, one line.
// Each state is said once when it begins (every exchange asks, every 30 s);
// while it lasts the line is debug.
bool DocumentsDataManager::ready() const
{
    enum Seen { Open, NotRegistered, NotOpen };
    static std::atomic<int> lastSeen{Open};
    if (m_connector->database().isOpen()) {
        lastSeen = Open;
        return true;
    }
    // Before the server is registered there is no database yet: a normal
    // state of a new installation, not a fault.
    const bool registered = !DocumentsDbConnector::databasePath().isEmpty();
    const bool changed = lastSeen.exchange(registered ? NotOpen : NotRegistered) != (registered ? NotOpen : NotRegistered);
    if (!registered && changed)
        qWarning().noquote() << "Documents store: no documents database (session not registered)";
    else if (changed)
        qCritical().noquote() << "Documents store: no documents database (not open)";
    else
        qDebug().noquote() << "Documents store: still no documents database" << (registered ? "(not open)" : "(session not registered)");
    return false;
}

// A transaction that cannot begin because another writer holds the file
// past the busy time-out is tried again every 500 ms for about 10 s; one
// that cannot begin for another reason (a full disk, a read-only file)
// fails at once rather than keep a register waiting.
bool DocumentsDataManager::beginTransaction()
{
    if (!ready())
        return false;
    QElapsedTimer timer;
    timer.start();
    QSqlDatabase &db = m_connector->database();
    QSqlError error;
    // A writing store takes the write lock at the start: a transaction that
    // reads first and writes later could not get it from a newer writer.
    const auto begin = [this, &db, &error]() {
        if (m_connector->isReadOnly()) {
            const bool begun = db.transaction();
            error = db.lastError();
            return begun;
        }
        QSqlQuery query(db);
        const bool begun = query.exec(QStringLiteral("begin immediate"));
        error = query.lastError();
        return begun;
    };
    while (!begin()) {
        qCritical().noquote() << "Documents store: cannot begin a transaction:" << error.text();
        if (!brass::BaseSqliteDbConnector::isBusy(error) || timer.elapsed() > 9999 || !db.isOpen())
            return false;
        QThread::msleep(500);
    }
    return true;
}

bool DocumentsDataManager::saveDocument(qint64 docNumber, qint64 docType, qint64 fiscalCode,
                                        const QDateTime &dateTime, const pellan::RegData &regData,
                                        const QVariantMap &document)
{
    if (!ready())
        return false;
    if (m_connector->isReadOnly()) {
        qCritical().noquote() << "Documents store: a read-only store saves nothing";
        return false;
    }
    const QString model = regData.cashboxModel().trimmed();
    const QString serial = regData.cashBoxSerial().trimmed();
    PendingSave mine;
    mine.values = {documentUid(docNumber, docType, fiscalCode, dateTime, regData.regNumeber(), regData.fsNumber()),
                   dateTimeText(dateTime),
                   model.toInt(),
                   serial.toLongLong(),
                   model.isEmpty() || serial.isEmpty() ? QVariant(QVariant::String) : QVariant(makeFrKey(model, serial)),
                   regData.regNumeber().trimmed().toLongLong(),
                   docNumber,
                   docType,
                   fiscalCode,
                   regData.fsNumber().trimmed(),
                   QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact))};

    return commitInGroup(mine);
}

bool DocumentsDataManager::noteRequest(const MadeRequest &made)
{
    if (!ready())
        return false;
    if (m_connector->isReadOnly()) {
        qCritical().noquote() << "Documents store: a read-only store saves nothing";
        return false;
    }
    PendingSave mine;
    mine.request = true;
    mine.values = {made.cabinetId.isNull() ? QVariant(QVariant::String) : QVariant(made.cabinetId),
                   made.clientId,
                   made.sessionId,
                   made.registerKey,
                   nullable(made.lastDoc),
                   made.docNumber,
                   nullable(made.fiscalSign),
                   made.requestDigest.isEmpty() ? QVariant(QVariant::String) : QVariant(made.requestDigest),
                   made.keptMs,
                   made.fsNumber.isEmpty() ? QVariant(QVariant::String) : QVariant(made.fsNumber)};
    return commitInGroup(mine);
}

bool DocumentsDataManager::commitInGroup(PendingSave &mine)
{
    QMutexLocker lock(&saveMutex);
    pendingSaves.append(&mine);
    while (!mine.done) {
        if (saveLeader) {
            saveDone.wait(&saveMutex);
            continue;
        }
        // This thread commits every save waiting now, its own among them.
        saveLeader = true;
        QList<PendingSave *> batch;
        batch.swap(pendingSaves);
        lock.unlock();
        bool committed = false;
        // A request's record prunes its terminal's records kept too long:
        // it reads what it deletes, which may be a whole day's records at
        // once (a page each few dozen, 740 pages with 16,000 records; every
        // record past the newest at every receipt in a file without the
        // index by kept time). Each page read stays in the connection's cache, up
        // to its bound (2 MB), and the connection is let go after the
        // commit: every receipt took its 2 MB and freed them among the
        // pages of the arenas the process's threads share (main.cpp), where
        // they stayed after the last receipt until something trimmed. No
        // page is read twice by that pass: the commit works in a small
        // cache, and the connection's own bound is back for what follows.
        if (CacheBound bound(m_connector->database(), kCommitCacheKb); beginTransaction()) {
            QSqlDatabase &db = m_connector->database();
            QSqlQuery savepoint(db);
            QSqlQuery insert(db);
            const bool prepared = insert.prepare(kInsert);
            if (!prepared)
                logFailure(insert);
            QSqlQuery note(db);
            QSqlQuery prune(db);
            const bool notePrepared = note.prepare(kNoteRequest) && prune.prepare(kPruneRequests);
            if (!notePrepared)
                logFailure(note.lastError().isValid() ? note : prune);
            const qint64 since = HttpCachePrivate::now() - qint64(HttpCachePrivate::keepHours()) * 3600 * 1000;
            for (PendingSave *save : batch) {
                QSqlQuery &statement = save->request ? note : insert;
                const QStringList &names = save->request ? kNoteRequestNames : kInsertNames;
                if (!(save->request ? notePrepared : prepared) || !savepoint.exec(QStringLiteral("savepoint doc"))) {
                    save->ok = false;
                    continue;
                }
                for (int i = 0; i < names.size(); ++i)
                    statement.bindValue(names.at(i), save->values.at(i));
                save->ok = statement.exec();
                if (save->ok && save->request) {
                    prune.bindValue(QStringLiteral(":cabinetId"), save->values.at(0));
                    prune.bindValue(QStringLiteral(":cabinet"), save->values.at(0));
                    prune.bindValue(QStringLiteral(":clientId"), save->values.at(1));
                    prune.bindValue(QStringLiteral(":client"), save->values.at(1));
                    prune.bindValue(QStringLiteral(":since"), since);
                    prune.bindValue(QStringLiteral(":size"), qMax(1, HttpCachePrivate::cacheSize()));
                    // A record kept too long costs room only.
                    if (!prune.exec())
                        logFailure(prune);
                }
                if (!save->ok) {
                    logFailure(statement);
                    savepoint.exec(QStringLiteral("rollback to doc"));
                }
                savepoint.exec(QStringLiteral("release doc"));
            }
            insert.finish();
            note.finish();
            prune.finish();
            savepoint.finish();
            committed = commitOrRollback(db);
        }
        lock.relock();
        for (PendingSave *save : batch) {
            save->ok = save->ok && committed;
            save->done = true;
        }
        saveLeader = false;
        saveDone.wakeAll();
    }
    return mine.ok;
}

bool DocumentsDataManager::loadDocumentsForSend(QMap<int, QList<QVariant>> &documents, QStringList &ids)
{
    QMap<int, QStringList> idsByType;
    return loadDocumentsForSend(documents, ids, idsByType);
}

bool DocumentsDataManager::loadDocumentsForSend(QMap<int, QList<QVariant>> &documents, QStringList &ids,
                                                QMap<int, QStringList> &idsByType)
{
    documents.clear();
    ids.clear();
    idsByType.clear();
    if (!beginTransaction())
        return false;
    QSqlDatabase &db = m_connector->database();
    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "select id, uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, cashboxRegNo, docNumber,  docType, "
        "fiscalCode, fsnumber, document from fiscalDocuments where status < 1 and (lastSendDt is null or "
        "lastSendDt < :dt) and (serverId is null or serverId <= 0) limit %1")
                      .arg(kBatchSize));
    query.bindValue(QStringLiteral(":dt"), dateTimeText(now().toUTC().addMSecs(-resendPause())));
    if (!query.exec()) {
        logFailure(query);
        db.rollback();
        return false;
    }
    qint64 bytes = 0;
    while (query.next()) {
        const QString body = query.value(11).toString();
        // The rest goes in the next batch (not stamped below).
        if (!ids.isEmpty() && bytes + body.size() > kBatchBytes)
            break;
        bytes += body.size();
        const QString id = QString::number(query.value(0).toLongLong());
        const int type = query.value(8).toInt();
        QVariantMap record;
        record.insert(QStringLiteral("uid"), query.value(1).toString());
        record.insert(QStringLiteral("creationDt"), query.value(2).toString());
        record.insert(QStringLiteral("regNo"), QString::number(query.value(6).toLongLong()));
        record.insert(QStringLiteral("number"), query.value(7).toLongLong());
        record.insert(QStringLiteral("type"), type);
        record.insert(QStringLiteral("fiscalCode"), query.value(9).toLongLong());
        record.insert(QStringLiteral("fsNumber"), query.value(10).toString());
        record.insert(QStringLiteral("body"), body);
        ids << id;
        idsByType[type] << id;
        documents[type].append(record);
    }
    query.finish();
    const QString sent = dateTimeText(now().toUTC());
    for (int i = 0; i < ids.size(); i += kIdChunk) {
        QString joined;
        checkedIds(ids.mid(i, kIdChunk), joined, QStringLiteral(", "));
        QSqlQuery stamp(db);
        stamp.prepare(QStringLiteral("update fiscalDocuments set lastSendDt = :dt where id in (%1)").arg(joined));
        stamp.bindValue(QStringLiteral(":dt"), sent);
        if (!stamp.exec())
            logFailure(stamp);
    }
    if (!commitOrRollback(db))
        return false;
    return !documents.isEmpty();
}

bool DocumentsDataManager::updateDocumentsStatus(QStringList ids, FiscDocStatus status)
{
    if (!beginTransaction())
        return false;
    QSqlDatabase &db = m_connector->database();
    if (ids.isEmpty()) {
        db.rollback();
        return false;
    }
    int executed = 0;
    for (int i = 0; i < ids.size(); i += kIdChunk) {
        QString joined;
        if (!checkedIds(ids.mid(i, kIdChunk), joined, QStringLiteral(",")))
            continue;
        QSqlQuery query(db);
        query.prepare(
            QStringLiteral("update fiscalDocuments set status = :status where status < :status and id in (%1)")
                .arg(joined));
        query.bindValue(QStringLiteral(":status"), int(status));
        if (query.exec())
            ++executed;
        else
            logFailure(query);
    }
    if (executed == 0) {
        db.rollback();
        return false;
    }
    if (!commitOrRollback(db))
        return false;
    collectGarbage();
    return true;
}

bool DocumentsDataManager::offerAgain(const QString &fsNumber, qint64 docNumber, bool &found)
{
    found = false;
    if (!ready())
        return false;
    if (m_connector->isReadOnly()) {
        qCritical().noquote() << "Documents store: a read-only store saves nothing";
        return false;
    }
    if (!beginTransaction())
        return false;
    QSqlDatabase &db = m_connector->database();
    QSqlQuery query(db);
    // The upload takes rows not accepted, not offered within the pause and
    // without a cloud id: the row becomes one again.
    query.prepare(QStringLiteral("update fiscalDocuments set status = :status, lastSendDt = null, serverId = null "
                                 "where fsnumber = :fs and docNumber = :number"));
    query.bindValue(QStringLiteral(":status"), int(DocNotAccepted));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":number"), docNumber);
    if (!query.exec()) {
        logFailure(query);
        db.rollback();
        return false;
    }
    found = query.numRowsAffected() > 0;
    query.finish();
    return commitOrRollback(db);
}

bool DocumentsDataManager::contains(const QString &fsNumber, qint64 docNumber, bool &found)
{
    found = false;
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    query.prepare(QStringLiteral("select count(*) from fiscalDocuments where fsnumber = :fs and docNumber = :number"));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":number"), docNumber);
    if (!query.exec() || !query.next()) {
        logFailure(query);
        return false;
    }
    found = query.value(0).toLongLong() > 0;
    return true;
}

bool DocumentsDataManager::lastNumber(const QString &fsNumber, qint64 &docNumber, bool &found)
{
    found = false;
    docNumber = 0;
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    query.prepare(QStringLiteral("select max(docNumber) from fiscalDocuments where fsnumber = :fs"));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    if (!query.exec() || !query.next()) {
        logFailure(query);
        return false;
    }
    found = !query.value(0).isNull();
    docNumber = found ? query.value(0).toLongLong() : 0;
    return true;
}

bool DocumentsDataManager::otherModules(const QString &key, const QString &fsNumber, QMap<QString, qint64> &out)
{
    out.clear();
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select fsnumber, max(docNumber) from fiscalDocuments where cashboxKey = :key and "
                                 "fsnumber <> :fs group by fsnumber"));
    query.bindValue(QStringLiteral(":key"), key);
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    while (query.next())
        out.insert(query.value(0).toString(), query.value(1).toLongLong());
    return true;
}

bool DocumentsDataManager::storedDocument(const QString &fsNumber, qint64 docNumber, qint64 &docType,
                                          QJsonObject &document, bool &found)
{
    found = false;
    docType = 0;
    document = QJsonObject();
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    query.prepare(QStringLiteral("select docType, document from fiscalDocuments where fsnumber = :fs and "
                                 "docNumber = :number"));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":number"), docNumber);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    if (!query.next())
        return true;
    found = true;
    docType = query.value(0).toLongLong();
    document = QJsonDocument::fromJson(query.value(1).toString().toUtf8()).object();
    return true;
}

QString DocumentsDataManager::registerOf(const QString &regNumber)
{
    if (regNumber.trimmed().isEmpty() || !ready())
        return QString();
    // The column keeps the number as an integer: the text given is compared
    // as a number, its leading zeros aside.
    QSqlQuery query(m_connector->database());
    query.prepare(QStringLiteral("select cashboxKey from fiscalDocuments where cashboxRegNo = :number "
                                 "order by id desc limit 1"));
    query.bindValue(QStringLiteral(":number"), regNumber.trimmed());
    if (!query.exec()) {
        logFailure(query);
        return QString();
    }
    return query.next() ? query.value(0).toString() : QString();
}

bool DocumentsDataManager::archiveAccount(const QString &key, const QString &fsNumber, qint64 last,
                                          ArchiveAccount &out)
{
    out = ArchiveAccount();
    if (!ready())
        return false;
    const CacheBound bound(m_connector->database(), kAccountCacheKb);
    QSqlQuery query(m_connector->database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select docNumber, docType from fiscalDocuments where fsnumber = :fs and "
                                 "docNumber <= :last"));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":last"), last);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    while (query.next())
        out.stored.insert(query.value(0).toLongLong(), query.value(1).toLongLong());
    // The rows the clean-up (collectGarbage) has not reached: made within
    // the last day, by the same cut.
    QDateTime cut = now().toLocalTime().addDays(-1);
    cut = cut.addMSecs(-cut.time().msec());
    cut.setOffsetFromUtc(cut.offsetFromUtc());
    query.prepare(QStringLiteral("select min(docNumber) from fiscalDocuments where fsnumber = :fs and "
                                 "docNumber <= :last and creationDt >= :dt"));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":last"), last);
    query.bindValue(QStringLiteral(":dt"), cut.toString(Qt::ISODate));
    if (!query.exec() || !query.next()) {
        logFailure(query);
        return false;
    }
    out.keptFrom = query.value(0).toLongLong();
    // Each side of the "or" is sought through docreq_storage_idx (the
    // module's records, and the module-less ones of the key up to the last
    // number), which holds all the statement reads: the day's records of
    // other registers are not read.
    query.prepare(QStringLiteral("select docNumber, fsnumber is null from documentRequests where (fsnumber = :fs or "
                                 "(fsnumber is null and cashboxKey = :key)) and docNumber <= :last"));
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":key"), key);
    query.bindValue(QStringLiteral(":last"), last);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    while (query.next()) {
        const qint64 number = query.value(0).toLongLong();
        if (!query.value(1).toBool() || out.stored.contains(number))
            out.recorded.insert(number);
    }
    if (out.stored.isEmpty()) {
        query.prepare(QStringLiteral("select 1 from fiscalDocuments where cashboxKey = :key limit 1"));
        query.bindValue(QStringLiteral(":key"), key);
        if (!query.exec()) {
            logFailure(query);
            return false;
        }
        out.registerKnown = query.next();
    }
    return true;
}

bool DocumentsDataManager::madeFor(const QString &key, const QString &fsNumber, qint64 docNumber,
                                   QList<QStringList> &out)
{
    out.clear();
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("select r.cabinetId, r.clientId, r.sessionId from documentRequests r where "
                                 "r.cashboxKey = :key and r.docNumber = :number and (r.fsnumber = :fs or "
                                 "(r.fsnumber is null and exists (select 1 from fiscalDocuments d where d.fsnumber = "
                                 ":rowFs and d.docNumber = :rowNumber)))"));
    query.bindValue(QStringLiteral(":key"), key);
    query.bindValue(QStringLiteral(":number"), docNumber);
    query.bindValue(QStringLiteral(":fs"), fsNumber);
    query.bindValue(QStringLiteral(":rowFs"), fsNumber);
    query.bindValue(QStringLiteral(":rowNumber"), docNumber);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    while (query.next())
        out.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString()});
    return true;
}

bool DocumentsDataManager::collectGarbage()
{
    if (!beginTransaction())
        return false;
    QSqlDatabase &db = m_connector->database();
    QDateTime cut = now().toLocalTime().addDays(-1);
    cut = cut.addMSecs(-cut.time().msec());
    cut.setOffsetFromUtc(cut.offsetFromUtc());
    QSqlQuery query(db);
    // A request's record that names a shift opening or closing made on its
    // way is told apart only by that document's row: it goes before the row.
    // The row is the record's own module's (a module replaced since numbers
    // its documents from 1 again); a record of an older file names none.
    query.prepare(QStringLiteral("delete from documentRequests where exists (select 1 from fiscalDocuments d where "
                                 "d.cashboxKey = documentRequests.cashboxKey and d.docNumber = "
                                 "documentRequests.docNumber and (documentRequests.fsnumber is null or d.fsnumber = "
                                 "documentRequests.fsnumber) and d.docType in (2, 5) and d.creationDt < :dt and "
                                 "d.status = 1)"));
    query.bindValue(QStringLiteral(":dt"), cut.toString(Qt::ISODate));
    if (!query.exec()) {
        logFailure(query);
        db.rollback();
        return false;
    }
    query.prepare(QStringLiteral("delete from fiscaldocuments where creationDt < :dt and status=1"));
    query.bindValue(QStringLiteral(":dt"), cut.toString(Qt::ISODate));
    if (!query.exec()) {
        logFailure(query);
        db.rollback();
        return false;
    }
    if (!commitOrRollback(db))
        return false;
    return true;
}

namespace {

// The last record of each request: the document noted last for it. A shift
// opening or closing (types 2 and 5) made on a request's way is never the
// document it asked for; the document is the record's module's. A record
// naming its module finds its document through the module's unique number
// index, one row each; only a record of an older file (no module) is
// matched by register and number. One join for both would be matched by
// number alone, every register's document of that number for each record:
// a start's take-up, which a request's lookup waits for, would then grow
// with the registers times the day's records.
const QString kLoadRequests = QStringLiteral(
    "select cabinetId, clientId, sessionId, cashboxKey, lastDoc, docNumber, fiscalCode, requestDigest, keptMs, "
    "fsnumber from documentRequests where id in (select max(id) from ("
    "select r.id, r.cabinetId, r.clientId, r.sessionId from documentRequests r left join fiscalDocuments d on "
    "d.fsnumber = r.fsnumber and d.docNumber = r.docNumber and d.cashboxKey = r.cashboxKey where r.fsnumber is "
    "not null and (d.docType is null or d.docType not in (2, 5)) "
    "union all "
    "select r.id, r.cabinetId, r.clientId, r.sessionId from documentRequests r left join fiscalDocuments d on "
    "d.cashboxKey = r.cashboxKey and d.docNumber = r.docNumber where r.fsnumber is null and (d.docType is null "
    "or d.docType not in (2, 5))) group by cabinetId, clientId, sessionId) order by id");

void takeRequests(QSqlQuery &query, QList<MadeRequest> &requests)
{
    while (query.next()) {
        MadeRequest made = HttpCachePrivate::madeRequest(query);
        made.requestDigest = query.value(7).toString();
        made.keptMs = query.value(8).toLongLong();
        made.fsNumber = query.value(9).toString();
        requests.append(made);
    }
}

// The records of a store that cannot be used now (a read-only or full file
// system, a permission) read with a read-only connection of its own: a file
// that cannot be written may still be read. On a read-only file system the
// journal's companions cannot be made; the file is then read as it stands.
bool readUnusableStore(QList<MadeRequest> &requests)
{
    const QString path = DocumentsDbConnector::databasePath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    const QString name = QStringLiteral("DocumentsRecordsReader-%1")
                             .arg(reinterpret_cast<quintptr>(QThread::currentThreadId()), 0, 16);
    bool read = false;
    for (const char *mode : {"mode=ro", "immutable=1"}) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000;QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
            QUrl url = QUrl::fromLocalFile(path);
            url.setQuery(QString::fromLatin1(mode));
            db.setDatabaseName(url.toString(QUrl::FullyEncoded));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(kLoadRequests)) {
                    requests.clear();
                    takeRequests(query, requests);
                    read = true;
                } else {
                    qWarning().noquote() << "Documents store: the records of" << path << "cannot be read ("
                                         << mode << "):" << query.lastError().text();
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        if (read)
            break;
    }
    return read;
}

} // namespace

bool DocumentsDataManager::loadRequests(QList<MadeRequest> &requests)
{
    requests.clear();
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    query.prepare(kLoadRequests);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    takeRequests(query, requests);
    return true;
}

bool DocumentsDataManager::hasRequest(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                      bool &found)
{
    found = false;
    if (!ready())
        return false;
    QSqlQuery query(m_connector->database());
    // The unique index on (cabinet, client, session, register, document)
    // answers it without a pass over the records.
    query.prepare(QStringLiteral("select 1 from documentRequests where cabinetId = :cabinet and clientId = :client "
                                 "and sessionId = :session limit 1"));
    query.bindValue(QStringLiteral(":cabinet"), cabinetId);
    query.bindValue(QStringLiteral(":client"), clientId);
    query.bindValue(QStringLiteral(":session"), sessionId);
    if (!query.exec()) {
        logFailure(query);
        return false;
    }
    found = query.next();
    return true;
}

namespace {

// Whether the documents store or the records held back for it name the
// request: 1 yes, 0 none, -1 cannot tell (the store cannot be used or read).
int recordOfRequest(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    // The held-back records first: one is written to the store before it
    // leaves them, under this lock, so that none is missed between the two.
    {
        QMutexLocker lock(&heldBackMutex);
        for (const MadeRequest &made : qAsConst(heldRequests)) {
            if (made.cabinetId == cabinetId && made.clientId == clientId && made.sessionId == sessionId)
                return 1;
        }
    }
    bool due = false;
    if (!DocumentsDbInitializer::unusableFile(due).isEmpty())
        return -1;
    bool found = false;
    if (!DocumentsDataManager(false).hasRequest(cabinetId, clientId, sessionId, found))
        return -1;
    return found ? 1 : 0;
}

} // namespace

void installDocumentsSink()
{
    DocumentSink::install(QSharedPointer<DocumentSink>(new DocumentsStoreSink));
    // Every request the storage made a document for is recorded here too:
    // the check cache's rows can be taken up again from it.
    HttpCachePrivate::setMadeSink([](const MadeRequest &made) { recordMadeRequest(made); });
    // A request the store holds no record of has nothing to take up: its
    // lookup at a start need not wait for the listing of every record.
    HttpCachePrivate::setRecordProbe(recordOfRequest);
}

namespace {

// The records a take-up of the check cache starts from: the store's (read
// only when it cannot be used) and those held back, the last one of a
// request standing for it. False when there are none and the store could
// not be read; `loaded` tells that it was read as the open store.
bool takeUpRecords(QList<MadeRequest> &requests, bool &loaded)
{
    requests.clear();
    bool due = false;
    loaded = false;
    if (DocumentsDbInitializer::unusableFile(due).isEmpty()) {
        DocumentsDataManager store(false);
        loaded = store.loadRequests(requests);
    } else {
        readUnusableStore(requests);
    }
    // Records held back until the store can write name their documents as
    // well: a cache lost meanwhile takes them up too, whether the store
    // could be read or not.
    QList<MadeRequest> held;
    {
        QMutexLocker lock(&heldBackMutex);
        held = heldRequests;
    }
    // They are newer than the store's: the last one of a request (the
    // document noted last for it, as the store's own reading takes it)
    // stands for the request.
    for (const MadeRequest &made : qAsConst(held)) {
        requests.erase(std::remove_if(requests.begin(), requests.end(),
                                      [&made](const MadeRequest &other) {
                                          return other.cabinetId == made.cabinetId && other.clientId == made.clientId
                                                 && other.sessionId == made.sessionId;
                                      }),
                       requests.end());
        requests.append(made);
    }
    return loaded || !requests.isEmpty();
}

// Rows the check cache notes as made whose record the store lacks (a
// process stopped between the two writes, or a store restored from an
// older copy) are recorded: both then name the same documents.
void recordCachedRequests(const QList<MadeRequest> &requests)
{
    const auto recordKey = [](const MadeRequest &made) {
        return QStringList({made.cabinetId, made.clientId, made.sessionId, made.registerKey, made.fsNumber,
                            QString::number(made.docNumber)})
                .join(QLatin1Char('\0'));
    };
    QSet<QString> recorded;
    for (const MadeRequest &made : requests)
        recorded.insert(recordKey(made));
    QList<MadeRequest> cached;
    if (!HttpCache(true).madeRows(cached))
        return;
    int missing = 0;
    int failed = 0;
    for (const MadeRequest &made : qAsConst(cached)) {
        // A record of an older file names no module.
        MadeRequest unnamed = made;
        unnamed.fsNumber.clear();
        if (recorded.contains(recordKey(made)) || recorded.contains(recordKey(unnamed)))
            continue;
        ++missing;
        failed += recordMadeRequest(made) ? 0 : 1;
    }
    if (missing > 0)
        qWarning().noquote() << QStringLiteral("Documents store: %1 requests the check cache notes as made had "
                                               "no record; %2 recorded now")
                                    .arg(missing)
                                    .arg(missing - failed);
}

int sayTakenUp(int restored)
{
    if (restored > 0)
        qWarning().noquote() << QStringLiteral("The check cache lacked %1 requests whose documents the documents store "
                                               "names: taken up again from it, a retry of one is answered with its "
                                               "document from the storage archive")
                                    .arg(restored);
    else if (restored < 0)
        qCritical().noquote() << "The check cache could not take up the requests the documents store names";
    return restored;
}

} // namespace

int rebuildCheckCache()
{
    if (!HttpCachePrivate::isInitialised())
        return 0;
    QList<MadeRequest> requests;
    bool loaded = false;
    if (!takeUpRecords(requests, loaded))
        return -1;
    if (loaded)
        recordCachedRequests(requests);
    if (requests.isEmpty())
        return 0;
    return sayTakenUp(HttpCache().restoreMadeRows(requests));
}

void startCheckCacheTakeUp()
{
    if (!HttpCachePrivate::isInitialised())
        return;
    HttpCachePrivate::beginTakeUp();
    QtConcurrent::run([] {
        QElapsedTimer took;
        took.start();
        int restored = 0;
        int records = 0;
        qint64 listedMs = 0;
        qint64 restoredMs = 0;
        qint64 comparedMs = 0;
        {
            QList<MadeRequest> requests;
            bool loaded = false;
            const bool read = takeUpRecords(requests, loaded);
            records = requests.size();
            const QList<MadeRequest> kept = HttpCachePrivate::keptForTakeUp(requests);
            // From here a request's lookup takes up its own record, if it
            // has one, without waiting for the rest.
            HttpCachePrivate::listTakeUp(kept);
            listedMs = took.elapsed();
            if (!requests.isEmpty()) {
                HttpCachePrivate cache(HttpCachePrivate::ReadWrite);
                restored = sayTakenUp(cache.restoreKeptRows(kept));
            }
            HttpCachePrivate::endTakeUp(read && restored >= 0);
            restoredMs = took.elapsed();
            // What the store lacks of the cache changes no request's
            // verdict: it is recorded after the requests' own take-up.
            if (loaded)
                recordCachedRequests(requests);
            HttpCachePrivate::takeUpEnded();
            comparedMs = took.elapsed();
        }
        // The take-up read the day's records and rows into memory (tens of
        // megabytes with 30,000 records) and has let them go, here, in the
        // process's few arenas shared by every thread (main.cpp): given back
        // to the system now. A trim before the records were freed gave back
        // nothing of them, and their pages stayed until the pool's threads
        // ended, half a minute later. This thread's cache of small blocks
        // goes first, so that no page is kept for a block it holds.
        brass::ThreadCaches::giveBackOwn();
        trimHeap();
        // Said once the memory is given back: the start's take-up has ended.
        qInfo().noquote() << QStringLiteral("The check cache took up %1 of the documents store's %2 records beside "
                                            "the requests (listed in %3 ms, taken up in %4 ms, compared back in "
                                            "%5 ms)")
                                     .arg(qMax(0, restored))
                                     .arg(records)
                                     .arg(listedMs)
                                     .arg(restoredMs - listedMs)
                                     .arg(comparedMs - restoredMs);
    });
}

bool recordMadeRequest(const MadeRequest &made)
{
    // While earlier records wait, this one waits behind them.
    if (saveHeldBackDocuments(false)) {
        DocumentsDataManager store(true);
        if (store.noteRequest(made))
            return true;
    }
    QMutexLocker lock(&heldBackMutex);
    heldRequests.append(made);
    qCritical().noquote() << QStringLiteral("Documents store: the record of request %1 %2 %3 (document %4 of register "
                                            "%5) is held back until the documents database can write (%6 held back)")
                                 .arg(made.cabinetId, made.clientId, made.sessionId)
                                 .arg(made.docNumber)
                                 .arg(made.registerKey)
                                 .arg(heldRequests.size());
    keepHeldRequests();
    return false;
}

bool saveHeldBackDocuments(bool examine)
{
    // A store that could not be used is examined again when its time comes.
    bool due = false;
    if (!DocumentsDbInitializer::unusableFile(due).isEmpty()) {
        static std::atomic<bool> retrying{false};
        if (!examine || !due || retrying.exchange(true))
            return false;
        const bool opened = initDocumentsDb();
        retrying = false;
        if (!opened)
            return false;
    }
    QMutexLocker lock(&heldBackMutex);
    if (heldBack.isEmpty() && heldRequests.isEmpty())
        return true;
    DocumentsDataManager store(true);
    while (!heldBack.isEmpty()) {
        const HeldBack &doc = heldBack.first();
        if (!store.saveDocument(doc.docNumber, doc.docType, doc.fiscalCode, doc.creationDt, doc.regData, doc.document))
            return false;
        qWarning().noquote() << QStringLiteral("Documents store: held-back document %1 of storage %2 stored")
                                    .arg(doc.docNumber)
                                    .arg(doc.regData.fsNumber().trimmed());
        heldBack.removeFirst();
    }
    const int records = heldRequests.size();
    while (!heldRequests.isEmpty()) {
        if (!store.noteRequest(heldRequests.first())) {
            keepHeldRequests();
            return false;
        }
        heldRequests.removeFirst();
    }
    if (records > 0) {
        qWarning().noquote() << QStringLiteral("Documents store: %1 held-back request records stored").arg(records);
        keepHeldRequests();
    }
    return true;
}

int heldBackDocuments()
{
    QMutexLocker lock(&heldBackMutex);
    return heldBack.size();
}

void startHeldBackRetries(QObject *owner)
{
    auto *timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, [] {
        static std::atomic<bool> running{false};
        bool due = false;
        if ((heldBackDocuments() == 0 && heldBackRequests() == 0
             && DocumentsDbInitializer::unusableFile(due).isEmpty())
            || running.exchange(true))
            return;
        // Off the caller's thread: an examination of the store can take long.
        QtConcurrent::run([] {
            saveHeldBackDocuments();
            running = false;
        });
    });
    timer->start(DocumentsDbInitializer::kRetrySeconds * 1000);
}

void takeUpHeldRequests()
{
    loadHeldRequests();
}

int heldBackRequests()
{
    QMutexLocker lock(&heldBackMutex);
    return heldRequests.size();
}
