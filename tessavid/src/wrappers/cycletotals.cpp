/*
 * Counts fiscal documents into one totals record per receipt kind in the board's EEPROM, with a
 * cache of these records shared by the whole process. A document is first prepared in memory
 * (startDocument and the two prepare methods) and then written by apply. Each multi-step change
 * first writes a pending document number and writes the counted number last, so an interruption in
 * between stays visible in the ledger. openShift and rewrite keep to the same order, while
 * overflow tries a receipt out on copies and makeTotalsProperty turns the records into a report
 * property.
 */
#include "wrappers/cycletotals.h"

#include "crashpoint.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/synceeprom.h"

#include "check.h"
#include "correctioncheck.h"
#include "cycledata.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fscheck.h"
#include "fscorrectioncheck.h"
#include "tax.h"

#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

namespace {

// One cache serves all instances, so the board key is part of the entry's key; the second part is
// the receipt kind.
typedef QPair<QString, quint8> TotalsKey;

// The totals cache. Its lock is held across the EEPROM read of a miss, so
// it is always taken before an adapter's lock, never inside one.
struct TotalsCache
{
    QMutex mutex;
    QHash<TotalsKey, OperationTotals> entries;
};

TotalsCache& cache()
{
    // Built on first use, which C++ makes thread-safe, so the order in which static objects of
    // other source files start does not matter.
    static TotalsCache instance;
    return instance;
}

// Without an argument this is the zero that registers are reset to and cash sums are compared
// with.
brass::FixNumber money(qint64 raw = 0)
{
    return brass::FixNumber(100, raw);
}


} // namespace

// The order is significant: openShift stores the gross totals of the shift's start by position in
// this array, so reordering it would pair them with other kinds.
const quint8 CycleTotals::KINDS[6] = { 1, 2, 4, 5, 7, 9 };

CycleTotals::CycleTotals(const QString& key, pellan::CycleData* cycleData) : m_key(key), m_cycleData(cycleData) {}

// Kind 5 gives 3; a kind without a totals record gives -1, on which overflow skips the counter
// checks.
int CycleTotals::kindIndex(quint8 kind)
{
    for (int i = 0; i < 6; ++i)
        if (KINDS[i] == kind)
            return i;
    return -1;
}

// 0 doubles as "not a totals tag": makeTotalsProperty leaves out an item for which it gets 0.
quint8 CycleTotals::tagToCheckType(quint16 tag)
{
    switch (tag) {
    case 1129: return 1;
    case 1130: return 2;
    case 1131: return 4;
    case 1132: return 5;
    default: return 0;
    }
}

// The entry is filed under the record's own type, so setType must have been called before. Callers
// store only after the EEPROM write succeeded, which keeps the cache from running ahead of the
// EEPROM.
void CycleTotals::cacheStore(const OperationTotals& totals)
{
    QMutexLocker lock(&cache().mutex);
    cache().entries.insert(TotalsKey(m_key, totals.type()), totals);
}

void CycleTotals::cacheDrop(quint8 kind)
{
    QMutexLocker lock(&cache().mutex);
    cache().entries.remove(TotalsKey(m_key, kind));
}

// The lock covers both the read and the insert: otherwise another thread could store a newer
// record in between, and the older one just read would replace it. A failed read leaves no entry,
// so the next call tries the EEPROM again.
bool CycleTotals::getTotals(quint8 kind, OperationTotals& totals)
{
    QMutexLocker lock(&cache().mutex);
    const TotalsKey key(m_key, kind);
    auto it = cache().entries.constFind(key);
    if (it != cache().entries.constEnd()) {
        totals = it.value();
        return true;
    }
    if (EepromRegisters(m_key).readTotals(kind, totals) != EepromNoError)
        return false;
    cache().entries.insert(key, totals);
    return true;
}

