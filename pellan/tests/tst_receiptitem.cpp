// Item lines: amounts, discounts, map form, and conversion from and to the
// structured tag 1059.
#include "checkoperation.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "productcodecreator.h"
#include "propertyfixture.h"

#include <QtTest>

using namespace pellan;
using brass::FixNumber;

namespace {

using propertyfixture::make;

// A tag-1059 property holding exactly the given children.
PFiscalDocPropertyBase itemProperty(const QList<QPair<quint16, QVariant>> &children)
{
    PFiscalDocPropertyBase item = make(1059);
    QList<PFiscalDocPropertyBase> list;
    for (const auto &entry : children)
        list.append(make(entry.first, entry.second));
    // Children go in as listed, repeated tags included, which lets a test pass 3005 twice. The
    // cast result is used unchecked, so make(1059) has to yield a FiscalDocComplexProperty.
    item.dynamicCast<FiscalDocComplexProperty>()->setItems(list);
    return item;
}

// The children of an item written with the given content, as (tag, value).
QList<QPair<quint16, QVariant>> written(const CheckOperation &operation, CheckContent content,
                                        CheckOptions options = CheckOptions())
{
    PFiscalDocPropertyBase item = make(1059);
    QList<QPair<quint16, QVariant>> result;
    // toProperty takes the pointer by reference and can reset it to null when no child remains, so
    // the function returns before the cast below would dereference it. Callers then see an empty
    // list.
    if (!operation.toProperty(item, content, options))
        return result;
    const auto children = item.dynamicCast<FiscalDocComplexProperty>()->items();
    for (const PFiscalDocPropertyBase &child : children)
        result.append(qMakePair(child->tag(), child->value()));
    return result;
}

// Order and repeats are preserved, so comparing the result with a literal list checks the sequence
// in which children are written as well as their presence.
QList<quint16> tagsOf(const QList<QPair<quint16, QVariant>> &children)
{
    QList<quint16> tags;
    for (const auto &entry : children)
        tags.append(entry.first);
    return tags;
}

// Returns the first match. A missing tag gives an invalid QVariant, which converts to 0 or an
// empty string, so a check against such a value proves nothing unless the tag's presence is tested
// as well.
QVariant valueOf(const QList<QPair<quint16, QVariant>> &children, quint16 tag)
{
    for (const auto &entry : children) {
        if (entry.first == tag)
            return entry.second;
    }
    return QVariant();
}

// The base item for most cases: price 10.00 (1000 at multiplier 100) times quantity 3.000 (3000 at
// multiplier 1000) gives a computed total of 3000 kopecks. The expected totals and discount
// amounts below depend on these numbers.
CheckOperation sample()
{
    CheckOperation operation;
    operation.setItemName("Молоко 3,2%");
    operation.setPrice(FixNumber(100, qint64(1000)));
    operation.setQuantity(FixNumber(1000, qint64(3000)));
    operation.setTaxNumber(Rate10);
    operation.setItemType(ItemGoods);
    return operation;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot it is named after, which then runs once per row and gets its
// columns by name through QFETCH.
class TstReceiptItem : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void storedTotal_data();
    void storedTotal();
    void storedTotalSurvivesCopies();
    void writer();
    void writerName_data();
    void writerName();
    void writerDropsAgentDataWithoutAgent();
    void discountTags_data();
    void discountTags();
    void refusedValues_data();
    void refusedValues();
    void reader();
    void readerKeepsTotalAgainstVatAmounts();
    void productCode();
    void customProperty();
    void mapForm();
    void comparisons();
};

void TstReceiptItem::defaults()
{
    const CheckOperation operation;
    QCOMPARE(operation.method(), MethodFullSettlement);
    QCOMPARE(operation.itemType(), ItemService);
    QCOMPARE(operation.total().value(), 0);
    QVERIFY(operation.totalIsValid());
    QVERIFY(!operation.hasDiscount());
    QVERIFY(!operation.isValid());

    const auto fiscal = written(operation, ContentFiscal);
    // An untouched item still writes this full set in this order. The empty name is included
    // because the method is full settlement; writerName covers the one case where 1030 is dropped.
    QCOMPARE(tagsOf(fiscal), (QList<quint16>{1214, 1212, 1030, 1162, 1079, 1023, 1199, 1043}));
    QCOMPARE(valueOf(fiscal, 1214).toInt(), 4);
    QCOMPARE(valueOf(fiscal, 1030).toString(), QString());
    QCOMPARE(valueOf(fiscal, 1162).toByteArray(), QByteArray("0000"));
    // Quantity travels as a map of multiplier and value, both held as strings, so thousandths
    // survive without floating point.
    QCOMPARE(valueOf(fiscal, 1023).toMap(), (QVariantMap{{"rm", "1000"}, {"value", "0"}}));
    // The JSON form adds tags for discounts, printable data and barcodes. This item has none of
    // them, so both forms list the same tags.
    QCOMPARE(tagsOf(written(operation, ContentJson)), tagsOf(fiscal));
    QVERIFY(sample().isValid());
}

// Each row sets a stored total against the computed 3000. A difference of two kopecks is accepted
// and the stored figure wins. At three, total() falls back to the computed figure and
// totalIsValid() turns false.
void TstReceiptItem::storedTotal_data()
{
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<quint32>("multiplier");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("valid");

    // A stored 0 counts as no total given, not as a difference of 3000, so the item stays valid
    // with its computed total.
    QTest::newRow("none") << qint64(0) << 100u << qint64(3000) << true;
    QTest::newRow("two kopecks over") << qint64(3002) << 100u << qint64(3002) << true;
    QTest::newRow("three kopecks over") << qint64(3003) << 100u << qint64(3000) << false;
    QTest::newRow("two kopecks under") << qint64(2998) << 100u << qint64(2998) << true;
    // Money is kept in kopecks whatever multiplier it was given with.
    QTest::newRow("given in mills") << qint64(30020) << 1000u << qint64(3002) << true;
    // 31000 mills are 3100 kopecks, 100 away from the computed total. The comparison has to come
    // after the conversion to kopecks, since the raw figures are on different scales.
    QTest::newRow("given in mills, far off") << qint64(31000) << 1000u << qint64(3000) << false;
}

void TstReceiptItem::storedTotal()
{
    QFETCH(qint64, stored);
    QFETCH(quint32, multiplier);
    QFETCH(qint64, total);
    QFETCH(bool, valid);

    CheckOperation operation = sample();
    operation.setTotalSum(FixNumber(multiplier, stored));
    QCOMPARE(operation.total().value(), total);
    // Holds for the rejected rows too: whichever total is returned, its multiplier is 100.
    QCOMPARE(operation.total().realMultiplier(), 100u);
    QCOMPARE(operation.totalIsValid(), valid);
}

void TstReceiptItem::storedTotalSurvivesCopies()
{
    // A total read from tag 1043 must still be checked once the item sits in
    // a receipt's list, that is in a copy.
    CheckOperation operation;
    operation.fromProperty(itemProperty({{1030, "Хлеб"},
                                         {1079, qlonglong(1000)},
                                         {1023, QVariantMap{{"rm", "1000"}, {"value", "3000"}}},
                                         {1043, qlonglong(3500)}}));
    // The computed total is 10.00 times 3.000, or 3000, and 1043 gave 3500, which is 500 off. If a
    // copy lost the stored figure it would report the computed one and wrongly count as valid,
    // hence the same check after copy, assignment and move.
    QVERIFY(!operation.totalIsValid());
    const CheckOperation copy(operation);
    QVERIFY(!copy.totalIsValid());
    CheckOperation assigned;
    assigned = operation;
    QVERIFY(!assigned.totalIsValid());
    CheckOperation moved(std::move(assigned));
    QVERIFY(!moved.totalIsValid());
}

void TstReceiptItem::writer()
{
    CheckOperation operation = sample();
    operation.setPrice(FixNumber(100, qint64(1234)));
    operation.setQuantity(FixNumber(1000, qint64(1000)));
    operation.setItemUnit("шт");
    operation.setAdditionalParameter(QString(70, QLatin1Char('a')));
    operation.setCountryCode("643");
    operation.setDeclaration(" 10702070/010120/0000001 ");
    operation.setExcise(500);
    operation.setPrintableData("Акция");
    operation.setBarcodes({{static_cast<PropertyTag>(3006), "4600000000000"},
                           {static_cast<PropertyTag>(3016), "kept, never written"}});

    const auto fiscal = written(operation, ContentFiscal);
    // The unit, 1197, comes straight after the name, while the other optional tags follow the
    // total. Printable data and barcodes were set as well but have no place in the fiscal form.
    QCOMPARE(tagsOf(fiscal), (QList<quint16>{1214, 1212, 1030, 1197, 1162, 1079, 1023, 1199,
                                             1043, 1191, 1229, 1230, 1231}));
    QCOMPARE(valueOf(fiscal, 1079).toLongLong(), 1234);
    QCOMPARE(valueOf(fiscal, 1043).toLongLong(), 1234);
    // The parameter was set with 70 characters and is cut to 64 on writing.
    QCOMPARE(valueOf(fiscal, 1191).toString().size(), 64);
    QCOMPARE(valueOf(fiscal, 1229).toLongLong(), 500);
    QCOMPARE(valueOf(fiscal, 1230).toString(), QStringLiteral("643"));
    // Texts are written as given, blanks included.
    QCOMPARE(valueOf(fiscal, 1231).toString(), QStringLiteral(" 10702070/010120/0000001 "));

    const auto json = written(operation, ContentJson);
    // The first thirteen tags are those of the fiscal form, so mid(13) leaves what JSON adds:
    // printable data as 3005 and the barcode under 3006. The one under 3016 must not show up here.
    QCOMPARE(tagsOf(json).mid(13), (QList<quint16>{3005, 3006}));

    const auto asText = written(operation, ContentFiscal, OptionAmountsAsText);
    // The option changes the form of the amount, not its unit: the text is still whole kopecks,
    // 1234 and not 12.34.
    QCOMPARE(valueOf(asText, 1079), QVariant(QStringLiteral("1234")));
}

// Tag 1030 is left out when the method is an advance and the name is empty. An advance with a name
// keeps it, and the other methods listed here keep theirs.
void TstReceiptItem::writerName_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("kept");
    QTest::newRow("advance with a name keeps it") << int(MethodAdvance) << QStringLiteral("Аванс за тур") << true;
    QTest::newRow("advance without a name has none") << int(MethodAdvance) << QString() << false;
    for (const PaymentMethod method : {MethodFullPrepayment, MethodFullSettlement, MethodCreditPayment})
        QTest::newRow(qPrintable(QStringLiteral("method %1 with a name").arg(int(method))))
                << int(method) << QStringLiteral("Чай") << true;
}

