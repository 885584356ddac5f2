#include "httpconnection.h"

#include "httphandlershare.h"
#include "httpserverlog.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
// The kernel's own header: its tcp_info names the peer's receive window.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <cstddef>
#else
#include <netinet/tcp.h>
#endif
#endif

namespace {

bool stopRequested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// Waits for `events` on the descriptor: 1 ready, 0 timed out, -1 failed.
int pollFor(tSocketDescriptor descriptor, short events, int ms)
{
#ifdef Q_OS_WIN
    WSAPOLLFD entry{};
    entry.fd = SOCKET(descriptor);
    entry.events = events;
    const int n = ::WSAPoll(&entry, 1, ms);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
#else
    pollfd entry{};
    entry.fd = int(descriptor);
    entry.events = events;
    int n;
    do {
        n = ::poll(&entry, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
#endif
}

} // namespace

HttpConnection::HttpConnection(tSocketDescriptor descriptor) : socket(descriptor)
{
}

QHostAddress HttpConnection::peerOf(tSocketDescriptor descriptor)
{
    sockaddr_storage storage{};
#ifdef Q_OS_WIN
    int length = sizeof storage;
    if (::getpeername(SOCKET(descriptor), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QHostAddress();
#else
    socklen_t length = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QHostAddress();
#endif
    QHostAddress address(reinterpret_cast<const sockaddr *>(&storage));
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        address.setAddress(ipv4);
    return address;
}

void HttpConnection::setLowDelay(tSocketDescriptor descriptor)
{
    int on = 1;
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(descriptor), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
#else
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
}

void HttpConnection::sendContinue(tSocketDescriptor descriptor)
{
    static const QByteArray kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
#ifdef Q_OS_WIN
    ::send(SOCKET(descriptor), kContinue.constData(), kContinue.size(), 0);
#else
    ::send(int(descriptor), kContinue.constData(), size_t(kContinue.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
}

void HttpConnection::closeDescriptor(tSocketDescriptor descriptor)
{
    if (descriptor < 0)
        return;
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}

bool HttpConnection::stoppedTaking(tSocketDescriptor descriptor)
{
#ifdef Q_OS_LINUX
    if (descriptor < 0)
        return false;
    // Answer bytes the system still holds unsent for the client...
    int unsent = 0;
    if (::ioctl(int(descriptor), SIOCOUTQNSD, &unsent) != 0 || unsent <= 0)
        return false;
    // ...while the client's receive window is shut, and has stayed shut
    // through at least four of the system's window probes (their waits
    // double from the retransmission time-out: 3 s and more). A client that
    // reads, however slowly, opens its window far more often; one caught
    // between two of its reads is not taken for one that takes nothing.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd))
        return false;
    return info.tcpi_snd_wnd == 0 && info.tcpi_backoff >= 4;
#else
    Q_UNUSED(descriptor)
    return false;
#endif
}

HttpConnection::Holding HttpConnection::holding(tSocketDescriptor descriptor)
{
    if (descriptor < 0)
        return Holding::Closed;
    char byte = 0;
#ifdef Q_OS_WIN
    const int n = ::recv(SOCKET(descriptor), &byte, 1, MSG_PEEK);
    if (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)
        return Holding::Closed;
#else
    ssize_t n;
    do {
        n = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return Holding::Closed;
#endif
    if (n > 0)
        return Holding::Request;
    if (n == 0)
        return Holding::Closed;
#ifdef Q_OS_LINUX
    int unsent = 0;
    if (::ioctl(int(descriptor), SIOCOUTQNSD, &unsent) == 0 && unsent > 0)
        return Holding::Answer;
#endif
    return Holding::Nothing;
}

void HttpConnection::resetDescriptor(tSocketDescriptor descriptor)
{
    if (descriptor < 0)
        return;
    // A close with a zero linger time resets the connection: the system
    // drops what the client never took instead of keeping it (and the
    // client's end of the connection open) while it retries for minutes.
    linger abortive{};
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
#ifdef Q_OS_WIN
    ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abortive),
                 sizeof abortive);
#else
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
#endif
    closeDescriptor(descriptor);
}

qint64 HttpConnection::receive(QByteArray &into, qint64 limit)
{
    if (socket < 0 || limit <= 0)
        return socket < 0 ? -1 : 0;
    // Read into a buffer of the stack first: a request is usually far smaller
    // than what one read may take, and `into` grows only by what came.
    char chunk[16384];
    const qint64 room = std::min<qint64>(limit, sizeof chunk);
#ifdef Q_OS_WIN
    const int n = ::recv(SOCKET(socket), chunk, int(room), 0);
    const bool wouldBlock = n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
    ssize_t n;
    do {
        n = ::recv(int(socket), chunk, size_t(room), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
    if (n > 0) {
        into.append(chunk, int(n));
        return qint64(n);
    }
    return wouldBlock ? 0 : -1;
}

HttpConnection::Wait HttpConnection::waitReadable(int ms)
{
    QDeadlineTimer deadline(std::max(0, ms));
    for (;;) {
        if (stopRequested())
            return Wait::Stopped;
        const int slice = int(std::min<qint64>(deadline.remainingTime(), kWaitSlice));
        const int ready = pollFor(socket, POLLIN, slice);
        if (ready != 0)
            return Wait::Ready;
        if (deadline.hasExpired())
            return Wait::TimedOut;
    }
}

qint64 HttpConnection::sendSome(const char *data, qint64 size)
{
#ifdef Q_OS_WIN
    const int n = ::send(SOCKET(socket), data, int(std::min<qint64>(size, 1 << 30)), 0);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
        return 0;
#else
    ssize_t n;
    do {
        n = ::send(int(socket), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
#endif
    if (n < 0)
        broken = true;
    return n < 0 ? -1 : qint64(n);
}

bool HttpConnection::flush(int timeoutMs, qint64 keep)
{
    if (pending.size() <= keep)
        return !broken;
    if (!isOpen())
        return false;
    QDeadlineTimer idle(timeoutMs);
    int sent = 0;
    while (pending.size() - sent > keep) {
        const qint64 n = sendSome(pending.constData() + sent, pending.size() - sent);
        if (n < 0)
            return false;
        if (n > 0) {
            sent += int(n);
            // Bytes taken buy time at the minimum rate, up to the whole
            // time-out: a client that takes a little now and then does not
            // keep the handler past what that rate allows.
            idle.setRemainingTime(minRate > 0 ? std::min<qint64>(timeoutMs, idle.remainingTime() + n * 1000 / minRate)
                                              : qint64(timeoutMs));
            continue;
        }
        // The client does not take bytes now: wait, in slices, for room.
        if (stopRequested() || idle.hasExpired()) {
            if (!stopRequested()) {
                // Counted and logged, bounded, by the handler.
                qCDebug(lcHttpServer, "HttpConnection: write time-out, closing the connection");
                writeTimedOut = true;
            }
            broken = true;
            return false;
        }
        if (pollFor(socket, POLLOUT, int(std::min<qint64>(idle.remainingTime(), kWaitSlice))) < 0) {
            broken = true;
            return false;
        }
    }
    pending.remove(0, sent);
    return true;
}

bool HttpConnection::sendHeld()
{
    int sent = 0;
    while (sent < pending.size()) {
        const qint64 n = sendSome(pending.constData() + sent, pending.size() - sent);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        sent += int(n);
    }
    pending.remove(0, sent);
    return !broken;
}

QByteArray HttpConnection::takeHeld()
{
    QByteArray held;
    held.swap(pending);
    return held;
}

qint64 HttpConnection::answerDue(int timeoutMs, qint64 bytesPerSecond, qint64 capMs) const
{
    if (answerStart < 0)
        return 0;
    const qint64 allowed = qint64(timeoutMs) + (bytesPerSecond > 0 ? answerSize * 1000 / bytesPerSecond : 0);
    return answerStart + std::min(allowed, std::max<qint64>(capMs, timeoutMs));
}

bool HttpConnection::sendAll(const char *data, qint64 size, int timeoutMs)
{
    if (answerStart < 0)
        answerStart = HttpHandlerShare::clockMs();
    answerSize += size;
    // Beyond the bytes held without waiting, the client takes the earlier
    // ones first, so that a streamed answer never piles up in memory.
    if (!isOpen() || !flush(timeoutMs, kHeldAnswerBytes))
        return false;
    if (pending.isEmpty()) {
        const qint64 n = sendSome(data, size);
        if (n < 0)
            return false;
        if (n < size)
            pending = QByteArray(data + n, int(size - n));
        return true;
    }
    pending.append(data, int(size));
    return sendHeld();
}