// Writes an otherwise new record for the kind. Unless resetGross is set, the gross total is read
// first and carried over, and a failed read ends the call before anything is written, so the
// running total is not replaced by zero.
bool CycleTotals::resetTypeTotals(quint8 kind, bool resetGross)
{
    OperationTotals fresh;
    fresh.setType(kind);
    if (!resetGross) {
        OperationTotals current;
        if (!getTotals(kind, current))
            return false;
        fresh.setGrossTotal(current.grossTotal());
    }
    if (EepromRegisters(m_key).writeTotals(fresh) != EepromNoError) {
        // Part of the record may have reached the EEPROM: read it afresh next time.
        cacheDrop(kind);
        return false;
    }
    cacheStore(fresh);
    return true;
}

bool CycleTotals::resetTotals(bool resetAll)
{
    bool ok = true;
    // The call stands before "&& ok" so that a failure on one kind does not keep the remaining
    // kinds from being reset.
    for (quint8 kind : KINDS)
        ok = resetTypeTotals(kind, resetAll) && ok;
    EepromRegisters regs(m_key);
    regs.setIntroductionsCount(0);
    regs.setPayoutsCount(0);
    regs.setIntroductionsSum(money());
    regs.setPayoutsSum(money());
    if (resetAll) {
        regs.setCash(money());
        // Nothing is counted any more: the ledger and the shift's starting
        // values are as on a new board.
        SyncEeprom eeprom(m_key);
        eeprom.write(EepromRegisterMap::place(eepromreg::TotalsPending).offset, QByteArray(8, char(0xFF)));
        const EepromRegisterPlace base = EepromRegisterMap::place(eepromreg::TotalsBase);
        eeprom.write(base.offset, QByteArray(base.size, char(0xFF)));
    }
    if (m_cycleData) {
        m_cycleData->setLastCheckNumber(0);
        if (resetAll)
            m_cycleData->setCash(money());
    }
    return ok;
}

// Can be repeated with the same number. If the base names document 40 as the opening one and 43 is
// the last counted, a second call for 40 returns true at once, and what 41 to 43 added stays. A
// call that was interrupted runs through all its steps again; gross totals and drawer survive this
// because resetTotals(false) leaves them as they are.
bool CycleTotals::openShift(quint32 docNumber)
{
    EepromRegisters regs(m_key);
    quint32 pending = EepromRegisters::NO_DOCUMENT, counted = EepromRegisters::NO_DOCUMENT;
    if (regs.getTotalsLedger(pending, counted) != EepromNoError)
        return false;
    ShiftBase base;
    if (regs.getShiftBase(base) != EepromNoError)
        return false;
    // This shift's start is recorded and the ledger went on from it.
    if (!EepromRegisters::updateUnderWay(pending, counted) && counted != EepromRegisters::NO_DOCUMENT
        && counted >= docNumber && base.valid && base.openingDoc == docNumber)
        return true;
    // What carries over into the new shift, read before anything changes.
    base = ShiftBase();
    base.openingDoc = docNumber;
    if (regs.getCash(base.drawer) != EepromNoError)
        return false;
    for (int i = 0; i < 6; ++i) {
        OperationTotals totals;
        // Read from the EEPROM itself rather than through the cache, so the recorded start of the
        // shift is what the board really holds.
        if (regs.readTotals(KINDS[i], totals) != EepromNoError)
            return false;
        base.gross[i] = totals.grossTotal();
    }
    // From here until setTotalsCounted at the end, the ledger shows an update under way. An early
    // return below leaves it so, and startDocument then answers Unknown instead of counting on top
    // of a half-reset shift.
    if (regs.setTotalsPending(docNumber) != EepromNoError)
        return false;
    if (!resetTotals(false))
        return false;
    // Marked valid only after the reset succeeded; the early return above accepts no base without
    // this mark.
    base.valid = true;
    if (regs.setShiftBase(base) != EepromNoError)
        return false;
    if (m_cycleData)
        m_cycleData->setCash(base.drawer);
    return regs.setTotalsCounted(docNumber) == EepromNoError;
}

