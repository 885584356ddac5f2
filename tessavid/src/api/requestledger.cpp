#include "api/requestledger.h"

#include "crashpoint.h"

#include "httpcache/httpcache.h"
#include "processing/documentnote.h"
#include "processing/processingqueue.h"

#include "fsstatus.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QWaitCondition>

namespace {

// Tasks sent and not answered are forgotten after this long (a register
// whose queue was dropped never answers them); their rows stay, and a retry
// then goes by the register's note like one after a restart.
constexpr qint64 kInFlightLifetimeMs = ProcessingQueue::RESULT_LIFETIME_MS;

struct InFlight
{
    RequestLedger::Identity id;
    QDeadlineTimer expires;
    bool resumed = false;
};

struct Ledger
{
    QMutex mutex;
    QWaitCondition released;
    QHash<QString, QDeadlineTimer> claims;   // identity key -> end of the claim
    QHash<QString, InFlight> tasks;          // task id -> its request
    QHash<QString, QString> taskOfRequest;   // identity key -> task id

    // Caller holds the mutex.
    bool claimedLocked(const QString& key) const
    {
        const auto it = claims.constFind(key);
        return it != claims.constEnd() && !it->hasExpired();
    }
    void forgetTaskLocked(const QString& taskId)
    {
        const auto it = tasks.find(taskId);
        if (it == tasks.end())
            return;
        const QString key = it->id.key();
        if (taskOfRequest.value(key) == taskId)
            taskOfRequest.remove(key);
        tasks.erase(it);
    }
    void sweepLocked()
    {
        QStringList old;
        for (auto it = tasks.cbegin(); it != tasks.cend(); ++it)
            if (it->expires.hasExpired())
                old << it.key();
        for (const QString& taskId : qAsConst(old))
            forgetTaskLocked(taskId);
    }
};

Ledger& ledger()
{
    static Ledger instance;
    return instance;
}

} // namespace

RequestLedger::Identity RequestLedger::Identity::of(const FiscTask& task)
{
    return Identity{task.cabinetId(), task.clientId(), task.sessionId()};
}

// The three ids joined with a separator that none of them can hold
// unnoticed: a NUL character, and each id's length.
QString RequestLedger::Identity::key() const
{
    QString joined;
    for (const QString& part : {cabinetId, clientId, sessionId})
        joined += QString::number(part.size()) + QLatin1Char('\0') + part;
    return joined;
}

bool RequestLedger::claim(const Identity& id, int waitMs, int holdMs)
{
    Ledger& l = ledger();
    const QString key = id.key();
    const QDeadlineTimer waitDeadline(qMax(0, waitMs));
    QMutexLocker lock(&l.mutex);
    while (l.claimedLocked(key)) {
        // Wake at the twin's end of claim at the latest.
        QDeadlineTimer until = l.claims.value(key);
        if (waitDeadline < until)
            until = waitDeadline;
        l.released.wait(&l.mutex, until);
        if (waitDeadline.hasExpired() && l.claimedLocked(key))
            return false;
    }
    l.claims.insert(key, QDeadlineTimer(qMax(0, holdMs)));
    return true;
}

void RequestLedger::release(const Identity& id)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    if (l.claims.remove(id.key()))
        l.released.wakeAll();
}

bool RequestLedger::isClaimed(const Identity& id)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    return l.claimedLocked(id.key());
}

bool RequestLedger::store(const Identity& id, const FiscTask& task, const QVariantMap& request)
{
    RequestProgress progress;
    progress.state = RequestState::Sent;
    progress.registerKey = makeFrKey(task.model(), task.serial());
    const pellan::FsStatus status = pellan::FsStatusW::status(progress.registerKey);
    if (status.isValid())
        progress.lastDoc = status.lastDocNumber();
    return HttpCache().storeIncomingCheckData(id.cabinetId, id.clientId, id.sessionId, request, progress);
}

bool RequestLedger::resume(const FiscTask& task, const CachedCheck& stored, QString& check)
{
    const RequestProgress& noted = stored.progress;
    const QString key = noted.registerKey.isEmpty() ? makeFrKey(task.model(), task.serial()) : noted.registerKey;
    const DocumentNote note = DocumentNote::load(key);
    if (!note.isNull() && note.taskId == DocumentNote::requestIdentity(task, key))
        return true;
    const pellan::FsStatus status = pellan::FsStatusW::status(key);
    const qint64 last = status.isValid() ? qint64(status.lastDocNumber()) : -1;
    if (noted.state == RequestState::Made) {
        check = QStringLiteral("check document %2 of register %1").arg(key).arg(noted.docNumber);
        return false;
    }
    // Nothing went past the number noted before the request's document.
    if (noted.lastDoc >= 0 && last == noted.lastDoc)
        return true;
    // A note begun before the row was stored shows that the request began
    // no document since (it would have replaced the note); a row noted as
    // begun did begin one.
    if (noted.state != RequestState::Begun && !note.isNull() && note.begunMs > 0 && stored.storedMs > 0
        && note.begunMs < stored.storedMs)
        return true;
    if (noted.lastDoc >= 0) {
        check = QStringLiteral("check the documents of register %1 from number %2").arg(key).arg(noted.lastDoc + 1);
        return false;
    }
    quint32 upTo = qMax(last, qint64(0));
    if (!note.isNull())
        upTo = qMax(upTo, qMax(note.lastDoc, note.docNumber));
    check = upTo ? QStringLiteral("check the documents of register %1 up to number %2").arg(key).arg(upTo)
                 : QStringLiteral("check the documents of register %1").arg(key);
    return false;
}

