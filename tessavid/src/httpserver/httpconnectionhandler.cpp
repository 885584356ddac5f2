#include "httpconnectionhandler.h"

#include "httpconnection.h"
#include "httpconnectioninput.h"
#include "httplistener.h"
#include "httprequest.h"
#include "httprequesthandler.h"
#include "httpresponse.h"
#include "httpserverlog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QSettings>

#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/syscall.h>
#endif

namespace {

// Bytes read ahead of the parser at most; beyond that the kernel's flow
// control holds the client back (for example while an answer is prepared).
const qint64 kReadBufferSize = 256 * 1024;
// How long a handler's thread must have slept to count as blocked, and the
// longest time between two looks at it that tells whether it slept in
// between (isBlocked): the pool looks every few ms while work waits (a
// busy event loop may look less often).
const qint64 kBlockedNs = qint64(20) * 1000 * 1000;
const qint64 kLookGapNs = qint64(100) * 1000 * 1000;
// Longest wait of an idle handler between two looks at whether it should end.
const int kIdleWaitMs = 500;
// The most bytes of a parked connection read for its next request head;
// more goes to the parser, which refuses it.
const int kHeadReadLimit = 65536;
// How long a receipt-sized body of credentials found good lately may follow
// its head here: a client that writes the head and the body apart (its
// second write held back by Nagle's rule until the head is acknowledged,
// which a peer may delay up to 200 ms, or its thread not run in between).
const int kTrailingBodyMs = 200;

const QByteArray kAnswer408 = "HTTP/1.1 408 request timeout\r\nConnection: close\r\n\r\n"
                              "408 The body did not come in time\r\n";
const QByteArray kAnswer400 = "HTTP/1.1 400 Bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";
const QByteArray kAnswer411 = "HTTP/1.1 411 length required\r\nConnection: close\r\n\r\n411 Length required\r\n";
const QByteArray kAnswer413 = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray kAnswer415 =
    "HTTP/1.1 415 unsupported media type\r\nConnection: close\r\n\r\n415 Unsupported media type\r\n";
const QByteArray kAnswer500 = "HTTP/1.1 500 internal server error\r\nConnection: close\r\n\r\n500 Internal server error\r\n";
const QByteArray kAnswer501 = "HTTP/1.1 501 not implemented\r\nConnection: close\r\n\r\n501 not implemented\r\n";

// Whether the connection ends after the answer to `request`: asked with
// "Connection: close", or an HTTP/1.0 request that does not ask to keep it
// ("Connection: keep-alive").
bool closesAfter(const HttpRequest &request)
{
    const QList<QByteArray> options = request.getHeader("Connection").toLower().split(',');
    const auto asks = [&options](const char *option) {
        for (const QByteArray &item : options) {
            if (item.trimmed() == option)
                return true;
        }
        return false;
    };
    if (asks("close"))
        return true;
    return request.getVersion() == "HTTP/1.0" && !asks("keep-alive");
}

#ifdef Q_OS_LINUX
// The text of a small file of the system's (under /proc), NUL-ended, in
// `buffer`; false when it cannot be read.
bool readSystemFile(const char *path, char *buffer, size_t size)
{
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const ssize_t n = ::read(file, buffer, size - 1);
    ::close(file);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    return true;
}
#endif

void shutdownSending(tSocketDescriptor descriptor)
{
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(descriptor), SD_SEND);
#else
    ::shutdown(int(descriptor), SHUT_WR);
#endif
}

} // namespace

HttpConnectionHandler::HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                                             std::shared_ptr<HttpHandlerShare> share, int set)
    : QThread(nullptr), settings(settings), requestHandler(requestHandler), share(std::move(share)), set(set),
      busy(0),
      retiring(0), connectionDescriptor(-1), threadId(0)
{
    moveToThread(this);
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): constructed", static_cast<void *>(this));
    start(QThread::InheritPriority);
}

