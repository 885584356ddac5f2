#pragma once

#include <QAtomicInt>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMutex>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class QObject;

// The operating system's socket handle as it travels between threads.
typedef qintptr tSocketDescriptor;

// What the server counts for one client address: open connections (opened
// by the listener, ended by whichever thread closes them) and requests in
// progress (counted by whichever thread starts or ends one). A login whose
// credentials were found good is counted the same way (its connections
// aside), and bounded by the same limits.
struct HttpAddressUse
{
    std::atomic<int> connections{0};
    // Of those, the connections that have proven themselves: a request on
    // them brought credentials found good (HttpHandlerShare::prove). They
    // do not count against the address's connection limit, so that a
    // stranger sharing the address (behind one NAT) cannot keep its tills
    // out by filling it.
    std::atomic<int> proven{0};
    // When a connection of the address last proved itself
    // (HttpHandlerShare::clockMs; 0: never).
    std::atomic<qint64> provenAt{0};
    // Whether the request handler knows the address as one where a client
    // proved itself before (HttpRequestHandler::provenAddress), and when it
    // was last asked (clockMs; 0: never). The listener's thread only.
    qint64 addressLookedAt = 0;
    bool addressProven = false;
    alignas(64) std::atomic<int> requests{0};
    // Of those, priority requests (counted for a login only).
    std::atomic<int> priorityRequests{0};
    // Bytes of request bodies held for the address (HttpHandlerShare::reserveBody),
    // and of receipt-sized ones (reserveReceipt).
    std::atomic<qint64> bodyBytes{0};
    std::atomic<qint64> receiptBytes{0};
    // Bytes of answers the listener writes for the address that its clients
    // have not taken yet (the listener's thread only).
    qint64 answerBytes = 0;
    // Bodies the listener holds room for while they come, and whole ones
    // waiting for a handler (the listener's thread only).
    int bodiesComing = 0;
    int bodiesQueued = 0;
};

// A connection on its way between the listener and the handlers, with the
// bytes read from it that nobody has parsed yet.
struct HttpHandover
{
    tSocketDescriptor descriptor = -1;
    QByteArray input;
    QHostAddress address;
    std::shared_ptr<HttpAddressUse> use;
    // The login the request counts for (see HttpHandlerShare::checkedLogin),
    // and then its answer; none when its credentials are not known good.
    std::shared_ptr<HttpAddressUse> login;
    bool priority = false;
    // Body bytes held for the request (reserveBody), given back when it ends.
    qint64 reserved = 0;
    // When the client must have taken the last answer, on the steady clock
    // in ms (HttpConnection::answerDue; 0: no answer yet): until then the
    // connection is not ended as idle.
    qint64 answerDue = 0;
    // A request on the connection brought credentials found good: counted
    // for its address and among the proven connections (see
    // HttpHandlerShare::prove) until it is closed.
    bool proven = false;
    // When the connection was accepted (HttpHandlerShare::clockMs): at the
    // bound the unproven connections held the longest go first.
    qint64 acceptedAt = 0;
};

// A connection the handlers give back to the listener: to wait for the rest
// of its next request (`input` holds what came of it; it may even be a whole
// head the handlers may not serve now), to be drained after a refusal
// (`draining`), or to have the rest of its answer written (`output`, the
// bytes the client has not taken yet; then drained when `closeAfterOutput`,
// else read for its next request, which `input` may hold already).
struct HttpRelease
{
    tSocketDescriptor descriptor = -1;
    QByteArray input;
    QByteArray output;
    bool closeAfterOutput = false;
    // The handler has sent "100 Continue" for the request `input` begins:
    // it does not go again.
    bool continued = false;
    QHostAddress address;
    std::shared_ptr<HttpAddressUse> use;
    // The login `output` counts for.
    std::shared_ptr<HttpAddressUse> login;
    // When the client must have taken the answer (HttpHandover::answerDue).
    qint64 answerDue = 0;
    // As HttpHandover's.
    bool proven = false;
    qint64 acceptedAt = 0;
    bool draining = false;
    // A client a handler accepted beyond its address's limit, counted among
    // the open connections: the listener refuses it. Without a descriptor:
    // accepting failed.
    bool fresh = false;
    // The open connections are at the bound: the handlers no longer accept
    // (see HttpHandlerShare::accept).
    bool full = false;
};

