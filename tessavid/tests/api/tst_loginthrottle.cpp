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
    // wrong ('w') or the same wrong ('s') password, naming the terminal of
    // the step's seventh word (none without it; a right password's
    // terminal is one the profile lists); returns how many were admitted
    // (compared).
    int run(const QString &step)
    {
        const QStringList parts = step.split(QLatin1Char(' '));
        clock = parts.at(0).toLongLong();
        const int count = parts.at(3).toInt();
        const bool right = parts.at(4) == QLatin1String("r");
        const bool same = parts.at(4) == QLatin1String("s");
        const QString terminal = parts.value(6);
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
            const LoginThrottle::Ticket ticket = throttle.admit(login, QHostAddress(address), password, terminal);
            if (!ticket.admitted)
                continue;
            ++admitted;
            if (right)
                throttle.succeeded(ticket, true);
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
        // Steps "at login address count outcome admitted [terminal]", run in
        // order. Default limits: a login 10 + 20 a minute over all
        // addresses, an address 20 + 20 a minute, the last 3 of both kept
        // for a known terminal of the login; a pair 5 + 6 a minute.
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a login over many addresses: its budget, whatever the address")
            << QStringList{"0 L 10.0.{i}.1 200 w 7", "60000 L 10.1.{i}.1 200 w 7", "63000 L 10.2.{i}.1 5 w 1"};
        QTest::newRow("no burst past the budget when it refills")
            << QStringList{"0 L 10.0.0.{i} 10 w 7", "3000 L 10.0.1.{i} 50 w 1", "3100 L 10.0.2.{i} 50 w 0"};
        QTest::newRow("IPv6 addresses share the budget of their /64")
            << QStringList{"0 u{i} 2001:db8:0:1::{i} 100 w 17", "0 v{i} 2001:db8:1:{i}::1 30 w 30"};
        QTest::newRow("an IPv4 address mapped into IPv6 is that address")
            << QStringList{"0 x{i} ::ffff:10.0.0.9 30 w 17", "0 y 10.0.0.9 1 w 0"};
        QTest::newRow("a known terminal at a new address passes guesses that do not name it")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1", "1000 L 10.0.{i}.2 100 w 7", "1000 L 10.0.{i}.2 100 w 0 T2",
                           "1000 L 10.9.9.9 3 r 3 T1", "1000 L 10.8.8.8 1 r 0", "1000 L 10.8.8.7 1 r 0 T2"};
        QTest::newRow("guesses that name the known terminal spend its share too")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1", "0 L 10.0.{i}.2 100 w 7", "0 L 10.1.{i}.2 100 w 3 T1",
                           "0 L 10.9.9.9 1 r 0 T1", "60000 L 10.1.{i}.2 100 w 10 T1", "60000 L 10.9.9.9 1 r 0 T1"};
        QTest::newRow("a known terminal at an address others flood")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1", "0 x{i} 10.0.0.5 100 w 17", "0 L 10.0.0.5 1 r 1 T1",
                           "0 M 10.0.0.5 1 r 0", "0 L 10.0.0.5 3 r 3"};
        QTest::newRow("a pair: five failures, then one every ten seconds")
            << QStringList{"0 L 10.0.0.1 20 w 5", "9000 L 10.0.0.1 5 w 0", "10000 L 10.0.0.1 5 w 1"};
        QTest::newRow("a success pays back its comparison")
            << QStringList{"0 L 10.0.0.1 4 w 4", "0 L 10.0.0.1 100 r 100"};
        QTest::newRow("guesses elsewhere never refuse a till that logged in")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.{i}.2 100 w 7", "0 L 10.0.0.1 5 r 5",
                           "0 L 10.0.0.3 1 r 0"};
        QTest::newRow("33 and more addresses of one login keep its till's")
            << QStringList{"0 L 10.0.0.1 1 r 1", "1000 L 10.1.{i}.1 40 r 40", "2000 L 10.2.{i}.1 100 w 7",
                           "2000 L 10.0.0.1 5 r 5", "2000 L 10.1.39.1 1 r 1"};
        QTest::newRow("other logins from the till's address never refuse it")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 x{i} 10.0.0.1 100 w 17", "0 L 10.0.0.1 5 r 5",
                           "0 M 10.0.0.1 1 r 0"};
        QTest::newRow("guesses at the till's login from its address: refused for ten seconds at most")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 20 w 5", "0 L 10.0.0.1 1 r 0",
                           "10000 L 10.0.0.1 1 r 1", "10000 L 10.0.0.1 3 r 3"};
        QTest::newRow("a password that failed lately is compared again without paying")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 50 s 50", "0 L 10.0.0.1 5 r 5", "0 L 10.0.0.1 4 w 4",
                           "0 L 10.0.0.1 1 w 0", "0 L 10.0.0.1 3 s 3", "400000 L 10.0.0.1 5 w 5", "400000 L 10.0.0.1 1 s 0"};
        QTest::newRow("a till that logged in pays only its pair")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 5 w 5", "0 L 10.0.{i}.2 50 w 7"};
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
    // stay within the budget in every minute, also when half of them name
    // the login's known terminal.
    void longRunWithinBudget()
    {
        LoginThrottle &throttle = LoginThrottle::instance();
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1")), 1);
        int address = 0;
        QVector<int> perMinute(10, 0);
        for (clock = 0; clock < 600000; clock += 100) {
            for (int i = 0; i < 5; ++i, ++address) {
                const QHostAddress from(QStringLiteral("2001:db8:%1:%2::1").arg(address >> 16, 0, 16).arg(address & 0xffff, 0, 16));
                const LoginThrottle::Ticket ticket =
                    throttle.admit(QStringLiteral("L"), from, QString(), i % 2 ? QStringLiteral("T1") : QString());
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
    // restart the till's address still passes a flood of other logins. A
    // file put back damaged: a line cut short, or with a time that is no
    // time of a success (none, or before 1970), trusts nothing; the whole
    // lines before it still do.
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
        file.close();
        const int at = content.indexOf(" 10.0.0.1 ");
        const int from = content.lastIndexOf('\n', at) + 1;
        QByteArray damaged = content;
        for (const char *line : {" 10.0.0.2 -9223372036854775807\n", " 10.0.0.3 -1\n", " 10.0.0.4 \n", " 10.0.0.5\n",
                                 " 10.0.0.6 17"})
            damaged += content.mid(from, at - from) + line;
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(damaged), qint64(damaged.size()));
        file.close();

        throttle.reset();
        throttle.setStoreFile(path);
        for (int i = 2; i <= 6; ++i)
            QVERIFY2(!throttle.trustsPair(QStringLiteral("L"), QHostAddress(QStringLiteral("10.0.0.%1").arg(i))),
                     qPrintable(QString::number(i)));
        QCOMPARE(run(QStringLiteral("1000 x{i} 10.0.0.1 100 w 17")), 17);
        QCOMPARE(run(QStringLiteral("1000 L 10.0.0.1 3 r 3")), 3);
        QCOMPARE(run(QStringLiteral("1000 M 10.0.0.1 1 r 0")), 0);
        throttle.setStoreFile(QString());
    }

    // A login's trusted pairs at its bound: one signing in from ever new
    // addresses pushes out only its own pairs of earlier days, never one
    // used in the last day; past the trust time a pair is gone.
    void trustKeepsRecentPairs()
    {
        LoginThrottle::Limits limits;
        limits.trustedPerLogin = 4;
        limits.maxTrusted = 6;
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setLimits(limits);
        const auto trusts = [&](const char *login, const char *address) {
            return throttle.trustsPair(QLatin1String(login), QHostAddress(QLatin1String(address)));
        };
        const qint64 hour = 3600 * 1000;
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1")), 1);
        QCOMPARE(run(QStringLiteral("1000 L 10.1.0.{i} 10 r 10")), 10);
        QVERIFY(trusts("L", "10.0.0.1"));
        QVERIFY(trusts("L", "10.1.0.2"));
        QVERIFY(!trusts("L", "10.1.0.3"));
        // Other logins fill the rest of all; then nothing recent goes.
        QCOMPARE(run(QStringLiteral("2000 M 10.2.0.{i} 3 r 3")), 3);
        QVERIFY(trusts("M", "10.2.0.1"));
        QVERIFY(!trusts("M", "10.2.0.2"));
        // A day later the till signs in again; the others' pairs are old.
        clock = 25 * hour;
        QCOMPARE(run(QStringLiteral("%1 L 10.0.0.1 1 r 1").arg(clock)), 1);
        QCOMPARE(run(QStringLiteral("%1 L 10.3.0.{i} 5 r 5").arg(clock)), 5);
        QVERIFY(trusts("L", "10.0.0.1"));
        QVERIFY(trusts("L", "10.3.0.2"));
        QVERIFY(!trusts("L", "10.1.0.0"));
        QVERIFY(!trusts("L", "10.3.0.3"));
        clock = 32 * 24 * hour;
        QVERIFY(!trusts("L", "10.0.0.1"));
        QCOMPARE(run(QStringLiteral("%1 N 10.4.0.{i} 4 r 4").arg(clock)), 4);
        QVERIFY(trusts("N", "10.4.0.3"));
    }

    // A login refused unchecked where it never failed is named in the log,
    // with whether the attempt named a known terminal.
    void keptOutNamed()
    {
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines << text;
        });
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1")), 1);
        QCOMPARE(run(QStringLiteral("0 L 10.0.{i}.2 12 w 7")), 7);
        // Guesses again at the same addresses change their passwords.
        QCOMPARE(run(QStringLiteral("0 L 10.0.{i}.2 12 w 0")), 0);
        QCOMPARE(run(QStringLiteral("0 L 10.5.5.5 2 r 0")), 0);
        qInstallMessageHandler(previous);
        const QStringList named = lines.filter(QStringLiteral("LOGIN REFUSED UNCHECKED: login L at 10.5.5.5"));
        QCOMPARE(named.size(), 1);
        QVERIFY2(named.first().contains(QStringLiteral("naming no terminal")), qPrintable(named.first()));
        QVERIFY2(named.first().contains(QStringLiteral("the login's budget is spent by 7 wrong password(s) checked")),
                 qPrintable(named.first()));
        // Guesses (other passwords each time) are counted, not named.
        QCOMPARE(lines.filter(QStringLiteral("LOGIN REFUSED UNCHECKED")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLoginThrottle)
#include "tst_loginthrottle.moc"
