// Documents per second drained from one and from four simulated storage
// modules to the operator emulator, which closes the connection after each
// answer as real operators do. Each module is driven the way the register
// thread drives it: read the message out of the module (22h-25h), hand it to
// the register's OfdWorker on its own thread, wait for the operator's
// receipt and write it back (26h).
//
//   bench_ofd [documents-per-module] [--real-latency]
//
// --real-latency gives the simulated boards the timing of real ones (1 ms
// per USB transfer, 30 ms per signing command, 2 ms per other command).
// The program re-runs itself with the substitute libusb on its library path.

#include "benchstorage.h"
#include "boardsimharness.h"
#include "ofdemulator.h"
#include "processing/ofdworker.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "workers/abstractworkerthread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

QString keyOf(int board)
{
    return QStringLiteral("5##%1").arg(100 + board);
}

quint16 unsentCount(FsWorker& fs)
{
    pellan::FiscalStorageAnswer answer;
    pellan::FsOfdTransportState state;
    if (!fs.readOfdExchangeStatus(answer) || answer.getFsOfdTransportState(state) != 0)
        return 0xFFFF;
    return state.offlineDocsCount();
}

// Registration, shift opening and receipts until the module holds `count`
// documents for the operator.
bool fillModule(const QString& key, int count)
{
    FsWorker fs(key);
    if (!fs.readFsInfo() || !registerAndOpenShift(fs))
        return false;
    quint8 code = 0;
    quint16 receipt = 0;
    quint32 doc = 0, sign = 0;
    for (int i = 2; i < count; ++i) {
        if (!fs.beginCheck(QDateTime::currentDateTime(), code) || !fs.sendDocumentData(tlv(1021, "Kassir"), code)
            || !fs.makeCheck(QDateTime::currentDateTime(), 1, brass::FixNumber(100, qint64(100 + i)), code, receipt,
                             doc, sign))
            return false;
    }
    return unsentCount(fs) == count;
}

// One register's exchange loop on a thread of its own.
class Drainer
{
public:
    Drainer(const QString& key, quint16 port)
        : m_key(key)
        , m_worker(new OfdWorker(key, OfdData(QStringLiteral("7704211201"), QStringLiteral("127.0.0.1"), port)))
        , m_thread(m_worker, nullptr)
    {
        QObject::connect(m_worker, &OfdWorker::receiptRecieved, m_worker, [this](QByteArray data) {
            QMutexLocker lock(&m_mutex);
            m_receipts.append(data);
            m_arrived.wakeAll();
        }, Qt::DirectConnection);
        m_thread.start();
    }
    ~Drainer()
    {
        m_thread.quit();
        m_thread.wait();
    }

    // Sends every document the module holds; returns how many were confirmed.
    int run()
    {
        FsWorker fs(m_key);
        fs.readFsInfo();
        fs.setOfdConnectionState(1);
        int confirmed = 0;
        while (unsentCount(fs) > 0) {
            QByteArray message;
            if (!fs.readOfdMessage(message))
                break;
            QMetaObject::invokeMethod(m_worker, "sendDocument", Qt::QueuedConnection, Q_ARG(QByteArray, message));
            QByteArray receipt;
            {
                QMutexLocker lock(&m_mutex);
                while (m_receipts.isEmpty())
                    if (!m_arrived.wait(&m_mutex, 10000))
                        return confirmed;
                receipt = m_receipts.takeFirst();
            }
            pellan::FiscalStorageAnswer answer;
            if (!fs.sendOfdReceipt(receipt, answer) || int(answer.answerCode()) != 0)
                break;
            ++confirmed;
        }
        return confirmed;
    }

private:
    QString m_key;
    OfdWorker* m_worker;
    brass::AbstractWorkerThread m_thread;
    QMutex m_mutex;
    QWaitCondition m_arrived;
    QList<QByteArray> m_receipts;
};

// Drains the given boards in parallel; returns documents per second.
double drain(const QList<int>& boards, quint16 port, int expected)
{
    std::atomic<int> confirmed{0};
    QList<QThread*> threads;
    for (int b : boards) {
        const QString key = keyOf(b);
        threads.append(QThread::create([key, port, &confirmed] {
            Drainer d(key, port);
            confirmed += d.run();
        }));
    }
    QEventLoop loop;
    std::atomic<int> finished{0};
    for (QThread* t : threads)
        QObject::connect(t, &QThread::finished, &loop, [&] {
            if (++finished == threads.size())
                loop.quit();
        }, Qt::QueuedConnection);
    QElapsedTimer timer;
    timer.start();
    for (QThread* t : threads)
        t->start();
    loop.exec();
    const qint64 ms = qMax<qint64>(1, timer.elapsed());
    qDeleteAll(threads);
    if (confirmed != expected)
        std::fprintf(stderr, "only %d of %d documents confirmed\n", int(confirmed), expected);
    return confirmed * 1000.0 / double(ms);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_ofd"))
        return 1;
    qSetMessagePattern(QStringLiteral("%{if-critical}%{message}%{endif}"));

    int perModule = 100;
    bool realLatency = false;
    for (const QString& arg : app.arguments().mid(1)) {
        if (arg == QLatin1String("--real-latency"))
            realLatency = true;
        else if (arg.toInt() > 2)
            perModule = arg.toInt();
    }

    QTemporaryDir tmp;
    qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
    OfdWorker::setDumpFileName(tmp.filePath(QStringLiteral("var/ofd_file.bin")));
    BoardSimHarness sim(tmp.filePath(QStringLiteral("boards")));
    if (!sim.start(5)) {
        std::fprintf(stderr, "board simulator: %s\n", qPrintable(sim.errorString()));
        return 1;
    }
    for (int b = 0; b < 5; ++b)
        sim.provision(b, 5, 100 + b);
    QStringList keys;
    if (I2CTinyUsb::scanAdapters(keys) != 5) {
        std::fprintf(stderr, "adapters not found\n");
        return 1;
    }
    for (int b = 0; b < 5; ++b)
        if (!fillModule(keyOf(b), perModule)) {
            std::fprintf(stderr, "could not fill module %d\n", b);
            return 1;
        }
    if (realLatency)
        sim.setLatency(1000, 30, 2);

    OfdEmulator ofd;
    if (!ofd.listen()) {
        std::fprintf(stderr, "emulator: %s\n", qPrintable(ofd.errorString()));
        return 1;
    }

    std::printf("OFD drain, %d documents per module, %s latency, operator closes after each answer\n", perModule,
                realLatency ? "real-board" : "zero");
    const double one = drain({0}, ofd.port(), perModule);
    std::printf("  1 module : %8.1f documents/s\n", one);
    const double four = drain({1, 2, 3, 4}, ofd.port(), 4 * perModule);
    std::printf("  4 modules: %8.1f documents/s (%.1f per module)\n", four, four / 4);
    std::printf("  operator connections: %d, accepted messages: %d\n", ofd.connectionsCount(), ofd.acceptedCount());

    I2CTinyUsb::closeAllAdapters();
    return 0;
}
