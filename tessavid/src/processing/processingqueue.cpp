#include "processing/processingqueue.h"

#include "processing/processingqueueprivate.h"

#include "logger/logadaptors.h"

#include "fsstatus.h"
#include "regdata.h"

#include <QDate>
#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSharedPointer>
#include <QWaitCondition>

#include <QSet>

#include <algorithm>
#include <atomic>
#include <deque>

namespace {
const QString KEY_SEPARATOR = QStringLiteral("##");

struct TaskList
{
    std::deque<FiscTask> tasks;
    TaskQueueNotifier* notifier = nullptr;
};
using TaskListPtr = QSharedPointer<TaskList>;

struct QueueRegistry
{
    ~QueueRegistry() { qDeleteAll(notifiers); }

    QMutex mutex;
    QHash<QString, TaskListPtr> lists;
    // One per key ever asked for; kept for the life of the process so that
    // a listener's connection survives the lists being dropped and made anew.
    QHash<QString, TaskQueueNotifier*> notifiers;
};

struct StoredResult
{
    FiscTaskResult result;
    qint64 storedAt = 0;
};

struct ResultRegistry
{
    QMutex mutex;
    // One condition per waiting caller, by the identity it waits for, so
    // that a stored result wakes only its own waiters.
    QMultiHash<QString, QWaitCondition*> waiters;
    QHash<QString, StoredResult> results;
    qint64 lastSweep = 0;
};

struct CacheRegistry
{
    QMutex mutex;
    QMap<QString, int> flags;
    QMap<QString, pellan::RegData> regData;
    QMap<QString, OfdData> operators;
};

struct Seams
{
    QMutex mutex;
    ProcessingQueue::ResultSink sink;
    ProcessingQueue::ProgressSink progress;
    ProcessingQueue::DropSink dropped;
    ProcessingQueue::Judge judge;
    ProcessingQueue::OfdDataLoader ofdLoader;
    ProcessingQueue::Clock clock;
};

QueueRegistry& queues()
{
    static QueueRegistry instance;
    return instance;
}

ResultRegistry& results()
{
    static ResultRegistry instance;
    return instance;
}

CacheRegistry& caches()
{
    static CacheRegistry instance;
    return instance;
}

Seams& seams()
{
    static Seams instance;
    return instance;
}

// A copy of one seam, taken under the lock and called outside it.
template <typename Seam>
Seam seam(Seam Seams::*member)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    return s.*member;
}

qint64 now()
{
    Seams& s = seams();
    ProcessingQueue::Clock clock;
    {
        QMutexLocker lock(&s.mutex);
        clock = s.clock;
    }
    if (clock)
        return clock();
    static QElapsedTimer monotonic = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return monotonic.elapsed();
}

std::atomic<qint64> resultLifetimeMs{ProcessingQueue::RESULT_LIFETIME_MS};

// Tells the drop sink of the tasks of lists that are gone; called with no
// lock held. A list under several keys counts once.
void reportDropped(const QList<TaskListPtr>& lists)
{
    const ProcessingQueue::DropSink sink = seam(&Seams::dropped);
    QSet<const TaskList*> seen;
    for (const TaskListPtr& list : lists) {
        if (!list || seen.contains(list.data()))
            continue;
        seen.insert(list.data());
        if (!sink)
            continue;
        for (const FiscTask& task : list->tasks)
            sink(task);
    }
}

// Caller holds the queue lock.
TaskQueueNotifier* notifierLocked(QueueRegistry& r, const QString& key)
{
    TaskQueueNotifier*& notifier = r.notifiers[key];
    if (!notifier)
        notifier = new TaskQueueNotifier;
    return notifier;
}

// Caller holds the queue lock.
TaskListPtr newList(QueueRegistry& r, const QString& key)
{
    TaskListPtr list(new TaskList);
    list->notifier = notifierLocked(r, key);
    return list;
}

// Drops results nobody took in time; at most once a second. Caller holds
// the result lock.
void sweepLocked(ResultRegistry& r, qint64 at)
{
    if (at - r.lastSweep < 1000 && at >= r.lastSweep)
        return;
    r.lastSweep = at;
    const qint64 lifetime = resultLifetimeMs.load();
    for (auto it = r.results.begin(); it != r.results.end();) {
        if (at - it.value().storedAt >= lifetime)
            it = r.results.erase(it);
        else
            ++it;
    }
}
} // namespace

// ---- private bodies ----

