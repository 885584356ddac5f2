// The management exchange worker against the cloud emulator, with its
// timers scaled down through the configuration: the order of the chain's
// requests, the throttles and what lifts them (push, upload()), documents
// marked accepted only after a success answer and only for what went out,
// error replies that let the chain go on, a silent cloud ended by the
// watchdog, one request in flight across chains, and the memory of a large
// pack given back once it has gone.
#include "cloudemuharness.h"
#include "messagelog.h"
#include "config/tessavidconfig.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "mgr/mgrhttpsworker.h"
#include "mgr/profilesdbconnector.h"
#include "network/appsession.h"
#include "regdata.h"
#include "utils/heaptrim.h"
#include "../sqlite3cli.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

const qint64 OwnSerial = 1001;
// Restart 150 ms, status throttle 1.5 s, profile throttle 36 s, push lift
// 1.5 s, watchdog 3 s, ping 300 ms.
const int Divisor = 200;

mgrapi::AppSession registeredSession()
{
    return mgrapi::AppSession(QVariantMap{{"login", "u.42"},     {"password", "pw"},  {"idSession", "SID-W1"},
                                          {"idDealer", "42"},    {"idUser", "7"},     {"serialNo", "1001"},
                                          {"guidHardware", "abc"}});
}

pellan::RegData regData()
{
    pellan::RegData reg;
    reg.setCashboxModel(QStringLiteral("5"));
    reg.setCashBoxSerial(QStringLiteral("100001"));
    reg.setRegNumeber(QStringLiteral("0000000001012345"));
    reg.setFsNumber(QStringLiteral("9999078900001234"));
    return reg;
}

} // namespace

class TestMgrHttpsWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void chains_data();
    void chains();
    void documents_data();
    void documents();
    void silenceEndedByWatchdog();
    void batchMarkedOnlyInItsDatabase();
    void earlierChainReplyStartsNoStep();
    void pushStreamDelaysNoUpload();
    void enrolledCertificatePresented();
    void commandResultsAcknowledgedOnce();
    void largePackGivesItsMemoryBack_data();
    void largePackGivesItsMemoryBack();

private:
    // The processing server is the emulator; the exchange timers divided.
    bool writeConfig(int divisor);
    void startWorker(int divisor = Divisor);
    // Data-pack keys in the order the emulator saw them.
    QStringList keys();
    QJsonObject request(const QString &key, int index = 0);
    // Generous bounds: the waits end on the event; the bound only decides a
    // failure, and a full parallel run on a small machine is slow.
    bool waitKeys(int count, int timeoutMs = 30000);
    bool waitKey(const QString &key, int count = 1, int timeoutMs = 30000);
    // The cloud has read the worker's greeting on a push channel opened
    // since the reset and kept it: only from then on does a push have a
    // subscriber (an event of the channel alone may be the opening, or the
    // close of the previous case's channel arriving late).
    bool waitPushChannel(int timeoutMs = 30000);
    void saveDocuments(const QList<int> &types);
    QString statuses(int type);

    QTemporaryDir m_cloudDir;
    QTemporaryDir m_data;
    std::unique_ptr<QTemporaryDir> m_run;
    std::unique_ptr<CloudEmuHarness> m_cloud;
    std::unique_ptr<MgrHttpsWorker> m_worker;
    QSslConfiguration m_originalTls;
    int m_number = 0;
};

void TestMgrHttpsWorker::initTestCase()
{
#if defined(__GLIBC__)
    // One arena for every thread, so that every block the worker makes lies
    // in the heap the memory row reads ([heap] in smaps). The server shares a
    // few among its threads (main.cpp); one trim gives back each of them.
    mallopt(M_ARENA_MAX, 1);
#endif
    MessageLog::install();
    m_originalTls = QSslConfiguration::defaultConfiguration();
    m_cloud = std::make_unique<CloudEmuHarness>(m_cloudDir.path());
    QVERIFY2(m_cloud->start(false, OwnSerial), qPrintable(m_cloud->errorString()));
    // The certificate the account issued for this device (serial, hash).
    QVERIFY(m_cloud->addClient("device", OwnSerial, 6, "abc"));
}