// Sets only the counted number and leaves the totals alone. startDocument then takes docNumber
// itself as already counted, so the first document to be added must have another number.
bool CycleTotals::startNumbering(quint32 docNumber)
{
    return EepromRegisters(m_key).setTotalsCounted(docNumber) == EepromNoError;
}

// The one rule for how a kind moves the drawer, shared by overflow, moveDrawer and startDocument
// so that the check and the write agree. With 1000 in the drawer and 300 in cash, kind 1 gives
// 1300 and kind 2 gives 700; a kind not listed changes nothing.
brass::FixNumber CycleTotals::drawerAfter(quint8 kind, const brass::FixNumber& drawer, const brass::FixNumber& cash)
{
    brass::FixNumber after = drawer;
    switch (kind) {
    case 1: case 5: case 7: after += cash; break;
    case 2: case 4: case 9: after -= cash; break;
    default: break;
    }
    // A drawer below zero cannot be stored: it stays as it was.
    return after.value() < 0 ? drawer : after;
}

bool CycleTotals::updateCash(quint8 kind, const brass::FixNumber& cash)
{
    return moveDrawer(kind, cash, nullptr);
}

bool CycleTotals::moveDrawer(quint8 kind, const brass::FixNumber& cash, SyncEeprom* eeprom)
{
    // A document without cash succeeds without any EEPROM access.
    if (!(cash > money()))
        return true;
    EepromRegisters regs(m_key);
    brass::FixNumber drawer(100);
    if (regs.getCash(drawer, eeprom) != EepromNoError)
        return false;
    drawer = drawerAfter(kind, drawer, cash);
    if (regs.setCash(drawer, eeprom) != EepromNoError)
        return false;
    // The copy in memory follows only after the EEPROM has taken the new value.
    if (m_cycleData)
        m_cycleData->setCash(drawer);
    return true;
}

// Adds on top of what totals already holds, so the caller passes in the earlier record. Both
// overflow and startDocument use it, which makes the tried-out sums equal to those written later.
// The document counts are not touched here; the prepare methods set them.
void CycleTotals::addDocument(OperationTotals& totals, const pellan::BaseCheck& check)
{
    totals.addAmount(OperationTotals::CashSum, check.payment(pellan::MoneyCash).sum());
    totals.addAmount(OperationTotals::ElectronicSum, check.payment(pellan::MoneyElectronic).sum());
    totals.addAmount(OperationTotals::PrepaymentSum, check.payment(pellan::MoneyPrepayment).sum());
    totals.addAmount(OperationTotals::PostpaymentSum, check.payment(pellan::MoneyPostpayment).sum());
    totals.addAmount(OperationTotals::CounterProvisionSum, check.payment(pellan::MoneyCounterProvision).sum());
    totals.addAmount(OperationTotals::GrossTotal, check.paymentsTotal());
    totals.addAmount(OperationTotals::Vat20Sum, check.taxSum(pellan::PropertyTag(1102)));
    totals.addAmount(OperationTotals::Vat10Sum, check.taxSum(pellan::PropertyTag(1103)));
    totals.addAmount(OperationTotals::Vat20of120Sum, check.taxSum(pellan::PropertyTag(1106)));
    totals.addAmount(OperationTotals::Vat10of110Sum, check.taxSum(pellan::PropertyTag(1107)));
    totals.addAmount(OperationTotals::Vat0Turnover, check.taxSum(pellan::PropertyTag(1104)));
    totals.addAmount(OperationTotals::NoVatTurnover, check.taxSum(pellan::PropertyTag(1105)));
    // Only a receipt counts its total and its discounts and increases.
    if (const auto receipt = dynamic_cast<const pellan::Check*>(&check)) {
        totals.addAmount(OperationTotals::TotalSum, receipt->operationsTotal());
        totals.addAmount(OperationTotals::DiscountsSum, receipt->discounts());
        totals.addAmount(OperationTotals::IncreasesSum, receipt->increases());
    }
}

