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

struct InFlight
{
    RequestLedger::Identity id;
    bool resumed = false;
    bool made = false; // the register told that the document was made
    QString digest;    // the digest of the request's meaning
};

struct HeldClaim
{
    RequestLedger::Claim owner = 0;
    qint64 until = 0; // on the ledger's clock
};

struct Ledger
{
    QMutex mutex;
    QWaitCondition released;
    QHash<QString, HeldClaim> claims;        // identity key -> its claim
    QHash<QString, InFlight> tasks;          // task id -> its request
    QHash<QString, QString> taskOfRequest;   // identity key -> task id
    RequestLedger::Claim lastOwner = 0;
    RequestLedger::Clock clock;

    // Caller holds the mutex.
    qint64 nowLocked() const { return clock ? clock() : QDeadlineTimer::current().deadline(); }
    // The milliseconds the claim of the key still holds; 0 when none holds.
    qint64 heldForLocked(const QString& key) const
    {
        const auto it = claims.constFind(key);
        return it == claims.constEnd() ? 0 : qMax<qint64>(0, it->until - nowLocked());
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
};

Ledger& ledger()
{
    static Ledger instance;
    return instance;
}

// The record of a sent task; false when the ledger did not send it.
bool findTask(const QString& taskId, InFlight& found)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    const auto it = l.tasks.constFind(taskId);
    if (taskId.isEmpty() || it == l.tasks.constEnd())
        return false;
    found = *it;
    return true;
}

void forgetTask(const QString& taskId)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    l.forgetTaskLocked(taskId);
}

// Releases the row of a request for which nothing was made; the row of a
// request an earlier task may have carried out stays.
void releaseRow(const InFlight& request, const char* why)
{
    if (request.resumed || request.made)
        return;
    const RequestLedger::Identity& id = request.id;
    if (!HttpCache().releaseCheckData(id.cabinetId, id.clientId, id.sessionId))
        qWarning().noquote() << "The row of the request" << why << "could not be released" << id.cabinetId
                             << id.clientId << id.sessionId;
}

// Whether the register can answer a row noted as made: it names its
// register and document. `check` names what to look at otherwise.
bool madeRowAnswerable(const RequestProgress& noted, QString& check)
{
    if (!noted.registerKey.isEmpty() && noted.docNumber > 0)
        return true;
    check = QStringLiteral("check document %2 of register %1").arg(noted.registerKey).arg(noted.docNumber);
    return false;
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

RequestLedger::Claim RequestLedger::claim(const Identity& id, int waitMs, int holdMs, QString* running)
{
    Ledger& l = ledger();
    const QString key = id.key();
    const QDeadlineTimer waitDeadline(qMax(0, waitMs));
    QMutexLocker lock(&l.mutex);
    for (qint64 held = l.heldForLocked(key); held > 0; held = l.heldForLocked(key)) {
        if (waitDeadline.hasExpired())
            return 0;
        // Wake at the twin's end of claim at the latest.
        l.released.wait(&l.mutex, QDeadlineTimer(qMin<qint64>(held, waitDeadline.remainingTime())));
    }
    const Claim owner = ++l.lastOwner;
    l.claims.insert(key, HeldClaim{owner, l.nowLocked() + qMax(0, holdMs)});
    if (running)
        *running = l.taskOfRequest.value(key);
    return owner;
}

void RequestLedger::release(const Identity& id, Claim owner)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    const auto it = l.claims.find(id.key());
    if (it == l.claims.end() || it->owner != owner)
        return;
    l.claims.erase(it);
    l.released.wakeAll();
}

bool RequestLedger::isClaimed(const Identity& id)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    return l.heldForLocked(id.key()) > 0;
}

void RequestLedger::setClock(const Clock& clock)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    l.clock = clock;
}

bool RequestLedger::store(HttpCache& cache, const Identity& id, const RequestIdentity& onRegister,
                          const QVariantMap& request, const QString& digest)
{
    RequestProgress progress;
    progress.state = RequestState::Sent;
    progress.registerKey = onRegister.key();
    const pellan::FsStatus status = pellan::FsStatusW::status(progress.registerKey);
    if (status.isValid()) {
        progress.lastDoc = status.lastDocNumber();
        // The module the request is begun on, as far as known now (the
        // register names it again before its opening command goes out).
        progress.fsNumber = status.fsNumber().trimmed();
    }
    return cache.storeIncomingCheckData(id.cabinetId, id.clientId, id.sessionId, request, progress,
                                        onRegister.onRegister(), digest);
}

bool RequestLedger::resume(const FiscTask& task, const CachedCheck& stored, QString& check, bool* unmade)
{
    const QString key = stored.progress.registerKey.isEmpty() ? makeFrKey(task.model(), task.serial())
                                                              : stored.progress.registerKey;
    ProcessingQueue::RunFacts facts;
    facts.key = key;
    facts.requestId = task.identityOn(key).onRegister();
    facts.note = DocumentNote::load(key);
    facts.fsNumber = pellan::FsStatusW::status(key).fsNumber().trimmed();
    facts.retry = true;
    facts.storageLast = [&key](quint32& last) {
        const pellan::FsStatus status = pellan::FsStatusW::status(key);
        if (!status.isValid())
            return false;
        last = status.lastDocNumber();
        return true;
    };
    const ProcessingQueue::RunVerdict verdict = judgeWithRow(facts, &stored);
    if (unmade)
        *unmade = verdict.kind == ProcessingQueue::RunVerdict::Run && verdict.unmade;
    if (verdict.kind != ProcessingQueue::RunVerdict::Unknown)
        return true;
    check = verdict.check;
    return false;
}

