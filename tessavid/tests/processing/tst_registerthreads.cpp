// The register working threads and their controller against simulated
// boards and the operator emulator: start-up and routing, tasks one per
// turn, mode switches per task type, the busy flag, a replugged board, a
// board plugged in while the controller runs, the
// operator exchange while idle and under constant tasks, an operator that
// cannot be reached, stop with queued tasks, and state reads from other
// threads.

#include "registerboards.h"

#include "processing/fiscalthreadscontroller.h"
#include "processing/frworkingthread.h"

#include "ofdemulator.h"

#include <QtTest>
#include <QScopeGuard>
#include <QSignalSpy>

#include <atomic>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace registertest;

namespace {
const Cashier CASHIER_A(QStringLiteral("Ivanova"), Cashier::NO_INN);
const Cashier CASHIER_B(QStringLiteral("Petrov"), QStringLiteral("771234567890"));

FiscTask makeTask(quint8 type, const QString& key, const Cashier& cashier = CASHIER_A, const QString& session = QString())
{
    FiscTask t;
    t.setType(type);
    t.setFrKey(key);
    t.setCashier(cashier);
    t.setSessionId(session);
    return t;
}

// Enqueues and waits for the answer.
FiscTaskResult run(const FiscTask& task, int timeoutMs = 20000, bool* found = nullptr)
{
    ProcessingQueue q;
    bool ok = false;
    if (!q.enqueue(task)) {
        if (found)
            *found = false;
        return FiscTaskResult();
    }
    // The register thread answers on its own thread; keep this one's events
    // going meanwhile (the operator emulator lives here).
    QDeadlineTimer deadline(timeoutMs);
    FiscTaskResult result;
    while (!deadline.hasExpired()) {
        result = q.waitResult(task.taskId(), QDeadlineTimer(20), &ok);
        if (ok)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (found)
        *found = ok;
    return result;
}
} // namespace

class TestRegisterThreads : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<RegisterBoards> boards;
    std::unique_ptr<FiscalThreadsController> controller;

    void startBoards(int count)
    {
        boards.reset(new RegisterBoards);
        QVERIFY2(boards->start(count), qPrintable(boards->sim.errorString()));
    }

    void startController()
    {
        controller.reset(new FiscalThreadsController);
        controller->start();
    }

    void stopAll()
    {
        if (controller)
            controller->stop();
        controller.reset();
        boards.reset();
    }

private slots:
    void init()
    {
        installScript();
        ProcessingQueue::setOfdDataLoader(nullptr);
    }

    void cleanup()
    {
        stopAll();
        removeScript();
    }

