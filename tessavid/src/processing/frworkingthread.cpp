#include "processing/frworkingthread.h"

#include "httpcache/httpcacheprivate.h"

#include "processing/archivetotals.h"
#include "processing/basemodeexecutor.h"
#include "processing/documentsink.h"
#include "processing/frstate.h"
#include "processing/ofdworker.h"
#include "processing/processingqueue.h"
#include "processing/registerhooks.h"
#include "processing/replaceddocuments.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"
#include "wrappers/synceeprom.h"

#include "logger/logadaptors.h"
#include "workers/abstractworkerthread.h"
#include "sys/threadcaches.h"

#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "utils/heaptrim.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QDebug>
#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTextCodec>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace {
const QString KEY_SEPARATOR = QStringLiteral("##");

// Storage exchange state bits.
const quint32 LINK_UP = 0x01;
const quint32 MESSAGE_WAITING = 0x02;
const quint32 AWAITING_RECEIPT = 0x04;
} // namespace

FrWorkingThread::FrWorkingThread(const QString& key)
    : m_queue(new ProcessingQueue)
    , m_selector(new FrModeSelector(key))
    , m_key(key)
{
    setObjectName(objectNameFor(key));
}

FrWorkingThread::~FrWorkingThread()
{
    delete m_queue;
    m_queue = nullptr;
    delete m_selector;
    m_selector = nullptr;
    doStop();
}

QString FrWorkingThread::objectNameFor(const QString& key)
{
    const int at = key.indexOf(KEY_SEPARATOR);
    const QString modelText = at < 0 ? key : key.left(at);
    const QString serial = at < 0 ? QString() : key.mid(at + KEY_SEPARATOR.size()).trimmed();
    // Filled with the digit 0: a NUL would end the thread's name there.
    return QStringLiteral("FR%1/%2").arg(modelText.toLongLong(nullptr, 10), 2, 16, QLatin1Char('0')).arg(serial);
}

bool FrWorkingThread::doStart()
{
    doStop();
    // Nothing learnt of the board's EEPROM before this start is trusted.
    SyncEeprom::forget(m_key);
    m_fsWorker = new FsWorker(m_key);
    connect(m_fsWorker, &FsWorker::fsStatusChanged, this, &FrWorkingThread::fsStatusChanged);
    m_fsWorker->start();

    m_turnTimer = new QTimer(this);
    m_turnTimer->setSingleShot(true);
    connect(m_turnTimer, &QTimer::timeout, this, &FrWorkingThread::execCmd);
    connect(ProcessingQueue::notifier(m_key), &TaskQueueNotifier::taskQueued, this, &FrWorkingThread::taskQueued,
            Qt::QueuedConnection);
    m_turnTimer->start(0);

    // The start's repairs read the same EEPROM records again and again (the
    // registration, the shift, the counters): they run as one task on the
    // EEPROM, which probes the chip once and serves what it read from memory
    // (outside a task every read probes the chip and asks it again). What
    // they read stays for the first task, checked as between two tasks.
    {
        const EepromRegisterPlace counters = EepromRegisterMap::documentCounters();
        const SyncEeprom::TaskScope eepromTask(m_key, counters.offset, counters.size);
        restoreOnStart();
    }
    return true;
}

bool FrWorkingThread::doStop()
{
    disconnect(ProcessingQueue::notifier(m_key), nullptr, this, nullptr);
    if (m_turnTimer) {
        QTimer* timer = m_turnTimer;
        m_turnTimer.clear();
        timer->blockSignals(true);
        timer->stop();
        delete timer;
    }
    m_stopping = true;
    awaitOfdAnswerBeforeStop();
    if (m_fsWorker) {
        FsWorker* worker = m_fsWorker;
        m_fsWorker = nullptr;
        worker->stop();
        delete worker;
    }
    stopOfdWorker();
    m_stopping = false;
    m_lastActivity.invalidate();
    m_regFlags = REG_FLAGS_NOT_LOADED;
    return true;
}

void FrWorkingThread::taskQueued()
{
    if (m_turnTimer && (!m_turnTimer->isActive() || m_turnTimer->remainingTime() > 0))
        m_turnTimer->start(0);
}

