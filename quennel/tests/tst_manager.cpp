/*
 * Runs HttpsAccessManager, its reply handlers and an HttpsWorker against a cloud emulator on the
 * local machine, and compares what the client reports with what the emulator logged. One emulator
 * is started for the whole run; it is reset, and the process-wide session emptied, before each
 * test or table row. A typical test scripts an answer for a path, sends a request through
 * waitData, and then reads the Outcome counts and the request log. The script has to be in place
 * before the request goes out, and the log is read only after the outcome is known. Requests on
 * one manager share its cookies and connection, so the steps inside a test depend on their order.
 */
#include "cloudtest.h"

#include "network/httpsworker.h"

#include <QJsonDocument>
#include <QNetworkReply>

using namespace mgrapi;

namespace {
const QString kPath = QStringLiteral("/kestrune/api/Data");

// Gives an empty object when nothing was logged. Lookups on it then yield empty strings, so a
// check that something is empty also needs proof that a request arrived, such as a data count of
// 1.
QJsonObject lastRequest(CloudEmuHarness &cloud)
{
    const QJsonArray requests = cloud.requests();
    return requests.isEmpty() ? QJsonObject() : requests.last().toObject();
}

// The name has to match the logged key in case as well. A header that is absent and one that is
// empty both come back as an empty string.
QString header(const QJsonObject &request, const QString &name)
{
    return request.value("headers").toObject().value(name).toString();
}

// Makes prepareAccessManager callable from the test and counts the errors that reach the worker.
// The other overrides do no work, so the worker acts only when a prepared manager reports
// something.
class TestWorker : public HttpsWorker
{
public:
    using HttpsWorker::prepareAccessManager;
    int errors = 0;

protected:
    bool doStart() override { return true; }
    bool doStop() override { return true; }
    void reloadSettings() override {}
    void prepareHttpsError(const QVariantMap &error) override
    {
        // Counts first, then hands the error on, so the base class handling still runs and its log
        // output can be captured.
        ++errors;
        HttpsWorker::prepareHttpsError(error);
    }
};
} // namespace

class TestManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cookiesKeptSentAndDropped();
    void queryIsSortedAndBodyCompact();
    void nonContainerBodyIsEmpty();
    void schemeAndPort_data();
    void schemeAndPort();
    void plainHttpOnlyToLoopback();
    void unknownReplyIsReported();
    void challengeAnsweredOnceOverHttps_data();
    void challengeAnsweredOnceOverHttps();
    void connectionReusedUntilFailure();
    void requestsInFlightEndWhenAnotherFails();
    void badServerCertificatesFail_data();
    void badServerCertificatesFail();
    void clientCertificateFromConfiguration();
    void workerPreparesManagers();

private:
    // Declared before the harness because members are destroyed in reverse order: the emulator
    // goes first, then the directory it was given.
    QTemporaryDir tmp_;
    std::unique_ptr<CloudEmuHarness> cloud_;
};

void TestManager::initTestCase()
{
    cloud_ = startCloud(tmp_, true);
    // When initTestCase fails, Qt Test skips the test functions, so none of them runs against an
    // emulator without a port.
    QVERIFY(cloud_->port() != 0);
}

// Tests compare absolute log sizes and expect unscripted requests to succeed, so entries or
// scripts left by an earlier test would break them. The session is cleared because the challenge
// test puts a login and password into it.
void TestManager::init()
{
    QVERIFY(cloud_->reset());
    AppSession::setCurrentSession(AppSession());
}

void TestManager::cookiesKeptSentAndDropped()
{
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    // The first good answer sets a cookie; later requests carry it.
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QCOMPARE(manager.cookies().size(), 1);
    // Name and value alone is the form a Cookie request header has, so these bytes can be compared
    // directly with the logged header; attributes such as the path would spoil the match.
    const QByteArray first = manager.cookies().first().toRawForm(QNetworkCookie::NameAndValueOnly);
    QVERIFY(header(lastRequest(*cloud_), "Cookie").isEmpty());

    // A new cookie of the server does not replace the kept one.
    QVERIFY(cloud_->script({{"path", kPath}, {"headers", QJsonObject{{"Set-Cookie", "cloudsid=other; Path=/"}}}}));
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    // Two separate facts: the request that received the new cookie still carried the old one, and
    // afterwards the manager's store still holds the old one.
    QCOMPARE(header(lastRequest(*cloud_), "Cookie").toLatin1(), first);
    QCOMPARE(manager.cookies().first().toRawForm(QNetworkCookie::NameAndValueOnly), first);

    // A failure drops them: the next request goes without.
    QVERIFY(cloud_->script({{"path", kPath}, {"status", 500}}));
    // The scripted 500 answers one request only, which is why the next request to the same path
    // succeeds again without a reset.
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).errors, 1);
    QVERIFY(manager.cookies().isEmpty());
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QVERIFY(header(lastRequest(*cloud_), "Cookie").isEmpty());
}

