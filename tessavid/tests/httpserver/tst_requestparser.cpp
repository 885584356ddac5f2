// Request parser fed over a real loopback connection, piece by piece.

#include "httpserver/httprequest.h"
#include "sockettestsupport.h"

#include <QBuffer>
#include <QtTest>

using Segments = QList<QByteArray>;
using Expect = QMap<QString, QString>;

// Checks an HTTP request parser and a head scanner against tables of raw requests and the outcome
// each must give. Rows built in a function ending in _data go to the slot of the same name, which
// Qt Test runs once a row. parse() sends the pieces through a socket pair and compares state,
// abort status, parsed values and unread bytes; headScanInPieces() works on buffers and holds the
// scanner to what the parser says of the same bytes. The tests share one temporary directory,
// where each builds its settings files, so initTestCase() has to succeed first.
class TestRequestParser : public QObject
{
    Q_OBJECT

private:
    // Removed with the settings files in it when the test object is destroyed.
    QTemporaryDir dir;

    // Gives each call a file of its own, so that limits written for one row cannot show up in the
    // next.
    std::unique_ptr<QSettings> settings(const QVariantMap &values)
    {
        // Shared by all calls and raised before use: the first file is listener1.ini, the second
        // listener2.ini.
        static int counter = 0;
        return makeSettings(dir.filePath(QStringLiteral("listener%1.ini").arg(++counter)), values);
    }

    // What the expectation key names, read from a finished request.
    static QString lookup(HttpRequest &request, const QString &key)
    {
        // Everything after the first colon, further colons included: "header:x-a" gives "x-a". A
        // key without a colon, such as "method", gives an empty argument, which its branch does
        // not use.
        const QByteArray arg = key.section(QLatin1Char(':'), 1).toUtf8();
        if (key == QLatin1String("method"))
            return QString::fromUtf8(request.getMethod());
        if (key == QLatin1String("path"))
            return QString::fromUtf8(request.getPath());
        if (key == QLatin1String("version"))
            return QString::fromUtf8(request.getVersion());
        if (key == QLatin1String("body"))
            return QString::fromUtf8(request.getBody());
        if (key.startsWith(QLatin1String("header:")))
            return QString::fromUtf8(request.getHeader(arg));
        if (key.startsWith(QLatin1String("param:")))
            return QString::fromUtf8(request.getParameter(arg));
        // All values of the name in the order the request returns them, joined so that one string
        // checks both count and order, as in "2|1|0".
        if (key.startsWith(QLatin1String("params:")))
            return QString::fromUtf8(request.getParameters(arg).join('|'));
        if (key.startsWith(QLatin1String("icase:")))
            return QString::fromUtf8(request.getParameterIgnoreCase(QString::fromUtf8(arg)));
        if (key.startsWith(QLatin1String("cookie:")))
            return QString::fromUtf8(request.getCookie(arg));
        if (key == QLatin1String("reason"))
            return QString::fromUtf8(request.getAbortReason());
        // Counts pairs, not distinct names: ten thousand times the name "a" is expected to give
        // 10000.
        if (key == QLatin1String("paramcount"))
            return QString::number(request.getParameterMap().size());
        if (key == QLatin1String("query")) {
            QStringList items;
            // A multimap iterates by key, not in the order the request was written, so an
            // expectation with several names must list them sorted.
            const QMultiMap<QByteArray, QByteArray> query = request.getQueryParameterMap();
            for (auto it = query.cbegin(); it != query.cend(); ++it)
                items << QString::fromUtf8(it.key() + '=' + it.value());
            return items.join('&');
        }
        if (key.startsWith(QLatin1String("file:"))) {
            QTemporaryFile *file = request.getUploadedFile(arg);
            // A missing upload gives a marker text, which keeps it apart from an empty file, whose
            // content is an empty string.
            return file ? QString::fromUtf8(file->readAll()) : QStringLiteral("<none>");
        }
        // A mistyped key in a row fails the comparison and shows itself in the failure message,
        // instead of passing unnoticed.
        return QStringLiteral("<unknown key %1>").arg(key);
    }

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so no test writes
    // settings into a directory that was not made.
    void initTestCase()
    {
        QVERIFY(dir.isValid());
    }

