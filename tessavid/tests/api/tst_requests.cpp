// The work operations of the status and report requests: login data against
// the profiles (register by registration number, by model and serial, or by
// INN with the least load), the posting of tasks and the waits.

#include "api/jsonrequestprocessor.h"
#include "apitestsupport.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QThreadPool>
#include <QtConcurrent>
#include <QtTest>

namespace {

// The fixed identity behind the login data. Cabinet 7 is what the "own cabinet" row asks for and
// what a posted task must carry, and loginData() compares the name in the posted task, so changing
// either value breaks those checks.
CashierData cashier(qint64 id = 1)
{
    CashierData data;
    data.setId(id);
    data.setIdCabinet(7);
    data.setName(QStringLiteral("Ivanova"));
    return data;
}

// Builds request login data from the fields a row cares about. A missing key becomes an empty
// string, except the client id, which becomes T1. The default applies only to an absent key: an
// explicit empty "clientid" stays empty, and the "no client id" row depends on that.
LoginData login(const QVariantMap &fields)
{
    LoginData data;
    data.setCashierData(cashier());
    data.setClientId(fields.value("clientid", "T1").toString());
    data.setModel(fields.value("frmodel").toString());
    data.setSerial(fields.value("frserial").toString());
    data.setRegNumber(fields.value("frregnum").toString());
    data.setInn(fields.value("inn").toString());
    data.setCabinetId(fields.value("cabinetid").toString());
    return data;
}

// The register names of a request, as the processors compare them.
struct RegisterNames : JsonRequestProcessor
{
    using BaseRequestProcessor::registerDisagreement;
};

// Sets the two figures the choice by INN compares: the last document number and the count of
// unsent documents. The status is kept under the register's key outside this function, so a test
// that sets it has to put it back to zero for the tests after it.
void setStatus(const QString &key, int unsent, uint lastDocument)
{
    pellan::FsStatus status;
    status.setMap({{"lDocNum", lastDocument}, {"transport", QVariantMap{{"offlineDocs", unsent}}}});
    pellan::FsStatusW::setStatus(key, status);
}

} // namespace