// A QVariantMap iterates by key, so alpha comes before zeta although it is inserted second, and
// the space in the value has to appear as %20.
void TestManager::queryIsSortedAndBodyCompact()
{
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    QVariantMap params;
    params.insert("zeta", "last one");
    params.insert("alpha", 1);
    // The Cyrillic word has 9 characters but takes 18 bytes in UTF-8, so a Content-Length counted
    // in characters would come out too small and fail the check below.
    const QVariantMap body{{"b", QVariantList{1, "x"}}, {"a", QVariantMap{{"k", "Кириллица"}}}};
    QCOMPARE(waitData(manager, manager.postData(kPath, body, params)).data, 1);
    const QJsonObject request = lastRequest(*cloud_);
    QCOMPARE(request.value("method").toString(), QString("POST"));
    QCOMPARE(request.value("query").toString(), QString("alpha=1&zeta=last%20one"));
    const QByteArray sent = request.value("body").toString().toUtf8();
    QCOMPARE(sent, QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact));
    // None of the body's own keys or values holds a space or newline, so one found here could only
    // come from indented JSON.
    QVERIFY(!sent.contains(' ') && !sent.contains('\n'));
    QCOMPARE(header(request, "Content-Type"), QString("application/json"));
    QCOMPARE(header(request, "Content-Length").toInt(), sent.size());
    // Qt inflates replies by itself only when it chose this header; once the request sets it, the
    // body arrives still compressed and the client code has to unpack it.
    QCOMPARE(header(request, "Accept-Encoding"), QString("gzip"));

    // No query: no query part at all.
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QCOMPARE(lastRequest(*cloud_).value("query").toString(), QString());
}

// A plain string is neither a map nor a list, so it has no JSON document form. The POST is still
// sent, with a body of zero bytes, and counts as a success.
void TestManager::nonContainerBodyIsEmpty()
{
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    QCOMPARE(waitData(manager, manager.postData(kPath, QVariant("text"), QVariantMap())).data, 1);
    const QJsonObject request = lastRequest(*cloud_);
    QCOMPARE(request.value("body").toString(), QString());
    // Compared as text because toInt() would also give 0 for a missing header, and the header must
    // really be there.
    QCOMPARE(header(request, "Content-Length"), QString("0"));
}

void TestManager::schemeAndPort_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("zeroPort");
    // Stands for both the expected data count and the expected number of logged requests: 1 and 1
    // when true, 0 and 0 when false.
    QTest::addColumn<bool>("reaches");
    QTest::newRow("HTTPS") << "HTTPS" << false << true;
    QTest::newRow("https lower case") << "https" << false << true;
    QTest::newRow("port 0") << "HTTPS" << true << false;
    // No scheme: no URL the network layer can serve, and never TLS.
    QTest::newRow("empty scheme") << "" << false << false;
}

void TestManager::schemeAndPort()
{
    QFETCH(QString, scheme);
    QFETCH(bool, zeroPort);
    QFETCH(bool, reaches);
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    // Set after pointAt so that the row's scheme and port replace the ones the helper gave the
    // manager.
    manager.setScheme(scheme);
    if (zeroPort)
        manager.setPort(0);
    const Outcome outcome = waitData(manager, manager.getData(kPath, QVariantMap()));
    QVERIFY(outcome.handlerGone);
    // The sum must be 1: a request that cannot be served still ends in one error, not in silence,
    // and no request reports both ways.
    QCOMPARE(outcome.data + outcome.errors, 1);
    QCOMPARE(outcome.data, reaches ? 1 : 0);
    QCOMPARE(cloud_->requests().size(), reaches ? 1 : 0);
}