namespace {

// The documents a request goes through on its way to its own: a receipt
// opens its shift, a re-registration closes it. Neither is ever the
// document a request with an id asks for.
bool onTheWay(quint8 kind)
{
    return kind == 0x11 || kind == 0x13;
}

// The document a register reports made, as the request's row notes it.
void noteMade(RequestProgress& progress, const ProcessingQueue::DocumentProgress& report)
{
    progress.state = RequestState::Made;
    progress.docNumber = report.docNumber;
    progress.fiscalSign = report.fiscalSign;
    progress.fsNumber = report.fsNumber;
}

// The record of a made document's request, written by the ledger itself
// when the request's row could not tell it (the check cache could not
// write, or holds no row of the request): a request's record never waits
// on the cache.
void recordMade(const RequestLedger::Identity& id, const QString& digest, const RequestProgress& made)
{
    MadeRequest record;
    record.cabinetId = id.cabinetId;
    record.clientId = id.clientId;
    record.sessionId = id.sessionId;
    record.registerKey = made.registerKey;
    record.lastDoc = made.lastDoc;
    record.docNumber = made.docNumber;
    record.fiscalSign = made.fiscalSign;
    record.fsNumber = made.fsNumber;
    record.requestDigest = digest;
    record.keptMs = HttpCachePrivate::now();
    if (HttpCachePrivate::tellMade(record))
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ": document"
                             << made.docNumber << "of register" << made.registerKey
                             << "recorded without its check cache row";
}

// The most documents a register reads from its storage's archive to tell
// whether a request its records say was not made is among those no record
// accounts for (about 30 ms each at a real board's pace): past it, the
// retry is answered "unknown" naming them.
constexpr quint64 kMostCompared = 300;

// A request whose register's records say it was not made there (its note or
// journal entry settled as not made, or naming only a shift opening made on
// its way, or its row sent and never begun), last begun when the storage
// stood at `from` - 1 on module `fs`: a later run of it, which records put
// back from an older copy, lost or damaged know nothing of, may be among the
// documents since that no record vouches for (those a start found made past
// the note, DocumentNote::unrecorded; those before the number from which the
// journal knows every request; every one while the journal proves nothing)
// and no other request's record claims. False when there are none; else
// `verdict` is a Run that reads them first (RunVerdict::compare), or Unknown
// naming them when they are too many to read or their module was replaced,
// or NoStorage when the storage's last number cannot be read now.
QString elsewhereCheck(const ProcessingQueue::RunFacts& facts, const QString& module, quint32 docNumber, qint64 sign,
                       qint64 from);

bool unrecordedSince(const ProcessingQueue::RunFacts& facts, const QString& fs, quint32 from,
                     ProcessingQueue::RunVerdict& verdict)
{
    using Verdict = ProcessingQueue::RunVerdict;
    const DocumentNote& note = facts.note;
    if (fs.isEmpty() || facts.requestId.isEmpty())
        return false;
    // The documents no record vouches for: those a start named, and those
    // before the number from which the journal knows every request begun
    // (an entry older than it, in a journal that lost its proof or was put
    // back alone since, knows nothing of a later run begun before it);
    // with the journal unproven, every one of the module in the board.
    QVector<QPair<quint32, quint32>> unvouched;
    if (note.fsNumber == fs)
        unvouched = note.unrecorded;
    const bool inBoard = !facts.fsNumber.isEmpty() && facts.fsNumber == fs;
    if (note.pastFrom == DocumentNote::kKnowsNone) {
        if (inBoard)
            unvouched.append({ from, DocumentNote::kKnowsNone - 1 });
    } else if (note.fsNumber == fs && note.pastFrom > from) {
        unvouched.append({ from, note.pastFrom - 1 });
    }
    std::sort(unvouched.begin(), unvouched.end());
    if (unvouched.isEmpty()
        || std::none_of(unvouched.cbegin(), unvouched.cend(), [from](const auto& run) { return run.second >= from; }))
        return false;
    verdict = Verdict();
    if (!facts.fsNumber.isEmpty() && facts.fsNumber != fs) {
        // That module was replaced since: its archive went with it.
        verdict.kind = Verdict::Unknown;
        verdict.check = elsewhereCheck(facts, fs, 0, -1, qMax(from, unvouched.first().first));
        return true;
    }
    quint32 last = 0;
    if (facts.fsNumber.isEmpty() || !facts.storageLast || !facts.storageLast(last)) {
        // Only the storage of that module tells which of them it made.
        verdict.kind = Verdict::NoStorage;
        return true;
    }
    QVector<QPair<quint32, quint32>> compare;
    quint64 count = 0;
    for (const auto& open : note.notAccountedFor(fs, from, last, facts.requestId)) {
        quint32 next = open.first;
        for (const auto& run : qAsConst(unvouched)) {
            const quint32 first = qMax(next, run.first), end = qMin(open.second, run.second);
            if (first > end)
                continue;
            compare.append({ first, end });
            count += end - first + 1;
            if (end >= open.second)
                break;
            next = end + 1;
        }
    }
    if (compare.isEmpty())
        return false;
    if (count > kMostCompared) {
        verdict.kind = Verdict::Unknown;
        verdict.check = QStringLiteral("check the documents of register %1 from number %2 to %3: no surviving record "
                                       "accounts for %4 of them (its records were put back from an older copy, "
                                       "lost or damaged)")
                                .arg(facts.key)
                                .arg(compare.first().first)
                                .arg(compare.last().second)
                                .arg(count);
        return true;
    }
    verdict.compare = compare;
    return true;
}

// The register's note of the request was replaced: it recorded what became
// of the document. A shift opening made on the request's way means its own
// document was not begun (its note would be later). False when the register
// recorded nothing of the request.
bool judgeByPast(const ProcessingQueue::RunFacts& facts, ProcessingQueue::RunVerdict& verdict)
{
    using Verdict = ProcessingQueue::RunVerdict;
    const auto past = facts.note.pastOf(facts.requestId);
    if (!past)
        return false;
    if (!past->known && !past->docNumber && facts.note.pastFrom != DocumentNote::kKnowsNone
        && !past->fsNumber.isEmpty()) {
        // Entered as begun, its outcome not known, in a journal that proves
        // itself with its note: its document is the one after the number
        // it was begun at, as a note's is. The storage of that module still
        // there proves it was never made (its note never written, or the
        // storage never asked); the register's own judgement tells once its
        // storage answers.
        quint32 last = 0;
        const bool read = !facts.fsNumber.isEmpty() && facts.storageLast && facts.storageLast(last);
        if (!read) {
            verdict.kind = Verdict::NoStorage;
            return true;
        }
        if (facts.fsNumber == past->fsNumber && last == past->lastDoc) {
            verdict.unmade = facts.retry;
            return true;
        }
        // The storage went past that number, and the document after it is
        // another request's by the register's own record (its note or
        // journal names it made there): the register makes one document at
        // a time, so this one's would have been that very document. Only a
        // note that accounts for every document the storage made is of the
        // storage's time: one put back from an older copy, with its journal,
        // knows nothing of the request's later runs. And every document the
        // storage made since must be another request's by that record: one
        // no record accounts for may be this request's own, of a later run
        // a journal put back from before it knows nothing of.
        const DocumentNote& note = facts.note;
        const quint32 accounted = note.stage >= DocumentNote::Counting || note.settled()
                                          ? qMax(note.lastDoc, note.docNumber)
                                          : note.lastDoc + 1;
        if (facts.fsNumber == past->fsNumber && last > past->lastDoc && !note.isNull()
            && note.fsNumber == facts.fsNumber && last <= accounted) {
            if (facts.note.claimedByAnother(past->fsNumber, past->lastDoc + 1, facts.requestId)
                && facts.note.othersMadeEvery(past->fsNumber, past->lastDoc + 1, last, facts.requestId)) {
                verdict.unmade = facts.retry;
                return true;
            }
        }
    }
    if (!past->known) {
        verdict.kind = Verdict::Unknown;
        verdict.check =
                QStringLiteral("check the documents of register %1 from number %2").arg(facts.key).arg(past->lastDoc + 1);
    } else if (!facts.retry && past->docNumber && past->kind == facts.kind && !onTheWay(past->kind)) {
        verdict.kind = Verdict::Made;
        verdict.docNumber = past->docNumber;
        // The register answers from its archive only with the document of
        // the module and sign the entry names.
        verdict.fsNumber = past->fsNumber;
        verdict.fiscalSign = past->fiscalSign;
        verdict.check = QStringLiteral("check document %2 of register %1").arg(facts.key).arg(past->docNumber);
    } else if (facts.retry && (!past->docNumber || onTheWay(past->kind))
               && facts.note.pastFrom == DocumentNote::kKnowsNone) {
        // The entry says nothing of the request's own was made, but only a
        // journal that proves itself whole (with its note) proves the entry
        // is the request's newest: a later run of it may be in what a cut
        // or a damage took.
        verdict.kind = Verdict::Unknown;
        verdict.check =
                QStringLiteral("check the documents of register %1 from number %2").arg(facts.key).arg(past->lastDoc + 1);
    } else if (!past->docNumber || onTheWay(past->kind)) {
        // Nothing of the request's own was made there (at most the shift
        // opening on its way): a retry is free to run anywhere, unless the
        // storage made documents since that no surviving record accounts
        // for, which a later run of it may be.
        if (!unrecordedSince(facts, past->fsNumber, qMax(past->lastDoc, past->docNumber) + 1, verdict))
            verdict.unmade = facts.retry;
    }
    return true;
}

bool otherModule(const QString& noted, const QString& now)
{
    return !noted.isEmpty() && !now.isEmpty() && noted != now;
}

// What to check of a request begun on another storage module than the one
// in the register now: its document there, or its documents from a number on.
QString elsewhereCheck(const ProcessingQueue::RunFacts& facts, const QString& module, quint32 docNumber, qint64 sign,
                       qint64 from)
{
    const QString now = QStringLiteral("the storage of register %1 is %2 now").arg(facts.key, facts.fsNumber);
    if (docNumber)
        return QStringLiteral("check document %1 of storage %2 with fiscal sign %3: %4")
                .arg(docNumber)
                .arg(module, sign >= 0 ? QString::number(sign) : QStringLiteral("unknown"), now);
    if (from > 0)
        return QStringLiteral("check the documents of storage %1 from number %2: %3").arg(module).arg(from).arg(now);
    return QStringLiteral("check the documents of storage %1: %2").arg(module, now);
}

// A request the register's note, its journal or the request's row name as
// begun on another storage module than the one in the register now (one
// replaced since): whatever became of it there, it is never made on this
// one, whose numbers say nothing of the other's. False when none names it
// so (a journal entry that proves nothing was made there leaves the
// request to the other rules).
bool judgeElsewhere(const ProcessingQueue::RunFacts& facts, const CachedCheck* row,
                    ProcessingQueue::RunVerdict& verdict)
{
    using Verdict = ProcessingQueue::RunVerdict;
    if (facts.cutOff || facts.requestId.isEmpty() || facts.fsNumber.isEmpty())
        return false;
    const DocumentNote& note = facts.note;
    QString module;
    quint32 docNumber = 0;
    qint64 sign = -1;
    qint64 from = -1;
    const auto past = note.pastOf(facts.requestId);
    if (!note.isNull() && note.taskId == facts.requestId && !onTheWay(note.kind)) {
        // A note settled as not made proves nothing was made there.
        if (!otherModule(note.fsNumber, facts.fsNumber) || note.notMade)
            return false;
        module = note.fsNumber;
        docNumber = note.stage >= DocumentNote::Counting ? note.docNumber : 0;
        sign = docNumber ? note.fiscalSign : -1;
        from = qint64(note.lastDoc) + 1;
    } else if (past && !onTheWay(past->kind)) {
        if (!otherModule(past->fsNumber, facts.fsNumber) || (past->known && !past->docNumber))
            return false;
        module = past->fsNumber;
        docNumber = past->known ? past->docNumber : 0;
        sign = past->fiscalSign;
        from = qint64(past->lastDoc) + 1;
    } else if (row && !past && (row->progress.state == RequestState::Sent || row->progress.state == RequestState::Begun)
               && otherModule(row->progress.fsNumber, facts.fsNumber)) {
        module = row->progress.fsNumber;
        from = row->progress.lastDoc >= 0 ? row->progress.lastDoc + 1 : -1;
    } else {
        return false;
    }
    verdict = Verdict();
    verdict.kind = Verdict::Unknown;
    verdict.check = elsewhereCheck(facts, module, docNumber, sign, from);
    return true;
}

// What a request's row and the register's record of replaced notes tell of
// a request stored without answer whose note is not the register's last.
ProcessingQueue::RunVerdict judgeByRow(const ProcessingQueue::RunFacts& facts, const RequestProgress& noted)
{
    using Verdict = ProcessingQueue::RunVerdict;
    Verdict verdict;
    const DocumentNote& note = facts.note;
    // The row names the document the storage made for the request: the
    // register answers it from its archive. A row that does not name it on
    // this register leaves only a check by hand.
    if (noted.state == RequestState::Made) {
        QString unnamed;
        const bool named = madeRowAnswerable(noted, unnamed) && noted.registerKey == facts.key;
        verdict.kind = !named ? Verdict::Unknown : facts.retry ? Verdict::Run : Verdict::Made;
        verdict.docNumber = named ? quint32(noted.docNumber) : 0;
        verdict.fromRow = true;
        verdict.fsNumber = noted.fsNumber;
        verdict.fiscalSign = noted.fiscalSign;
        verdict.check = QStringLiteral("check document %2 of register %1").arg(noted.registerKey).arg(noted.docNumber);
        return verdict;
    }
    if (judgeByPast(facts, verdict))
        return verdict;
    // The register judges a resumed request the server sent on proof.
    if (!facts.retry)
        return verdict;
    quint32 read = 0;
    const qint64 last = facts.storageLast && facts.storageLast(read) ? qint64(read) : -1;
    // Nothing went past the number noted before the request's document.
    if (noted.lastDoc >= 0 && last == noted.lastDoc)
        return verdict;
    // The note's numbers are those of the storage module it was begun on:
    // a note of another module than the row's or the one in the register
    // now (the notes put back from a copy taken before the module was
    // replaced) tells nothing of this one's documents.
    const bool noteOfModule =
            !otherModule(note.fsNumber, noted.fsNumber) && !otherModule(note.fsNumber, facts.fsNumber);
    // The register knows every request that began a document since the
    // storage stood at the row's number, the request is none of them, and
    // the storage made nothing past the last one's document.
    if (noted.lastDoc >= 0 && !note.isNull() && noteOfModule && note.pastFrom <= noted.lastDoc && last >= 0
        && last <= qint64(note.lastDoc) + 1)
        return verdict;
    // The register's last note is another request's, begun when the
    // storage stood at or before the row's number, and the storage made
    // nothing past that note's document: a document this request began
    // would have been noted after it and past it.
    if (noted.state == RequestState::Sent && noted.lastDoc >= 0 && !note.isNull() && noteOfModule
        && note.lastDoc <= noted.lastDoc && last >= 0 && last <= qint64(note.lastDoc) + 1)
        return verdict;
    verdict.kind = Verdict::Unknown;
    if (noted.lastDoc >= 0) {
        verdict.check =
                QStringLiteral("check the documents of register %1 from number %2").arg(facts.key).arg(noted.lastDoc + 1);
        return verdict;
    }
    quint32 upTo = quint32(qMax(last, qint64(0)));
    if (!note.isNull())
        upTo = qMax(upTo, qMax(note.lastDoc, note.docNumber));
    verdict.check = upTo ? QStringLiteral("check the documents of register %1 up to number %2").arg(facts.key).arg(upTo)
                         : QStringLiteral("check the documents of register %1").arg(facts.key);
    return verdict;
}

// A retry of a row that was sent and never begun: the register vouches for
// every request begun on the row's module since the storage stood at the
// row's number, and none is this one (its note is another request's, its
// journal has no entry of it): a document it began would have been noted
// there, at or past that number. Neither the storage (which may be away)
// nor the module in the board now (which may have been replaced since) is
// asked. The row's module may be one the register closed before a new one
// took its place: the register vouched for it from the number the closing
// noted, and its journal still holds every entry of it begun since the
// row's number when it holds one begun before.
bool neverBegun(const ProcessingQueue::RunFacts& facts, const RequestProgress& noted)
{
    const DocumentNote& note = facts.note;
    if (!facts.retry || facts.requestId.isEmpty() || noted.state != RequestState::Sent || noted.lastDoc < 0
        || noted.fsNumber.isEmpty() || note.isNull() || note.taskId == facts.requestId
        || note.pastOf(facts.requestId) || note.pastFrom == DocumentNote::kKnowsNone)
        return false;
    if (note.fsNumber == noted.fsNumber) {
        if (note.pastFrom > noted.lastDoc)
            return false;
        // The storage made nothing past what the note accounts for, as far
        // as its last known state tells (the same rule the register applies
        // when it begins its next document): a note and journal put back
        // together from an older copy are of one time and vouch as they
        // did then, but know none of the documents begun since. A storage
        // not read (away) or of another module now tells nothing here.
        const quint32 accounted = note.stage >= DocumentNote::Counting || note.settled()
                                          ? qMax(note.lastDoc, note.docNumber)
                                          : note.lastDoc + 1;
        quint32 last = 0;
        const bool sameModule = facts.fsNumber.isEmpty() || facts.fsNumber == note.fsNumber;
        return !(sameModule && facts.storageLast && facts.storageLast(last) && last > accounted);
    }
    return note.retired.fsNumber == noted.fsNumber && note.retired.from <= noted.lastDoc
           && note.keepsEntryBefore(noted.fsNumber, quint32(noted.lastDoc));
}

// The judge for a request the ledger sent to the register.
ProcessingQueue::RunVerdict judgeTask(const ProcessingQueue::RunFacts& facts, const InFlight& request)
{
    using Verdict = ProcessingQueue::RunVerdict;
    // Only a request taken up again after its task was lost (resume()) reads
    // its row here.
    if (!request.resumed)
        return RequestLedger::judgeWithRow(facts, nullptr);
    const RequestLedger::Identity& id = request.id;
    const CachedCheck row = HttpCache(true).lookup(false, id.cabinetId, id.clientId, id.sessionId);
    if (row.state != CachedCheck::Pending) {
        // Its row cannot be read now: only the row tells whether it was made.
        Verdict verdict;
        verdict.kind = Verdict::NoStorage;
        return verdict;
    }
    const Verdict verdict = RequestLedger::judgeWithRow(facts, &row);
    if (verdict.kind == Verdict::Run) {
        // Proven unmade: the document is begun now, and a refusal that
        // passes before it releases the row as for a new request.
        Ledger& l = ledger();
        QMutexLocker lock(&l.mutex);
        const auto it = l.tasks.find(facts.taskId);
        if (it != l.tasks.end())
            it->resumed = false;
    }
    return verdict;
}

} // namespace