void FrWorkingThread::execCmd()
{
    if (!m_queue)
        return;
    // An exchange step that fell due while tasks were running goes before
    // the next task: one step between two tasks, so that a register kept
    // busy by its clients sends its documents as fast as it makes them.
    if (m_lastTurnRanTask && m_ofdDue.hasExpired()) {
        m_lastTurnRanTask = false;
        if (exchangeAllowed())
            idleOfdWork(m_docOpenAfterTask ? StatusStale : StatusFresh);
        keepStepNearTask();
        updateBusyFlag();
        if (m_turnTimer)
            m_turnTimer->start(0);
        return;
    }
    // With a queue behind the message out (more than the one or two that
    // constant receipts keep there), the next task waits for the operator's
    // answer, whose arrival hands the next message over: between two tasks
    // the exchange then has up to the catch-up time, so a queue left by an
    // operator outage drains while the clients keep the register busy. An
    // operator slower than that is not waited for.
    if (m_lastTurnRanTask && m_awaitingReceipt && m_backlogBehind && m_turnTimer) {
        if (!m_catchUpWait.isValid())
            m_catchUpWait.start();
        const qint64 left = CATCH_UP_WAIT_MS - std::max(m_catchUpWait.elapsed(), m_lastOfdSend.elapsed());
        if (left > 0) {
            m_turnTimer->start(int(left));
            return;
        }
    }
    m_catchUpWait.invalidate();
    if (m_lastTurnRanTask && unaccountedDue()) {
        m_lastTurnRanTask = false;
        nameUnaccountedDue();
        if (m_turnTimer)
            m_turnTimer->start(0);
        return;
    }
    // The comparison of the shift's receipts with the board's totals begun
    // at start goes on in steps: one after each task, so that a register
    // kept busy ends it too, and more while no task waits.
    if (m_lastTurnRanTask && m_ready && ArchiveTotals::comparing(m_key)) {
        m_lastTurnRanTask = false;
        ArchiveTotals(m_fsWorker, m_key, &m_cycleData).compareStep(COMPARE_STEP_BUSY_MS);
        if (m_turnTimer)
            m_turnTimer->start(0);
        return;
    }
    FiscTask task;
    const bool hasTask = m_queue->dequeue(m_key, task);
    m_lastTurnRanTask = hasTask;
    const bool probeDue = hasTask || !m_lastProbe.isValid() || m_lastProbe.elapsed() >= PROBE_INTERVAL_MS
        || (!m_ready && m_missingRetry.hasExpired());
    // A task's EEPROM accesses probe the chip once and take what an earlier
    // task read or wrote from memory, after a check that nothing else
    // changed it; so do those of the probe of a board not ready yet, which
    // reads its registration and shift records again.
    std::unique_ptr<SyncEeprom::TaskScope> eepromTask;
    if (hasTask || (probeDue && !m_ready)) {
        const EepromRegisterPlace counters = EepromRegisterMap::documentCounters();
        eepromTask.reset(new SyncEeprom::TaskScope(m_key, counters.offset, counters.size));
    }
    if (probeDue) {
        bool stopThread = false;
        procesFrStart(stopThread);
        loadRegFlags();
        if (m_ready && !m_storeCompared)
            compareWithStore();
    }

    if (hasTask) {
        // Counted from the task's start until its result is stored.
        const TaskAtWork atWork;
        FiscTaskResult result;
        processExternalTask(task, result);
        // A storage that refused for its time of use being over: its time of
        // use is read before the answer goes, so that routing by taxpayer
        // passes the register by from the till's next request on.
        if (result.result() == 215 && m_fsWorker)
            m_fsWorker->readFsInfo();
        // The answer belongs to the task taken from the queue, whatever task
        // the executor left in the result.
        result.setTask(task);
        // The storage's count of unsent documents the task read decides the
        // busy refusal before the answer goes: a till's next request, sent
        // on this answer, meets the state the answer said.
        updateBusyFlag();
        m_queue->storeResult(result);
        pellan::FsStatus status;
        const bool fresh = m_fsWorker && m_fsWorker->updateFsStatus(status);
        // A storage that does not answer after the task, its board gone (pulled
        // out during it), makes the register away now rather than at its next
        // probe: no request is routed to it meanwhile, and its status says so.
        if (!fresh && m_ready && !m_key.isEmpty() && !probe())
            boardLost();
        m_docOpenAfterTask = !fresh || status.docType() != 0;
        // A fiscalisation may change the registration flags: they are read
        // again. Closing the storage changes none, and the word must stay
        // loaded so that the closing report still goes to the operator (the
        // word is loaded only while the storage is in fiscal mode).
        if (task.type() == Activate)
            m_regFlags = REG_FLAGS_NOT_LOADED;
        m_lastActivity.start();
        // A document the task made is due for the operator at once.
        m_lastTask.start();
        const bool docMade = fresh && status.lastDocNumber() != m_lastDocNumber;
        if (fresh)
            m_lastDocNumber = status.lastDocNumber();
        if (docMade && m_ofdThread && linkFree())
            m_ofdDue = QDeadlineTimer(0);
        keepStepNearTask();
        updateBusyFlag();
        if (m_turnTimer)
            m_turnTimer->start(0);
        return;
    }

    if (m_ofdDue.hasExpired() && exchangeAllowed())
        idleOfdWork(StatusStale);
    updateBusyFlag();
    if (unaccountedDue()) {
        nameUnaccountedDue();
        if (m_turnTimer)
            m_turnTimer->start(0);
        return;
    }
    if (m_ready && ArchiveTotals::comparing(m_key)) {
        // While another register carries a task out, an idle step waits for
        // it, at most COMPARE_HOLD_MS in a row: the idle registers' steps
        // read their archives over the bus on the cores the sale needs (at a
        // start, every register at once, each sale of the first ones slowed
        // several times), and a receipt never waits for a comparison. A busy
        // shop still sees one step at least every COMPARE_HOLD_MS.
        if (tasksAtWork.load() > 0 && m_turnTimer) {
            if (!m_compareHeld.isValid())
                m_compareHeld.start();
            if (m_compareHeld.elapsed() < COMPARE_HOLD_MS) {
                m_turnTimer->start(COMPARE_HOLD_POLL_MS);
                return;
            }
        }
        m_compareHeld.invalidate();
        if (ArchiveTotals(m_fsWorker, m_key, &m_cycleData).compareStep(COMPARE_STEP_IDLE_MS) && m_turnTimer) {
            m_turnTimer->start(0);
            return;
        }
    }
    scheduleNextTurn();
}

std::atomic<int> FrWorkingThread::tasksAtWork{0};

FrWorkingThread::TaskAtWork::TaskAtWork()
{
    ++tasksAtWork;
}

FrWorkingThread::TaskAtWork::~TaskAtWork()
{
    --tasksAtWork;
}

bool FrWorkingThread::linkFree() const
{
    // Not while a message out waits for its answer (whose arrival makes the
    // next step due) nor while the operator could not be reached (the
    // back-off holds).
    return !m_awaitingReceipt && (m_ofdConnected || m_connectBackoffMs == CONNECT_BACKOFF_MIN_MS);
}

void FrWorkingThread::keepStepNearTask()
{
    // Any task brings the next exchange step (which also refreshes the
    // unsent count behind the busy flag) within the quiet time after it,
    // whatever the steps run since then left.
    if (!m_lastTask.isValid() || !linkFree())
        return;
    const qint64 left = IDLE_GATE_MS - m_lastTask.elapsed();
    if (left > 0 && m_ofdDue.remainingTime() > left)
        m_ofdDue.setRemainingTime(left);
}

bool FrWorkingThread::exchangeAllowed()
{
    loadRegFlags();
    const RegisterHooks hooks = registerHooks();
    const bool receiptOpen = hooks.hasOpenReceipt && hooks.hasOpenReceipt(m_key);
    const bool offline = m_regFlags & (REG_FLAGS_NOT_LOADED | pellan::RegData::OfflineMode);
    if (!receiptOpen && !offline)
        return true;
    m_ofdDue.setRemainingTime(receiptOpen ? IDLE_GATE_MS : PROBE_INTERVAL_MS);
    return false;
}

void FrWorkingThread::scheduleNextTurn()
{
    if (!m_turnTimer)
        return;
    qint64 wait = m_lastProbe.isValid() ? PROBE_INTERVAL_MS - m_lastProbe.elapsed() : 0;
    if (!m_ready && !m_missingRetry.isForever())
        wait = std::min(wait, m_missingRetry.remainingTime());
    if (!m_ofdDue.isForever())
        wait = std::min(wait, m_ofdDue.remainingTime());
    wait = std::max<qint64>(0, wait);
    // Never put off a turn already due sooner (a queued task's).
    if (m_turnTimer->isActive() && m_turnTimer->remainingTime() <= wait)
        return;
    m_turnTimer->start(int(wait));
}

void FrWorkingThread::loadRegFlags()
{
    if (!(m_regFlags & REG_FLAGS_NOT_LOADED))
        return;
    if (!(FrState::current(m_key).flags() & FrState::Fiscalised) && !closedOnThisBoard())
        return;
    quint16 word = REG_FLAGS_NOT_LOADED;
    if (EepromRegisters(m_key).getCashboxFlags(word) == EepromNoError)
        m_regFlags = word;
}

bool FrWorkingThread::closedOnThisBoard() const
{
    // A storage closed on this register (its number is the board's): its last
    // documents, the closing report among them, may still wait for the
    // operator, also after a restart, so the exchange goes on.
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    if (!status.isValid() || !status.closed())
        return false;
    QString boardNumber;
    return EepromRegisters(m_key).getFsNumber(boardNumber) == EepromNoError && !boardNumber.isEmpty()
        && boardNumber == status.fsNumber();
}

void FrWorkingThread::updateBusyFlag()
{
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    if (!status.isValid())
        return;
    const int unsent = status.transportState().offlineDocsCount();
    if (unsent > BUSY_SET_ABOVE)
        m_queue->setFrFlags(ProcessingQueue::FR_FLAG_BUSY, m_key);
    else if (unsent <= BUSY_CLEAR_AT)
        m_queue->clearFrFlags(ProcessingQueue::FR_FLAG_BUSY, m_key);
}

