// Value records of receipts: VAT rates, payments, discounts, the additional
// user requisite, agent and supplier data.
#include "agentdata.h"
#include "checkadditionalparameter.h"
#include "checkdiscount.h"
#include "checkpayment.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "propertyfixture.h"
#include "providerdata.h"
#include "tax.h"

#include <QtTest>

using namespace pellan;
using brass::FixNumber;

namespace {

using propertyfixture::make;

// Tags are returned in the order the group holds its items, so a comparison checks order as well
// as content. A null pointer or a property that is not a group gives an empty list, the same as a
// group with no items.
QList<quint16> childTags(const PFiscalDocPropertyBase &property)
{
    QList<quint16> tags;
    const auto complex = property.dynamicCast<FiscalDocComplexProperty>();
    if (complex) {
        const auto items = complex->items();
        for (const PFiscalDocPropertyBase &item : items)
            tags.append(item->tag());
    }
    return tags;
}

// The property must be a group, because the cast result is used without a check. A tag that is not
// there gives a null pointer, so callers that dereference the result rely on make() having put
// that child into the template. The pointer is shared with the group, so a setValue() through it
// changes the group.
PFiscalDocPropertyBase child(const PFiscalDocPropertyBase &property, quint16 tag)
{
    const auto items = property.dynamicCast<FiscalDocComplexProperty>()->items();
    for (const PFiscalDocPropertyBase &item : items) {
        if (item->tag() == tag)
            return item;
    }
    return PFiscalDocPropertyBase();
}

} // namespace

class TstReceiptValues : public QObject
{
    Q_OBJECT

private slots:
    void vatAmount_data();
    void vatAmount();
    void vatRateTags_data();
    void vatRateTags();
    void vatProperty();

    void paymentBasics();
    void discountMapForm();
    void discountAmount_data();
    void discountAmount();
    void additionalParameter();

    void phoneRule_data();
    void phoneRule();
    void agentProperties();
    void providerProperties();
};

// Totals are given with the VAT already inside, so the expected amount is total * rate / (100 +
// rate), in units of one over the multiplier: 12000 at 100 is 120.00 and holds 12000 * 20 / 120 =
// 2000.
void TstReceiptValues::vatAmount_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<quint32>("multiplier");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<quint32>("expectedMultiplier");

    QTest::newRow("20% of 120.00") << 1 << qint64(12000) << 100u << qint64(2000) << 100u;
    QTest::newRow("20/120 of 120.00") << 3 << qint64(12000) << 100u << qint64(2000) << 100u;
    // 10000 * 20 / 120 is 1666.67, which rounds up to 1667. The 10% row on the same total has
    // 909.09 and rounds down to 909.
    QTest::newRow("20% of 100.00") << 1 << qint64(10000) << 100u << qint64(1667) << 100u;
    QTest::newRow("10% of 110.00") << 2 << qint64(11000) << 100u << qint64(1000) << 100u;
    QTest::newRow("10/110 of 110.00") << 4 << qint64(11000) << 100u << qint64(1000) << 100u;
    QTest::newRow("10% of 100.00") << 2 << qint64(10000) << 100u << qint64(909) << 100u;
    // A sixth of the smallest unit rounds to zero. That is a valid amount, unlike the -1 of the
    // failing rows.
    QTest::newRow("20% of 0.01") << 1 << qint64(1) << 100u << qint64(0) << 100u;
    QTest::newRow("0% is the total") << 5 << qint64(10000) << 100u << qint64(10000) << 100u;
    // This total is 100.00 at three decimals. The multiplier of 1000 must come back with it, or
    // the same value would be read as 1000.00.
    QTest::newRow("without VAT keeps multiplier") << 6 << qint64(100000) << 1000u
                                                  << qint64(100000) << 1000u;
    // A negative total and an invalid rate both give -1 at multiplier 100. A caller has to check
    // for that before adding amounts up.
    QTest::newRow("negative total") << 2 << qint64(-500) << 100u << qint64(-1) << 100u;
    QTest::newRow("zero total") << 1 << qint64(0) << 100u << qint64(0) << 100u;
    QTest::newRow("invalid rate") << 0 << qint64(10000) << 100u << qint64(-1) << 100u;
}