HttpConnectionHandler::~HttpConnectionHandler()
{
    if (isRunning()) {
        requestShutdown();
        wait();
    }
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): destroyed", static_cast<void *>(this));
}

bool HttpConnectionHandler::isBusy() const
{
    return busy.loadAcquire() != 0;
}

void HttpConnectionHandler::retire()
{
    retiring.storeRelease(1);
}

bool HttpConnectionHandler::isBlocked(qint64 nowNs)
{
#ifdef Q_OS_LINUX
    const int id = threadId.loadAcquire();
    if (id <= 0)
        return false;
    char path[64];
    char text[512];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", id);
    if (!readSystemFile(path, text, sizeof text))
        return true;
    // The state follows the thread's name, which is in parentheses and may
    // hold any character itself.
    const char *nameEnd = std::strrchr(text, ')');
    if (!nameEnd || nameEnd[1] != ' ')
        return true;
    const char state = nameEnd[2];
    if (state == 'R') {
        // Running or ready to run.
        asleepSinceNs = -1;
        return false;
    }
    if (state != 'S' && state != 'D')
        return true;
    // Asleep now. A thread that sleeps a moment now and then (for a lock
    // whose holder the system has put aside, say) still runs: it counts as
    // blocked only once it has slept on, all but an eighth of the time, for
    // kBlockedNs, as seen at looks no further apart than kLookGapNs (one
    // the pool has not looked at for longer may have run meanwhile). The
    // system brings a thread's times up to date whenever it goes to sleep,
    // so they are exact for one asleep.
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", id);
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    if (!readSystemFile(path, text, sizeof text) || std::sscanf(text, "%llu %llu", &ran, &waited) != 2)
        return true;
    const qint64 active = qint64(ran + waited);
    const bool lookedLately = lastLookNs >= 0 && nowNs - lastLookNs <= kLookGapNs;
    lastLookNs = nowNs;
    if (!lookedLately || asleepSinceNs < 0 || (active - activeAsleepNs) * 8 > nowNs - asleepSinceNs) {
        asleepSinceNs = nowNs;
        activeAsleepNs = active;
        return false;
    }
    return nowNs - asleepSinceNs >= kBlockedNs;
#else
    Q_UNUSED(nowNs)
    return true;
#endif
}

void HttpConnectionHandler::requestShutdown()
{
    requestInterruption();
    // Ends the event loops a running service() may wait in.
    quit();
    share->ringAll();
}

void HttpConnectionHandler::cutConnection()
{
    // The handler lets go of its descriptor under the same lock before it
    // closes it: the descriptor seen here is still its connection's, never
    // one reused for another connection meanwhile.
    QMutexLocker lock(&descriptorMutex);
    const qintptr descriptor = connectionDescriptor.loadAcquire();
    if (descriptor < 0)
        return;
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(descriptor), SD_BOTH);
#else
    ::shutdown(int(descriptor), SHUT_RDWR);
#endif
}

qintptr HttpConnectionHandler::hold(qintptr descriptor)
{
    QMutexLocker lock(&descriptorMutex);
    return connectionDescriptor.fetchAndStoreOrdered(descriptor);
}

void HttpConnectionHandler::dropAfterException(int slot, const HttpHandover &connection)
{
    // The connection this handler holds (none when it was parked or given
    // back already) ends here, and its slot is freed, so that nobody closes
    // its descriptor a second time.
    if (hold(-1) != connection.descriptor || connection.descriptor < 0)
        return;
    if (slot >= 0)
        share->freeSlot(slot);
    HttpConnection::closeDescriptor(connection.descriptor);
    share->connectionClosed(connection.use.get(), connection.proven);
}

int HttpConnectionHandler::readTimeoutValue() const
{
    const int value = settings ? settings->value("readTimeout", 10000).toInt() : 10000;
    return value > 0 ? value : 10000;
}