bool FrWorkingThread::probe()
{
    // Within a task the EEPROM has answered the task's first access already.
    return SyncEeprom::probe(m_key) && I2CTinyUsb(m_key).isPresent(I2CTinyUsb::FS_ADDRESS);
}

bool FrWorkingThread::procesFrStart(bool& stopThread)
{
    stopThread = false;
    m_lastProbe.start();
    if (!m_ready) {
        EepromRegisters eeprom(m_key);
        eeprom.getRegData(m_regData);
        eeprom.getCycleData(m_cycleData);
        if (!m_regData.regNumeber().trimmed().isEmpty() || !m_regData.cashBoxSerial().trimmed().isEmpty())
            m_queue->cacheRegData(m_regData);
        if (m_rescanNeeded) {
            // The board may come back under another device file after a replug.
            QString key = m_key;
            I2CTinyUsb::rescanByKey(key);
        }
        m_ready = probe() && m_fsWorker && m_fsWorker->readFsInfo();
        if (m_ready) {
            m_rescanNeeded = false;
            m_missingRetry = QDeadlineTimer(QDeadlineTimer::Forever);
            qInfo().noquote() << m_key << "board ready";
            // A board lost while the start's comparison of its shift went
            // on may have been used meanwhile: the comparison begins again,
            // against the totals it holds now.
            if (m_lostWhileComparing && ArchiveTotals::compareOwed(m_key))
                ArchiveTotals(m_fsWorker, m_key, &m_cycleData).settleAtStart();
            m_lostWhileComparing = false;
            return true;
        }
        if (!m_rescanNeeded)
            qWarning().noquote() << m_key << "board not found; looking again every" << MISSING_RETRY_MS << "ms";
        m_rescanNeeded = true;
        m_missingRetry.setRemainingTime(MISSING_RETRY_MS);
        return false;
    }
    if (m_deviceLoss.isValid() && m_deviceLoss.elapsed() <= LOSS_GRACE_MS)
        return m_ready;
    if (!m_key.isEmpty() && !probe())
        boardLost();
    return m_ready;
}

void FrWorkingThread::boardLost()
{
    qWarning().noquote() << m_key << "board lost";
    m_ready = false;
    m_lostWhileComparing = ArchiveTotals::compareOwed(m_key);
    m_regData = pellan::RegData();
    // The register keeps no status of a storage that is not there: routing
    // by taxpayer passes it by, and the status routes say it is not reached
    // (/cashboxstatus 233, /fsstatus 186).
    pellan::FsStatusW::setStatus(m_key, pellan::FsStatus());
    m_deviceLoss.start();
    m_rescanNeeded = true;
    m_missingRetry.setRemainingTime(MISSING_RETRY_MS);
}

