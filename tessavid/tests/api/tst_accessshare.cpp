// The access log's shares: one client (address and login) cannot push out
// the others' lines, and what it loses is counted in one line.

#include "api/accessshare.h"

#include <QHostAddress>
#include <QtTest>

class TestAccessShare : public QObject
{
    Q_OBJECT

private:
    QDate date = QDate(2026, 3, 1);
    QStringList notices;

    // Lines of 36 bytes (100 with their entry's head) of the client until
    // `count` have been offered; how many may be written.
    int offer(const char *address, const QByteArray &login, int count)
    {
        int written = 0;
        for (int i = 0; i < count; ++i)
            written += AccessShare::instance().take(QHostAddress(QLatin1String(address)), login, 36, notices) ? 1 : 0;
        return written;
    }

private slots:
    void init()
    {
        notices.clear();
        date = QDate(2026, 3, 1);
        AccessShare::instance().reset();
        AccessShare::instance().setTestDate(&date);
        // A share of 1,000 bytes: ten lines.
        AccessShare::instance().setDayBytes(AccessShare::kShares * 1000);
    }

    void cleanup()
    {
        AccessShare::instance().reset();
        AccessShare::instance().setTestDate(nullptr);
        AccessShare::instance().setDayBytes(-1);
    }

    // Steps "address login count written", run in order on one day.
    void shares_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a flooding client spends its own share only")
            << QStringList{"10.0.0.1 cashier\nL 500 10", "10.0.0.2 cashier\nL 10 10", "10.0.0.1 cashier\nL 1 0"};
        QTest::newRow("another login at the flooding address has its own")
            << QStringList{"10.0.0.1 cashier\nL 50 10", "10.0.0.1 cashier\nM 10 10", "10.0.0.1 - 10 10"};
        QTest::newRow("an IPv6 /64 is one client")
            << QStringList{"2001:db8::1 cashier\nL 6 6", "2001:db8::2 cashier\nL 6 4", "2001:db8:0:1::1 cashier\nL 6 6"};
        QTest::newRow("an IPv4 address mapped into IPv6 is that address")
            << QStringList{"::ffff:10.0.0.9 - 8 8", "10.0.0.9 - 8 2"};
    }

    void shares()
    {
        QFETCH(QStringList, steps);
        for (const QString &step : steps) {
            const QStringList parts = step.split(QLatin1Char(' '));
            const QByteArray login = parts.at(1) == QLatin1String("-") ? QByteArray() : parts.at(1).toUtf8();
            QCOMPARE(offer(qPrintable(parts.at(0)), login, parts.at(2).toInt()), parts.at(3).toInt());
        }
    }

    // One line when a share is spent; when the day is over (or the server
    // stops), one line of each client with how many were left out, and a
    // fresh share.
    void leftOutCounted()
    {
        QCOMPARE(offer("10.0.0.1", "cashier\n7999", 25), 10);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().startsWith(QStringLiteral("ACCESS LOG SHARE: the lines of 10.0.0.1 (cashier 7999) "
                                                           "have taken their share of today's access log (1000 bytes, "
                                                           "1/16 of its room)")),
                 qPrintable(notices.first()));
        QCOMPARE(offer("10.0.0.2", QByteArray(), 12), 10);
        notices.clear();
        date = date.addDays(1);
        QCOMPARE(offer("10.0.0.1", "cashier\n7999", 1), 1);
        notices.sort();
        QCOMPARE(notices,
                 QStringList({QStringLiteral("ACCESS LOG SHARE: 15 line(s) of 10.0.0.1 (cashier 7999) left out on "
                                             "2026-03-01 once its share of the day was spent"),
                              QStringLiteral("ACCESS LOG SHARE: 2 line(s) of 10.0.0.2 left out on 2026-03-01 once its "
                                             "share of the day was spent")}));
        notices.clear();
        QCOMPARE(offer("10.0.0.1", "cashier\n7999", 12), 9);
        QCOMPARE(AccessShare::instance().reset(),
                 QStringList(QStringLiteral("ACCESS LOG SHARE: 3 line(s) of 10.0.0.1 (cashier 7999) left out on "
                                            "2026-03-02 once its share of the day was spent")));
    }

    // Clients beyond the table's bound share one share; without a bound
    // on the log every line is written.
    void bounds()
    {
        for (int i = 0; i < AccessShare::kMaxClients; ++i)
            QCOMPARE(offer(qPrintable(QStringLiteral("10.1.%1.%2").arg(i / 200).arg(i % 200)), QByteArray(), 1), 1);
        QCOMPARE(offer("10.9.0.1", QByteArray(), 6) + offer("10.9.0.2", QByteArray(), 6), 10);
        QVERIFY2(notices.last().contains(QStringLiteral("clients beyond 4096 counted apart")), qPrintable(notices.last()));
        QCOMPARE(offer("10.1.0.0", QByteArray(), 1), 1);
        AccessShare::instance().setDayBytes(0);
        QCOMPARE(offer("10.9.0.1", QByteArray(), 100), 100);
    }
};

QTEST_GUILESS_MAIN(TestAccessShare)
#include "tst_accessshare.moc"
