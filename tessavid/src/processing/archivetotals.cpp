#include "processing/archivetotals.h"

#include "processing/fsarchivereport.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "utils/heaptrim.h"

#include "cycledata.h"
#include "fiscaldocpropertybase.h"
#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "sys/threadcaches.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QSet>
#include <QtDebug>

namespace {

struct UnsettledRegisters
{
    QMutex mutex;
    QSet<QString> keys;

    void mark(const QString& key, bool value)
    {
        QMutexLocker lock(&mutex);
        if (value)
            keys.insert(key);
        else
            keys.remove(key);
    }
};

UnsettledRegisters& unsettledRegisters()
{
    static UnsettledRegisters instance;
    return instance;
}

// The registers whose comparison of the open shift's receipts with the
// board's totals, begun at start, has not ended yet: until one ends (the
// one begun, or a whole one in its place) no check of the ledger alone
// settles their totals.
UnsettledRegisters& owedComparisons()
{
    static UnsettledRegisters instance;
    return instance;
}

void setCompareOwed(const QString& key, bool value)
{
    owedComparisons().mark(key, value);
}

constexpr quint32 NONE = EepromRegisters::NO_DOCUMENT;
// How long the steps between tasks leave a comparison that met a document
// it could not read before they try it again.
constexpr qint64 kRetryFailedMs = 10000;

} // namespace

// A comparison begun at start: the shift, the documents up to `last` to
// read, the EEPROM's totals of that moment and what was read so far.
struct ArchiveTotals::Begun
{
    quint32 opening = 0;
    quint32 last = 0;
    quint32 next = 0;
    quint16 shift = 0;
    quint16 counts[6] = {};
    quint64 sums[6] = {};
    OperationTotals stored[6];
    // A shift closed at the start: what the board held of it then besides
    // its totals (the next shift's opening carries the drawer and the gross
    // totals over, and starts the rest from zero), and of which storage.
    bool closed = false;
    QString fsNumber;
    quint32 counted = EepromRegisters::NO_DOCUMENT;
    ShiftBase base;
    brass::FixNumber drawer = brass::FixNumber(100);
    brass::FixNumber introductions = brass::FixNumber(100);
    brass::FixNumber payouts = brass::FixNumber(100);
    // The board was lost while it went on: the shift after it is compared
    // whole at its end (the board may have been used elsewhere meanwhile).
    bool lostSince = false;
    // A document could not be read at the last step (said once); the
    // steps between tasks try again only after a while (a board away
    // answers each read at its time-out), what waits for the end at once.
    bool failing = false;
    qint64 failedMs = 0; // when it could not (milliseconds since the epoch)
};

namespace {

struct BegunComparisons
{
    QMutex mutex;
    QHash<QString, ArchiveTotals::Begun> byKey;
};

BegunComparisons& begunComparisons()
{
    static BegunComparisons instance;
    return instance;
}

bool takeBegun(const QString& key, ArchiveTotals::Begun& out)
{
    BegunComparisons& all = begunComparisons();
    QMutexLocker lock(&all.mutex);
    if (!all.byKey.contains(key))
        return false;
    out = all.byKey.take(key);
    return true;
}

void putBegun(const QString& key, const ArchiveTotals::Begun& begun)
{
    BegunComparisons& all = begunComparisons();
    QMutexLocker lock(&all.mutex);
    all.byKey.insert(key, begun);
}

bool isReceipt(quint16 type)
{
    return type == 3 || type == 4 || type == 31 || type == 41;
}

brass::FixNumber money(qint64 raw = 0)
{
    return brass::FixNumber(100, raw);
}

QString amountText(const brass::FixNumber& amount)
{
    return QString::number(double(amount.value()) / 100, 'f', 2);
}

QString totalsText(const OperationTotals& t)
{
    return QStringLiteral("count %1, sum %2, cash %3, electronic %4, gross %5")
            .arg(t.count())
            .arg(amountText(t.totalSum()))
            .arg(amountText(t.cashSum()))
            .arg(amountText(t.electronicSum()))
            .arg(amountText(t.grossTotal()));
}

// A comparison reads every receipt of the shift from the board's archive (a
// thousand and more on a busy day), a few at a time on the register's
// thread, and lets each go; what they took stays free in the process's few
// arenas shared by every thread (main.cpp), spread over pages that other
// blocks keep, until something trims them. Given back to the system as it
// ends, this thread's cache of small blocks first (so that no page is kept
// for a block it holds), before the line that says it has ended.
void giveBackWhatComparingTook()
{
    brass::ThreadCaches::giveBackOwn();
    trimHeap();
}

// Payments of a record, as the gross total counts them.
brass::FixNumber payments(const OperationTotals& t)
{
    brass::FixNumber sum = t.cashSum();
    sum += t.electronicSum();
    sum += t.prepaymentSum();
    sum += t.postpaymentSum();
    sum += t.counterProvisionSum();
    return sum;
}

} // namespace