// What the listener and the handler threads of one pool share, safe to use
// from any of their threads. Every handler holds it, so a handler left
// running after its pool is gone still finds it.
//
// The handlers take work from two places through one epoll set, which idle
// handlers wait on together (each report wakes one of them):
// - connections the listener hands over, with a complete request head, from
//   a queue; a doorbell (an eventfd in the set) tells that the queue has work;
// - kept-alive connections the handlers have answered ("parked"): they stay
//   in the set (edge-triggered, registered once), and the handler that takes
//   a report serves the next request there and then, without the listener.
// So a handler that has answered a request goes on with whichever
// connection is ready next, and a busy server serves many requests per
// wake-up of a thread, while a connection between two requests holds no
// thread. A parked connection is kept in a slot whose generation tells a
// report of its former occupant from its own.
class HttpHandlerShare
{
    Q_DISABLE_COPY(HttpHandlerShare)
public:
    // `sets` epoll sets (at least one), each waited on by its own share of
    // the handlers: a set waited on by many threads makes them queue for the
    // set's lock. Without epoll (or off Linux) nothing is parked: handlers
    // give every answered connection back to the listener and look at the
    // queue in short slices.
    explicit HttpHandlerShare(int sets = 1);
    // Closes the connections still queued or parked.
    ~HttpHandlerShare();

    bool canPark() const;

    // The listener's limits, set once before any handler runs.
    int maxThreads = 100;
    int reservedThreads = 10;
    int maxRequestsPerAddress = 75;
    // Of an address's share, and of a login's, as much as of the handlers
    // is kept for priority requests (a tenth, by default), so that the
    // status polls of an address or a login never keep its receipts
    // waiting: other requests of an address hold at most the rest, and a
    // login has this many priority requests in progress whatever else it
    // holds (see withinLoginShare).
    int reservedPerAddress = 0;
    // The requests an address may have in progress, for a request of either
    // kind.
    int requestShare(bool priority) const
    {
        return priority ? maxRequestsPerAddress : maxRequestsPerAddress - reservedPerAddress;
    }
    // Whether a login holding `held` requests (`priorityHeld` of them
    // priority ones) may start one more at an address holding `addressHeld`:
    // within its share, within the priority requests kept, or as the one
    // request of an address that has none in progress.
    bool withinLoginShare(int held, int priorityHeld, bool priority, int addressHeld) const
    {
        return held < requestShare(priority) || (priority && priorityHeld < reservedPerAddress) || addressHeld == 0;
    }
    int readTimeout = 10000;

    // The counters below change from many threads: each has a cache line of
    // its own, so that changing one does not slow the use of the others.
    // Requests in progress or handed over and not yet begun.
    alignas(64) QAtomicInt busy;
    // Handlers waiting for work, in all sets.
    int idleHandlers() const;
    // Requests the listener keeps waiting for a handler: while there are any,
    // handlers leave parked connections' requests to the listener, so that
    // those waiting are served first.
    alignas(64) QAtomicInt queued;
    // Set when the pool stops: handlers end, nothing is parked any more.
    QAtomicInt stopping;
    // Open connections, counted by the listener as it accepts them.
    alignas(64) std::atomic<int> openConnections{0};
    // Of those, the proven ones (prove).
    std::atomic<int> provenConnections{0};