namespace {

// The archive type of a storage's closing report.
constexpr qint64 kStorageClosingType = 6;

// "document N" or "documents N to M", as the log names a run of numbers.
QString documentsNamed(qint64 first, qint64 last)
{
    return first == last ? QStringLiteral("document %1").arg(first)
                         : QStringLiteral("documents %1 to %2").arg(first).arg(last);
}

// The documents the register handed on to the store: those up to the note's
// own when it was handed on, else those before it, less those the store
// could not take when they were made.
qint64 handedOnBy(const DocumentNote& note)
{
    qint64 handedOn = note.saved ? qint64(note.docNumber) : qint64(note.lastDoc);
    if (note.unstoredFrom)
        handedOn = qMin(handedOn, qint64(note.unstoredFrom) - 1);
    return handedOn;
}

// The documents a note of the module accounts for: its own when made, else
// up to the one it began (the one after its number while the storage has
// not told whether it made it).
qint64 accountedBy(const DocumentNote& note)
{
    return note.stage >= DocumentNote::Counting || note.saved ? qint64(note.docNumber)
           : note.notMade                                     ? qint64(note.lastDoc)
                                                              : qint64(note.lastDoc) + 1;
}

// What shows that databases or notes were put back from an earlier copy (or
// lost), as the register's note (read before anything was settled at this
// start) stands against the documents store's last document of the module
// (`stored`, 0 when none) and the storage's last (`last`); empty when
// nothing does: a document no record accounts for is then one whose record
// was never written (the process stopped before it), not a restore.
QString restoreShown(const DocumentNote& note, const QString& fsNumber, qint64 stored, qint64 last)
{
    QStringList shown;
    const bool ofModule = !note.isNull() && note.fsNumber == fsNumber;
    if (ofModule) {
        if (stored < handedOnBy(note))
            shown << QStringLiteral("the documents store is older than the register's note (put back from an "
                                    "earlier copy, or lost)");
    }
    // The documents the note accounts for: its own when made, else up to the
    // one it began (none of this module for a note of another). A register
    // without note (never written, or lost) shows nothing either way.
    const qint64 accounted = ofModule ? accountedBy(note) : 0;
    if (!note.isNull() && last > 0 && (note.pastFrom == DocumentNote::kKnowsNone || last > accounted))
        shown << QStringLiteral("the storage made documents the register's note does not know (the notes put "
                                "back from an earlier copy, or lost)");
    return shown.join(QStringLiteral("; "));
}

// The documents of the storage the records surviving at the start may not
// account for, judged from what is cheap to read (no document or record
// is read): the store's last document of the module (`stored`, 0 when it
// holds none), the register's note as it was read at the start (`note`:
// whether it and the journal prove themselves, from which number on the
// journal knows every request) and as the start settled it (`settled`:
// which documents it accounts for). One range (first, last) that holds
// every such document (it may hold some a record does name; the precise
// naming follows), with why the records fall short; an empty `why` when
// they do not. A register without note that the store never saw is a new
// one, whose storage's earlier documents no till asks for: nothing.
struct StartGap
{
    qint64 first = 0;
    qint64 last = 0;
    QStringList why;
};

StartGap startGap(const DocumentNote& note, const DocumentNote& settled, const QString& fsNumber, int known,
                  qint64 stored, qint64 last)
{
    StartGap gap;
    const bool ofModule = !note.isNull() && note.fsNumber == fsNumber;
    const bool proven = ofModule && note.pastFrom != DocumentNote::kKnowsNone;
    const qint64 storeKnows = known > 0 ? stored : 0;
    // The documents the settled note accounts for: its own when made, else
    // up to the one it began (the one after its number while the storage
    // has not told whether it made it).
    const bool settledOf = !settled.isNull() && settled.fsNumber == fsNumber;
    const bool made = settledOf && (settled.stage >= DocumentNote::Counting || settled.saved);
    const qint64 noted = settledOf ? accountedBy(settled) : 0;
    if (known == 0 && !note.isNull())
        gap.why << QStringLiteral("the documents store holds none of that storage");
    if (ofModule) {
        if (known > 0 && stored < handedOnBy(note))
            gap.why << QStringLiteral("the documents store is older than the register's note");
    }
    if (!note.isNull() && !proven)
        gap.why << (ofModule ? QStringLiteral("the register's note and journal do not prove themselves")
                             : QStringLiteral("the register's note is of another storage"));
    if (settledOf && last > noted)
        gap.why << QStringLiteral("the storage made documents the register's note does not know");
    if (gap.why.isEmpty())
        return gap;
    // The store accounts for the documents up to its last; the journal, when
    // it proves itself, for those begun from `pastFrom` on, up to the note's.
    qint64 covered = storeKnows;
    if (proven && qint64(note.pastFrom) <= covered)
        covered = qMax(covered, noted);
    qint64 upTo = last;
    if (proven && qint64(note.pastFrom) > covered && noted >= last)
        upTo = note.pastFrom;
    // The note's own document, made last, is answered from the note.
    if (made && noted == upTo)
        --upTo;
    if (covered >= upTo) {
        gap.why.clear();
        return gap;
    }
    gap.first = covered + 1;
    gap.last = upTo;
    return gap;
}

// The receipts and corrections the store holds of `module` among `ranges`,
// with what the store's copy of each holds.
void keepStored(DocumentSink& sink, const QString& module, const ArchiveAccount& account,
                const QList<QPair<qint64, qint64>>& ranges, QList<ReplacedDocuments::Document>& kept)
{
    for (const QPair<qint64, qint64>& range : ranges) {
        for (qint64 n = range.first; n <= range.second; ++n) {
            const qint64 kind = account.stored.value(n);
            if (kind != 3 && kind != 4 && kind != 31 && kind != 41)
                continue;
            qint64 type = 0;
            QJsonObject document;
            if (sink.storedDocument(module, n, type, document) > 0)
                kept.append({module, n, DocumentContent::ofStored(quint16(type), document)});
        }
    }
}

// The documents of the modules register `key` had before `fsNumber` (the
// one in its board) that no surviving record accounts for, named: each
// module's documents the store holds without a request's record, and those
// after the store's last (the module's archive went with it) unless that
// last is the module's closing report. The receipts and corrections among
// them are kept (ReplacedDocuments) with what the store's copy holds, and
// so are those of the module in the board up to its `last` that no record
// accounts for (named by the precise naming that follows).
void nameReplaced(const QString& key, DocumentSink& sink, const QString& fsNumber, qint64 last)
{
    QMap<QString, qint64> modules;
    if (sink.otherModules(key, fsNumber, modules) < 0) {
        qWarning().noquote() << QStringLiteral("register %1 : the documents store cannot tell which storage modules "
                                               "the register had before %2")
                                    .arg(key, fsNumber);
        return;
    }
    QList<ReplacedDocuments::Document> kept;
    for (auto it = modules.cbegin(); it != modules.cend(); ++it) {
        const QString& module = it.key();
        const qint64 storedLast = it.value();
        ArchiveAccount account;
        if (sink.account(key, module, storedLast, account) < 0) {
            qWarning().noquote() << QStringLiteral("register %1 : the documents store cannot tell which documents of "
                                                   "storage %2, replaced since by %3, its records account for: "
                                                   "compare the tills' records with that storage's documents before "
                                                   "they retry")
                                        .arg(key, module, fsNumber);
            continue;
        }
        const QList<QPair<qint64, qint64>> ranges = account.unaccounted(storedLast);
        for (const QPair<qint64, qint64>& range : ranges) {
            const QString which = documentsNamed(range.first, range.second);
            qWarning().noquote() << QStringLiteral("register %1 : %2 of storage %3, replaced since by %4: no surviving "
                                                   "record accounts for them (the register's note and journal do not "
                                                   "prove themselves, and no request's record names them); a request "
                                                   "that holds what one of them holds is answered \"unknown\" naming "
                                                   "it, never made on storage %4; compare the tills' records with "
                                                   "them before they retry")
                                        .arg(key, which, module, fsNumber);
        }
        keepStored(sink, module, account, ranges, kept);
        // The closing report ends a module: nothing can follow it.
        if (account.stored.value(storedLast) != kStorageClosingType)
            qWarning().noquote() << QStringLiteral("register %1 : every document of storage %2, replaced since by %3, "
                                                   "after %4 (the last any surviving record knows: the documents "
                                                   "store's last of it) is in no record, and its archive went with "
                                                   "it; compare the tills' records of that time before they retry")
                                        .arg(key, module, fsNumber)
                                        .arg(storedLast);
    }
    ArchiveAccount account;
    if (!modules.isEmpty() && sink.account(key, fsNumber, last, account) > 0)
        keepStored(sink, fsNumber, account, account.unaccounted(last), kept);
    ReplacedDocuments::keep(key, kept);
}

// The documents the storage made past every one the register's note (as
// the start settled it) accounts for are named in the note for good: the
// note and journal were put back from an older copy, so the requests those
// documents were made for may be ones the journal says were never made,
// and their retries are compared with them (see DocumentNote::unrecorded).
// A note whose document an earlier process cut off and the start could not
// settle, with the storage two or more past it (the note put back from an
// older copy), accounts for none past the one it began at: the next may be
// its own or another request's, so it is named too, and the note is written
// as that earlier run's, still cut off. So is a receipt's note cut off with
// the storage one past it whose next document the board disowns (counted
// it, or cannot tell: `settler`'s boardDisowns): a later run the note never
// saw may have made it.
void recordUnrecorded(const QString& key, const QString& fsNumber, qint64 last, BaseModeExecutor& settler)
{
    DocumentNote note = DocumentNote::load(key);
    if (note.isNull() || note.fsNumber != fsNumber || note.pastFrom == DocumentNote::kKnowsNone)
        return;
    const bool cutOff = !note.settled() && note.stage == DocumentNote::Opening && !note.writtenInThisRun();
    if (!note.settled() && !cutOff)
        return;
    // Past what the note accounts for (for one cut off, the document it was
    // begun as): nothing else shows a copy put back; the storage's next
    // document after a cut-off note is that note's to settle.
    const bool countedPast = cutOff && last > 0 && settler.boardDisowns(note, quint32(last));
    if (last <= accountedBy(note) && !countedPast)
        return;
    const qint64 accounted = cutOff ? qint64(note.lastDoc) : accountedBy(note);
    for (const auto& run : qAsConst(note.unrecorded))
        if (run.first <= accounted + 1 && run.second >= last)
            return;
    note.addUnrecorded(quint32(accounted + 1), quint32(last));
    if (DocumentNote::store(key, note, nullptr, cutOff))
        qWarning().noquote() << QStringLiteral("register %1 : %2 of storage %3 were made past every document its "
                                               "note accounts for: a request the register's records say was not "
                                               "made is compared with them before it is made")
                                    .arg(key, documentsNamed(accounted + 1, last), fsNumber);
    else
        qWarning().noquote() << QStringLiteral("register %1 : %2 of storage %3, made past every document its note "
                                               "accounts for, cannot be named in the note: the next start names "
                                               "them again")
                                    .arg(key, documentsNamed(accounted + 1, last), fsNumber);
}

} // namespace