void TstReceiptItem::writerName()
{
    QFETCH(int, method);
    QFETCH(QString, name);
    QFETCH(bool, kept);
    CheckOperation operation = sample();
    operation.setItemName(name);
    operation.setMethod(static_cast<PaymentMethod>(method));
    for (const CheckContent content : {ContentFiscal, ContentJson}) {
        const auto properties = written(operation, content);
        QCOMPARE(tagsOf(properties).contains(1030), kept);
        if (kept)
            QCOMPARE(valueOf(properties, 1030).toString(), name);
    }
}

void TstReceiptItem::writerDropsAgentDataWithoutAgent()
{
    CheckOperation operation = sample();
    AgentData agent;
    agent.setTransferOperatorInn("7707083893");
    operation.setAgent(agent);
    operation.setProviderInn("500100732259");
    PFiscalDocPropertyBase supplier = make(1224);
    // items() hands out shared pointers, so setting a value on the first one changes the child
    // inside supplier. This needs the 1224 made by the fixture to come with at least one child, as
    // first() must not be called on an empty list.
    supplier.dynamicCast<FiscalDocComplexProperty>()->items().first()->setValue("9160000000");
    ProviderData provider;
    provider.setProperty(supplier);
    operation.setProvider(provider);

    const QList<quint16> agentTags{1222, 1223, 1224, 1226};
    // Agent, provider and provider INN are all filled in by now, but no agent flag is set, and
    // that alone keeps the whole group out of the output.
    const auto withoutAgent = tagsOf(written(operation, ContentFiscal));
    for (quint16 tag : agentTags)
        QVERIFY2(!withoutAgent.contains(tag), qPrintable(QString::number(tag)));

    // Setting the flag is the only change between the two writes, so the data set earlier must
    // have been held in the item all along, not discarded.
    operation.setAgentFlag(AgentCommission);
    const auto withAgent = written(operation, ContentFiscal);
    for (quint16 tag : agentTags)
        QVERIFY2(tagsOf(withAgent).contains(tag), qPrintable(QString::number(tag)));
    QCOMPARE(valueOf(withAgent, 1222).toInt(), 32);
}