// A dry run that writes nothing to the EEPROM and returns a message for the first counter that
// would pass its bound. An empty string means that no excess was found, which includes a kind
// without totals and registers that could not be read, so it does not prove that the later write
// will succeed.
QString CycleTotals::overflow(const pellan::BaseCheck& check, bool newShift)
{
    const quint8 kind = static_cast<quint8>(check.checkType());
    const brass::FixNumber cash = check.payment(pellan::MoneyCash).sum();
    const auto amount = [](const brass::FixNumber& value) { return value.round(100).toString(); };
    const QString bound = amount(money(MAX_COUNTER));
    if (cash > money()) {
        brass::FixNumber drawer(100);
        if (EepromRegisters(m_key).getCash(drawer) == EepromNoError) {
            const brass::FixNumber after = drawerAfter(kind, drawer, cash);
            // The bound itself is still allowed; one unit more is reported.
            if (after.value() > MAX_COUNTER)
                return QStringLiteral("tag 1031 (%1) would take the drawer from %2 to %3, beyond the %4 it holds")
                        .arg(amount(cash), amount(drawer), amount(after), bound);
        }
    }
    OperationTotals before;
    if (kindIndex(kind) < 0 || !getTotals(kind, before))
        return QString();
    // The receipt will open a shift, so it is tried against the record as openShift will leave it:
    // all amounts new except the gross total. Without this, the sums of the old shift could refuse
    // a receipt that fits.
    if (newShift) {
        OperationTotals fresh;
        fresh.setType(kind);
        fresh.setGrossTotal(before.grossTotal());
        before = fresh;
    }
    OperationTotals after = before;
    addDocument(after, check);
    // Each counter: the tag of the request that adds to it, and its name
    // with the tag it is reported under in the shift totals.
    struct Counter
    {
        OperationTotals::Amount which;
        int tag;
        const char* name;
    };
    // The order decides which counter is named when several pass the bound at once.
    static const Counter COUNTERS[] = {
        { OperationTotals::TotalSum, 1020, "the shift total 1201" },
        { OperationTotals::CashSum, 1031, "the shift's cash total 1136" },
        { OperationTotals::ElectronicSum, 1081, "the shift's electronic total 1138" },
        { OperationTotals::PrepaymentSum, 1215, "the shift's prepayment total 1218" },
        { OperationTotals::PostpaymentSum, 1216, "the shift's postpayment total 1219" },
        { OperationTotals::CounterProvisionSum, 1217, "the shift's counter provision total 1220" },
        { OperationTotals::GrossTotal, 1020, "the gross total 3004" },
        { OperationTotals::DiscountsSum, 1020, "the shift's discounts" },
        { OperationTotals::IncreasesSum, 1020, "the shift's increases" },
        { OperationTotals::Vat20Sum, 1102, "the shift's VAT 20 % total" },
        { OperationTotals::Vat10Sum, 1103, "the shift's VAT 10 % total" },
        { OperationTotals::Vat20of120Sum, 1106, "the shift's VAT 20/120 total" },
        { OperationTotals::Vat10of110Sum, 1107, "the shift's VAT 10/110 total" },
        { OperationTotals::Vat0Turnover, 1104, "the shift's VAT 0 % turnover" },
        { OperationTotals::NoVatTurnover, 1105, "the shift's turnover without VAT" },
    };
    // If a counter stands 100 below the bound and the receipt adds 150, the message gives 150 as
    // the amount, the old value, and a new value 50 beyond the bound.
    for (const Counter& counter : COUNTERS) {
        const brass::FixNumber& now = after.amount(counter.which);
        if (now.value() <= MAX_COUNTER)
            continue;
        const brass::FixNumber& was = before.amount(counter.which);
        // The name goes in before later arg() calls, so it must not hold a percent sign directly
        // followed by a digit, which they would take for a placeholder. "VAT 20 % total" is fine
        // because a space follows the sign.
        return QStringLiteral("tag %1 (%2) would take %3 of receipt kind %4 from %5 to %6, beyond the %7 it holds")
                .arg(counter.tag)
                .arg(amount(now - was), QLatin1String(counter.name))
                .arg(kind)
                .arg(amount(was), amount(now), bound);
    }
    return QString();
}