void TstReceiptValues::vatAmount()
{
    QFETCH(int, rate);
    QFETCH(qint64, total);
    QFETCH(quint32, multiplier);
    QFETCH(qint64, expected);
    QFETCH(quint32, expectedMultiplier);

    // FixNumber takes the multiplier first and the value second. Both are integers, so swapped
    // arguments may well compile and give another amount.
    const FixNumber amount = Tax(static_cast<TaxRate>(rate))(FixNumber(multiplier, total));
    QCOMPARE(amount.value(), expected);
    QCOMPARE(amount.realMultiplier(), expectedMultiplier);
}

// Shift reports, receipts and corrections use different tags for one rate. Each has to lead to the
// same rate and to the receipt tag of that rate: 1141, 1106 and 1153 all give rate 3 and 1106.
void TstReceiptValues::vatRateTags_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("receiptTag");
    QTest::addColumn<QString>("caption");

    QTest::newRow("shift report 20/120") << 1141 << 3 << 1106 << QStringLiteral("НДС 20/120");
    QTest::newRow("receipt 20/120") << 1106 << 3 << 1106 << QStringLiteral("НДС 20/120");
    QTest::newRow("correction 20/120") << 1153 << 3 << 1106 << QStringLiteral("НДС 20/120");
    QTest::newRow("shift report 10%") << 1140 << 2 << 1103 << QStringLiteral("НДС 10%");
    QTest::newRow("correction without VAT") << 1184 << 6 << 1105 << QString();
    QTest::newRow("receipt 0%") << 1104 << 5 << 1104 << QStringLiteral("НДС 0%");
    // A tag outside the VAT set gives rate 0, receipt tag 0xFFFF and no caption, and the object
    // converts to false.
    QTest::newRow("not a VAT tag") << 1020 << 0 << 0xFFFF << QString();
}

void TstReceiptValues::vatRateTags()
{
    QFETCH(int, tag);
    QFETCH(int, rate);
    QFETCH(int, receiptTag);
    QFETCH(QString, caption);

    const Tax tax(static_cast<PropertyTag>(tag));
    QCOMPARE(int(tax.rate()), rate);
    QCOMPARE(int(tax.receiptTag()), receiptTag);
    QCOMPARE(tax.caption(), caption);
    QCOMPARE(bool(tax), rate != 0);
}

void TstReceiptValues::vatProperty()
{
    // A number outside the known rates falls back to RateNone instead of being kept.
    QCOMPARE(Tax(static_cast<TaxRate>(7)).rate(), RateNone);
    // An invalid rate is unequal even to itself, much like a NaN. Comparing with Tax(RateNone)
    // therefore cannot detect one; use rate() or the bool conversion.
    QVERIFY(Tax(RateNone) != Tax(RateNone));
    QVERIFY(Tax(Rate0) == Tax(Rate0));

    // A null sum still yields a property with the right tag but without a value, so a null result
    // means an invalid rate and not a missing amount.
    const PFiscalDocPropertyBase empty = Tax(Rate10).receiptProperty(nullptr);
    QVERIFY(empty);
    QCOMPARE(empty->tag(), quint16(1103));
    QVERIFY(!empty->value().isValid());

    FixNumber sum(100, qint64(909));
    const PFiscalDocPropertyBase filled = Tax(Rate10).receiptProperty(&sum);
    QCOMPARE(filled->value().toLongLong(), 909);
    // The same rate and sum go out under 1103 in a receipt and under 1140 in a report.
    QCOMPARE(Tax(Rate10).reportsProperty(&sum)->tag(), quint16(1140));
    QVERIFY(!Tax(RateNone).receiptProperty(&sum));
}