ProcessingQueue::RunVerdict RequestLedger::judge(const ProcessingQueue::RunFacts& facts)
{
    if (facts.cutOff)
        return judgeWithRow(facts, nullptr);
    InFlight request;
    if (!findTask(facts.taskId, request))
        return judgeWithRow(facts, nullptr);
    // The register's note of the request's document names the request.
    ProcessingQueue::RunVerdict verdict = judgeTask(facts, request);
    const Identity& id = request.id;
    verdict.origin = DocumentNote::Origin{id.cabinetId, id.clientId, id.sessionId, request.digest};
    return verdict;
}

namespace {

ProcessingQueue::RunVerdict judgeRunOf(const ProcessingQueue::RunFacts& facts, const CachedCheck* row)
{
    using Verdict = ProcessingQueue::RunVerdict;
    if (row && neverBegun(facts, row->progress)) {
        Verdict verdict;
        verdict.unmade = true;
        return verdict;
    }
    Verdict elsewhere;
    if (judgeElsewhere(facts, row, elsewhere))
        return elsewhere;
    bool decided = false;
    const Verdict byNote = ProcessingQueue::judgeByNote(facts, decided);
    if (decided) {
        // Its own note settled as not made: unless the storage made
        // documents since that no surviving record accounts for.
        const DocumentNote& note = facts.note;
        Verdict unrecorded;
        if (byNote.kind == Verdict::Run && !facts.cutOff && note.notMade && !facts.requestId.isEmpty()
            && note.taskId == facts.requestId && unrecordedSince(facts, note.fsNumber, note.lastDoc + 1, unrecorded))
            return unrecorded;
        return byNote;
    }
    // The register's last note is the request's own: on a retry, the
    // register tells; for the register, a note of another kind (the shift
    // opening a receipt began with) means the request's document of this
    // kind was not begun, or the note would name it.
    if (!facts.requestId.isEmpty() && facts.note.taskId == facts.requestId && !facts.note.isNull()) {
        // Settled as not made, or a document on the request's way to its
        // own (the shift opening a receipt makes first), made or not: its
        // own document was never begun, as its note would have taken this
        // one's place first. Proof enough for a retry anywhere.
        Verdict verdict;
        const DocumentNote& note = facts.note;
        const bool unmade = note.notMade || onTheWay(note.kind);
        if (unmade
            && unrecordedSince(facts, note.fsNumber, qMax(note.lastDoc, onTheWay(note.kind) ? note.docNumber : 0) + 1,
                               verdict))
            return verdict;
        verdict.unmade = facts.retry && unmade;
        return verdict;
    }
    if (!row) {
        // A request without a row (the check cache lost it, and no record
        // names it): the register's memory of its last requests still tells
        // whether the storage made its document, so that it is not made
        // again. A cut-off note is asked about its own document only.
        Verdict verdict;
        if (!facts.cutOff)
            judgeByPast(facts, verdict);
        return verdict;
    }
    return judgeByRow(facts, row->progress);
}

} // namespace

