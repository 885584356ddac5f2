// Correction receipts and their basis.
#include "correctioncheck.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "propertyfixture.h"

#include <QJsonDocument>
#include <QtTest>

using namespace pellan;
using brass::FixNumber;

namespace {

using propertyfixture::make;
using propertyfixture::written;

// The basis written as a 1174 property: child tag -> value; empty when dropped.
QMap<quint16, QVariant> basisWritten(const CorBasis &basis)
{
    // An empty map stands both for a refused getProperty() and for a 1174 without children. The
    // keys come out in ascending order, which basis() relies on when it compares tags.
    QMap<quint16, QVariant> result;
    PFiscalDocPropertyBase property = make(1174);
    if (!basis.getProperty(property))
        return result;
    const auto children = property.dynamicCast<FiscalDocComplexProperty>()->items();
    for (const PFiscalDocPropertyBase &child : children)
        result.insert(child->tag(), child->value());
    return result;
}

} // namespace

// Each slot builds its own correction or basis, so no state passes between tests. A slot ending in
// _data supplies the rows for the slot of the same name.
class TstReceiptCorrection : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void kindAndRate_data();
    void kindAndRate();
    void basis_data();
    void basis();
    void correctionWithBasis();
    void basisDateFromClient();
    void discountAndCopies();
};

void TstReceiptCorrection::defaults()
{
    CorrectionCheck check;
    QVERIFY(!check.byOrder());
    QVERIFY(check.corBasis() == CorBasis());
    QCOMPARE(check.taxNumber(), RateNone);
    // The kind is written even when nobody has set it, as 0, while an empty basis leaves 1174 out
    // altogether.
    QCOMPARE(written(check, 1173).toInt(), 0);
    QVERIFY(!written(check, 1174).isValid());
    QVERIFY(!check.setProperty(PFiscalDocPropertyBase()));
    // Closing a correction that has no items must change nothing that operator== compares.
    check.close();
    QVERIFY(check == CorrectionCheck());
}

void TstReceiptCorrection::kindAndRate_data()
{
    // Tags and values are read with one index, so a row needs a value for each of its tags.
    QTest::addColumn<QList<int>>("tags");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<bool>("byOrder");
    QTest::addColumn<int>("rate");

    QTest::newRow("by order") << QList<int>{1173} << QVariantList{1} << true << 0;
    QTest::newRow("own initiative") << QList<int>{1173} << QVariantList{0} << false << 0;
    // No 1199 is given here: the sum under 1103 alone sets the rate to 2.
    QTest::newRow("VAT sum names the rate") << QList<int>{1103} << QVariantList{qlonglong(999)}
                                            << false << 2;
    QTest::newRow("last one wins") << QList<int>{1103, 1199} << QVariantList{qlonglong(1), 6}
                                   << false << 6;
    // The value 9 is still accepted by setProperty(). With no items to fall back on, the rate ends
    // as 0.
    QTest::newRow("unknown rate falls back to items")
        << QList<int>{1199} << QVariantList{9} << false << 0;
    // A sum of zero still names its rate: 1105 with 0 gives 6.
    QTest::newRow("without VAT") << QList<int>{1105} << QVariantList{qlonglong(0)} << false << 6;
}

void TstReceiptCorrection::kindAndRate()
{
    QFETCH(QList<int>, tags);
    QFETCH(QVariantList, values);
    QFETCH(bool, byOrder);
    QFETCH(int, rate);

    CorrectionCheck check;
    // The order of the list matters: 1103 first sets rate 2, then 1199 replaces it with 6.
    for (int i = 0; i < tags.size(); ++i)
        QVERIFY(check.setProperty(make(quint16(tags.at(i)), values.at(i))));
    QCOMPARE(check.byOrder(), byOrder);
    QCOMPARE(int(check.taxNumber()), rate);
    QCOMPARE(written(check, 1173).toInt(), byOrder ? 1 : 0);
}

void TstReceiptCorrection::basis_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QList<int>>("written");

    // The time of day is there to be lost: 14:30 goes in and 1178 must come out as 00:00 of the
    // same date.
    const QDateTime when(QDate(2020, 3, 15), QTime(14, 30));
    QTest::newRow("complete") << "  Предписание  " << when << " 17-А " << QList<int>{1177, 1178, 1179};
    QTest::newRow("no date") << "Акт" << QDateTime() << "5" << QList<int>{1177, 1179};
    // Empty texts leave out 1177 and 1179, and the date alone is enough for 1174 to be written.
    QTest::newRow("date only") << "" << when << "" << QList<int>{1178};
    // Held as given: a name of blanks is written (the request checks refuse it).
    QTest::newRow("blank name only") << "   " << QDateTime() << "" << QList<int>{1177};
}

