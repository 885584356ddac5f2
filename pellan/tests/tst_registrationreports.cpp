/*
 * Checks how registration data becomes the tagged properties of three documents: registration,
 * re-registration and storage closing. A report is first given its registration record, then
 * optionally merges a map of changes into it, and build() turns the result into properties;
 * build(false) makes the shorter set for the storage and build(true) the full document. The record
 * and the built properties are separate state: setProperties() does not alter the record, and a
 * failed build leaves the properties empty. Re-registration also holds reason codes, which follow
 * rules of their own.
 */
#include "docfixture.h"
#include "fsfsclosingreport.h"
#include "fsregistrationreport.h"
#include "fsreregistrationreport.h"

#include <QtTest>

using namespace pellan;
using namespace docfixture;

namespace {

using Entries = QList<QPair<quint16, QVariant>>;

const QDateTime REG_DT(QDate(2021, 1, 26), QTime(10, 15));

// setData() has to come before build() or changeProperties(), since both work on the record it
// stores. The version string ends up in 1188 and the date in 1012.
FsRegistrationReport registration(const RegData &reg)
{
    FsRegistrationReport report;
    report.setData(reg, QStringLiteral("1.1.8"), REG_DT);
    return report;
}

} // namespace

// The alias is needed because the comma inside QPair would split the macro argument. The
// declaration must stand at global scope and before the first addColumn<Entries>().
Q_DECLARE_METATYPE(Entries)

class TestRegistrationReports : public QObject
{
    Q_OBJECT

private slots:
    void registrationBuild_data();
    void registrationBuild();
    void registrationBuildValues();
    void invalidRecordBuildsNothing();
    void changeProperties_data();
    void changeProperties();
    void changePropertiesKeepsUnsentFields();
    void reRegistrationKeepsUnnamedModes_data();
    void reRegistrationKeepsUnnamedModes();
    void readBackKeepsRepeatedTags();

    void reRegistrationReasons_data();
    void reRegistrationReasons();
    void reRegistrationRefusesUnknownReasons_data();
    void reRegistrationRefusesUnknownReasons();
    void reRegistrationChangeFlagsAndReuse();
    void reRegistrationAssignment();

    void storageClosingBuild_data();
    void storageClosingBuild();
    void storageClosingReadBack();
};

// Tags are listed in ascending order, as the property map keeps them. The rows differ in what
// drops out of or joins the set, so a tag added to build() has to be added in each row it applies
// to.
void TestRegistrationReports::registrationBuild_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QString>("cashierInn");
    QTest::addColumn<QString>("boxId");
    QTest::addColumn<QList<int>>("tags");

    QTest::newRow("storage set")
        << 0 << false << "500100732259" << ""
        << QList<int>{1009, 1013, 1017, 1021, 1046, 1048, 1057, 1060, 1117, 1126, 1187, 1188, 1189, 1193, 1203,
                      1207, 1209, 1221};
    // A cashier INN of zeros counts as absent: 1203 is missing and the rest of the list is
    // unchanged.
    QTest::newRow("storage set, placeholder cashier INN")
        << 0 << false << "000000000000" << ""
        << QList<int>{1009, 1013, 1017, 1021, 1046, 1048, 1057, 1060, 1117, 1126, 1187, 1188, 1189, 1193,
                      1207, 1209, 1221};
    // The full document adds ten tags to the storage set, among them the date 1012, the user's INN
    // 1018 and the tax systems 1062.
    QTest::newRow("full document")
        << 0x0001 << true << "500100732259" << ""
        << QList<int>{1001, 1002, 1009, 1012, 1013, 1017, 1018, 1021, 1037, 1046, 1048, 1056, 1057, 1060, 1062,
                      1108, 1109, 1110, 1117, 1126, 1187, 1188, 1189, 1193, 1203, 1207, 1209, 1221};
    // Offline: no operator name; the site and the e-mail the registration gave stay.
    QTest::newRow("offline: operator requisites left out")
        << 0x0002 << false << "500100732259" << ""
        << QList<int>{1009, 1013, 1017, 1021, 1048, 1057, 1060, 1117, 1126, 1187, 1188, 1189, 1193, 1203, 1207,
                      1209, 1221};
    // 0x0044 is the automat bit 0x0004 with the printer bit 0x0040. The automat number takes its
    // place as 1036, and both 1021 and 1203 go, although a cashier INN is set.
    QTest::newRow("automat with number: no cashier")
        << 0x0044 << false << "500100732259" << " A-17 "
        << QList<int>{1009, 1013, 1017, 1036, 1046, 1048, 1057, 1060, 1117, 1126, 1187, 1188, 1189, 1193, 1207,
                      1209, 1221};
    // A box id of spaces counts as no number, so 1036 is left out, but the document is still
    // built.
    QTest::newRow("automat without number")
        << 0x0004 << true << "500100732259" << "   "
        << QList<int>{1001, 1002, 1009, 1012, 1013, 1017, 1018, 1037, 1046, 1048, 1056, 1057, 1060, 1062,
                      1108, 1109, 1110, 1117, 1126, 1187, 1188, 1189, 1193, 1207, 1209, 1221};
}

