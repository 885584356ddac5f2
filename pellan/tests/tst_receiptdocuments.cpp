/*
 * Parses client requests into sale and correction receipts, turns these into fiscal documents and
 * checks the resulting properties, JSON answer, QR text and SMS text. signedSale() shows the usual
 * order: registration data, receipt with its time, numbers and fiscal code, then build().
 * build(false) makes the set for the fiscal storage and build(true) the full document, and
 * properties() is read afterwards to compare them. Documents read back from an archive are filled
 * through setProperties() instead. The expected numbers in the tests follow from the amounts in
 * sale() and correction(), so a change to either request reaches many tests.
 */
#include "docfixture.h"
#include "fiscaldoccomplexproperty.h"
#include "fscheck.h"
#include "fscorrectioncheck.h"

#include <QJsonDocument>
#include <QtTest>

using namespace pellan;
using namespace docfixture;

namespace {

// The same moment is expected as 20210126T1405 in the QR text and as 26.01.2021 and 14:05 in the
// SMS text.
const QDateTime SALE_DT(QDate(2021, 1, 26), QTime(14, 5));

// A sale of two items paid in cash and by card, as a client sends it.
Check sale()
{
    // The amounts are in hundredths and must balance. Milk is 89.90 times 2 (2000 over 1000) =
    // 179.80, with 120.00 and 45.00 that makes 344.80, paid as 300.00 in cash and 44.80 by card.
    // The name under 1048 differs from the registered one on purpose of registrationDataWins().
    const QVariantList request = QJsonDocument::fromJson(R"([
        {"tag": 1048, "value": "Своё имя"},
        {"tag": 1021, "value": "Петров П.П."},
        {"tag": 1203, "value": "772345678901"},
        {"tag": 1054, "value": 1},
        {"tag": 1008, "value": "buyer@example.ru"},
        {"tag": 1059, "fiscprops": [
            {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
            {"tag": 1030, "value": "Молоко"}, {"tag": 1079, "value": 8990},
            {"tag": 1023, "value": {"rm": "1000", "value": "2000"}}, {"tag": 1199, "value": 2}]},
        {"tag": 1059, "fiscprops": [
            {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
            {"tag": 1030, "value": "Шоколад"}, {"tag": 1079, "value": 12000},
            {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]},
        {"tag": 1059, "fiscprops": [
            {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
            {"tag": 1030, "value": "Хлеб"}, {"tag": 1079, "value": 4500},
            {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 2}]},
        {"tag": 1031, "value": 30000},
        {"tag": 1081, "value": 4480},
        {"tag": 40010, "value": "заказ 17"}])").toVariant().toList();
    Check check;
    QString error;
    // The QtTest macros return without a value and so cannot be used in a function that returns a
    // receipt. qFatal() ends the run instead.
    if (!check.parseProperties(request, error))
        qFatal("sale request refused: %s", qPrintable(error));
    check.close();
    return check;
}

FsCheck signedSale(const RegData &reg, bool bso = false)
{
    // The receipt number 7, document number 17 and fiscal code 345 differ, so a test can tell
    // which of them reached a given place. They are set before build(true), which puts them into
    // the document.
    FsCheck doc(bso);
    doc.setRegData(reg);
    doc.setCheck(sale(), SALE_DT);
    doc.setCheckNumber(7);
    doc.setDocNumber(17);
    doc.setFiscalCode(345);
    doc.build(true);
    return doc;
}

CorrectionCheck correction()
{
    // The request carries neither a VAT sum nor a user name. The 1102 expected in the storage set
    // therefore has to be worked out from the item, and 1048 can only come from the registration.
    const QVariantList request = QJsonDocument::fromJson(R"([
        {"tag": 1173, "value": 1},
        {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Предписание ФНС"},
                                     {"tag": 1179, "value": "12/34"}]},
        {"tag": 1054, "value": 1},
        {"tag": 1021, "value": "Петров П.П."},
        {"tag": 1203, "value": "772345678901"},
        {"tag": 1059, "fiscprops": [
            {"tag": 1030, "value": "Неучтённая выручка"}, {"tag": 1079, "value": 120000},
            {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]},
        {"tag": 1081, "value": 120000}])").toVariant().toList();
    CorrectionCheck check;
    check.setCheckType(CheckIncomeCorrection);
    QString error;
    if (!check.parseProperties(request, error))
        qFatal("correction request refused: %s", qPrintable(error));
    check.close();
    return check;
}

// Gives the first entry with the tag. A missing tag gives an empty map, so a lookup in it yields
// an empty text or 0 instead of a crash.
QVariantMap entry(const QVariantList &props, int tag)
{
    for (const QVariant &v : props) {
        if (v.toMap().value("tag").toInt() == tag)
            return v.toMap();
    }
    return QVariantMap();
}

} // namespace

// Each slot sets up its own documents from the helpers above, so the tests can run singly and in
// any order.
class TestReceiptDocuments : public QObject
{
    Q_OBJECT

private slots:
    void saleFullDocument();
    void saleJsonAnswer();
    void saleStorageSet_data();
    void saleStorageSet();
    void registrationDataWins();
    void missingRequisites_data();
    void missingRequisites();
    void qrCode_data();
    void qrCode();
    void reprintCarriesRealValues();
    void fullBuildAfterStorageSet_data();
    void fullBuildAfterStorageSet();
    void smsText();

    void correctionStorageSet();
    void correctionFullDocumentAndJson();
    void correctionReadBack();
};

void TestReceiptDocuments::saleFullDocument()
{
    const FsCheck doc = signedSale(shopRegistration());
    const FDPropertyMap p = doc.properties();
    QCOMPARE(doc.type(), DocCheck);
    QCOMPARE(valueOf(p, 1042).toInt(), 7);
    QCOMPARE(valueOf(p, 1012).toDateTime(), SALE_DT);
    QCOMPARE(valueOf(p, 1209).toInt(), 2);
    // 17980 + 12000 + 4500 = 34480. The three items share the tag 1059, which is why the map has
    // to hold several entries under one key.
    QCOMPARE(valueOf(p, 1020).toLongLong(), 34480);
    QCOMPARE(p.count(1059), 3);
    // The answer's document carries the cashier's INN the storage's does.
    QCOMPARE(p.count(1203), 1);
    QVERIFY(!p.contains(1108));
    QVERIFY(doc.isValid() == doc.check().isOpened());

    // The body shows the items in receipt order, without payment and VAT sums.
    const FDPropertyMap body = doc.bodyPropertiesProperties();
    // A tag's entries are listed newest first, so the body map has to receive the items from last
    // to first for values() to give them in receipt order.
    QStringList names;
    for (const PFiscalDocPropertyBase &item : body.values(1059)) {
        const QVariantList children = item->toBeutyMap(false).value("fiscprops").toList();
        names << entry(children, 1030).value("value").toString();
    }
    QCOMPARE(names, (QStringList{"Молоко", "Шоколад", "Хлеб"}));
    QCOMPARE(body.values(1059).first()->toBeutyMap(false).value("fiscprops").toList().isEmpty(), false);
    for (quint16 tag : FsCheck::MONEY_TAGS + FsCheck::TAX_TAGS)
        QVERIFY2(!body.contains(tag), qPrintable(QString::number(tag)));
    // The caption of the receipt number serves as the document's title, and it changes with the
    // kind of document.
    QCOMPARE(body.value(1042)->toBeutyMap(true).value("caption").toString(), QStringLiteral("ЧЕК"));
    QVERIFY(doc.footerProperties().contains(1060));
    QVERIFY(!body.contains(1060));

    // The kind passed to the constructor decides the type, the title and the docType: 4 here
    // against 3 for an ordinary receipt.
    const FsCheck bso = signedSale(shopRegistration(0x0010), true);
    QCOMPARE(bso.type(), DocBso);
    QCOMPARE(bso.bodyPropertiesProperties().value(1042)->toBeutyMap(true).value("caption").toString(),
             QStringLiteral("БСО"));
    QCOMPARE(bso.buildBeutyMap(false).value("docType").toUInt(), 4u);
}

void TestReceiptDocuments::saleJsonAnswer()
{
    const FsCheck doc = signedSale(shopRegistration());
    const QVariantMap json = doc.buildBeutyMap(true);
    QCOMPARE(json.value("docType").toUInt(), 3u);
    QCOMPARE(json.value("docNumber").toUInt(), 17u);
    QCOMPARE(json.value("name").toString(), QStringLiteral("Кассовый чек"));
    const QList<int> tags = tagsOf(json.value("fiscprops").toList());
    // Header, body, custom requisites, QR code, payments, VAT, footer, fiscal sign.
    const int qr = tags.indexOf(1196);
    // Position 0 is excluded as well as -1, because the next check reads the entry before the QR
    // code.
    QVERIFY(qr > 0);
    QCOMPARE(tags.at(qr - 1), 40010);
    QCOMPARE(tags.mid(0, 5), (QList<int>{1009, 1018, 1021, 1048, 1187}));
    // The items use rates 1 and 2 only, so just 1102 and 1103 stand between the payments and the
    // footer. The fiscal sign closes the list after 1060, although the footer is otherwise in tag
    // order.
    QCOMPARE(tags.mid(qr + 1), (QList<int>{1031, 1081, 1215, 1216, 1217, 1102, 1103,
                                           1037, 1040, 1041, 1060, 1077}));
    const QVariantList props = json.value("fiscprops").toList();
    QCOMPARE(entry(props, 1077).value("value").toUInt(), 345u);
    // The text is compared only up to fn=, since the storage number after it comes from the
    // fixture. qrCode() checks the whole text.
    QVERIFY(entry(props, 1196).value("value").toString().startsWith("t=20210126T1405&s=344.80&fn="));
    // The flag is handed on unchanged: true gives captions.
    QVERIFY(entry(props, 1021).contains("caption"));
    QVERIFY(!entry(doc.buildBeutyMap(false).value("fiscprops").toList(), 1021).contains("caption"));
}

void TestReceiptDocuments::saleStorageSet_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("blankRegistration");
    // A row lists only the tags it is about. A tag in neither list is not checked, apart from the
    // upper limit on tags in the test.
    QTest::addColumn<QList<int>>("present");
    QTest::addColumn<QList<int>>("absent");
    QTest::newRow("shop") << 0 << false << QList<int>{1009, 1021, 1048, 1055, 1059, 1203, 1209}
                          << QList<int>{1012, 1018, 1020, 1036, 1037, 1038, 1042, 1054, 1108, 1187, 3002, 3003, 3005};
    QTest::newRow("internet shop") << 0x0020 << false << QList<int>{1108} << QList<int>{1187};
    // The box number is set in every row, yet 1036 is written only with this flag. The same flag
    // removes the cashier's name and INN, although the receipt carries both.
    QTest::newRow("automat") << 0x0004 << false << QList<int>{1036} << QList<int>{1021, 1203};
    // With no place and INN in the registration, the receipt's own values have to be written, so
    // 1018 and 1187 appear here and not in the shop row.
    QTest::newRow("registration lacks place and INN") << 0 << true << QList<int>{1018, 1187} << QList<int>{};
}

void TestReceiptDocuments::saleStorageSet()
{
    QFETCH(int, flags);
    QFETCH(bool, blankRegistration);
    QFETCH(QList<int>, present);
    QFETCH(QList<int>, absent);
    RegData reg = shopRegistration(quint16(flags));
    reg.setBoxId(QStringLiteral("A-17"));
    if (blankRegistration) {
        // A place of blanks and a null INN both count as missing, and either must let the
        // receipt's value through.
        reg.setPaymentPlace(QStringLiteral(" "));
        reg.setUserInn(QString());
    }
    Check check = sale();
    if (blankRegistration) {
        check.setPaymentPlace(QStringLiteral("Киоск"));
        check.setUserInn(QStringLiteral("7709876543"));
    }
    FsCheck doc;
    doc.setRegData(reg);
    doc.setCheck(check, SALE_DT);
    // No receipt number, document number or fiscal code is set: the storage set is built without
    // them.
    QVERIFY(doc.build(false));
    const FDPropertyMap p = doc.properties();
    for (int tag : present)
        QVERIFY2(p.contains(quint16(tag)), qPrintable(QString::number(tag)));
    for (int tag : absent)
        QVERIFY2(!p.contains(quint16(tag)), qPrintable(QString::number(tag)));
    // Requisites from 3000 up must not reach the storage. This also covers the client's own 40010,
    // which sale() always carries.
    for (auto it = p.constBegin(); it != p.constEnd(); ++it)
        QVERIFY(it.key() < 3000);
    if (blankRegistration)
        QCOMPARE(valueOf(p, 1187).toString(), QStringLiteral("Киоск"));
}

void TestReceiptDocuments::registrationDataWins()
{
    RegData reg = shopRegistration();
    // 0x0C has the bits 4 and 8 set. The receipt names no tax system, and it is given the lower
    // one, 4.
    reg.setTaxes(0x0C);
    FsCheck doc;
    doc.setRegData(reg);
    doc.setCheck(sale(), SALE_DT);
    QVERIFY(doc.build(true));
    // The request asked for another name under 1048, and the registered one replaces it.
    QCOMPARE(valueOf(doc.properties(), 1048).toString(), reg.userName());
    QCOMPARE(int(doc.check().tax()), 4);
    QCOMPARE(doc.check().userEMail(), reg.userEMail());
    // The receipt's own cashier stays.
    QCOMPARE(valueOf(doc.properties(), 1021).toString(), QStringLiteral("Петров П.П."));

    // The single bit 0x80 names no tax system that can be used, so the receipt is left unset. A
    // fresh sale is set again, because the document's own receipt already holds the 4 from the
    // first build.
    reg.setTaxes(0x80);
    doc.setRegData(reg);
    doc.setCheck(sale(), SALE_DT);
    doc.build(true);
    QCOMPARE(int(doc.check().tax()), int(TaxUnset));
}

void TestReceiptDocuments::missingRequisites_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<QStringList>("missing");
    // The order counts, as the lists are compared whole. The flag 0x0004 adds 1036 at the end.
    QTest::newRow("automat, online") << 0x0004 << false
                                     << QStringList{"1048", "1018", "1009", "1187", "1060", "1117", "1036"};
    // The flag 0x0002 removes 1060 and 1117 from the demand and leaves the four basic requisites.
    QTest::newRow("offline") << 0x0002 << false << QStringList{"1048", "1018", "1009", "1187"};
    QTest::newRow("skipped") << 0x0004 << true << QStringList{};
}