void HttpConnectionHandler::run()
{
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): thread started", static_cast<void *>(this));
#ifdef Q_OS_LINUX
    threadId.storeRelease(int(::syscall(SYS_gettid)));
#else
    threadId.storeRelease(-1);
#endif
    HttpConnectionInput ownInput;
    input = &ownInput;
    // The settings are read once: a lookup takes a lock all handlers share.
    limits = HttpRequestLimits::fromSettings(settings);
    limits.routes = requestHandler;
    readTimeout = readTimeoutValue();
    bodyTimeout = settings ? settings->value("bodyTimeout", HttpListener::kDefaultBodyTimeoutMs).toInt()
                           : HttpListener::kDefaultBodyTimeoutMs;
    if (bodyTimeout <= 0)
        bodyTimeout = HttpListener::kDefaultBodyTimeoutMs;
    // As the listener reads it.
    minRate = settings ? settings->value("minBodyRate", HttpListener::kDefaultMinBodyRate).toInt() : 0;
    if (minRate <= 0)
        minRate = HttpListener::kDefaultMinBodyRate;
    try {
        while (!isInterruptionRequested() && !retiring.loadAcquire() && !share->stopping.loadAcquire()) {
            HttpHandover work;
            if (share->take(work)) {
                busy.storeRelease(1);
                int slot = -1;
                bool next = false;
                try {
                    next = serve(work, slot);
                } catch (...) {
                    dropAfterException(slot, work);
                    throw;
                }
                if (next)
                    serveParked(slot, std::move(work));
            } else {
                int slot = -1;
                const HttpHandlerShare::Event event = share->wait(set, kIdleWaitMs, slot, work);
                if (event == HttpHandlerShare::Event::Listen) {
                    busy.storeRelease(1);
                    acceptClient();
                } else if (event == HttpHandlerShare::Event::Parked) {
                    busy.storeRelease(1);
                    serveParked(slot, std::move(work));
                } else {
                    continue;
                }
            }
            hold(-1);
            busy.storeRelease(0);
            // Events posted to this thread's objects while a request was
            // served (deferred deletes among them) are delivered now.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): an uncatched exception occured in the thread",
                  static_cast<void *>(this));
        // The connection it held has ended (dropAfterException); the pool
        // replaces the handler.
        const qintptr descriptor = hold(-1);
        if (descriptor >= 0)
            HttpConnection::closeDescriptor(descriptor);
    }
    input = nullptr;
    // Its id may be given to another thread from now on.
    threadId.storeRelease(0);
    // A thread that has ended serves no longer: it counts as busy for
    // itself, so that it is never counted as idle again.
    busy.storeRelease(2);
    // Another handler waiting sees the stop as well.
    if (isInterruptionRequested() || share->stopping.loadAcquire())
        share->ringAll();
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): thread stopped", static_cast<void *>(this));
}

void HttpConnectionHandler::acceptClient()
{
    HttpHandlerShare::Accepted outcome = HttpHandlerShare::Accepted::Nobody;
    const tSocketDescriptor descriptor = share->accept(outcome);
    if (descriptor < 0) {
        if (outcome == HttpHandlerShare::Accepted::Failed) {
            HttpRelease release;
            release.fresh = true;
            share->release(std::move(release));
        } else if (outcome == HttpHandlerShare::Accepted::Full && !share->listenerAccepts.exchange(true)) {
            // At the bound the listener accepts, one client at a time, making
            // room for it or refusing it at once.
            share->unwatchListening();
            HttpRelease release;
            release.full = true;
            share->release(std::move(release));
        }
        return;
    }
    HttpConnection::setLowDelay(descriptor);
    HttpHandover connection;
    connection.descriptor = descriptor;
    connection.address = HttpConnection::peerOf(descriptor);
    connection.acceptedAt = HttpHandlerShare::clockMs();
    if (!share->admit(connection.address, connection.use)) {
        // Beyond its address's limit: the listener refuses the client, or
        // keeps it on trial (HttpListener::admitClient).
        HttpRelease release;
        release.descriptor = descriptor;
        release.acceptedAt = connection.acceptedAt;
        release.fresh = true;
        share->release(std::move(release));
        return;
    }
    // Served like a parked connection whose request may have come: at once
    // when it has, else parked until it does.
    serveParked(-1, std::move(connection));
}