void TestRegistrationReports::registrationBuild()
{
    QFETCH(int, flags);
    QFETCH(bool, full);
    QFETCH(QString, cashierInn);
    QFETCH(QString, boxId);
    QFETCH(QList<int>, tags);

    RegData reg = shopRegistration(quint16(flags));
    // Both fields are set after the fixture fills the record, so each row overrides whatever
    // values the fixture has.
    reg.setCashierInn(cashierInn);
    reg.setBoxId(boxId);
    FsRegistrationReport report = registration(reg);
    QVERIFY(report.build(full));
    QCOMPARE(tagsOf(report.properties()), tags);
}

void TestRegistrationReports::registrationBuildValues()
{
    // Not an automat: 1221 carries the printer bit as registered; a blank e-mail becomes "none".
    RegData reg = shopRegistration(0x0040 | 0x0200);
    reg.setUserEMail(QStringLiteral("   "));
    // 0x81 is written whole as 129 in 1062. With 0x80 alone, as further down, the tag is left out
    // of the document.
    reg.setTaxes(0x81);
    FsRegistrationReport report = registration(reg);
    QVERIFY(report.build(true));
    FDPropertyMap p = report.properties();
    QCOMPARE(valueOf(p, 1221).toBool(), true);
    QCOMPARE(valueOf(p, 1126).toBool(), true);
    QCOMPARE(valueOf(p, 1117).toString(), QStringLiteral("none"));
    QCOMPARE(valueOf(p, 1062).toInt(), 129);
    QCOMPARE(valueOf(p, 1057).toInt(), 0);
    QCOMPARE(valueOf(p, 1012).toDateTime(), REG_DT);
    QCOMPARE(valueOf(p, 1188).toString(), QStringLiteral("1.1.8"));

    // An automat with its printer: 1221 carries the bit, a blank e-mail is written as registered.
    reg.setCashboxFlags(0x0044);
    reg.setTaxes(0x80);
    // The same report is used again. setData() replaces the record and the next build() starts
    // afresh, so 1062 of the first document must not linger.
    report.setData(reg, QString(), REG_DT);
    QVERIFY(report.build(true));
    p = report.properties();
    QCOMPARE(valueOf(p, 1221).toBool(), true);
    QCOMPARE(valueOf(p, 1117).toString(), QStringLiteral("   "));
    QVERIFY(!p.contains(1062));

    // Offline: the operator INN is twelve zeros.
    report.setData(shopRegistration(0x0002), QString(), REG_DT);
    QVERIFY(report.build(false));
    // The operator INN stays in the document when offline, although the operator name 1046 is
    // dropped.
    QCOMPARE(valueOf(report.properties(), 1017).toString(), QStringLiteral("000000000000"));
}

void TestRegistrationReports::invalidRecordBuildsNothing()
{
    FsRegistrationReport report = registration(shopRegistration());
    // A successful build comes first, so there are properties that the failed one has to clear.
    // Otherwise a caller ignoring the result would send the previous document.
    QVERIFY(report.build(true));
    RegData broken = shopRegistration();
    // A registration number of spaces is enough to make the record invalid.
    broken.setRegNumeber(QStringLiteral("  "));
    report.setData(broken, QString(), REG_DT);
    QVERIFY(!report.build(true));
    QVERIFY(report.properties().isEmpty());

    FsReRegistrationReport re;
    re.setData(broken, QString(), REG_DT);
    // With a reason present, the broken record is the one thing that can make this build fail.
    re.addReason(2);
    QVERIFY(!re.build(true));
    QVERIFY(re.properties().isEmpty());

    FsFsClosingReport closing;
    closing.setRegData(shopRegistration());
    QVERIFY(closing.build(false));
    closing.setRegData(broken);
    QVERIFY(!closing.build(false));
    QVERIFY(closing.properties().isEmpty());
}