void TestReceiptDocuments::missingRequisites()
{
    QFETCH(int, flags);
    QFETCH(bool, skip);
    QFETCH(QStringList, missing);
    RegData reg;
    // The registration has nothing but its flags, so each requisite that is demanded is also
    // missing.
    reg.setCashboxFlags(quint16(flags));
    FsCheck doc;
    doc.setRegData(reg);
    // The old entry must be gone afterwards, even in the skipped row, where the list has to come
    // back empty and the result is true.
    QStringList list{"stale"};
    QCOMPARE(doc.checkProperties(list, skip), missing.isEmpty());
    QCOMPARE(list, missing);

    // A document that carries the requisite satisfies it.
    FsCheck filled;
    filled.setRegData(reg);
    // A text satisfies the demand for 1048, while a value of blanks under 1018 counts as missing.
    filled.setProperties({prop(1048, QStringLiteral("Ромашка")), prop(1018, QStringLiteral("  "))});
    filled.checkProperties(list, false);
    QVERIFY(!list.contains("1048"));
    QVERIFY(list.contains("1018"));
}

void TestReceiptDocuments::qrCode_data()
{
    QTest::addColumn<QString>("fsNumber");
    QTest::addColumn<QString>("qr");
    // The sum 34480 is written as 344.80, and i= takes the document number 17, not the receipt
    // number 7.
    QTest::newRow("ordinary") << "9287440300012345"
                              << "t=20210126T1405&s=344.80&fn=9287440300012345&i=17&fp=345&n=1";
    // Fifteen nines followed by 0 is still an ordinary number and gets its QR text. The next row
    // has sixteen and gets none, and its leading blank shows that the number is trimmed before it
    // is judged.
    QTest::newRow("fifteen nines") << "9999999999999990123"
                                   << "t=20210126T1405&s=344.80&fn=9999999999999990123&i=17&fp=345&n=1";
    QTest::newRow("test storage") << " 9999999999999999123" << "";
}