void FrWorkingThread::compareWithStore()
{
    const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
    const QString fsNumber = m_regData.fsNumber().trimmed();
    if (!sink || fsNumber.isEmpty()) {
        m_storeCompared = true;
        return;
    }
    qint64 stored = 0;
    int known = sink->lastStored(fsNumber, stored);
    // No store yet (the session not registered): asked again at the next
    // probe. None of this storage's documents in it: nothing to compare.
    if (known < 0)
        return;
    m_storeCompared = true;
    pellan::FsStatus status;
    if (!m_fsWorker || !m_fsWorker->updateFsStatus(status) || status.fsNumber().trimmed() != fsNumber)
        return;
    const qint64 last = status.lastDocNumber();
    const DocumentNote note = DocumentNote::load(m_key);
    const QString restore = restoreShown(note, fsNumber, known > 0 ? stored : 0, last);
    // A document an earlier process cut off on its way is settled now, not at
    // the register's next document: found made, it reaches the store (and the
    // cloud) and its request's record; so do the documents the store could not
    // take before the process stopped.
    BaseModeExecutor settler(m_fsWorker, m_key);
    settler.setRegData(&m_regData);
    settler.setCycleData(&m_cycleData);
    settler.settleNoteAtStart();
    settler.settleBegunAtStart();
    recordUnrecorded(m_key, fsNumber, last, settler);
    // Before the register's first task: the documents the surviving records
    // may not account for, so that the tills' records are compared before a
    // retry makes a request again (the precise naming comes later): the
    // store as it was before the settling (which may add a document past a
    // gap in it), the note as the settling left it.
    const StartGap gap = startGap(note, DocumentNote::load(m_key), fsNumber, known, stored, last);
    if (!gap.why.isEmpty()) {
        const QString which = documentsNamed(gap.first, gap.last);
        qWarning().noquote() << QStringLiteral("register %1 : %2 of storage %3 may be of requests no surviving "
                                               "record names (%4): a retry of such a request may make it again; "
                                               "compare the tills' records with %2 before they retry")
                                    .arg(m_key, which, fsNumber, gap.why.join(QStringLiteral("; ")));
    }
    // A register whose note and journal do not prove themselves knows of the
    // requests begun on a module replaced since only what the documents
    // store holds: its documents no surviving record accounts for are named
    // now, before the register's first task, and kept for the compare of
    // what the register is asked to make next.
    const bool unvouched = note.pastFrom == DocumentNote::kKnowsNone
                           && (QFile::exists(DocumentNote::fileName(m_key))
                               || QFile::exists(DocumentNote::journalName(m_key)));
    if (unvouched)
        nameReplaced(m_key, *sink, fsNumber, last);
    qint64 storedNow = 0;
    if (sink->lastStored(fsNumber, storedNow) > 0) {
        stored = storedNow;
        known = 1;
    }
    // Which documents no record accounts for is judged after the first
    // task (or in the first idle turn): it reads every record and document
    // of the module up to `last`, which grows with the day, and no request's
    // verdict depends on it (the lines are for a person). Where the start
    // shows the register cannot account for what its storage made (its
    // note or journal lost, damaged or put back older: it vouches for
    // nothing though its files are there; or the store older than the
    // note), a retry of a request whose every record went with them runs
    // as a new sale: the documents to check are named before the
    // register's first task, so that the log names them before any till's
    // retry is made. Only that rare start pays for it.
    m_unaccountedDue = Unaccounted{fsNumber, last, restore};
    if (!restore.isEmpty() || unvouched) {
        // The check cache's records the store lacks are written back at the
        // end of the start's take-up, which runs beside: waited for a while.
        const QDeadlineTimer takeUp(TAKE_UP_WAIT_MS);
        while (!HttpCachePrivate::takeUpFinished() && !takeUp.hasExpired())
            QThread::msleep(20);
        nameUnaccountedDue(true);
    }
    if (known > 0 && last > stored)
        qWarning().noquote() << QStringLiteral("register %1 : documents %2 to %3 of storage %4 are not in the documents "
                                               "store (its last of that storage is %5%6): they do not reach the "
                                               "cloud; the storage archive holds them")
                                    .arg(m_key)
                                    .arg(stored + 1)
                                    .arg(last)
                                    .arg(fsNumber)
                                    .arg(stored)
                                    .arg(restore.isEmpty() ? QString() : QStringLiteral("; ") + restore);
    // The modules this register had before the one in the board, as its
    // journal names their documents: the documents of one that the store
    // lacks (the store put back from a copy older than those documents, or
    // it could not take them) never reach the cloud, and the module's
    // archive went with it, so they are named here; so are the documents of
    // the module in the board when the store holds an earlier module's but
    // none of this one's (a copy older than the replacement).
    if (!note.isNull() && note.fsNumber == fsNumber && note.pastFrom != DocumentNote::kKnowsNone) {
        QMap<QString, qint64> journalLast;
        for (const DocumentNote::Past& entry : note.pastEntries()) {
            if (!entry.fsNumber.isEmpty() && entry.fsNumber != fsNumber && entry.known && entry.docNumber > 0)
                journalLast[entry.fsNumber] = qMax(journalLast.value(entry.fsNumber), qint64(entry.docNumber));
        }
        bool earlierStored = false;
        // Modules of the journal the store holds none of: named once the
        // store is known to hold an earlier one (a new store, or one that
        // cannot be read, has nothing to judge them against).
        QStringList noneStored;
        for (auto it = journalLast.cbegin(); it != journalLast.cend(); ++it) {
            qint64 oldStored = 0;
            const int told = sink->lastStored(it.key(), oldStored);
            if (told == 0)
                noneStored << it.key();
            if (told <= 0)
                continue;
            earlierStored = true;
            if (oldStored < it.value())
                qWarning().noquote() << QStringLiteral("register %1 : documents %2 to %3 of storage %4, replaced since by "
                                                       "%5, are not in the documents store (its last of that storage "
                                                       "is %6; the register's journal names them): they do not reach "
                                                       "the cloud, and that storage's archive went with it")
                                            .arg(m_key)
                                            .arg(oldStored + 1)
                                            .arg(it.value())
                                            .arg(it.key(), fsNumber)
                                            .arg(oldStored);
        }
        // A module between the store's copy and the one in the board (two
        // replacements or more since the copy) left with all its documents.
        for (const QString& module : qAsConst(noneStored)) {
            if (!earlierStored)
                break;
            qWarning().noquote() << QStringLiteral("register %1 : documents 1 to %2 of storage %3, replaced since by "
                                                   "%4, are not in the documents store (it holds none of that "
                                                   "storage; the register's journal names them): they do not reach "
                                                   "the cloud, and that storage's archive went with it")
                                        .arg(m_key)
                                        .arg(journalLast.value(module))
                                        .arg(module, fsNumber);
        }
        if (earlierStored && known == 0 && last > 0)
            qWarning().noquote() << QStringLiteral("register %1 : documents 1 to %2 of storage %3 are not in the "
                                                   "documents store (it holds none of that storage, only of the one "
                                                   "it replaced): they do not reach the cloud; the storage archive "
                                                   "holds them")
                                        .arg(m_key)
                                        .arg(last)
                                        .arg(fsNumber);
    }
    // A note of another module than the one registered in the board was
    // written before that module was replaced: the notes were put back from
    // a copy older than the replacement. The old module's documents after
    // those the note and the store know are in no record, and its archive
    // is gone with it: they are named from their first number on.
    if (!note.isNull() && !note.fsNumber.isEmpty() && note.fsNumber != fsNumber) {
        qint64 oldStored = 0;
        if (sink->lastStored(note.fsNumber, oldStored) < 0)
            oldStored = 0;
        const qint64 noted = note.stage >= DocumentNote::Counting || note.saved ? qint64(note.docNumber)
                                                                                 : qint64(note.lastDoc);
        qWarning().noquote() << QStringLiteral("register %1 : documents from %2 on of storage %3, replaced since by "
                                               "%4: no record accounts for them (the register's note, written "
                                               "before the replacement, was put back from an earlier copy); a "
                                               "retry of a request that made one is made again on storage %4; "
                                               "compare the tills' records of that time before they retry")
                                    .arg(m_key)
                                    .arg(qMax(noted, oldStored) + 1)
                                    .arg(note.fsNumber, fsNumber);
    }
}

