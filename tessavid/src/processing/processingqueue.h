#pragma once

#include "processing/documentnote.h"
#include "processing/fisctask.h"
#include "records/ofddata.h"

#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class ProcessingQueuePrivate;

namespace pellan {
class RegData;
}

// Emits taskQueued() after a task was appended to the list of the key it
// belongs to; the register's working thread listens to wake up at once.
class TaskQueueNotifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void taskQueued();
};

// Handle to the process-wide task queues, result table and per-register
// facts (busy flags, registration records, operator records). Handles are
// cheap; any number may exist on any thread. Each registry has its own
// lock, held for one map access and never across a call out.
class ProcessingQueue
{
public:
    // Flag of the flag word: the storage is busy sending documents.
    static constexpr int FR_FLAG_BUSY = 1;
    // A result nobody took is dropped this long after it was stored (unless
    // setResultLifetime says otherwise).
    static constexpr qint64 RESULT_LIFETIME_MS = 10 * 60 * 1000;

    // Where a result is written through for the check cache, before anyone
    // can take it: a request is answered only with what was kept for it.
    using ResultSink = std::function<void(const FiscTaskResult& result)>;
    // How far a task's storage document went, as its register tells on the
    // way: begun (the storage's last document number before it, noted before
    // the opening command goes out) or made (its number and fiscal sign).
    // `kind` is the document's opening command: a receipt that opens its
    // shift first tells of the shift opening (11h) before its own (15h).
    struct DocumentProgress
    {
        enum Step { Begun, Made };
        QString taskId;
        QString key;
        quint8 kind = 0;
        Step step = Begun;
        quint32 lastDoc = 0;
        quint32 docNumber = 0;
        quint32 fiscalSign = 0;
        QString fsNumber; // the storage module that made it (Made), or it is begun on (Begun)
        // Made for a request whose task is gone (a document cut off on its
        // way, found made): its identity in the register's note, and the
        // request as the note names it.
        QString requestId;
        DocumentNote::Origin origin;
    };
    // Where a register's progress reports go (the request ledger), on the
    // register thread.
    using ProgressSink = std::function<void(const DocumentProgress& progress)>;
    // What a register knows when it is about to begin a document for a task:
    // the judge (the request ledger) tells from it whether the request was
    // carried out already, by an earlier task whose answer was lost.
    struct RunFacts
    {
        QString taskId;    // the queue's id of the task
        QString key;       // the register
        QString requestId; // the request's identity in the register's note; empty when it has none
        quint8 kind = 0;   // the document's opening command
        DocumentNote note; // the register's last note
        // The storage module in the register now (empty when not known): a
        // request begun on another one is never made on this one.
        QString fsNumber;
        // Reads the storage's last document number from the board; false
        // when the storage does not answer. Asked only when it decides.
        std::function<bool(quint32& last)> storageLast;
        // Reads which requests the documents store's records name as the
        // makers of document `number` of the note's storage module (their
        // ids; none when no record names it); false when the records cannot
        // be read. Asked only about the one document the storage made past
        // a note that does not know its own made: whether it is the note's.
        std::function<bool(quint32 number, QList<DocumentNote::Origin>& makers)> recordedMakers;
        // The register asks about the note's own document, cut off on its
        // way and not asked for again (`requestId` and `kind` are the note's):
        // Made when the storage made it, Run when it did not.
        bool cutOff = false;
        // Asked by the server for a retry of a request stored without answer,
        // before its task goes to the register (the storage's last number is
        // the one last read): Run when the register can tell its outcome.
        bool retry = false;
    };
    struct RunVerdict
    {
        enum Kind {
            Run,       // nothing was made for the request: the document is begun
            Made,      // the storage made it: `docNumber` is answered from its archive
            NoStorage, // only the storage can tell, and it does not answer now
            Unknown    // nothing tells: `check` names what to look at by hand
        };
        Kind kind = Run;
        quint32 docNumber = 0;
        // Made: the register's note is the request's own (the document's road
        // may still be unfinished).
        bool ownNote = false;
        // Made from the request's row: the storage module and the fiscal
        // sign it names (empty, -1 where it names none). The archive's
        // document answers the request only when they are its own.
        bool fromRow = false;
        QString fsNumber;
        qint64 fiscalSign = -1;
        // Unknown, or Made when the document cannot be read back from the
        // archive: what to check by hand; empty for Made when the document is
        // then begun anew.
        QString check;
        // Run: the request the task carries (its ids and the digest of its
        // meaning), which the register's note of its document names.
        DocumentNote::Origin origin;
        // Run on a retry: the register's note and journal prove that no
        // document of the request was made there: it never began (it waited
        // in a queue that was lost), or its road ended without a document
        // (the note or its journal entry says not made). It is a new request
        // wherever it is sent.
        bool unmade = false;
        // Run: the documents of the storage module in the board, as runs of
        // numbers (first, last), that no record of the register accounts
        // for though the request could have been made as one of them since
        // its record says it was not (a later run of it its records, put
        // back from an older copy, know nothing of). The register reads each
        // from the storage's archive before it begins the document: one that
        // holds what the request holds leaves the outcome unknown, naming it.
        QVector<QPair<quint32, quint32>> compare;
    };
    using Judge = std::function<RunVerdict(const RunFacts& facts)>;
    // Where a task goes that is dropped from its queue without having run
    // (its register's queue was removed or cleared): it will have no result.
    using DropSink = std::function<void(const FiscTask& task)>;
    // Reads every operator record not marked deleted, by INN; false when
    // the profiles cannot be read.
    using OfdDataLoader = std::function<bool(QMap<QString, OfdData>&)>;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    ProcessingQueue();
    virtual ~ProcessingQueue();
    ProcessingQueue(const ProcessingQueue&) = delete;
    ProcessingQueue& operator=(const ProcessingQueue&) = delete;