ArchiveTotals::ArchiveTotals(FsWorker* worker, const QString& key, pellan::CycleData* cycleData)
    : m_worker(worker), m_key(key), m_cycleData(cycleData)
{
}

bool ArchiveTotals::unsettled(const QString& key)
{
    UnsettledRegisters& r = unsettledRegisters();
    QMutexLocker lock(&r.mutex);
    return r.keys.contains(key);
}

void ArchiveTotals::setUnsettled(const QString& key, bool value)
{
    unsettledRegisters().mark(key, value);
}

quint8 ArchiveTotals::kindOf(quint16 docType, quint8 sign)
{
    if (docType == 3 || docType == 4) {
        switch (sign) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 4;
        case 4: return 5;
        default: return 0;
        }
    }
    if (docType == 31 || docType == 41)
        return sign == 1 ? 7 : sign == 3 ? 9 : 0;
    return 0;
}

bool ArchiveTotals::settle(Depth depth)
{
    finishCompare();
    // A comparison begun at start that has not ended (a document it could
    // not read, or it could not be begun again after the board came back):
    // the ledger alone tells nothing of the counts and sums it is to look
    // at, so the shift's receipts are compared whole here instead.
    const bool owed = compareOwed(m_key);
    if (owed && depth == Quick)
        depth = Compare;
    const bool done = settleAt(depth);
    if (done && owed) {
        Begun dropped;
        takeBegun(m_key, dropped);
        setCompareOwed(m_key, false);
    }
    return settled(done);
}

bool ArchiveTotals::settled(bool done)
{
    setUnsettled(m_key, !done);
    if (!done)
        qWarning() << "register" << m_key
                   << ": CHECK_EEPROM_CYCLE the shift totals could not be settled with the storage archive;"
                   << "no document is made until they are";
    return done;
}

bool ArchiveTotals::settleAtStart()
{
    Begun stale;
    if (takeBegun(m_key, stale) && stale.closed && m_worker) {
        // A closed shift's comparison goes on where it stood when the board
        // is the same storage again and no document went before its end:
        // the next shift's opening may have carried its drawer and gross
        // totals over meanwhile, which only it can tell right or wrong.
        pellan::FsStatus status;
        if (m_worker->updateFsStatus(status) && status.fsNumber() == stale.fsNumber
            && status.lastDocNumber() >= stale.last) {
            stale.lostSince = true;
            stale.failing = false;
            putBegun(m_key, stale);
            setCompareOwed(m_key, true);
            return settled(true);
        }
    }
    // Owed until a comparison ends: when none can be begun now (the
    // archive or the EEPROM not read), the next settling compares whole.
    setCompareOwed(m_key, true);
    m_inSteps = true;
    const bool done = settleAt(Compare);
    m_inSteps = false;
    if (done && !comparing(m_key))
        setCompareOwed(m_key, false);
    return settled(done);
}

bool ArchiveTotals::comparing(const QString& key)
{
    BegunComparisons& all = begunComparisons();
    QMutexLocker lock(&all.mutex);
    return all.byKey.contains(key);
}

bool ArchiveTotals::compareOwed(const QString& key)
{
    UnsettledRegisters& r = owedComparisons();
    QMutexLocker lock(&r.mutex);
    return r.keys.contains(key);
}

