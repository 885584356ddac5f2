// The processing queue: routing by key and alias, results with expiry and
// blocking waits, busy flags, the registration and operator caches.

#include "processing/processingqueue.h"

#include "fsstatus.h"
#include "regdata.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {
// The type is fixed, so a test that needs another one sets it on a copy, as withdraw() does. An
// empty model and serial leave only the registration number to route by. The session string is the
// tag by which the tests recognise a task after it has passed through a list.
FiscTask taskFor(const QString& model, const QString& serial, const QString& regNumber, const QString& session)
{
    FiscTask t;
    t.setType(FsStatusQuery);
    t.setModel(model);
    t.setSerial(serial);
    t.setRegNumber(regNumber);
    t.setSessionId(session);
    return t;
}

// The whole task goes into the result, because the tests look results up by the id of that task.
FiscTaskResult resultOf(const FiscTask& task, TaskResult code)
{
    FiscTaskResult r;
    r.setTask(task);
    r.setResult(code);
    return r;
}
} // namespace

// The queue objects here are short-lived handles: lists, results, clock and sinks are shared by
// all instances. That is why a test can store through a temporary or from another thread and read
// through its own object, and why init() has to remove what the test before left behind.
class TestProcessingQueue : public QObject
{
    Q_OBJECT

private:
    // Time in milliseconds for expiry(), whose clock lambda reads this field on each call, so that
    // moving the field moves the queue's time without any sleeping.
    qint64 m_now = 0;

private slots:
    void init()
    {
        // A temporary is enough, since the lists belong to no single instance.
        ProcessingQueue().clear();
        // The callbacks installed by tests capture locals or the test object by reference, so none
        // may stay installed for a later test that would call it.
        ProcessingQueue::setClock(nullptr);
        ProcessingQueue::setOfdDataLoader(nullptr);
        ProcessingQueue::setResultSink(nullptr);
    }

    // Three tasks addressed in three ways land in one list. They leave in the order they came, a,
    // b, c, no matter whether the key or the alias is used to take them.
    void aliasOrder()
    {
        ProcessingQueue q;
        QVERIFY(q.registerKeyWithAlias("1##7", "R7", true));
        const FiscTask byReg = taskFor("", "", "R7", "a");
        const FiscTask byKey = taskFor("1", "7", "", "b");
        // No list is known as UNKNOWN, so routing falls back to model and serial, which give the
        // key 1##7.
        const FiscTask fallback = taskFor("1", "7", "UNKNOWN", "c");
        QSignalSpy woken(ProcessingQueue::notifier("1##7"), &TaskQueueNotifier::taskQueued);
        QVERIFY(q.enqueue(byReg));
        QVERIFY(q.enqueue(byKey));
        QVERIFY(q.enqueue(fallback));
        // One signal per accepted task, including the one that came in by alias.
        QCOMPARE(woken.count(), 3);

        FiscTask out;
        QVERIFY(q.dequeue("1##7", out));
        QCOMPARE(out.sessionId(), QStringLiteral("a"));
        QCOMPARE(out.taskId(), byReg.taskId());
        QVERIFY(q.dequeue("R7", out));
        QCOMPARE(out.sessionId(), QStringLiteral("b"));
        bool ok = false;
        // This overload returns the task itself and reports success through the flag.
        QCOMPARE(q.dequeue("1##7", &ok).sessionId(), QStringLiteral("c"));
        QVERIFY(ok);
        QVERIFY(!q.dequeue("1##7", out));
        // A failed dequeue also resets the output: it held the task taken by alias before, and its
        // type now reads 0.
        QCOMPARE(out.type(), quint8(0));
        q.dequeue("nothing", &ok);
        QVERIFY(!ok);
    }