bool TestMgrHttpsWorker::writeConfig(int divisor)
{
    QFile file(TessavidConfig::configFileName());
    return file.open(QIODevice::WriteOnly)
        && file.write(QStringLiteral("[PROCESSING]\nhost=127.0.0.1\nport=%1\nscheme=https\n[%2]\n%3=%4\n")
                          .arg(m_cloud->port())
                          .arg(MgrExchangeTimings::GROUP, MgrExchangeTimings::DIVISOR)
                          .arg(divisor)
                          .toUtf8())
               > 0;
}

void TestMgrHttpsWorker::init()
{
    m_run = std::make_unique<QTemporaryDir>(m_data.path() + "/run-XXXXXX");
    QVERIFY(m_run->isValid());
    qputenv("ALLUSERSPROFILE", QFile::encodeName(m_run->path()));
    QVERIFY(QDir().mkpath(QFileInfo(TessavidConfig::configFileName()).path()));
    QVERIFY(writeConfig(Divisor));
    QSslConfiguration::setDefaultConfiguration(m_cloud->sslConfiguration("device"));
    mgrapi::AppSession::setCurrentSession(registeredSession());
    QVERIFY(initProfilesDb());
    QVERIFY(initDocumentsDb());
    QVERIFY(m_cloud->reset());
    // The session was issued by the cloud's login (the configurator's).
    QVERIFY(m_cloud->addSession("SID-W1", 42, 7));
    MessageLog::clear();
}

void TestMgrHttpsWorker::cleanup()
{
    if (m_worker) {
        m_worker->stop();
        m_worker.reset();
    }
    // Sockets and replies of the worker go with the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_cloud->reset();
    QSslConfiguration::setDefaultConfiguration(m_originalTls);
}

void TestMgrHttpsWorker::startWorker(int divisor)
{
    m_worker = std::make_unique<MgrHttpsWorker>();
    m_worker->start();
    QCOMPARE(m_worker->timings().restartMs, 30000 / divisor);
    QCOMPARE(m_worker->timings().watchdogMs, 600000 / divisor);
}

QStringList TestMgrHttpsWorker::keys()
{
    QStringList out;
    for (const QJsonValue &value : m_cloud->requests()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("key").toString() != "websocket" && entry.value("check").toString() == "ok")
            out << entry.value("key").toString();
    }
    return out;
}

QJsonObject TestMgrHttpsWorker::request(const QString &key, int index)
{
    int seen = 0;
    for (const QJsonValue &value : m_cloud->requests()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("key").toString() == key && seen++ == index)
            return entry;
    }
    return {};
}

bool TestMgrHttpsWorker::waitKeys(int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (keys().size() < count) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

bool TestMgrHttpsWorker::waitKey(const QString &key, int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (keys().count(key) < count) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

bool TestMgrHttpsWorker::waitPushChannel(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() <= timeoutMs) {
        QSet<int> opened;
        QSet<int> greeted;
        QSet<int> ended;
        for (const QJsonValue &value : m_cloud->wsEvents()) {
            const QJsonObject event = value.toObject();
            const int conn = event.value("conn").toInt();
            const QString what = event.value("event").toString();
            if (what == QLatin1String("open"))
                opened.insert(conn);
            else if (what == QLatin1String("text") && opened.contains(conn))
                greeted.insert(conn);
            else if (what == QLatin1String("refused") || what == QLatin1String("close") || what == QLatin1String("gone"))
                ended.insert(conn);
        }
        if (!(greeted - ended).isEmpty())
            return true;
        QTest::qWait(20);
    }
    return false;
}

void TestMgrHttpsWorker::saveDocuments(const QList<int> &types)
{
    DocumentsDataManager store(true);
    for (int type : types) {
        ++m_number;
        QVERIFY(store.saveDocument(m_number, type, 7000 + m_number, QDateTime::currentDateTime(), regData(),
                                   {{"1040", m_number}, {"1227", "MARKER-BODY"}, {"1020", 12.5}}));
    }
}

QString TestMgrHttpsWorker::statuses(int type)
{
    return sqlite3(TessavidConfig().documentsDbFile(OwnSerial),
                   QStringLiteral("select group_concat(status, '') from fiscalDocuments where docType = %1").arg(type));
}

void TestMgrHttpsWorker::chains_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<QStringList>("expected"); // data-pack keys, in order, once the scenario is done

    // Right after the start there is no status; the second chain brings it;
    // everything else is throttled or has nothing to send.
    QTest::newRow("first chain without status") << "idle" << QJsonObject() << QStringList{"settings", "status"};
    // A failed profile download still waits out its throttle; the chain goes on.
    QTest::newRow("profile download fails")
        << "idle" << QJsonObject{{"key", "settings"}, {"status", 503}} << QStringList{"settings", "status"};
    QTest::newRow("status answer is garbage")
        << "idle" << QJsonObject{{"key", "status"}, {"body", "<html>"}} << QStringList{"settings", "status"};
    // upload() (a command was handled) lifts the status throttle at once.
    QTest::newRow("upload lifts the status throttle")
        << "upload" << QJsonObject() << QStringList{"settings", "status", "status"};
    // A push has the profile downloaded again whatever the last download (a
    // shop's cashiers filled in right after its enrolment), never the status.
    QTest::newRow("push long after a download") << "late push" << QJsonObject() << QStringList{"settings", "status"};
    QTest::newRow("push right after a download") << "early push" << QJsonObject() << QStringList{"settings", "status"};
    // A push sent while the channel was down is lost: once the channel is
    // back the profile is downloaded as after a push.
    QTest::newRow("push channel dropped and back") << "dropped" << QJsonObject() << QStringList{"settings", "status"};
}

