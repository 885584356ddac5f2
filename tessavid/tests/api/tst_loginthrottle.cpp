// The login throttle's budgets, on a clock of the test's own: who is
// compared, who is refused unchecked, and what a restart keeps.

#include "api/loginthrottle.h"

#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QtTest>

class TestLoginThrottle : public QObject
{
    Q_OBJECT

private:
    qint64 clock = 0;
    int steps = 0;

    // One step: at `at` ms, `count` attempts of `login` (a "{i}" in it or
    // in `address` becomes the attempt's index) with the right ('r'), a new
    // wrong ('w') or the same wrong ('s') password; returns how many were
    // admitted (compared).
    int run(const QString &step)
    {
        const QStringList parts = step.split(QLatin1Char(' '));
        clock = parts.at(0).toLongLong();
        const int count = parts.at(3).toInt();
        const bool right = parts.at(4) == QLatin1String("r");
        const bool same = parts.at(4) == QLatin1String("s");
        ++steps;
        LoginThrottle &throttle = LoginThrottle::instance();
        int admitted = 0;
        for (int i = 0; i < count; ++i) {
            QString login = parts.at(1);
            QString address = parts.at(2);
            login.replace(QLatin1String("{i}"), QString::number(i));
            address.replace(QLatin1String("{i}"), QString::number(i, address.contains(QLatin1Char(':')) ? 16 : 10));
            const QString password = right  ? QStringLiteral("right")
                                     : same ? QStringLiteral("old")
                                            : QStringLiteral("guess-%1-%2").arg(steps).arg(i);
            const LoginThrottle::Ticket ticket = throttle.admit(login, QHostAddress(address), password);
            if (!ticket.admitted)
                continue;
            ++admitted;
            if (right)
                throttle.succeeded(ticket);
            else
                throttle.failed(ticket, login);
        }
        return admitted;
    }

private slots:
    void init()
    {
        clock = 0;
        LoginThrottle::instance().setTestClock(&clock);
        LoginThrottle::instance().setLimits(LoginThrottle::Limits());
        LoginThrottle::instance().reset();
    }

    void cleanup()
    {
        LoginThrottle::instance().setTestClock(nullptr);
        LoginThrottle::instance().reset();
    }

    void budgets_data()
    {
        // Steps "at login address count outcome admitted", run in order.
        // Default limits: a login 10 + 20 a minute over all addresses, an
        // address 20 + 20 a minute, a pair 5 + 6 a minute.
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a login over many addresses: its budget, whatever the address")
            << QStringList{"0 L 10.0.{i}.1 200 w 10", "60000 L 10.1.{i}.1 200 w 10", "63000 L 10.2.{i}.1 5 w 1"};
        QTest::newRow("no burst past the budget when it refills")
            << QStringList{"0 L 10.0.0.{i} 10 w 10", "3000 L 10.0.1.{i} 50 w 1", "3100 L 10.0.2.{i} 50 w 0"};
        QTest::newRow("IPv6 addresses share the budget of their /64")
            << QStringList{"0 u{i} 2001:db8:0:1::{i} 100 w 20", "0 v{i} 2001:db8:1:{i}::1 30 w 30"};
        QTest::newRow("an IPv4 address mapped into IPv6 is that address")
            << QStringList{"0 x{i} ::ffff:10.0.0.9 30 w 20", "0 y 10.0.0.9 1 w 0"};
        QTest::newRow("a pair: five failures, then one every ten seconds")
            << QStringList{"0 L 10.0.0.1 20 w 5", "9000 L 10.0.0.1 5 w 0", "10000 L 10.0.0.1 5 w 1"};
        QTest::newRow("a success pays back its comparison")
            << QStringList{"0 L 10.0.0.1 4 w 4", "0 L 10.0.0.1 100 r 100"};
        QTest::newRow("guesses elsewhere never refuse a till that logged in")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.{i}.2 100 w 10", "0 L 10.0.0.1 5 r 5",
                           "0 L 10.0.0.3 1 r 0"};
        QTest::newRow("other logins from the till's address never refuse it")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 x{i} 10.0.0.1 100 w 20", "0 L 10.0.0.1 5 r 5",
                           "0 M 10.0.0.1 1 r 0"};
        QTest::newRow("guesses at the till's login from its address: refused for ten seconds at most")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 20 w 5", "0 L 10.0.0.1 1 r 0",
                           "10000 L 10.0.0.1 1 r 1", "10000 L 10.0.0.1 3 r 3"};
        QTest::newRow("a password that failed lately is compared again without paying")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 50 s 50", "0 L 10.0.0.1 5 r 5", "0 L 10.0.0.1 4 w 4",
                           "0 L 10.0.0.1 1 w 0", "0 L 10.0.0.1 3 s 3", "400000 L 10.0.0.1 5 w 5", "400000 L 10.0.0.1 1 s 0"};
        QTest::newRow("a till that logged in pays only its pair")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 5 w 5", "0 L 10.0.{i}.2 50 w 10"};
    }

    void budgets()
    {
        QFETCH(QStringList, steps);
        for (const QString &step : steps) {
            const int expected = step.section(QLatin1Char(' '), 5, 5).toInt();
            QCOMPARE(run(step), expected);
        }
    }

    // Compared failures of a login over a long run from ever new addresses
    // stay within the budget in every minute.
    void longRunWithinBudget()
    {
        LoginThrottle &throttle = LoginThrottle::instance();
        int address = 0;
        QVector<int> perMinute(10, 0);
        for (clock = 0; clock < 600000; clock += 100) {
            for (int i = 0; i < 5; ++i, ++address) {
                const QHostAddress from(QStringLiteral("2001:db8:%1:%2::1").arg(address >> 16, 0, 16).arg(address & 0xffff, 0, 16));
                const LoginThrottle::Ticket ticket = throttle.admit(QStringLiteral("L"), from);
                if (ticket.admitted) {
                    throttle.failed(ticket, QStringLiteral("L"));
                    ++perMinute[int(clock / 60000)];
                }
            }
        }
        QVERIFY2(perMinute.first() >= 29 && perMinute.first() <= 30, qPrintable(QString::number(perMinute.first())));
        for (int minute = 1; minute < perMinute.size(); ++minute)
            QVERIFY2(perMinute.at(minute) <= 21, qPrintable(QString::number(perMinute.at(minute))));
    }

    // The pairs that succeeded are kept in an owner-only file: after a
    // restart the till's address still passes a flood of other logins.
    void trustedPairsSurviveRestart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("loginpairs"));
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setStoreFile(path);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1")), 1);
        throttle.flush();
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther
                                             | QFile::WriteOther | QFile::ExeOther | QFile::ExeGroup),
                 QFile::Permissions());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The login is kept as its hash only.
        const QByteArray content = file.readAll();
        QVERIFY(content.contains(" 10.0.0.1 "));
        QVERIFY(!content.contains(" L "));

        throttle.reset();
        throttle.setStoreFile(path);
        QCOMPARE(run(QStringLiteral("1000 x{i} 10.0.0.1 100 w 20")), 20);
        QCOMPARE(run(QStringLiteral("1000 L 10.0.0.1 3 r 3")), 3);
        QCOMPARE(run(QStringLiteral("1000 M 10.0.0.1 1 r 0")), 0);
        throttle.setStoreFile(QString());
    }
};

QTEST_GUILESS_MAIN(TestLoginThrottle)
#include "tst_loginthrottle.moc"
