#pragma once

#include "httphandlershare.h"
#include "httprequest.h"
#include "httpserverlog.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <list>

class HttpConnectionHandlerPool;
class HttpRequestHandler;
class QSettings;
class QSocketNotifier;

// The TCP server of the HTTP interface: listens on all local addresses (or
// the one the "host" setting names) at the configured port; its handler pool
// serves the requests.
//
// A connection takes a handler thread only while a request is in progress.
// Where the handlers wait on epoll sets (Linux, see HttpHandlerShare), they
// accept new clients themselves and serve a request as soon as it has come;
// a connection waiting for its first or next request is parked in those
// sets and holds no thread. The listener takes what the handlers leave to
// it: a head that comes slowly (dripping), a request that must wait for a
// handler, a client beyond a connection limit, a connection to be drained
// after a refusal. It reads those bytes as they come in its own thread, for
// at most the read time-out, and closes the connection without an answer
// when the head does not complete in time. One epoll set watches all these
// connections (one notifier for the listener's event loop however many
// wait); elsewhere, or should the set fail, each connection has a socket
// notifier of its own, and the listener accepts every client. The time-outs
// need no timer per connection: the connections wait in lists ordered by
// deadline, and one timer is set for the earliest. A complete head hands
// the connection, with the bytes read, to the handlers. On a timer
// (kSweepIntervalMs) the listener closes parked connections idle for the
// read time-out, and takes over the clients and requests that came to a set
// whose handlers are all busy. So clients that keep connections open, idle
// or dripping cannot hold the handlers.
//
// Requests the request handler names as priority requests
// (HttpRequestHandler::isPriorityRequest) come first: "reservedThreads"
// handlers are kept for them, and one that finds no handler waits up to
// "priorityWait" ms for one, served before any other waiting request. Any
// other request that finds no handler it may take waits up to "requestWait"
// ms (0: not at all). A request still without a handler at the end of its
// wait gets the 503 answer. Waiting requests hold no thread. One client
// address may hold at most "maxConnectionsPerAddress" connections (a further
// one gets the 503 answer at once) and "maxRequestsPerAddress" requests in
// progress (a further request waits as one that finds no handler).
//
// A handler is taken only when the whole request is there: the listener
// reads a body that has not come with its head, as it reads heads, within a
// total deadline that a minimum rate sets ("minBodyRate" bytes a second on
// top of the read time-out, at most "bodyTimeout" ms), and closes the
// connection without an answer when the body is late. The bytes of bodies
// held are bounded in all and per address (HttpHandlerShare::reserveBody),
// with a reserve for receipt-sized bodies that larger ones never take
// (reserveReceipt). Before any room is taken, the request handler looks at
// the head (HttpRequestHandler::refuseBeforeBody) and may refuse it unread.
// A receipt-sized body that finds no room waits like a request that finds
// no handler, a larger one up to the body time-out, and then gets the 503
// answer before its body is read. Waiting bodies take room round-robin by
// address (serveWaiting); as soon as one waits, a body that holds room and
// has sent less than the minimum body rate brings in kStallMs is dropped
// with the 503 answer. The listener's 503s are logged through
// HttpRequestHandler::refusedUnserved.
//
// A handler writes an answer only as far as the client takes it at once;
// the rest comes back here (HttpRelease::output) and is written as the
// client reads, at the minimum body rate after a first wait of the read
// time-out, within kAnswerBytesPerAddress unread bytes per address. The
// connection's next request is read only once the answer has gone. Every
// connection ended without an answer (a late head, body or reader, or none
// at all) is counted in the refusal log (HttpServerLog::connectionEnded).
class HttpListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    // port: where to listen (0: any free port); -1: the "port" setting.
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr,
                 int port = -1);
    ~HttpListener() override;

    HttpConnectionHandlerPool *handlerPool() const;

    // Stops listening, closes the connections it keeps and stops the pool's
    // handlers (HttpConnectionHandlerPool::shutdown); returns how many
    // handlers were left running detached.
    int shutdown();

    // Connections open without a handler: waiting for a request head, for a
    // handler, or for the client to close after a refusal.
    int waitingCount() const;
    // Open connections, with or without a handler.
    int connectionCount() const;

    // The most bytes read for a request head; a head still incomplete at
    // that size goes to a handler, which refuses it.
    static constexpr int kHeadReadLimit = 65536;
    // Defaults of the settings named above.
    static constexpr int kDefaultPriorityWaitMs = 3000;
    static constexpr int kDefaultRequestWaitMs = 1000;
    static constexpr int kDefaultMaxConnectionsPerAddress = 1000;
    // Connections kept at most by default; never more than the process may
    // open files, less a share kept for everything else.
    static constexpr int kDefaultMaxConnections = 20000;
    // How often parked connections are looked at (read time-outs, requests
    // that came while a set's handlers are all busy).
    static constexpr int kSweepIntervalMs = 25;
    // Bytes a second a body must come at, on top of the read time-out.
    static constexpr int kDefaultMinBodyRate = 16384;
    // Bytes of request bodies held at once, by default (never less than
    // one request of the largest size).
    static constexpr qint64 kDefaultMaxBodyBytes = qint64(64) << 20;
    // How long a body given room may make no progress while another waits
    // for room: progress is what the minimum body rate brings in that time
    // (or the body's end), so that a byte now and then does not keep the
    // room.
    static constexpr int kStallMs = 1000;
    // Bytes of answers the listener holds for the clients of one address,
    // and for all, that they have not taken yet; an answer beyond them ends
    // its connection (a slow reader).
    static constexpr qint64 kAnswerBytesPerAddress = qint64(8) << 20;
    static constexpr qint64 kAnswerBytes = qint64(128) << 20;

