// What the handlers and the listener count per client address: the key an
// address is counted under, and the room request bodies take; how parked
// connections are found again; and what a connection has proven, as the
// listener and its handlers count it.

#include "httpserver/httpconnectionhandlerpool.h"
#include "httpserver/httphandlershare.h"
#include "httpserver/httplistener.h"
#include "servertestsupport.h"

#include <QtTest>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#endif

namespace {

// Credentials as ScriptedHandler takes them, but "login till" refused once
// revoked (a password changed since, a device token ended with it), as
// "bad" ones are.
class RevokingHandler : public ScriptedHandler
{
public:
    using ScriptedHandler::ScriptedHandler;

    QByteArray checkBeforeBody(HttpRequest &head) const override
    {
        if (revoked && head.getHeader("Authorization") == "login till")
            return "HTTP/1.1 401 refused\r\nConnection: close\r\nContent-Length: 7\r\n\r\nrefused";
        return ScriptedHandler::checkBeforeBody(head);
    }

    std::atomic<bool> revoked{false};
};

} // namespace

class TestHandlerShare : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void addressKey_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("key");
        QTest::newRow("IPv4 as it is") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv4 written as IPv6") << "::ffff:192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv6 by its /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << "2001:db8:1:2::";
        QTest::newRow("another host of the same /64") << "2001:db8:1:2::99" << "2001:db8:1:2::";
        QTest::newRow("the next /64") << "2001:db8:1:3::99" << "2001:db8:1:3::";
        QTest::newRow("link-local") << "fe80::1:2:3:4" << "fe80::";
    }

    void addressKey()
    {
        QFETCH(QString, address);
        QFETCH(QString, key);
        QCOMPARE(HttpHandlerShare::addressKey(QHostAddress(address)), QHostAddress(key));
    }

    // Addresses of one /64 share one count, so that a host cannot multiply
    // its share by picking addresses.
    void oneCountPerPrefix()
    {
        HttpHandlerShare share;
        const auto a = share.addressUse(QHostAddress("2001:db8::1"));
        const auto b = share.addressUse(QHostAddress("2001:db8::ffff:2"));
        const auto c = share.addressUse(QHostAddress("2001:db8:0:1::1"));
        QCOMPARE(a.get(), b.get());
        QVERIFY(a.get() != c.get());
    }

    // An address without connections is forgotten, unless a connection
    // proved itself there lately: its next connection finds it proven
    // lately until the minute is over.
    void provenLatelyOutlivesTheConnections_data()
    {
        QTest::addColumn<qint64>("provenAgo");
        QTest::addColumn<bool>("kept");
        QTest::newRow("never proven") << qint64(-1) << false;
        QTest::newRow("proven just now") << qint64(0) << true;
        QTest::newRow("proven over a minute ago") << HttpHandlerShare::kCredentialsMs << false;
    }

    void provenLatelyOutlivesTheConnections()
    {
        QFETCH(qint64, provenAgo);
        QFETCH(bool, kept);
        HttpHandlerShare share;
        const QHostAddress address("127.0.0.60");
        std::shared_ptr<HttpAddressUse> use = share.addressUse(address);
        ++use->connections;
        bool proven = false;
        if (provenAgo >= 0) {
            share.prove(use.get(), proven);
            use->provenAt.store(HttpHandlerShare::clockMs() - provenAgo);
        }
        share.connectionClosed(use.get(), proven);
        const std::weak_ptr<HttpAddressUse> entry = use;
        use.reset();
        share.forgetIdleAddresses();
        QCOMPARE(!entry.expired(), kept);
        QCOMPARE(HttpHandlerShare::provenLately(share.addressUse(address).get()), kept);
    }

    // Larger bodies never take the receipts' reserve; receipt-sized ones
    // find room beside them, each address within its own share.
    void receiptsKeepTheirReserve()
    {
        HttpHandlerShare share;
        share.maxBodyBytes = 64 << 20;
        share.receiptReserve = 16 << 20;
        share.maxBodyBytesPerAddress = 16 << 20;
        std::vector<std::shared_ptr<HttpAddressUse>> large;
        for (int i = 0; i < 4; ++i)
            large.push_back(share.addressUse(QHostAddress(QStringLiteral("127.0.1.%1").arg(i))));
        for (int i = 0; i < 3; ++i)
            QVERIFY(share.reserveBody(large[i].get(), 16 << 20));
        QVERIFY(!share.reserveBody(large[3].get(), 1));
        QVERIFY(!share.reserveBody(large[0].get(), 1));
        const auto till = share.addressUse(QHostAddress("127.0.0.1"));
        QVERIFY(share.reserveReceipt(till.get(), HttpHandlerShare::kReceiptBodyBytes));
        // An address's receipt-sized bodies are bounded on their own.
        QVERIFY(share.reserveReceipt(till.get(), HttpHandlerShare::kReceiptBytesPerAddress
                                                     - HttpHandlerShare::kReceiptBodyBytes));
        QVERIFY(!share.reserveReceipt(till.get(), 1));
        const auto other = share.addressUse(QHostAddress("127.0.0.2"));
        QVERIFY(share.reserveReceipt(other.get(), 1000));
        share.releaseReceipt(till.get(), HttpHandlerShare::kReceiptBytesPerAddress);
        share.releaseReceipt(other.get(), 1000);
        share.releaseBody(large[0].get(), 16 << 20);
        QVERIFY(share.reserveBody(large[3].get(), 16 << 20));
        QCOMPARE(share.bodyBytes.load(), qint64(48) << 20);
    }

