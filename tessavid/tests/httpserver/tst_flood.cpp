// The HTTP server under hostile or heavy traffic over loopback: a flood of
// clients that send their request head one byte a second and reopen when
// cut off must not keep a normal client from being served, and very large
// bodies, long pipelines and oversized heads keep their answers.

#include "servertestsupport.h"

#include <QProcess>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// One client that sends a request line and then one header byte per tick,
// and connects again whenever the server drops it.
class DripClient : public QObject
{
public:
    DripClient(quint16 port) : port(port)
    {
        connect(&socket, &QTcpSocket::connected, this, [this] { socket.write("GET /drip HTTP/1.1\r\nHost: h\r\n"); });
        connect(&socket, &QTcpSocket::readyRead, this, [this] { received += socket.readAll(); });
        connect(&socket, &QTcpSocket::disconnected, this, &DripClient::reopen, Qt::QueuedConnection);
        connect(&socket, &QTcpSocket::errorOccurred, this, [this] {
            if (socket.state() == QAbstractSocket::UnconnectedState)
                QMetaObject::invokeMethod(this, &DripClient::reopen, Qt::QueuedConnection);
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void drip()
    {
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.write("X");
    }

    void stop()
    {
        stopped = true;
        socket.abort();
    }

    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }

    int reopened = 0;
    QByteArray received;

private:
    void reopen()
    {
        if (stopped || socket.state() != QAbstractSocket::UnconnectedState)
            return;
        ++reopened;
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    quint16 port;
    QTcpSocket socket;
    bool stopped = false;
};

} // namespace

class TestFlood : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
    }

    // 150 slow clients against a pool of 100 handlers (the default): a
    // normal client that asks on a new connection every 100 ms keeps being
    // answered with 200 while the slow ones are cut off after the read
    // time-out, without an answer, and come back.
    void slowClientFlood()
    {
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 3000}}, &stats));

        std::vector<std::unique_ptr<DripClient>> slow;
        for (int i = 0; i < 150; ++i)
            slow.push_back(std::make_unique<DripClient>(server.port));
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(slow.cbegin(), slow.cend(),
                                             [](const std::unique_ptr<DripClient> &c) { return c->isConnected(); }),
                                 20000);
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&slow] {
            for (auto &client : slow)
                client->drip();
        });
        ticker.start(1000);

        // About 8 s of requests, each on its own connection.
        const QString script = QStringLiteral(
            "import http.client, sys, time\n"
            "port = int(sys.argv[1])\n"
            "end = time.monotonic() + 8\n"
            "statuses = {}\n"
            "i = 0\n"
            "while time.monotonic() < end:\n"
            "    try:\n"
            "        c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)\n"
            "        c.request('GET', '/n?id=%d' % i, headers={'Connection': 'close'})\n"
            "        r = c.getresponse()\n"
            "        body = r.read()\n"
            "        key = str(r.status) if body == b'path=/n%d' % i else 'body %r' % body\n"
            "        c.close()\n"
            "    except Exception as e:\n"
            "        key = type(e).__name__\n"
            "    statuses[key] = statuses.get(key, 0) + 1\n"
            "    i += 1\n"
            "    time.sleep(0.1)\n"
            "print(' '.join('%s=%d' % kv for kv in sorted(statuses.items())))\n");
        QProcess normal;
        normal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        normal.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, QString::number(server.port)});
        QVERIFY(normal.waitForStarted());
        QSignalSpy finished(&normal, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        QVERIFY(finished.wait(30000));
        ticker.stop();
        const QByteArray out = normal.readAllStandardOutput().trimmed();
        QVERIFY2(QRegularExpression(QStringLiteral("^200=\\d+$")).match(QString::fromLatin1(out)).hasMatch(),
                 out.constData());
        QVERIFY2(out.mid(4).toInt() >= 10, out.constData());

        int reopened = 0;
        for (auto &client : slow) {
            reopened += client->reopened;
            QVERIFY2(client->received.isEmpty(), client->received.left(80).constData());
            client->stop();
        }
        // Every slow client was cut off at least once.
        QVERIFY2(reopened >= 150, qPrintable(QString::number(reopened)));
        QCOMPARE(stats.served.load(), out.mid(4).toInt());
    }

    // Large inputs get the answers they always got.
    void largeInputs_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("100 MB body")
            << QStringLiteral("import http.client, sys\n"
                              "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
                              "c.request('POST', '/echo', body=b'x' * (100 << 20))\n"
                              "r = c.getresponse()\n"
                              "print(r.status, r.read())\n")
            << QByteArray("413 b'413 Entity too large\\r\\n'\n");
        QTest::newRow("10000 pipelined requests")
            << QStringLiteral(
                   "import socket, sys, threading\n"
                   "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)\n"
                   "n = 10000\n"
                   "data = b''.join(b'GET /p?id=%d HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n' % i for i in range(n))\n"
                   "threading.Thread(target=s.sendall, args=(data,), daemon=True).start()\n"
                   "def answer(i):\n"
                   "    body = b'path=/p%d' % i\n"
                   "    return b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body) + body\n"
                   "buf = b''\n"
                   "i = 0\n"
                   "while i < n:\n"
                   "    chunk = s.recv(1 << 16)\n"
                   "    if not chunk:\n"
                   "        break\n"
                   "    buf += chunk\n"
                   "    while i < n:\n"
                   "        a = answer(i)\n"
                   "        if len(buf) < len(a):\n"
                   "            break\n"
                   "        if buf[:len(a)] != a:\n"
                   "            print('answer', i, 'is', buf[:80])\n"
                   "            sys.exit(1)\n"
                   "        buf = buf[len(a):]\n"
                   "        i += 1\n"
                   "print(i, len(buf))\n")
            << QByteArray("10000 0\n");
        QTest::newRow("1 MB header")
            << QStringLiteral(
                   "import socket, sys, threading\n"
                   "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)\n"
                   "def send():\n"
                   "    try:\n"
                   "        s.sendall(b'GET / HTTP/1.1\\r\\nHost: h\\r\\nX-Big: ' + b'y' * (1 << 20) + b'\\r\\n\\r\\n')\n"
                   "    except OSError:\n"
                   "        pass\n"
                   "threading.Thread(target=send, daemon=True).start()\n"
                   "buf = b''\n"
                   "while True:\n"
                   "    chunk = s.recv(1 << 16)\n"
                   "    if not chunk:\n"
                   "        break\n"
                   "    buf += chunk\n"
                   "print(repr(buf))\n")
            << QByteArray("b'HTTP/1.1 413 entity too large\\r\\nConnection: close\\r\\n\\r\\n413 Entity too large\\r\\n'\n");
    }

    void largeInputs()
    {
        QFETCH(QString, script);
        QFETCH(QByteArray, output);
        HandlerStats stats;
        TestServer server;
        // A refused body is drained for one read time-out: long enough here
        // for 100 MB on a loaded machine under the sanitizers.
        QVERIFY(server.start({{"readTimeout", 60000}}, &stats));
        QCOMPARE(runPython(script, {QString::number(server.port)}), output);
    }
};

QTEST_GUILESS_MAIN(TestFlood)
#include "tst_flood.moc"