ProcessingQueue::RunVerdict RequestLedger::judgeWithRow(const ProcessingQueue::RunFacts& facts, const CachedCheck* row)
{
    using Verdict = ProcessingQueue::RunVerdict;
    const Verdict verdict = judgeRunOf(facts, row);
    // A row without its document, put back with the notes from an older
    // copy: a later run of its request may be among the documents the
    // storage made past those notes (DocumentNote::unrecorded), whatever
    // the notes say of it.
    if (verdict.kind != Verdict::Run || !verdict.compare.isEmpty() || !row || facts.cutOff
        || row->progress.state == RequestState::Made || row->progress.lastDoc < 0)
        return verdict;
    const QString fs = row->progress.fsNumber.isEmpty() ? facts.note.fsNumber : row->progress.fsNumber;
    Verdict guarded;
    if (unrecordedSince(facts, fs, quint32(row->progress.lastDoc) + 1, guarded))
        return guarded;
    return verdict;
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

void RequestLedger::sent(const Identity& id, const QString& taskId, bool resumed, const QString& digest)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    l.tasks.insert(taskId, InFlight{id, resumed, false, digest});
    l.taskOfRequest.insert(id.key(), taskId);
}

QString RequestLedger::inFlight(const Identity& id)
{
    Ledger& l = ledger();
    QMutexLocker lock(&l.mutex);
    return l.taskOfRequest.value(id.key());
}