void TestMgrHttpsWorker::chains()
{
    QFETCH(QString, scenario);
    QFETCH(QJsonObject, script);
    QFETCH(QStringList, expected);
    if (!script.isEmpty()) {
        QVERIFY(m_cloud->script(script));
    }
    startWorker();
    QVERIFY2(waitKeys(2), qPrintable(keys().join(' ')));
    const double statusAt = request("status").value("time").toDouble();
    if (scenario == "upload") {
        QMetaObject::invokeMethod(m_worker.get(), "upload", Qt::QueuedConnection);
        QVERIFY(waitKey("status", 2));
        // Well within the 1.5 s throttle.
        const double gap = request("status", 1).value("time").toDouble() - statusAt;
        QVERIFY2(gap < 1.2, qPrintable(QString::number(gap)));
    } else if (scenario == "late push" || scenario == "early push") {
        QVERIFY(waitPushChannel());
        if (scenario == "late push")
            QTest::qWait(1700);
        QVERIFY(m_cloud->wsPush("{\"changed\":\"profile\"}"));
        QTRY_VERIFY(MessageLog::contains("PUSH"));
        QVERIFY(waitKey("settings", 2, 5000));
    } else if (scenario == "dropped") {
        QVERIFY(waitPushChannel());
        QVERIFY(m_cloud->wsDrop());
        // Well within the profile's 36 s throttle, which alone would bring
        // the next download.
        QVERIFY(waitKey("settings", 2, 30000));
        QVERIFY(MessageLog::contains("PUSH CHANNEL BACK"));
    } else {
        QTest::qWait(1000);
    }
    QStringList got = keys();
    // The status comes back every 1.5 s on its own; compare the order of
    // the expected part only.
    QVERIFY2(got.mid(0, expected.size()) == expected, qPrintable(got.join(' ')));
    QCOMPARE(got.count("settings"), scenario.endsWith(QLatin1String("push")) || scenario == "dropped" ? 2 : 1);
    // Every body passed the emulator's strict check.
    for (const QJsonValue &value : m_cloud->requests())
        QCOMPARE(value.toObject().value("check").toString(), QString("ok"));
    QVERIFY(m_worker->requestsInFlight() <= 1);
}