void TestReceiptDocuments::qrCode()
{
    QFETCH(QString, fsNumber);
    QFETCH(QString, qr);
    RegData reg = shopRegistration();
    reg.setFsNumber(fsNumber);
    FsCheck doc = signedSale(reg);
    // The site is set after the document is built, so site() and smsText() must take it into
    // account when they are called.
    doc.setSite(QStringLiteral("check.example.ru"));
    QCOMPARE(doc.qrCode(), qr);
    QCOMPARE(doc.site().isEmpty(), qr.isEmpty());
    QCOMPARE(FsCheck(doc).site().isEmpty(), qr.isEmpty());
    // Copies and moves of a test storage module's receipt drop the site itself,
    // so the SMS text of either names none.
    const QString siteField = qr.isEmpty() ? QStringLiteral("САЙТ=;") : QStringLiteral("САЙТ=check.example.ru;");
    QVERIFY(FsCheck(doc).smsText().endsWith(siteField));
    // A separate copy is moved from, because doc itself is still needed below.
    FsCheck source(doc);
    QVERIFY(FsCheck(std::move(source)).smsText().endsWith(siteField));
    FsCheck assigned;
    // Assigning a temporary covers assignment too, next to the copy and move constructors above.
    assigned = FsCheck(doc);
    QVERIFY(assigned.smsText().endsWith(siteField));
    // For the test number the expected text is empty, which holds for an empty 1196 entry as well
    // as for an absent one.
    const QVariantMap code = entry(doc.buildBeutyMap(false).value("fiscprops").toList(), 1196);
    QCOMPARE(code.value("value").toString(), qr);
}