bool ProcessingQueuePrivate::enqueue(const FiscTask& task)
{
    const QString first = task.frKey();
    const QString second = task.modelSerialKey();
    TaskQueueNotifier* notifier = nullptr;
    QStringList known;
    {
        QueueRegistry& r = queues();
        QMutexLocker lock(&r.mutex);
        TaskListPtr list = r.lists.value(first);
        if (!list)
            list = r.lists.value(second);
        if (list) {
            list->tasks.push_back(task);
            notifier = list->notifier;
        } else {
            known = r.lists.keys();
        }
    }
    if (!notifier) {
        known.sort();
        qWarning().noquote() << first + QLatin1Char(' ') + second << loglist(known);
        return false;
    }
    emit notifier->taskQueued();
    return true;
}

bool ProcessingQueuePrivate::dequeue(const QString& key, FiscTask& out)
{
    QueueRegistry& r = queues();
    QMutexLocker lock(&r.mutex);
    const TaskListPtr list = r.lists.value(key);
    if (!list || list->tasks.empty()) {
        lock.unlock();
        out = FiscTask();
        return false;
    }
    out = std::move(list->tasks.front());
    list->tasks.pop_front();
    return true;
}

bool ProcessingQueuePrivate::registerKeyWithAlias(const QString& key, const QString& alias, bool lock)
{
    if (key.isEmpty() || alias.isEmpty())
        return false;
    QueueRegistry& r = queues();
    QMutexLocker locker(lock ? &r.mutex : nullptr);
    if (!r.lists.contains(key)) {
        const TaskListPtr list = newList(r, key);
        r.lists.insert(key, list);
        r.lists.insert(alias, list);
        return true;
    }
    return addAlias(key, alias, false);
}

bool ProcessingQueuePrivate::addAlias(const QString& key, const QString& alias, bool lock)
{
    if (key.isEmpty() || alias.isEmpty())
        return false;
    QueueRegistry& r = queues();
    QMutexLocker locker(lock ? &r.mutex : nullptr);
    if (!r.lists.contains(key))
        return registerKeyWithAlias(key, alias, false);
    const TaskListPtr list = r.lists.value(key);
    const auto it = r.lists.constFind(alias);
    if (it == r.lists.constEnd()) {
        r.lists.insert(alias, list);
        return true;
    }
    return it.value() == list;
}

void ProcessingQueuePrivate::clear()
{
    QHash<QString, TaskListPtr> dropped;
    QueueRegistry& r = queues();
    {
        QMutexLocker lock(&r.mutex);
        dropped.swap(r.lists);
    }
    // The tasks are reported and destroyed here, outside the lock.
    reportDropped(dropped.values());
}

// ---- public handle ----

ProcessingQueue::ProcessingQueue()
    : d(new ProcessingQueuePrivate)
{
}

ProcessingQueue::~ProcessingQueue()
{
    delete d;
}

bool ProcessingQueue::enqueue(const FiscTask& task)
{
    return d->enqueue(task);
}

bool ProcessingQueue::dequeue(const QString& key, FiscTask& out)
{
    return d->dequeue(key, out);
}

FiscTask ProcessingQueue::dequeue(const QString& key, bool* ok)
{
    FiscTask task;
    const bool found = d->dequeue(key, task);
    if (ok)
        *ok = found;
    return task;
}

bool ProcessingQueue::withdraw(const FiscTask& task)
{
    const QString id = task.taskId();
    FiscTask withdrawn;
    {
        QueueRegistry& r = queues();
        QMutexLocker lock(&r.mutex);
        TaskListPtr list = r.lists.value(task.frKey());
        if (!list)
            list = r.lists.value(task.modelSerialKey());
        if (!list)
            return false;
        // The session is compared first: the identity is a digest made anew
        // for each task looked at.
        const auto it = std::find_if(list->tasks.begin(), list->tasks.end(), [&](const FiscTask& queued) {
            return queued.sessionId() == task.sessionId() && queued.taskId() == id;
        });
        if (it == list->tasks.end())
            return false;
        // Destroyed outside the lock.
        withdrawn = std::move(*it);
        list->tasks.erase(it);
    }
    return true;
}

bool ProcessingQueue::registerKey(const QString& key)
{
    if (key.isEmpty())
        return false;
    QueueRegistry& r = queues();
    QMutexLocker lock(&r.mutex);
    if (!r.lists.contains(key))
        r.lists.insert(key, newList(r, key));
    return true;
}

bool ProcessingQueue::registerKeyWithAlias(const QString& key, const QString& alias, bool lock)
{
    return d->registerKeyWithAlias(key, alias, lock);
}

bool ProcessingQueue::addAlias(const QString& key, const QString& alias)
{
    return d->addAlias(key, alias, true);
}

