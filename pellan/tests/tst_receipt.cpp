// Sale receipts: payments, totals, change, discounts, VAT sums, the client's
// requisite list in and out, and the receipt-level tags.
#include "check.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "propertyfixture.h"

#include <QJsonDocument>
#include <QtTest>

using namespace pellan;
using brass::FixNumber;

namespace {

// Takes the raw value in hundredths, so rub(10000) is 100.00 roubles and the expected numbers
// below can be read as kopecks.
FixNumber rub(qint64 kopecks)
{
    return FixNumber(100, kopecks);
}

using propertyfixture::make;
using propertyfixture::written;

// The quantity is given in thousandths: 1000 is one piece and 3000 is three. The item total is
// left for the operation to work out from price and quantity.
CheckOperation item(const QString &name, qint64 priceKopecks, qint64 quantityMills,
                    TaxRate rate = Rate20)
{
    CheckOperation operation;
    operation.setItemName(name);
    operation.setPrice(rub(priceKopecks));
    operation.setQuantity(FixNumber(1000, quantityMills));
    operation.setTaxNumber(rate);
    return operation;
}

// Malformed JSON gives an empty list and no error, and parseProperties() accepts an empty list. A
// typo in a literal therefore shows up only in the checks that follow.
QVariantList fromJson(const char *json)
{
    return QJsonDocument::fromJson(json).toVariant().toList();
}

// Keeps order and repeats, so that a comparison checks the sequence of a written list as well as
// its contents.
QList<int> tagsOf(const QVariantList &list)
{
    QList<int> tags;
    for (const QVariant &entry : list)
        tags.append(entry.toMap().value("tag").toInt());
    return tags;
}

// Returns the first match, or an empty map whose "value" is an invalid QVariant. For a repeated
// tag such as 1059, the later entries have to be taken by index.
QVariantMap entryOf(const QVariantList &list, int tag)
{
    for (const QVariant &entry : list) {
        if (entry.toMap().value("tag").toInt() == tag)
            return entry.toMap();
    }
    return QVariantMap();
}

} // namespace

// Every test builds its own Check, so the slots do not depend on each other. Data goes in through
// the setters, through setProperty() with a single tag, or through parseProperties() with a whole
// list; it is read back through getters, through written(), which gives an invalid QVariant for a
// tag that is left out, and through toProperties(). close() stands between the two where payments
// must first be reduced to the amount due.
class TstReceipt : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void rawSetters();
    void payments();
    void stornoPayment_data();
    void stornoPayment();
    void stornoOperation_data();
    void stornoOperation();
    void balance_data();
    void balance();
    void close_data();
    void close();
    void discounts();
    void itemRules();
    void vatSums_data();
    void vatSums();
    void parseErrors_data();
    void parseErrors();
    void parseKeepsEarlierEntries();
    void cashAndCardWithChange();
    void agentReceipt();
    void receiptTags();
    void phoneTags_data();
    void phoneTags();
    void copies();
};

// Pins the state that other code may rely on before anything is set.
void TstReceipt::defaults()
{
    const Check check;
    QCOMPARE(check.type(), PaymentIncome);
    QCOMPARE(check.checkType(), CheckIncome);
    QCOMPARE(check.tax(), TaxUnset);
    QVERIFY(check.printable());
    QVERIFY(!check.isOpened());
    QCOMPARE(check.cycleNumber(), quint16(0));
    // Even an untouched sum has to carry multiplier 100, because the raw value is read as kopecks
    // wherever it is written.
    for (const FixNumber &sum : {check.operationsTotal(), check.paymentsTotal(), check.balance(),
                                 check.change(), check.discounts(), check.increases()}) {
        QCOMPARE(sum.value(), 0);
        QCOMPARE(sum.realMultiplier(), 100u);
    }
    QCOMPARE(check.balanceSign(), quint8(0));
    QVERIFY(check.clientPhone().isNull());
    QVERIFY(!check.getPreferedDate().isValid());
    QVERIFY(!check.hasDiscount());
    QCOMPARE(check.calcAgentFlag(), AgentNone);
    QVERIFY(!written(check, 3002).isValid());
    QVERIFY(VALID_CHECK_TYPES.contains(CheckExpenseCorrection));
    QVERIFY(!VALID_CHECK_TYPES.contains(static_cast<CheckType>(3)));
    QCOMPARE(VALID_CHECK_TYPES.size(), 6);
}

void TstReceipt::rawSetters()
{
    Check check;
    // Tax systems are single bits, so 3, with two bits set, names none of them, while 32 is one
    // bit and is accepted.
    check.setTax(quint8(3));
    QCOMPARE(check.tax(), TaxUnset);
    check.setTax(quint8(32));
    QCOMPARE(check.tax(), TaxPatent);
    check.setType(quint8(0));
    QCOMPARE(check.type(), PaymentTypeUnset);
    check.setType(quint8(4));
    QCOMPARE(check.type(), PaymentExpenseReturn);
    // After a good 4, the out-of-range 5 resets the type to unset and does not leave the earlier
    // value in place.
    check.setType(quint8(5));
    QCOMPARE(check.type(), PaymentTypeUnset);
}

