/*
 * Feeds scripted answers to data and login requests and checks that each ends in the expected
 * value or in one error map. The tables pair an answer with the expected code, and the test bodies
 * send it through a fresh manager. Codes come from three places: the cloud's own result, moved up
 * by a fixed offset; the Qt network error for HTTP and connection failures; and the client's own
 * codes for bad JSON, a wrong type or a refused login. The emulator is shared and reset before
 * each row. The last test calls a handler directly, without any network.
 */
#include "cloudtest.h"

#include "network/loginaccessmanager.h"

#include <QJsonArray>
#include <QNetworkReply>

using namespace mgrapi;

namespace {
const QString kPath = QStringLiteral("/reply");
// Added to a result sent by the cloud, which keeps it apart from Qt's small network error numbers:
// 3 is reported as 0x7f000003. It is 64 bits wide because the larger sums do not fit in an int.
constexpr qint64 kShift = 0x7f000000;
} // namespace

class TestReplies : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void dataReplies_data();
    void dataReplies();
    void loginReplies_data();
    void loginReplies();
    void oversizedBodiesAreRefused_data();
    void oversizedBodiesAreRefused();
    void anyTypeHandlerTakesLists();

private:
    QTemporaryDir tmp_;
    std::unique_ptr<CloudEmuHarness> cloud_;
};

void TestReplies::initTestCase()
{
    cloud_ = startCloud(tmp_);
    QVERIFY(cloud_->port() != 0);
}

void TestReplies::init()
{
    // Qt Test calls init for each table row, so answers a row scripted but did not use up cannot
    // reach the next one.
    QVERIFY(cloud_->reset());
}

// One table over scripted answers of a data request: either the data map or
// the error map's "result" (and description, when it is fixed).
void TestReplies::dataReplies_data()
{
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<QVariant>("data");          // expected data, invalid when an error is expected
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("description");    // empty: not checked
    QTest::addColumn<QVariantMap>("errorExtra"); // further keys of the error map

    const QJsonObject ok{{"a", 1}, {"list", QJsonArray{1, 2}}};
    // Converted from the same JSON object, so the numbers have the types that JSON conversion
    // gives and match what the reply delivers.
    const QVariant okData = ok.toVariantMap();
    auto json = [](const QJsonValue &value) { return QJsonObject{{"json", value}}; };
    QTest::newRow("good map") << json(ok) << okData << qint64(0) << QString() << QVariantMap();
    // The mere presence of the result key makes the answer an error. Even 0 is no success and is
    // reported as 0x7f000000.
    QTest::newRow("result 0") << json(QJsonObject{{"result", 0}}) << QVariant() << kShift << QString() << QVariantMap();
    // Keys other than the code and description are passed on in the error map.
    QTest::newRow("result 3 with extra key")
        << json(QJsonObject{{"result", 3}, {"resultDescription", "Bad pack"}, {"extra", "x"}}) << QVariant()
        << kShift + 3 << "Bad pack" << QVariantMap{{"extra", "x"}};
    // The largest result that is shifted: 0x5effffff + 0x7f000000 = 0xddffffff. The next row is
    // one higher and is reported as it came.
    QTest::newRow("result 0x5effffff") << json(QJsonObject{{"result", 0x5effffff}}) << QVariant()
                                       << qint64(0xddffffffLL) << QString() << QVariantMap();
    QTest::newRow("result 0x5f000000 kept") << json(QJsonObject{{"result", 0x5f000000}}) << QVariant()
                                            << qint64(0x5f000000) << QString() << QVariantMap();
    // Only values from 0 up to that limit are shifted, so -5 stays -5.
    QTest::newRow("negative result kept") << json(QJsonObject{{"result", -5}}) << QVariant() << qint64(-5)
                                          << QString() << QVariantMap();
    // Text is converted to a number before the shift, giving 0x7f00000c for 12.
    QTest::newRow("result as text") << json(QJsonObject{{"result", "12"}}) << QVariant() << kShift + 12
                                    << QString() << QVariantMap();
    // Text that is no number converts to 0, so the code is the same as for result 0.
    QTest::newRow("result text not a number") << json(QJsonObject{{"result", "abc"}}) << QVariant() << kShift
                                              << QString() << QVariantMap();
    QTest::newRow("HTTP 400") << QJsonObject{{"status", 400}} << QVariant()
                              << qint64(QNetworkReply::ProtocolInvalidOperationError) << QString() << QVariantMap();
    QTest::newRow("HTTP 401") << QJsonObject{{"status", 401}} << QVariant()
                              << qint64(QNetworkReply::AuthenticationRequiredError) << QString() << QVariantMap();
    // The body is a good map, yet the HTTP status decides and the map is not delivered as data.
    QTest::newRow("HTTP 404") << QJsonObject{{"status", 404}, {"json", ok}} << QVariant()
                              << qint64(QNetworkReply::ContentNotFoundError) << QString() << QVariantMap();
    QTest::newRow("HTTP 500") << QJsonObject{{"status", 500}} << QVariant()
                              << qint64(QNetworkReply::InternalServerError) << QString() << QVariantMap();
    QTest::newRow("HTTP 503") << QJsonObject{{"status", 503}} << QVariant()
                              << qint64(QNetworkReply::ServiceUnavailableError) << QString() << QVariantMap();
    QTest::newRow("invalid JSON") << QJsonObject{{"body", "{\"a\":"}} << QVariant() << qint64(JsonParseError)
                                  << QString() << QVariantMap();
    // The JSON is valid, but a data request expects a map, so a list at the top level is a type
    // error with code -1 and not a parse error.
    QTest::newRow("array") << json(QJsonArray{1, 2}) << QVariant() << qint64(-1)
                           << "Incorrect result type: QVariantList. QVariantMap expected" << QVariantMap();
    QTest::newRow("gzip") << QJsonObject{{"json", ok}, {"gzip", "gzip"}} << okData << qint64(0) << QString()
                          << QVariantMap();
    // The encoding name is compared with its case. The bytes stay compressed, go to the JSON
    // parser as they are and fail there.
    QTest::newRow("GZIP is not inflated") << QJsonObject{{"json", ok}, {"gzip", "GZIP"}} << QVariant()
                                          << qint64(JsonParseError) << QString() << QVariantMap();
    // A body that cannot be inflated ends with the same code as bad JSON, not with a code of its
    // own.
    QTest::newRow("corrupt gzip") << QJsonObject{{"json", ok}, {"gzip", "gzip"}, {"corruptGzip", true}} << QVariant()
                                  << qint64(JsonParseError) << QString() << QVariantMap();
    // The network layer tries a dropped request again: every try is dropped.
    QTest::newRow("dropped connection") << QJsonObject{{"action", "drop"}, {"count", 10}} << QVariant()
                                        << qint64(QNetworkReply::RemoteHostClosedError) << QString() << QVariantMap();
    QTest::newRow("slow answer") << QJsonObject{{"json", ok}, {"delay", 300}} << okData << qint64(0) << QString()
                                 << QVariantMap();
}

