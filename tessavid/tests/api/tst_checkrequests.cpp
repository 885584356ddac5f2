// Receipts and fiscalisation over a live HTTP worker: replays of the same
// bytes in JSON and XML, refusals of another request under a stored session,
// routing by the document's tags, a sale by taxpayer sent on from a register
// that refused it for its own state, the busy storage, and fiscalisation whose
// login checks come before the cache.

#include "../sqlite3cli.h"
#include "api/checkedtaskrun.h"
#include "apitestsupport.h"
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

const QByteArray Auth = "Authorization: " + basic("79001112233", "secret") + "\r\n";

QByteArray post(const QByteArray &target, const QByteArray &body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + Auth
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Every task answers with a fiscal sign of its own, but where a test says
// otherwise for a session on a register ("serial/sessionId").
std::atomic<int> signs{0};
QMutex scriptedMutex;
QHash<QString, Scripted> scripted;
Scripted answer(const FiscTask &task)
{
    {
        QMutexLocker lock(&scriptedMutex);
        const auto it = scripted.constFind(task.serial() + QLatin1Char('/') + task.sessionId());
        if (it != scripted.constEnd())
            return *it;
    }
    Scripted step;
    step.data = {{"fiscalSign", 3000000000u + uint(++signs)}, {"type", int(task.type())}, {"inn", task.inn()}};
    return step;
}

// A register's status as routing by taxpayer reads it: in its fiscal phase
// (`able`) or away, with its last document number.
void setStatus(const QString &key, bool able, uint lastDocument)
{
    pellan::FsStatus status;
    if (able)
        status.setMap({{"phase", 3}, {"oDoc", 0}, {"fsNum", "999907890000" + key.right(4)}, {"lDocNum", lastDocument}});
    pellan::FsStatusW::setStatus(key, status);
}

// The first "result" member of a JSON answer, at any depth (-1: none).
int resultOf(const QVariant &value)
{
    const QVariantMap map = value.toMap();
    if (map.contains("result"))
        return map.value("result").toInt();
    for (const QVariant &member : map) {
        const int found = resultOf(member);
        if (found >= 0)
            return found;
    }
    return -1;
}

} // namespace

class TestCheckRequests : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    ProfilesFixture profiles;
    ApiServer server;
    std::unique_ptr<RegisterStandIn> reg1;
    std::unique_ptr<RegisterStandIn> reg2;
    QString cacheFile;

    int taskCount() const { return reg1->tasks().size() + reg2->tasks().size(); }

