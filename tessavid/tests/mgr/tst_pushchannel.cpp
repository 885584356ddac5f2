// The push channel against the cloud emulator: greeting and ping payload,
// what incoming frames become, reconnection with back-off after a drop, a
// refused upgrade, a refused session (and one replaced by a handed-over
// session), an untrusted server certificate and a silent peer, a slow
// connection whose first ping keeps a whole interval, a return after a drop
// said once (never for the first connection), and plain "ws" only
// to loopback. Waits follow the emulator's events and the
// channel's own log; the clock gives lower bounds only (a loaded machine
// delays, it never hurries).
#include "cloudemuharness.h"
#include "messagelog.h"
#include "mgr/websocketaccessmanager.h"
#include "network/appsession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

namespace {

mgrapi::AppSession pushSession()
{
    return mgrapi::AppSession(QVariantMap{{"login", "u.42"},     {"password", "pw"},  {"idSession", "SID-PUSH-1"},
                                          {"idDealer", "42"},    {"idUser", "7"},     {"serialNo", "1001"},
                                          {"guidHardware", "abc"}});
}

} // namespace

class TestPushChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void greetingAndPing();
    void incoming_data();
    void incoming();
    void reconnects_data();
    void reconnects();
    void slowConnectionKeepsWholePingInterval();
    void refusedSessionBacksOff();
    void handedOverSessionReconnectsAtOnce();
    void untrustedServerRetriedWithBackOff();
    void plainOnlyToLoopback();

private:
    std::unique_ptr<WebSocketAccessManager> makeChannel(int pingMs = 60000);
    QJsonArray events(const QString &event);
    bool waitEvents(const QString &event, int count, int timeoutMs = 30000);
    // The waits the channel announced ("RECONNECT IN <ms> ms"), in order.
    static QList<int> announcedWaits();

    QTemporaryDir m_dir;
    std::unique_ptr<CloudEmuHarness> m_cloud;
};

void TestPushChannel::initTestCase()
{
    MessageLog::install();
    m_cloud = std::make_unique<CloudEmuHarness>(m_dir.path());
    QVERIFY2(m_cloud->start(true), qPrintable(m_cloud->errorString()));
}

void TestPushChannel::init()
{
    QVERIFY(m_cloud->reset());
    // The channel's own mechanics over plain and TLS ports alike: the
    // service's session and certificate checks are the exchange worker's
    // tests'.
    QVERIFY(m_cloud->setStrict({{"sessions", false}, {"certificates", false}}));
    mgrapi::AppSession::setCurrentSession(pushSession());
    MessageLog::clear();
}

void TestPushChannel::cleanup()
{
    // Each case closed its channel; the emulator's side must have seen it go.
    m_cloud->reset();
}

std::unique_ptr<WebSocketAccessManager> TestPushChannel::makeChannel(int pingMs)
{
    auto channel = std::make_unique<WebSocketAccessManager>();
    channel->setHost("127.0.0.1");
    channel->setPort(m_cloud->port());
    channel->setScheme("wss");
    channel->setSslConfiguration(m_cloud->sslConfiguration("client"));
    channel->setPingInterval(pingMs);
    return channel;
}

QJsonArray TestPushChannel::events(const QString &event)
{
    QJsonArray out;
    for (const QJsonValue &value : m_cloud->wsEvents())
        if (value.toObject().value("event").toString() == event)
            out.append(value);
    return out;
}

bool TestPushChannel::waitEvents(const QString &event, int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (events(event).size() >= count)
            return true;
        QTest::qWait(50);
    }
    return false;
}

QList<int> TestPushChannel::announcedWaits()
{
    static const QRegularExpression wait(QStringLiteral("RECONNECT IN (\\d+) ms"));
    QList<int> waits;
    for (const QString &line : MessageLog::messages()) {
        const QRegularExpressionMatch match = wait.match(line);
        if (match.hasMatch())
            waits << match.captured(1).toInt();
    }
    return waits;
}

void TestPushChannel::greetingAndPing()
{
    auto channel = makeChannel();
    channel->initWebSocket();
    QVERIFY(waitEvents("text", 1));
    QVERIFY(waitEvents("ping", 1));
    // The greeting is the compact JSON of the session header; the client
    // certificate's name reached the emulator.
    const QString greeting = events("text").first().toObject().value("data").toString();
    QCOMPARE(greeting, QString::fromUtf8(QJsonDocument(QJsonObject{
                                                           {"session", QJsonObject::fromVariantMap(
                                                                           pushSession().sessionHeader())}})
                                             .toJson(QJsonDocument::Compact)));
    QVERIFY(!greeting.contains(' '));
    QCOMPARE(events("ping").first().toObject().value("payload").toString(), QString("SID-PUSH-1"));
    QVERIFY(events("open").first().toObject().value("cn").toString().startsWith("term_1001ver_6hash_"));
    // One greeting per connection; nothing reconnects a healthy channel.
    QTest::qWait(300);
    QCOMPARE(events("open").size(), 1);
    QCOMPARE(events("text").size(), 1);

    channel->releaseWebSocket();
    QVERIFY(waitEvents("close", 1));
    QCOMPARE(events("close").first().toObject().value("code").toInt(), 1000);
    channel->releaseWebSocket();   // twice is harmless
}

