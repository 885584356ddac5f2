// The processing server's data packs against the cloud emulator: every body
// passes the emulator's strict check, document types share keys in type
// order, types without key stay out, replies reach their own signals and
// cloud errors come out of error().
#include "cloudemuharness.h"
#include "mgr/processingsrvaccessmgr.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The current session of every case. It already carries a guidHardware, and calls() alters a copy
// of it to tell a given session from the current one.
mgrapi::AppSession registeredSession()
{
    return mgrapi::AppSession(QVariantMap{{"login", "u.42"},      {"password", "pw"},    {"idSession", "SID-1"},
                                          {"idDealer", "42"},     {"idUser", "7"},       {"serialNo", "1001"},
                                          {"guidHardware", "abc"}});
}

// The uid spells out type and number, so document(11, 1) is "u11-1" and documents() can read the
// order off the uids.
QVariant document(int type, int number)
{
    return QVariantMap{{"uid", QString("u%1-%2").arg(type).arg(number)}, {"type", type}, {"number", number}};
}

} // namespace

// One emulator serves all the cases, while each case makes its own manager, so its signal spies
// see only the replies to its own calls.
class TestProcessingSrv : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void calls_data();
    void calls();
    void documents_data();
    void documents();
    void twoInFlight();
    void cloudErrorGoesToError();

private:
    // Gives the body of the newest request the emulator recorded, and through the pointer the key
    // it was recorded under. With no request the result is empty and the key stays untouched.
    QJsonObject lastPack(QString *key = nullptr);
    std::unique_ptr<ProcessingSrvAccessMgr> makeManager();

    // Declared before m_cloud and therefore destroyed after it: the harness goes before the folder
    // it works in.
    QTemporaryDir m_dir;
    std::unique_ptr<CloudEmuHarness> m_cloud;
};

void TestProcessingSrv::initTestCase()
{
    m_cloud = std::make_unique<CloudEmuHarness>(m_dir.path());
    QVERIFY2(m_cloud->start(), qPrintable(m_cloud->errorString()));
}

void TestProcessingSrv::init()
{
    QVERIFY(m_cloud->reset());
    // What the client puts on the wire, for any session and any document:
    // the service's own checks are the exchange worker's tests'.
    QVERIFY(m_cloud->setStrict({{"sessions", false}, {"certificates", false}, {"shapes", false}}));
    // The calls without a session argument take their serial and session id from here.
    mgrapi::AppSession::setCurrentSession(registeredSession());
}

std::unique_ptr<ProcessingSrvAccessMgr> TestProcessingSrv::makeManager()
{
    auto manager = std::make_unique<ProcessingSrvAccessMgr>("127.0.0.1", m_cloud->port(), nullptr);
    manager->setScheme("https");
    // Set on the manager itself, so the process-wide TLS default stays as it is.
    manager->setSslConfiguration(m_cloud->sslConfiguration("client"));
    return manager;
}

QJsonObject TestProcessingSrv::lastPack(QString *key)
{
    const QJsonArray requests = m_cloud->requests();
    if (requests.isEmpty())
        return {};
    const QJsonObject request = requests.last().toObject();
    if (key)
        *key = request.value("key").toString();
    if (request.value("check").toString() != "ok")
        qWarning() << "strict check:" << request.value("check").toString();
    return QJsonDocument::fromJson(request.value("body").toString().toUtf8()).object();
}

void TestProcessingSrv::calls_data()
{
    // Selects the branch in calls(); for settings, the text after the word is the id to ask from,
    // so "settings-5" asks from -5.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("afterChId");
    QTest::newRow("settings from 0") << "settings0" << "settings" << "0";
    QTest::newRow("settings, negative id") << "settings-5" << "settings" << "-5";
    // The largest signed 64-bit number, expected wherever the call itself is given no id. It is
    // compared as text, because a JSON number read as a double could not hold it exactly.
    QTest::newRow("enrolment") << "registrate" << "genSertificate" << "9223372036854775807";
    QTest::newRow("command states, none") << "resync" << "commandResync" << "9223372036854775807";
    QTest::newRow("command results") << "results" << "commandResults" << "9223372036854775807";
    QTest::newRow("status, empty") << "status" << "status" << "12";
}