private slots:
    void initTestCase()
    {
        QVERIFY(profiles.create(dir.path()));
        QVERIFY(server.start(dir.path()));
        QVERIFY(HttpCache::initializeDatabase());
        CheckedTaskRun::installResultSink();
        cacheFile = TessavidConfig().httpCacheFile();
        pellan::RegData reg;
        reg.setRegNumeber("0000000001000002");
        reg.setCashboxModel("5");
        reg.setCashBoxSerial("100002");
        reg.setUserInn("7701234567");
        ProcessingQueue().cacheRegData(reg);
        reg1 = std::make_unique<RegisterStandIn>("5##100001", answer);
        reg2 = std::make_unique<RegisterStandIn>("5##100002", answer, "0000000001000002");
    }

    void cleanupTestCase()
    {
        server.stop();
        reg1.reset();
        reg2.reset();
        ProcessingQueue::setResultSink(nullptr);
    }

    void replay_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("other");
        QTest::newRow("json") << QByteArray("/fiscalcheck.json?clientid=T1&frmodel=5&frserial=100001")
                              << QByteArray(R"({"document":{"sessionId":"j1","data":{"sum":100}}})")
                              << QByteArray(R"({"document":{"sessionId":"j1","data":{"sum":200}}})");
        QTest::newRow("xml") << QByteArray("/fiscalcheck.xml?clientid=T1&frmodel=5&frserial=100001")
                             << QByteArray("<document><sessionid>x1</sessionid><data><sum>100</sum></data></document>")
                             << QByteArray("<document><sessionid>x1</sessionid><data><sum>7</sum></data></document>");
    }

    // The same receipt again: the same bytes and no second task; another
    // receipt under its session: 409 and nothing posted.
    void replay()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, other);
        const int before = taskCount();
        const Answer first(server.exchange(post(target, body)));
        QCOMPARE(first.code, 200);
        QVERIFY2(first.body.contains("3000000"), first.body.constData());
        QTRY_COMPARE(sqlite3(cacheFile, "select count(*) from checksCache where outgoing is null"), QString("0"));
        const Answer again(server.exchange(post(target, body)));
        QCOMPARE(again.code, 200);
        QCOMPARE(again.body, first.body);
        const Answer conflict(server.exchange(post(target, other)));
        QCOMPARE(conflict.code, 409);
        QCOMPARE(conflict.reason, QByteArray("Conflict"));
        QCOMPARE(taskCount(), before + 1);

        if (target.contains(".xml")) {
            const QString xmllint = QStandardPaths::findExecutable("xmllint");
            if (xmllint.isEmpty())
                QSKIP("xmllint is not installed");
            QProcess lint;
            lint.start(xmllint, {"--noout", "-"});
            lint.write(again.body);
            lint.closeWriteChannel();
            QVERIFY(lint.waitForFinished(30000));
            QCOMPARE(lint.exitCode(), 0);
        }
    }

    // A receipt naming no register finds it by tag 1037 and its taxpayer by
    // tag 1018.
    void routedByTags()
    {
        const QByteArray body = R"({"document":{"sessionId":"t1","data":{"fiscprops":[)"
                                R"({"tag":1018,"value":" 7701234567 "},{"tag":1037,"value":"0000000001000002"},)"
                                R"({"tag":1037,"value":"other"}]}}})";
        const int before = reg2->tasks().size();
        const Answer got(server.exchange(post("/fiscalcheck.json?clientid=T1", body)));
        QCOMPARE(got.code, 200);
        QCOMPARE(reg2->tasks().size(), before + 1);
        const FiscTask task = reg2->tasks().last();
        QCOMPARE(task.regNumber(), QString("0000000001000002"));
        QCOMPARE(task.inn(), QString("7701234567"));
        QCOMPARE(task.sessionId(), QString("t1"));
        QCOMPARE(task.cabinetId(), QString("7"));
    }

    // A storage busy sending documents: the Russian refusal as raw bytes of
    // the status line, nothing posted, nothing stored.
    void busyStorage()
    {
        ProcessingQueue().setFrFlags(ProcessingQueue::FR_FLAG_BUSY, "5##100001");
        const int before = taskCount();
        const Answer got(server.exchange(
            post("/fiscalcheck.json?clientid=T1&frmodel=5&frserial=100001", R"({"document":{"sessionId":"b1"}})")));
        ProcessingQueue().clearFrFlags(ProcessingQueue::FR_FLAG_BUSY, "5##100001");
        QCOMPARE(got.code, 500);
        QCOMPARE(got.reason, QStringLiteral("ФН занят. Идет отправка документов в ОФД").toUtf8());
        QCOMPARE(taskCount(), before);
        QCOMPARE(sqlite3(cacheFile, "select count(*) from checksCache where sessionId = 'b1'"), QString("0"));
    }

    // A sale by taxpayer that the register routing prefers refuses for its
    // own state, nothing made or kept there, goes on to the other register
    // within the same request: one answer, one document, on the other
    // register, its retries answered from there. Any other refusal, or one
    // from a register the request named, is the answer.
    void reroutedByTaxpayer_data()
    {
        QTest::addColumn<QVariantMap>("refusal"); // register 100001's answer
        QTest::addColumn<bool>("named");          // the request names 100001
        QTest::addColumn<bool>("otherAble");      // routing judges 100002 able
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("result");          // -1: a document made (result 0 on 100002)

        const QVariantMap ended{{"code", 215}};
        QTest::newRow("215 module ended") << ended << false << true << 200 << -1;
        QTest::newRow("233 board away") << QVariantMap{{"code", 233}} << false << true << 200 << -1;
        QTest::newRow("168 not registered") << QVariantMap{{"code", 168}} << false << true << 200 << -1;
        QTest::newRow("212 module closed") << QVariantMap{{"code", 212}} << false << true << 200 << -1;
        QTest::newRow("named register: its refusal") << ended << true << true << 200 << 215;
        QTest::newRow("the other away: the refusal") << ended << false << false << 200 << 215;
        QTest::newRow("shift over 24 h: not the state routing reads") << QVariantMap{{"code", 136}} << false << true
                                                                      << 200 << 136;
        QTest::newRow("caused by the request: kept")
            << QVariantMap{{"code", 215}, {"causedByRequest", true}} << false << true << 200 << 215;
        QTest::newRow("outcome unknown: never sent on")
            << QVariantMap{{"code", 233}, {"outcomeUnknown", "check document 9 of register 5##100001"}} << false
            << true << 500 << -1;
    }

    void reroutedByTaxpayer()
    {
        QFETCH(QVariantMap, refusal);
        QFETCH(bool, named);
        QFETCH(bool, otherAble);
        QFETCH(int, status);
        QFETCH(int, result);
        const QString session = QStringLiteral("rr%1").arg(QTest::currentDataTag()).remove(QLatin1Char(' '));
        Scripted refused;
        refused.code = quint16(refusal.take("code").toUInt());
        refused.data = refusal;
        {
            QMutexLocker lock(&scriptedMutex);
            scripted.insert("100001/" + session, refused);
        }
        // 100001 preferred: both idle, its last document the lower.
        setStatus(reg1->key, true, 5);
        setStatus(reg2->key, otherAble, 9);
        const auto tasksOf = [&session](const RegisterStandIn &reg) {
            int n = 0;
            for (const FiscTask &task : reg.tasks())
                n += task.sessionId() == session;
            return n;
        };
        const auto rows = [&](const char *where) {
            return sqlite3(cacheFile, QStringLiteral("select count(*) from checksCache where sessionId = '%1' %2")
                                              .arg(session, QLatin1String(where)));
        };
        const QByteArray body = "{\"document\":{\"sessionId\":\"" + session.toUtf8() + "\",\"data\":{\"sum\":100}}}";
        const QByteArray byInn = "/fiscalcheck.json?clientid=T1&inn=7701234567";
        const QByteArray target = named ? QByteArray("/fiscalcheck.json?clientid=T1&frmodel=5&frserial=100001") : byInn;
        const Answer got(server.exchange(post(target, body)));
        setStatus(reg1->key, false, 0);
        setStatus(reg2->key, false, 0);
        QCOMPARE(got.code, status);
        QCOMPARE(tasksOf(*reg1), 1);
        if (result >= 0 || status != 200) {
            // The first register's answer; the other register never asked.
            if (status == 200)
                QCOMPARE(resultOf(QJsonDocument::fromJson(got.body).toVariant()), result);
            QCOMPARE(tasksOf(*reg2), 0);
            const bool kept = refusal.value("causedByRequest").toBool() || status != 200;
            QCOMPARE(rows(""), QString(kept ? "1" : "0"));
            return;
        }
        // Made once, on the other register, and kept as its answer.
        QVERIFY2(got.body.contains("3000000"), got.body.constData());
        QCOMPARE(resultOf(QJsonDocument::fromJson(got.body).toVariant()), 0);
        QCOMPARE(tasksOf(*reg2), 1);
        QCOMPARE(rows("and outgoing is not null"), QString("1"));
        // Its retries: the same bytes by taxpayer and named to the register
        // that made it; another register named under the same ids: 409.
        QCOMPARE(Answer(server.exchange(post(byInn, body))).body, got.body);
        QCOMPARE(Answer(server.exchange(post("/fiscalcheck.json?clientid=T1&frmodel=5&frserial=100002", body))).body,
                 got.body);
        QCOMPARE(Answer(server.exchange(post("/fiscalcheck.json?clientid=T1&frmodel=5&frserial=100001", body))).code,
                 409);
        QCOMPARE(tasksOf(*reg1) + tasksOf(*reg2), 2);
    }

    // Fiscalisation of a register named by INN is served; its answer is
    // replayed, but only to a request that passes the login checks.
    void fiscalisation()
    {
        const QByteArray body = R"({"document":{"sessionId":"f1","data":{"fiscprops":[{"tag":1018,"value":"7701234567"}]}}})";
        const int before = taskCount();
        const Answer first(server.exchange(post("/fiscalize.json?clientid=T1&inn=7701234567", body)));
        QCOMPARE(first.code, 200);
        QCOMPARE(taskCount(), before + 1);
        const FiscTask task = reg1->tasks().size() > 0 && reg1->tasks().last().sessionId() == "f1"
                                  ? reg1->tasks().last()
                                  : reg2->tasks().last();
        QCOMPARE(int(task.type()), 1);
        QCOMPARE(task.inn(), QString("7701234567"));
        QCOMPARE(task.data(), QVariantMap({{"fiscprops", QVariantList{QVariantMap{{"tag", 1018}, {"value", "7701234567"}}}}}));
        QTRY_COMPARE(sqlite3(cacheFile, "select count(*) from checksCache where sessionId = 'f1' "
                                        "and outgoing is not null"),
                     QString("1"));

        const Answer again(server.exchange(post("/activate.json?clientid=T1&inn=7701234567", body)));
        QCOMPARE(again.code, 200);
        QCOMPARE(again.body, first.body);
        // The same session for a taxpayer without a connected register.
        const Answer refused(server.exchange(post("/fiscalize.json?clientid=T1&inn=500100732259", body)));
        QCOMPARE(refused.code, 451);
        QCOMPARE(refused.reason, QByteArray("Cashbox not found for 500100732259"));
        QCOMPARE(taskCount(), before + 1);
    }
};

QTEST_GUILESS_MAIN(TestCheckRequests)
#include "tst_checkrequests.moc"
