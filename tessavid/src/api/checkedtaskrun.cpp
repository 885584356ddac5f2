#include "api/checkedtaskrun.h"

#include "api/requestledger.h"
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "processing/documentnote.h"
#include "processing/processingqueue.h"
#include "sys/fileproblem.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// A claim outlives the wait for its answer by this much at most, so that a
// handler that is gone never keeps its retries waiting for good.
constexpr int kClaimMarginMs = 30000;

void refuse(int &code, QByteArray &statusText, int newCode, const QByteArray &text)
{
    code = newCode;
    statusText = text;
}

// The reason of a 500 for a check cache that could not be read or written:
// what keeps its file from being written, when the system shows it (said in
// the log once per change).
QByteArray cacheFailedText()
{
    const QString kind = brass::reportFileProblem(TessavidConfig().httpCacheFile());
    return kind.isEmpty() ? QByteArrayLiteral("Internal server error")
                          : QByteArrayLiteral("Internal server error: ") + kind.toUtf8();
}

// The answer as the cache gives it back: the first answer and every replay
// of it are the same map, so the front ends write the same bytes.
QVariantMap storedForm(const QVariantMap &answer)
{
    return QJsonDocument::fromJson(HttpCachePrivate::compactJson(answer)).object().toVariantMap();
}

bool storageBusy(const FiscTask &task)
{
    return ProcessingQueue().testFrFlags(ProcessingQueue::FR_FLAG_BUSY, makeFrKey(task.model(), task.serial()));
}

// The answer of a result the register gave: what the ledger kept of it.
QVariantMap settle(const RequestLedger::Identity &id, const FiscTaskResult &result, int &code,
                   QByteArray &statusText)
{
    if (CheckedTaskRun::filesRefused(result, code, statusText))
        return QVariantMap();
    if (!result.outcomeUnknown().isEmpty()) {
        refuse(code, statusText, 500, CheckedTaskRun::outcomeUnknownText(false, result.outcomeUnknown()));
        return CheckedTaskRun::outcomeUnknownAnswer(false, id.sessionId, result.outcomeUnknown());
    }
    const CachedCheck kept = HttpCache().lookup(false, id.cabinetId, id.clientId, id.sessionId);
    if (kept.state == CachedCheck::Answered) {
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return kept.answer;
    }
    if (kept.state == CachedCheck::Pending && result.result() != 0 && RequestLedger::mayPass(result.result())) {
        // A refusal that passes, but the row stays: the request was taken
        // up again and the register could not yet tell whether its document
        // was made earlier. Until it can, a retry hears "busy, retry", never
        // "nothing made".
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ": refused with"
                             << result.result() << "before the register could tell its earlier outcome";
        refuse(code, statusText, 503, CheckedTaskRun::undecidedText());
        return QVariantMap();
    }
    if (kept.state != CachedCheck::Failed && result.result() != 0 && RequestLedger::mayPass(result.result())) {
        // A refusal that a retry may pass: told, not kept.
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return storedForm(result.toMap());
    }
    // The answer did not reach the cache: the row stays for the retry,
    // which the register answers from its note and archive.
    qWarning().noquote() << "The answer of" << id.cabinetId << id.clientId << id.sessionId
                         << "could not be kept; the retry resolves it";
    if (result.result() == 0) {
        // The document is made: the client gets it now, with its number,
        // rather than an error that hides it.
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return storedForm(result.toMap());
    }
    refuse(code, statusText, 500, QByteArrayLiteral("Internal server error"));
    return QVariantMap();
}

// Waits on the calling thread, without polling, for the result of a sent
// task; a task that outlasts the limit stays queued, and its answer goes
// into the request's row when it comes.
QVariantMap waitAnswer(const RequestLedger::Identity &id, const QString &taskId, const CheckedTaskRun::Wait &wait,
                       int limitMs, int &code, QByteArray &statusText)
{
    FiscTaskResult result;
    if (!wait(taskId, limitMs, result)) {
        refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
        return QVariantMap();
    }
    if (!id.complete()) {
        if (CheckedTaskRun::filesRefused(result, code, statusText))
            return QVariantMap();
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return storedForm(result.toMap());
    }
    return settle(id, result, code, statusText);
}

struct ClaimHold
{
    const RequestLedger::Identity &id;
    const RequestLedger::Claim owner;
    ~ClaimHold() { RequestLedger::release(id, owner); }
};

QString registerOf(const FiscTask &task)
{
    return makeFrKey(task.model(), task.serial());
}

