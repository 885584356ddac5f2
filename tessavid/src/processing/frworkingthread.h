#pragma once

#include "processing/fisctask.h"
#include "processing/frmodeselector.h"
#include "workers/abstractworker.h"

#include "cycledata.h"
#include "regdata.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <atomic>
#include <optional>

class DocumentSink;
class FsWorker;
class ProcessingQueue;
class QTimer;

namespace brass {
class AbstractWorkerThread;
}

// Serves one register (one board, named by its key) on a thread of its own:
// it alone sends the register's storage commands and runs its tasks, one per
// turn, oldest first. A turn runs at once when a task is queued; without
// tasks the thread wakes only for the presence probe, the operator exchange
// step and the replies of the register's operator link, which runs on a
// second thread and is reached through queued signals only.
//
// The operator exchange does not wait for the register to fall quiet: a
// document a task made is due at once, any task brings a step within the
// quiet time (which keeps the unsent count behind the busy flag fresh), and
// an exchange step due while tasks are queued takes the turn before the
// next task (one step between two tasks). Each step hands one storage message to the link, and the
// operator's answer makes the next step due, so a register kept busy
// without pause sends its documents as fast as it makes them, at the cost
// of one exchange step per document in its clients' wait. While a queue
// waits behind the message out (after an operator outage), the
// next task also waits for the operator's answers, up to the catch-up time
// between two tasks, so that queue shrinks under load too.
class FrWorkingThread : public brass::AbstractWorker
{
    Q_OBJECT
public:
    static constexpr int PROBE_INTERVAL_MS = 10000;     // presence probe while idle
    static constexpr int LOSS_GRACE_MS = 8000;          // no probe this long after a loss
    static constexpr int MISSING_RETRY_MS = 10000;      // a missing board is looked for again
    static constexpr int IDLE_GATE_MS = 2500;           // a task brings the next exchange step this close
    static constexpr int IDLE_STEP_INTERVAL_MS = 60000; // exchange step when nothing is pending
    static constexpr int CATCH_UP_WAIT_MS = 200;        // exchange time between two tasks while a queue drains
    static constexpr quint16 CATCH_UP_ABOVE = 4;        // unsent documents that make a queue to drain
    static constexpr int COMPARE_STEP_BUSY_MS = 50;     // start's totals comparison after each task
    static constexpr int COMPARE_STEP_IDLE_MS = 50;     // the same while no task waits (one that comes waits for it)
    static constexpr int COMPARE_HOLD_MS = 500;         // an idle step waits at most this long for others' tasks
    static constexpr int COMPARE_HOLD_POLL_MS = 25;     // how often a held idle step looks again
    static constexpr int TAKE_UP_WAIT_MS = 5000;        // a start naming unaccounted documents first waits for the take-up
    static constexpr int RECEIPT_WAIT_MS = 60000;       // a message sent waits this long for its answer
    static constexpr int STOP_ANSWER_WAIT_MS = 5000;    // a stop waits this long for a message's answer
    static constexpr int RECEIPT_OVERDUE_MS = 300000;   // then the storage is told the link is down
    static constexpr int CONNECT_BACKOFF_MIN_MS = 5000;
    static constexpr int CONNECT_BACKOFF_MAX_MS = 300000;
    static constexpr int BUSY_SET_ABOVE = 20000;
    static constexpr int BUSY_CLEAR_AT = 4999;
    static constexpr quint32 REG_FLAGS_NOT_LOADED = 0x8000;
    static constexpr int MAX_REPEATED_STEPS = 4;        // immediate steps in a row

    explicit FrWorkingThread(const QString& key);
    ~FrWorkingThread() override;