    // A connection has been closed: it no longer counts for its address
    // nor among the open ones (nor the proven, when it was).
    void connectionClosed(HttpAddressUse *use, bool proven = false);
    // A request on the connection has brought credentials found good (by a
    // check, or known good lately): `proven` is set, and the connection
    // counts among the proven ones of its address and of all until it is
    // closed or its credentials are refused (credentialsRefused). At the
    // bound a proven connection is never ended for one that has not proven
    // itself, nor, while any unproven one is held, as idle; it does not
    // count against its address's connection limit. Only a check that has
    // found them good (`checked`) tells when the address proved itself
    // last (provenAt): credentials known good lately may have stopped being
    // good since (a password changed), and a request that brings them may
    // yet be refused.
    void prove(HttpAddressUse *use, bool &proven, bool checked = true);
    // The answer to a request on the connection had `status`. A 401 to
    // credentials the request brought (`authorization`) that no check found
    // good (`checkedLogin` empty) says they are not good, whatever the
    // connection proved before (a password changed, a cashier blocked
    // since): they are known good no longer (checkedLogin finds them no
    // more until a check finds them good again), and `proven` is cleared,
    // the connection leaving the proven ones of its address and of all
    // (once: closed, it then counts as an unproven one). A request without
    // credentials says nothing of those the connection showed before, and
    // leaves it as it was.
    void credentialsRefused(int status, const QByteArray &authorization, const QByteArray &checkedLogin,
                            HttpAddressUse *use, bool &proven);
    // The status of a whole answer's bytes ("HTTP/1.1 401 ..."); 0 when
    // they begin no status line.
    static int statusOf(const QByteArray &answer);
    // Connections of the address that have not proven themselves.
    static int unprovenOf(const HttpAddressUse *use)
    {
        return use ? use->connections.load() - use->proven.load() : 0;
    }
    // Whether the address holds a proven connection, or one proved itself
    // there within kCredentialsMs.
    static bool provenLately(const HttpAddressUse *use)
    {
        if (!use)
            return false;
        const qint64 at = use->provenAt.load();
        return use->proven.load() > 0 || (at > 0 && clockMs() - at < kCredentialsMs);
    }

    // The client addresses' counts, found or made for `address`.
    std::shared_ptr<HttpAddressUse> addressUse(const QHostAddress &address);
    // Counts a new connection from `address` for its address when its limit
    // allows it ("maxConnectionsPerAddress", counting the address's
    // connections that have not proven themselves; accept() has counted it
    // among the open ones); `use` is set either way.
    bool admit(const QHostAddress &address, std::shared_ptr<HttpAddressUse> &use);
    // Forgets the addresses and logins without connections or requests (but
    // those proven lately, until their minute is over), and the credentials
    // not used lately.
    void forgetIdleAddresses();

    // Credentials (an Authorization header's value) the request handler has
    // found good lately, for the login it names (HttpRequest::checkedLogin):
    // a request that brings them counts for the login as well as for its
    // address, within the same limits, and its body takes room without a
    // check of its own. Kept as a keyed hash, for kCredentialsMs after
    // their last good use; they only tell what a request counts for: the
    // request handler checks every request itself.
    void noteCredentials(const QByteArray &authorization, const QByteArray &login);
    // Credentials a request brought were refused: no longer known good.
    void forgetCredentials(const QByteArray &authorization);
    // The counts of the login the credentials are good for; none when they
    // are not known good.
    std::shared_ptr<HttpAddressUse> checkedLogin(const QByteArray &authorization);
    // The counts of a login, found or made.
    std::shared_ptr<HttpAddressUse> loginUse(const QByteArray &login);
    static constexpr qint64 kCredentialsMs = 60000;
    static constexpr int kMaxCredentials = 4096;
    int maxConnections = 20000;
    int maxConnectionsPerAddress = 1000;