// The task sent to the register a row was stored for (a request whose
// register was chosen for it goes where its first run went).
FiscTask toRegister(const FiscTask &task, const QString &key)
{
    const int separator = key.indexOf(QStringLiteral("##"));
    if (separator < 0 || key == registerOf(task))
        return task;
    FiscTask moved = task;
    moved.setModel(key.left(separator));
    moved.setSerial(key.mid(separator + 2));
    moved.setRegNumber(QString());
    return moved;
}

// Whether the register's note remembers a request under the task's ids
// with another meaning than `request` (an entry of an older file, which
// keeps none, proves nothing).
bool reusedId(const FiscTask &task, const QVariantMap &request)
{
    const QString key = registerOf(task);
    const QString noteId = DocumentNote::requestIdentity(task, key);
    if (noteId.isEmpty())
        return false;
    const DocumentNote note = DocumentNote::load(key);
    QString digest;
    if (!note.isNull() && note.taskId == noteId)
        digest = note.origin.digest;
    else if (const auto past = note.pastOf(noteId))
        digest = past->digest;
    return !digest.isEmpty() && digest != HttpCachePrivate::canonicalDigest(request);
}

bool rowNamesDocuments(const RequestProgress &progress)
{
    return (progress.state == RequestState::Made && progress.docNumber > 0) || progress.lastDoc >= 0;
}

// What to check of a request whose row is stored without answer, as the row
// tells it.
QString progressCheck(const QString &key, const RequestProgress &progress)
{
    if (progress.state == RequestState::Made && progress.docNumber > 0)
        return QStringLiteral("check document %2 of register %1").arg(key).arg(progress.docNumber);
    if (progress.lastDoc >= 0)
        return QStringLiteral("check the documents of register %1 from number %2").arg(key).arg(progress.lastDoc + 1);
    return QStringLiteral("check the documents of register %1").arg(key);
}

// Whether the note the register keeps on disk (readable while its board is
// away) names a run of the request that may have made its document; `check`
// names what to look at. A run the register recorded as having made nothing,
// or only the shift opening or closing on the request's way (its own
// document not begun), does not count.
bool earlierRunNoted(const FiscTask &task, const QString &key, QString &check)
{
    const auto onTheWay = [](quint8 kind) { return kind == 0x11 || kind == 0x13; };
    const QString requestId = DocumentNote::requestIdentity(task, key);
    if (requestId.isEmpty())
        return false;
    const DocumentNote note = DocumentNote::load(key);
    quint32 docNumber = 0;
    quint32 lastDoc = 0;
    if (!note.isNull() && note.taskId == requestId) {
        if (onTheWay(note.kind) || note.notMade)
            return false;
        docNumber = note.docNumber;
        lastDoc = note.lastDoc;
    } else if (const auto past = note.pastOf(requestId)) {
        if ((past->known && !past->docNumber) || onTheWay(past->kind))
            return false;
        docNumber = past->known ? past->docNumber : 0;
        lastDoc = past->lastDoc;
    } else {
        return false;
    }
    check = docNumber ? QStringLiteral("check document %2 of register %1").arg(key).arg(docNumber)
                      : QStringLiteral("check the documents of register %1 from number %2").arg(key).arg(lastDoc + 1);
    return true;
}

// Whether a row without answer (`row`, looked up without register) is of a
// request of which no document was made on its register, as that register's
// note and journal prove (RequestLedger::resume).
bool provenUnmade(const FiscTask &task, const CachedCheck &row)
{
    if (row.state != CachedCheck::Pending || row.progress.registerKey.isEmpty())
        return false;
    QString what;
    bool unmade = false;
    return RequestLedger::resume(toRegister(task, row.progress.registerKey), row, what, &unmade) && unmade;
}

// A request without row, sent as new: another register's note or journal
// may know it (its row lost with the check cache), and one whose document
// may have been made there is never made here. A request whose register was
// chosen for it goes there (`sending`), and is answered as that register's
// own; one that names this register is refused 409, as is one under the
// same ids with another meaning that the register remembers. False when
// refused (`code` says how).
bool takenAsNew(FiscTask &sending, const QVariantMap &request, const CheckedTaskRun::Options &options,
                const RequestLedger::Identity &id, int &code, QByteArray &statusText)
{
    QString where;
    const QString elsewhere = DocumentNote::runElsewhere(sending, registerOf(sending), where);
    if (!elsewhere.isEmpty()) {
        if (options.registerNamed) {
            qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << "for register"
                                 << registerOf(sending) << "was begun on register" << elsewhere << ";" << where;
            refuse(code, statusText, 409, QByteArrayLiteral("Conflict"));
            return false;
        }
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << "goes to register"
                             << elsewhere << ", which began it;" << where;
        sending = toRegister(sending, elsewhere);
    }
    // The register's note remembers the requests of the last day beyond the
    // cache's rows: one under the same ids with another meaning is another
    // sale, never answered with this one's document.
    if (reusedId(sending, request)) {
        qWarning().noquote() << "Another request under the session" << id.cabinetId << id.clientId << id.sessionId
                             << "that register" << registerOf(sending) << "remembers";
        refuse(code, statusText, 409, QByteArrayLiteral("Conflict"));
        return false;
    }
    return true;
}

} // namespace