    void objectNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("one digit model") << "1##0001234" << "FR01/0001234";
        QTest::newRow("hex model") << "171##77" << "FRab/77";
        QTest::newRow("serial trimmed") << "5## 100 " << "FR05/100";
    }

    void objectNames()
    {
        QFETCH(QString, key);
        QTEST(FrWorkingThread::objectNameFor(key), "name");
    }

    void startRoutesAndRunsOnePerTurn()
    {
        startBoards(2);
        QString regNumber;
        QVERIFY(boards->fiscalise(1, false, &regNumber));
        LogCapture log;
        startController();
        QCOMPARE(controller->threadsCount(), 2);
        QVERIFY(LogCapture::count("0. 5##100\n1. 5##101") == 1);

        ProcessingQueue q;
        QVERIFY(q.hasKey(keyOf(0)));
        QVERIFY(q.hasKey(keyOf(1)));
        QVERIFY(q.hasKey(regNumber));
        QCOMPARE(q.frKeys().size(), 2);

        // Two tasks queued at once run in two turns, oldest first, and each
        // answer comes back under its own task's identity.
        const FiscTask first = makeTask(FsStatusQuery, keyOf(0), CASHIER_A, "first");
        const FiscTask second = makeTask(FsStatusQuery, keyOf(0), CASHIER_A, "second");
        QVERIFY(q.enqueue(first));
        QVERIFY(q.enqueue(second));
        bool found = false;
        const FiscTaskResult r2 = q.waitResult(second.taskId(), QDeadlineTimer(20000), &found);
        QVERIFY(found);
        const FiscTaskResult r1 = q.waitResult(first.taskId(), QDeadlineTimer(1000), &found);
        QVERIFY(found);
        QCOMPARE(r1.result(), TaskResult(0));
        QCOMPARE(r2.task().sessionId(), QStringLiteral("second"));
        QVERIFY(!r1.data().value("fsNumber").toString().isEmpty());
        QList<ExecutedTask> seen = Script::instance().tasks();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.at(0).sessionId, QStringLiteral("first"));
        QCOMPARE(seen.at(1).sessionId, QStringLiteral("second"));
        QVERIFY(seen.at(0).hadRecords);

        // By registration number to the second board.
        FiscTask byNumber = makeTask(FsStatusQuery, QString());
        byNumber.setRegNumber(regNumber);
        QCOMPARE(run(byNumber, 20000, &found).result(), TaskResult(0));
        QVERIFY(found);
        QCOMPARE(Script::instance().tasks().last().key, keyOf(1));
    }

    void stopDropsQueuedTasks()
    {
        startBoards(1);
        startController();
        Script::instance().taskDelayMs = 200;
        ProcessingQueue q;
        QList<FiscTask> tasks;
        for (int i = 0; i < 6; ++i) {
            tasks << makeTask(FsStatusQuery, keyOf(0), CASHIER_A, QString::number(i));
            QVERIFY(q.enqueue(tasks.last()));
        }
        QTRY_VERIFY(!Script::instance().tasks().isEmpty());
        controller->stop();
        controller.reset();
        QVERIFY(!q.hasKey(keyOf(0)));
        QVERIFY(!q.enqueue(makeTask(FsStatusQuery, keyOf(0))));
        int answered = 0;
        for (const FiscTask& t : qAsConst(tasks))
            answered += q.takeResult(t.taskId()).task().sessionId().isEmpty() ? 0 : 1;
        QVERIFY2(answered < 6, "tasks queued at the stop got results");
        QCOMPARE(answered, Script::instance().tasks().size());
        // The adapters are closed.
        QVERIFY(!I2CTinyUsb(keyOf(0)).isPresent(I2CTinyUsb::EEPROM_ADDRESS));
    }

    void modeSwitches_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("startByte");
        QTest::addColumn<bool>("otherCashier");
        QTest::addColumn<int>("execByte");
        QTest::addColumn<QString>("execCashier");
        QTest::addColumn<int>("closings");
        QTest::addColumn<bool>("resync");
        // The code answered when the register cannot enter the task's mode
        // (the task is not run), 0 when it runs.
        QTest::addColumn<int>("refused");
        QTest::newRow("receipt from mode 0") << 2 << 0x00 << false << 0x10 << "Ivanova" << 0 << false << 0;
        QTest::newRow("new cashier leaves mode 1 first") << 2 << 0x10 << true << 0x10 << "Petrov" << 0 << false << 0;
        QTest::newRow("shift opening") << 3 << 0x00 << false << 0x10 << "Ivanova" << 0 << true << 0;
        QTest::newRow("shift closing from mode 1") << 4 << 0x10 << false << 0x30 << "Ivanova" << 0 << true << 0;
        QTest::newRow("settlements report") << 5 << 0x00 << false << 0x20 << "Ivanova" << 0 << false << 0;
        QTest::newRow("x report") << 6 << 0x30 << false << 0x20 << "Ivanova" << 0 << false << 0;
        QTest::newRow("document by number") << 7 << 0x00 << false << 0x60 << "Ivanova" << 0 << false << 0;
        QTest::newRow("status stays in mode 2") << 8 << 0x20 << false << 0x20 << "Ivanova" << 0 << false << 0;
        QTest::newRow("fiscalisation closes the open shift") << 1 << 0x00 << false << 0x60 << "Ivanova" << 1 << false << 0;
        QTest::newRow("also from mode 6") << 1 << 0x60 << false << 0x60 << "Ivanova" << 1 << false << 0;
        QTest::newRow("storage closing") << 12 << 0x10 << false << 0x60 << "Ivanova" << 1 << false << 0;
        QTest::newRow("blocked byte stays") << 2 << 0x32 << false << 0x32 << "Ivanova" << 0 << false << 30;
        QTest::newRow("no task type 0") << 0 << 0x10 << false << 0x10 << "Ivanova" << 0 << false << 0;
        QTest::newRow("no task type 10") << 10 << 0x00 << false << 0x00 << "Ivanova" << 0 << false << 0;
        QTest::newRow("no task type 255") << 255 << 0x20 << false << 0x20 << "Ivanova" << 0 << false << 0;
    }

    void modeSwitches()
    {
        QFETCH(int, type);
        QFETCH(int, startByte);
        QFETCH(bool, otherCashier);
        QFETCH(int, execByte);
        QFETCH(QString, execCashier);
        QFETCH(int, closings);
        QFETCH(bool, resync);
        QFETCH(int, refused);
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        const QString key = keyOf(0);
        FrState state = FrState::current(key);
        state.setModeByte(quint8(startByte), key);
        state.setCashier(CASHIER_A, key);
        startController();
        // The start-up re-synchronisation comes first.
        QTRY_COMPARE(Script::instance().hooks().count(QStringLiteral("restoreCycle:") + key), 1);

        const int restoresBefore = Script::instance().hooks().count(QStringLiteral("restoreCycle:") + key);
        bool found = false;
        const FiscTaskResult r = run(makeTask(quint8(type), key, otherCashier ? CASHIER_B : CASHIER_A), 20000, &found);
        QVERIFY(found);
        const QList<ExecutedTask> seen = Script::instance().tasks();
        if (refused) {
            // Run by no executor of the mode it was left in: its code answered.
            QCOMPARE(int(r.result()), refused);
            QVERIFY(seen.isEmpty());
            QCOMPARE(int(FrState::current(key).modeByte()), startByte);
            FrState::current(key).setModeByte(0, key);
            return;
        }
        QCOMPARE(seen.size(), 1);
        QCOMPARE(int(seen.first().modeByte), execByte);
        if (execByte != startByte)
            QCOMPARE(seen.first().cashier.name(), execCashier);
        QCOMPARE(Script::instance().hooks().count(QStringLiteral("close:") + key), closings);
        const int restores = Script::instance().hooks().count(QStringLiteral("restoreCycle:") + key) - restoresBefore;
        QCOMPARE(restores > 0, resync);
        // Leave the register in mode 0 for the next row's board.
        FrState::current(key).setModeByte(0, key);
    }

    // A fiscalisation or storage closing that the judge refuses leaves the
    // register as it was: no shift closing, no executor, its code answered.
    void refusedBeforeTheShiftClosing_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("code");
        QTest::newRow("re-registration with a wrong INN") << 1 << 167;
        QTest::newRow("storage closing with documents waiting") << 12 << 212;
    }

    void refusedBeforeTheShiftClosing()
    {
        QFETCH(int, type);
        QFETCH(int, code);
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        const QString key = keyOf(0);
        FrState state = FrState::current(key);
        state.setModeByte(0x10, key);
        state.setCashier(CASHIER_A, key);
        Script::instance().judged.insert(quint8(type), TaskResult(code));
        startController();
        QTRY_COMPARE(Script::instance().hooks().count(QStringLiteral("restoreCycle:") + key), 1);
        bool found = false;
        const FiscTaskResult r = run(makeTask(quint8(type), key, CASHIER_A), 20000, &found);
        QVERIFY(found);
        QCOMPARE(int(r.result()), code);
        QCOMPARE(Script::instance().hooks().count(QStringLiteral("judge:") + key), 1);
        QCOMPARE(Script::instance().hooks().count(QStringLiteral("close:") + key), 0);
        QVERIFY(Script::instance().tasks().isEmpty());
        QCOMPARE(int(FrState::current(key).modeByte()), 0x10);
        FrState::current(key).setModeByte(0, key);
    }

    void wrongModeResynchronises()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        const QString key = keyOf(0);
        FrState::current(key).setModeByte(0, key);
        Script::instance().codes.insert(XReport, resultcode::WrongMode);
        LogCapture log;
        startController();
        QTRY_COMPARE(Script::instance().hooks().count(QStringLiteral("restoreCycle:") + key), 1);
        const int before = 1;
        const FiscTaskResult r = run(makeTask(XReport, key));
        QCOMPARE(r.result(), resultcode::WrongMode);
        QCOMPARE(r.toMap().value("message").toMap().value("resultDescription").toString(), resultCodeText(102));
        QCOMPARE(LogCapture::count("CHECK_EEPROM_CYCLE"), 1);
        QCOMPARE(Script::instance().hooks().count(QStringLiteral("restoreCycle:") + key), before + 1);
        FrState::current(key).setModeByte(0, key);
    }

    void busyFlag()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, false));
        OfdEmulator ofd;
        QVERIFY(ofd.listen());
        useOperator(ofd.port());
        const QString key = keyOf(0);
        startController();
        ProcessingQueue q;
        const struct {
            int extra;
            bool busy;
        } rows[] = {{20001, true}, {20000, true}, {5000, true}, {4999, false}, {20000, false}, {20001, true}, {0, false}};
        for (const auto& row : rows) {
            QVERIFY(boards->sim.fault(0, {"busy", QString::number(row.extra)}));
            const qint64 before = boards->commands(0, "20");
            QCOMPARE(run(makeTask(FsStatusQuery, key)).result(), TaskResult(0));
            // The idle exchange after the task reads the unsent count.
            QTRY_VERIFY_WITH_TIMEOUT(boards->commands(0, "20") > before, 15000);
            QTRY_COMPARE_WITH_TIMEOUT(q.testFrFlags(ProcessingQueue::FR_FLAG_BUSY, key), row.busy, 5000);
        }
    }

    void replugServedAgain()
    {
        startBoards(1);
        startController();
        const QString key = keyOf(0);
        QCOMPARE(run(makeTask(FsStatusQuery, key)).result(), TaskResult(0));
        QVERIFY(boards->sim.unplug(0));
        bool found = false;
        const FiscTaskResult lost = run(makeTask(FsStatusQuery, key), 20000, &found);
        QVERIFY(found);
        QVERIFY(lost.result() != 0);
        QVERIFY(!pellan::FsStatusW::status(key).isValid());
        QVERIFY(boards->sim.replug(0));
        QDeadlineTimer deadline(40000);
        TaskResult code = 1;
        while (code != 0 && !deadline.hasExpired()) {
            code = run(makeTask(FsStatusQuery, key), 20000, &found).result();
            if (code != 0)
                QTest::qWait(500);
        }
        QCOMPARE(code, TaskResult(0));
    }

    // A board absent at start is served once it is plugged in, without a
    // restart, by one thread; unplugged and plugged back (also twice) it is
    // served again by that same thread.
    void pluggedWhileRunning()
    {
        startBoards(2);
        QVERIFY(boards->sim.unplug(1));
        LogCapture log;
        startController();
        QCOMPARE(controller->threadsCount(), 1);
        const QString key = keyOf(1);
        bool found = true;
        run(makeTask(FsStatusQuery, key), 1000, &found);
        QVERIFY(!found);
        QVERIFY(boards->sim.replug(1));
        QTRY_VERIFY_WITH_TIMEOUT(ProcessingQueue().hasKey(key), 15000);
        QCOMPARE(controller->threadsCount(), 2);
        for (int round = 0; round < 2; ++round) {
            TaskResult code = 1;
            QDeadlineTimer deadline(40000);
            while (code != 0 && !deadline.hasExpired()) {
                code = run(makeTask(FsStatusQuery, key), 20000, &found).result();
                if (code != 0)
                    QTest::qWait(500);
            }
            QCOMPARE(code, TaskResult(0));
            QVERIFY(boards->sim.unplug(1));
            QVERIFY(boards->sim.replug(1));
            // Found under its new device file, it gets no second thread.
            QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(key + " board plugged back in"), round + 1, 15000);
            QCOMPARE(controller->threadsCount(), 2);
        }
    }

    void documentsDrainWhileIdle()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        QCOMPARE(boards->unsent(0), 2);
        OfdEmulator ofd;
        QVERIFY(ofd.listen());
        useOperator(ofd.port());
        startController();
        // The drain, not its speed: on a loaded machine a message can go out
        // before the operator's answer to the one before it came and the
        // operator closes the session (one answer each): that message is
        // read again at a later exchange (55 s seen beside two full suites).
        QTRY_COMPARE_WITH_TIMEOUT(boards->unsent(0), 0, 150000);
        QCOMPARE(ofd.acceptedCount(), 2);
        // Each message went out once.
        QCOMPARE(ofd.records().size(), 2);
    }

    // A register whose clients keep its queue full never falls quiet: the
    // exchange takes its turns between the tasks, so the storage's
    // documents still reach the operator (here once the operator record
    // appears in the middle of the load).
    void documentsDrainUnderLoad()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        QCOMPARE(boards->unsent(0), 2);
        const QString key = keyOf(0);
        Script::instance().taskDelayMs = 20;
        // No operator known yet.
        ProcessingQueue::setOfdDataLoader([](QMap<QString, OfdData>&) { return true; });
        ProcessingQueue().reloadOfdData();
        LogCapture log;
        startController();
        QTRY_VERIFY(LogCapture::count("NO OFD_DATA") > 0);
        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        // Three tasks outstanding at all times: one running, two queued.
        QThread* feeder = QThread::create([&] {
            ProcessingQueue q;
            QStringList outstanding;
            while (!done) {
                while (outstanding.size() < 3) {
                    const FiscTask task = makeTask(FsStatusQuery, key);
                    if (!q.enqueue(task))
                        return;
                    outstanding << task.taskId();
                }
                bool found = false;
                q.waitResult(outstanding.first(), QDeadlineTimer(20000), &found);
                if (!found)
                    return;
                outstanding.removeFirst();
                ++answered;
            }
        });
        feeder->start();
        QTRY_VERIFY(answered > 10);
        OfdEmulator ofd;
        QVERIFY(ofd.listen());
        useOperator(ofd.port());
        const int before = answered;
        QTRY_COMPARE_WITH_TIMEOUT(boards->unsent(0), 0, 15000);
        const int during = answered - before;
        done = true;
        QVERIFY(feeder->wait(30000));
        delete feeder;
        // The tasks went on meanwhile, and each message went out once.
        QVERIFY2(during > 10, qPrintable(QString::number(during)));
        QCOMPARE(ofd.acceptedCount(), 2);
        QCOMPARE(ofd.records().size(), 2);
    }

    // A stop while a message waits for the operator's answer waits for it
    // and writes it back: the restarted register does not send that
    // document a second time. The operator runs on a thread of its own, as
    // the stop blocks this one.
    void stopAwaitsTheOperatorsAnswer()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        QCOMPARE(boards->unsent(0), 2);
        QThread ofdThread;
        auto* ofd = new OfdEmulator;
        OfdEmulator::Script script;
        script.delayMs = 1000;
        ofd->setScript(script);
        ofd->moveToThread(&ofdThread);
        connect(&ofdThread, &QThread::finished, ofd, &QObject::deleteLater);
        ofdThread.start();
        const auto ending = qScopeGuard([this, &ofdThread] {
            stopAll();
            ofdThread.quit();
            ofdThread.wait(10000);
        });
        quint16 port = 0;
        QMetaObject::invokeMethod(ofd, [ofd, &port] { port = ofd->listen() ? ofd->port() : 0; },
                                  Qt::BlockingQueuedConnection);
        QVERIFY(port != 0);
        QSignalSpy recorded(ofd, &OfdEmulator::messageRecorded);
        useOperator(port);
        startController();
        QVERIFY(recorded.wait(30000));
        controller->stop();
        controller.reset();
        QCOMPARE(boards->unsent(0), 1);
        startController();
        QTRY_COMPARE_WITH_TIMEOUT(boards->unsent(0), 0, 30000);
        int records = 0;
        QMetaObject::invokeMethod(ofd, [ofd, &records] { records = ofd->records().size(); },
                                  Qt::BlockingQueuedConnection);
        QCOMPARE(records, 2);
    }

    // An operator whose answers do not check out: the message is not
    // confirmed, the register keeps serving and the documents stay.
    void operatorGarbage_data()
    {
        QTest::addColumn<bool>("wrongCrc");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("wrong check code") << true << false;
        QTest::newRow("refusal") << false << true;
    }

    void operatorGarbage()
    {
        QFETCH(bool, wrongCrc);
        QFETCH(bool, refuse);
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        OfdEmulator ofd;
        OfdEmulator::Script script;
        script.wrongCrc = wrongCrc;
        script.refuse = refuse;
        ofd.setScript(script);
        QVERIFY(ofd.listen());
        useOperator(ofd.port());
        LogCapture log;
        startController();
        QTRY_VERIFY_WITH_TIMEOUT(!ofd.records().isEmpty(), 20000);
        QCOMPARE(run(makeTask(FsStatusQuery, keyOf(0))).result(), TaskResult(0));
        QCOMPARE(boards->unsent(0), 2);
        // One message out per answer that did not come, not a resend per turn.
        QTest::qWait(1000);
        QVERIFY(ofd.records().size() <= 2);
    }

    void operatorDown()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        // The dead address stays dead for the whole test: the socket keeps
        // the port bound without listening, so that no other program on the
        // machine takes it and every connection there is refused.
        const int dead = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(dead >= 0);
        const auto closeDead = qScopeGuard([dead] { ::close(dead); });
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(dead, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        QCOMPARE(::getsockname(dead, reinterpret_cast<sockaddr *>(&address), &length), 0);
        useOperator(ntohs(address.sin_port));
        LogCapture log;
        startController();
        // Let the start-up settle, then count what 20 s of an unreachable
        // operator cost.
        QTest::qWait(3000);
        const int attempts = LogCapture::count("operator link error");
        const qint64 exchange = boards->commands(0, "20");
        const qint64 reads = boards->commands(0, "22");
        const qint64 transfers = boards->controlTransfers(0);
        QTest::qWait(20000);
        const qint64 exchangeSteps = boards->commands(0, "20") - exchange;
        const qint64 transferCount = boards->controlTransfers(0) - transfers;
        const int attemptCount = LogCapture::count("operator link error") - attempts;
        qInfo() << "operator down for 20 s:" << attemptCount << "connection attempts," << exchangeSteps
                << "exchange reads," << transferCount << "control transfers";
        // Back-off from 5 s, doubling: steps about 5, 10 and 20 s after start.
        QVERIFY2(attemptCount >= 1 && attemptCount <= 4, qPrintable(QString::number(attemptCount)));
        // Attempts back off from 5 s: at most a handful of steps, no message reads.
        QVERIFY2(exchangeSteps <= 5, qPrintable(QString::number(exchangeSteps)));
        QCOMPARE(boards->commands(0, "22") - reads, qint64(0));
        QVERIFY2(transferCount < 20 * 20, qPrintable(QString::number(transferCount)));
        QCOMPARE(boards->unsent(0), 2);
    }

    void stateReadsFromOtherThreads()
    {
        startBoards(1);
        QVERIFY(boards->fiscalise(0, true));
        const QString key = keyOf(0);
        startController();
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        QThread* reader = QThread::create([&] {
            while (!done) {
                FrState s = FrState::current(key);
                s.flags();
                s.serial();
                cashboxVersion(key);
                lastClosedCycleNumber(key);
                ++reads;
            }
        });
        reader->start();
        for (int i = 0; i < 10; ++i)
            QCOMPARE(run(makeTask(FsStatusQuery, key)).result(), TaskResult(0));
        done = true;
        QVERIFY(reader->wait(20000));
        delete reader;
        QVERIFY(reads > 0);
    }
};

QTEST_GUILESS_MAIN(TestRegisterThreads)
#include "tst_registerthreads.moc"
