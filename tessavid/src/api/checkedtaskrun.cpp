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

void refuse(int &code, QByteArray &statusText, int newCode, const QByteArray &text)
{
    code = newCode;
    statusText = text;
}

// Whether the register's storage is busy sending documents to the operator
// (more unsent than the bound) and a request is refused for that. A storage
// that makes no documents now anyway (not registered, closed, its time of
// use over) is not refused as busy: the register's own refusal names what
// stands in the way, which no sending of documents ends.
bool refusedAsBusy(const QString &key)
{
    ProcessingQueue queue;
    if (!queue.testFrFlags(ProcessingQueue::FR_FLAG_BUSY, key))
        return false;
    int load = 0;
    quint32 last = 0;
    bool away = false;
    bool notFiscal = false;
    return !queue.frLoad(key, load, last, &away, &notFiscal) || !notFiscal;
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

// Waits on the calling thread, without polling, for the result of a sent
// task; a task that outlasts the limit stays queued, and its answer goes
// into the request's row when it comes.
QVariantMap waitAnswer(const RequestLedger::Identity &id, const QString &taskId, const CheckedTaskRun::Wait &wait,
                       int limitMs, int &code, QByteArray &statusText, CheckedTaskRun::Passing *passing)
{
    // A refusal told and not kept: nothing of the request stays anywhere.
    const auto told = [passing](const FiscTaskResult &result) {
        if (passing && result.outcomeUnknown().isEmpty() && RequestLedger::mayPass(result)) {
            passing->code = result.result();
            passing->registerKey = makeFrKey(result.task().model(), result.task().serial());
        }
    };
    FiscTaskResult result;
    if (!wait(taskId, limitMs, result)) {
        refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
        return QVariantMap();
    }
    if (CheckedTaskRun::filesRefused(result, code, statusText))
        return QVariantMap();
    if (!id.complete()) {
        told(result);
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return storedForm(result.toMap());
    }
    // A guarded request's answer is what the ledger kept of the result.
    if (!result.outcomeUnknown().isEmpty()) {
        refuse(code, statusText, 500, CheckedTaskRun::outcomeUnknownText(false, result.outcomeUnknown()));
        return CheckedTaskRun::outcomeUnknownAnswer(false, id.sessionId, result.outcomeUnknown());
    }
    // The row as the run left it: the start's take-up, running beside, has
    // nothing for it (see lookupAfterRun), so the answer does not wait for it.
    const CachedCheck kept = HttpCache().lookupAfterRun(id.cabinetId, id.clientId, id.sessionId);
    if (kept.state == CachedCheck::Answered) {
        code = 200;
        statusText = QByteArrayLiteral("OK");
        return kept.answer;
    }
    if (kept.state == CachedCheck::Pending && RequestLedger::mayPass(result)) {
        // A refusal that passes, but the row stays: the request was taken
        // up again and the register could not yet tell whether its document
        // was made earlier. Until it can, a retry hears "busy, retry", never
        // "nothing made".
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ": refused with"
                             << result.result() << "before the register could tell its earlier outcome";
        refuse(code, statusText, 503, CheckedTaskRun::undecidedText());
        return QVariantMap();
    }
    if (kept.state != CachedCheck::Failed && RequestLedger::mayPass(result)) {
        // A refusal that a retry may pass: told, not kept.
        told(result);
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
                                const Post &post, const Wait &wait, int &code, QByteArray &statusText,
                                Passing *passing)
{
    if (passing)
        *passing = Passing();
    FiscTask carried = task;
    RequestGuard guard(carried, request, options);
    const RequestLedger::Identity &id = guard.identity();
    if (!guard.guarded()) {
        // Without a full identity a request cannot be told from another one.
        if (options.checkBusy && refusedAsBusy(makeFrKey(task.model(), task.serial()))) {
            refuse(code, statusText, 500, busyText());
            return QVariantMap();
        }
        if (!post(task, code, statusText))
            return QVariantMap();
        return waitAnswer(id, task.taskId(), wait, options.limitMs, code, statusText, passing);
    }

    FiscTask sending;
    bool resumed = false;
    RequestProgress resumedProgress;
    RequestIdentity sendingIdentity;
    QString digest;
    {
        HttpCache cache;
        const RequestGuard::Verdict verdict = guard.decide(cache, sending);
        switch (verdict.kind) {
        case RequestGuard::Verdict::Timeout:
            refuse(code, statusText, 408, QByteArrayLiteral("Request Timeout"));
            return QVariantMap();
        case RequestGuard::Verdict::Answered:
            code = 200;
            statusText = QByteArrayLiteral("OK");
            return verdict.answer;
        case RequestGuard::Verdict::Running:
            return waitAnswer(id, verdict.taskId, wait, options.limitMs, code, statusText, passing);
        case RequestGuard::Verdict::Unknown:
            refuse(code, statusText, 500, outcomeUnknownText(true, verdict.check));
            return outcomeUnknownAnswer(true, id.sessionId, verdict.check);
        case RequestGuard::Verdict::Conflict:
            refuse(code, statusText, 409, QByteArrayLiteral("Conflict"));
            return QVariantMap();
        case RequestGuard::Verdict::Failed:
            refuse(code, statusText, 500, cacheFailedText());
            return QVariantMap();
        case RequestGuard::Verdict::Resumed:
            resumed = true;
            resumedProgress = verdict.progress;
            break;
        case RequestGuard::Verdict::New:
            break;
        }
        sendingIdentity = verdict.identity;

        if (options.checkBusy && refusedAsBusy(sendingIdentity.key())) {
            refuse(code, statusText, 500, busyText());
            return QVariantMap();
        }
        // The request's meaning, worked out once for its row and its record.
        digest = HttpCachePrivate::canonicalDigest(request);
        if (!resumed && !RequestLedger::store(cache, id, sendingIdentity, request, digest)) {
            qWarning().noquote() << "The request could not be stored" << id.cabinetId << id.clientId << id.sessionId;
            refuse(code, statusText, 500, cacheFailedText());
            return QVariantMap();
        }
    }

    RequestLedger::sent(id, sending.taskId(), resumed, digest);
    if (!post(sending, code, statusText)) {
        qWarning().noquote() << code << statusText << id.cabinetId << id.clientId << id.sessionId;
        RequestLedger::withdraw(sending.taskId());
        // The register is not connected. When an earlier run of the request
        // may have made its document there (its row stays from before, or
        // the register's note names it), its outcome is unknown: the answer
        // says so and names the register, and the row stays, so that the
        // same id sent to another register is refused (409) rather than made
        // a second time. Otherwise nothing was carried out and a retry may run.
        QString check;
        if (code == 404 && guard.earlierRunUnknown(sending, resumed, resumedProgress, check)) {
            qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ": register"
                                 << sendingIdentity.key()
                                 << "not connected, the outcome of an earlier run unknown;" << check;
            statusText += ". " + outcomeUnknownText(true, check);
            return outcomeUnknownAnswer(true, id.sessionId, check);
        }
        if (!resumed)
            HttpCache().releaseCheckData(id.cabinetId, id.clientId, id.sessionId);
        return QVariantMap();
    }
    return waitAnswer(id, sending.taskId(), wait, options.limitMs, code, statusText, passing);
}

void CheckedTaskRun::installResultSink()
{
    RequestLedger::install();
}
