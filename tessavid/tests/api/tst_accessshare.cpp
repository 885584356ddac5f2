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

    // Steps run in order on one day: "address login count written" (login
    // "-": none), or "flood from n count written": n clients, 10.16.0.0 +
    // from on, each offering `count` lines of which `written` may be written.
    void shares_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("lastNotice");
        QTest::newRow("a flooding client spends its own share only")
            << QStringList{"10.0.0.1 cashier\nL 500 10", "10.0.0.2 cashier\nL 10 10", "10.0.0.1 cashier\nL 1 0"}
            << QString();
        QTest::newRow("another login at the flooding address has its own")
            << QStringList{"10.0.0.1 cashier\nL 50 10", "10.0.0.1 cashier\nM 10 10", "10.0.0.1 - 10 10"} << QString();
        QTest::newRow("an IPv6 /64 is one client")
            << QStringList{"2001:db8::1 cashier\nL 6 6", "2001:db8::2 cashier\nL 6 4", "2001:db8:0:1::1 cashier\nL 6 6"}
            << QString();
        QTest::newRow("an IPv4 address mapped into IPv6 is that address")
            << QStringList{"::ffff:10.0.0.9 - 8 8", "10.0.0.9 - 8 2"} << QString();
        // Beyond the clients counted at once (4,096).
        QTest::newRow("clients beyond the table have shares of their own")
            << QStringList{"flood 0 4096 1 1", "10.9.0.1 - 6 6", "10.9.0.2 - 6 6", "10.9.0.1 - 6 4",
                           "flood 4096 4096 1 1", "10.9.0.3 - 12 10"}
            << QStringLiteral("the lines of 10.9.0.3 have taken their share");
        QTest::newRow("a till seen among a flood of addresses keeps its count")
            << QStringList{"10.0.0.1 cashier\nL 2 2", "flood 0 4000 1 1", "10.0.0.1 cashier\nL 2 2",
                           "flood 4000 4000 1 1", "10.0.0.1 cashier\nL 10 6"}
            << QStringLiteral("the lines of 10.0.0.1 (cashier L) have taken their share");
        // Each client of the floods seen three times: the order in which
        // clients were seen holds through those repeats.
        QTest::newRow("a till seen among a flood of clients seen again and again keeps its count")
            << QStringList{"10.0.0.1 cashier\nL 2 2", "flood 0 4000 3 3", "10.0.0.1 cashier\nL 2 2",
                           "flood 4000 4000 3 3", "10.0.0.1 cashier\nL 10 6"}
            << QString();
        QTest::newRow("a till forgotten under its share counts afresh")
            << QStringList{"10.0.0.1 - 2 2", "flood 0 8192 1 1", "10.0.0.1 - 10 10"} << QString();
        QTest::newRow("a spent share stays counted for the day")
            << QStringList{"10.0.0.1 - 15 10", "flood 0 8192 1 1", "10.0.0.1 - 1 0"}
            << QStringLiteral("the lines of 10.0.0.1 have taken their share");
        QTest::newRow("once every client counted has spent its share the rest share one")
            << QStringList{"flood 0 4096 11 10", "10.9.0.1 - 6 6", "10.9.0.2 - 6 4", "flood 0 1 1 0"}
            << QStringLiteral("the lines of clients beyond 4096 counted apart have taken their share");
    }

    void shares()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, lastNotice);
        for (const QString &step : steps) {
            const QStringList parts = step.split(QLatin1Char(' '));
            if (parts.at(0) == QLatin1String("flood")) {
                const quint32 from = parts.at(1).toUInt();
                const int count = parts.at(3).toInt();
                for (quint32 i = 0; i < parts.at(2).toUInt(); ++i) {
                    const QString address = QHostAddress(0x0A100000u + from + i).toString();
                    QCOMPARE(offer(qPrintable(address), QByteArray(), count), parts.at(4).toInt());
                }
                continue;
            }
            const QByteArray login = parts.at(1) == QLatin1String("-") ? QByteArray() : parts.at(1).toUtf8();
            QCOMPARE(offer(qPrintable(parts.at(0)), login, parts.at(2).toInt()), parts.at(3).toInt());
        }
        if (!lastNotice.isEmpty()) {
            QVERIFY(!notices.isEmpty());
            QVERIFY2(notices.last().contains(lastNotice), qPrintable(notices.last()));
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

    // Without a bound on the log every line is written.
    void unbounded()
    {
        AccessShare::instance().setDayBytes(0);
        QCOMPARE(offer("10.9.0.1", QByteArray(), 100), 100);
    }
};

QTEST_GUILESS_MAIN(TestAccessShare)
#include "tst_accessshare.moc"
