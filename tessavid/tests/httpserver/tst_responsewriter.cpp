// Response writer and cookies: exact bytes on the wire of a loopback
// connection.

#include "httpserver/httpconnection.h"
#include "httpserver/httpcookie.h"
#include "httpserver/httprequest.h"
#include "httpserver/httprequesthandler.h"
#include "httpserver/httpresponse.h"
#include "sockettestsupport.h"

#include <QtTest>

// One step on a response: "S<code> <text>" status, "H<name>=<value>" header,
// "C<name>=<value>" cookie, "X" announce the close, "W<data>" a part,
// "L<data>" the last part.
using Steps = QList<QByteArray>;

// Checks the bytes a response puts on a real socket, and how cookies are parsed and written back.
// The table-driven write test replays small step strings on a fresh response, then compares what
// the client end of a loopback pair receives with the expected text. Two further socket tests
// cover the default handler's answer and a client that stops reading. The cookie test needs no
// connection. Each test builds its own objects, so no state passes between rows.
class TestResponseWriter : public QObject
{
    Q_OBJECT

    // What the client receives, up to `expected` bytes.
    static QByteArray received(SocketPair &pair, int expected)
    {
        // Bytes that have already been buffered must be taken first: waitForReadyRead waits for
        // new data and would not report them.
        QByteArray bytes = pair.client.readAll();
        while (bytes.size() < expected) {
            // The 5 seconds apply to each wait, not to the whole answer. On a time-out or a closed
            // connection the short result is returned, so the caller's comparison shows what did
            // arrive.
            if (!pair.client.waitForReadyRead(5000))
                break;
            bytes += pair.client.readAll();
        }
        return bytes;
    }

private slots:
    // Qt Test runs write() once for each row here, and the column names must match those it
    // fetches.
    void write_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<bool>("closed");