// The item total of 3000 is taken as the sum after the discount or markup, so a percentage is
// worked back from it. Percent values use multiplier 100: 1000 means 10.00%.
void TstReceiptItem::discountTags_data()
{
    QTest::addColumn<bool>("isDiscount");
    QTest::addColumn<bool>("percent");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("tag");
    QTest::addColumn<qint64>("amount");

    // Before a 10% discount the sum was 3000 / 0.9 = 3333.33, so the discount is 333.
    QTest::newRow("named percentage discount") << true << true << qint64(1000) << "Клубная"
                                               << 3000 << qint64(333);
    QTest::newRow("amount discount") << true << false << qint64(500) << "" << 3000 << qint64(500);
    // Before a 10% markup the sum was 3000 / 1.1 = 2727.27, so the markup is 272.73, rounded to
    // 273.
    QTest::newRow("percentage markup") << false << true << qint64(1000) << "" << 3001
                                       << qint64(273);
    // Working back from 100% would divide by zero. The amount is 0 instead, yet tag 3000 is still
    // written.
    QTest::newRow("100% discount") << true << true << qint64(10000) << "Подарок" << 3000
                                   << qint64(0);
    // A value of 0 means no discount at all, so neither tag is expected; tag 0 in this row stands
    // for that.
    QTest::newRow("no discount") << true << false << qint64(0) << "" << 0 << qint64(0);
}

