/*
 * Tests the opening, state, closing and X reports of a shift. A typical case fills a report with
 * registration, shift and cashier, calls build, and compares the resulting tags: build(false)
 * gives the set for the storage module, build(true) the full document. Other cases load properties
 * through setProperties, as if read back from the module, and check what the report adds, drops or
 * keeps for printing and JSON. Copy, move and equality rules are pinned down as well.
 */
#include "docfixture.h"
#include "fiscaldoccomplexproperty.h"
#include "fscycleclosingreport.h"
#include "fscycleopeningreport.h"
#include "fscyclestatereport.h"
#include "fscyclexreport.h"

#include <QtTest>

using namespace pellan;
using namespace docfixture;

namespace {

// The closing time and the CycleClosed flag are set together: an open shift has an invalid closing
// time and no flags, a closed one runs from 9:00 to 21:00.
CycleData shift(quint16 number, bool closed)
{
    CycleData cycle;
    cycle.setNumber(number);
    cycle.setOpened(QDateTime(QDate(2021, 1, 26), QTime(9, 0)));
    cycle.setClosed(closed ? QDateTime(QDate(2021, 1, 26), QTime(21, 0)) : QDateTime());
    cycle.setFlags(closed ? CycleData::CycleClosed : CycleData::Flags());
    return cycle;
}

// Shift totals as the register side makes them: 1194 with its counters.
PFiscalDocPropertyBase shiftTotals(int receipts)
{
    FiscalDocPropertyTemplateLoader loader;
    PFiscalDocPropertyBase totals = loader[1194];
    // The loader returns the base type. The cast pointer shares the object with totals, so the
    // items set through it are in the returned property. The cast is not tested, so 1194 must be a
    // complex property.
    const auto complex = totals.dynamicCast<FiscalDocComplexProperty>();
    QList<PFiscalDocPropertyBase> items;
    items << prop(1134, receipts);
    complex->setItems(items);
    return totals;
}

} // namespace

// Qt Test runs the private slots in order of declaration and takes a slot with the suffix _data as
// the row source of the test it is named after.
class TestCycleReports : public QObject
{
    Q_OBJECT

private slots:
    void openingBuild_data();
    void openingBuild();
    void openingWarningsAndCopies();
    void openingReadBack();

    void stateBuild();
    void stateReadBack_data();
    void stateReadBack();

    void closingBuild_data();
    void closingBuild();
    void closingTotals();
    void closingBody();
    void closingCopies();

    void xReport();
};

void TestCycleReports::openingBuild_data()
{
    // The tags column is the set expected from build(false), in ascending order; innAfter is what
    // cashierInn returns after that build.
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("inn");
    QTest::addColumn<QList<int>>("tags");
    QTest::addColumn<QString>("innAfter");
    QTest::newRow("cashier with INN") << 0 << "Иванова" << "500100732259"
                                      << QList<int>{1021, 1188, 1189, 1203, 1209} << "500100732259";
    // An automat writes neither cashier name nor INN, yet the report keeps the INN it was given.
    QTest::newRow("automat") << 0x0004 << "Иванова" << "500100732259" << QList<int>{1188, 1189, 1209}
                             << "500100732259";
    // The build replaces an empty INN with twelve zeros in the report itself and writes no 1203.
    QTest::newRow("cashier without INN") << 0 << "Иванова" << "" << QList<int>{1021, 1188, 1189, 1209}
                                         << "000000000000";
    // Name and INN are written independently: a missing name drops 1021 but not 1203.
    QTest::newRow("INN without cashier") << 0 << "" << "500100732259" << QList<int>{1188, 1189, 1203, 1209}
                                         << "500100732259";
    // The text has twelve digits but wrong check digits: ten leading zeros call for 0 in the
    // eleventh place, which holds 7. It stays in the report and is left out of the document.
    QTest::newRow("placeholder INN") << 0 << "Иванова" << "000000000077" << QList<int>{1021, 1188, 1189, 1209}
                                     << "000000000077";
}

void TestCycleReports::openingBuild()
{
    QFETCH(int, flags);
    QFETCH(QString, name);
    QFETCH(QString, inn);
    QFETCH(QList<int>, tags);
    QFETCH(QString, innAfter);
    FsCycleOpeningReport report;
    report.setCashierName(name);
    report.setCashierInn(inn);
    report.setRegData(shopRegistration(quint16(flags)), QStringLiteral("1.1.8"));
    report.setCycle(shift(5, false));
    QVERIFY(report.build(false));
    QCOMPARE(tagsOf(report.properties()), tags);
    QCOMPARE(report.cashierInn(), innAfter);

    // The full document (the answer's) carries the shift and registration
    // requisites and the cashier's INN as the storage's set does.
    QVERIFY(report.build(true));
    QCOMPARE(report.properties().contains(1203), tags.contains(1203));
    QCOMPARE(valueOf(report.properties(), 1038).toInt(), 5);
    // For an open shift the document time is the opening time; closingTotals expects the closing
    // time for a closed one.
    QCOMPARE(valueOf(report.properties(), 1012).toDateTime(), shift(5, false).opened());
    QCOMPARE(valueOf(report.properties(), 1188).toString(), QStringLiteral("1.1.8"));

    RegData broken = shopRegistration();
    // One missing registration field is enough to make the build fail.
    broken.setUserInn(QString());
    report.setRegData(broken, QString());
    QVERIFY(!report.build(true));
    // The report still held the full document of the last build, so this proves that a failed
    // build clears it and leaves no stale document to send.
    QVERIFY(report.properties().isEmpty());
}

