// Registration and shift records: defaults, validity, map forms, equality.
#include "cycledata.h"
#include "regdata.h"

#include <QtTest>

using namespace pellan;

namespace {

// The smallest record that passes isValid(). The offline flag matters: without it the operator's
// name and INN, the e-mail and the tax site are required too.
RegData offlineRecord()
{
    RegData r;
    r.setUserName("ООО Ромашка");
    r.setUserInn("7707083893");
    r.setRegNumeber("0000000001062097");
    r.setCashBoxSerial("123456789");
    r.setCashboxFlags(RegData::OfflineMode);
    return r;
}

} // namespace

class TstRecords : public QObject
{
    Q_OBJECT

private slots:
    // The unset flag words hold a high bit instead of 0. That keeps a record nobody filled apart
    // from one read from an empty map, where they are 0.
    void regDefaults()
    {
        const RegData r;
        QCOMPARE(int(r.pellanVersion()), 2);
        QCOMPARE(int(r.fSpellanVersion()), 2);
        QCOMPARE(int(r.taxes()), 0x80);
        QCOMPARE(int(r.cashboxFlags()), 0x8000);
        QCOMPARE(int(r.cashboxRegistrationFlags()), 0x8000);
        QCOMPARE(int(r.agentFlags()), 0x80);
        QVERIFY(!r.isValid());
        QCOMPARE(RegData::BUS_OBJECT_NAME, QString("fiscal.regdata"));
    }

    void regValidity()
    {
        RegData r = offlineRecord();
        QVERIFY(r.isValid());
        // Clearing the offline mode alone makes the record invalid. The operator fields are then
        // added, and the record stays invalid until the last one, the site, is set.
        r.setCashboxFlags(0);
        QVERIFY(!r.isValid());
        r.setOfdInn("7704211201");
        r.setOfdName("   ");          // not trimmed for this check
        r.setUserEMail("a@b.ru");
        QVERIFY(!r.isValid());
        r.setFnsSite("nalog.ru");
        QVERIFY(r.isValid());
        // A blank user name counts as missing, unlike the blank operator name accepted above.
        r.setUserName("   ");
        QVERIFY(!r.isValid());

        // The setters trim the user's and the operator's INN but not the cashier's. setMap() does
        // not go through that trimming, so spaces in a stored map survive.
        r.setUserInn(" 7707083893 ");
        QCOMPARE(r.userInn(), QString("7707083893"));
        r.setOfdInn(" 1 ");
        QCOMPARE(r.ofdInn(), QString("1"));
        r.setCashierInn(" 2 ");
        QCOMPARE(r.cashierInn(), QString(" 2 "));
        RegData fromMap;
        fromMap.setMap({ { "uinn", " 7707083893 " } });
        QCOMPARE(fromMap.userInn(), QString(" 7707083893 "));
    }

    // Both map forms must restore an equal record. The short form pairs toMap() with setMap(), the
    // long one toBeutyMap() with setBeautyMap().
    void regMaps()
    {
        RegData r = offlineRecord();
        r.setRegDocNumber(300000); // kept whole, not cut to a byte
        r.setTaxes(5);
        r.setAgentFlags(0x41);
        r.setPaymentAddress("Москва");
        r.setPaymentPlace("Магазин");
        r.setRegDate(QDate(2021, 1, 26));
        r.setCashboxModel("0123");
        r.setFsNumber("9999078900012345");

        RegData shortBack;
        shortBack.setMap(r.toMap());
        RegData longBack;
        longBack.setBeautyMap(r.toBeutyMap());
        // The maps were made from "0123", which comes back as "123". The original is changed only
        // now, so that the comparisons cover the other fields.
        r.setCashboxModel("123"); // the model travels as a number
        QCOMPARE(shortBack, r);
        QCOMPARE(longBack, r);
        QCOMPARE(longBack.regDocNumber(), 300000u);

        const QVariantMap map = r.toBeutyMap();
        // The long form omits empty optional fields, but the registration date is written even for
        // a default record.
        QVERIFY(!map.contains("atmNumber"));
        QVERIFY(!map.contains("cashier"));
        QVERIFY(!map.contains("cashierInn"));
        QVERIFY(RegData().toBeutyMap().contains("regDate"));
        QCOMPARE(map.value("model"), QVariant(123u));
        RegData notNumber = r;
        notNumber.setCashboxModel("ab");
        // A model that is not a number is written as 0, so its text is lost in the map.
        QCOMPARE(notNumber.toMap().value("model"), QVariant(0u));

        RegData empty;
        empty.setMap(QVariantMap());
        QCOMPARE(int(empty.pellanVersion()), 0);
        QCOMPARE(int(empty.taxes()), 0);
        QCOMPARE(int(empty.cashboxFlags()), 0);
        QCOMPARE(int(empty.agentFlags()), 0);
    }