void TstReceiptItem::discountTags()
{
    QFETCH(bool, isDiscount);
    QFETCH(bool, percent);
    QFETCH(qint64, value);
    QFETCH(QString, name);
    QFETCH(int, tag);
    QFETCH(qint64, amount);

    CheckOperation operation = sample(); // total 30.00
    CheckDiscount discount;
    discount.setIsDiscount(isDiscount);
    discount.setPercent(percent);
    discount.setValue(FixNumber(100, value));
    discount.setName(name);
    operation.setDiscount(discount);

    const auto json = written(operation, ContentJson);
    // Checking both tags catches a markup written as a discount and the reverse. It also backs the
    // 100% row, where the amount of 0 would match a missing tag too.
    QCOMPARE(tagsOf(json).contains(3000), tag == 3000);
    QCOMPARE(tagsOf(json).contains(3001), tag == 3001);
    QVERIFY(!tagsOf(written(operation, ContentFiscal)).contains(quint16(tag)));
    if (tag == 0)
        return;
    QCOMPARE(valueOf(json, quint16(tag)).toLongLong(), amount);
    QCOMPARE(operation.discountSumm().value(), amount);

    PFiscalDocPropertyBase property = make(quint16(tag));
    const QStringList templateCaptions = property->captions();
    operation.getProperty(property);
    // A discount name replaces the property's captions, while an empty name leaves those the
    // property was made with.
    QCOMPARE(property->captions(), name.isEmpty() ? templateCaptions : QStringList{name});
}