QByteArray CheckedTaskRun::busyText()
{
    return QStringLiteral("ФН занят. Идет отправка документов в ОФД").toUtf8();
}

QByteArray CheckedTaskRun::undecidedText()
{
    return QByteArrayLiteral("The register cannot tell yet whether the earlier request with this session id made "
                             "its document: retry it with the same session id");
}

QByteArray CheckedTaskRun::outcomeUnknownText(bool earlier, const QString &check)
{
    const QByteArray head = earlier ? QByteArrayLiteral("Outcome of the earlier request with this session id is unknown")
                                    : QByteArrayLiteral("Outcome of the request is unknown");
    return head + ": " + (check.isEmpty() ? QByteArrayLiteral("check the register's documents") : check.toUtf8());
}

QVariantMap CheckedTaskRun::outcomeUnknownAnswer(bool earlier, const QString &sessionId, const QString &check)
{
    // The forms of `check` the register and the ledger write.
    static const QRegularExpression one(QStringLiteral("^check document (\\d+) of register (\\S+)$"));
    static const QRegularExpression range(
            QStringLiteral("^check the documents of register (\\S+)(?: (from|up to) number (\\d+))?$"));
    QVariantMap what;
    QString key;
    QRegularExpressionMatch match = one.match(check);
    if (match.hasMatch()) {
        key = match.captured(2);
        what.insert(QStringLiteral("docNumber"), match.captured(1).toUInt());
    } else if ((match = range.match(check)).hasMatch()) {
        key = match.captured(1);
        if (match.capturedLength(3) > 0)
            what.insert(match.captured(2) == QLatin1String("from") ? QStringLiteral("fromNumber")
                                                                   : QStringLiteral("upToNumber"),
                        match.captured(3).toUInt());
    }
    if (!key.isEmpty()) {
        what.insert(QStringLiteral("register"), key);
        const QStringList parts = key.split(QStringLiteral("##"));
        if (parts.size() == 2) {
            what.insert(QStringLiteral("frmodel"), parts.at(0));
            what.insert(QStringLiteral("frserial"), parts.at(1));
        }
    }
    QVariantMap answer{{QStringLiteral("sessionId"), sessionId},
                       {QStringLiteral("message"),
                        QVariantMap{{QStringLiteral("resultDescription"),
                                     QString::fromUtf8(outcomeUnknownText(earlier, check))}}}};
    if (!what.isEmpty())
        answer.insert(QStringLiteral("check"), what);
    return answer;
}

bool CheckedTaskRun::filesRefused(const FiscTaskResult &result, int &code, QByteArray &statusText)
{
    if (result.filesFault().isEmpty())
        return false;
    refuse(code, statusText, 500, QByteArrayLiteral("Internal server error: ") + result.filesFault().toUtf8());
    return true;
}