bool ArchiveTotals::begin(quint32 opening, quint32 last, quint16 shift, bool closed)
{
    Begun begun;
    begun.opening = opening;
    begun.last = last;
    begun.next = opening + 1;
    begun.shift = shift;
    begun.closed = closed;
    EepromRegisters regs(m_key);
    if (closed) {
        quint32 pending = NONE;
        if (!readBoard(begun.stored, begun.drawer, begun.introductions, begun.payouts)
            || regs.getShiftBase(begun.base) != EepromNoError
            || regs.getTotalsLedger(pending, begun.counted) != EepromNoError)
            return false;
        begun.fsNumber = pellan::FsStatusW::status(m_key).fsNumber();
    } else {
        for (int i = 0; i < 6; ++i)
            if (regs.readTotals(CycleTotals::KINDS[i], begun.stored[i]) != EepromNoError)
                return false;
    }
    putBegun(m_key, begun);
    qInfo().noquote() << QStringLiteral("register %1 : the receipts of shift %2%3 (documents %4 to %5) are compared "
                                        "with the board's totals between tasks")
                                 .arg(m_key)
                                 .arg(shift)
                                 .arg(closed ? QStringLiteral(", closed,") : QString())
                                 .arg(opening + 1)
                                 .arg(last);
    return true;
}

bool ArchiveTotals::compareStep(int budgetMs)
{
    Begun begun;
    if (!m_worker || !takeBegun(m_key, begun))
        return false;
    if (begun.failing && budgetMs >= 0 && QDateTime::currentMSecsSinceEpoch() - begun.failedMs < kRetryFailedMs
        && QDateTime::currentMSecsSinceEpoch() >= begun.failedMs) {
        putBegun(m_key, begun);
        return false;
    }
    // What cannot be read now (the board lost, say), a document or at the
    // end the board's ledger and totals: the comparison stays begun, to go
    // on from where it stood at a later step (begun anew once a board lost
    // meanwhile is back), and the totals stay unsettled until it ends;
    // dropped here, what it was to find wrong would never be looked at
    // again (the ledger alone does not show a count or sum gone wrong).
    const auto keepBegun = [&](bool saidBefore) {
        if (!saidBefore)
            settled(false);
        else
            setUnsettled(m_key, true);
        begun.failing = true;
        begun.failedMs = QDateTime::currentMSecsSinceEpoch();
        putBegun(m_key, begun);
        return false;
    };
    const bool wasFailing = begun.failing;
    if (!addShortRecords(begun.next, begun.last, begun.counts, begun.sums, budgetMs))
        return keepBegun(wasFailing);
    begun.failing = false;
    if (begun.next <= begun.last) {
        putBegun(m_key, begun);
        return true;
    }
    if (!conclude(begun)) {
        if (!wasFailing) {
            giveBackWhatComparingTook();
            qInfo().noquote() << QStringLiteral("register %1 : the receipts of shift %2 compared with the board's "
                                                "totals: not settled yet, the board's account could not be read or "
                                                "written")
                                         .arg(m_key)
                                         .arg(begun.shift);
        }
        return keepBegun(wasFailing);
    }
    settled(true);
    setCompareOwed(m_key, false);
    giveBackWhatComparingTook();
    qInfo().noquote() << QStringLiteral("register %1 : the receipts of shift %2 compared with the board's totals: settled")
                                 .arg(m_key)
                                 .arg(begun.shift);
    return false;
}

void ArchiveTotals::finishCompare()
{
    while (compareStep(-1)) {
    }
}

bool ArchiveTotals::conclude(const Begun& begun)
{
    EepromRegisters regs(m_key);
    quint32 pending = NONE, counted = NONE;
    pellan::FsStatus status;
    bool open = false;
    quint16 shift = 0, receipts = 0;
    quint8 code = 0;
    if (regs.getTotalsLedger(pending, counted) != EepromNoError || !m_worker->updateFsStatus(status)
        || !m_worker->readCurrentCycleData(open, shift, receipts, code))
        return false;
    // A shift closed at the start may have been followed by the next one's
    // opening (a receipt opens it without waiting for this comparison):
    // what it carried over is judged. Another shift since the start of an
    // open one (none is closed or opened before the comparison ends, so
    // this is only a guard): that one is compared whole.
    if (begun.closed && !status.closed() && shift != begun.shift)
        return concludeCarried(begun, status.lastDocNumber(), counted,
                               EepromRegisters::updateUnderWay(pending, counted));
    if (shift != begun.shift || status.closed())
        return settleAt(Compare);
    const quint32 last = status.lastDocNumber();
    const bool underWay = EepromRegisters::updateUnderWay(pending, counted);
    if (!underWay && totalsAgree(begun.counts, begun.sums, begun.stored)) {
        // The receipts made since counted themselves; the documents up to
        // the start are counted now.
        const bool countedOn = counted != NONE && counted >= begun.last;
        ShiftBase base;
        regs.getShiftBase(base);
        if (base.valid && base.openingDoc == begun.opening)
            return countedOn || regs.setTotalsCounted(begun.last) == EepromNoError;
        OperationTotals stored[6];
        brass::FixNumber drawer(100), introductions(100), payouts(100);
        if (!readBoard(stored, drawer, introductions, payouts))
            return false;
        bool known = false;
        base = shiftBase(begun.opening, true, stored, drawer, introductions, payouts, known);
        return regs.setShiftBase(base) == EepromNoError
            && (countedOn || regs.setTotalsCounted(begun.last) == EepromNoError);
    }
    return rebuild(begun.opening, last, counted, underWay);
}

