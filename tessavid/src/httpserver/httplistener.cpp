#include "httplistener.h"

#include "httpconnectionhandlerpool.h"
#include "httprequest.h"
#include "httpserverlog.h"

#include <QDebug>
#include <QSettings>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <limits>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#endif

namespace {

// Bytes waiting in the connection, peeked at without taking them; -1 when
// nothing can be said yet, 0 at the end of the stream or on an error.
qint64 peekDescriptor(tSocketDescriptor descriptor, QByteArray &buffer)
{
#ifdef Q_OS_WIN
    const int n = ::recv(SOCKET(descriptor), buffer.data(), buffer.size(), MSG_PEEK);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
        return -1;
#else
    const ssize_t n = ::recv(int(descriptor), buffer.data(), size_t(buffer.size()), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
#endif
    return n < 0 ? 0 : qint64(n);
}

// Makes the descriptor report readable only once more than `bytes` bytes are
// waiting, so that a head that is still incomplete does not wake the
// listener again until its next byte arrives.
void wakeBeyond(tSocketDescriptor descriptor, qint64 bytes)
{
#ifdef Q_OS_LINUX
    const int lowWater = int(bytes + 1);
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
#else
    Q_UNUSED(descriptor)
    Q_UNUSED(bytes)
#endif
}

} // namespace

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QTcpServer(parent), settings(settings)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    pool = new HttpConnectionHandlerPool(settings, requestHandler);
    headTimer.setSingleShot(true);
    connect(&headTimer, &QTimer::timeout, this, &HttpListener::expireHeads);
    peekBuffer.resize(kHeadPeekSize);
    const quint16 port = quint16(settings ? settings->value("port").toUInt() & 0xffff : 0);
    setMaxPendingConnections(settings ? settings->value("maxPendingConnections", 100).toInt() : 100);
    // "host" limits the listener to one local address (say 127.0.0.1 for a
    // test or demonstration server); by default it listens on every address.
    const QString host = settings ? settings->value("host").toString().trimmed() : QString();
    QHostAddress address(QHostAddress::Any);
    if (!host.isEmpty() && !address.setAddress(host)) {
        qCritical("HttpListener: the host %s is no address; listening on every address", qPrintable(host));
        address = QHostAddress::Any;
    }
    if (listen(address, port))
        qCDebug(lcHttpServer, "HttpListener: Listening on port %i", int(port));
    else
        qCritical("HttpListener: Cannot bind on port %i: %s", int(port), qPrintable(errorString()));
}

HttpListener::~HttpListener()
{
    shutdown();
    qCDebug(lcHttpServer, "HttpListener: closed");
    delete pool;
    qCDebug(lcHttpServer, "HttpListener: destroyed");
}

int HttpListener::shutdown()
{
    close();
    headTimer.stop();
    while (!pendingHeads.empty())
        dropHead(pendingHeads.begin());
    return pool->shutdown();
}

HttpConnectionHandlerPool *HttpListener::handlerPool() const
{
    return pool;
}

int HttpListener::pendingHeadCount() const
{
    return int(pendingHeads.size());
}

int HttpListener::readTimeoutValue() const
{
    const int value = settings ? settings->value("readTimeout", 10000).toInt() : 10000;
    return value > 0 ? value : 10000;
}

void HttpListener::incomingConnection(tSocketDescriptor socketDescriptor)
{
    if (!pool->canServe()) {
        refuse(socketDescriptor);
        return;
    }
    const int maxThreads = settings ? settings->value("maxThreads", 100).toInt() : 100;
    const size_t maxPending = size_t(qMax(1, maxThreads) * kPendingHeadsPerThread);
    while (pendingHeads.size() >= maxPending) {
        qCDebug(lcHttpServer, "HttpListener: too many connections without a request, closing the oldest");
        dropHead(pendingHeads.begin());
    }
    auto *notifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Read, this);
    pendingHeads.push_back({socketDescriptor, notifier, QDeadlineTimer(readTimeoutValue())});
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] { headActivity(notifier); });
    if (!headTimer.isActive())
        scheduleExpiry();
}