// Works out the new record and drawer in memory and writes nothing to the EEPROM. The ledger is
// looked at first, because sums built on a half-written record would be wrong. When a register
// cannot be read, the update goes back with the state it was constructed with.
TotalsUpdate CycleTotals::startDocument(const pellan::BaseCheck& check, quint32 docNumber, quint16 checkNumber,
                                        SyncEeprom& eeprom)
{
    TotalsUpdate update;
    update.docNumber = docNumber;
    update.checkNumber = checkNumber;
    EepromRegisters regs(m_key);
    quint32 pending = EepromRegisters::NO_DOCUMENT, counted = EepromRegisters::NO_DOCUMENT;
    if (regs.getTotalsLedger(pending, counted, &eeprom) != EepromNoError)
        return update;
    if (EepromRegisters::updateUnderWay(pending, counted)) {
        // An update stopped half-way (this document's or another's): what
        // the EEPROM holds is not known.
        update.state = TotalsUpdate::Unknown;
        return update;
    }
    // Documents are counted in their order, one update at a time: the same
    // number again is a repeated count (a new storage numbers from 1 again,
    // so a lower one is not).
    if (counted == docNumber) {
        update.state = TotalsUpdate::Counted;
        return update;
    }
    OperationTotals& totals = update.totals;
    const quint8 kind = static_cast<quint8>(check.checkType());
    // Read through the caller's handle and not from the cache, so the sums build on what the
    // EEPROM holds now.
    if (regs.readTotals(kind, totals, &eeprom) != EepromNoError)
        return update;
    const brass::FixNumber cash = check.payment(pellan::MoneyCash).sum();
    if (cash > money()) {
        if (regs.getCash(update.drawer, &eeprom) != EepromNoError)
            return update;
        // Tells apply to write the drawer; without cash it is neither read nor written.
        update.drawerMoves = true;
        update.drawer = drawerAfter(kind, update.drawer, cash);
    }
    // Each item's VAT goes to the log once, as the document counts; the
    // checks before it (its fields, the counters' bounds) and its building
    // work it out again without a line.
    for (const pellan::CheckOperation& item : check.operations()) {
        const pellan::Tax tax(pellan::TaxRate(item.taxNumber()));
        qWarning().noquote() << "VAT of item total" << item.total().toString() << tax.caption() << "rate"
                             << tax.rate() << "tag" << tax.receiptTag();
    }
    addDocument(totals, check);
    // Set last, so none of the returns above can hand out a half-filled update as Ready.
    update.state = TotalsUpdate::Ready;
    return update;
}

