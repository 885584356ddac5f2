// bench_fileloader load <url> <target> <blockSize>: downloads with the file
//   loader and prints seconds and MB/s.
// bench_fileloader sha1 <file>: prints the digest and the seconds calcSha1 took.
#include "httpfileloader/httpfileloader.h"
#include "updates/updateshelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <cstdio>

namespace {

// Receives the loader's report. done is kept apart from result because an empty file name is a
// valid report too: it stands for a failed download.
class Waiter : public QObject
{
    Q_OBJECT
public:
    QString result;
    bool done = false;
public slots:
    // Connected by its text in SLOT(), so the name and the parameter type have to match that
    // string; a mismatch shows at run time, not when compiling.
    void onFinished(const QString &file)
    {
        result = file;
        done = true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "sha1") {
        brass::UpdatesHelper helper(brass::UpdatePkgConfig("."), ".", "bench");
        QElapsedTimer t;
        t.start();
        const QByteArray digest = helper.calcSha1(args[2]);
        const double s = t.nsecsElapsed() / 1e9;
        std::printf("%s %.3f s %.1f MB/s\n", digest.toHex().constData(), s,
                    QFileInfo(args[2]).size() / 1e6 / s);
        return 0;
    }
    if (args.size() < 5 || args[1] != "load") {
        std::fprintf(stderr, "usage: %s load <url> <target> <blockSize> | sha1 <file>\n", argv[0]);
        return 2;
    }
    Waiter waiter;
    // Started before the download call, so setting up the thread and the connection is part of the
    // time.
    QElapsedTimer t;
    t.start();
    // The QPointer turns null by itself when the thread object is deleted, which the wait below
    // relies on. Null right after the call means that nothing was started.
    const QPointer<QThread> thread = brass::HttpFileLoader::download(
        args[2], args[3], &waiter, SLOT(onFinished(QString)), args[4].toInt());
    if (!thread)
        return 1;
    // Waits for both the report and the end of the thread object, so main does not return while
    // the loader's thread still exists. Processing events here is what delivers calls queued for
    // this thread.
    while (!waiter.done || thread)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double s = t.nsecsElapsed() / 1e9;
    if (waiter.result.isEmpty()) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    // MB are millions of bytes: 50,000,000 bytes in 2 s print as 25.0 MB/s.
    std::printf("%.3f s %.1f MB/s\n", s, QFileInfo(args[3]).size() / 1e6 / s);
    return 0;
}

#include "bench_fileloader.moc"