void TestPushChannel::incoming_data()
{
    QTest::addColumn<QString>("text");          // empty: a binary frame
    QTest::addColumn<QVariantMap>("expected");  // what comes out
    QTest::newRow("object") << "{\"changed\":[1,2],\"who\":\"cabinet\"}"
                            << QVariantMap{{"changed", QVariantList{1, 2}}, {"who", "cabinet"}};
    QTest::newRow("not JSON") << "profile changed" << QVariantMap{{"message", "profile changed"}};
    QTest::newRow("array") << "[1,2,3]" << QVariantMap();
    QTest::newRow("empty object") << "{}" << QVariantMap();
    QTest::newRow("binary") << QString() << QVariantMap();
}

void TestPushChannel::incoming()
{
    QFETCH(QString, text);
    QFETCH(QVariantMap, expected);
    auto channel = makeChannel();
    QSignalSpy received(channel.get(), &WebSocketAccessManager::objectRecieved);
    channel->initWebSocket();
    QVERIFY(waitEvents("text", 1));
    if (text.isEmpty()) {
        QVERIFY(m_cloud->wsPushBinary(QByteArray("\x01\x02push", 6)));
        // A binary frame is only logged: the text frame after it is the
        // first thing that comes out.
        QVERIFY(m_cloud->wsPush("{\"after\":1}"));
        QVERIFY(received.wait(5000));
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toMap(), QVariantMap({{"after", 1}}));
        QVERIFY(MessageLog::contains("push"));
        return;
    }
    QVERIFY(m_cloud->wsPush(text));
    QVERIFY(received.wait(5000));
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().first().toMap(), expected);
}

void TestPushChannel::reconnects_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("pingMs");
    QTest::newRow("dropped connection") << "drop" << 60000;
    QTest::newRow("closed by the server") << "close" << 60000;
    QTest::newRow("pings unanswered") << "silent" << 600;
    QTest::newRow("upgrade refused") << "refuse" << 60000;
}

// After the fault the channel comes back on its own, greets again and pings
// at once; the first attempt waits the first back-off.
void TestPushChannel::reconnects()
{
    QFETCH(QString, fault);
    QFETCH(int, pingMs);
    auto channel = makeChannel(pingMs);
    QSignalSpy back(channel.get(), &WebSocketAccessManager::channelBack);
    QSignalSpy received(channel.get(), &WebSocketAccessManager::objectRecieved);
    // A message shows that the cloud takes the session on the connection
    // now open (channelBack, when due, comes before it).
    const auto takenNow = [&] {
        const int before = received.size();
        return m_cloud->wsPush("{}") && QTest::qWaitFor([&] { return received.size() > before; }, 30000);
    };
    if (fault == "refuse")
        QVERIFY(m_cloud->wsRefuse(true));
    channel->initWebSocket();
    if (fault == "refuse") {
        // Refused twice, with the back-off between the attempts.
        QVERIFY(waitEvents("refused", 2));
        const QJsonArray refused = events("refused");
        const double gap = refused.at(1).toObject().value("time").toDouble()
                           - refused.at(0).toObject().value("time").toDouble();
        QVERIFY2(gap >= 0.9, qPrintable(QString::number(gap)));
        QCOMPARE(events("open").size(), 0);
        QVERIFY(m_cloud->wsRefuse(false));
        QVERIFY(waitEvents("text", 1));
        QVERIFY(MessageLog::contains("RECONNECT IN"));
        // No connection was open before: nothing can have been pushed.
        QVERIFY(takenNow());
        QCOMPARE(back.size(), 0);
        return;
    }
    QVERIFY(waitEvents("text", 1));
    // The channel's first connection is no return.
    QVERIFY(takenNow());
    QCOMPARE(back.size(), 0);
    if (fault == "drop") {
        QVERIFY(m_cloud->wsDrop());
    } else if (fault == "close") {
        QVERIFY(m_cloud->wsClose(1001));
    } else {
        QVERIFY(m_cloud->wsAnswerPings(false));
    }
    const QString end = fault == "close" ? "close" : "gone";
    QVERIFY(waitEvents(end, 1));
    const double goneAt = events(end).first().toObject().value("time").toDouble();
    if (fault == "silent")
        QVERIFY(m_cloud->wsAnswerPings(true));
    QVERIFY(waitEvents("open", 2));
    QVERIFY(waitEvents("text", 2));
    const QJsonArray opens = events("open");
    const double reopenedAfter = opens.at(1).toObject().value("time").toDouble() - goneAt;
    QVERIFY2(reopenedAfter >= 0.8, qPrintable(QString::number(reopenedAfter)));
    QCOMPARE(announcedWaits().value(0), 1000);
    QCOMPARE(events("text").at(1).toObject().value("data"), events("text").at(0).toObject().value("data"));
    if (fault == "silent")
        QVERIFY(MessageLog::contains("PING UNANSWERED"));
    else
        QVERIFY(MessageLog::contains("DISCONNECTED"));
    // Back after the drop: said once, when the cloud takes the session.
    QVERIFY(takenNow());
    QCOMPARE(back.size(), 1);
    QVERIFY(takenNow());
    QCOMPARE(back.size(), 1);
}

