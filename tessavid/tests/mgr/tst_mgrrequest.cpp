// The local manager endpoint against the cloud emulator: enrolment applies
// the session, the TLS default and both databases only for an answer naming
// the server and machine that were sent; refusals, cloud errors and a
// silent cloud apply nothing; the status document carries its keys.
#include "cloudemuharness.h"
#include "config/tessavidconfig.h"
#include "mgr/mgrrequestprocessor.h"
#include "network/appsession.h"
#include "sys/sysutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Goes into the emulator's start, the session and the database file names alike; an answer naming
// another serial has to be refused.
const qint64 OwnSerial = 1001;

// The values are text, the serial too. Passing 0 gives a session that is logged in but has no
// usable serial of its own.
QVariantMap loggedInSession(qint64 serial = OwnSerial)
{
    return QVariantMap{{"login", "u"},          {"password", "p"},   {"idSession", "SID-9"},
                       {"idDealer", "42"},      {"idUser", "7"},     {"serialNo", QString::number(serial)}};
}

// Goes through the session's buildHardwareHash() instead of using the raw hardware hash, because
// the derived form is what enrolment sends, compares and stores.
QString machineHash()
{
    mgrapi::AppSession session(loggedInSession());
    return session.buildHardwareHash(brass::SysUtils::hardwareHash());
}

// A body that is no JSON object comes back as an empty object, so a later comparison fails on the
// missing value.
QJsonObject parse(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

// The cases share one emulator and three pieces of process-wide state: the data folder variable,
// the default TLS configuration and the current session. init() sets all three anew, so a case
// must not count on what an earlier one left.
class TestMgrRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void enrolment_data();
    void enrolment();
    void silenceAppliesNothing();
    void statusDocument();

private:
    bool nothingApplied();

    QTemporaryDir m_cloudDir;
    // Parent of the per-case folders; declared before m_run, so it is destroyed after it.
    QTemporaryDir m_data;
    // Replaced by each init(), which deletes the previous case's folder with everything stored in
    // it.
    std::unique_ptr<QTemporaryDir> m_run;
    std::unique_ptr<CloudEmuHarness> m_cloud;
    QSslConfiguration m_originalTls;
};

void TestMgrRequest::initTestCase()
{
    // Has to be taken before the first init(), which already overwrites the default;
    // cleanupTestCase() puts it back.
    m_originalTls = QSslConfiguration::defaultConfiguration();
    m_cloud = std::make_unique<CloudEmuHarness>(m_cloudDir.path());
    QVERIFY2(m_cloud->start(false, OwnSerial), qPrintable(m_cloud->errorString()));
}

void TestMgrRequest::cleanupTestCase()
{
    QSslConfiguration::setDefaultConfiguration(m_originalTls);
    mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
}

void TestMgrRequest::init()
{
    // A fresh data folder per case: nothing stored, nobody current.
    m_run = std::make_unique<QTemporaryDir>(m_data.path() + "/run-XXXXXX");
    QVERIFY(m_run->isValid());
    // Must precede the first use of TessavidConfig below, so that its paths lie in the new folder.
    qputenv("ALLUSERSPROFILE", QFile::encodeName(m_run->path()));
    QVERIFY(m_cloud->reset());
    // The handed-over session was issued by the cloud's login.
    QVERIFY(m_cloud->addSession("SID-9", 42, 7));
    // QFile::open() creates no missing folders, so the path has to exist first.
    QVERIFY(QDir().mkpath(QFileInfo(TessavidConfig::configFileName()).path()));
    {
        // The block closes the file, and so flushes it, before TessavidConfig opens the same path.
        QFile file(TessavidConfig::configFileName());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("[INIT]\n") > 0);
    }
    {
        TessavidConfig config;
        config.setProcessingHost("127.0.0.1");
        config.setProcessingPort(m_cloud->port());
        config.setProcessingScheme("https");
    }
    // A successful enrolment replaces the process default; each case starts
    // trusting the emulator again.
    QSslConfiguration::setDefaultConfiguration(m_cloud->sslConfiguration("client"));
    // The current session outlives a case. Without this reset a successful enrolment would leave a
    // login behind, and nothingApplied() would fail in the next refusal.
    mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
}

