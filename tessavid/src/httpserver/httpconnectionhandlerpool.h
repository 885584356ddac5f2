#pragma once

#include "httphandlershare.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>

class HttpConnectionHandler;
class HttpRequestHandler;
class QSettings;

// Owns the connection handlers and the share they take their work from (see
// HttpHandlerShare). Handlers are made on demand, up to "maxThreads": at once
// while there are fewer than half the machine's cores (eagerHandlers()),
// beyond that only when handed work has waited a moment without a handler,
// and then one a moment, only
// - while fewer handlers than those made at once run: the others are
//   blocked (every handler stuck in a long request, waiting for a
//   register, say), so the processors have room for one more; or
// - for the work of a client known good (a till answered right before),
//   which a handler takes before any other.
// Strangers whose requests keep every handler running (slow readers
// pipelining requests, say) never make the pool grow: handlers beyond those
// would only share the same processors, with the registers' threads too.
// Short requests are so served by few threads, each going from one ready
// connection to the next without sleeping, rather than by many threads that
// each wake for one request. On a timer, the idle handlers beyond
// "minThreads" idle ones are all deleted at a tick. After a burst (kRenewAfterRequests
// requests since the last time), once no request is in progress, each idle
// handler is ended and a new one made in its place, all at one tick (a busy
// one at a later tick), and then the memory freed goes back to the system: a thread keeps the C library's cache
// of the small blocks it freed (which holds the pages they lie on) for as
// long as it lives, and the idle handlers kept would hold the burst's pages.
// The handlers held stay as many.
//
// The memory freed goes back to the system at one point only
// (giveBackWhenIdle), whoever asked for it, at a moment with no request in
// progress: the process's few arenas are shared by every thread, and while
// an arena is given back every thread that allocates in it waits for its
// lock, tens of milliseconds with a day's heap.
class HttpConnectionHandlerPool : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandlerPool)
public:
    HttpConnectionHandlerPool(QSettings *settings, HttpRequestHandler *requestHandler);
    // Stops the handlers (see shutdown).
    ~HttpConnectionHandlerPool() override;

    // Asks every handler to stop and waits a bounded time for busy ones. A
    // handler that does not end in time is never ended by force (that would
    // unwind through the event dispatch of its thread): it is logged as
    // critical, its connection is cut and it is left running, detached and
    // kept until the process ends. Returns how many were left so; the caller
    // must then keep the settings and the request handler alive as well.
    // The pool holds no handler afterwards, and queued or parked connections
    // are closed.
    int shutdown();

    // Requests in progress or handed over and not yet begun, from a count
    // kept as they change, so asking costs nothing.
    int busyCount() const;

    // Asks for the memory freed to go back to the system at the next moment
    // with no request in progress; safe from any thread (HttpHandlerShare::trimWanted).
    void askToGiveBackMemory();
    // Whether that was asked and has not happened yet.
    bool memoryToGiveBack() const;
    // Gives the memory back (malloc_trim, with the parked connections'
    // slots a burst left free) when it was asked for and no request is in
    // progress; whether it did. On the pool's thread: the listener looks at
    // every sweep, the pool at each cleanup tick.
    bool giveBackWhenIdle();
    // How many times giveBackWhenIdle gave the memory back.
    quint64 memoryGivenBack() const;

    // The handlers made at once, without waiting: half the machine's cores,
    // two at least.
    static int eagerHandlers();

    // Keeps an object that a detached handler thread may still use until the
    // process ends.
    static void keepUntilExit(QObject *object);

    // Hands a connection whose request head has come to the handlers; the
    // request counts as in progress from now on.
    void hand(HttpHandover &&work);

    const std::shared_ptr<HttpHandlerShare> &handlerShare() const;

    // Handlers held, and how many of them are idle.
    int size() const;
    int idleCount() const;

    // How long the destructor waits for busy handlers in total.
    static constexpr int kShutdownWaitMs = 5000;
    // How long handed work waits before a handler beyond the cores' count
    // is made for it.
    static constexpr int kSpawnDelayMs = 2;
    // Handlers made at once per epoll set of the share.
    static constexpr int kThreadsPerSet = 2;
    // Requests served (and connections accepted) that make a burst after
    // which the handlers are renewed.
    static constexpr quint64 kRenewAfterRequests = 200;

private slots:
    void cleanup();

private:
    // Makes a handler if work waits for one.
    void spawnIfNeeded();
    // Whether fewer handlers than eagerThreads run (see above); the caller
    // holds the mutex.
    bool roomForAnother();
    // Gives the memory freed back to the system (malloc_trim), with the
    // blocks the calling thread's allocator cache holds (see the source).
    static void giveBackMemory();
    // Deletes the handlers whose thread has ended; the caller holds the mutex.
    void removeEndedHandlers();
    // Renews one idle handler after a burst (see above); the caller holds
    // the mutex.
    void renewAfterBurst();
    // The idle handlers kept ("minThreads", at most "maxThreads").
    int minimumHandlers() const;
    // A new handler on the given set, or nullptr (logged at most once a
    // minute) when the system gives it no thread; the caller holds the mutex.
    HttpConnectionHandler *makeHandler(int set);

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    QList<HttpConnectionHandler *> pool;
    // Handlers asked to end, deleted once they have.
    QList<HttpConnectionHandler *> retired;
    // Handlers given no thread since the last line that said so, and when
    // that line was written (-1: never).
    qint64 threadsRefused = 0;
    qint64 lastThreadRefusalLogMs = -1;
    int eagerThreads = 2;
    std::shared_ptr<HttpHandlerShare> share;
    QTimer cleanupTimer;
    QTimer spawnTimer;
    int maxThreads = 100;
    // Handlers made so far, for spreading them over the sets.
    unsigned created = 0;
    // Requests served when the last renewal began, the handlers it has yet
    // to renew, and whether the memory goes back once the handlers retired
    // (renewed, or beyond "minThreads") have ended.
    quint64 servedAtRenewal = 0;
    QList<HttpConnectionHandler *> toRenew;
    bool trimOnceRetiredEnd = false;
    std::atomic<quint64> givenBack{0};
    mutable QMutex mutex;
};
