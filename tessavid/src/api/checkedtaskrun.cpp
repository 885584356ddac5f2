#include "api/checkedtaskrun.h"

#include "api/requestledger.h"
#include "httpcache/httpcache.h"
#include "processing/processingqueue.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A claim outlives the wait for its answer by this much at most, so that a
// handler that is gone never keeps its retries waiting for good.
constexpr int kClaimMarginMs = 30000;

void refuse(int &code, QByteArray &statusText, int newCode, const QByteArray &text)
{
    code = newCode;
    statusText = text;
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
    if (!result.outcomeUnknown().isEmpty()) {
        refuse(code, statusText, 500, CheckedTaskRun::outcomeUnknownText(false, result.outcomeUnknown()));
        return QVariantMap();
    }
    const CachedCheck kept = HttpCache().lookup(false, id.cabinetId, id.clientId, id.sessionId);
    if (kept.state == CachedCheck::Answered) {
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return kept.answer;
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
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return storedForm(result.toMap());
    }
    return settle(id, result, code, statusText);
}

struct ClaimHold
{
    const RequestLedger::Identity &id;
    ~ClaimHold() { RequestLedger::release(id); }
};

} // namespace

QByteArray CheckedTaskRun::busyText()
{
    return QStringLiteral("ФН занят. Идет отправка документов в ОФД").toUtf8();
}

QByteArray CheckedTaskRun::outcomeUnknownText(bool earlier, const QString &check)
{
    const QByteArray head = earlier ? QByteArrayLiteral("Outcome of the earlier request with this session id is unknown")
                                    : QByteArrayLiteral("Outcome of the request is unknown");
    return head + ": " + (check.isEmpty() ? QByteArrayLiteral("check the register's documents") : check.toUtf8());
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
    if (!RequestLedger::claim(id, options.limitMs, options.limitMs + kClaimMarginMs)) {
        refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
        return QVariantMap();
    }
    const ClaimHold hold{id};

    bool resumed = false;
    {
        HttpCache cache;
        const CachedCheck check =
            cache.lookup(options.cache2ass, id.cabinetId, id.clientId, id.sessionId, HttpCachePrivate::compactJson(request));
        switch (check.state) {
        case CachedCheck::Answered:
            code = 200;
            statusText = QByteArrayLiteral("OK");
            return check.answer;
        case CachedCheck::Conflict:
            qWarning().noquote() << "Another request under the stored session" << id.cabinetId << id.clientId
                                 << id.sessionId;
            refuse(code, statusText, 409, QByteArrayLiteral("Conflict"));
            return QVariantMap();
        case CachedCheck::Pending: {
            // A task of this process still carries the request out (its
            // first handler gave up waiting): its answer is waited for.
            const QString running = RequestLedger::inFlight(id);
            if (!running.isEmpty())
                return waitAnswer(id, running, wait, options.limitMs, code, statusText);
            // The process that took it ended before its answer was kept.
            QString what;
            if (!RequestLedger::resume(task, check, what)) {
                qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                                     << ";" << what << "by hand";
                refuse(code, statusText, 500, outcomeUnknownText(true, what));
                return QVariantMap();
            }
            qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                                 << "carried on by the register";
            resumed = true;
            break;
        }
        case CachedCheck::Failed:
            refuse(code, statusText, 500, QByteArrayLiteral("Internal server error"));
            return QVariantMap();
        case CachedCheck::Missing:
            break;
        }

        if (options.checkBusy && storageBusy(task)) {
            refuse(code, statusText, 500, busyText());
            return QVariantMap();
        }
        if (!resumed && !RequestLedger::store(id, task, request)) {
            qWarning().noquote() << "The request could not be stored" << id.cabinetId << id.clientId << id.sessionId;
            refuse(code, statusText, 500, QByteArrayLiteral("Internal server error"));
            return QVariantMap();
        }
    }

    RequestLedger::sent(id, task.taskId(), resumed);
    if (!post(task, code, statusText)) {
        qWarning().noquote() << code << statusText << id.cabinetId << id.clientId << id.sessionId;
        RequestLedger::withdraw(task.taskId());
        // Nothing was carried out: a retry may run. The row of a request an
        // earlier process may have carried out stays.
        if (!resumed)
            HttpCache().removeCheckData(id.cabinetId, id.clientId, id.sessionId);
        return QVariantMap();
    }
    return waitAnswer(id, task.taskId(), wait, options.limitMs, code, statusText);
}

void CheckedTaskRun::installResultSink()
{
    RequestLedger::install();
}
