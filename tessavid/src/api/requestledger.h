#pragma once

#include "api/checkedtaskrun.h"
#include "httpcache/httpcacheprivate.h"
#include "processing/fisctask.h"
#include "processing/processingqueue.h"

#include <QString>

#include <functional>

class HttpCache;

// The life of a receipt or fiscalisation request with a full identity
// (cabinet, client and session ids), in one place. Its states, in order:
//
//   Claimed   a handler thread carries it (a twin that comes meanwhile waits
//             for the claim to end); in memory only
//   Sent      its row is stored in the check cache, with its register and the
//             storage's last document number known then, and its task goes
//             to the register
//   Begun     the register began its document; the row notes the storage's
//             last document number before it (a shift opening a receipt
//             makes on its way is not the request's document: once made, the
//             row stays Sent with the opening's number as the last before
//             the request's own)
//   Made      the storage made the document; the row notes number and sign
//   Answered  the answer every retry gets is stored
//   Released  the row is gone: nothing was made, and a retry runs again
//
// The API asks once per request, through the request's RequestGuard (below):
// the claim, then the stored row, then what the registers' notes remember;
// the register reports Begun and Made through the processing queue's
// progress sink and its result through the result sink; a retry of a row an
// earlier process left without answer goes by the row's stored state and
// the register's document note (resume()).
//
// Only final answers are kept: a document made, or the request refused for
// what the same request would fail on again (its cause the request itself).
// A refusal that a retry may pass (its cause the register's state or the
// machine: the board away, the clock, the storage busy or at its end, the
// operator, the drawer) releases the row, so that the retry runs again; a
// result whose document command went out with an outcome that could not be
// read keeps the row without answer.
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
    // good. 0 when the twin still holds it after the wait. `running` (when
    // given) becomes, with the claim taken, the task of the identity whose
    // result has not come yet (as inFlight() tells it).
    static Claim claim(const Identity& id, int waitMs, int holdMs, QString* running = nullptr);
    // Ends the claim when it is still `owner`'s: a claim that expired and
    // was taken by another request stays that request's.
    static void release(const Identity& id, Claim owner);
    static bool isClaimed(const Identity& id);

    // Stores the request's row in the Sent state: the register it goes to
    // (the key of `onRegister`, the request's identity there) and the
    // storage's last document number as far as it is known now (the number
    // a later retry compares with), with `cache`, the request's own. `digest`
    // is the request's meaning (HttpCachePrivate::canonicalDigest), worked out
    // from `request` when empty. False when it cannot be stored.
    static bool store(HttpCache& cache, const Identity& id, const RequestIdentity& onRegister,
                      const QVariantMap& request, const QString& digest = QString());
    // Whether a row left without answer by a task that is no more (`stored`,
    // as the lookup found it) may go to its register again: only when the
    // judge (asked as for a retry) finds that the register can tell its
    // outcome, or proof that no document was made for it. `check` names
    // what to look at otherwise.
    // `unmade` (when given) tells that the register proves no document of
    // the request was made there (RunVerdict::unmade): its row is of a
    // request to take as new, wherever it is sent.
    static bool resume(const FiscTask& task, const CachedCheck& stored, QString& check, bool* unmade = nullptr);
    // The one judge of whether a request may run again, asked by its
    // register before the document is begun (with its last note and, when
    // it decides, the storage's last document number), by the register
    // about a cut-off document that was not asked for again, and by
    // resume() before a retry goes to the register. A request taken up
    // again (resume()) is judged with its row.
    static ProcessingQueue::RunVerdict judge(const ProcessingQueue::RunFacts& facts);
    // The same with the request's row given (null: a request without one).
    // Its cases, in order:
    //  - on a retry of a row that was sent and not begun: Run (unmade)
    //    when the register's note and journal vouch for every request begun
    //    on the row's module since the storage stood at the row's number and
    //    name none of this request (its document would have been noted
    //    there, at or past that number): neither the storage (it may be
    //    away) nor the module in the board now is asked
    //  - the register's note is the request's own document of this kind,
    //    a shift closing or an opening or storage closing without id cut off
    //    before its road ended, or a cut-off document asked about: Made when
    //    the storage went past the number noted before it, NoStorage when a
    //    request's own note is there and the storage does not answer, else Run
    //    (ProcessingQueue::judgeByNote); on a retry the register decides that
    //  - the note is the request's own of another kind (the shift opening a
    //    receipt began with), or on a retry of any kind: Run; on a retry,
    //    unmade when the note was settled as not made or is of a document
    //    on the request's way (its own was never begun)
    //  - no row: what the register recorded of the request's replaced note
    //    (as below), else Run
    //  - the row names the document made for the request: Made (on a retry:
    //    Run, the register answers it) when it names it on this register,
    //    else Unknown with that document to check; the verdict carries the
    //    row's storage module and fiscal sign, and the register answers
    //    from its archive only when they are the archive's
    //  - the register replaced the request's note and recorded what became
    //    of its document: Made with it when it was made and is of the kind
    //    asked for; Unknown when the storage could not tell; else Run (also
    //    for a shift opening made on the request's way: its own document was
    //    not begun)
    //  - asked by the register: Run (the server sent the retry on proof)
    //  - on a retry: Run when the storage's last document number still
    //    equals the row's, or when the row was sent but not begun, the
    //    note is another request's begun at or before the row's number and
    //    the storage made nothing past that note's document (a document
    //    this request began would have come later), the note of the row's
    //    module and the one in the register now (the numbers of another
    //    say nothing of this one's); else Unknown, with the
    //    documents to check from the row's number on (or up to the last
    //    known number for a row of an older file). Clock times prove
    //    nothing: a clock may be set back.
    static ProcessingQueue::RunVerdict judgeWithRow(const ProcessingQueue::RunFacts& facts, const CachedCheck* row);
    // The request's state as stored (Released when it has no row and no claim).
    static RequestState state(const Identity& id);

    // The request's task went to its register: its result, whenever it comes
    // (also after the handler gave up waiting), goes into the request's row.
    // The record of it lives as long as the task, queued or running, with
    // no time limit: a retry meanwhile waits for that task and never sends
    // another. The row of a request an earlier task may have carried out
    // (`resumed`) is never released: only its register can tell.
    // `digest` is the request's meaning (HttpCachePrivate::canonicalDigest),
    // which the register's note and the request's record keep.
    static void sent(const Identity& id, const QString& taskId, bool resumed = false,
                     const QString& digest = QString());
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

    // What the register tells on the way: the row moves to Begun or Made
    // for the request's own document; a shift opening or closing made on
    // its way only moves the row's last document number on. Nothing for a
    // task that was not sent through the ledger.
    static void progress(const ProcessingQueue::DocumentProgress& report);

    // Whether a refusal is one that a retry of the same request may pass:
    // its cause is the register's state or the machine (the clock, the
    // board away, the operator, the storage busy or at its end, the drawer),
    // not the request itself. Such a refusal is told and never kept.
    static bool mayPass(TaskResult code);
    // The same for a result: a refusal (not 0) whose code may pass and that
    // its register did not mark as caused by the request.
    static bool mayPass(const FiscTaskResult& result);

    // Installs record(), progress() and dropped() as the processing queue's
    // result, progress and drop sinks, and judge() as its judge.
    static void install();

    // The clock of the claims' hold, in milliseconds of a monotonic clock;
    // null restores the system's (tests).
    using Clock = std::function<qint64()>;
    static void setClock(const Clock& clock);
};

