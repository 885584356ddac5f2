/*
 * Counts receipts and corrections into the totals of simulated boards and compares what
 * CycleTotals returns with what EepromRegisters reads back from the EEPROM, the cash drawer
 * included. The boards are started once and shared; init() brings them back to zero before each
 * test, so the tests do not depend on their order. Faults armed in the simulator make chosen page
 * writes fail, to show that the cache follows the EEPROM and that an update can be written again
 * without counting twice.
 */
#include "simboards.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"

#include "check.h"
#include "correctioncheck.h"
#include "cycledata.h"
#include "fiscaldoccomplexproperty.h"
#include "fscheck.h"
#include "fscorrectioncheck.h"

#include <QtTest>

#include <memory>

namespace {

brass::FixNumber money(qint64 raw)
{
    return brass::FixNumber(100, raw);
}

// Builds a receipt of one item whose price is the sum of both payments, so that it always
// balances: 10000 in cash and 5000 electronic give an item of 15000. A template, because receipts
// and corrections are different types with the same setters.
template <typename T> void fill(T& check, pellan::CheckType kind, qint64 cash, qint64 electronic)
{
    check.setCheckType(kind);
    pellan::CheckOperation item;
    item.setItemName(QStringLiteral("Item"));
    item.setPrice(money(cash + electronic));
    // 1000 at a scale of 1000 is one piece, so that the total equals the price.
    item.setQuantity(brass::FixNumber(1000, qint64(1000)));
    item.setTotalSum(money(cash + electronic));
    // receiptAddsUp() needs this tax number to give an amount under tag 1102, as it expects a VAT
    // sum above zero.
    item.setTaxNumber(1);
    check.addOperation(item);
    // A zero amount adds no payment line, so a receipt paid in one way has just one.
    if (cash)
        check.addPayment(pellan::CheckPayment(pellan::MoneyCash, money(cash)));
    if (electronic)
        check.addPayment(pellan::CheckPayment(pellan::MoneyElectronic, money(electronic)));
}

pellan::FsCheck receipt(pellan::CheckType kind, qint64 cash, qint64 electronic, quint16 number, quint32 doc)
{
    pellan::Check check;
    fill(check, kind, cash, electronic);
    pellan::FsCheck fsCheck;
    fsCheck.setCheck(check, QDateTime::currentDateTime());
    fsCheck.setCheckNumber(number);
    fsCheck.setDocNumber(doc);
    return fsCheck;
}

// Keeps the order of the items; the tests compare whole lists, so a changed order fails as well.
QList<quint16> tagsOf(const QList<QSharedPointer<pellan::FiscalDocPropertyBase>>& items)
{
    QList<quint16> tags;
    for (const auto& p : items)
        tags.append(p->tag());
    return tags;
}

} // namespace