bool ProcessingQueue::hasKey(const QString& key)
{
    QueueRegistry& r = queues();
    QMutexLocker lock(&r.mutex);
    return r.lists.contains(key);
}

bool ProcessingQueue::removeKey(const QString& key)
{
    if (key.isEmpty())
        return true;
    TaskListPtr list;
    QueueRegistry& r = queues();
    QMutexLocker lock(&r.mutex);
    list = r.lists.value(key);
    if (!list)
        return true;
    for (auto it = r.lists.begin(); it != r.lists.end();) {
        if (it.value() == list)
            it = r.lists.erase(it);
        else
            ++it;
    }
    lock.unlock();
    reportDropped({list});
    return true;
}

void ProcessingQueue::clear()
{
    d->clear();
}

QStringList ProcessingQueue::frKeys()
{
    QStringList keys;
    QueueRegistry& r = queues();
    QMutexLocker lock(&r.mutex);
    for (auto it = r.lists.constBegin(); it != r.lists.constEnd(); ++it) {
        if (it.key().contains(KEY_SEPARATOR))
            keys << it.key();
    }
    return keys;
}

bool ProcessingQueue::frLoad(const QString& key, int& load, quint32& lastDocNumber, bool* away, bool* notFiscal)
{
    if (key.isEmpty())
        return false;
    {
        QueueRegistry& r = queues();
        QMutexLocker lock(&r.mutex);
        const TaskListPtr list = r.lists.value(key);
        if (!list)
            return false;
        load = int(list->tasks.size());
    }
    const pellan::FsStatus status = pellan::FsStatusW::status(key);
    load += status.transportState().offlineDocsCount();
    lastDocNumber = status.lastDocNumber();
    if (away)
        *away = !status.isValid();
    if (notFiscal) {
        // The storage's fiscal phase: receipts are made only in it.
        constexpr quint8 FISCAL_PHASE = 3;
        pellan::RegData registered;
        const QString registeredFs = regData(key, registered) ? registered.fsNumber().trimmed() : QString();
        // A module whose time of use is over refuses every document (215).
        const QDate ends = status.lifeTime().expirationDt();
        *notFiscal = status.isValid()
                     && (status.phase() != FISCAL_PHASE
                         || (!registeredFs.isEmpty() && registeredFs != status.fsNumber().trimmed())
                         || (ends.isValid() && ends < QDate::currentDate()));
    }
    return true;
}

TaskQueueNotifier* ProcessingQueue::notifier(const QString& key)
{
    QueueRegistry& r = queues();
    QMutexLocker lock(&r.mutex);
    return notifierLocked(r, key);
}

bool ProcessingQueue::putResult(const FiscTaskResult& result)
{
    const QString id = result.task().taskId();
    const qint64 at = now();
    ResultRegistry& r = results();
    QMutexLocker lock(&r.mutex);
    sweepLocked(r, at);
    StoredResult& slot = r.results[id];
    slot.result = result;
    slot.storedAt = at;
    for (auto it = r.waiters.constFind(id); it != r.waiters.constEnd() && it.key() == id; ++it)
        it.value()->wakeAll();
    return true;
}

bool ProcessingQueue::storeResult(const FiscTaskResult& result)
{
    if (const ResultSink sink = seam(&Seams::sink))
        sink(result);
    return putResult(result);
}

bool ProcessingQueue::hasResult(const QString& taskId)
{
    const qint64 at = now();
    ResultRegistry& r = results();
    QMutexLocker lock(&r.mutex);
    sweepLocked(r, at);
    return r.results.contains(taskId);
}

FiscTaskResult ProcessingQueue::takeResult(const QString& taskId, bool* found)
{
    const qint64 at = now();
    ResultRegistry& r = results();
    QMutexLocker lock(&r.mutex);
    sweepLocked(r, at);
    const auto it = r.results.find(taskId);
    if (found)
        *found = it != r.results.end();
    if (it == r.results.end())
        return FiscTaskResult();
    FiscTaskResult result = std::move(it.value().result);
    r.results.erase(it);
    return result;
}

FiscTaskResult ProcessingQueue::waitResult(const QString& taskId, QDeadlineTimer deadline, bool* found)
{
    ResultRegistry& r = results();
    QWaitCondition stored;
    QMutexLocker lock(&r.mutex);
    bool registered = false;
    for (;;) {
        const auto it = r.results.find(taskId);
        if (it != r.results.end()) {
            FiscTaskResult result = std::move(it.value().result);
            r.results.erase(it);
            if (registered)
                r.waiters.remove(taskId, &stored);
            if (found)
                *found = true;
            return result;
        }
        if (deadline.hasExpired()) {
            if (registered)
                r.waiters.remove(taskId, &stored);
            if (found)
                *found = false;
            return FiscTaskResult();
        }
        if (!registered) {
            r.waiters.insert(taskId, &stored);
            registered = true;
        }
        stored.wait(&r.mutex, deadline);
    }
}