void HttpConnectionHandler::serveParked(int slot, HttpHandover connection)
{
    // Each round serves one request, and another while the connection's
    // next request has come by the time it is parked again.
    try {
        while (serveNextOnParked(slot, connection)) {
        }
    } catch (...) {
        dropAfterException(slot, connection);
        throw;
    }
}

bool HttpConnectionHandler::serveNextOnParked(int &slot, HttpHandover &connection)
{
    hold(connection.descriptor);
    HttpConnection socket(connection.descriptor);
    QByteArray head;
    // The head is looked at as its pieces come, each once.
    HttpHeadScan scan(limits);
    qint64 n = 0;
    do {
        n = socket.receive(head, kHeadReadLimit - head.size());
    } while (n > 0 && head.size() < kHeadReadLimit && scan.pending(head));
    if (n < 0 && head.isEmpty()) {
        // The client has closed its kept-alive connection.
        share->freeSlot(slot);
        giveBack(connection, -1, QByteArray(), false);
        return false;
    }
    // Nothing to read after all: the connection waits on.
    if (head.isEmpty())
        return park(slot, connection, QByteArray());
    QByteArray method;
    QByteArray path;
    HttpRequest::targetOf(head, method, path);
    connection.priority = requestHandler && requestHandler->isPriorityRequest(method, path);
    bool whole = !(head.size() < kHeadReadLimit && scan.pending(head));
    connection.login = nullptr;
    // Counted as in progress already (a body waited for here).
    bool started = false;
    // "100 Continue" has gone to the client.
    bool continued = false;
    // The answer to a head refused before its body is read.
    QByteArray refusal;
    if (whole) {
        connection.login = share->checkedLogin(HttpRequest::headerOf(head, "authorization"));
        // Credentials found good lately: the connection has proven itself
        // (until the request handler refuses them, should they have stopped
        // being good since).
        if (connection.login)
            share->prove(connection.use.get(), connection.proven, false);
        // A body that has come with its head is read now; one still on its
        // way is read by the listener, so that it never holds a handler.
        HttpRequest::Extent extent = scan.extent(head);
        if (!extent.complete && !extent.chunked && extent.headEnd + extent.bodySize <= kReadBufferSize) {
            const qint64 size = extent.headEnd + extent.bodySize;
            while (head.size() < size && socket.receive(head, size - head.size()) > 0) {
            }
            // A till's receipt (credentials found good, a receipt-sized
            // body) whose body follows its head in a write of its own is
            // waited for here a moment, counted as a request in progress
            // within its address's and login's shares, by a few handlers at
            // once (HttpHandlerShare::kMaxBodiesAwaited): on the listener's
            // thread it would wait behind whatever strangers give that
            // thread to do (thousands of refused connections, say).
            const bool awaited =
                head.size() < size && connection.login && HttpHandlerShare::isReceiptSized(extent.bodySize);
            if (awaited && share->bodiesAwaited.fetch_add(1) < HttpHandlerShare::kMaxBodiesAwaited
                && share->tryStart(connection.priority, connection.use.get(), connection.login.get())) {
                started = true;
                bool waits = true;
                if (extent.expectContinue && head.size() == extent.headEnd) {
                    // The client sends the body only once told to go on.
                    // The head is looked at first as the listener looks at
                    // it: a head refused from what it says is answered
                    // alike, its body unread and without "100 Continue"; one
                    // refused once its credentials are checked goes to the
                    // listener, which checks them.
                    const std::shared_ptr<HttpRequest> parsed = scan.head(head, connection.address);
                    waits = parsed != nullptr;
                    if (parsed && requestHandler) {
                        refusal = requestHandler->refuseBeforeBody(*parsed);
                        waits = refusal.isEmpty() && !requestHandler->refusesOnceChecked(*parsed);
                    }
                    if (waits) {
                        HttpConnection::sendContinue(connection.descriptor);
                        continued = true;
                    }
                }
                const QDeadlineTimer grace(kTrailingBodyMs);
                while (waits && head.size() < size && !grace.hasExpired()
                       && socket.waitReadable(int(grace.remainingTime())) == HttpConnection::Wait::Ready
                       && socket.receive(head, size - head.size()) >= 0) {
                }
            }
            if (awaited)
                share->bodiesAwaited.fetch_sub(1);
            if (!refusal.isEmpty()) {
                // The listener writes the refusal and reads what the client
                // still sends until it closes, as for a head it refuses.
                share->credentialsRefused(HttpHandlerShare::statusOf(refusal),
                                          HttpRequest::headerOf(head, "authorization"), QByteArray(),
                                          connection.use.get(), connection.proven);
                share->requestEnded(connection.use.get(), connection.login.get(), connection.priority);
                share->handlerFreed();
                share->freeSlot(slot);
                connection.reserved = 0;
                connection.login = nullptr;
                connection.answerDue = 0;
                giveBack(connection, connection.descriptor, QByteArray(), false, refusal, true);
                return false;
            }
            extent = scan.extent(head);
        }
        // A receipt-sized body being served holds no room (the handlers
        // bound those); a larger one holds room until its request ends.
        connection.reserved = extent.chunked ? head.size() - extent.headEnd : extent.bodySize;
        if (!extent.chunked && HttpHandlerShare::isReceiptSized(extent.bodySize))
            connection.reserved = 0;
        // A larger body takes room only for credentials known good: the
        // listener checks the others before their bodies count.
        whole = extent.complete && (connection.reserved == 0 || connection.login);
    }
    if (!whole || (!started && !share->tryStart(connection.priority, connection.use.get(), connection.login.get()))) {
        // A head or body that comes slowly, or a request that must wait for
        // a handler (or behind those waiting already): the listener takes it.
        if (started) {
            share->requestEnded(connection.use.get(), connection.login.get(), connection.priority);
            share->handlerFreed();
        }
        connection.reserved = 0;
        connection.login = nullptr;
        share->freeSlot(slot);
        giveBack(connection, connection.descriptor, head, false, QByteArray(), false, continued);
        return false;
    }
    if (!share->reserveBody(connection.use.get(), connection.reserved, connection.login.get())) {
        // No room for the body now: it waits in the listener.
        connection.reserved = 0;
        share->requestEnded(connection.use.get(), connection.login.get(), connection.priority);
        connection.login = nullptr;
        share->handlerFreed();
        share->freeSlot(slot);
        giveBack(connection, connection.descriptor, head, false);
        return false;
    }
    connection.input = head;
    return serve(connection, slot);
}

