#pragma once

#include "httpconnection.h"
#include "httphandlershare.h"
#include "httprequest.h"
#include "httpserverlog.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <list>
#include <map>
#include <set>

class HttpConnectionHandlerPool;
class HttpRequestHandler;
class QSettings;
class QSocketNotifier;

// Whether the memory a burst of requests left goes back to the system
// now, asked at each look (about a second apart) with the requests served
// so far. After a burst of at least kTrimAfterRequests requests, once fewer
// than kQuietRequests are served between two looks and the rate has fallen
// to a kRateFall-th of the busiest look since the last trim; then again at
// looks as quiet against that burst's busiest every kLooksBetweenTrims,
// kTrimsAfterBurst times in all (what is freed later). A steady rate (a
// shop's tills at work) is no burst that ended, however low: giving the
// heap back under it would only make every thread fault its pages in again.
class BurstTrim
{
public:
    static constexpr quint64 kTrimAfterRequests = 200;
    static constexpr quint64 kQuietRequests = 50;
    static constexpr quint64 kRateFall = 4;
    static constexpr int kTrimsAfterBurst = 7;
    static constexpr int kLooksBetweenTrims = 10;

    bool look(quint64 served);

private:
    // Requests served at the last look and when the memory was last given
    // back; the most served between two looks since the last burst ended,
    // and in that burst.
    quint64 servedLooked = 0;
    quint64 servedAtTrim = 0;
    quint64 busiestLook = 0;
    quint64 burstPeak = 0;
    int trimsAfterBurst = 0;
    int looksSinceTrim = 0;
};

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
// handler, a client beyond an address's connection limit, the clients at
// the bound of all connections, a connection to be drained after a
// refusal. It reads those bytes as they come in its own thread, for at most
// the read time-out, and closes the connection without an answer when the
// head does not complete in time. Each piece of a head is looked at
// once (HttpHeadScan), and the head parsed once it has ended: the checks
// before its body look at that parse. One epoll set watches all these
// connections (one notifier for the listener's event loop however many
// wait); elsewhere, or should the set fail, each connection has a socket
// notifier of its own, and the listener accepts every client. The time-outs
// need no timer per connection: the connections wait in lists ordered by
// deadline (those reading a body, waiting for room, writing an answer or
// waiting past the read time-out for an answer's own time, whose deadlines
// differ, in one set ordered by deadline), and one timer is set for
// the earliest; a timer pass looks only at those due. A complete head hands
// the connection, with the bytes read, to the handlers; a head the parser
// refuses from what came of it (too many header lines, say) the listener
// answers itself and drains, so that such heads never make the pool grow. On a timer
// (kSweepIntervalMs) the listener closes parked connections idle for the
// read time-out (kept in the order they were parked: only those due are
// looked at, see HttpHandlerShare), and takes over the clients and requests that came to a set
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
// reads a body that has not come with its head (but for a receipt-sized
// body of credentials found good lately, which the handler that read the
// head waits for a moment, counted as a request in progress, a few
// handlers at once), as it reads heads: each gap
// may last the read time-out, the whole body at most "bodyTimeout" ms; a
// late body gets the 408 answer before the close. The bytes of bodies held
// are bounded in all and per address and login (HttpHandlerShare::reserveBody),
// with a reserve for receipt-sized bodies that larger ones never take
// (reserveReceipt). Before any room is taken, the request handler looks at
// the head (HttpRequestHandler::refuseBeforeBody) and may refuse it unread;
// then it checks its credentials (HttpRequestHandler::checkBeforeBody, on a
// thread of its own, unless they were found good lately): only a body of a
// login found good takes room, and a request whose credentials fail gets
// the handler's refusal (401) unread. A receipt-sized body that finds no
// room waits like a request that finds no handler, a larger one up to the
// body time-out, and then gets the 503 answer before its body is read.
// Waiting bodies take room round-robin by address, then by login
// (serveWaiting). While one waits, a body that holds room and has come
// below the minimum body rate ("minBodyRate" bytes a second) over its whole
// time, after a grace of kStallMs, may be dropped for it with a 503 answer
// that says so, but only one whose address (within one login) or login
// (from one address), or else both, hold more than the waiting one's
// (bodies given room, whole ones waiting for a handler among them, and
// requests at the handlers): a till's one body is never dropped for the
// bodies of a client that holds more. The bodies holding room are ordered by
// when each falls behind, and what each address and login holds is counted
// as it changes: the checks look only at those behind, not at every body
// being read. The listener's 503s are logged through
// HttpRequestHandler::refusedUnserved.
//
// A handler writes an answer only as far as the client takes it at once;
// the rest comes back here (HttpRelease::output) and is written as the
// client reads, within kAnswerBytesPerAddress unread bytes per address and
// per login. The client has the read time-out plus a second per minimum
// body rate's bytes of the whole answer, from its first byte (at most the
// body time-out), to take it: until then the connection is not ended as
// idle either, whatever the system holds of the answer. Once a burst of
// requests or connections has ended, the memory it took goes back to the
// system (trimAfterBurst).
//
// Connections are bounded before they are taken: handlers accept only
// while the open connections are below "maxConnections" (the process's file
// limit less a reserve); at the bound the listener accepts alone (at most
// kAcceptsPerTurn clients a turn of its event loop, its other work going on
// in between however fast refused clients come back). What a client has
// proven ranks it above what it merely holds: a connection whose request
// brought credentials found good (proven, HttpHandlerShare::prove; no
// longer once a later request's are refused, credentialsRefused) is never
// ended for a newcomer, which has proven nothing yet, and is not idle
// between its requests while any unproven connection is held. For the
// newcomer goes the connection drained or the unproven one idle the longest
// (closeOldestIdle: a request begun, an answer being taken or a client just
// accepted is not idle), else the unproven connection in the listener's
// hands accepted the longest ago, of whatever other address, whose address
// holds as many unproven connections as the newcomer's would with it or
// more, or of the newcomer's own where a connection proved itself lately
// (closeLongestHeld: its heads and drained connections, its bodies waiting
// for room or come below the minimum rate; never a request under way, its
// credentials being checked or waiting for a handler), else a head coming for half the read time-out
// (endSlowHead); else, when no unproven connection is held at all, the
// proven one idle the longest; else the newcomer is refused at once, but on
// an address where a till proved itself lately, or whose login is trusted
// there: such a newcomer, which may be the till, is kept beyond the bound on
// trial (kOverBoundTrials of an address, maxOverBound over all) with its
// first second to show good credentials, however many unproven connections
// the strangers there and elsewhere hold in their own first second. A
// newcomer refused for its address's limit is refused before any of that:
// it makes nothing go. An address's limit counts its unproven connections
// only; where a till proved itself lately, or its login is trusted
// (HttpRequestHandler::provenAddress, which a restart keeps), a client
// beyond it is kept on trial (kOverCapHeadMs) until its head shows good
// credentials, so that a stranger sharing a till's address cannot keep the
// till out by filling the limit (at the bound a trial makes only its own
// address's unproven connections in the listener's hands go, or, with
// none, is kept beyond the bound, kOverBoundTrials, and makes room only
// once proven; one address's trials never take another's place there). On such an address a newcomer counts as one however many
// unproven connections the strangers there hold, and its connections have
// their first second (kFirstRequestMs) before any newcomer may end them; a
// trial kept beyond the bound whose request has come is not ended for a
// further one, nor any for another address's (endOldestTrial). A connection refused after its head is drained (what the
// client still sends read and dropped) until it has sent nothing for
// kDrainMs, within the read time-out, counted for its address. The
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
    // open files, less a reserve kept for the server's own files, databases,
    // devices, threads and storage access (a quarter of the limit, at least
    // kDescriptorReserve and two for each handler thread).
    static constexpr int kDefaultMaxConnections = 20000;
    static constexpr int kDescriptorReserve = 256;
    // Clients the system queues for accepting: as many as it lets a socket
    // queue (Linux: net.core.somaxconn, 4096 by default; more once raised).
    static constexpr int kListenBacklog = 65535;
    // A connection drained after a refusal (or an answer that ends it), so
    // that the client gets the answer rather than a reset, is closed once
    // the client has sent nothing for this long (the read time-out in all:
    // a client sending the body of its refused request gets the answer).
    static constexpr int kDrainMs = 1000;
    // A client just accepted has this long to send its first request before
    // its connection may be taken for idle at the bound.
    static constexpr int kFirstRequestMs = 1000;
    // A client of an address that holds "maxConnectionsPerAddress"
    // unproven connections already, where a connection has proven itself
    // lately (HttpHandlerShare::provenLately), is kept on trial: it has
    // kOverCapHeadMs to send a whole head whose credentials are good (known
    // good lately, or checked then), or it gets the 503 answer; elsewhere it
    // gets that answer at once. A till behind the address of a stranger who
    // fills its limit so still comes in, however fast the stranger comes
    // again: a trial never ends another. The stranger's trials hold their
    // places for that second at most, and at the bound a client on trial
    // makes only an unproven connection of its own address go
    // (closeLongestHeld), never another address's.
    static constexpr int kOverCapHeadMs = 1000;
    // At the bound of all connections, a client on trial beyond its
    // address's limit for which no unproven connection of its address in the
    // listener's hands may go, or a client of an address where a till proved
    // itself (below its limit) for which nothing may go (makeRoom), is kept
    // beyond the bound on trial, one of at most this many of its address
    // (and of maxOverBound over all addresses; a newcomer then ends its own
    // address's trial kept the longest whose head has not come, or, every
    // one's head in, is refused at once; another address's trials never go
    // for it, so strangers on one address, a till's among them, never keep
    // another address's tills out): only once its
    // head has shown good credentials does an unproven connection go for it
    // (makeRoom), so a trial that ends refused has made nothing go, and a
    // till behind the address of a stranger who fills its limit (parked,
    // idle), or among strangers who keep every place at the bound in its
    // first second, still comes in. A stranger coming back at once ends a till's
    // trial only by coming this many times before the till's head.
    static constexpr int kOverBoundTrials = 64;
    // Connections waiting for a request (and parked ones) looked at, at
    // most, for an idle one to end at the bound.
    static constexpr int kIdleLooks = 8;
    // Failed accepts (out of descriptors, say) are logged once, and then
    // counted: one line with their count every this many ms while they go on.
    static constexpr int kAcceptLogMs = 60000;
    // Clients the listener accepts (at the bound, or without the handlers'
    // epoll sets) before its other events have their go.
    static constexpr int kAcceptsPerTurn = 64;
    // How often parked connections are looked at (read time-outs, requests
    // that came while a set's handlers are all busy).
    static constexpr int kSweepIntervalMs = 25;
    // Bytes a second a body must come at, over its whole time, not to be
    // dropped for another waiting for room (and an answer taken at).
    static constexpr int kDefaultMinBodyRate = 16384;
    // The most a body may take in all (a till on a slow link sends a large
    // receipt at a few KiB a second).
    static constexpr int kDefaultBodyTimeoutMs = 300000;
    // Bytes of request bodies held at once, by default (never less than
    // one request of the largest size).
    static constexpr qint64 kDefaultMaxBodyBytes = qint64(64) << 20;
    // The grace of a body given room before its rate counts: from then on
    // it must have come at the minimum body rate over its whole time
    // (less the grace) to keep its room while another waits for room.
    static constexpr int kStallMs = 1000;
    // How often bodies behind the rate that kept their room are looked at
    // again while another waits.
    static constexpr int kRecheckBehindMs = 250;
    // Bytes of answers the listener holds for the clients of one address,
    // and for all, that they have not taken yet; an answer beyond them ends
    // its connection (a slow reader).
    static constexpr qint64 kAnswerBytesPerAddress = qint64(8) << 20;
    static constexpr qint64 kAnswerBytes = qint64(128) << 20;
    // How often the listener looks whether a burst has ended (BurstTrim):
    // every kBurstLookSweeps sweeps, about a second.
    static constexpr int kBurstLookSweeps = 40;