// For a first registration the map describes the complete set of modes, so a mode it does not name
// is switched off.
void TestRegistrationReports::changeProperties_data()
{
    QTest::addColumn<int>("oldFlags");
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<int>("flags");

    // 0x7C3F loses its low bits 0x3F and keeps 0x7C00, the bits this merge carries over without a
    // tag for them.
    QTest::newRow("empty map keeps only the carried bits") << 0x7C3F << Entries{} << 0x7C00;
    QTest::newRow("never set") << 0x8000 << Entries{} << 0x0000;
    // Offline and encryption exclude each other. When the map asks for both, offline wins and only
    // 0x0002 is set.
    QTest::newRow("offline excludes encryption") << 0 << Entries{{1002, true}, {1056, true}} << 0x0002;
    QTest::newRow("encryption") << 0 << Entries{{1002, false}, {1056, true}} << 0x0001;
    // The printer bit does not depend on the automat bit: 1221 alone gives 0x0040, and with 1001
    // it is 0x0044.
    QTest::newRow("printer without automat") << 0 << Entries{{1221, true}, {1001, false}} << 0x0040;
    QTest::newRow("automat with printer") << 0 << Entries{{1221, true}, {1001, true}} << 0x0044;
    // Six tags set six bits: 0x0200 + 0x0100 + 0x0080 + 0x0020 + 0x0010 + 0x0008 = 0x03B8.
    QTest::newRow("every mode")
        << 0 << Entries{{1108, true}, {1110, true}, {1207, true}, {1109, true}, {1126, true}, {1193, true}}
        << 0x03B8;
}

// The counterpart of changeProperties_data(): the registration report clears modes that are not
// named, the re-registration report keeps them.
void TestRegistrationReports::reRegistrationKeepsUnnamedModes_data()
{
    QTest::addColumn<int>("oldFlags");
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<int>("flags");
    // A re-registration gives the values that change: what it leaves out stays.
    QTest::newRow("a bare reason keeps every mode") << 0x03BD << Entries{{1101, 4}} << 0x03BD;
    QTest::newRow("a new address keeps every mode")
        << 0x03B8 << Entries{{1101, 3}, {1009, QStringLiteral("ул. Новая, 2")}} << 0x03B8;
    // Only an explicit false removes a mode: 0x0390 without 0x0010 is 0x0380.
    QTest::newRow("a named mode is cleared, the others stay") << 0x0390 << Entries{{1110, false}} << 0x0380;
    QTest::newRow("a named mode is set") << 0x0010 << Entries{{1108, true}} << 0x0030;
    // The unset mark 0x8000 does not survive the first real change, so the result is 0x0080 and
    // not 0x8080.
    QTest::newRow("never set") << 0x8000 << Entries{{1207, true}} << 0x0080;
    // Encryption is not named in the map, yet it goes, because the exclusion by offline applies to
    // kept modes as well.
    QTest::newRow("offline clears encryption") << 0x0001 << Entries{{1002, true}} << 0x0002;
}

void TestRegistrationReports::reRegistrationKeepsUnnamedModes()
{
    QFETCH(int, oldFlags);
    QFETCH(Entries, entries);
    QFETCH(int, flags);
    FsReRegistrationReport report;
    report.setData(shopRegistration(quint16(oldFlags)), QString(), REG_DT);
    QVERIFY(report.changeProperties(propertyMap(entries)));
    QCOMPARE(int(report.data().cashboxFlags()), flags);
}

void TestRegistrationReports::changeProperties()
{
    QFETCH(int, oldFlags);
    QFETCH(Entries, entries);
    QFETCH(int, flags);
    FsRegistrationReport report = registration(shopRegistration(quint16(oldFlags)));
    QVERIFY(report.changeProperties(propertyMap(entries)));
    QCOMPARE(int(report.data().cashboxFlags()), flags);
}