QVariantMap CheckedTaskRun::run(const FiscTask &task, const QVariantMap &request, const Options &options,
                                const Post &post, const Wait &wait, int &code, QByteArray &statusText)
{
    const RequestLedger::Identity id = RequestLedger::Identity::of(task);
    if (!id.complete()) {
        // Without a full identity a request cannot be told from another one.
        if (options.checkBusy && storageBusy(task)) {
            refuse(code, statusText, 500, busyText());
            return QVariantMap();
        }
        if (!post(task, code, statusText))
            return QVariantMap();
        return waitAnswer(id, task.taskId(), wait, options.limitMs, code, statusText);
    }

    // The identity is claimed before the cache is read, so that of two twins
    // exactly one goes on and the other waits for its answer.
    const RequestLedger::Claim owner = RequestLedger::claim(id, options.limitMs, options.limitMs + kClaimMarginMs);
    if (!owner) {
        refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
        return QVariantMap();
    }
    const ClaimHold hold{id, owner};

    // Asked before the cache is read: a task that ends writes its row before
    // its record goes, so when none is running now the row read below is
    // what the last one left.
    const QString running = RequestLedger::inFlight(id);
    FiscTask sending = task;
    bool resumed = false;
    RequestProgress resumedProgress;
    {
        HttpCache cache;
        const CachedCheck check =
            cache.lookup(options.cache2ass, id.cabinetId, id.clientId, id.sessionId, request,
                         options.registerNamed ? registerOf(task) : QString());
        switch (check.state) {
        case CachedCheck::Answered:
            code = 200;
            statusText = QByteArrayLiteral("OK");
            return check.answer;
        case CachedCheck::Conflict:
            // A row stored for another register, which proves that nothing
            // of the request was made there, is taken as new here.
            if (running.isEmpty() && options.registerNamed
                && provenUnmade(task,
                                cache.lookup(options.cache2ass, id.cabinetId, id.clientId, id.sessionId, request))) {
                if (!cache.releaseCheckData(id.cabinetId, id.clientId, id.sessionId)) {
                    refuse(code, statusText, 500, cacheFailedText());
                    return QVariantMap();
                }
                if (!takenAsNew(sending, request, options, id, code, statusText))
                    return QVariantMap();
                break;
            }
            qWarning().noquote() << "Another request under the stored session" << id.cabinetId << id.clientId
                                 << id.sessionId << "(stored for register" << check.progress.registerKey << ")";
            refuse(code, statusText, 409, QByteArrayLiteral("Conflict"));
            return QVariantMap();
        case CachedCheck::Pending: {
            // A task of this process still carries the request out (queued
            // or running; its first handler gave up waiting): its answer is
            // waited for.
            if (!running.isEmpty())
                return waitAnswer(id, running, wait, options.limitMs, code, statusText);
            // The task that took it ended before its answer was kept.
            sending = toRegister(task, check.progress.registerKey);
            QString what;
            bool unmade = false;
            if (!RequestLedger::resume(sending, check, what, &unmade)) {
                qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                                     << ";" << what << "by hand";
                refuse(code, statusText, 500, outcomeUnknownText(true, what));
                return outcomeUnknownAnswer(true, id.sessionId, what);
            }
            if (unmade) {
                // Its task waited in a queue that was lost, or its road
                // ended without a document: nothing of it was made, and it
                // is a new request wherever it goes now.
                qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId
                                     << id.sessionId << "made nothing on register" << registerOf(sending)
                                     << "; taken as new";
                if (!cache.releaseCheckData(id.cabinetId, id.clientId, id.sessionId)) {
                    refuse(code, statusText, 500, cacheFailedText());
                    return QVariantMap();
                }
                sending = task;
                if (!takenAsNew(sending, request, options, id, code, statusText))
                    return QVariantMap();
                break;
            }
            qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                                 << "carried on by the register";
            resumed = true;
            resumedProgress = check.progress;
            break;
        }
        case CachedCheck::Failed:
            refuse(code, statusText, 500, cacheFailedText());
            return QVariantMap();
        case CachedCheck::Missing:
            if (!takenAsNew(sending, request, options, id, code, statusText))
                return QVariantMap();
            break;
        }

        if (options.checkBusy && storageBusy(sending)) {
            refuse(code, statusText, 500, busyText());
            return QVariantMap();
        }
        if (!resumed && !RequestLedger::store(id, sending, request)) {
            qWarning().noquote() << "The request could not be stored" << id.cabinetId << id.clientId << id.sessionId;
            refuse(code, statusText, 500, cacheFailedText());
            return QVariantMap();
        }
    }

    RequestLedger::sent(id, sending.taskId(), resumed, HttpCachePrivate::canonicalDigest(request));
    if (!post(sending, code, statusText)) {
        qWarning().noquote() << code << statusText << id.cabinetId << id.clientId << id.sessionId;
        RequestLedger::withdraw(sending.taskId());
        // The register is not connected. When an earlier run of the request
        // may have made its document there (its row stays from before, or
        // the register's note names it), its outcome is unknown: the answer
        // says so and names the register, and the row stays, so that the
        // same id sent to another register is refused (409) rather than made
        // a second time. Otherwise nothing was carried out and a retry may run.
        const QString key = registerOf(sending);
        QString check;
        const bool noted = code == 404 && earlierRunNoted(sending, key, check);
        if (code == 404 && (resumed || noted)) {
            // The row's numbers where it has them (a row stored while the
            // register was away has none), else the note's.
            if (resumed && (!noted || rowNamesDocuments(resumedProgress)))
                check = progressCheck(key, resumedProgress);
            qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ": register" << key
                                 << "not connected, the outcome of an earlier run unknown;" << check;
            statusText += ". " + outcomeUnknownText(true, check);
            return outcomeUnknownAnswer(true, id.sessionId, check);
        }
        if (!resumed)
            HttpCache().releaseCheckData(id.cabinetId, id.clientId, id.sessionId);
        return QVariantMap();
    }
    return waitAnswer(id, sending.taskId(), wait, options.limitMs, code, statusText);
}

void CheckedTaskRun::installResultSink()
{
    RequestLedger::install();
}