// The ping timer runs while a connection is being made. A connection that
// took most of an interval is pinged as it opens; that ping has a whole
// interval for its answer, not only what was left of the running one (a
// tick moments later used to drop a healthy connection as unanswered, and a
// push sent meanwhile with it). The pings go unanswered here so that the
// drop shows when the channel judged the ping.
void TestPushChannel::slowConnectionKeepsWholePingInterval()
{
    const int pingMs = 1000;
    const int upgradeMs = 700;
    QVERIFY(m_cloud->script(QJsonObject{{"key", "websocket"}, {"delay", upgradeMs}}));
    QVERIFY(m_cloud->wsAnswerPings(false));
    auto channel = makeChannel(pingMs);
    QElapsedTimer clock;
    clock.start();
    channel->initWebSocket();
    QTRY_VERIFY_WITH_TIMEOUT(MessageLog::contains("PING UNANSWERED"), 30000);
    // Connected no sooner than the upgrade's delay, judged no sooner than an
    // interval after that (a coarse timer may fire 5 % early); the running
    // interval alone would have ended after 1 s.
    const qint64 droppedAt = clock.elapsed();
    QVERIFY2(droppedAt >= upgradeMs + pingMs * 95 / 100 - 50, qPrintable(QString::number(droppedAt)));
    channel->releaseWebSocket();
}

// A session the cloud does not know: it closes each connection with 1008
// after the greeting. The attempts wait 1 s, then 2 s, then 4 s (doubling
// up to 5 minutes, past the ping interval), and one warning says it; once
// the cloud takes the session again one warning says that.
void TestPushChannel::refusedSessionBacksOff()
{
    QVERIFY(m_cloud->setStrict({{"sessions", true}, {"certificates", false}}));
    // Pings far apart enough that a refusal's close frame always comes
    // before the next one, however loaded the machine.
    auto channel = makeChannel(3000);
    QSignalSpy received(channel.get(), &WebSocketAccessManager::objectRecieved);
    channel->initWebSocket();
    QVERIFY(waitEvents("open", 3));
    // The third connection's greeting is refused too; then the cloud knows
    // the session again (for the fourth connection, or a later one when
    // this thread comes late).
    QVERIFY(waitEvents("text", 3));
    QVERIFY(m_cloud->setStrict({{"sessions", false}, {"certificates", false}}));
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::warnings("CONNECTED: the cloud takes the session again"), 1, 60000);
    const QJsonArray opens = events("open");
    QVERIFY(opens.size() >= 4);
    // Each wait after a refusal was twice the one before, as announced, and
    // none was cut short.
    const QList<int> waits = announcedWaits();
    QVERIFY(waits.size() >= opens.size() - 1);
    for (int i = 1; i < opens.size(); ++i) {
        QCOMPARE(waits.at(i - 1), 1000 << (i - 1));
        const double gap = opens.at(i).toObject().value("time").toDouble()
                           - opens.at(i - 1).toObject().value("time").toDouble();
        QVERIFY2(gap >= waits.at(i - 1) * 0.0009,
                 qPrintable(QStringLiteral("attempt %1 after %2 s").arg(i + 1).arg(gap)));
    }
    QCOMPARE(MessageLog::warnings("DISCONNECTED 1008 unknown session: the cloud refuses the session; RECONNECT IN 1000 ms"),
             1);
    QCOMPARE(MessageLog::warnings("DISCONNECTED"), 1);
    QCOMPARE(MessageLog::warnings("CONNECTED"), 2);
    QCOMPARE(MessageLog::warnings("RECONNECT IN"), 0);
    // The channel stays up; a message comes through on the same connection.
    QVERIFY(m_cloud->wsPush("{\"after\":1}"));
    QVERIFY(received.wait(5000));
    QCOMPARE(events("open").size(), opens.size());
}