bool TestMgrRequest::nothingApplied()
{
    // Looks at disk and memory: the session file, either database or a logged-in current session
    // is enough to return false. The paths are asked for anew, so they follow the folder of the
    // running case.
    TessavidConfig config;
    return !QFile::exists(config.sessionFile()) && !QFile::exists(config.profilesDbFile(OwnSerial))
        && !QFile::exists(config.documentsDbFile(OwnSerial))
        && !mgrapi::AppSession::currentSession().isLoggined();
}

void TestMgrRequest::enrolment_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QJsonObject>("script");   // the cloud's answer; empty: its default
    QTest::addColumn<int>("status");
    // Further values: -2 accepts any nonzero result, 0 leaves the body unchecked, and a positive
    // number is the exact result code expected.
    QTest::addColumn<qint64>("result");         // -1: the cloud's answer itself
    QTest::addColumn<bool>("applied");

    const QByteArray good = QJsonDocument::fromVariant(loggedInSession()).toJson();
    const QString hash = machineHash();
    // Takes the serial as a JSON value so that a row can send it as text or as a number.
    auto answer = [](const QJsonValue &serial, const QString &guid) {
        return QJsonObject{{"key", "genSertificate"},
                           {"json", QJsonObject{{"ostrevan", QJsonObject{{"serialNo", serial}, {"guidHardware", guid}}}}}};
    };
    QTest::newRow("success, serial as text") << good << QJsonObject() << 200 << qint64(-1) << true;
    QTest::newRow("success, serial as number") << good << answer(1001, hash) << 200 << qint64(-1) << true;
    QTest::newRow("other serial") << good << answer("1002", hash) << 200 << qint64(0x5f000007) << false;
    // Cut to an integer, 1001.5 would pass for 1001; the refusal shows that the fraction counts.
    QTest::newRow("other serial, number") << good << answer(1001.5, hash) << 200 << qint64(0x5f000007) << false;
    // One character longer than the right hash, so comparing only the beginning would accept it.
    QTest::newRow("other machine") << good << answer("1001", hash + "0") << 200 << qint64(0x5f000007) << false;
    QTest::newRow("module part missing")
        << good << QJsonObject{{"key", "genSertificate"}, {"json", QJsonObject{{"other", 1}}}} << 200
        << qint64(0x5f000007) << false;
    QTest::newRow("cloud error")
        << good
        << QJsonObject{{"key", "genSertificate"}, {"json", QJsonObject{{"result", 17}, {"resultDescription", "denied"}}}}
        << 200 << qint64(17) << false;
    // The local endpoint still answers 200 here; the cloud's failure shows only in the result
    // inside the body.
    QTest::newRow("http error") << good << QJsonObject{{"key", "genSertificate"}, {"status", 503}} << 200
                                << qint64(-2) << false;
    QTest::newRow("not JSON") << QByteArray("{session") << QJsonObject() << 406 << qint64(0) << false;
    QTest::newRow("not logged in") << QJsonDocument::fromVariant(QVariantMap{{"login", "u"}}).toJson()
                                   << QJsonObject() << 200 << qint64(0x5f000002) << false;
    QTest::newRow("no own serial") << QJsonDocument::fromVariant(loggedInSession(0)).toJson() << QJsonObject()
                                   << 200 << qint64(0x5f000006) << false;
}