void HttpListener::headActivity(QSocketNotifier *notifier)
{
    auto it = std::find_if(pendingHeads.begin(), pendingHeads.end(),
                           [notifier](const PendingHead &head) { return head.notifier == notifier; });
    if (it == pendingHeads.end())
        return;
    const tSocketDescriptor descriptor = it->descriptor;
    const qint64 waiting = peekDescriptor(descriptor, peekBuffer);
    if (waiting < 0)
        return;
    if (waiting > 0 && waiting < kHeadPeekSize
        && HttpRequest::headPending(settings, QByteArray::fromRawData(peekBuffer.constData(), int(waiting)))) {
        wakeBeyond(descriptor, waiting);
#ifndef Q_OS_LINUX
        // Without a receive low-water mark the waiting bytes would wake the
        // listener again at once: it looks again a little later instead.
        notifier->setEnabled(false);
        QTimer::singleShot(kHeadRecheckMs, notifier, [notifier] { notifier->setEnabled(true); });
#endif
        return;
    }
    // The head is there (or refused, or the client has gone): the connection
    // now takes a handler, which reads it from the start.
    wakeBeyond(descriptor, 0);
    notifier->setEnabled(false);
    notifier->deleteLater();
    pendingHeads.erase(it);
    serve(descriptor);
}

void HttpListener::scheduleExpiry()
{
    if (pendingHeads.empty()) {
        headTimer.stop();
        return;
    }
    qint64 next = std::numeric_limits<qint64>::max();
    for (const PendingHead &head : pendingHeads)
        next = qMin(next, head.deadline.remainingTime());
    headTimer.start(int(qBound<qint64>(0, next, std::numeric_limits<int>::max())));
}

void HttpListener::expireHeads()
{
    // No answer goes out, as for a read time-out on a connection.
    for (auto it = pendingHeads.begin(); it != pendingHeads.end();) {
        if (it->deadline.hasExpired()) {
            qCDebug(lcHttpServer, "HttpListener: read timeout occured before the request");
            const auto next = std::next(it);
            dropHead(it);
            it = next;
        } else {
            ++it;
        }
    }
    scheduleExpiry();
}

void HttpListener::dropHead(std::list<PendingHead>::iterator it)
{
    const tSocketDescriptor descriptor = it->descriptor;
    it->notifier->setEnabled(false);
    delete it->notifier;
    pendingHeads.erase(it);
    // The bytes that came are taken first, so that the client sees the
    // connection end normally rather than reset.
    wakeBeyond(descriptor, 0);
    while (peekDescriptor(descriptor, peekBuffer) > 0) {
#ifdef Q_OS_WIN
        ::recv(SOCKET(descriptor), peekBuffer.data(), peekBuffer.size(), 0);
#else
        if (::recv(int(descriptor), peekBuffer.data(), size_t(peekBuffer.size()), MSG_DONTWAIT) <= 0)
            break;
#endif
    }
    HttpConnectionHandler::closeDescriptor(descriptor);
}

void HttpListener::serve(tSocketDescriptor socketDescriptor)
{
    HttpConnectionHandler *handler = pool->getConnectionHandler();
    if (!handler) {
        refuse(socketDescriptor);
        return;
    }
    connect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
    emit handleConnection(socketDescriptor);
    disconnect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
}

void HttpListener::refuse(tSocketDescriptor socketDescriptor)
{
    qCDebug(lcHttpServer, "HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        HttpConnectionHandler::closeDescriptor(socketDescriptor);
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write("HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n");
    socket->flush();
    socket->disconnectFromHost();
    // A client that does not take the answer does not keep the socket.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        QTimer::singleShot(10000, socket, &QTcpSocket::abort);
}