// The update holds finished values, not increments. Another document applied between preparing and
// applying would have its amounts overwritten, so the two steps belong directly together. A
// document already counted is a success without any write, which makes repeating it harmless.
bool CycleTotals::apply(const TotalsUpdate& update)
{
    if (update.state == TotalsUpdate::Counted)
        return true;
    if (update.state != TotalsUpdate::Ready)
        return false;
    // One EEPROM handle for all the accesses of the document.
    SyncEeprom eeprom(m_key);
    EepromRegisters regs(m_key);
    // Must come before the first totals write: if the power fails after it, the ledger shows the
    // unfinished update and the document is not added a second time.
    if (regs.setTotalsPending(update.docNumber, &eeprom) != EepromNoError)
        return false;
    if (regs.writeTotals(update.totals, &eeprom) != EepromNoError) {
        // The EEPROM may hold the new record or part of it: read it afresh next time.
        cacheDrop(update.totals.type());
        return false;
    }
    cacheStore(update.totals);
    // The totals record is in, the receipt's numbers are not yet.
    CRASH_POINT("totals-record");
    // The numbers, the drawer and the ledger's end share one page: one write.
    if (regs.finishDocument(update.checkNumber, update.docNumber, update.drawerMoves ? &update.drawer : nullptr,
                            &eeprom)
        != EepromNoError)
        return false;
    // The values in memory change only once the EEPROM holds the whole document.
    if (m_cycleData) {
        if (update.drawerMoves)
            m_cycleData->setCash(update.drawer);
        m_cycleData->setLastCheckNumber(update.checkNumber);
    }
    return true;
}

TotalsUpdate CycleTotals::prepareCheck(const pellan::FsCheck& doc)
{
    const pellan::Check check = doc.check();
    SyncEeprom eeprom(m_key);
    TotalsUpdate update = startDocument(check, doc.docNumber(), doc.checkNumber(), eeprom);
    // Only a Ready update carries a record to count in; any other state goes back to the caller
    // unchanged.
    if (update.state != TotalsUpdate::Ready)
        return update;
    OperationTotals& totals = update.totals;
    totals.setCount(static_cast<quint16>(totals.count() + 1));
    totals.setSelfCorrectionsCount(static_cast<quint16>(check.operations().size()));
    return update;
}

// Differs from prepareCheck in the counter: a correction raises one of two correction counts,
// chosen by byOrder(), and leaves count() as it is.
TotalsUpdate CycleTotals::prepareCorrectionCheck(const pellan::FsCorrectionCheck& doc)
{
    const pellan::CorrectionCheck check = doc.check();
    SyncEeprom eeprom(m_key);
    TotalsUpdate update = startDocument(check, doc.docNumber(), doc.checkNumber(), eeprom);
    if (update.state != TotalsUpdate::Ready)
        return update;
    OperationTotals& totals = update.totals;
    if (check.byOrder())
        totals.setOrderCorrectionsCount(static_cast<quint16>(totals.orderCorrectionsCount() + 1));
    else
        totals.setSelfCorrectionsCount(static_cast<quint16>(totals.selfCorrectionsCount() + 1));
    return update;
}

bool CycleTotals::addCheck(const pellan::FsCheck& doc)
{
    // The handle opened for preparing is closed when prepareCheck returns; apply opens its own.
    return apply(prepareCheck(doc));
}

bool CycleTotals::addCorrectionCheck(const pellan::FsCorrectionCheck& doc)
{
    return apply(prepareCorrectionCheck(doc));
}

// Replaces the stored totals with those of the account instead of adding to them, bracketed by the
// ledger like a document. A failure at any step returns before the counted number is written, so
// the unfinished rewrite stays visible. Kinds missing from the account keep their old records.
bool CycleTotals::rewrite(const ShiftAccount& account)
{
    SyncEeprom eeprom(m_key);
    EepromRegisters regs(m_key);
    if (regs.setTotalsPending(account.lastDoc, &eeprom) != EepromNoError)
        return false;
    for (const OperationTotals& totals : account.kinds) {
        if (regs.writeTotals(totals, &eeprom) != EepromNoError) {
            cacheDrop(totals.type());
            return false;
        }
        cacheStore(totals);
    }
    if (regs.setCash(account.drawer, &eeprom) != EepromNoError || regs.setShiftBase(account.base, &eeprom) != EepromNoError
        || regs.setLastCheckNumber(account.lastCheckNumber, &eeprom) != EepromNoError)
        return false;
    qint32 lastDoc = 0;
    if (regs.getLastDocNumber(lastDoc, &eeprom) != EepromNoError)
        return false;
    // The last document number is only ever raised: with 55 in the account, a stored 52 becomes 55
    // and a stored 57 stays. The sign is tested first because -1 cast to unsigned is 4294967295
    // and would pass for a higher number.
    if ((lastDoc < 0 || quint32(lastDoc) < account.lastDoc)
        && regs.setLastDocNumber(qint32(account.lastDoc), &eeprom) != EepromNoError)
        return false;
    if (m_cycleData) {
        m_cycleData->setCash(account.drawer);
        m_cycleData->setLastCheckNumber(account.lastCheckNumber);
    }
    return regs.setTotalsCounted(account.lastDoc, &eeprom) == EepromNoError;
}

