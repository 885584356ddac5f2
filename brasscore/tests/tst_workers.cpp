/*
 * Checks the life of workers, of the threads that carry them and of the controller that manages
 * the threads. The cases build up in that order, from a worker called directly, through a single
 * AbstractWorkerThread, to a Controller holding several. ProbeWorker counts its stops and its live
 * objects in static counters, which can still be read after the workers are gone and which init()
 * resets before each case. Results that arrive through the event loop are polled with the QTRY
 * macros, while plain comparisons mark what must already be true when a call returns.
 */
#include "workers/abstractworkercontroller.h"

#include <QAtomicInt>
#include <QSignalSpy>
#include <QtTest>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
// One compiler family defines a macro for the address sanitizer and another answers through
// __has_feature. The second test is nested because a compiler without __has_feature could not
// parse it within a single condition.
#define WITH_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WITH_LEAK_CHECKER 1
#endif
#endif
#ifdef WITH_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

using brass::AbstractWorker;
using brass::AbstractWorkerController;
using brass::AbstractWorkerThread;

namespace {

// A worker whose start and stop results the test chooses; it records the
// thread its operations ran on.
class ProbeWorker : public AbstractWorker
{
    Q_OBJECT
public:
    explicit ProbeWorker(bool startOk = true, bool stopOk = true)
        : startOk_(startOk)
        , stopOk_(stopOk)
    {
    }

    // Goes up in born() and down in the destructor. It is atomic because workers can be destroyed
    // in their own threads while the test reads it.
    static QAtomicInt alive;
    // Counts calls of doStop() whatever they return, so a refused stop is counted too.
    static QAtomicInt stops;
    // Stays null until doStart() runs, which lets a test prove that no start was attempted.
    QThread *startThread = nullptr;
    bool startOk_;
    bool stopOk_;

    ProbeWorker *self() { return this; }
    void askQuit() { emit needQuit(); }

protected:
    bool doStart() override
    {
        startThread = QThread::currentThread();
        return startOk_;
    }
    bool doStop() override
    {
        stops.fetchAndAddOrdered(1);
        return stopOk_;
    }

public:
    // Counts down even for a worker that never went through born(). The stack object in
    // workerSlotsEmitByResult() therefore leaves the counter at -1, and the reset in init() clears
    // that before the next row.
    ~ProbeWorker() override { alive.fetchAndAddOrdered(-1); }
    void born() { alive.fetchAndAddOrdered(1); }
};
QAtomicInt ProbeWorker::alive;
QAtomicInt ProbeWorker::stops;

// Adds nothing but a class name of its own, which threadNaming() expects to find in the name of
// the thread.
class HttpWorker : public ProbeWorker
{
    Q_OBJECT
};

// A worker whose thread never reaches its event loop: only killing ends it.
class StuckWorker : public AbstractWorker
{
    Q_OBJECT
protected:
    bool doStart() override
    {
        // Quitting a thread only ends its event loop, and this one never gets that far. The sleep
        // keeps the endless wait from taking up a processor.
        for (;;)
            QThread::msleep(5);
    }
    bool doStop() override { return true; }
};

// Lets each test supply the body of doStart() as a function; without one the start succeeds. The
// using line makes addWorkerToThread() callable from the tests.
class Controller : public AbstractWorkerController
{
    Q_OBJECT
public:
    std::function<bool(Controller *)> onStart;
    int startedWorkers = 0;
    using AbstractWorkerController::addWorkerToThread;

protected:
    bool doStart() override { return onStart ? onStart(this) : true; }
    void processStartedWorker() override { ++startedWorkers; }
};

// Creates a worker that is counted as alive. The caller has to hand it to a thread that will run,
// or delete it itself, or the count never returns to 0.
ProbeWorker *newProbe(bool startOk = true, bool stopOk = true)
{
    auto *w = new ProbeWorker(startOk, stopOk);
    w->born();
    return w;
}

} // namespace

class TestWorkers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void workerSlotsEmitByResult_data();
    void workerSlotsEmitByResult();
    void threadNaming();
    void threadRunsWorkerAndDisposesOfIt();
    void needQuitEndsThread();
    void workerDeletedElsewhere();
    void controllerStartsAndStopsAll();
    void controllerFailedStartStopsAdded();
    void controllerEdgeCases();
    void killThreadsEndsStuckThreads();
    void destroyingControllerEndsThreads();
};

void TestWorkers::init()
{
    ProbeWorker::alive.storeRelaxed(0);
    ProbeWorker::stops.storeRelaxed(0);
}

