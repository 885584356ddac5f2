// The login throttle's budgets, on a clock of the test's own: who is
// compared, who is refused unchecked, the tills' device tokens, and what a
// restart keeps.

#include "api/loginthrottle.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QtTest>

class TestLoginThrottle : public QObject
{
    Q_OBJECT

private:
    qint64 clock = 0;
    int steps = 0;
    // Device tokens the steps were given, by the name the steps use.
    QHash<QString, QByteArray> tokens;

    // One step: at `at` ms, `count` attempts of `login` (a "{i}" in it or
    // in `address` becomes the attempt's index) with the right ('r'), a new
    // wrong ('w'), the same wrong ('s') password, or a right one after a
    // change of the password ('n'), naming the terminal of
    // the step's seventh word (none without it or as "-"; a right
    // password's terminal is one the profile lists unless its name begins
    // with "U") and bringing the device
    // token named by the eighth (none without it; a token given to a
    // success replaces it under that name); returns how many were admitted
    // (compared).
    int run(const QString &step)
    {
        const QStringList parts = step.split(QLatin1Char(' '));
        clock = parts.at(0).toLongLong();
        const int count = parts.at(3).toInt();
        const bool changed = parts.at(4) == QLatin1String("n");
        const bool right = changed || parts.at(4) == QLatin1String("r");
        const bool same = parts.at(4) == QLatin1String("s");
        const QString terminal = parts.value(6) == QLatin1String("-") ? QString() : parts.value(6);
        const QString tokenName = parts.value(7);
        ++steps;
        LoginThrottle &throttle = LoginThrottle::instance();
        int admitted = 0;
        for (int i = 0; i < count; ++i) {
            QString login = parts.at(1);
            QString address = parts.at(2);
            login.replace(QLatin1String("{i}"), QString::number(i));
            address.replace(QLatin1String("{i}"), QString::number(i, address.contains(QLatin1Char(':')) ? 16 : 10));
            const QString password = changed ? QStringLiteral("changed")
                                     : right ? QStringLiteral("right")
                                     : same  ? QStringLiteral("old")
                                            : QStringLiteral("guess-%1-%2").arg(steps).arg(i);
            const LoginThrottle::Ticket ticket =
                throttle.admit(login, QHostAddress(address), password, terminal, tokens.value(tokenName));
            if (!ticket.admitted)
                continue;
            ++admitted;
            if (right) {
                const QByteArray given = throttle.succeeded(ticket, !terminal.startsWith(QLatin1Char('U')));
                if (!given.isEmpty() && !tokenName.isEmpty())
                    tokens[tokenName] = given;
            } else {
                throttle.failed(ticket, login);
            }
        }
        return admitted;
    }

private slots:
    void init()
    {
        clock = 0;
        tokens.clear();
        LoginThrottle::instance().setTestClock(&clock);
        LoginThrottle::instance().setLimits(LoginThrottle::Limits());
        LoginThrottle::instance().reset();
    }

    void cleanup()
    {
        LoginThrottle::instance().setStoreFile(QString());
        LoginThrottle::instance().setTestClock(nullptr);
        LoginThrottle::instance().reset();
    }

