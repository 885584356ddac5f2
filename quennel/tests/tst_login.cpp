/*
 * Runs the login against a local cloud emulator and checks three things: the request sent, the
 * current session afterwards, and the absence of secrets in the log. One emulator serves the whole
 * program, and init() resets it together with the process-wide session before each test. The
 * network tests start a login and let waitOutcome() run the event loop until the handler is gone.
 * The last test calls the masking functions directly and needs no request.
 */
#include "cloudtest.h"

#include "network/loginaccessmanager.h"
#include "network/logsafe.h"

#include <QJsonArray>

using namespace mgrapi;

namespace {
// The space, & and = would break the query if sent raw, so this password also tests the escaping.
const QString kPassword = QStringLiteral("S3cret pw&=");

// Holds credentials only, with no session id or cookies, so a comparison with it shows whether a
// login changed the current session.
AppSession account()
{
    AppSession session;
    session.setLogin(QStringLiteral("u"));
    session.setPassword(kPassword);
    return session;
}
} // namespace

class TestLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void loginMakesNewCurrentSession();
    void laterLoginKeepsFirstCookies();
    void refusedLoginLogsNoSecrets();
    void hideSecretsMasksUrlsAndMaps();

private:
    // Declared before cloud_, so it is destroyed after it and the emulator's folder outlasts the
    // emulator.
    QTemporaryDir tmp_;
    std::unique_ptr<CloudEmuHarness> cloud_;
};

void TestLogin::initTestCase()
{
    cloud_ = startCloud(tmp_);
    // startCloud() reports a failure only through port 0; a failed check here keeps the tests from
    // running.
    QVERIFY(cloud_->port() != 0);
}

void TestLogin::init()
{
    QVERIFY(cloud_->reset());
    // A successful login replaces this process-wide session, so without this line the next test
    // would start without a password.
    AppSession::setCurrentSession(account());
}

void TestLogin::loginMakesNewCurrentSession()
{
    LoginAccessManager manager("127.0.0.1", cloud_->port(), cloud_->sslConfiguration(), nullptr);
    manager.setScheme("HTTPS");
    // The spy counts the manager's signal, while waitOutcome() counts the handler's, so both steps
    // of the announcement are checked.
    QSignalSpy success(&manager, &LoginAccessManager::loginSuccess);
    LogCapture log;
    const Outcome outcome = waitOutcome(manager, manager.login(), &LoginHttpsHandler::loginSuccess);
    QCOMPARE(outcome.errors, 0);
    QCOMPARE(outcome.data, 1);
    QCOMPARE(success.count(), 1);

    const QJsonObject request = cloud_->requests().first().toObject();
    // login() adds idHardSoft first and prepareRequest() appends the credentials, which fixes this
    // order. In the password the space becomes %20, & becomes %26 and = becomes %3D.
    QCOMPARE(request.value("query").toString(), QString("idHardSoft=6&login=u&password=S3cret%20pw%26%3D"));
    QVERIFY(!request.value("headers").toObject().contains("Cookie"));

    // The signal carries the answer as a session, without cookies; the
    // current session is that session with the cookies of the answer.
    const AppSession signalled = success.at(0).at(0).value<AppSession>();
    QCOMPARE(signalled.dealerId(), qint64(42));
    QCOMPARE(signalled.userId(), qint64(7));
    QCOMPARE(signalled.login(), QString("u"));
    QVERIFY(signalled.password().isEmpty()); // the answer carries none
    QCOMPARE(signalled.sessionId().size(), 36);
    QVERIFY(signalled.cookies().isEmpty());
    const AppSession current = AppSession::currentSession();
    QCOMPARE(current.sessionId(), signalled.sessionId());
    QCOMPARE(current.cookies().size(), 1);
    QCOMPARE(current.cookies().first().name(), QByteArray("cloudsid"));
    QVERIFY(!current.isLoggined()); // until the caller sets the password again

    const QString text = log.text();
    QVERIFY2(!text.contains("S3cret") && !text.contains("S3cret%20"), qPrintable(text));
    QVERIFY2(!text.contains(signalled.sessionId()), qPrintable(text));
    // Proves that the URL was logged at all; with an empty log the two checks above would pass
    // without testing anything.
    QVERIFY(text.contains("password=***"));
}