void ProcessingQueue::cacheRegData(const pellan::RegData& data)
{
    const QString number = data.regNumeber().trimmed();
    if (number.isEmpty())
        return;
    const QString frKey = makeFrKey(data.cashboxModel(), data.cashBoxSerial()).trimmed();
    CacheRegistry& r = caches();
    QMutexLocker lock(&r.mutex);
    r.regData.insert(number, data);
    if (!frKey.isEmpty())
        r.regData.insert(frKey, data);
}

bool ProcessingQueue::regData(const QString& key, pellan::RegData& out)
{
    const QString trimmed = key.trimmed();
    out = pellan::RegData();
    if (trimmed.isEmpty())
        return false;
    CacheRegistry& r = caches();
    QMutexLocker lock(&r.mutex);
    const auto it = r.regData.constFind(trimmed);
    if (it == r.regData.constEnd())
        return false;
    out = it.value();
    return true;
}

bool ProcessingQueue::testFrFlags(int flags, const QString& key)
{
    CacheRegistry& r = caches();
    QMutexLocker lock(&r.mutex);
    const auto it = r.flags.constFind(key);
    if (it == r.flags.constEnd())
        return false;
    if (flags == 0)
        return it.value() == 0;
    return (it.value() & flags) == flags;
}

void ProcessingQueue::setFrFlags(int flags, const QString& key)
{
    CacheRegistry& r = caches();
    QMutexLocker lock(&r.mutex);
    r.flags[key] |= flags;
}

void ProcessingQueue::clearFrFlags(int flags, const QString& key)
{
    CacheRegistry& r = caches();
    QMutexLocker lock(&r.mutex);
    const auto it = r.flags.find(key);
    if (it != r.flags.end())
        it.value() &= ~flags;
}

bool ProcessingQueue::ofdData(const QString& inn, OfdData& out)
{
    out.clear();
    if (inn.size() != 10 && inn.size() != 12)
        return false;
    CacheRegistry& r = caches();
    bool known = false;
    {
        QMutexLocker lock(&r.mutex);
        known = r.operators.contains(inn);
    }
    if (!known)
        reloadOfdData();
    QMutexLocker lock(&r.mutex);
    const auto it = r.operators.constFind(inn);
    if (it == r.operators.constEnd())
        return false;
    out = it.value();
    return true;
}

void ProcessingQueue::reloadOfdData()
{
    OfdDataLoader loader;
    {
        Seams& s = seams();
        QMutexLocker lock(&s.mutex);
        loader = s.ofdLoader;
    }
    QMap<QString, OfdData> fresh;
    if (!loader || !loader(fresh)) {
        qWarning() << "operator records not loaded: no profiles database";
        return;
    }
    CacheRegistry& r = caches();
    QMutexLocker lock(&r.mutex);
    r.operators.swap(fresh);
}

void ProcessingQueue::setResultSink(const ResultSink& sink)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    s.sink = sink;
}

void ProcessingQueue::setProgressSink(const ProgressSink& sink)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    s.progress = sink;
}

void ProcessingQueue::reportProgress(const DocumentProgress& progress)
{
    if (const ProgressSink sink = seam(&Seams::progress))
        sink(progress);
}

void ProcessingQueue::setJudge(const Judge& judge)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    s.judge = judge;
}

ProcessingQueue::RunVerdict ProcessingQueue::judge(const RunFacts& facts)
{
    if (const Judge judge = seam(&Seams::judge))
        return judge(facts);
    bool decided = false;
    return judgeByNote(facts, decided);
}

