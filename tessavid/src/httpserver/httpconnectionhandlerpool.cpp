#include "httpconnectionhandlerpool.h"

#include "httpconnectionhandler.h"
#include "httpserverlog.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QSettings>

#include <algorithm>

HttpConnectionHandlerPool::HttpConnectionHandlerPool(QSettings *settings, HttpRequestHandler *requestHandler)
    : QObject(nullptr), settings(settings), requestHandler(requestHandler),
      share(std::make_shared<HttpHandlerShare>())
{
    int interval = settings ? settings->value("cleanupInterval", 1000).toInt() : 1000;
    if (interval <= 0)
        interval = 1000;
    cleanupTimer.start(interval);
    connect(&cleanupTimer, &QTimer::timeout, this, &HttpConnectionHandlerPool::cleanup);
}

HttpConnectionHandlerPool::~HttpConnectionHandlerPool()
{
    shutdown();
    qCDebug(lcHttpServer, "HttpConnectionHandlerPool (%p): destroyed", static_cast<void *>(this));
}

int HttpConnectionHandlerPool::shutdown()
{
    cleanupTimer.stop();
    QMutexLocker locker(&mutex);
    for (HttpConnectionHandler *handler : qAsConst(pool))
        handler->requestShutdown();
    const QDeadlineTimer deadline(kShutdownWaitMs);
    int detached = 0;
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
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
    // Handlers left running keep the old share; the count starts anew.
    share = std::make_shared<HttpHandlerShare>();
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

void HttpConnectionHandlerPool::setHoldAllowed(bool allowed)
{
    share->holdAllowed.storeRelease(allowed ? 1 : 0);
}

int HttpConnectionHandlerPool::busyCount() const
{
    return share->busy.loadAcquire();
}

void HttpConnectionHandlerPool::removeEndedHandlers()
{
    for (int i = pool.count() - 1; i >= 0; --i) {
        HttpConnectionHandler *handler = pool.at(i);
        if (!handler->isFinished())
            continue;
        pool.removeAt(i);
        delete handler;
        qWarning("HttpConnectionHandlerPool: Removed ended connection handler (%p), pool size is now %i",
                 static_cast<void *>(handler), int(pool.size()));
    }
}

HttpConnectionHandler *HttpConnectionHandlerPool::getConnectionHandler()
{
    QMutexLocker locker(&mutex);
    // A handler whose thread has ended (an exception escaped its event loop)
    // would never serve a connection again nor become idle.
    removeEndedHandlers();
    for (HttpConnectionHandler *handler : qAsConst(pool)) {
        if (!handler->isBusy()) {
            handler->setBusy();
            return handler;
        }
    }
    const int maxThreads = settings ? settings->value("maxThreads", 100).toInt() : 100;
    if (pool.count() < maxThreads) {
        auto *handler = new HttpConnectionHandler(settings, requestHandler, share);
        handler->setBusy();
        pool.append(handler);
        return handler;
    }
    return nullptr;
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

void HttpConnectionHandlerPool::cleanup()
{
    const int maxIdleHandlers = settings ? settings->value("minThreads", 10).toInt() : 10;
    QMutexLocker locker(&mutex);
    removeEndedHandlers();
    int idleCounter = 0;
    for (int i = 0; i < pool.count(); ++i) {
        HttpConnectionHandler *handler = pool.at(i);
        if (handler->isBusy())
            continue;
        if (++idleCounter > maxIdleHandlers) {
            pool.removeAt(i);
            delete handler;
            qCDebug(lcHttpServer, "HttpConnectionHandlerPool: Removed connection handler (%p), pool size is now %i",
                   static_cast<void *>(handler), int(pool.size()));
            break;
        }
    }
}
