// The access log's shares: no set of clients (addresses, logins, one login
// from many addresses) pushes out a till's lines or fills the day's room,
// each line is charged what it takes in the file, and what a client loses
// is counted in one line.

#include "api/accessshare.h"
#include "logger/loggermanager.h"

#include <QDir>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

Q_LOGGING_CATEGORY(lcTestAccess, "access")

class TestAccessShare : public QObject
{
    Q_OBJECT

private:
    QDate date = QDate(2026, 3, 1);
    QStringList notices;

    // Lines of `bytes` (as their entries take in the file) of the client
    // until `count` have been offered; how many may be written.
    int offer(const char *address, const QByteArray &login, int count, qint64 bytes = 100, bool established = true)
    {
        int written = 0;
        for (int i = 0; i < count; ++i)
            written += AccessShare::instance().take(QHostAddress(QLatin1String(address)), login, bytes, notices,
                                                    established)
                           ? 1
                           : 0;
        return written;
    }

private slots:
    void init()
    {
        notices.clear();
        date = QDate(2026, 3, 1);
        AccessShare::instance().reset();
        AccessShare::instance().setTestDate(&date);
        // The lines' room 32,004 bytes (the day's less 1/64): a client alone
        // has 1,000 bytes, ten lines of 100; another client of its login
        // 1/16 of the half the login may take less what the first wrote.
        AccessShare::instance().setDayBytes(32512);
    }

    void cleanup()
    {
        AccessShare::instance().reset();
        AccessShare::instance().setTestDate(nullptr);
        AccessShare::instance().setDayBytes(-1);
    }