HttpConnectionHandler::Ending HttpConnectionHandler::readRequest(HttpRequest &request, HttpConnection &connection,
                                                                 const QHostAddress &peer)
{
    QDeadlineTimer gap(readTimeout);
    QElapsedTimer bodyClock;
    for (;;) {
        request.readFromDevice(*input, peer);
        const HttpRequest::ParseState state = request.getStatus();
        if (state == HttpRequest::Complete || state == HttpRequest::Aborted)
            return Ending::None;
        qint64 wait = gap.remainingTime();
        if (state == HttpRequest::AwaitingBody) {
            // Each gap in the body may last the read time-out, the whole body
            // no longer than the body time-out.
            if (!bodyClock.isValid())
                bodyClock.start();
            wait = qMin(wait, bodyTimeout - bodyClock.elapsed());
        }
        if (wait <= 0) {
            qCDebug(lcHttpServer, "HttpConnectionHandler (%p): read timeout occured", static_cast<void *>(this));
            return Ending::TimedOut;
        }
        switch (connection.waitReadable(int(wait))) {
        case HttpConnection::Wait::Stopped:
            return Ending::Stopped;
        case HttpConnection::Wait::TimedOut:
            continue;
        case HttpConnection::Wait::Ready:
            break;
        }
        const qint64 n = connection.receive(input->incoming(), qMax<qint64>(4096, kReadBufferSize - input->bytesAvailable()));
        if (n < 0)
            return Ending::Gone;
        if (n > 0)
            gap.setRemainingTime(readTimeout);
    }
}