bool FrWorkingThread::unaccountedDue() const
{
    // The records the documents store lacks of the check cache are written
    // at the end of the start's take-up, which runs beside the registers:
    // until then a document may lack its record only for now.
    return m_unaccountedDue && HttpCachePrivate::takeUpFinished();
}

void FrWorkingThread::nameUnaccountedDue(bool now)
{
    const Unaccounted due = *m_unaccountedDue;
    m_unaccountedDue.reset();
    const QSharedPointer<DocumentSink> sink = DocumentSink::installed();
    // It reads every record and document of the module up to `last`, which
    // grows with the day: on a thread of the global pool, so that the
    // register's first requests never wait behind it (unless `now`).
    const auto name = [key = m_key, sink, due] {
        if (sink)
            nameUnaccounted(key, *sink, due.fsNumber, due.last, due.restore);
        // The register's start read its note, its journal, and the documents
        // and records of its module into memory and let them go: given back
        // to the system now, once per start (the process's few arenas are
        // shared by every thread, main.cpp), before the line that says this
        // part of the start has ended. The thread's cache of small blocks
        // goes first: a pool thread keeps it, idle, for half a minute, and
        // each block it holds keeps its page of that reading.
        brass::ThreadCaches::giveBackOwn();
        trimHeap();
        qInfo().noquote() << QStringLiteral("register %1 : the documents store compared with storage %2 up to "
                                            "document %3")
                                     .arg(key, due.fsNumber)
                                     .arg(due.last);
    };
    if (now)
        name();
    else
        QtConcurrent::run(name);
}

void FrWorkingThread::nameUnaccounted(const QString& key, DocumentSink& sink, const QString& fsNumber, qint64 last,
                                      const QString& restore)
{
    QElapsedTimer took;
    took.start();
    ArchiveAccount account;
    if (sink.account(key, fsNumber, last, account) < 0) {
        qWarning().noquote() << QStringLiteral("register %1 : the documents store cannot tell which documents of "
                                               "storage %2 its records account for")
                                    .arg(key, fsNumber);
        return;
    }
    const QList<QPair<qint64, qint64>> ranges = account.unaccounted(last);
    qint64 count = 0;
    for (const QPair<qint64, qint64>& range : ranges) {
        count += range.second - range.first + 1;
        const QString which = documentsNamed(range.first, range.second);
        qWarning().noquote() << QStringLiteral("register %1 : %2 of storage %3: no record accounts for them (no "
                                               "request's record names them, nor does the documents store hold "
                                               "them as documents no request makes)%4: a retry of a request that "
                                               "made one is answered from the register's note while the note "
                                               "knows it, otherwise it is made again; compare them with the tills' "
                                               "records")
                                    .arg(key, which, fsNumber,
                                         restore.isEmpty() ? QString() : QStringLiteral("; ") + restore);
    }
    if (!ranges.isEmpty())
        qWarning().noquote() << QStringLiteral("register %1 : %2 documents of storage %3 in %4 ranges no record "
                                               "accounts for (%5 documents of the store and %6 records judged in "
                                               "%7 ms)")
                                    .arg(key)
                                    .arg(count)
                                    .arg(fsNumber)
                                    .arg(ranges.size())
                                    .arg(account.stored.size())
                                    .arg(account.recorded.size())
                                    .arg(took.elapsed());
}

TaskResult FrWorkingThread::switchMode(FrState::Mode mode, const Cashier& cashier, QString* why)
{
    // A register enters a mode only from mode 0.
    if (FrState::current(m_key).mode() != mode)
        m_selector->leaveMode(m_fsWorker);
    return m_selector->setMode(mode, cashier, m_fsWorker, why);
}