void TestReceiptDocuments::reprintCarriesRealValues()
{
    // A refund read back from the archive by number: the QR code shows its stored
    // total, fiscal sign and settlement sign.
    FsCheck original;
    original.setRegData(shopRegistration());
    Check refund = sale();
    // The return type is what makes the QR text end in n=2 where a sale has n=1.
    refund.setType(PaymentIncomeReturn);
    original.setCheck(refund, SALE_DT);
    original.setCheckNumber(8);
    original.setDocNumber(18);
    original.build(true);
    QList<PFiscalDocPropertyBase> archive = original.properties().values();
    // The original is built without a fiscal code, so the document number and fiscal sign are
    // added here in the form an archive would hold them.
    archive << prop(1040, 18u) << prop(1077, 3456789u);

    // The reprint gets no receipt and is never built. Time, total, type and fiscal sign have to be
    // taken from the properties, and only the storage number comes from the registration.
    FsCheck reprint;
    reprint.setDocNumber(18);
    reprint.setProperties(archive);
    reprint.setRegData(shopRegistration());
    QCOMPARE(reprint.checkDt(), SALE_DT);
    QCOMPARE(reprint.qrCode(), QStringLiteral("t=20210126T1405&s=344.80&fn=9287440300012345&i=18&fp=3456789&n=2"));
    const QVariantList props = reprint.buildBeutyMap(false).value("fiscprops").toList();
    // The fiscal sign is among the stored properties and is also put at the end of the answer, but
    // it may appear only once.
    QCOMPARE(tagsOf(props).count(1077), 1);
}