protected:
    // A client the listener accepted itself (at the bound, or without the
    // handlers' epoll sets).
    void incomingConnection(tSocketDescriptor socketDescriptor) override;

private:
    struct Connection
    {
        enum State { AwaitingHead, AwaitingCheck, AwaitingBody, AwaitingRoom, AwaitingHandler, Writing, Draining };
        tSocketDescriptor descriptor = -1;
        QHostAddress address;
        std::shared_ptr<HttpAddressUse> use;
        // The login the request (or the answer being written) counts for:
        // its credentials were found good; none otherwise.
        std::shared_ptr<HttpAddressUse> login;
        // The request's credentials have been checked (checkBeforeBody), and
        // the check under way.
        bool checked = false;
        quint64 check = 0;
        // A handler has sent "100 Continue" for the request and then given
        // it here: it does not go again.
        bool continued = false;
        // Bytes read from the connection that no handler has taken yet, and
        // the head at their start as far as it has been looked at (made as
        // the head's first bytes come).
        QByteArray input;
        std::shared_ptr<HttpHeadScan> scan;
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
        // A receipt-sized body (HttpHandlerShare::reserveReceipt), and since
        // when its body has been read, from what input size.
        bool receipt = false;
        QElapsedTimer bodyClock;
        int bodyStart = 0;
        // The whole request's size, with a body of known length.
        qint64 size = -1;
        // A chunked body: where its scan got to; the latest a body's
        // deadline may be pushed to as bytes come.
        bool chunked = false;
        int chunkScan = 0;
        QDeadlineTimer bodyCap;
        // An answer the client has not taken yet, how much of it has gone,
        // and whether the connection ends after it; when the client must
        // have taken it (HttpHandover::answerDue).
        QByteArray output;
        int sent = 0;
        bool closeAfterOutput = false;
        qint64 answerDue = 0;
        // The latest a drained connection is closed however long the client
        // goes on sending.
        QDeadlineTimer drainCap;
        // When the listener took it (HttpHandlerShare::clockMs).
        qint64 keptAt = 0;
        // When the head now coming began to come (HttpHandlerShare::clockMs).
        qint64 headAt = 0;
        // Waiting for a request past the read time-out, while its last
        // answer's own time to be taken (answerDue) has not run out: in
        // lateWaiting, its deadline among `timed`.
        bool late = false;
        // Reading a body, waiting for room or writing an answer: its place
        // among the deadlines (`timed`, by the deadline's nanoseconds when
        // placed), and whether it counts among the larger bodies waiting
        // for room.
        bool inTimed = false;
        qint64 timedAt = 0;
        bool largeWaiting = false;
        // Counted among the bodies holding room (recount): while it comes
        // (and then by when it falls behind the minimum rate, in `behind`,
        // on the body clock's reference, and its place among those coming),
        // or whole and waiting for a handler; with what it was counted for.
        enum Held { NotHeld, Coming, Queued };
        Held held = NotHeld;
        std::shared_ptr<HttpAddressUse> heldUse;
        std::shared_ptr<HttpAddressUse> heldLogin;
        bool inBehind = false;
        qint64 behindAt = 0;
        quint64 comingOrder = 0;
        // A request on it brought credentials found good
        // (HttpHandlerShare::prove), and when it was accepted.
        bool proven = false;
        qint64 acceptedAt = 0;
        // Among the unproven connections in the listener's hands, by when
        // each was accepted (heldOrder), while it is there.
        bool inHeldOrder = false;
        quint64 heldTurn = 0;
        // Kept on trial (counted in trialsOf): beyond its address's
        // connection limit (overCap), or beyond the bound alone, where a
        // till proved itself.
        bool onTrial = false;
        bool overCap = false;
        // On trial beyond the bound of all connections too (in overBound
        // under this turn; 0: not).
        quint64 overBoundTurn = 0;
    };
    using Connections = std::list<Connection>;
    using ByAddress = std::list<Connections::iterator>;
    // A connection's place among the deadlines of those whose lists are not
    // ordered by deadline (a body's deadline moves as it comes, an answer's
    // depends on its size): ordered by deadline, then by connection.
    struct Timed
    {
        qint64 at;
        const Connection *connection;
        Connections::iterator it;
        bool operator<(const Timed &other) const
        {
            return at != other.at ? at < other.at : std::less<const Connection *>()(connection, other.connection);
        }
    };

    // Admits an accepted client, or refuses it at once; `counted`: it counts
    // among the open connections already (HttpHandlerShare::accept).
    // `acceptedAt`: when (0: now). A client refused makes no other
    // connection go: its address's limit is looked at before the bound.
    void admitClient(tSocketDescriptor descriptor, bool counted, qint64 acceptedAt = 0);
    // Whether a client of an address at its limit of unproven connections
    // is kept on trial (kOverCapHeadMs); false: refused at once.
    bool roomOverCap(const QHostAddress &address, const std::shared_ptr<HttpAddressUse> &use);
    // With kOverBoundTrials of an address (or maxOverBound in all) kept
    // beyond the bound, ends the trial of `use`'s address kept the longest
    // whose head has not come (503); false when it keeps none, or every one
    // has its request under way (credentials being checked, or come and
    // unread).
    bool endOldestTrial(const std::shared_ptr<HttpAddressUse> &use);
    // The connection's request brought credentials found good, by its own
    // check (`checked`) or lately (see HttpHandlerShare::prove): it leaves
    // the unproven (and its trial).
    void prove(Connections::iterator it, bool checked = true);
    void endTrial(Connection &connection);
    // At the bound, room for a newcomer of `use` (see the class comment);
    // false when nothing may go for it.
    bool makeRoom(const std::shared_ptr<HttpAddressUse> &use);
    // The open connections are at the bound: the listener accepts, one
    // client at a time; below it again, the handlers do.
    void takeOverAccepting();
    void handBackAccepting();
    // The turn after kAcceptsPerTurn accepts: Qt's accepting goes on.
    void nextAcceptTurn();
    // Answers 503 (or `answer`) to a client that is not kept, and closes
    // the connection at once.
    void refuseAtOnce(tSocketDescriptor descriptor, const QByteArray &answer = QByteArray());
    // The connection is drained from now on (kDrainMs), still counted for
    // its address.
    void drain(Connections &list, Connections::iterator it);
    void expireDrainedInTime();
    // Moves a connection of `list` to its place by deadline (from the back:
    // those with a later deadline are few).
    static void placeByDeadline(Connections &list, Connections::iterator it);

    // Keeps a connection, watched for bytes to read unless `watched` is false.
    // `proven` and `acceptedAt` as HttpHandover's (acceptedAt 0: now).
    Connections::iterator keep(tSocketDescriptor descriptor, const QHostAddress &address,
                               const std::shared_ptr<HttpAddressUse> &use, const QByteArray &input,
                               Connection::State state, bool watched = true, bool proven = false,
                               qint64 acceptedAt = 0);
    // Starts and stops watching a kept connection for bytes to read (for
    // room to write, while it writes an answer).
    void watch(Connections::iterator it);
    void unwatch(Connection &connection);
    // Reports of the epoll set: the connections with bytes to read.
    void pollActivity();
    // Reads what has come; true while the connection still waits for it.
    bool connectionActivity(Connections::iterator it);
    // Whether the head at the start of the connection's input is still
    // pending (and within the bytes read for a head).
    bool headPending(Connection &connection);
    HttpHeadScan &scanOf(Connection &connection);
    void headArrived(Connections::iterator it);
    // Has the request handler check the credentials of a request whose body
    // has not come (on checkThreads), and takes the outcome.
    void checkCredentials(Connections::iterator it);
    void credentialsChecked(quint64 check, const QByteArray &refusal, const QByteArray &login);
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
    // Places a kept connection among the deadlines by its state and
    // deadline (reading a body, waiting for room, writing an answer,
    // waiting late for a request), or
    // takes it out of them; called whenever either changes.
    void retime(Connections::iterator it);
    void untime(Connection &connection);
    // Counts a connection among the bodies holding room by its state, room
    // and bytes read (HttpAddressUse::bodiesComing, bodiesQueued, and
    // `behind`), or takes it out of them; called whenever any changes.
    void recount(Connections::iterator it);
    void uncount(Connection &connection);
    // The list a kept connection is in, by its state.
    Connections &listOf(const Connection &connection);
    bool serve(Connection &connection);
    void serveWaiting();
    // The bodies waiting for room in their turn: round-robin by address,
    // then by login, counting those that hold room already.
    std::vector<Connections::iterator> waitingOrder();
    // Whether a waiting body's own address or login (`use`) holds its share
    // already.
    bool ownShareFull(const Connection &connection, const std::shared_ptr<HttpAddressUse> &use) const;
    void updateQueued();
    // Takes the connections the handlers gave back.
    void collectReleases();
    // Closes parked connections idle for the read time-out and takes back
    // those whose request waits while no handler does.
    void sweepParked();
    void expire();
    void scheduleExpiry();
    // Asks for the memory to go back after a burst (at a look), and gives
    // it back once asked (by whomever) at a moment with no request in
    // progress.
    void trimAfterBurst(bool look);
    // Answers 503 (or `answer`) to a kept connection, which is drained from
    // then on.
    void refuseKept(Connections &list, Connections::iterator it, const QByteArray &answer = QByteArray());
    // Has the request handler log a 503 the listener gives a kept connection.
    void logRefusal(const Connection &connection, const char *reason) const;
    // A body waits for room: bodies given room that have come below the
    // minimum rate are dropped (503) for the waiting ones, as the fair share
    // of their address and login allows (see the class comment).
    bool bodyWaits() const;
    // Bytes of a body read since it was given room to come.
    static qint64 bodyRead(const Connection &connection);
    bool bodyBehind(const Connection &connection) const;
    void dropBehindBodies();
    void releaseRoom(Connection &connection);
    // Lets go of a kept connection without closing its descriptor.
    void forget(Connections &list, Connections::iterator it);
    void closeConnection(Connections &list, Connections::iterator it);
    // Closes a connection the server ends without an answer, counted in the
    // refusal log by its kind.
    void endConnection(Connections &list, Connections::iterator it, HttpServerLog::Ending kind);
    void connectionEnded(const std::shared_ptr<HttpAddressUse> &use, bool proven);
    void acceptFailed();
    // Writes the count of failed accepts once their minute is over.
    void logAcceptFailures(bool force = false);
    // Closes the connection drained the longest, or else the one idle the
    // longest, to make room for a new one; false without any. Idle is
    // nothing at all: a connection whose request (or a piece of it) has
    // come, whose answer the system still holds within its time, or that was
    // accepted less than kFirstRequestMs ago and has not sent yet is never
    // ended for a newcomer. No walk of the connections: each list is ordered
    // by deadline, and at most kIdleLooks of each kind are looked at. A
    // proven connection is passed over unless `provenToo`.
    bool closeOldestIdle(bool provenToo = false);
    // At the bound with none idle: a newcomer of `use` takes the place of the
    // unproven connection in the listener's hands held the longest, of any
    // other address whose unproven connections are at least as many as the
    // newcomer's would be with it, or of its own address where a connection
    // has proven itself lately (HttpHandlerShare::provenLately): a drained connection, connection waiting
    // for a request (one whose answer the system still holds within its
    // time to be taken, or whose request has come and waits to be read, is
    // left), body waiting for room, or body that has come below the minimum
    // body rate over its time so far (each answered 503 at once; a body
    // coming at the rate is left). A request under way (its credentials
    // being checked, waiting for a handler, served) and an answer being
    // written are never ended for it: those are not held (unhold) while so.
    // On an address where a till proved itself, a connection in its first
    // kFirstRequestMs is left, whoever the newcomer. At most kIdleLooks *
    // kIdleLooks are looked at. A proven connection is never among them: strangers or
    // insiders that fill the bound, from however many addresses of their
    // own, never outrank tills that have proven themselves, however many of
    // those share an address. False when none may go.
    // With `own`, only a connection of the newcomer's own address goes (a
    // client on trial beyond its address's limit, at the bound: what it
    // ends is its own address's, never a proven one).
    bool closeLongestHeld(const std::shared_ptr<HttpAddressUse> &use, bool own = false);
    // At the bound with none idle and none held longer that may go: an
    // unproven head that has been coming for half the read time-out or more
    // is ended for a newcomer (the oldest of the first kIdleLooks waiting,
    // then of those waiting late); a till sends its head at once, a client
    // that drips one holds its place no longer. False when there is none.
    bool endSlowHead();
    // Keeps the unproven connections in the listener's hands by when each
    // was accepted (heldOrder) as one comes, goes or proves itself.
    void hold(Connections::iterator it);
    void unhold(Connection &connection);
    // Whether a connection waiting for its next request is idle, as above.
    bool idleFor(const Connection &connection, HttpConnection::Holding holding, qint64 now) const;
    // Closes a waiting connection the client has closed, or ends it when it
    // is idle; false when it is kept.
    bool endIfIdle(Connections::iterator it, HttpConnection::Holding holding, qint64 now);
    // A kept-alive connection is not ended as idle before its last answer's
    // time to be taken (`answerDue`) has run out: one whose read time-out
    // comes first waits on in lateWaiting (waitLate).
    void keepUntilAnswerDue(Connections::iterator it, qint64 answerDue);
    void waitLate(Connections::iterator it, qint64 now);
    int readTimeoutValue() const;
    int setting(const char *key, int defaultValue) const;

    QSettings *settings;
    HttpRequestHandler *requestHandler;
    HttpConnectionHandlerPool *pool;
    std::shared_ptr<HttpHandlerShare> share;
    // Waiting for a head (idle), and drained after a refusal; each ordered
    // by deadline: every one of a list has the same time from when it came
    // there (the read time-out, the drain's), so each comes at the back.
    // One whose last answer still has its time to be taken past its read
    // time-out (which may be minutes, and differs by the answer's size)
    // waits on in lateWaiting, its deadline among `timed`: kept in
    // `waiting` it would stand before those that came after it and are due
    // before it, and they would not be ended until it is.
    Connections waiting;
    Connections lateWaiting;
    Connections draining;
    // Requests waiting for a handler, priority ones and the others; oldest
    // first.
    Connections queuedPriority;
    Connections queuedOther;
    // Credentials being checked, by their check's number.
    Connections checking;
    QHash<quint64, Connections::iterator> checks;
    quint64 nextCheck = 0;
    QThreadPool checkThreads;
    // Reading a body; waiting for room for one (in arrival order).
    Connections receiving;
    Connections roomWaiting;
    // Writing an answer.
    Connections writing;
    // The deadlines of those three lists and of lateWaiting, which differ
    // within each: a timer pass looks only at those due, and the next is the
    // first (retime).
    std::set<Timed> timed;
    // Bodies larger than a receipt waiting for room.
    int largeRoomWaiting = 0;
    // The bodies holding room while they come, by when each falls behind
    // the minimum rate: while others wait for room, only those behind (at
    // the front) are looked at, not every body being read.
    std::set<Timed> behind;
    quint64 nextComing = 0;
    // Bytes of answers held for their clients, in all.
    qint64 answerBytes = 0;
    BurstTrim burstTrim;
    int sweeps = 0;
    // The handlers accept the clients (see HttpHandlerShare::watchListening),
    // but while the listener does at the bound; accepting is paused a
    // moment after a failure.
    bool handlersAccept = false;
    bool listenerAccepting = false;
    bool acceptPaused = false;
    // Clients accepted through incomingConnection since accepting last
    // stopped for a turn, and the pending limit of the settings (no client
    // is ever left pending: each is admitted or refused at once).
    int acceptedInTurn = 0;
    int pendingLimit = 100;
    // Failed accepts not logged yet, since when they are counted.
    qint64 acceptFailures = 0;
    QElapsedTimer acceptFailuresClock;
    // Connections accepted at the last look (for a burst of them).
    quint64 acceptedLooked = 0;
    int maxConnections = kDefaultMaxConnections;
    // Clients kept on trial beyond the bound over all addresses: the
    // descriptors the bound leaves within the process's file limit, less
    // the least reserve for its own files, and at least kOverBoundTrials.
    int maxOverBound = kOverBoundTrials;
    // The limits above, read once when the listener starts.
    int readTimeout = 10000;
    int maxThreads = 100;
    int reservedThreads = 10;
    int priorityWait = kDefaultPriorityWaitMs;
    int requestWait = kDefaultRequestWaitMs;
    int maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    int maxRequestsPerAddress = 25;
    int bodyTimeout = kDefaultBodyTimeoutMs;
    qint64 minBodyRate = kDefaultMinBodyRate;
    bool stopping = false;
    QTimer expiryTimer;
    QTimer sweepTimer;
    HttpRequestLimits requestLimits;
    QByteArray readBuffer;
    // The unproven connections in the listener's hands, by when each was
    // accepted (the longest held first), then by when each came here.
    struct Held
    {
        qint64 at;
        quint64 turn;
        Connections::iterator it;
        bool operator<(const Held &other) const { return at != other.at ? at < other.at : turn < other.turn; }
    };
    std::set<Held> heldOrder;
    // The same by address.
    QHash<const HttpAddressUse *, std::set<Held>> heldByAddress;
    quint64 nextHeldTurn = 0;
    // The connections kept on trial (beyond their address's limit, or
    // beyond the bound where a till proved itself), counted by address.
    QHash<const HttpAddressUse *, int> trialsOf;
    // Of those, the ones kept beyond the bound of all connections, by
    // address (at most kOverBoundTrials each), the oldest first; how many in
    // all (at most maxOverBound); and the next turn.
    QHash<const HttpAddressUse *, std::map<quint64, Connections::iterator>> overBoundBy;
    int overBoundCount = 0;
    quint64 nextOverBoundTurn = 0;
    // The epoll set (-1 without one), its notifier, and the waiting
    // connections it watches by descriptor.
    int pollDescriptor = -1;
    QSocketNotifier *pollNotifier = nullptr;
    QHash<tSocketDescriptor, Connections::iterator> polled;
    quint32 nextGeneration = 0;
};