void TstReceipt::payments()
{
    Check check;
    // Payments are kept one per money type: 100.00 and 50.00 in cash merge into a single entry of
    // 150.00. The third call uses a number that is no money type and is ignored.
    check.addPayment(CheckPayment(MoneyCash, rub(10000)));
    check.addPayment(CheckPayment(MoneyCash, rub(5000)));
    check.addPayment(CheckPayment(static_cast<MoneyType>(6), rub(100)));
    QCOMPARE(check.payments().size(), 1);
    QCOMPARE(check.totalSum(MoneyCash).value(), 15000);

    // Asking for a missing payment returns a zero one of the requested type and must not insert
    // it, which the unchanged size proves.
    const CheckPayment none = check.payment(MoneyElectronic);
    QCOMPARE(none.moneyType(), MoneyElectronic);
    QCOMPARE(none.sum().value(), 0);
    QCOMPARE(check.payments().size(), 1);

    // An explicit zero payment does create an entry, unlike a zero that arrives by tag, as
    // receiptTags() shows for 1031.
    check.addPayment(CheckPayment(MoneyElectronic, rub(0)));
    QCOMPARE(check.payments().size(), 2);

    // Money given at another multiplier is kept, and written, in kopecks.
    check.addPayment(CheckPayment(MoneyElectronic, FixNumber(1000, qint64(10006))));
    // 10006 thousandths are 10.006 roubles, or 1000.6 kopecks, which round to 1001.
    QCOMPARE(check.totalSum(MoneyElectronic).realMultiplier(), 100u);
    QCOMPARE(written(check, 1081).toLongLong(), 1001);

    // setPayments keys by each payment's own money type and drops invalid ones.
    CheckPayment invalid;
    invalid.setMoneyType(quint8(9));
    // The map key says cash but the payment says prepayment, and the payment wins: the 700 kopecks
    // are stored and written as 1215.
    check.setPayments({{MoneyCash, CheckPayment(MoneyPrepayment, rub(700))},
                       {MoneyElectronic, invalid}});
    QCOMPARE(check.payments().keys(), QList<MoneyType>{MoneyPrepayment});
    QCOMPARE(written(check, 1215).toLongLong(), 700);
    QCOMPARE(written(check, 1031).toLongLong(), 0);
}

// A reversal is applied only when it is not negative and not above what was paid; otherwise the
// payment stays as it was. Taking the exact sum removes the entry, so no zero payment remains.
void TstReceipt::stornoPayment_data()
{
    QTest::addColumn<qint64>("taken");
    QTest::addColumn<qint64>("left"); // -1: the payment is gone

    QTest::newRow("part") << qint64(3000) << qint64(7000);
    QTest::newRow("all") << qint64(10000) << qint64(-1);
    QTest::newRow("all but a kopeck") << qint64(9999) << qint64(1);
    QTest::newRow("more than paid") << qint64(12000) << qint64(10000);
    QTest::newRow("negative") << qint64(-500) << qint64(10000);
}

void TstReceipt::stornoPayment()
{
    QFETCH(qint64, taken);
    QFETCH(qint64, left);

    Check check;
    check.addPayment(CheckPayment(MoneyCash, rub(10000)));
    check.stornoPayment(CheckPayment(MoneyCash, rub(taken)));
    // The presence check comes first, because totalSum() alone would not tell a removed payment
    // from one left at zero.
    QCOMPARE(check.payments().contains(MoneyCash), left >= 0);
    if (left >= 0)
        QCOMPARE(check.totalSum(MoneyCash).value(), left);
}

// The same rules as for payments, counted in thousandths of a piece: asking for four out of three
// changes nothing.
void TstReceipt::stornoOperation_data()
{
    QTest::addColumn<qint64>("taken");
    QTest::addColumn<qint64>("left"); // -1: the item is gone

    QTest::newRow("one of three") << qint64(1000) << qint64(2000);
    QTest::newRow("all three") << qint64(3000) << qint64(-1);
    QTest::newRow("all but a gram") << qint64(2999) << qint64(1);
    QTest::newRow("four of three") << qint64(4000) << qint64(3000);
}

void TstReceipt::stornoOperation()
{
    QFETCH(qint64, taken);
    QFETCH(qint64, left);

    Check check;
    check.addOperation(item("Хлеб", 5000, 3000));
    check.addOperation(item("Соль", 2000, 1000));
    check.stornoOperation(item("Хлеб", 5000, taken));
    // The lookup passes a quantity of 1 and still finds the item, so quantity takes no part in
    // matching. If the item is gone, the result is an operation with zero quantity.
    const CheckOperation found = check.findOperation(item("Хлеб", 5000, 1));
    QCOMPARE(check.operations().size(), left >= 0 ? 2 : 1);
    QCOMPARE(found.quantity().value(), left >= 0 ? left : 0);
    // The second item must keep its full quantity in every row, which shows that the reversal
    // touches only the matching one.
    QCOMPARE(check.findOperation(item("Соль", 2000, 1)).quantity().value(), 1000);
}

// Balance and change are never negative, and at most one of them is above zero. The sign tells the
// cases apart: 1 while money is still due, 2 when there is change, 0 when paid exactly.
void TstReceipt::balance_data()
{
    QTest::addColumn<qint64>("cash");
    QTest::addColumn<qint64>("balance");
    QTest::addColumn<qint64>("change");
    QTest::addColumn<int>("sign");

    QTest::newRow("overpaid") << qint64(15000) << qint64(0) << qint64(5000) << 2;
    QTest::newRow("underpaid") << qint64(8000) << qint64(2000) << qint64(0) << 1;
    QTest::newRow("exact") << qint64(10000) << qint64(0) << qint64(0) << 0;
}

void TstReceipt::balance()
{
    QFETCH(qint64, cash);
    QFETCH(qint64, balance);
    QFETCH(qint64, change);
    QFETCH(int, sign);

    Check check;
    check.addOperation(item("Товар", 10000, 1000));
    check.addPayment(CheckPayment(MoneyCash, rub(cash)));
    QCOMPARE(check.balance().value(), balance);
    QCOMPARE(check.change().value(), change);
    QCOMPARE(int(check.balanceSign()), sign);
}

