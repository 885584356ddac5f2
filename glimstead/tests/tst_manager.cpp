/*
 * Sends real HTTP requests from MorlentAccessManager to a small server in the same process and
 * checks both what arrives there and which signal comes back. A test stores its session as the
 * current one, prepares the server's reply, creates its spies and only then starts the request,
 * whose answer arrives through the event loop. The server object is shared, so its recorded
 * requests and its reply are reset before each test function and data row.
 */
#include "fakehttpserver.h"
#include "morlentaccessmanager.h"

#include <QNetworkProxy>
#include <QtTest>

using mgrapi::AppSession;

// The manager client against a stand-in for the fiscal server of this
// machine (on a free port of localhost).
class TestManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void statusRequestHeaders_data();
    void statusRequestHeaders();
    void registrationBody();
    void badReplies_data();
    void badReplies();

private:
    QTemporaryDir tmp;
    FakeHttpServer server;
};

void TestManager::initTestCase()
{
    QVERIFY(tmp.isValid());
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8());
    qputenv("HOME", tmp.path().toUtf8());
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(server.listenAsLocalServer());
}

// Qt Test calls this before every data row as well, so a check for exactly one request counts that
// row alone. The default reply is status 200 with an empty JSON object.
void TestManager::init()
{
    server.requests.clear();
    server.status = 200;
    server.extraHeaders.clear();
    server.body = "{}";
}

void TestManager::statusRequestHeaders_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<qint64>("dealer");
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "oper" << qint64(17) << "pw";
    // Larger than 32 bits can hold: cut to 32 bits, 5000000000 would turn into 705032704 and the
    // decoded header would differ.
    QTest::newRow("64-bit dealer") << "oper" << qint64(5000000000LL) << "pw";
    // The percent signs catch a header built with chained QString::arg() calls, which would
    // replace them. The colon in the password does no harm, because Basic credentials are split at
    // the first colon; the expected text is "a%3b%1.3:p%2w:x".
    QTest::newRow("percent in login") << "a%3b%1" << qint64(3) << "p%2w:x";
    // Even an empty session sends the header, with ".-1:" as the decoded text.
    QTest::newRow("no session") << "" << qint64(-1) << "";
}

void TestManager::statusRequestHeaders()
{
    QFETCH(QString, login);
    QFETCH(qint64, dealer);
    QFETCH(QString, password);
    AppSession session;
    session.setLogin(login);
    session.setDealerId(dealer);
    session.setPassword(password);
    AppSession::setCurrentSession(session);

    // Whatever it is given, it talks to the local server over HTTP.
    MorlentAccessManager manager("example.org", 1, nullptr);
    QCOMPARE(manager.host(), QStringLiteral("localhost"));
    QCOMPARE(manager.port(), server.port());
    server.body = R"({"isRegistered":true,"serialNo":42,"cashboxStatuses":[]})";
    // The spy has to exist before the request starts, or the signal could be missed.
    QSignalSpy loaded(&manager, &MorlentAccessManager::statusLoaded);
    QVERIFY(manager.requestStatus());
    QVERIFY(loaded.wait(10000));
    QCOMPARE(loaded.first().first().toMap().value("serialNo").toInt(), 42);
    QCOMPARE(server.requests.size(), 1);
    const FakeRequest &request = server.requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QByteArray("/manager/morlentstatus.json"));
    QCOMPARE(request.headers.value("accept-encoding"), QByteArray("gzip"));
    const QByteArray auth = request.headers.value("authorization");
    QVERIFY(auth.startsWith("Basic "));
    // Skips the six characters of "Basic " and decodes the rest. The user name is login, dot and
    // dealer, so the row "plain" gives "oper.17:pw".
    QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(auth.mid(6))),
             login + "." + QString::number(dealer) + ":" + password);
}

void TestManager::registrationBody()
{
    AppSession session;
    session.setLogin("oper");
    session.setPassword("pw");
    session.setDealerId(7);
    session.setOwnSerial(1234);
    // The session is used twice: stored here as the current one and passed to
    // requestRegistration() below.
    AppSession::setCurrentSession(session);
    MorlentAccessManager manager(nullptr);
    server.body = R"({"ok":true})";
    QSignalSpy registered(&manager, &MorlentAccessManager::registered);
    QVERIFY(manager.requestRegistration(session));
    QVERIFY(registered.wait(10000));
    const FakeRequest &request = server.requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/manager/registrate"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    const QVariantMap body = QJsonDocument::fromJson(request.body).toVariant().toMap();
    // Compared as text, so the serial passes whether it was sent as the number 1234 or as a
    // string.
    QCOMPARE(body.value("serialNo").toString(), QStringLiteral("1234"));
    QCOMPARE(body.value("login").toString(), QStringLiteral("oper"));
}

void TestManager::badReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    // The expected "result" value of the error; 0 means that any error will do and its value is
    // not compared.
    QTest::addColumn<qint64>("code");
    // Well-formed JSON that is not an object still counts as an error, with result -1.
    QTest::newRow("array") << 200 << QByteArray() << QByteArray("[1,2]") << qint64(-1);
    QTest::newRow("garbage") << 200 << QByteArray() << QByteArray("garbage") << qint64(0);
    // The headers go out as raw text, so the line needs its own CR LF.
    QTest::newRow("challenge") << 401 << QByteArray("WWW-Authenticate: Basic realm=\"x\"\r\n") << QByteArray("{}")
                               << qint64(0x5f000002);
}

void TestManager::badReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(qint64, code);
    AppSession session;
    session.setLogin("oper");
    session.setPassword("pw");
    AppSession::setCurrentSession(session);
    MorlentAccessManager manager(nullptr);
    server.status = status;
    server.extraHeaders = headers;
    server.body = body;
    QSignalSpy loaded(&manager, &MorlentAccessManager::statusLoaded);
    QSignalSpy errors(&manager, &MorlentAccessManager::error);
    QVERIFY(manager.requestStatus());
    // At least one error is enough here, as a bad reply may be reported more than once.
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 1, 10000);
    // Keeps the event loop running a little longer, so that a late statusLoaded or a second
    // request would show up before the counts are checked.
    QTest::qWait(200);
    QCOMPARE(loaded.count(), 0);
    if (code != 0)
        QCOMPARE(errors.first().first().toMap().value("result").toLongLong(), code);
    if (code == 0x5f000002) {
        // The 401 must reach the user as a readable text and not only as a number.
        QCOMPARE(errors.first().first().toMap().value("resultDescription").toString(),
                 QStringLiteral("Invalid fisc srv login or password"));
        // The challenge was not answered with credentials of another form.
        QCOMPARE(server.requests.size(), 1);
    }
}

// A QCoreApplication supplies the event loop that the network classes and the spies need.
QTEST_GUILESS_MAIN(TestManager)
#include "tst_manager.moc"