void TestRegistrationReports::changePropertiesKeepsUnsentFields()
{
    RegData reg = shopRegistration();
    // The map below holds 1209 with the value 4, and the record must still say 2 afterwards: the
    // merge does not take the format version.
    reg.setPellanVersion(2);
    FsRegistrationReport report = registration(reg);
    QVERIFY(report.changeProperties(propertyMap({{1048, QStringLiteral("ООО \"Лютик\"")},
                                                 {1018, QStringLiteral(" 7709876543 ")},
                                                 {1209, 4},
                                                 {1021, QStringLiteral("Петров")},
                                                 {1203, QStringLiteral("   ")},
                                                 {1057, 2},
                                                 {1117, QStringLiteral("new@example.ru")}})));
    RegData merged = report.data();
    QCOMPARE(merged.userName(), QStringLiteral("ООО \"Лютик\""));
    // The user's INN is trimmed on its way in, while the blank 1203 is ignored and leaves the
    // cashier's INN as it was.
    QCOMPARE(merged.userInn(), QStringLiteral("7709876543"));
    QCOMPARE(int(merged.pellanVersion()), 2);
    QCOMPARE(merged.cashier(), QStringLiteral("Петров"));
    QCOMPARE(merged.cashierInn(), reg.cashierInn());
    QCOMPARE(int(merged.agentFlags()), 2);
    QCOMPARE(merged.userEMail(), QStringLiteral("new@example.ru"));
    QCOMPARE(merged.paymentAddress(), reg.paymentAddress());
    QCOMPARE(merged.ofdInn(), reg.ofdInn());

    // A placeholder INN is not taken; in automatic mode neither the cashier nor the INN is.
    QVERIFY(report.changeProperties(propertyMap({{1203, QStringLiteral("000000000012")}})));
    QCOMPARE(report.data().cashierInn(), reg.cashierInn());
    // The automat mode arrives in the same map as the cashier, so it has to be evaluated first for
    // the cashier fields to be skipped.
    QVERIFY(report.changeProperties(propertyMap({{1001, true},
                                                 {1021, QStringLiteral("Сидоров")},
                                                 {1203, QStringLiteral("772345678901")}})));
    QCOMPARE(report.data().cashier(), QStringLiteral("Петров"));
    QCOMPARE(report.data().cashierInn(), reg.cashierInn());
}

void TestRegistrationReports::readBackKeepsRepeatedTags()
{
    FsRegistrationReport report = registration(shopRegistration());
    QVERIFY(report.build(true));
    // A null entry is skipped. Of equal tags the later one comes first, so 2 followed by 3 reads
    // back as 3, 2.
    report.setProperties({prop(1101, 2), PFiscalDocPropertyBase(), prop(1101, 3), prop(1048, QStringLiteral("Ромашка"))});
    QCOMPARE(tagsOf(report.properties()), (QList<int>{1048, 1101, 1101}));
    QCOMPARE(valuesOf(report.properties(), 1101), (QList<QVariant>{3, 2}));
    // The 1048 read back differs from the record's user name, and the record keeps its own.
    QCOMPARE(report.data(), shopRegistration());
}

// Reasons are kept as a set and the smallest is the first. The storage set omits that one and the
// full document lists them all: 4, 1, 3 gives first 1, storage 4, 3 and full 4, 3, 1.
void TestRegistrationReports::reRegistrationReasons_data()
{
    QTest::addColumn<QList<int>>("reasons");
    QTest::addColumn<int>("first");
    QTest::addColumn<QList<QVariant>>("storageSet");
    QTest::addColumn<QList<QVariant>>("full");
    // The document lists repeated reasons newest first, so in descending order.
    QTest::newRow("three reasons") << QList<int>{4, 1, 3} << 1 << QList<QVariant>{4, 3} << QList<QVariant>{4, 3, 1};
    QTest::newRow("one reason") << QList<int>{2} << 2 << QList<QVariant>{} << QList<QVariant>{2};
    // No reason gives code 0 and no 1101, and the document can still be built.
    QTest::newRow("no reason") << QList<int>{} << 0 << QList<QVariant>{} << QList<QVariant>{};
    // The repeated 3 is stored once, so the full document has 3, 2 and the storage set just 3.
    QTest::newRow("same reason twice") << QList<int>{3, 3, 2} << 2 << QList<QVariant>{3} << QList<QVariant>{3, 2};
}