    // The handlers accept new clients on the listening socket themselves
    // and read and serve their first request: it stays in every set (one
    // waiting handler woken per client). Unwatched, no handler accepts any
    // more; the socket stays open until the handlers have stopped.
    void watchListening(tSocketDescriptor descriptor);
    void unwatchListening();
    // Accepts a client only while there is room for it: its descriptor,
    // counted among the open connections from then on, or -1 and why.
    // Full: the open connections are at "maxConnections", and nothing was
    // accepted; the first handler to see it stops the handlers accepting
    // (unwatchListening) and tells the listener (HttpRelease::full), which
    // accepts from then on, making room for a client or refusing it at
    // once, until there is room again. Failed: an error the listener must
    // see, such as running out of descriptors.
    enum class Accepted { Client, Nobody, Full, Failed };
    tSocketDescriptor accept(Accepted &outcome);
    // Whether the listener accepts now because the connections were at the
    // bound (set by the first to find them there).
    std::atomic<bool> listenerAccepts{false};
    // Connections accepted, for telling a burst of them (see served).
    alignas(64) std::atomic<quint64> accepted{0};

    // Whether a request found on a parked connection may start now; if so it
    // is counted as in progress (busy, and for its address and login), within
    // requestShare. A login's share binds only an address with requests in
    // progress: a till is never kept out by others of its login.
    bool tryStart(bool priority, HttpAddressUse *use, HttpAddressUse *login = nullptr);
    // The same without regard to the requests the listener keeps waiting:
    // the listener's own start of one of those.
    bool tryCount(bool priority, HttpAddressUse *use, HttpAddressUse *login = nullptr);
    // A request that was counted as in progress has ended.
    void requestEnded(HttpAddressUse *use, HttpAddressUse *login = nullptr, bool priority = false);

    // Request bodies are held in memory from their first byte until their
    // request has been served, and parsing one costs a multiple of its size:
    // the bytes of bodies held at once are bounded ("maxBodyBytes"), and so
    // is each address's share of them ("maxBodyBytesPerAddress"), so that a
    // few clients cannot take it all. A larger body takes room for its whole
    // announced size before it is read (so that bodies read at once can all
    // end), and never more than the bodies' room less the receipts' reserve.
    // False: no room now (nothing held).
    // A login's bodies are bounded as an address's.
    bool reserveBody(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login = nullptr);
    void releaseBody(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login = nullptr);
    // Receipt-sized bodies (up to kReceiptBodyBytes) take room from all of
    // it, the reserve included, and an address at most
    // kReceiptBytesPerAddress of them while they arrive or wait for a
    // handler: larger bodies, however many, always leave them room. A login
    // as much, but an address that holds none has room for one beyond its
    // login's share (a till is never kept out by others of its login). A
    // request being served holds none (the handlers bound those).
    bool reserveReceipt(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login = nullptr);
    void releaseReceipt(HttpAddressUse *use, qint64 bytes, HttpAddressUse *login = nullptr);
    static bool isReceiptSized(qint64 bytes) { return bytes >= 0 && bytes <= kReceiptBodyBytes; }
    static constexpr qint64 kReceiptBodyBytes = qint64(64) << 10;
    static constexpr qint64 kReceiptBytesPerAddress = qint64(256) << 10;
    qint64 maxBodyBytes = qint64(64) << 20;
    qint64 maxBodyBytesPerAddress = qint64(16) << 20;
    // Kept for receipt-sized bodies: a quarter of maxBodyBytes.
    qint64 receiptReserve = qint64(16) << 20;

    // The steady clock the shares' times are on, in ms.
    static qint64 clockMs();