// A server certificate the configured CA did not sign: the handshake fails
// (nothing is ignored, each error logged) and is tried again with a
// doubling back-off.
void TestPushChannel::untrustedServerRetriedWithBackOff()
{
    auto channel = makeChannel(3000);
    QSslConfiguration tls = m_cloud->sslConfiguration("client");
    tls.setCaCertificates(QSslCertificate::fromPath(m_cloud->pkiFile("other-ca.pem")));
    channel->setSslConfiguration(tls);
    QSignalSpy received(channel.get(), &WebSocketAccessManager::objectRecieved);
    channel->initWebSocket();
    QList<double> times;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&]() {
            times.clear();
            for (const QJsonValue &value : m_cloud->connections()) {
                const QJsonObject connection = value.toObject();
                if (connection.value("handshake").toString() != "ok")
                    times << connection.value("time").toDouble();
            }
            return times.size() >= 4;
        }(),
        30000);
    // 1 s, 2 s, then capped at the ping interval (3 s), as announced and
    // as waited.
    QCOMPARE(announcedWaits().mid(0, 3), (QList<int>{1000, 2000, 3000}));
    QVERIFY2(times[1] - times[0] >= 0.9, qPrintable(QString::number(times[1] - times[0])));
    QVERIFY2(times[2] - times[1] >= 1.8, qPrintable(QString::number(times[2] - times[1])));
    QVERIFY2(times[3] - times[2] >= 2.7, qPrintable(QString::number(times[3] - times[2])));
    QVERIFY(MessageLog::contains("SSL_ERRORS"));
    QCOMPARE(events("open").size(), 0);
    QCOMPARE(received.size(), 0);

    // Trusting the right CA again: the next attempt connects and the
    // back-off starts from 1 s again after a later drop.
    channel->setSslConfiguration(m_cloud->sslConfiguration("client"));
    QVERIFY(waitEvents("text", 1));
    MessageLog::clear();
    QVERIFY(m_cloud->wsDrop());
    QVERIFY(waitEvents("gone", 1));
    QVERIFY(waitEvents("open", 2));
    QCOMPARE(announcedWaits().value(0), 1000);
}

// The remedy for a refused session: a new one is handed over. The channel
// does not sit out its back-off (here 8 s after four refusals): it
// reconnects at once, greets with the new session, and says that the cloud
// took it.
void TestPushChannel::handedOverSessionReconnectsAtOnce()
{
    QVERIFY(m_cloud->setStrict({{"sessions", true}, {"certificates", false}}));
    // Pings 3 s apart: the answer to the first after the greeting shows
    // that the cloud took the session.
    auto channel = makeChannel(3000);
    channel->initWebSocket();
    QTRY_VERIFY_WITH_TIMEOUT(announcedWaits().size() >= 4, 60000);
    QCOMPARE(announcedWaits().at(3), 8000);
    const int before = events("open").size();
    QVERIFY(m_cloud->addSession("SID-PUSH-2", 42, 7));
    mgrapi::AppSession fresh = pushSession();
    fresh.setSessionId("SID-PUSH-2");
    mgrapi::AppSession::setCurrentSession(fresh);
    QElapsedTimer handedOver;
    handedOver.start();
    channel->wakeUp("a new session was handed over");
    QTRY_COMPARE_WITH_TIMEOUT(MessageLog::warnings("CONNECTED: the cloud takes the session again"), 1, 30000);
    // Taken before the back-off could have run out: the wake opened it.
    QVERIFY2(handedOver.elapsed() < 8000, qPrintable(QString::number(handedOver.elapsed())));
    QCOMPARE(events("open").size(), before + 1);
    QVERIFY(events("text").last().toObject().value("data").toString().contains("SID-PUSH-2"));
    QCOMPARE(MessageLog::warnings("Push channel: a new session was handed over: reconnecting now instead of in "), 1);
    QCOMPARE(announcedWaits().size(), 4);
    channel->releaseWebSocket();
}

void TestPushChannel::plainOnlyToLoopback()
{
    // Plain "ws" to loopback (the emulator's plain port) works, and the TLS
    // configuration is not applied to it.
    auto channel = makeChannel();
    channel->setScheme("ws");
    channel->setPort(m_cloud->plainPort());
    QVERIFY(channel->createRequest().sslConfiguration().caCertificates() != m_cloud->sslConfiguration().caCertificates());
    channel->initWebSocket();
    QVERIFY(waitEvents("text", 1));
    channel->releaseWebSocket();

    // To any other host it is refused before a connection is attempted.
    channel->setHost("192.0.2.10");
    QVERIFY(!channel->transportAllowed());
    channel->setScheme("WSS");
    QVERIFY(channel->transportAllowed());
    channel->setScheme("ws");
    channel->initWebSocket();
    QVERIFY(MessageLog::contains("without TLS"));
    channel->setHost("localhost");
    QVERIFY(channel->transportAllowed());
}

QTEST_GUILESS_MAIN(TestPushChannel)
#include "tst_pushchannel.moc"
