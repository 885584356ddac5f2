// A 100-item receipt (paid by card and in cash, with change) fiscalised
// through the receipt mode executor, as the register thread runs it, against
// the board simulator with zero latency and with the latency of real boards
// (1 ms per transfer, 30 ms per signing command, 2 ms per other command).
// Reports per receipt: the CPU time of this process (the simulator runs in
// its own), the USB control transfers, and the wall time.
//
//   bench_executors [receipts]
//   bench_executors <receipts> <note entries>
//
// The second form measures the register's note with a journal of that many
// requests (1000: a busy register's day) against a smaller one: one-item
// receipts at zero latency only, each of which adds an entry to the journal
// and, once it is full, takes the oldest out. Compare two runs as whole
// processes (e.g. with /usr/bin/time -v), the journal full against 32
// entries.
//
//   bench_executors <calls> <note entries> <registers> [older]
//
// The third form measures the question every new request asks before it is
// stored: whether another register's note or journal knows it
// (DocumentNote::runElsewhere), with that many other registers, each with a
// journal of that many entries: per call, the first (every file read), with
// the files unchanged, and with one register's note rewritten before each
// call (a register at work). With "older", the journals are as the previous
// version wrote them (no register-free form of the identities): each
// register is then asked by its own form of the identity. It also reports
// the heap the process holds for the registers' journals (in use after
// they are written, less before) and the resident size, per register.
//
//   bench_executors start <registers> [folder]
//
// The fourth form measures what a start spends on the registers' journals:
// that many registers' full journals (a whole write of 1,000 entries and
// 990 steps of one entry appended after it, as a busy day leaves them)
// are written into a folder, then read by a process of their own as the
// first request after a start reads them (every register's note and
// journal, from a thread other than the main one, as a request handler
// does, under the server's allocator settings): the wall and CPU time of
// that first look, and the heap in use and
// the resident size it leaves, per register (the resident size as it is,
// and after what was let go is given back). With a folder, the journals
// are written there once and kept, and read from it when it holds them.
//
// The program re-runs itself with the substitute libusb on its library path.

#include "boardsimharness.h"
#include "processing/documentsink.h"
#include "processing/documentnote.h"
#include "processing/fisctask.h"
#include "processing/frstate.h"
#include "processing/regmodeexecutor.h"
#include "registeredboard.h"
#include "simbench.h"
#include "usbtransfercounter.h"
#include "wrappers/i2ctinyusb.h"

#include "cycledata.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include <sys/resource.h>
#include <time.h>

namespace {

// The documents store's place: takes the document and forgets it.
class NullSink : public DocumentSink
{
public:
    bool saveDocument(qint64, qint64, qint64, const QDateTime&, const pellan::RegData&, const QVariantMap&) override
    {
        return true;
    }
};

struct Cpu
{
    double user = 0;
    double system = 0;
};

Cpu cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return { usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
             usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3 };
}

// 100 items of 1.00 to 100.00; 2000.00 by card, the rest in cash rounded up
// to whole hundreds (the excess is the change).
QVariantList hundredItems()
{
    QVariantList props;
    qint64 total = 0;
    for (int i = 1; i <= 100; ++i) {
        const qint64 price = i * 100;
        total += price;
        props << QVariantMap{ { "tag", 1059 },
                              { "fiscprops", QVariantList{ QVariantMap{ { "tag", 1214 }, { "value", 4 } },
                                                           QVariantMap{ { "tag", 1212 }, { "value", 1 } },
                                                           QVariantMap{ { "tag", 1030 }, { "value", QStringLiteral("Товар %1").arg(i) } },
                                                           QVariantMap{ { "tag", 1079 }, { "value", price } },
                                                           QVariantMap{ { "tag", 1023 }, { "value", "1" } },
                                                           QVariantMap{ { "tag", 1199 }, { "value", 1 + i % 6 } } } } };
    }
    const qint64 card = 200000;
    props << QVariantMap{ { "tag", 1081 }, { "value", card } }
          << QVariantMap{ { "tag", 1031 }, { "value", ((total - card) / 10000 + 1) * 10000 } };
    return props;
}