    // Only 1##7 is registered in the test, so neither 9##9 nor R9 leads to a list. Single spaces
    // must be refused just like empty fields.
    void refusedTasks_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("regNumber");
        QTest::newRow("unknown key") << "9" << "9" << "";
        QTest::newRow("unknown alias") << "" << "" << "R9";
        QTest::newRow("empty") << "" << "" << "";
        QTest::newRow("blank") << " " << " " << " ";
    }

    void refusedTasks()
    {
        QFETCH(QString, model);
        QFETCH(QString, serial);
        QFETCH(QString, regNumber);
        ProcessingQueue q;
        QVERIFY(q.registerKey("1##7"));
        // The refusal has to log a warning that names the registered key, as QtTest fails the test
        // when an expected message does not come. The dot option lets the pattern match a text of
        // several lines.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(".*1##7.*", QRegularExpression::DotMatchesEverythingOption));
        QVERIFY(!q.enqueue(taskFor(model, serial, regNumber, "s")));
    }

    void keysAndAliases()
    {
        ProcessingQueue q;
        QVERIFY(!q.registerKey(""));
        QVERIFY(q.registerKeyWithAlias("1##7", "R", true));
        QVERIFY(q.enqueue(taskFor("1", "7", "", "kept")));
        // Registering a key again succeeds and must not replace its list: the task "kept" queued
        // before this call is still dequeued further down.
        QVERIFY(q.registerKey("1##7"));
        // Only the key is listed, not its alias R.
        QCOMPARE(q.frKeys(), QStringList{"1##7"});

        // A new key takes the alias over; the old key keeps its list.
        QVERIFY(q.registerKeyWithAlias("2##5", "R", true));
        QVERIFY(q.enqueue(taskFor("", "", "R", "moved")));
        QCOMPARE(q.dequeue("2##5").sessionId(), QStringLiteral("moved"));
        QCOMPARE(q.dequeue("1##7").sessionId(), QStringLiteral("kept"));

        // Unlike registerKeyWithAlias(), addAlias() does not take an alias from another key: R
        // belongs to 2##5 by now. Repeating it for its present owner succeeds.
        QVERIFY(!q.addAlias("1##7", "R"));
        QVERIFY(q.addAlias("2##5", "R"));
        QVERIFY(q.addAlias("1##7", "S"));
        QVERIFY(!q.registerKeyWithAlias("", "S", true));
        // The aliases that still point to the key go with it, so S is gone, while R stays because
        // it had moved to 2##5.
        QVERIFY(q.removeKey("1##7"));
        QVERIFY(!q.hasKey("S"));
        QVERIFY(q.hasKey("R"));
        QStringList keys = q.frKeys();
        QCOMPARE(keys, QStringList{"2##5"});
        q.clear();
        QVERIFY(q.frKeys().isEmpty());
    }

    // Tasks dropped unrun with their list go to the drop sink once each,
    // whether the list goes by one of its keys or with all lists; a task
    // taken from its list is not dropped.
    void droppedTasks()
    {
        QStringList dropped;
        ProcessingQueue::setDropSink([&dropped](const FiscTask& task) { dropped << task.sessionId(); });
        ProcessingQueue q;
        q.registerKeyWithAlias("1##7", "R", true);
        q.registerKey("2##5");
        QVERIFY(q.enqueue(taskFor("1", "7", "", "a")));
        QVERIFY(q.enqueue(taskFor("", "", "R", "b")));
        QVERIFY(q.enqueue(taskFor("2", "5", "", "c")));
        QCOMPARE(q.dequeue("1##7").sessionId(), QStringLiteral("a"));
        // R is an alias of 1##7, so the whole list goes. Only b is left in it, as a was dequeued
        // just before.
        q.removeKey("R");
        QCOMPARE(dropped, QStringList{"b"});
        q.clear();
        // Clearing adds c alone; b is not reported a second time.
        QCOMPARE(dropped, (QStringList{"b", "c"}));
        // The sink writes to a local list and init() does not reset it, so it must be removed
        // here.
        ProcessingQueue::setDropSink(nullptr);
    }

    // A task still in its list is withdrawn, whichever of the list's keys
    // finds it, and the others keep their order; one a register has taken,
    // one withdrawn already, another task of the same session (another
    // type) and a task of no list are not.
    void withdraw()
    {
        ProcessingQueue q;
        q.registerKeyWithAlias("1##7", "R", true);
        const FiscTask a = taskFor("1", "7", "", "a");
        const FiscTask b = taskFor("", "", "R", "b");
        const FiscTask c = taskFor("1", "7", "", "c");
        for (const FiscTask& task : {a, b, c})
            QVERIFY(q.enqueue(task));
        // Same session as c but another type: the session alone must not be enough to match a
        // queued task.
        FiscTask otherType = c;
        otherType.setType(CashboxStatusQuery);
        QVERIFY(!q.withdraw(otherType));
        // b was queued by alias between a and c; taking it out leaves a, c, which the dequeues
        // below confirm.
        QVERIFY(q.withdraw(b));
        QVERIFY(!q.withdraw(b));
        QCOMPARE(q.dequeue("R").sessionId(), QStringLiteral("a"));
        QVERIFY(!q.withdraw(a));
        QVERIFY(!q.withdraw(taskFor("9", "9", "", "c")));
        QCOMPARE(q.dequeue("1##7").sessionId(), QStringLiteral("c"));
        bool more = true;
        q.dequeue("1##7", &more);
        QVERIFY(!more);
    }

    void load()
    {
        ProcessingQueue q;
        q.registerKeyWithAlias("1##7", "R", true);
        for (int i = 0; i < 3; ++i)
            q.enqueue(taskFor("1", "7", "", QString::number(i)));
        pellan::FsOfdTransportState transport;
        QByteArray block(13, '\0');
        block[1] = char(250 & 0xFF);
        QVERIFY(transport.parse(block));
        pellan::FsStatus status;
        status.setTransportState(transport);
        pellan::FsStatusW::setStatus("1##7", status);
        int load = 0;
        // A start value that cannot be mistaken for the expected 0, so the check below proves that
        // frLoad() wrote it.
        quint32 last = 99;
        QVERIFY(q.frLoad("1##7", load, last));
        // By key, the load is the three waiting tasks plus the document count of the transport
        // state stored for that key.
        QCOMPARE(load, 3 + int(transport.offlineDocsCount()));
        QVERIFY(q.frLoad("R", load, last));
        // By alias the same list gives only its three tasks; the storage status was set under
        // 1##7, not under R.
        QCOMPARE(load, 3);
        QCOMPARE(last, quint32(0));
        QVERIFY(!q.frLoad("", load, last));
        QVERIFY(!q.frLoad("9##9", load, last));
    }

    void results()
    {
        ProcessingQueue q;
        const FiscTask t = taskFor("1", "7", "", "r");
        QVERIFY(!q.hasResult(t.taskId()));
        // Starts as true, so a false afterwards can only come from the call.
        bool found = true;
        const FiscTaskResult none = q.takeResult(t.taskId(), &found);
        QVERIFY(!found);
        // An absent result reads as code 0, the same as a stored result with code 0, so callers
        // need the found flag to tell them apart.
        QCOMPARE(none.result(), TaskResult(0));

        q.putResult(resultOf(t, 186));
        // A second result for the same task replaces the first: 102 is taken below, not 186, and
        // after that nothing is left.
        q.putResult(resultOf(t, 102));
        QVERIFY(q.hasResult(t.taskId()));
        QCOMPARE(q.takeResult(t.taskId(), &found).result(), TaskResult(102));
        QVERIFY(found);
        QVERIFY(!q.hasResult(t.taskId()));
    }

    // The sink sees every result before anyone can take it.
    void resultSink()
    {
        QList<FiscTaskResult> seen;
        QList<bool> visibleBefore;
        ProcessingQueue::setResultSink([&](const FiscTaskResult& result) {
            seen << result;
            // Records whether the result could already be taken at this moment. The call goes back
            // into the queue from within the sink, so storeResult() must not hold a lock that
            // hasResult() would wait for.
            visibleBefore << ProcessingQueue().hasResult(result.task().taskId());
        });
        FiscTask t = taskFor("1", "7", "", "s1");
        t.setCabinetId("c1");
        FiscTaskResult ok = resultOf(t, 0);
        ok.setData(QVariantMap{{"document", QVariantMap{{"docNumber", 3}}}});
        ProcessingQueue q;
        q.storeResult(ok);
        const FiscTask other = taskFor("1", "7", "", "s2");
        q.storeResult(resultOf(other, 186));
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.at(0), ok);
        QCOMPARE(seen.at(1).result(), TaskResult(186));
        QCOMPARE(visibleBefore, (QList<bool>{false, false}));
        QVERIFY(q.hasResult(other.taskId()));
        QVERIFY(q.hasResult(t.taskId()));
        ProcessingQueue::setResultSink(nullptr);
    }

    void expiry()
    {
        m_now = 1000000;
        ProcessingQueue::setClock([this] { return m_now; });
        ProcessingQueue q;
        const FiscTask old = taskFor("1", "7", "", "old");
        const FiscTask young = taskFor("1", "7", "", "young");
        q.putResult(resultOf(old, 0));
        // The old result is now 5000 ms short of its lifetime and must still be there.
        m_now += ProcessingQueue::RESULT_LIFETIME_MS - 5000;
        q.putResult(resultOf(young, 0));
        QVERIFY(q.hasResult(old.taskId()));
        // The old result reaches exactly RESULT_LIFETIME_MS and is gone, so the limit itself
        // counts as expired. The young one is only 5000 ms old.
        m_now += 5000;
        QVERIFY(!q.hasResult(old.taskId()));
        QVERIFY(q.hasResult(young.taskId()));
        m_now += ProcessingQueue::RESULT_LIFETIME_MS;
        QVERIFY(!q.hasResult(young.taskId()));
    }

    void waitResult()
    {
        ProcessingQueue q;
        const FiscTask t = taskFor("1", "7", "", "w");
        bool found = true;
        QElapsedTimer timer;
        timer.start();
        q.waitResult(t.taskId(), QDeadlineTimer(150), &found);
        QVERIFY(!found);
        // The 10 ms below the 150 ms deadline allow for timer granularity.
        QVERIFY(timer.elapsed() >= 140);

        // The pause gives the main thread time to start waiting. The first result belongs to
        // another task and must not end the wait; only the second, with code 136, may.
        QThread* producer = QThread::create([t] {
            QThread::msleep(50);
            ProcessingQueue().putResult(resultOf(taskFor("1", "7", "", "other"), 1));
            ProcessingQueue().putResult(resultOf(t, 136));
        });
        producer->start();
        // The long deadline only bounds a missed wake-up; normally the call returns soon after the
        // producer stores the result.
        const FiscTaskResult r = q.waitResult(t.taskId(), QDeadlineTimer(10000), &found);
        producer->wait();
        delete producer;
        QVERIFY(found);
        QCOMPARE(r.result(), TaskResult(136));
        // Waiting takes the result out, as takeResult() does.
        QVERIFY(!q.hasResult(t.taskId()));
    }

    void flags()
    {
        ProcessingQueue q;
        QVERIFY(!q.testFrFlags(1, "f##1"));
        // An empty mask is false for a key that has no flags record, and clearing bits must not
        // create one. Once flags have been set, the record outlives their clearing and the same
        // mask gives true at the end.
        QVERIFY(!q.testFrFlags(0, "f##1"));
        q.clearFrFlags(1, "f##1");
        QVERIFY(!q.testFrFlags(0, "f##1"));
        q.setFrFlags(1, "f##1");
        QVERIFY(q.testFrFlags(1, "f##1"));
        // All bits of the mask must be set: 3 asks for bits 0 and 1, and only bit 0 is.
        QVERIFY(!q.testFrFlags(3, "f##1"));
        q.clearFrFlags(1, "f##1");
        QVERIFY(!q.testFrFlags(1, "f##1"));
        QVERIFY(q.testFrFlags(0, "f##1"));
    }

    void regCache()
    {
        ProcessingQueue q;
        pellan::RegData blank;
        blank.setRegNumeber("   ");
        blank.setCashboxModel("4");
        blank.setCashBoxSerial("44");
        // Data with a blank registration number is not cached at all, not even under its model and
        // serial key 4##44.
        q.cacheRegData(blank);
        pellan::RegData out;
        QVERIFY(!q.regData("4##44", out));

        pellan::RegData data;
        data.setRegNumeber(" 0000000001012345 ");
        data.setCashboxModel("4");
        data.setCashBoxSerial("45");
        q.cacheRegData(data);
        // Spaces around the number are ignored both when storing and when looking up; the key
        // lookup below trims likewise.
        QVERIFY(q.regData("  0000000001012345", out));
        QCOMPARE(out, data);
        QVERIFY(q.regData("4##45 ", out));
        QVERIFY(!q.regData("  ", out));
    }

    void operators()
    {
        int loads = 0;
        ProcessingQueue::setOfdDataLoader([&loads](QMap<QString, OfdData>& out) {
            ++loads;
            out.insert("7704211201", OfdData("7704211201", "ofd.example", 7777));
            return true;
        });
        ProcessingQueue q;
        // Filled beforehand, so that the empty INN checked below shows that a failed lookup clears
        // the output.
        OfdData out("x", "y", 1);
        // Lengths of 9, 11 and 13 digits are refused before the registry is loaded, hence zero
        // loads.
        for (const char* inn : {"770421120", "77042112011", "7704211201123"})
            QVERIFY(!q.ofdData(inn, out));
        QCOMPARE(loads, 0);
        QVERIFY(out.inn().isEmpty());

        QVERIFY(q.ofdData("7704211201", out));
        QCOMPARE(out.host(), QStringLiteral("ofd.example"));
        QVERIFY(q.ofdData("7704211201", out));
        // The first lookup loads the registry and the second is served from it.
        QCOMPARE(loads, 1);
        // An INN no operator has costs one reload per call.
        QVERIFY(!q.ofdData("770421120199", out));
        QVERIFY(!q.ofdData("770421120199", out));
        QCOMPARE(loads, 3);

        // A failing load keeps the registry.
        ProcessingQueue::setOfdDataLoader(nullptr);
        QTest::ignoreMessage(QtWarningMsg, "operator records not loaded: no profiles database");
        q.reloadOfdData();
        QVERIFY(q.ofdData("7704211201", out));
    }

    void concurrentProducers()
    {
        ProcessingQueue q;
        q.registerKey("1##7");
        const int perThread = 500;
        QList<QThread*> producers;
        for (int p = 0; p < 4; ++p)
            producers << QThread::create([perThread] {
                // Each thread works through its own instance on the same shared lists. The four
                // threads queue the same session numbers, so equal-looking tasks must not be
                // merged or the total falls short of 2000.
                ProcessingQueue local;
                for (int i = 0; i < perThread; ++i)
                    local.enqueue(taskFor("1", "7", "", QString::number(i)));
            });
        for (QThread* t : producers)
            t->start();
        int taken = 0;
        QDeadlineTimer deadline(20000);
        // Consumes while the producers are still adding; the deadline keeps a lost task from
        // hanging the test.
        while (taken < 4 * perThread && !deadline.hasExpired()) {
            FiscTask out;
            if (q.dequeue("1##7", out))
                ++taken;
        }
        for (QThread* t : producers) {
            // A thread must have finished before its object is deleted.
            t->wait();
            delete t;
        }
        QCOMPARE(taken, 4 * perThread);
    }
};

QTEST_GUILESS_MAIN(TestProcessingQueue)
#include "tst_processingqueue.moc"
