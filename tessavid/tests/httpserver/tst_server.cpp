// The HTTP server as a whole: worker, listener, handler pool and connection
// handlers, driven over loopback by curl, Python's http.client and raw sockets.

#include "httpserver/httplistener.h"
#include "servertestsupport.h"

#include <QProcess>
#include <QtTest>

// Critical lines logged while a handler is installed, passed on as well.
QStringList &criticalLines()
{
    static QStringList lines;
    return lines;
}

QMutex criticalMutex;
QtMessageHandler passOn = nullptr;

void keepCritical(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg) {
        QMutexLocker locker(&criticalMutex);
        criticalLines().append(message);
    }
    if (passOn)
        passOn(type, context, message);
}

class TestServerRun : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    static QByteArray ok(const QByteArray &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    static QByteArray run(const QString &program, const QStringList &arguments, QByteArray *errors = nullptr)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(20000))
            return "<timeout>";
        if (errors)
            *errors = process.readAllStandardError();
        return process.readAllStandardOutput();
    }

    // A request on a new connection is answered once a handler is free again
    // (until then new connections may get the 503 answer).
    static bool servedEventually(quint16 port, const QByteArray &path)
    {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            RawClient next;
            if (!next.connectTo(port))
                return false;
            next.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
            const QByteArray answer = next.readAnswer();
            if (answer == ok("path=" + path))
                return true;
            if (!answer.startsWith("HTTP/1.1 503 "))
                return false;
            QTest::qWait(20);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
    }

    // Without a settings file the server listens on a port the system chose.
    void curlKeepsTheConnection()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({}, &stats));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port);
        QByteArray errors;
        const QByteArray out = run(QStringLiteral("curl"), {"-sv", base + "/a?id=1", base + "/b?id=2"}, &errors);
        QCOMPARE(out, QByteArray("path=/a1path=/b2"));
        QVERIFY2(errors.contains("Re-using existing connection"), errors.constData());
    }

    void curlBodies_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("interim");
        QTest::addColumn<QByteArray>("answer");
        const QByteArray form = "POST /echo a=1 b=two body=a=1&b=two";
        QTest::newRow("form body") << QStringList{"-d", "a=1&b=two"} << QByteArray() << form;
        QTest::newRow("chunked body") << QStringList{"-H", "Transfer-Encoding: chunked", "-d", "a=1&b=two"}
                                      << QByteArray() << form;
        QTest::newRow("expect 100-continue")
            << QStringList{"-H", "Expect: 100-continue", "-d", "a=1&b=two"} << QByteArray("HTTP/1.1 100 Continue")
            << form;
        // A multipart body is split into parameters and files; its bytes are
        // not offered as the body.
        QTest::newRow("multipart fields") << QStringList{"-F", "a=1", "-F", "b=two"} << QByteArray()
                                          << QByteArray("POST /echo a=1 b=two body=");
        QTest::newRow("multipart upload of 3 MiB")
            << QStringList{"-H", "Expect: 100-continue", "-F", "a=1", "-F", "b=@" + dir.filePath("upload.bin")}
            << QByteArray("HTTP/1.1 100 Continue") << QByteArray("POST /echo a=1 b=upload.bin body=");
    }

    void curlBodies()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, interim);
        QFETCH(QByteArray, answer);
        QFile upload(dir.filePath("upload.bin"));
        QVERIFY(upload.open(QIODevice::WriteOnly | QIODevice::Truncate));
        upload.write(QByteArray(3 << 20, 'u'));
        upload.close();
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({}, &stats));
        QByteArray errors;
        const QByteArray out = run(QStringLiteral("curl"),
                                   QStringList{"-sv"} << options
                                                      << QStringLiteral("http://127.0.0.1:%1/echo").arg(server.port),
                                   &errors);
        QCOMPARE(out, answer);
        if (!interim.isEmpty())
            QVERIFY2(errors.contains(interim), errors.constData());
    }

    void pythonClient()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 5000}}, &stats));
        const QString script = QStringLiteral(
            "import http.client, sys\n"
            "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
            "for i in range(3):\n"
            "    c.request('POST', '/echo?a=%d' % i, body='b=x%d' % i,\n"
            "              headers={'Content-Type': 'application/x-www-form-urlencoded'})\n"
            "    r = c.getresponse()\n"
            "    print(r.status, r.getheader('Content-Type'), r.read().decode())\n"
            "c.request('GET', '/nothing')\n"
            "r = c.getresponse()\n"
            "print(r.status, r.getheader('Content-Length'), repr(r.read()))\n");
        const QByteArray out = run(QStringLiteral("python3"), {"-c", script, QString::number(server.port)});
        QCOMPARE(out, QByteArray("200 text/plain POST /echo a=0 b=x0 body=b=x0\n"
                                 "200 text/plain POST /echo a=1 b=x1 body=b=x1\n"
                                 "200 text/plain POST /echo a=2 b=x2 body=b=x2\n"
                                 "200 0 b''\n"));
    }

    // A client that sends its whole oversized body before it reads still
    // gets the refusal instead of a reset connection.
    void pythonOversizedBody()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestSize", 10000}}, &stats));
        const QString script = QStringLiteral(
            "import http.client, sys\n"
            "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
            "c.request('POST', '/echo', body=b'x' * 5000000)\n"
            "r = c.getresponse()\n"
            "print(r.status, r.read())\n");
        const QByteArray out = run(QStringLiteral("python3"), {"-c", script, QString::number(server.port)});
        QCOMPARE(out, QByteArray("413 b'413 Entity too large\\r\\n'\n"));
        QCOMPARE(stats.served.load(), 0);
    }

    void connectionHeader_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("closes");
        QTest::newRow("close") << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n") << true;
        QTest::newRow("Close") << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n") << true;
        QTest::newRow("keep-alive by default") << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\n\r\n") << false;
        QTest::newRow("HTTP/1.0 closes by default") << QByteArray("GET /x HTTP/1.0\r\n\r\n") << true;
        QTest::newRow("HTTP/1.0 asking to keep it")
            << QByteArray("GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n") << false;
        QTest::newRow("HTTP/1.1 closing among options")
            << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\nConnection: TE, close\r\n\r\n") << true;
    }

    void connectionHeader()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, closes);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 5000}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send(request);
        if (closes) {
            // The answer says that the connection ends, and still has a
            // length; the connection ends at once, not after the read
            // time-out.
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(client.readAnswer(),
                     QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\npath=/x"));
            QVERIFY(client.waitClosed());
            QVERIFY(client.buffer.isEmpty());
            QVERIFY2(clock.elapsed() < 1000, QByteArray::number(clock.elapsed()).constData());
        } else if (request.contains("HTTP/1.0")) {
            // Told so, since a client of HTTP/1.0 closes otherwise.
            QCOMPARE(client.readAnswer(),
                     QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 7\r\n\r\npath=/x"));
            client.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
            QCOMPARE(client.readAnswer(), ok("path=/again"));
        } else {
            QCOMPARE(client.readAnswer(), ok("path=/x"));
            client.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
            QCOMPARE(client.readAnswer(), ok("path=/again"));
        }
    }

    // Requests sent together are answered in order, also when one of them
    // waits in a nested event loop while the next is already buffered.
    void pipelining()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 5000}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /slow?ms=200&id=2 HTTP/1.1\r\nHost: h\r\n\r\nGET /3 HTTP/1.1\r\nHost: h\r\n\r\nGET /4 HT");
        QCOMPARE(client.readAnswer(), ok("path=/1"));
        // Sent while the slow request is being served.
        client.send("TP/1.1\r\nHost: h\r\n\r\nGET /late HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(client.readAnswer(), ok("done /slow 2"));
        QCOMPARE(client.readAnswer(), ok("path=/3"));
        QCOMPARE(client.readAnswer(), ok("path=/4"));
        QCOMPARE(client.readAnswer(), ok("path=/late"));
        QCOMPARE(stats.maxDepth.load(), 1);
        QCOMPARE(stats.served.load(), 5);
    }

    // More pipelined bytes than the connection buffers ahead arrive while a
    // request is served: every request is still read and answered in order,
    // also the one cut in two by the buffer's end.
    void pipeliningBeyondReadBuffer()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 3000}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send("GET /slow?ms=500&id=0 HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 1, 5000);
        const QByteArray pad(20000, 'p');
        QByteArray burst;
        const int count = 20;
        for (int i = 1; i <= count; ++i)
            burst += "GET /p?id=" + QByteArray::number(i) + " HTTP/1.1\r\nHost: h\r\nX-Pad: " + pad + "\r\n\r\n";
        client.send(burst);
        QCOMPARE(client.readAnswer(), ok("done /slow 0"));
        for (int i = 1; i <= count; ++i)
            QCOMPARE(client.readAnswer(4000), ok("path=/p" + QByteArray::number(i)));
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("broken request line")
            << QByteArray("HELLO\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n");
        QTest::newRow("negative length")
            << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n");
        QTest::newRow("body too large")
            << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n")
            << QByteArray("HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n");
        QTest::newRow("head too large")
            << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nX: " + QByteArray(3000, 'y') + "\r\n\r\n")
            << QByteArray("HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n");
        QTest::newRow("unknown transfer coding")
            << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: br\r\n\r\n")
            << QByteArray("HTTP/1.1 501 not implemented\r\nConnection: close\r\n\r\n501 not implemented\r\n");
        // A GET or HEAD carries no body; what follows it is never taken for
        // a request of its own.
        QTest::newRow("GET with a body, a request pipelined behind")
            << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 37\r\n\r\n"
                          "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n");
        QTest::newRow("GET with a body still to come")
            << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n");
        QTest::newRow("HEAD with a chunked body")
            << QByteArray("HEAD /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n");
        QTest::newRow("two Authorization headers")
            << QByteArray("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: login a\r\nAuthorization: login b\r\n\r\n")
            << QByteArray("HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n");
        QTest::newRow("chunked multipart")
            << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: multipart/form-data; boundary=x\r\n\r\n")
            << QByteArray("HTTP/1.1 411 length required\r\nConnection: close\r\n\r\n411 Length required\r\n");
    }

    void refusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxRequestSize", 10000}, {"maxHeaderSize", 2048}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send(request);
        QVERIFY(client.waitClosed());
        QCOMPARE(client.buffer, answer);
        QCOMPARE(stats.served.load(), 0);
    }

    // A refusal that follows a large answer still being sent goes out whole,
    // after the whole answer.
    void refusalAfterLargeAnswer()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 5000}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send("GET /bigone?mb=16 HTTP/1.1\r\nHost: h\r\n\r\nBROKEN\r\n\r\n");
        QVERIFY(client.waitClosed());
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n";
        const QByteArray refusal = "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";
        QVERIFY(client.buffer.startsWith(head));
        QCOMPARE(client.buffer.size(), head.size() + (16 << 20) + refusal.size());
        QVERIFY(client.buffer.endsWith(refusal));
    }

    // A handler that throws or writes nothing still completes the answer and
    // keeps the connection.
    void handlerFailures_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("throws") << QByteArray("/throw");
        QTest::newRow("writes nothing") << QByteArray("/nothing");
    }

    void handlerFailures()
    {
        QFETCH(QByteArray, path);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 5000}}, &stats));
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(client.readAnswer(), QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        client.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(client.readAnswer(), ok("path=/next"));
    }

    // With every handler busy a request that may not wait gets exactly the
    // 503 text.
    void poolFull()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 2}, {"maxRequestsPerAddress", 2}, {"readTimeout", 10000}, {"requestWait", 0}},
                             &stats));
        RawClient first, second, third;
        QVERIFY(first.connectTo(server.port));
        first.send("GET /slow?ms=1000&id=1 HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(second.connectTo(server.port));
        second.send("GET /slow?ms=1000&id=2 HTTP/1.1\r\nHost: h\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 2, 10000);
        QVERIFY(third.connectTo(server.port));
        third.send("GET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(third.waitClosed());
        QCOMPARE(third.buffer,
                 QByteArray("HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n"));
        // A freed handler serves the next request, on a kept-alive connection too.
        QCOMPARE(first.readAnswer(), ok("done /slow 1"));
        QVERIFY(servedEventually(server.port, "/4"));
        first.send("GET /5 HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(first.readAnswer(), ok("path=/5"));
    }

    // Silent clients and slow heads are cut off without an answer; a body
    // that does not come whole within the body time-out is told so (408).
    void slowClients_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("drip");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("silent") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("slow head") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n") << QByteArray("X-Drip: 1\r\n")
                                   << QByteArray();
        QTest::newRow("slow body") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n")
                                   << QByteArray("a")
                                   << QByteArray("HTTP/1.1 408 request timeout\r\nConnection: close\r\n"
                                                 "Content-Length: 31\r\n\r\nThe body did not come in time\r\n");
        QTest::newRow("silent body") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n")
                                     << QByteArray()
                                     << QByteArray("HTTP/1.1 408 request timeout\r\nConnection: close\r\n"
                                                   "Content-Length: 31\r\n\r\nThe body did not come in time\r\n");
    }

    void slowClients()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, drip);
        QFETCH(QByteArray, answer);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 400}, {"bodyTimeout", 900}}, &stats));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(client.waitForConnected(5000));
        client.write(start);
        QTimer dripper;
        QObject::connect(&dripper, &QTimer::timeout, &client, [&] { client.write(drip); });
        if (!drip.isEmpty())
            dripper.start(100);
        QByteArray received;
        QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 10000);
        received += client.readAll();
        QCOMPARE(received, answer);
        QCOMPARE(stats.served.load(), 0);
    }

    // A body that comes in pieces is read as long as no gap lasts the read
    // time-out, within the body time-out, however slowly it comes.
    void slowBodyWithinDeadline()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 400}, {"minBodyRate", 8}, {"bodyTimeout", 20000}}, &stats));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(client.waitForConnected(5000));
        client.write("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n");
        const QByteArray body = "a=1&b=234567";
        int sent = 0;
        QTimer dripper;
        QObject::connect(&dripper, &QTimer::timeout, &client, [&] {
            if (sent < body.size())
                client.write(body.mid(sent++, 1));
        });
        dripper.start(100);
        QByteArray received;
        QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { received += client.readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(received.endsWith("POST /echo a=1 b=234567 body=a=1&b=234567"), 10000);
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    }

    // Each body's time-out is its own: beside a body that keeps coming (its
    // deadline moved on at each piece, begun first), one that stops gets its
    // 408 at its own time, while the first is still coming; the first is
    // served once the rest of it comes.
    void silentBodyBesideAComingOne()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 1000}, {"minBodyRate", 8}, {"bodyTimeout", 60000}}, &stats));
        QTcpSocket coming;
        coming.connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(coming.waitForConnected(5000));
        const QByteArray body = "a=" + QByteArray(998, 'x');
        coming.write("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
        int sent = 0;
        QTimer dripper;
        QObject::connect(&dripper, &QTimer::timeout, &coming, [&] {
            if (sent < body.size() - 1)
                coming.write(body.mid(sent++, 1));
        });
        dripper.start(100);
        QByteArray comingReceived;
        QObject::connect(&coming, &QTcpSocket::readyRead, &coming, [&] { comingReceived += coming.readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(sent >= 2, 10000);
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(silent.waitForConnected(5000));
        silent.write("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\na=");
        QByteArray silentReceived;
        QObject::connect(&silent, &QTcpSocket::readyRead, &silent, [&] { silentReceived += silent.readAll(); });
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 30000);
        silentReceived += silent.readAll();
        QVERIFY2(silentReceived.startsWith("HTTP/1.1 408 request timeout\r\n"), silentReceived.constData());
        QVERIFY(sent < body.size() - 1);
        QCOMPARE(comingReceived, QByteArray());
        dripper.stop();
        coming.write(body.mid(sent));
        QTRY_VERIFY_WITH_TIMEOUT(comingReceived.endsWith("body=" + body), 10000);
        QCOMPARE(coming.state(), QAbstractSocket::ConnectedState);
    }

    // Bodies on their way hold no handler: with one handler, a request is
    // served at once while bodies trickle in on many connections, and a
    // handler takes each of those only when its whole body is there.
    void slowBodiesHoldNoHandler()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 1}, {"reservedThreads", 0}, {"requestWait", 10000}, {"readTimeout", 5000}},
                             &stats));
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(std::make_unique<RawClient>());
            QVERIFY(slow.back()->connectTo(server.port));
            slow.back()->send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na");
        }
        QElapsedTimer timer;
        timer.start();
        RawClient quick;
        QVERIFY(quick.connectTo(server.port));
        quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(quick.readAnswer(), ok("path=/quick"));
        QVERIFY2(timer.elapsed() < 2000, QByteArray::number(timer.elapsed()));
        QCOMPARE(stats.served.load(), 1);
        for (auto &client : slow)
            client->send("bc");
        for (auto &client : slow)
            QVERIFY(client->readAnswer().endsWith("body=abc"));
    }

    // A client that does not read its answer loses the connection after the
    // write time-out, and the handler is free again.
    void writeDeadline_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("chunked parts") << QByteArray("GET /big?mb=256 HTTP/1.1\r\nHost: h\r\n\r\n");
        QTest::newRow("last part ended by the close") << QByteArray("GET /bigclose?mb=64 HTTP/1.1\r\nHost: h\r\n\r\n");
    }

    void writeDeadline()
    {
        QFETCH(QByteArray, request);
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 1}, {"readTimeout", 500}}, &stats));
        QTcpSocket lazy;
        lazy.setReadBufferSize(1024);
        lazy.connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(lazy.waitForConnected(5000));
        lazy.write(request);
        QVERIFY(lazy.waitForBytesWritten(5000));
        QTRY_VERIFY_WITH_TIMEOUT(stats.served.load() == 1 && stats.inService.load() == 0, 20000);
        QVERIFY(servedEventually(server.port, "/after"));
    }

    // A large answer that a client keeps taking, slowly, is not cut off by
    // the read time-out of the kept-alive connection.
    void slowReaderGetsWholeAnswer()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 1000}}, &stats));
        QTcpSocket client;
        client.setReadBufferSize(65536);
        client.connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(client.waitForConnected(5000));
        client.write("GET /bigone?mb=24 HTTP/1.1\r\nHost: h\r\n\r\n");
        qint64 received = 0;
        QTimer reader;
        QObject::connect(&reader, &QTimer::timeout, &client, [&] { received += client.readAll().size(); });
        reader.start(10);
        const qint64 expected = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 25165824\r\n\r\n").size() + (24 << 20);
        QTRY_VERIFY_WITH_TIMEOUT(received >= expected || client.state() == QAbstractSocket::UnconnectedState, 20000);
        reader.stop();
        received += client.readAll().size();
        QCOMPARE(received, expected);
    }

    // While a request is served in a nested event loop, a client that goes
    // away does not free the handler, and no other client can get its answer.
    void disconnectWhileServing()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"maxThreads", 1}, {"readTimeout", 5000}}, &stats));
        {
            RawClient leaving;
            QVERIFY(leaving.connectTo(server.port));
            leaving.send("GET /slow?ms=500&id=A HTTP/1.1\r\nHost: h\r\n\r\n");
            QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 1, 5000);
            leaving.socket.abort();
        }
        RawClient other;
        QVERIFY(other.connectTo(server.port));
        other.send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
        const QByteArray answer = other.readAnswer();
        QVERIFY2(answer == ok("path=/other")
                     || answer == "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n",
                 answer.constData());
        QVERIFY(servedEventually(server.port, "/next"));
        QCOMPARE(stats.maxDepth.load(), 1);
    }

    // Stopping does not wait for a handler that would take a minute: nested
    // event loops end, a handler that watches for interruption gives up, and
    // one that ignores both is never ended by force: after the bounded wait
    // its connection is cut, its thread is left running detached with what
    // it uses, and the stop reports it. The thread ends once it returns.
    void stopWithBusyHandler_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("nested event loop") << QByteArray("/hang");
        QTest::newRow("watches for interruption") << QByteArray("/polite");
        QTest::newRow("ignores everything") << QByteArray("/stuck");
        QTest::newRow("writes to a client that does not read") << QByteArray("/big?mb=256");
        // The answer is written, and the broken request after it is refused
        // while the client still has not read the answer.
        QTest::newRow("refuses while a client does not read")
            << QByteArray("/bigone?mb=64 HTTP/1.1\r\nHost: h\r\n\r\nBROKEN\r\n\r\nGET /");
    }

    void stopWithBusyHandler()
    {
        QFETCH(QByteArray, path);
        const int threadsBefore = processThreadCount();
        HandlerStats stats;
        TestServer server;
        // The write time-out is far longer than the bounded wait of the stop.
        QVERIFY(server.start({{"readTimeout", 20000}}, &stats));
        RawClient client;
        client.socket.setReadBufferSize(1024);
        QVERIFY(client.connectTo(server.port));
        client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        if (path.startsWith("/bigone"))
            QTRY_VERIFY_WITH_TIMEOUT(stats.served.load() == 1 && stats.inService.load() == 0, 20000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 1, 20000);
        const bool stuck = path == "/stuck";
        if (stuck) {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("did not stop in time, its connection is cut"));
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("HttpWorker: 1 connection handler\\(s\\) did not stop"));
        }
        criticalLines().clear();
        passOn = qInstallMessageHandler(keepCritical);
        const bool stopped = server.stop(30000);
        qInstallMessageHandler(passOn);
        passOn = nullptr;
        QVERIFY(stopped);
        // Only a handler that ignores every request to stop is left behind.
        QCOMPARE(criticalLines().filter(QStringLiteral("did not stop in time")).size(), stuck ? 1 : 0);
        QCOMPARE(criticalLines().filter(QStringLiteral("the HTTP server did not stop cleanly")).size(), stuck ? 1 : 0);
        // Now the client takes everything up to the close.
        client.socket.setReadBufferSize(0);
        QVERIFY(client.waitClosed());
        if (stuck) {
            QCOMPARE(stats.inService.load(), 1);
            stats.releaseStuck = true;
        }
        // The handler left behind ends its request (it still uses `stats`)
        // before they go; then its thread ends too.
        QTRY_COMPARE_WITH_TIMEOUT(stats.inService.load(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= threadsBefore, 10000);
    }

    // A port taken by someone else makes the start fail, with a logged error.
    void bindFailure()
    {
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        makeSettings(HttpWorker::settingsPath(), {{"port", blocker.serverPort()}}, QStringLiteral("LISTENER"));
        HttpWorker worker;
        QSignalSpy started(&worker, &brass::AbstractWorker::started);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("HttpListener: Cannot bind on port"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("HttpWorker: "));
        worker.start();
        QCOMPARE(started.count(), 0);
        QCOMPARE(worker.listeningPort(), quint16(0));
    }

    // A port or host it cannot use refuses the start, naming the file, the
    // key and the value as written; a missing port or file gives the
    // default port, said in the log.
    void listenerSettings_data()
    {
        QTest::addColumn<QByteArray>("file");   // empty: no file
        QTest::addColumn<QString>("refusal");   // empty: listens on the default port
        QTest::newRow("no file") << QByteArray() << QString();
        QTest::newRow("no port") << QByteArray("[LISTENER]\nreadTimeout=5000\n") << QString();
        QTest::newRow("port with a blank") << QByteArray("[LISTENER]\nport=80 88\n") << "port=80 88 is no port";
        QTest::newRow("port as a list") << QByteArray("[LISTENER]\nport=80, 88\n") << "port=80, 88 is no port";
        QTest::newRow("port 0") << QByteArray("[LISTENER]\nport=0\n") << "port=0 is no port";
        QTest::newRow("port 70000") << QByteArray("[LISTENER]\nport=70000\n") << "port=70000 is no port";
        QTest::newRow("port 65536") << QByteArray("[LISTENER]\nport=65536\n") << "port=65536 is no port";
        QTest::newRow("port negative") << QByteArray("[LISTENER]\nport=-1\n") << "port=-1 is no port";
        QTest::newRow("port empty") << QByteArray("[LISTENER]\nport=\n") << "port= is no port";
        QTest::newRow("host a name") << QByteArray("[LISTENER]\nhost=shop server\n") << "host=shop server is no IP";
        QTest::newRow("host localhost") << QByteArray("[LISTENER]\nport=PORT\nhost=localhost\n")
                                        << "host=localhost is no IP";
        // A port written in another way: used where it is one number,
        // refused where it is read as something else; "PORT" is the free port.
        QTest::newRow("port with blanks around") << QByteArray("[LISTENER]\nport=  PORT  \n") << QString();
        QTest::newRow("port after a BOM, CRLF")
            << QByteArray("\xEF\xBB\xBF[LISTENER]\r\nport=PORT\r\nhost=127.0.0.1\r\n") << QString();
        QTest::newRow("port with a ; comment") << QByteArray("[LISTENER]\nport=PORT ; the tills' port\n") << QString();
        QTest::newRow("host ::1") << QByteArray("[LISTENER]\nport=PORT\nhost=::1\n") << QString();
        QTest::newRow("host 0.0.0.0") << QByteArray("[LISTENER]\nport=PORT\nhost=0.0.0.0\n") << QString();
        QTest::newRow("port with a # comment") << QByteArray("[LISTENER]\nport=8088 # tills\n")
                                               << "port=8088 # tills is no port";
        // A port written where it is not read would have the server serve
        // on the default port instead.
        QTest::newRow("port in no section") << QByteArray("port=9000\n")
                                            << "port=9000 (line 1) is not read: port is read in [LISTENER]";
        QTest::newRow("section in lower case") << QByteArray("[listener]\nport=9000\n")
                                               << "(line 1) is not read: the section is spelled [LISTENER]";
        QTest::newRow("key capitalised") << QByteArray("[LISTENER]\nPort=9000\n")
                                         << "Port=9000 (line 2) is not read: the key is spelled port";
        // Read as QSettings has always read them (the last port, one
        // section), and said in a warning.
        QTest::newRow("duplicate port: the last") << QByteArray("[LISTENER]\nport=1\nport=PORT\n") << QString();
        QTest::newRow("section twice: one") << QByteArray("[LISTENER]\nport=PORT\n[LISTENER]\nhost=127.0.0.1\n")
                                            << QString();
        // CR alone ends a line, as the reader takes it: never wrapped.
        QTest::newRow("port 70000, CR") << QByteArray("[LISTENER]\rport=70000\r") << "port=70000 is no port";
        // Shapes earlier releases started with: read as they read them
        // (ignored, at most maxThreads idle, 0 the default), said in a
        // warning, and served.
        QTest::newRow("unknown key") << QByteArray("[LISTENER]\nport=PORT\nmaxClients=5\n") << QString();
        QTest::newRow("minThreads above maxThreads")
            << QByteArray("[LISTENER]\nport=PORT\nmaxThreads=4\nminThreads=5\n") << QString();
        QTest::newRow("maxConnections 0") << QByteArray("[LISTENER]\nport=PORT\nmaxConnections=0\n") << QString();
        QTest::newRow("port signed") << QByteArray("[LISTENER]\nport=+8088\n") << "port=+8088 is no port";
        QTest::newRow("port in hex") << QByteArray("[LISTENER]\nport=0x1f98\n") << "port=0x1f98 is no port";
        // The settings that decide whether anything is served: a zero or a
        // value read as zero would leave the server listening and serving
        // nothing.
        QTest::newRow("maxThreads 0") << QByteArray("[LISTENER]\nport=PORT\nmaxThreads=0\n")
                                      << "maxThreads=0 is no whole number from 1 to";
        QTest::newRow("maxThreads garbage") << QByteArray("[LISTENER]\nport=PORT\nmaxThreads=many\n")
                                            << "maxThreads=many is no whole number from 1 to";
        QTest::newRow("maxThreads negative") << QByteArray("[LISTENER]\nport=PORT\nmaxThreads=-4\n")
                                             << "maxThreads=-4 is no whole number from 1 to";
        QTest::newRow("maxPendingConnections 0") << QByteArray("[LISTENER]\nport=PORT\nmaxPendingConnections=0\n")
                                                 << "maxPendingConnections=0 is no whole number from 1 to";
        QTest::newRow("maxRequestSize garbage") << QByteArray("[LISTENER]\nport=PORT\nmaxRequestSize=16M\n")
                                                << "maxRequestSize=16M is no whole number from 1 to";
        QTest::newRow("maxBodyBytes garbage") << QByteArray("[LISTENER]\nport=PORT\nmaxBodyBytes=64 MiB\n")
                                              << "maxBodyBytes=64 MiB is no whole number from 1 to";
        QTest::newRow("readTimeout in seconds") << QByteArray("[LISTENER]\nport=PORT\nreadTimeout=10s\n")
                                                << "readTimeout=10s is no whole number from 1 to";
        QTest::newRow("reservedThreads all") << QByteArray("[LISTENER]\nport=PORT\nmaxThreads=4\nreservedThreads=4\n")
                                             << "reservedThreads=4 keeps every handler for documents and reports";
        QTest::newRow("numbers as written") << QByteArray("[LISTENER]\nport=PORT\nmaxThreads= 8 \nreservedThreads=0\n"
                                                          "maxBodyBytes=4294967296\nrequestWait=0\n")
                                            << QString();
    }

    void listenerSettings()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, refusal);
        const QString path = HttpWorker::settingsPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        // The default stands for the server's 8088: a port free here.
        quint16 fallback = 0;
        {
            QTcpServer probe;
            // Free on every address, as the listener takes it (a port free
            // on 127.0.0.1 alone may be held elsewhere).
            QVERIFY(probe.listen(QHostAddress::Any, 0));
            fallback = probe.serverPort();
        }
        const bool portNamed = file.contains("PORT");
        file.replace("PORT", QByteArray::number(fallback));
        if (!file.isEmpty()) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file);
            // A time of its own: the settings cache reads a file again only
            // when its time or size changed (written out first, else the
            // close sets the time to now again).
            QVERIFY(out.flush());
            static int written = 0;
            QVERIFY(out.setFileTime(QDateTime::currentDateTime().addSecs(-10 * ++written),
                                    QFileDevice::FileModificationTime));
        }
        HttpWorker worker({}, fallback);
        QSignalSpy refused(&worker, &HttpWorker::settingRefused);
        if (!refusal.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("HttpWorker: " + QRegularExpression::escape(path)
                                                                   + ": .*" + QRegularExpression::escape(refusal)));
        else if (!portNamed)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
                file.isEmpty() ? "HttpWorker: the listener settings .* are not found: defaults are used, port "
                               : "HttpWorker: .* names no \\[LISTENER\\] port: the default port "));
        worker.start();
        if (!refusal.isEmpty()) {
            QCOMPARE(refused.count(), 1);
            QVERIFY(refused.first().first().toString().contains(path));
            QCOMPARE(worker.listeningPort(), quint16(0));
        } else {
            QCOMPARE(refused.count(), 0);
            QCOMPARE(worker.listeningPort(), fallback);
        }
        worker.stop();
        QFile::remove(path);
    }

    // A restart gets the same fixed port back at once.
    void restartOnFixedPort()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::Any, 0));
            port = probe.serverPort();
        }
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"port", port}}, &stats));
        QCOMPARE(server.port, port);
        RawClient before;
        QVERIFY(before.connectTo(port));
        before.send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(before.readAnswer(), ok("path=/before"));
        QSignalSpy stopped(server.worker, &brass::AbstractWorker::stopped);
        QMetaObject::invokeMethod(server.worker, "restart", Qt::QueuedConnection);
        QVERIFY(before.waitClosed());
        QTRY_COMPARE_WITH_TIMEOUT(server.worker->listeningPort(), port, 10000);
        QCOMPARE(stopped.count(), 0);
        RawClient after;
        QVERIFY(after.connectTo(port));
        after.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(after.readAnswer(), ok("path=/after"));
    }
};

QTEST_GUILESS_MAIN(TestServerRun)
#include "tst_server.moc"
