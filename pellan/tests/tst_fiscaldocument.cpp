/*
 * Builds small fiscal documents through a minimal concrete subclass and checks what
 * BaseFiscalDocument derives from them: names and tag lists by type, the header, body and footer
 * groups, the JSON map and equality. Values go in through add(), which wraps a tag and its value
 * in a property and puts it into the document's map. The tests read them back group by group and
 * compare the order of tags through the two tagsOf() helpers. Each test makes its own documents,
 * so none relies on another having run first.
 */
#include "basefiscaldocument.h"
#include "fiscaldocpropertytemplateloader.h"

#include <QtTest>

using namespace pellan;

namespace {

// The smallest document kind: base header, body, footer and JSON form.
class PlainDocument : public BaseFiscalDocument
{
public:
    // Leaving fs out gives an empty storage number, and then no 1041 is made for the footer.
    // headerBodyFooterSplit relies on this to see only the footer tags it added.
    explicit PlainDocument(DocumentType type, const QString &fs = QString())
        : BaseFiscalDocument(type), fs_(fs)
    {
    }
    // The base class reads the storage number through this override; footerMadeFromNumbers finds
    // the returned text again as property 1041.
    QString fsNumber() const override { return fs_; }
    // Adding never replaces: three calls with tag 1101 leave three entries in the map.
    void add(quint16 tag, const QVariant &value) { addProperty(makeProperty(tag, value)); }

private:
    QString fs_;
};

// A tag stored several times is listed once per entry, so a comparison checks the number of
// entries as well as their order.
QList<int> tagsOf(const FDPropertyMap &map)
{
    QList<int> tags;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        tags << it.key();
    return tags;
}

// An item without a "tag" key gives 0 instead of being skipped, so it shows up as a mismatch in
// the comparison.
QList<int> tagsOf(const QVariantList &props)
{
    QList<int> tags;
    for (const QVariant &v : props)
        tags << v.toMap().value("tag").toInt();
    return tags;
}

} // namespace

class TestFiscalDocument : public QObject
{
    Q_OBJECT

private slots:
    void typeTable_data();
    void typeTable();
    void emptyDocumentJson();
    void headerBodyFooterSplit();
    void footerMadeFromNumbers();
    void repeatedTagsKeepOrder();
    void briefFlagIsInverted();
    void equalityIgnoresProperties();
};

void TestFiscalDocument::typeTable_data()
{
    // The type travels as a plain int, which lets the last row pass 9, a number that must give
    // empty names and an empty tag list.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("longName");
    QTest::addColumn<QString>("shortName");
    QTest::addColumn<int>("tagCount");
    QTest::newRow("registration") << 1 << "Отчет о регистрации" << "Отчет о рег." << 33;
    // 36 is the 33 registration tags plus 1101, 1205 and 1157, which typeTable() checks by
    // position.
    QTest::newRow("re-registration") << 11 << "Отчет об изменении параметров регистрации" << "Отчет о перерег." << 36;
    QTest::newRow("shift opening") << 2 << "Отчет об открытии смены" << "Отчет об откр. см." << 21;
    QTest::newRow("settlements") << 21 << "Отчет о текущем состоянии расчетов" << "Отчет о расч." << 18;
    QTest::newRow("receipt") << 3 << "Кассовый чек" << "Кассовый чек" << 59;
    QTest::newRow("correction") << 31 << "Кассовый чек коррекции" << "Чек коррекции" << 31;
    QTest::newRow("bso") << 4 << "Бланк строгой отчетности" << "БСО" << 59;
    QTest::newRow("bso correction") << 41 << "Бланк строгой отчетности коррекции" << "БСО коррекции" << 31;
    QTest::newRow("shift closing") << 5 << "Отчет о закрытии смены" << "Отч. о закр. см." << 26;
    QTest::newRow("storage closing") << 6 << "Отчет о закрытии фискального накопителя" << "Отч. о закр. ФН" << 26;
    QTest::newRow("confirmation") << 7 << "Подтверждение оператора" << "Подтверждение" << 8;
    QTest::newRow("outside the table") << 9 << "" << "" << 0;
}

