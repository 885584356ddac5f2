#pragma once

#include "httpcache/httpcacheprivate.h"
#include "processing/fisctask.h"
#include "processing/processingqueue.h"

#include <QString>

#include <functional>

// The life of a receipt or fiscalisation request with a full identity
// (cabinet, client and session ids), in one place. Its states, in order:
//
//   Claimed   a handler thread carries it (a twin that comes meanwhile waits
//             for the claim to end); in memory only
//   Sent      its row is stored in the check cache, with its register and the
//             storage's last document number known then, and its task goes
//             to the register
//   Begun     the register began its document; the row notes the storage's
//             last document number before it
//   Made      the storage made the document; the row notes number and sign
//   Answered  the answer every retry gets is stored
//   Released  the row is gone: nothing was made, and a retry runs again
//
// The API asks the ledger once per request (claim, then the stored row);
// the register reports Begun and Made through the processing queue's
// progress sink and its result through the result sink; a retry of a row an
// earlier process left without answer goes by the row's stored state and
// the register's document note (resume()).
//
// Only final answers are kept: a document made, or the request refused for
// what the same request would fail on again. A refusal that a retry may pass
// (the register absent or busy, a state that passes) releases the row, so
// that the retry runs again; a result whose document command went out with
// an outcome that could not be read keeps the row without answer.
class RequestLedger
{
public:
    struct Identity
    {
        QString cabinetId;
        QString clientId;
        QString sessionId;

        static Identity of(const FiscTask& task);
        bool complete() const { return !cabinetId.isEmpty() && !clientId.isEmpty() && !sessionId.isEmpty(); }
        QString key() const;
    };

    // A claim's owner: what claim() gave, which release() must name; 0 is
    // no claim.
    using Claim = quint64;
    // Claims the identity for the calling request, waiting up to `waitMs`
    // for a twin's claim to end. A claim ends by its owner's release() or,
    // at the latest, `holdMs` after it was taken (on the ledger's clock), so
    // that a request whose handler is gone never blocks its retries for
    // good. 0 when the twin still holds it after the wait.
    static Claim claim(const Identity& id, int waitMs, int holdMs);
    // Ends the claim when it is still `owner`'s: a claim that expired and
    // was taken by another request stays that request's.
    static void release(const Identity& id, Claim owner);
    static bool isClaimed(const Identity& id);

    // Stores the request's row in the Sent state: the register it goes to
    // and the storage's last document number as far as it is known now (the
    // number a later retry compares with). False when it cannot be stored.
    static bool store(const Identity& id, const FiscTask& task, const QVariantMap& request);
    // Whether a row left without answer by a task that is no more (`stored`,
    // as the lookup found it) may go to its register again: only on proof
    // that no document was made for it, or that the register can tell which
    // one was. The register's note proves it when it is the request's own
    // (the register answers what the storage made from its archive, or
    // makes it); a row noted as made names its document, which the register
    // answers from its archive (judge()); the storage's last document number
    // proves it when it still equals the one noted before the request's
    // document. A row sent but
    // not begun also runs again when the register's note is another
    // request's begun at or before the row's number and the storage made
    // nothing past that note's document: a document the request began would
    // have come later. Clock times prove nothing (a clock may be set back);
    // rows of an older file, which note no number, go by the request's own
    // note alone. `check` names what to look at otherwise.
    static bool resume(const FiscTask& task, const CachedCheck& stored, QString& check);
    // The one judge of whether a request may run again, asked by its
    // register before the document is begun, with the register's facts: its
    // last note and, when it decides, the storage's last document number.
    // Made when the register's note is the request's own and the storage
    // went past the number noted before it (also for a shift closing, or an
    // opening or storage closing without id, cut off before its road
    // ended), or when the request was taken up again (resume()) and its row
    // names the document made for it; NoStorage when only the storage or
    // the row can tell and neither answers; Run otherwise.
    static ProcessingQueue::RunVerdict judge(const ProcessingQueue::RunFacts& facts);
    // The request's state as stored (Released when it has no row and no claim).
    static RequestState state(const Identity& id);

    // The request's task went to its register: its result, whenever it comes
    // (also after the handler gave up waiting), goes into the request's row.
    // The record of it lives as long as the task, queued or running, with
    // no time limit: a retry meanwhile waits for that task and never sends
    // another. The row of a request an earlier task may have carried out
    // (`resumed`) is never released: only its register can tell.
    static void sent(const Identity& id, const QString& taskId, bool resumed = false);
    // The task of the identity whose result has not come yet; empty when
    // none. A task that ends writes its row first, so a lookup after an
    // empty answer here finds what the task left.
    static QString inFlight(const Identity& id);
    // The task will not run after all (it could not be posted).
    static void withdraw(const QString& taskId);
    // The task was dropped from its register's queue without running: its
    // record goes, and so does the row of a request it would have carried
    // out first (nothing was made for it).
    static void dropped(const FiscTask& task);

    // What the register's result makes of the request's row, on the
    // register thread before anyone can take the result: the answer stored,
    // the row released, or left without answer. Nothing for a task that was
    // not sent through the ledger.
    static void record(const FiscTaskResult& result);

    // What the register tells on the way: the row moves to Begun or Made.
    // Nothing for a task that was not sent through the ledger.
    static void progress(const ProcessingQueue::DocumentProgress& report);

    // Whether a refusal is one that a retry of the same request may pass.
    static bool mayPass(TaskResult code);

    // Installs record(), progress() and dropped() as the processing queue's
    // result, progress and drop sinks, and judge() as its judge.
    static void install();

    // The clock of the claims' hold, in milliseconds of a monotonic clock;
    // null restores the system's (tests).
    using Clock = std::function<qint64()>;
    static void setClock(const Clock& clock);
};