bool ArchiveTotals::concludeCarried(const Begun& begun, quint32 last, quint32 counted, bool underWay)
{
    // The shift after the closed one, as any settling finds it: its ledger,
    // or all its receipts when the board was lost meanwhile.
    const Depth after = begun.lostSince ? Compare : Quick;
    if (totalsAgree(begun.counts, begun.sums, begun.stored))
        return settleAt(after);
    // The board's account of the closed shift was not the archive's: the
    // drawer and gross totals it ended with are worked out from the
    // archive (what the shift began with, its documents, the introductions
    // and payouts as the board held them), and the next shift, which began
    // from the board's, is rebuilt on them.
    OperationTotals kinds[6];
    for (int i = 0; i < 6; ++i)
        kinds[i].setType(CycleTotals::KINDS[i]);
    QList<QPair<quint8, brass::FixNumber>> moves;
    quint16 lastCheck = 0;
    if (!addDocuments(begun.opening + 1, begun.last, kinds, moves, lastCheck))
        return false;
    ShiftBase closedBase = begun.base;
    if (!closedBase.valid || closedBase.openingDoc != begun.opening) {
        bool boardHadShift = begun.counted != NONE && begun.counted >= begun.opening && begun.counted <= begun.last;
        if (begun.counted == NONE) {
            boardHadShift = true;
            for (int i = 0; i < 6; ++i)
                boardHadShift = boardHadShift && begun.stored[i].count() <= kinds[i].count();
        }
        closedBase = workedBack(begun.opening, boardHadShift, begun.stored, begun.drawer, begun.introductions,
                                begun.payouts);
    }
    brass::FixNumber drawer = closedBase.drawer;
    for (const auto& move : qAsConst(moves))
        drawer = CycleTotals::drawerAfter(move.first, drawer, move.second);
    drawer += begun.introductions;
    drawer -= begun.payouts;
    if (drawer.value() < 0)
        drawer = money();
    EepromRegisters regs(m_key);
    ShiftBase carried;
    if (regs.getShiftBase(carried) != EepromNoError)
        return false;
    // No opening after the closed shift is recorded: the shift there is
    // compared whole, as after any other change of shift.
    if (!carried.valid || carried.openingDoc <= begun.last)
        return settleAt(Compare);
    bool changed = carried.drawer != drawer;
    for (int i = 0; i < 6; ++i) {
        brass::FixNumber gross = closedBase.gross[i];
        gross += kinds[i].grossTotal();
        changed = changed || carried.gross[i] != gross;
        carried.gross[i] = gross;
    }
    qWarning().noquote() << QStringLiteral("register %1: the board's totals of shift %2, closed before the start, "
                                           "differ from the storage archive (documents %3 to %4)%5")
                                    .arg(m_key)
                                    .arg(begun.shift)
                                    .arg(begun.opening + 1)
                                    .arg(begun.last)
                                    .arg(changed ? QStringLiteral(": the drawer and gross totals the next shift "
                                                                  "began with are repaired from the archive")
                                                 : QStringLiteral("; the drawer and gross totals the next shift "
                                                                  "began with agree with it"));
    if (!changed)
        return settleAt(after);
    const brass::FixNumber drawerBefore = carried.drawer;
    carried.drawer = drawer;
    if (regs.setShiftBase(carried) != EepromNoError)
        return false;
    qWarning().noquote() << QStringLiteral("register %1: drawer at the opening of the next shift (document %2) "
                                           "repaired from the storage archive: board %3; archive %4")
                                    .arg(m_key)
                                    .arg(carried.openingDoc)
                                    .arg(amountText(drawerBefore), amountText(drawer));
    return rebuild(carried.openingDoc, last, counted, underWay);
}