// The full document built after the storage set (as a receipt is made)
// equals the one built alone, whether or not an item carries requisites
// that only the full document has.
void TestReceiptDocuments::fullBuildAfterStorageSet_data()
{
    QTest::addColumn<QString>("extra");
    // Zero means that the item has no requisite of its own for print, and it is also the expected
    // result of hasPrintOnlyRequisites().
    QTest::addColumn<int>("printOnlyTag");
    QTest::newRow("plain items") << "" << 0;
    QTest::newRow("discount") << "discount" << 3000;
    QTest::newRow("markup") << "markup" << 3001;
    QTest::newRow("print text") << "text" << 3005;
    QTest::newRow("product code") << "code" << 3006;
    QTest::newRow("trade mark") << "mark" << 3018;
}

void TestReceiptDocuments::fullBuildAfterStorageSet()
{
    QFETCH(QString, extra);
    QFETCH(int, printOnlyTag);
    Check check = sale();
    QList<CheckOperation> items = check.operations();
    // The reference points into a local list. The changes reach the receipt only when the list is
    // handed back with setOperations().
    CheckOperation &item = items[1];
    if (extra == "discount" || extra == "markup") {
        CheckDiscount discount;
        discount.setIsDiscount(extra == "discount");
        discount.setValue(brass::FixNumber(100, qint64(500)));
        item.setDiscount(discount);
    } else if (extra == "text") {
        item.setPrintableData(QStringLiteral("гарантия 1 год"));
    } else if (extra == "code") {
        item.setBarcodes({{PropertyTag(3006), QStringLiteral("4601234567890")}});
    } else if (extra == "mark") {
        item.setTradeMark(QStringLiteral("Алёнка"));
    }
    QCOMPARE(item.hasPrintOnlyRequisites(), printOnlyTag != 0);
    check.setOperations(items);

    // Each property is turned into bytes in map order, so the comparison covers the values, the
    // number of entries and their order.
    auto records = [](const FsCheck &doc) {
        QList<QByteArray> out;
        const FDPropertyMap map = doc.properties();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            out << it.value()->serialize(QDataStream::LittleEndian, true);
        return out;
    };
    auto made = [&](bool storageSetFirst) {
        FsCheck doc;
        doc.setRegData(shopRegistration());
        doc.setCheck(check, SALE_DT);
        // The first build leaves an item set without the print requisites in the document. The
        // second build must replace it, not keep it or add to it.
        if (storageSetFirst)
            doc.build(false);
        doc.setCheckNumber(7);
        doc.setDocNumber(17);
        doc.setFiscalCode(345);
        doc.build(true);
        return doc;
    };
    const FsCheck after = made(true);
    const FsCheck alone = made(false);
    QCOMPARE(records(after), records(alone));
    QCOMPARE(after.buildBeutyMap(true), alone.buildBeutyMap(true));
    if (printOnlyTag) {
        // The middle item (a tag's entries are listed newest first).
        const auto structure = after.properties().values(1059).at(1).dynamicCast<FiscalDocComplexProperty>();
        QVERIFY(structure);
        bool found = false;
        for (const PFiscalDocPropertyBase &child : structure->items())
            found = found || child->tag() == printOnlyTag;
        QVERIFY2(found, "the full document carries the item's own requisite");
    }
}

