// Receipts and fiscalisation over a live HTTP worker: replays of the same
// bytes in JSON and XML, refusals of another request under a stored session,
// routing by the document's tags, the busy storage, and fiscalisation whose
// login checks come before the cache.

#include "../sqlite3cli.h"
#include "api/checkedtaskrun.h"
#include "apitestsupport.h"
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "regdata.h"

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

// Every task answers with a fiscal sign of its own.
std::atomic<int> signs{0};
Scripted answer(const FiscTask &task)
{
    Scripted step;
    step.data = {{"fiscalSign", 3000000000u + uint(++signs)}, {"type", int(task.type())}, {"inn", task.inn()}};
    return step;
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