bool ArchiveTotals::settleAt(Depth depth)
{
    if (!m_worker)
        return false;
    EepromRegisters regs(m_key);
    quint32 pending = NONE, counted = NONE;
    if (regs.getTotalsLedger(pending, counted) != EepromNoError)
        return false;
    pellan::FsStatus status;
    bool open = false;
    quint16 shift = 0, receipts = 0;
    quint8 code = 0;
    if (!m_worker->updateFsStatus(status))
        return false;
    // Before the fiscal mode and after the storage was closed no shift runs.
    if (status.phase() < 3 || status.closed())
        return true;
    if (!m_worker->readCurrentCycleData(open, shift, receipts, code))
        return false;
    const quint32 last = status.lastDocNumber();
    const bool underWay = EepromRegisters::updateUnderWay(pending, counted);

    if (depth == Quick && !underWay && counted != NONE && counted <= last) {
        // Documents the ledger has not counted: nothing to do unless one of
        // them changes the totals.
        bool receipts = false;
        bool newShift = false;
        for (quint32 n = counted + 1; n <= last && !newShift; ++n) {
            quint8 type = 0;
            bool receipt = false;
            pellan::FiscalStorageAnswer found;
            if (!m_worker->findDocument(n, type, receipt, found))
                return false;
            receipts = receipts || isReceipt(type);
            newShift = type == 2;
        }
        if (!receipts && !newShift)
            return counted == last || regs.setTotalsCounted(last) == EepromNoError;
        // Receipts of the counted shift: added one by one (a new shift is
        // rebuilt below, from its opening).
        if (!newShift && addMissing(counted, last))
            return true;
    }

    ShiftBase base;
    regs.getShiftBase(base);
    quint32 opening = 0;
    if (shift == 0 || !findOpening(last, shift, open, receipts, base.valid ? base.openingDoc : 0, opening))
        return shift == 0;
    if (opening == 0) {
        // No shift since the registration: nothing to count yet.
        return (counted == last && !underWay) || regs.setTotalsCounted(last) == EepromNoError;
    }
    if (depth == Compare && !underWay) {
        // At start, the shift's receipts are read between the tasks: an
        // open shift's, and a closed one's, whose drawer and gross totals
        // the next shift's opening carries over without waiting (and which
        // are repaired at the end when they were wrong).
        if (m_inSteps && opening < last)
            return begin(opening, last, shift, !open);
        bool agree = false;
        if (!shortRecordsAgree(opening, last, agree))
            return false;
        if (agree && base.valid && base.openingDoc == opening)
            return counted == last || regs.setTotalsCounted(last) == EepromNoError;
        if (agree) {
            // An account that agrees but has no starting values of this
            // shift (a board of the older layout): they are worked back
            // from it and recorded.
            OperationTotals stored[6];
            brass::FixNumber drawer(100), introductions(100), payouts(100);
            if (!readBoard(stored, drawer, introductions, payouts))
                return false;
            bool known = false;
            base = shiftBase(opening, true, stored, drawer, introductions, payouts, known);
            return regs.setShiftBase(base) == EepromNoError && regs.setTotalsCounted(last) == EepromNoError;
        }
    }
    return rebuild(opening, last, counted, underWay);
}

bool ArchiveTotals::findOpening(quint32 last, quint16 shift, bool open, quint16 receipts, quint32 hint,
                                quint32& opening)
{
    opening = 0;
    auto openingOf = [&](quint32 n, quint8& type, bool& ok) {
        bool receipt = false;
        pellan::FiscalStorageAnswer found;
        type = 0;
        ok = true;
        if (!m_worker->findDocument(n, type, receipt, found)) {
            ok = quint8(found.code()) == 0x08;
            return false;
        }
        if (type != 2)
            return false;
        const QSharedPointer<FsArchiveReportBase> report =
                FsArchiveReportBase::create(type, receipt, found.data(), QStringList(), false);
        return report && report->cycleNumber() == shift;
    };
    quint8 type = 0;
    bool ok = true;
    if (hint > 0 && hint <= last && openingOf(hint, type, ok)) {
        opening = hint;
        return true;
    }
    qint64 start = open ? qint64(last) - receipts : qint64(last);
    start = qBound<qint64>(1, start, qMax<qint64>(1, last));
    for (qint64 n = start; n >= 1; --n) {
        if (openingOf(quint32(n), type, ok)) {
            opening = quint32(n);
            return true;
        }
        if (!ok)
            return false;
        // A registration before any opening: no shift of this storage yet.
        if (type == 1 || type == 11)
            return true;
    }
    return true;
}