void TestReceiptDocuments::smsText()
{
    RegData reg = shopRegistration();
    // The registration number is shown as a number: 000123 becomes 123, and 12AB, which is not
    // one, becomes 0.
    reg.setRegNumeber(QStringLiteral("000123"));
    FsCheck doc = signedSale(reg);
    doc.setSite(QStringLiteral("check.example.ru"));
    QCOMPARE(doc.smsText(),
             QStringLiteral("ОПЛАТА: К=123;И=344.80;Д=26.01.2021;Т=14:05;Ф=345;САЙТ=check.example.ru;"));
    reg.setRegNumeber(QStringLiteral("12AB"));
    QVERIFY(signedSale(reg).smsText().startsWith(QStringLiteral("ОПЛАТА: К=0;")));
}

void TestReceiptDocuments::correctionStorageSet()
{
    FsCorrectionCheck doc;
    doc.setRegData(shopRegistration());
    doc.setCheck(correction(), SALE_DT);
    QVERIFY(doc.build(false));
    // The whole set is compared, so an extra tag fails as well as a missing one. 1048 is not in
    // it, yet the check of requisites below passes because the registration has the name.
    QCOMPARE(tagsOf(doc.properties()),
             (QList<int>{1021, 1031, 1055, 1081, 1102, 1173, 1174, 1203, 1209, 1215, 1216, 1217}));
    QStringList missing;
    QVERIFY(doc.checkProperties(missing, false));

    // Blank registration name and none in the receipt: the gate names 1048 only.
    RegData reg = shopRegistration(0x0004);
    reg.setUserName(QStringLiteral("  "));
    doc.setRegData(reg);
    doc.setCheck(correction(), SALE_DT);
    // build() does not refuse a document without a user name. Only checkProperties() does, so a
    // caller has to ask it before going on.
    QVERIFY(doc.build(false));
    QVERIFY(!doc.properties().contains(1048));
    QVERIFY(!doc.checkProperties(missing, false));
    QCOMPARE(missing, QStringList{"1048"});
}