class TestRequests : public QObject
{
    Q_OBJECT

private:
    // Declared before the profiles, so it is destroyed after them and the directory outlives the
    // fixture that was created in it.
    QTemporaryDir dir;
    ProfilesFixture profiles;

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, since none of them can check a
        // login without the profiles.
        QVERIFY(profiles.create(dir.path()));
        // Caps the waits at 3 s so that the tests of silent registers end soon. The cap is static
        // and holds for processors created later; a test that changes it puts 3000 back.
        BaseRequestProcessor::setWaitLimitCap(3000);
        // Ties the registration number to model 5, serial 100001 and the INN, the same register
        // that the rows giving only "frregnum" expect to be chosen.
        pellan::RegData reg;
        reg.setRegNumeber("0000000001000001");
        reg.setCashboxModel("5");
        reg.setCashBoxSerial("100001");
        reg.setUserInn("7701234567");
        ProcessingQueue().cacheRegData(reg);
    }

    void cleanupTestCase()
    {
        BaseRequestProcessor::setWaitLimitCap(0);
        // Join the pool threads now: their per-thread profiles connections
        // must close while the SQL driver registry still exists, not during
        // the process's static destruction.
        QThreadPool::globalInstance()->waitForDone();
    }

    // Each row gives the request fields, the expected code and status text, and the key of the
    // register that must receive the task. An empty key means the request is refused and neither
    // register may receive one.
    void loginData_data()
    {
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("statusText");
        QTest::addColumn<QString>("key"); // the register that got the task

        // The status text is wrapped in QByteArray because Qt Test stores a bare literal as a
        // QString, which would not match the column's type. The key column is a QString, so its
        // literals can stay bare.
        QTest::newRow("model and serial") << QVariantMap{{"frmodel", "5"}, {"frserial", "100001"}} << 200
                                          << QByteArray("OK") << "5##100001";
        QTest::newRow("blanks trimmed") << QVariantMap{{"frmodel", " 5 "}, {"frserial", "100002 "}} << 200
                                        << QByteArray("OK") << "5##100002";
        QTest::newRow("registration number only") << QVariantMap{{"frregnum", "0000000001000001"}} << 200
                                                  << QByteArray("OK") << "5##100001";
        // Both registers of loginData() belong to this INN and neither is ahead by load, so the
        // first one is expected.
        QTest::newRow("INN only picks the first on a tie") << QVariantMap{{"inn", "7701234567"}} << 200
                                                          << QByteArray("OK") << "5##100001";
        QTest::newRow("matching INN") << QVariantMap{{"frmodel", "5"}, {"frserial", "100001"}, {"inn", " 7701234567"}}
                                      << 200 << QByteArray("OK") << "5##100001";
        QTest::newRow("own cabinet") << QVariantMap{{"frmodel", "5"}, {"frserial", "100001"}, {"cabinetid", "7"}}
                                     << 200 << QByteArray("OK") << "5##100001";
        QTest::newRow("no client id") << QVariantMap{{"clientid", ""}, {"frmodel", "5"}, {"frserial", "100001"}}
                                      << 451 << QByteArray("Unsupported client id") << QString();
        QTest::newRow("terminal without record")
            << QVariantMap{{"clientid", "T9"}, {"frmodel", "5"}, {"frserial", "100001"}} << 451
            << QByteArray("Unsupported cashbox 5: 100001") << QString();
        QTest::newRow("INN of another taxpayer")
            << QVariantMap{{"frmodel", "5"}, {"frserial", "100001"}, {"inn", "500100732259"}} << 451
            << QByteArray("Unsupported juristic 500100732259") << QString();
        // The INN is checked even when the registration number alone already identifies the
        // register.
        QTest::newRow("registration number with another INN")
            << QVariantMap{{"frregnum", "0000000001000001"}, {"inn", "500100732259"}} << 451
            << QByteArray("Unsupported juristic 500100732259") << QString();
        QTest::newRow("foreign cabinet") << QVariantMap{{"frmodel", "5"}, {"frserial", "100001"}, {"cabinetid", "8"}}
                                         << 451 << QByteArray("Unsupported cabinet 8") << QString();
        QTest::newRow("unknown register") << QVariantMap{{"frmodel", "5"}, {"frserial", "999"}} << 451
                                          << QByteArray("Unsupported cashbox 5: 999") << QString();
        // The profiles know this register, so the answer is not the 451 of an unknown one; 404
        // says that no register with this key is connected.
        QTest::newRow("register not connected") << QVariantMap{{"frmodel", "5"}, {"frserial", "200001"}} << 404
                                                << QByteArray("The 5##200001 processor not found") << QString();
        // This INN is known but none of its registers is connected, which gives another text than
        // the unknown INN in the next row.
        QTest::newRow("no connected register of the INN") << QVariantMap{{"inn", "500100732259"}} << 451
                                                          << QByteArray("Cashbox not found for 500100732259")
                                                          << QString();
        QTest::newRow("unknown INN") << QVariantMap{{"inn", "123"}} << 451 << QByteArray("Unsupported juristic 123")
                                     << QString();
        // With no register named the request falls through to the search by INN, here an empty
        // one, hence the trailing blank in the expected text.
        QTest::newRow("nothing named") << QVariantMap() << 451 << QByteArray("Unsupported juristic ") << QString();
        // Half a register's name is refused naming the missing half, never
        // taken as no name (the register then chosen by INN).
        QTest::newRow("model without serial") << QVariantMap{{"frmodel", "5"}, {"inn", "7701234567"}} << 451
                                              << QByteArray("Unsupported cashbox 5: frserial missing") << QString();
        QTest::newRow("serial without model") << QVariantMap{{"frserial", "100001"}} << 451
                                              << QByteArray("Unsupported cashbox frmodel missing: 100001") << QString();
    }

    // Runs one storage status request per row with two registers connected, then checks the
    // answer, which register got the task, and what the task carries.
    void loginData()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(int, code);
        QFETCH(QByteArray, statusText);
        QFETCH(QString, key);
        RegisterStandIn one("5##100001", nullptr, "0000000001000001");
        RegisterStandIn two("5##100002", nullptr);
        JsonRequestProcessor processor(login(fields));
        QByteArray body;
        QByteArray text;
        QCOMPARE(processor.getFsStatus(body, text), code);
        QCOMPARE(text, statusText);
        // The body is filled exactly when the code is 200; a refusal is told by the code and
        // status text alone.
        QCOMPARE(body.isEmpty(), code != 200);
        const QList<FiscTask> got = key == one.key ? one.tasks() : two.tasks();
        // The sum catches a task posted in spite of a refusal, or posted to both registers. A
        // single task sent to the wrong register passes here and is caught by the size check on
        // the expected one below.
        QCOMPARE(one.tasks().size() + two.tasks().size(), key.isEmpty() ? 0 : 1);
        if (key.isEmpty())
            return;
        QCOMPARE(got.size(), 1);
        const FiscTask task = got.first();
        // Compared with the bare number, so renumbering the task types would fail here.
        QCOMPARE(int(task.type()), 8);
        QCOMPARE(task.cabinetId(), QString("7"));
        QCOMPARE(task.clientId(), QString("T1"));
        // Most accepted rows send no INN, yet the task must have it: it is filled in from the
        // register that was found, not copied from the request.
        QCOMPARE(task.inn(), QString("7701234567"));
        QCOMPARE(task.cashier().name(), QString("Ivanova"));
        // fromString() gives a null id for malformed text, so an empty or garbled session id
        // fails.
        QVERIFY(!QUuid::fromString(task.sessionId()).isNull());
    }

    // The load of a register is its queued tasks plus its unsent documents, and the lower load
    // wins. On equal loads the lower last document number wins, and if that is equal too, the
    // first register.
    void leastLoad_data()
    {
        QTest::addColumn<int>("queued1");
        QTest::addColumn<int>("unsent1");
        QTest::addColumn<uint>("last1");
        QTest::addColumn<int>("queued2");
        QTest::addColumn<int>("unsent2");
        QTest::addColumn<uint>("last2");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("fewer queued tasks") << 2 << 0 << 1u << 1 << 0 << 9u << "5##100002";
        // Loads 0 + 5 = 5 against 2 + 0 = 2: the second register wins although its queue is
        // longer.
        QTest::newRow("unsent documents count") << 0 << 5 << 1u << 2 << 0 << 9u << "5##100002";
        // Loads 1 + 1 and 0 + 2 are both 2, so the last documents decide: 3 is below 9.
        QTest::newRow("tie: lower last document") << 1 << 1 << 9u << 0 << 2 << 3u << "5##100002";
        // Read as a signed 32-bit number, 4000000000 would be -294967296, below 5, and the first
        // register would win wrongly.
        QTest::newRow("tie: compared unsigned") << 0 << 0 << 4000000000u << 0 << 0 << 5u << "5##100002";
        QTest::newRow("full tie: the first") << 0 << 0 << 5u << 0 << 0 << 5u << "5##100001";
        // Loads 0 against 1 settle it, so the second register's lower document number is not
        // considered.
        QTest::newRow("lower load wins over document") << 0 << 0 << 9u << 1 << 0 << 1u << "5##100001";
    }

    // Sets up the loads of both registers, posts a report that names only the INN, and finds the
    // chosen register by looking for the report in its queue.
    void leastLoad()
    {
        QFETCH(int, queued1);
        QFETCH(int, unsent1);
        QFETCH(uint, last1);
        QFETCH(int, queued2);
        QFETCH(int, unsent2);
        QFETCH(uint, last2);
        QFETCH(QString, chosen);
        // Registers whose threads take nothing, so that queued tasks stay.
        ProcessingQueue queue;
        // The processor is never handed this queue object, yet it finds these keys: registrations
        // are shared between ProcessingQueue instances. That is why the keys are removed by hand
        // at the end.
        queue.registerKey("5##100001");
        queue.registerKey("5##100002");
        setStatus("5##100001", unsent1, last1);
        setStatus("5##100002", unsent2, last2);
        FiscTask filler;
        for (int i = 0; i < queued1; ++i) {
            filler.setFrKey("5##100001");
            queue.enqueue(filler);
        }
        for (int i = 0; i < queued2; ++i) {
            filler.setFrKey("5##100002");
            queue.enqueue(filler);
        }
        // Nobody will answer, so a wait of 10 ms is enough to reach the timeout.
        BaseRequestProcessor::setWaitLimitCap(10);
        JsonRequestProcessor processor(login({{"inn", "7701234567"}}));
        QByteArray body;
        QByteArray text;
        // A report's task stays queued after its request gave up (a status
        // read's leaves the queue).
        QCOMPARE(processor.getXReport(body, text), 408);
        BaseRequestProcessor::setWaitLimitCap(3000);
        FiscTask last;
        FiscTask task;
        // The report was queued behind the fillers, so the last task taken from the expected
        // register must be the report. Had the other register been chosen, only fillers, or
        // nothing, would come out here.
        while (queue.dequeue(chosen, task))
            last = task;
        QCOMPARE(int(last.type()), int(XReport));
        queue.removeKey("5##100001");
        queue.removeKey("5##100002");
        setStatus("5##100001", 0, 0);
        setStatus("5##100002", 0, 0);
    }

    // A register named in the query, the document and its data must be one
    // register; a name left out agrees with any.
    void registerNamedTwice_data()
    {
        // The query always names model 5, serial 100001. The columns are the document of the body,
        // whether its "data" part is compared too, and a piece of the expected message; an empty
        // piece means the names agree.
        QTest::addColumn<QVariantMap>("document");
        QTest::addColumn<bool>("withData");
        QTest::addColumn<QString>("named");

        const QVariantMap same{{"frmodel", "5"}, {"frserial", "100001"}};
        const QVariantMap other{{"frmodel", "5"}, {"frserial", "100002"}};
        // Puts the data under the document's "data" key, as in a request body, without changing
        // the document passed in.
        const auto in = [](const QVariantMap &document, const QVariantMap &data) {
            QVariantMap whole = document;
            whole.insert("data", data);
            return whole;
        };
        QTest::newRow("nothing in the body") << QVariantMap() << true << QString();
        QTest::newRow("the same in both") << in(same, same) << true << QString();
        QTest::newRow("model as a number, blanks around") << in({{"frmodel", 5}}, {{"frserial", " 100001 "}}) << true
                                                         << QString();
        // Models are compared by value, so "05" is 5. Serials are not: the row with "0100001"
        // below must be told apart from "100001".
        QTest::newRow("model with a leading zero") << QVariantMap{{"frmodel", "05"}} << true << QString();
        QTest::newRow("serial only, the same") << in({}, {{"frserial", "100001"}}) << true << QString();
        QTest::newRow("document names another") << other << true << "document (frmodel 5, frserial 100002)";
        QTest::newRow("data names another") << in({}, other) << true << "document.data (frmodel 5, frserial 100002)";
        // The same disagreement as in the row above goes unreported, because withData is false.
        QTest::newRow("data names another, unread") << in({}, other) << false << QString();
        // The document agrees, so the message blames the data alone. A name left out is shown as a
        // dash.
        QTest::newRow("data names no register there is") << in(same, {{"frserial", "999999"}}) << true
                                                         << "document.data (frmodel -, frserial 999999)";
        QTest::newRow("another model") << in({}, {{"frmodel", "6"}}) << true << "document.data (frmodel 6, frserial -)";
        QTest::newRow("a serial of leading zeros is another") << QVariantMap{{"frserial", "0100001"}} << true
                                                              << "document (frmodel -, frserial 0100001)";
        // A value that cannot be a name at all is refused with its own text, which gives the path
        // of the field instead of a model and serial.
        QTest::newRow("a structure for a serial") << in({}, {{"frserial", QVariantMap{{"x", 1}}}}) << true
                                                  << "document.data.frserial names no register";
        QTest::newRow("a flag for a model") << QVariantMap{{"frmodel", true}} << true << "document.frmodel names no register";
    }

    void registerNamedTwice()
    {
        QFETCH(QVariantMap, document);
        QFETCH(bool, withData);
        QFETCH(QString, named);
        const QString text =
                RegisterNames::registerDisagreement("the query", "5", "100001", document, withData);
        if (named.isEmpty()) {
            QVERIFY2(text.isEmpty(), qPrintable(text));
            return;
        }
        QVERIFY2(text.contains(named), qPrintable(text));
        // A message about two differing registers must show both sides. One about an unusable
        // value has nothing to compare, so the query's side is not expected in it.
        if (!named.contains("names no register"))
            QVERIFY2(text.contains("the query (frmodel 5, frserial 100001)"), qPrintable(text));
    }

    void storageStatusTimesOutAfterTwoSeconds()
    {
        RegisterStandIn silent("5##100001", [](const FiscTask &) { return Scripted{-1, 0, {}}; });
        JsonRequestProcessor processor(login({{"frmodel", "5"}, {"frserial", "100001"}}));
        QByteArray body;
        QByteArray text;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(processor.getFsStatus(body, text), 408);
        // The lower bound leaves 50 ms for timer tolerance. The upper one stays well below the 3 s
        // cap, which proves that the storage status limit of 2 s ended the wait and not the cap.
        QVERIFY2(timer.elapsed() >= 1950 && timer.elapsed() < 2600, QByteArray::number(timer.elapsed()));
        QCOMPARE(text, QByteArray("Request Timeout"));
        QVERIFY(body.isEmpty());
    }

    // A status request that gave up takes its task out of the register's
    // queue while no register has taken it: a receipt queued behind it does
    // not wait for an answer nobody reads. Any other request's task stays
    // and runs as asked.
    void givenUpStatusLeavesTheQueue_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("stays");
        QTest::newRow("storage status") << int(FsStatusQuery) << false;
        QTest::newRow("register status") << int(CashboxStatusQuery) << false;
        QTest::newRow("shift closing") << int(CycleClose) << true;
        QTest::newRow("document from the archive") << int(FiscalDoc) << true;
    }

    void givenUpStatusLeavesTheQueue()
    {
        QFETCH(int, type);
        QFETCH(bool, stays);
        // A register whose thread takes nothing.
        ProcessingQueue queue;
        queue.registerKey("5##100001");
        JsonRequestProcessor processor(login({{"frmodel", "5"}, {"frserial", "100001"}}));
        QByteArray body;
        QByteArray text;
        BaseRequestProcessor::setWaitLimitCap(10);
        // The last branch takes any type not listed before it, so a new row with another type
        // needs its own branch here, or it would run getFiscalDoc().
        const int code = type == FsStatusQuery        ? processor.getFsStatus(body, text)
                         : type == CashboxStatusQuery ? processor.getCashboxStatus(body, text)
                         : type == CycleClose         ? processor.getCycleClose(body, text)
                                                      : processor.getFiscalDoc(1, false, body, text);
        // Restored before the first check, because a failing QCOMPARE returns at once and would
        // leave the 10 ms cap to the tests that follow.
        BaseRequestProcessor::setWaitLimitCap(3000);
        QCOMPARE(code, 408);
        FiscTask left;
        // dequeue() tells whether a task was still there, which is the question of this test.
        QCOMPARE(queue.dequeue("5##100001", left), stays);
        if (stays)
            QCOMPARE(int(left.type()), type);
        queue.removeKey("5##100001");
    }

    void longWaitsAreCut()
    {
        // The 40 s and 60 s limits, cut to 3 s by the test hook.
        RegisterStandIn silent("5##100001", [](const FiscTask &) { return Scripted{-1, 0, {}}; });
        JsonRequestProcessor processor(login({{"frmodel", "5"}, {"frserial", "100001"}}));
        QByteArray body;
        QByteArray text;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(processor.getCycleClose(body, text), 408);
        QVERIFY(timer.elapsed() >= 2950);
        // The cap only shortens: the storage limit of 2000 ms is already under 3000 and stays as
        // it is.
        QCOMPARE(BaseRequestProcessor::effectiveWaitLimit(BaseRequestProcessor::FsStatusWaitMs), 2000);
    }

    void taskFailureIsAnAnswer()
    {
        RegisterStandIn failing("5##100001", [](const FiscTask &) { return Scripted{50, 186, {{"sessionId", "x"}}}; });
        JsonRequestProcessor processor(login({{"frmodel", "5"}, {"frserial", "100001"}}));
        QByteArray body;
        QByteArray text;
        QCOMPARE(processor.getCycleOpen(body, text), 200);
        const QVariantMap document = QJsonDocument::fromJson(body).toVariant().toMap().value("document").toMap();
        QCOMPARE(document.value("result").toInt(), 186);
        QVERIFY(!document.value("message").toMap().value("resultDescription").toString().isEmpty());
    }

    void lateResultNeverAnswersTheNextRequest()
    {
        // The first answer comes after the first request gave up; the second
        // request, the same in every field, must get its own answer.
        std::atomic<int> count{0};
        RegisterStandIn slow("5##100001", [&count](const FiscTask &) {
            const int n = ++count;
            return Scripted{n == 1 ? 2500 : 100, 0, {{"answer", n}}};
        });
        const LoginData same = login({{"frmodel", "5"}, {"frserial", "100001"}});
        QByteArray body;
        QByteArray text;
        QCOMPARE(JsonRequestProcessor(same).getFsStatus(body, text), 408);
        // The first request gives up at about 2000 ms and its answer comes at 2500. Waiting until
        // about 2600 makes sure the stale answer has arrived before the second request is posted.
        QTest::qWait(600);
        QCOMPARE(JsonRequestProcessor(same).getFsStatus(body, text), 200);
        QCOMPARE(QJsonDocument::fromJson(body).toVariant().toMap().value("fsStatus").toMap().value("answer").toInt(),
                 2);
    }

    void concurrentDocumentsNeverSwap()
    {
        // Echoes the document number after 0, 20 or 40 ms: 3 at once, 1 after 20 ms, 2 after 40.
        // The uneven delays keep the requests' waits overlapping in different ways.
        RegisterStandIn reg("5##100001", [](const FiscTask &task) {
            const int number = task.params().value("number").toInt();
            return Scripted{(number % 3) * 20, 0, {{"docNumber", number}}};
        });
        const LoginData data = login({{"frmodel", "5"}, {"frserial", "100001"}});
        QList<int> numbers;
        for (int i = 1; i <= 24; ++i)
            numbers << i;
        // Runs on pool threads, so each call has its own processor and buffers. A failed request
        // gives -1, which is no document number and so shows up in the comparison.
        const std::function<int(const int &)> fetch = [data](const int &number) {
            JsonRequestProcessor processor(data);
            QByteArray body;
            QByteArray text;
            if (processor.getFiscalDoc(number, false, body, text) != 200)
                return -1;
            return QJsonDocument::fromJson(body).toVariant().toMap().value("document").toMap().value("docNumber").toInt();
        };
        // blockingMapped() keeps the order of its input whatever order the calls finish in, so the
        // lists are equal only if each request got the answer to its own number.
        const QList<int> answered = QtConcurrent::blockingMapped<QList<int>>(numbers, fetch);
        QCOMPARE(answered, numbers);
    }

    void waitEndsWhenTheThreadIsAskedToStop()
    {
        RegisterStandIn silent("5##100001", [](const FiscTask &) { return Scripted{-1, 0, {}}; });
        BaseRequestProcessor::setWaitLimitCap(0);
        std::atomic<int> code{0};
        // A QThread of its own, since requestInterruption() needs the thread object, which a pool
        // task does not offer.
        QThread *thread = QThread::create([&code] {
            JsonRequestProcessor processor(login({{"frmodel", "5"}, {"frserial", "100001"}}));
            QByteArray body;
            QByteArray text;
            code = processor.getCashboxStatus(body, text);
        });
        QElapsedTimer timer;
        timer.start();
        thread->start();
        // Gives the thread time to post its task and enter the wait, so that the interruption
        // arrives in the middle of it.
        QTest::qWait(300);
        thread->requestInterruption();
        // The thread must have finished before it is deleted, because destroying a running QThread
        // aborts the program. It also makes the code below final.
        QVERIFY(thread->wait(5000));
        delete thread;
        BaseRequestProcessor::setWaitLimitCap(3000);
        // An interrupted wait reports the same 408 as one that ran out; the elapsed time checked
        // next is what tells them apart.
        QCOMPARE(int(code), 408);
        QVERIFY(timer.elapsed() < 2000);
    }
};

// Needs no GUI: the macro creates a QCoreApplication, which is enough for the event loop behind
// qWait(). The moc output is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestRequests)
#include "tst_requests.moc"