void TestLogin::laterLoginKeepsFirstCookies()
{
    LoginAccessManager manager("127.0.0.1", cloud_->port(), cloud_->sslConfiguration(), nullptr);
    manager.setScheme("HTTPS");
    QCOMPARE(waitOutcome(manager, manager.login(), &LoginHttpsHandler::loginSuccess).data, 1);
    const QList<QNetworkCookie> first = AppSession::currentSession().cookies();
    // Brings back the password that the first login's answer did not carry, and clears the
    // cookies, so those found at the end must have come through the second login.
    AppSession::setCurrentSession(account());
    // The login sends no cookie, the cloud sets a new one, the manager keeps
    // the first.
    QCOMPARE(waitOutcome(manager, manager.login(), &LoginHttpsHandler::loginSuccess).data, 1);
    QVERIFY(!cloud_->requests().last().toObject().value("headers").toObject().contains("Cookie"));
    QCOMPARE(AppSession::currentSession().cookies(), first);
}

void TestLogin::refusedLoginLogsNoSecrets()
{
    LoginAccessManager manager("127.0.0.1", cloud_->port(), cloud_->sslConfiguration(), nullptr);
    manager.setScheme("HTTPS");
    const QString sessionId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    // Three refusals: an HTTP error, an answer with a result code that also quotes a session id
    // and password, and an empty session id with the blocked flag. The second puts secrets in the
    // answer itself, so logging it unmasked would fail the test.
    for (const QJsonObject &script :
         {QJsonObject{{"status", 401}},
          QJsonObject{{"json", QJsonObject{{"result", 5}, {"idSession", sessionId}, {"password", "S3cret"}}}},
          QJsonObject{{"json", QJsonObject{{"idSession", ""}, {"blockedUser", true}}}}}) {
        QJsonObject withPath = script;
        withPath.insert("path", LoginAccessManager::LOGIN_PATH);
        QVERIFY(cloud_->script(withPath));
        // Created anew for each script; its constructor clears the captured lines, so one case
        // cannot affect the next.
        LogCapture log;
        const Outcome outcome = waitOutcome(manager, manager.login(), &LoginHttpsHandler::loginSuccess);
        QCOMPARE(outcome.errors, 1);
        const QString text = log.text();
        QVERIFY2(!text.contains("S3cret") && !text.contains(sessionId), qPrintable(text));
        QVERIFY2(!outcome.error.value("resultDescription").toString().contains("S3cret"),
                 qPrintable(outcome.error.value("resultDescription").toString()));
        // Only loginSuccess() leads to setCurrentSession(), so a refusal must leave the
        // credentials in place for another try.
        QCOMPARE(AppSession::currentSession(), account());
    }
}

void TestLogin::hideSecretsMasksUrlsAndMaps()
{
    const QUrl url("https://h:1/kestrune/api/LoginSession?idHardSoft=6&login=u&password=p%20q");
    QCOMPARE(hideSecrets(url), QString("https://h:1/kestrune/api/LoginSession?idHardSoft=6&login=u&password=***"));
    QCOMPARE(hideSecrets(QUrl("https://h/x?a=1")), QString("https://h/x?a=1"));
    // Puts secrets in a map within a map and in a map within a list, beside the plain keys
    // idDealer and keep, which must come through unchanged.
    const QVariantMap map{{"session", QVariantMap{{"idSession", "s"}, {"idDealer", "42"}}},
                          {"list", QVariantList{QVariantMap{{"pwd_hashMD5", "h"}, {"password", "p"}}}},
                          {"keep", "v"}};
    const QVariantMap hidden = hideSecrets(QVariant(map)).toMap();
    QCOMPARE(hidden.value("session").toMap().value("idSession"), QVariant("***"));
    QCOMPARE(hidden.value("session").toMap().value("idDealer"), QVariant("42"));
    const QVariantMap inner = hidden.value("list").toList().first().toMap();
    QCOMPARE(inner, (QVariantMap{{"pwd_hashMD5", "***"}, {"password", "***"}}));
    QCOMPARE(hidden.value("keep"), QVariant("v"));
    // toString() spells the password as "p q" although the URL was written with p%20q, so this
    // covers the decoded spelling inside an error text.
    QCOMPARE(hideSecrets("Error transferring " + url.toString() + " - x", url),
             "Error transferring " + hideSecrets(url) + " - x");
}

// The tests need an event loop for network replies but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestLogin)
#include "tst_login.moc"