bool ArchiveTotals::shortRecordsAgree(quint32 opening, quint32 last, bool& agree)
{
    agree = false;
    quint16 counts[6] = {};
    quint64 sums[6] = {};
    quint32 next = opening + 1;
    if (!addShortRecords(next, last, counts, sums, -1))
        return false;
    EepromRegisters regs(m_key);
    OperationTotals stored[6];
    for (int i = 0; i < 6; ++i)
        if (regs.readTotals(CycleTotals::KINDS[i], stored[i]) != EepromNoError)
            return false;
    agree = totalsAgree(counts, sums, stored);
    return true;
}

bool ArchiveTotals::addShortRecords(quint32& next, quint32 last, quint16 (&counts)[6], quint64 (&sums)[6],
                                    qint64 budgetMs)
{
    QElapsedTimer took;
    took.start();
    for (; next <= last; ++next) {
        if (budgetMs >= 0 && took.elapsed() >= budgetMs)
            return true;
        quint8 type = 0;
        bool receipt = false;
        pellan::FiscalStorageAnswer found;
        if (!m_worker->findDocument(next, type, receipt, found))
            return false;
        if (type == 5) {
            next = last + 1;
            return true;
        }
        if (!isReceipt(type))
            continue;
        const QSharedPointer<FsArchiveReportBase> record =
                FsArchiveReportBase::create(type, receipt, found.data(), QStringList(), false);
        const auto check = record.dynamicCast<FsArchiveReportCheck>();
        if (!check)
            return false;
        const int index = CycleTotals::kindIndex(kindOf(type, check->operationType()));
        if (index < 0)
            continue;
        ++counts[index];
        sums[index] += check->total();
    }
    return true;
}

bool ArchiveTotals::totalsAgree(const quint16 (&counts)[6], const quint64 (&sums)[6],
                                const OperationTotals (&stored)[6])
{
    for (int i = 0; i < 6; ++i) {
        if (stored[i].count() != counts[i])
            return false;
        // Corrections keep no total sum.
        if (!stored[i].isCorrection() && quint64(stored[i].totalSum().value()) != sums[i])
            return false;
    }
    return true;
}

bool ArchiveTotals::readBoard(OperationTotals (&stored)[6], brass::FixNumber& drawer, brass::FixNumber& introductions,
                              brass::FixNumber& payouts)
{
    EepromRegisters regs(m_key);
    for (int i = 0; i < 6; ++i)
        if (regs.readTotals(CycleTotals::KINDS[i], stored[i]) != EepromNoError)
            return false;
    return regs.getCash(drawer) == EepromNoError && regs.getIntroductionsSum(introductions) == EepromNoError
        && regs.getPayoutsSum(payouts) == EepromNoError;
}

ShiftBase ArchiveTotals::shiftBase(quint32 opening, bool boardHasShift, const OperationTotals (&stored)[6],
                                   const brass::FixNumber& drawer, const brass::FixNumber& introductions,
                                   const brass::FixNumber& payouts, bool& known)
{
    // What the shift began with: as recorded at its opening; else, when the
    // board never took this shift's opening, what it holds now (the shift
    // before, carried over whole); else worked back from its own account.
    ShiftBase base;
    EepromRegisters(m_key).getShiftBase(base);
    known = base.valid && base.openingDoc == opening;
    if (known)
        return base;
    return workedBack(opening, boardHasShift, stored, drawer, introductions, payouts);
}