protected:
    void incomingConnection(tSocketDescriptor socketDescriptor) override;

private:
    struct Connection
    {
        enum State { AwaitingHead, AwaitingBody, AwaitingRoom, AwaitingHandler, Writing, Draining };
        tSocketDescriptor descriptor = -1;
        QHostAddress address;
        std::shared_ptr<HttpAddressUse> use;
        // Bytes read from the connection that no handler has taken yet.
        QByteArray input;
        // Watching the connection without the epoll set.
        QSocketNotifier *notifier = nullptr;
        // Watched through the epoll set, under this generation: a report
        // that names another is for a former connection of the descriptor.
        bool polled = false;
        quint32 generation = 0;
        QDeadlineTimer deadline;
        State state = AwaitingHead;
        bool priority = false;
        // Body bytes held for the request (HttpHandlerShare::reserveBody),
        // and those it waits room for.
        qint64 reserved = 0;
        qint64 wanted = 0;
        // A receipt-sized body (HttpHandlerShare::reserveReceipt), and when
        // its body last made progress (kStallMs at the minimum body rate
        // came), with the input's size then.
        bool receipt = false;
        QElapsedTimer lastByte;
        int progressMark = 0;
        // The whole request's size, with a body of known length.
        qint64 size = -1;
        // A chunked body: where its scan got to, and the latest its
        // deadline may be pushed to as bytes come.
        bool chunked = false;
        int chunkScan = 0;
        QDeadlineTimer bodyCap;
        // An answer the client has not taken yet, how much of it has gone,
        // and whether the connection ends after it.
        QByteArray output;
        int sent = 0;
        bool closeAfterOutput = false;
    };
    using Connections = std::list<Connection>;

    // Keeps a connection, watched for bytes to read unless `watched` is false.
    Connections::iterator keep(tSocketDescriptor descriptor, const QHostAddress &address,
                               const std::shared_ptr<HttpAddressUse> &use, const QByteArray &input,
                               Connection::State state, bool watched = true);
    // Starts and stops watching a kept connection for bytes to read (for
    // room to write, while it writes an answer).
    void watch(Connections::iterator it);
    void unwatch(Connection &connection);
    // Reports of the epoll set: the connections with bytes to read.
    void pollActivity();
    // Reads what has come; true while the connection still waits for it.
    bool connectionActivity(Connections::iterator it);
    void headArrived(Connections::iterator it);
    // Reads what has come of a body; true while it waits for more.
    bool bodyActivity(Connections::iterator it);
    void receiveBody(Connections::iterator it, const HttpRequest::Extent &extent);
    void waitForRoom(Connections::iterator it, qint64 bytes);
    // The rest of an answer a handler gave back (HttpRelease::output): written
    // as the client takes it, at the minimum rate within the read time-out.
    void writeAnswer(HttpRelease &release);
    // Writes what the client takes now; true while some is left.
    bool writeActivity(Connections::iterator it);
    // The answer has gone: the connection is drained, or read for its next
    // request.
    void answerWritten(Connections::iterator it);
    void releaseAnswer(Connection &connection);
    // Whether a body larger than a receipt waits for room.
    bool largeBodyWaits() const;
    // The whole request is there: to a handler, or waiting for one.
    void requestArrived(Connections::iterator it);
    // The list a kept connection is in, by its state.
    Connections &listOf(const Connection &connection);
    bool mayServe(const Connection &connection) const;
    bool serve(Connection &connection);
    void serveWaiting();
    void updateQueued();
    // Takes the connections the handlers gave back.
    void collectReleases();
    // Closes parked connections idle for the read time-out and takes back
    // those whose request waits while no handler does.
    void sweepParked();
    void expire();
    void scheduleExpiry();
    // Answers 503 (or `answer`) and drains the connection, which no client
    // counts for.
    void refuse(tSocketDescriptor descriptor, const QByteArray &answer = QByteArray());
    // Answers 503 (or `answer`) to a kept connection, which is drained from
    // then on.
    void refuseKept(Connections &list, Connections::iterator it, const QByteArray &answer = QByteArray());
    // Has the request handler log a 503 the listener gives a kept connection.
    void logRefusal(const Connection &connection, const char *reason) const;
    // A body waits for room: bodies given room that have sent nothing for
    // kStallMs are dropped (503) so that it can have theirs.
    bool bodyWaits() const;
    void dropStalledBodies();
    void releaseRoom(Connection &connection);
    // Lets go of a kept connection without closing its descriptor.
    void forget(Connections &list, Connections::iterator it);
    void closeConnection(Connections &list, Connections::iterator it);
    // Closes a connection the server ends without an answer, counted in the
    // refusal log by its kind.
    void endConnection(Connections &list, Connections::iterator it, HttpServerLog::Ending kind);
    void connectionEnded(const std::shared_ptr<HttpAddressUse> &use);
    void acceptFailed();
    bool closeOldestIdle();
    int readTimeoutValue() const;
    int setting(const char *key, int defaultValue) const;

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    HttpConnectionHandlerPool *pool;
    std::shared_ptr<HttpHandlerShare> share;
    // Waiting for a head or drained after a refusal; oldest deadline first.
    Connections waiting;
    // Requests waiting for a handler, priority ones and the others; oldest
    // first.
    Connections queuedPriority;
    Connections queuedOther;
    // Reading a body; waiting for room for one (in arrival order). Their
    // deadlines differ: they are looked at one by one.
    Connections receiving;
    Connections roomWaiting;
    // Writing an answer; their deadlines differ.
    Connections writing;
    // Bytes of answers held for their clients, in all.
    qint64 answerBytes = 0;
    int sweeps = 0;
    // The handlers accept the clients (see HttpHandlerShare::watchListening).
    bool handlersAccept = false;
    int maxConnections = kDefaultMaxConnections;
    // The limits above, read once when the listener starts.
    int readTimeout = 10000;
    int maxThreads = 100;
    int reservedThreads = 10;
    int priorityWait = kDefaultPriorityWaitMs;
    int requestWait = kDefaultRequestWaitMs;
    int maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    int maxRequestsPerAddress = 25;
    int bodyTimeout = 60000;
    qint64 minBodyRate = kDefaultMinBodyRate;
    bool stopping = false;
    QTimer expiryTimer;
    QTimer sweepTimer;
    HttpRequestLimits requestLimits;
    QByteArray readBuffer;
    // The epoll set (-1 without one), its notifier, and the waiting
    // connections it watches by descriptor.
    int pollDescriptor = -1;
    QSocketNotifier *pollNotifier = nullptr;
    QHash<tSocketDescriptor, Connections::iterator> polled;
    quint32 nextGeneration = 0;
};