bool runReceipts(const char* title, int n, FsWorker& fs, const QString& key, pellan::RegData& reg,
                 pellan::CycleData& cycle, const QVariantList& props)
{
    int failures = 0;
    const quint64 transfers = g_transfers;
    const quint64 storage = g_storageTransfers;
    const quint64 eeprom = g_eepromTransfers;
    const Cpu cpu = cpuMs();
    QElapsedTimer timer;
    timer.start();
    static int session = 0;
    for (int i = 0; i < n; ++i) {
        const FiscTaskResult result =
            sellThroughExecutor(fs, key, reg, cycle, props, QStringLiteral("receipt-%1").arg(++session));
        if (result.result() != 0) {
            ++failures;
            std::fprintf(stderr, "  receipt refused: %d %s\n", result.result(), qPrintable(result.resultDescription()));
        }
    }
    std::printf("%s, %d receipts:\n", title, n);
    const Cpu used = cpuMs();
    std::printf("  CPU %.3f ms per receipt (user %.3f, system %.3f), %.1f USB transfers per receipt (storage %.1f, "
                "EEPROM %.1f), wall %.1f ms per receipt%s\n",
                (used.user - cpu.user + used.system - cpu.system) / n, (used.user - cpu.user) / n,
                (used.system - cpu.system) / n, double(g_transfers - transfers) / n,
                double(g_storageTransfers - storage) / n, double(g_eepromTransfers - eeprom) / n,
                timer.nsecsElapsed() / 1e6 / n,
                failures ? qPrintable(QStringLiteral(" (%1 refused)").arg(failures)) : "");
    return failures == 0;
}

// One item of 1.00, paid in cash.
QVariantList oneItem()
{
    return { QVariantMap{ { "tag", 1059 },
                          { "fiscprops", QVariantList{ QVariantMap{ { "tag", 1214 }, { "value", 4 } },
                                                       QVariantMap{ { "tag", 1212 }, { "value", 1 } },
                                                       QVariantMap{ { "tag", 1030 }, { "value", QStringLiteral("Товар") } },
                                                       QVariantMap{ { "tag", 1079 }, { "value", 100 } },
                                                       QVariantMap{ { "tag", 1023 }, { "value", "1" } },
                                                       QVariantMap{ { "tag", 1199 }, { "value", 1 } } } } },
             QVariantMap{ { "tag", 1031 }, { "value", 100 } } };
}

// The register's note with a journal of `entries` requests made before,
// each with its module, document, sign and meaning, and (unless `older`:
// entries as the previous version wrote them) the identity's register-free
// form.
bool fillJournal(const QString& key, const QString& module, int entries, bool older = false)
{
    DocumentNote note = DocumentNote::load(key);
    for (int i = 0; i < entries; ++i) {
        DocumentNote::Past past;
        past.taskId = QStringLiteral("earlier-%1").arg(i).toUtf8().toBase64() + QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        past.kind = 0x15;
        past.lastDoc = quint32(i);
        past.docNumber = quint32(i + 1);
        past.fsNumber = module;
        past.fiscalSign = 3000000000 + i;
        past.digest = QString(64, QLatin1Char('a' + i % 6));
        if (!older)
            past.across = (quint64(qHash(key)) << 32) | quint64(i + 1);
        note.past.prepend(past);
    }
    return DocumentNote::store(key, note);
}