void TestFiscalDocument::typeTable()
{
    QFETCH(int, type);
    QFETCH(QString, longName);
    QFETCH(QString, shortName);
    QFETCH(int, tagCount);
    const PlainDocument doc(static_cast<DocumentType>(type));
    QCOMPARE(doc.name(), longName);
    QCOMPARE(doc.printCaption(), shortName);
    QCOMPARE(BaseFiscalDocument::tagList(doc.type()).size(), tagCount);
    QCOMPARE(BaseFiscalDocument::docName(quint16(type)), shortName);
    // Adding 256 changes only the high byte: 3 becomes 259 (0x0103) and must still give the name
    // of type 3.
    QCOMPARE(BaseFiscalDocument::docName(quint16(type + 256)), shortName);

    // Every listed tag has a template, and the related types share their lists.
    FiscalDocPropertyTemplateLoader loader;
    // For type 9 the list is empty, so the loop body does not run and the row still passes.
    for (quint16 tag : BaseFiscalDocument::tagList(doc.type()))
        QVERIFY2(!loader.get(tag).isEmpty(), qPrintable(QString::number(tag)));
    const QList<quint16> reg = BaseFiscalDocument::tagList(DocRegistration);
    // From here on the checks do not depend on the row; they simply repeat for each one.
    QCOMPARE(BaseFiscalDocument::tagList(DocReRegistration).mid(0, 33), reg);
    QCOMPARE(BaseFiscalDocument::tagList(DocReRegistration).mid(33), (QList<quint16>{1101, 1205, 1157}));
    QCOMPARE(BaseFiscalDocument::tagList(DocBso), BaseFiscalDocument::tagList(DocCheck));
    QCOMPARE(BaseFiscalDocument::tagList(DocCorrectionBso), BaseFiscalDocument::tagList(DocCorrectionCheck));
    QCOMPARE(BaseFiscalDocument::tagList(DocFsClosing), BaseFiscalDocument::tagList(DocCycleClosing));
}

void TestFiscalDocument::emptyDocumentJson()
{
    PlainDocument doc(DocRegistration, QStringLiteral("9999078900012345"));
    // Number and storage number are both set, yet the footer stays empty because no property was
    // added. Compare footerMadeFromNumbers, where a single property is enough.
    doc.setDocNumber(5);
    QVERIFY(!doc.build(true));
    QVERIFY(!doc.isValid());
    QVERIFY(doc.headerProperties().isEmpty());
    // An empty map makes up no 1040 or 1041.
    QVERIFY(doc.footerProperties().isEmpty());
    const QVariantMap json = PlainDocument(DocRegistration).toBeutyMap(true);
    QCOMPARE(json.value("docType").toUInt(), 1u);
    QCOMPARE(json.value("docNumber").toUInt(), 0u);
    QCOMPARE(json.value("name").toString(), QStringLiteral("Отчет о регистрации"));
    QVERIFY(json.value("fiscprops").toList().isEmpty());
    // Reading a missing key also gives 0 or an empty list, which the checks above would accept.
    // The size shows that the map really has four entries.
    QCOMPARE(json.size(), 4);
}

void TestFiscalDocument::headerBodyFooterSplit()
{
    PlainDocument doc(DocCycleState);
    // The tags are added out of numeric order on purpose: 1009 comes after 1203 here but must be
    // first in the header.
    doc.add(1000, QStringLiteral("title"));
    doc.add(1021, QStringLiteral("Иванова"));
    doc.add(1203, QStringLiteral("500100732259"));
    doc.add(1009, QStringLiteral("Москва, Тверская 1"));
    doc.add(1038, 12);
    doc.add(1037, QStringLiteral("0000000001012345"));
    doc.add(1077, 345u);

    // The cashier's INN stands in the header beside the cashier's name.
    QCOMPARE(tagsOf(doc.headerProperties()), (QList<int>{1009, 1021, 1203}));
    QCOMPARE(tagsOf(doc.footerProperties()), (QList<int>{1037, 1077}));
    // Header and footer tags are not repeated in the body.
    QCOMPARE(tagsOf(doc.bodyPropertiesProperties()), (QList<int>{1000, 1038}));
    // Every requisite of the document is in its answer.
    const QVariantList props = doc.toBeutyMap(true).value("fiscprops").toList();
    // The order is header, body, footer, each ascending in itself, which is why 1000 follows 1203.
    QCOMPARE(tagsOf(props), (QList<int>{1009, 1021, 1203, 1000, 1038, 1037, 1077}));
    // Splitting only reads the map: 3 header, 2 body and 2 footer entries are still 7.
    QCOMPARE(doc.properties().size(), 7);
}