// An overpaid card is first cut down to the total, since change is not given from a card; what is
// still over the total is then taken from cash as change. Change therefore cannot exceed the cash
// received.
void TstReceipt::close_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("cash");
    QTest::addColumn<qint64>("card");
    QTest::addColumn<qint64>("cashAfter");
    QTest::addColumn<qint64>("cardAfter");
    QTest::addColumn<qint64>("change"); // 0: tags 3002 and 3003 are left out

    QTest::newRow("cash overpaid") << 1 << qint64(10000) << qint64(15000) << qint64(0)
                                   << qint64(10000) << qint64(0) << qint64(5000);
    QTest::newRow("expense return gives change") << 5 << qint64(10000) << qint64(15000)
                                                 << qint64(0) << qint64(10000) << qint64(0)
                                                 << qint64(5000);
    // 50.00 in cash and 100.00 by card against 100.00 due: the whole cash sum goes back as change,
    // so cash ends at zero.
    QTest::newRow("change equals cash") << 1 << qint64(10000) << qint64(5000) << qint64(10000)
                                        << qint64(0) << qint64(10000) << qint64(5000);
    QTest::newRow("card overpays") << 1 << qint64(10000) << qint64(0) << qint64(15000)
                                   << qint64(0) << qint64(10000) << qint64(0);
    // Paid 150.00 against 100.00. The card drops from 130.00 to 100.00, the remaining excess of
    // 20.00 is all the cash there is, and it becomes the change.
    QTest::newRow("card overpays beside cash") << 1 << qint64(10000) << qint64(2000)
                                               << qint64(13000) << qint64(0) << qint64(10000)
                                               << qint64(2000);
    QTest::newRow("one kopeck of change") << 1 << qint64(9999) << qint64(10000) << qint64(0)
                                          << qint64(9999) << qint64(0) << qint64(1);
    // For this type close() leaves the payments alone: the cash stays at 150.00 although only
    // 100.00 is due, and no change is recorded.
    QTest::newRow("income return never gives change") << 2 << qint64(10000) << qint64(15000)
                                                      << qint64(0) << qint64(15000) << qint64(0)
                                                      << qint64(0);
    QTest::newRow("exact payment") << 1 << qint64(10000) << qint64(4000) << qint64(6000)
                                   << qint64(4000) << qint64(6000) << qint64(0);
}

void TstReceipt::close()
{
    QFETCH(int, kind);
    QFETCH(qint64, total);
    QFETCH(qint64, cash);
    QFETCH(qint64, card);
    QFETCH(qint64, cashAfter);
    QFETCH(qint64, cardAfter);
    QFETCH(qint64, change);

    Check check;
    check.setCheckType(static_cast<CheckType>(kind));
    check.addOperation(item("Товар", total, 1000));
    // Zero sums are skipped because addPayment() would keep them as entries, and the row would no
    // longer describe a receipt without that payment.
    if (cash)
        check.addPayment(CheckPayment(MoneyCash, rub(cash)));
    if (card)
        check.addPayment(CheckPayment(MoneyElectronic, rub(card)));
    check.close();

    QCOMPARE(check.totalSum(MoneyCash).value(), cashAfter);
    QCOMPARE(check.totalSum(MoneyElectronic).value(), cardAfter);
    QCOMPARE(written(check, 1031).toLongLong(), cashAfter);
    // Without change the tag must be absent, not written as zero, hence the comparison with an
    // invalid QVariant.
    QCOMPARE(written(check, 3002, ContentPrint), change ? QVariant(qlonglong(change)) : QVariant());
    // Tag 3003 is the money received less the part cut from the card. In the row with both kinds,
    // 2000 + 13000 - (13000 - 10000) = 12000, which is also the total of 10000 plus the change of
    // 2000.
    QCOMPARE(written(check, 3003, ContentPrint),
             change ? QVariant(qlonglong(cash + card - (card - cardAfter))) : QVariant());
    // The limit holds only for the types that give change; the income return row ends with 15000
    // paid against 10000.
    if (kind == CheckIncome || kind == CheckExpenseReturn)
        QVERIFY(check.paymentsTotal() <= check.operationsTotal());
}

// Item prices already include the discount, so a percentage has to be worked back to the price
// before it: 90.00 after ten percent off means 100.00 before and a discount of 10.00.
void TstReceipt::discounts()
{
    Check check;
    CheckOperation percent = item("Сыр", 9000, 1000);
    CheckDiscount tenPercent;
    tenPercent.setPercent(true);
    // With the percent flag on, the value is a percentage in the same hundredths: 1000 is 10.00
    // percent. Without the flag it is a sum of money.
    tenPercent.setValue(rub(1000));
    percent.setDiscount(tenPercent);
    CheckOperation amount = item("Масло", 20000, 1000);
    CheckDiscount fiveRoubles;
    // 5.000 roubles in thousandths. It must be converted to 500 kopecks before it is added, or the
    // total would be ten times too large for this item.
    fiveRoubles.setValue(FixNumber(1000, qint64(5000)));
    amount.setDiscount(fiveRoubles);
    CheckOperation markup = item("Доставка", 11000, 1000);
    CheckDiscount tenPercentMore = tenPercent;
    // The same ten percent as a markup: 110.00 is the price after it, so the base is 100.00 and
    // the increase 10.00.
    tenPercentMore.setIsDiscount(false);
    markup.setDiscount(tenPercentMore);
    CheckOperation gift = item("Пакет", 0, 1000);
    CheckDiscount all = tenPercent;
    // A full discount leaves a price of zero, from which the earlier price cannot be worked back,
    // as that would divide by zero. The item has to add nothing.
    all.setValue(rub(10000));
    gift.setDiscount(all);
    check.setOperations({percent, amount, markup, gift});

    // 1000 from the percentage, 500 from the amount and 0 from the gift. The markup is counted
    // apart in increases() and does not reduce this sum.
    QCOMPARE(check.discounts().value(), 1500);
    QCOMPARE(check.discounts().realMultiplier(), 100u);
    QCOMPARE(check.increases().value(), 1000);
    QVERIFY(check.hasDiscount());

    Check receiptDiscountOnly;
    CheckDiscount whole;
    whole.setValue(rub(500));
    receiptDiscountOnly.setCheckDiscount(whole);
    QVERIFY(receiptDiscountOnly.hasCheckDiscount());
    // hasDiscount() looks at the items only, so a discount on the whole receipt does not set it.
    QVERIFY(!receiptDiscountOnly.hasDiscount());

    // With no items there is nothing to attach the discount to, and the call must neither fail nor
    // create an item.
    receiptDiscountOnly.setLastOperationDiscount(whole);
    QVERIFY(!receiptDiscountOnly.hasOperations());
    receiptDiscountOnly.addOperation(item("Товар", 100, 1000));
    receiptDiscountOnly.setLastOperationDiscount(whole);
    QVERIFY(receiptDiscountOnly.operations().last().hasDiscount());
}