void TestManager::plainHttpOnlyToLoopback()
{
    HttpsAccessManager manager(nullptr);
    // The last argument selects plain HTTP, which is accepted here because the emulator listens on
    // loopback.
    pointAt(manager, *cloud_, false);
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QCOMPARE(lastRequest(*cloud_).value("cn").toString(), QString());

    // Anywhere else the session would travel in the clear: nothing is sent.
    for (const QString &scheme : {QString("HTTP"), QString()}) {
        // This address is reserved for documentation, so even a request sent by mistake would
        // reach no real host. The empty scheme is tried as well as HTTP, since it does not mean
        // TLS either.
        HttpsAccessManager remote("192.0.2.1", 80, nullptr);
        remote.setScheme(scheme);
        // Each registration covers one message and fails the test if that message does not appear,
        // so it is repeated before each call. A refused call returns a null handler, which callers
        // have to check before connecting to it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
        QVERIFY(!remote.getData(kPath, QVariantMap()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
        QVERIFY(!remote.postData(kPath, QVariantMap{{"a", 1}}, QVariantMap()));
    }
}

void TestManager::unknownReplyIsReported()
{
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    QNetworkAccessManager other;
    // A reply of another network manager, to a port where nobody listens
    // (so no request reaches the emulator behind the later tests' backs).
    QNetworkRequest request(QUrl("http://127.0.0.1:1/x"));
    // The QPointer turns null when the reply is deleted, which is how the last check sees the
    // deletion.
    QPointer<QNetworkReply> reply = other.get(request);
    QSignalSpy errors(&manager, &HttpsAccessManager::error);
    // Called by name through the meta-object system, in the same thread and so directly; the error
    // signal has therefore already been counted on the next line.
    QVERIFY(QMetaObject::invokeMethod(&manager, "finished", Q_ARG(QNetworkReply *, reply.data())));
    QCOMPARE(errors.count(), 1);
    // This map uses the keys errorMessage and errorCode, unlike reply handler errors, which carry
    // result and resultDescription.
    QCOMPARE(errors.at(0).at(0).toMap(), (QVariantMap{{"errorMessage", "Unknown error"}, {"errorCode", -1}}));
    QTRY_VERIFY(reply.isNull()); // closed and deleted all the same
}

void TestManager::challengeAnsweredOnceOverHttps_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("succeeds");
    // Counts the first request without credentials too, so 2 means one challenge and one repeat
    // with the login and password.
    QTest::addColumn<int>("requests");
    QTest::newRow("https, right password") << true << "p" << true << 2;
    // Wrong credentials are sent once; the second challenge fails the reply.
    QTest::newRow("https, wrong password") << true << "wrong" << false << 2;
    QTest::newRow("plain http never answered") << false << "p" << false << 1;
}

void TestManager::challengeAnsweredOnceOverHttps()
{
    QFETCH(bool, tls);
    QFETCH(QString, password);
    QFETCH(bool, succeeds);
    QFETCH(int, requests);
    // The credentials for the challenge come from the current session, so it has to be set before
    // the request is sent.
    AppSession session;
    session.setLogin("u");
    session.setPassword(password);
    AppSession::setCurrentSession(session);
    QVERIFY(cloud_->script({{"path", kPath}, {"challenge", QJsonObject{{"user", "u"}, {"password", "p"}}},
                            {"json", QJsonObject{{"inside", true}}}}));
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_, tls);
    const Outcome outcome = waitData(manager, manager.getData(kPath, QVariantMap()));
    QCOMPARE(outcome.data, succeeds ? 1 : 0);
    QCOMPARE(outcome.errors, succeeds ? 0 : 1);
    if (!succeeds)
        QCOMPARE(outcome.error.value("result").toInt(), int(QNetworkReply::AuthenticationRequiredError));
    const QJsonArray log = cloud_->requests();
    QVERIFY2(log.size() == requests, QJsonDocument(log).toJson().constData());
    // The size check above has established one logged request, so last() is valid and the missing
    // header belongs to a request that really arrived.
    if (!tls)
        QVERIFY(header(log.last().toObject(), "Authorization").isEmpty());
}

void TestManager::connectionReusedUntilFailure()
{
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QSet<int> connections;
    for (const QJsonValue &request : cloud_->requests())
        connections.insert(request.toObject().value("conn").toInt());
    // The set holds connections that carried a request; the emulator's own list would also show
    // one that was opened and left idle. Both must be 1.
    QCOMPARE(connections.size(), 1);
    QCOMPARE(cloud_->connections().size(), 1);

    QVERIFY(cloud_->script({{"path", kPath}, {"status", 503}}));
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).errors, 1);
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    const QJsonArray log = cloud_->requests();
    // A failure makes the manager give up its connection, so the request after the 503 must carry
    // another connection number than the first one in the log.
    QVERIFY(log.last().toObject().value("conn").toInt() != log.at(0).toObject().value("conn").toInt());
}

