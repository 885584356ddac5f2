// gzuncompress of a 50 MB gzip body against "gzip -dc" of the same file.
#if __has_include("sys/gzipstreamwrapper.h")
#include "sys/gzipstreamwrapper.h"
// Set only when the wrapper's header is found; without it main shrinks to a notice and exit code
// 0, so the program still builds.
#define BENCH_HAS_GZIP 1
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
#ifndef BENCH_HAS_GZIP
    std::puts("bench_gzip: built without the gzip helpers");
    return 0;
#else
    const int size = 50 * 1024 * 1024;
    QByteArray plain;
    plain.reserve(size);
    // The fixed seed gives the same text in each run, which keeps packed sizes and times
    // comparable.
    QRandomGenerator random(12345);
    static const char *words[] = {"receipt ", "total ", "cashier ", "shift ", "12.50 ", "vat20 ", "\n"};
    while (plain.size() < size) {
        plain += words[random.bounded(7)];
        // About one word in ten is followed by a random number, so the body is not just seven
        // repeating words.
        if (random.bounded(10) == 0)
            plain += QByteArray::number(random.generate());
    }
    // The last append can run past the target; the exact length is what the check of got against
    // size relies on.
    plain.truncate(size);
    QTemporaryDir dir;
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    QFile f(plainPath);
    if (!f.open(QIODevice::WriteOnly))
        return 1;
    f.write(plain);
    // Closing writes out what is still buffered, before gzip reads the file by its name.
    f.close();
    QProcess gz;
    // -k keeps the plain file beside the new plain.gz.
    gz.start(QStringLiteral("/bin/gzip"), {QStringLiteral("-k"), QStringLiteral("-6"), plainPath});
    gz.waitForFinished(-1);
    QFile gzFile(plainPath + QStringLiteral(".gz"));
    if (!gzFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray packed = gzFile.readAll();

    qint64 bestOwn = -1, bestTool = -1;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray out = brass::GzipStreamWrapper::gzuncompress(packed, qint64(size) + 1, nullptr);
        // Taken before the comparison, so comparing 50 MB is not counted.
        const qint64 own = timer.elapsed();
        if (out != plain) {
            std::puts("bench_gzip: gzuncompress gave different bytes");
            return 1;
        }
        // Restarted before the process is made, so starting gzip and reading its pipe belong to
        // its figure.
        timer.restart();
        QProcess tool;
        tool.start(QStringLiteral("/bin/gzip"), {QStringLiteral("-dc"), plainPath + QStringLiteral(".gz")});
        qint64 got = 0;
        while (tool.waitForReadyRead(-1))
            got += tool.readAllStandardOutput().size();
        // The loop ends when no more output is announced; the read after this wait collects what
        // is left. The bytes are counted, not compared.
        tool.waitForFinished(-1);
        got += tool.readAllStandardOutput().size();
        const qint64 external = timer.elapsed();
        if (got != size)
            return 1;
        // -1 marks that no run has been taken yet; after that the smaller time stays, so 210, 190
        // and 200 ms give 190.
        bestOwn = bestOwn < 0 ? own : qMin(bestOwn, own);
        bestTool = bestTool < 0 ? external : qMin(bestTool, external);
    }
    std::printf("gzuncompress 50 MB (%lld bytes packed): %lld ms; gzip -dc: %lld ms\n",
                static_cast<long long>(packed.size()), static_cast<long long>(bestOwn),
                static_cast<long long>(bestTool));
    return 0;
#endif
}