void TstReceipt::itemRules()
{
    Check check;
    // An item property applies to the last item added, so on an empty receipt it is refused.
    QVERIFY(!check.setOperationProperty(make(1197, "кг")));
    QVERIFY(check.getOperations(ContentJson, CheckOptions()).isEmpty());
    CheckOperation first = item("A", 100, 1000);
    first.setAgentFlag(AgentPayment);
    // A code of blanks counts as no code, just like the empty one of the second item, so the
    // counter below stays at zero.
    first.setCode("   ");
    CheckOperation second = first;
    second.setCode(QByteArray());
    check.setOperations({first, second});
    QVERIFY(check.setOperationProperty(make(1197, "кг")));
    QCOMPARE(check.operations().last().itemUnit(), QStringLiteral("кг"));
    QCOMPARE(check.operations().first().itemUnit(), QString());
    // The flag is derived from the items: both carry the same one, so it becomes the receipt's
    // flag and is written as 1057 with the value 4.
    QCOMPARE(check.calcAgentFlag(), AgentPayment);
    QCOMPARE(written(check, 1057).toInt(), 4);
    QCOMPARE(check.ffdItemCodeItemsCount(), 0);
    // An empty flag set passes although both items have an agent.
    QVERIFY(check.checkAgentFlags(AgentFlags()));

    second.setAgentFlag(AgentBankPaymentSub);
    second.setCode("\x01\x02");
    check.setOperations({first, second});
    // Setting the flag on the receipt does not help once the items disagree: the derived value is
    // none and 1057 is left out.
    check.setAgentFlag(AgentPayment);
    QCOMPARE(check.calcAgentFlag(), AgentNone);
    QVERIFY(!written(check, 1057).isValid());
    QCOMPARE(check.ffdItemCodeItemsCount(), 1);
}

// Both items of the tested rate together cost 120.00 with tax included. At 20 % the tax is 12000 *
// 20 / 120 = 2000, at 10 % it is 12000 * 10 / 110 = 1090.9, rounded to 1091. For 0 % and for no
// VAT the tag carries the full 12000, since there is no tax to extract.
void TstReceipt::vatSums_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("tag");
    QTest::addColumn<qint64>("sum");

    QTest::newRow("20%") << 1 << 1102 << qint64(2000);
    QTest::newRow("10%") << 2 << 1103 << qint64(1091);
    QTest::newRow("20/120") << 3 << 1106 << qint64(2000);
    QTest::newRow("10/110") << 4 << 1107 << qint64(1091);
    QTest::newRow("0%") << 5 << 1104 << qint64(12000);
    QTest::newRow("without VAT") << 6 << 1105 << qint64(12000);
}

void TstReceipt::vatSums()
{
    QFETCH(int, rate);
    QFETCH(int, tag);
    QFETCH(qint64, sum);

    // Two items at the rate and one at another rate.
    Check check;
    const TaxRate taxRate = static_cast<TaxRate>(rate);
    // The third item needs a rate other than the tested one. Its 999.00 would be plain to see if
    // it leaked into the wrong sum.
    const TaxRate other = taxRate == Rate20 ? Rate10 : Rate20;
    check.setOperations({item("A", 5000, 1000, taxRate), item("B", 7000, 1000, taxRate),
                         item("C", 99900, 1000, other)});
    QCOMPARE(written(check, quint16(tag)).toLongLong(), sum);
    QCOMPARE(check.taxesTags(),
             (QSet<PropertyTag>{static_cast<PropertyTag>(tag), Tax(other).receiptTag()}));
    // Rates that no item uses must not appear, not even as zero. 20 % and 20/120 give equal sums
    // but have separate tags, so one must not bring up the other.
    for (quint16 absent : {1102, 1103, 1104, 1105, 1106, 1107}) {
        if (absent != tag && absent != Tax(other).receiptTag())
            QVERIFY2(!written(check, absent).isValid(), qPrintable(QString::number(absent)));
    }

    // A free item at 0 % still shows its tag.
    Check free;
    free.addOperation(item("Подарок", 0, 1000, Rate0));
    // Here zero differs from absent: what counts is that an item with this rate exists, not that
    // its sum is above zero.
    QCOMPARE(written(free, 1104), QVariant(qlonglong(0)));
}