void TestCycleReports::openingWarningsAndCopies()
{
    FsCycleOpeningReport report;
    report.setRegData(shopRegistration(), QString());
    report.setWarnings(WarningLifeTime3Days | WarningLifeTime30Days | WarningMemoryFull | WarningOfdTimeout);
    QVERIFY(report.build(false));
    // The warning tags belong to the full document and must stay out of the storage module's set.
    for (quint16 tag : {1050, 1051, 1052, 1053})
        QVERIFY(!report.properties().contains(tag));
    QVERIFY(report.build(true));
    for (quint16 tag : {1050, 1051, 1052, 1053})
        QCOMPARE(valueOf(report.properties(), tag).toBool(), true);
    // An empty version text still gives 1188.
    QCOMPARE(valueOf(report.properties(), 1188).toString(), QString());

    report.setWarnings(WarningLifeTime3Days);
    QVERIFY(report.build(true));
    QVERIFY(report.properties().contains(1051));
    // The previous build had written 1050, so its absence shows that a rebuild starts from the
    // current warnings.
    QVERIFY(!report.properties().contains(1050));

    const FsCycleOpeningReport copy(report);
    QCOMPARE(int(copy.warnings()), 0);
    // The copy has lost its warnings and still compares equal, so equality does not look at them.
    QVERIFY(copy == report);
}

void TestCycleReports::openingReadBack()
{
    FsCycleOpeningReport report;
    report.setCashierName(QStringLiteral("Иванова"));
    report.setRegData(shopRegistration(), QString());
    report.setCycle(shift(6, false));
    // The shift is number 6 while the loaded 1038 says 99, which shows below which source wins.
    // The repeated 1040 checks that the later entry replaces the earlier one.
    report.setProperties({prop(1038, 99), prop(1040, 301u), prop(1040, 302u)});
    QCOMPARE(valuesOf(report.properties(), 1040), (QList<QVariant>{302u}));
    QVERIFY(report.addRequisitesForPrint());
    const FDPropertyMap p = report.properties();
    // The storage module's own shift number stays.
    QCOMPARE(valueOf(p, 1038).toInt(), 99);
    // No build has run here: the loaded 1038 and 1040 are kept, and the other tags come from the
    // registration, the shift and the cashier. 1188 and 1209, which build writes, are not added.
    QCOMPARE(tagsOf(p), (QList<int>{1009, 1012, 1018, 1021, 1037, 1038, 1040, 1048, 1187}));
}

void TestCycleReports::stateBuild()
{
    FsCycleStateReport report;
    report.setRegData(shopRegistration());
    report.setCycle(shift(8, false));
    QVERIFY(report.build(false));
    // An open shift contributes its number.
    QCOMPARE(tagsOf(report.properties()), (QList<int>{1038, 1209}));
    QCOMPARE(valueOf(report.properties(), 1209).toInt(), 2);
    report.setCycle(shift(8, true));
    QVERIFY(report.build(false));
    // With the shift closed the number is left out, and the 1038 of the previous build is gone
    // too.
    QCOMPARE(tagsOf(report.properties()), (QList<int>{1209}));

    // build(true) adds further entries.
    report.setProperties({prop(1048, QStringLiteral("Ромашка"))});
    QVERIFY(report.build(true));
    // One 1048 comes from setProperties and one from the build, so the full build adds to the
    // loaded set without replacing a tag.
    QCOMPARE(report.properties().count(1048), 2);

    RegData broken = shopRegistration();
    // 0x8000 is FlagsNotSet, which makes the registration unusable for this report.
    broken.setCashboxFlags(0x8000);
    report.setRegData(broken);
    QVERIFY(!report.build(false));
    QVERIFY(report.properties().isEmpty());
}