void RequestLedger::withdraw(const QString& taskId)
{
    forgetTask(taskId);
}

void RequestLedger::dropped(const FiscTask& task)
{
    InFlight request;
    if (!findTask(task.taskId(), request))
        return;
    qWarning().noquote() << "The task of" << request.id.cabinetId << request.id.clientId << request.id.sessionId
                         << "was dropped from the queue of" << task.frKey() << "before it ran";
    releaseRow(request, "dropped before it ran");
    forgetTask(task.taskId());
}

void RequestLedger::progress(const ProcessingQueue::DocumentProgress& report)
{
    InFlight request;
    if (!findTask(report.taskId, request)) {
        // The document of a request cut off on its way, found made after its
        // task was gone: its row (and so its record) learns it, so that a
        // retry is answered with it however many documents came since.
        if (report.step == ProcessingQueue::DocumentProgress::Made && !report.requestId.isEmpty()
            && !onTheWay(report.kind)) {
            RequestProgress made;
            made.registerKey = report.key;
            made.lastDoc = report.lastDoc;
            noteMade(made, report);
            bool told = false;
            if (!HttpCache().noteProgressOf(report.requestId, made, &told))
                qWarning().noquote() << "The cut-off document" << report.docNumber << "of register" << report.key
                                     << "could not be noted on its request's row";
            // The register's note names the request: its record is written
            // also when the cache lost its row.
            const DocumentNote::Origin& origin = report.origin;
            if (!told && !origin.clientId.isEmpty() && !origin.sessionId.isEmpty())
                recordMade(Identity{origin.cabinetId, origin.clientId, origin.sessionId}, origin.digest, made);
        }
        return;
    }
    const Identity& id = request.id;
    RequestProgress progress;
    progress.registerKey = report.key;
    progress.lastDoc = report.lastDoc;
    if (onTheWay(report.kind)) {
        // Not the request's document: its own is not begun yet. Once made,
        // the storage's last document before the request's own is this one.
        if (report.step != ProcessingQueue::DocumentProgress::Made)
            return;
        qInfo().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ": document"
                          << report.docNumber << "of kind" << QString::number(report.kind, 16)
                          << "made on its way";
        progress.state = RequestState::Sent;
        progress.lastDoc = report.docNumber;
    } else if (report.step == ProcessingQueue::DocumentProgress::Made) {
        noteMade(progress, report);
        Ledger& l = ledger();
        QMutexLocker lock(&l.mutex);
        const auto it = l.tasks.find(report.taskId);
        if (it != l.tasks.end())
            it->made = true;
    } else {
        progress.state = RequestState::Begun;
        // The module the document is begun on, before its opening command.
        progress.fsNumber = report.fsNumber;
    }
    // The register's note stays the proof of what it began; a note the row
    // misses costs a retry only a less precise answer.
    bool told = false;
    if (!HttpCache().noteProgress(id.cabinetId, id.clientId, id.sessionId, progress, &told))
        qWarning().noquote() << "The progress of" << id.cabinetId << id.clientId << id.sessionId
                             << "could not be noted";
    if (progress.state == RequestState::Made && !told)
        recordMade(id, request.digest, progress);
}