void TstReceiptValues::paymentBasics()
{
    CheckPayment payment;
    QCOMPARE(payment.moneyType(), MoneyCash);
    // In the map the sum is nested, and both its multiplier and its value travel as strings, while
    // the type is a number.
    QCOMPARE(payment.toMap(),
             (QVariantMap{{"type", 1}, {"sum", QVariantMap{{"rm", "100"}, {"value", "0"}}}}));

    // An unknown type reads as MoneyInvalid, yet the raw 7 is kept and written back, so passing a
    // record through does not lose it.
    payment.setMoneyType(quint8(7));
    QCOMPARE(payment.moneyType(), MoneyInvalid);
    QCOMPARE(payment.toMap().value("type").toInt(), 7);

    // 1000 / 100 and 10000 / 1000 are both 10, and equality compares the amounts, not the stored
    // numbers.
    CheckPayment kopecks(MoneyElectronic, FixNumber(100, qint64(1000)));
    CheckPayment mills(MoneyElectronic, FixNumber(1000, qint64(10000)));
    QVERIFY(kopecks == mills);

    CheckPayment copy;
    copy.setMap(kopecks.toMap());
    QVERIFY(copy == kopecks);

    // Without a sum in the map the multiplier becomes 0, not the 100 of a default payment.
    CheckPayment noSum;
    noSum.setMap(QVariantMap{{"type", 2}});
    QCOMPARE(noSum.moneyType(), MoneyElectronic);
    QCOMPARE(noSum.sum().realMultiplier(), 0u);
}

void TstReceiptValues::discountMapForm()
{
    // setMap() replaces the whole record. Fields set beforehand fall back when their keys are
    // absent, and a missing discount flag means a discount, not a markup.
    CheckDiscount fromEmpty;
    fromEmpty.setIsDiscount(false);
    fromEmpty.setName("old");
    fromEmpty.setMap(QVariantMap());
    QVERIFY(fromEmpty.isDiscount());
    QVERIFY(!fromEmpty.percent());
    QVERIFY(fromEmpty.name().isEmpty());
    QCOMPARE(fromEmpty.type(), quint8(0));
    QVERIFY(!fromEmpty.isValid());

    CheckDiscount typed;
    // The type is cut to one byte: 300 - 256 = 44.
    typed.setMap(QVariantMap{{"tp", 300}});
    QCOMPARE(typed.type(), quint8(44));

    // Each field gets a value an empty map would not give, so a key lost in either direction makes
    // the restored record differ.
    CheckDiscount markup;
    markup.setIsDiscount(false);
    markup.setPercent(true);
    markup.setValue(FixNumber(1000, qint64(1)));
    markup.setName("Надбавка");
    markup.setType(3);
    QVERIFY(markup.isValid());
    CheckDiscount restored;
    restored.setMap(markup.toMap());
    QVERIFY(restored == markup);
}

// The total is the price after the discount or markup, so the percentage is worked back to the
// price before it. For 10% off and 90.00 left that is 9000 * 10 / 90 = 1000; for a 10% markup it
// is 11000 * 10 / 110 = 1000.
void TstReceiptValues::discountAmount_data()
{
    QTest::addColumn<bool>("isDiscount");
    QTest::addColumn<bool>("percent");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("10% discount on 90.00") << true << true << qint64(1000) << qint64(9000)
                                           << qint64(1000);
    QTest::newRow("10% markup on 110.00") << false << true << qint64(1000) << qint64(11000)
                                          << qint64(1000);
    // Only 0.01% of the price is left, so 0.01 stands for 100.00 and the discount is 99.99.
    QTest::newRow("99.99% discount on 0.01") << true << true << qint64(9999) << qint64(1)
                                             << qint64(9999);
    // At 100% nothing remains to work back from and the divisor 100 - 100 would be zero. From
    // there upwards the result is 0.
    QTest::newRow("100% discount") << true << true << qint64(10000) << qint64(0) << qint64(0);
    QTest::newRow("over 100% discount") << true << true << qint64(15000) << qint64(5000)
                                        << qint64(0);
    QTest::newRow("zero percent") << true << true << qint64(0) << qint64(5000) << qint64(0);
    // A fixed amount is returned as it is, even when it exceeds the total.
    QTest::newRow("amount discount") << true << false << qint64(500) << qint64(100)
                                     << qint64(500);
}