void TestMgrHttpsWorker::documents_data()
{
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QJsonObject>("script");     // the answer to the documents
    QTest::addColumn<QList<int>>("accepted");    // types marked accepted afterwards
    QTest::addColumn<bool>("posted");

    const QList<int> mixed{3, 4, 1, 11, 31, 41, 2, 7};
    const QList<int> known{1, 2, 3, 4, 11, 31, 41};
    QTest::newRow("acknowledged, after a pause")
        << mixed << QJsonObject{{"key", "documents"}, {"delay", 800}} << known << true;
    QTest::newRow("acknowledged in gzip")
        << QList<int>{3, 5} << QJsonObject{{"key", "documents"}, {"gzip", "gzip"}, {"json", QJsonObject{{"docsCheck", 1}}}}
        << QList<int>{3, 5} << true;
    QTest::newRow("only a type without key") << QList<int>{7} << QJsonObject() << QList<int>() << false;
    QTest::newRow("cloud error") << QList<int>{3, 1}
                                 << QJsonObject{{"key", "documents"},
                                                {"json", QJsonObject{{"result", 12}, {"resultDescription", "busy"}}}}
                                 << QList<int>() << true;
    QTest::newRow("HTTP 503") << QList<int>{3} << QJsonObject{{"key", "documents"}, {"status", 503}} << QList<int>()
                              << true;
    QTest::newRow("garbage") << QList<int>{3} << QJsonObject{{"key", "documents"}, {"body", "{\"docsCheck\":"}}
                             << QList<int>() << true;
    // The network layer resends a request over a dropped keep-alive
    // connection a few times: every attempt is dropped here.
    QTest::newRow("dropped") << QList<int>{3} << QJsonObject{{"key", "documents"}, {"action", "drop"}, {"count", 10}}
                             << QList<int>() << true;
    QTest::newRow("corrupt gzip")
        << QList<int>{3} << QJsonObject{{"key", "documents"}, {"gzip", "gzip"}, {"corruptGzip", true}} << QList<int>()
        << true;
    QTest::newRow("401") << QList<int>{3}
                         << QJsonObject{{"key", "documents"}, {"challenge", QJsonObject{{"user", "x"}, {"password", "y"}}}}
                         << QList<int>() << true;
}

// The first chain after a start uploads the stored documents: types sharing
// a key travel in one array in ascending type order, a type without key
// stays out (and unsent), and rows turn accepted only once a success answer
// has come; any failure marks nothing and the chain goes on to the profile.
void TestMgrHttpsWorker::documents()
{
    QFETCH(QList<int>, types);
    QFETCH(QJsonObject, script);
    QFETCH(QList<int>, accepted);
    QFETCH(bool, posted);
    saveDocuments(types);
    if (!script.isEmpty()) {
        QVERIFY(m_cloud->script(script));
    }
    startWorker();
    if (!posted) {
        QVERIFY(waitKey("settings"));
        QCOMPARE(keys().count("documents"), 0);
    } else {
        QVERIFY(waitKey("documents"));
        if (script.contains("delay")) {
            // Sent, not yet answered: nothing is accepted.
            for (int type : types)
                QVERIFY2(!statuses(type).contains('1'), qPrintable(QString::number(type)));
        }
        QVERIFY(waitKey("settings"));
    }
    for (int type : types) {
        const QString expected = QString(accepted.contains(type) ? "1" : "0");
        QTRY_COMPARE_WITH_TIMEOUT(statuses(type), expected, 5000);
    }
    if (types.contains(7))
        QVERIFY(MessageLog::contains("INVALID DOC TYPE 7 (1 document(s) left unsent)"));
    if (types == QList<int>{3, 4, 1, 11, 31, 41, 2, 7}) {
        const QJsonObject module = QJsonDocument::fromJson(request("documents").value("body").toString().toUtf8())
                                       .object()
                                       .value("params")
                                       .toObject()
                                       .value("ostrevan")
                                       .toObject();
        const auto typesOf = [&](const QString &key) {
            QList<int> out;
            for (const QJsonValue &doc : module.value(key).toArray())
                out << doc.toObject().value("type").toInt();
            return out;
        };
        QCOMPARE(typesOf("docsCheck"), QList<int>({3, 4}));
        QCOMPARE(typesOf("docsReg"), QList<int>({1, 11}));
        QCOMPARE(typesOf("docsCheckCor"), QList<int>({31, 41}));
        QCOMPARE(typesOf("docsCicleOpen"), QList<int>({2}));
        // The log shows counts and row ids, never the bodies or the session.
        QVERIFY(MessageLog::contains("DOCUMENTS docsCheck=2 docsCheckCor=2 docsCicleOpen=1 docsReg=2"));
        for (const QString &message : MessageLog::messages()) {
            QVERIFY2(!message.contains("SID-W1") && !message.contains("MARKER-BODY"), qPrintable(message));
        }
    }
    QVERIFY(m_worker->requestsInFlight() <= 1);
}