    QString key() const { return m_key; }
    // "FR<model in hex, 2 digits>/<serial>".
    static QString objectNameFor(const QString& key);

signals:
    void connectToOfd();
    void disconnectFromOfd();
    void sendOfdDocument(QByteArray data);
    void fsStatusChanged(QString key);

public slots:
    // One turn: presence, at most one task, or the idle exchange.
    void execCmd();
    void ofdStateChanged(bool connected);
    void ofdReceiptRecieved(QByteArray data);
    void ofdMessagesLost(int count);
    bool procesFrStart(bool& stopThread);
    // The board is gone: the register is not ready, keeps no storage status
    // and looks for the board again.
    void boardLost();
    // Once per start, when the documents store can answer: a document of the
    // register's note that an earlier process cut off is settled with the
    // storage (BaseModeExecutor::settleNoteAtStart). Before the register's
    // first task, when the surviving records (the store, the note, the
    // journal when it proves itself) may not account for the storage's
    // recent documents (the store holds none of the module, or is older than
    // the note, or the note and journal do not prove themselves), one line
    // names them as a range up to the storage's last document, for the
    // tills' records to be compared before they retry. Then the storage's
    // documents after the store's last one of it are named in the log, and
    // so is every document no record accounts for (nameUnaccounted, begun
    // after the first task or in the first idle turn once the check cache's
    // take-up ended, on a thread of its own: nameUnaccountedDue). The
    // lines name a restore (or loss) of the store or the notes only when the
    // note shows one: the store older than the note, or the storage past
    // what the note knows.
    void compareWithStore();
    // Names in the log, one line per range, the documents of the storage
    // module up to `last` that no record of the store accounts for
    // (ArchiveAccount::unaccounted), also those of a module replaced since
    // what the store knows, with `restore`, what shows a restore (empty:
    // nothing does); then how many, and what judging them took.
    static void nameUnaccounted(const QString& key, DocumentSink& sink, const QString& fsNumber, qint64 last,
                                const QString& restore);
    // The start's nameUnaccounted with what compareWithStore found, then
    // the line that the comparison is over, on a thread of the global pool
    // (on this one, before the call returns, when `now`).
    void nameUnaccountedDue(bool now = false);
    // Whether that naming is due now: once the check cache's take-up of the
    // start ended (its records written back into the store).
    bool unaccountedDue() const;
    // Forgets the cached registration record and flag word, so that both
    // are read from the EEPROM again.
    void checkRegData();

protected:
    bool doStart() override;
    bool doStop() override;

private slots:
    void taskQueued();

private:
    // Registers carrying a task out now, in the whole process: from its
    // start until its result is stored.
    static std::atomic<int> tasksAtWork;
    struct TaskAtWork
    {
        TaskAtWork();
        ~TaskAtWork();
        TaskAtWork(const TaskAtWork&) = delete;
        TaskAtWork& operator=(const TaskAtWork&) = delete;
    };

    void processExternalTask(const FiscTask& task, FiscTaskResult& result);
    // Enters `mode` (leaving the one in force first); Ok, or why the
    // register could not enter it (FrModeSelector::setMode), with a
    // sentence naming the cause in `why` when there is one.
    TaskResult switchMode(FrState::Mode mode, const Cashier& cashier, QString* why);
    enum StatusAge { StatusStale, StatusFresh };
    // One exchange step; StatusFresh when the task just run read the
    // storage status and found no document open.
    void idleOfdWork(StatusAge age);
    // No receipt open and the register online; otherwise the step is put off.
    bool exchangeAllowed();
    bool linkFree() const;
    void keepStepNearTask();
    void processOfdExchange();
    void initOfdWorker();
    void stopOfdWorker();
    // On stop: waits a little for the answer to a message out and writes it
    // back to the storage, so that the message is not sent again later.
    void awaitOfdAnswerBeforeStop();
    void restoreOnStart();
    // The shift record repaired from the storage and the totals settled with
    // its archive (fully compared at start).
    void checkEepromCycle(bool atStart = false);
    void loadRegFlags();
    bool closedOnThisBoard() const;
    void updateBusyFlag();
    bool probe();
    void scheduleNextTurn();

    bool m_ready = false;
    ProcessingQueue* m_queue;
    QPointer<QTimer> m_turnTimer;
    FrModeSelector* m_selector;
    FsWorker* m_fsWorker = nullptr;
    quint32 m_regFlags = REG_FLAGS_NOT_LOADED;
    QPointer<brass::AbstractWorkerThread> m_ofdThread;
    QElapsedTimer m_lastActivity;
    QElapsedTimer m_lastOfdSend;
    bool m_ofdConnected = false;
    QString m_key;
    pellan::RegData m_regData;
    pellan::CycleData m_cycleData;
    QElapsedTimer m_deviceLoss;

    // Event-driven turns.
    QElapsedTimer m_lastProbe;          // last presence check
    QDeadlineTimer m_missingRetry;      // when a missing board is looked for again
    bool m_rescanNeeded = false;
    QDeadlineTimer m_ofdDue{0};         // when the next idle exchange step may run
    bool m_lastTurnRanTask = false;     // an exchange step due goes before the next task
    QElapsedTimer m_lastTask;           // when the last task ended
    QElapsedTimer m_compareHeld;        // since when the idle comparison step waits for others' tasks
    bool m_docOpenAfterTask = true;     // the status read after the last task was missing or showed an open document
    quint32 m_lastDocNumber = 0;        // the storage's last document number after the last task
    bool m_storeCompared = false;       // compareWithStore() has had its answer
    struct Unaccounted
    {
        QString fsNumber;
        qint64 last = 0;
        QString restore;
    };
    std::optional<Unaccounted> m_unaccountedDue; // compareWithStore()'s naming still to run
    bool m_lostWhileComparing = false;  // the board went away during the start's totals comparison
    bool m_awaitingReceipt = false;     // a message went out and no answer came yet
    bool m_stopping = false;            // the thread stops: no exchange step starts
    bool m_stopWaiting = false;         // the stop waits for an operator answer
    bool m_backlogBehind = false;       // a queue waited behind the message out
    QElapsedTimer m_catchUpWait;        // the next task waits for the operator's answer since
    int m_connectBackoffMs = CONNECT_BACKOFF_MIN_MS;
    int m_repeatedSteps = 0;
};