#ifdef Q_OS_LINUX
    // Parked connections are looked at from the front of their order: the
    // oldest is taken first (one just accepted only once its time to send a
    // first request is over); one whose answer is still being taken outlives
    // the read time-out until its answer's time is up; a burst's free slots
    // go back, new connections parking in the lowest free slot.
    void parkedFromTheFront()
    {
        HttpHandlerShare share;
        if (!share.canPark())
            QSKIP("no epoll set here");
        share.readTimeout = 3600000;
        // The client's ends, and the ends parked, in the order parked.
        std::vector<int> peers;
        std::vector<int> parked;
        const auto park = [&share, &peers, &parked](qint64 answerDue) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
                return -2;
            peers.push_back(pair[1]);
            parked.push_back(pair[0]);
            HttpHandover connection;
            connection.descriptor = pair[0];
            connection.answerDue = answerDue;
            int slot = -1;
            return share.park(slot, connection) == HttpHandlerShare::Parking::Parked ? slot : -3;
        };
        const auto closeAll = [](const std::vector<HttpHandover> &connections) {
            for (const HttpHandover &connection : connections)
                ::close(int(connection.descriptor));
        };
        const qint64 never = std::numeric_limits<qint64>::max();
        const qint64 recently = HttpHandlerShare::clockMs() - 60000;

        QCOMPARE(park(0), 0);
        QCOMPARE(park(1), 1);
        QCOMPARE(park(1), 2);
        HttpHandover taken;
        QVERIFY(share.takeOldestParked(taken, recently));
        QCOMPARE(int(taken.descriptor), parked[1]);
        closeAll({taken});
        QVERIFY(share.takeOldestParked(taken, recently));
        QCOMPARE(int(taken.descriptor), parked[2]);
        closeAll({taken});
        QVERIFY(!share.takeOldestParked(taken, recently));
        QVERIFY(share.takeOldestParked(taken, never));
        QCOMPARE(int(taken.descriptor), parked[0]);
        closeAll({taken});

        // Every connection is idle for the read time-out at once; the one
        // whose answer is still being taken is kept.
        share.readTimeout = 0;
        QCOMPARE(park(HttpHandlerShare::clockMs() + 3600000), 0);
        QCOMPARE(park(1), 1);
        std::vector<HttpHandover> expired;
        std::vector<HttpHandover> ready;
        bool listen = false;
        share.sweep(false, expired, ready, listen);
        QCOMPARE(expired.size(), size_t(1));
        QCOMPARE(int(expired[0].descriptor), parked[4]);
        closeAll(expired);
        expired.clear();
        share.sweep(false, expired, ready, listen);
        QVERIFY(expired.empty());
        QCOMPARE(share.parkedCount(), 1);
        QVERIFY(share.takeOldestParked(taken, recently));
        QCOMPARE(int(taken.descriptor), parked[3]);
        closeAll({taken});

        // A burst: its slots go back once they are free.
        share.readTimeout = 3600000;
        for (int i = 0; i < 300; ++i)
            QCOMPARE(park(1), i);
        QCOMPARE(share.slotsKept(), 300);
        share.sweep(false, expired, ready, listen, true);
        QCOMPARE(expired.size(), size_t(300));
        closeAll(expired);
        expired.clear();
        QCOMPARE(park(1), 0);
        share.shrinkSlots();
        QCOMPARE(share.slotsKept(), 256);
        QCOMPARE(park(1), 1);
        share.sweep(false, expired, ready, listen, true);
        closeAll(expired);
        share.shrinkSlots();
        QCOMPARE(share.slotsKept(), 0);
        QCOMPARE(park(1), 0);
        QCOMPARE(share.parkedCount(), 1);
        for (const int peer : peers)
            ::close(peer);
    }

    // A proven connection parked is passed over by a look for one to end at
    // the bound, however long it has been idle, unless proven ones are
    // asked for too; at its read time-out it ends like any other. Proven
    // connections count for their address and in all until closed, and not
    // against the address's limit.
    void provenParkedApart()
    {
        HttpHandlerShare share;
        if (!share.canPark())
            QSKIP("no epoll set here");
        share.readTimeout = 3600000;
        share.maxConnectionsPerAddress = 3;
        const QHostAddress address(QStringLiteral("10.0.0.1"));
        std::vector<int> peers;
        std::vector<int> parked;
        std::vector<std::shared_ptr<HttpAddressUse>> uses;
        const auto park = [&](bool proven) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
                return -2;
            peers.push_back(pair[1]);
            parked.push_back(pair[0]);
            HttpHandover connection;
            connection.descriptor = pair[0];
            connection.answerDue = 1;
            ++share.openConnections;
            if (!share.admit(address, connection.use))
                return -4;
            if (proven)
                share.prove(connection.use.get(), connection.proven);
            uses.push_back(connection.use);
            int slot = -1;
            return share.park(slot, connection) == HttpHandlerShare::Parking::Parked ? slot : -3;
        };
        const qint64 recently = HttpHandlerShare::clockMs() - 60000;
        QCOMPARE(park(true), 0);
        QCOMPARE(park(false), 1);
        QCOMPARE(park(false), 2);
        QCOMPARE(park(false), 3);
        {
            // The connection of slot 1 proves itself on its next request and
            // is parked again in the same slot, idle for the read time-out
            // (none here) from then on.
            share.readTimeout = 0;
            HttpHandover again;
            again.descriptor = parked[1];
            again.answerDue = 1;
            again.use = uses[1];
            share.prove(again.use.get(), again.proven);
            int slot = 1;
            QCOMPARE(share.park(slot, again), HttpHandlerShare::Parking::Parked);
        }
        // Two proven and two unproven: the limit of three counts the
        // unproven only.
        HttpHandover within;
        HttpHandover beyond;
        ++share.openConnections;
        QVERIFY(share.admit(address, within.use));
        ++share.openConnections;
        QVERIFY(!share.admit(address, beyond.use));
        --share.openConnections;
        share.connectionClosed(within.use.get());
        QCOMPARE(share.provenConnections.load(), 2);
        QCOMPARE(HttpHandlerShare::unprovenOf(uses[0].get()), 2);
        QVERIFY(HttpHandlerShare::provenLately(uses[0].get()));

        HttpHandover taken;
        QVERIFY(share.takeOldestParked(taken, recently));
        QCOMPARE(int(taken.descriptor), parked[2]);
        QVERIFY(!taken.proven);
        ::close(int(taken.descriptor));
        share.connectionClosed(taken.use.get(), taken.proven);
        QVERIFY(share.takeOldestParked(taken, recently));
        QCOMPARE(int(taken.descriptor), parked[3]);
        ::close(int(taken.descriptor));
        share.connectionClosed(taken.use.get(), taken.proven);
        QVERIFY(!share.takeOldestParked(taken, recently));
        QVERIFY(share.takeOldestParked(taken, recently, true));
        QCOMPARE(int(taken.descriptor), parked[0]);
        QVERIFY(taken.proven);
        ::close(int(taken.descriptor));
        share.connectionClosed(taken.use.get(), taken.proven);
        QCOMPARE(share.provenConnections.load(), 1);
        QCOMPARE(uses[0]->proven.load(), 1);

        std::vector<HttpHandover> expired;
        std::vector<HttpHandover> ready;
        bool listen = false;
        share.sweep(false, expired, ready, listen);
        QCOMPARE(expired.size(), size_t(1));
        QCOMPARE(int(expired[0].descriptor), parked[1]);
        QVERIFY(expired[0].proven);
        ::close(int(expired[0].descriptor));
        share.connectionClosed(expired[0].use.get(), expired[0].proven);
        QCOMPARE(share.provenConnections.load(), 0);
        QCOMPARE(share.openConnections.load(), 0);
        QCOMPARE(uses[0]->connections.load(), 0);
        for (const int peer : peers)
            ::close(peer);
    }
