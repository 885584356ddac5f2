#include "httplistener.h"

#include "httpconnectionhandler.h"
#include "httpconnection.h"
#include "httpconnectionhandlerpool.h"
#include "httprequest.h"
#include "httprequesthandler.h"
#include "httpserverlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QSocketNotifier>

#include <algorithm>
#include <limits>
#include <memory>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/epoll.h>
#endif

namespace {

const QByteArray kRefusal = "HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n";

// An answer of the listener's own: the status, and the reason as its page.
QByteArray listenerAnswer(int code, const char *status, const char *reason)
{
    const QByteArray page = QByteArray(reason) + "\r\n";
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + status + "\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(page.size()) + "\r\n\r\n" + page;
}

const QByteArray kLateBody = listenerAnswer(408, "request timeout", "The body did not come in time");
const QByteArray kBodyBehind =
    listenerAnswer(503, "body too slow", "The body came below the minimum rate while others waited for room");
const QByteArray kNoRoom = listenerAnswer(503, "no room for the body", "No room for the body came in time");
const QByteArray kNotChecked =
    listenerAnswer(503, "credentials not checked", "The credentials could not be checked in time");
// Credentials are checked on a few threads of their own.
const int kCheckThreads = 4;

// A line end or two alone, as a client may send after a request's body:
// the parser passes over them before a request line, and no head has begun
// with them. More of them are taken as a head, within its bounds.
bool strayLineEnds(const char *data, qint64 size)
{
    if (size > 4)
        return false;
    for (qint64 i = 0; i < size; ++i) {
        if (data[i] != '\r' && data[i] != '\n')
            return false;
    }
    return true;
}

// Reads without waiting: the bytes read, 0 at the end of the stream or on
// an error, -1 when nothing has arrived yet.
qint64 receive(tSocketDescriptor descriptor, char *data, qint64 size)
{
#ifdef Q_OS_WIN
    const int n = ::recv(SOCKET(descriptor), data, int(size), 0);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
        return -1;
#else
    ssize_t n;
    do {
        n = ::recv(int(descriptor), data, size_t(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
#endif
    return n < 0 ? 0 : qint64(n);
}

// Sends the 503 answer and shuts the sending side; false when the answer
// could not go out whole at once (the client does not read).
bool sendRefusal(tSocketDescriptor descriptor, const QByteArray &answer)
{
#ifdef Q_OS_WIN
    const int n = ::send(SOCKET(descriptor), answer.constData(), answer.size(), 0);
    if (n != answer.size())
        return false;
    ::shutdown(SOCKET(descriptor), SD_SEND);
#else
    ssize_t n;
    do {
        n = ::send(int(descriptor), answer.constData(), size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != answer.size())
        return false;
    ::shutdown(int(descriptor), SHUT_WR);
#endif
    return true;
}

// The descriptors the process may open (0: no limit known). A listener for
// many kept-alive connections needs more than the usual soft limit of 1024,
// so the soft limit is raised towards the hard one.
int descriptorLimit()
{
#ifdef Q_OS_WIN
    return 0;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const rlim_t wanted = 65536;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(std::numeric_limits<int>::max()))
        return 0;
    return int(limit.rlim_cur);
#endif
}

// The least reserve kept for everything but the connections: files,
// databases, devices, the threads' own descriptors (`threads` handler
// threads) and the storage's.
int leastReserve(int threads)
{
    return HttpListener::kDescriptorReserve + 2 * std::max(0, threads);
}

// How many connections the process can hold, of `limit` descriptors (0: not
// known): a quarter of them, at least leastReserve, stays for the rest.
int descriptorBudget(int limit, int threads)
{
    if (limit <= 0)
        return HttpListener::kDefaultMaxConnections;
    const int reserve = std::max(leastReserve(threads), limit / 4);
    return std::max(16, limit - reserve);
}

// How many clients may be kept on trial beyond the bound of `bound`
// connections, over all addresses: the descriptors the bound leaves below
// `limit` but for leastReserve (where the limit is not known, as if the
// bound were the default's share of it, a quarter left), and at least one
// address's share (kOverBoundTrials).
int overBoundRoom(int limit, int bound, int threads)
{
    const qint64 descriptors = limit > 0 ? qint64(limit) : qint64(bound) * 4 / 3;
    const qint64 left = descriptors - bound - leastReserve(threads);
    const qint64 room = std::min<qint64>(left, std::numeric_limits<int>::max());
    return int(std::max<qint64>(HttpListener::kOverBoundTrials, room));
}

// Now on the reference of the bodies' clocks (QElapsedTimer), in ms.
qint64 bodyClockNow()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// The reason logged for a trial refused: beyond its address's limit, or
// beyond the bound alone.
const char *trialRefusal(bool overCap)
{
    return overCap ? "too many connections from the address" : "too many connections";
}

} // namespace

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent, int listenPort)
    : QTcpServer(parent), settings(settings), requestHandler(requestHandler)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    pool = new HttpConnectionHandlerPool(settings, requestHandler);
    share = pool->handlerShare();
    expiryTimer.setSingleShot(true);
    connect(&expiryTimer, &QTimer::timeout, this, &HttpListener::expire);
    connect(this, &QTcpServer::acceptError, this, &HttpListener::acceptFailed);
    readBuffer.resize(kHeadReadLimit);
#ifdef Q_OS_LINUX
    pollDescriptor = ::epoll_create1(EPOLL_CLOEXEC);
    if (pollDescriptor >= 0) {
        pollNotifier = new QSocketNotifier(pollDescriptor, QSocketNotifier::Read, this);
        connect(pollNotifier, &QSocketNotifier::activated, this, [this] { pollActivity(); });
    } else {
        qWarning("HttpListener: no epoll set (%s), each waiting connection is watched on its own",
                 std::strerror(errno));
    }
#endif
    maxThreads = setting("maxThreads", 100);
    const int limit = descriptorLimit();
    const int budget = descriptorBudget(limit, maxThreads);
    maxConnections = std::min(setting("maxConnections", kDefaultMaxConnections), budget);
    if (maxConnections <= 0)
        maxConnections = budget;
    maxOverBound = overBoundRoom(limit, maxConnections, maxThreads);
    readTimeout = setting("readTimeout", 10000);
    if (readTimeout <= 0)
        readTimeout = 10000;
    reservedThreads = std::max(0, setting("reservedThreads", maxThreads / 10));
    priorityWait = setting("priorityWait", kDefaultPriorityWaitMs);
    requestWait = setting("requestWait", kDefaultRequestWaitMs);
    maxConnectionsPerAddress = setting("maxConnectionsPerAddress", kDefaultMaxConnectionsPerAddress);
    if (maxConnectionsPerAddress <= 0)
        maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    // A quarter of the handlers: two or three addresses never hold them all.
    const int addressShare = std::max(1, (maxThreads + 3) / 4);
    maxRequestsPerAddress = setting("maxRequestsPerAddress", addressShare);
    if (maxRequestsPerAddress <= 0)
        maxRequestsPerAddress = addressShare;
    bodyTimeout = setting("bodyTimeout", kDefaultBodyTimeoutMs);
    if (bodyTimeout <= 0)
        bodyTimeout = kDefaultBodyTimeoutMs;
    checkThreads.setMaxThreadCount(kCheckThreads);
    checkThreads.setExpiryTimeout(-1);
    minBodyRate = setting("minBodyRate", kDefaultMinBodyRate);
    if (minBodyRate <= 0)
        minBodyRate = kDefaultMinBodyRate;
    share->maxThreads = maxThreads;
    share->reservedThreads = reservedThreads;
    share->maxRequestsPerAddress = maxRequestsPerAddress;
    // As much of an address's share as of the handlers is kept for priority
    // requests (rounded down); one other request at least.
    share->reservedPerAddress =
        maxThreads > 0 ? std::min(maxRequestsPerAddress - 1,
                                  int(qint64(maxRequestsPerAddress) * std::max(0, reservedThreads) / maxThreads))
                       : 0;
    share->maxConnections = maxConnections;
    share->maxConnectionsPerAddress = maxConnectionsPerAddress;
    share->readTimeout = readTimeoutValue();
    requestLimits = HttpRequestLimits::fromSettings(settings);
    requestLimits.routes = requestHandler;
    // The bodies held at once, and an address's share of them: a quarter,
    // but room for one request of the largest size at least.
    const qint64 largest = requestLimits.maxSize;
    qint64 bodyBytes = settings ? settings->value("maxBodyBytes", kDefaultMaxBodyBytes).toLongLong() : kDefaultMaxBodyBytes;
    if (bodyBytes <= 0)
        bodyBytes = kDefaultMaxBodyBytes;
    // A quarter is kept for receipt-sized bodies; the rest holds one request
    // of the largest size at least.
    share->receiptReserve = std::max(bodyBytes / 4, HttpHandlerShare::kReceiptBytesPerAddress);
    share->maxBodyBytes = std::max(bodyBytes, largest + share->receiptReserve);
    const qint64 largeBytes = share->maxBodyBytes - share->receiptReserve;
    qint64 perAddress = settings ? settings->value("maxBodyBytesPerAddress", 0).toLongLong() : 0;
    if (perAddress <= 0)
        perAddress = std::max(share->maxBodyBytes / 4, largest);
    share->maxBodyBytesPerAddress = std::min(perAddress, largeBytes);
    share->setReceiver(this, [this] { collectReleases(); });
    connect(&sweepTimer, &QTimer::timeout, this, &HttpListener::sweepParked);
    if (share->canPark())
        sweepTimer.start(kSweepIntervalMs);
    const quint16 port = listenPort >= 0 ? quint16(listenPort)
                                          : quint16(settings ? settings->value("port").toUInt() & 0xffff : 0);
    pendingLimit = setting("maxPendingConnections", 100);
    setMaxPendingConnections(pendingLimit);
    // "host" limits the listener to one local address (say 127.0.0.1 for a
    // test or demonstration server); by default it listens on every address.
    // A value that is no address is refused: listening on every address
    // instead would open the server to the whole network.
    const QString host = settings ? settings->value("host").toString().trimmed() : QString();
    QHostAddress address(QHostAddress::Any);
    if (!host.isEmpty() && !address.setAddress(host)) {
        qCritical("HttpListener: the host \"%s\" is no IP address; the server does not listen",
                  qPrintable(host));
        return;
    }
    if (listen(address, port)) {
        qCDebug(lcHttpServer, "HttpListener: Listening on port %i", int(port));
#ifndef Q_OS_WIN
        // Clients that come faster than they are accepted (thousands
        // connecting again and again) wait in the system's queue rather than
        // have a till's first packet dropped and sent again seconds later.
        // The system bounds the queue by its own setting (somaxconn): raised
        // there, it counts from the next start.
        ::listen(int(socketDescriptor()), kListenBacklog);
#ifdef Q_OS_LINUX
        QFile queueBound(QStringLiteral("/proc/sys/net/core/somaxconn"));
        if (queueBound.open(QIODevice::ReadOnly))
            qCDebug(lcHttpServer, "HttpListener: the system queues up to %d clients for accepting",
                    std::min(kListenBacklog, queueBound.readAll().trimmed().toInt()));
#endif
#endif
        // The handlers accept clients themselves where they wait on epoll
        // sets; the listener then only takes the clients they leave to it.
        if (share->canPark()) {
            handlersAccept = true;
            pauseAccepting();
            share->watchListening(socketDescriptor());
        }
    } else
        qCritical("HttpListener: Cannot bind on port %i: %s", int(port), qPrintable(errorString()));
}

HttpListener::~HttpListener()
{
    shutdown();
    share->setReceiver(nullptr, {});
    delete pollNotifier;
#ifdef Q_OS_LINUX
    if (pollDescriptor >= 0)
        ::close(pollDescriptor);
#endif
    qCDebug(lcHttpServer, "HttpListener: closed");
    delete pool;
    qCDebug(lcHttpServer, "HttpListener: destroyed");
}

int HttpListener::shutdown()
{
    stopping = true;
    // No handler accepts any more; the socket itself closes once they have
    // stopped, so that none can accept on a descriptor reused meanwhile.
    share->unwatchListening();
    if (isListening())
        pauseAccepting();
    expiryTimer.stop();
    sweepTimer.stop();
    for (Connections *list : {&waiting, &lateWaiting, &draining}) {
        while (!list->empty())
            closeConnection(*list, list->begin());
    }
    logAcceptFailures(true);
    // Checks under way end first: their outcomes find no connection.
    checkThreads.clear();
    checkThreads.waitForDone();
    checks.clear();
    for (Connections *list : {&checking, &queuedPriority, &queuedOther, &receiving, &roomWaiting, &writing}) {
        while (!list->empty())
            closeConnection(*list, list->begin());
    }
    updateQueued();
    const int detached = pool->shutdown();
    QTcpServer::close();
    // Connections the handlers gave back while they stopped are closed now;
    // a handler left running closes what it gives back itself.
    share->setReceiver(nullptr, {});
    collectReleases();
    return detached;
}

HttpConnectionHandlerPool *HttpListener::handlerPool() const
{
    return pool;
}

int HttpListener::waitingCount() const
{
    return int(waiting.size() + lateWaiting.size() + draining.size() + checking.size() + queuedPriority.size()
               + queuedOther.size() + receiving.size() + roomWaiting.size() + writing.size())
        + share->parkedCount();
}

int HttpListener::connectionCount() const
{
    return share->openConnections.load();
}

int HttpListener::setting(const char *key, int defaultValue) const
{
    return settings ? settings->value(QLatin1String(key), defaultValue).toInt() : defaultValue;
}

int HttpListener::readTimeoutValue() const
{
    return readTimeout;
}

void HttpListener::incomingConnection(tSocketDescriptor socketDescriptor)
{
    share->accepted.fetch_add(1, std::memory_order_relaxed);
    admitClient(socketDescriptor, false);
    // Qt takes clients from the system's queue until it is empty. At the
    // bound each one ends or refuses another connection, whose client may
    // connect again at once: the queue need never empty, and the listener's
    // other work (the heads and bodies it reads, the answers and releases
    // the handlers give back, the time-outs) would wait behind it while a
    // till's body lies unread. After kAcceptsPerTurn clients a pending limit
    // of none ends Qt's loop before its next accept (and stops its
    // notifier); a queued call, run once the turn's other events have had
    // their go, brings the limit back (nextAcceptTurn).
    if (++acceptedInTurn == kAcceptsPerTurn) {
        setMaxPendingConnections(0);
        QMetaObject::invokeMethod(this, [this] { nextAcceptTurn(); }, Qt::QueuedConnection);
    }
}

void HttpListener::nextAcceptTurn()
{
    acceptedInTurn = 0;
    setMaxPendingConnections(pendingLimit);
    // Accepting goes on, unless meanwhile the server stops, the handlers
    // accept again (handBackAccepting) or a failed accept has paused it
    // (acceptFailed resumes it).
    if (stopping || acceptPaused || !isListening() || (handlersAccept && !listenerAccepting))
        return;
    resumeAccepting();
}

void HttpListener::admitClient(tSocketDescriptor descriptor, bool counted, qint64 acceptedAt)
{
    bool beyondBound = false;
    const QHostAddress address = HttpConnection::peerOf(descriptor);
    const std::shared_ptr<HttpAddressUse> use = share->addressUse(address);
    // The address's limit is looked at first: a client refused for it makes
    // nothing go at the bound. Its proven connections do not count, nor
    // those on trial (which hold their places for a second at most).
    const int trials = trialsOf.value(use.get(), 0);
    const bool overCap = HttpHandlerShare::unprovenOf(use.get()) - trials >= maxConnectionsPerAddress;
    bool trial = overCap;
    if (overCap && !roomOverCap(address, use)) {
        if (counted)
            --share->openConnections;
        if (requestHandler)
            requestHandler->refusedUnserved(address, QByteArray(), QByteArray(), 503,
                                            "too many connections from the address");
        refuseAtOnce(descriptor);
        return;
    }
    if (!counted) {
        // At the bound an unproven connection makes room (makeRoom), or the
        // client is refused at once: no descriptor is kept beyond it, but for
        // a client on trial. A client beyond its address's limit (it may
        // well be refused) makes only an unproven connection of its own
        // address go, the one held the longest.
        if (share->openConnections.load() >= maxConnections) {
            // Whether a till proved itself at the address before (its own
            // unproven connections may then go for the newcomer, which may
            // be the till: closeLongestHeld), asked again at most once a
            // second.
            roomOverCap(address, use);
            const bool room = overCap ? closeLongestHeld(use, true) : makeRoom(use);
            // Where a till proved itself (lately, or its login is trusted
            // there), a newcomer for which nothing may go has its trial all
            // the same: it may be the till, whose connections the strangers
            // there (or the bound's own churn) keep in their first second.
            const bool tillThere = HttpHandlerShare::provenLately(use.get()) || use->addressProven;
            if (!room && !overCap && !tillThere) {
                if (requestHandler)
                    requestHandler->refusedUnserved(address, QByteArray(), QByteArray(), 503, "too many connections");
                refuseAtOnce(descriptor);
                return;
            }
            if (!room) {
                // Kept beyond the bound until its head shows good
                // credentials: at most kOverBoundTrials of its address, and
                // maxOverBound over all, so that one address's trials never
                // take another's place. Beyond either, the oldest trial of
                // its own address ends for it, never another address's.
                trial = beyondBound = true;
                const auto own = overBoundBy.constFind(use.get());
                const int held = own == overBoundBy.cend() ? 0 : int(own->size());
                if ((held >= kOverBoundTrials || overBoundCount >= maxOverBound) && !endOldestTrial(use)) {
                    // Every trial its address keeps has its head in (or it
                    // keeps none, the room all taken by others'): the
                    // newcomer, which has shown nothing yet, makes none of
                    // them go.
                    if (requestHandler)
                        requestHandler->refusedUnserved(address, QByteArray(), QByteArray(), 503,
                                                        trialRefusal(overCap));
                    refuseAtOnce(descriptor);
                    return;
                }
            }
        }
        ++share->openConnections;
    }
    ++use->connections;
    HttpConnection::setLowDelay(descriptor);
    // A client usually sends its request right after connecting: what has
    // come already is read now, and the connection is watched only when it
    // still has to wait.
    const auto it = keep(descriptor, address, use, QByteArray(), Connection::AwaitingHead, false, false, acceptedAt);
    if (trial) {
        // On trial, beyond the address's limit or the bound: a whole head
        // with good credentials within kOverCapHeadMs, or the 503 answer
        // (headArrived).
        it->onTrial = true;
        it->overCap = overCap;
        ++trialsOf[use.get()];
        if (beyondBound) {
            it->overBoundTurn = ++nextOverBoundTurn;
            overBoundBy[use.get()].emplace(it->overBoundTurn, it);
            ++overBoundCount;
        }
        it->late = true;
        it->deadline = QDeadlineTimer(std::min(kOverCapHeadMs, readTimeoutValue()));
        lateWaiting.splice(lateWaiting.end(), waiting, it);
        retime(it);
        scheduleExpiry();
    }
    if (connectionActivity(it))
        watch(it);
}

bool HttpListener::endOldestTrial(const std::shared_ptr<HttpAddressUse> &use)
{
    // The address's trial kept the longest whose head has not come: one
    // whose credentials are being checked, or whose request has come and
    // waits to be read, is under way and stays.
    const auto own = overBoundBy.constFind(use.get());
    if (own == overBoundBy.cend())
        return false;
    for (const auto &trial : *own) {
        const Connections::iterator it = trial.second;
        if (it->state != Connection::AwaitingHead
            || HttpConnection::holding(it->descriptor) == HttpConnection::Holding::Request)
            continue;
        logRefusal(*it, trialRefusal(it->overCap));
        sendRefusal(it->descriptor, kRefusal);
        closeConnection(listOf(*it), it);
        return true;
    }
    return false;
}

bool HttpListener::roomOverCap(const QHostAddress &address, const std::shared_ptr<HttpAddressUse> &use)
{
    // Only where a till has proven itself lately, or before (its login
    // trusted there, which a restart keeps, however long ago its last
    // request): elsewhere nobody is kept out by the limit but those who
    // fill it. The request handler is asked at most once a second for an
    // address, however fast its strangers come back.
    if (HttpHandlerShare::provenLately(use.get()))
        return true;
    if (!requestHandler)
        return false;
    const qint64 now = HttpHandlerShare::clockMs();
    if (use->addressLookedAt == 0 || now - use->addressLookedAt >= kOverCapHeadMs) {
        use->addressLookedAt = now;
        use->addressProven = requestHandler->provenAddress(address);
    }
    return use->addressProven;
}

void HttpListener::prove(Connections::iterator it, bool checked)
{
    const bool already = it->proven;
    share->prove(it->use.get(), it->proven, checked);
    if (already)
        return;
    unhold(*it);
    const bool beyondBound = it->overBoundTurn != 0;
    endTrial(*it);
    // Kept beyond the bound on trial: now that it has proven itself, an
    // unproven connection goes for it, as for a newcomer (none left: it
    // stays beyond the bound, a proven one, until one ends).
    if (beyondBound && share->openConnections.load() > maxConnections)
        makeRoom(it->use);
}

void HttpListener::endTrial(Connection &connection)
{
    if (!connection.onTrial)
        return;
    connection.onTrial = false;
    connection.overCap = false;
    if (connection.overBoundTurn != 0) {
        const auto own = overBoundBy.find(connection.use.get());
        if (own != overBoundBy.end() && own->erase(connection.overBoundTurn) != 0) {
            --overBoundCount;
            if (own->empty())
                overBoundBy.erase(own);
        }
        connection.overBoundTurn = 0;
    }
    const auto found = trialsOf.find(connection.use.get());
    if (found != trialsOf.end() && --*found <= 0)
        trialsOf.erase(found);
}

bool HttpListener::makeRoom(const std::shared_ptr<HttpAddressUse> &use)
{
    // Drained and idle unproven connections first, then the unproven held
    // the longest, then a slow head; a proven connection idle between its
    // requests only once no unproven connection is held at all.
    if (closeOldestIdle() || closeLongestHeld(use) || endSlowHead())
        return true;
    if (share->openConnections.load() - share->provenConnections.load() > 0)
        return false;
    return closeOldestIdle(true);
}

void HttpListener::takeOverAccepting()
{
    if (listenerAccepting || stopping || !handlersAccept)
        return;
    listenerAccepting = true;
    share->listenerAccepts.store(true);
    share->unwatchListening();
    if (!acceptPaused)
        resumeAccepting();
}

void HttpListener::handBackAccepting()
{
    if (!listenerAccepting || stopping)
        return;
    listenerAccepting = false;
    pauseAccepting();
    share->listenerAccepts.store(false);
    if (!acceptPaused)
        share->watchListening(socketDescriptor());
}

void HttpListener::refuseAtOnce(tSocketDescriptor descriptor, const QByteArray &answer)
{
    // The answer goes if the system takes it at once; what the client has
    // sent is taken first, so that the close does not reset the connection.
    sendRefusal(descriptor, answer.isEmpty() ? kRefusal : answer);
    while (receive(descriptor, readBuffer.data(), readBuffer.size()) > 0) {
    }
    HttpConnection::closeDescriptor(descriptor);
}

void HttpListener::drain(Connections &list, Connections::iterator it)
{
    Connection &connection = *it;
    unwatch(connection);
    // Refused: no longer on trial (it counts for its address while drained).
    endTrial(connection);
    connection.state = Connection::Draining;
    // Answered: it may go for a newcomer again, by when it was accepted.
    hold(it);
    connection.input = QByteArray();
    connection.scan = nullptr;
    connection.login = nullptr;
    connection.deadline = QDeadlineTimer(kDrainMs);
    connection.drainCap = QDeadlineTimer(readTimeout);
    draining.splice(draining.end(), list, it);
    retime(it);
    watch(it);
    expireDrainedInTime();
}

void HttpListener::expireDrainedInTime()
{
    // A drain is shorter than any other wait: the timer is brought forward
    // to it when set later (it is set again at its expiry).
    if (!expiryTimer.isActive() || expiryTimer.remainingTime() > kDrainMs)
        expiryTimer.start(kDrainMs);
}

void HttpListener::placeByDeadline(Connections &list, Connections::iterator it)
{
    list.splice(list.end(), list, it);
    auto before = it;
    while (before != list.begin()) {
        const auto previous = std::prev(before);
        if (previous->deadline.deadlineNSecs() <= it->deadline.deadlineNSecs())
            break;
        before = previous;
    }
    if (before != it)
        list.splice(before, list, it);
}

HttpListener::Connections::iterator HttpListener::keep(tSocketDescriptor descriptor, const QHostAddress &address,
                                                       const std::shared_ptr<HttpAddressUse> &use,
                                                       const QByteArray &input, Connection::State state,
                                                       bool watched, bool proven, qint64 acceptedAt)
{
    Connection connection;
    connection.descriptor = descriptor;
    connection.address = address;
    connection.use = use;
    // A line end left after the last request begins no head: the
    // connection is idle until its next request comes (closeOldestIdle,
    // endSlowHead).
    if (!strayLineEnds(input.constData(), input.size()))
        connection.input = input;
    connection.state = state;
    connection.deadline = QDeadlineTimer(state == Connection::Draining ? kDrainMs : readTimeoutValue());
    connection.drainCap = QDeadlineTimer(readTimeoutValue());
    connection.keptAt = HttpHandlerShare::clockMs();
    connection.headAt = connection.keptAt;
    connection.proven = proven;
    connection.acceptedAt = acceptedAt > 0 ? acceptedAt : connection.keptAt;
    Connections &list = state == Connection::Draining ? draining : waiting;
    list.push_back(connection);
    const auto it = std::prev(list.end());
    hold(it);
    if (watched)
        watch(it);
    if (state == Connection::Draining)
        expireDrainedInTime();
    else if (!expiryTimer.isActive())
        scheduleExpiry();
    return it;
}

void HttpListener::watch(Connections::iterator it)
{
#ifdef Q_OS_LINUX
    if (pollDescriptor >= 0) {
        epoll_event event{};
        event.events = it->state == Connection::Writing ? EPOLLOUT : EPOLLIN;
        it->generation = ++nextGeneration;
        event.data.u64 = (quint64(it->generation) << 32) | quint32(it->descriptor);
        if (::epoll_ctl(pollDescriptor, EPOLL_CTL_ADD, int(it->descriptor), &event) == 0) {
            it->polled = true;
            polled.insert(it->descriptor, it);
            return;
        }
    }
#endif
    it->notifier = new QSocketNotifier(
        it->descriptor, it->state == Connection::Writing ? QSocketNotifier::Write : QSocketNotifier::Read, this);
    connect(it->notifier, &QSocketNotifier::activated, this, [this, it] { connectionActivity(it); });
}

void HttpListener::unwatch(Connection &connection)
{
#ifdef Q_OS_LINUX
    if (connection.polled) {
        // Taken out of the set explicitly: the set would go on reporting a
        // connection whose descriptor here is closed while a copy of it (a
        // handler's) keeps the connection open.
        ::epoll_ctl(pollDescriptor, EPOLL_CTL_DEL, int(connection.descriptor), nullptr);
        polled.remove(connection.descriptor);
        connection.polled = false;
    }
#endif
    if (connection.notifier) {
        connection.notifier->setEnabled(false);
        connection.notifier->disconnect(this);
        connection.notifier->deleteLater();
        connection.notifier = nullptr;
    }
}

void HttpListener::pollActivity()
{
#ifdef Q_OS_LINUX
    epoll_event events[256];
    int n;
    do {
        n = ::epoll_wait(pollDescriptor, events, 256, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        // A connection handled earlier in this round may have ended or gone
        // to a handler; a report for a descriptor that is no longer waiting
        // is left alone, and a stale one only finds nothing to read.
        const quint64 report = events[i].data.u64;
        const auto it = polled.constFind(tSocketDescriptor(quint32(report)));
        if (it != polled.constEnd() && (*it)->generation == quint32(report >> 32))
            connectionActivity(*it);
    }
#endif
}

bool HttpListener::connectionActivity(Connections::iterator it)
{
    Connection &connection = *it;
    if (connection.state == Connection::AwaitingBody)
        return bodyActivity(it);
    if (connection.state == Connection::Writing)
        return writeActivity(it);
    if (connection.state == Connection::Draining) {
        // A few reads at a time: a client that sends fast does not keep the
        // others waiting.
        for (int round = 0; round < 16; ++round) {
            const qint64 n = receive(connection.descriptor, readBuffer.data(), readBuffer.size());
            if (n < 0)
                break;
            if (n == 0 || connection.drainCap.hasExpired()) {
                closeConnection(draining, it);
                return false;
            }
            // The client still sends (the body of the refused request, say):
            // it has another drain's time from now, within the read time-out
            // in all.
            connection.deadline = QDeadlineTimer(std::min<qint64>(kDrainMs, connection.drainCap.remainingTime()));
            placeByDeadline(draining, it);
        }
        return true;
    }
    const qint64 room = std::max<qint64>(1, kHeadReadLimit - connection.input.size());
    const qint64 n = receive(connection.descriptor, readBuffer.data(), std::min<qint64>(room, readBuffer.size()));
    if (n < 0)
        return true;
    if (n == 0) {
        // The client has gone (or closed its side) before a whole head.
        closeConnection(listOf(connection), it);
        return false;
    }
    if (connection.input.isEmpty()) {
        // Nothing but a line end after the last request is nothing yet.
        if (strayLineEnds(readBuffer.constData(), n))
            return true;
        connection.headAt = HttpHandlerShare::clockMs();
    }
    connection.input.append(readBuffer.constData(), int(n));
    if (headPending(connection))
        return true;
    headArrived(it);
    return false;
}

HttpHeadScan &HttpListener::scanOf(Connection &connection)
{
    if (!connection.scan)
        connection.scan = std::make_shared<HttpHeadScan>(requestLimits);
    return *connection.scan;
}

bool HttpListener::headPending(Connection &connection)
{
    // The head is looked at as its pieces come (each once), and parsed once
    // it has ended.
    return connection.input.size() < kHeadReadLimit && scanOf(connection).pending(connection.input);
}

void HttpListener::retime(Connections::iterator it)
{
    Connection &connection = *it;
    untime(connection);
    recount(it);
    if (connection.state != Connection::AwaitingBody && connection.state != Connection::AwaitingRoom
        && connection.state != Connection::Writing
        && !(connection.state == Connection::AwaitingHead && connection.late))
        return;
    connection.timedAt = connection.deadline.deadlineNSecs();
    timed.insert({connection.timedAt, &connection, it});
    connection.inTimed = true;
    if (connection.state == Connection::AwaitingRoom && !connection.receipt) {
        connection.largeWaiting = true;
        ++largeRoomWaiting;
    }
}

void HttpListener::recount(Connections::iterator it)
{
    Connection &connection = *it;
    const Connection::Held held = connection.reserved <= 0 ? Connection::NotHeld
        : connection.state == Connection::AwaitingBody      ? Connection::Coming
        : connection.state == Connection::AwaitingHandler   ? Connection::Queued
                                                            : Connection::NotHeld;
    if (held != connection.held
        || (held != Connection::NotHeld && (connection.heldUse != connection.use || connection.heldLogin != connection.login))) {
        uncount(connection);
        connection.held = held;
        if (held != Connection::NotHeld) {
            connection.heldUse = connection.use;
            connection.heldLogin = connection.login;
            for (HttpAddressUse *use : {connection.use.get(), connection.login.get()}) {
                if (use)
                    ++(held == Connection::Coming ? use->bodiesComing : use->bodiesQueued);
            }
        }
    }
    if (connection.inBehind) {
        behind.erase(Timed{connection.behindAt, &connection, {}});
        connection.inBehind = false;
    }
    if (held == Connection::Coming) {
        // Behind from the first ms its bytes read, at the minimum rate over
        // its time less the grace, no longer cover (as bodyBehind).
        connection.behindAt =
            connection.bodyClock.msecsSinceReference() + kStallMs + bodyRead(connection) * 1000 / minBodyRate;
        behind.insert({connection.behindAt, &connection, it});
        connection.inBehind = true;
    }
}

void HttpListener::uncount(Connection &connection)
{
    if (connection.held != Connection::NotHeld) {
        for (HttpAddressUse *use : {connection.heldUse.get(), connection.heldLogin.get()}) {
            if (use)
                --(connection.held == Connection::Coming ? use->bodiesComing : use->bodiesQueued);
        }
        connection.held = Connection::NotHeld;
        connection.heldUse = nullptr;
        connection.heldLogin = nullptr;
    }
    if (connection.inBehind) {
        behind.erase(Timed{connection.behindAt, &connection, {}});
        connection.inBehind = false;
    }
}

void HttpListener::untime(Connection &connection)
{
    if (connection.inTimed) {
        timed.erase(Timed{connection.timedAt, &connection, {}});
        connection.inTimed = false;
    }
    if (connection.largeWaiting) {
        connection.largeWaiting = false;
        --largeRoomWaiting;
    }
}

HttpListener::Connections &HttpListener::listOf(const Connection &connection)
{
    switch (connection.state) {
    case Connection::AwaitingCheck:
        return checking;
    case Connection::AwaitingBody:
        return receiving;
    case Connection::AwaitingRoom:
        return roomWaiting;
    case Connection::AwaitingHandler:
        return connection.priority ? queuedPriority : queuedOther;
    case Connection::Writing:
        return writing;
    case Connection::Draining:
        return draining;
    case Connection::AwaitingHead:
        return connection.late ? lateWaiting : waiting;
    }
    return waiting;
}

void HttpListener::headArrived(Connections::iterator it)
{
    Connection &connection = *it;
    // A head the parser refuses from what came of it (too many header
    // lines, say) is answered here at once, as a handler answers it, and the
    // connection drained: it takes no handler. Strangers sending such heads
    // without end would otherwise have the pool make handler after handler
    // for them, each as ready to run as the registers' threads, which then
    // get a smaller share of the processors the more there are.
    QByteArray logged;
    if (const int status = scanOf(connection).refusal(connection.input, logged)) {
        HttpServerLog::refusal(connection.address, status, logged);
        refuseKept(listOf(connection), it, HttpConnectionHandler::refusalAnswer(status));
        return;
    }
    QByteArray method;
    QByteArray path;
    HttpRequest::targetOf(connection.input, method, path);
    connection.priority = requestHandler && requestHandler->isPriorityRequest(method, path);
    const HttpRequest::Extent extent = scanOf(connection).extent(connection.input, &connection.chunkScan);
    const qint64 body = extent.chunked ? connection.input.size() - extent.headEnd : extent.bodySize;
    // The request counts for the login its credentials were found good for
    // lately (or by its own check).
    if (!connection.checked)
        connection.login = share->checkedLogin(HttpRequest::headerOf(connection.input, "authorization"));
    // Credentials found good lately (or by the request's own check, counted
    // already by credentialsChecked): the connection has proven itself.
    if (connection.login)
        prove(it, false);
    if (connection.onTrial) {
        // On trial beyond its address's limit or the bound, without
        // credentials known good: those it brings are checked (its head
        // refused before as any other's would be), and without any it gets
        // the 503 answer.
        if (!connection.checked && requestHandler
            && !HttpRequest::headerOf(connection.input, "authorization").isEmpty()) {
            const std::shared_ptr<HttpRequest> head = scanOf(connection).head(connection.input, connection.address);
            const QByteArray answer = head ? requestHandler->refuseBeforeBody(*head) : QByteArray();
            if (!answer.isEmpty()) {
                refuseKept(listOf(connection), it, answer);
                return;
            }
            checkCredentials(it);
            return;
        }
        logRefusal(connection, trialRefusal(connection.overCap));
        refuseKept(listOf(connection), it);
        return;
    }
    if ((body > 0 || extent.chunked) && connection.reserved == 0 && requestHandler && !connection.checked) {
        // What the head says is looked at before any room is taken: a request
        // the handler would refuse anyway has none of its body read.
        const std::shared_ptr<HttpRequest> head = scanOf(connection).head(connection.input, connection.address);
        if (head) {
            const QByteArray answer = requestHandler->refuseBeforeBody(*head);
            if (!answer.isEmpty()) {
                refuseKept(listOf(connection), it, answer);
                return;
            }
        }
        // So are its credentials, unless found good lately: only a body of a
        // login found good takes room. A request refused once they are good
        // has them checked anyway, and gets that refusal unread.
        if (!connection.login || (head && requestHandler->refusesOnceChecked(*head))) {
            checkCredentials(it);
            return;
        }
        connection.checked = true;
    }
    // Room for a body of known length is taken before any of it is read
    // (a receipt-sized one from the receipts' reserve too); a chunked body
    // takes room as it comes.
    connection.receipt = !extent.chunked && HttpHandlerShare::isReceiptSized(extent.bodySize);
    if (body > connection.reserved) {
        const qint64 more = body - connection.reserved;
        // A larger body that comes while others wait for room takes its turn
        // among them (serveWaiting) rather than room freed for them.
        const bool passes = connection.receipt || connection.state == Connection::AwaitingRoom || !largeBodyWaits();
        const bool room = connection.receipt
            ? share->reserveReceipt(connection.use.get(), more, connection.login.get())
            : passes && share->reserveBody(connection.use.get(), more, connection.login.get());
        if (!room) {
            waitForRoom(it, more);
            return;
        }
        connection.reserved = body;
    }
    if (!extent.complete) {
        receiveBody(it, extent);
        return;
    }
    requestArrived(it);
}

void HttpListener::checkCredentials(Connections::iterator it)
{
    Connection &connection = *it;
    Connections &from = listOf(connection);
    unwatch(connection);
    connection.state = Connection::AwaitingCheck;
    connection.check = ++nextCheck;
    // Under way: never ended for a newcomer at the bound.
    unhold(connection);
    connection.deadline = QDeadlineTimer(readTimeout);
    checking.splice(checking.end(), from, it);
    retime(it);
    checks.insert(connection.check, it);
    updateQueued();
    scheduleExpiry();
    // The head parsed already is looked at there (nothing here looks at it
    // meanwhile); the outcome comes back to this thread (a connection ended
    // meanwhile is not found by its number).
    const quint64 check = connection.check;
    const std::shared_ptr<HttpRequest> head = scanOf(connection).head(connection.input, connection.address);
    checkThreads.start([this, check, head] {
        QByteArray refusal;
        QByteArray login;
        if (head) {
            try {
                refusal = requestHandler->checkBeforeBody(*head);
            } catch (...) {
                qCritical("HttpListener: an exception left the check of a request's credentials");
                refusal = kNotChecked;
            }
            login = head->checkedLogin();
        }
        QMetaObject::invokeMethod(
            this, [this, check, refusal, login] { credentialsChecked(check, refusal, login); },
            Qt::QueuedConnection);
    });
}

void HttpListener::credentialsChecked(quint64 check, const QByteArray &refusal, const QByteArray &login)
{
    const auto found = checks.find(check);
    if (found == checks.end() || stopping)
        return;
    const Connections::iterator it = *found;
    checks.erase(found);
    if (!refusal.isEmpty()) {
        // Refused unread, as the handler answers a request without good
        // credentials (refuseKept: a connection that proved itself before
        // no longer has, once those it brings now are refused).
        refuseKept(checking, it, refusal);
        return;
    }
    it->checked = true;
    if (!login.isEmpty()) {
        share->noteCredentials(HttpRequest::headerOf(it->input, "authorization"), login);
        it->login = share->loginUse(login);
        prove(it);
    } else {
        // No login found good (a request without credentials to check):
        // unproven, and held again by when it was accepted.
        hold(it);
    }
    headArrived(it);
}

void HttpListener::receiveBody(Connections::iterator it, const HttpRequest::Extent &extent)
{
    Connection &connection = *it;
    Connections &from = listOf(connection);
    connection.state = Connection::AwaitingBody;
    connection.chunked = extent.chunked;
    if (!extent.chunked) {
        connection.size = extent.headEnd + extent.bodySize;
        connection.input.reserve(int(connection.size));
    }
    // Each gap may last the read time-out, the whole body the body time-out.
    connection.bodyCap = QDeadlineTimer(bodyTimeout);
    connection.deadline = QDeadlineTimer(std::min<qint64>(readTimeout, bodyTimeout));
    connection.bodyClock.start();
    connection.bodyStart = connection.input.size();
    if (&from != &receiving) {
        receiving.splice(receiving.end(), from, it);
        connection.comingOrder = ++nextComing;
    }
    retime(it);
    const bool continued = connection.continued;
    connection.continued = false;
    if (extent.expectContinue && connection.input.size() == extent.headEnd && !continued) {
        // The client waits for this before it sends the body.
        HttpConnection::sendContinue(connection.descriptor);
    }
    if (!connection.polled && !connection.notifier)
        watch(it);
    updateQueued();
    scheduleExpiry();
}

bool HttpListener::bodyActivity(Connections::iterator it)
{
    Connection &connection = *it;
    // A few reads at a time, so that one large body does not keep the
    // others waiting.
    for (int round = 0; round < 16; ++round) {
        qint64 room = readBuffer.size();
        if (connection.size >= 0)
            room = std::max<qint64>(1, std::min<qint64>(room, connection.size - connection.input.size()));
        const qint64 n = receive(connection.descriptor, readBuffer.data(), room);
        if (n < 0)
            return true;
        if (n == 0) {
            // The client has gone before the whole body.
            closeConnection(receiving, it);
            return false;
        }
        connection.deadline = QDeadlineTimer(std::min<qint64>(readTimeout, connection.bodyCap.remainingTime()));
        retime(it);
        if (connection.chunked) {
            if (!share->reserveBody(connection.use.get(), n, connection.login.get())) {
                logRefusal(connection, "no room for the body");
                refuseKept(receiving, it, kNoRoom);
                return false;
            }
            connection.reserved += n;
        }
        connection.input.append(readBuffer.constData(), int(n));
        recount(it);
        const bool complete = connection.chunked
            ? scanOf(connection).extent(connection.input, &connection.chunkScan).complete
            : connection.input.size() >= connection.size;
        if (complete) {
            requestArrived(it);
            return false;
        }
        if (n < room)
            break;
    }
    return true;
}

void HttpListener::waitForRoom(Connections::iterator it, qint64 bytes)
{
    Connection &connection = *it;
    Connections &from = listOf(connection);
    unwatch(connection);
    // A receipt-sized body waits as a request waits for a handler; a larger
    // one as long as a body may take, for the bodies read before it to end.
    const int wait = !connection.receipt ? bodyTimeout : connection.priority ? priorityWait : requestWait;
    if (wait <= 0) {
        logRefusal(connection, "no room for the body");
        refuseKept(from, it, kNoRoom);
        return;
    }
    connection.state = Connection::AwaitingRoom;
    connection.wanted = bytes;
    connection.deadline = QDeadlineTimer(wait);
    roomWaiting.splice(roomWaiting.end(), from, it);
    retime(it);
    updateQueued();
    // Bodies that hold room behind the minimum rate may give it up at once.
    dropBehindBodies();
    scheduleExpiry();
}

void HttpListener::requestArrived(Connections::iterator it)
{
    Connection &connection = *it;
    Connections &from = listOf(connection);
    unwatch(connection);
    if (serve(connection)) {
        untime(connection);
        from.erase(it);
        updateQueued();
        return;
    }
    // Waits briefly for a handler, without one; priority requests are
    // served first and wait longer.
    const int wait = connection.priority ? priorityWait : requestWait;
    if (wait <= 0) {
        logRefusal(connection, "too many requests in progress");
        refuseKept(from, it);
        return;
    }
    connection.state = Connection::AwaitingHandler;
    // Under way: never ended for a newcomer at the bound.
    unhold(connection);
    connection.deadline = QDeadlineTimer(wait);
    Connections &queue = connection.priority ? queuedPriority : queuedOther;
    queue.splice(queue.end(), from, it);
    retime(it);
    updateQueued();
    scheduleExpiry();
}

bool HttpListener::serve(Connection &connection)
{
    // Counted as in progress (busy, for its address and its login) within
    // the same bounds as a handler counts a request it finds: taken and
    // checked as one step, as the handlers do at the same time (a check
    // before the count let a handler's request and this one both take an
    // address's or a login's last place). Each address of a login has one.
    if (!share->tryCount(connection.priority, connection.use.get(), connection.login.get()))
        return false;
    unhold(connection);
    endTrial(connection);
    HttpHandover work;
    work.descriptor = connection.descriptor;
    work.input = connection.input;
    work.address = connection.address;
    work.use = connection.use;
    work.login = connection.login;
    work.priority = connection.priority;
    work.proven = connection.proven;
    work.acceptedAt = connection.acceptedAt;
    // A receipt-sized body holds no room while it is served: the handlers
    // bound those. A larger one holds its room until its request ends.
    if (connection.receipt)
        share->releaseReceipt(connection.use.get(), connection.reserved, connection.login.get());
    else
        work.reserved = connection.reserved;
    connection.reserved = 0;
    uncount(connection);
    pool->hand(std::move(work));
    return true;
}

void HttpListener::updateQueued()
{
    share->queued.storeRelease(int(queuedPriority.size() + queuedOther.size()));
    share->roomWaiting.store(int(roomWaiting.size()));
}

bool HttpListener::largeBodyWaits() const
{
    return largeRoomWaiting > 0;
}

void HttpListener::serveWaiting()
{
    // Bodies that wait for room take it round-robin by address (IPv6 by
    // /64), then by login: an address's n-th body, counting those of it that
    // hold room already, comes after every other address's earlier ones;
    // among those of one round, a login's n-th after every other login's
    // earlier ones; then in the order they came. A larger body that finds
    // too little room left keeps the room freed later for itself: those
    // after it wait (receipt-sized ones aside, which have a reserve of their
    // own), unless only its address's or login's own share holds it back.
    if (!roomWaiting.empty()) {
        const std::vector<Connections::iterator> order = waitingOrder();
        bool largeHeld = false;
        for (const Connections::iterator &it : order) {
            if (!it->receipt && largeHeld)
                continue;
            if (it->receipt ? share->reserveReceipt(it->use.get(), it->wanted, it->login.get())
                            : share->reserveBody(it->use.get(), it->wanted, it->login.get())) {
                it->reserved += it->wanted;
                it->wanted = 0;
                headArrived(it);
            } else if (!it->receipt && !ownShareFull(*it, it->use) && !ownShareFull(*it, it->login)) {
                largeHeld = true;
            }
        }
    }
    for (Connections *queue : {&queuedPriority, &queuedOther}) {
        for (auto it = queue->begin(); it != queue->end() && pool->busyCount() < maxThreads;) {
            if (serve(*it))
                it = queue->erase(it);
            else
                ++it;
        }
    }
    updateQueued();
    scheduleExpiry();
}

bool HttpListener::ownShareFull(const Connection &connection, const std::shared_ptr<HttpAddressUse> &use) const
{
    if (!use)
        return false;
    // A login's receipt share does not bind an address holding none (see
    // HttpHandlerShare::reserveReceipt).
    if (connection.receipt && use == connection.login && connection.use && connection.use->receiptBytes.load() == 0)
        return false;
    if (connection.receipt)
        return use->receiptBytes.load() + connection.wanted > HttpHandlerShare::kReceiptBytesPerAddress;
    return use->bodyBytes.load() + connection.wanted > share->maxBodyBytesPerAddress;
}

std::vector<HttpListener::Connections::iterator> HttpListener::waitingOrder()
{
    // Each address's and login's turns start at the bodies it holds room
    // for while they come (counted as they change: no walk of those).
    QHash<const HttpAddressUse *, int> turns;
    const auto nextTurn = [&turns](const std::shared_ptr<HttpAddressUse> &use) {
        auto found = turns.find(use.get());
        if (found == turns.end())
            found = turns.insert(use.get(), use ? use->bodiesComing : 0);
        return (*found)++;
    };
    struct Turn
    {
        int address;
        int login;
        Connections::iterator it;
    };
    std::vector<Turn> turnOrder;
    turnOrder.reserve(roomWaiting.size());
    for (auto it = roomWaiting.begin(); it != roomWaiting.end(); ++it)
        turnOrder.push_back({nextTurn(it->use), it->login ? nextTurn(it->login) : 0, it});
    std::stable_sort(turnOrder.begin(), turnOrder.end(), [](const Turn &a, const Turn &b) {
        return a.address != b.address ? a.address < b.address : a.login < b.login;
    });
    std::vector<Connections::iterator> order;
    order.reserve(turnOrder.size());
    for (const Turn &turn : turnOrder)
        order.push_back(turn.it);
    return order;
}

void HttpListener::writeAnswer(HttpRelease &release)
{
    const auto it = keep(release.descriptor, release.address, release.use, release.input, Connection::Writing, false,
                         release.proven, release.acceptedAt);
    writing.splice(writing.end(), waiting, it);
    Connection &connection = *it;
    const qint64 size = release.output.size();
    connection.login = release.login;
    if ((connection.use && connection.use->answerBytes + size > kAnswerBytesPerAddress)
        || (connection.login && connection.login->answerBytes + size > kAnswerBytesPerAddress)
        || answerBytes + size > kAnswerBytes) {
        // The address's clients leave too much unread already.
        endConnection(writing, it, HttpServerLog::Ending::SlowReader);
        return;
    }
    connection.output = std::move(release.output);
    connection.closeAfterOutput = release.closeAfterOutput;
    if (connection.use)
        connection.use->answerBytes += size;
    if (connection.login)
        connection.login->answerBytes += size;
    answerBytes += size;
    // The client takes the answer within the read time-out and a second for
    // each minimum rate's bytes (16 KiB by default) of the whole answer, from
    // its start (when the handler sent its first bytes), at most the body
    // time-out.
    const qint64 now = HttpHandlerShare::clockMs();
    const qint64 cap = std::max(bodyTimeout, readTimeout);
    connection.answerDue = release.answerDue > 0
        ? release.answerDue
        : now + std::min<qint64>(readTimeout + size * 1000 / minBodyRate, cap);
    connection.deadline = QDeadlineTimer(std::max<qint64>(0, connection.answerDue - now));
    retime(it);
    if (writeActivity(it)) {
        watch(it);
        scheduleExpiry();
    }
}

bool HttpListener::writeActivity(Connections::iterator it)
{
    Connection &connection = *it;
    while (connection.sent < connection.output.size()) {
        const char *data = connection.output.constData() + connection.sent;
        const qint64 size = connection.output.size() - connection.sent;
#ifdef Q_OS_WIN
        const int n = ::send(SOCKET(connection.descriptor), data, int(size), 0);
        const bool later = n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
        ssize_t n;
        do {
            n = ::send(int(connection.descriptor), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        const bool later = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
        if (later)
            return true;
        if (n <= 0) {
            // The client has gone.
            closeConnection(writing, it);
            return false;
        }
        connection.sent += int(n);
    }
    answerWritten(it);
    return false;
}

void HttpListener::answerWritten(Connections::iterator it)
{
    Connection &connection = *it;
    unwatch(connection);
    releaseAnswer(connection);
    if (connection.closeAfterOutput) {
        // The answer ends the connection: the sending side is shut, and what
        // the client still sends is read and dropped until it closes.
        // The system goes on sending what it holds of the answer after the
        // close.
        const tSocketDescriptor descriptor = connection.descriptor;
#ifdef Q_OS_WIN
        ::shutdown(SOCKET(descriptor), SD_SEND);
#else
        ::shutdown(int(descriptor), SHUT_WR);
#endif
        drain(writing, it);
        return;
    }
    // The next request is read now, from what came with the last one on.
    connection.state = Connection::AwaitingHead;
    connection.login = nullptr;
    connection.checked = false;
    connection.continued = false;
    connection.scan = nullptr;
    connection.chunkScan = 0;
    // What came of the next head came while this answer went: the head's
    // time (endSlowHead) counts from here, never from the last one's.
    connection.headAt = HttpHandlerShare::clockMs();
    // Idle from now on, but not ended as such before the answer's own time
    // to be taken has run out, whatever the system holds of it (waitLate).
    connection.late = false;
    connection.deadline = QDeadlineTimer(readTimeout);
    waiting.splice(waiting.end(), writing, it);
    retime(it);
    if (!connection.input.isEmpty() && !headPending(connection))
        headArrived(it);
    else
        watch(it);
    scheduleExpiry();
}

void HttpListener::releaseAnswer(Connection &connection)
{
    const qint64 size = connection.output.size();
    if (connection.use)
        connection.use->answerBytes -= size;
    if (connection.login)
        connection.login->answerBytes -= size;
    answerBytes -= size;
    connection.output = QByteArray();
    connection.sent = 0;
}

void HttpListener::collectReleases()
{
    for (HttpRelease &release : share->takeReleases()) {
        if (release.full) {
            takeOverAccepting();
            continue;
        }
        if (release.fresh) {
            // A client a handler accepted beyond its address's limit (it
            // counts among the open connections already): refused; without
            // one, accepting failed.
            if (stopping && release.descriptor >= 0) {
                HttpConnection::closeDescriptor(release.descriptor);
                --share->openConnections;
            } else if (release.descriptor >= 0) {
                admitClient(release.descriptor, true, release.acceptedAt);
            } else if (!stopping) {
                acceptFailed();
            }
            continue;
        }
        if (!release.output.isEmpty() && release.descriptor >= 0 && !stopping) {
            writeAnswer(release);
            continue;
        }
        if (release.descriptor < 0 || stopping) {
            // The connection has ended.
            connectionEnded(release.use, release.proven);
            if (release.descriptor >= 0)
                HttpConnection::closeDescriptor(release.descriptor);
            --share->openConnections;
            continue;
        }
        if (release.draining) {
            // Drained a short while, still counted for its address.
            keep(release.descriptor, release.address, release.use, QByteArray(), Connection::Draining, true,
                 release.proven, release.acceptedAt);
            continue;
        }
        const auto it = keep(release.descriptor, release.address, release.use, release.input,
                             Connection::AwaitingHead, false, release.proven, release.acceptedAt);
        keepUntilAnswerDue(it, release.answerDue);
        it->continued = release.continued;
        // A whole head the handlers could not serve now waits here for a
        // handler; anything else waits for the rest of its head.
        if (!it->input.isEmpty() && !headPending(*it))
            headArrived(it);
        else
            watch(it);
    }
    if (!stopping)
        serveWaiting();
}

void HttpListener::sweepParked()
{
    // Handlers close connections without telling: the addresses left
    // without any are forgotten now and then.
    if (++sweeps % 64 == 0)
        share->forgetIdleAddresses();
    trimAfterBurst(sweeps % kBurstLookSweeps == 0);
    logAcceptFailures();
    // The listener accepts while the connections are at the bound (a
    // handler that found them there tells it; should that word cross the
    // listener's handing back, it is seen here); the handlers again once
    // there is room for more than a few.
    if (handlersAccept && !stopping) {
        if (listenerAccepting && share->openConnections.load() < maxConnections - std::max(1, maxConnections / 32))
            handBackAccepting();
        else if (!listenerAccepting && share->listenerAccepts.load())
            takeOverAccepting();
    }
    std::vector<HttpHandover> expired;
    std::vector<HttpHandover> ready;
    bool listenReady = false;
    share->sweep(true, expired, ready, listenReady);
    // Clients wait to be accepted while the handlers of a set are all busy:
    // they are accepted here and wait for a handler like any other.
    for (int i = 0; listenReady && i < 64; ++i) {
        HttpHandlerShare::Accepted outcome = HttpHandlerShare::Accepted::Nobody;
        const tSocketDescriptor descriptor = share->accept(outcome);
        if (descriptor < 0) {
            if (outcome == HttpHandlerShare::Accepted::Failed)
                acceptFailed();
            else if (outcome == HttpHandlerShare::Accepted::Full)
                takeOverAccepting();
            break;
        }
        admitClient(descriptor, true);
    }
    for (const HttpHandover &connection : expired) {
        // No answer goes out, as for a read time-out on a connection.
        qCDebug(lcHttpServer, "HttpListener: read timeout occurred before the request");
        endConnection(waiting,
                      keep(connection.descriptor, connection.address, connection.use, QByteArray(),
                           Connection::AwaitingHead, false, connection.proven, connection.acceptedAt),
                      HttpServerLog::Ending::Idle);
    }
    for (const HttpHandover &connection : ready)
        watch(keep(connection.descriptor, connection.address, connection.use, QByteArray(),
                   Connection::AwaitingHead, false, connection.proven, connection.acceptedAt));
}

bool BurstTrim::look(quint64 served)
{
    const quint64 lately = served - servedLooked;
    servedLooked = served;
    busiestLook = qMax(busiestLook, lately);
    if (lately >= kQuietRequests)
        return false;
    if (served - servedAtTrim >= kTrimAfterRequests && lately * kRateFall <= busiestLook) {
        // A burst has ended: the looks after it are quiet against its
        // busiest, and the next burst is measured from here.
        burstPeak = busiestLook;
        busiestLook = 0;
        trimsAfterBurst = kTrimsAfterBurst;
    } else if (trimsAfterBurst <= 0 || lately * kRateFall > burstPeak || ++looksSinceTrim < kLooksBetweenTrims) {
        return false;
    }
    --trimsAfterBurst;
    looksSinceTrim = 0;
    servedAtTrim = served;
    return true;
}

void HttpListener::trimAfterBurst(bool look)
{
    // A burst of requests (answers built, bodies parsed, in the handlers'
    // arenas as well as here) leaves the process at its peak size: once the
    // rate falls back, the memory freed goes back to the system.
    // What is freed later (handlers that end one a second, connections
    // closed) goes back at a few more looks after it.
    // Connections accepted count as requests do: a burst of connections
    // (refused, idle, half-sent heads) leaves the memory of their reading
    // as a burst of requests does.
    if (look && burstTrim.look(share->served.load(std::memory_order_relaxed)
                               + share->accepted.load(std::memory_order_relaxed))) {
        // The tables grown for the burst's connections shrink to what is left.
        polled.squeeze();
        checks.squeeze();
        pool->askToGiveBackMemory();
    }
    // The process's few arenas are shared by every thread (main.cpp): while
    // an arena is given back, every thread that allocates in it waits for
    // its lock, tens of milliseconds with a day's heap. A request in
    // progress is not made to wait for it: whoever asked (this, the pool
    // after renewing its handlers, a handler after a large body), the
    // memory goes back at a sweep with none.
    pool->giveBackWhenIdle();
}

void HttpListener::scheduleExpiry()
{
    qint64 next = std::numeric_limits<qint64>::max();
    for (const Connections *list : {&waiting, &draining}) {
        if (!list->empty())
            next = std::min(next, list->front().deadline.remainingTime());
    }
    for (const Connections *queue : {&queuedPriority, &queuedOther}) {
        if (!queue->empty())
            next = std::min(next, queue->front().deadline.remainingTime());
    }
    if (!checking.empty())
        next = std::min(next, checking.front().deadline.remainingTime());
    if (!timed.empty())
        next = std::min(next, timed.begin()->it->deadline.remainingTime());
    if (bodyWaits() && !behind.empty()) {
        // When the next body given room falls behind the minimum rate; those
        // behind already are looked at again now and then (the shares
        // change as bodies end).
        const qint64 now = bodyClockNow();
        if (behind.begin()->at <= now)
            next = std::min(next, qint64(kRecheckBehindMs));
        const auto later = behind.lower_bound(Timed{now + 1, nullptr, {}});
        if (later != behind.end())
            next = std::min(next, later->at - now + 1);
    }
    if (next == std::numeric_limits<qint64>::max()) {
        expiryTimer.stop();
        return;
    }
    expiryTimer.start(int(qBound<qint64>(0, next, std::numeric_limits<int>::max())));
}

void HttpListener::expire()
{
    // No answer goes out, as for a read time-out on a connection; one whose
    // last answer still has its time to be taken waits on for it.
    const qint64 now = HttpHandlerShare::clockMs();
    while (!waiting.empty() && waiting.front().deadline.hasExpired()) {
        if (waiting.front().answerDue > now) {
            waitLate(waiting.begin(), now);
            continue;
        }
        qCDebug(lcHttpServer, "HttpListener: read timeout occurred before the request");
        endConnection(waiting, waiting.begin(),
                      waiting.front().input.isEmpty() ? HttpServerLog::Ending::Idle : HttpServerLog::Ending::SlowHead);
    }
    while (!draining.empty() && draining.front().deadline.hasExpired())
        closeConnection(draining, draining.begin());
    for (Connections *queue : {&queuedPriority, &queuedOther}) {
        while (!queue->empty() && queue->front().deadline.hasExpired()) {
            logRefusal(queue->front(), "too many requests in progress; no handler became free in time");
            refuseKept(*queue, queue->begin());
        }
    }
    while (!checking.empty() && checking.front().deadline.hasExpired()) {
        logRefusal(checking.front(), "its credentials could not be checked in time");
        checks.remove(checking.front().check);
        refuseKept(checking, checking.begin(), kNotChecked);
    }
    // Bodies, waits for room and answers whose time is up, the earliest
    // first; each ends here and so leaves the deadlines.
    while (!timed.empty() && timed.begin()->it->deadline.hasExpired()) {
        const Connections::iterator it = timed.begin()->it;
        switch (it->state) {
        case Connection::AwaitingBody:
            // Too slow a body: told so (408) before the close.
            qCDebug(lcHttpServer, "HttpListener: the body came too slowly");
            HttpServerLog::connectionEnded(it->address, HttpServerLog::Ending::SlowBody);
            refuseKept(receiving, it, kLateBody);
            break;
        case Connection::Writing:
            // The client has not taken its answer at the minimum rate.
            endConnection(writing, it, HttpServerLog::Ending::SlowReader);
            break;
        case Connection::AwaitingRoom:
            logRefusal(*it, "no room for the body came in time");
            refuseKept(roomWaiting, it, kNoRoom);
            break;
        case Connection::AwaitingHead:
            if (it->onTrial) {
                // On trial, no whole head with good credentials came in
                // time: refused for the limit (or the bound).
                logRefusal(*it, trialRefusal(it->overCap));
                refuseKept(lateWaiting, it);
                break;
            }
            // Its last answer's time has run out too.
            qCDebug(lcHttpServer, "HttpListener: read timeout occurred before the request");
            endConnection(lateWaiting, it,
                          it->input.isEmpty() ? HttpServerLog::Ending::Idle : HttpServerLog::Ending::SlowHead);
            break;
        default:
            untime(*it);
            break;
        }
    }
    // Room freed by the bodies ended here goes to those waiting first;
    // only those still waiting may have others' bodies dropped for them.
    if (bodyWaits())
        serveWaiting();
    dropBehindBodies();
    updateQueued();
    scheduleExpiry();
}

bool HttpListener::bodyWaits() const
{
    return !roomWaiting.empty();
}

qint64 HttpListener::bodyRead(const Connection &connection)
{
    // Counted in 64 bits: a body of a few MiB times 1000 passes an int.
    return qint64(connection.input.size()) - connection.bodyStart;
}

bool HttpListener::bodyBehind(const Connection &connection) const
{
    // Over the body's whole time, less the grace: a client that announced a
    // body and went silent, drips it, or holds back its last bytes falls
    // behind; one on a slow link that keeps sending at the rate does not.
    const qint64 elapsed = connection.bodyClock.elapsed() - kStallMs;
    return connection.reserved > 0 && elapsed > 0
        && bodyRead(connection) * 1000 < minBodyRate * elapsed;
}

void HttpListener::dropBehindBodies()
{
    if (!bodyWaits())
        return;
    // Only those behind already, at the front of their order, in the order
    // they began to come.
    std::vector<Connections::iterator> behindNow;
    const qint64 now = bodyClockNow();
    for (auto at = behind.begin(); at != behind.end() && at->at <= now; ++at) {
        if (bodyBehind(*at->it))
            behindNow.push_back(at->it);
    }
    if (behindNow.empty())
        return;
    std::sort(behindNow.begin(), behindNow.end(),
              [](const Connections::iterator &a, const Connections::iterator &b) {
                  return a->comingOrder < b->comingOrder;
              });
    // What a side holds is every body it has room for, those whole and
    // waiting for a handler too, and its requests at the handlers: a burst
    // whose bodies come at once holds as much as one whose bodies drip
    // (counted as they change, recount).
    const auto count = [](const std::shared_ptr<HttpAddressUse> &use) {
        return use ? use->bodiesComing + use->bodiesQueued + use->requests.load(std::memory_order_relaxed) : 0;
    };
    // Whether dropping `victim` for `waiting` is fair: within one login the
    // address holding more gives way, from one address the login holding
    // more; otherwise the side holding more (by its address or its login).
    // A client never loses a body to another of its own.
    const auto fair = [&count](const Connection &victim, const Connection &waiting) {
        const bool sameAddress = victim.use == waiting.use;
        const bool sameLogin = victim.login == waiting.login;
        if (sameAddress && sameLogin)
            return false;
        if (sameLogin)
            return count(victim.use) > count(waiting.use);
        if (sameAddress)
            return count(victim.login) > count(waiting.login);
        return std::max(count(victim.use), count(victim.login)) > std::max(count(waiting.use), count(waiting.login));
    };
    // The waiting bodies in their turn (the first ones) take what they
    // want from those whose side holds the most, as far as that is fair.
    const std::vector<Connections::iterator> order = waitingOrder();
    bool dropped = false;
    for (size_t looked = 0; looked < order.size() && looked < 256 && !behindNow.empty(); ++looked) {
        const Connection &waiting = *order[looked];
        // Held back by its own address's or login's share, it is helped only
        // by the room of a body of that address or login.
        const bool addressFull = ownShareFull(waiting, waiting.use);
        const bool loginFull = ownShareFull(waiting, waiting.login);
        const auto helps = [&waiting, addressFull, loginFull](const Connection &victim) {
            const bool sameKind = victim.receipt == waiting.receipt;
            return (!addressFull || (victim.use == waiting.use && sameKind))
                && (!loginFull || (victim.login == waiting.login && sameKind));
        };
        qint64 freed = 0;
        while (freed < waiting.wanted && !behindNow.empty()) {
            auto chosen = behindNow.end();
            int most = -1;
            for (auto candidate = behindNow.begin(); candidate != behindNow.end(); ++candidate) {
                const Connection &victim = **candidate;
                const int share = std::max(count(victim.use), count(victim.login));
                if (share > most && helps(victim) && fair(victim, waiting)) {
                    chosen = candidate;
                    most = share;
                }
            }
            if (chosen == behindNow.end())
                break;
            const Connections::iterator victim = *chosen;
            behindNow.erase(chosen);
            freed += victim->reserved;
            logRefusal(*victim,
                       "its body held room without coming at the minimum rate while another waited for room");
            refuseKept(receiving, victim, kBodyBehind);
            dropped = true;
        }
        // The room freed for it is its own, not the next in turn's.
        const Connections::iterator it = order[looked];
        if (freed > 0
            && (it->receipt ? share->reserveReceipt(it->use.get(), it->wanted, it->login.get())
                            : share->reserveBody(it->use.get(), it->wanted, it->login.get()))) {
            it->reserved += it->wanted;
            it->wanted = 0;
            headArrived(it);
        }
    }
    if (dropped)
        serveWaiting();
}

void HttpListener::logRefusal(const Connection &connection, const char *reason) const
{
    share->served.fetch_add(1, std::memory_order_relaxed);
    if (!requestHandler)
        return;
    QByteArray method;
    QByteArray path;
    HttpRequest::targetOf(connection.input, method, path);
    requestHandler->refusedUnserved(connection.address, method, path, 503, reason);
}

void HttpListener::releaseRoom(Connection &connection)
{
    if (connection.receipt)
        share->releaseReceipt(connection.use.get(), connection.reserved, connection.login.get());
    else
        share->releaseBody(connection.use.get(), connection.reserved, connection.login.get());
    connection.reserved = 0;
    uncount(connection);
}

void HttpListener::refuseKept(Connections &list, Connections::iterator it, const QByteArray &answer)
{
    // The refused client's request is not read; what it still sends is read
    // and dropped for a short while (drain), so that it gets the answer
    // rather than a reset. A client that does not take the answer at once
    // is closed.
    Connection &connection = *it;
    // An answer that refuses the credentials the request brought ends what
    // the connection proved before (HttpHandlerShare::credentialsRefused):
    // drained or closed, it counts as an unproven one.
    if (!answer.isEmpty())
        share->credentialsRefused(HttpHandlerShare::statusOf(answer),
                                  HttpRequest::headerOf(connection.input, "authorization"), QByteArray(),
                                  connection.use.get(), connection.proven);
    unwatch(connection);
    releaseRoom(connection);
    releaseAnswer(connection);
    if (!sendRefusal(connection.descriptor, answer.isEmpty() ? kRefusal : answer))
        closeConnection(list, it);
    else
        drain(list, it);
    updateQueued();
}

void HttpListener::forget(Connections &list, Connections::iterator it)
{
    untime(*it);
    unwatch(*it);
    releaseRoom(*it);
    releaseAnswer(*it);
    unhold(*it);
    endTrial(*it);
    connectionEnded(it->use, it->proven);
    --share->openConnections;
    list.erase(it);
}

void HttpListener::closeConnection(Connections &list, Connections::iterator it)
{
    const tSocketDescriptor descriptor = it->descriptor;
    // The bytes that came are taken first, so that the client sees the
    // connection end normally rather than reset. The connection stops
    // counting only once closed: a handler never accepts beyond the bound.
    unwatch(*it);
    while (receive(descriptor, readBuffer.data(), readBuffer.size()) > 0) {
    }
    HttpConnection::closeDescriptor(descriptor);
    forget(list, it);
}

void HttpListener::endConnection(Connections &list, Connections::iterator it, HttpServerLog::Ending kind)
{
    // A client that has not taken the answers already sent when its time is
    // up is a slow reader, whatever it sent since. A slow reader's
    // connection is reset: a plain close would leave the system holding what
    // it never took, and its end of the connection open, for minutes.
    if (kind != HttpServerLog::Ending::SlowReader && HttpConnection::stoppedTaking(it->descriptor))
        kind = HttpServerLog::Ending::SlowReader;
    HttpServerLog::connectionEnded(it->address, kind);
    if (kind != HttpServerLog::Ending::SlowReader) {
        closeConnection(list, it);
        return;
    }
    unwatch(*it);
    HttpConnection::resetDescriptor(it->descriptor);
    forget(list, it);
}

void HttpListener::connectionEnded(const std::shared_ptr<HttpAddressUse> &use, bool proven)
{
    if (proven) {
        if (use)
            --use->proven;
        --share->provenConnections;
    }
    if (use)
        --use->connections;
}

bool HttpListener::closeOldestIdle(bool provenToo)
{
    // Those drained after a refusal go first (answered already), then those
    // waiting for a request in the listener's hands, then the kept-alive ones
    // parked with the handlers, each the longest idle first; only a truly
    // idle one is ended (idleFor). Without one the newcomer is refused.
    if (!draining.empty()) {
        qCDebug(lcHttpServer, "HttpListener: too many connections, closing the longest drained");
        closeConnection(draining, draining.begin());
        return true;
    }
    const qint64 now = HttpHandlerShare::clockMs();
    // Those waiting past their read time-out for their answer's time have
    // waited the longest.
    for (Connections *list : {&lateWaiting, &waiting}) {
        auto it = list->begin();
        for (int look = 0; look < kIdleLooks && it != list->end(); ++look) {
            const auto next = std::next(it);
            if (it->proven && !provenToo) {
                it = next;
                continue;
            }
            // A head begun is read on as it comes, never ended for a newcomer.
            const HttpConnection::Holding holding =
                it->input.isEmpty() ? HttpConnection::holding(it->descriptor) : HttpConnection::Holding::Request;
            if (endIfIdle(it, holding, now))
                return true;
            it = next;
        }
    }
    for (int look = 0; look < kIdleLooks; ++look) {
        HttpHandover parked;
        if (!share->takeOldestParked(parked, now - kFirstRequestMs, provenToo))
            return false;
        const auto kept = keep(parked.descriptor, parked.address, parked.use, QByteArray(), Connection::AwaitingHead,
                               false, parked.proven, parked.acceptedAt);
        keepUntilAnswerDue(kept, parked.answerDue);
        // Parked before its first request, it has had its chance to send
        // one (takeOldestParked leaves those parked later).
        kept->keptAt = now - kFirstRequestMs;
        const HttpConnection::Holding holding = HttpConnection::holding(parked.descriptor);
        if (endIfIdle(kept, holding, now))
            return true;
        // Its next request has come (read now), or its answer is still being
        // taken: the listener keeps it from now on.
        if (holding != HttpConnection::Holding::Request || connectionActivity(kept))
            watch(kept);
    }
    return false;
}

void HttpListener::hold(Connections::iterator it)
{
    if (it->proven || it->inHeldOrder)
        return;
    it->heldTurn = ++nextHeldTurn;
    heldOrder.insert({it->acceptedAt, it->heldTurn, it});
    heldByAddress[it->use.get()].insert({it->acceptedAt, it->heldTurn, it});
    it->inHeldOrder = true;
}

void HttpListener::unhold(Connection &connection)
{
    if (!connection.inHeldOrder)
        return;
    heldOrder.erase(Held{connection.acceptedAt, connection.heldTurn, {}});
    const auto found = heldByAddress.find(connection.use.get());
    if (found != heldByAddress.end()) {
        found->erase(Held{connection.acceptedAt, connection.heldTurn, {}});
        if (found->empty())
            heldByAddress.erase(found);
    }
    connection.inHeldOrder = false;
}

bool HttpListener::closeLongestHeld(const std::shared_ptr<HttpAddressUse> &use, bool own)
{
    // The address's count is one input: a connection goes for the newcomer
    // only when its address holds as many unproven connections as the
    // newcomer's would with it, or more (so one address's flood never ends
    // a quieter address's one connection still proving itself, nor its
    // own, but where a till has proven itself: see below). Proven
    // connections are not among these, nor counted.
    const qint64 now = HttpHandlerShare::clockMs();
    // On an address where a till has proven itself lately, or before (its
    // login trusted there: roomOverCap), behind one NAT with strangers, its
    // own unproven connections may go for its newcomer too: the newcomer
    // may be a till. Those are looked at on
    // their own as well, past the others' held longer.
    const bool tillThere = HttpHandlerShare::provenLately(use.get()) || use->addressProven;
    const bool ownToo = own || tillThere;
    // There the strangers' count is not the newcomer's: it counts as one,
    // as a till's on an address of its own would.
    const int newcomer = tillThere ? 1 : HttpHandlerShare::unprovenOf(use.get()) + 1;
    std::vector<const std::set<Held> *> orders;
    if (!own)
        orders.push_back(&heldOrder);
    const auto ownHeld = heldByAddress.constFind(use.get());
    if (ownToo && ownHeld != heldByAddress.constEnd())
        orders.push_back(&*ownHeld);
    for (const std::set<Held> *order : orders) {
        int looks = 0;
        for (auto at = order->begin(); at != order->end() && looks < kIdleLooks * kIdleLooks; ++at, ++looks) {
            const Connections::iterator it = at->it;
            if (it->use == use ? !ownToo : HttpHandlerShare::unprovenOf(it->use.get()) < newcomer)
                continue;
            // A client on trial (beyond its address's limit or the bound)
            // has a second at most to show good credentials: it is not
            // ended for a newcomer of another address; of its own, the
            // oldest held goes first, trial or not (a stranger coming back
            // at once ends a till's only once it has ended its own held
            // longer).
            if (it->onTrial && it->use != use)
                continue;
            // On an address where a till proved itself (a NAT with
            // strangers, whose count is theirs), a connection has its first
            // second to show its credentials before a newcomer may end it,
            // of its own address (the strangers there coming back at once)
            // as of another's: the till's receipt is not ended for the count
            // or the haste of the strangers beside it.
            if (now - it->acceptedAt < kFirstRequestMs
                && (HttpHandlerShare::provenLately(it->use.get()) || it->use->addressProven))
                continue;
            // A request whose credentials are being checked or which waits
            // for a handler is under way and is not held here (unhold);
            // nor does anything go here whose request has come and waits
            // to be read.
            switch (it->state) {
            case Connection::Draining:
                qCDebug(lcHttpServer, "HttpListener: too many connections, closing a drained one held long");
                closeConnection(draining, it);
                return true;
            case Connection::AwaitingHead: {
                const HttpConnection::Holding holding = HttpConnection::holding(it->descriptor);
                if (holding == HttpConnection::Holding::Request
                    || (it->answerDue > now && holding == HttpConnection::Holding::Answer))
                    break;
                qCDebug(lcHttpServer, "HttpListener: too many connections, ending an unproven head held the longest");
                endConnection(listOf(*it), it, HttpServerLog::Ending::SlowHead);
                return true;
            }
            case Connection::AwaitingBody:
            case Connection::AwaitingRoom: {
                // A body may take minutes to come (or to find room): such
                // bodies could hold the bound as long (a body of a login found
                // good is proven, and never among these). One that has come
                // below the minimum
                // rate over its time so far (announced and never sent,
                // dripped), or that waits for room, gets the 503 now; one
                // coming at the rate, as a till's does with its head, is
                // left. No grace here, unlike for room: clients that come
                // back at once would end each other's bodies as soon as
                // their grace was over, and a newcomer would find none.
                if (it->state == Connection::AwaitingBody
                    && bodyRead(*it) * 1000 >= minBodyRate * it->bodyClock.elapsed())
                    break;
                const bool heldRoom = it->reserved > 0;
                logRefusal(*it, "too many connections");
                sendRefusal(it->descriptor, kRefusal);
                closeConnection(listOf(*it), it);
                // The room it held goes to the bodies waiting for room, once
                // the newcomer is in.
                if (heldRoom)
                    QMetaObject::invokeMethod(this, [this] {
                        if (!stopping && bodyWaits())
                            serveWaiting();
                    }, Qt::QueuedConnection);
                return true;
            }
            default:
                break;
            }
        }
    }
    return false;
}

bool HttpListener::endSlowHead()
{
    const qint64 now = HttpHandlerShare::clockMs();
    const qint64 patience = readTimeoutValue() / 2;
    for (Connections *list : {&waiting, &lateWaiting}) {
        auto it = list->begin();
        for (int look = 0; look < kIdleLooks && it != list->end(); ++look, ++it) {
            if (!it->proven && !it->input.isEmpty() && now - it->headAt >= patience) {
                qCDebug(lcHttpServer, "HttpListener: too many connections, ending a head that has come too slowly");
                endConnection(*list, it, HttpServerLog::Ending::SlowHead);
                return true;
            }
        }
    }
    return false;
}

bool HttpListener::endIfIdle(Connections::iterator it, HttpConnection::Holding holding, qint64 now)
{
    if (holding == HttpConnection::Holding::Closed) {
        closeConnection(listOf(*it), it);
        return true;
    }
    if (!idleFor(*it, holding, now))
        return false;
    qCDebug(lcHttpServer, "HttpListener: too many connections, closing the longest idle");
    endConnection(listOf(*it), it, HttpServerLog::Ending::Idle);
    return true;
}

bool HttpListener::idleFor(const Connection &connection, HttpConnection::Holding holding, qint64 now) const
{
    switch (holding) {
    case HttpConnection::Holding::Request:
        return false;
    case HttpConnection::Holding::Answer:
        if (connection.answerDue > now)
            return false;
        break;
    case HttpConnection::Holding::Closed:
    case HttpConnection::Holding::Nothing:
        break;
    }
    // Just accepted, no request yet: it has its chance to send one first.
    return connection.answerDue != 0 || now - connection.keptAt >= kFirstRequestMs;
}

void HttpListener::keepUntilAnswerDue(Connections::iterator it, qint64 answerDue)
{
    // Its read time-out stays as it is (it came to the back of `waiting`);
    // at that time-out it waits on for what is left (expire).
    it->answerDue = answerDue;
}

void HttpListener::waitLate(Connections::iterator it, qint64 now)
{
    Connection &connection = *it;
    connection.late = true;
    connection.deadline = QDeadlineTimer(connection.answerDue - now);
    lateWaiting.splice(lateWaiting.end(), waiting, it);
    retime(it);
}

void HttpListener::acceptFailed()
{
    // Out of descriptors, say: the server stopped accepting. A drained or
    // waiting connection makes room and accepting resumes shortly. The
    // failures are logged once, then counted (logAcceptFailures).
    if (acceptFailures == 0 && !acceptFailuresClock.isValid()) {
        qWarning("HttpListener: cannot accept a connection: %s; further failures are counted for a minute",
                 handlersAccept && !listenerAccepting ? "out of descriptors or memory" : qPrintable(errorString()));
        acceptFailuresClock.start();
    } else {
        ++acceptFailures;
    }
    closeOldestIdle();
    if (acceptPaused)
        return;
    acceptPaused = true;
    if (handlersAccept && !listenerAccepting)
        share->unwatchListening();
    else
        pauseAccepting();
    QTimer::singleShot(100, this, [this] {
        acceptPaused = false;
        if (stopping)
            return;
        if (handlersAccept && !listenerAccepting) {
            if (!share->listenerAccepts.load())
                share->watchListening(socketDescriptor());
        } else {
            resumeAccepting();
        }
    });
}

void HttpListener::logAcceptFailures(bool force)
{
    if (!acceptFailuresClock.isValid() || (!force && acceptFailuresClock.elapsed() < kAcceptLogMs))
        return;
    if (acceptFailures > 0) {
        qWarning("HttpListener: %lld more connections could not be accepted in the last %lld s (out of descriptors "
                 "or memory)",
                 static_cast<long long>(acceptFailures), static_cast<long long>(acceptFailuresClock.elapsed() / 1000));
        acceptFailures = 0;
        acceptFailuresClock.start();
    } else {
        acceptFailuresClock.invalidate();
    }
}
