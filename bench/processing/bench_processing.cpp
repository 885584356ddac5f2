// Register threads under load and at rest, against the board simulator:
//
//  1. Idle cost: control transfers per second of one register after
//     start-up, fiscalised with nothing pending and the operator link up,
//     with the link down, with documents pending and the operator
//     unreachable, and with no operator record.
//  2. Throughput: 1, 4 and 16 boards taking storage-status tasks (one 30h
//     each), producers keeping every queue busy; tasks per second and the
//     p50/p99 time from enqueue to result; at zero and at realistic latency
//     (latency 1000 30 2).
//  3. Round trip: an executor that answers at once, 1 and 16 producers.
//
//   bench_processing [--quick] [--idle] [--load] [--trip]
//
// The program re-runs itself with the substitute libusb on its library path.

#include "registerboards.h"

#include "ofdemulator.h"
#include "processing/fiscalthreadscontroller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace registertest;

namespace {

bool quick = false;

void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

struct Figures
{
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    qint64 done = 0;
};

double percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// One producer per entry of `keys`, each keeping `depth` tasks of `type`
// outstanding for its key; runs for `ms` after a warm-up.
Figures drive(const QStringList& keys, quint8 type, int depth, int ms)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    QMutex mutex;
    std::vector<double> latencies;
    std::atomic<qint64> done{0};
    QList<QThread*> producers;
    for (const QString& key : keys) {
        producers << QThread::create([&, key] {
            ProcessingQueue q;
            struct Pending
            {
                FiscTask task;
                QElapsedTimer since;
            };
            QList<Pending> pending;
            auto submit = [&] {
                Pending p;
                p.task.setType(type);
                p.task.setFrKey(key);
                p.task.setCashier(Cashier(QStringLiteral("Bench"), QString::fromLatin1(Cashier::NO_INN)));
                p.since.start();
                if (q.enqueue(p.task))
                    pending << p;
            };
            for (int i = 0; i < depth; ++i)
                submit();
            std::vector<double> mine;
            while (!stop && !pending.isEmpty()) {
                bool found = false;
                q.waitResult(pending.first().task.taskId(), QDeadlineTimer(30000), &found);
                const double elapsed = double(pending.first().since.nsecsElapsed()) / 1e6;
                pending.removeFirst();
                if (found && measuring) {
                    mine.push_back(elapsed);
                    ++done;
                }
                submit();
            }
            for (const Pending& p : qAsConst(pending))
                q.waitResult(p.task.taskId(), QDeadlineTimer(30000));
            QMutexLocker lock(&mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (QThread* t : producers)
        t->start();
    pump(quick ? 300 : 1000);
    measuring = true;
    QElapsedTimer clock;
    clock.start();
    pump(ms);
    measuring = false;
    const double seconds = double(clock.elapsed()) / 1000.0;
    stop = true;
    for (QThread* t : producers) {
        while (!t->wait(20))
            QCoreApplication::processEvents();
        delete t;
    }
    Figures f;
    f.done = done;
    f.perSecond = double(done) / seconds;
    f.p50 = percentile(latencies, 0.50);
    f.p99 = percentile(latencies, 0.99);
    return f;
}

bool startBoards(RegisterBoards& boards, int count)
{
    if (!boards.start(count)) {
        std::fprintf(stderr, "board simulator: %s\n", qPrintable(boards.sim.errorString()));
        return false;
    }
    return true;
}

// Control transfers per second of board 0 over `ms` after `settleMs`.
double idleCost(RegisterBoards& boards, int settleMs, int ms, qint64* exchangeReads)
{
    pump(settleMs);
    const qint64 before = boards.controlTransfers(0);
    const qint64 reads = boards.commands(0, QStringLiteral("20"));
    QElapsedTimer clock;
    clock.start();
    pump(ms);
    *exchangeReads = boards.commands(0, QStringLiteral("20")) - reads;
    return double(boards.controlTransfers(0) - before) * 1000.0 / double(clock.elapsed());
}

int idleSection()
{
    std::printf("Idle cost per register (control transfers per second, storage exchange reads 20h)\n");
    const int settle = quick ? 8000 : 12000;
    const int window = quick ? 10000 : 30000;
    enum Scenario { LinkUp, LinkDown, PendingOperatorDown, NoOperator, NotFiscalised };
    const char* names[] = {"fiscalised, nothing pending, link up", "fiscalised, nothing pending, link down",
                           "documents pending, operator unreachable", "fiscalised, no operator record",
                           "not fiscalised"};
    for (int s = LinkUp; s <= NotFiscalised; ++s) {
        RegisterBoards boards;
        if (!startBoards(boards, 1))
            return 1;
        if (s != NotFiscalised && !boards.fiscalise(0, true))
            return 1;
        std::unique_ptr<OfdEmulator> ofd(new OfdEmulator);
        ofd->listen();
        quint16 port = ofd->port();
        if (s == PendingOperatorDown) {
            ofd.reset();
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            port = probe.serverPort();
        }
        if (s == NoOperator)
            ProcessingQueue::setOfdDataLoader([](QMap<QString, OfdData>&) { return true; });
        else
            useOperator(port);
        ProcessingQueue().reloadOfdData();
        FiscalThreadsController controller;
        controller.start();
        if (s == LinkUp || s == LinkDown) {
            QElapsedTimer wait;
            wait.start();
            while (boards.unsent(0) != 0 && wait.elapsed() < 30000)
                pump(100);
            if (s == LinkDown)
                ofd.reset();
        }
        qint64 reads = 0;
        const double cost = idleCost(boards, settle, window, &reads);
        std::printf("  %-42s %6.2f transfers/s, %lld exchange reads in %d s\n", names[s], cost,
                    static_cast<long long>(reads), window / 1000);
        controller.stop();
    }
    return 0;
}

int throughputSection(bool realLatency)
{
    std::printf("Storage-status tasks (30h each), %s latency: tasks/s, p50 and p99 enqueue to result\n",
                realLatency ? "realistic (1000 us, 30 ms, 2 ms)" : "zero");
    double one = 0;
    for (int count : {1, 4, 16}) {
        RegisterBoards boards;
        if (!startBoards(boards, count))
            return 1;
        if (realLatency)
            boards.sim.setLatency(1000, 30, 2);
        FiscalThreadsController controller;
        controller.start();
        pump(500);
        QStringList keys;
        qint64 transfers = 0;
        for (int b = 0; b < count; ++b) {
            keys << keyOf(b);
            transfers -= boards.controlTransfers(b);
        }
        const Figures f = drive(keys, FsStatusQuery, 2, quick ? 3000 : 10000);
        for (int b = 0; b < count; ++b)
            transfers += boards.controlTransfers(b);
        if (count == 1)
            one = f.perSecond;
        // Transfers per task include the warm-up and the tasks still queued
        // at the end; a rough figure of the USB cost of one task.
        std::printf("  %2d board(s): %8.1f tasks/s (x%.2f)  p50 %7.2f ms  p99 %7.2f ms  ~%.0f transfers/task\n", count,
                    f.perSecond, one > 0 ? f.perSecond / one : 0.0, f.p50, f.p99,
                    f.done ? double(transfers) / double(f.done) : 0.0);
        controller.stop();
    }
    return 0;
}

int roundTripSection()
{
    std::printf("Round trip with an executor that answers at once (one board)\n");
    RegisterBoards boards;
    if (!startBoards(boards, 1))
        return 1;
    FiscalThreadsController controller;
    controller.start();
    pump(500);
    for (int producers : {1, 16}) {
        QStringList keys;
        for (int p = 0; p < producers; ++p)
            keys << keyOf(0);
        const Figures f = drive(keys, CashboxStatusQuery, 1, quick ? 2000 : 5000);
        std::printf("  %2d producer(s): %9.1f tasks/s  p50 %7.3f ms  p99 %7.3f ms\n", producers, f.perSecond, f.p50, f.p99);
    }
    controller.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_processing"))
        return 1;
    qSetMessagePattern(QStringLiteral("%{if-critical}%{message}%{endif}"));
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    // --idle, --load and --trip choose sections (all when none is named).
    const QStringList args = app.arguments().mid(1);
    quick = args.contains(QLatin1String("--quick"));
    const bool chosen = args.contains(QLatin1String("--idle")) || args.contains(QLatin1String("--load"))
        || args.contains(QLatin1String("--trip"));
    const bool idle = !chosen || args.contains(QLatin1String("--idle"));
    const bool load = !chosen || args.contains(QLatin1String("--load"));
    const bool trip = !chosen || args.contains(QLatin1String("--trip"));
    installScript();
    // The scripted executor answers type 9 at once and type 8 with a 30h.
    int rc = 0;
    if (trip)
        rc |= roundTripSection();
    if (load) {
        rc |= throughputSection(false);
        rc |= throughputSection(true);
    }
    if (idle)
        rc |= idleSection();
    removeScript();
    return rc;
}
