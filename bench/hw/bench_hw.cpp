// Control transfers and wall time per operation of the hardware layer,
// against the board simulator with zero latency and with the latency of
// real boards (1 ms per transfer, 30 ms per signing command, 2 ms per other
// command).
//
//   bench_hw [iterations]
//
// The program re-runs itself with the substitute libusb on its library path.

#include "benchstorage.h"
#include "usbtransfercounter.h"
#include "boardsimharness.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include "check.h"
#include "cycledata.h"
#include "fscheck.h"
#include "fsstatus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>


namespace {

brass::FixNumber money(qint64 raw)
{
    return brass::FixNumber(100, raw);
}

// The amounts agree with each other: one item of 15000, paid with 10000 in cash and 5000
// electronically. The number serves as both receipt and document number.
pellan::FsCheck receipt(quint16 number)
{
    pellan::Check check;
    check.setCheckType(pellan::CheckIncome);
    pellan::CheckOperation item;
    item.setItemName(QStringLiteral("Item"));
    item.setPrice(money(15000));
    item.setQuantity(brass::FixNumber(1000, qint64(1000)));
    item.setTotalSum(money(15000));
    item.setTaxNumber(1);
    check.addOperation(item);
    check.addPayment(pellan::CheckPayment(pellan::MoneyCash, money(10000)));
    check.addPayment(pellan::CheckPayment(pellan::MoneyElectronic, money(5000)));
    pellan::FsCheck doc;
    doc.setCheck(check, QDateTime::currentDateTime());
    doc.setCheckNumber(number);
    doc.setDocNumber(number);
    return doc;
}

// Runs op with the pass number and prints averages per pass. A pass that returns false is counted
// as failed but its transfers and time stay in the averages, so a line marked failed isn't
// comparable. iterations must not be 0.
void measure(const char* name, int iterations, const std::function<bool(int)>& op)
{
    int failures = 0;
    const quint64 before = g_transfers;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < iterations; ++i)
        if (!op(i))
            ++failures;
    const double ms = timer.nsecsElapsed() / 1e6 / iterations;
    // g_transfers keeps growing through the program, so the difference is what counts: 250 more
    // after 100 passes prints 2.5.
    const double transfers = double(g_transfers - before) / iterations;
    std::printf("  %-44s %8.1f transfers %10.3f ms%s\n", name, transfers, ms,
                failures ? qPrintable(QStringLiteral("  (%1 failed)").arg(failures)) : "");
}

// Needs the open shift that main prepares, as the receipt measurement starts with beginCheck. It
// runs twice on the same simulated board, so the second run finds what the first has written.
void runSuite(const QString& key, int n)
{
    FsWorker fs(key);
    pellan::FsStatus status;
    measure("storage status (30h, fixed size)", n, [&](int) { return fs.updateFsStatus(status); });
    measure("shift state (10h, read twice)", n, [&](int) {
        bool open = false;
        quint16 shift = 0, receipt = 0;
        quint8 code = 0;
        return fs.readCurrentCycleData(open, shift, receipt, code);
    });
    measure("receipt in the storage (15h, 07h, 16h)", n, [&](int) {
        quint8 code = 0;
        quint16 receipt = 0;
        quint32 doc = 0, sign = 0;
        const QDateTime now = QDateTime::currentDateTime();
        // The chain stops at the first command that fails, so a failed pass may have made fewer
        // transfers than a full receipt.
        return fs.beginCheck(now, code) && fs.sendDocumentData(tlv(1021, "Kassir"), code)
            && fs.makeCheck(now, 1, money(15000), code, receipt, doc, sign);
    });
    EepromRegisters regs(key);
    // A quarter of the passes for the EEPROM writes and the totals update, but at least one, which
    // keeps measure from dividing by 0: 100 gives 25, 10 gives 2.
    const int m = qMax(1, n / 4);
    measure("EEPROM u16 register write", m, [&](int i) { return regs.setLastCheckNumber(quint16(i)) == EepromNoError; });
    measure("EEPROM amount register write", m, [&](int i) { return regs.setCash(money(i * 100)) == EepromNoError; });
    measure("EEPROM 256-byte text register write", m, [&](int i) {
        // Padded to 200 characters, so the text has the same length whatever the number of digits
        // in i.
        return regs.setUserName(QStringLiteral("Organisation %1").arg(i).leftJustified(200, '.')) == EepromNoError;
    });
    pellan::CycleData cycle;
    // Holds a pointer to cycle, which is declared first and so outlives it.
    CycleTotals totals(key, &cycle);
    measure("receipt totals update (addCheck)", m, [&](int i) { return totals.addCheck(receipt(quint16(i + 1))); });
    OperationTotals t;
    measure("cached totals read (getTotals)", n, [&](int) { return totals.getTotals(1, t); });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Comes before any USB work, since the program has to be running with the substitute libusb by
    // then.
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_hw"))
        return 1;
    // Messages below critical come out empty, so they don't mix with the result table.
    qSetMessagePattern(QStringLiteral("%{if-critical}%{message}%{endif}"));
    const int n = argc > 1 ? std::atoi(argv[1]) : 100;

    QTemporaryDir tmp;
    BoardSimHarness sim(tmp.filePath(QStringLiteral("boards")));
    if (!sim.start(1) || !sim.provision(0, 5, 100)) {
        std::fprintf(stderr, "bench_hw: %s\n", qPrintable(sim.errorString()));
        return 1;
    }
    QStringList keys;
    // Exactly one, matching the single board started above; the suites use keys.first().
    if (I2CTinyUsb::scanAdapters(keys) != 1) {
        std::fprintf(stderr, "bench_hw: no simulated adapter\n");
        return 1;
    }
    {
        // In a block so that this worker is gone before runSuite makes its own for the same key.
        FsWorker fs(keys.first());
        if (!registerAndOpenShift(fs)) {
            std::fprintf(stderr, "bench_hw: the simulated storage could not be prepared\n");
            return 1;
        }
    }
    std::printf("zero latency, %d iterations:\n", n);
    runSuite(keys.first(), n);
    // Set after the preparation and the first suite, which therefore run without delays. The first
    // value is in microseconds, 1000 for 1 ms; the command times are in milliseconds.
    sim.setLatency(1000, 30, 2);
    std::printf("real-board latency (1 ms per transfer, 30/2 ms per command), %d iterations:\n", qMax(4, n / 10));
    // A tenth of the passes, as the delays make them slow, but at least 4: 100 gives 10, 25 gives
    // 4.
    runSuite(keys.first(), qMax(4, n / 10));
    // Done while sim still exists; it is destroyed when main returns.
    I2CTinyUsb::closeAllAdapters();
    return 0;
}
