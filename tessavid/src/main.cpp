#include "sys/threadcaches.h"
#include "tessavidroot.h"

#include "confighelper/initconfig.h"
#include "versions/appversion.h"
#include "versions/appversionmanager.h"

#include "nalvexcommit.h"
#include "nalvexversion.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>
#include <QRegularExpression>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

namespace {

// The build time from the compiler's date and time texts, as ISO 8601 text.
// This file takes the version from nalvexversion.h, so a new version
// compiles it again and the version file gets the new build's time.
QString buildTime()
{
    QString text = QStringLiteral(__DATE__ " " __TIME__);
    text.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    const QDateTime dt = QLocale(QLocale::English).toDateTime(text, QStringLiteral("MMM d yyyy hh:mm:ss"));
    return dt.toString(Qt::ISODate);
}

// SQLite keeps statistics of its memory, which nothing here reads, under
// one mutex of the process taken at every allocation; every register thread
// and HTTP handler opens and closes connections of its own, so under a
// shop's load they queue on it. Turned off before SQLite is first used (the
// Qt driver loads the same library later).
void sqliteWithoutMemoryStatistics()
{
#if defined(Q_OS_UNIX)
    void *sqlite = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!sqlite)
        return;
    using Config = int (*)(int, ...);
    const int memoryStatistics = 9; // SQLITE_CONFIG_MEMSTATUS
    if (const auto config = reinterpret_cast<Config>(dlsym(sqlite, "sqlite3_config")))
        config(memoryStatistics, 0);
#endif
}

} // namespace

int main(int argc, char **argv)
{
#if defined(__GLIBC__)
    // A few allocator arenas for the whole process, shared by every thread.
    // The HTTP server serves each connection on a thread of its own and
    // ends idle threads, so under load threads come and go all the time;
    // with the C library's default of an arena per thread (up to eight per
    // core) freed memory stays behind in arenas the next threads do not
    // use, and the resident size grows for as long as the load lasts. With
    // a single arena every thread's allocations beyond its small cache wait
    // for that arena's one lock: under thousands of connections a second
    // (clients that connect and reset at once) the listener spent a third
    // of its time waiting for it, the system's queue of clients to accept
    // overflowed and a till's connection was dropped and tried again by its
    // system seconds later. Four arenas keep both bounded (bench/README.md).
    constexpr int allocatorArenas = 4;
    mallopt(M_ARENA_MAX, allocatorArenas);
    // Blocks of 512 KiB or more are mapped on their own, and the free top
    // of every arena goes back to the system once it passes 128 KiB. The C
    // library otherwise raises both thresholds after the first large block
    // freed (up to 64 MiB for the trim): the other arenas, whose top a trim
    // does not reach, then kept megabytes after an attack (a guess flood
    // left half as much again as with the thresholds fixed). Once set,
    // neither is raised. With blocks mapped from 128 KiB (the library's
    // starting value) a large answer's blocks (a receipt of 200 lines, its
    // text and its copies) were mapped, faulted in and unmapped at every
    // request: twice the page faults per answer, for no less memory after
    // the attacks. A trim threshold of 1 MiB halved the faults again but
    // kept up to that much free in each arena after the attacks
    // (bench/README.md).
    constexpr int allocatorMapThreshold = 512 * 1024;
    constexpr int allocatorTrimThreshold = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, allocatorMapThreshold);
    mallopt(M_TRIM_THRESHOLD, allocatorTrimThreshold);
#endif
    sqliteWithoutMemoryStatistics();
    brass::AppVersionManager::addVersion(TessavidRoot::SERVICE_NAME,
                                         brass::AppVersion(QStringLiteral(NALVEX_VERSION), buildTime()));
    brass::AppVersionManager::setBuildCommit(QStringLiteral(NALVEX_COMMIT));
    brass::AppVersionManager::addLocalisation(TessavidRoot::SERVICE_NAME);
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    TessavidRoot root(argc, argv);
    // The main thread gives its allocator cache back after a burst too.
    QObject anchor;
    brass::ThreadCaches::enrol(&anchor);
    const int code = root.exec();
    brass::ThreadCaches::leave(&anchor);
    // The application object waits for the global thread pool's tasks (the
    // fiscal data operator's address looked up, say) without bound as it goes,
    // and a task queued while the system gave the pool no thread never runs:
    // waited for a bounded time here.
    bool cut = TessavidRoot::threadLeftRunning();
    if (!QThreadPool::globalInstance()->waitForDone(TessavidRoot::kWorkerStopWaitMs)) {
        qCritical().noquote() << QStringLiteral("STOP tasks of the global thread pool did not end within %1 s "
                                                "(queued while no thread could be made, say); the process ends "
                                                "without them")
                                     .arg(TessavidRoot::kWorkerStopWaitMs / 1000);
        cut = true;
    }
    if (cut) {
        // A thread left running (said so when it was left), or a task that
        // never ran, would keep the application object's and the libraries'
        // destructors waiting, or find what they tear down gone: the process
        // ends here, its output written out first.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