void TestRegistrationReports::reRegistrationReasons()
{
    QFETCH(QList<int>, reasons);
    QFETCH(int, first);
    QFETCH(QList<QVariant>, storageSet);
    QFETCH(QList<QVariant>, full);

    FsReRegistrationReport report;
    report.setData(shopRegistration(), QStringLiteral("1.1.8"), REG_DT);
    // The map holds several entries under one tag, so each insert() adds a reason instead of
    // replacing the previous one.
    FDPropertyMap map;
    for (int r : reasons)
        map.insert(1101, prop(1101, r));
    map.insert(1048, prop(1048, QStringLiteral("ООО \"Лютик\"")));
    QVERIFY(report.changeProperties(map));
    QCOMPARE(int(report.firstReasonCode()), first);
    QCOMPARE(report.data().userName(), QStringLiteral("ООО \"Лютик\""));

    QVERIFY(report.build(false));
    QCOMPARE(valuesOf(report.properties(), 1101), storageSet);
    QVERIFY(!report.properties().contains(1205));
    // Building again replaces the properties, so the shorter set does not mix with the full one or
    // double its reasons.
    QVERIFY(report.build(true));
    QCOMPARE(valuesOf(report.properties(), 1101), full);
    QCOMPARE(report.type(), DocReRegistration);
}

// The codes the other tests use and see accepted are 1 to 4. These rows try values outside that
// range and a text that is no number.
void TestRegistrationReports::reRegistrationRefusesUnknownReasons_data()
{
    QTest::addColumn<QVariant>("reason");
    QTest::newRow("9 is no reason") << QVariant(9);
    QTest::newRow("8 is no reason") << QVariant(8);
    QTest::newRow("0 is no reason") << QVariant(0);
    QTest::newRow("5 is no reason") << QVariant(5);
    QTest::newRow("text") << QVariant(QStringLiteral("abc"));
}

void TestRegistrationReports::reRegistrationRefusesUnknownReasons()
{
    QFETCH(QVariant, reason);
    FsReRegistrationReport report;
    report.setData(shopRegistration(), QString(), REG_DT);
    // This reason is set before the refused map arrives and is gone afterwards as well, so a
    // refusal also clears earlier reasons.
    report.addReason(2);
    FDPropertyMap map = propertyMap({{1101, 3}, {1048, QStringLiteral("Другой")}});
    // The bad reason sits beside a valid reason and a new user name. All reasons have to be
    // checked before anything is applied, or the name would already have changed.
    map.insert(1101, prop(1101, reason));
    QVERIFY(!report.changeProperties(map));
    // Nothing of a refused map is taken: no reasons, no registration change.
    QVERIFY(report.reasons().isEmpty());
    QCOMPARE(report.data(), shopRegistration());
}

void TestRegistrationReports::reRegistrationChangeFlagsAndReuse()
{
    FsReRegistrationReport report;
    report.setData(shopRegistration(), QString(), REG_DT);
    // 1205 belongs to the report and not to the record. It is written even in the storage set, but
    // only if the map supplied it.
    QVERIFY(report.changeProperties(propertyMap({{1101, 2}, {1101, 4}, {1205, 5u}})));
    QVERIFY(report.build(false));
    QCOMPARE(valueOf(report.properties(), 1205).toUInt(), 5u);
    // Neither 1101 nor 1205 reaches the registration record.
    QCOMPARE(report.data().cashboxFlags(), shopRegistration().cashboxFlags());

    // A map without them empties both.
    QVERIFY(report.changeProperties(propertyMap({{1048, QStringLiteral("Лютик")}})));
    QVERIFY(report.reasons().isEmpty());
    QVERIFY(report.build(true));
    QVERIFY(!report.properties().contains(1205));
    QVERIFY(!report.properties().contains(1101));
}

void TestRegistrationReports::reRegistrationAssignment()
{
    FsReRegistrationReport source;
    source.setData(shopRegistration(0x0002), QStringLiteral("2.0"), REG_DT);
    source.setReasons({2, 3});
    source.setDocNumber(12);
    FsReRegistrationReport target;
    // The target starts with other data, another version and no date, so a member skipped by the
    // assignment keeps a visibly different value.
    target.setData(shopRegistration(), QStringLiteral("1.0"), QDateTime());
    target = source;
    // Assignment copies what copy construction copies: the whole report.
    const FsReRegistrationReport copy(source);
    QCOMPARE(target.data(), copy.data());
    QCOMPARE(target.cashboxVersion(), QStringLiteral("2.0"));
    QCOMPARE(target.dt(), REG_DT);
    // Reasons and document number are checked one by one, because comparing data() covers the
    // registration record alone.
    QCOMPARE(target.reasons(), (QSet<uchar>{2, 3}));
    QCOMPARE(target.docNumber(), 12u);
    FsReRegistrationReport moved;
    // Move assignment has to carry the same state. The moved-from target is not used after this.
    moved = std::move(target);
    QCOMPARE(moved.data(), source.data());
    QCOMPARE(moved.cashboxVersion(), QStringLiteral("2.0"));
}