void TestReplies::dataReplies()
{
    QFETCH(QJsonObject, script);
    QFETCH(QVariant, data);
    QFETCH(qint64, code);
    QFETCH(QString, description);
    QFETCH(QVariantMap, errorExtra);

    // The rows leave the path out; without it the script would not apply to the request sent
    // below.
    script.insert("path", kPath);
    QVERIFY(cloud_->script(script));
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    const Outcome outcome = waitData(manager, manager.getData(kPath, QVariantMap()));
    QVERIFY(outcome.handlerGone);
    // An invalid variant in the data column marks a row that expects an error; the good rows
    // return here.
    if (data.isValid()) {
        QCOMPARE(outcome.errors, 0);
        QCOMPARE(outcome.data, 1);
        QCOMPARE(outcome.value, data);
        return;
    }
    QCOMPARE(outcome.data, 0);
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error.value("result").toLongLong(), code);
    // toLongLong() gives the same number for several stored types, so the type is checked
    // separately. Shifted codes must be stored unsigned, as those above 0x7fffffff do not fit in
    // an int. A kept value such as 0x5f000000 lies below the offset and is not checked.
    if (code >= kShift && code < 0xe0000000LL)
        QCOMPARE(outcome.error.value("result").userType(), int(QMetaType::UInt));
    if (!description.isEmpty())
        QCOMPARE(outcome.error.value("resultDescription").toString(), description);
    for (auto it = errorExtra.constBegin(); it != errorExtra.constEnd(); ++it)
        QCOMPARE(outcome.error.value(it.key()), it.value());
    // A failed exchange leaves the manager usable: the next request goes out.
    QVERIFY(cloud_->reset());
    // The reset before this matters for the dropped connection row: it scripts ten drops, and any
    // left over would hit this request.
    QVERIFY(cloud_->script({{"path", kPath}, {"json", QJsonObject{{"again", true}}}}));
    const Outcome next = waitData(manager, manager.getData(kPath, QVariantMap()));
    QCOMPARE(next.data, 1);
}