namespace {

// Whether the documents store's request records name document `number` as
// made for another request than the one of the note: a note with its
// request's ids names it by them; a note of a document without request (a
// shift closing, an opening or storage closing without id) has no record of
// its own, so any record names another's. A note of an older file names its
// request by no ids: no record proves another's there. Records that cannot
// be read prove nothing either: the storage's number is judged by alone.
bool madeForAnother(const ProcessingQueue::RunFacts& facts, quint32 number)
{
    if (!facts.recordedMakers)
        return false;
    const DocumentNote& note = facts.note;
    QList<DocumentNote::Origin> makers;
    if (!facts.recordedMakers(number, makers)) {
        qWarning().noquote() << "register" << facts.key
                             << QStringLiteral(": the documents store's request records cannot be read; document %1 "
                                               "after the note's number is judged by the storage alone")
                                        .arg(number);
        return false;
    }
    const DocumentNote::Origin& own = note.origin;
    const bool named = !own.clientId.isEmpty() && !own.sessionId.isEmpty();
    if (!named && !note.taskId.isEmpty())
        return false;
    for (const DocumentNote::Origin& maker : qAsConst(makers)) {
        if (!named || maker.cabinetId != own.cabinetId || maker.clientId != own.clientId
            || maker.sessionId != own.sessionId) {
            qWarning().noquote() << "register" << facts.key
                                 << QStringLiteral(": document %1 after the note's number is recorded as made for "
                                                   "request %2 %3 %4, not the note's: the note is older than the "
                                                   "storage")
                                            .arg(number)
                                            .arg(maker.cabinetId, maker.clientId, maker.sessionId);
            return true;
        }
    }
    return false;
}

} // namespace

ProcessingQueue::RunVerdict ProcessingQueue::judgeByNote(const RunFacts& facts, bool& decided)
{
    RunVerdict verdict;
    const DocumentNote& note = facts.note;
    // A shift closing, an explicit shift opening and a storage closing carry
    // no request id (the last two are noted without one); one cut off before
    // its road ended is the same document asked for again.
    const bool own = !note.isNull() && (facts.cutOff || note.matches(facts.requestId, facts.kind));
    const bool closingAgain = !facts.cutOff && facts.kind == 0x13 && note.kind == 0x13 && !note.settled();
    const bool idlessAgain = !facts.cutOff && (facts.kind == 0x11 || facts.kind == 0x04) && facts.requestId.isEmpty()
                             && note.kind == facts.kind && note.taskId.isEmpty() && !note.settled();
    decided = !facts.retry && (own || closingAgain || idlessAgain);
    // The register saw the note's road end without a document: nothing to
    // ask the storage (whatever it made since is another request's).
    if (!decided || (own && note.notMade))
        return verdict;
    // The storage went past the number noted before the document: the
    // document after it is the one begun.
    quint32 last = 0;
    const bool read = facts.storageLast && facts.storageLast(last);
    // Every document of the register is begun under a note of its own, and
    // a note's cut-off document is settled before the next one is begun:
    // past a note whose document is not known made the storage holds one
    // document at most. More, and the note is older than the storage (put
    // back from a copy, or the board worked elsewhere since): the document
    // after its number may be another request's, and whether its own was
    // made is for a check by hand. A shift closing or an opening without
    // id asked again is then a new one: the storage refuses it when it
    // was made.
    const bool docKnown = note.stage >= DocumentNote::Counting && note.docNumber == note.lastDoc + 1;
    // One past it, the document is the note's unless a request's record
    // names it as another request's: the note is then as old as above, put
    // back from a copy taken before the storage made that one. The records
    // are read only here, when a note's document is judged.
    const bool stale = read && !docKnown
                       && (qint64(last) > qint64(note.lastDoc) + 1
                           || (last == note.lastDoc + 1 && madeForAnother(facts, note.lastDoc + 1)));
    if (stale) {
        if (!own)
            return verdict;
        verdict.kind = RunVerdict::Unknown;
        verdict.check =
                QStringLiteral("check the documents of register %1 from number %2").arg(facts.key).arg(note.lastDoc + 1);
    } else if (read && last > note.lastDoc) {
        verdict.kind = RunVerdict::Made;
        verdict.docNumber = note.lastDoc + 1;
        verdict.ownNote = true;
        if (own && !note.taskId.isEmpty())
            verdict.check =
                    QStringLiteral("check the documents of register %1 from number %2").arg(facts.key).arg(note.lastDoc + 1);
    } else if (own && !read) {
        // The document may be there: nothing new is begun before the
        // storage tells.
        verdict.kind = RunVerdict::NoStorage;
    }
    return verdict;
}

void ProcessingQueue::setDropSink(const DropSink& sink)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    s.dropped = sink;
}

void ProcessingQueue::setResultLifetime(qint64 ms)
{
    resultLifetimeMs.store(ms > 0 ? ms : RESULT_LIFETIME_MS);
}

qint64 ProcessingQueue::resultLifetime()
{
    return resultLifetimeMs.load();
}

void ProcessingQueue::setOfdDataLoader(const OfdDataLoader& loader)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    s.ofdLoader = loader;
}

void ProcessingQueue::setClock(const Clock& clock)
{
    Seams& s = seams();
    QMutexLocker lock(&s.mutex);
    s.clock = clock;
}