    // A row must stream its values in the order of the columns below. A completed request has
    // abort status 0, and leftover is what the parser must leave unread in the socket; it is
    // compared for completed requests only.
    void parse_data()
    {
        QTest::addColumn<Segments>("segments");
        QTest::addColumn<QVariantMap>("limits");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("abortStatus");
        QTest::addColumn<Expect>("expect");
        QTest::addColumn<QByteArray>("leftover");

        // Held as int because the column is declared int: Qt Test checks that a streamed value has
        // exactly its column's type, and an enumerator would not.
        const int done = HttpRequest::Complete;
        const int aborted = HttpRequest::Aborted;
        const QVariantMap none;

        // The path is decoded ("%20" to a blank) and parted from the query. The bare name "y"
        // counts as a parameter with an empty value, hence two parameters and "y=" in the rebuilt
        // query.
        QTest::newRow("query and decoded path")
            << Segments{"GET /a%20b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n"} << none << done << 0
            << Expect{{"method", "GET"}, {"path", "/a b"}, {"param:x", "1"}, {"param:y", ""},
                      {"paramcount", "2"}, {"version", "HTTP/1.1"}, {"query", "x=1&y="}}
            << QByteArray();
        // The cuts fall inside the method, before the query value, inside the protocol word and
        // between CR and LF, so the parser has to keep a partial line from one read to the next.
        QTest::newRow("request line split across segments")
            << Segments{"GE", "T /split?q=", "1 HT", "TP/1.1\r", "\nHost: h\r\n\r\n"} << none << done << 0
            << Expect{{"method", "GET"}, {"path", "/split"}, {"param:q", "1"}} << QByteArray();
        // Name and value are both cut. The closing empty line comes alone in the last piece, and
        // parse() fails if the request is complete before that.
        QTest::newRow("header split across segments")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\nX-Long-Na", "me: val", "ue one\r\n", "\r\n"} << none << done << 0
            << Expect{{"header:x-long-name", "value one"}} << QByteArray();
        QTest::newRow("blank lines before the request line")
            << Segments{"\r\n\r\nGET /x HTTP/1.0\r\n\r\n"} << none << done << 0
            << Expect{{"path", "/x"}, {"version", "HTTP/1.0"}} << QByteArray();
        // Looked up once in capitals and once in small letters, while the request has mixed case:
        // neither the sent nor the asked spelling may matter.
        QTest::newRow("header names ignore case")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\nContent-Type: text/x\r\nX-A: 1\r\n\r\n"} << none << done << 0
            << Expect{{"header:CONTENT-TYPE", "text/x"}, {"header:x-a", "1"}} << QByteArray();
        // A folded line could be a header of its own to a proxy in front.
        QTest::newRow("folded header line")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nX-Pad: a\r\n Content-Length: 5\r\n\r\nhello"} << none << aborted << 400
            << Expect{} << QByteArray();
        QTest::newRow("header folded with a tab")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\tmore\r\n\r\n"} << none << aborted << 400 << Expect{}
            << QByteArray();
        QTest::newRow("header line without a colon")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nmore\r\n\r\n"} << none << aborted << 400 << Expect{}
            << QByteArray();
        QTest::newRow("four words")
            << Segments{"GET / HTTP/1.1 extra\r\n\r\n"} << none << aborted << 400 << Expect{} << QByteArray();
        // The second blank is refused, not skipped as if the two were one separator.
        QTest::newRow("two blanks after the method")
            << Segments{"GET  / HTTP/1.1\r\nHost: h\r\n\r\n"} << none << aborted << 400 << Expect{} << QByteArray();
        QTest::newRow("no protocol word")
            << Segments{"GET / FTP/1.0\r\n\r\n"} << none << aborted << 400 << Expect{} << QByteArray();
        QTest::newRow("blank before the colon of a header")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\nhello"} << none << aborted << 400
            << Expect{} << QByteArray();
        // Header forms no client sends, which a proxy in front could read
        // otherwise than the server (RFC 9112/9110): the one read need not
        // be the one checked.
        QTest::newRow("two Host headers")
            << Segments{"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n"} << none << aborted << 400
            << Expect{} << QByteArray();
        QTest::newRow("Host with userinfo")
            << Segments{"GET / HTTP/1.1\r\nHost: localhost:80@evil.example\r\n\r\n"} << none << aborted << 400
            << Expect{} << QByteArray();
        // The length is given because a QByteArray made from a plain literal would stop at the
        // NUL. It counts 16 bytes of request line, 15 up to the NUL, the NUL, 5 for ".evil" and 4
        // for the line ends: 41.
        QTest::newRow("Host with a NUL")
            << Segments{QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\0.evil\r\n\r\n", 41)} << none << aborted
            << 400 << Expect{} << QByteArray();
        QTest::newRow("HTTP/1.1 without Host")
            << Segments{"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"} << none << aborted << 400 << Expect{}
            << QByteArray();
        QTest::newRow("HTTP/1.0 without Host")
            << Segments{"GET /old HTTP/1.0\r\n\r\n"} << none << done << 0 << Expect{{"path", "/old"}} << QByteArray();
        // HTTP/1.0 has no other way to say where a body ends: a method that
        // carries one needs its length (411); with it, or without a body
        // method, or in HTTP/1.1 (no length: no body), it is served.
        for (const char *method : {"POST", "PUT", "PATCH"}) {
            QTest::addRow("HTTP/1.0 %s without Content-Length", method)
                << Segments{QByteArray(method) + " /fiscalcheck.json HTTP/1.0\r\nContent-Type: application/json\r\n\r\n{}"}
                << none << aborted << 411 << Expect{} << QByteArray();
        }
        QTest::newRow("HTTP/1.0 POST with Content-Length")
            << Segments{"POST /fiscalcheck.json HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}"} << none << done << 0
            << Expect{{"body", "{}"}} << QByteArray();
        QTest::newRow("HTTP/1.0 DELETE without Content-Length")
            << Segments{"DELETE /x HTTP/1.0\r\n\r\n"} << none << done << 0 << Expect{{"path", "/x"}} << QByteArray();
        QTest::newRow("HTTP/1.1 POST without Content-Length has no body")
            << Segments{"POST /x HTTP/1.1\r\nHost: h\r\n\r\n"} << none << done << 0 << Expect{{"body", ""}}
            << QByteArray();
        for (const char *header : {"Origin: https://pos.example", "Sec-Fetch-Site: same-origin",
                                   "Referer: http://127.0.0.1/"}) {
            QTest::addRow("repeated %s", header)
                << Segments{"GET / HTTP/1.1\r\nHost: h\r\n" + QByteArray(header) + "\r\n" + QByteArray(header)
                            + "\r\n\r\n"}
                << none << aborted << 400 << Expect{} << QByteArray();
        }
        // The body's pairs are added after the query's and values come back newest first: a=0 from
        // the query, then 1 and 2 from the body, read as "2|1|0". A single lookup gives the
        // newest, and the query map keeps its own a=0 only. The body is read as a form although no
        // Content-Type is sent.
        QTest::newRow("url-encoded body and query, newest first")
            << Segments{"POST /f?a=0 HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n", "a=1&a=2"} << none << done << 0
            << Expect{{"param:a", "2"}, {"params:a", "2|1|0"}, {"body", "a=1&a=2"}, {"query", "a=0"}}
            << QByteArray();
        // The one parameter counted is q from the query. The body is kept as sent, its final line
        // feed included: 7 bytes of JSON and that one make the announced 8.
        QTest::newRow("json body gives no parameters")
            << Segments{"POST /j?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n"}
            << none << done << 0 << Expect{{"paramcount", "1"}, {"body", "{\"a\":1}\n"}} << QByteArray();
        // "Id" and "id" both match, and the value of the later one is expected. A name that
        // matches nothing gives an empty value.
        QTest::newRow("parameter names ignoring case")
            << Segments{"GET /?Id=1&id=2&Name=x HTTP/1.1\r\nHost: h\r\n\r\n"} << none << done << 0
            << Expect{{"icase:id", "2"}, {"icase:name", "x"}, {"icase:other", ""}} << QByteArray();
        // The semicolon inside the quotes belongs to the value and does not end the cookie; the
        // quotes themselves are dropped.
        QTest::newRow("cookies with quotes and bare names")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"x;y\"; c\r\n\r\n"} << none << done << 0
            << Expect{{"cookie:a", "1"}, {"cookie:b", "x;y"}, {"cookie:c", ""}} << QByteArray();
        // The parser must take not one byte past its own request, or the next request on the
        // connection would lose its beginning.
        QTest::newRow("pipelined request stays in the socket")
            << Segments{"GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"} << none << done << 0
            << Expect{{"path", "/1"}} << QByteArray("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
        QTest::newRow("body ends where content-length says")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET"} << none << done << 0
            << Expect{{"body", "abc"}} << QByteArray("GET");
        QTest::newRow("body without length is not read")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\n\r\nxyz"} << none << done << 0 << Expect{{"body", ""}}
            << QByteArray("xyz");
        // A repeated length that agrees with the first is accepted; the row with lengths 2 and 3
        // further down is refused.
        QTest::newRow("same content-length twice")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"} << none << done << 0
            << Expect{{"body", "ok"}} << QByteArray();

        // A sign, letters, a blank between digits, a number too large for 64 bits and an empty
        // value: none may be read as some nearby number, and the empty one not as zero.
        for (const QByteArray &length : {QByteArray("-1"), QByteArray("abc"), QByteArray("+5"), QByteArray("5 5"),
                                         QByteArray("99999999999999999999"), QByteArray("")}) {
            QTest::addRow("content-length '%s'", length.constData())
                << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + length + "\r\n\r\nhello"} << none << aborted << 400
                << Expect{} << QByteArray();
        }
        QTest::newRow("conflicting content-lengths")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"} << none << aborted
            << 400 << Expect{} << QByteArray();
        // The two headers disagree on where the body ends: a length of 3 stops after "0" and its
        // line end, the chunked reading two bytes later. The request is refused instead of one
        // header winning.
        QTest::newRow("content-length with transfer-encoding")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"} << none
            << aborted << 400 << Expect{} << QByteArray();
        // A coding the server does not know gets 501, which sets it apart from a malformed request
        // with 400.
        QTest::newRow("unknown transfer coding")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"} << none << aborted << 501 << Expect{}
            << QByteArray();
        // Refused on the head alone: the row sends no body, and 411 asks for a length.
        QTest::newRow("chunked multipart body")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"}
            << none << aborted << 411 << Expect{} << QByteArray();
        // The first chunk is cut after "hel". "1A" is hexadecimal for the 26 letters, and the
        // extension after the semicolon is ignored. The trailer line must be consumed with the
        // body, so that "NEXT" is the first unread byte.
        QTest::newRow("chunked body decoded")
            << Segments{"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n5\r\nhel",
                        "lo\r\n1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\nNEXT"}
            << none << done << 0 << Expect{{"body", "helloabcdefghijklmnopqrstuvwxyz"}, {"paramcount", "0"}}
            << QByteArray("NEXT");
        QTest::newRow("chunk size not hexadecimal")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"} << none << aborted << 400
            << Expect{} << QByteArray();
        // The size 2 covers "ab", so a line end must follow; "X" stands in its place.
        QTest::newRow("chunk without its line end")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n"} << none << aborted << 400
            << Expect{} << QByteArray();
        QTest::newRow("chunks beyond the body limit")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n"}
            << QVariantMap{{"maxRequestSize", 40}} << aborted << 413 << Expect{} << QByteArray();
        QTest::newRow("multipart body beyond the request limit")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000\r\n\r\n"}
            << QVariantMap{{"maxRequestSize", 100}} << aborted << 413 << Expect{} << QByteArray();
        // The announced length of 1000 is enough for the refusal: no body byte is sent, so the
        // server does not have to receive the body first.
        QTest::newRow("announced body beyond the limit")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"} << QVariantMap{{"maxRequestSize", 100}}
            << aborted << 413 << Expect{} << QByteArray();
        // The long line takes 309 bytes, 7 for the name and separator, 300 for the value and 2 for
        // the line end, against a limit of 200.
        QTest::newRow("head beyond the head limit")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + QByteArray(300, 'a') + "\r\n\r\n"}
            << QVariantMap{{"maxHeaderSize", 200}} << aborted << 413 << Expect{} << QByteArray();
        // Builds a head with exactly count header lines. Host is the first, so the loop adds count
        // - 1 more: lines(3) gives Host, X-a1 and X-a2.
        const auto lines = [](int count) {
            QByteArray head = "GET / HTTP/1.1\r\nHost: h\r\n";
            for (int i = 1; i < count; ++i)
                head += "X-a" + QByteArray::number(i) + ": b\r\n";
            return head + "\r\n";
        };
        // With a bound of 100 the last line is X-a99, since Host takes one place. Looking it up
        // shows that the line at the bound is still stored.
        QTest::newRow("header lines at the bound")
            << Segments{lines(HttpRequest::kMaxHeaderLines)} << none << done << 0
            << Expect{{"header:x-a99", "b"}} << QByteArray();
        QTest::newRow("one header line more")
            << Segments{lines(HttpRequest::kMaxHeaderLines + 1)} << none << aborted << 413 << Expect{} << QByteArray();
        // A chunked body's trailer lines are bound as a head's, whole or in
        // pieces that cut its lines.
        const auto trailer = [](int count) {
            // One chunk of 3 bytes and the closing zero chunk; what is added after them are
            // trailer lines. Host belongs to the head and is not counted here, so the loop runs up
            // to and including count.
            QByteArray request = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
            for (int i = 1; i <= count; ++i)
                request += "X-t" + QByteArray::number(i) + ": v\r\n";
            return request + "\r\n";
        };
        const auto pieces = [](const QByteArray &whole, int size) {
            Segments out;
            // The last piece may be shorter, since mid() stops at the end of the data.
            for (int at = 0; at < whole.size(); at += size)
                out << whole.mid(at, size);
            return out;
        };
        // Status 413 also stands for limits on size, so the reason is compared too, to show that
        // it was the line count that refused the request.
        const Expect tooMany{{"reason", "HttpRequest: too many trailer lines"}};
        QTest::newRow("trailer lines at the bound")
            << Segments{trailer(HttpRequest::kMaxHeaderLines) + "NEXT"} << none << done << 0 << Expect{{"body", "abc"}}
            << QByteArray("NEXT");
        // The trailer lines are 9 to 11 bytes long, so cuts 97 bytes apart fall at changing places
        // within them. The count has to carry on across reads without counting a cut line twice.
        QTest::newRow("trailer lines at the bound, in pieces")
            << pieces(trailer(HttpRequest::kMaxHeaderLines), 97) << none << done << 0 << Expect{{"body", "abc"}}
            << QByteArray();
        QTest::newRow("one trailer line more")
            << Segments{trailer(HttpRequest::kMaxHeaderLines + 1)} << none << aborted << 413 << tooMany << QByteArray();
        QTest::newRow("one trailer line more, in pieces")
            << pieces(trailer(HttpRequest::kMaxHeaderLines + 1), 97) << none << aborted << 413 << tooMany
            << QByteArray();
        // The trailer takes about 59,000 bytes. The head limit is raised above that, so that the
        // count of lines refuses the request and not its size. Pieces that come after the refusal
        // must leave status and reason as they were.
        QTest::newRow("5,000 trailer lines, in pieces")
            << pieces(trailer(5000), 4096) << QVariantMap{{"maxHeaderSize", 100000}} << aborted << 413 << tooMany
            << QByteArray();
        // No line end ever comes, so the limit has to be applied to the unfinished line; waiting
        // for its end would let the buffer grow without bound.
        QTest::newRow("endless line without line end")
            << Segments{"GET /" + QByteArray(5000, 'a')} << QVariantMap{{"maxHeaderSize", 1000}} << aborted << 413
            << Expect{} << QByteArray();
        QTest::newRow("request size limit below two bytes does not spin")
            << Segments{"GET / HTTP/1.1\r\nHost: h\r\n\r\n"} << QVariantMap{{"maxRequestSize", 1}} << aborted << 413 << Expect{}
            << QByteArray();
        // One plain field and one file. The bare line feed in the file is content, while the line
        // end before a delimiter belongs to the delimiter, so the file ends with "line2".
        const QByteArray multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue 1\r\n"
                                     "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
                                     "Content-Type: text/plain\r\n\r\nline1\nline2\r\n--XyZ--\r\n";
        // The cut at byte 50 falls just before the closing quote of name="field", inside a part's
        // header. A file part also gives a parameter with the file name as its value, and a
        // multipart body is not available as raw body.
        QTest::newRow("multipart field and file")
            << Segments{"POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: "
                            + QByteArray::number(multipart.size()) + "\r\n\r\n",
                        multipart.left(50), multipart.mid(50)}
            << none << done << 0
            << Expect{{"param:field", "value 1"}, {"param:upload", "a.txt"}, {"file:upload", "line1\nline2"},
                      {"body", ""}}
            << QByteArray();
        // 9999 times "a&" and a last "a" make 10000 parameters, the most that is accepted; the
        // next row has 10001.
        QTest::newRow("ten thousand parameters")
            << Segments{"GET /?" + QByteArray("a&").repeated(9999) + "a HTTP/1.1\r\nHost: h\r\n\r\n"} << none << done << 0
            << Expect{{"paramcount", "10000"}} << QByteArray();
        QTest::newRow("one parameter more")
            << Segments{"GET /?" + QByteArray("a&").repeated(10000) + "a HTTP/1.1\r\nHost: h\r\n\r\n"} << none << aborted << 413
            << Expect{} << QByteArray();
        // Files f0 to f100, 101 in all, with one byte of content each: it is their number that
        // goes too far, not their size.
        QByteArray manyFiles;
        for (int i = 0; i < 101; ++i)
            manyFiles += "--q\r\nContent-Disposition: form-data; name=\"f" + QByteArray::number(i)
                         + "\"; filename=\"x\"\r\n\r\nx\r\n";
        manyFiles += "--q--\r\n";
        QTest::newRow("too many uploaded files")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=q\r\nContent-Length: "
                        + QByteArray::number(manyFiles.size()) + "\r\n\r\n" + manyFiles}
            << none << aborted << 413 << Expect{} << QByteArray();
        // The value alone has 3000 bytes, over the request limit of 2000 set in the row, while the
        // whole body stays far below the multipart limit of 100000.
        const QByteArray bigField = "--q\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + QByteArray(3000, 'v')
                                    + "\r\n--q--\r\n";
        QTest::newRow("form fields beyond the in-memory limit")
            << Segments{"POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=q\r\nContent-Length: "
                        + QByteArray::number(bigField.size()) + "\r\n\r\n" + bigField}
            << QVariantMap{{"maxRequestSize", 2000}, {"maxMultiPartSize", 100000}} << aborted << 413 << Expect{}
            << QByteArray();
        // Refused from the announced 5000 bytes against a limit of 1000, before a part of the body
        // comes.
        QTest::newRow("multipart body beyond its limit")
            << Segments{"POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 5000\r\n\r\n"}
            << QVariantMap{{"maxMultiPartSize", 1000}} << aborted << 413 << Expect{} << QByteArray();
    }

    // Sends one piece, lets the parser read, and goes on to the next, so that the parser meets the
    // unfinished states between them. The result is compared after the last piece.
    void parse()
    {
        QFETCH(Segments, segments);
        QFETCH(QVariantMap, limits);
        QFETCH(int, state);
        QFETCH(int, abortStatus);
        // The alias is needed here: the comma in QMap<QString, QString> would split the macro's
        // arguments.
        QFETCH(Expect, expect);
        QFETCH(QByteArray, leftover);

        // Declared before the request, so it is destroyed after it.
        auto config = settings(limits);
        SocketPair pair;
        QVERIFY(pair.open());
        HttpRequest request(config.get());
        for (int i = 0; i < segments.size(); ++i) {
            QVERIFY(pair.send(segments.at(i)));
            request.readFromSocket(*pair.serverSide);
            // A request may be refused early, but must not be complete while a piece is still to
            // come. After a refusal the remaining pieces are fed all the same, so the checks below
            // also show that the refusal stays.
            if (i + 1 < segments.size() && request.getStatus() != HttpRequest::Aborted)
                QVERIFY2(request.getStatus() != HttpRequest::Complete, "completed before its last piece");
        }
        QCOMPARE(int(request.getStatus()), state);
        QCOMPARE(request.getAbortStatus(), abortStatus);
        for (auto it = expect.cbegin(); it != expect.cend(); ++it)
            QCOMPARE(lookup(request, it.key()), it.value());
        // What a refused request leaves in the socket is not laid down, so it is not compared.
        if (state == HttpRequest::Complete)
            QCOMPARE(pair.serverSide->readAll(), leftover);
        // Checked for refused requests as well: the peer must be known whatever the outcome.
        QCOMPARE(request.getPeerAddress(), QHostAddress(QHostAddress::LocalHost));
    }

    void urlDecode_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("hex") << QByteArray("%41") << QByteArray("A");
        // "%25" becomes a percent sign and the "41" after it stays text. A second pass over the
        // result would turn it into "A".
        QTest::newRow("decoded once") << QByteArray("%2541") << QByteArray("%41");
        QTest::newRow("not hex") << QByteArray("%zz") << QByteArray("%zz");
        QTest::newRow("plus") << QByteArray("a+b") << QByteArray("a b");
        // The sequence lacks its second digit: it is kept as it is, and nothing past the end may
        // be read for it.
        QTest::newRow("truncated at the end") << QByteArray("ab%4") << QByteArray("ab%4");
        QTest::newRow("lone percent") << QByteArray("%") << QByteArray("%");
        // The result is the raw bytes D0 B0; putting them together as a character is left to the
        // caller.
        QTest::newRow("utf-8 bytes") << QByteArray("%D0%B0") << QByteArray("\xd0\xb0");
    }

    void urlDecode()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        QCOMPARE(HttpRequest::urlDecode(input), output);
    }

    // The client sends the body only after "100 Continue", which goes out
    // only when the announced body is within the limit.
    void expectContinue_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("interim");
        // The interim answer also chooses the path in expectContinue(): an empty one means that a
        // refusal is expected.
        QTest::newRow("within the limit") << 5 << QByteArray("HTTP/1.1 100 Continue\r\n\r\n");
        QTest::newRow("beyond the limit") << 5000 << QByteArray();
    }

    // Plays a client that holds its body back. Only the head is sent at first, and the body
    // follows once the interim answer has come in full.
    void expectContinue()
    {
        QFETCH(int, length);
        QFETCH(QByteArray, interim);
        auto config = settings({{"maxRequestSize", 1000}});
        SocketPair pair;
        QVERIFY(pair.open());
        HttpRequest request(config.get());
        QVERIFY(pair.send("PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " + QByteArray::number(length)
                          + "\r\n\r\n"));
        request.readFromSocket(*pair.serverSide);
        if (interim.isEmpty()) {
            QCOMPARE(request.getStatus(), HttpRequest::Aborted);
            QCOMPARE(request.getAbortStatus(), 413);
            // That nothing is sent can only be shown by waiting a while: the usual outcome is the
            // 200 ms running out.
            QVERIFY(!pair.client.waitForReadyRead(200) || pair.client.readAll().isEmpty());
            return;
        }
        QCOMPARE(request.getStatus(), HttpRequest::AwaitingBody);
        QByteArray received;
        // The answer may come in several reads. If it stays away, the wait times out and the
        // comparison below fails, instead of the loop running on.
        while (received.size() < interim.size() && pair.client.waitForReadyRead(5000))
            received += pair.client.readAll();
        QCOMPARE(received, interim);
        // Exactly the 5 bytes announced, so the next read must complete the request.
        QVERIFY(pair.send("hello"));
        request.readFromSocket(*pair.serverSide);
        QCOMPARE(request.getStatus(), HttpRequest::Complete);
        QCOMPARE(request.getBody(), QByteArray("hello"));
    }

    // A head looked at as it comes in pieces (one byte at a time, a few, or
    // whole) is pending exactly as long as the whole of what has come says,
    // and ends with the extent and the parse of the head sent whole.
    void headScanInPieces_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QVariantMap>("limits");
        // Host and kMaxHeaderLines further lines: already one more than allowed, before the row
        // adds the closing empty line.
        QByteArray many = "GET /m HTTP/1.1\r\nHost: h\r\n";
        for (int i = 1; i <= HttpRequest::kMaxHeaderLines; ++i)
            many += "X-a" + QByteArray::number(i) + ": b\r\n";
        const QVariantMap none;
        QTest::newRow("body and query")
            << QByteArray("POST /p?a=1&b=%20 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-Y: z\r\n\r\nhello") << none;
        // Bare line feeds end the lines here, and the two line ends at the start must not be taken
        // for the empty line that closes the head.
        QTest::newRow("line ends without CR, blank lines first")
            << QByteArray("\r\n\nPUT /q HTTP/1.0\nContent-Length: 2\nExpect: 100-continue\n\nab") << none;
        QTest::newRow("chunked body")
            << QByteArray("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
            << none;
        QTest::newRow("chunked body with trailer lines")
            << QByteArray("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
                          "X-T: 1\r\nX-U: 2\r\n\r\n")
            << none;
        QTest::newRow("one header line beyond the bound") << many + "\r\n" << none;
        // The loop stops one short of the bound, with 99 lines for a bound of 100. The rows add
        // X-t100 to reach it and X-t101 to pass it.
        QByteArray trailer = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
        for (int i = 1; i < HttpRequest::kMaxHeaderLines; ++i)
            trailer += "X-t" + QByteArray::number(i) + ": v\r\n";
        QTest::newRow("trailer lines at the bound") << trailer + "X-t100: v\r\n\r\n" << none;
        QTest::newRow("one trailer line beyond the bound") << trailer + "X-t100: v\r\nX-t101: v\r\n\r\n" << none;
        // The input stops in the middle of a line, yet the test wants its extent complete: once
        // the bound is passed there is nothing left to wait for.
        QTest::newRow("trailer beyond the bound, never ended") << trailer + "X-t100: v\r\nX-t101: v\r\nX-t" << none;
        QTest::newRow("folded line") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n") << none;
        // The blank in the second byte is no line end, so the head counts as begun there, and the
        // two line feeds after it end it at byte 4, ahead of the GET line.
        QTest::newRow("empty line made of blanks")
            << QByteArray("\r \n\nGET / HTTP/1.1\r\nHost: h\r\n\r\n") << none;
        QTest::newRow("line beyond the head limit")
            << "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + QByteArray(300, 'a') + "\r\n\r\n"
            << QVariantMap{{"maxHeaderSize", 200}};
        QTest::newRow("GET with a body") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc")
                                         << none;
    }

    // Whether a head is pending, said without the scan: no empty line after
    // its first byte that is no line end, and the parser, given all of it at
    // once, still reads the head.
    static bool pendingWhole(const HttpRequestLimits &limits, const QByteArray &start)
    {
        // Skips line ends at the start, which would otherwise look like the end of a head. For
        // input beginning with CR LF LF, the search starts at 3.
        int first = 0;
        while (first < start.size() && (start.at(first) == '\r' || start.at(first) == '\n'))
            ++first;
        // Starting at the line feed that ends the last line, the two patterns cover an empty line
        // with or without CR, whichever way the line before it ended.
        if (start.indexOf("\n\r\n", first) >= 0 || start.indexOf("\n\n", first) >= 0)
            return false;
        // A fresh buffer and a fresh request for each call: the answer rests on the bytes given
        // and on nothing remembered, which makes it a measure for the scan, which does remember.
        QBuffer device;
        device.setData(start);
        device.open(QIODevice::ReadOnly);
        HttpRequest request(limits);
        request.readFromDevice(device);
        // Any other state means the head is settled: either read to its end or refused early, for
        // instance for too many lines.
        return request.getStatus() == HttpRequest::AwaitingRequestLine
               || request.getStatus() == HttpRequest::AwaitingHeader;
    }

    // The input is parsed once as a whole for reference, then fed to a new scan at several step
    // sizes. At each step the scan must agree with a judgement made afresh on the same bytes.
    void headScanInPieces()
    {
        QFETCH(QByteArray, input);
        QFETCH(QVariantMap, limits);
        auto config = settings(limits);
        const HttpRequestLimits requestLimits = HttpRequestLimits::fromSettings(config.get());
        QBuffer device;
        device.setData(input);
        QVERIFY(device.open(QIODevice::ReadOnly));
        HttpRequest parsed(requestLimits);
        parsed.readFromDevice(device);
        // A buffer has no peer, so an address is made up here; it must come back unchanged from
        // the head the scan builds.
        const QHostAddress peer(QStringLiteral("10.1.2.3"));
        // The last step is the whole input at once, the others cut it at different places within
        // line ends and names.
        for (const int step : {1, 2, 3, 7, int(input.size())}) {
            HttpHeadScan scan(requestLimits);
            QByteArray come;
            bool pending = true;
            while (pending && come.size() < input.size()) {
                // The scan gets everything received so far, not just the new piece, and the buffer
                // only grows while one scan is in use.
                come += input.mid(come.size(), step);
                pending = scan.pending(come);
                QVERIFY2(pending == pendingWhole(requestLimits, come),
                         qPrintable(QStringLiteral("step %1, %2 bytes").arg(step).arg(come.size())));
            }
            // What the head says is taken when it stops pending.
            const HttpRequest::Extent whole = HttpRequest::extentOf(requestLimits, come);
            // The rest, a body, comes in the same pieces: the request is
            // whole exactly when the whole of what has come says so.
            int chunkScan = 0;
            // Not entered if the head is still pending when the input runs out; the check after
            // the loop then fails.
            while (!pending && come.size() < input.size()) {
                come += input.mid(come.size(), step);
                // chunkScan is handed back to the scan at each call, while extentOf() starts from
                // the beginning: progress kept between calls must not change the answer. It starts
                // at 0 again for each step size, as the buffer does.
                QVERIFY2(scan.extent(come, &chunkScan).complete == HttpRequest::extentOf(requestLimits, come).complete,
                         qPrintable(QStringLiteral("step %1, %2 bytes").arg(step).arg(come.size())));
            }
            // A head that has stopped pending must not become pending again when body bytes
            // follow.
            QVERIFY(!scan.pending(come));
            // Asked without the kept position this time, and must still find the request complete.
            const HttpRequest::Extent extent = scan.extent(come);
            QVERIFY(extent.complete);
            // These were taken when the head ended; the body that has come since must not have
            // changed them.
            QCOMPARE(extent.headEnd, whole.headEnd);
            QCOMPARE(extent.bodySize, whole.bodySize);
            QCOMPARE(extent.chunked, whole.chunked);
            QCOMPARE(extent.expectContinue, whole.expectContinue);
            const std::shared_ptr<HttpRequest> head = scan.head(come, peer);
            // Parsed once: the same head each time.
            QCOMPARE(scan.head(come, peer), head);
            // A head the parser refuses has none (what its headers say of
            // a body is the parser's to refuse), and the scan refuses it with
            // the parser's status and reason; any other head (one the scan
            // saw end where the parser reads on among them) the scan
            // refuses not.
            QByteArray logged;
            const int refused = scan.refusal(come, logged);
            // A head end of 0 means there is no usable head: none may be handed out, and the
            // refusal must match the parser's.
            if (extent.headEnd == 0) {
                QVERIFY(!head);
                if (parsed.getStatus() == HttpRequest::Aborted) {
                    QCOMPARE(refused, parsed.getAbortStatus());
                    // The text for the log has to end with the parser's own reason, so both ways
                    // of refusing read alike.
                    QVERIFY2(logged.endsWith(" - " + parsed.getAbortReason()), logged.constData());
                } else {
                    // The parser, given the whole input, did not refuse it, so the scan must not
                    // either.
                    QCOMPARE(refused, 0);
                }
                // The comparisons below need a head.
                continue;
            }
            QCOMPARE(refused, 0);
            QVERIFY(head);
            QCOMPARE(head->getMethod(), parsed.getMethod());
            QCOMPARE(head->getPath(), parsed.getPath());
            QCOMPARE(head->getHeaderMap(), parsed.getHeaderMap());
            QCOMPARE(head->getQueryParameterMap(), parsed.getQueryParameterMap());
            // Compared with the address passed in and not with the reference request, which was
            // read from a buffer.
            QCOMPARE(head->getPeerAddress(), peer);
        }
    }

    // A second file under the same field name replaces the first; an empty
    // file part still gives its parameter.
    void multipartRepeatedField()
    {
        auto config = settings({});
        // Two files share the name "f". In the third part the line end of the closing delimiter
        // follows the empty line directly, which leaves a content of no bytes.
        const QByteArray body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"1.txt\"\r\n\r\nfirst\r\n"
                                "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"2.txt\"\r\n\r\nsecond\r\n"
                                "--b\r\nContent-Disposition: form-data; name=\"e\"; filename=\"e.txt\"\r\n\r\n\r\n"
                                "--b--\r\n";
        QBuffer device;
        device.setData("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
                       + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QVERIFY(device.open(QIODevice::ReadWrite));
        HttpRequest request(config.get());
        request.readFromDevice(device);
        QCOMPARE(request.getStatus(), HttpRequest::Complete);
        // Both file names remain as parameters, newest first, although just one file is kept under
        // the name.
        QCOMPARE(request.getParameters("f"), (QList<QByteArray>{"2.txt", "1.txt"}));
        QVERIFY(request.getUploadedFile("f"));
        QCOMPARE(request.getUploadedFile("f")->readAll(), QByteArray("second"));
        QVERIFY(request.getUploadedFile("e"));
        // The file exists with size 0: an empty upload is not the same as none.
        QCOMPARE(request.getUploadedFile("e")->size(), 0);
    }
};

// Runs on QCoreApplication, which is enough for sockets and needs no display. The moc include
// after it is required because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestRequestParser)
#include "tst_requestparser.moc"