void TestMgrRequest::enrolment()
{
    QFETCH(QByteArray, request);
    QFETCH(QJsonObject, script);
    QFETCH(int, status);
    QFETCH(qint64, result);
    QFETCH(bool, applied);
    // Without a script the emulator gives its default answer, which the success row relies on.
    if (!script.isEmpty()) {
        QVERIFY(m_cloud->script(script));
    }
    MgrRequestProcessor processor;
    // The same buffer goes in as the request and comes out as the answer, hence the copy of the
    // fetched data.
    QByteArray body = request;
    QByteArray text;
    QCOMPARE(processor.registrateServer(body, text), status);
    const QJsonObject answer = parse(body);
    if (result == -1) {
        QCOMPARE(answer.value("ostrevan").toObject().value("guidHardware").toString(), machineHash());
    } else if (result == -2) {
        QVERIFY(answer.value("result").toInt() != 0);   // the transport error as it came
    } else if (result > 0) {
        QCOMPARE(qint64(answer.value("result").toDouble()), result);
    }
    // Refusals end here; the checks below hold only for an enrolment that was applied.
    if (!applied) {
        QVERIFY(nothingApplied());
        return;
    }
    TessavidConfig config;
    QVERIFY(QFile::exists(config.sessionFile()));
    // The mask keeps three bits, read and write for others and read for the group, and each of
    // them must be clear.
    QCOMPARE(QFile::permissions(config.sessionFile()) & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup),
             QFile::Permissions());
    QVERIFY(QFile::exists(config.profilesDbFile(OwnSerial)));
    QVERIFY(QFile::exists(config.documentsDbFile(OwnSerial)));
    const mgrapi::AppSession current = mgrapi::AppSession::currentSession();
    QVERIFY(current.isLoggined());
    QCOMPARE(current.ownSerial(), OwnSerial);
    QCOMPARE(current.hardwareHash(), machineHash());
    // The cloud saw the session bound to this machine.
    const QJsonObject pack = QJsonDocument::fromJson(
        m_cloud->requests().last().toObject().value("body").toString().toUtf8()).object();
    // The request carried no guidHardware, so the processor must have added it before sending.
    QCOMPARE(pack.value("params").toObject().value("ostrevan").toObject().value("guidHardware").toString(),
             machineHash());
}

void TestMgrRequest::silenceAppliesNothing()
{
    QVERIFY(m_cloud->script(QJsonObject{{"key", "genSertificate"}, {"action", "noanswer"}}));
    MgrRequestProcessor processor;
    QByteArray body = QJsonDocument::fromVariant(loggedInSession()).toJson();
    QByteArray text;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(processor.registrateServer(body, text), 408);
    QCOMPARE(text, QByteArray("Request Timeout"));
    // The request must not be left in the shared buffer, or it would go back as the answer.
    QVERIFY(body.isEmpty());
    // The 100 ms of slack allow for a timer that fires slightly early; a much earlier return would
    // mean that the timeout was not waited for.
    QVERIFY(clock.elapsed() >= MgrRequestProcessor::RegistrationTimeoutMs - 100);
    // The cloud answers late: the exchange is gone, nothing is applied.
    QVERIFY(m_cloud->reset());
    // Runs the event loop, without which a late answer could not be delivered and the check below
    // would prove nothing.
    QTest::qWait(200);
    QVERIFY(nothingApplied());
}

void TestMgrRequest::statusDocument()
{
    mgrapi::AppSession session(loggedInSession());
    // statusAnswer() is given no session, so the serial it reports has to come from the current
    // one.
    mgrapi::AppSession::setCurrentSession(session);
    MgrRequestProcessor processor;
    QByteArray body;
    QByteArray text;
    QCOMPARE(processor.statusAnswer(body, text), 200);
    QCOMPARE(text, QByteArray("OK"));
    const QJsonObject document = parse(body);
    QStringList keys = document.keys();
    keys.sort();
    QCOMPARE(keys, QStringList({"cashboxStatuses", "dt", "isRegistered", "serialNo", "status"}));
    // Going through QVariant accepts the serial both as a JSON number and as text.
    QCOMPARE(document.value("serialNo").toVariant().toLongLong(), OwnSerial);
    // No client certificate stored: not registered.
    QCOMPARE(document.value("isRegistered").toBool(), false);
    QVERIFY(document.value("cashboxStatuses").isArray());
    QVERIFY(document.value("status").toObject().contains("clientRequests"));
}

QTEST_GUILESS_MAIN(TestMgrRequest)
#include "tst_mgrrequest.moc"