bool RequestLedger::mayPass(TaskResult code)
{
    return refusalMayPass(code);
}

bool RequestLedger::mayPass(const FiscTaskResult& result)
{
    return result.result() != 0 && !result.causedByRequest() && mayPass(result.result());
}

void RequestLedger::record(const FiscTaskResult& result)
{
    const QString taskId = result.task().taskId();
    InFlight request;
    if (!findTask(taskId, request))
        return;
    const Identity& id = request.id;
    // The row is written before the record goes: a retry that finds no task
    // of its request finds what the task left.
    if (!result.outcomeUnknown().isEmpty()) {
        // The row stays without answer: a retry finds it and is told to check.
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << ":"
                             << result.outcomeUnknown();
    } else if (mayPass(result)) {
        // Nothing was made for the request: a retry runs it again.
        releaseRow(request, "refused for now");
    } else {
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
    forgetTask(taskId);
}

void RequestLedger::install()
{
    ProcessingQueue::setResultSink([](const FiscTaskResult& result) { record(result); });
    ProcessingQueue::setProgressSink([](const ProcessingQueue::DocumentProgress& report) { progress(report); });
    ProcessingQueue::setDropSink([](const FiscTask& task) { dropped(task); });
    ProcessingQueue::setJudge([](const ProcessingQueue::RunFacts& facts) { return judge(facts); });
}

namespace {

// A claim outlives the wait for its answer by this much at most, so that a
// handler that is gone never keeps its retries waiting for good.
constexpr int kClaimMarginMs = 30000;

// The task sent to the register a row was stored for (a request whose
// register was chosen for it goes where its first run went).
FiscTask toRegister(const FiscTask &task, const QString &key)
{
    const int separator = key.indexOf(QStringLiteral("##"));
    if (separator < 0 || key == makeFrKey(task.model(), task.serial()))
        return task;
    FiscTask moved = task;
    moved.setModel(key.left(separator));
    moved.setSerial(key.mid(separator + 2));
    moved.setRegNumber(QString());
    return moved;
}

// Whether a row without answer (`row`, looked up without register) is of a
// request of which no document was made on its register, as that register's
// note and journal prove (RequestLedger::resume).
bool provenUnmade(const FiscTask &task, const CachedCheck &row)
{
    if (row.state != CachedCheck::Pending || row.progress.registerKey.isEmpty())
        return false;
    QString what;
    bool unmade = false;
    return RequestLedger::resume(toRegister(task, row.progress.registerKey), row, what, &unmade) && unmade;
}

bool rowNamesDocuments(const RequestProgress &progress)
{
    return (progress.state == RequestState::Made && progress.docNumber > 0) || progress.lastDoc >= 0;
}

// What to check of a request whose row is stored without answer, as the row
// tells it.
QString progressCheck(const QString &key, const RequestProgress &progress)
{
    if (progress.state == RequestState::Made && progress.docNumber > 0)
        return QStringLiteral("check document %2 of register %1").arg(key).arg(progress.docNumber);
    if (progress.lastDoc >= 0)
        return QStringLiteral("check the documents of register %1 from number %2").arg(key).arg(progress.lastDoc + 1);
    return QStringLiteral("check the documents of register %1").arg(key);
}

} // namespace

RequestGuard::RequestGuard(FiscTask &task, const QVariantMap &request, const CheckedTaskRun::Options &options)
    : m_request(request),
      m_options(options),
      m_task(task),
      m_id{task.cabinetId(), task.clientId(), task.sessionId()}
{
    if (m_id.complete())
        m_identity = task.keepIdentityOn(makeFrKey(task.model(), task.serial()));
}

RequestIdentity RequestGuard::identityOf(const FiscTask &sending) const
{
    if (sending.model() == m_task.model() && sending.serial() == m_task.serial())
        return m_identity;
    return sending.identityOn(makeFrKey(sending.model(), sending.serial()));
}

RequestGuard::~RequestGuard()
{
    if (m_claim)
        RequestLedger::release(m_id, m_claim);
}

RequestGuard::Verdict RequestGuard::decide(HttpCache &cache, FiscTask &sending)
{
    using Kind = Verdict::Kind;
    const RequestLedger::Identity &id = m_id;
    sending = m_task;
    // The identity is claimed before the cache is read, so that of two twins
    // exactly one goes on and the other waits for its answer. The task still
    // carrying the request out is asked with the claim, before the cache is
    // read: a task that ends writes its row before its record goes, so when
    // none is running now the row read below is what the last one left.
    QString running;
    m_claim = RequestLedger::claim(id, m_options.limitMs, m_options.limitMs + kClaimMarginMs, &running);
    if (!m_claim)
        return Verdict{Kind::Timeout};

    const CachedCheck check =
        cache.lookup(m_options.cache2ass, id.cabinetId, id.clientId, id.sessionId, m_request,
                     m_options.registerNamed ? m_identity.key() : QString());
    switch (check.state) {
    case CachedCheck::Answered: {
        Verdict verdict{Kind::Answered};
        verdict.answer = check.answer;
        return verdict;
    }
    case CachedCheck::Conflict:
        // A row stored for another register, which proves that nothing
        // of the request was made there, is taken as new here.
        if (running.isEmpty() && m_options.registerNamed
            && provenUnmade(m_task, cache.lookup(m_options.cache2ass, id.cabinetId, id.clientId, id.sessionId,
                                                 m_request))) {
            if (!cache.releaseCheckData(id.cabinetId, id.clientId, id.sessionId))
                return Verdict{Kind::Failed};
            return asNew(sending);
        }
        qWarning().noquote() << "Another request under the stored session" << id.cabinetId << id.clientId
                             << id.sessionId << "(stored for register" << check.progress.registerKey << ")";
        return Verdict{Kind::Conflict};
    case CachedCheck::Pending: {
        // A task of this process still carries the request out (queued
        // or running; its first handler gave up waiting): its answer is
        // waited for.
        if (!running.isEmpty()) {
            Verdict verdict{Kind::Running};
            verdict.taskId = running;
            return verdict;
        }
        // The task that took it ended before its answer was kept.
        sending = toRegister(m_task, check.progress.registerKey);
        QString what;
        bool unmade = false;
        if (!RequestLedger::resume(sending, check, what, &unmade)) {
            qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                                 << ";" << what << "by hand";
            Verdict verdict{Kind::Unknown};
            verdict.check = what;
            return verdict;
        }
        if (unmade) {
            // Its task waited in a queue that was lost, or its road
            // ended without a document: nothing of it was made, and it
            // is a new request wherever it goes now.
            qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                                 << "made nothing on register" << makeFrKey(sending.model(), sending.serial())
                                 << "; taken as new";
            if (!cache.releaseCheckData(id.cabinetId, id.clientId, id.sessionId))
                return Verdict{Kind::Failed};
            sending = m_task;
            return asNew(sending);
        }
        qWarning().noquote() << "Earlier request without answer" << id.cabinetId << id.clientId << id.sessionId
                             << "carried on by the register";
        Verdict verdict{Kind::Resumed};
        verdict.progress = check.progress;
        verdict.identity = identityOf(sending);
        return verdict;
    }
    case CachedCheck::Failed:
        return Verdict{Kind::Failed};
    case CachedCheck::Missing:
        break;
    }
    return asNew(sending);
}

// A request without row, sent as new: another register's note or journal
// may know it (its row lost with the check cache), and one whose document
// may have been made there is never made here. A request whose register was
// chosen for it goes there (`sending`), and is answered as that register's
// own; one that names this register is refused 409, as is one under the
// same ids with another meaning that the register remembers.
RequestGuard::Verdict RequestGuard::asNew(FiscTask &sending) const
{
    const RequestLedger::Identity &id = m_id;
    QString where;
    RequestIdentity identity = identityOf(sending);
    const QString elsewhere = DocumentNote::runElsewhere(identity, where);
    if (!elsewhere.isEmpty()) {
        if (m_options.registerNamed) {
            qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << "for register"
                                 << identity.key() << "was begun on register" << elsewhere << ";" << where;
            return Verdict{Verdict::Conflict};
        }
        qWarning().noquote() << "Request" << id.cabinetId << id.clientId << id.sessionId << "goes to register"
                             << elsewhere << ", which began it;" << where;
        sending = toRegister(sending, elsewhere);
        identity = identityOf(sending);
    }
    // The register's note remembers the requests of the last day beyond the
    // cache's rows: one under the same ids with another meaning (an entry
    // of an older file keeps none, and proves nothing) is another sale,
    // never answered with this one's document. The note and journal are
    // read as the register's files are now.
    const auto remembered = DocumentNote::load(identity.key()).recall(identity.onRegister());
    if (remembered && !remembered->digest.isEmpty()
        && remembered->digest != HttpCachePrivate::canonicalDigest(m_request)) {
        qWarning().noquote() << "Another request under the session" << id.cabinetId << id.clientId << id.sessionId
                             << "that register" << identity.key() << "remembers";
        return Verdict{Verdict::Conflict};
    }
    Verdict verdict{Verdict::New};
    verdict.identity = identity;
    return verdict;
}

// Whether an earlier run of the request may have made its document on the
// register that is not connected: its row stays from before (`resumed`), or
// the note the register keeps on disk (readable while its board is away)
// names a run of it that may have. A run the register recorded as having
// made nothing, or only the shift opening or closing on the request's way
// (its own document not begun), does not count.
bool RequestGuard::earlierRunUnknown(const FiscTask &sending, bool resumed, const RequestProgress &progress,
                                     QString &check) const
{
    const RequestIdentity identity = identityOf(sending);
    const QString &key = identity.key();
    const DocumentNote note = DocumentNote::load(key);
    const auto remembered = note.recall(identity.onRegister());
    // An entry that says nothing of the request's own was made counts only
    // while the register vouches that it is the request's newest.
    const bool unmade = remembered && ((remembered->known && !remembered->docNumber) || onTheWay(remembered->kind));
    const bool noted = remembered && (!unmade || note.pastFrom == DocumentNote::kKnowsNone);
    if (noted) {
        const quint32 docNumber = remembered->known ? remembered->docNumber : 0;
        check = docNumber ? QStringLiteral("check document %2 of register %1").arg(key).arg(docNumber)
                          : QStringLiteral("check the documents of register %1 from number %2")
                                    .arg(key)
                                    .arg(remembered->lastDoc + 1);
    }
    // The row's numbers where it has them (a row stored while the register
    // was away has none), else the note's.
    if (resumed && (!noted || rowNamesDocuments(progress)))
        check = progressCheck(key, progress);
    return resumed || noted;
}
