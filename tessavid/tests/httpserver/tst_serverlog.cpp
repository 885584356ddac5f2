// What the HTTP server's log makes of request items and of floods of
// refusals: bounded items, one count per address (IPv6 by /64), a bounded
// number of full lines a minute over all addresses.

#include "httpserver/httpserverlog.h"

#include <QMutex>
#include <QSemaphore>
#include <QtTest>

#include <thread>

namespace {

QMutex linesMutex;
QStringList lines;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker locker(&linesMutex);
    lines << message;
}

} // namespace

class TestServerLog : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        RefusalLog::instance().setWindow(60000);
        RefusalLog::instance().reset();
        QMutexLocker locker(&linesMutex);
        lines.clear();
    }

    void items_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("maxBytes");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("plain") << QByteArray("/fsstatus.json?a=1") << 256 << QByteArray("/fsstatus.json?a=1");
        QTest::newRow("control bytes and backslash escaped")
            << QByteArray("/a\r\nWARNING: forged\\") << 256 << QByteArray("/a\\x0d\\x0aWARNING: forged\\\\");
        QTest::newRow("long path cut, its length noted")
            << QByteArray(60000, 'a') << 256 << QByteArray(256, 'a') + "...(60000 bytes)";
        QTest::newRow("an escape is never cut in half")
            << QByteArray("abc\x01") << 5 << QByteArray("abc...(4 bytes)");
    }

    void items()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, maxBytes);
        QFETCH(QByteArray, logged);
        QCOMPARE(HttpServerLog::item(text, maxBytes), logged);
    }

    void addressKeys_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("key");
        QTest::newRow("IPv4") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv4 mapped into IPv6") << "::ffff:192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv6 by its /64") << "2001:db8:1:2:a:b:c:d" << "2001:db8:1:2::/64";
        QTest::newRow("IPv6 loopback") << "::1" << "::/64";
    }

    void addressKeys()
    {
        QFETCH(QString, address);
        QFETCH(QString, key);
        QCOMPARE(HttpServerLog::addressKey(QHostAddress(address)), key);
    }

    // Every kind of refusal, and every connection the server ended, is
    // counted the same way; addresses of one /64 share a count; beyond the
    // full lines of a window all share one count.
    void floodsCounted()
    {
        RefusalLog &log = RefusalLog::instance();
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        int full = 0;
        const QList<int> kinds{400, 401, 403, 404, 413, 415, 503, RefusalLog::Preflight, RefusalLog::SlowHead,
                               RefusalLog::SlowBody, RefusalLog::SlowReader, RefusalLog::Idle};
        for (int i = 0; i < 10; ++i) {
            for (const int status : kinds)
                full += log.refused(QHostAddress(QStringLiteral("2001:db8::%1").arg(i + 1)), status);
        }
        QCOMPARE(full, 1);
        for (int i = 0; i < 500; ++i)
            full += log.refused(QHostAddress(QStringLiteral("10.0.%1.%2").arg(i / 200).arg(1 + i % 200)), 401);
        QCOMPARE(full, RefusalLog::kMaxFullPerWindow);
        // An ended connection of an address counted apart has its full line.
        log.reset();
        HttpServerLog::connectionEnded(QHostAddress(QStringLiteral("10.9.9.9")), HttpServerLog::Ending::SlowBody);
        HttpServerLog::connectionEnded(QHostAddress(QStringLiteral("10.9.9.9")), HttpServerLog::Ending::SlowReader);
        log.reset();
        qInstallMessageHandler(previous);
        QMutexLocker locker(&linesMutex);
        const QStringList counted = lines.filter(QStringLiteral("REFUSED REQUESTS"));
        QCOMPARE(counted.size(), 3);
        QCOMPARE(lines.filter(QStringLiteral("Connection ended by the server (slow body) - 10.9.9.9")).size(), 1);
        QVERIFY2(counted.filter(QStringLiteral("1 more from 10.9.9.9 refused (slow reader: 1)")).size() == 1,
                 qPrintable(counted.join(QLatin1Char('\n'))));
        QVERIFY2(counted.filter(QStringLiteral("119 more from 2001:db8::/64 refused (idle: 10, slow reader: 10, "
                                               "slow body: 10, slow head: 10, OPTIONS: 10, 400: 9, 401: 10, "
                                               "403: 10, 404: 10, 413: 10, 415: 10, 503: 10)"))
                     .size() == 1,
                 qPrintable(counted.join(QLatin1Char('\n'))));
        QVERIFY2(counted.filter(QStringLiteral("401 more from other addresses refused (401: 401)")).size() == 1,
                 qPrintable(counted.join(QLatin1Char('\n'))));
    }

    // Each rule a refusal was counted under is named in its count: two
    // rules whose hashes are the same keep windows and names of their own,
    // and beyond the full lines of a window the other addresses are counted
    // by rule too (a refusal of no rule as before).
    void kindsNamedInEveryCount()
    {
        // Two rules of one hash (names scattered over their length: a CRC
        // tells apart names that differ in a few neighbouring bits).
        QHash<uint, QString> seen;
        QString first;
        QString second;
        for (quint64 i = 1; second.isEmpty(); ++i) {
            const QString rule = QStringLiteral("rule ") + QString::number(i * 0x9E3779B97F4A7C15ull, 36);
            const auto same = seen.constFind(qHash(rule));
            if (same != seen.cend()) {
                first = *same;
                second = rule;
            }
            seen.insert(qHash(rule), rule);
        }
        RefusalLog &log = RefusalLog::instance();
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        const QHostAddress one(QStringLiteral("10.1.0.1"));
        QVERIFY(log.refused(one, 451, first));
        QVERIFY(!log.refused(one, 451, first));
        QVERIFY(log.refused(one, 451, second));
        QVERIFY(!log.refused(one, 451, second));
        QVERIFY(!log.refused(one, 451, second));
        int full = 2;
        for (int i = 0; i < 200; ++i)
            full += log.refused(QHostAddress(QStringLiteral("10.2.%1.%2").arg(i / 100).arg(1 + i % 100)), 403,
                                QStringLiteral("rule of the many"));
        QCOMPARE(full, RefusalLog::kMaxFullPerWindow);
        QVERIFY(!log.refused(QHostAddress(QStringLiteral("10.3.0.1")), 451, QStringLiteral("a rule of its own")));
        QVERIFY(!log.refused(QHostAddress(QStringLiteral("10.3.0.2")), 400));
        log.reset();
        qInstallMessageHandler(previous);
        QMutexLocker locker(&linesMutex);
        const QStringList counted = lines.filter(QStringLiteral("REFUSED REQUESTS"));
        const QStringList expected{
            QStringLiteral("1 more from 10.1.0.1 refused (451: 1, %1)").arg(first),
            QStringLiteral("2 more from 10.1.0.1 refused (451: 2, %1)").arg(second),
            QStringLiteral("102 more from other addresses refused (403: 102, rule of the many)"),
            QStringLiteral("1 more from other addresses refused (451: 1, a rule of its own)"),
            QStringLiteral("1 more from other addresses refused (400: 1)"),
        };
        for (const QString &count : expected)
            QVERIFY2(counted.filter(count).size() == 1, qPrintable(count + "\nin\n" + counted.join('\n')));
        QCOMPARE(counted.size(), expected.size());
    }

    // The lines held of a request go with it alone: a thread's next request
    // starts with none (what the last one left unanswered is written when
    // it ends), two threads' requests at once take only their own, a nested
    // request holds its own and leaves its outer one's, and a window reset
    // while lines are held writes none of them.
    void heldLinesStayWithTheirRequest()
    {
        const QtMessageHandler previous = qInstallMessageHandler(collect);
        const auto written = [](const QString &text) {
            QMutexLocker locker(&linesMutex);
            return lines.filter(text).size();
        };
        QString kind;
        // One thread, one request after another.
        QStringList takenNext{QStringLiteral("not taken")};
        std::thread([&] {
            {
                const RefusalLog::RequestLines request;
                RefusalLog::Line(QStringLiteral("rule one")) << "left by the first";
            }
            const RefusalLog::RequestLines request;
            takenNext = RefusalLog::RequestLines::take(&kind);
        }).join();
        QCOMPARE(takenNext, QStringList());
        QCOMPARE(kind, QString());
        QCOMPARE(written("left by the first"), 1);
        // Two threads' requests at once.
        QSemaphore heldA;
        QSemaphore heldB;
        QStringList takenA;
        QStringList takenB;
        QString kindA;
        QString kindB;
        std::thread a([&] {
            const RefusalLog::RequestLines request;
            RefusalLog::refusalLine(QStringLiteral("of A"), QStringLiteral("rule A"));
            heldA.release();
            heldB.acquire();
            takenA = RefusalLog::RequestLines::take(&kindA);
        });
        std::thread b([&] {
            const RefusalLog::RequestLines request;
            heldA.acquire();
            RefusalLog::refusalLine(QStringLiteral("of B"), QStringLiteral("rule B"));
            heldB.release();
            takenB = RefusalLog::RequestLines::take(&kindB);
        });
        a.join();
        b.join();
        QCOMPARE(takenA, QStringList{QStringLiteral("of A")});
        QCOMPARE(kindA, QStringLiteral("rule A"));
        QCOMPARE(takenB, QStringList{QStringLiteral("of B")});
        QCOMPARE(kindB, QStringLiteral("rule B"));
        // Nested requests.
        {
            const RefusalLog::RequestLines outer;
            RefusalLog::refusalLine(QStringLiteral("outer's"), QStringLiteral("outer rule"));
            {
                const RefusalLog::RequestLines inner;
                RefusalLog::refusalLine(QStringLiteral("inner's"), QStringLiteral("inner rule"));
                QCOMPARE(RefusalLog::RequestLines::take(&kind), QStringList{QStringLiteral("inner's")});
                QCOMPARE(kind, QStringLiteral("inner rule"));
            }
            QCOMPARE(RefusalLog::RequestLines::take(&kind), QStringList{QStringLiteral("outer's")});
            QCOMPARE(kind, QStringLiteral("outer rule"));
        }
        // A reset while lines are held.
        {
            RefusalLog &log = RefusalLog::instance();
            const QHostAddress address(QStringLiteral("10.4.0.1"));
            const RefusalLog::RequestLines request;
            QVERIFY(log.refused(address, 451, QStringLiteral("rule R")));
            QVERIFY(!log.refused(address, 451, QStringLiteral("rule R")));
            RefusalLog::refusalLine(QStringLiteral("held over the reset"), QStringLiteral("rule R"));
            log.reset();
            QCOMPARE(written("held over the reset"), 0);
            QCOMPARE(written("1 more from 10.4.0.1 refused (451: 1, rule R)"), 1);
            QVERIFY(log.refused(address, 451, QStringLiteral("rule R")));
            QCOMPARE(RefusalLog::RequestLines::take(&kind), QStringList{QStringLiteral("held over the reset")});
        }
        qInstallMessageHandler(previous);
        QCOMPARE(written("of A"), 0);
        QCOMPARE(written("of B"), 0);
        QCOMPARE(written("outer's"), 0);
        QCOMPARE(written("inner's"), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerLog)
#include "tst_serverlog.moc"
