// Control transfers per second through the substitute libusb and the board
// simulator's socket, on one and on several threads, and whole storage
// module status exchanges per second.
//
//   bench_boardsim [transfers-per-thread]
//
// Finds the simulator program through NALVEX_BUILD_DIR or the build folder it
// was built in; runs the simulator in a temporary folder.

#include "boardsimharness.h"
#include "usbi2c.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Each worker opens its own handle and sends perThread requests; the rate is the planned total
// over the wall time until the last worker ends, so thread start and opening count too. With 4
// threads of 50000 requests done in 2 seconds it is 200000 / 2 = 100000 per second. Failed
// requests stay in that total and are only reported beside it.
double transfersPerSecond(const QList<struct usb_device*>& devices, int threads, int perThread)
{
    // Shared by the workers through a reference, so it must be atomic and must outlive them; the
    // wait below ensures the latter.
    std::atomic<int> failures{0};
    std::vector<QThread*> workers;
    QElapsedTimer timer;
    timer.start();
    for (int t = 0; t < threads; ++t) {
        // Threads beyond the number of devices wrap round and share a board; the list must not be
        // empty, or the remainder divides by zero.
        struct usb_device* dev = devices[t % devices.size()];
        workers.push_back(QThread::create([dev, perThread, &failures] {
            usb_dev_handle* h = usb_open(dev);
            if (!h) {
                // Counts as one failure, although none of this thread's perThread requests is
                // made.
                ++failures;
                return;
            }
            char status = 0;
            for (int i = 0; i < perThread; ++i)
                if (usb_control_msg(h, usbi2c::kIn, 3, 0, 0, &status, 1, 1000) != 1)
                    ++failures;
            usb_close(h);
        }));
        workers.back()->start();
    }
    for (QThread* w : workers) {
        // A QThread must have finished before it is deleted.
        w->wait();
        delete w;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (failures)
        std::printf("  (%d failed transfers)\n", failures.load());
    return threads * perThread / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int perThread = argc > 1 ? QByteArray(argv[1]).toInt() : 50000;
    QTemporaryDir tmp;
    BoardSimHarness sim(tmp.filePath("boards"));
    if (!sim.start(4, 0)) {
        std::fprintf(stderr, "%s\n", qPrintable(sim.errorString()));
        return 1;
    }
    const QList<struct usb_device*> devices = usbi2c::adapters();
    if (devices.size() != 4) {
        std::fprintf(stderr, "expected 4 adapters, found %d\n", int(devices.size()));
        return 1;
    }
    // Four boards for at most four threads: each thread has a board to itself.
    for (int threads : {1, 2, 4}) {
        const double rate = transfersPerSecond(devices, threads, perThread);
        std::printf("control transfers, %d thread(s): %.0f per second\n", threads, rate);
    }

    usb_dev_handle* h = usb_open(devices[0]);
    usbi2c::Bus bus(h);
    // One exchange takes several transfers, so a tenth of the count is enough: 50000 gives 5000.
    const int exchanges = perThread / 10;
    QElapsedTimer timer;
    timer.start();
    int good = 0;
    for (int i = 0; i < exchanges; ++i)
        good += usbi2c::exchange(bus, 0x30).ok ? 1 : 0;
    std::printf("status command exchanges (probe, write, probe, read 6, read 36 with status checks): %.0f per second, %d/%d good\n",
                exchanges / (timer.nsecsElapsed() / 1e9), good, exchanges);
    usb_close(h);
    return 0;
}