void TstReceiptValues::discountAmount()
{
    QFETCH(bool, isDiscount);
    QFETCH(bool, percent);
    QFETCH(qint64, value);
    QFETCH(qint64, total);
    QFETCH(qint64, expected);

    CheckDiscount discount;
    discount.setIsDiscount(isDiscount);
    discount.setPercent(percent);
    // One scale serves both kinds: 1000 is 10.00 percent or 10.00 in money, depending on the
    // percent flag.
    discount.setValue(FixNumber(100, value));
    QCOMPARE(discount.amountFor(FixNumber(100, total)).value(), expected);
}

void TstReceiptValues::additionalParameter()
{
    CheckAdditionalParameter parameter;
    PFiscalDocPropertyBase incoming = make(1084);
    child(incoming, 1085)->setValue("Скидочная карта");
    child(incoming, 1086)->setValue("12345");
    parameter.fromProperty(incoming);

    // toProperty() fills the template it is given, so the children come out in template order.
    PFiscalDocPropertyBase out = make(1084);
    QVERIFY(parameter.toProperty(out));
    QCOMPARE(childTags(out), (QList<quint16>{1085, 1086}));
    QCOMPARE(child(out, 1085)->value().toString(), QStringLiteral("Скидочная карта"));
    QCOMPARE(child(out, 1086)->value().toString(), QStringLiteral("12345"));

    // A requisite is written only as a complete name and value pair.
    CheckAdditionalParameter nameOnly;
    nameOnly.fromProperty(make(1085, "Карта"));
    PFiscalDocPropertyBase half = make(1084);
    QVERIFY(!nameOnly.toProperty(half));
    // On failure the caller's pointer itself is reset, so it must not be dereferenced after a
    // false result.
    QVERIFY(!half);
    PFiscalDocPropertyBase value = make(1086);
    QVERIFY(!nameOnly.toProperty(value));

    // A 1084 that is not structured changes nothing.
    PFiscalDocPropertyBase flat = make(1048, "x");
    flat->setTag(quint16(1084));
    CheckAdditionalParameter untouched;
    untouched.fromProperty(flat);
    QVERIFY(untouched == CheckAdditionalParameter());
}

// Plain digits are brought to a form with a leading plus; other input is stored unchanged. The
// number of digits decides which prefix is added, and only then the first digit matters.
void TstReceiptValues::phoneRule_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("stored");

    QTest::newRow("ten digits") << " 9161234567 " << "+79161234567";
    QTest::newRow("eleven digits") << "79161234567" << "+79161234567";
    // The domestic form of a +7 number: 8 in place of the country code.
    QTest::newRow("eleven digits from 8") << "89161234567" << "+79161234567";
    // The swap of 8 for 7 applies to eleven digits. With twelve the 8 is kept and just a plus is
    // added, and with ten it belongs to the number, so +7 goes in front.
    QTest::newRow("twelve digits from 8") << "891612345678" << "+891612345678";
    QTest::newRow("ten digits from 8") << "8161234567" << "+78161234567";
    // Text that already has a plus is not rewritten, so its outer spaces stay, while those around
    // bare digits are dropped.
    QTest::newRow("with plus, untrimmed") << " +79161234567 " << " +79161234567 ";
    QTest::newRow("hyphen inside") << "916-123-45-67" << "916-123-45-67";
    QTest::newRow("e-mail") << "buyer@example.com" << "buyer@example.com";
    QTest::newRow("empty") << "" << "";
}