    // The key a client address is counted under: an IPv6 address by its /64
    // prefix (one host commonly holds a whole /64, and picks a new address
    // in it at will), an IPv4 address (also one written as IPv6) as it is.
    static QHostAddress addressKey(const QHostAddress &address);
    alignas(64) std::atomic<qint64> bodyBytes{0};
    // Requests the listener keeps waiting for room for their bodies: a
    // release tells it.
    std::atomic<int> roomWaiting{0};
    // Handlers waiting a moment for a receipt's body that follows its head
    // (HttpConnectionHandler), and the most that may at once: clients of a
    // login found good that send heads without their bodies hold no more
    // handlers than these; beyond them the listener reads the bodies.
    std::atomic<int> bodiesAwaited{0};
    static constexpr int kMaxBodiesAwaited = 4;
    // The memory freed is to go back to the system, at the next moment with
    // no request in progress (HttpConnectionHandlerPool::giveBackWhenIdle):
    // asked by the listener after a burst, by the pool once renewed
    // handlers have ended, and here once a large body has been let go (a
    // burst of large requests would otherwise leave the process at its peak
    // size).
    std::atomic<bool> trimWanted{false};
    // The trim wanted is the one after the threads' allocator caches went
    // back (ThreadCaches::askAll), which asks for none more.
    std::atomic<bool> trimForCaches{false};
    static constexpr qint64 kTrimAfterBytes = qint64(1) << 20;
    // Requests answered (served, or refused by the listener), for telling
    // when a burst has ended (the listener then gives the memory back).
    alignas(64) std::atomic<quint64> served{0};

    // Work from the listener (already counted as in progress); the doorbell
    // rings only when a handler waits. Taken in the order handed, but the
    // work of a client known good (HttpHandover::login) first: a till that
    // has been answered right never waits behind strangers' requests.
    void hand(HttpHandover &&work);
    bool take(HttpHandover &work);
    int queuedWork() const;
    // Wakes a handler on every set (a stop).
    void ringAll();
    // How long the oldest queued work (with `knownGood`, of a client known
    // good) has waited, in ms (0 without any).
    qint64 oldestWorkAge(bool knownGood = false) const;
    void ring();

    // What a handler's wait brought; Listen: a client waits to be accepted.
    enum class Event { None, Doorbell, Parked, Listen };
    // Waits up to `ms` for work or a parked connection's bytes; for
    // Parked, `slot` is the connection's slot, taken for the caller, and
    // `work` its connection (without input).
    // A waiting handler counts among the idle ones. `set` is the handler's.
    Event wait(int set, int ms, int &slot, HttpHandover &work);
    int setCount() const;

    // Parks an answered connection (in the set its slot belongs to); `slot`
    // is the slot it came from or -1,
    // and the slot it is parked in after. Failed: nothing parked, the caller
    // keeps the connection (and frees its slot, if any). Ready: bytes had
    // come already, the caller keeps the connection and its slot and serves
    // them.
    enum class Parking { Parked, Failed, Ready };
    Parking park(int &slot, const HttpHandover &connection);
    // Releases a slot taken by wait() whose connection goes elsewhere.
    void freeSlot(int slot);
    // Gives back the memory of the slots a burst of connections left free:
    // the chunks at the end whose slots are all free (a connection parks in
    // the lowest free slot, so those at the end empty first). The listener's
    // thread, once the burst is over.
    void shrinkSlots();
    // Counted from the slots, for the few who ask: a counter changed by
    // every request would be one more cache line all handlers share. On the
    // listener's thread (or with no listener), which alone gives slots back.
    int parkedCount() const;
    // Slots made and not given back (shrinkSlots), parked or free.
    int slotsKept() const { return slotCount.load(); }

    // Takes parked connections out of the sets for the listener: those idle
    // for the read time-out (`expired`, to be closed) and, with
    // `takeReady`, those whose next request has come in a set no handler
    // waits on now (`ready`).
    // `listenReady`: a client waits to be accepted in a set no handler
    // waits on. With `all`, every parked connection counts as expired (a
    // stop).
    void sweep(bool takeReady, std::vector<HttpHandover> &expired, std::vector<HttpHandover> &ready,
               bool &listenReady, bool all = false);
    // Takes the parked connection idle the longest out of the set, for the
    // listener to close when it needs room; false without one. One parked
    // before its first request after `freshBefore` (clockMs) is left alone,
    // and so is a proven one unless `provenToo`.
    bool takeOldestParked(HttpHandover &connection, qint64 freshBefore, bool provenToo = false);