// A documents request the cloud never answers: the watchdog aborts it and
// ends the chain; nothing is marked, and the next chain runs.
void TestMgrHttpsWorker::silenceEndedByWatchdog()
{
    saveDocuments({3});
    QVERIFY(m_cloud->script(QJsonObject{{"key", "documents"}, {"action", "noanswer"}}));
    startWorker();
    QVERIFY(waitKey("documents"));
    QCOMPARE(m_worker->requestsInFlight(), 1);
    const quint64 chain = m_worker->chainNumber();
    QTRY_VERIFY_WITH_TIMEOUT(MessageLog::contains("ABORT REQUESTS"), 8000);
    QCOMPARE(m_worker->requestsInFlight(), 0);
    QVERIFY(waitKey("status", 1, 5000));
    QVERIFY(m_worker->chainNumber() > chain);
    QCOMPARE(statuses(3), QString("0"));
    QVERIFY(MessageLog::contains("DOCUMENTS ERROR"));
}

// The registered serial changes while a batch is out: its answer marks
// nothing, neither in the old database nor in the new one (whose rows have
// the same ids).
void TestMgrHttpsWorker::batchMarkedOnlyInItsDatabase()
{
    saveDocuments({3, 3});
    QVERIFY(m_cloud->script(QJsonObject{{"key", "documents"}, {"delay", 800}}));
    startWorker();
    QVERIFY(waitKey("documents"));
    mgrapi::AppSession other = registeredSession();
    other.setOwnSerial(1002);
    mgrapi::AppSession::setCurrentSession(other);
    QVERIFY(initDocumentsDb());
    saveDocuments({3, 3});
    QTRY_VERIFY_WITH_TIMEOUT(MessageLog::contains("their database is no longer the current one"), 5000);
    QCOMPARE(statuses(3), QString("00"));
    QCOMPARE(sqlite3(TessavidConfig().documentsDbFile(1002), "select group_concat(status, '') from fiscalDocuments"),
             QString("00"));
}

// A push while the documents wait for their answer ends that chain; the new
// chain waits until the answer is in, which marks the documents but moves
// the old chain no further.
void TestMgrHttpsWorker::earlierChainReplyStartsNoStep()
{
    saveDocuments({3, 3});
    QVERIFY(m_cloud->script(QJsonObject{{"key", "documents"}, {"delay", 1500}}));
    startWorker();
    QVERIFY(waitPushChannel());
    QVERIFY(waitKey("documents"));
    QVERIFY(m_cloud->wsPush("{\"changed\":\"commands\"}"));
    // The new chain's first request (the status) goes out only after the
    // answer: the documents are already accepted when it arrives.
    QVERIFY(waitKey("status", 1, 8000));
    QCOMPARE(statuses(3), QString("11"));
    QVERIFY(MessageLog::contains("CHAIN WAITS FOR THE REQUEST IN FLIGHT"));
    QVERIFY(MessageLog::contains("REPLY OF AN EARLIER CHAIN"));
    // The old chain never went on to its profile download: the only one is
    // the new chain's.
    QVERIFY(waitKey("settings"));
    QTest::qWait(300);
    QCOMPARE(keys().count("settings"), 1);
    const double documentsAt = request("documents").value("time").toDouble();
    const double statusAt = request("status").value("time").toDouble();
    QVERIFY2(statusAt - documentsAt >= 1.4, qPrintable(QString::number(statusAt - documentsAt)));
}