void TestReplies::loginReplies_data()
{
    // A QJsonValue and not an object, because one of the answers is an array.
    QTest::addColumn<QJsonValue>("answer");
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("description");
    QTest::newRow("no session id") << QJsonValue(QJsonObject{{"idDealer", 42}}) << qint64(UserNotAuthorized)
                                   << "User is not autorized";
    // The session id has to be text; a number is treated like a missing id.
    QTest::newRow("session id as number") << QJsonValue(QJsonObject{{"idSession", 5}}) << qint64(UserNotAuthorized)
                                          << "User is not autorized";
    // With an empty session id the block flags give the reason, and the dealer's is looked at
    // before the user's.
    QTest::newRow("dealer blocked first")
        << QJsonValue(QJsonObject{{"idSession", ""}, {"blockedDealer", true}, {"blockedUser", true}})
        << qint64(AgentBlocked) << "Agent is blocked";
    QTest::newRow("user blocked") << QJsonValue(QJsonObject{{"idSession", ""}, {"blockedUser", true}})
                                  << qint64(UserBlocked) << "User is blocked";
    // Only a real boolean counts as a block. With the text ignored, the empty session id has no
    // reason left, and the login ends with the general code.
    QTest::newRow("block as text is none") << QJsonValue(QJsonObject{{"idSession", ""}, {"blockedDealer", "true"}})
                                           << qint64(ServerUnaccessible) << "Server Is Unaccessable";
    QTest::newRow("array") << QJsonValue(QJsonArray{QJsonObject{{"idSession", "x"}}}) << qint64(-1)
                           << "Incorrect result type: QVariantList. QVariantMap expected";
    // The result key wins even when a session id is present, so the code is 0x7f000007 and no
    // login takes place.
    QTest::newRow("cloud error map") << QJsonValue(QJsonObject{{"result", 7}, {"idSession", "x"}}) << kShift + 7
                                     << QString();
}

void TestReplies::loginReplies()
{
    QFETCH(QJsonValue, answer);
    QFETCH(qint64, code);
    QFETCH(QString, description);
    QVERIFY(cloud_->script({{"path", LoginAccessManager::LOGIN_PATH}, {"json", answer}}));
    // Holds the credentials for login(), which takes no arguments, and is kept to compare with the
    // session after the refusal.
    AppSession before;
    before.setLogin("u");
    before.setPassword("p");
    AppSession::setCurrentSession(before);

    LoginAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    // The manager has its own success signal besides the handler's; a refused login must raise
    // neither.
    QSignalSpy success(&manager, &LoginAccessManager::loginSuccess);
    const Outcome outcome = waitOutcome(manager, manager.login(), &LoginHttpsHandler::loginSuccess);
    QVERIFY(outcome.handlerGone);
    QCOMPARE(outcome.data, 0);
    QCOMPARE(success.count(), 0);
    QCOMPARE(outcome.errors, 1);
    QCOMPARE(outcome.error.value("result").toLongLong(), code);
    if (!description.isEmpty())
        QCOMPARE(outcome.error.value("resultDescription").toString(), description);
    // A refused login leaves the current session as it was.
    QCOMPARE(AppSession::currentSession(), before);
}

void TestReplies::oversizedBodiesAreRefused_data()
{
    QTest::addColumn<QJsonObject>("script");
    // One byte past the limit, so the rows test right at its edge.
    const int over = int(kMaxReplyBodySize) + 1;
    QTest::newRow("raw body over the limit") << QJsonObject{{"bodySize", over}};
    // A compressed body can be small on the wire and large once inflated, so the limit has to hold
    // for the inflated size as well.
    QTest::newRow("inflated body over the limit") << QJsonObject{{"bodySize", over}, {"gzip", "gzip"}};
}

void TestReplies::oversizedBodiesAreRefused()
{
    QFETCH(QJsonObject, script);
    script.insert("path", kPath);
    QVERIFY(cloud_->script(script));
    HttpsAccessManager manager(nullptr);
    pointAt(manager, *cloud_);
    const Outcome outcome = waitData(manager, manager.getData(kPath, QVariantMap()));
    QCOMPARE(outcome.data, 0);
    QCOMPARE(outcome.errors, 1);
    // The code differs from JsonParseError, so an oversized body is not mistaken for one that
    // could not be parsed.
    QCOMPARE(outcome.error.value("result").toInt(), int(QNetworkReply::UnknownContentError));
}

void TestReplies::anyTypeHandlerTakesLists()
{
    // An invalid type means that no type is expected. The list that is an error for a data request
    // is delivered here, just like the map.
    HttpsReplyHandler handler(QVariant::Invalid, nullptr);
    QSignalSpy data(&handler, &HttpsReplyHandler::dataLoaded);
    QSignalSpy error(&handler, &HttpsReplyHandler::error);
    QVERIFY(handler.prepareReply(QVariantList{1, 2}, "u"));
    QVERIFY(handler.prepareReply(QVariantMap{{"a", 1}}, "u"));
    QCOMPARE(data.count(), 2);
    // A missing reply object is the unknown error.
    QVERIFY(!handler.prepareReply(static_cast<QNetworkReply *>(nullptr)));
    // The count of 1 also shows that the two good values above raised no error. The cast on the
    // null pointer picks the overload that takes a network reply.
    QCOMPARE(error.count(), 1);
    QCOMPARE(error.at(0).at(0).toMap().value("result").toInt(), int(UnknownError));
    QCOMPARE(error.at(0).at(0).toMap().value("resultDescription").toString(), QString("Unknown error"));
}

QTEST_GUILESS_MAIN(TestReplies)
#include "tst_replies.moc"