// Error texts are compared to the letter, with their spelling and double blanks. A fault inside an
// item or another nested entry is reported under the outer tag, so most nested rows expect 1059.
void TstReceipt::parseErrors_data()
{
    QTest::addColumn<QVariantList>("list");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty list") << QVariantList() << QString();
    QTest::newRow("no tag") << fromJson(R"([{"value": 1}])")
                            << QStringLiteral("Property without tag (entry 1)");
    // The entry number counts from 1 and includes the good entry before the bad one.
    QTest::newRow("not an object") << fromJson(R"([{"tag": 1048, "value": "x"}, "oops"])")
                                   << QStringLiteral("Property without tag (entry 2)");
    QTest::newRow("tag without template") << fromJson(R"([{"tag": 1232, "value": "x"}])")
                                          << QStringLiteral("Invorrect property tag 1232");
    // 66584 is 65536 + 1048. Cut to 16 bits it would pass as the valid tag 1048, so the range has
    // to be checked before narrowing.
    QTest::newRow("tag beyond 16 bits") << fromJson(R"([{"tag": 66584, "value": "x"}])")
                                        << QStringLiteral("Invorrect property tag 66584");
    QTest::newRow("tag not a number") << fromJson(R"([{"tag": "abc", "value": "x"}])")
                                      << QStringLiteral("Invorrect property tag abc");
    QTest::newRow("tag with a fraction") << fromJson(R"([{"tag": 1048.7, "value": "x"}])")
                                         << QStringLiteral("Invorrect property tag 1048.7");
    // Rounded to an integer, 1029.6 would become 1030, the item name, and the entry would be taken
    // for it.
    QTest::newRow("item child tag with a fraction")
        << fromJson(QByteArray(R"([{"tag": 1059, "fiscprops": [{"tag": 1029.6, "value": "x"}]}])"))
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("no value") << fromJson(R"([{"tag": 1048}])")
                              << QStringLiteral("Invorrect property data (tag  1048)");
    QTest::newRow("item without children") << fromJson(R"([{"tag": 1059}])")
                                           << QStringLiteral("Invorrect property data (tag  1059)");
    // The tag is known, so the value gets as far as the receipt, which has no place for it; hence
    // a different message from the one for a tag without a template.
    QTest::newRow("not a receipt requisite") << fromJson(R"([{"tag": 1012, "value": "x"}])")
                                             << QStringLiteral("Unsupported property (tag  1012)");
    QTest::newRow("negative payment") << fromJson(R"([{"tag": 1031, "value": -500}])")
                                      << QStringLiteral("Invorrect property data (tag  1031)");
    QTest::newRow("payment not a number") << fromJson(R"([{"tag": 1081, "value": "much"}])")
                                          << QStringLiteral("Invorrect property data (tag  1081)");
    // 281474976710656 is 2 to the power 48, the first value that no longer fits six bytes.
    QTest::newRow("payment beyond its six bytes")
        << fromJson(R"([{"tag": 1031, "value": 281474976710656}])")
        << QStringLiteral("Invorrect property data (tag  1031)");
    // Sums are whole kopecks; a fraction is refused and not rounded.
    QTest::newRow("payment with a fraction of a kopeck")
        << fromJson(R"([{"tag": 1081, "value": 150.5}])")
        << QStringLiteral("Invorrect property data (tag  1081)");
    QTest::newRow("object for a text") << fromJson(R"([{"tag": 1048, "value": {"a": 1}}])")
                                       << QStringLiteral("Invorrect property data (tag  1048)");
    // An item with a good name and one placeholder entry. Each row makes its own QByteArray from
    // it, because replace() changes the array it is called on.
    const char *badItem = R"([{"tag": 1059, "fiscprops": [{"tag": 1030, "value": "Товар"},
                           {"tag": %1, "value": %2}]}])";
    QTest::newRow("payment method 9")
        << fromJson(QByteArray(badItem).replace("%1", "1214").replace("%2", "9"))
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("subject type 20")
        << fromJson(QByteArray(badItem).replace("%1", "1212").replace("%2", "20"))
        << QStringLiteral("Invorrect property data (tag  1059)");
    // 3 sets two agent bits at once, while an item may have only one.
    QTest::newRow("two agent bits")
        << fromJson(QByteArray(badItem).replace("%1", "1222").replace("%2", "3"))
        << QStringLiteral("Invorrect property data (tag  1059)");

    QTest::newRow("price not a number")
        << fromJson(QByteArray(badItem).replace("%1", "1079").replace("%2", "\"abc\""))
        << QStringLiteral("Invorrect property data (tag  1059)");
    // An object form of the quantity needs "rm" to say what the value is counted in; a bare "5"
    // inside it is ambiguous.
    QTest::newRow("quantity without multiplier")
        << fromJson(QByteArray(badItem).replace("%1", "1023").replace("%2", "{\"value\": \"5\"}"))
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("item children not a list") << fromJson(R"([{"tag": 1059, "fiscprops": "x"}])")
                                              << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("agent data children not a list")
        << fromJson(R"([{"tag": 1059, "fiscprops": [{"tag": 1030, "value": "Товар"},
                       {"tag": 1223, "fiscprops": {"tag": 1073}}]}])")
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("item child without tag")
        << fromJson(R"([{"tag": 1059, "fiscprops": [{"tag": 1030, "value": "Товар"},
                       {"value": 500}]}])")
        << QStringLiteral("Invorrect property data (tag  1059)");
    // 66615 is 65536 + 1079, so cutting the tag to 16 bits would turn it into a price.
    QTest::newRow("item child tag beyond 16 bits")
        << fromJson(QByteArray(badItem).replace("%1", "66615").replace("%2", "500"))
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("item child not an object")
        << fromJson(R"([{"tag": 1059, "fiscprops": [{"tag": 1030, "value": "Товар"}, 7]}])")
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("agent data child without tag")
        << fromJson(R"([{"tag": 1059, "fiscprops": [{"tag": 1030, "value": "Товар"},
                       {"tag": 1223, "fiscprops": [{"value": "+79161234567"}]}]}])")
        << QStringLiteral("Invorrect property data (tag  1059)");
    QTest::newRow("price beyond its six bytes")
        << fromJson(QByteArray(badItem).replace("%1", "1079").replace("%2", "281474976710656"))
        << QStringLiteral("Invorrect property data (tag  1059)");
    const char *basis = R"([{"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Предписание"},
                          {"tag": 1178, "value": %1}]}])";
    QTest::newRow("basis date in ISO form")
        << fromJson(QByteArray(basis).replace("%1", "\"2020-03-15\""))
        << QStringLiteral("Invorrect property data (tag  1174)");
    // The number is the same day, 15 March 2020, in Unix seconds. It is refused as well, as the
    // basis date is not read from a number.
    QTest::newRow("basis date as a number")
        << fromJson(QByteArray(basis).replace("%1", "1584230400"))
        << QStringLiteral("Invorrect property data (tag  1174)");
    // The value is the largest signed 64-bit integer with multiplier 1; converting it to
    // thousandths would multiply it by 1000 and overflow.
    QTest::newRow("quantity too large for thousandths")
        << fromJson(QByteArray(badItem).replace("%1", "1023").replace(
               "%2", "{\"rm\": \"1\", \"value\": \"9223372036854775807\"}"))
        << QStringLiteral("Invorrect property data (tag  1059)");

    QVariantList huge;
    // The inclusive bound makes one entry more than the limit. The expected text spells the limit
    // out as 20000, so it has to change together with the constant.
    for (int i = 0; i <= BaseCheck::MAX_PROPERTY_ENTRIES; ++i)
        huge.append(QVariantMap{{"tag", 3005}, {"value", "x"}});
    QTest::newRow("too many entries")
        << huge << QStringLiteral("Too many properties (more than 20000 entries)");
    QVariantList children;
    for (int i = 0; i <= BaseCheck::MAX_PROPERTY_ENTRIES; ++i)
        children.append(QVariantMap{{"tag", 3005}, {"value", "x"}});
    // The outer list has a single entry, so only a count that goes into the children finds the
    // excess.
    QTest::newRow("too many nested entries")
        << QVariantList{QVariantMap{{"tag", 1059}, {"fiscprops", children}}}
        << QStringLiteral("Too many properties (more than 20000 entries)");
    // The same children under a QVariantHash: the counter has to descend into hashes as well as
    // maps, or this form would bypass the limit.
    QTest::newRow("too many entries under a hash")
        << QVariantList{QVariantHash{{"tag", 1059}, {"fiscprops", children}}}
        << QStringLiteral("Too many properties (more than 20000 entries)");
}