    // Steps run in order on one day: "address login count written
    // [bytes]" (login "-": none; lines of 100 bytes without `bytes`), or
    // "flood from n count written [bytes]": n clients without a login,
    // 10.16.0.0 + from on, each offering `count` lines of which `written`
    // may be written.
    void shares_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("lastNotice");
        // The second client's part: (16,002 - 1,000) / 16 = 937 bytes.
        QTest::newRow("a flooding client is cut at its part; another of its login still writes")
            << QStringList{"10.0.0.1 cashier\nL 500 10", "10.0.0.2 cashier\nL 9 9", "10.0.0.1 cashier\nL 1 0"}
            << QString();
        QTest::newRow("another login at the flooding address has its own")
            << QStringList{"10.0.0.1 cashier\nL 50 10", "10.0.0.1 cashier\nM 9 9", "10.0.0.1 - 9 9"} << QString();
        QTest::newRow("an IPv6 /64 is one client")
            << QStringList{"2001:db8::1 cashier\nL 6 6", "2001:db8::2 cashier\nL 6 4", "2001:db8:0:1::1 cashier\nL 6 6"}
            << QString();
        QTest::newRow("an IPv4 address mapped into IPv6 is that address")
            << QStringList{"::ffff:10.0.0.9 - 8 8", "10.0.0.9 - 8 2"} << QString();
        // Beyond the clients counted at once (4,096): flood lines of 1 byte.
        QTest::newRow("clients beyond the table have shares of their own")
            << QStringList{"flood 0 4096 1 1 1", "10.9.0.1 - 6 6", "10.9.0.2 - 6 6", "10.9.0.1 - 6 1",
                           "flood 4096 4096 1 1 1", "10.9.0.3 - 12 4"}
            << QStringLiteral("the lines of 10.9.0.3 have taken their share");
        // Forgotten, the till would count afresh: 8 more lines, not 4.
        QTest::newRow("a till seen among a flood of addresses keeps its count")
            << QStringList{"10.0.0.1 cashier\nL 2 2", "flood 0 2100 1 1 1", "10.0.0.1 cashier\nL 2 2",
                           "flood 2100 2100 1 1 1", "10.0.0.1 cashier\nL 10 4"}
            << QStringLiteral("the lines of 10.0.0.1 (cashier L) have taken their share");
        // Each client of the floods seen three times: the order in which
        // clients were seen holds through those repeats.
        QTest::newRow("a till seen among a flood of clients seen again and again keeps its count")
            << QStringList{"10.0.0.1 cashier\nL 2 2", "flood 0 2100 3 3 1", "10.0.0.1 cashier\nL 2 2",
                           "flood 2100 2100 3 3 1", "10.0.0.1 cashier\nL 10 2"}
            << QString();
        QTest::newRow("a till forgotten under its share counts afresh")
            << QStringList{"10.0.0.1 - 2 2", "flood 0 8192 1 1 1", "10.0.0.1 - 10 4"} << QString();
        QTest::newRow("a spent share stays counted for the day")
            << QStringList{"10.0.0.1 - 15 10", "flood 0 8192 1 1 1", "10.0.0.1 - 1 0"}
            << QStringLiteral("the lines of 10.0.0.1 have taken their share");
        QTest::newRow("once every client counted has been cut the rest count as one")
            << QStringList{"flood 0 4096 1 0 20000", "10.9.0.1 - 6 6", "10.9.0.2 - 6 4", "flood 0 1 1 0 20000"}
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
                const qint64 bytes = parts.value(5, QStringLiteral("100")).toLongLong();
                for (quint32 i = 0; i < parts.at(2).toUInt(); ++i) {
                    const QString address = QHostAddress(0x0A100000u + from + i).toString();
                    QCOMPARE(offer(qPrintable(address), QByteArray(), count, bytes), parts.at(4).toInt());
                }
                continue;
            }
            const QByteArray login = parts.at(1) == QLatin1String("-") ? QByteArray() : parts.at(1).toUtf8();
            QCOMPARE(offer(qPrintable(parts.at(0)), login, parts.at(2).toInt(), parts.value(4, QStringLiteral("100")).toLongLong()),
                     parts.at(3).toInt());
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
                                                           "have taken their share of today's access log (1000 bytes: "
                                                           "1/16 of what its login's other addresses and the other "
                                                           "logins left of the lines' 32004 bytes)")),
                 qPrintable(notices.first()));
        // Without a login: half of what the login left, 15,502 bytes.
        QCOMPARE(offer("10.0.0.2", QByteArray(), 12), 9);
        notices.clear();
        date = date.addDays(1);
        QCOMPARE(offer("10.0.0.1", "cashier\n7999", 1), 1);
        notices.sort();
        QCOMPARE(notices,
                 QStringList({QStringLiteral("ACCESS LOG SHARE: 15 line(s) of 10.0.0.1 (cashier 7999) left out on "
                                             "2026-03-01 once its share of the day was spent"),
                              QStringLiteral("ACCESS LOG SHARE: 3 line(s) of 10.0.0.2 left out on 2026-03-01 once its "
                                             "share of the day was spent")}));
        notices.clear();
        QCOMPARE(offer("10.0.0.1", "cashier\n7999", 12), 9);
        QCOMPARE(AccessShare::instance().reset(),
                 QStringList(QStringLiteral("ACCESS LOG SHARE: 3 line(s) of 10.0.0.1 (cashier 7999) left out on "
                                            "2026-03-02 once its share of the day was spent")));
    }

    // What a line is charged is what its entry takes in the file: lines
    // logged through the share into a log folder of the test's own add to
    // the access file exactly what was charged (ASCII and Cyrillic paths).
    void writtenBytesCharged()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg));
        LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
        AccessShare &share = AccessShare::instance();
        share.setDayBytes(10000000);
        const auto accessBytes = [&dir] {
            qint64 bytes = 0;
            for (const QFileInfo &file : QDir(dir.path()).entryInfoList({QStringLiteral("*access*")}, QDir::Files))
                bytes += file.size();
            return bytes;
        };
        const qint64 before = accessBytes();
        int written = 0;
        for (int i = 0; i < 40; ++i) {
            const QString line = QStringLiteral("10.0.0.%1 POST /fiscalcheck.json 200 OK %2 ms%3")
                                     .arg(i % 3 + 1)
                                     .arg(i * 7)
                                     .arg(i % 2 ? QStringLiteral(" (\u0447\u0435\u043a)") : QString());
            written += share.log(lcTestAccess(), QHostAddress(QStringLiteral("10.0.0.%1").arg(i % 3 + 1)),
                                 "cashier\nL", line)
                           ? 1
                           : 0;
        }
        const qint64 charged = share.charged();
        const qint64 grown = accessBytes() - before;
        LoggerManager::releaseLog();
        QCOMPARE(written, 40);
        QVERIFY(charged > 40 * 40);
        QCOMPARE(grown, charged);
    }

    // Clients pressing as fast as they may, round after round, beside a
    // till of login L at 10.0.0.1 (trusted there since before today) that
    // writes one line of 120 bytes a round: insiders with L from `insiders`
    // other addresses (where L was trusted before today, or new today),
    // `logins` other logins from 50 new addresses each, strangers without a
    // login from `strangers` addresses. With the day's room of a log file
    // (31/32 of 100 MiB) the lines never pass the lines' room R, and the
    // till's lines are all written up to the part no order of the others'
    // lines can take from it: R / 2^(m+1) * (15/16)^n / 16 with m other
    // groups pressing (a group: a login, or the clients without one) and n
    // other clients of its login (each established address, the first 16
    // new ones, and the rest of the new ones as one). Until the till itself
    // is cut, after every presser.
    void pressure_data()
    {
        QTest::addColumn<int>("insiders");
        QTest::addColumn<bool>("established");
        QTest::addColumn<int>("logins");
        QTest::addColumn<int>("strangers");
        QTest::newRow("the shared login from 24 new addresses") << 24 << false << 0 << 0;
        QTest::newRow("the shared login from 1,000 new addresses") << 1000 << false << 0 << 0;
        QTest::newRow("the shared login from 24 addresses trusted before today") << 24 << true << 0 << 0;
        QTest::newRow("the shared login from 24 new addresses, strangers from 3,000") << 24 << false << 0 << 3000;
        QTest::newRow("another login from 50 addresses") << 0 << false << 1 << 0;
    }

    void pressure()
    {
        QFETCH(int, insiders);
        QFETCH(bool, established);
        QFETCH(int, logins);
        QFETCH(int, strangers);
        AccessShare &share = AccessShare::instance();
        share.setDayBytes(qint64(100) * 1024 * 1024 - qint64(100) * 1024 * 1024 / 32);
        const qint64 room = share.linesRoom();
        const int groups = logins + (strangers > 0 ? 1 : 0);
        const int others = established ? insiders
                                       : qMin(insiders, AccessShare::kNewcomers)
                                             + (insiders > AccessShare::kNewcomers ? 1 : 0);
        const qint64 kept =
            qint64(double(room) / double(qint64(1) << (groups + 1)) * std::pow(15.0 / 16.0, others) / 16);
        struct Presser
        {
            QHostAddress address;
            QByteArray login;
            bool cut = false;
        };
        std::vector<Presser> pressers;
        for (int i = 0; i < insiders; ++i)
            pressers.push_back({QHostAddress(0x0A200000u + quint32(i)), "cashier\nL"});
        for (int i = 0; i < logins * 50; ++i)
            pressers.push_back({QHostAddress(0x0A300000u + quint32(i)), "cashier\nO" + QByteArray::number(i % logins)});
        for (int i = 0; i < strangers; ++i)
            pressers.push_back({QHostAddress(0x0A400000u + quint32(i)), QByteArray()});
        const QHostAddress till(QStringLiteral("10.0.0.1"));
        int tillWritten = 0;
        int left = int(pressers.size());
        for (;;) {
            // Each presser not yet cut offers 20 lines of 120 to 400 bytes.
            for (size_t i = 0; i < pressers.size() && left > 0; ++i) {
                Presser &presser = pressers[i];
                const bool insider = presser.login == "cashier\nL";
                for (int line = 0; line < 20 && !presser.cut; ++line) {
                    if (!share.take(presser.address, presser.login, 120 + qint64((i * 37 + line * 11) % 281), notices,
                                    insider && established)) {
                        presser.cut = true;
                        --left;
                    }
                }
            }
            if (!share.take(till, "cashier\nL", 120, notices)) {
                QCOMPARE(left, 0);
                break;
            }
            ++tillWritten;
            QVERIFY2(share.charged() <= room, qPrintable(QString::number(share.charged())));
        }
        QVERIFY2(qint64(tillWritten) * 120 + 120 > kept,
                 qPrintable(QStringLiteral("%1 lines, %2 bytes kept").arg(tillWritten).arg(kept)));
        qInfo("the till wrote %d lines of 120 bytes (%lld bytes; at least %lld kept)", tillWritten,
              qint64(tillWritten) * 120, kept);
    }

    // A login's addresses new today: the first 16 are a client each, the
    // others one client, named as such; an address where it was trusted
    // before today is a client of its own whatever came before.
    void newcomers()
    {
        for (int i = 0; i < AccessShare::kNewcomers; ++i)
            QCOMPARE(offer(qPrintable(QStringLiteral("10.1.0.%1").arg(i)), "cashier\nL", 1, 10, false), 1);
        // 16 x 10 bytes written: the 17th and later addresses share 1/16 of
        // (16,002 - 160), 990 bytes.
        int pooled = 0;
        for (int i = 0; i < 50; ++i) {
            const QHostAddress address(QStringLiteral("10.2.0.%1").arg(i));
            for (int line = 0; line < 5; ++line)
                pooled += AccessShare::instance().take(address, "cashier\nL", 10, notices, false) ? 1 : 0;
        }
        QCOMPARE(pooled, 99);
        QVERIFY2(notices.last().contains(QStringLiteral("the lines of the addresses new today beyond the first 16 "
                                                        "(cashier L) have taken their share")),
                 qPrintable(notices.last()));
        QCOMPARE(offer("10.3.0.1", "cashier\nL", 10, 10, true), 10);
    }

    // The clock stepped back to an earlier day and then on again: the day's
    // file is the same, so its room is not given again, whatever clients
    // come meanwhile; a later day begins afresh.
    void clockStepsBackAndOn()
    {
        const qint64 room = AccessShare::instance().linesRoom();
        // 200 logins from an address each: written bytes.
        const auto flood = [this](int from) {
            qint64 written = 0;
            for (int i = 0; i < 200; ++i)
                written += 100 * offer(qPrintable(QStringLiteral("10.4.%1.%2").arg((from + i) / 250).arg((from + i) % 250)),
                                       QStringLiteral("login%1").arg(from + i).toUtf8(), 20);
            return written;
        };
        const qint64 first = flood(0);
        QVERIFY2(first > room * 9 / 10, qPrintable(QString::number(first)));
        date = date.addDays(-1);
        flood(1000);
        date = date.addDays(1);
        const qint64 again = flood(2000);
        QVERIFY2(first + again <= room, qPrintable(QStringLiteral("%1 + %2 of %3").arg(first).arg(again).arg(room)));
        date = date.addDays(1);
        QVERIFY(flood(3000) > room * 9 / 10);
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