#endif

    // A connection proven by good credentials is proven no longer once a
    // request on it is refused 401 (other credentials, or the same ones
    // revoked since), and proves itself again with good ones: the address's
    // count and the count of all follow, a refused request never renews
    // when the address proved itself last, and a close after the refusal
    // counts nothing twice. A request without credentials takes nothing
    // back. Each step: "good", "bad" or "revoked" credentials, "none" at
    // all, "close" the connection, "new" connection; then the proven
    // connections expected.
    void provenUntilRefused_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("proven");
        QTest::newRow("good, then bad") << QStringList{"good", "bad"} << QList<int>{1, 0};
        QTest::newRow("good, then revoked") << QStringList{"good", "revoked"} << QList<int>{1, 0};
        // Known good from the last minute, found so by the head of a new
        // connection: the check of its request refuses them.
        QTest::newRow("revoked, on a new connection")
            << QStringList{"good", "close", "new", "revoked"} << QList<int>{1, 0, 0, 0};
        QTest::newRow("good, bad, good again") << QStringList{"good", "bad", "good"} << QList<int>{1, 0, 1};
        QTest::newRow("closed after refused") << QStringList{"good", "bad", "close"} << QList<int>{1, 0, 0};
        QTest::newRow("no credentials take nothing back")
            << QStringList{"good", "none", "close"} << QList<int>{1, 1, 0};
    }

    void provenUntilRefused()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, proven);
        QVERIFY(dir.isValid());
        auto settings = makeSettings(dir.filePath(QStringLiteral("proven.ini")),
                                     {{"maxThreads", 4}, {"reservedThreads", 0}, {"readTimeout", 30000}});
        HandlerStats stats;
        RevokingHandler handler(&stats);
        HttpListener listener(settings.get(), &handler);
        QVERIFY(listener.isListening());
        const std::shared_ptr<HttpHandlerShare> share = listener.handlerPool()->handlerShare();
        const std::shared_ptr<HttpAddressUse> use = share->addressUse(QHostAddress::LocalHost);

        std::unique_ptr<QTcpSocket> client;
        QByteArray received;
        const auto open = [&] {
            client = std::make_unique<QTcpSocket>();
            QTcpSocket *socket = client.get();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &received] { received += socket->readAll(); });
            client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        };
        open();
        int id = 0;
        for (int i = 0; i < steps.size(); ++i) {
            const QString step = steps[i];
            const qint64 provenAt = use->provenAt.load();
            if (step == "close" || step == "new") {
                if (step == "close") {
                    client->disconnectFromHost();
                    QTRY_COMPARE_WITH_TIMEOUT(share->openConnections.load(), 0, 10000);
                    QCOMPARE(use->connections.load(), 0);
                } else {
                    open();
                }
            } else {
                handler.revoked = step == "revoked";
                // A renewal would show.
                QTRY_VERIFY(HttpHandlerShare::clockMs() > provenAt);
                const QByteArray authorization = step == "none"     ? QByteArray()
                                                 : step == "bad"    ? QByteArray("Authorization: bad\r\n")
                                                                    : QByteArray("Authorization: login till\r\n");
                const QByteArray number = QByteArray::number(++id);
                received.clear();
                client->write("GET /x?id=" + number + " HTTP/1.1\r\nHost: h\r\n" + authorization + "\r\n");
                const bool refused = step == "bad" || step == "revoked";
                const QByteArray body = refused ? QByteArray("refused") : "path=/x" + number;
                QTRY_VERIFY_WITH_TIMEOUT(received.endsWith(body), 10000);
                QVERIFY2(received.startsWith(refused ? "HTTP/1.1 401" : "HTTP/1.1 200"), received.constData());
            }
            const QByteArray where = QStringLiteral("step %1 (%2)").arg(i).arg(step).toUtf8();
            QTRY_COMPARE_WITH_TIMEOUT(use->proven.load(), proven[i], 10000);
            QVERIFY2(share->provenConnections.load() == proven[i], where.constData());
            if (step == "bad" || step == "revoked")
                QVERIFY2(use->provenAt.load() == provenAt, where.constData());
        }
        client.reset();
        QTRY_COMPARE_WITH_TIMEOUT(share->openConnections.load(), 0, 10000);
        QCOMPARE(share->provenConnections.load(), 0);
        QCOMPARE(use->proven.load(), 0);
        QCOMPARE(use->connections.load(), 0);
        // Refused, the credentials are not known good any more.
        if (steps.contains("revoked"))
            QVERIFY(!share->checkedLogin("login till"));
        listener.shutdown();
    }
};

QTEST_GUILESS_MAIN(TestHandlerShare)
#include "tst_handlershare.moc"