// Pushes every 5 s for 2 minutes, at a twentieth of the time (every 250 ms
// for 6 s, the restart delay being 1.5 s): documents stored meanwhile still
// go out and are accepted while the pushes go on (each push used to put the
// next chain off again), and the watchdog finds no stuck chain.
void TestMgrHttpsWorker::pushStreamDelaysNoUpload()
{
    const int divisor = 20;
    QVERIFY(writeConfig(divisor));
    m_worker = std::make_unique<MgrHttpsWorker>();
    m_worker->start();
    QTRY_COMPARE(m_worker->timings().restartMs, 30000 / divisor);
    QVERIFY(waitPushChannel());
    QVERIFY(waitKeys(2));
    const int pushMs = 5000 / divisor;
    int round = 0;
    QElapsedTimer burst;
    burst.start();
    bool accepted = false;
    while (!accepted && burst.elapsed() < 120000 / divisor) {
        if (round == 4)
            saveDocuments({3, 3});
        QVERIFY(m_cloud->wsPush("{\"changed\":\"profile\"}"));
        ++round;
        QTest::qWait(pushMs);
        accepted = round > 4 && statuses(3) == "11";
    }
    QVERIFY2(accepted, qPrintable(QStringLiteral("documents not accepted while %1 pushes went on").arg(round)));
    // Each push has the profile downloaded, but never two downloads closer
    // than the push bound (3 s, here 150 ms; arrivals may come a little
    // closer than their sends).
    const QJsonArray requests = m_cloud->requests();
    double last = -1;
    for (const QJsonValue &value : requests) {
        const QJsonObject request = value.toObject();
        if (request.value("key").toString() != QLatin1String("settings"))
            continue;
        const double at = request.value("time").toDouble();
        if (last >= 0)
            QVERIFY2(at - last >= 0.5 * 3.0 / divisor, qPrintable(QString::number(at - last)));
        last = at;
    }
    QVERIFY(keys().count("settings") >= 3);
    QVERIFY(MessageLog::contains("PUSH"));
    QVERIFY(!MessageLog::contains("ABORT REQUESTS"));
    QTRY_VERIFY(m_worker->requestsInFlight() == 0);
}

// Data packs and the push channel present the certificate issued for this
// device: the emulator checks its CN against each pack's device header (and
// refuses packs and the push channel without one, see its self-test).
void TestMgrHttpsWorker::enrolledCertificatePresented()
{
    saveDocuments({3});
    startWorker();
    QVERIFY(waitKey("documents"));
    QVERIFY(waitKey("status"));
    QVERIFY(waitPushChannel());
    const QString cn = QStringLiteral("term_1001ver_6hash_abc");
    int packs = 0;
    for (const QJsonValue &value : m_cloud->requests()) {
        const QJsonObject entry = value.toObject();
        QCOMPARE(entry.value("check").toString(), QString("ok"));
        QCOMPARE(entry.value("cn").toString(), cn);
        ++packs;
    }
    QVERIFY(packs >= 4);
    // Every channel the worker opened presented it.
    int opened = 0;
    for (const QJsonValue &value : m_cloud->wsEvents()) {
        const QJsonObject event = value.toObject();
        if (event.value("event").toString() != QLatin1String("open"))
            continue;
        QCOMPARE(event.value("cn").toString(), cn);
        ++opened;
    }
    QVERIFY(opened >= 1);
    QCOMPARE(statuses(3), QString("1"));
    // A status answer without profile is no refused profile.
    QVERIFY(!MessageLog::contains("PROFILE REFUSED"));
}

// A command the server refused is reported once: the cloud acknowledges its
// result in the map form and the command is never offered again.
void TestMgrHttpsWorker::commandResultsAcknowledgedOnce()
{
    QVERIFY(m_cloud->setProfile(QJsonObject{
        {"serialNo", "1001"}, {"guidHardware", "abc"},
        {"commands", QJsonArray{QJsonObject{{"id", "cmd-77"}, {"command", "reboot"},
                                            {"createDt", QDateTime::currentDateTime().toString(Qt::ISODate)}}}}}));
    startWorker();
    QVERIFY(waitKey("commandResults", 1, 10000));
    const QJsonObject sent = QJsonDocument::fromJson(request("commandResults").value("body").toString().toUtf8()).object();
    const QJsonArray rows = sent.value("params").toObject().value("ostrevan").toObject().value("commandResults").toArray();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().toObject().value("id").toString(), QString("cmd-77"));
    QCOMPARE(rows.first().toObject().value("resultIsError").toBool(), true);
    const QString db = TessavidConfig().profilesDbFile(OwnSerial);
    QTRY_COMPARE(sqlite3(db, "select status from commands where id = 'cmd-77'"), QString("4"));
    // Later chains (upload() lifts the throttles) offer it no more.
    for (int i = 0; i < 3; ++i) {
        const int statusesBefore = keys().count("status");
        QMetaObject::invokeMethod(m_worker.get(), "upload", Qt::QueuedConnection);
        QVERIFY(waitKey("status", statusesBefore + 1));
    }
    QCOMPARE(keys().count("commandResults"), 1);
}

