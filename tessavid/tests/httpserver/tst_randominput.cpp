// Bad input over real sockets: random and mutated requests sent in random
// pieces, abrupt disconnects, and the inputs kept from fuzzing the parser.

#include "servertestsupport.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QtTest>

// keptInputs hands stored bytes straight to HttpRequest through a buffer, while mutatedRequests
// drives a running TestServer with what mutate makes of a few seeds. Neither expects a particular
// parse: they ask for a status within range, connections that end, answers that begin as HTTP, and
// a server that still works afterwards. initTestCase runs before both and checks the directory
// that they share.
class TestRandomInput : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    static QByteArray mutate(QByteArray bytes, QRandomGenerator &random)
    {
        // Zero to five edits. The loop also stops once the bytes are empty, since no position
        // could then be drawn.
        const int mutations = random.bounded(6);
        for (int m = 0; m < mutations && !bytes.isEmpty(); ++m) {
            const int pos = random.bounded(bytes.size());
            switch (random.bounded(4)) {
            case 0: bytes[pos] = char(random.bounded(256)); break;
            case 1: bytes.insert(pos, QByteArray(random.bounded(1, 40), char(random.bounded(256)))); break;
            case 2: bytes.remove(pos, random.bounded(1, 10)); break;
            // Copies up to 20 bytes of the request to another place in it, which can repeat
            // headers or line ends.
            default: bytes.insert(pos, bytes.mid(random.bounded(bytes.size()), 20)); break;
            }
        }
        // One time in ten the edits are thrown away for 1 to 399 wholly random bytes.
        if (random.bounded(10) == 0) {
            bytes.resize(random.bounded(1, 400));
            for (char &c : bytes)
                c = char(random.bounded(256));
        }
        return bytes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
    }

    // Inputs that once broke the parser, fed as one delivery and byte by byte.
    void keptInputs()
    {
        const QString folder = qEnvironmentVariable("NALVEX_SOURCE_DIR")
                               + QStringLiteral("/tessavid/tests/httpserver/randominput");
        QDirIterator it(folder, {QStringLiteral("*.bin")}, QDir::Files);
        int count = 0;
        auto settings = makeSettings(dir.filePath(QStringLiteral("kept.ini")),
                                     {{"maxRequestSize", 65536}, {"maxMultiPartSize", 65536}});
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            // The step is the full size or 1, so a file of 50 bytes gives one call, then 50 calls.
            // An empty file gives none, and its step of 0 does no harm.
            for (bool whole : {true, false}) {
                QBuffer device;
                device.open(QIODevice::ReadWrite);
                HttpRequest request(settings.get());
                for (int i = 0; i < bytes.size(); i += whole ? bytes.size() : 1) {
                    // Appended to the underlying array because QBuffer has one position for
                    // reading and writing: write() would move it past the new bytes, and the
                    // request would find nothing to read.
                    device.buffer().append(bytes.mid(i, whole ? bytes.size() : 1));
                    request.readFromDevice(device);
                }
                QVERIFY(request.getStatus() >= HttpRequest::AwaitingRequestLine
                        && request.getStatus() <= HttpRequest::Aborted);
            }
            ++count;
        }
        // A wrong folder or an unset variable would otherwise pass with nothing tested.
        QVERIFY2(count > 0, qPrintable(folder));
    }

    void mutatedRequests()
    {
        // Counted before the server starts, as the baseline for the check after it stops.
        const int threadsBefore = processThreadCount();
        HandlerStats stats;
        TestServer server;
        QVERIFY(server.start({{"readTimeout", 300}, {"maxRequestSize", 65536}, {"maxThreads", 30}}, &stats));
        const QList<QByteArray> seeds = {
            "GET /a?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"2\"\r\n\r\n",
            "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2",
            "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "POST /m HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=q\r\nContent-Length: 60\r\n\r\n"
            "--q\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--q--\r\n",
            "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
        };
        // The fixed seed repeats the same bytes, piece sizes and aborts on each run; only the
        // timing differs.
        QRandomGenerator random(20261212);
        for (int batch = 0; batch < 30; ++batch) {
            std::vector<std::unique_ptr<QTcpSocket>> clients;
            for (int i = 0; i < 20; ++i) {
                const QByteArray bytes = mutate(seeds.at(random.bounded(seeds.size())), random);
                auto client = std::make_unique<QTcpSocket>();
                client->connectToHost(QHostAddress::LocalHost, server.port);
                QVERIFY(client->waitForConnected(5000));
                for (int offset = 0; offset < bytes.size();) {
                    const int piece = random.bounded(1, 64);
                    client->write(bytes.mid(offset, piece));
                    // The result is ignored, because the server may already have closed a
                    // connection whose request it gave up.
                    client->waitForBytesWritten(1000);
                    offset += piece;
                }
                // About a third disconnect abruptly, perhaps in the middle of a request; the rest
                // stay open until the whole batch is sent.
                if (random.bounded(3) == 0)
                    client->abort();
                else
                    clients.push_back(std::move(client));
            }
            for (auto &client : clients) {
                QByteArray received;
                // Ends at the disconnect or after 5 seconds without data. The client doesn't close
                // here, so the state check below fails if the server leaves the connection open.
                while (client->state() == QAbstractSocket::ConnectedState && client->waitForReadyRead(5000))
                    received += client->readAll();
                received += client->readAll();
                QCOMPARE(client->state(), QAbstractSocket::UnconnectedState);
                // Closing without an answer is accepted. A wrong answer is shown in hex, as it may
                // hold unprintable bytes.
                if (!received.isEmpty())
                    QVERIFY2(received.startsWith("HTTP/1.1 "), received.left(80).toHex().constData());
            }
        }
        // After 600 connections a plain request must still get its exact answer; "path=/alive" is
        // the 11 bytes announced.
        RawClient last;
        QVERIFY(last.connectTo(server.port));
        last.send("GET /alive HTTP/1.1\r\nHost: h\r\n\r\n");
        QCOMPARE(last.readAnswer(), QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\npath=/alive"));

        // Stopping ends every thread the server started.
        QVERIFY(server.stop());
        QTRY_VERIFY_WITH_TIMEOUT(processThreadCount() <= threadsBefore, 10000);
    }
};

QTEST_GUILESS_MAIN(TestRandomInput)
#include "tst_randominput.moc"
