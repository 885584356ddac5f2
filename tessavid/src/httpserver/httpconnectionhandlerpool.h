#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QTimer>

#include <memory>

class HttpConnectionHandler;
struct HttpHandlerShare;
class HttpRequestHandler;
class QSettings;

// Owns the connection handlers: hands out an idle one for each request the
// listener passes on, creates new ones on demand up to "maxThreads" and, on a timer,
// deletes one idle handler per tick while more than "minThreads" are idle.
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
    // The pool holds no handler afterwards.
    int shutdown();

    // Handlers that serve a request now (those whose thread has ended aside),
    // from a count the handlers keep, so asking costs nothing.
    int busyCount() const;

    // Whether handlers may keep an answered connection for a moment (see
    // HttpConnectionHandler); the listener allows it while no request waits
    // for a handler and most handlers are free.
    void setHoldAllowed(bool allowed);

    // Keeps an object that a detached handler thread may still use until the
    // process ends.
    static void keepUntilExit(QObject *object);

    // Marks the returned handler busy; null when all "maxThreads" are busy.
    HttpConnectionHandler *getConnectionHandler();

    // Handlers held, and how many of them are idle.
    int size() const;
    int idleCount() const;

    // How long the destructor waits for busy handlers in total.
    static const int kShutdownWaitMs = 5000;

private slots:
    void cleanup();

private:
    // Deletes the handlers whose thread has ended; the caller holds the mutex.
    void removeEndedHandlers();

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    QList<HttpConnectionHandler *> pool;
    std::shared_ptr<HttpHandlerShare> share;
    QTimer cleanupTimer;
    mutable QMutex mutex;
};
