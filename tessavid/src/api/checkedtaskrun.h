#pragma once

#include "processing/fisctask.h"

#include <QByteArray>
#include <QVariantMap>

#include <functional>

// Carries a receipt or fiscalisation task to its register with the check
// cache guarding against a repeated request, once the request's login data
// are complete and its task is built; the request's life in this process is
// the request ledger's (RequestLedger).
//
// A request is known by its cabinet, client and session ids. The same request
// again gets the stored answer (the same bytes, no second task), also after a
// restart; another request under the same ids (another body, or another
// register named) is refused with 409, also when only the register's note
// still remembers the first (its row and record gone); a repeat while the first one's task
// is queued or running waits for its answer (no second task); a stored
// request without an answer that nobody in this process is carrying out goes
// to its register again only when the register's note proves that the
// register can tell its outcome, else its outcome is unknown (500, the
// client checks the named documents). A request whose register is not
// connected gets 404; when an earlier run of it may have made its document
// there (its row stays from before, or the register's note names it), the
// 404 says that its outcome is unknown and names the register and documents
// (with the answer map of outcomeUnknownAnswer), and its row stays, so that
// the same ids sent to another register are refused (409), never made a
// second time. A client is answered only with what the
// cache kept (or a refusal a retry may pass, which is not kept). A request
// without session id is carried out without the cache.
class CheckedTaskRun
{
public:
    struct Options
    {
        bool cache2ass = false; // rerun a stored failure
        int limitMs = 60000;    // wait for the register's answer (or the twin's)
        bool checkBusy = true;  // refuse while the storage is busy sending documents
        // The request named its register; else the register was chosen for
        // it (by taxpayer), and a retry goes to the register of the first.
        bool registerNamed = true;
    };
    // A refusal the request was told and that left nothing of it behind:
    // its cause the register's state or the machine (RequestLedger::mayPass),
    // its outcome known, nothing made and nothing kept (no row holds the
    // request, no earlier run of it is carried on), so that the same request
    // may run again, here or on another register.
    struct Passing
    {
        TaskResult code = 0; // 0: the answer is not such a refusal
        QString registerKey; // the register that refused
    };
    // Posts the task; false with code and status text when no register takes it.
    using Post = std::function<bool(const FiscTask &task, int &code, QByteArray &statusText)>;
    // Blocks until the task's result is stored (and takes it) or the limit passes.
    using Wait = std::function<bool(const QString &taskId, int limitMs, FiscTaskResult &result)>;

    // The answer map with code 200 "OK", or an empty map with the refusal;
    // an outcome nobody can tell is a 500 with its answer map
    // (outcomeUnknownAnswer). `passing` (when given) tells whether the
    // answer is a refusal that left nothing behind (Passing).
    static QVariantMap run(const FiscTask &task, const QVariantMap &request, const Options &options,
                           const Post &post, const Wait &wait, int &code, QByteArray &statusText,
                           Passing *passing = nullptr);

    // Lets the processing queue write every stored answer of a request with
    // a session id into the check cache; the server does this once at start.
    static void installResultSink();

    static QByteArray busyText();
    // The 503 status text of a retry whose earlier outcome the register
    // cannot tell yet (the storage does not answer, the register is in
    // another mode for now): the same request again later gets its document
    // or runs.
    static QByteArray undecidedText();
    // The 500 status text of a request whose outcome is not known: of an
    // earlier request under the same ids (`earlier`) or of this one, with
    // what the client is to check.
    static QByteArray outcomeUnknownText(bool earlier, const QString &check);
    // The answer map that goes with that status: "sessionId", "message"
    // {"resultDescription": the status text} and "check", the documents to
    // look at as fields: "register" (the register's key), "frmodel",
    // "frserial" and one of "docNumber" (that document), "fromNumber" (that
    // one and the later ones) or "upToNumber" (that one and the earlier ones);
    // no number when none is known.
    static QVariantMap outcomeUnknownAnswer(bool earlier, const QString &sessionId, const QString &check);
    // A result of a register whose own files (its note and journal) could
    // not be written, so that nothing was begun: true with 500 and the
    // reason named ("Internal server error: no space left on device"), as
    // a check cache that cannot write is answered.
    static bool filesRefused(const FiscTaskResult &result, int &code, QByteArray &statusText);
};