void TestWorkers::workerSlotsEmitByResult_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("startOk");
    QTest::addColumn<bool>("stopOk");
    QTest::addColumn<int>("startedCount");
    QTest::addColumn<int>("stoppedCount");

    QTest::newRow("start ok") << "start" << true << true << 1 << 0;
    QTest::newRow("start fails") << "start" << false << true << 0 << 0;
    QTest::newRow("stop ok") << "stop" << true << true << 0 << 1;
    QTest::newRow("stop fails") << "stop" << true << false << 0 << 0;
    // A full restart is silent: the worker runs before and after, so neither signal is due.
    QTest::newRow("restart ok") << "restart" << true << true << 0 << 0;
    // The stop worked but the start did not, so the worker ends up stopped and has to say so, and
    // only then.
    QTest::newRow("restart, start fails") << "restart" << false << true << 0 << 1;
    // The stop was refused, so nothing changed and there is nothing to report.
    QTest::newRow("restart, stop fails") << "restart" << true << false << 0 << 0;
}

void TestWorkers::workerSlotsEmitByResult()
{
    QFETCH(QString, slot);
    QFETCH(bool, startOk);
    QFETCH(bool, stopOk);
    QFETCH(int, startedCount);
    QFETCH(int, stoppedCount);

    ProbeWorker worker(startOk, stopOk);
    QSignalSpy started(&worker, &AbstractWorker::started);
    QSignalSpy stopped(&worker, &AbstractWorker::stopped);
    // The slot is called by name and directly in the test's thread, so both signal counts are
    // final when the call returns.
    QVERIFY(QMetaObject::invokeMethod(&worker, slot.toLatin1().constData(), Qt::DirectConnection));
    QCOMPARE(started.count(), startedCount);
    QCOMPARE(stopped.count(), stoppedCount);
    // restart with a failing stop must not try to start again
    if (slot == QLatin1String("restart") && !stopOk)
        QVERIFY(!worker.startThread);
}

void TestWorkers::threadNaming()
{
    auto *named = newProbe();
    named->setObjectName(QStringLiteral("httpWorker"));
    AbstractWorkerThread thread(named, nullptr);
    // A name the worker already has is taken over as it stands, without the prefix that later
    // renames get.
    QCOMPARE(thread.objectName(), QStringLiteral("httpWorker"));

    // Renames arrive queued from the worker and carry the prefix.
    named->setObjectName(QStringLiteral("main"));
    QTRY_COMPARE(thread.objectName(), QStringLiteral("AWTmain"));
    // An empty name falls back to the class name, so the prefix is followed by "ProbeWorker". The
    // unnamed worker below takes the same path when its thread is created.
    named->setObjectName(QString());
    QTRY_COMPARE(thread.objectName(), QStringLiteral("AWTProbeWorker"));

    auto *unnamed = new HttpWorker;
    unnamed->born();
    AbstractWorkerThread second(unnamed, nullptr);
    QCOMPARE(second.objectName(), QStringLiteral("AWTHttpWorker"));

    // Threads never started: nobody else disposes of the workers.
    delete named;
    delete unnamed;
}

void TestWorkers::threadRunsWorkerAndDisposesOfIt()
{
    auto *worker = newProbe();
    QPointer<ProbeWorker> guard(worker);
    AbstractWorkerThread thread(worker, nullptr);
    // The thread takes the worker over on construction, before it is started, so that the worker's
    // slots run in the new thread.
    QCOMPARE(worker->thread(), &thread);
    // The spy must be in place before the thread starts, or the signal could come and go unseen.
    QSignalSpy started(worker, &AbstractWorker::started);
    thread.start();
    // wait() reports only a signal that arrives while it is waiting. The count covers a thread
    // fast enough to have started before that.
    QVERIFY(started.wait(5000) || started.count() == 1);
    QCOMPARE(worker->startThread, static_cast<QThread *>(&thread));

    thread.quit();
    // Once wait() returns, the worker must have been stopped once and deleted, so the checks below
    // do not poll.
    QVERIFY(thread.wait(5000));
    QCOMPARE(ProbeWorker::stops.loadRelaxed(), 1);
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
    QVERIFY(guard.isNull());
}

void TestWorkers::needQuitEndsThread()
{
    auto *worker = newProbe();
    AbstractWorkerThread thread(worker, nullptr);
    QSignalSpy finished(&thread, &QThread::finished);
    QSignalSpy started(worker, &AbstractWorker::started);
    thread.start();
    QTRY_COMPARE(started.count(), 1);
    // needQuit is delivered to the thread object's own (this) thread.
    QMetaObject::invokeMethod(worker, [worker] { worker->askQuit(); }, Qt::QueuedConnection);
    // No one calls quit() in this case, so the thread can finish only because of the worker's
    // request. Polling also runs the event loop through which that request is delivered.
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(thread.wait(5000));
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
}