void TstReceiptValues::phoneRule()
{
    QFETCH(QString, input);
    QFETCH(QString, stored);

    AgentData agent;
    agent.setProperty(make(1073, input));
    QCOMPARE(agent.paymentAgengPhone(), stored);

    ProviderData provider;
    provider.setProperty(make(1171, input));
    PFiscalDocPropertyBase out = make(1171);
    provider.getProperty(out);
    // An empty phone may leave no property at all. The null string used then compares equal to the
    // expected empty one.
    QCOMPARE(out ? out->value().toString() : QString(), stored);
}

void TstReceiptValues::agentProperties()
{
    AgentData agent;
    // The setter stores the text as given. The phone rule is applied on the way out in
    // getProperty(), whereas setProperty() applies it on the way in.
    agent.setPaymentAgengPhone("9161234567");
    QCOMPARE(agent.paymentAgengPhone(), QStringLiteral("9161234567"));
    PFiscalDocPropertyBase phone = make(1073);
    QCOMPARE(agent.getProperty(phone)->value().toString(), QStringLiteral("+79161234567"));

    PFiscalDocPropertyBase address = make(1005);
    QVERIFY(!agent.getProperty(address));
    QVERIFY(!address);

    AgentData innOnly;
    innOnly.setTransferOperatorInn("7707083893");
    PFiscalDocPropertyBase group = make(1223);
    // The template starts with all seven children, and getProperty() removes those the record has
    // no data for.
    QCOMPARE(childTags(group).size(), 7);
    QVERIFY(innOnly.getProperty(group));
    QCOMPARE(childTags(group), QList<quint16>{1016});

    // The structured form reads back into an equal record.
    AgentData full;
    full.setTransferOperatorPhone("+74950000000");
    full.setPaymentAgengOperation("Оплата");
    full.setPaymentAgengPhone("+74951111111");
    full.setPaymentOperatorPhone("+74952222222");
    full.setTransferOperatorName("Оператор");
    full.setTransferOperatorAddress("Москва");
    full.setTransferOperatorInn("7707083893");
    // The phones above already carry a plus. A bare ten-digit one would come back with +7 in front
    // and no longer match what was set.
    PFiscalDocPropertyBase all = make(1223);
    full.getProperty(all);
    AgentData restored;
    restored.setProperty(all);
    QVERIFY(restored == full);

    // The agent record hands 1057 back with its value, while a supplier record returns null for
    // the same property.
    PFiscalDocPropertyBase flag = make(1057, 4);
    QVERIFY(agent.getProperty(flag));
    QCOMPARE(flag->value().toInt(), 4);
}

void TstReceiptValues::providerProperties()
{
    ProviderData provider;
    PFiscalDocPropertyBase group = make(1224);
    QVERIFY(!provider.getProperty(group));

    provider.setProperty(make(1171, "9161234567"));
    // Each call needs a fresh template, because getProperty() works on the object passed in and
    // drops its unused children.
    group = make(1224);
    QVERIFY(provider.getProperty(group));
    QCOMPARE(childTags(group), QList<quint16>{1171});
    QCOMPARE(child(group, 1171)->value().toString(), QStringLiteral("+79161234567"));

    PFiscalDocPropertyBase incoming = make(1224);
    child(incoming, 1171)->setValue("+74950000000");
    child(incoming, 1225)->setValue("ООО Поставщик");
    ProviderData read;
    read.setProperty(incoming);
    PFiscalDocPropertyBase name = make(1225);
    QCOMPARE(read.getProperty(name)->value().toString(), QStringLiteral("ООО Поставщик"));

    PFiscalDocPropertyBase other = make(1057, 4);
    QVERIFY(!read.getProperty(other));
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TstReceiptValues)
#include "tst_receiptvalues.moc"
