// The shift totals settled with the storage archive for a shift of many
// one-item receipts, against the board simulator with zero latency and with
// the latency of real boards (1 ms per transfer, 30 ms per signing command,
// 2 ms per other command):
// - the start-up comparison (one short archive record, 40h, per document
//   of the shift, against the EEPROM's counts and sums) when they agree;
// - the quick ledger check run after tasks;
// - the full rebuild from every document of the shift (45h, 46h), as when
//   the board cannot tell how far an update got.
// Wall time and USB control transfers, in all and per document.
//
//   bench_totals [receipts] [rebuild at real latency: 0 or 1]
//
// The program re-runs itself with the substitute libusb on its library path.

#include "processing/archivetotals.h"
#include "processing/frstate.h"
#include "registeredboard.h"
#include "simbench.h"
#include "usbtransfercounter.h"

#include "cycledata.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>

namespace {

struct Counts
{
    quint64 all = g_transfers;
    quint64 storage = g_storageTransfers;
    quint64 eeprom = g_eepromTransfers;
    QElapsedTimer timer;
    Counts() { timer.start(); }
    void print(const char* what, int documents) const
    {
        const double ms = timer.nsecsElapsed() / 1e6;
        std::printf("  %s: %.0f ms in all, %llu USB transfers (storage %llu, EEPROM %llu); per document %.2f ms, "
                    "%.1f transfers\n",
                    what, ms, static_cast<unsigned long long>(g_transfers - all),
                    static_cast<unsigned long long>(g_storageTransfers - storage),
                    static_cast<unsigned long long>(g_eepromTransfers - eeprom), ms / documents,
                    double(g_transfers - all) / documents);
    }
};

bool makeReceipts(int n, FsWorker& fs, const QString& key, pellan::RegData& reg, pellan::CycleData& cycle)
{
    const QVariantList props{
        QVariantMap{ { "tag", 1059 },
                     { "fiscprops", QVariantList{ QVariantMap{ { "tag", 1214 }, { "value", 4 } },
                                                  QVariantMap{ { "tag", 1212 }, { "value", 1 } },
                                                  QVariantMap{ { "tag", 1030 }, { "value", QStringLiteral("Чай") } },
                                                  QVariantMap{ { "tag", 1079 }, { "value", 10000 } },
                                                  QVariantMap{ { "tag", 1023 }, { "value", "1" } },
                                                  QVariantMap{ { "tag", 1199 }, { "value", 1 } } } } },
        QVariantMap{ { "tag", 1031 }, { "value", 10000 } } };
    for (int i = 0; i < n; ++i) {
        const FiscTaskResult result = sellThroughExecutor(fs, key, reg, cycle, props, QStringLiteral("receipt-%1").arg(i));
        if (result.result() != 0) {
            std::fprintf(stderr, "  receipt %d refused: %d\n", i, result.result());
            return false;
        }
    }
    return true;
}

bool measure(const char* title, FsWorker& fs, const QString& key, pellan::CycleData& cycle, int documents,
             bool rebuild)
{
    std::printf("%s, a shift of %d receipts:\n", title, documents);
    bool ok = true;
    {
        Counts c;
        ok = ArchiveTotals(&fs, key, &cycle).settle(ArchiveTotals::Compare) && ok;
        c.print("start-up comparison (totals agree)", documents);
    }
    {
        Counts c;
        ok = ArchiveTotals(&fs, key, &cycle).settle(ArchiveTotals::Quick) && ok;
        c.print("ledger check after a task", 1);
    }
    if (rebuild) {
        Counts c;
        ok = ArchiveTotals(&fs, key, &cycle).settle(ArchiveTotals::Rebuild) && ok;
        c.print("full rebuild from the archive", documents);
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_totals"))
        return 1;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Figures line by line, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    const bool rebuildSlow = argc > 2 && std::atoi(argv[2]) != 0;

    SimBench bench;
    if (!bench.start("bench_totals"))
        return 1;
    const QString& key = bench.key;
    bool ok = true;
    {
        FsWorker fs(key);
        pellan::RegData reg;
        pellan::CycleData cycle;
        if (!registerSimulatedBoard(fs, key, reg)) {
            std::fprintf(stderr, "bench_totals: the simulated storage could not be registered\n");
            return 1;
        }
        QElapsedTimer made;
        made.start();
        if (!makeReceipts(n, fs, key, reg, cycle))
            return 1;
        std::printf("%d receipts made in %.0f s\n", n, made.elapsed() / 1e3);
        ok = measure("zero latency", fs, key, cycle, n, true);
        bench.sim.setLatency(1000, 30, 2);
        ok = measure("real-board latency (1 ms per transfer, 30/2 ms per command)", fs, key, cycle, n, rebuildSlow)
            && ok;
    }
    return ok ? 0 : 1;
}