// Microseconds per runElsewhere() of new requests (none of the notes knows
// them) with `registers` registers of `entries` journal entries each
// (`older`: written by the previous version, without the register-free form
// of the identities).
bool benchElsewhere(int calls, int entries, int registers, bool older)
{
    QTemporaryDir tmp;
    DocumentNote::setFolder(tmp.filePath(QStringLiteral("registers")));
    const QString module = QStringLiteral("9999078900001234");
    // The heap in use and the resident size, after what was let go is given back.
    const auto held = [] {
        malloc_trim(0);
        long rssPages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            long size = 0;
            if (std::fscanf(statm, "%ld %ld", &size, &rssPages) != 2)
                rssPages = 0;
            std::fclose(statm);
        }
        return std::make_pair(double(mallinfo2().uordblks), double(rssPages) * double(sysconf(_SC_PAGESIZE)));
    };
    const auto heldBefore = held();
    for (int r = 0; r < registers; ++r)
        if (!fillJournal(makeFrKey(QStringLiteral("5"), QString::number(200000 + r)), module, entries, older))
            return false;
    const auto heldAfter = held();
    std::printf("journals of %d registers of %d entries%s held: heap %.1f KB per register, resident %.1f KB per "
                "register\n",
                registers, entries, older ? " (previous version's files)" : "",
                (heldAfter.first - heldBefore.first) / 1024.0 / registers,
                (heldAfter.second - heldBefore.second) / 1024.0 / registers);
    const QString key = makeFrKey(QStringLiteral("5"), QStringLiteral("100000"));
    const QString busy = makeFrKey(QStringLiteral("5"), QStringLiteral("200000"));
    DocumentNote working = DocumentNote::load(busy);
    working.stage = DocumentNote::Opening;
    working.lastDoc = quint32(entries);
    int call = 0;
    // The CPU time of this thread: the machine's other work does not count.
    const auto cpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const auto ask = [&](int times, bool rewrite) {
        qint64 spent = 0;
        for (int i = 0; i < times; ++i, ++call) {
            if (rewrite) {
                working.stage = DocumentNote::Stage(1 + i % 3);
                DocumentNote::store(busy, working);
            }
            FiscTask task;
            task.setType(FiscalCheck);
            task.setCabinetId(QStringLiteral("1"));
            task.setClientId(QStringLiteral("till"));
            task.setSessionId(QStringLiteral("new-%1").arg(call));
            QString check;
            const qint64 start = cpuNs();
            const QString found = DocumentNote::runElsewhere(task, key, check);
            spent += cpuNs() - start;
            if (!found.isEmpty())
                return -1.0;
        }
        return spent / 1000.0 / times;
    };
    const double first = ask(1, false);
    const double steady = ask(calls, false);
    const double working_ = ask(calls, true);
    std::printf("runElsewhere, %d registers of %d entries%s, CPU per call: first %.1f us, files unchanged %.2f us, "
                "one note rewritten before each %.2f us\n",
                registers, entries, older ? " (previous version's files)" : "", first, steady, working_);
    return first >= 0 && steady >= 0 && working_ >= 0;
}

long residentKb()
{
    long size = 0;
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &pages) != 2)
            pages = 0;
        std::fclose(statm);
    }
    return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The fourth form, in the process that reads: the first look of a start
// at `registers` registers' files in `folder`.
bool benchStartRead(const QString& folder, int registers)
{
    // The server's allocator settings (its main).
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    DocumentNote::setFolder(folder);
    const long rssBefore = residentKb();
    const double heapBefore = double(mallinfo2().uordblks);
    QElapsedTimer wall;
    double wallMs = 0;
    double cpuMs = 0;
    QString found = QStringLiteral("-");
    std::thread handler([&] {
        FiscTask task;
        task.setType(FiscalCheck);
        task.setCabinetId(QStringLiteral("1"));
        task.setClientId(QStringLiteral("till"));
        task.setSessionId(QStringLiteral("first-after-start"));
        QString check;
        timespec t0{};
        timespec t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        wall.start();
        found = DocumentNote::runElsewhere(task, makeFrKey(QStringLiteral("5"), QStringLiteral("100000")), check);
        wallMs = double(wall.nsecsElapsed()) / 1e6;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        cpuMs = double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
    });
    handler.join();
    const long rssAfter = residentKb();
    const double heapAfter = double(mallinfo2().uordblks);
    malloc_trim(0);
    const long rssTrimmed = residentKb();
    std::printf("start, %d registers' full journals: first look %.1f ms wall, %.1f ms CPU; per register: heap "
                "%.1f KB, resident %.1f KB (%.1f KB given back)\n",
                registers, wallMs, cpuMs, (heapAfter - heapBefore) / 1024.0 / registers,
                double(rssAfter - rssBefore) / registers, double(rssTrimmed - rssBefore) / registers);
    return found.isEmpty();
}

