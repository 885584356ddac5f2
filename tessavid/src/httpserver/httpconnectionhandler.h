#pragma once

#include <QAtomicInteger>
#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>

#include <memory>

class HttpConnectionInput;
class HttpRequest;
class HttpRequestHandler;
class QSettings;
class QTcpSocket;
class QTimer;

// The operating system's socket handle as it travels between threads.
typedef qintptr tSocketDescriptor;

// What the handlers of one pool share with it. Every handler holds it, so a
// handler left running after its pool is gone still finds it.
struct HttpHandlerShare
{
    // Whether handlers may keep an answered connection for a moment.
    QAtomicInt holdAllowed;
    // How many handlers are busy.
    QAtomicInt busy;
};

// Serves one connection at a time on a thread of its own, for as long as a
// request is in progress: the listener hands over a connection whose request
// head has arrived, with the bytes it has read. The handler reads the rest
// into an HttpRequest, watches the read time-outs, answers broken or
// oversized requests with a fixed text and hands every complete request to
// the request handler's service(). Requests that arrived together with the
// answered one are served next, in order. Then, unless the client sent
// "Connection: close", the connection goes back to the listener, which waits
// for its next request without a thread (connectionReleased).
//
// While service() runs (it may keep this thread's events flowing while it
// waits for a register), the connection is not read again and the handler
// stays busy even when the client goes away, so the answer can only ever
// reach the client that asked.
class HttpConnectionHandler : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnectionHandler)
public:
    // `share` (may be null) counts the busy handlers and tells whether the
    // handler may keep an answered kept-alive connection for a moment
    // ("keepAliveHold" ms; without a share never), so that a client that
    // sends its requests back to back is served without handing its
    // connection to the listener and back each time.
    HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                          std::shared_ptr<HttpHandlerShare> share = nullptr);
    ~HttpConnectionHandler() override;

    bool isBusy() const;
    void setBusy();

    // Thread-safe: aborts the connection, asks a running service() to give up
    // (QThread::isInterruptionRequested) and ends the thread's event loops.
    void requestShutdown();

    // Thread-safe: cuts the connection in both directions at the operating
    // system's level, for a handler whose thread no longer reacts. The socket
    // object stays with its thread.
    void cutConnection();

    // Closes a descriptor that no socket object took over.
    static void closeDescriptor(tSocketDescriptor socketDescriptor);
    // A second descriptor of the same connection, so that the connection
    // outlives the socket object that closes the first; -1 on failure.
    static tSocketDescriptor duplicateDescriptor(tSocketDescriptor socketDescriptor);

public slots:
    // Serves the connection; `input` holds the bytes already read from it.
    void handleConnection(tSocketDescriptor socketDescriptor, const QByteArray &input);

signals:
    // The handler is done with its connection and free again. With a
    // descriptor (a new one of the same connection) the connection goes on
    // without this handler: it waits for its next request, whose first bytes
    // are `input`, or, `draining`, is read to its end after a refusal and
    // closed. Without one (-1) the connection has ended here.
    void connectionReleased(tSocketDescriptor descriptor, const QByteArray &input, bool draining);

private slots:
    void readTimeout();
    void read();
    void disconnected();
    void shutdownConnection();

protected:
    void run() override;

private:
    int readTimeoutValue() const;
    void startReadTimer();
    void closeConnection();
    void finishDisconnect();
    void refuseRequest(int status);
    void resumeReading();
    // Waits until the answer so far has left this process; false when the
    // connection was dropped instead (client gone, not reading, or a stop).
    bool sendPendingAnswer();
    void dropConnection();
    void releaseConnection(const QByteArray &rest, bool draining);
    void endConnection(tSocketDescriptor descriptor, const QByteArray &rest, bool draining);

    QSettings *settings;
    QTcpSocket *socket = nullptr;
    QTimer *readTimer = nullptr;
    HttpConnectionInput *input = nullptr;
    HttpRequest *currentRequest = nullptr;
    HttpRequestHandler *requestHandler;
    const std::shared_ptr<HttpHandlerShare> share;
    // 0 idle, 1 busy, 2 the thread has ended.
    QAtomicInteger<int> busy;
    // The connected socket's descriptor, -1 without a connection.
    QAtomicInteger<qintptr> connectionDescriptor;
    bool serving = false;
    bool disconnectedWhileServing = false;
    // The answer is being sent out before the connection is let go.
    bool flushing = false;
    // An answered connection kept for a moment for its next request.
    bool holdingNext = false;
    bool bodyClockRunning = false;
    // A connection was handed over and not yet released.
    bool holding = false;
    // Bytes of an answer still to be sent when the read timer last started.
    qint64 pendingAtTimerStart = 0;
    QElapsedTimer bodyClock;
};

Q_DECLARE_METATYPE(tSocketDescriptor)
