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
    struct Fake
    {
        QProcess process;
        QString socket;
        QString requestFile;
    };
    bool startFake(Fake &fake, const QString &mode, const QByteArray &answer = QByteArray(),
                   const QString &runAs = QString());

    QTemporaryDir tmp;
    QString script;
    int counter = 0;
};

void TestHandover::initTestCase()
{
    QVERIFY(tmp.isValid());
    script = qEnvironmentVariable("NALVEX_SOURCE_DIR") + "/glimstead/tests/handover/fakecommander.py";
    QVERIFY(QFile::exists(script));
}

bool TestHandover::startFake(Fake &fake, const QString &mode, const QByteArray &answer, const QString &runAs)
{
    const QString dir = tmp.path() + QStringLiteral("/run%1").arg(++counter);
    QDir().mkpath(dir);
    if (!runAs.isEmpty()) {
        // Another user must be able to create its socket here.
        QFile::setPermissions(dir, QFileDevice::Permissions(0x7777));
        QFile::setPermissions(tmp.path(), QFileDevice::Permissions(0x7755));
    }
    fake.socket = dir + "/tessavidcommander";
    fake.requestFile = dir + "/request.bin";
    QStringList args {script, fake.socket, fake.requestFile, mode, QString::fromUtf8(answer)};
    if (runAs.isEmpty()) {
        fake.process.start("python3", args);
    } else {
        args.prepend("python3");
        args = QStringList {"-u", runAs, "--"} + args;
        fake.process.start("runuser", args);
    }
    if (!fake.process.waitForStarted(10000))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(fake.socket) && timer.elapsed() < 10000)
        QTest::qWait(20);
    return QFile::exists(fake.socket);
}

void TestHandover::answers_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("ok") << "answer" << QByteArray(R"({"result":"ok"})") << int(SessionHandover::Accepted) << "";
    QTest::newRow("blanks and case") << "answer" << QByteArray(R"({"result":" OK "})")
                                     << int(SessionHandover::Accepted) << "";
    QTest::newRow("line end") << "answer" << QByteArray("{\"result\":\"Ok\\n\"}") << int(SessionHandover::Accepted)
                              << "";
    QTest::newRow("split") << "split" << QByteArray(R"({"result":"ok","pad":"xxxxxxxxxxxxxxxx"})")
                           << int(SessionHandover::Accepted) << "";
    QTest::newRow("busy") << "answer" << QByteArray(R"({"result":"busy"})") << int(SessionHandover::Refused)
                          << "busy";
    QTest::newRow("number") << "answer" << QByteArray(R"({"result":5})") << int(SessionHandover::Refused) << "5";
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
    Fake fake;
    QVERIFY(startFake(fake, mode, answer));
    SessionHandover handover(fake.socket, 10000);
    QVariantMap session {{"login", "u"}, {"password", "pw"}};
    QCOMPARE(int(handover.run(session)), outcome);
    QCOMPARE(handover.refusal(), refusal);
    QVERIFY(!handover.reason().contains("pw"));
    QVERIFY(fake.process.waitForFinished(10000));
}

void TestHandover::requestBytes()
{
    mgrapi::AppSession session;
    session.setLogin("oper");
    session.setPassword("pw");
    session.setSessionId("S1");
    session.setDealerId(-1);
    session.setUserId(0);
    const QByteArray expected = R"({"morlentSession":{"idSession":"S1","login":"oper","password":"pw"}})";
    QCOMPARE(SessionHandover::request(session.toMap()), expected);

    Fake fake;
    QVERIFY(startFake(fake, "answer", R"({"result":"ok"})"));
    SessionHandover handover(fake.socket, 10000);
    QCOMPARE(handover.run(session.toMap()), SessionHandover::Accepted);
    QVERIFY(fake.process.waitForFinished(10000));
    QFile file(fake.requestFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
}

void TestHandover::noServer()
{
    SessionHandover handover(tmp.path() + "/none/tessavidcommander", 1000);
    QCOMPARE(handover.run({}), SessionHandover::NotAccessible);
    QVERIFY(!handover.reason().isEmpty());
}

void TestHandover::silence()
{
    // The full 30 s wait of the program.
    Fake fake;
    QVERIFY(startFake(fake, "silent"));
    QElapsedTimer timer;
    timer.start();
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
    Fake fake;
    QVERIFY(startFake(fake, "answer", R"({"result":"ok"})", "nobody"));
    SessionHandover handover(fake.socket, 5000);
    QCOMPARE(handover.run({{"login", "u"}, {"password", "pw"}}), SessionHandover::NotAccessible);
    QVERIFY(handover.reason().contains("uid"));
    fake.process.waitForFinished(15000);
    // Nothing was written to it.
    QFile file(fake.requestFile);
    if (file.open(QIODevice::ReadOnly))
        QVERIFY(file.readAll().isEmpty());
}

QTEST_GUILESS_MAIN(TestHandover)
#include "tst_handover.moc"
