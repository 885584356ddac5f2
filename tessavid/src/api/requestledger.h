#pragma once

#include "httpcache/httpcacheprivate.h"
#include "processing/fisctask.h"
#include "processing/processingqueue.h"

#include <QString>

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

    // Claims the identity for the calling request, waiting up to `waitMs`
    // for a twin's claim to end. A claim ends by release() or, at the
    // latest, `holdMs` after it was taken, so that a request whose handler
    // is gone never blocks its retries for good. False when the twin still
    // holds it after the wait.
    static bool claim(const Identity& id, int waitMs, int holdMs);
    static void release(const Identity& id);
    static bool isClaimed(const Identity& id);

    // Stores the request's row in the Sent state: the register it goes to
    // and the storage's last document number as far as it is known now (the
    // number a later retry compares with). False when it cannot be stored.
    static bool store(const Identity& id, const FiscTask& task, const QVariantMap& request);
    // Whether the row an earlier process left without answer (`stored`, as
    // the lookup found it) may go to its register again: only on proof that
    // no document was made for it, or that the register can tell which one
    // was. The register's note proves it when it is the request's own (the
    // register answers what the storage made from its archive, or makes
    // it); the storage's last document number proves it when it still
    // equals the one noted before the request's document. A note of another
    // request or none at all proves nothing. Rows of an older file, which
    // note no state, go by the note alone: the request's own, or one begun
    // before the row was stored. `check` names what to look at otherwise.
    static bool resume(const FiscTask& task, const CachedCheck& stored, QString& check);
    // The request's state as stored (Released when it has no row and no claim).
    static RequestState state(const Identity& id);

    // The request's task went to its register: its result, whenever it comes
    // (also after the handler gave up waiting), goes into the request's row.
    // The row of a request an earlier process may have carried out
    // (`resumed`) is never released: only its register can tell.
    static void sent(const Identity& id, const QString& taskId, bool resumed = false);
    // The task of the identity whose result has not come yet; empty when none.
    static QString inFlight(const Identity& id);
    // The task will not run after all (it could not be posted).
    static void withdraw(const QString& taskId);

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

    // Installs record() and progress() as the processing queue's result and
    // progress sinks.
    static void install();
};