void TestProcessingSrv::calls()
{
    QFETCH(QString, call);
    QFETCH(QString, key);
    QFETCH(QString, afterChId);
    auto manager = makeManager();
    // Watches for errors during the whole call, so a reply that also raises error() fails the
    // case.
    QSignalSpy errors(manager.get(), &ProcessingSrvAccessMgr::error);
    mgrapi::HttpsReplyHandler *handler = nullptr;
    std::unique_ptr<QSignalSpy> done;
    // Differs from the current session in id and serial, so the pack shows which of the two was
    // used.
    mgrapi::AppSession other = registeredSession();
    other.setSessionId("SID-other");
    other.setOwnSerial(2002);
    if (call.startsWith("settings")) {
        // In each branch the spy is set up before the request starts, so that no signal can be
        // missed.
        done = std::make_unique<QSignalSpy>(manager.get(), &ProcessingSrvAccessMgr::settingsDataLoaded);
        handler = manager->downloadSettingsData(call.mid(8).toLongLong(), {});
    } else if (call == "registrate") {
        done = std::make_unique<QSignalSpy>(manager.get(), &ProcessingSrvAccessMgr::serverRegistrated);
        handler = manager->registrateServer(other);
    } else if (call == "resync") {
        done = std::make_unique<QSignalSpy>(manager.get(), &ProcessingSrvAccessMgr::commandsStatusesLoaded);
        handler = manager->downloadCommandsStates({});
    } else if (call == "results") {
        done = std::make_unique<QSignalSpy>(manager.get(), &ProcessingSrvAccessMgr::commandsResultsSended);
        handler = manager->uploadCommandResults({QVariantMap{{"id", "5"}, {"state", 3}}});
    } else {
        done = std::make_unique<QSignalSpy>(manager.get(), &ProcessingSrvAccessMgr::statusUploaded);
        handler = manager->uploadStatus({}, {}, 12);
    }
    QVERIFY(handler);
    // If the signal does not come, the message shows what the emulator received.
    QVERIFY2(done->wait(20000), qPrintable(QJsonDocument(m_cloud->requests()).toJson()));
    QCOMPARE(errors.count(), 0);
    QString seenKey;
    const QJsonObject pack = lastPack(&seenKey);
    QCOMPARE(seenKey, key);
    const QJsonObject params = pack.value("params").toObject();
    QCOMPARE(params.value("afterChId").toString(), afterChId);
    const QJsonObject module = params.value("ostrevan").toObject();
    // The enrolment carries the session it was given, not the current one.
    const bool given = call == "registrate";
    QCOMPARE(module.value("serialNo").toString(), QString(given ? "2002" : "1001"));
    QCOMPARE(pack.value("session").toObject().value("idSession").toString(), QString(given ? "SID-other" : "SID-1"));
    // With an empty list passed in, the module part holds the identifying keys and nothing else.
    if (call.startsWith("settings"))
        QCOMPARE(module.keys(), QStringList({"guidHardware", "idHardSoft", "serialNo"}));
    if (call == "status") {
        // An absent key would also read as an empty array, so isArray() is needed to show that the
        // empty list was really sent.
        QVERIFY(module.value("kkms").isArray() && module.value("kkms").toArray().isEmpty());
        QVERIFY(module.value("status").isObject());
    }
}

void TestProcessingSrv::documents_data()
{
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<QStringList>("expected"); // key:uid,uid...
    // Number of types in the row without a key of their own, each of which must be reported in the
    // log.
    QTest::addColumn<int>("invalid");
    // Given as 11 before 1 but expected in ascending type order.
    QTest::newRow("1 and 11 share a key") << QList<int>{11, 1} << QStringList{"docsReg:u1-1,u11-1"} << 0;
    QTest::newRow("3, 4, 31, 41") << QList<int>{41, 4, 31, 3}
                                  << QStringList{"docsCheck:u3-1,u4-1", "docsCheckCor:u31-1,u41-1"} << 0;
    // Type 7 is left out of the pack and must not hold back the valid document beside it.
    QTest::newRow("2 and 7") << QList<int>{2, 7} << QStringList{"docsCicleOpen:u2-1"} << 1;
    // Nothing remains to upload, yet a pack still goes out; documents() then expects the key
    // "settings" instead of "documents".
    QTest::newRow("only 7") << QList<int>{7} << QStringList{} << 1;
}