void TstReceipt::parseErrors()
{
    QFETCH(QVariantList, list);
    QFETCH(QString, error);

    Check check;
    // The old text must be replaced even on success, where the expected error is empty.
    QString text = QStringLiteral("stale");
    QCOMPARE(check.parseProperties(list, text), error.isEmpty());
    QCOMPARE(text, error);
    // A rejected item must not be left behind half filled, whichever of its children was wrong.
    QVERIFY(!check.hasOperations());
}

// Entries are applied one by one and nothing is rolled back: after a failure the receipt keeps
// what came before the bad entry, so a caller that needs all or nothing has to discard it.
void TstReceipt::parseKeepsEarlierEntries()
{
    Check check;
    QString error;
    QVERIFY(!check.parseProperties(
        fromJson(R"([{"tag": 1048, "value": "ООО Ромашка"}, {"tag": 1012, "value": 1}])"),
        error));
    QCOMPARE(check.userName(), QStringLiteral("ООО Ромашка"));
    QCOMPARE(error, QStringLiteral("Unsupported property (tag  1012)"));
}

// Follows one request through parsing, closing and all outputs. Two cartons at 89.90 and a bar at
// 120.00 make 299.80; 200.00 in cash and 100.00 by card leave 0.20 of change, so cash is closed at
// 199.80.
void TstReceipt::cashAndCardWithChange()
{
    const QVariantList request = fromJson(R"([
        {"tag": 1048, "value": "ООО Ромашка"},
        {"tag": 1018, "value": "7707083893"},
        {"tag": 1021, "value": "Иванова А.А."},
        {"tag": 1203, "value": "000000000000"},
        {"tag": 1009, "value": "г. Москва, ул. Ленина, 1"},
        {"tag": 1187, "value": "Магазин"},
        {"tag": 1054, "value": 1},
        {"tag": 1055, "value": 2},
        {"tag": 1008, "value": "9161234567"},
        {"tag": 1117, "value": "shop@example.com"},
        {"tag": 1059, "fiscprops": [
            {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
            {"tag": 1030, "value": "Молоко"}, {"tag": 1079, "value": 8990},
            {"tag": 1023, "value": {"rm": "1000", "value": "2000"}},
            {"tag": 1199, "value": 2}, {"tag": 1043, "value": 17980}]},
        {"tag": 1059, "fiscprops": [
            {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
            {"tag": 1030, "value": "Шоколад"}, {"tag": 1079, "value": 12000},
            {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1},
            {"tag": 3000, "value": 1500}]},
        {"tag": 1031, "value": 20000},
        {"tag": 1081, "value": 10000},
        {"tag": 3005, "value": "Спасибо за покупку!"},
        {"tag": 40010, "value": "заказ 17"}])");

    Check check;
    QString error;
    QVERIFY2(check.parseProperties(request, error), qPrintable(error));
    QCOMPARE(check.operations().size(), 2);
    QCOMPARE(check.operationsTotal().value(), 29980);
    QCOMPARE(check.change().value(), 20);
    check.close();
    QCOMPARE(check.totalSum(MoneyCash).value(), 19980);
    QCOMPARE(written(check, 3002, ContentPrint).toLongLong(), 20);
    QCOMPARE(written(check, 3003, ContentPrint).toLongLong(), 30000);

    const QVariantList answer = check.toProperties(false, false);
    // The order is fixed and part of the contract, and the indexes 16 and 17 below rely on it. The
    // all-zero 1203 of the request is missing, while the unused payment kinds 1215 to 1217 are
    // written anyway.
    QCOMPARE(tagsOf(answer), (QList<int>{1048, 1018, 1054, 1055, 1021, 1037, 1009, 1187, 1008,
                                          1031, 1081, 1215, 1216, 1217, 1117, 1192, 1059, 1059}));
    QCOMPARE(entryOf(answer, 1008).value("value").toString(), QStringLiteral("+79161234567"));
    QCOMPARE(entryOf(answer, 1031).value("value").toLongLong(), 19980);
    QCOMPARE(entryOf(answer, 1081).value("value").toLongLong(), 10000);
    // Captions appear only when the second argument asks for them.
    QVERIFY(!entryOf(answer, 1008).contains("caption"));
    QVERIFY(check.toProperties(false, true).at(0).toMap().size() >= 2);

    const QVariantList first = answer.at(16).toMap().value("fiscprops").toList();
    // The item had no code, but 1162 is still written.
    QCOMPARE(tagsOf(first), (QList<int>{1214, 1212, 1030, 1162, 1079, 1023, 1199, 1043}));
    const QVariantList second = answer.at(17).toMap().value("fiscprops").toList();
    QVERIFY(tagsOf(second).contains(3000));
    // The request gave no 1043 for this item, so the total is computed from 120.00 and a quantity
    // of 1.
    QCOMPARE(entryOf(second, 1043).value("value").toLongLong(), 12000);

    // The storage module gets neither print requisites nor the print lines.
    QVERIFY(!written(check, 3005, ContentFiscal).isValid());
    QCOMPARE(written(check, 3005, ContentJson).toString(), QStringLiteral("Спасибо за покупку!"));
    // The second item is the one with tag 3000, so it is the one that shows whether print-only
    // children are filtered out.
    const QList<PFiscalDocPropertyBase> fiscalItems = check.getOperations(ContentFiscal, {});
    const auto children = fiscalItems.at(1).dynamicCast<FiscalDocComplexProperty>()->items();
    for (const PFiscalDocPropertyBase &child : children)
        QVERIFY(child->tag() < 3000);

    // This tag and 1020 can be written one at a time although neither is in the list from
    // toProperties().
    QCOMPARE(written(check, 40010).toString(), QStringLiteral("заказ 17"));
    QCOMPARE(written(check, 1020).toLongLong(), 29980);
}

// Tag 1171 occurs twice with different meaning by position: at the top level it is the receipt's
// provider phone, inside 1224 it belongs to the supplier of that item. The two must not overwrite
// each other.
void TstReceipt::agentReceipt()
{
    const QVariantList request = fromJson(R"([
        {"tag": 1057, "value": 16},
        {"tag": 1073, "value": "4950000000"},
        {"tag": 1005, "value": "Москва"},
        {"tag": 1171, "value": "+7 495 111-11-11"},
        {"tag": 1059, "fiscprops": [
            {"tag": 1222, "value": 16}, {"tag": 1030, "value": "Билет"},
            {"tag": 1226, "value": "500100732259"},
            {"tag": 1224, "fiscprops": [{"tag": 1225, "value": "ООО Театр"},
                                         {"tag": 1171, "value": "4952222222"}]},
            {"tag": 1079, "value": 150000}, {"tag": 1023, "value": "1"},
            {"tag": 1199, "value": 6}]},
        {"tag": 1081, "value": 150000}])");

    Check check;
    QString error;
    QVERIFY2(check.parseProperties(request, error), qPrintable(error));
    QCOMPARE(check.agentFlag(), AgentAttorney);
    // Ten bare digits get +7 in front, while the next number, already formatted, is kept as
    // written. The nested supplier phone below follows the same rule.
    QCOMPARE(check.agent().paymentAgengPhone(), QStringLiteral("+74950000000"));
    QCOMPARE(check.providerPhone(), QStringLiteral("+7 495 111-11-11"));

    const QVariantList answer = check.toProperties(false, false);
    QCOMPARE(entryOf(answer, 1057).value("value").toInt(), 16);
    QCOMPARE(entryOf(answer, 1005).value("value").toString(), QStringLiteral("Москва"));
    const QVariantList children = entryOf(answer, 1059).value("fiscprops").toList();
    // The item is written in its own fixed order and not in that of the request: 1224 comes before
    // 1226 and both before the name. 1214, 1212, 1162 and 1043 are added although the request did
    // not give them.
    QCOMPARE(tagsOf(children),
             (QList<int>{1214, 1212, 1222, 1224, 1226, 1030, 1162, 1079, 1023, 1199, 1043}));
    const QVariantList supplier = entryOf(children, 1224).value("fiscprops").toList();
    QCOMPARE(entryOf(supplier, 1171).value("value").toString(), QStringLiteral("+74952222222"));
    QCOMPARE(entryOf(supplier, 1225).value("value").toString(), QStringLiteral("ООО Театр"));
}

