#pragma once

#include "httphandlershare.h"
#include "httprequest.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QMutex>
#include <QThread>

#include <memory>

class HttpConnection;
class HttpConnectionInput;
class HttpRequestHandler;
class QSettings;

// Serves requests on a thread of its own, one at a time, for as long as a
// request is in progress. It takes its work from the pool's share (see
// HttpHandlerShare): a connection the listener hands over with its request
// head, or a kept-alive connection whose next request has come. It reads
// the rest of the request into an HttpRequest, watches the read time-outs,
// answers broken or oversized requests with a fixed text and hands every
// complete request to the request handler's service(). Requests that
// arrived together with the answered one are served next, in order. Then,
// unless the client sent "Connection: close", the connection is parked for
// its next request, which holds no thread, or given back to the listener.
//
// While service() runs (it may keep this thread's events flowing while it
// waits for a register), the connection is not read, so the answer can only
// ever reach the client that asked. An answer goes out as far as the client
// takes it at once; the rest is given to the listener to write
// (HttpRelease::output), so that a client that reads slowly holds no
// handler, and the connection's next request is read only after that.
class HttpConnectionHandler : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandler)
public:
    // `set` is the share's epoll set the handler waits on.
    HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                          std::shared_ptr<HttpHandlerShare> share, int set = 0);
    ~HttpConnectionHandler() override;

    // Whether it serves a request now (a handler whose thread has ended
    // counts as busy: it serves no more).
    bool isBusy() const;

    // Whether its thread has ended, or never started (the system gave none):
    // it serves nothing and can be deleted.
    bool hasEnded() const { return isFinished() || !isRunning(); }

    // Thread-safe: asks the handler to end once it is idle.
    void retire();

    // The share's epoll set it waits on.
    int epollSet() const { return set; }

    // Whether its thread has been waiting (for a register, a client, a lock:
    // asleep in the system, and so leaving its processor to others) for a
    // while, as seen at the pool's looks (`nowNs` on the steady clock), and
    // is still. A thread that runs or waits for a processor is not, nor one
    // just started; one whose state the system does not tell (off Linux)
    // always is. For the pool only, under its mutex: it keeps what it saw.
    bool isBlocked(qint64 nowNs);
    // Whether its thread has yet to begin its loop (and take work).
    bool isStarting() const { return threadId.loadAcquire() == 0 && !hasEnded(); }

    // Thread-safe: asks a running service() to give up
    // (QThread::isInterruptionRequested), ends the thread's event loops and
    // the handler's waits, which drop their connection.
    void requestShutdown();

    // Thread-safe: cuts the connection in both directions at the operating
    // system's level, for a handler whose thread no longer reacts.
    void cutConnection();

    // The answer (closing the connection) to a request refused with `status`
    // before it is served: 400, 408, 411, 413, 415, 500 or 501 (413 for any
    // other).
    static const QByteArray &refusalAnswer(int status);

protected:
    void run() override;

private:
    enum class Ending { None, Gone, TimedOut, Stopped };

    // Accepts a client and serves its request.
    void acceptClient();
    void serveParked(int slot, HttpHandover connection);
    // Serves the request that has come on a parked connection; true when
    // the next one has come as well by the time it is parked again.
    bool serveNextOnParked(int &slot, HttpHandover &connection);
    // Serves the connection's requests; true when it was parked and its next
    // request had come already (`slot` is then its slot).
    bool serve(HttpHandover &work, int &slot);
    // Reads until the request is complete or aborted; otherwise how it ended.
    Ending readRequest(HttpRequest &request, HttpConnection &connection, const QHostAddress &peer);
    // Parks a connection between two requests, or gives it to the listener
    // when `rest` holds part of the next head or it cannot be parked; true
    // when its next request has come already.
    bool park(int &slot, const HttpHandover &connection, const QByteArray &rest);
    void refuse(HttpConnection &connection, int status, const HttpHandover &work);
    // The connection leaves the handler: closed (`descriptor` -1 after
    // closing it here) or to the listener, with the answer's bytes the
    // client has not taken yet (`output`) for the listener to write;
    // `continued`: "100 Continue" has gone for the request `input` begins.
    void giveBack(const HttpHandover &work, tSocketDescriptor descriptor, const QByteArray &input, bool draining,
                  const QByteArray &output = QByteArray(), bool closeAfterOutput = false, bool continued = false);
    int readTimeoutValue() const;
    // Sets the descriptor of the connection served now (-1: none); the
    // previous one.
    qintptr hold(qintptr descriptor);
    // An exception has left the serving of a connection: it ends.
    void dropAfterException(int slot, const HttpHandover &connection);

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    const std::shared_ptr<HttpHandlerShare> share;
    const int set;
    HttpConnectionInput *input = nullptr;
    HttpRequestLimits limits;
    int readTimeout = 10000;
    int bodyTimeout = 300000;
    // The rate at which a client must take an answer (minBodyRate).
    qint64 minRate = 0;
    // 0 idle, 1 busy, 2 the thread has ended.
    QAtomicInteger<int> busy;
    QAtomicInteger<int> retiring;
    // The served connection's descriptor, -1 without one; changed under
    // descriptorMutex (see cutConnection).
    QAtomicInteger<qintptr> connectionDescriptor;
    QMutex descriptorMutex;
    // The system's id of the thread while it runs (-1 off Linux; 0: not
    // yet, or no more).
    QAtomicInteger<int> threadId;
    // What isBlocked saw: when it last looked, since when the thread has
    // slept (-1: it runs), and the time it had run or waited for a
    // processor then, in ns.
    qint64 lastLookNs = -1;
    qint64 asleepSinceNs = -1;
    qint64 activeAsleepNs = 0;
};

Q_DECLARE_METATYPE(tSocketDescriptor)