void FrWorkingThread::processExternalTask(const FiscTask& task, FiscTaskResult& result)
{
    // A task that reads or changes the shift's totals or the drawer (reports,
    // the shift's closing, the register's status with its drawer, a
    // fiscalisation or closing that closes the shift first) waits for the
    // comparison begun at start. A receipt goes on at once and waits only
    // when its rules look at the drawer (RegModeExecutor::drawerCash); so
    // does the shift's opening, on its own or a receipt's way: it starts the
    // new shift's totals from zero and carries the drawer and gross totals
    // over, which the comparison of the shift closed before repairs at its
    // end when they were wrong (ArchiveTotals::concludeCarried); with a
    // shift open the opening is refused and reads nothing.
    if (ArchiveTotals::comparing(m_key) && task.type() != FiscalCheck && task.type() != TestFiscalCheck
        && task.type() != CycleOpen && task.type() != FsStatusQuery && task.type() != SetTimezone)
        ArchiveTotals(m_fsWorker, m_key, &m_cycleData).finishCompare();
    const Cashier cashier = task.cashier();
    if (cashier != FrState::current(m_key).activeCashier())
        m_selector->leaveMode(m_fsWorker);

    bool cycleWasClosed = false;
    // The mode the task runs in, and what entering it answered.
    FrState::Mode wanted = FrState::current(m_key).mode();
    TaskResult entered = resultcode::Ok;
    QString why;
    const auto enter = [&](FrState::Mode mode) {
        wanted = mode;
        why.clear();
        entered = switchMode(mode, cashier, &why);
    };
    switch (task.type()) {
    case Activate:
    case CloseFs:
        if (FrState::current(m_key).flags() & FrState::CycleOpen) {
            // The request is judged in full before the shift is closed for
            // it: a refused one leaves the shift open and makes nothing.
            const RegisterHooks hooks = registerHooks();
            if (hooks.judgeTask
                && !hooks.judgeTask(m_fsWorker, m_key, task, cashier, &m_regData, &m_cycleData, result)) {
                qWarning() << "register" << m_key << ": task" << task.type() << "refused before the shift closing with"
                           << result.result();
                result.setTask(task);
                return;
            }
            enter(FrState::ZMode);
            if (hooks.closeCycleSilent)
                hooks.closeCycleSilent(m_fsWorker, m_key, m_selector->cashier(), &m_regData, &m_cycleData);
        }
        enter(FrState::FsMode);
        break;
    case FiscalCheck:
    case CycleOpen:
    case TestFiscalCheck:
        cycleWasClosed = !pellan::FsStatusW::status(m_key).cycleIsOpen();
        enter(FrState::RegMode);
        break;
    case CycleClose:
        enter(FrState::ZMode);
        break;
    case CalcReport:
    case XReport:
        enter(FrState::XMode);
        break;
    case FiscalDoc:
        enter(FrState::FsMode);
        break;
    default:
        // Status queries, the time zone and values that name no task run
        // in the mode in force.
        break;
    }

    const QSharedPointer<BaseModeExecutor> executor = m_selector->executor(m_fsWorker);
    if (entered != resultcode::Ok && FrState::current(m_key).mode() != wanted) {
        // The register could not enter the task's mode: nothing of the task
        // was begun. The answer says why (233 the storage not reached, 168
        // a storage module other than the registered one, 30 a mode that
        // cannot be left now, 140 a cashier without name), never "another
        // mode" (102) for the mode the register was left in. Each is a state
        // that may pass: the request is not kept, and a retry of the same
        // request runs once the cause is gone (RequestLedger::mayPass).
        qWarning().noquote() << QStringLiteral("register %1 : task %2 not run: mode %3 not entered, %4%5")
                                        .arg(m_key)
                                        .arg(task.type())
                                        .arg(int(wanted))
                                        .arg(entered)
                                        .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
        result.setResult(entered);
        if (!why.isEmpty())
            result.setResultDescription(resultCodeText(entered) + QStringLiteral(": ") + why);
        result.setTask(task);
        // A receipt's or fiscalisation's answer names its request, as the
        // executors' own refusals do.
        if (!task.sessionId().isEmpty() && (task.type() == FiscalCheck || task.type() == Activate))
            result.setData({{QStringLiteral("sessionId"), task.sessionId()}});
    } else if (executor) {
        executor->setCashier(m_selector->cashier());
        executor->setRegData(&m_regData);
        executor->setCycleData(&m_cycleData);
        executor->execute(task, result);
    } else {
        result.setResult(resultcode::WrongMode);
        result.setTask(task);
    }

    if (result.result() == resultcode::WrongMode || result.result() == resultcode::CycleOver24h
        || task.type() == CycleOpen || task.type() == CycleClose || cycleWasClosed) {
        qWarning() << "CHECK_EEPROM_CYCLE";
        checkEepromCycle();
    }
}

void FrWorkingThread::idleOfdWork(StatusAge age)
{
    if (m_stopping)
        return;
    if (!m_ofdThread) {
        if (m_fsWorker)
            m_fsWorker->setOfdConnectionState(0);
        initOfdWorker();
        // Without an operator record the next try is a minute away; with a
        // new link its connection report runs the exchange.
        m_ofdDue.setRemainingTime(m_ofdThread ? m_connectBackoffMs : IDLE_STEP_INTERVAL_MS);
        if (!m_ofdThread)
            m_lastActivity.start();
        return;
    }
    // Right after a task the status it left is fresh: no document is open.
    pellan::FsStatus status;
    if (age == StatusStale && (!m_fsWorker || !m_fsWorker->updateFsStatus(status) || status.docType() != 0)) {
        m_lastActivity.start();
        m_ofdDue.setRemainingTime(IDLE_STEP_INTERVAL_MS);
        return;
    }
    processOfdExchange();
}

void FrWorkingThread::processOfdExchange()
{
    if (!m_fsWorker || m_stopping)
        return;
    // Unless a rule below says otherwise, the next step is a minute away.
    m_ofdDue.setRemainingTime(IDLE_STEP_INTERVAL_MS);
    pellan::FiscalStorageAnswer answer;
    pellan::FsOfdTransportState transport;
    if (!m_fsWorker->readOfdExchangeStatus(answer) || answer.answerCode() != pellan::FSAnswerCode::Ok
        || answer.getFsOfdTransportState(transport) != 0 || !transport.isValid())
        return;
    const quint32 state = transport.state();
    const bool pending = transport.offlineDocsCount() != 0 || (state & MESSAGE_WAITING);

    if (!m_ofdConnected) {
        if (state & LINK_UP)
            m_fsWorker->setOfdConnectionState(0);
        if (pending) {
            // The link reports its connection; without one the next attempt
            // waits longer each time, up to five minutes.
            emit connectToOfd();
            m_ofdDue.setRemainingTime(m_connectBackoffMs);
            m_connectBackoffMs = std::min(m_connectBackoffMs * 2, CONNECT_BACKOFF_MAX_MS);
        } else {
            m_lastActivity.start();
        }
        return;
    }
    if ((state & AWAITING_RECEIPT) && m_lastOfdSend.isValid() && m_lastOfdSend.elapsed() > RECEIPT_OVERDUE_MS) {
        m_fsWorker->setOfdConnectionState(0);
        return;
    }
    // The next two steps change the storage's state, so the step after
    // them follows at once; a storage that keeps reporting the same state
    // is asked again only after the quiet time.
    if (!(state & LINK_UP) || transport.docIsReading()) {
        if (!(state & LINK_UP))
            m_fsWorker->setOfdConnectionState(1);
        else
            m_fsWorker->cancelOfdMessageRead();
        m_ofdDue = QDeadlineTimer(++m_repeatedSteps > MAX_REPEATED_STEPS ? IDLE_GATE_MS : 0);
        return;
    }
    m_repeatedSteps = 0;
    if ((state & AWAITING_RECEIPT) && m_awaitingReceipt && m_lastOfdSend.isValid()
        && m_lastOfdSend.elapsed() < RECEIPT_WAIT_MS) {
        // The message is out: wait for the answer, the end of the connection
        // or a minute, whichever comes first.
        m_ofdDue.setRemainingTime(RECEIPT_WAIT_MS - m_lastOfdSend.elapsed());
        return;
    }
    if (pending) {
        QByteArray message;
        if (m_fsWorker->readOfdMessage(message)) {
            emit sendOfdDocument(message);
            m_lastOfdSend.start();
            m_awaitingReceipt = true;
            m_backlogBehind = transport.offlineDocsCount() > CATCH_UP_ABOVE;
            m_ofdDue.setRemainingTime(RECEIPT_WAIT_MS);
        }
        return;
    }
    m_lastActivity.start();
}

