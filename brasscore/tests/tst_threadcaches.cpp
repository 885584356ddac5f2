#include "sys/threadcaches.h"
#include "workers/abstractworker.h"
#include "workers/abstractworkerthread.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZER_ALLOCATOR 1
#endif
#endif

namespace {

// A thread running an event loop with an object of its own enrolled.
struct LoopThread
{
    QThread thread;
    QObject *anchor = new QObject;

    LoopThread()
    {
        anchor->moveToThread(&thread);
        thread.start();
        brass::ThreadCaches::enrol(anchor);
    }
    ~LoopThread() { end(); }
    void end()
    {
        if (!anchor)
            return;
        brass::ThreadCaches::leave(anchor);
        QObject *gone = anchor;
        anchor = nullptr;
        QMetaObject::invokeMethod(gone, [gone] { delete gone; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

class IdleWorker : public brass::AbstractWorker
{
protected:
    bool doStart() override { return true; }
    bool doStop() override { return true; }
};

} // namespace

class TestThreadCaches : public QObject
{
    Q_OBJECT

private slots:
    // Each enrolled thread gives its cache back at its own next turn, and
    // what was asked to run after them runs once, after the last, on that
    // one's thread: a thread busy meanwhile holds it back.
    void askedAtEachThreadsTurn()
    {
        std::vector<std::unique_ptr<LoopThread>> threads;
        for (int i = 0; i < 3; ++i)
            threads.push_back(std::make_unique<LoopThread>());
        QSemaphore busy;
        QSemaphore entered;
        QMetaObject::invokeMethod(threads[1]->anchor, [&] {
            entered.release();
            busy.acquire();
        });
        entered.acquire();

        QAtomicInt ran;
        QAtomicPointer<QThread> ranOn;
        QVERIFY(brass::ThreadCaches::askAll([&] {
            ranOn.storeRelease(QThread::currentThread());
            ran.fetchAndAddOrdered(1);
        }));
        // Nothing more is asked while this asking is under way.
        QVERIFY(!brass::ThreadCaches::askAll([] {}));
        QTest::qWait(100);
        QCOMPARE(ran.loadAcquire(), 0);
        busy.release();
        QTRY_COMPARE(ran.loadAcquire(), 1);
        QCOMPARE(ranOn.loadAcquire(), &threads[1]->thread);

        // Asked again once that one is over.
        QAtomicInt again;
        QVERIFY(brass::ThreadCaches::askAll([&] { again.fetchAndAddOrdered(1); }));
        QTRY_COMPARE(again.loadAcquire(), 1);
        QTest::qWait(50);
        QCOMPARE(ran.loadAcquire(), 1);
    }

    // A thread that never takes its turn (stuck in a call that does not
    // return) holds the askings back for a while only: later ones ask the
    // other threads, and run what follows them, without it; it is not asked
    // again while it owes its turn, and its own part still runs once it is
    // free.
    void stuckThreadHoldsNoAskingBack()
    {
        LoopThread stuck;
        LoopThread turning;
        QSemaphore release;
        QSemaphore entered;
        QMetaObject::invokeMethod(stuck.anchor, [&] {
            entered.release();
            release.acquire();
        });
        entered.acquire();
        // Freed however the test ends, so that its thread may end.
        const std::unique_ptr<QSemaphore, void (*)(QSemaphore *)> freeAtEnd(&release, [](QSemaphore *s) {
            if (s->available() == 0)
                s->release();
        });

        QAtomicInt first;
        QAtomicPointer<QThread> firstOn;
        QVERIFY(brass::ThreadCaches::askAll([&] {
            firstOn.storeRelease(QThread::currentThread());
            first.fetchAndAddOrdered(1);
        }));
        QAtomicInt later;
        QAtomicPointer<QThread> laterOn;
        QElapsedTimer heldBack;
        heldBack.start();
        const auto askLater = [&] {
            return brass::ThreadCaches::askAll([&] {
                laterOn.storeRelease(QThread::currentThread());
                later.fetchAndAddOrdered(1);
            });
        };
        bool asked = false;
        QTRY_VERIFY_WITH_TIMEOUT(asked || (asked = askLater()), brass::ThreadCaches::kHeldBackMs * 5);
        QVERIFY2(heldBack.elapsed() >= brass::ThreadCaches::kHeldBackMs - 50, qPrintable(QString::number(heldBack.elapsed())));
        QTRY_COMPARE(later.loadAcquire(), 1);
        QCOMPARE(laterOn.loadAcquire(), &turning.thread);
        QCOMPARE(first.loadAcquire(), 0);

        release.release();
        QTRY_COMPARE(first.loadAcquire(), 1);
        QCOMPARE(firstOn.loadAcquire(), &stuck.thread);
        // Both free: the next asking waits for both, and runs once.
        QAtomicInt both;
        QVERIFY(brass::ThreadCaches::askAll([&] { both.fetchAndAddOrdered(1); }));
        QTRY_COMPARE(both.loadAcquire(), 1);
        QCOMPARE(later.loadAcquire(), 1);
        QCOMPARE(first.loadAcquire(), 1);
    }

    // An object enrolled and deleted on its own thread without leaving,
    // just as the threads are asked: the asking posts to it before it goes
    // (and what was posted goes with it) or does not post to it at all;
    // nothing reaches it gone.
    void anchorDeletedWhileAsked()
    {
        int asked = 0;
        for (int round = 0; round < 3000; ++round) {
            QThread thread;
            auto *anchor = new QObject;
            anchor->moveToThread(&thread);
            thread.start();
            brass::ThreadCaches::enrol(anchor);
            std::atomic<int> go{0};
            QSemaphore ready;
            QMetaObject::invokeMethod(anchor, [&go, &ready, anchor] {
                ready.release();
                while (go.load() == 0) {
                }
                // A little later each round, for the asking to meet it at
                // different points of its going.
                for (volatile int i = 0; i < go.load() % 64; ++i) {
                }
                delete anchor;
            });
            ready.acquire();
            go.store(1 + round);
            QAtomicInt ran;
            const bool posted = brass::ThreadCaches::askAll([&ran] { ran.fetchAndAddOrdered(1); });
            asked += posted ? 1 : 0;
            thread.quit();
            QVERIFY(thread.wait(10000));
            // Run or dropped with the object, and so over by now.
            QCOMPARE(ran.loadAcquire(), posted ? 1 : 0);
        }
        QVERIFY(!brass::ThreadCaches::askAll([] {}));
        qInfo("asked while going: %d of 3000", asked);
    }

    // A thread whose loop ends before its turn drops its part: the asking
    // still ends. Nobody enrolled: nothing is asked.
    void endsWithoutTheThreadsGone()
    {
        QThread stopped;
        auto *anchor = new QObject;
        anchor->moveToThread(&stopped);
        brass::ThreadCaches::enrol(anchor);
        bool ran = false;
        QVERIFY(brass::ThreadCaches::askAll([&] { ran = true; }));
        QVERIFY(!ran);
        // Its loop never ran: the object goes with what was posted to it.
        brass::ThreadCaches::leave(anchor);
        delete anchor;
        QVERIFY(ran);

        bool alone = false;
        QVERIFY(!brass::ThreadCaches::askAll([&] { alone = true; }));
        QVERIFY(!alone);
    }

    // A worker's thread is enrolled for as long as its loop runs.
    void workerThreadsEnrol()
    {
        auto *worker = new IdleWorker;
        brass::AbstractWorkerThread thread(worker, nullptr);
        thread.start();
        // Asked once its loop is up (before, nobody is enrolled).
        QAtomicPointer<QThread> ranOn;
        bool asked = false;
        for (int i = 0; i < 1000 && !asked; ++i) {
            asked = brass::ThreadCaches::askAll([&ranOn] { ranOn.storeRelease(QThread::currentThread()); });
            if (!asked)
                QTest::qWait(10);
        }
        QVERIFY(asked);
        QTRY_COMPARE(ranOn.loadAcquire(), &thread);
        thread.quit();
        QVERIFY(thread.wait(5000));
        QVERIFY(!brass::ThreadCaches::askAll([] {}));
    }

    // What the C library's cache of the calling thread held goes back to
    // the allocator: the blocks a thread freed last are no longer counted
    // in use once it has given its cache back.
    void cachedBlocksGoBack()
    {
#if !defined(__GLIBC__) || defined(SANITIZER_ALLOCATOR)
        QSKIP("the C library's own allocator only");
#else
        long freedBack = 0;
        QThread *thread = QThread::create([&freedBack] {
            // Blocks of a few small sizes, freed: the last few of each size
            // stay in this thread's cache, counted in use by the allocator.
            std::vector<void *> blocks;
            for (int size = 100; size <= 1000; size += 100) {
                for (int i = 0; i < 7; ++i)
                    blocks.push_back(::malloc(size_t(size)));
            }
            for (void *block : blocks)
                ::free(block);
            const long before = long(mallinfo2().uordblks);
            brass::ThreadCaches::giveBackOwn();
            freedBack = before - long(mallinfo2().uordblks);
        });
        thread->start();
        QVERIFY(thread->wait(10000));
        delete thread;
        // 7 blocks of each of ten sizes, 38,500 bytes asked for; at least
        // most of them went back (other threads of the test may allocate).
        QVERIFY2(freedBack >= 30000, qPrintable(QString::number(freedBack)));
#endif
    }
};

QTEST_GUILESS_MAIN(TestThreadCaches)
#include "tst_threadcaches.moc"
