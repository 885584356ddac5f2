#include "httpconnectionhandlerpool.h"

#include "httpconnection.h"
#include "httpconnectionhandler.h"
#include "httpserverlog.h"
#include "utils/heaptrim.h"
#include "sys/threadcaches.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QSettings>
#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>


HttpConnectionHandlerPool::HttpConnectionHandlerPool(QSettings *settings, HttpRequestHandler *requestHandler)
    : QObject(nullptr), settings(settings), requestHandler(requestHandler),
      eagerThreads(eagerHandlers()),
      share(std::make_shared<HttpHandlerShare>(std::max(1, eagerThreads / kThreadsPerSet)))
{
    maxThreads = settings ? settings->value("maxThreads", 100).toInt() : 100;
    int interval = settings ? settings->value("cleanupInterval", 1000).toInt() : 1000;
    if (interval <= 0)
        interval = 1000;
    cleanupTimer.start(interval);
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
    spawnTimer.setSingleShot(true);
    connect(&spawnTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::spawnIfNeeded);
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    shutdown();
    qCDebug(lcHttpServer, "HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

int HttpConnectionHandlerPool::shutdown()
{
    cleanupTimer.stop();
    spawnTimer.stop();
    QMutexLocker locker(&mutex);
    share->stopping.storeRelease(1);
    QList<HttpConnectionHandler *> all = pool + retired;
    for (HttpConnectionHandler *handler : qAsConst(all))
        handler->requestShutdown();
    const QDeadlineTimer deadline(kShutdownWaitMs);
    int detached = 0;
    for (HttpConnectionHandler *handler : qAsConst(all)) {
        if (handler->wait(deadline)) {
            delete handler;
            continue;
        }
        qCritical("HttpConnectionHandlerPool: connection handler (%p) did not stop in time, "
                  "its connection is cut and its thread left running detached",
                  static_cast<void *>(handler));
        handler->cutConnection();
        keepUntilExit(handler);
        ++detached;
    }
    pool.clear();
    retired.clear();
    // Connections still waiting in the share end with the pool.
    std::vector<HttpHandover> expired;
    std::vector<HttpHandover> ready;
    bool listenReady = false;
    share->sweep(true, expired, ready, listenReady, true);
    const auto end = [this](const HttpHandover &connection) {
        HttpConnection::closeDescriptor(connection.descriptor);
        share->connectionClosed(connection.use.get(), connection.proven);
    };
    std::for_each(expired.cbegin(), expired.cend(), end);
    std::for_each(ready.cbegin(), ready.cend(), end);
    HttpHandover work;
    while (share->take(work)) {
        share->requestEnded(work.use.get());
        end(work);
    }
    return detached;
}

void HttpConnectionHandlerPool::keepUntilExit(QObject *object)
{
    // Reachable from a global for the whole run, and never deleted: a thread
    // that may still run must not find its objects gone, not even at exit.
    static QMutex keptMutex;
    static QList<QObject *> *kept = new QList<QObject *>();
    QMutexLocker locker(&keptMutex);
    kept->append(object);
}

void HttpConnectionHandlerPool::giveBackMemory()
{
    // The listener frees the burst's heads and bodies, which its allocator
    // cache would keep (see ThreadCaches).
    brass::ThreadCaches::giveBackOwn();
    trimHeap();
}

int HttpConnectionHandlerPool::eagerHandlers()
{
    return std::max(2, QThread::idealThreadCount() / 2);
}

void HttpConnectionHandlerPool::askToGiveBackMemory()
{
    share->trimWanted.store(true);
}

bool HttpConnectionHandlerPool::memoryToGiveBack() const
{
    return share->trimWanted.load();
}

bool HttpConnectionHandlerPool::giveBackWhenIdle()
{
    // A request that starts meanwhile waits for the trim; one in progress
    // never does.
    if (share->stopping.loadAcquire() || share->busy.loadAcquire() != 0 || !share->trimWanted.exchange(false))
        return false;
    share->shrinkSlots();
    giveBackMemory();
    givenBack.fetch_add(1);
    // The other threads' caches go back at their next turn, and the memory
    // they held at the next sweep with no request in progress.
    if (!share->trimForCaches.exchange(false)) {
        const std::weak_ptr<HttpHandlerShare> weak = share;
        brass::ThreadCaches::askAll([weak] {
            if (const std::shared_ptr<HttpHandlerShare> still = weak.lock()) {
                still->trimForCaches.store(true);
                still->trimWanted.store(true);
            }
        });
    }
    return true;
}

quint64 HttpConnectionHandlerPool::memoryGivenBack() const
{
    return givenBack.load();
}

int HttpConnectionHandlerPool::busyCount() const
{
    return share->busy.loadAcquire();
}

const std::shared_ptr<HttpHandlerShare> &HttpConnectionHandlerPool::handlerShare() const
{
    return share;
}

void HttpConnectionHandlerPool::removeEndedHandlers()
{
    for (int i = pool.count() - 1; i >= 0; --i) {
        HttpConnectionHandler *handler = pool.at(i);
        if (!handler->hasEnded())
            continue;
        pool.removeAt(i);
        delete handler;
        qWarning("HttpConnectionHandlerPool: Removed ended connection handler (%p), pool size is now %i",
                 static_cast<void *>(handler), int(pool.size()));
    }
    for (int i = retired.count() - 1; i >= 0; --i) {
        if (retired.at(i)->hasEnded())
            delete retired.takeAt(i);
    }
}

HttpConnectionHandler *HttpConnectionHandlerPool::makeHandler(int set)
{
    auto *handler = new HttpConnectionHandler(settings, requestHandler, share, set);
    if (!handler->hasEnded())
        return handler;
    // The system gave no thread (a task limit reached, say): a handler
    // without one would count as held and serve nothing, for ever.
    delete handler;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ++threadsRefused;
    if (lastThreadRefusalLogMs < 0 || now - lastThreadRefusalLogMs >= 60000) {
        qWarning("HttpConnectionHandlerPool: no thread could be made for a connection handler (%lld time(s) since "
                 "the last such line); the pool holds %i handlers and tries again",
                 static_cast<long long>(threadsRefused), int(pool.size()));
        threadsRefused = 0;
        lastThreadRefusalLogMs = now;
    }
    return nullptr;
}

void HttpConnectionHandlerPool::hand(HttpHandover &&work)
{
    share->hand(std::move(work));
    spawnIfNeeded();
}

void HttpConnectionHandlerPool::spawnIfNeeded()
{
    if (share->stopping.loadAcquire() || share->queuedWork() == 0 || share->idleHandlers() > 0)
        return;
    QMutexLocker locker(&mutex);
    removeEndedHandlers();
    if (pool.count() >= maxThreads)
        return;
    if (pool.count() >= eagerThreads) {
        // One more at most a moment (looked at again when the timer fires),
        // and none while the one made last has yet to take work, once work
        // has waited that moment: for a client known good, or while the
        // processors have room for another.
        if (spawnTimer.isActive())
            return;
        const bool starting = std::any_of(pool.cbegin(), pool.cend(),
                                          [](const HttpConnectionHandler *handler) { return handler->isStarting(); });
        const bool wanted = !starting
            && (share->oldestWorkAge(true) >= kSpawnDelayMs
                || (share->oldestWorkAge() >= kSpawnDelayMs && roomForAnother()));
        if (!wanted) {
            spawnTimer.start(kSpawnDelayMs);
            return;
        }
    }
    if (HttpConnectionHandler *handler = makeHandler(int(created++ % unsigned(share->setCount()))))
        pool.append(handler);
    // More work may wait than one handler takes (or no thread could be made
    // now: tried again then).
    if (!spawnTimer.isActive())
        spawnTimer.start(kSpawnDelayMs);
}

bool HttpConnectionHandlerPool::roomForAnother()
{
    const qint64 now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Looked at until the answer is known.
    int running = 0;
    int blocked = 0;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (handler->isBlocked(now)) {
            if (++blocked > pool.count() - eagerThreads)
                return true;
        } else if (++running >= eagerThreads) {
            return false;
        }
    }
    return true;
}

int HttpConnectionHandlerPool::size() const
{
    QMutexLocker locker(&mutex);
    return pool.count();
}

int HttpConnectionHandlerPool::idleCount() const
{
    QMutexLocker locker(&mutex);
    return int(std::count_if(pool.cbegin(), pool.cend(),
                             [](const HttpConnectionHandler *handler) { return !handler->isBusy(); }));
}

int HttpConnectionHandlerPool::minimumHandlers() const
{
    const int least = settings ? settings->value("minThreads", 10).toInt() : 10;
    return std::max(0, std::min(least, maxThreads));
}

void HttpConnectionHandlerPool::cleanup()
{
    const int maxIdleHandlers = minimumHandlers();
    QMutexLocker locker(&mutex);
    removeEndedHandlers();
    // Every idle handler beyond them ends at once: after a burst (an
    // insider's pipelined requests, say) the threads, and the descriptors
    // and memory each holds, are back to their quiet figures at the next
    // tick, not one a tick for minutes. One that is needed again is made in
    // a moment.
    int idleCounter = 0;
    bool removed = false;
    for (int i = 0; i < pool.count();) {
        HttpConnectionHandler *handler = pool.at(i);
        if (handler->isBusy() || ++idleCounter <= maxIdleHandlers) {
            ++i;
            continue;
        }
        pool.removeAt(i);
        handler->retire();
        retired.append(handler);
        removed = true;
        trimOnceRetiredEnd = true;
        qCDebug(lcHttpServer, "HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i",
                static_cast<void *>(handler), int(pool.size()));
    }
    if (!removed)
        renewAfterBurst();
    locker.unlock();
    // Also where the listener does not look (it sweeps only where handlers
    // park connections).
    giveBackWhenIdle();
}

void HttpConnectionHandlerPool::renewAfterBurst()
{
    if (share->stopping.loadAcquire() || share->busy.loadAcquire() != 0)
        return;
    if (toRenew.isEmpty()) {
        if (trimOnceRetiredEnd && retired.isEmpty()) {
            // The retired handlers' threads have ended, their caches with them.
            trimOnceRetiredEnd = false;
            askToGiveBackMemory();
        }
        // Connections accepted count as requests: a burst of them (refused,
        // idle) leaves the handlers' caches as full.
        const quint64 served =
            share->served.load(std::memory_order_relaxed) + share->accepted.load(std::memory_order_relaxed);
        if (served - servedAtRenewal < kRenewAfterRequests)
            return;
        servedAtRenewal = served;
        toRenew = pool;
    }
    // Every idle handler at one tick, so that the memory goes back at the
    // next (a handler a tick kept the burst's pages for as many seconds as
    // there are handlers). One that is serving (a parked connection's next
    // request, say) is renewed at a later tick, once it is idle.
    for (int turns = toRenew.size(); turns > 0 && !toRenew.isEmpty(); --turns) {
        HttpConnectionHandler *handler = toRenew.takeFirst();
        const int at = pool.indexOf(handler);
        if (at < 0)
            continue;
        if (handler->isBusy()) {
            toRenew.append(handler);
            continue;
        }
        pool.removeAt(at);
        handler->retire();
        retired.append(handler);
        // On the same set: each set keeps its handlers.
        if (HttpConnectionHandler *renewed = makeHandler(handler->epollSet()))
            pool.append(renewed);
        trimOnceRetiredEnd = true;
    }
}