void TestFiscalDocument::footerMadeFromNumbers()
{
    PlainDocument doc(DocCycleOpening, QStringLiteral("9999078900012345"));
    // This one body property makes the map non-empty, so 1041 is made up. 1040 is not, since no
    // document number has been set yet.
    doc.add(1038, 3);
    QCOMPARE(tagsOf(doc.footerProperties()), (QList<int>{1041}));
    QCOMPARE(doc.footerProperties().value(1041)->value().toString(), QStringLiteral("9999078900012345"));

    doc.setDocNumber(5);
    // The code 777 must not produce a 1077 entry in the footer compared below.
    doc.setFiscalCode(777);
    const FDPropertyMap footer = doc.footerProperties();
    QCOMPARE(tagsOf(footer), (QList<int>{1040, 1041}));
    QCOMPARE(footer.value(1040)->value().toUInt(), 5u);
    // Made properties live in the footer only; the fiscal sign is never made up.
    QCOMPARE(tagsOf(doc.properties()), (QList<int>{1038}));

    // Entries of the map win over made ones.
    doc.add(1040, 9u);
    // The made values would be 5 and the number ending in 2345, so both results below can only
    // come from the map.
    doc.add(1041, QStringLiteral("8710000100000001"));
    QCOMPARE(doc.footerProperties().value(1040)->value().toUInt(), 9u);
    QCOMPARE(doc.footerProperties().value(1041)->value().toString(), QStringLiteral("8710000100000001"));
}

void TestFiscalDocument::repeatedTagsKeepOrder()
{
    PlainDocument doc(DocReRegistration);
    doc.add(1101, 2);
    doc.add(1101, 3);
    doc.add(1101, 4);
    // The map lists the newest entry first; the body gives them back in the order added.
    QList<int> mapOrder;
    for (const auto &p : doc.properties().values(1101))
        mapOrder << p->value().toInt();
    QCOMPARE(mapOrder, (QList<int>{4, 3, 2}));
    QList<int> bodyOrder;
    // Kept in a variable because both iterators must come from the same map; two calls would
    // return two separate temporaries.
    const FDPropertyMap body = doc.bodyPropertiesProperties();
    for (auto it = body.constBegin(); it != body.constEnd(); ++it)
        bodyOrder << it.value()->value().toInt();
    QCOMPARE(bodyOrder, (QList<int>{2, 3, 4}));
}

void TestFiscalDocument::briefFlagIsInverted()
{
    PlainDocument doc(DocCycleState);
    doc.add(1021, QStringLiteral("Иванова"));
    // Passing true gives the short form: the item keeps its value but loses its caption.
    const QVariantMap brief = doc.toBeutyMap(true).value("fiscprops").toList().first().toMap();
    const QVariantMap full = doc.toBeutyMap(false).value("fiscprops").toList().first().toMap();
    QVERIFY(!brief.contains("caption"));
    QCOMPARE(full.value("caption").toString(), QStringLiteral("КАССИР"));
    QCOMPARE(brief.value("value").toString(), QStringLiteral("Иванова"));
}

void TestFiscalDocument::equalityIgnoresProperties()
{
    PlainDocument a(DocCycleOpening);
    PlainDocument b(DocCycleOpening);
    // Only a gets a property, so the two are equal by type, number and fiscal code alone.
    a.add(1038, 1);
    a.setDocNumber(3);
    b.setDocNumber(3);
    QVERIFY(a == b);
    b.setFiscalCode(1);
    QVERIFY(a != b);
    QVERIFY(PlainDocument(DocCycleOpening) != PlainDocument(DocCycleClosing));

    // Copies share the property objects.
    const PlainDocument copy = a;
    QCOMPARE(copy.properties().value(1038), a.properties().value(1038));
}

// The Q_OBJECT class is defined in this source file, so its moc output must be included below, or
// the link fails for lack of the meta-object.
QTEST_MAIN(TestFiscalDocument)
#include "tst_fiscaldocument.moc"