// The fourth form: the journals written, then read by a process of its own.
bool benchStart(int registers, const QString& kept)
{
    QTemporaryDir tmp;
    const QString folder = kept.isEmpty() ? tmp.filePath(QStringLiteral("registers")) : kept;
    DocumentNote::setFolder(folder);
    if (!kept.isEmpty() && QDir(folder).entryList({QStringLiteral("journal-*.log")}).size() >= registers)
        registers = -registers; // written before: read only

    const QString module = QStringLiteral("9999078900001234");
    for (int r = 0; r < registers; ++r) {
        const QString key = makeFrKey(QStringLiteral("5"), QString::number(200000 + r));
        if (!fillJournal(key, module, DocumentNote::kPastKept))
            return false;
        for (int i = 0; i < 990; ++i) {
            DocumentNote note = DocumentNote::load(key);
            DocumentNote::Past past;
            past.taskId = QStringLiteral("later-%1").arg(i).toUtf8().toBase64() + QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
            past.kind = 0x15;
            past.lastDoc = quint32(DocumentNote::kPastKept + i);
            past.docNumber = past.lastDoc + 1;
            past.fsNumber = module;
            past.fiscalSign = 3100000000 + i;
            past.digest = QString(64, QLatin1Char('a' + i % 6));
            past.across = (quint64(qHash(key)) << 32) | quint64(DocumentNote::kPastKept + i + 1);
            note.remember(past);
            if (!DocumentNote::store(key, note))
                return false;
        }
    }
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedChannels);
    reader.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("startread"), folder, QString::number(qAbs(registers))});
    return reader.waitForFinished(-1) && reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 3 && !qstrcmp(argv[1], "startread")) {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return benchStartRead(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3])) ? 0 : 1;
    }
    if (argc > 2 && !qstrcmp(argv[1], "start")) {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return benchStart(std::atoi(argv[2]), argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString()) ? 0 : 1;
    }
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_executors"))
        return 1;
    // The executors' log lines go nowhere: only their making is measured.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const int n = argc > 1 ? std::atoi(argv[1]) : 50;
    if (argc > 3)
        return benchElsewhere(n, std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 && !qstrcmp(argv[4], "older")) ? 0
                                                                                                            : 1;

    QTemporaryDir tmp;
    qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
    DocumentNote::setFolder(tmp.filePath(QStringLiteral("registers")));
    DocumentSink::install(QSharedPointer<NullSink>::create());
    BoardSimHarness sim(tmp.filePath(QStringLiteral("boards")));
    if (!sim.start(1) || !sim.provision(0, 5, 100)) {
        std::fprintf(stderr, "bench_executors: %s\n", qPrintable(sim.errorString()));
        return 1;
    }
    QStringList keys;
    if (I2CTinyUsb::scanAdapters(keys) != 1) {
        std::fprintf(stderr, "bench_executors: no simulated adapter\n");
        return 1;
    }
    const QString key = keys.first();
    bool ok = true;
    {
        FsWorker fs(key);
        pellan::RegData reg;
        pellan::CycleData cycle;
        if (!registerSimulatedBoard(fs, key, reg)) {
            std::fprintf(stderr, "bench_executors: the simulated storage could not be registered\n");
            return 1;
        }
        if (argc > 2) {
            const int entries = std::atoi(argv[2]);
            const QVariantList one = oneItem();
            ok = runReceipts("warm-up (opens the shift)", 1, fs, key, reg, cycle, one)
                 && fillJournal(key, reg.fsNumber().trimmed(), entries);
            ok = ok && runReceipts(qPrintable(QStringLiteral("one item, a journal of %1 requests").arg(entries)), n, fs,
                                   key, reg, cycle, one);
        } else {
            const QVariantList props = hundredItems();
            // The first receipt opens the shift and warms the caches.
            ok = runReceipts("warm-up (opens the shift)", 1, fs, key, reg, cycle, props);
            ok = runReceipts("zero latency", n, fs, key, reg, cycle, props) && ok;
            sim.setLatency(1000, 30, 2);
            ok = runReceipts("real-board latency (1 ms per transfer, 30/2 ms per command)", qMax(3, n / 10), fs, key,
                             reg, cycle, props) && ok;
        }
    }
    I2CTinyUsb::closeAllAdapters();
    return ok ? 0 : 1;
}