void TstReceiptItem::refusedValues_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<uint>("value");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<int>("stored");

    QTest::newRow("method 8") << 1214 << 8u << false << int(MethodFullSettlement);
    // The method is reduced to its low byte before the range check: 258 is 256 + 2, so it is taken
    // as 2.
    QTest::newRow("method 258 is 2") << 1214 << 258u << true << 2;
    QTest::newRow("method 0") << 1214 << 0u << false << int(MethodFullSettlement);
    QTest::newRow("subject 13") << 1212 << 13u << true << 13;
    QTest::newRow("subject 14") << 1212 << 14u << false << int(ItemService);
    // An agent value must be a single bit or 0. 3 has two bits set and is refused; 128 is a single
    // bit but lies above the highest accepted flag, 64.
    QTest::newRow("agent 3") << 1222 << 3u << false << 0;
    QTest::newRow("agent 0") << 1222 << 0u << true << 0;
    QTest::newRow("agent 64") << 1222 << 64u << true << 64;
    QTest::newRow("agent 128") << 1222 << 128u << false << 0;
}

void TstReceiptItem::refusedValues()
{
    QFETCH(int, tag);
    QFETCH(uint, value);
    QFETCH(bool, taken);
    QFETCH(int, stored);

    CheckOperation operation;
    // Set beforehand to show what a refusal does to the flag: the refused agent rows expect 0, not
    // the flag that was there. A refused method or item type leaves the default in place.
    operation.setAgentFlag(AgentPayment);
    QCOMPARE(operation.setProperty(make(quint16(tag), value)), taken);
    // Any tag other than 1214 and 1212 is read as the agent flag, so a row for a further tag needs
    // its own branch here.
    const int actual = tag == 1214   ? int(operation.method())
                       : tag == 1212 ? int(operation.itemType())
                                     : int(operation.agentFlag());
    QCOMPARE(actual, stored);

    // Inside an item the refusal is reported with the child's tag.
    CheckOperation item;
    PropertyTag refused = TagNone;
    item.fromProperty(itemProperty({{1030, "Товар"}, {quint16(tag), value}}), &refused);
    QCOMPARE(int(refused), taken ? int(TagNone) : tag);
}

void TstReceiptItem::reader()
{
    CheckOperation operation;
    // This earlier discount of 1.00 must give way to the markup of 1.50 read from tag 3001.
    operation.setDiscount([] {
        CheckDiscount d;
        d.setValue(FixNumber(100, qint64(100)));
        return d;
    }());
    QVERIFY(operation.fromProperty(itemProperty(
        {{1214, 1u},
         {1212, 1u},
         {1030, "Сок"},
         {1079, qlonglong(12050)},
         {1023, QVariantMap{{"rm", "100"}, {"value", "250"}}},
         {1199, 1u},
         {1229, qlonglong(0)},
         {1230, "6430"},
         {3001, qlonglong(150)},
         {3005, "A"},
         {3005, "B"},
         {3008, "EAN"}})));
    QCOMPARE(operation.method(), MethodFullPrepayment);
    QCOMPARE(operation.itemName(), QStringLiteral("Сок"));
    QCOMPARE(operation.price().value(), 12050);
    // 250 at multiplier 100 is 2.50, rescaled to thousandths as 2500.
    QCOMPARE(operation.quantity().value(), 2500);
    QCOMPARE(operation.quantity().realMultiplier(), 1000u);
    QCOMPARE(operation.taxTag(), static_cast<PropertyTag>(1102));
    // "6430" is cut to its first three characters.
    QCOMPARE(operation.getCountryCode(), QStringLiteral("643"));
    // An excise of 0 given is a value, written as given.
    QCOMPARE(operation.excise(), 0);
    QVERIFY(!operation.discount().isDiscount());
    QCOMPARE(operation.discount().value().value(), 150);
    // Repeated 3005 children add up instead of replacing each other, each one put after a line
    // break, so the text begins with one.
    QCOMPARE(operation.getPrintableData(), QStringLiteral("\nA\nB"));
    QCOMPARE(operation.getBarcodes().value(static_cast<PropertyTag>(3008)), QStringLiteral("EAN"));

    CheckOperation fine;
    // 5 at multiplier 10000 is 0.0005, which thousandths cannot hold, so the finer multiplier is
    // kept.
    fine.setProperty(make(1023, QVariantMap{{"rm", "10000"}, {"value", "5"}}));
    QCOMPARE(fine.quantity().realMultiplier(), 10000u);
    QCOMPARE(fine.quantity().value(), 5);
    // Too large for thousandths: kept exact at its own multiplier.
    CheckOperation huge;
    huge.setProperty(make(1023, QVariantMap{{"rm", "1"}, {"value", "9223372036854775807"}}));
    QCOMPARE(huge.quantity().realMultiplier(), 1u);
    QCOMPARE(huge.quantity().value(), std::numeric_limits<qint64>::max());

    // A structure whose children all drop is left out.
    PFiscalDocPropertyBase vatOnly = itemProperty({{1198, qlonglong(1)}, {1200, qlonglong(2)}});
    // toProperty fills the children the structure already has and adds none here. The item read no
    // 1198 or 1200, so both drop, the call returns false and the pointer is reset.
    QVERIFY(!operation.toProperty(vatOnly, ContentFiscal));
    QVERIFY(!vatOnly);
}

