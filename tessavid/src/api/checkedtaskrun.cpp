#include "api/checkedtaskrun.h"

#include "crashpoint.h"

#include "httpcache/httpcache.h"
#include "httpcache/httpcacheclaims.h"
#include "processing/documentnote.h"
#include "processing/processingqueue.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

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

// Waits on the calling thread, without polling, for the result of a posted
// task; a task that outlasts the limit stays queued and runs later.
QVariantMap waitAnswer(const FiscTask &task, const CheckedTaskRun::Wait &wait, int limitMs, int &code,
                       QByteArray &statusText)
{
    FiscTaskResult result;
    if (!wait(task.taskId(), limitMs, result)) {
        refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
        return QVariantMap();
    }
    code = 200;
    statusText = QByteArrayLiteral("OK");
    return storedForm(result.toMap());
}

// A request whose answer never reached the cache may go to its register
// again when the register's document note is the request's own (the register
// then answers from the archive what the storage made) or was written before
// this process started (the request never began a document: a later one of
// the same run would have been noted after its answer was stored).
bool mayResume(const FiscTask &task)
{
    const QString key = makeFrKey(task.model(), task.serial());
    const DocumentNote note = DocumentNote::load(key);
    return note.isNull() || !note.writtenInThisRun() || note.taskId == DocumentNote::requestIdentity(task, key);
}

bool storageBusy(const FiscTask &task)
{
    return ProcessingQueue().testFrFlags(ProcessingQueue::FR_FLAG_BUSY, makeFrKey(task.model(), task.serial()));
}

} // namespace

QByteArray CheckedTaskRun::busyText()
{
    return QStringLiteral("ФН занят. Идет отправка документов в ОФД").toUtf8();
}

QByteArray CheckedTaskRun::outcomeUnknownText()
{
    return QByteArrayLiteral("Outcome of the earlier request with this session id is unknown: "
                             "check the register's documents");
}

QVariantMap CheckedTaskRun::run(const FiscTask &task, const QVariantMap &request, const Options &options,
                                const Post &post, const Wait &wait, int &code, QByteArray &statusText)
{
    const QString cabinetId = task.cabinetId();
    const QString clientId = task.clientId();
    const QString sessionId = task.sessionId();
    if (sessionId.isEmpty() || cabinetId.isEmpty() || clientId.isEmpty()) {
        // Without a full identity a request cannot be told from another one.
        if (options.checkBusy && storageBusy(task)) {
            refuse(code, statusText, 500, busyText());
            return QVariantMap();
        }
        if (!post(task, code, statusText))
            return QVariantMap();
        return waitAnswer(task, wait, options.limitMs, code, statusText);
    }

    const QByteArray incoming = HttpCachePrivate::compactJson(request);
    // The identity is claimed before the cache is read, so that of two twins
    // exactly one goes on and the other waits for its answer.
    const QDeadlineTimer twinDeadline(options.limitMs);
    for (;;) {
        if (HttpCacheClaims::claim(cabinetId, clientId, sessionId))
            break;
        if (!HttpCacheClaims::waitReleased(cabinetId, clientId, sessionId,
                                           int(qMax<qint64>(0, twinDeadline.remainingTime())))) {
            refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
            return QVariantMap();
        }
    }

    const auto giveUp = [&](int newCode, const QByteArray &text) {
        HttpCacheClaims::release(cabinetId, clientId, sessionId);
        refuse(code, statusText, newCode, text);
        return QVariantMap();
    };

    bool resumed = false;
    {
        HttpCache cache;
        const CachedCheck check = cache.lookup(options.cache2ass, cabinetId, clientId, sessionId, incoming);
        switch (check.state) {
        case CachedCheck::Answered:
            HttpCacheClaims::release(cabinetId, clientId, sessionId);
            code = 200;
            statusText = QByteArrayLiteral("OK");
            return check.answer;
        case CachedCheck::Conflict:
            qWarning().noquote() << "Another request under the stored session" << cabinetId << clientId << sessionId;
            return giveUp(409, QByteArrayLiteral("Conflict"));
        case CachedCheck::Pending:
            // The claim is ours, so no request of this process carries the
            // earlier one out: the process that took it ended before its
            // answer reached the cache. The register's document note tells
            // how far it got, unless another document was begun since.
            if (!mayResume(task)) {
                qWarning().noquote() << "Earlier request without answer" << cabinetId << clientId << sessionId
                                     << "; register" << makeFrKey(task.model(), task.serial())
                                     << "began another document since: check its documents by hand";
                return giveUp(500, outcomeUnknownText());
            }
            qWarning().noquote() << "Earlier request without answer" << cabinetId << clientId << sessionId
                                 << "carried on by the register";
            resumed = true;
            break;
        case CachedCheck::Failed:
            return giveUp(500, QByteArrayLiteral("Internal server error"));
        case CachedCheck::Missing:
            break;
        }

        if (options.checkBusy && storageBusy(task))
            return giveUp(500, busyText());

        if (!resumed && !cache.storeIncomingCheckData(cabinetId, clientId, sessionId, request)) {
            qWarning().noquote() << "The request could not be stored" << cabinetId << clientId << sessionId;
            return giveUp(500, QByteArrayLiteral("Internal server error"));
        }
    }

    // From here the claim ends when the register's answer reaches the cache.
    if (!post(task, code, statusText)) {
        qWarning().noquote() << code << statusText << cabinetId << clientId << sessionId;
        // Nothing was carried out: a retry may run. The row of a request an
        // earlier process may have carried out stays.
        if (!resumed)
            HttpCache().removeCheckData(cabinetId, clientId, sessionId);
        HttpCacheClaims::release(cabinetId, clientId, sessionId);
        return QVariantMap();
    }
    return waitAnswer(task, wait, options.limitMs, code, statusText);
}

void CheckedTaskRun::installResultSink()
{
    ProcessingQueue::setResultSink([](const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                      const QVariantMap &answer) {
        // Only a request of this process that claimed its identity has a row
        // waiting for the answer; the tasks of status and report requests
        // (and receipts without session id) never touch the cache.
        if (sessionId.isEmpty() || !HttpCacheClaims::isClaimed(cabinetId, clientId, sessionId))
            return;
        // A success comes as the result's data alone; it is stored as the
        // answer the first request got (with "result": 0), so that a replay
        // gives the client the same bytes.
        QVariantMap stored = answer;
        if (!stored.contains(QStringLiteral("result")))
            stored.insert(QStringLiteral("result"), 0);
        CRASH_POINT("answer-before-cache");
        HttpCache().storeOutgoingCheckData(cabinetId, clientId, sessionId, stored);
    });
}