void TstReceipt::receiptTags()
{
    Check check;
    // A null pointer is refused before anything is read from it.
    QVERIFY(!check.setProperty(PFiscalDocPropertyBase()));
    // Only the first line break separates the sign from the address; a later one stays in the
    // address, so writing the tag gives back the same text.
    QVERIFY(check.setProperty(make(3017, "sign\nhttps://egais/q?x\ny")));
    QCOMPARE(check.egaisSign(), QStringLiteral("sign"));
    QCOMPARE(check.egaisUrl(), QStringLiteral("https://egais/q?x\ny"));
    QCOMPARE(written(check, 3017).toString(), QStringLiteral("sign\nhttps://egais/q?x\ny"));
    // Without a line break the whole text is taken as the address.
    QVERIFY(check.setProperty(make(3017, "both")));
    QCOMPARE(check.egaisUrl(), QStringLiteral("both"));

    QVERIFY(check.setProperty(make(40963, "2021-01-26")));
    QCOMPARE(check.getPreferedDate(), QDate(2021, 1, 26));
    QVERIFY(!written(check, 40963).isValid());
    // A date in another format is accepted as a property but clears the earlier one, so the stale
    // day cannot remain.
    QVERIFY(check.setProperty(make(40963, "26.01.2021")));
    QVERIFY(!check.getPreferedDate().isValid());

    // The seller's address is written only when the buyer has left a contact, and that contact may
    // itself be an e-mail stored in the phone field.
    check.setUserEMail("shop@example.com");
    QVERIFY(!written(check, 1117).isValid());
    check.setClientPhone("buyer@example.com");
    QCOMPARE(written(check, 1117).toString(), QStringLiteral("shop@example.com"));

    // Zeros, blanks and letters are treated as no number, and the tag is left out.
    for (const char *inn : {"000000000000", "   ", "abc"}) {
        check.setBuyerInn(inn);
        QVERIFY2(!written(check, 1228).isValid(), inn);
    }
    QVERIFY(check.setProperty(make(1228, " 7707083893 ")));
    // Blanks around a real number are ignored when it is judged but kept in what is written.
    QCOMPARE(written(check, 1228).toString(), QStringLiteral(" 7707083893 "));
    check.setBuyer("  ");
    QVERIFY(!written(check, 1227).isValid());

    // This tag is written as an empty string when nothing was set, unlike 1021, which is omitted.
    QCOMPARE(written(check, 1192), QVariant(QString()));
    QVERIFY(!written(check, 1021).isValid());
    for (const char *inn : {"000000000000", " 0000000000 "}) {
        check.setCashierInn(inn);
        QVERIFY2(!written(check, 1203).isValid(), inn);
    }
    check.setCashierInn("500100732259");
    QCOMPARE(written(check, 1203).toString(), QStringLiteral("500100732259"));

    check.addPrintableString("one");
    check.addPrintableString("two");
    QVERIFY(!written(check, 3005, ContentFiscal).isValid());
    // Separate lines are joined with line breaks into one value of a single tag.
    QCOMPARE(written(check, 3005, ContentPrint).toString(), QStringLiteral("one\ntwo"));

    // An unknown type is still accepted as a property, and the result is an unset type, as with
    // the raw setter.
    QVERIFY(check.setProperty(make(1054, 7)));
    QCOMPARE(check.type(), PaymentTypeUnset);
    QVERIFY(check.setProperty(make(1055, 4)));
    QCOMPARE(check.tax(), TaxSimplifiedIncomeExpense);
    // A zero sum by tag adds no payment, so a request may list every payment kind without creating
    // empty entries.
    QVERIFY(check.setProperty(make(1031, qlonglong(0))));
    QVERIFY(!check.hasPayments());
}