ShiftBase ArchiveTotals::workedBack(quint32 opening, bool boardHasShift, const OperationTotals (&stored)[6],
                                    const brass::FixNumber& drawer, const brass::FixNumber& introductions,
                                    const brass::FixNumber& payouts)
{
    ShiftBase base;
    base.valid = true;
    base.openingDoc = opening;
    base.drawer = drawer;
    for (int i = 0; i < 6; ++i) {
        base.gross[i] = stored[i].grossTotal();
        if (!boardHasShift)
            continue;
        base.gross[i] -= payments(stored[i]);
        const brass::FixNumber cash = stored[i].cashSum();
        switch (CycleTotals::KINDS[i]) {
        case 1: case 5: case 7: base.drawer -= cash; break;
        default: base.drawer += cash; break;
        }
    }
    if (boardHasShift) {
        base.drawer -= introductions;
        base.drawer += payouts;
    }
    if (base.drawer.value() < 0)
        base.drawer = money();
    return base;
}

bool ArchiveTotals::addDocuments(quint32 from, quint32 to, OperationTotals (&kinds)[6],
                                 QList<QPair<quint8, brass::FixNumber>>& moves, quint16& lastCheck)
{
    for (quint32 n = from; n <= to; ++n) {
        quint16 type = 0;
        quint8 code = 0;
        QList<pellan::PFiscalDocPropertyBase> props;
        if (!m_worker->readDocumentTlv(n, type, props, code, 0)) {
            qWarning() << "register" << m_key << ": archive document" << n << "unreadable for the shift totals, code"
                       << code;
            return false;
        }
        if (type == 5)
            break;
        if (!isReceipt(type))
            continue;
        QHash<quint16, qint64> value;
        int items = 0;
        for (const pellan::PFiscalDocPropertyBase& p : qAsConst(props)) {
            if (!p)
                continue;
            if (p->tag() == 1059)
                ++items;
            else
                value.insert(p->tag(), p->value().toLongLong());
        }
        const quint8 kind = kindOf(type, quint8(value.value(1054)));
        const int index = CycleTotals::kindIndex(kind);
        if (index < 0)
            continue;
        OperationTotals& t = kinds[index];
        if (t.isCorrection()) {
            if (value.value(1173) == 1)
                t.setOrderCorrectionsCount(quint16(t.orderCorrectionsCount() + 1));
            else
                t.setSelfCorrectionsCount(quint16(t.selfCorrectionsCount() + 1));
        } else {
            t.setCount(quint16(t.count() + 1));
            t.addAmount(OperationTotals::TotalSum, money(value.value(1020)));
            t.setSelfCorrectionsCount(quint16(items));
        }
        const brass::FixNumber cash = money(value.value(1031));
        t.addAmount(OperationTotals::CashSum, cash);
        t.addAmount(OperationTotals::ElectronicSum, money(value.value(1081)));
        t.addAmount(OperationTotals::PrepaymentSum, money(value.value(1215)));
        t.addAmount(OperationTotals::PostpaymentSum, money(value.value(1216)));
        t.addAmount(OperationTotals::CounterProvisionSum, money(value.value(1217)));
        t.addAmount(OperationTotals::GrossTotal,
                    money(value.value(1031) + value.value(1081) + value.value(1215) + value.value(1216)
                          + value.value(1217)));
        t.addAmount(OperationTotals::Vat20Sum, money(value.value(1102)));
        t.addAmount(OperationTotals::Vat10Sum, money(value.value(1103)));
        t.addAmount(OperationTotals::Vat20of120Sum, money(value.value(1106)));
        t.addAmount(OperationTotals::Vat10of110Sum, money(value.value(1107)));
        t.addAmount(OperationTotals::Vat0Turnover, money(value.value(1104)));
        t.addAmount(OperationTotals::NoVatTurnover, money(value.value(1105)));
        if (cash > money())
            moves.append(qMakePair(kind, cash));
        lastCheck = quint16(value.value(1042));
    }
    return true;
}