bool HttpConnectionHandler::serve(HttpHandover &work, int &slot)
{
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): handle connection", static_cast<void *>(this));
    hold(work.descriptor);
    HttpConnection connection(work.descriptor);
    connection.setMinimumRate(minRate);
    input->start(work.input, &connection);
    work.input.clear();
    // The request has ended: it no longer counts, nor do its body's bytes.
    const auto ended = [this, &work] {
        share->requestEnded(work.use.get(), work.login.get(), work.priority);
        share->releaseBody(work.use.get(), work.reserved, work.login.get());
        work.reserved = 0;
        share->handlerFreed();
    };
    for (;;) {
        // The request in progress is counted (busy, and for its address).
        HttpRequest request(limits);
        // Credentials the request handler finds good: later requests that
        // bring them count for their login too. Noted as they are found,
        // before the answer goes out: a client sends its next requests as
        // soon as it has the answer, and those must find them noted.
        request.onCheckedLogin([this, &request](const QByteArray &login) {
            share->noteCredentials(request.getHeader("Authorization"), login);
        });
        const Ending ending = readRequest(request, connection, work.address);
        if (ending == Ending::TimedOut && request.getStatus() == HttpRequest::AwaitingBody) {
            // A body that came too slowly is told so before the close.
            HttpServerLog::connectionEnded(work.address, HttpServerLog::Ending::SlowBody);
            ended();
            if (slot >= 0)
                share->freeSlot(slot);
            refuse(connection, 408, work);
            return false;
        }
        if (ending != Ending::None) {
            // A client that has not taken the answers sent before is a slow
            // reader, whatever it sent since (its connection is reset).
            if (ending == Ending::TimedOut)
                HttpServerLog::connectionEnded(work.address, HttpConnection::stoppedTaking(work.descriptor)
                                                                 ? HttpServerLog::Ending::SlowReader
                                                                 : HttpServerLog::Ending::SlowHead);
            ended();
            // No answer goes out: the client has gone, took too long or the
            // server stops.
            if (slot >= 0)
                share->freeSlot(slot);
            hold(-1);
            giveBack(work, -1, QByteArray(), false);
            return false;
        }
        if (request.getStatus() == HttpRequest::Aborted) {
            ended();
            if (slot >= 0)
                share->freeSlot(slot);
            HttpServerLog::refusal(work.address, request.getAbortStatus(),
                                   HttpServerLog::item(request.getMethod(), 32) + ' '
                                       + HttpServerLog::item(request.getPath()) + " - " + request.getAbortReason());
            refuse(connection, request.getAbortStatus(), work);
            return false;
        }
        qCDebug(lcHttpServer, "HttpConnectionHandler (%p): received request", static_cast<void *>(this));
        const bool closeAsked = closesAfter(request);
        int status = 0;
        {
            HttpResponse response(&connection);
            response.setWriteTimeout(readTimeout);
            if (closeAsked)
                response.announceClose();
            else if (request.getVersion() == "HTTP/1.0")
                // A client of HTTP/1.0 keeps the connection only when told.
                response.setHeader("Connection", "keep-alive");
            connection.startAnswer();
            try {
                requestHandler->service(request, response);
            } catch (...) {
                qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                          static_cast<void *>(this));
            }
            if (!response.hasSentLastPart())
                response.write(QByteArray(), true);
            status = response.getStatusCode();
        }
        share->served.fetch_add(1, std::memory_order_relaxed);
        // The client has the read time-out and a second for each 16 KiB (the
        // minimum rate) of the answer, from its start, to take it: the
        // connection is not ended as idle before (whatever the system holds).
        work.answerDue = connection.answerDue(readTimeout, minRate, bodyTimeout);
        const QByteArray checkedLogin = request.checkedLogin();
        // What the client takes at once goes now; the rest of the answer is
        // the listener's to write, so that a client that reads slowly never
        // holds the handler. Only an answer larger than the bytes held without
        // waiting keeps the handler until the client has taken the excess.
        if (connection.sendHeld())
            connection.flush(readTimeout, HttpConnection::kHeldAnswerBytes);
        ended();
        // The rest of the answer, left to the listener, counts for the login.
        work.login = checkedLogin.isEmpty() ? nullptr : share->loginUse(checkedLogin);
        // Its credentials were found good: the connection has proven itself.
        // Refused: it no longer has, whatever it proved before.
        if (!checkedLogin.isEmpty())
            share->prove(work.use.get(), work.proven);
        else
            share->credentialsRefused(status, request.getHeader("Authorization"), checkedLogin, work.use.get(),
                                      work.proven);
        if (connection.timedOut())
            HttpServerLog::connectionEnded(work.address, HttpServerLog::Ending::SlowReader);
        if (connection.isBroken() || isInterruptionRequested()) {
            if (slot >= 0)
                share->freeSlot(slot);
            hold(-1);
            giveBack(work, -1, QByteArray(), false);
            return false;
        }
        if (connection.hasHeld()) {
            // The next request that may have come with this one is not read
            // before the answer has gone.
            if (slot >= 0)
                share->freeSlot(slot);
            hold(-1);
            const QByteArray rest = input->takeBuffered();
            input->start(QByteArray(), nullptr);
            giveBack(work, work.descriptor, rest, false, connection.takeHeld(),
                     closeAsked || connection.closeRequested());
            return false;
        }
        if (closeAsked || connection.closeRequested()) {
            // The answer ends the connection: the sending side is shut. A
            // client that has sent nothing more is let go at once; otherwise
            // the listener reads what still comes until the client closes,
            // since closing with unread bytes would reset the connection and
            // could destroy the answer before the client reads it.
            if (slot >= 0)
                share->freeSlot(slot);
            hold(-1);
            shutdownSending(work.descriptor);
            QByteArray more = input->takeBuffered();
            input->start(QByteArray(), nullptr);
            if (more.isEmpty() && connection.receive(more, 1) == 0)
                giveBack(work, -1, QByteArray(), false);
            else
                giveBack(work, work.descriptor, QByteArray(), true);
            return false;
        }
        // Requests that arrived with this one are served next, in order,
        // once their head is here, within the same limits as any other
        // request: while requests wait for a handler, or the address or the
        // handlers not kept for priority requests are all taken, the
        // listener queues it in its turn.
        QByteArray rest = input->takeBuffered();
        work.login = nullptr;
        HttpHeadScan scan(limits);
        if (!rest.isEmpty() && !scan.pending(rest)) {
            const HttpRequest::Extent extent = scan.extent(rest);
            qint64 body = extent.chunked ? rest.size() - extent.headEnd : extent.bodySize;
            if (!extent.chunked && HttpHandlerShare::isReceiptSized(extent.bodySize))
                body = 0;
            QByteArray method;
            QByteArray path;
            HttpRequest::targetOf(rest, method, path);
            const bool priority = requestHandler && requestHandler->isPriorityRequest(method, path);
            const std::shared_ptr<HttpAddressUse> login =
                share->checkedLogin(HttpRequest::headerOf(rest, "authorization"));
            if (login)
                share->prove(work.use.get(), work.proven, false);
            // As for a request on a parked connection (serveNextOnParked).
            if (extent.complete && (body == 0 || login) && share->tryStart(priority, work.use.get(), login.get())) {
                if (share->reserveBody(work.use.get(), body, login.get())) {
                    work.reserved = body;
                    work.priority = priority;
                    work.login = login;
                    input->start(rest, &connection);
                    continue;
                }
                share->requestEnded(work.use.get(), login.get(), priority);
            }
        }
        input->start(QByteArray(), nullptr);
        hold(-1);
        // Parking is the last thing done here: another handler may take the
        // connection at once.
        return park(slot, work, rest);
    }
}