class TestCycleTotals : public QObject
{
    Q_OBJECT
private:
    // A pointer, so that the boards start in initTestCase() and their adapters are closed in
    // cleanupTestCase(), not at some point while the program ends.
    std::unique_ptr<SimBoards> boards;
    const QString key = SimBoards::keyOf(0);

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        QVERIFY2(boards->start(2), qPrintable(boards->sim.errorString()));
    }
    void init()
    {
        // Faults go first, since one left armed by a failed test would hit the writes of the reset
        // below. Only board 0 is ever given faults.
        QVERIFY(boards->sim.clearFaults(0));
        // With true the reset also clears the gross total and the drawer, which false keeps.
        // corrections() relies on a drawer that starts at zero.
        for (int b = 0; b < 2; ++b)
            QVERIFY(CycleTotals(SimBoards::keyOf(b), nullptr).resetTotals(true));
    }
    void cleanupTestCase() { boards.reset(); }

    // Only the first receipt has cash, 10000, so the drawer moves by that amount once: up for
    // kinds 1 and 5, down for 2 and 4.
    void receiptAddsUp_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("drawerBefore");
        QTest::addColumn<qint64>("drawerAfter");
        QTest::newRow("income adds cash") << 1 << qint64(50000) << qint64(60000);
        QTest::newRow("income return takes cash") << 2 << qint64(50000) << qint64(40000);
        QTest::newRow("expense takes cash") << 4 << qint64(50000) << qint64(40000);
        QTest::newRow("expense return adds cash") << 5 << qint64(50000) << qint64(60000);
    }
    void receiptAddsUp()
    {
        QFETCH(int, kind);
        QFETCH(qint64, drawerBefore);
        QFETCH(qint64, drawerAfter);
        EepromRegisters regs(key);
        // Filled beforehand, so that the kinds which take cash have something to take from.
        QCOMPARE(regs.setCash(money(drawerBefore)), EepromNoError);
        pellan::CycleData cycle;
        CycleTotals totals(key, &cycle);
        const pellan::FsCheck doc = receipt(pellan::CheckType(kind), 10000, 5000, 3, 42);
        QVERIFY(totals.addCheck(doc));
        QVERIFY(totals.addCheck(receipt(pellan::CheckType(kind), 0, 2000, 4, 43)));

        OperationTotals t;
        QVERIFY(totals.getTotals(quint8(kind), t));
        QCOMPARE(t.count(), quint16(2));
        // The second receipt is paid electronically, so cash stays at 10000 while electronic grows
        // to 5000 + 2000 = 7000 and the total to 17000.
        QCOMPARE(t.cashSum().value(), qint64(10000));
        QCOMPARE(t.electronicSum().value(), qint64(7000));
        QCOMPARE(t.grossTotal().value(), qint64(17000));
        QCOMPARE(t.totalSum().value(), qint64(17000));
        // The expected VAT is the sum of what each receipt works out for itself, not a rate
        // applied to 17000, so rounding per receipt cannot make the two differ.
        QCOMPARE(t.vat20Sum(), doc.check().taxSum(pellan::PropertyTag(1102)) + receipt(pellan::CheckType(kind), 0, 2000, 4, 43).check().taxSum(pellan::PropertyTag(1102)));
        QVERIFY(t.vat20Sum().value() > 0);
        QCOMPARE(t.selfCorrectionsCount(), quint16(1)); // item lines of the last receipt

        // What the cache says is what the EEPROM holds.
        OperationTotals stored;
        QCOMPARE(regs.readTotals(quint8(kind), stored), EepromNoError);
        QCOMPARE(stored, t);

        brass::FixNumber drawer(100);
        QCOMPARE(regs.getCash(drawer), EepromNoError);
        QCOMPARE(drawer.value(), drawerAfter);
        // The CycleData passed to the constructor is kept up to date along with the EEPROM. Other
        // tests pass nullptr and do without it.
        QCOMPARE(cycle.cash().value(), drawerAfter);
        quint16 lastCheck = 0;
        qint32 lastDoc = 0;
        QCOMPARE(regs.getLastCheckNumber(lastCheck), EepromNoError);
        QCOMPARE(regs.getLastDocNumber(lastDoc), EepromNoError);
        QCOMPARE(lastCheck, quint16(4));
        QCOMPARE(lastDoc, 43);
        QCOMPARE(cycle.lastCheckNumber(), quint16(4));
    }

    void corrections_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("byOrder");
        QTest::newRow("income correction, own initiative") << 7 << false;
        QTest::newRow("expense correction, by order") << 9 << true;
    }
    // A correction adds one to either the order count or the own-initiative count, depending on
    // setByOrder().
    void corrections()
    {
        QFETCH(int, kind);
        QFETCH(bool, byOrder);
        pellan::CorrectionCheck check;
        fill(check, pellan::CheckType(kind), 1000, 0);
        check.setByOrder(byOrder);
        pellan::FsCorrectionCheck doc;
        doc.setCheck(check, QDateTime::currentDateTime());
        doc.setCheckNumber(1);
        doc.setDocNumber(10);
        CycleTotals totals(key, nullptr);
        QVERIFY(totals.addCorrectionCheck(doc));
        OperationTotals t;
        QVERIFY(totals.getTotals(quint8(kind), t));
        QCOMPARE(t.count(), quint16(1));
        QCOMPARE(t.orderCorrectionsCount(), quint16(byOrder ? 1 : 0));
        QCOMPARE(t.selfCorrectionsCount(), quint16(byOrder ? 0 : 1));
        QCOMPARE(t.cashSum().value(), qint64(1000));
        QCOMPARE(t.grossTotal().value(), qint64(1000));
        // Corrections enter the gross total but not totalSum(), whereas for receipts the two grew
        // alike.
        QCOMPARE(t.totalSum().value(), qint64(0));
        brass::FixNumber drawer(100);
        QCOMPARE(EepromRegisters(key).getCash(drawer), EepromNoError);
        // A drawer that would go below zero is not stored.
        QCOMPARE(drawer.value(), qint64(kind == 7 ? 1000 : 0));
    }

    void boardsKeepSeparateTotals()
    {
        // The totals belong to the key: a receipt for 5##100 must leave 5##101 at zero.
        QVERIFY(CycleTotals(key, nullptr).addCheck(receipt(pellan::CheckIncome, 100, 0, 1, 1)));
        OperationTotals other;
        QVERIFY(CycleTotals(SimBoards::keyOf(1), nullptr).getTotals(1, other));
        QCOMPARE(other.count(), quint16(0));
        QCOMPARE(other.cashSum().value(), qint64(0));
    }

    void shiftOpeningKeepsGrossAndDrawer()
    {
        CycleTotals totals(key, nullptr);
        QVERIFY(totals.addCheck(receipt(pellan::CheckIncome, 2500, 0, 1, 1)));
        // Starts the shift's own figures again at zero, while the gross total and the drawer run
        // on from one shift to the next.
        QVERIFY(totals.resetTotals(false));
        OperationTotals t;
        QVERIFY(totals.getTotals(1, t));
        QCOMPARE(t.count(), quint16(0));
        QCOMPARE(t.cashSum().value(), qint64(0));
        QCOMPARE(t.grossTotal().value(), qint64(2500));
        brass::FixNumber drawer(100);
        QCOMPARE(EepromRegisters(key).getCash(drawer), EepromNoError);
        QCOMPARE(drawer.value(), qint64(2500));
    }

    // A failed totals write must not leave the cache claiming the old totals
    // while the EEPROM holds part of the new ones. The first page of the
    // record is lost; the rest of it reaches the EEPROM.
    void failedWriteDoesNotLeaveStaleCache_data()
    {
        QTest::addColumn<bool>("shiftOpening");
        QTest::addColumn<int>("failAt"); // page write of the record's first page
        QTest::newRow("receipt") << false << 2;     // after the ledger's
        QTest::newRow("shift opening") << true << 2; // after the ledger's
    }
    // The first good receipt fills both the cache and the EEPROM. After the failed write the two
    // must still agree, whatever the EEPROM now holds.
    void failedWriteDoesNotLeaveStaleCache()
    {
        QFETCH(bool, shiftOpening);
        QFETCH(int, failAt);
        CycleTotals totals(key, nullptr);
        QVERIFY(totals.addCheck(receipt(pellan::CheckIncome, 0, 700, 1, 1)));
        OperationTotals before;
        QVERIFY(totals.getTotals(1, before));
        QVERIFY(boards->sim.fault(0, { "eeprom-failat", QString::number(failAt) }));
        if (shiftOpening)
            QVERIFY(!totals.openShift(2));
        else
            QVERIFY(!totals.addCheck(receipt(pellan::CheckIncome, 0, 700, 2, 2)));
        OperationTotals cached, stored;
        QVERIFY(totals.getTotals(1, cached));
        QCOMPARE(EepromRegisters(key).readTotals(1, stored), EepromNoError);
        // Proves that the failed update did change part of the record. Without this, a cache that
        // simply kept the old totals would pass the next check.
        QVERIFY(stored != before);
        QCOMPARE(cached, stored);
    }

    // Every page write of a receipt's update failing in turn: writing the
    // same update again leaves the totals, the drawer and the numbers as one
    // clean update does; counting the document once more changes nothing.
    // The update takes five page writes (the ledger, three pages of the
    // record, the numbers with the drawer and the ledger's end): a sixth
    // armed to fail is never reached.
    void updateWrittenAgainCountsOnce()
    {
        constexpr int UPDATE_WRITES = 5;
        EepromRegisters regs(key);
        CycleTotals totals(key, nullptr);
        QVERIFY(totals.addCheck(receipt(pellan::CheckIncome, 1000, 0, 1, 10)));
        const pellan::FsCheck doc = receipt(pellan::CheckIncome, 2500, 400, 2, 11);
        OperationTotals expected;
        brass::FixNumber expectedDrawer(100);
        // Image of the first 512 bytes, taken on the first pass before the receipt is counted and
        // written back at the start of each pass.
        QByteArray clean;
        // Pass 0 has no fault and sets the reference, passes 1 to 5 each lose one page write, and
        // in pass 6 the armed fault is never reached.
        for (int failAt = 0; failAt <= UPDATE_WRITES + 1; ++failAt) {
            // Back to the state before the receipt.
            QVERIFY(boards->sim.eepromWrite(0, 0, clean.isEmpty() ? (clean = boards->sim.eepromRead(0, 0, 0x200)) : clean));
            if (failAt)
                QVERIFY(boards->sim.fault(0, { "eeprom-failat", QString::number(failAt) }));
            // The EEPROM was put back behind the object's back, so this must find the document not
            // yet counted, although the same object counted it in the pass before.
            const TotalsUpdate update = totals.prepareCheck(doc);
            QCOMPARE(int(update.state), int(TotalsUpdate::Ready));
            const bool first = totals.apply(update);
            // The first try succeeds only without a fault or with one armed beyond the last write,
            // that is in passes 0 and 6.
            QCOMPARE(first, failAt == 0 || failAt > UPDATE_WRITES);
            // Disarmed before the second try, and in pass 6 also because the fault is still
            // waiting and would hit a later write.
            QVERIFY(boards->sim.clearFaults(0));
            // After a failure the same prepared update is applied again, over whatever part of it
            // was already written. It is not prepared anew.
            QVERIFY(first || totals.apply(update));
            QCOMPARE(int(totals.prepareCheck(doc).state), int(TotalsUpdate::Counted));
            // A document already counted is reported as a success and adds nothing, as the figures
            // read below confirm.
            QVERIFY(totals.addCheck(doc));
            OperationTotals t;
            brass::FixNumber drawer(100);
            QCOMPARE(regs.readTotals(1, t), EepromNoError);
            QCOMPARE(regs.getCash(drawer), EepromNoError);
            if (failAt == 0) {
                expected = t;
                expectedDrawer = drawer;
                QCOMPARE(t.count(), quint16(2));
                // 1000 from the first receipt and 2500 from the second; the 400 paid
                // electronically never enter the drawer.
                QCOMPARE(drawer.value(), qint64(3500));
            } else {
                QCOMPARE(t, expected);
                QCOMPARE(drawer.value(), expectedDrawer.value());
            }
        }
        // An update cut half-way (its document pending) is not guessed at.
        QCOMPARE(regs.setTotalsPending(12), EepromNoError);
        QCOMPARE(int(totals.prepareCheck(receipt(pellan::CheckIncome, 100, 0, 3, 12)).state), int(TotalsUpdate::Unknown));
    }

    // The shift opening records what the shift begins with; opening the
    // same shift again resets nothing more.
    void shiftOpeningRecordsItsStart()
    {
        CycleTotals totals(key, nullptr);
        QVERIFY(totals.addCheck(receipt(pellan::CheckIncome, 2500, 100, 1, 5)));
        QVERIFY(totals.openShift(6));
        ShiftBase base;
        QCOMPARE(EepromRegisters(key).getShiftBase(base), EepromNoError);
        QVERIFY(base.valid);
        QCOMPARE(base.openingDoc, 6u);
        QCOMPARE(base.drawer.value(), qint64(2500));
        // 2500 in cash and 100 electronic make a gross of 2600, while the drawer holds the cash
        // alone. Index 0 stands for kind 1.
        QCOMPARE(base.gross[0].value(), qint64(2600));
        QVERIFY(totals.addCheck(receipt(pellan::CheckIncome, 100, 0, 1, 7)));
        // The same opening document again: the call succeeds, but the receipt counted since then
        // has to survive, hence the count of 1 below.
        QVERIFY(totals.openShift(6));
        OperationTotals t;
        QVERIFY(totals.getTotals(1, t));
        QCOMPARE(t.count(), quint16(1));
    }

    void totalsProperty()
    {
        CycleTotals totals(key, nullptr);
        QVERIFY(totals.addCheck(receipt(pellan::CheckIncome, 10000, 5000, 1, 1)));
        auto root = totals.makeTotalsProperty(false, false, false);
        QVERIFY(root);
        QCOMPARE(root->tag(), quint16(1194));
        const auto items = root->items();
        // Only income was counted, so 1130 to 1132 are absent. The corrections under 1133 are
        // there even without any, holding just a count of 0.
        QCOMPARE(tagsOf(items), QList<quint16>({ 1134, 1129, 1133 }));
        QCOMPARE(items.at(0)->value().toUInt(), 1u);
        auto income = items.at(1).dynamicCast<pellan::FiscalDocComplexProperty>();
        QVERIFY(income);
        const QList<quint16> incomeTags = tagsOf(income->items());
        QVERIFY(incomeTags.contains(1135));
        QVERIFY(incomeTags.contains(1136));
        QVERIFY(incomeTags.contains(1138));
        QVERIFY(!incomeTags.contains(1218)); // zero amounts are left out
        auto corrections = items.at(2).dynamicCast<pellan::FiscalDocComplexProperty>();
        QVERIFY(corrections);
        QCOMPARE(tagsOf(corrections->items()), QList<quint16>({ 1144 }));
        QCOMPARE(corrections->items().at(0)->value().toUInt(), 0u);

        // With true as the first argument the receipt counted above is left out: the count is 0
        // and the income item is gone.
        auto zero = totals.makeTotalsProperty(true, false, false);
        QVERIFY(zero);
        QCOMPARE(tagsOf(zero->items()), QList<quint16>({ 1134, 1133 }));
        QCOMPARE(zero->items().at(0)->value().toUInt(), 0u);
    }

    void totalsPropertyNeedsReadableTotals()
    {
        // No board was registered under this key, so its totals cannot be read. The property must
        // then be refused rather than filled with zeros, while the zero form, which needs no
        // stored totals, still works.
        CycleTotals unknown(QStringLiteral("9##9"), nullptr);
        QVERIFY(!unknown.makeTotalsProperty(false, false, false));
        QVERIFY(unknown.makeTotalsProperty(true, false, false));
        OperationTotals t;
        QVERIFY(!unknown.getTotals(1, t));
    }

    void tagToKind()
    {
        QCOMPARE(CycleTotals::tagToCheckType(1129), quint8(1));
        QCOMPARE(CycleTotals::tagToCheckType(1130), quint8(2));
        QCOMPARE(CycleTotals::tagToCheckType(1131), quint8(4));
        QCOMPARE(CycleTotals::tagToCheckType(1132), quint8(5));
        // A tag that belongs to none of the four kinds gives 0, which is no valid kind.
        QCOMPARE(CycleTotals::tagToCheckType(1133), quint8(0));
    }
};

QTEST_GUILESS_MAIN(TestCycleTotals)
#include "tst_cycletotals.moc"
