// The head put before an earlier release's day file begun again: the copy
// of a file of <MB> megabytes (default 100) in [folder] (default a new
// temporary folder), timed, and the longest wait of an entry logged by
// another thread meanwhile (the copy is made under the logger's lock).
#include "logger/loggermanager.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("benchlog"));
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100;
    QTemporaryDir temporary(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/loghead-XXXXXX")
                                     : QDir::tempPath() + QStringLiteral("/loghead-XXXXXX"));
    if (!temporary.isValid() || !QDir().mkpath(temporary.filePath(QStringLiteral("days")))) {
        std::fprintf(stderr, "no folder\n");
        return 1;
    }
    const QString days = temporary.filePath(QStringLiteral("days"));
    const QDate day(2027, 3, 9);
    QFile earlier(days + QStringLiteral("/2027-03-09_benchlog.log"));
    if (!earlier.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray line = QByteArray(99, 'e') + '\n';
    QByteArray block;
    for (int i = 0; i < 10486; ++i)
        block += line;
    for (qint64 i = 0; i < megabytes; ++i)
        earlier.write(block);
    earlier.close();
    ::sync();

    LoggerManager::initLog(temporary.path(), 30, true, QtDebugMsg);
    std::atomic<bool> stop{false};
    std::atomic<qint64> longest{0};
    std::atomic<qint64> entries{0};
    std::thread logger([&]() {
        QElapsedTimer each;
        while (!stop.load()) {
            each.start();
            qInfo("an entry beside the copy");
            longest.store(qMax(longest.load(), each.nsecsElapsed()));
            entries.fetch_add(1);
        }
    });
    while (entries.load() < 100)
        std::this_thread::yield();
    longest.store(0);
    QElapsedTimer timer;
    timer.start();
    LoggerManager::noteDayBegun(days, day, LoggerManager::BEGUN_BY_CLOCK);
    const qint64 took = timer.nsecsElapsed();
    stop = true;
    logger.join();
    LoggerManager::releaseLog();
    QFile headed(earlier.fileName());
    headed.open(QIODevice::ReadOnly);
    std::printf("%lld MB: head put in %.1f ms, longest entry wait %.1f ms, file %s\n", megabytes, took / 1e6,
                longest.load() / 1e6, headed.read(10) == "LOG ORDER " ? "headed" : "NOT headed");
    return 0;
}