void TestWorkers::workerDeletedElsewhere()
{
    auto *worker = newProbe();
    AbstractWorkerThread thread(worker, nullptr);
    QSignalSpy started(worker, &AbstractWorker::started);
    thread.start();
    QTRY_COMPARE(started.count(), 1);
    // The worker's owner deletes it inside its own thread.
    QMetaObject::invokeMethod(worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
    // The blocking call above returns only after the worker is gone, so the count can be read at
    // once. Such a call must come from a different thread than the worker's, or it would wait for
    // itself.
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
    thread.quit();
    QVERIFY(thread.wait(5000));
    // With the worker already deleted there is nothing left to stop, and the thread has to end
    // normally without touching it.
    QCOMPARE(ProbeWorker::stops.loadRelaxed(), 0);
}

void TestWorkers::controllerStartsAndStopsAll()
{
    Controller controller;
    // Guarded pointers turn null when a thread object is deleted, which shows below that stop()
    // removes the objects and does not merely end the threads.
    QList<QPointer<AbstractWorkerThread>> threads;
    controller.onStart = [&threads](Controller *c) {
        for (int i = 0; i < 3; ++i) {
            AbstractWorkerThread *t = c->addWorkerToThread(newProbe());
            threads << t;
            t->start(QThread::InheritPriority);
        }
        return true;
    };
    QSignalSpy started(&controller, &AbstractWorkerController::started);
    QSignalSpy stopped(&controller, &AbstractWorkerController::stopped);
    controller.start();
    QCOMPARE(started.count(), 1);
    QCOMPARE(controller.threadsCount(), 3);
    // The controller reports its own start before start() returns, but the three workers report
    // theirs later from their threads, so this count is polled.
    QTRY_COMPARE(controller.startedWorkers, 3);
    for (const auto &t : qAsConst(threads))
        QCOMPARE(t->parent(), &controller);

    // stop() waits: by the time it returns, the threads have ended, their objects are deleted and
    // the workers are gone. That is why none of the checks after it polls.
    controller.stop();
    QCOMPARE(stopped.count(), 1);
    QCOMPARE(controller.threadsCount(), 0);
    for (const auto &t : qAsConst(threads))
        QVERIFY(t.isNull());
    QCOMPARE(ProbeWorker::stops.loadRelaxed(), 3);
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
}

void TestWorkers::controllerFailedStartStopsAdded()
{
    Controller controller;
    QPointer<AbstractWorkerThread> thread;
    controller.onStart = [&thread](Controller *c) {
        thread = c->addWorkerToThread(newProbe());
        thread->start();
        return false;
    };
    QSignalSpy started(&controller, &AbstractWorkerController::started);
    controller.start();
    // A false result from doStart() suppresses the started signal, but the thread added before it
    // is already running and still has to be cleaned up.
    QCOMPARE(started.count(), 0);
    // The thread already added quits and its object goes away.
    QTRY_VERIFY(thread.isNull());
    QTRY_COMPARE(controller.threadsCount(), 0);
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
}

void TestWorkers::controllerEdgeCases()
{
    Controller controller;
    // A null worker gives no thread and leaves the count at 0. The cast is there because QCOMPARE
    // needs both sides to have the same type.
    QCOMPARE(controller.addWorkerToThread(nullptr), static_cast<AbstractWorkerThread *>(nullptr));
    QCOMPARE(controller.threadsCount(), 0);

    QSignalSpy stopped(&controller, &AbstractWorkerController::stopped);
    controller.stop(); // nothing to wait for
    QCOMPARE(stopped.count(), 1);

    // beginStopping does not wait; the threads go away through the event loop.
    AbstractWorkerThread *a = controller.addWorkerToThread(newProbe());
    AbstractWorkerThread *b = controller.addWorkerToThread(newProbe());
    a->start();
    b->start();
    controller.beginStopping();
    QTRY_COMPARE(controller.threadsCount(), 0);
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
}

void TestWorkers::killThreadsEndsStuckThreads()
{
#ifdef WITH_LEAK_CHECKER
    // A thread ended by force never frees its worker and what the worker's
    // thread object holds: that is the price of a forced end, and only this
    // case pays it.
    __lsan::ScopedDisabler forcedEndLeaks;
#endif
    Controller controller;
    QPointer<AbstractWorkerThread> thread = controller.addWorkerToThread(new StuckWorker);
    thread->start();
    QSignalSpy stopped(&controller, &AbstractWorkerController::stopped);
    controller.killThreads();
    // A forced end is reported with the same signal as an orderly one, and the thread object is
    // already deleted when killThreads() returns.
    QCOMPARE(stopped.count(), 1);
    QVERIFY(thread.isNull());
    QCOMPARE(controller.threadsCount(), 0);
}

void TestWorkers::destroyingControllerEndsThreads()
{
    auto *controller = new Controller;
    controller->onStart = [](Controller *c) {
        for (int i = 0; i < 2; ++i)
            c->addWorkerToThread(newProbe())->start();
        return true;
    };
    controller->start();
    // Both workers must be up before the controller is deleted; only then is it certain that
    // exactly two stops have to follow.
    QTRY_COMPARE(controller->startedWorkers, 2);
    delete controller; // must neither abort nor leave workers behind
    QCOMPARE(ProbeWorker::stops.loadRelaxed(), 2);
    QCOMPARE(ProbeWorker::alive.loadRelaxed(), 0);
}

QTEST_GUILESS_MAIN(TestWorkers)
#include "tst_workers.moc"
