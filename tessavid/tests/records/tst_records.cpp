// Value records shared by the server's layers: the cashier, the request
// login data and the time zone record.

#include "records/cashier.h"
#include "records/logindata.h"
#include "records/timezonedata.h"

#include <QtTest>

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    void cashierDefaultsAndMaps()
    {
        const Cashier none;
        QVERIFY(!none.isValid());
        QCOMPARE(none.inn(), QStringLiteral("000000000000"));
        QCOMPARE(none.toMap(), (QVariantMap{{"inn", "000000000000"}}));

        const Cashier automat(QVariantMap{{"nm", "AUTOMAT"}});
        QVERIFY(automat.isValid());
        QCOMPARE(automat.inn(), QString());
        QCOMPARE(automat.toMap(), (QVariantMap{{"nm", "AUTOMAT"}}));
        const Cashier empty{QVariantMap()};
        QCOMPARE(empty.name(), QString());
        QCOMPARE(empty.inn(), QString());

        // Same name, another INN: another cashier.
        QVERIFY(Cashier("Ivanova", Cashier::NO_INN) != Cashier("Ivanova", "771234567890"));

        const QVariantMap list{{"cashiers", QVariantList{QVariantMap{{"nm", "A"}, {"inn", "1"}}, 5}}};
        const QList<Cashier> cashiers = cashiersFromMap(list);
        QCOMPARE(cashiers.size(), 2);
        QCOMPARE(cashiers.at(0), Cashier("A", "1"));
        QCOMPARE(cashiers.at(1), Cashier(QString(), QString()));
        QVERIFY(cashiersFromMap(QVariantMap()).isEmpty());
    }

    void loginCabinet_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<qint64>("cashierCabinet");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cashier's cabinet without parameter") << QString() << qint64(4711) << "4711";
        QTest::newRow("no cashier record") << QString() << qint64(-1) << "-1";
        QTest::newRow("empty parameter counts as absent") << "" << qint64(-1) << "-1";
        QTest::newRow("parameter without cashier cabinet") << "12" << qint64(-1) << "12";
        // An authenticated cashier cannot name another cabinet.
        QTest::newRow("cashier's cabinet wins") << "99" << qint64(4711) << "4711";
    }

    void loginCabinet()
    {
        QFETCH(QString, given);
        QFETCH(qint64, cashierCabinet);
        QFETCH(QString, expected);
        LoginData login;
        login.setCabinetId(given);
        CashierData cashier;
        cashier.setIdCabinet(cashierCabinet);
        login.setCashierData(cashier);
        QCOMPARE(login.cabinetId(), expected);
    }

    void loginValue()
    {
        LoginData login;
        QVERIFY(login.brief());
        login.setInn("  7701234567 ");
        QCOMPARE(login.inn(), QStringLiteral("7701234567"));
        login.setClientId(" c1 ");
        QCOMPARE(login.clientId(), QStringLiteral(" c1 "));

        LoginData other = login;
        QVERIFY(other == login);
        other.setBrief(false);
        QVERIFY(other != login);

        LoginData moved(std::move(other));
        QCOMPARE(moved.clientId(), QStringLiteral(" c1 "));
        QVERIFY(other.clientId().isNull());
        moved.swap(login);
        QVERIFY(moved.brief());
        QVERIFY(!login.brief());
    }

    void timezoneNull_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<bool>("isNull");
        QTest::newRow("default") << QVariantMap() << true;
        QTest::newRow("id 1") << QVariantMap{{"id", 1}, {"deltaUtc", 180}, {"deltaMsk", 0}} << true;
        QTest::newRow("id 7 both offsets") << QVariantMap{{"id", 7}, {"deltaUtc", 180}, {"deltaMsk", 0}} << false;
        QTest::newRow("id 7 no deltaMsk") << QVariantMap{{"id", 7}, {"deltaUtc", 180}} << true;
    }

    void timezoneNull()
    {
        QFETCH(QVariantMap, map);
        QFETCH(bool, isNull);
        QCOMPARE(TimezoneData(map).isNull(), isNull);
    }
};

QTEST_APPLESS_MAIN(TestRecords)
#include "tst_records.moc"