// What a receipt or fiscalisation request with a full identity is, asked in
// one place for every route it comes by (its register named, chosen by
// taxpayer or by registration number, or sent on to the register that began
// it): from its claim, its row in the check cache, the ledger's record of a
// task carrying it out, and what every register's note and journal remember
// of it. The request's identity is worked out once, when the guard is made,
// and carried with its task from then on.
//
// The guard holds the request's claim from decide() to its end, so that of
// two twins exactly one goes on and the other waits for its answer.
class RequestGuard
{
public:
    struct Verdict
    {
        enum Kind {
            Timeout,  // a twin still holds the claim after the wait: 408
            Answered, // answered from the record: `answer`, 200
            Running,  // a task of this process carries it out: its answer is waited for (`taskId`)
            Unknown,  // an earlier run left no answer and the register cannot tell: 500, `check`
            Conflict, // another request under the same ids (a row of another register, a note
                      // remembering another meaning, begun on a register the request did not name): 409
            Failed,   // the check cache could not be read or changed: 500
            Resumed,  // an earlier run left no answer and the register can tell: it goes there again
            New       // nothing of it was made anywhere: runs as new (perhaps on the register that began it)
        };
        explicit Verdict(Kind k = New) : kind(k) {}
        Kind kind;
        QVariantMap answer;           // Answered
        QString taskId;               // Running
        QString check;                // Unknown: what to look at
        RequestProgress progress;     // Resumed: the row as the earlier run left it
        RequestIdentity identity;     // New, Resumed: the request's identity on the register it goes to
    };

    // The identity worked out once, on the register the task names, and
    // carried by `task` from now on.
    RequestGuard(FiscTask& task, const QVariantMap& request, const CheckedTaskRun::Options& options);
    ~RequestGuard();
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    const RequestLedger::Identity& identity() const { return m_id; }
    // Whether the request can be told from another one (cabinet, client and
    // session ids): only then is it guarded.
    bool guarded() const { return m_id.complete(); }

    // The verdict: the claim taken (waiting up to the options' limit for a
    // twin's), then the request's row read with `cache` and, for a request
    // without one (or whose row proves nothing of it made), every register's
    // note and journal asked. `sending` becomes the task to send: the
    // request's own, or one for the register an earlier run went to.
    Verdict decide(HttpCache& cache, FiscTask& sending);

    // A request whose register is not connected (`code` 404): whether an
    // earlier run of it may have made its document there, as its row
    // (`resumed`, with `progress`) or the register's note tells; `check`
    // names what to look at.
    bool earlierRunUnknown(const FiscTask& sending, bool resumed, const RequestProgress& progress, QString& check) const;

private:
    // A request without row, or one whose row proves that nothing of it was
    // made: New (on `sending`, moved to the register that began it when the
    // request did not name its register) or Conflict.
    Verdict asNew(FiscTask& sending) const;
    // The request's identity on the register `sending` goes to: the one
    // worked out when the guard was made, unless it goes elsewhere.
    RequestIdentity identityOf(const FiscTask& sending) const;

    const QVariantMap& m_request;
    const CheckedTaskRun::Options& m_options;
    const FiscTask& m_task;
    RequestLedger::Identity m_id;
    RequestIdentity m_identity;
    RequestLedger::Claim m_claim = 0;
};
