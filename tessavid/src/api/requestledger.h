#pragma once

#include "processing/fisctask.h"

#include <QString>

// The life of a receipt or fiscalisation request with a full identity
// (cabinet, client and session ids) in this process, in one place.
//
// A request is claimed by the handler thread that carries it (a twin that
// comes meanwhile waits for the claim to end); it is sent to the register
// as a task; the register's result is recorded in the check cache, where it
// becomes the answer every retry gets; the claim is then released. What an
// earlier process left behind is in the check cache (a row without an
// answer) and in the register's document note, which start-up recovery and
// a retry read.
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

    // Whether a refusal is one that a retry of the same request may pass.
    static bool mayPass(TaskResult code);

    // Installs record() as the processing queue's result sink.
    static void install();
};