void TestReceiptDocuments::correctionFullDocumentAndJson()
{
    // Both kinds go through the same steps and may differ only in the title and in docType, 31
    // against 41.
    for (bool bso : {false, true}) {
        FsCorrectionCheck doc(bso);
        doc.setRegData(shopRegistration());
        doc.setCheck(correction(), SALE_DT);
        doc.setCheckNumber(3);
        doc.setDocNumber(40);
        doc.setFiscalCode(999);
        QVERIFY(doc.build(true));
        QCOMPARE(valueOf(doc.properties(), 1042).toInt(), 3);
        QCOMPARE(valueOf(doc.properties(), 1012).toDateTime(), SALE_DT);
        QCOMPARE(doc.properties().count(1203), 1);
        QCOMPARE(doc.bodyPropertiesProperties().value(1042)->toBeutyMap(true).value("caption").toString(),
                 bso ? QStringLiteral("БСО КОР.") : QStringLiteral("ЧЕК КОР."));

        const QVariantMap json = doc.buildBeutyMap(false);
        QCOMPARE(json.value("docType").toUInt(), bso ? 41u : 31u);
        const QList<int> tags = tagsOf(json.value("fiscprops").toList());
        // A correction has no QR code, unlike a sale, where the payments and VAT sums follow it.
        QVERIFY(!tags.contains(1196));
        // Payment and VAT sums stay among the body, in tag order.
        const int cash = tags.indexOf(1031);
        // Each index has to be greater than one already known to be positive, so a tag that is
        // absent, with index -1, fails here too.
        QVERIFY(cash > 0 && tags.indexOf(1081) > cash && tags.indexOf(1102) > tags.indexOf(1081));
        QVERIFY(tags.indexOf(1173) > tags.indexOf(1102));
        QCOMPARE(tags.last(), 1077);
        QCOMPARE(entry(json.value("fiscprops").toList(), 1077).value("value").toUInt(), 999u);
    }
}

void TestReceiptDocuments::correctionReadBack()
{
    FsCorrectionCheck doc;
    doc.setCheck(correction(), SALE_DT);
    doc.setCheckNumber(3);
    // Both values disagree with the receipt set before. The number 9 replaces 3, but the time
    // stays the one given with the receipt.
    doc.setProperties({prop(1042, 9), prop(1012, QDateTime(QDate(2021, 2, 1), QTime(8, 0)))});
    QCOMPARE(doc.checkDt(), SALE_DT);
    QVERIFY(doc.addRequisitesForPrint());
    const FDPropertyMap p = doc.properties();
    // The number is already among the properties, so the requisites added for print must not bring
    // a second 1042.
    QCOMPARE(p.count(1042), 1);
    QCOMPARE(valueOf(p, 1042).toInt(), 9);
    QCOMPARE(valueOf(p, 1048).toString(), QString());
    // No registration is set and the request gives no 1009, 1018 or 1187, so for print these tags
    // are present even without a value to show.
    for (quint16 tag : {1009, 1018, 1020, 1037, 1038, 1054, 1187})
        QVERIFY2(p.contains(tag), qPrintable(QString::number(tag)));
    QCOMPARE(valueOf(p, 1020).toLongLong(), 120000);
}

QTEST_MAIN(TestReceiptDocuments)
#include "tst_receiptdocuments.moc"
