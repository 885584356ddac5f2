#pragma once

#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QThread>

class HttpRequest;
class HttpRequestHandler;
class QSettings;
class QTcpSocket;
class QTimer;

// The operating system's socket handle as it travels between threads.
typedef qintptr tSocketDescriptor;

// Serves one connection at a time on a thread of its own: reads the bytes
// into an HttpRequest, watches the read time-outs, answers broken or oversized
// requests with a fixed text and hands every complete request to the request
// handler's service(). The connection stays open for the next request unless
// the client sent "Connection: close".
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
    HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler);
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

public slots:
    void handleConnection(tSocketDescriptor socketDescriptor);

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

    QSettings *settings;
    QTcpSocket *socket = nullptr;
    QTimer *readTimer = nullptr;
    HttpRequest *currentRequest = nullptr;
    HttpRequestHandler *requestHandler;
    QAtomicInteger<int> busy;
    // The connected socket's descriptor, -1 without a connection.
    QAtomicInteger<qintptr> connectionDescriptor;
    bool serving = false;
    bool disconnectedWhileServing = false;
    bool bodyClockRunning = false;
    bool draining = false;
    // Bytes of an answer still to be sent when the read timer last started.
    qint64 pendingAtTimerStart = 0;
    QElapsedTimer bodyClock;
};

Q_DECLARE_METATYPE(tSocketDescriptor)