    void regBeautyFlags_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<int>("flags");
        // Each true key adds its bit: offlineMode 0x002 and makeBso 0x010 give 0x012.
        QTest::newRow("booleans") << QVariantMap({ { "offlineMode", true }, { "makeBso", true } }) << 0x012;
        // If regFlags is present the separate keys are ignored, not merged: the result is 5, where
        // a merge would give 7.
        QTest::newRow("word wins") << QVariantMap({ { "offlineMode", true }, { "regFlags", 5 } }) << 5;
        QTest::newRow("false booleans") << QVariantMap({ { "allowGames", false } }) << 0;
        // Ten keys fill the ten lowest bits, 0x3FF, so two keys sharing a bit would show up here.
        QTest::newRow("all booleans") << QVariantMap({ { "useEncryption", true }, { "offlineMode", true },
                                                       { "automatMode", true }, { "allowServices", true },
                                                       { "makeBso", true }, { "internetOnly", true },
                                                       { "externPrinter", true }, { "excisableGoods", true },
                                                       { "allowGames", true }, { "allowLotteries", true } })
                                      << 0x3FF;
    }

    void regBeautyFlags()
    {
        QFETCH(QVariantMap, map);
        RegData r;
        r.setBeautyMap(map);
        QTEST(int(r.cashboxFlags()), "flags");
    }

    // The reg-prefixed keys win over the plain ones. Presence decides, not content: the empty
    // regCashierName still hides the name under cashier.
    void regBeautyCashier()
    {
        RegData r;
        r.setBeautyMap({ { "regCashierInn", "1" }, { "cashierInn", "2" }, { "regCashierName", "" },
                         { "cashier", "Петров" } });
        QCOMPARE(r.cashierInn(), QString("1"));
        QCOMPARE(r.cashier(), QString(""));
    }

    void cycle()
    {
        const CycleData d;
        QCOMPARE(int(d.number()), 0);
        // A new cycle starts out closed, although it has neither an opening nor a closing time.
        QCOMPARE(int(d.flags()), 1);
        QVERIFY(d.flags().testFlag(CycleData::CycleClosed));
        QVERIFY(d.opened().isNull() && d.closed().isNull());
        QCOMPARE(d.cash().realMultiplier(), 100u);
        QCOMPARE(d.cash().value(), 0);
        QVERIFY(d == CycleData());

        // Each entry changes one field of a default record, so a field left out of the comparison
        // operator is caught. A new field of CycleData needs an entry here.
        QList<std::function<void(CycleData &)>> changes {
            [](CycleData &c) { c.setNumber(1); },
            [](CycleData &c) { c.setFlags({}); },
            [](CycleData &c) { c.setOpened(QDateTime(QDate(2021, 1, 1), QTime(9, 0))); },
            [](CycleData &c) { c.setClosed(QDateTime(QDate(2021, 1, 1), QTime(9, 0))); },
            [](CycleData &c) { c.setPayouts(1); },
            [](CycleData &c) { c.setIntroductions(1); },
            [](CycleData &c) { c.setPayoutsSumm(brass::FixNumber(100, qint64(1))); },
            [](CycleData &c) { c.setIntroductionsSumm(brass::FixNumber(100, qint64(1))); },
            [](CycleData &c) { c.setCash(brass::FixNumber(100, qint64(1))); },
            [](CycleData &c) { c.setLastCheckNumber(1); },
        };
        for (const auto &change : changes) {
            CycleData c;
            change(c);
            QVERIFY(c != d);
        }

        // 150 / 100 and 1500 / 1000 are both 1.5, so the records are equal despite different
        // multipliers.
        CycleData a;
        a.setCash(brass::FixNumber(100, qint64(150)));
        CycleData b;
        b.setCash(brass::FixNumber(1000, qint64(1500)));
        QVERIFY(a == b);

        CycleData source;
        source.setNumber(7);
        CycleData moved(std::move(source));
        QCOMPARE(int(moved.number()), 7);
        QCOMPARE(int(source.number()), 7); // NOLINT: a moved-from record keeps its values
    }
};

QTEST_GUILESS_MAIN(TstRecords)
#include "tst_records.moc"
