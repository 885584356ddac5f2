// Prints receipts per second through the check cache as a receipt uses it
// (claim, lookup, insert with collection, answer: three commits), and
// replays per second (the lookup of an answered request), with 1, 4 and 16
// threads, on the folder given (a tmpfs and a disk folder compare the cost of
// the commits). Run: bench_httpcache <folder> [receipts per thread] [thread counts, e.g. 1,4,16]
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "httpcache/httpcacheclaims.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

template <typename Body>
void runThreads(const char *what, int threads, int perThread, Body body)
{
    std::vector<std::unique_ptr<QThread>> workers;
    QElapsedTimer timer;
    const double cpu0 = cpuSeconds();
    timer.start();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(QThread::create([=] {
            for (int i = 0; i < perThread; ++i)
                body(t, i);
        }));
    for (auto &w : workers)
        w->start();
    for (auto &w : workers)
        w->wait();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpu0;
    const int total = threads * perThread;
    std::printf("%-8s threads %2d: %8.0f /s   %7.3f ms CPU each\n", what, threads, total / seconds,
                cpu * 1000.0 / total);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_httpcache <folder> [receipts per thread]\n");
        return 2;
    }
    const int perThread = argc > 2 ? QByteArray(argv[2]).toInt() : 200;
    QTemporaryDir dir(QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("cachebench-XXXXXX")));
    if (!dir.isValid())
        return 1;
    qputenv("ALLUSERSPROFILE", dir.path().toUtf8());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    HttpCache::initializeDatabase();
    std::printf("folder %s, %d receipts per thread\n", argv[1], perThread);

    QList<int> counts{1, 4, 16};
    if (argc > 3) {
        counts.clear();
        for (const QByteArray &n : QByteArray(argv[3]).split(','))
            counts << n.toInt();
    }
    int round = 0;
    for (int threads : counts) {
        ++round;
        const QVariantMap request{{"document", QVariantMap{{"data", QVariantMap{{"sum", 100}}}}}};
        const QVariantMap answer{{"fiscalSign", 3000000001u}, {"result", 0}};
        runThreads("receipt", threads, perThread, [&](int t, int i) {
            const QString client = QStringLiteral("T%1").arg(t);
            const QString session = QStringLiteral("%1-%2").arg(round).arg(i);
            HttpCacheClaims::claim("7", client, session);
            HttpCache cache;
            cache.lookup(false, "7", client, session, HttpCachePrivate::compactJson(request));
            cache.storeIncomingCheckData("7", client, session, request);
            // The register thread's own connection stores the answer.
            HttpCache().storeOutgoingCheckData("7", client, session, answer);
        });
        runThreads("lookup", threads, perThread, [&](int t, int i) {
            HttpCache cache;
            cache.lookup(false, "7", QStringLiteral("T%1").arg(t), QStringLiteral("%1-%2").arg(round).arg(i % 100));
        });
    }
    return 0;
}