void TestCycleReports::stateReadBack_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QList<int>>("tags");
    // The list is in output order, not ascending, and both 1097 entries must appear. 1009, 1048,
    // 1187 and 1041 are not among the loaded properties, so the report supplies them itself.
    QTest::newRow("online") << 0 << QList<int>{1009, 1048, 1187, 1097, 1097, 1098, 1116, 1040, 1041, 1077};
    // Offline mode drops 1097, 1098 and 1116 even though the module's data contains them.
    QTest::newRow("offline") << 0x0002 << QList<int>{1009, 1048, 1187, 1040, 1041, 1077};
}

void TestCycleReports::stateReadBack()
{
    QFETCH(int, flags);
    QFETCH(QList<int>, tags);
    FsCycleStateReport report;
    // The number equals the loaded 1040, and the output must still show that tag once.
    report.setDocNumber(77);
    report.setProperties({prop(1097, 3u), prop(1097, 4u), prop(1098, QDateTime(QDate(2021, 1, 25), QTime(8, 0))),
                          prop(1116, 70u), prop(1040, 77u), prop(1077, 987654u)});
    report.setRegData(shopRegistration(quint16(flags)));
    const QVariantMap json = report.toBeutyMap(true);
    QCOMPARE(json.value("docType").toUInt(), 21u);
    QCOMPARE(tagsOf(json.value("fiscprops").toList()), tags);
}

void TestCycleReports::closingBuild_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QList<int>>("tags");
    QTest::newRow("shop") << 0 << true << QList<int>{1021, 1203, 1209};
    // 0x0004 is AutomatMode, which removes the cashier's name and INN here as in the opening
    // report.
    QTest::newRow("automat") << 0x0004 << true << QList<int>{1209};
    // Unlike the opening report, which fails and clears its properties, closing must succeed for
    // the storage module even with a broken registration.
    QTest::newRow("invalid registration still builds") << 0 << false << QList<int>{1021, 1203, 1209};
}

void TestCycleReports::closingBuild()
{
    QFETCH(int, flags);
    QFETCH(bool, valid);
    QFETCH(QList<int>, tags);
    RegData reg = shopRegistration(quint16(flags));
    if (!valid)
        reg.setUserName(QString());
    FsCycleClosingReport report;
    report.setCashierName(QStringLiteral("Иванова"));
    report.setCashierInn(QStringLiteral("500100732259"));
    report.setData(reg);
    report.setCycle(shift(9, true));
    QVERIFY(report.build(false));
    QCOMPARE(tagsOf(report.properties()), tags);
}

void TestCycleReports::closingTotals()
{
    FsCycleClosingReport report;
    report.setCashierName(QStringLiteral("Иванова"));
    report.setCashierInn(QStringLiteral("500100732259"));
    report.setData(shopRegistration());
    report.setCycle(shift(9, true));
    // Kept in a variable because the checks below compare pointers, that is, the identity of the
    // property and not its contents.
    const PFiscalDocPropertyBase totals = shiftTotals(42);
    report.setTotalCycleData(totals);
    QVERIFY(report.build(true));
    QCOMPARE(valueOf(report.properties(), 1203).toString(), QStringLiteral("500100732259"));
    // The report puts the very object it was given into the document, not a clone.
    QCOMPARE(report.properties().value(1194), totals);
    QCOMPARE(valueOf(report.properties(), 1012).toDateTime(), shift(9, true).closed());

    // A read-back without totals shows the register's; one with its own keeps the module's.
    report.setProperties({prop(1038, 9)});
    // The loaded set has no 1194, so the body falls back to the totals given through
    // setTotalCycleData.
    QCOMPARE(report.bodyPropertiesProperties().value(1194), totals);
    // A count of 41 against the register's 42 makes the two sources distinguishable.
    const PFiscalDocPropertyBase fromModule = shiftTotals(41);
    report.setProperties({prop(1038, 9), fromModule});
    const FDPropertyMap body = report.bodyPropertiesProperties();
    // The module's totals must replace the register's, not stand beside them, or the report would
    // print two sets.
    QCOMPARE(body.count(1194), 1);
    QCOMPARE(body.value(1194), fromModule);
}

void TestCycleReports::closingBody()
{
    FsCycleClosingReport report;
    // 0x0002 with 0x0010 is 0x0012: offline mode and BSO instead of receipts.
    report.setData(shopRegistration(0x0002 | 0x0010));
    report.setProperties({prop(1097, 1u), prop(1098, QDateTime(QDate(2021, 1, 25), QTime(8, 0))), prop(1116, 3u),
                          prop(1118, 40u)});
    const FDPropertyMap body = report.bodyPropertiesProperties();
    // Offline mode removes 1097 and 1098 here but keeps 1116, which the state report drops as
    // well.
    QCOMPARE(tagsOf(body), (QList<int>{1116, 1118}));
    QCOMPARE(body.value(1118)->toBeutyMap(true).value("caption").toString(), QStringLiteral("БСО ЗА СМЕНУ"));

    // The loaded properties stay the same and only the registration changes, so the caption of
    // 1118 is chosen when the body is read.
    report.setData(shopRegistration());
    QCOMPARE(report.bodyPropertiesProperties().value(1118)->toBeutyMap(true).value("caption").toString(),
             QStringLiteral("ЧЕКОВ ЗА СМЕНУ"));

    // Sets the MakeBso bit inside the registration the report holds.
    report.setBsoFlag(true);
    QVERIFY(report.data().cashboxFlags() & 0x0010);
    // Replaces the whole registration and with it the bit, so setBsoFlag has to come after setData
    // to have an effect.
    report.setData(shopRegistration());
    QVERIFY(!(report.data().cashboxFlags() & 0x0010));

    const QVariantMap json = report.toBeutyMap(true);
    QCOMPARE(json.value("docType").toUInt(), 5u);
    QCOMPARE(json.value("name").toString(), QStringLiteral("Отчет о закрытии смены"));
}