// The rules for the cashier match those of the registration report: an automat has neither 1021
// nor 1203, and an INN of the placeholder kind is dropped.
void TestRegistrationReports::storageClosingBuild_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("cashier");
    QTest::addColumn<QString>("cashierInn");
    QTest::addColumn<QList<int>>("tags");
    QTest::newRow("cashier with INN") << 0 << "Иванова" << "500100732259"
                                      << QList<int>{1009, 1021, 1038, 1048, 1187, 1203, 1209};
    QTest::newRow("automat") << 0x0004 << "Иванова" << "500100732259" << QList<int>{1009, 1038, 1048, 1187, 1209};
    QTest::newRow("placeholder INN") << 0 << "Иванова" << "000000000012"
                                     << QList<int>{1009, 1021, 1038, 1048, 1187, 1209};
    // An INN of ten digits is accepted for the cashier too, so length alone does not make it a
    // placeholder.
    QTest::newRow("ten-digit INN") << 0 << "Иванова" << "7701234567"
                                   << QList<int>{1009, 1021, 1038, 1048, 1187, 1203, 1209};
    // Name and INN are written independently: an empty name removes 1021 and leaves 1203.
    QTest::newRow("INN without name") << 0 << "" << "500100732259" << QList<int>{1009, 1038, 1048, 1187, 1203, 1209};
}

void TestRegistrationReports::storageClosingBuild()
{
    QFETCH(int, flags);
    QFETCH(QString, cashier);
    QFETCH(QString, cashierInn);
    QFETCH(QList<int>, tags);
    RegData reg = shopRegistration(quint16(flags));
    reg.setCashier(cashier);
    reg.setCashierInn(cashierInn);
    FsFsClosingReport report;
    report.setRegData(reg);
    // Zero is a real cycle number here, so 1038 must be present with 0 and not be left out as
    // empty.
    report.setCycleNumber(0);
    QVERIFY(report.build(false));
    QCOMPARE(tagsOf(report.properties()), tags);
    QCOMPARE(valueOf(report.properties(), 1038).toInt(), 0);
}

void TestRegistrationReports::storageClosingReadBack()
{
    FsFsClosingReport report;
    report.setDocNumber(41);
    // The properties are set before the record, as for a document read back. What the document
    // holds, such as the cashier's INN, takes priority over what the record could supply.
    report.setProperties({prop(1038, 7), prop(1077, 123456u), prop(1203, QStringLiteral("500100732259"))});
    report.setRegData(shopRegistration());
    const QVariantMap json = report.toBeutyMap(true);
    QCOMPARE(json.value("docType").toUInt(), 6u);
    QCOMPARE(json.value("name").toString(), QStringLiteral("Отчет о закрытии фискального накопителя"));
    const QVariantList props = json.value("fiscprops").toList();
    // Header made from the registration beside the cashier's INN the document holds, the
    // storage number and document number made for the footer.
    QCOMPARE(tagsOf(props), (QList<int>{1009, 1048, 1187, 1203, 1038, 1040, 1041, 1077}));
    // The indexes follow the order checked above: 1 is the user name 1048, 3 the INN 1203 and 6
    // the storage number 1041. Adding a header tag shifts them.
    QCOMPARE(props.at(1).toMap().value("value").toString(), shopRegistration().userName());
    QCOMPARE(props.at(3).toMap().value("value").toString(), QStringLiteral("500100732259"));
    QCOMPARE(props.at(6).toMap().value("value").toString(), shopRegistration().fsNumber());
    // The additions exist in the JSON form alone. Making it must not change the stored properties,
    // or a second call would start from a different document.
    QVERIFY(!report.properties().contains(1048));
}

// QTEST_MAIN picks the application class by the Qt modules the test is built with, unlike the
// guiless main of the other tests.
QTEST_MAIN(TestRegistrationReports)
#include "tst_registrationreports.moc"
