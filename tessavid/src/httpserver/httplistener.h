#pragma once

#include "httpconnectionhandler.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTimer>

#include <list>

class HttpConnectionHandlerPool;
class HttpRequestHandler;
class QSettings;
class QSocketNotifier;

// The TCP server of the HTTP interface: listens on all local addresses (or
// the one the "host" setting names) at the configured port and passes every
// accepted connection to an idle connection handler of its pool, or answers
// 503 when none can be had.
//
// A connection takes a handler thread only once its request head has
// arrived: until then the listener watches it without reading (it only peeks
// at the bytes), for at most the read time-out. So clients that send their
// head slowly, or nothing at all, cannot hold every handler and keep other
// callers at 503. A connection that finds every handler busy when it is
// accepted still gets the 503 answer at once.
class HttpListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    HttpConnectionHandlerPool *handlerPool() const;

    // Stops listening, closes the connections still waiting for their head
    // and stops the pool's handlers (HttpConnectionHandlerPool::shutdown);
    // returns how many handlers were left running detached.
    int shutdown();

    // Connections whose head has not arrived yet.
    int pendingHeadCount() const;

    // Connections that may wait for their head at the same time, per
    // allowed handler thread; beyond that the longest waiting is closed.
    static const int kPendingHeadsPerThread = 4;
    // The most of a head's start looked at; more means a fast sender.
    static const int kHeadPeekSize = 65536;
    // Where the system cannot wake the listener only for new bytes: how
    // often an incomplete head is looked at again.
    static const int kHeadRecheckMs = 50;

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

protected:
    void incomingConnection(tSocketDescriptor socketDescriptor) override;

private:
    struct PendingHead
    {
        tSocketDescriptor descriptor;
        QSocketNotifier *notifier;
        QDeadlineTimer deadline;
    };

    void headActivity(QSocketNotifier *notifier);
    void expireHeads();
    void scheduleExpiry();
    void dropHead(std::list<PendingHead>::iterator it);
    void serve(tSocketDescriptor socketDescriptor);
    void refuse(tSocketDescriptor socketDescriptor);
    int readTimeoutValue() const;

    QSettings *settings;
    HttpConnectionHandlerPool *pool;
    // Oldest first.
    std::list<PendingHead> pendingHeads;
    QTimer headTimer;
    QByteArray peekBuffer;
};