#if defined(__GLIBC__) && !defined(TESSAVID_SANITIZER_ALLOCATOR)
namespace {

// Resident KiB of the C library's heap (where every thread allocates with
// the one arena of this test), by /proc/self/smaps.
qint64 heapResidentKb()
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return -1;
    qint64 kb = 0;
    bool heap = false;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        // A mapping's first line: "start-end perms offset dev inode [name]".
        const QByteArray first = line.left(line.indexOf(' '));
        const int dash = first.indexOf('-');
        bool hex = false;
        if (dash > 0)
            first.left(dash).toULongLong(&hex, 16);
        if (hex) {
            heap = line.endsWith("[heap]");
        } else if (heap && line.startsWith("Rss:")) {
            kb += line.mid(4).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return kb;
}

} // namespace
#endif

// A pack of a thousand receipts takes several MB while it is read, made and
// sent. Once its exchange has ended those pages go back to the system: left
// in the arena they stayed resident until some later trim (a pack of a
// few hundred receipts kept a server 3 MB up for a minute or more). So
// after an answer that accepts the pack and after one that refuses it.
void TestMgrHttpsWorker::largePackGivesItsMemoryBack_data()
{
    QTest::addColumn<QJsonObject>("script"); // the answer to the pack
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted") << QJsonObject() << true;
    QTest::newRow("HTTP 503") << QJsonObject{{"key", "documents"}, {"status", 503}, {"count", 5}} << false;
}

void TestMgrHttpsWorker::largePackGivesItsMemoryBack()
{
#if !defined(__GLIBC__) || defined(TESSAVID_SANITIZER_ALLOCATOR)
    QSKIP("the memory is given back from the C library's own heap");
#else
    QFETCH(QJsonObject, script);
    QFETCH(bool, accepted);
    // A chain every 3 s: the first one (one document) makes what the worker
    // keeps; the pack comes whole in the next.
    QVERIFY(writeConfig(10));
    saveDocuments({3});
    startWorker(10);
    QTRY_COMPARE_WITH_TIMEOUT(statuses(3), QString("1"), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(MessageLog::contains("SETTINGS LOADED"), 15000);
    // A thousand more, in one statement of another process, so that the pack
    // neither comes in pieces nor passes through this process's heap.
    const QString database = TessavidConfig().documentsDbFile(OwnSerial);
    sqlite3(database, QStringLiteral(
                          "with recursive n(k) as (select 1 union all select k + 1 from n where k < 1000) "
                          "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, "
                          "cashboxRegNo, docNumber, docType, fiscalCode, fsnumber, document, status) "
                          "select uid || '-' || k, creationDt, cashboxModel, cashboxSerial, cashboxKey, cashboxRegNo, "
                          "docNumber + k, docType, fiscalCode + k, fsnumber, document || printf('%.3000c', 't'), 0 "
                          "from fiscalDocuments, n"));
    QCOMPARE(sqlite3(database, "select count(*) from fiscalDocuments where status = 0"), QString("1000"));
    if (!script.isEmpty()) {
        QVERIFY(m_cloud->script(script));
    }
    trimHeap();
    const qint64 before = heapResidentKb();
    QVERIFY(before > 0);
    // Watched from outside (the emulator's record of the requests would
    // bring the pack's body into this process).
    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(statuses(3), QString(1001, QLatin1Char('1')), 20000);
        QVERIFY(MessageLog::contains("DOCUMENTS ACCEPTED 1000"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(MessageLog::contains("DOCUMENTS ERROR"), 20000);
        QCOMPARE(statuses(3), QString("1") + QString(1000, QLatin1Char('0')));
    }
    // Left resident, the pack's pages were some 9.5 MB; what stays is the
    // documents database's page cache and the like, about 1 MB.
    QTRY_VERIFY2_WITH_TIMEOUT(heapResidentKb() - before < 3072,
                              qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(heapResidentKb())),
                              5000);
#endif
}

QTEST_GUILESS_MAIN(TestMgrHttpsWorker)
#include "tst_mgrhttpsworker.moc"