void TstReceiptItem::readerKeepsTotalAgainstVatAmounts()
{
    CheckOperation operation;
    operation.fromProperty(itemProperty({{1079, qlonglong(500)},
                                         {1023, QVariantMap{{"rm", "1000"}, {"value", "1000"}}},
                                         {1043, qlonglong(501)},
                                         {1198, qlonglong(83)},
                                         {1200, qlonglong(84)}}));
    // The computed total is 500. The stored 501 is within the two-kopeck tolerance, so total()
    // returns it too, and the VAT amounts read after it do not disturb it.
    QCOMPARE(operation.getTotalSum().value(), 501);
    QCOMPARE(operation.total().value(), 501);
    // The VAT amounts are written as given, beside the total.
    const auto fiscal = written(operation, ContentFiscal);
    QCOMPARE(valueOf(fiscal, 1198).toLongLong(), 83);
    QCOMPARE(valueOf(fiscal, 1200).toLongLong(), 84);
    QCOMPARE(valueOf(fiscal, 1043).toLongLong(), 501);
}

void TstReceiptItem::productCode()
{
    CheckOperation operation;
    // 40 bytes are cut to 32 and then written as hex text, which makes 64 characters.
    operation.setCode(QByteArray(40, 'x'));
    QCOMPARE(valueOf(written(operation, ContentFiscal), 1162).toByteArray(),
             QByteArray(32, 'x').toHex());
    // A code of blanks counts as no code and is written just as for a default item.
    operation.setCode("   ");
    QCOMPARE(valueOf(written(operation, ContentFiscal), 1162).toByteArray(), QByteArray("0000"));

    ProductCodeCreator creator(nullptr);
    const QByteArray expected = creator.create("4600000000008");
    CheckOperation marked;
    // The return value is false although the value is used: 3018 is trimmed, stored as the trade
    // mark and turned into a product code. A false result therefore does not mean that nothing
    // changed.
    QVERIFY(!marked.setProperty(make(3018, " 4600000000008 ")));
    QCOMPARE(marked.getTradeMark(), QStringLiteral("4600000000008"));
    QCOMPARE(marked.code(), expected);
    // A code given directly replaces the one derived from the trade mark and clears the mark, so
    // the two cannot disagree. The value arrives as hex text, hence fromHex in the check below.
    QVERIFY(marked.setProperty(make(1162, QByteArray("0102"))));
    QVERIFY(marked.getTradeMark().isEmpty());
    QCOMPARE(marked.code(), ProductCodeCreator::normalize(QByteArray::fromHex("0102"), nullptr));
}

