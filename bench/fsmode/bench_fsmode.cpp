// The storage mode against the board simulator, with zero latency and with
// the latency of real boards (1 ms per transfer, 30 ms per signing command,
// 2 ms per other command):
// - a registration (task 1) of a blank board from its JSON requisites: wall
//   time and USB control transfers, split between the storage module and
//   the board EEPROM (the registration record write dominates);
// - the shift repair (restoreCycleDataSilent) when the board's shift record
//   says closed while the storage's shift is open with settlements reports
//   after its opening: the walk goes back one document at a time; per
//   document walked and in all.
//
//   bench_fsmode [reports]
//
// The program re-runs itself with the substitute libusb on its library path.

#include "boardsimharness.h"
#include "processing/documentnote.h"
#include "processing/documentsink.h"
#include "processing/frstate.h"
#include "processing/fsmodeexecutor.h"
#include "processing/regmodeexecutor.h"
#include "processing/xmodeexecutor.h"
#include "usbtransfercounter.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include "cycledata.h"
#include "regnumbervalidator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

// Answers that the document was saved but keeps nothing, so no store's cost enters the figures.
class NullSink : public DocumentSink
{
public:
    bool saveDocument(qint64, qint64, qint64, const QDateTime&, const pellan::RegData&, const QVariantMap&) override
    {
        return true;
    }
};

// A starting point for a measurement: the running totals are copied when the object is made, and
// print() shows what was added since. The totals are not reset, so several objects can measure one
// after another.
struct Counts
{
    quint64 all = g_transfers;
    quint64 storage = g_storageTransfers;
    quint64 eeprom = g_eepromTransfers;
    QElapsedTimer timer;
    // The member initialisers run before this body, so the clock starts once the totals are
    // copied.
    Counts() { timer.start(); }
    // Divides each difference by `per`: 1 gives the whole, the number of documents gives the share
    // of one. 210 transfers over 21 documents print as 10.0. The clock keeps running, so a second
    // call also includes the time of the first one's printing.
    void print(const char* what, double per) const
    {
        std::printf("  %s: wall %.1f ms, %.1f USB transfers (storage %.1f, EEPROM %.1f)\n", what,
                    timer.nsecsElapsed() / 1e6 / per, double(g_transfers - all) / per,
                    double(g_storageTransfers - storage) / per, double(g_eepromTransfers - eeprom) / per);
    }
};

// Runs on through both sections, so no two tasks of a run share a session id.
int g_session = 0;

FiscTask makeTask(quint8 type, const QVariantMap& data = {})
{
    FiscTask t;
    t.setType(type);
    t.setCabinetId("bench");
    t.setClientId("pos");
    t.setSessionId(QStringLiteral("bench-%1").arg(++g_session));
    t.setData(data);
    return t;
}

// The mode byte is put into the register's current state before the executor runs; the caller must
// pass the one that belongs to its executor (0x60, 0x10 or 0x20 here).
FiscTaskResult run(BaseModeExecutor& exec, quint8 modeByte, const QString& key, const FiscTask& task)
{
    FrState::current(key).setModeByte(modeByte, key);
    exec.setCashier(Cashier(QStringLiteral("Кассир"), QStringLiteral("000000000000")));
    FiscTaskResult result;
    exec.execute(task, result);
    return result;
}

