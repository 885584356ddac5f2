// The listener and its handler pool in the test's own thread, with
// non-blocking clients: growth on demand, the 503 answer, shrinking to the
// least idle handlers at a cleanup tick, and renewal after a burst.

#include "httpserver/httpconnectionhandlerpool.h"
#include "httpserver/httplistener.h"
#include "servertestsupport.h"
#include "sys/threadcaches.h"

#include <QtTest>

class TestPool : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    struct Client
    {
        std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
        QByteArray received;
    };

    // Opens `count` connections that each send one request for `path`.
    std::vector<Client> connectClients(quint16 port, int count, const QByteArray &path = "/x")
    {
        std::vector<Client> clients(count);
        for (Client &client : clients) {
            QTcpSocket *socket = client.socket.get();
            QByteArray *received = &client.received;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received] { *received += socket->readAll(); });
            socket->connectToHost(QHostAddress::LocalHost, port);
            socket->write("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        }
        return clients;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
    }

    void growShrinkAndRefuse()
    {
        auto settings = makeSettings(dir.filePath(QStringLiteral("pool.ini")),
                                     {{"maxThreads", 15}, {"minThreads", 10}, {"cleanupInterval", 3600000},
                                      {"reservedThreads", 0}, {"maxRequestsPerAddress", 15}, {"requestWait", 0}});
        HandlerStats stats;
        ScriptedHandler handler(&stats);
        HttpListener listener(settings.get(), &handler);
        QVERIFY(listener.isListening());
        HttpConnectionHandlerPool *pool = listener.handlerPool();
        QCOMPARE(pool->size(), 0);

        std::vector<Client> clients = connectClients(listener.serverPort(), 15, "/slow?ms=2000");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 15, 10000);
        QCOMPARE(pool->size(), 15);
        QCOMPARE(pool->idleCount(), 0);
        QCOMPARE(pool->busyCount(), 15);

        // Request 16 finds every handler busy.
        std::vector<Client> extra = connectClients(listener.serverPort(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(extra.front().socket->state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(extra.front().received,
                 QByteArray("HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n"));

        // Once answered, the kept-alive connections hold no handler.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.cbegin(), clients.cend(),
                                             [](const Client &c) { return c.received.endsWith("done /slow "); }),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(pool->idleCount(), 15, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(listener.waitingCount(), 15, 10000);

        // The idle handlers beyond minThreads end at one tick (an attack's
        // threads are not kept for minutes after it), and no more after.
        for (int expected : {10, 10, 10}) {
            QMetaObject::invokeMethod(pool, "cleanup");
            QCOMPARE(pool->size(), expected);
        }

        // Handlers are reused before new ones are made.
        std::vector<Client> again = connectClients(listener.serverPort(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(again.cbegin(), again.cend(),
                                             [](const Client &c) { return c.received.endsWith("path=/x"); }),
                                 10000);
        QCOMPARE(pool->size(), 10);
        QTRY_COMPARE_WITH_TIMEOUT(pool->idleCount(), 10, 10000);
        QCOMPARE(pool->busyCount(), 0);
    }

    // A handler whose thread has ended (as when an exception escapes its
    // loop while it holds a connection) is replaced, not kept as a handler
    // that is busy for ever, and the connection it held is closed.
    void endedHandlerIsReplaced()
    {
        // Throws on a handler's thread, outside service(): for the request
        // that comes on a kept-alive connection.
        class EscapingHandler : public ScriptedHandler
        {
        public:
            using ScriptedHandler::ScriptedHandler;
            bool isPriorityRequest(const QByteArray &method, const QByteArray &path) const override
            {
                if (path == "/escape" && QThread::currentThread() != QCoreApplication::instance()->thread())
                    throw std::runtime_error("escaped");
                return ScriptedHandler::isPriorityRequest(method, path);
            }
        };
        auto settings = makeSettings(dir.filePath(QStringLiteral("ended.ini")),
                                     {{"maxThreads", 1}, {"cleanupInterval", 3600000}});
        HandlerStats stats;
        EscapingHandler handler(&stats);
        HttpListener listener(settings.get(), &handler);
        HttpConnectionHandlerPool *pool = listener.handlerPool();
        std::vector<Client> first = connectClients(listener.serverPort(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(first.front().received.endsWith("path=/x"), 10000);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("an uncatched exception occured in the thread"));
        first.front().socket->write("GET /escape HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(first.front().socket->state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(pool->busyCount(), 0);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Removed ended connection handler"));
        std::vector<Client> clients = connectClients(listener.serverPort(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(clients.front().received.endsWith("path=/x"), 10000);
        QCOMPARE(pool->size(), 1);
    }

    // After a burst, once no request is in progress, a cleanup tick ends
    // every idle handler and makes a new one in the place of each: as many
    // handlers as before, on threads of their own. Without a burst since,
    // the ticks keep them.
    void handlersRenewedAfterBurst()
    {
        // Numbers the threads that serve requests, in the order seen, and
        // keeps the handlers (each a thread of its own) that served.
        class ThreadsSeen : public ScriptedHandler
        {
        public:
            using ScriptedHandler::ScriptedHandler;
            std::atomic<int> threads{0};
            std::atomic<int> lowest{std::numeric_limits<int>::max()};
            QMutex mutex;
            QSet<QThread *> serving;
            void service(HttpRequest &request, HttpResponse &response) override
            {
                thread_local const int number = ++threads;
                int seen = lowest.load();
                while (number < seen && !lowest.compare_exchange_weak(seen, number)) {
                }
                {
                    QMutexLocker lock(&mutex);
                    serving.insert(QThread::currentThread());
                }
                ScriptedHandler::service(request, response);
            }
        };
        auto settings = makeSettings(dir.filePath(QStringLiteral("renew.ini")),
                                     {{"maxThreads", 8}, {"minThreads", 10}, {"cleanupInterval", 3600000},
                                      {"reservedThreads", 0}, {"maxRequestsPerAddress", 8}});
        HandlerStats stats;
        ThreadsSeen handler(&stats);
        HttpListener listener(settings.get(), &handler);
        HttpConnectionHandlerPool *pool = listener.handlerPool();
        // Eight slow requests at once: every handler serves one of them.
        const auto everyHandler = [&] {
            std::vector<Client> slow = connectClients(listener.serverPort(), 8, "/slow?ms=300");
            QTRY_VERIFY_WITH_TIMEOUT(std::all_of(slow.cbegin(), slow.cend(),
                                                 [](const Client &c) { return c.received.endsWith("done /slow "); }),
                                     20000);
            QTRY_COMPARE_WITH_TIMEOUT(pool->busyCount(), 0, 10000);
        };
        everyHandler();
        QCOMPARE(pool->size(), 8);
        std::vector<Client> clients = connectClients(listener.serverPort(), int(HttpConnectionHandlerPool::kRenewAfterRequests));
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.cbegin(), clients.cend(),
                                             [](const Client &c) { return c.received.endsWith("path=/x"); }),
                                 20000);
        clients.clear();
        QTRY_COMPARE_WITH_TIMEOUT(pool->busyCount(), 0, 10000);
        const int before = handler.threads.load();
        std::vector<QPointer<QThread>> old;
        {
            QMutexLocker lock(&handler.mutex);
            QCOMPARE(handler.serving.size(), 8);
            for (QThread *thread : qAsConst(handler.serving))
                old.emplace_back(thread);
            handler.serving.clear();
        }
        // The ticks renew every handler (one still at work at its turn at a
        // later tick) and delete the old ones once their threads have ended.
        const auto oldLeft = [&old] {
            return std::count_if(old.cbegin(), old.cend(), [](const QPointer<QThread> &t) { return !t.isNull(); });
        };
        for (QDeadlineTimer deadline(20000); oldLeft() && !deadline.hasExpired();) {
            QMetaObject::invokeMethod(pool, "cleanup");
            if (oldLeft())
                QTest::qWait(20);
        }
        QCOMPARE(int(oldLeft()), 0);
        QCOMPARE(pool->size(), 8);
        // Only new threads serve, one for each handler.
        handler.lowest = std::numeric_limits<int>::max();
        everyHandler();
        QVERIFY(handler.lowest.load() > before);
        const int after = handler.threads.load();
        QCOMPARE(after, before + 8);
        // No burst since: the handlers stay.
        for (int i = 0; i < 8; ++i)
            QMetaObject::invokeMethod(pool, "cleanup");
        everyHandler();
        QCOMPARE(handler.threads.load(), after);
        QCOMPARE(pool->size(), 8);
    }

    // The memory freed goes back to the system only at a moment with no
    // request in progress, whoever asked for it: while the heap is given
    // back, every thread that allocates waits. Asked while a request runs,
    // it waits for that request to end, and then goes back once.
    void memoryGivenBackWhenNoRequestRuns_data()
    {
        QTest::addColumn<QByteArray>("asker");
        QTest::newRow("a handler, after a large body") << QByteArray("body");
        QTest::newRow("the listener, after a burst") << QByteArray("burst");
    }

    void memoryGivenBackWhenNoRequestRuns()
    {
        QFETCH(QByteArray, asker);
        auto settings = makeSettings(dir.filePath(QStringLiteral("give-back-%1.ini").arg(QLatin1String(asker))),
                                     {{"maxThreads", 8}, {"cleanupInterval", 3600000}, {"reservedThreads", 0},
                                      {"maxRequestsPerAddress", 8}, {"readTimeout", 60000}});
        HandlerStats stats;
        ScriptedHandler handler(&stats);
        HttpListener listener(settings.get(), &handler);
        HttpConnectionHandlerPool *pool = listener.handlerPool();
        // A request in progress until the test lets it end.
        std::vector<Client> stuck = connectClients(listener.serverPort(), 1, "/stuck");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 1, 10000);
        const quint64 givenBack = pool->memoryGivenBack();
        std::vector<Client> clients;
        if (asker == "body") {
            Client &client = *clients.emplace(clients.end());
            QTcpSocket *socket = client.socket.get();
            QByteArray *received = &client.received;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received] { *received += socket->readAll(); });
            socket->connectToHost(QHostAddress::LocalHost, listener.serverPort());
            socket->write("POST /large HTTP/1.1\r\nHost: h\r\nAuthorization: login big\r\nContent-Length: "
                          + QByteArray::number(HttpHandlerShare::kTrimAfterBytes) + "\r\n\r\n"
                          + QByteArray(int(HttpHandlerShare::kTrimAfterBytes), 'x'));
            QTRY_VERIFY_WITH_TIMEOUT(client.received.endsWith("path=/large"), 20000);
        } else {
            clients = connectClients(listener.serverPort(), int(BurstTrim::kTrimAfterRequests));
            QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.cbegin(), clients.cend(),
                                                 [](const Client &c) { return c.received.endsWith("path=/x"); }),
                                     20000);
        }
        // Asked (the listener looks about a second after the burst); not
        // given back while the request runs, at a sweep or here.
        QTRY_VERIFY_WITH_TIMEOUT(pool->memoryToGiveBack(), 10000);
        QVERIFY(!pool->giveBackWhenIdle());
        QCOMPARE(pool->memoryGivenBack(), givenBack);
        QCOMPARE(stats.inService.load(), 1);

        stats.releaseStuck = true;
        QTRY_COMPARE_WITH_TIMEOUT(pool->busyCount(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pool->memoryGivenBack() > givenBack, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!pool->memoryToGiveBack(), 10000);
    }

    // With threads enrolled for their allocator caches, a trim asks them to
    // give their caches back at their turn, and the memory goes back once
    // more after the last of them: that trim asks nothing more (each asking
    // calling for another trim would trim for ever). The pool gone before
    // their turn, nothing is asked of it.
    void enrolledThreadsThenOneMoreTrim()
    {
        auto settings = makeSettings(dir.filePath(QStringLiteral("caches.ini")),
                                     {{"minThreads", 0}, {"cleanupInterval", 3600000}});
        HandlerStats stats;
        ScriptedHandler handler(&stats);
        QThread thread;
        auto *anchor = new QObject;
        anchor->moveToThread(&thread);
        thread.start();
        brass::ThreadCaches::enrol(anchor);
        // Returns once the thread has taken what was posted to it before.
        const auto turnTaken = [anchor] { QMetaObject::invokeMethod(anchor, [] {}, Qt::BlockingQueuedConnection); };
        QSemaphore held;
        bool released = false;
        // The thread let go and ended however the test ends.
        const auto end = [&] {
            if (!released)
                held.release();
            released = true;
            if (thread.isRunning()) {
                brass::ThreadCaches::leave(anchor);
                QMetaObject::invokeMethod(anchor, [anchor] { delete anchor; }, Qt::BlockingQueuedConnection);
                thread.quit();
                thread.wait();
            }
        };
        const std::unique_ptr<decltype(end), void (*)(decltype(end) *)> ending(&end, [](decltype(end) *e) { (*e)(); });
        {
            HttpListener listener(settings.get(), &handler);
            HttpConnectionHandlerPool *pool = listener.handlerPool();
            const quint64 givenBack = pool->memoryGivenBack();
            pool->askToGiveBackMemory();
            QVERIFY(pool->giveBackWhenIdle());
            QVERIFY(!pool->memoryToGiveBack());
            turnTaken();
            QVERIFY(pool->memoryToGiveBack());
            QVERIFY(pool->giveBackWhenIdle());
            turnTaken();
            QVERIFY(!pool->memoryToGiveBack());
            QVERIFY(!pool->giveBackWhenIdle());
            QCOMPARE(pool->memoryGivenBack(), givenBack + 2);

            // Asked again, the thread busy until the listener and its pool
            // are gone.
            QMetaObject::invokeMethod(anchor, [&held] { held.acquire(); });
            pool->askToGiveBackMemory();
            QVERIFY(pool->giveBackWhenIdle());
        }
        held.release();
        released = true;
        turnTaken();
    }

    // Busy handlers are never removed.
    void cleanupKeepsBusyHandlers()
    {
        auto settings = makeSettings(dir.filePath(QStringLiteral("busy.ini")),
                                     {{"minThreads", 0}, {"cleanupInterval", 3600000}});
        HandlerStats stats;
        ScriptedHandler handler(&stats);
        HttpListener listener(settings.get(), &handler);
        std::vector<Client> slow = connectClients(listener.serverPort(), 2, "/slow?ms=5000");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 2, 10000);
        std::vector<Client> quick = connectClients(listener.serverPort(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(quick.front().received.endsWith("path=/x"), 10000);
        // The quick one's handler is idle again (on a loaded machine the
        // pool may have made more while every handler was busy: idle too).
        QTRY_VERIFY_WITH_TIMEOUT(listener.handlerPool()->idleCount() >= 1, 10000);
        for (int i = 0; i < 3; ++i)
            QMetaObject::invokeMethod(listener.handlerPool(), "cleanup");
        QCOMPARE(stats.inService.load(), 2);
        QCOMPARE(listener.handlerPool()->size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestPool)
#include "tst_pool.moc"