void TstReceiptCorrection::basis()
{
    QFETCH(QString, name);
    QFETCH(QDateTime, date);
    QFETCH(QString, number);
    // This local hides the fixture function of the same name, so written() cannot be called in
    // this test.
    QFETCH(QList<int>, written);

    PFiscalDocPropertyBase incoming = make(1174);
    // The children are reached by position (name, date, number), so this depends on the order in
    // which the fixture creates them. They are shared pointers, and setting a value through the
    // list changes the incoming property itself.
    const auto children = incoming.dynamicCast<FiscalDocComplexProperty>()->items();
    children.at(0)->setValue(name);
    children.at(1)->setValue(date);
    children.at(2)->setValue(number);
    CorBasis basis;
    basis.setProperty(incoming);
    // Read as given, blanks included (a blank text is refused before).
    QCOMPARE(basis.docName(), name);
    QCOMPARE(basis.docNumber(), number);
    QCOMPARE(basis.docDate(), date.date());

    const QMap<quint16, QVariant> out = basisWritten(basis);
    QList<int> tags;
    for (quint16 tag : out.keys())
        tags.append(tag);
    QCOMPARE(tags, written);
    if (out.contains(1178))
        QCOMPARE(out.value(1178).toDateTime(), QDateTime(date.date(), QTime(0, 0)));

    // A 1174 that is not structured is ignored.
    PFiscalDocPropertyBase flat = make(1177, "x");
    // The tag is right but the object is a plain text property. The basis must keep what it read
    // before, so the name is still the one from the row.
    flat->setTag(quint16(1174));
    basis.setProperty(flat);
    QCOMPARE(basis.docName(), name);
}

void TstReceiptCorrection::basisDateFromClient()
{
    // The basis date comes in as RFC 2822 text and is kept as its date.
    const QVariantList request = QJsonDocument::fromJson(R"([
        {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Предписание"},
                                     {"tag": 1178, "value": "Sun, 15 Mar 2020 00:00:00 +0300"}]}
        ])").toVariant().toList();
    // Midnight at +0300 is 21:00 on 14 March in UTC, so a reading that moved the time to UTC would
    // give the day before.
    CorrectionCheck check;
    QString error;
    QVERIFY2(check.parseProperties(request, error), qPrintable(error));
    QCOMPARE(check.corBasis().docDate(), QDate(2020, 3, 15));
}

void TstReceiptCorrection::correctionWithBasis()
{
    // The sums agree with each other: one item at 1200.00 is paid in full under 1081, and the VAT
    // of 200.00 within it is 120000 * 20 / 120 = 20000.
    const QVariantList request = QJsonDocument::fromJson(R"([
        {"tag": 1173, "value": 1},
        {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Предписание ФНС"},
                                     {"tag": 1179, "value": "12/34"}]},
        {"tag": 1021, "value": "Петров П.П."},
        {"tag": 1055, "value": 1},
        {"tag": 1059, "fiscprops": [
            {"tag": 1030, "value": "Неучтённая выручка"}, {"tag": 1079, "value": 120000},
            {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]},
        {"tag": 1081, "value": 120000},
        {"tag": 1102, "value": 20000}])").toVariant().toList();

    CorrectionCheck check;
    // The request has no 1054, so the type has to be set separately.
    check.setCheckType(CheckExpenseCorrection);
    QString error;
    QVERIFY2(check.parseProperties(request, error), qPrintable(error));
    QVERIFY(check.byOrder());
    QCOMPARE(check.corBasis().docNumber(), QStringLiteral("12/34"));
    QCOMPARE(check.taxNumber(), Rate20);
    QCOMPARE(written(check, 1102).toLongLong(), 20000);
    QCOMPARE(written(check, 1020).toLongLong(), 120000);

    const QVariantList answer = check.toProperties(false, false);
    QList<int> tags;
    for (const QVariant &entry : answer)
        tags.append(entry.toMap().value("tag").toInt());
    // The answer keeps a fixed order that is not ascending, and 1174 stands at index 9, which the
    // next check uses. The VAT sum and the total can be read from the check but are not listed
    // here.
    QCOMPARE(tags, (QList<int>{1048, 1018, 1054, 1055, 1009, 1187, 1021, 1037, 1173, 1174, 1031,
                               1081, 1215, 1216, 1217, 1059}));
    const QVariantList basis = answer.at(9).toMap().value("fiscprops").toList();
    // The request gives no basis date, so 1178 is left out and two children remain.
    QCOMPARE(basis.size(), 2);
    QCOMPARE(basis.at(0).toMap().value("value").toString(), QStringLiteral("Предписание ФНС"));
    QCOMPARE(check.toProperties(true, false), answer);
}

void TstReceiptCorrection::discountAndCopies()
{
    CorrectionCheck check;
    QVERIFY(!check.hasDiscount());
    CheckOperation operation;
    // The check itself gets neither a rate nor a discount. Both answers below have to come from
    // its item.
    operation.setTaxNumber(Rate10_110);
    CheckDiscount discount;
    discount.setValue(FixNumber(100, qint64(100)));
    operation.setDiscount(discount);
    check.addOperation(operation);
    QVERIFY(check.hasDiscount());
    QCOMPARE(check.taxNumber(), Rate10_110);

    CorBasis basis;
    basis.setDocDate(QDate(2020, 3, 15));
    check.setCorBasis(basis);
    // The clone is taken after the basis is set, so a clone that lost the basis would fail the
    // comparison.
    const QSharedPointer<BaseCheck> cloned = check.clone();
    QVERIFY(*cloned.dynamicCast<CorrectionCheck>() == check);

    // The two differ only by one day in the basis date. If the copy shared its basis with the
    // first check, both would hold the 16th and compare equal.
    CorrectionCheck other = check;
    basis.setDocDate(QDate(2020, 3, 16));
    other.setCorBasis(basis);
    QVERIFY(other != check);
}

QTEST_GUILESS_MAIN(TstReceiptCorrection)
#include "tst_receiptcorrection.moc"
