// The updates loader on one package: time to fileLoaded (download, SHA-1
// check, unpacking for a zip), throughput and peak memory above idle.
//   bench_updates <https address> <sha1 hex> <size> <full|zip> <ca.pem>
// Prints "<seconds> s <MB/s> MB/s peak +<MB> MB" or the loader's error.
// XDG_CACHE_HOME chooses the download folder. Driven by run_updates.sh.

#include "updates/updatesloader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSslConfiguration>

#include <sys/resource.h>

#include <cstdio>

namespace {

// Resident memory now, in kB.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

long peakKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_updates <url> <sha1> <size> <full|zip> <ca.pem>\n");
        return 2;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QString::fromLocal8Bit(argv[5]));
    QSslConfiguration::setDefaultConfiguration(config);
    qRegisterMetaType<UpdateInfo>("UpdateInfo");

    UpdateInfo info;
    info.setVersion(QStringLiteral("9.9.9"));
    info.setMinimumVersion(QStringLiteral("any"));
    info.setBuild(QDateTime::currentDateTime());
    info.setResourceType(qstrcmp(argv[4], "zip") == 0 ? UpdateInfo::FullZip : UpdateInfo::Full);
    info.setChangelog(QString::fromLocal8Bit(argv[1]));
    info.setFile(QString::fromLocal8Bit(argv[1]));
    info.setSha1(QByteArray::fromHex(argv[2]));
    info.setFileSize(QByteArray(argv[3]).toInt());

    UpdatesLoader loader(false);
    int result = 1;
    QElapsedTimer timer;
    QObject::connect(&loader, &UpdatesLoader::fileLoaded, &app, [&](const QString &, const UpdateInfo &) {
        result = 0;
        app.quit();
    });
    QObject::connect(&loader, &UpdatesLoader::error, &app, [&](const QString &message) {
        std::printf("error: %s\n", qPrintable(message));
        app.quit();
    });
    const long idle = residentKb();
    timer.start();
    loader.downloadUpdate(info);
    app.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (result == 0) {
        std::printf("%.3f s %.1f MB/s peak +%.1f MB\n", seconds, info.fileSize() / 1e6 / seconds,
                    (peakKb() - idle) / 1024.0);
    }
    return result;
}
