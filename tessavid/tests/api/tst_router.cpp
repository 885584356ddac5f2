// The request router over a live HTTP worker: routes and their answers,
// cashier authorisation, the manager endpoints, CORS, the access line and
// the request statistics.

#include "apitestsupport.h"
#include "api/loginthrottle.h"
#include "api/refusallog.h"
#include "httpserver/httpresponse.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QtTest>

namespace {

const QByteArray CashierAuth = basic("79001112233", "secret");
const QByteArray Query = "clientid=T1&frmodel=5&frserial=100001";
const QByteArray Challenge = "Basic realm=\"wdjc_Tq5Hbz8LpXf4:\"";

QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &authorization,
                   const QByteArray &extraHeaders = QByteArray(), const QByteArray &body = QByteArray())
{
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\n";
    if (!extraHeaders.startsWith("Host:"))
        bytes += "Host: 127.0.0.1\r\n";
    bytes += "Connection: close\r\n";
    if (!authorization.isEmpty())
        bytes += "Authorization: " + authorization + "\r\n";
    bytes += extraHeaders;
    if (!body.isEmpty() || method == "POST")
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

QByteArray page(int code, const QByteArray &text)
{
    return "<html><head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n</head><body>\n<p>"
        + QByteArray::number(code) + " - " + text + "</p>\n</body></html>";
}

struct ManagerRecorder : ManagerEndpoint
{
    bool service(HttpRequest &, HttpResponse &response) override
    {
        response.write("manager ok", true);
        return true;
    }
};

// Lines of the "access" category.
QStringList accessLines;
QMutex accessMutex;
QtMessageHandler previousHandler = nullptr;

void collectAccess(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "access") {
        QMutexLocker locker(&accessMutex);
        accessLines.append(message);
        return;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

// Every message of the program while a capture runs (any category).
QStringList allLines;
QtMessageHandler previousAll = nullptr;

void collectAll(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&accessMutex);
        allLines.append(message);
    }
    if (previousAll)
        previousAll(type, context, message);
}

struct CaptureAll
{
    CaptureAll()
    {
        QMutexLocker locker(&accessMutex);
        allLines.clear();
        previousAll = qInstallMessageHandler(collectAll);
    }
    ~CaptureAll() { qInstallMessageHandler(previousAll); }
    static QStringList lines()
    {
        QMutexLocker locker(&accessMutex);
        return allLines;
    }
};

// One exchange from a given loopback address (127.0.0.0/8 is all loopback).
QByteArray exchangeFrom(quint16 port, const char *address, const QByteArray &bytes)
{
    RawClient client;
    if (!client.socket.bind(QHostAddress(QString::fromLatin1(address))))
        return QByteArray();
    if (!client.connectTo(port))
        return QByteArray();
    client.send(bytes);
    return client.readAnswer(20000);
}

// 0: no session source; 1: the session's values but not logged in; 2: logged in.
void setSession(int state)
{
    if (state == 0) {
        ApiLinks::setSessionSource(nullptr);
        return;
    }
    const bool logged = state == 2;
    ApiLinks::setSessionSource([logged] { return ManagerSession{logged, 42, "dealer@x", "pw:1"}; });
}

// The ways a client may send one request with a body: whole in one write
// behind a request on a kept-alive connection (the handler that served that
// one reads it: the route answers it, however the server is loaded), and on
// a connection of its own; its head, then its body unless an answer came
// first; its head asking for "100 Continue", then its body once that came;
// chunked, in one write.
enum class Sending { Pipelined, Whole, HeadFirst, ExpectContinue, Chunked };

// The request a pipelined one is sent behind.
const QByteArray Before = "GET /fsstatus.json?" + Query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + CashierAuth
    + "\r\n\r\n";

// One request from a loopback address sent as `sending` says; its answer.
QByteArray sendAs(quint16 port, const QByteArray &address, Sending sending, const QByteArray &method,
                  const QByteArray &target, const QByteArray &headers, const QByteArray &body)
{
    RawClient client;
    if (!client.socket.bind(QHostAddress(QString::fromLatin1(address))) || !client.connectTo(port))
        return QByteArray();
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\n";
    if (!headers.startsWith("Host:"))
        head += "Host: 127.0.0.1\r\n";
    head += "Connection: close\r\n" + headers;
    QByteArray sent = body;
    if (headers.toLower().contains("content-length:")) {
        // The row names its length itself: sent as it is.
    } else if (sending == Sending::Chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        sent = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    if (sending == Sending::ExpectContinue)
        head += "Expect: 100-continue\r\n";
    head += "\r\n";
    switch (sending) {
    case Sending::Pipelined:
        client.send(Before + head + sent);
        if (Answer(client.readAnswer(20000)).code != 200)
            return QByteArray();
        break;
    case Sending::Whole:
    case Sending::Chunked:
        client.send(head + sent);
        break;
    case Sending::HeadFirst:
        // An answer to the head alone comes without the body; the body goes
        // when none came within a second (it is the same answer either way).
        client.send(head);
        if (!client.socket.waitForReadyRead(1000))
            client.send(sent);
        break;
    case Sending::ExpectContinue: {
        client.send(head);
        QDeadlineTimer deadline(20000);
        while (!client.buffer.contains("\r\n\r\n") && !deadline.hasExpired()
               && client.socket.state() == QAbstractSocket::ConnectedState) {
            client.socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            client.buffer += client.socket.readAll();
        }
        if (client.buffer.startsWith("HTTP/1.1 100 ")) {
            client.buffer.remove(0, client.buffer.indexOf("\r\n\r\n") + 4);
            client.send(sent);
        }
        break;
    }
    }
    return client.readAnswer(20000);
}

// An answer as compared between the ways its request came: a device token
// is new with each answer that gives one.
QByteArray comparable(const QByteArray &answer)
{
    return QString::fromLatin1(answer)
        .replace(QRegularExpression("device-token=[^;\r\n]*"), QStringLiteral("device-token=(token)"))
        .toLatin1();
}

} // namespace