bool HttpConnectionHandler::park(int &slot, const HttpHandover &connection, const QByteArray &rest)
{
    if (rest.isEmpty()) {
        switch (share->park(slot, connection)) {
        case HttpHandlerShare::Parking::Parked:
            return false;
        case HttpHandlerShare::Parking::Ready:
            return true;
        case HttpHandlerShare::Parking::Failed:
            break;
        }
    }
    // Part of the next head has come, or the connection cannot be parked:
    // the listener waits for the rest.
    if (slot >= 0)
        share->freeSlot(slot);
    giveBack(connection, connection.descriptor, rest, false);
    return false;
}

const QByteArray &HttpConnectionHandler::refusalAnswer(int status)
{
    switch (status) {
    case 400: return kAnswer400;
    case 408: return kAnswer408;
    case 411: return kAnswer411;
    case 415: return kAnswer415;
    case 500: return kAnswer500;
    case 501: return kAnswer501;
    default: return kAnswer413;
    }
}

void HttpConnectionHandler::refuse(HttpConnection &connection, int status, const HttpHandover &work)
{
    const QByteArray *answer = &refusalAnswer(status);
    hold(-1);
    // Closing at once while the client still sends (an oversized body, say)
    // would reset the connection and could destroy the answer before the
    // client reads it. So the answer goes out, the sending side is shut, and
    // the listener reads and drops whatever still arrives until the client
    // closes or the read time-out ends the connection. A client that takes
    // nothing for the read time-out, or a server that is stopping, ends the
    // connection at once.
    input->start(QByteArray(), nullptr);
    connection.startAnswer();
    if (!connection.sendAll(answer->constData(), answer->size(), readTimeout)) {
        giveBack(work, -1, QByteArray(), false);
        return;
    }
    if (connection.hasHeld()) {
        // The listener writes what the client has not taken yet, then
        // drains the connection.
        HttpHandover answered = work;
        answered.answerDue = connection.answerDue(readTimeout, minRate, bodyTimeout);
        giveBack(answered, work.descriptor, QByteArray(), false, connection.takeHeld(), true);
        return;
    }
    shutdownSending(work.descriptor);
    giveBack(work, work.descriptor, QByteArray(), true);
}

void HttpConnectionHandler::giveBack(const HttpHandover &work, tSocketDescriptor descriptor, const QByteArray &rest,
                                     bool draining, const QByteArray &output, bool closeAfterOutput,
                                     bool continued)
{
    if (descriptor < 0) {
        hold(-1);
        // A client that has stopped taking its answers (a write that timed
        // out, say) is reset: a plain close would leave the system holding
        // the answers, and the client's end open, while it retries.
        if (HttpConnection::stoppedTaking(work.descriptor))
            HttpConnection::resetDescriptor(work.descriptor);
        else
            HttpConnection::closeDescriptor(work.descriptor);
        share->connectionClosed(work.use.get(), work.proven);
        return;
    }
    HttpRelease release;
    release.descriptor = descriptor;
    release.input = rest;
    release.address = work.address;
    release.use = work.use;
    release.draining = draining;
    release.output = output;
    release.closeAfterOutput = closeAfterOutput;
    release.continued = continued;
    release.login = work.login;
    release.answerDue = work.answerDue;
    release.proven = work.proven;
    release.acceptedAt = work.acceptedAt;
    share->release(std::move(release));
}
