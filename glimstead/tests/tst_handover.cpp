#include "fakecommander.h"
#include "sessionhandover.h"

#include "network/appsession.h"

#include <QtTest>

#include <unistd.h>

// The session hand-over against a stand-in command socket (a separate
// process, since the hand-over blocks its thread while it waits).
class TestHandover : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void requestBytes();
    void noServer();
    void silence();
    void untrustedPeer();

private:
    QTemporaryDir tmp;
};

void TestHandover::initTestCase()
{
    QVERIFY(tmp.isValid());
    // With NALVEX_SOURCE_DIR unset the path starts at /glimstead and is not found. A failure here
    // makes Qt Test skip the test functions, so a wrong environment shows up once and not as a
    // failed start in test after test.
    QVERIFY(QFile::exists(qEnvironmentVariable("NALVEX_SOURCE_DIR") + "/glimstead/tests/handover/fakecommander.py"));
}

void TestHandover::answers_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("answer");
    // The enum travels as int, so the column needs no metatype declaration; answers() casts the
    // result of run() in the same way.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("ok") << "answer" << QByteArray(R"({"result":"ok"})") << int(SessionHandover::Accepted) << "";
    QTest::newRow("blanks and case") << "answer" << QByteArray(R"({"result":" OK "})")
                                     << int(SessionHandover::Accepted) << "";
    // The doubled backslash puts a JSON escape into the answer. The line end is thus part of the
    // decoded string "Ok\n", which still counts as ok.
    QTest::newRow("line end") << "answer" << QByteArray("{\"result\":\"Ok\\n\"}") << int(SessionHandover::Accepted)
                              << "";
    QTest::newRow("split") << "split" << QByteArray(R"({"result":"ok","pad":"xxxxxxxxxxxxxxxx"})")
                           << int(SessionHandover::Accepted) << "";
    QTest::newRow("busy") << "answer" << QByteArray(R"({"result":"busy"})") << int(SessionHandover::Refused)
                          << "busy";
    // A result that is not a string is a refusal too, with the number turned into the text "5".
    QTest::newRow("number") << "answer" << QByteArray(R"({"result":5})") << int(SessionHandover::Refused) << "5";
    // Valid JSON is not enough: without an object that has a "result" key the outcome is
    // NotAccessible and the refusal stays empty.
    QTest::newRow("array") << "answer" << QByteArray(R"(["ok"])") << int(SessionHandover::NotAccessible) << "";
    QTest::newRow("no result") << "answer" << QByteArray(R"({"status":"ok"})") << int(SessionHandover::NotAccessible)
                               << "";
    QTest::newRow("garbage") << "answer" << QByteArray("garbage") << int(SessionHandover::NotAccessible) << "";
    QTest::newRow("closed") << "close" << QByteArray() << int(SessionHandover::NotAccessible) << "";
}

void TestHandover::answers()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, answer);
    QFETCH(int, outcome);
    QFETCH(QString, refusal);
    FakeCommander fake;
    QVERIFY(fake.start(tmp.path(), mode, answer));
    SessionHandover handover(fake.socket, 10000);
    // A password no temporary folder name can hold by chance: the reason names the socket path.
    const QString password = QStringLiteral("handover-secret-7f3a");
    QVariantMap session {{"login", "u"}, {"password", password}};
    QCOMPARE(int(handover.run(session)), outcome);
    QCOMPARE(handover.refusal(), refusal);
    QVERIFY(!handover.reason().contains(password));
    QVERIFY(fake.process.waitForFinished(10000));
}

void TestHandover::requestBytes()
{
    mgrapi::AppSession session;
    session.setLogin("oper");
    session.setPassword("pw");
    session.setSessionId("S1");
    // A dealer of -1 and a user of 0 must leave no key in the request, as the expected text below
    // shows.
    session.setDealerId(-1);
    session.setUserId(0);
    // Compared byte for byte, so the key order and the missing blanks count as well.
    const QByteArray expected = R"({"morlentSession":{"idSession":"S1","login":"oper","password":"pw"}})";
    QCOMPARE(SessionHandover::request(session.toMap()), expected);

    FakeCommander fake;
    QVERIFY(fake.start(tmp.path(), "answer", R"({"result":"ok"})"));
    SessionHandover handover(fake.socket, 10000);
    QCOMPARE(handover.run(session.toMap()), SessionHandover::Accepted);
    QVERIFY(fake.process.waitForFinished(10000));
    QCOMPARE(fake.request(), expected);
}

void TestHandover::noServer()
{
    // Nothing here creates the folder "none", so there is no socket to connect to.
    SessionHandover handover(tmp.path() + "/none/tessavidcommander", 1000);
    QCOMPARE(handover.run({}), SessionHandover::NotAccessible);
    QVERIFY(!handover.reason().isEmpty());
}

void TestHandover::silence()
{
    // The full 30 s wait of the program.
    FakeCommander fake;
    QVERIFY(fake.start(tmp.path(), "silent"));
    QElapsedTimer timer;
    timer.start();
    // No timeout is passed, so the default applies; the check below leaves one second of slack
    // under 30 s.
    SessionHandover handover(fake.socket);
    QCOMPARE(handover.run({{"login", "u"}}), SessionHandover::NotAccessible);
    QVERIFY(timer.elapsed() >= 29000);
    fake.process.kill();
    fake.process.waitForFinished(5000);
}

void TestHandover::untrustedPeer()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run the stand-in as another user");
    if (QStandardPaths::findExecutable("runuser").isEmpty())
        QSKIP("runuser missing");
    FakeCommander fake;
    QVERIFY(fake.start(tmp.path(), "answer", R"({"result":"ok"})", "nobody"));
    SessionHandover handover(fake.socket, 5000);
    QCOMPARE(handover.run({{"login", "u"}, {"password", "pw"}}), SessionHandover::NotAccessible);
    // NotAccessible has several causes; the uid in the reason shows that the peer's user was the
    // one that counted here.
    QVERIFY(handover.reason().contains("uid"));
    // The result is not checked, since what matters is only that no request arrived.
    fake.process.waitForFinished(15000);
    // Nothing was written to it.
    QVERIFY(fake.request().isEmpty());
}

// No widgets are used, so a QCoreApplication is enough. The moc include below is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHandover)
#include "tst_handover.moc"