class TestRouter : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    ProfilesFixture profiles;
    ApiServer server;
    std::unique_ptr<RegisterStandIn> reg1;
    std::unique_ptr<RegisterStandIn> reg2;
    std::atomic<int> counted{0};
    std::atomic<int> countedSuccess{0};

    void setOrigins(const QString &origins)
    {
        makeSettings(dir.path() + "/nalvex/.config/tessavid.conf",
                     {{"origins", origins}, {"hosts", " kassa.shop.lan ####pos-server####203.0.113.7"}}, "PINDALE");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(profiles.create(dir.path()));
        const auto script = [](const FiscTask &task) {
            Scripted step;
            step.data = {{"type", int(task.type())}, {"number", task.params().value("number")},
                         {"resend", task.params().value("resend")}};
            if (task.type() == 9)
                step.data = {{"model", 5}, {"ver", "1"}, {"subver", "2"}, {"modelstr", "M5"}, {"x", 1}};
            return step;
        };
        reg1 = std::make_unique<RegisterStandIn>("5##100001", script);
        reg2 = std::make_unique<RegisterStandIn>("5##100002", script);
        ApiLinks::setRequestCounter([this](bool success, int) {
            ++counted;
            if (success)
                ++countedSuccess;
        });
        QVERIFY(server.start(dir.path(), {{"origins", ""}}));
    }

    void init()
    {
        LoginThrottle::instance().setLimits(LoginThrottle::Limits());
        LoginThrottle::instance().reset();
        RefusalLog::instance().setWindow(60000);
        RefusalLog::instance().reset();
    }

    void cleanupTestCase()
    {
        server.stop();
        ApiLinks::setRequestCounter(nullptr);
        ApiLinks::setManagerFactory(nullptr);
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("answer"); // a prefix of the body, or the whole default page

        const QByteArray json = "text/json; charset=utf-8";
        const QByteArray xml = "text/xml; charset=utf-8";
        QTest::newRow("storage status json")
            << QByteArray("GET") << "/fsstatus.json?" + Query << QByteArray() << QByteArray() << 200
            << QByteArray("OK") << json << QByteArray(R"({"fsStatus":{"number":null,"resend":null,"result":0,"type":8},)"
                                                      R"("protocol":1,"version":"1.0"})");
        QTest::newRow("path case ignored")
            << QByteArray("GET") << "/FsStatus.JSON?" + Query << QByteArray() << QByteArray() << 200
            << QByteArray("OK") << json << QByteArray("{\"fsStatus\":");
        QTest::newRow("alias in xml") << QByteArray("GET") << "/fs-state.xml?" + Query << QByteArray() << QByteArray()
                                      << 200 << QByteArray("OK") << xml
                                      << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fsStatus");
        QTest::newRow("html front end") << QByteArray("GET") << "/fsstatusxyz?" + Query << QByteArray() << QByteArray()
                                        << 501 << QByteArray("Not supported") << QByteArray()
                                        << page(501, "Not supported");
        QTest::newRow("register status") << QByteArray("GET") << "/cashbox_state.json?" + Query << QByteArray()
                                         << QByteArray() << 200 << QByteArray("OK") << json
                                         << QByteArray("{\"cashboxStatus\":{\"model\":5,");
        QTest::newRow("register version")
            << QByteArray("GET") << "/cashbox-version.json?" + Query << QByteArray() << QByteArray() << 200
            << QByteArray("OK") << json
            << QByteArray(R"({"cashboxVersion":{"model":5,"modelstr":"M5","subver":"2","ver":"1"},"protocol":1,)"
                          R"("version":"1.0"})");
        QTest::newRow("document by number, names in any case")
            << QByteArray("GET") << "/fiscal_doc.json?NUMBER=5&Resend=1&" + Query << QByteArray() << QByteArray()
            << 200 << QByteArray("OK") << json
            << QByteArray(R"({"document":{"number":5,"resend":true,"result":0,"type":7})");
        QTest::newRow("document number not numeric")
            << QByteArray("GET") << "/fiscaldoc.json?number=5x&" + Query << QByteArray() << QByteArray() << 400
            << QByteArray("Bad request") << json << page(400, "Bad request");
        QTest::newRow("document number missing")
            << QByteArray("GET") << "/fiscaldoc.xml?" + Query << QByteArray() << QByteArray() << 400
            << QByteArray("Bad request") << xml << page(400, "Bad request");
        QTest::newRow("reports") << QByteArray("GET") << "/x-report.json?" + Query << QByteArray() << QByteArray()
                                 << 200 << QByteArray("OK") << json << QByteArray(R"({"document":{"number":null,)"
                                                                                  R"("resend":null,"result":0,"type":6})");
        QTest::newRow("GET of a POST route") << QByteArray("GET") << "/fiscalcheck.json?" + Query << QByteArray()
                                             << QByteArray() << 404 << QByteArray("Not found") << json
                                             << page(404, "Not found");
        QTest::newRow("POST of a GET route") << QByteArray("POST") << "/fsstatus.json?" + Query << QByteArray()
                                             << QByteArray("{}") << 404 << QByteArray("Not found") << json
                                             << page(404, "Not found");
        QTest::newRow("POST of a GET route in XML") << QByteArray("POST") << "/fsstatus.xml?" + Query << QByteArray()
                                                    << QByteArray("<document/>") << 404 << QByteArray("Not found")
                                                    << xml << page(404, "Not found");
        QTest::newRow("unknown path") << QByteArray("GET") << "/nothing.json?" + Query << QByteArray() << QByteArray()
                                      << 404 << QByteArray("Not found") << json << page(404, "Not found");
        QTest::newRow("PUT") << QByteArray("PUT") << "/fsstatus.json?" + Query << QByteArray() << QByteArray("x")
                             << 400 << QByteArray("Bad request") << json << page(400, "Bad request");
        QTest::newRow("OPTIONS needs no authorisation")
            << QByteArray("OPTIONS") << QByteArray("/anything") << QByteArray("-") << QByteArray() << 200
            << QByteArray("OK") << QByteArray() << QByteArray();
        QTest::newRow("register not connected")
            << QByteArray("GET") << QByteArray("/fsstatus.json?clientid=T1&frmodel=5&frserial=200001") << QByteArray()
            << QByteArray() << 404 << QByteArray("The 5##200001 processor not found") << json
            << page(404, "The 5##200001 processor not found");
        QTest::newRow("test receipt failure carries the error page")
            << QByteArray("GET") << QByteArray("/testfiscalcheck.json?clientid=T1&frmodel=5&frserial=200001")
            << QByteArray() << QByteArray() << 404 << QByteArray("The 5##200001 processor not found") << json
            << QByteArray("<!DOCTYPE HTML><html><head>\n");
        QTest::newRow("receipt reaches its work operation")
            << QByteArray("POST") << "/fiscal-check.json?" + Query << QByteArray() << QByteArray("{\"document\":{}}")
            << 200 << QByteArray("OK") << json
            << QByteArray(R"({"document":{"number":null,"resend":null,"result":0,"type":2},)");
        // A refused body gets the default page alone; the parser's text goes
        // to the access line (accessLineAndStatistics).
        QTest::newRow("malformed JSON receipt")
            << QByteArray("POST") << "/fiscalcheck.json?" + Query << QByteArray() << QByteArray("{\"a\":<b>}") << 406
            << QByteArray("Not Acceptable") << json << page(406, "Not Acceptable");
        QTest::newRow("JSON protocol 3")
            << QByteArray("POST") << "/fiscalcheck.json?" + Query << QByteArray()
            << QByteArray("{\"protocol\":3,\"document\":{}}") << 406 << QByteArray("Not Acceptable") << json
            << page(406, "Not Acceptable");
        QTest::newRow("fiscalisation in XML with a DOCTYPE")
            << QByteArray("POST") << "/activate.xml?" + Query << QByteArray()
            << QByteArray("<!DOCTYPE document><document/>") << 406 << QByteArray("Not Acceptable") << xml
            << page(406, "Not Acceptable");
        QTest::newRow("malformed XML receipt")
            << QByteArray("POST") << "/fiscalcheck.xml?" + Query << QByteArray() << QByteArray("<document><a></document>")
            << 406 << QByteArray("Not Acceptable") << xml << page(406, "Not Acceptable");
        QTest::newRow("status text escaped in the page")
            << QByteArray("GET") << QByteArray("/fsstatus.json?clientid=T1&frmodel=5&frserial=%3Cb%3E%26") << QByteArray()
            << QByteArray() << 451 << QByteArray("Unsupported cashbox 5: <b>&") << json
            << page(451, "Unsupported cashbox 5: &lt;b&gt;&amp;");
        // A GET carries no body, form parameters none either (the connection
        // ends after the refusal).
        QTest::newRow("a body on GET")
            << QByteArray("GET") << "/fsstatus.json?" + Query
            << QByteArray("Content-Type: application/x-www-form-urlencoded\r\n") << Query << 400
            << QByteArray("Bad request") << QByteArray() << QByteArray("400 Bad request");
    }

    void routes()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QByteArray, reason);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, answer);
        const bool anonymous = headers == "-";
        const Answer got(server.exchange(
            request(method, target, anonymous ? QByteArray() : CashierAuth, anonymous ? QByteArray() : headers, body)));
        QCOMPARE(got.code, code);
        QCOMPARE(got.reason, reason);
        QCOMPARE(got.headers.value("content-type"), contentType);
        if (answer.startsWith("<html>"))
            QCOMPARE(got.body, answer);
        else
            QVERIFY2(got.body.startsWith(answer), got.body.constData());
        // A refusal the head alone decides is the same answer when the body
        // has not come yet (the server then answers before reading it).
        if (code == 404 && !body.isEmpty()) {
            const QByteArray whole =
                request(method, target, anonymous ? QByteArray() : CashierAuth, anonymous ? QByteArray() : headers, body);
            RawClient client;
            QVERIFY(client.connectTo(server.port));
            client.send(whole.left(whole.indexOf("\r\n\r\n") + 4));
            const Answer early(client.readAnswer(10000));
            QCOMPARE(early.code, code);
            QCOMPARE(early.reason, reason);
            QCOMPARE(early.headers.value("content-type"), contentType);
            QCOMPARE(early.body, got.body);
        }
    }

    void authorisation_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reason");
        const QByteArray refused = "Unauthorized 115";
        QTest::newRow("no header") << QByteArray() << 401 << QByteArray("Unauthorized 100");
        QTest::newRow("lower-case scheme") << "basic " + QByteArray("79001112233:secret").toBase64() << 401
                                           << QByteArray("Unauthorized 100");
        QTest::newRow("wrong password") << basic("79001112233", "Secret") << 401 << refused;
        QTest::newRow("unknown phone") << basic("79009999999", "secret") << 401 << refused;
        QTest::newRow("blocked") << basic("79002223344", "secret") << 401 << refused;
        QTest::newRow("deleted") << basic("79003334455", "secret") << 401 << refused;
        QTest::newRow("no colon") << QByteArray("Basic ") + QByteArray("79001112233").toBase64() << 401 << refused;
        // The right credentials in a text that is no Base64: refused, not
        // read past what does not belong.
        QTest::newRow("junk around the Base64")
            << "Basic *" + QByteArray("79001112233:secret").toBase64() + "*" << 401 << refused;
        QTest::newRow("blank inside the Base64")
            << "Basic " + QByteArray("79001112233:secret").toBase64().insert(8, ' ') << 401 << refused;
        QTest::newRow("non-ASCII password") << basic("79004445566", QString("пароль").toUtf8()) << 200 << QByteArray("OK");
        QTest::newRow("non-ASCII password in Latin-1")
            << basic("79004445566", QString("пароль").toLatin1()) << 401 << refused;
        QTest::newRow("right") << CashierAuth << 200 << QByteArray("OK");
    }

    void authorisation()
    {
        QFETCH(QByteArray, authorization);
        QFETCH(int, code);
        QFETCH(QByteArray, reason);
        const Answer got(server.exchange(request("GET", "/fsstatus.json?" + Query, authorization)));
        QCOMPARE(got.code, code);
        QCOMPARE(got.reason, reason);
        QCOMPARE(got.headers.value("www-authenticate"), code == 401 ? Challenge : QByteArray());
        if (code == 401)
            QCOMPARE(got.body, page(401, reason));
    }

    void storedHashIsMd5OfUtf8()
    {
        QProcess md5;
        md5.start("md5sum", {"-"});
        md5.write(QString("пароль").toUtf8());
        md5.closeWriteChannel();
        QVERIFY(md5.waitForFinished(10000));
        QCOMPARE(md5.readAllStandardOutput().left(32), md5Hex("пароль").toLatin1());
    }

    void unreadableProfilesRefuse()
    {
        const QString broken = dir.filePath("broken.db");
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not a database");
        file.close();
        for (const bool installed : {true, false}) {
            if (installed)
                ApiLinks::setProfilesFactory([broken] { return std::make_unique<ProfilesStandIn>(broken); });
            else
                ApiLinks::setProfilesFactory(nullptr);
            const Answer got(server.exchange(request("GET", "/fsstatus.json?" + Query, CashierAuth)));
            QCOMPARE(got.code, 401);
            QCOMPARE(got.reason, QByteArray("Unauthorized 115"));
        }
        QVERIFY(profiles.create(dir.path()));
    }

    void manager_data()
    {
        QTest::addColumn<int>("logged");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("mark");
        QTest::newRow("nobody logged in") << 0 << QByteArray("Basic Og==") << 401 << 237;
        QTest::newRow("session not logged in, its values") << 1 << basic("dealer@x.42", "pw:1") << 401 << 237;
        QTest::newRow("no header") << 2 << QByteArray() << 401 << 217;
        QTest::newRow("lower-case scheme") << 2 << "basic " + QByteArray("dealer@x.42:pw:1").toBase64() << 401 << 217;
        QTest::newRow("dealer suffix right") << 2 << basic("dealer@x.42", "pw:1") << 200 << 0;
        QTest::newRow("without dealer suffix") << 2 << basic("dealer@x", "pw:1") << 401 << 237;
        QTest::newRow("dealer suffix wrong") << 2 << basic("dealer@x.41", "pw:1") << 401 << 237;
        QTest::newRow("password wrong") << 2 << basic("dealer@x.42", "pw:2") << 401 << 237;
        QTest::newRow("empty credentials") << 2 << QByteArray("Basic Og==") << 401 << 237;
    }

    void manager()
    {
        QFETCH(int, logged);
        QFETCH(QByteArray, authorization);
        QFETCH(int, code);
        QFETCH(int, mark);
        ApiLinks::setManagerFactory([] { return std::make_unique<ManagerRecorder>(); });
        setSession(logged);
        const Answer got(server.exchange(request("GET", "/manager/status", authorization)));
        setSession(0);
        QCOMPARE(got.code, code);
        if (code == 200) {
            QCOMPARE(got.body, QByteArray("manager ok"));
        } else {
            QCOMPARE(got.reason, PindaleRequestHandler::unauthorizedText(mark));
            QCOMPARE(got.headers.value("www-authenticate"), Challenge);
        }
    }

    void managerRefusesOtherPeers()
    {
        QHostAddress own;
        for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
                own = address;
        }
        if (own.isNull())
            QSKIP("this machine has no non-loopback address");
        // The test server listens on 127.0.0.1 alone ("host").
        QTcpSocket direct;
        direct.connectToHost(own, server.port);
        QVERIFY(!direct.waitForConnected(3000));
        // A server on every address, reached through the machine's own
        // non-loopback address.
        QTemporaryDir other;
        qputenv("ALLUSERSPROFILE", other.path().toUtf8());
        QDir().mkpath(QFileInfo(HttpWorker::settingsPath()).absolutePath());
        makeSettings(HttpWorker::settingsPath(), {}, "LISTENER");   // no port: any free one
        HttpWorker *worker = new HttpWorker([] { return new PindaleRequestHandler; });
        brass::AbstractWorkerThread thread(worker, nullptr);
        thread.start();
        QTRY_VERIFY(worker->listeningPort() != 0);
        ApiLinks::setManagerFactory([] { return std::make_unique<ManagerRecorder>(); });
        setSession(2);
        QTcpSocket socket;
        socket.connectToHost(own, worker->listeningPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request("GET", "/manager/status", basic("dealer@x.42", "pw:1")));
        const QByteArray raw = readUntilClosed(socket, 10000);
        setSession(0);
        thread.quit();
        thread.wait();
        qputenv("ALLUSERSPROFILE", dir.path().toUtf8());
        const Answer got(raw);
        QCOMPARE(got.code, 401);
        QCOMPARE(got.reason, PindaleRequestHandler::unauthorizedText(237));
    }

    void cors_data()
    {
        QTest::addColumn<QString>("origins");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QByteArray>("allowOrigin");
        QTest::addColumn<QByteArray>("credentials");
        QTest::addColumn<QByteArray>("vary");
        const QString two = "https://a.example####https://b.example";
        QTest::newRow("listed origin echoed") << two << QByteArray("/fsstatus.json") << QByteArray("https://a.example")
                                              << QByteArray("https://a.example") << QByteArray("true")
                                              << QByteArray("Origin");
        QTest::newRow("second listed origin") << two << QByteArray("/x") << QByteArray("https://b.example")
                                              << QByteArray("https://b.example") << QByteArray("true")
                                              << QByteArray("Origin");
        QTest::newRow("unlisted origin") << two << QByteArray("/fsstatus.json") << QByteArray("https://c.example")
                                         << QByteArray() << QByteArray() << QByteArray("Origin");
        QTest::newRow("no origin") << two << QByteArray("/fsstatus.json") << QByteArray() << QByteArray()
                                   << QByteArray() << QByteArray("Origin");
        QTest::newRow("manager gets none") << two << QByteArray("/manager/x") << QByteArray("https://a.example")
                                           << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("star") << QString("*") << QByteArray("/fsstatus.json") << QByteArray("https://c.example")
                              << QByteArray("*") << QByteArray() << QByteArray();
        QTest::newRow("empty setting") << QString() << QByteArray("/fsstatus.json")
                                       << QByteArray("https://a.example") << QByteArray() << QByteArray()
                                       << QByteArray();
    }

    void cors()
    {
        QFETCH(QString, origins);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, origin);
        QFETCH(QByteArray, allowOrigin);
        QFETCH(QByteArray, credentials);
        QFETCH(QByteArray, vary);
        setOrigins(origins);
        for (const QByteArray method : {"OPTIONS", "GET"}) {
            const QByteArray headers = origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n";
            const Answer got(server.exchange(request(method, path + "?" + Query, CashierAuth, headers)));
            QCOMPARE(got.headers.values("access-control-allow-origin").size(), allowOrigin.isEmpty() ? 0 : 1);
            QCOMPARE(got.headers.value("access-control-allow-origin"), allowOrigin);
            QCOMPARE(got.headers.value("access-control-allow-credentials"), credentials);
            QCOMPARE(got.headers.value("vary"), vary);
            QCOMPARE(got.headers.contains("access-control-allow-methods"), !allowOrigin.isEmpty());
            if (!allowOrigin.isEmpty())
                QCOMPARE(got.headers.value("access-control-allow-methods"), QByteArray("GET, POST, OPTIONS"));
        }
        setOrigins(QString());
    }

    void browserRequests_data()
    {
        QTest::addColumn<QString>("origins");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("code");
        const QByteArray evil = "Origin: https://evil.example\r\n";
        const QByteArray crossSite = "Sec-Fetch-Site: cross-site\r\n";
        const QByteArray form = "Content-Type: application/x-www-form-urlencoded\r\n";
        const QString pos = "https://pos.example";
        for (const char *route : {"/closefs.json", "/cycleopen.json", "/cycleclose.json", "/fsstatus.json",
                                  "/xreport.json", "/fiscaldoc.json?number=1&"}) {
            const QByteArray path = QByteArray(route) + (QByteArray(route).contains('?') ? "" : "?") + Query;
            QTest::addRow("GET %s, unlisted origin", route) << QString() << QByteArray("GET") << path << evil << 403;
            QTest::addRow("GET %s, cross-site", route) << pos << QByteArray("GET") << path << crossSite << 403;
        }
        const QByteArray receipt = "/fiscalcheck.json?" + Query;
        QTest::newRow("form POST of a receipt, unlisted origin")
            << pos << QByteArray("POST") << receipt << evil + crossSite + form << 403;
        QTest::newRow("form POST of a receipt, cross-site") << QString() << QByteArray("POST") << receipt
                                                              << crossSite + form << 403;
        QTest::newRow("POST of a fiscalisation, opaque origin")
            << pos << QByteArray("POST") << "/fiscalize.json?" + Query << QByteArray("Origin: null\r\n") << 403;
        QTest::newRow("manager endpoint, unlisted origin")
            << QString() << QByteArray("GET") << QByteArray("/manager/status") << evil << 403;
        // Point-of-sale clients send neither header; a configured web POS
        // (its origin listed) is served from its own site.
        QTest::newRow("native client GET") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                           << QByteArray() << 200;
        QTest::newRow("native client POST") << QString() << QByteArray("POST") << receipt << QByteArray() << 200;
        QTest::newRow("configured web POS") << pos << QByteArray("POST") << receipt
                                            << "Origin: " + pos.toUtf8() + "\r\n" + crossSite << 200;
        QTest::newRow("\"*\" admits no page") << QString("*") << QByteArray("GET") << "/fsstatus.json?" + Query
                                             << evil + crossSite << 403;
        QTest::newRow("\"*\" admits no form POST") << QString("*") << QByteArray("POST") << receipt
                                                  << evil + form << 403;
        QTest::newRow("listed beside \"*\"") << pos + "####*" << QByteArray("POST") << receipt
                                           << "Origin: " + pos.toUtf8() + "\r\n" << 200;
        QTest::newRow("typed into the address bar") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                                    << QByteArray("Sec-Fetch-Site: none\r\n") << 200;
        QTest::newRow("same origin") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                     << QByteArray("Sec-Fetch-Site: same-origin\r\n") << 200;
        // A page of another port of the same host is another site's page.
        QTest::newRow("same-site GET") << QString() << QByteArray("GET") << "/cycleclose.json?" + Query
                                       << QByteArray("Sec-Fetch-Site: same-site\r\n") << 403;
        QTest::newRow("same-site GET, listed origin") << pos << QByteArray("GET") << "/fsstatus.json?" + Query
                                                      << "Origin: " + pos.toUtf8() + "\r\nSec-Fetch-Site: same-site\r\n"
                                                      << 200;
        // A browser without Fetch Metadata names the page in Referer.
        QTest::newRow("GET, Referer of another site") << QString() << QByteArray("GET") << "/cycleclose.json?" + Query
                                                      << QByteArray("Referer: https://evil.example/page\r\n") << 403;
        QTest::newRow("form POST, Referer of another site")
            << QString() << QByteArray("POST") << receipt << "Referer: http://evil.example/\r\n" + form << 403;
        QTest::newRow("Referer of the same name on another port")
            << QString() << QByteArray("GET") << "/cycleclose.json?" + Query
            << QByteArray("Referer: http://127.0.0.1:8089/\r\n") << 403;
        QTest::newRow("Referer that is no page address") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                                        << QByteArray("Referer: about:blank\r\n") << 403;
        QTest::newRow("Referer of a page of this server") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                                         << QByteArray("Referer: http://127.0.0.1/pos?x=1\r\n") << 200;
        QTest::newRow("Referer of a listed origin") << pos << QByteArray("POST") << receipt
                                                   << QByteArray("Referer: https://pos.example/till\r\n") << 200;
        // A page whose own name leads to this server's address (DNS
        // rebinding) sends its own name as the Host.
        const QByteArray rebound = "Host: evil.example:8088\r\nSec-Fetch-Site: same-origin\r\n";
        QTest::newRow("rebinding GET") << QString() << QByteArray("GET") << "/closefs.json?" + Query << rebound << 403;
        QTest::newRow("rebinding POST") << QString() << QByteArray("POST") << receipt << rebound << 403;
        QTest::newRow("rebinding on the manager endpoint")
            << QString() << QByteArray("GET") << QByteArray("/manager/status") << rebound << 403;
        QTest::newRow("rebinding pre-flight") << QString() << QByteArray("OPTIONS") << receipt << rebound << 403;
        QTest::newRow("another name, native client") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                                     << QByteArray("Host: kassa.other.lan\r\n") << 403;
        QTest::newRow("an address not the server's") << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                                     << QByteArray("Host: 203.0.113.8:8088\r\n") << 403;
        // Other spellings of a loopback address than a browser's (which
        // turns them into the dotted form before it sends the Host).
        for (const char *host : {"2130706433", "2130706433:8088", "127.1", "127.0.1", "0177.0.0.1", "0x7f.0.0.1",
                                 "0x7f000001", "127.000.000.001", "::1", "[::ffff:127.1]"}) {
            QTest::addRow("Host %s", host) << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                           << "Host: " + QByteArray(host) + "\r\n" << 403;
        }
        // An IPv4 loopback address mapped into IPv6 is one the server
        // listens on (the listener takes both stacks), in either form.
        for (const char *host : {"localhost:8088", "LOCALHOST", "127.0.0.1:8088", "127.0.0.2", "[::1]:8088",
                                 "[::ffff:127.0.0.1]", "[::ffff:7f00:1]:8088", "kassa.shop.lan:8088", "Pos-Server",
                                 "203.0.113.7:8088"}) {
            QTest::addRow("Host %s", host) << QString() << QByteArray("GET") << "/fsstatus.json?" + Query
                                           << "Host: " + QByteArray(host) + "\r\n" << 200;
        }
    }

    // A head whose body has not come yet is looked at before any of the body
    // is read: what it would be refused for anyway, its credentials among
    // it, is answered at once.
    void refusedBeforeBody_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("code");
        const QByteArray receipt = "POST /fiscalcheck.json?" + Query + " HTTP/1.1\r\n";
        const QByteArray length = "Content-Length: 15\r\n\r\n";
        const QByteArray auth = "Authorization: " + CashierAuth + "\r\n";
        const QByteArray host = "Host: 127.0.0.1\r\n";
        QTest::newRow("no credentials") << receipt + host + length << 401;
        QTest::newRow("another site's Host") << receipt + "Host: evil.example\r\n" + auth + length << 403;
        QTest::newRow("another site's page") << receipt + host + auth + "Referer: http://evil.example/\r\n" + length
                                             << 403;
        QTest::newRow("a body on GET") << "GET /fsstatus.json?" + Query + " HTTP/1.1\r\n" + host + auth + length
                                       << 400;
        QTest::newRow("a route that takes no body") << "POST /cycleclose.json?" + Query + " HTTP/1.1\r\n" + host
                                                        + auth + length
                                                    << 404;
        // The credentials are checked before the body too (the same budgets).
        QTest::newRow("wrong password") << receipt + host + "Authorization: " + basic("79001112233", "Secret") + "\r\n"
                                               + length
                                        << 401;
        QTest::newRow("unknown login") << receipt + host + "Authorization: " + basic("79009999999", "secret") + "\r\n"
                                              + length
                                       << 401;
        // HTTP/1.0 has no other way to say where a body ends.
        QTest::newRow("an HTTP/1.0 POST without a length")
            << "POST /fiscalcheck.json?" + Query + " HTTP/1.0\r\n" + host + auth + "\r\n" << 411;
        QTest::newRow("read and served") << receipt + host + auth + length << 200;
    }

    void refusedBeforeBody()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, code);
        const int countedBefore = counted;
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send(head);
        if (code == 200)
            client.send("{\"document\":{}}");
        const Answer got(client.readAnswer(10000));
        QCOMPARE(got.code, code);
        if (code == 401)
            QCOMPARE(got.headers.value("www-authenticate"), Challenge);
        // Each is counted once but the HTTP parser's refusals (a body on GET,
        // an HTTP/1.0 body without a length), and an answer may reach the
        // client before its request is counted: the rows after this one
        // count from here.
        QTRY_COMPARE(counted - countedBefore, code == 400 || code == 411 ? 0 : 1);
    }

    // One request gets one answer however its bytes come: the server answers
    // some from their head alone, before their body is read, and the others
    // through the route once the body is there (a body that comes with its
    // head is served at once). Each way gets the answer, the access line and
    // the count of the request sent whole. Credentials are sent in a
    // spelling the server has not seen (blanks after the scheme), so that
    // they are checked before the body, and then as they were, now known
    // good.
    void oneAnswerHoweverSent_data()
    {
        // 1: "*" origins; 2: one listed origin; 3: the manager session logged
        // in, no manager endpoint; 4: the same with an endpoint that serves
        // any request.
        QTest::addColumn<int>("setup");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reason");

        const QByteArray auth = "Authorization: " + CashierAuth + "\r\n";
        const QByteArray wrong = "Authorization: " + basic("79001112233", "Secret") + "\r\n";
        const QByteArray blocked = "Authorization: " + basic("79002223344", "secret") + "\r\n";
        const QByteArray malformed = "Authorization: Basic *" + QByteArray("79001112233:secret").toBase64() + "*\r\n";
        const QByteArray dealer = "Authorization: " + basic("dealer@x.42", "pw:1") + "\r\n";
        const QByteArray dealerWrong = "Authorization: " + basic("dealer@x.42", "pw:2") + "\r\n";
        const QByteArray receipt = "{\"document\":{}}";
        const QByteArray xmlReceipt = "<document/>";
        const QByteArray evil = "Origin: https://evil.example\r\n";
        const QByteArray pos = "Origin: https://pos.example\r\n";
        const QByteArray rebound = "Host: evil.example:8088\r\n";
        const QByteArray unauthorized = "Unauthorized 100";
        const QByteArray refused = "Unauthorized 115";
        const auto row = [](const char *name, int setup, const QByteArray &method, const QByteArray &target,
                            const QByteArray &headers, const QByteArray &body, int code, const QByteArray &reason) {
            QTest::newRow(name) << setup << method << target << headers << body << code << reason;
        };
        // Another site's Host, another site's page (before the credentials).
        row("Host of another site", 0, "POST", "/fiscalcheck.json?" + Query, rebound + auth, receipt, 403, "Forbidden");
        row("Host of another site, \"*\" origins", 1, "POST", "/fiscalcheck.json?" + Query, rebound + auth, receipt,
            403, "Forbidden");
        row("Host of another site, manager", 0, "POST", "/manager/registrate", rebound + dealer, receipt, 403,
            "Forbidden");
        row("unlisted Origin", 0, "POST", "/fiscalcheck.json?" + Query, evil + auth, receipt, 403, "Forbidden");
        row("unlisted Origin, one listed", 2, "POST", "/Fiscal-Check.XML?" + Query, evil + auth, xmlReceipt, 403,
            "Forbidden");
        row("cross-site", 0, "POST", "/fiscalize.json?" + Query, "Sec-Fetch-Site: cross-site\r\n" + auth, receipt,
            403, "Forbidden");
        row("Referer of another site", 0, "POST", "/activate.xml?" + Query, "Referer: http://evil.example/\r\n" + auth,
            xmlReceipt, 403, "Forbidden");
        // A pre-flight needs no credentials and passes any Origin.
        row("pre-flight with a body", 0, "OPTIONS", "/fiscalcheck.json", QByteArray(), "x", 200, "OK");
        row("pre-flight with a body, \"*\" origins", 1, "OPTIONS", "/fiscalcheck.json", evil, "x", 200, "OK");
        row("pre-flight with a body, Host of another site", 0, "OPTIONS", "/fiscalcheck.json", rebound, "x", 403,
            "Forbidden");
        // No Basic credentials.
        row("no credentials", 0, "POST", "/fiscalcheck.json?" + Query, QByteArray(), receipt, 401, unauthorized);
        row("no credentials in XML", 0, "POST", "/fiscal_check.xml?" + Query, QByteArray(), xmlReceipt, 401,
            unauthorized);
        row("no credentials, \"*\" origins", 1, "POST", "/fiscalcheck.json?" + Query, QByteArray(), receipt, 401,
            unauthorized);
        row("no credentials, listed Origin", 2, "POST", "/fiscalcheck.json?" + Query, pos, receipt, 401,
            unauthorized);
        row("lower-case scheme", 0, "POST", "/fiscalize.json?" + Query,
            "Authorization: basic " + QByteArray("79001112233:secret").toBase64() + "\r\n", receipt, 401,
            unauthorized);
        row("no credentials, manager", 0, "POST", "/manager/registrate", QByteArray(), receipt, 401,
            "Unauthorized 217");
        // Credentials refused.
        row("wrong password", 0, "POST", "/fiscalcheck.json?" + Query, wrong, receipt, 401, refused);
        row("blocked cashier, listed Origin", 2, "POST", "/fiscalcheck.xml?" + Query, pos + blocked, xmlReceipt, 401,
            refused);
        row("malformed credentials", 0, "POST", "/activate.json?" + Query, malformed, receipt, 401, refused);
        row("wrong manager password", 3, "POST", "/manager/registrate", dealerWrong, receipt, 401,
            "Unauthorized 237");
        // A method or route that takes no body: refused once the
        // credentials are, as the route refuses them.
        row("PUT", 0, "PUT", "/fsstatus.json?" + Query, auth, "x", 400, "Bad request");
        row("DELETE in XML", 0, "DELETE", "/fiscalcheck.xml?" + Query, auth, xmlReceipt, 400, "Bad request");
        row("PUT without credentials", 0, "PUT", "/fsstatus.json?" + Query, QByteArray(), "x", 401, unauthorized);
        row("PUT, wrong password", 0, "PUT", "/fiscalcheck.json?" + Query, wrong, receipt, 401, refused);
        row("PUT, manager", 0, "PUT", "/manager/registrate", QByteArray(), receipt, 401, "Unauthorized 217");
        row("PUT, manager, its credentials", 3, "PUT", "/manager/registrate", dealer, receipt, 404, "Not found");
        row("PUT, manager, its credentials, served", 4, "PUT", "/manager/registrate", dealer, receipt, 200, "OK");
        row("POST of a GET route", 0, "POST", "/fsstatus.json?" + Query, auth, receipt, 404, "Not found");
        row("POST of a GET route, upper case", 0, "POST", "/FsStatus.XML?" + Query, auth, xmlReceipt, 404,
            "Not found");
        row("POST of a GET route, \"*\" origins", 1, "POST", "/cycleclose.json?" + Query, auth, receipt, 404,
            "Not found");
        row("POST without a form", 0, "POST", "/cycleclose?" + Query, auth, receipt, 404, "Not found");
        row("POST of a GET route without credentials", 0, "POST", "/fsstatus.json?" + Query, QByteArray(), receipt,
            401, unauthorized);
        row("POST of a GET route, wrong password", 0, "POST", "/fsstatus.json?" + Query, wrong, receipt, 401,
            refused);
        row("POST of a GET route, register named twice", 0, "POST", "/fsstatus.json?" + Query + "&frserial=100002",
            auth, receipt, 400, "Bad request: query parameter frserial given twice");
        // Served through the route: read, then answered.
        row("receipt", 0, "POST", "/fiscal-check.json?" + Query, auth, receipt, 200, "OK");
        row("receipt, \"*\" origins", 1, "POST", "/fiscalcheck.json?" + Query, auth, receipt, 200, "OK");
        row("malformed receipt", 0, "POST", "/fiscalcheck.xml?" + Query, auth, "<document><a></document>", 406,
            "Not Acceptable");
        row("manager, no endpoint", 3, "POST", "/manager/registrate", dealer, receipt, 404, "Not found");
        row("register named twice", 0, "POST", "/fiscalcheck.json?" + Query + "&frserial=100002", auth, receipt, 400,
            "Bad request: query parameter frserial given twice");
        // Refused by the HTTP parser from the head, whichever way.
        row("too large", 0, "POST", "/fiscalcheck.json?" + Query, auth + "Content-Length: 99999999\r\n", QByteArray(),
            413, "entity too large");
        row("multipart without credentials", 0, "POST", "/fiscalcheck.json?" + Query,
            "Content-Type: multipart/form-data; boundary=x\r\n", receipt, 415, "unsupported media type");
    }

    void oneAnswerHoweverSent()
    {
        QFETCH(int, setup);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QByteArray, reason);
        setOrigins(setup == 1 ? QString("*") : setup == 2 ? QString("https://pos.example") : QString());
        setSession(setup >= 3 ? 2 : 0);
        if (setup == 4)
            ApiLinks::setManagerFactory([] { return std::make_unique<ManagerRecorder>(); });
        else
            ApiLinks::setManagerFactory(nullptr);
        {
            QMutexLocker locker(&accessMutex);
            accessLines.clear();
        }
        previousHandler = qInstallMessageHandler(collectAccess);
        const auto restore = qScopeGuard([this] {
            qInstallMessageHandler(previousHandler);
            setSession(0);
            setOrigins(QString());
        });
        const auto accessLine = [](const QByteArray &address) {
            QMutexLocker locker(&accessMutex);
            // The line of the request a pipelined one came behind aside.
            QStringList lines;
            for (const QString &line : qAsConst(accessLines)) {
                if (line.startsWith(QString::fromLatin1(address + ' ')) && !line.contains(" GET /fsstatus.json 200 "))
                    lines.append(line);
            }
            return lines.size() == 1
                ? lines.first().mid(address.size()).replace(QRegularExpression(" \\d+ ms"), QStringLiteral(" - ms"))
                : QString::number(lines.size()) + " lines";
        };
        const bool credentials = headers.contains("Authorization: Basic ");
        const bool parser = code == 413 || code == 415;
        QByteArray reference;
        QString referenceLine;
        int address = 20;
        int spelling = 0;
        for (const Sending sending :
             {Sending::Pipelined, Sending::Whole, Sending::HeadFirst, Sending::ExpectContinue, Sending::Chunked}) {
            // A chunked multipart body is refused as such (411).
            if (sending == Sending::Chunked && headers.contains("multipart/"))
                continue;
            // Credentials the server has not seen yet, then the same again.
            ++spelling;
            QByteArray fresh = headers;
            fresh.replace("Authorization: Basic ", "Authorization: Basic" + QByteArray(spelling + 1, ' '));
            for (int repeat = 0; repeat < (credentials ? 2 : 1); ++repeat) {
                const QByteArray from = "127.0.1." + QByteArray::number(address++);
                const char *way = sending == Sending::Pipelined ? "pipelined" : sending == Sending::Whole ? "whole"
                    : sending == Sending::HeadFirst                ? "head first"
                    : sending == Sending::ExpectContinue           ? "100-continue"
                                                                   : "chunked";
                const QByteArray tag = QByteArray(way) + (repeat ? ", known credentials" : "");
                // The HTTP parser's refusals are neither counted nor given an
                // access line; every other answer is, once (the request a
                // pipelined one came behind too).
                const int behind = sending == Sending::Pipelined ? 1 : 0;
                const int countedBefore = counted + behind;
                const int successBefore = countedSuccess + behind;
                const QByteArray answer = comparable(sendAs(server.port, from, sending, method, target, fresh, body));
                QTRY_VERIFY2(counted - countedBefore == (parser ? 0 : 1), tag.constData());
                QTRY_VERIFY2(countedSuccess - successBefore == (code == 200 ? 1 : 0), tag.constData());
                if (!parser)
                    QTRY_VERIFY2(!accessLine(from).endsWith(" lines"), qPrintable(tag + ": " + accessLine(from)));
                if (reference.isEmpty()) {
                    reference = answer;
                    referenceLine = accessLine(from);
                    const Answer got(answer);
                    QCOMPARE(got.code, code);
                    QCOMPARE(got.reason, reason);
                } else {
                    QVERIFY2(answer == reference, (tag + ":\n" + answer + "\nthrough the route:\n" + reference).constData());
                    QVERIFY2(accessLine(from) == referenceLine,
                             qPrintable(tag + ": " + accessLine(from) + "\nthrough the route: " + referenceLine));
                }
                if (!credentials)
                    break;
            }
        }
    }

    void browserRequests()
    {
        QFETCH(QString, origins);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, headers);
        QFETCH(int, code);
        setOrigins(origins);
        const int tasksBefore = reg1->tasks().size();
        CaptureAll capture;
        const QByteArray body = method == "POST" ? QByteArray("{\"document\":{}}") : QByteArray();
        const Answer got(server.exchange(request(method, path, CashierAuth, headers, body)));
        setOrigins(QString());
        QCOMPARE(got.code, code);
        if (code == 403) {
            QCOMPARE(got.reason, QByteArray("Forbidden"));
            // Refused before the credentials are looked at: no challenge,
            // and nothing reached a register.
            QVERIFY(!got.headers.contains("www-authenticate"));
            QCOMPARE(reg1->tasks().size(), tasksBefore);
            QVERIFY(CaptureAll::lines().join('\n').contains("request refused", Qt::CaseInsensitive));
        } else {
            QCOMPARE(reg1->tasks().size(), tasksBefore + 1);
        }
    }

    void malformedCredentialsNeverLogged_data()
    {
        QTest::addColumn<QByteArray>("authorization");
        const QByteArray login = "79001112233";
        const QByteArray secret = "s3cr3t-Pw";
        QTest::newRow("no colon") << "Basic " + (login + secret).toBase64();
        QTest::newRow("password alone") << "Basic " + secret.toBase64();
        QTest::newRow("password in the login field") << "Basic " + (secret + ":" + login).toBase64();
        QTest::newRow("blank for the colon") << "Basic " + (login + " " + secret).toBase64();
        QTest::newRow("line break for the colon") << "Basic " + (login + "\n" + secret).toBase64();
        QTest::newRow("empty login") << "Basic " + (":" + secret).toBase64();
        QTest::newRow("not Base64") << "Basic " + login + ":" + secret;
        QTest::newRow("Base64 cut short") << "Basic " + (login + ":" + secret).toBase64().left(15);
        QTest::newRow("two blanks after the scheme") << "Basic  " + (login + ":" + secret).toBase64();
        QTest::newRow("lower-case scheme") << "basic " + (login + ":" + secret).toBase64();
        QTest::newRow("no scheme") << (login + ":" + secret).toBase64();
        QTest::newRow("Latin-1 bytes") << "Basic " + (login + QByteArray("\xe9:") + secret).toBase64();
        QTest::newRow("control characters") << "Basic " + (login + "\x1b[2J\x07" + secret).toBase64();
        QTest::newRow("wrong password") << "Basic " + (login + ":" + secret).toBase64();
    }

    void malformedCredentialsNeverLogged()
    {
        QFETCH(QByteArray, authorization);
        const QByteArray secret = "s3cr3t-Pw";
        const QByteArray encoded = authorization.mid(authorization.indexOf(' ') + 1).trimmed();
        setSession(2);
        ApiLinks::setManagerFactory([] { return std::make_unique<ManagerRecorder>(); });
        QStringList lines;
        {
            CaptureAll capture;
            for (const QByteArray &path : {"/fsstatus.json?" + Query, QByteArray("/manager/status")}) {
                const Answer got(server.exchange(request("GET", path, authorization)));
                QCOMPARE(got.code, 401);
            }
            lines = CaptureAll::lines();
        }
        setSession(0);
        const QString log = lines.join('\n');
        QVERIFY2(!log.contains(QString::fromLatin1(secret), Qt::CaseInsensitive), qPrintable(log));
        QVERIFY2(!log.contains(QString::fromLatin1(encoded)), qPrintable(log));
        QVERIFY2(!log.contains("s3cr3t"), qPrintable(log));
    }

    void guessingSlowed()
    {
        LoginThrottle::Limits limits;
        limits.addressBurst = 8;
        // A pair's budget refills one comparison a second here.
        limits.pairPerMinute = 60;
        LoginThrottle::instance().setLimits(limits);
        const QByteArray good = CashierAuth;
        const QByteArray target = "/fsstatus.json?" + Query;
        const auto from = [this, &target](const char *address, const QByteArray &authorization) {
            return Answer(exchangeFrom(server.port, address, request("GET", target, authorization))).code;
        };
        const QByteArray otherTerminal = QByteArray(target).replace("clientid=T1", "clientid=T9");
        const auto withCookie = [this](const char *address, const QByteArray &path, const QByteArray &authorization,
                                       const QByteArray &cookie) {
            return Answer(exchangeFrom(server.port, address, request("GET", path, authorization, "Cookie: " + cookie
                                                                                                  + "\r\n")))
                .code;
        };
        CaptureAll capture;
        // Fifty guesses in a row from one address: five are checked, the
        // rest refused unchecked in the same words.
        for (int i = 0; i < 50; ++i)
            QCOMPARE(from("127.0.0.1", basic("79001112233", "guess-" + QByteArray::number(i))), 401);
        QVERIFY2(LoginThrottle::instance().failuresOf("79001112233") <= 8,
                 qPrintable(QString::number(LoginThrottle::instance().failuresOf("79001112233"))));
        QStringList lines = CaptureAll::lines();
        // One refusal line for the address's minute, one warning.
        QCOMPARE(lines.filter(QRegularExpression("^Cashier.*refused")).size(), 1);
        QCOMPARE(lines.filter("LOGIN GUESSING").size(), 1);
        QVERIFY(lines.filter("LOGIN GUESSING").first().contains("login 79001112233"));
        // Even the right password is not checked from there now...
        QCOMPARE(from("127.0.0.1", good), 401);
        // ...while the cashier at another address logs in at once.
        // It is given its device token in a cookie that clients keep as
        // it is, and that scripts of a page cannot read.
        QElapsedTimer timer;
        timer.start();
        const Answer first(exchangeFrom(server.port, "127.0.0.2", request("GET", target, good)));
        QCOMPARE(first.code, 200);
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        const QByteArray setCookie = first.headers.value("set-cookie");
        QVERIFY2(QRegularExpression("^device-token=[A-Za-z0-9_-]{43}; Max-Age=34560000; Path=/; HttpOnly; "
                                    "SameSite=Strict; Version=1$")
                     .match(QString::fromLatin1(setCookie))
                     .hasMatch(),
                 setCookie.constData());
        const QByteArray cookie = setCookie.left(setCookie.indexOf(';'));
        // Brought back, it gets no new one.
        QVERIFY(!Answer(exchangeFrom(server.port, "127.0.0.2",
                                     request("GET", target, good, "Cookie: a=1; " + cookie + "\r\n")))
                     .headers.contains("set-cookie"));
        // Once the pair's budget refills the right password works again.
        QTRY_COMPARE_WITH_TIMEOUT(from("127.0.0.1", good), 200, 10000);

        // Guessing over many logins spends the address's budget, not the
        // others'; the cashier that logged in from there goes on. One new
        // there is refused with the guesses, whatever terminal it names,
        // unless it brings its device token (of its login and of the
        // terminal it names), which never stands for the password.
        for (int i = 0; i < 8; ++i)
            QCOMPARE(from("127.0.0.3", basic("7900000000" + QByteArray::number(i), "x")), 401);
        QCOMPARE(from("127.0.0.3", good), 401);
        QCOMPARE(withCookie("127.0.0.3", otherTerminal, good, cookie), 401);
        QCOMPARE(withCookie("127.0.0.3", target, basic("79001112233", "wrong"), cookie), 401);
        QCOMPARE(withCookie("127.0.0.3", target, good, cookie), 200);
        QCOMPARE(from("127.0.0.3", good), 200);
        QCOMPARE(from("127.0.0.4", good), 200);
        QCOMPARE(CaptureAll::lines().filter("LOGIN GUESSING: address 127.0.0.3").size(), 1);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(from("127.0.0.4", basic("7900000010" + QByteArray::number(i), "x")), 401);
        QCOMPARE(from("127.0.0.4", good), 200);
    }

    void guessingTable_data()
    {
        // Who guesses where, beside whom: the guesses are throttled while
        // the cashier beside them is served throughout.
        QTest::addColumn<QByteArray>("guessed");
        QTest::addColumn<bool>("servedFirst");
        QTest::newRow("insider alternates with the own login") << QByteArray("79004445566") << false;
        QTest::newRow("poller behind the same NAT address") << QByteArray("79004445566") << true;
        QTest::newRow("another program on the till's address") << QByteArray() << true;
    }

    void guessingTable()
    {
        QFETCH(QByteArray, guessed);
        QFETCH(bool, servedFirst);
        LoginThrottle::Limits limits;
        limits.addressBurst = 8;
        // The address's budget does not refill while the 40 rounds run, on
        // a slow machine too: what is checked is the burst alone.
        limits.addressPerMinute = 1;
        LoginThrottle::instance().setLimits(limits);
        const QByteArray target = "/fsstatus.json?" + Query;
        const auto from = [this, &target](const char *address, const QByteArray &authorization) {
            return Answer(exchangeFrom(server.port, address, request("GET", target, authorization))).code;
        };
        const QByteArray own = CashierAuth;
        CaptureAll capture;
        if (servedFirst)
            QCOMPARE(from("127.0.0.5", own), 200);
        int served = 0;
        for (int i = 0; i < 40; ++i) {
            // A guess at another cashier's password, or at logins no
            // cashier has, then the cashier's own request.
            const QByteArray login = guessed.isEmpty() ? "demo" + QByteArray::number(1000 + i) : guessed;
            QCOMPARE(from("127.0.0.5", basic(login, "guess-" + QByteArray::number(i))), 401);
            served += from("127.0.0.5", own) == 200;
        }
        QCOMPARE(served, 40);
        const QStringList lines = CaptureAll::lines();
        int checked = LoginThrottle::instance().failuresOf(QString::fromLatin1(guessed));
        for (int i = 0; guessed.isEmpty() && i < 40; ++i)
            checked += LoginThrottle::instance().failuresOf(QStringLiteral("demo%1").arg(1000 + i));
        QVERIFY2(checked <= 8, qPrintable(QString::number(checked)));
        QVERIFY(!lines.filter("LOGIN GUESSING").isEmpty());
        // A login no cashier has never reaches the log as typed.
        QVERIFY2(!lines.join('\n').contains("demo10"), qPrintable(lines.join('\n')));
        if (!guessed.isEmpty()) {
            // Not even the right password of the guessed login is checked
            // there now, while its cashier elsewhere logs in at once.
            QCOMPARE(from("127.0.0.5", basic(guessed, "пароль")), 401);
            QCOMPARE(from("127.0.0.6", basic(guessed, "пароль")), 200);
        } else {
            // The address pauses for a cashier that has not logged in from
            // there lately, not for one elsewhere.
            QCOMPARE(from("127.0.0.5", basic("79004445566", "пароль")), 401);
            QCOMPARE(from("127.0.0.6", basic("79004445566", "пароль")), 200);
        }
    }

    void managerGuessingSlowed()
    {
        ApiLinks::setManagerFactory([] { return std::make_unique<ManagerRecorder>(); });
        setSession(2);
        CaptureAll capture;
        for (int i = 0; i < 20; ++i) {
            const Answer got(server.exchange(request("GET", "/manager/status",
                                                     basic("dealer@x.42", "guess-" + QByteArray::number(i)))));
            QCOMPARE(got.code, 401);
        }
        // The right password is not checked from there for a while now,
        // nor is a guess at another dealer login.
        const int right = Answer(server.exchange(request("GET", "/manager/status", basic("dealer@x.42", "pw:1")))).code;
        const int other = Answer(exchangeFrom(server.port, "127.0.0.7",
                                              request("GET", "/manager/status", basic("dealer@x.42", "pw:1")))).code;
        setSession(0);
        QCOMPARE(right, 401);
        QCOMPARE(other, 200);
        const QStringList lines = CaptureAll::lines();
        QCOMPARE(LoginThrottle::instance().failuresOf("manager\ndealer@x.42"), 5);
        QCOMPARE(lines.filter("credentials refused").size(), 1);
        QCOMPARE(lines.filter("LOGIN GUESSING: login manager dealer@x from 127.0.0.1").size(), 1);
    }

    // A flood of refused requests: the first of an address in a window is
    // logged in full, the others in one line with their count.
    void refusalsLoggedInAggregate()
    {
        // Long enough for the 60 requests below on a busy machine (a
        // sanitizer build took over half a second).
        RefusalLog::instance().setWindow(10000);
        {
            QMutexLocker locker(&accessMutex);
            accessLines.clear();
        }
        previousHandler = qInstallMessageHandler(collectAccess);
        QStringList lines;
        {
            CaptureAll capture;
            for (int i = 0; i < 30; ++i) {
                QCOMPARE(Answer(exchangeFrom(server.port, "127.0.0.8", request("GET", "/fsstatus.json?" + Query,
                                                                                 QByteArray()))).code,
                         401);
                QCOMPARE(Answer(exchangeFrom(server.port, "127.0.0.9",
                                             request("GET", "/fsstatus.json?" + Query, CashierAuth,
                                                     "Sec-Fetch-Site: same-site\r\n"))).code,
                         403);
            }
            // Any request after the window writes the counts.
            QTRY_VERIFY_WITH_TIMEOUT(Answer(exchangeFrom(server.port, "127.0.0.10",
                                                         request("GET", "/fsstatus.json?" + Query, CashierAuth)))
                                                 .code
                                             == 200
                                         && !CaptureAll::lines()
                                                 .filter("REFUSED REQUESTS: 29 more from 127.0.0.9 ")
                                                 .isEmpty(),
                                     60000);
            lines = CaptureAll::lines();
        }
        qInstallMessageHandler(previousHandler);
        QStringList access;
        {
            QMutexLocker locker(&accessMutex);
            access = accessLines;
        }
        QCOMPARE(access.filter("127.0.0.8 ").size(), 1);
        QCOMPARE(access.filter("127.0.0.9 ").size(), 1);
        QCOMPARE(lines.filter("Browser request refused").size(), 1);
        QCOMPARE(lines.filter("REFUSED REQUESTS: 29 more from 127.0.0.8 ").size(), 1);
        QCOMPARE(lines.filter("REFUSED REQUESTS: 29 more from 127.0.0.9 ").size(), 1);
    }

    // The warnings a request's own checks write of its refusal (a register
    // named by half) go with the refusal: in full with the first of its
    // address and rule in the window, counted with it after; lines written
    // outside a request, or held by one that ended unanswered, are written.
    void refusalWarningsGoWithTheRefusal()
    {
        RefusalLog::instance().setWindow(5000);
        {
            QMutexLocker locker(&accessMutex);
            accessLines.clear();
        }
        previousHandler = qInstallMessageHandler(collectAccess);
        QStringList lines;
        {
            // The access capture ends with the block, however it is left.
            struct Restore
            {
                ~Restore() { qInstallMessageHandler(previousHandler); }
            } restore;
            CaptureAll capture;
            for (int i = 0; i < 20; ++i)
                QCOMPARE(Answer(exchangeFrom(server.port, "127.0.0.12",
                                             request("GET", "/fsstatus.json?clientid=T1&frmodel=5",
                                                     CashierAuth)))
                             .code,
                         451);
            // Refused for another rule: seen in full all the same.
            QCOMPARE(Answer(exchangeFrom(server.port, "127.0.0.12",
                                         request("GET", "/fsstatus.json?" + Query + "&cabinetid=999", CashierAuth)))
                         .code,
                     451);
            QTRY_VERIFY_WITH_TIMEOUT(Answer(exchangeFrom(server.port, "127.0.0.13",
                                                         request("GET", "/fsstatus.json?" + Query, CashierAuth)))
                                                 .code
                                             == 200
                                         && !CaptureAll::lines()
                                                 .filter("REFUSED REQUESTS: 19 more from 127.0.0.12 ")
                                                 .isEmpty(),
                                     60000);
            lines = CaptureAll::lines();
        }
        QStringList access;
        {
            QMutexLocker locker(&accessMutex);
            access = accessLines;
        }
        QCOMPARE(lines.filter("Register named by half").size(), 1);
        QCOMPARE(lines.filter(QRegularExpression("Cabinet .*999.* refused for cashier")).size(), 1);
        QCOMPARE(lines.filter("REFUSED REQUESTS: 19 more from 127.0.0.12 refused (451: 19, register named by half)").size(), 1);
        QCOMPARE(access.filter("127.0.0.12 ").size(), 2);
        QVERIFY(access.filter("127.0.0.13 ").size() >= 1);

        CaptureAll capture;
        RefusalLog::refusalLine(QStringLiteral("outside any request"));
        QCOMPARE(CaptureAll::lines().filter("outside any request").size(), 1);
        {
            const RefusalLog::RequestLines held;
            RefusalLog::Line(QStringLiteral("a test's")) << "held of a request" << 5;
            QVERIFY(CaptureAll::lines().filter("held of a request").isEmpty());
        }
        QCOMPARE(CaptureAll::lines().filter("held of a request 5").size(), 1);
        RefusalLog::instance().setWindow(60000);
    }

    // A refusal's held warnings go with it alone when one handler serves
    // one connection's requests in turn (a refused one, a counted one, a
    // served one), and when a client drops its connection right after
    // sending a refused request: written once for the address and rule,
    // the others counted under the rule.
    void refusalLinesStayWithTheirRequest()
    {
        RefusalLog::instance().setWindow(5000);
        const QByteArray halfNamed = "GET /fsstatus.json?clientid=T1&frmodel=5 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
            + CashierAuth + "\r\n\r\n";
        const QByteArray served = "GET /fsstatus.json?" + Query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
            + CashierAuth + "\r\n\r\n";
        CaptureAll capture;
        {
            RawClient client;
            QVERIFY(client.socket.bind(QHostAddress(QStringLiteral("127.0.0.14"))));
            QVERIFY(client.connectTo(server.port));
            for (const QByteArray &sent : {halfNamed, halfNamed, served}) {
                client.send(sent);
                QCOMPARE(Answer(client.readAnswer(20000)).code, sent == served ? 200 : 451);
            }
        }
        {
            RawClient client;
            QVERIFY(client.socket.bind(QHostAddress(QStringLiteral("127.0.0.14"))));
            QVERIFY(client.connectTo(server.port));
            client.send(halfNamed);
            client.socket.abort();
        }
        // The dropped one is counted if it was served at all.
        const QRegularExpression count(
            "REFUSED REQUESTS: ([12]) more from 127.0.0.14 refused \\(451: \\1, register named by half\\)");
        QTRY_VERIFY_WITH_TIMEOUT(Answer(exchangeFrom(server.port, "127.0.0.15",
                                                     request("GET", "/fsstatus.json?" + Query, CashierAuth)))
                                             .code
                                         == 200
                                     && !CaptureAll::lines().filter(count).isEmpty(),
                                 60000);
        RefusalLog::instance().reset();
        const QStringList lines = CaptureAll::lines();
        QCOMPARE(lines.filter("Register named by half").size(), 1);
        QCOMPARE(lines.filter("REFUSED REQUESTS: ").filter("127.0.0.14").size(), 1);
        RefusalLog::instance().setWindow(60000);
    }

    // No route takes uploaded files: a multipart body is refused before it
    // is read, whatever its size.
    void multipartRefusedUnread()
    {
        const int tasksBefore = reg1->tasks().size();
        RawClient client;
        QVERIFY(client.connectTo(server.port));
        client.send("POST /fiscalcheck.json?" + Query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "Authorization: " + CashierAuth
                    + "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 10000000\r\n\r\n");
        const Answer got(client.readAnswer(10000));
        QCOMPARE(got.code, 415);
        QCOMPARE(reg1->tasks().size(), tasksBefore);
    }

    void stopEndsWaitingRequests()
    {
        // A register status request waits up to 40 s; stopping the server
        // ends the wait at once.
        reg2.reset();
        RegisterStandIn silent("5##100002", [](const FiscTask &) { return Scripted{-1, 0, {}}; });
        ApiServer second;
        QVERIFY(second.start(dir.path(), {{"origins", ""}}));
        RawClient client;
        QVERIFY(client.connectTo(second.port));
        client.send(request("GET", "/cashboxstatus.json?clientid=T1&frmodel=5&frserial=100002", CashierAuth));
        QTRY_COMPARE(silent.tasks().size(), 1);
        QElapsedTimer timer;
        timer.start();
        second.stop();
        QVERIFY2(timer.elapsed() < 2000, QByteArray::number(timer.elapsed()));
        QVERIFY(client.waitClosed(5000));
        if (!client.buffer.isEmpty())
            QCOMPARE(Answer(client.buffer).code, 408);
    }

    void accessLineAndStatistics()
    {
        {
            QMutexLocker locker(&accessMutex);
            accessLines.clear();
        }
        previousHandler = qInstallMessageHandler(collectAccess);
        const int before = counted;
        const int beforeSuccess = countedSuccess;
        server.exchange(request("GET", "/fsstatus.json?" + Query, CashierAuth));
        server.exchange(request("GET", "/fs%0D%0Astatus%1B?" + Query, basic("79001112233", "pw-guess-1")));
        // Pre-flight requests are counted with the refusals of their
        // address: the first of a minute is written.
        exchangeFrom(server.port, "127.0.0.11", request("OPTIONS", "/x", QByteArray()));
        server.exchange(request("GET", "/testfiscalcheck.json?" + Query, CashierAuth));
        server.exchange(request("POST", "/fiscalcheck.json?" + Query, CashierAuth, QByteArray(), "{\"a\":<b>}"));
        // An answer may reach the client before its request is counted.
        QTRY_COMPARE(counted - before, 5);
        QCOMPARE(countedSuccess - beforeSuccess, 2);
        const auto lines = [] {
            QMutexLocker locker(&accessMutex);
            return accessLines.size();
        };
        QTRY_COMPARE(lines(), 5);
        qInstallMessageHandler(previousHandler);
        QMutexLocker locker(&accessMutex);
        // A request's line is written after its answer went out, so the
        // lines of requests sent one after another may come in either order:
        // each is looked for among all of them.
        const auto lineMatching = [](const QRegularExpression &pattern) {
            for (const QString &line : qAsConst(accessLines))
                if (pattern.match(line).hasMatch())
                    return line;
            return QString();
        };
        const QString all = accessLines.join('\n');
        QVERIFY2(!lineMatching(QRegularExpression("^127\\.0\\.0\\.1 GET /fsstatus\\.json 200 OK \\d+ ms$")).isEmpty(),
                 qPrintable(all));
        const QString refusedLogin = lineMatching(QRegularExpression(
            "^127\\.0\\.0\\.1 GET /fs\\\\x0d\\\\x0astatus\\\\x1b 401 Unauthorized 115 "));
        QVERIFY2(!refusedLogin.isEmpty(), qPrintable(all));
        // The reason is told, never the password.
        QVERIFY2(refusedLogin.contains("refused: wrong password"), qPrintable(refusedLogin));
        QVERIFY(!all.contains("pw-guess-1"));
        QVERIFY2(!lineMatching(QRegularExpression("^127\\.0\\.0\\.11 OPTIONS /x 200 OK \\d+ ms$")).isEmpty(),
                 qPrintable(all));
        // The refused body's detail, which the page leaves out.
        QVERIFY2(!lineMatching(QRegularExpression("^127\\.0\\.0\\.1 POST /fiscalcheck\\.json 406 Not Acceptable \\d+ ms "
                                                  "\\(illegal number at offset 5\\)$"))
                      .isEmpty(),
                 qPrintable(all));
    }
};

QTEST_GUILESS_MAIN(TestRouter)
#include "tst_router.moc"