    // Hands a connection back to the listener. Without a listener to take it
    // (it has stopped) the connection is closed.
    void release(HttpRelease &&release);
    // Tells the listener that a handler has become free, when requests wait
    // for one.
    void handlerFreed();
    // The listener: `receiver` gets `collect` queued on its thread when
    // releases arrive; null stops that for good.
    void setReceiver(QObject *receiver, std::function<void()> collect);
    std::vector<HttpRelease> takeReleases();

private:
    struct Slot;
    Slot *slotAt(int index) const;
    // Wakes a handler waiting on the set.
    void ringSet(int index);
    // Has the listener collect on its thread (once until it does).
    void postCollect();
    // Takes the report of a set: a parked connection's slot, or the doorbell.
    Event claim(quint64 report, int &slot, HttpHandover &work);

    // The parked connections of a set, in lists of slots linked through
    // their indexes, each in the order they were parked: those answered,
    // those parked before their first request, those idle for the read
    // time-out whose last answer still has its time to be taken (`late`,
    // also ordered by when that runs out), and the proven ones answered
    // (kept apart, so that a look for an unproven one to end at the bound
    // never walks past them). A look for the idle ones (sweep)
    // or the oldest (takeOldestParked) starts at the fronts and touches only
    // those due, whatever the number of slots. A slot a handler has taken
    // stays where it was until it is parked again or freed, or a look meets
    // it and takes it out.
    enum ParkList { Answered = 0, Fresh = 1, Late = 2, Proven = 3, Unlisted = 4 };
    struct ParkOrder
    {
        int first = -1;
        int last = -1;
    };
    struct Set
    {
        int poll = -1;
        int doorbell = -1;
        // Handlers waiting on this set, and those looking at a slot for a
        // report (a chunk of slots is deleted only while none does).
        alignas(64) QAtomicInt idle;
        std::atomic<int> claiming{0};
        // The lists below, and the park times of the slots in them.
        alignas(64) QMutex parkMutex;
        ParkOrder order[4];
        std::set<std::pair<qint64, int>> late;
    };
    Set &setOf(int slot) const;
    // Under the set's parkMutex.
    void linkSlot(Set &set, int slot, ParkList list);
    void unlinkSlot(Set &set, int slot);
    // Takes the slot at the front of `list` out when it is no longer
    // parked (a handler has it); the front parked one, or -1.
    int frontParked(Set &set, ParkList list);
    std::unique_ptr<Set[]> sets;
    int setsUsed = 0;
    std::atomic<qintptr> listening{-1};
    QMutex addressMutex;
    QHash<QHostAddress, std::shared_ptr<HttpAddressUse>> addresses;
    QHash<QByteArray, std::shared_ptr<HttpAddressUse>> logins;
    struct Credentials
    {
        QByteArray login;
        qint64 usedAt = 0;
    };
    QMutex credentialsMutex;
    QHash<QByteArray, Credentials> credentials;
    const QByteArray credentialsKey;
    std::atomic<unsigned> nextRing{0};

    mutable QMutex workMutex;
    std::deque<std::pair<HttpHandover, qint64>> work;
    alignas(64) std::atomic<int> workCount{0};
    // Of it, the work of clients known good (changed under workMutex).
    std::atomic<int> knownGoodWork{0};

    // Parked connections' slots, in chunks that never move.
    static constexpr int kChunkSize = 256;
    static constexpr int kMaxChunks = 1024;
    std::unique_ptr<std::atomic<Slot *>[]> chunks;
    std::atomic<int> slotCount{0};
    // The free slots below slotCount, a heap with the lowest first.
    std::vector<int> freeSlots;
    QMutex slotMutex;

    QMutex releaseMutex;
    std::vector<HttpRelease> releases;
    QObject *receiver = nullptr;
    std::function<void()> collect;
    bool collectPosted = false;
};