// Only a value of pure digits, once trimmed, is rewritten: ten get +7 in front, eleven starting
// with 7 get a plus. Anything else is stored unchanged, including blanks inside the number.
void TstReceipt::phoneTags_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");

    QTest::newRow("ten digits") << "9161234567" << "+79161234567";
    QTest::newRow("eleven digits in spaces") << " 79161234567 " << "+79161234567";
    QTest::newRow("already international") << "+79161234567" << "+79161234567";
    QTest::newRow("spaces inside") << "916 123 45 67" << "916 123 45 67";
    // Converting to a number would accept the sign, so this row requires a check of the characters
    // themselves.
    QTest::newRow("a minus") << "-9161234567" << "-9161234567";
    QTest::newRow("e-mail") << "a@b.ru" << "a@b.ru";
    QTest::newRow("empty") << "" << "";
}

void TstReceipt::phoneTags()
{
    QFETCH(QString, input);
    QFETCH(QString, stored);

    Check check;
    // The client and provider phones go through the same rule, so both must end up with the same
    // text.
    QVERIFY(check.setProperty(make(1008, input)));
    QVERIFY(check.setProperty(make(1171, input)));
    QCOMPARE(check.clientPhone(), stored);
    QCOMPARE(check.providerPhone(), stored);

    Check set;
    set.setClientPhone(input);
    // The setter must lead to the same written form as the tag does. An empty phone leaves the tag
    // out.
    QCOMPARE(written(set, 1008), stored.isEmpty() ? QVariant() : QVariant(stored));
}

void TstReceipt::copies()
{
    Check check;
    check.setProperty(make(40001, "custom"));
    AgentData agent;
    agent.setTransferOperatorName("Оператор");
    check.setAgent(agent);
    check.addOperation(item("A", 100, 1000));

    const Check copy(check);
    QVERIFY(copy == check);
    QCOMPARE(copy.agent(), agent);
    // Compares the shared pointers: a copy must own its custom properties, otherwise changing a
    // property in one receipt would change it in the other. The next check shows that the content
    // is still the same.
    QVERIFY(copy.getCustomProperties().value(static_cast<PropertyTag>(40001))
            != check.getCustomProperties().value(static_cast<PropertyTag>(40001)));
    QCOMPARE(written(copy, 40001).toString(), QStringLiteral("custom"));

    const QSharedPointer<BaseCheck> cloned = check.clone();
    // clone() returns the base type, so the cast also proves that the clone is a full Check and
    // not a sliced one.
    QVERIFY(*cloned.dynamicCast<Check>() == check);

    Check later = check;
    // The preferred date takes part in equality although it is not written as a tag.
    later.setPreferedDate(QDate(2021, 1, 26));
    QVERIFY(later != check);

    // The source is not used after the move; only the new object has to hold the date and the
    // item.
    Check moved(std::move(later));
    QCOMPARE(moved.getPreferedDate(), QDate(2021, 1, 26));
    QCOMPARE(moved.operations().size(), 1);
}

QTEST_GUILESS_MAIN(TstReceipt)
#include "tst_receipt.moc"