RequestState RequestLedger::state(const Identity& id)
{
    const CachedCheck stored = HttpCache(true).lookup(false, id.cabinetId, id.clientId, id.sessionId);
    switch (stored.state) {
    case CachedCheck::Answered:
        return RequestState::Answered;
    case CachedCheck::Missing:
        return isClaimed(id) ? RequestState::Claimed : RequestState::Released;
    default:
        return stored.progress.state;
    }
}

void RequestLedger::sent(const Identity& id, const QString& taskId, bool resumed)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    l.sweepLocked();
    l.tasks.insert(taskId, InFlight{id, QDeadlineTimer(kInFlightLifetimeMs), resumed});
    l.taskOfRequest.insert(id.key(), taskId);
}

QString RequestLedger::inFlight(const Identity& id)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    l.sweepLocked();
    return l.taskOfRequest.value(id.key());
}

void RequestLedger::withdraw(const QString& taskId)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    l.forgetTaskLocked(taskId);
}

void RequestLedger::progress(const ProcessingQueue::DocumentProgress& report)
{
    Identity id;
    {
        Ledger& l = ledger();
        QMutexLocker lock(&l.mutex);
        const auto it = l.tasks.constFind(report.taskId);
        if (report.taskId.isEmpty() || it == l.tasks.constEnd())
            return;
        id = it->id;
    }
    RequestProgress progress;
    progress.registerKey = report.key;
    progress.lastDoc = report.lastDoc;
    if (report.step == ProcessingQueue::DocumentProgress::Made) {
        progress.state = RequestState::Made;
        progress.docNumber = report.docNumber;
        progress.fiscalSign = report.fiscalSign;
    } else {
        progress.state = RequestState::Begun;
    }
    // The register's note stays the proof of what it began; a note the row
    // misses costs a retry only a less precise answer.
    if (!HttpCache().noteProgress(id.cabinetId, id.clientId, id.sessionId, progress))
        qWarning().noquote() << "The progress of" << id.cabinetId << id.clientId << id.sessionId
                             << "could not be noted";
}

bool RequestLedger::mayPass(TaskResult code)
{
    switch (code) {
    case 31:  // the host clock is wrong
    case 102: // the register is in another mode for now
    case 136: // the shift is over 24 hours: passes once it is closed
    case 155: // a receipt is still open
    case 186: // the storage status could not be read
    case 212: // the storage is in a state that refuses the command for now
    case 229: // the register's own files could not be written
    case 230: // not enough power
    case 233: // the storage cannot be reached
    case 237: // the storage holds too many unsent documents
        return true;
    default:
        return false;
    }
}

void RequestLedger::record(const FiscTaskResult& result)
{
    const QString taskId = result.task().taskId();
    Identity id;
    bool resumed = false;
    {
        Ledger& l = ledger();
        QMutexLocker lock(&l.mutex);
        const auto it = l.tasks.constFind(taskId);
        if (it == l.tasks.constEnd())
            return;
        id = it->id;
        resumed = it->resumed;
        l.forgetTaskLocked(taskId);
    }
    if (!result.outcomeUnknown().isEmpty()) {
        // The row stays without answer: a retry finds it and is told to check.
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ":"
                             << result.outcomeUnknown();
        return;
    }
    if (result.result() != 0 && mayPass(result.result())) {
        // Nothing was made for the request: a retry runs it again.
        if (!resumed && !HttpCache().removeCheckData(id.cabinetId, id.clientId, id.sessionId))
            qWarning().noquote() << "The refused request's row could not be released" << id.cabinetId << id.clientId
                                 << id.sessionId;
        return;
    }
    // A success comes as the result's data alone; it is stored as the
    // answer the first request gets (with "result": 0), so that a replay
    // gives the client the same bytes.
    QVariantMap stored = result.result() != 0 ? result.toMap() : result.data();
    if (!stored.contains(QStringLiteral("result")))
        stored.insert(QStringLiteral("result"), 0);
    CRASH_POINT("answer-before-cache");
    if (!HttpCache().storeOutgoingCheckData(id.cabinetId, id.clientId, id.sessionId, stored))
        qWarning().noquote() << "The answer could not be stored" << id.cabinetId << id.clientId << id.sessionId;
}

void RequestLedger::install()
{
    ProcessingQueue::setResultSink([](const FiscTaskResult& result) { record(result); });
    ProcessingQueue::setProgressSink([](const ProcessingQueue::DocumentProgress& report) { progress(report); });
}