// Takes one board through registration, shift opening, `reports` reports and the repair. Each step
// builds on the one before, so a refused one ends the section. It registers the board, so every
// call needs a blank one of its own.
bool section(const char* title, const QString& key, int reports)
{
    std::printf("%s:\n", title);
    FsWorker fs(key);
    fs.readFsInfo();
    pellan::RegData reg;
    EepromRegisters(key).getRegData(reg);
    // The same serial goes into the registration number below and into the task's frserial, so the
    // two agree.
    const QString serial = reg.cashBoxSerial().trimmed();
    const QString inn = QStringLiteral("7707083893");
    QVariantList props;
    const QList<QPair<int, QVariant>> values{
        { 1048, QStringLiteral("ООО \"Ромашка\"") }, { 1018, inn },
        { 1037, QString::fromLatin1(pellan::RegNumberValidator::create("1", serial.toLongLong(), inn.toLatin1())) },
        { 1009, QStringLiteral("г. Москва, ул. Тверская, д. 1") }, { 1187, QStringLiteral("Магазин") },
        { 1017, QStringLiteral("7704211201") }, { 1046, QStringLiteral("ОФД") },
        { 1117, QStringLiteral("shop@example.ru") }, { 1060, QStringLiteral("www.nalog.gov.ru") }, { 1062, 1 } };
    for (const auto& v : values)
        props << QVariantMap{ { "tag", v.first }, { "value", v.second } };

    // Made after the requisites are built, so the figures cover the executor and its task but not
    // the preparation.
    Counts registration;
    {
        FsModeExecutor exec(&fs, key);
        const FiscTaskResult r =
                run(exec, 0x60, key, makeTask(1, { { "frmodel", "5" }, { "frserial", serial }, { "fiscprops", props } }));
        if (r.result() != 0) {
            std::fprintf(stderr, "  registration refused: %d\n", r.result());
            return false;
        }
    }
    registration.print("registration (task 1)", 1);

    // Read again because the registration has changed the record: the opening task takes its
    // registration number and INN from it.
    EepromRegisters(key).getRegData(reg);
    {
        RegModeExecutor exec(&fs, key);
        FiscTask open = makeTask(3);
        open.setRegNumber(reg.regNumeber());
        open.setInn(reg.userInn());
        if (run(exec, 0x10, key, open).result() != 0)
            return false;
    }
    // Each pass adds a document after the shift's opening, which lengthens the walk measured
    // below.
    for (int i = 0; i < reports; ++i) {
        XModeExecutor exec(&fs, key);
        if (run(exec, 0x20, key, makeTask(5)).result() != 0)
            return false;
    }
    EepromRegisters eeprom(key);
    pellan::CycleData cycle;
    eeprom.getCycleData(cycle);
    // Only the flags are changed in the record just read, and the storage is not touched: its
    // shift stays open while the board says closed, which is the mismatch the repair has to find.
    cycle.setFlags(pellan::CycleData::CycleClosed);
    eeprom.setCycleData(cycle);

    Counts walk;
    FsModeExecutor(&fs, key).restoreCycleDataSilent();
    // The reports and the opening document itself: 20 reports make 21 documents.
    const int walked = reports + 1;
    walk.print(qPrintable(QStringLiteral("shift repair, %1 documents walked, in all").arg(walked)), 1);
    walk.print("shift repair, per document walked", walked);
    // Starts as false, so a read that leaves it unset counts as not repaired.
    bool open = false;
    eeprom.isCycleOpen(open);
    if (!open)
        std::fprintf(stderr, "  the shift record was not repaired\n");
    return open;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_fsmode"))
        return 1;
    // Log messages are dropped so that writing them does not add to the times; the program's own
    // errors go straight to stderr and still show.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const int reports = argc > 1 ? std::atoi(argv[1]) : 20;

    // Declared before the simulator, so it is destroyed after it: the folder outlives the process
    // that works in it.
    QTemporaryDir tmp;
    qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
    DocumentNote::setFolder(tmp.filePath(QStringLiteral("registers")));
    DocumentSink::install(QSharedPointer<NullSink>::create());
    BoardSimHarness sim(tmp.filePath(QStringLiteral("boards")));
    // Two boards, as each section registers a blank one; they differ only in the serial, 100 and
    // 101, so it does not matter which the scan lists first.
    if (!sim.start(2) || !sim.provision(0, 5, 100) || !sim.provision(1, 5, 101)) {
        std::fprintf(stderr, "bench_fsmode: %s\n", qPrintable(sim.errorString()));
        return 1;
    }
    QStringList keys;
    if (I2CTinyUsb::scanAdapters(keys) != 2) {
        std::fprintf(stderr, "bench_fsmode: no simulated adapters\n");
        return 1;
    }
    bool ok = section("zero latency", keys.at(0), reports);
    // Set only now, so that the first section runs without delays.
    sim.setLatency(1000, 30, 2);
    // The call stands before `&& ok`, so the second section runs even when the first has failed.
    ok = section("real-board latency (1 ms per transfer, 30/2 ms per command)", keys.at(1), reports) && ok;
    I2CTinyUsb::closeAllAdapters();
    return ok ? 0 : 1;
}