bool ArchiveTotals::addMissing(quint32 counted, quint32 last)
{
    // The receipts the ledger has not counted, added to what the board holds.
    EepromRegisters regs(m_key);
    ShiftAccount account;
    brass::FixNumber introductions(100), payouts(100);
    ShiftBase base;
    if (!readBoard(account.kinds, account.drawer, introductions, payouts) || regs.getShiftBase(base) != EepromNoError
        || !base.valid || regs.getLastCheckNumber(account.lastCheckNumber) != EepromNoError)
        return false;
    QList<QPair<quint8, brass::FixNumber>> moves;
    if (!addDocuments(counted + 1, last, account.kinds, moves, account.lastCheckNumber))
        return false;
    for (const auto& move : qAsConst(moves))
        account.drawer = CycleTotals::drawerAfter(move.first, account.drawer, move.second);
    account.base = base;
    account.lastDoc = last;
    qWarning() << "register" << m_key << ": documents" << counted + 1 << "to" << last
               << "were missing from the shift totals and are added from the storage archive";
    return CycleTotals(m_key, m_cycleData).rewrite(account);
}

bool ArchiveTotals::rebuild(quint32 opening, quint32 last, quint32 counted, bool pending)
{
    EepromRegisters regs(m_key);
    ShiftAccount account;
    OperationTotals stored[6];
    brass::FixNumber drawer(100), introductions(100), payouts(100);
    if (!readBoard(stored, drawer, introductions, payouts))
        return false;
    for (int i = 0; i < 6; ++i) {
        account.kinds[i].setType(CycleTotals::KINDS[i]);
        // Discounts and increases are no requisites of the document; no
        // report shows them. They stay as the board has them.
        account.kinds[i].setDiscountsSum(stored[i].discountsSum());
        account.kinds[i].setIncreasesSum(stored[i].increasesSum());
    }
    quint16 boardCheck = 0;
    regs.getLastCheckNumber(boardCheck);
    account.lastDoc = last;
    account.lastCheckNumber = 0;
    // The cash of the shift's documents in their order, for the drawer.
    QList<QPair<quint8, brass::FixNumber>> cashMoves;

    if (!addDocuments(opening + 1, last, account.kinds, cashMoves, account.lastCheckNumber))
        return false;

    // The board holds this shift's account when its ledger went past the
    // opening; without a ledger (a board of the older layout), unless it
    // counts more receipts than the shift has (the totals of the shift
    // before, never reset).
    bool boardHasShift = counted != NONE && counted >= opening && counted <= last;
    if (counted == NONE) {
        boardHasShift = true;
        for (int i = 0; i < 6; ++i)
            boardHasShift = boardHasShift && stored[i].count() <= account.kinds[i].count();
    }
    bool baseKnown = false;
    const ShiftBase base = shiftBase(opening, boardHasShift, stored, drawer, introductions, payouts, baseKnown);
    if (!baseKnown && pending && boardHasShift)
        qWarning() << "register" << m_key << ": the shift's starting values are worked back from the board"
                   << "(drawer" << amountText(base.drawer) << ")";
    account.base = base;
    for (int i = 0; i < 6; ++i)
        account.kinds[i].addAmount(OperationTotals::GrossTotal, base.gross[i]);
    brass::FixNumber expectedDrawer = base.drawer;
    for (const auto& move : qAsConst(cashMoves))
        expectedDrawer = CycleTotals::drawerAfter(move.first, expectedDrawer, move.second);
    expectedDrawer += introductions;
    expectedDrawer -= payouts;
    if (expectedDrawer.value() < 0)
        expectedDrawer = money();
    account.drawer = expectedDrawer;

    bool differs = drawer != expectedDrawer || boardCheck != account.lastCheckNumber;
    for (int i = 0; i < 6; ++i) {
        if (stored[i] == account.kinds[i])
            continue;
        differs = true;
        qWarning().noquote() << QStringLiteral("register %1: shift totals of kind %2 repaired from the storage archive: "
                                               "board %3; archive %4")
                                        .arg(m_key)
                                        .arg(CycleTotals::KINDS[i])
                                        .arg(totalsText(stored[i]), totalsText(account.kinds[i]));
    }
    if (drawer != expectedDrawer)
        qWarning().noquote() << QStringLiteral("register %1: drawer repaired from the storage archive: board %2; archive %3")
                                        .arg(m_key, amountText(drawer), amountText(expectedDrawer));
    if (!differs && !pending && counted == last && baseKnown)
        return true;
    if (!CycleTotals(m_key, m_cycleData).rewrite(account)) {
        qWarning() << "register" << m_key << ": shift totals from the storage archive not written to the board EEPROM";
        return false;
    }
    qInfo() << "register" << m_key << ": shift totals and drawer agree with the storage archive (documents" << opening
            << "to" << last << ")";
    return true;
}