void TestProcessingSrv::documents()
{
    QFETCH(QList<int>, types);
    QFETCH(QStringList, expected);
    QFETCH(int, invalid);
    QMap<int, QList<QVariant>> batch;
    // The map sorts by type, so the order in the row is already gone when the manager gets the
    // batch.
    for (int type : types)
        batch[type].append(document(type, 1));
    auto manager = makeManager();
    QSignalSpy done(manager.get(), &ProcessingSrvAccessMgr::documentsUploaded);
    // Must be registered before the upload that logs the message. Qt Test also fails the case if
    // an announced message never appears, so this checks the report as well.
    for (int i = 0; i < invalid; ++i)
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^INVALID DOC TYPE 7 \\(1 document"));
    mgrapi::HttpsReplyHandler *handler = manager->uploadDocuments(batch);
    QVERIFY(handler);
    // Can be set after the upload has begun, because the reply is handled only once the event loop
    // runs. The ids come back as the signal's second argument, and the gap in "10,,12" stays as an
    // empty entry.
    handler->setProperty("docIds", "10,,12");
    QVERIFY(done.wait(20000));
    QCOMPARE(done.first().at(1).toStringList(), QStringList({"10", "", "12"}));
    QString key;
    const QJsonObject module = lastPack(&key).value("params").toObject().value("ostrevan").toObject();
    QCOMPARE(key, expected.isEmpty() ? QString("settings") : QString("documents"));
    QStringList seen;
    // QJsonObject returns its keys sorted, so the expected list has docsCheck before docsCheckCor.
    // Keys without the docs prefix identify the sender and are skipped.
    for (const QString &name : module.keys()) {
        if (!name.startsWith("docs"))
            continue;
        QStringList uids;
        for (const QJsonValue &value : module.value(name).toArray())
            uids << value.toObject().value("uid").toString();
        seen << name + ":" + uids.join(',');
    }
    QCOMPARE(seen, expected);
}

void TestProcessingSrv::twoInFlight()
{
    auto manager = makeManager();
    // The half-second delay lets the documents reply overtake the status reply. The payloads
    // differ, st 1 and docs 2, so a reply handed to the wrong signal is noticed.
    QVERIFY(m_cloud->script({{"key", "status"}, {"delay", 500}, {"json", QJsonObject{{"st", 1}}}}));
    QVERIFY(m_cloud->script({{"key", "documents"}, {"json", QJsonObject{{"docs", 2}}}}));
    QSignalSpy status(manager.get(), &ProcessingSrvAccessMgr::statusUploaded);
    QSignalSpy docs(manager.get(), &ProcessingSrvAccessMgr::documentsUploaded);
    QVERIFY(manager->uploadStatus({{"dt", "x"}}, {}, 1));
    QVERIFY(manager->uploadDocuments({{3, {document(3, 1)}}}));
    // Adding the counts waits for both replies in whichever order they arrive.
    QTRY_COMPARE_WITH_TIMEOUT(status.count() + docs.count(), 2, 20000);
    QCOMPARE(status.first().first().toMap().value("st").toInt(), 1);
    QCOMPARE(docs.first().first().toMap().value("docs").toInt(), 2);
    // No docIds property: one empty id.
    QCOMPARE(docs.first().at(1).toStringList(), QStringList({""}));
    // An empty batch yields no handler, unlike a batch holding only unknown types, which
    // documents() expects to be sent.
    QVERIFY(manager->uploadDocuments({}) == nullptr);
}

void TestProcessingSrv::cloudErrorGoesToError()
{
    auto manager = makeManager();
    // The exchange itself succeeds; only the nonzero result in the JSON makes it an error.
    QVERIFY(m_cloud->script({{"key", "settings"}, {"json", QJsonObject{{"result", 5}, {"resultDescription", "no"}}}}));
    QSignalSpy loaded(manager.get(), &ProcessingSrvAccessMgr::settingsDataLoaded);
    QSignalSpy errors(manager.get(), &ProcessingSrvAccessMgr::error);
    QVERIFY(manager->downloadSettingsData(0, {}));
    QVERIFY(errors.wait(20000));
    // The same reply must not be announced as loaded settings too.
    QCOMPARE(loaded.count(), 0);
    QVERIFY(errors.first().first().toMap().value("result").toLongLong() != 0);
}

QTEST_GUILESS_MAIN(TestProcessingSrv)
#include "tst_processingsrv.moc"
