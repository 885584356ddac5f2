// What the HTTP server's log makes of request items and of floods of
// refusals: bounded items, one count per address (IPv6 by /64), a bounded
// number of full lines a minute over all addresses.

#include "httpserver/httpserverlog.h"

#include <QMutex>
#include <QtTest>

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
};

QTEST_GUILESS_MAIN(TestServerLog)
#include "tst_serverlog.moc"