    void budgets_data()
    {
        // Steps "at login address count outcome admitted [terminal [token]]",
        // run in order. Default limits: a login 10 + 20 a minute over all
        // addresses, an address 20 + 20 a minute, a pair and a device token
        // 5 + 6 a minute.
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("a login over many addresses: its budget, whatever the address")
            << QStringList{"0 L 10.0.{i}.1 200 w 10", "60000 L 10.1.{i}.1 200 w 10", "63000 L 10.2.{i}.1 5 w 1"};
        QTest::newRow("no burst past the budget when it refills")
            << QStringList{"0 L 10.0.0.{i} 10 w 10", "3000 L 10.0.1.{i} 50 w 1", "3100 L 10.0.2.{i} 50 w 0"};
        QTest::newRow("IPv6 addresses share the budget of their /64")
            << QStringList{"0 u{i} 2001:db8:0:1::{i} 100 w 20", "0 v{i} 2001:db8:1:{i}::1 30 w 30"};
        QTest::newRow("an IPv4 address mapped into IPv6 is that address")
            << QStringList{"0 x{i} ::ffff:10.0.0.9 30 w 20", "0 y 10.0.0.9 1 w 0"};
        // The terminal id travels in clear with every request: naming it
        // takes nothing that guesses naming it could spend.
        QTest::newRow("a till's token at a new address passes guesses that name its terminal")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1 A", "1000 L 10.0.{i}.2 100 w 10 T1", "1000 L 10.0.{i}.3 100 w 0 T1",
                           "1000 L 10.9.9.9 5 r 5 T1 A", "1000 L 10.8.8.8 1 r 0 T1", "1000 L 10.8.8.7 1 r 0 T2 A"};
        QTest::newRow("guesses naming the terminal from 50 /64s: the till's token at a new /64 passes")
            << QStringList{"0 L 2001:db8:ff::1 1 r 1 T1 A", "0 L 2001:db8:{i}::1 50 w 10 T1",
                           "0 L 2001:db8:aa::1 20 r 20 T1 A", "0 L 2001:db8:ab::1 1 r 0 T1"};
        // Someone who saw the till's token guesses with it: its budget,
        // then, as without it, the login's. The till at its own address
        // still gets in with it; at an address it never logged in from it
        // waits for the token's refill, as any attempt there.
        QTest::newRow("a stolen token: its budget, then the login's; the till at its address gets in")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1 A", "0 L 10.0.{i}.2 20 w 15 T1 A", "0 L 10.0.0.1 5 r 5 T1 A",
                           "0 L 10.0.0.1 1 r 1 T1", "0 L 10.3.3.3 1 r 0 T1 A", "0 L 10.5.0.1 1 r 0 T1 B",
                           "10000 L 10.3.3.3 1 r 1 T1 A", "10000 L 10.0.{i}.2 20 w 4 T1 A",
                           "10000 L 10.0.0.1 3 r 3 T1 A"};
        QTest::newRow("a till's token at an address others flood")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1 A", "0 x{i} 10.0.0.5 100 w 20", "0 L 10.0.0.5 1 r 1 T1 A",
                           "0 M 10.0.0.5 1 r 0", "0 L 10.0.0.5 3 r 3"};
        QTest::newRow("a pair: five failures, then one every ten seconds")
            << QStringList{"0 L 10.0.0.1 20 w 5", "9000 L 10.0.0.1 5 w 0", "10000 L 10.0.0.1 5 w 1"};
        QTest::newRow("a success pays back its comparison")
            << QStringList{"0 L 10.0.0.1 4 w 4", "0 L 10.0.0.1 100 r 100"};
        QTest::newRow("guesses elsewhere never refuse a till that logged in")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.{i}.2 100 w 10", "0 L 10.0.0.1 5 r 5",
                           "0 L 10.0.0.3 1 r 0"};
        QTest::newRow("33 and more addresses of one login keep its till's")
            << QStringList{"0 L 10.0.0.1 1 r 1", "1000 L 10.1.{i}.1 40 r 40", "2000 L 10.2.{i}.1 100 w 10",
                           "2000 L 10.0.0.1 5 r 5", "2000 L 10.1.39.1 1 r 1"};
        QTest::newRow("other logins from the till's address never refuse it")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 x{i} 10.0.0.1 100 w 20", "0 L 10.0.0.1 5 r 5",
                           "0 M 10.0.0.1 1 r 0"};
        QTest::newRow("guesses at the till's login from its address: refused for ten seconds at most")
            << QStringList{"0 L 10.0.0.1 1 r 1", "0 L 10.0.0.1 20 w 5", "0 L 10.0.0.1 1 r 0",
                           "10000 L 10.0.0.1 1 r 1", "10000 L 10.0.0.1 3 r 3"};
        // Nothing is compared unpaid but a password that failed there
        // lately: once guesses have spent a trusted pair's budget, and a
        // stolen token's with the budgets it then pays from, the right
        // password is refused unchecked as a wrong one is, until they refill.
        QTest::newRow("spent budgets: the right password refused as a wrong one, at a pair and with a stolen token")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1 A", "0 L 10.0.0.1 20 w 5", "0 L 10.0.0.1 1 r 0",
                           "0 L 10.0.0.1 1 w 0", "0 L 10.7.0.1 20 w 10 T1 A", "0 L 10.7.0.1 1 r 0 T1 A",
                           "0 L 10.7.0.1 1 w 0 T1 A", "9000 L 10.0.0.1 1 r 0", "9000 L 10.7.0.1 1 r 0 T1 A",
                           "10000 L 10.0.0.1 1 r 1", "10000 L 10.7.0.1 1 r 1 T1 A"};
        QTest::newRow("... unless the till brings its token")
            << QStringList{"0 L 10.0.0.1 1 r 1 T1 A", "0 L 10.0.0.1 20 w 5", "0 L 10.0.0.1 5 r 5 T1 A"};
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
    // stay within the budget in every minute, also when half of them name
    // the terminal the login succeeded with.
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

    // One login from 42 addresses for two minutes, each trying a new wrong
    // password every 100 ms: 10 addresses where it has succeeded (trusted
    // pairs), 8 more each with a device token of it (taken from its tills),
    // 24 where it has not. Compared failures stay within the figure the
    // README states: 30 (then 20 a minute) over the addresses where it has
    // not succeeded and the tokens once spent, plus 11 (then 6 a minute)
    // for each trusted pair and each token the guesser holds. A till at a
    // trusted address no guess comes from, and one with its own token from
    // an address never seen, are compared every time throughout.
    void loginAcrossAddressesAndTokens()
    {
        LoginThrottle &throttle = LoginThrottle::instance();
        const LoginThrottle::Limits limits;
        const QString login = QStringLiteral("L");
        QVector<QByteArray> tokens;
        for (int i = 0; i < 10; ++i)
            QCOMPARE(run(QStringLiteral("0 L 10.1.0.%1 1 r 1").arg(i)), 1);
        QCOMPARE(run(QStringLiteral("0 L 10.1.0.99 1 r 1")), 1);
        for (int i = 0; i < 9; ++i) {
            const LoginThrottle::Ticket ticket = throttle.admit(login, QHostAddress(QStringLiteral("10.2.0.%1").arg(i)),
                                                                QStringLiteral("right"), QStringLiteral("T%1").arg(i));
            QVERIFY(ticket.admitted);
            tokens << throttle.succeeded(ticket, true);
            QVERIFY(!tokens.last().isEmpty());
        }
        // Compared failures by minute: at each trusted pair, with each
        // token (from its own budget), and the rest (the login's budget).
        QVector<QVector<int>> atPair(2, QVector<int>(10, 0));
        QVector<QVector<int>> withToken(2, QVector<int>(8, 0));
        QVector<int> rest(2, 0);
        int tillsIn = 0;
        int guess = 0;
        for (clock = 1000; clock <= 121000; clock += 100) {
            // The first minute from the first guess to 60 s later, its end
            // included; the second the next 60 s, its end included.
            const int minute = clock <= 61000 ? 0 : 1;
            for (int source = 0; source < 42; ++source) {
                const QString address = source < 10   ? QStringLiteral("10.1.0.%1").arg(source)
                                        : source < 18 ? QStringLiteral("10.3.0.%1").arg(source)
                                                      : QStringLiteral("10.4.0.%1").arg(source);
                const bool token = source >= 10 && source < 18;
                const LoginThrottle::Ticket ticket =
                    throttle.admit(login, QHostAddress(address), QStringLiteral("guess-%1").arg(++guess),
                                   token ? QStringLiteral("T%1").arg(source - 10) : QString(),
                                   token ? tokens.at(source - 10) : QByteArray());
                if (!ticket.admitted)
                    continue;
                QVERIFY(!ticket.repeated);
                throttle.failed(ticket, login);
                if (ticket.trusted)
                    ++atPair[minute][source];
                else if (ticket.deviceBudget)
                    ++withToken[minute][source - 10];
                else
                    ++rest[minute];
            }
            if (clock % 10000 == 0) {
                const LoginThrottle::Ticket pair = throttle.admit(login, QHostAddress(QStringLiteral("10.1.0.99")),
                                                                  QStringLiteral("right"));
                const LoginThrottle::Ticket device =
                    throttle.admit(login, QHostAddress(QStringLiteral("10.9.%1.1").arg(clock / 10000)),
                                   QStringLiteral("right"), QStringLiteral("T8"), tokens.at(8));
                for (const LoginThrottle::Ticket &till : {pair, device}) {
                    if (till.admitted) {
                        ++tillsIn;
                        throttle.succeeded(till, true);
                    }
                }
            }
        }
        const int ownFirst = limits.pairBurst + limits.pairPerMinute;
        const int loginFirst = limits.loginBurst + limits.loginPerMinute;
        int total[2] = {rest.at(0), rest.at(1)};
        for (int minute = 0; minute < 2; ++minute) {
            const int own = minute == 0 ? ownFirst : limits.pairPerMinute;
            for (const QVector<int> *counts : {&atPair.at(minute), &withToken.at(minute)}) {
                for (const int count : *counts) {
                    QVERIFY2(count <= own, qPrintable(QString::number(count)));
                    total[minute] += count;
                }
            }
            QVERIFY2(rest.at(minute) <= (minute == 0 ? loginFirst : limits.loginPerMinute),
                     qPrintable(QString::number(rest.at(minute))));
        }
        // The stated figure, every budget spent: 30 + 11 x (10 + 8) = 228
        // in the first minute, 20 + 6 x 18 = 128 in the next.
        QCOMPARE(total[0], loginFirst + 18 * ownFirst);
        QCOMPARE(total[1], limits.loginPerMinute + 18 * limits.pairPerMinute);
        QCOMPARE(tillsIn, 2 * 12);
    }

    // Since when a login is trusted at an address (the access log's
    // established tills): from its first success there, unbroken while it
    // stays trusted; a pair read from the file at a start, since before it.
    void trustedSince()
    {
        QTemporaryDir dir;
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setStoreFile(dir.filePath(QStringLiteral("loginpairs")));
        const QString login = QStringLiteral("L");
        const QHostAddress till(QStringLiteral("10.0.0.1"));
        const qint64 hour = 3600 * 1000;
        QVERIFY(!throttle.trustedSince(login, till, QDateTime::currentMSecsSinceEpoch() + hour));
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1")), 1);
        const qint64 wall = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(throttle.trustedSince(login, till, wall + 1000));
        QVERIFY(!throttle.trustedSince(login, till, wall - hour));
        // Two hours of successes later it is still trusted since the first.
        QCOMPARE(run(QStringLiteral("7200000 L 10.0.0.1 1 r 1")), 1);
        QVERIFY(throttle.trustedSince(login, till, wall - hour));
        QVERIFY(!throttle.trustedSince(login, QHostAddress(QStringLiteral("10.0.0.2")), wall + 3 * hour));
        throttle.flush();
        throttle.reset();
        throttle.setStoreFile(dir.filePath(QStringLiteral("loginpairs")));
        QVERIFY(throttle.trustedSince(login, till, wall - 24 * hour));
    }

    // The pairs that succeeded are kept in an owner-only file: after a
    // restart the till's address still passes a flood of other logins. A
    // file put back damaged: a line cut short, or with a time that is no
    // time of a success (none, or before 1970), or a terminal that is no
    // terminal's key, trusts nothing; the whole lines before it still do.
    // The terminal a pair belongs to is kept with it.
    void trustedPairsSurviveRestart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("loginpairs"));
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setStoreFile(path);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1")), 1);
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
        QVERIFY(!content.contains(" T1"));
        QVERIFY2(QRegularExpression(QStringLiteral(" 10\\.0\\.0\\.1 [0-9]+ #[0-9a-f]{32}\n"))
                     .match(QString::fromLatin1(content))
                     .hasMatch(),
                 content.constData());
        file.close();
        const int at = content.indexOf(" 10.0.0.1 ");
        const int from = content.lastIndexOf('\n', at) + 1;
        QByteArray damaged = content;
        const QByteArray now = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        for (const QByteArray &line : {QByteArray(" 10.0.0.2 -9223372036854775807\n"), QByteArray(" 10.0.0.3 -1\n"),
                                       QByteArray(" 10.0.0.4 \n"), QByteArray(" 10.0.0.5\n"),
                                       " 10.0.0.7 " + now + " T1\n", " 10.0.0.8 " + now + " #0\n",
                                       QByteArray(" 10.0.0.6 17")})
            damaged += content.mid(from, at - from) + line;
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(damaged), qint64(damaged.size()));
        file.close();

        throttle.reset();
        throttle.setStoreFile(path);
        for (int i = 2; i <= 8; ++i)
            QVERIFY2(!throttle.trustsPair(QStringLiteral("L"), QHostAddress(QStringLiteral("10.0.0.%1").arg(i))),
                     qPrintable(QString::number(i)));
        QCOMPARE(run(QStringLiteral("1000 x{i} 10.0.0.1 100 w 20")), 20);
        QCOMPARE(run(QStringLiteral("1000 L 10.0.0.1 3 r 3")), 3);
        QCOMPARE(run(QStringLiteral("1000 M 10.0.0.1 1 r 0")), 0);
        // Still T1's: a burst naming no terminal recycles its own pairs.
        LoginThrottle::Limits limits;
        limits.trustedPerLogin = 3;
        throttle.setLimits(limits);
        QCOMPARE(run(QStringLiteral("2000 L 10.9.0.{i} 5 r 5")), 5);
        QVERIFY(throttle.trustsPair(QStringLiteral("L"), QHostAddress(QStringLiteral("10.0.0.1"))));
        throttle.setStoreFile(QString());
    }

    // Trusted pairs at a bound: the least lately used pair of the terminal
    // (of a login) that holds the most goes, so a burst of one login's
    // successes from ever new addresses, naming no listed terminal or one
    // of its own, recycles its own pairs and never a till's of another
    // terminal; a new pair is always kept; past the trust time a pair is
    // gone.
    void trustedPairsByTerminal()
    {
        LoginThrottle::Limits limits;
        limits.trustedPerLogin = 4;
        limits.maxTrusted = 6;
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setLimits(limits);
        const auto trusts = [&](const char *login, const char *address) {
            return throttle.trustsPair(QLatin1String(login), QHostAddress(QLatin1String(address)));
        };
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1")), 1);
        // A burst naming an unlisted terminal, then one naming a listed
        // terminal of its own: the till at T1 keeps its address.
        QCOMPARE(run(QStringLiteral("1000 L 10.1.0.{i} 10 r 10 U1")), 10);
        QVERIFY(trusts("L", "10.0.0.1"));
        QVERIFY(trusts("L", "10.1.0.9"));
        QVERIFY(!trusts("L", "10.1.0.6"));
        QCOMPARE(run(QStringLiteral("1500 L 10.5.0.{i} 10 r 10 T2")), 10);
        QVERIFY(trusts("L", "10.0.0.1"));
        QVERIFY(trusts("L", "10.5.0.9"));
        QVERIFY(!trusts("L", "10.5.0.7"));
        // A new till of the login is kept, the burst's terminal makes room.
        QCOMPARE(run(QStringLiteral("1700 L 10.6.0.1 1 r 1 T3")), 1);
        QVERIFY(trusts("L", "10.6.0.1"));
        QVERIFY(trusts("L", "10.0.0.1"));
        QVERIFY(!trusts("L", "10.5.0.8"));
        // At the bound of all, the terminal of any login that holds the
        // most makes room: here M's own, never L's tills.
        QCOMPARE(run(QStringLiteral("2000 M 10.2.0.{i} 3 r 3")), 3);
        QVERIFY(!trusts("M", "10.2.0.0"));
        QVERIFY(trusts("M", "10.2.0.2"));
        QVERIFY(trusts("L", "10.0.0.1"));
        QVERIFY(trusts("L", "10.6.0.1"));
        const qint64 hour = 3600 * 1000;
        clock = 32 * 24 * hour;
        QVERIFY(!trusts("L", "10.0.0.1"));
        QCOMPARE(run(QStringLiteral("%1 N 10.4.0.{i} 4 r 4").arg(clock)), 4);
        QVERIFY(trusts("N", "10.4.0.3"));
    }

    // A device token stays valid for 30 days after its last use, whatever
    // its age; then it counts for nothing and a success gives a new one.
    // It is valid only for its login and the terminal it was given for,
    // and never stands for the password.
    void tokenLifetime()
    {
        LoginThrottle &throttle = LoginThrottle::instance();
        const qint64 day = qint64(24) * 3600 * 1000;
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1 A")), 1);
        const QByteArray first = tokens.value(QStringLiteral("A"));
        QCOMPARE(first.size(), 43);
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T1"), first));
        QVERIFY(!throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T2"), first));
        QVERIFY(!throttle.knowsToken(QStringLiteral("M"), QStringLiteral("T1"), first));
        // No terminal named, or one the profile does not list: no token.
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.2 1 r 1 - B")), 1);
        QVERIFY(!tokens.contains(QStringLiteral("B")));
        LoginThrottle::Ticket unlisted = throttle.admit(QStringLiteral("L"), QHostAddress(QStringLiteral("10.0.0.3")),
                                                        QStringLiteral("right"), QStringLiteral("T9"));
        QVERIFY(unlisted.admitted);
        QVERIFY(throttle.succeeded(unlisted, false).isEmpty());
        // Used on day 29, so still valid on day 58; the guesses then spend
        // the login's budget, not the token's.
        clock = 29 * day;
        QCOMPARE(run(QStringLiteral("%1 L 10.1.0.1 1 r 1 T1 A").arg(clock)), 1);
        QCOMPARE(tokens.value(QStringLiteral("A")), first);
        clock = 58 * day;
        QCOMPARE(run(QStringLiteral("%1 L 10.2.{i}.1 50 w 10 T1").arg(clock)), 10);
        QCOMPARE(run(QStringLiteral("%1 L 10.3.0.1 3 r 3 T1 A").arg(clock)), 3);
        // Unused for 30 days and a moment: gone; the attempt pays as one
        // without a token (refused: the guesses spent the login's budget).
        clock = 88 * day + 1;
        QVERIFY(!throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T1"), first));
        QCOMPARE(run(QStringLiteral("%1 L 10.2.{i}.1 50 w 10 T1").arg(clock)), 10);
        QCOMPARE(run(QStringLiteral("%1 L 10.4.0.1 1 r 0 T1 A").arg(clock)), 0);
        clock += 60000;
        QCOMPARE(run(QStringLiteral("%1 L 10.4.0.1 1 r 1 T1 A").arg(clock)), 1);
        QVERIFY(tokens.value(QStringLiteral("A")) != first);
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T1"), tokens.value(QStringLiteral("A"))));
    }

    // A login's tokens at a bound: a burst of its own successes (an insider
    // with the shared password, throwing the tokens away) pushes out only
    // the tokens of the terminal it names that were never brought back;
    // a till that brings its token back keeps it, and a till of the login
    // that comes later still gets one and passes the guessing with it.
    // Past the bound of all, tokens unused for a day go first.
    void tokenBounds()
    {
        LoginThrottle &throttle = LoginThrottle::instance();
        const qint64 hour = 3600 * 1000;
        // The till at T1, whose token comes back with its next request.
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1 A")), 1);
        QCOMPARE(run(QStringLiteral("1000 L 10.0.0.1 1 r 1 T1 A")), 1);
        // The insider: 1,150 logins from as many addresses naming T1, and
        // 1,150 naming terminals of their own.
        QCOMPARE(run(QStringLiteral("2000 L 2001:db8:1:{i}::1 1150 r 1150 T1")), 1150);
        QCOMPARE(run(QStringLiteral("2000 L 2001:db8:2:{i}::1 1150 r 1150 X{i}")), 1150);
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T1"), tokens.value(QStringLiteral("A"))));
        // A new till of the login, at a new address: served, given a token,
        // and its address trusted.
        QCOMPARE(run(QStringLiteral("3000 L 10.200.0.1 1 r 1 T2 B")), 1);
        QVERIFY(throttle.trustsPair(QStringLiteral("L"), QHostAddress(QStringLiteral("10.200.0.1"))));
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T2"), tokens.value(QStringLiteral("B"))));
        // Guesses naming the tills' terminals from 30 addresses; both tills
        // at new addresses with their tokens pass, 20 of 20.
        QCOMPARE(run(QStringLiteral("4000 L 10.201.{i}.1 30 w 10 T1")), 10);
        QCOMPARE(run(QStringLiteral("4000 L 10.202.{i}.1 30 w 0 T2")), 0);
        QCOMPARE(run(QStringLiteral("4000 L 10.203.{i}.1 20 r 20 T1 A")), 20);
        QCOMPARE(run(QStringLiteral("4000 L 10.204.{i}.1 20 r 20 T2 B")), 20);
        // A minute later, a second token at T2 (a reinstalled till) is kept
        // beside B; at the terminal's bound of 4 the others, never brought
        // back, go first.
        QCOMPARE(run(QStringLiteral("65000 L 10.205.0.1 1 r 1 T2 C")), 1);
        QCOMPARE(run(QStringLiteral("65000 L 10.205.0.1 1 r 1 T2 C")), 1);
        QCOMPARE(run(QStringLiteral("65000 L 10.206.{i}.1 10 r 10 T2")), 10);
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T2"), tokens.value(QStringLiteral("B"))));
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T2"), tokens.value(QStringLiteral("C"))));

        // Small bounds: a login's 4 over its terminals, 6 of all.
        throttle.reset();
        tokens.clear();
        LoginThrottle::Limits limits;
        limits.tokensPerLogin = 4;
        limits.maxTokens = 6;
        throttle.setLimits(limits);
        const auto knows = [&](const char *login, const char *terminal, const char *token) {
            return throttle.knowsToken(QLatin1String(login), QLatin1String(terminal),
                                       tokens.value(QLatin1String(token)));
        };
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 2 r 2 T1 A")), 2);
        // L's burst over ever new terminals keeps A, brought back.
        QCOMPARE(run(QStringLiteral("1000 L 10.1.0.{i} 20 r 20 X{i}")), 20);
        QCOMPARE(run(QStringLiteral("2000 M 10.0.0.2 2 r 2 T1 M1")), 2);
        QCOMPARE(run(QStringLiteral("2000 M 10.0.0.3 2 r 2 T2 M2")), 2);
        QVERIFY(knows("L", "T1", "A"));
        QVERIFY(knows("M", "T1", "M1"));
        QVERIFY(knows("M", "T2", "M2"));
        // A day later, at the bound of all, the tokens unused for a day go,
        // least lately used first: those L's burst left, not M's.
        clock = 25 * hour;
        QCOMPARE(run(QStringLiteral("%1 L 10.0.0.1 1 r 1 T1 A").arg(clock)), 1);
        QCOMPARE(run(QStringLiteral("%1 N 10.2.0.1 2 r 2 T1 N1").arg(clock)), 2);
        QCOMPARE(run(QStringLiteral("%1 N 10.2.0.2 2 r 2 T2 N2").arg(clock)), 2);
        QVERIFY(knows("M", "T1", "M1"));
        QVERIFY(knows("M", "T2", "M2"));
        QVERIFY(knows("L", "T1", "A"));
        QVERIFY(knows("N", "T1", "N1"));
        QVERIFY(knows("N", "T2", "N2"));
    }

    // Sign-ins of the till's login naming its terminal, each with a cookie
    // jar of its own that brings its token back: three are kept beside the
    // till's (the terminal's bound of 4), the others given none, and the
    // till at a new address passes guessing with its token. A day later
    // the sign-ins' tokens, unused since, make room, least lately used
    // first; the till's, used meanwhile, stays.
    void tokensKeptFromSignIns()
    {
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines << text;
        });
        LoginThrottle &throttle = LoginThrottle::instance();
        const auto knows = [&](const QString &token) {
            return throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T1"), tokens.value(token));
        };
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 2 r 2 T1 A")), 2);
        for (int k = 1; k <= 6; ++k)
            QCOMPARE(run(QStringLiteral("%1 L 10.1.0.%2 2 r 2 T1 I%2").arg(1000 * k).arg(k)), 2);
        QVERIFY(knows(QStringLiteral("A")));
        for (int k = 1; k <= 3; ++k)
            QVERIFY(knows(QStringLiteral("I%1").arg(k)));
        for (int k = 4; k <= 6; ++k)
            QVERIFY(!tokens.contains(QStringLiteral("I%1").arg(k)));
        QVERIFY2(!lines.filter(QStringLiteral("LOGIN TOKENS: 1 success(es) given no device token")).isEmpty(),
                 qPrintable(lines.join('\n')));
        QCOMPARE(run(QStringLiteral("7000 L 10.2.{i}.1 30 w 10 T1")), 10);
        QCOMPARE(run(QStringLiteral("7000 L 10.9.9.9 5 r 5 T1 A")), 5);
        clock = qint64(24) * 3600 * 1000 + 10000;
        QCOMPARE(run(QStringLiteral("%1 L 10.0.0.1 1 r 1 T1 A").arg(clock)), 1);
        QCOMPARE(run(QStringLiteral("%1 L 10.1.0.9 2 r 2 T1 I9").arg(clock)), 2);
        qInstallMessageHandler(previous);
        QVERIFY(knows(QStringLiteral("A")));
        QVERIFY(knows(QStringLiteral("I9")));
        QVERIFY(!knows(QStringLiteral("I1")));
        QVERIFY(knows(QStringLiteral("I2")));
    }

    // A success with a token and a password other than the one the token
    // was given with (the password changed) ends all the login's tokens,
    // also after a restart; wrong passwords with a token end nothing. The
    // next success is given a new token.
    void passwordChangeEndsTokens()
    {
        QTemporaryDir dir;
        const QString pairs = dir.filePath(QStringLiteral("loginpairs"));
        const QString path = dir.filePath(QStringLiteral("logintokens"));
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setStoreFile(pairs, path);
        const auto knows = [&](const char *login, const char *terminal, const char *token) {
            return throttle.knowsToken(QLatin1String(login), QLatin1String(terminal), tokens.value(QLatin1String(token)));
        };
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 2 r 2 T1 A")), 2);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.2 2 r 2 T2 B")), 2);
        QCOMPARE(run(QStringLiteral("0 M 10.0.0.3 2 r 2 T1 C")), 2);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 2 w 2 T1 A")), 2);
        QVERIFY(knows("L", "T1", "A"));
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines << text;
        });
        QCOMPARE(run(QStringLiteral("1000 L 10.0.0.1 1 n 1 T1 A")), 1);
        qInstallMessageHandler(previous);
        QVERIFY(!knows("L", "T1", "A"));
        QVERIFY(!knows("L", "T2", "B"));
        QVERIFY(knows("M", "T1", "C"));
        QVERIFY2(!lines.filter(QStringLiteral("LOGIN TOKENS: login L signed in with a password other than the one "
                                              "its device token was given with (the password changed): its 2 "
                                              "device token(s) ended"))
                      .isEmpty(),
                 qPrintable(lines.join('\n')));
        const QByteArray before = tokens.value(QStringLiteral("A"));
        QCOMPARE(run(QStringLiteral("1000 L 10.0.0.1 2 n 2 T1 A")), 2);
        QVERIFY(tokens.value(QStringLiteral("A")) != before);
        QVERIFY(knows("L", "T1", "A"));
        // Kept with its password's stamp, which names neither the token nor
        // the password.
        throttle.flush();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        file.close();
        const int at = content.indexOf(QCryptographicHash::hash(tokens.value(QStringLiteral("A")),
                                                                QCryptographicHash::Sha256).toHex());
        QVERIFY(at > 0);
        const QList<QByteArray> parts = content.mid(at, content.indexOf('\n', at) - at).split(' ');
        QCOMPARE(parts.size(), 6);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(parts.at(5))).hasMatch(),
                 parts.at(5).constData());
        QVERIFY(!content.contains("changed"));
        // Restarted, the password changed back: A ends, as do the others.
        throttle.reset();
        throttle.setStoreFile(pairs, path);
        QVERIFY(knows("L", "T1", "A"));
        QVERIFY(knows("M", "T1", "C"));
        QCOMPARE(run(QStringLiteral("2000 L 10.0.0.1 1 r 1 T1 A")), 1);
        QVERIFY(!knows("L", "T1", "A"));
        QVERIFY(knows("M", "T1", "C"));
        throttle.setStoreFile(QString());
    }

    // Tokens brought back are kept as hashes in an owner-only file, within
    // 5 s of their return with no other success to write them, and survive
    // a restart (one never brought back is not written); damaged
    // lines and lines beyond a bound are left out.
    void tokensSurviveRestart()
    {
        QTemporaryDir dir;
        const QString pairs = dir.filePath(QStringLiteral("loginpairs"));
        const QString path = dir.filePath(QStringLiteral("logintokens"));
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.setStoreFile(pairs, path);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1 A")), 1);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1 A")), 1);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.2 2 r 2 T2 B")), 2);
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.3 1 r 1 T2 C")), 1);
        // Brought back just after a write: written once that write is 5 s
        // old, with no other success to write it.
        const auto written = [&](const char *name) {
            QFile kept(path);
            return kept.open(QIODevice::ReadOnly)
                   && kept.readAll().contains(QCryptographicHash::hash(tokens.value(QLatin1String(name)),
                                                                       QCryptographicHash::Sha256).toHex());
        };
        QVERIFY(!written("A"));
        clock = 4999;
        throttle.flushDue();
        QVERIFY(!written("A"));
        clock = 5000;
        throttle.flushDue();
        QVERIFY(written("A"));
        QVERIFY(written("B"));
        throttle.flush();
        QCOMPARE(QFile::permissions(path) & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFile::Permissions());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        file.close();
        const QByteArray a = tokens.value(QStringLiteral("A"));
        QVERIFY(!content.contains(a));
        QVERIFY(!content.contains(QCryptographicHash::hash(tokens.value(QStringLiteral("C")),
                                                           QCryptographicHash::Sha256).toHex()));
        QVERIFY(!content.contains(" L "));
        const int at = content.indexOf(QCryptographicHash::hash(a, QCryptographicHash::Sha256).toHex());
        QVERIFY(at > 0);
        const QByteArray line = content.mid(at, content.indexOf('\n', at) - at);
        QVERIFY2(line.split(' ').value(4) == "1", line.constData()); // brought back
        // Damaged copies of A's line with other hashes: a time that is no
        // time, a terminal that is no terminal key, cut short; then five
        // whole ones at B's terminal, one more than its bound.
        QByteArray damaged = content;
        const QList<QByteArray> parts = line.split(' ');
        const auto copy = [&](char digit, const QByteArray &terminal, const QByteArray &time, const QByteArray &end) {
            return QByteArray(64, digit) + ' ' + parts.at(1) + ' ' + terminal + ' ' + time + end;
        };
        damaged += copy('1', parts.at(2), "-1", " 0\n") + copy('2', "#xyz", parts.at(3), " 0\n")
                   + copy('3', parts.at(2), parts.at(3), "\n") + copy('4', parts.at(2), parts.at(3), " 2\n");
        const int bAt = content.indexOf(QCryptographicHash::hash(tokens.value(QStringLiteral("B")),
                                                                 QCryptographicHash::Sha256).toHex());
        const QList<QByteArray> bParts = content.mid(bAt, content.indexOf('\n', bAt) - bAt).split(' ');
        for (char digit : {'5', '6', '7', '8', '9'})
            damaged += QByteArray(64, digit) + ' ' + bParts.at(1) + ' ' + bParts.at(2) + ' ' + bParts.at(3) + " 0\n";
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(damaged), qint64(damaged.size()));
        file.close();

        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines << text;
        });
        throttle.reset();
        throttle.setStoreFile(pairs, path);
        qInstallMessageHandler(previous);
        // A, B and three of the five at B's terminal.
        QVERIFY2(!lines.filter(QStringLiteral("LOGIN TOKENS: 5 device token(s)")).isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T1"), a));
        QVERIFY(throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T2"), tokens.value(QStringLiteral("B"))));
        QVERIFY(!throttle.knowsToken(QStringLiteral("L"), QStringLiteral("T2"), tokens.value(QStringLiteral("C"))));
        // The restarted server: guesses naming T1 from 30 addresses; the
        // till with its token at a new address passes.
        QCOMPARE(run(QStringLiteral("1000 L 10.1.{i}.1 30 w 10 T1")), 10);
        QCOMPARE(run(QStringLiteral("1000 L 10.9.0.1 5 r 5 T1 A")), 5);
        throttle.setStoreFile(QString());
    }

    // A login refused unchecked where it never failed is named in the log,
    // with whether the attempt brought a device token.
    // A flood of guesses at ever new logins fills the budget tables; the
    // sweep of the second, with no attempt coming, lets each budget go once
    // it has refilled and no attempt has touched it for a window (a pair's
    // once its failed passwords are forgotten), and the flat tables' arrays
    // with them. The till's trusted pair stays, and so does a budget still
    // spent.
    void floodLetGo()
    {
        LoginThrottle &throttle = LoginThrottle::instance();
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1")), 1);
        // Each from a /64 of its own (all compared), and from one address
        // (all but its budget refused unchecked).
        QCOMPARE(run(QStringLiteral("0 g{i} 2001:db8:{i}::1 3000 w 3000")), 3000);
        QCOMPARE(run(QStringLiteral("0 h{i} 10.2.0.1 3000 w 20")), 20);
        const LoginThrottle::Sizes full = throttle.sizes();
        QCOMPARE(full.logins, 6001);
        QCOMPARE(full.addresses, 3002);
        QCOMPARE(full.pairs, 6001);
        QVERIFY(full.pairCells >= 8192);
        clock = 30000;
        QCOMPARE(throttle.sweep(), 0);
        QCOMPARE(throttle.sizes().pairs, 6001);
        // The one spent at 60 s is kept past the others' window.
        QCOMPARE(run(QStringLiteral("60000 s 10.3.0.1 20 w 5")), 5);
        clock = 61000;
        QCOMPARE(throttle.sweep(), 6001 + 3002 + 2981);
        LoginThrottle::Sizes left = throttle.sizes();
        QCOMPARE(left.logins, 1);
        QCOMPARE(left.addresses, 1);
        QCOMPARE(left.pairs, 3021);
        QVERIFY2(left.pairCells <= 8192 && left.addressCells <= 16, qPrintable(QString::number(left.pairCells)));
        QCOMPARE(run(QStringLiteral("61000 s 10.3.0.1 1 w 0")), 0);
        clock = 400000;
        QCOMPARE(throttle.sweep(), 3021 + 1 + 1);
        left = throttle.sizes();
        QCOMPARE(left.logins + left.addresses + left.pairs + left.pairCells + left.addressCells, 0);
        QCOMPARE(left.trusted, 1);
        QCOMPARE(run(QStringLiteral("400000 L 10.0.0.1 1 r 1")), 1);
    }

    void keptOutNamed()
    {
        static QStringList lines;
        lines.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines << text;
        });
        QCOMPARE(run(QStringLiteral("0 L 10.0.0.1 1 r 1 T1")), 1);
        QCOMPARE(run(QStringLiteral("0 L 10.0.{i}.2 12 w 10")), 10);
        // Guesses again at the same addresses change their passwords.
        QCOMPARE(run(QStringLiteral("0 L 10.0.{i}.2 12 w 0")), 0);
        QCOMPARE(run(QStringLiteral("0 L 10.5.5.5 2 r 0")), 0);
        qInstallMessageHandler(previous);
        const QStringList named = lines.filter(QStringLiteral("LOGIN REFUSED UNCHECKED: login L at 10.5.5.5"));
        QCOMPARE(named.size(), 1);
        QVERIFY2(named.first().contains(QStringLiteral("with no device token")), qPrintable(named.first()));
        QVERIFY2(named.first().contains(QStringLiteral("the login's budget is spent by 10 wrong password(s) checked")),
                 qPrintable(named.first()));
        // Guesses (other passwords each time) are counted, not named.
        QCOMPARE(lines.filter(QStringLiteral("LOGIN REFUSED UNCHECKED")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLoginThrottle)
#include "tst_loginthrottle.moc"