    // ---- task queues ----
    // Appends a copy to the list of frKey(), else of modelSerialKey(); false
    // (and a warning) when neither is registered.
    bool enqueue(const FiscTask& task);
    bool dequeue(const QString& key, FiscTask& out);
    FiscTask dequeue(const QString& key, bool* ok = nullptr);
    // Takes a task (by its identity) out of the list it was appended to
    // while no register has taken it yet; false when it is not there
    // (taken, or never queued). No result will come for it.
    bool withdraw(const FiscTask& task);
    bool registerKey(const QString& key);
    bool registerKeyWithAlias(const QString& key, const QString& alias, bool lock = true);
    bool addAlias(const QString& key, const QString& alias);
    bool hasKey(const QString& key);
    bool removeKey(const QString& key);
    void clear();
    // Registered register keys (those with "##"), in no particular order.
    QStringList frKeys();
    // Queued tasks plus the storage's unsent documents, and the storage's
    // last document number. `away` (when given) tells that the register's
    // storage is not there now: its board pulled out or not found yet (the
    // register keeps no status of it). `notFiscal` (when given) that it is
    // there but makes no receipts now: not in its fiscal phase (a new module
    // not registered yet, a closed one), not the module the register is
    // registered with, or its time of use over.
    bool frLoad(const QString& key, int& load, quint32& lastDocNumber, bool* away = nullptr,
                bool* notFiscal = nullptr);
    // The notifier of a register key's list; it lives as long as the process.
    static TaskQueueNotifier* notifier(const QString& key);

    // ---- results ----
    bool putResult(const FiscTaskResult& result);
    // The result goes to the result sink, then putResult.
    bool storeResult(const FiscTaskResult& result);
    bool hasResult(const QString& taskId);
    FiscTaskResult takeResult(const QString& taskId, bool* found = nullptr);
    // Waits until a result is stored under the identity or the deadline
    // passes; takes the result when it came.
    FiscTaskResult waitResult(const QString& taskId, QDeadlineTimer deadline, bool* found = nullptr);

    // ---- per-register facts ----
    void cacheRegData(const pellan::RegData& data);
    bool regData(const QString& key, pellan::RegData& out);
    bool testFrFlags(int flags, const QString& key);
    void setFrFlags(int flags, const QString& key);
    void clearFrFlags(int flags, const QString& key);
    // The operator record for the INN (10 or 12 characters); a missing INN
    // reloads the operators once.
    bool ofdData(const QString& inn, OfdData& out);
    void reloadOfdData();

    // ---- seams ----
    // The check cache's write-through; none by default.
    static void setResultSink(const ResultSink& sink);
    // The progress reports' receiver; none by default.
    static void setProgressSink(const ProgressSink& sink);
    static void reportProgress(const DocumentProgress& progress);
    // Whether a task's request was carried out already; without a judge
    // the register's note alone decides (judgeByNote; a program that takes
    // requests with ids installs the request ledger's).
    static void setJudge(const Judge& judge);
    static RunVerdict judge(const RunFacts& facts);
    // The part of every judge that the register's note and storage decide
    // alone: the note's own document again (the request's, a shift closing,
    // an opening or storage closing without id, or a cut-off document).
    // `decided` is false when they do not decide it.
    static RunVerdict judgeByNote(const RunFacts& facts, bool& decided);
    // The receiver of dropped tasks; none by default.
    static void setDropSink(const DropSink& sink);
    // The profiles' operator reader; without one every reload fails.
    static void setOfdDataLoader(const OfdDataLoader& loader);
    // Replaces the clock of result expiry (tests); an empty clock restores
    // the monotonic one.
    static void setClock(const Clock& clock);
    // Replaces the lifetime of a result nobody took; 0 or less restores
    // RESULT_LIFETIME_MS.
    static void setResultLifetime(qint64 ms);
    static qint64 resultLifetime();

private:
    ProcessingQueuePrivate* d;
};