        QTest::newRow("whole body gets a length")
            << Steps{"S501 not implemented", "L501 not implemented"}
            << QByteArray("HTTP/1.1 501 not implemented\r\nContent-Length: 19\r\n\r\n501 not implemented") << false;
        // Since the first write is not the last, the total is unknown when the head goes out, so
        // each part gets its own size line: 2 for "ab", 3 for "cde", then 0 to end the body.
        QTest::newRow("parts are chunked")
            << Steps{"Wab", "Lcde"}
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n")
            << false;
        // 26 letters give the size 1a. The empty last part adds just the closing 0 chunk.
        QTest::newRow("chunk size in lower-case hexadecimal")
            << Steps{"Wabcdefghijklmnopqrstuvwxyz", "L"}
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                          "0\r\n\r\n")
            << false;
        QTest::newRow("empty answer")
            << Steps{"L"} << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << false;
        // With neither a length nor chunks, the client can tell the end of the body only by the
        // close, so this row expects closed to be true.
        QTest::newRow("connection close ends the body by closing")
            << Steps{"HConnection=close", "Lbye"} << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbye")
            << true;
        // The value is matched by case here: "CLOSE" is sent on as an ordinary header, and the
        // body is framed by its length.
        QTest::newRow("upper-case close still gets a length")
            << Steps{"HConnection=CLOSE", "Lbye"}
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 3\r\n\r\nbye") << false;
        // Upper-case letters sort before lower-case ones, and names differing in case are separate
        // headers, so both content types are sent. The generated Content-Length is sorted in with
        // the rest.
        QTest::newRow("headers in byte order of their names")
            << Steps{"Hcontent-type=x", "HServer=s", "HContent-Type=y", "L"}
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: y\r\nServer: s\r\ncontent-type: x\r\n\r\n")
            << false;
        // Cookies are ordered by name, not by the order they were set: a comes before z.
        QTest::newRow("cookies after the headers")
            << Steps{"Cz=1", "Ca=2", "L"}
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSet-Cookie: a=2; Version=1\r\n"
                          "Set-Cookie: z=1; Version=1\r\n\r\n")
            << false;
        // Each CR and each LF becomes one blank, hence two blanks per line break. This holds for
        // the status text, header values and cookie values alike.
        QTest::newRow("line breaks in values cannot split the answer")
            << Steps{"S200 fine\r\nX-Injected: 1", "HLocation=/a\r\nSet-Cookie: evil=1", "Cs=v\r\nX: y", "L"}
            << QByteArray("HTTP/1.1 200 fine  X-Injected: 1\r\nContent-Length: 0\r\nLocation: /a  Set-Cookie: evil=1\r\n"
                          "Set-Cookie: s=v  X: y; Version=1\r\n\r\n")
            << false;
        QTest::newRow("header with an invalid name is refused")
            << Steps{"HBad Name=1", "HX-Ok:=2", "L"} << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            << false;
        // The status and headers are fixed once "a" is written; the later header and the 404 leave
        // no trace on the wire.
        QTest::newRow("head goes out with the first write only")
            << Steps{"Wa", "HLate=1", "S404 gone", "L"}
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n") << false;
        // Unlike a handler's own "Connection: close", the announcement only adds the header: the
        // body keeps its length, and the writer itself requests no close.
        QTest::newRow("announced close keeps the length")
            << Steps{"X", "HX-A=1", "Lbye"}
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\nX-A: 1\r\n\r\nbye") << false;
        QTest::newRow("handler's own Connection header wins over the announced close")
            << Steps{"X", "HConnection=keep-alive", "Lbye"}
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nbye") << false;
        // The given length of 5 covers "ab" and "cde" together, so the parts go out without chunk
        // framing.
        QTest::newRow("caller's length is kept")
            << Steps{"HContent-Length=5", "Wab", "Lcde"}
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde") << false;
    }

    void write()
    {
        QFETCH(Steps, steps);
        QFETCH(QByteArray, wire);
        QFETCH(bool, closed);

        SocketPair pair;
        QVERIFY(pair.open());
        HttpConnection connection(pair.serverSide->socketDescriptor());
        HttpResponse response(&connection);
        for (const QByteArray &step : qAsConst(steps)) {
            const QByteArray arg = step.mid(1);
            // Only the first '=' splits name from value, so a value may contain more of them. It
            // is -1 for steps without one, which do not use it.
            const int eq = arg.indexOf('=');
            switch (step.at(0)) {
            case 'S':
                response.setStatus(arg.left(arg.indexOf(' ')).toInt(), arg.mid(arg.indexOf(' ') + 1));
                break;
            case 'H':
                response.setHeader(arg.left(eq), arg.mid(eq + 1));
                break;
            case 'C':
                response.setCookie(HttpCookie(arg.left(eq), arg.mid(eq + 1), 0));
                break;
            case 'X':
                response.announceClose();
                break;
            case 'W':
                response.write(arg, false);
                break;
            case 'L':
                response.write(arg, true);
                break;
            }
        }
        // Holds only if a row ends with an "L" step, so new rows need one too.
        QVERIFY(response.hasSentLastPart());
        // Surplus bytes that came with the answer are returned as well and fail the comparison.
        QCOMPARE(received(pair, wire.size()), wire);
        // Whether the writer asked to end the connection after the answer.
        QCOMPARE(connection.closeRequested(), closed);
    }

    // The default handler answers 501 to everything.
    void defaultHandler()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        QBuffer device;
        // QBuffer accepts setData only while it is closed, so this must come before open.
        device.setData("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
        QVERIFY(device.open(QIODevice::ReadWrite));
        HttpRequest request(nullptr);
        request.readFromDevice(device);
        HttpConnection connection(pair.serverSide->socketDescriptor());
        HttpResponse response(&connection);
        HttpRequestHandler handler;
        handler.service(request, response);
        const QByteArray wire = "HTTP/1.1 501 not implemented\r\nContent-Length: 19\r\n\r\n501 not implemented";
        QCOMPARE(received(pair, wire.size()), wire);
    }

    // A client that takes nothing loses its connection after the write
    // time-out instead of holding the writer for ever.
    void writeDeadline()
    {
        SocketPair pair;
        QVERIFY(pair.open());
        // With a one-byte buffer the client stops draining the system's socket buffers, so the
        // writer soon finds no room.
        pair.client.setReadBufferSize(1);
        HttpConnection connection(pair.serverSide->socketDescriptor());
        HttpResponse response(&connection);
        response.setWriteTimeout(300);
        // Up to 256 blocks of 1 MiB are offered, to outgrow what the loopback buffers can hold;
        // the loop stops as soon as the connection is no longer open.
        const QByteArray block(1 << 20, 'x');
        for (int i = 0; i < 256 && connection.isOpen(); ++i)
            response.write(block, false);
        QVERIFY(connection.isBroken());
        // Tells a passed deadline from a connection broken for another reason.
        QVERIFY(connection.timedOut());
    }

    void cookieText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<int>("maxAge");
        QTest::addColumn<QByteArray>("written");

        QTest::newRow("plain") << QByteArray("a=b") << QByteArray("a") << QByteArray("b") << QByteArray() << false << 0
                               << QByteArray("a=b; Version=1");
        QTest::newRow("path and secure") << QByteArray("sid=abc; Path=/; Secure") << QByteArray("sid")
                                         << QByteArray("abc") << QByteArray("/") << true << 0
                                         << QByteArray("sid=abc; Path=/; Secure; Version=1");
        // The semicolon inside the quotes belongs to the value, the quotes do not, and the unknown
        // attribute is dropped.
        QTest::newRow("quoted value and max age") << QByteArray("q=\"x;y\"; Max-Age=60; other=1") << QByteArray("q")
                                                  << QByteArray("x;y") << QByteArray() << false << 60
                                                  << QByteArray("q=x;y; Max-Age=60; Version=1");
        // An unreadable age counts as 0, and an age of 0 is left out when the cookie is written.
        QTest::newRow("max age not a number") << QByteArray("n=1; Max-Age=soon") << QByteArray("n") << QByteArray("1")
                                              << QByteArray() << false << 0 << QByteArray("n=1; Version=1");
    }

    void cookieText()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, path);
        QFETCH(bool, secure);
        QFETCH(int, maxAge);
        QFETCH(QByteArray, written);
        const HttpCookie cookie(text);
        QCOMPARE(cookie.getName(), name);
        QCOMPARE(cookie.getValue(), value);
        QCOMPARE(cookie.getPath(), path);
        QCOMPARE(cookie.getSecure(), secure);
        QCOMPARE(cookie.getMaxAge(), maxAge);
        // No row's text names a version, so 1 is the default being checked.
        QCOMPARE(cookie.getVersion(), 1);
        QCOMPARE(cookie.toByteArray(), written);
    }
};

QTEST_GUILESS_MAIN(TestResponseWriter)
#include "tst_responsewriter.moc"
