// The answer held against the records written to the storage: equal values
// pass, any requisite shown with another value than written is named, and
// what the storage never got (print requisites, its own tags) is not held
// against it.

#include "processing/answercheck.h"

#include "fiscaldocpropertytemplateloader.h"

#include <QtTest>

namespace {

// Makes one top-level record as sent: the loader supplies the property for the tag, and only its
// value is set here.
pellan::PFiscalDocPropertyBase written(quint16 tag, const QVariant& value)
{
    pellan::PFiscalDocPropertyBase p = pellan::FiscalDocPropertyTemplateLoader()[tag];
    p->setValue(value);
    return p;
}

// Builds an item record (1059) from a nested map of the shape answerItem() gives, so both sides
// can hold equal name, price and a quantity of 1.
pellan::PFiscalDocPropertyBase item(const QString& name, qlonglong price)
{
    pellan::PFiscalDocPropertyBase it = pellan::FiscalDocPropertyTemplateLoader()[quint16(1059)];
    QVariantMap map{{"tag", 1059},
                    {"fiscprops", QVariantList{QVariantMap{{"tag", 1030}, {"value", name}},
                                               QVariantMap{{"tag", 1079}, {"value", price}},
                                               QVariantMap{{"tag", 1199}, {"value", 1}}}}};
    it->parseMap(map);
    return it;
}

QVariantMap entry(quint16 tag, const QVariant& value)
{
    return {{"tag", tag}, {"value", value}};
}

// Entries in extra go inside the item, after its own three, not beside it at the top level.
QVariantMap answerItem(const QString& name, qlonglong price, const QVariantList& extra = {})
{
    return {{"tag", 1059},
            {"fiscprops", QVariantList{entry(1030, name), entry(1079, price), entry(1199, 1)} + extra}};
}

} // namespace

class TestAnswerCheck : public QObject
{
    Q_OBJECT

private slots:
    void differences_data()
    {
        QTest::addColumn<QVariantList>("answer");
        QTest::addColumn<QList<quint16>>("differing");
        // The rows below slice this list by position: 0 is the total, 1 and 2 the items, 3 the
        // buyer's address.
        const QVariantList same{entry(1020, 15000), answerItem("Tea", 10000), answerItem("Чай", 5000),
                                entry(1008, "buyer@example.ru")};
        QTest::newRow("as written") << same << QList<quint16>{};
        // The total also comes last here, so its place in the answer must not matter; the two
        // items keep their order.
        QTest::newRow("print requisites and the storage's own tags are not held against it")
            << (QVariantList{entry(1077, 1234), entry(3002, 500), entry(1196, "t=1")}
                + QVariantList{answerItem("Tea", 10000, {entry(3000, 100)})} + same.mid(2) + same.mid(0, 1))
            << QList<quint16>{};
        // The total is 2^40, which needs more than 32 bits.
        QTest::newRow("another total") << (QVariantList{entry(1020, 1099511627776LL)} + same.mid(1))
                                      << QList<quint16>{1020};
        QTest::newRow("a text the storage got otherwise")
            << (same.mid(0, 3) + QVariantList{entry(1008, "buyer@example.com")}) << QList<quint16>{1008};
        // Only the second price differs, 5001 against 5000, and the tag named is the item's 1059,
        // not the price's 1079 within it.
        QTest::newRow("the second item otherwise")
            << QVariantList{entry(1020, 15000), answerItem("Tea", 10000), answerItem("Чай", 5001),
                            entry(1008, "buyer@example.ru")}
            << QList<quint16>{1059};
        // The extra item repeats the first, so finding an equal written item for each one shown is
        // not enough: three stand against two.
        QTest::newRow("an item more than written")
            << (same + QVariantList{answerItem("Tea", 10000)}) << QList<quint16>{1059};
    }

    void differences()
    {
        QFETCH(QVariantList, answer);
        QFETCH(QList<quint16>, differing);
        // The total is a 64-bit value here and an int in the answer, so equal numbers must match
        // across types.
        const WrittenRecords records({written(1020, 15000LL), item("Tea", 10000), item("Чай", 5000),
                                      written(1008, QStringLiteral("buyer@example.ru"))});
        // Lists are compared whole, so a tag named twice would fail the row too.
        QCOMPARE(records.differences(QVariantMap{{"fiscprops", answer}}), differing);
    }
};

QTEST_GUILESS_MAIN(TestAnswerCheck)
#include "tst_answercheck.moc"