void TestManager::requestsInFlightEndWhenAnotherFails()
{
    // One request is held by the cloud; another on the same manager fails.
    // The held one is reported once as cancelled instead of never.
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    QVERIFY(cloud_->script({{"path", "/held"}, {"action", "noanswer"}}));
    HttpsReplyHandler *held = manager.getData("/held", QVariantMap());
    // Waits until the emulator has the held request; without this the failure could come before
    // the request was in flight.
    QTRY_COMPARE(cloud_->requests().size(), 1);
    QVERIFY(cloud_->script({{"path", kPath}, {"status", 500}}));
    // Both spies are attached before the failing request, because the cancellation is reported
    // while that request is being finished.
    QSignalSpy heldErrors(held, &HttpsReplyHandler::error);
    QSignalSpy errors(&manager, &HttpsAccessManager::error);
    const Outcome failed = waitData(manager, manager.getData(kPath, QVariantMap()));
    QCOMPARE(failed.data, 0);
    QCOMPARE(heldErrors.count(), 1);
    QCOMPARE(heldErrors.at(0).at(0).toMap().value("result").toInt(), int(QNetworkReply::OperationCanceledError));
    // One error for the request that got the 500 and one for the cancelled one. The count is
    // checked again at the end to show that the held request is not reported a second time.
    QCOMPARE(errors.count(), 2);
    QVERIFY(cloud_->reset());
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QCOMPARE(errors.count(), 2);
}

void TestManager::badServerCertificatesFail_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::newRow("expired") << "server-expired";
    QTest::newRow("wrong host") << "server-wronghost";
    QTest::newRow("unknown CA") << "server-unknownca";
}

void TestManager::badServerCertificatesFail()
{
    QFETCH(QString, certificate);
    // The certificate is changed before the new manager makes its first connection, so its
    // handshake meets the bad one.
    QVERIFY(cloud_->setTls(certificate));
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    LogCapture log;
    const Outcome outcome = waitData(manager, manager.getData(kPath, QVariantMap()));
    QCOMPARE(outcome.data, 0);
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error.value("result").toInt(), int(QNetworkReply::SslHandshakeFailedError));
    QVERIFY(log.text().contains("SSL_ERRORS"));
    // The handshake fails before any HTTP is written, so the emulator has no request to log.
    QCOMPARE(cloud_->requests().size(), 0);
}

void TestManager::clientCertificateFromConfiguration()
{
    QVERIFY(cloud_->setTls("server", "require"));
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    // Replaces the configuration set by pointAt with one that holds a client certificate, so it
    // has to come after that call.
    manager.setSslConfiguration(cloud_->sslConfiguration("client"));
    QCOMPARE(waitData(manager, manager.getData(kPath, QVariantMap())).data, 1);
    QVERIFY(lastRequest(*cloud_).value("cn").toString().startsWith("term_1001ver_6hash_"));
    // The prefix has 19 characters: 9 in term_1001, 5 in ver_6 and 5 in hash_. The other 64 are
    // the hash.
    QCOMPARE(lastRequest(*cloud_).value("cn").toString().size(), 19 + 64);
}

void TestManager::workerPreparesManagers()
{
    TestWorker worker;
    // A null manager must be tolerated, even by a worker that has no host or port yet.
    worker.prepareAccessManager(nullptr);

    worker.setHost("127.0.0.1");
    worker.setPort(cloud_->port());
    worker.setScheme("HTTPS");
    HttpsAccessManager manager(nullptr);
    // The test sets the TLS configuration itself; what it expects from the worker is the host, the
    // port, the scheme and the error connection.
    manager.setSslConfiguration(cloud_->sslConfiguration());
    worker.prepareAccessManager(&manager);
    QCOMPARE(manager.host(), QString("127.0.0.1"));
    QCOMPARE(manager.port(), cloud_->port());
    QCOMPARE(manager.scheme(), QString("HTTPS"));
    QVERIFY(cloud_->script({{"path", kPath}, {"status", 500}}));
    waitData(manager, manager.getData(kPath, QVariantMap()));
    QCOMPARE(worker.errors, 1);

    // Prepared twice, every error arrives twice.
    worker.prepareAccessManager(&manager);
    QVERIFY(cloud_->script({{"path", kPath}, {"status", 500}}));
    LogCapture log;
    waitData(manager, manager.getData(kPath, QVariantMap()));
    // One error from the first failure plus two from this one, since the second preparation adds
    // another connection without removing the first.
    QCOMPARE(worker.errors, 3);
    QVERIFY(log.text().contains("Server error: "));

    // An empty scheme on the worker empties the manager's.
    worker.setScheme(QString());
    worker.prepareAccessManager(&manager);
    QCOMPARE(manager.scheme(), QString());
}

// Creates a QCoreApplication, so the test needs no display. The moc include must follow because
// the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestManager)
#include "tst_manager.moc"