void FrWorkingThread::initOfdWorker()
{
    stopOfdWorker();
    BaseModeExecutor executor(m_fsWorker, m_key);
    executor.setRegData(&m_regData);
    executor.setCycleData(&m_cycleData);
    const pellan::RegData regData = executor.loadRegData();
    OfdData ofd;
    if (!m_queue->ofdData(regData.ofdInn(), ofd)) {
        qWarning() << "NO OFD_DATA" << m_key << regData.ofdInn();
        return;
    }
    qWarning().noquote() << m_key << "operator" << ofd.host() << ofd.port() << ofd.inn();
    auto* worker = new OfdWorker(m_key, ofd);
    auto* thread = new brass::AbstractWorkerThread(worker, this);
    connect(worker, &OfdWorker::connectionStateChanged, this, &FrWorkingThread::ofdStateChanged, Qt::QueuedConnection);
    connect(this, &FrWorkingThread::connectToOfd, worker, qOverload<>(&OfdWorker::open), Qt::QueuedConnection);
    connect(this, &FrWorkingThread::disconnectFromOfd, worker, qOverload<>(&OfdWorker::close), Qt::QueuedConnection);
    connect(this, &FrWorkingThread::sendOfdDocument, worker, &OfdWorker::sendDocument, Qt::QueuedConnection);
    connect(worker, &OfdWorker::receiptRecieved, this, &FrWorkingThread::ofdReceiptRecieved, Qt::QueuedConnection);
    connect(worker, &OfdWorker::messagesLost, this, &FrWorkingThread::ofdMessagesLost, Qt::QueuedConnection);
    m_ofdThread = thread;
    thread->start();
}

void FrWorkingThread::awaitOfdAnswerBeforeStop()
{
    // A message on its way to the operator whose answer never reaches the
    // storage is read and sent again after the restart: the operator would
    // get the document twice. Its answer is waited for, briefly, and written
    // back; no further step starts meanwhile.
    if (!m_awaitingReceipt || !m_ofdThread || !m_fsWorker)
        return;
    // The thread's own event loop has ended by now (an event loop started
    // here would return at once): its dispatcher delivers the link's
    // queued answer, and a timer wakes it at the limit.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher)
        return;
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(STOP_ANSWER_WAIT_MS);
    m_stopWaiting = true;
    while (m_awaitingReceipt && m_stopWaiting && limit.isActive() && m_fsWorker)
        dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    m_stopWaiting = false;
    if (m_awaitingReceipt)
        qWarning().noquote() << m_key << "stops with an operator message unanswered; the storage sends it again";
}

void FrWorkingThread::stopOfdWorker()
{
    m_ofdConnected = false;
    m_awaitingReceipt = false;
    if (!m_ofdThread)
        return;
    brass::AbstractWorkerThread* thread = m_ofdThread;
    m_ofdThread.clear();
    thread->quit();
    // The link's stop may wait for its socket to close; it ends by itself.
    while (!thread->wait(10000))
        qWarning().noquote() << m_key << "still waiting for the operator link to stop";
    delete thread;
}

void FrWorkingThread::ofdStateChanged(bool connected)
{
    if (m_fsWorker && connected != m_ofdConnected)
        m_fsWorker->setOfdConnectionState(connected ? 1 : 0);
    m_ofdConnected = connected;
    // A message in flight stays awaited across a close: the worker opens a
    // new connection for a message that reached it after the old one ended,
    // and reports the ones that will get no answer (ofdMessagesLost). Taking
    // every close for a lost message would read the same document again and
    // send it a second time beside the first.
    if (!connected)
        return;
    m_connectBackoffMs = CONNECT_BACKOFF_MIN_MS;
    processOfdExchange();
    keepStepNearTask();
    updateBusyFlag();
    scheduleNextTurn();
}

void FrWorkingThread::ofdMessagesLost(int count)
{
    qWarning().noquote() << m_key << count << "operator message(s) got no answer; the storage's message is read again";
    m_awaitingReceipt = false;
    m_stopWaiting = false;
}

void FrWorkingThread::ofdReceiptRecieved(QByteArray data)
{
    qDebug().noquote() << m_key << "operator receipt" << logbinary(data.left(64), "UTF-8");
    m_awaitingReceipt = false;
    if (!m_fsWorker) {
        qWarning().noquote() << m_key << "operator receipt dropped: no storage worker";
        return;
    }
    pellan::FiscalStorageAnswer answer;
    if (m_fsWorker->sendOfdReceipt(data, answer)) {
        qDebug() << "OK";
    } else {
        m_fsWorker->cancelOfdMessageRead();
        quint8 code = 0;
        m_fsWorker->cancelDocument(code);
        pellan::FiscalStorageAnswer status;
        pellan::FsOfdTransportState transport;
        m_fsWorker->readOfdExchangeStatus(status);
        status.getFsOfdTransportState(transport);
        qWarning().noquote() << m_key << "operator receipt refused by the storage: code" << int(status.answerCode())
                             << "state" << transport.state() << "reading" << (transport.docIsReading() ? "true" : "false")
                             << "unsent" << transport.offlineDocsCount();
    }
    const QByteArray text = answer.data();
    if (!text.isEmpty()) {
        QTextCodec* codec = QTextCodec::codecForName("IBM 866");
        qWarning().noquote() << m_key << "operator message" << logbinary(text, "IBM 866")
                             << (codec ? codec->toUnicode(text) : QString());
    }
    // Stopping: the answer was all that was waited for.
    if (m_stopWaiting) {
        m_stopWaiting = false;
        return;
    }
    // The storage may have the next document ready: hand it over at once,
    // before the next task, so that the link's round trip overlaps the
    // task and one document goes out per task under constant load. A
    // message that reaches the link after the operator closed the
    // connection goes out on a new one.
    m_ofdDue = QDeadlineTimer(0);
    if (exchangeAllowed())
        idleOfdWork(m_docOpenAfterTask ? StatusStale : StatusFresh);
    keepStepNearTask();
    updateBusyFlag();
    if (m_catchUpWait.isValid() && m_turnTimer)
        m_turnTimer->start(0);
    scheduleNextTurn();
}

void FrWorkingThread::checkRegData()
{
    m_regData = pellan::RegData();
    m_regFlags = REG_FLAGS_NOT_LOADED;
}

void FrWorkingThread::restoreOnStart()
{
    const RegisterHooks hooks = registerHooks();
    if (hooks.restoreRegDataSilent)
        hooks.restoreRegDataSilent(m_fsWorker, m_key);
    checkEepromCycle(true);
}

void FrWorkingThread::checkEepromCycle(bool atStart)
{
    // What earlier runs counted, before the repairs below level it.
    BaseModeExecutor::noteBoardAtStart(m_key, m_fsWorker);
    checkRegData();
    const pellan::RegData regData = BaseModeExecutor(m_fsWorker, m_key).loadRegData();
    bool ok = false;
    const qint64 serial = regData.cashBoxSerial().toLongLong(&ok, 10);
    const RegisterHooks hooks = registerHooks();
    if (!ok || serial < 1 || serial > 4294967293LL)
        return;
    // The repairs go into the thread's own records, which the register
    // status answers from.
    if (hooks.restoreCycleDataSilent)
        hooks.restoreCycleDataSilent(m_fsWorker, m_key, &m_regData, &m_cycleData);
    // After a task, while the comparison begun at start goes on, the totals
    // are settled at its end (which settles the shift as a Quick settling
    // does, and the next shift's carried values): ended here, the task's
    // answer would wait for every receipt of the shift to be read.
    if (!atStart && ArchiveTotals::comparing(m_key))
        return;
    if (hooks.settleTotals)
        hooks.settleTotals(m_fsWorker, m_key, &m_cycleData, atStart);
}