// Fills a copy of the template with the totals of the kinds it names. With zeroTotals no record is
// read and each kind starts from an empty one. The result is null when the template is missing or
// some totals cannot be read, so callers must test it.
QSharedPointer<pellan::FiscalDocComplexProperty> CycleTotals::makeTotalsProperty(bool zeroTotals, bool keepZeros, bool bso)
{
    typedef QSharedPointer<pellan::FiscalDocPropertyBase> Prop;
    pellan::FiscalDocPropertyTemplateLoader loader;
    auto root = loader[quint16(1194)].dynamicCast<pellan::FiscalDocComplexProperty>();
    if (!root)
        return root;
    root->setBsoCashbox(bso);

    // Fills a group: the totals of each kind the group names, its count
    // item with the sum of their counts, and (when `kept` is given) the item
    // `keptTag` as it is; other items are left out. False when some totals
    // cannot be read.
    auto fillGroup = [&](pellan::FiscalDocComplexProperty& group, quint16 countTag, quint16 keptTag,
                         quint8 (*kindOf)(quint16), Prop* kept) {
        QList<Prop> items;
        Prop countProp;
        // Each count is stored in 16 bits, so the sum of several gets 32.
        quint32 total = 0;
        for (const Prop& item : group.items()) {
            const quint16 tag = item->tag();
            if (tag == countTag) {
                // Only remembered here and filled after the loop, because the count item may stand
                // before the kinds it sums up.
                countProp = item;
                items.append(item);
            } else if (kept && tag == keptTag) {
                *kept = item;
                items.append(item);
            } else if (const quint8 kind = kindOf(tag)) {
                OperationTotals totals;
                totals.setType(kind);
                if (!zeroTotals && !getTotals(kind, totals))
                    return false;
                total += totals.count();
                // A kind for which this gives null is left out of the group, though its count is
                // already in the sum.
                Prop filled = OperationTotals::fillComplexProperty(totals, item, keepZeros);
                if (filled)
                    items.append(filled);
            }
        }
        if (countProp) {
            // The item is already in the list, but the list holds a shared pointer to the same
            // object, so the value still arrives there.
            countProp->setValue(QVariant(total));
            countProp->setCaptIdx(0);
        }
        group.setItems(items);
        return true;
    };

    Prop correctionsProp;
    // The corrections group 1133 comes back untouched through the last argument, because its items
    // use other tags and need the second pass below.
    if (!fillGroup(*root, 1134, 1133, &CycleTotals::tagToCheckType, &correctionsProp))
        return QSharedPointer<pellan::FiscalDocComplexProperty>();
    auto corrections = correctionsProp.dynamicCast<pellan::FiscalDocComplexProperty>();
    if (corrections) {
        corrections->setCaptIdx(bso ? 1 : 0);
        auto correctionKind = [](quint16 tag) -> quint8 { return tag == 1145 ? 7 : tag == 1146 ? 9 : 0; };
        // The null last argument switches the kept item off, so the 0 before it is never compared
        // with a tag. The group is shared with root, so filling it here completes root as well.
        if (!fillGroup(*corrections, 1144, 0, correctionKind, nullptr))
            return QSharedPointer<pellan::FiscalDocComplexProperty>();
    }
    return root;
}