void TstReceiptItem::customProperty()
{
    CheckOperation operation;
    PFiscalDocPropertyBase custom = make(40001, "первое");
    // As with 3018, false is returned but the property is kept, as the read through getProperty
    // shows.
    QVERIFY(!operation.setProperty(custom));

    PFiscalDocPropertyBase out = make(40001);
    operation.getProperty(out);
    // These are shared pointers, so this compares identity: getProperty fills the caller's object
    // and does not hand out the one it holds.
    QVERIFY(out != custom);
    QCOMPARE(out->value().toString(), QStringLiteral("первое"));

    custom->setValue("второе");
    PFiscalDocPropertyBase later = make(40001);
    operation.getProperty(later);
    // The item holds the caller's own object, so a later change through custom shows up in it. The
    // value already copied into out stays as it was.
    QCOMPARE(later->value().toString(), QStringLiteral("второе"));
    QCOMPARE(out->value().toString(), QStringLiteral("первое"));

    // A copy holds its own objects.
    const CheckOperation copy(operation);
    custom->setValue("третье");
    PFiscalDocPropertyBase fromCopy = make(40001);
    copy.getProperty(fromCopy);
    QCOMPARE(fromCopy->value().toString(), QStringLiteral("второе"));
}

void TstReceiptItem::mapForm()
{
    CheckOperation operation = sample();
    operation.setSection(3);
    operation.setCode(QByteArray::fromHex("0a0b"));
    QVariantMap map = operation.toMap();
    QVERIFY(!map.contains("discount"));
    QCOMPARE(map.value("code").toByteArray(), QByteArray("0a0b"));

    CheckOperation restored;
    // The section name and item type are set to differ from the source, which shows that setMap
    // overwrites earlier state: the item type must match again and the section name must end up
    // empty.
    restored.setSectionName("Молочный отдел");
    restored.setItemType(ItemGoods);
    restored.setMap(map);
    QVERIFY(restored == operation);
    QVERIFY(restored.sectionName().isEmpty());

    // 7 is not a known tax number and becomes 0. The 257 further down is reduced to its low byte
    // first and so passes as 1.
    map["tax"] = 7;
    // Characters that are not hex digits are skipped, leaving 0, 1 and f. With an odd number of
    // digits fromHex pairs them from the end, giving the bytes 00 1f.
    map["code"] = "0x-zz1f";
    map["price"] = QVariantMap{{"rm", "1000"}, {"value", "12345"}};
    restored.setMap(map);
    QCOMPARE(restored.taxNumber(), quint8(0));
    QCOMPARE(restored.code(), QByteArray::fromHex("01f"));
    QCOMPARE(restored.price().realMultiplier(), 100u);
    // 12.345 is 1234.5 kopecks, and the half is dropped, not rounded up to 1235.
    QCOMPARE(restored.price().value(), 1234);
    map["tax"] = 257;
    restored.setMap(map);
    QCOMPARE(restored.taxNumber(), quint8(1));
}

void TstReceiptItem::comparisons()
{
    CheckOperation a = sample();
    CheckOperation b = sample();
    b.setPrintableData("другая строка");
    b.setProperty(make(40002, "x"));
    // Printable data and custom properties take no part in equality, so items that differ in these
    // alone compare equal.
    QVERIFY(a == b);
    b.setItemName("Кефир");
    QVERIFY(!a.equil(b));
    b = a;
    b.setQuantity(FixNumber(1000, qint64(1)));
    // equil() looks at the name but ignores quantity, so it can match two lines of the same goods.
    // The equality operator compares quantity as well.
    QVERIFY(a.equil(b));
    QVERIFY(a != b);

    a.setTaxTag(static_cast<PropertyTag>(1140));
    QCOMPARE(a.taxNumber(), quint8(2));
    // Tag 1140 maps to tax number 2, and only the number decides the tag returned, so 1103 comes
    // back. Setting a tag and reading it again need not give the same one.
    QCOMPARE(a.taxTag(), static_cast<PropertyTag>(1103));
    a.setTaxNumber(9);
    QCOMPARE(a.taxNumber(), quint8(0));
}

// Supplies a main() with a core application and no GUI. The moc file has to be included because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TstReceiptItem)
#include "tst_receiptitem.moc"