void TestCycleReports::closingCopies()
{
    FsCycleClosingReport report;
    report.setCashierName(QStringLiteral("Иванова"));
    report.setTotalCycleData(shiftTotals(42));
    const FsCycleClosingReport copy(report);
    // Copying a report clones its totals: the pointers differ while the contents match, so
    // changing one report's totals leaves the other's alone.
    QVERIFY(copy.totalCycleData() != report.totalCycleData());
    QCOMPARE(copy.totalCycleData()->toBeutyMap(false), report.totalCycleData()->toBeutyMap(false));

    FsCycleClosingReport other;
    other.setCashierName(QStringLiteral("Иванова"));
    // One report has totals and the other has none, so equality does not cover them.
    QVERIFY(other == report);

    FsCycleClosingReport moved(std::move(other));
    QCOMPARE(moved.cashierName(), QStringLiteral("Иванова"));
    // The move constructor must leave the source with an empty cashier name, not a copy of the old
    // one.
    QVERIFY(other.cashierName().isEmpty());

    FsCycleClosingReport target;
    target.setCashierName(QStringLiteral("Петров"));
    target = std::move(moved);
    QCOMPARE(target.cashierName(), QStringLiteral("Иванова"));
    // Move assignment swaps the contents: the source ends up with what the target held before.
    QCOMPARE(moved.cashierName(), QStringLiteral("Петров"));
}

void TestCycleReports::xReport()
{
    FsCycleXReport report;
    report.setCashierName(QStringLiteral("Петров"));
    report.setCashierInn(QStringLiteral("772345678901"));
    report.setData(shopRegistration());
    report.setCycle(shift(10, false));
    report.setCaption(QStringLiteral("X Report"));
    report.setTotalCycleData(shiftTotals(3));
    report.setDocNumber(55);
    QVERIFY(report.build(false));
    // The build succeeds with an empty set, so callers must not take empty properties as a failure
    // of this report.
    QVERIFY(report.properties().isEmpty());
    QVERIFY(report.build(true));
    // Outside automatic mode no cashier at all.
    QCOMPARE(tagsOf(report.properties()), (QList<int>{1009, 1012, 1018, 1037, 1038, 1048, 1187, 1194}));
    QCOMPARE(report.printCaption(), QStringLiteral("X Report"));

    const QVariantMap json = report.toBeutyMap(true);
    QCOMPARE(json.value("docType").toUInt(), 127u);
    QCOMPARE(json.value("name").toString(), QStringLiteral("Статистика за смену"));
    // The number was set to 55 above, yet the X report's JSON has to leave it out.
    QVERIFY(!json.contains("docNumber"));
    const QList<int> tags = tagsOf(json.value("fiscprops").toList());
    QVERIFY(!tags.contains(1040));
    QVERIFY(!tags.contains(1077));
    // The built set compared above has no 1041, so it is added while the JSON is made.
    QVERIFY(tags.contains(1041));

    // An automat names its registered cashier; a blank registered INN is left out.
    RegData automat = shopRegistration(0x0004);
    automat.setCashierInn(QString());
    report.setData(automat);
    QVERIFY(report.build(true));
    // The cashier set on the report is a different one, so in automatic mode the registration's
    // cashier takes precedence.
    QCOMPARE(valueOf(report.properties(), 1021).toString(), automat.cashier());
    // The report's own INN is still set, and it must not stand in for the blank registered one
    // beside another person's name.
    QVERIFY(!report.properties().contains(1203));

    RegData broken = shopRegistration();
    broken.setUserName(QString());
    report.setData(broken);
    // A blank user name stops this build, whereas the closing report's build(false) accepts the
    // same registration.
    QVERIFY(!report.build(true));
}

// The Q_OBJECT class is declared in a source file, so the moc file is included at the end, after
// the class it refers to; without it the program does not link.
QTEST_MAIN(TestCycleReports)
#include "tst_cyclereports.moc"
