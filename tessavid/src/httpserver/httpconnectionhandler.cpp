#include "httpconnectionhandler.h"

#include "httpconnectioninput.h"
#include "httprequest.h"
#include "httprequesthandler.h"
#include "httpresponse.h"
#include "httpserverlog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QScopedValueRollback>
#include <QSettings>
#include <QSignalBlocker>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Bytes the socket may buffer ahead of the parser; beyond that the kernel's
// flow control holds the client back (for example while an answer is prepared).
const qint64 kReadBufferSize = 256 * 1024;
// Longest single wait for the client to take bytes, between two looks at
// whether the server is stopping.
const int kWriteWaitSlice = 100;

const QByteArray kAnswer400 = "HTTP/1.1 400 bad request\r\nConnection: close\r\n\r\n400 Bad request\r\n";
const QByteArray kAnswer411 = "HTTP/1.1 411 length required\r\nConnection: close\r\n\r\n411 Length required\r\n";
const QByteArray kAnswer413 = "HTTP/1.1 413 entity too large\r\nConnection: close\r\n\r\n413 Entity too large\r\n";
const QByteArray kAnswer500 = "HTTP/1.1 500 internal server error\r\nConnection: close\r\n\r\n500 Internal server error\r\n";
const QByteArray kAnswer501 = "HTTP/1.1 501 not implemented\r\nConnection: close\r\n\r\n501 not implemented\r\n";

} // namespace

HttpConnectionHandler::HttpConnectionHandler(QSettings *settings, HttpRequestHandler *requestHandler,
                                             std::shared_ptr<HttpHandlerShare> share)
    : QThread(nullptr), settings(settings), requestHandler(requestHandler), share(std::move(share)), busy(0),
      connectionDescriptor(-1)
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

void HttpConnectionHandler::setBusy()
{
    if (busy.fetchAndStoreOrdered(1) == 0 && share)
        share->busy.ref();
}

void HttpConnectionHandler::requestShutdown()
{
    requestInterruption();
    QMetaObject::invokeMethod(this, "shutdownConnection", Qt::QueuedConnection);
    quit();
}

void HttpConnectionHandler::cutConnection()
{
    // Only called for a thread that is stuck in service(): its socket object
    // is not touched meanwhile, so the descriptor stays open and cannot have
    // been reused for another connection.
    const qintptr descriptor = connectionDescriptor.loadAcquire();
    if (descriptor < 0)
        return;
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(descriptor), SD_BOTH);
#else
    ::shutdown(int(descriptor), SHUT_RDWR);
#endif
}

void HttpConnectionHandler::run()
{
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): thread started", static_cast<void *>(this));
    QTcpSocket ownSocket;
    QTimer ownTimer;
    HttpConnectionInput ownInput(&ownSocket);
    socket = &ownSocket;
    readTimer = &ownTimer;
    input = &ownInput;
    ownTimer.setSingleShot(true);
    ownSocket.setReadBufferSize(kReadBufferSize);
    connect(&ownSocket, &QTcpSocket::readyRead, this, &HttpConnectionHandler::read);
    connect(&ownSocket, &QTcpSocket::disconnected, this, &HttpConnectionHandler::disconnected);
    connect(&ownTimer, &QTimer::timeout, this, &HttpConnectionHandler::readTimeout);
    connect(&ownSocket, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            connectionDescriptor.storeRelease(-1);
    });

    struct Cleanup
    {
        HttpConnectionHandler *handler;
        ~Cleanup()
        {
            handler->socket->disconnect(handler);
            handler->connectionDescriptor.storeRelease(-1);
            handler->socket->abort();
            handler->readTimer->stop();
            delete handler->currentRequest;
            handler->currentRequest = nullptr;
            handler->socket = nullptr;
            handler->readTimer = nullptr;
            handler->input = nullptr;
            // A thread that has ended serves no longer: it counts as busy
            // for itself, so that it is never handed a connection again, but
            // no longer among the pool's busy handlers.
            if (handler->busy.fetchAndStoreOrdered(2) == 1 && handler->share)
                handler->share->busy.deref();
        }
    } cleanup{this};

    try {
        exec();
    } catch (...) {
        qCritical("HttpConnectionHandler (%p): an uncatched exception occured in the thread",
                  static_cast<void *>(this));
    }
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): thread stopped", static_cast<void *>(this));
}

void HttpConnectionHandler::closeDescriptor(tSocketDescriptor socketDescriptor)
{
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(socketDescriptor));
#else
    ::close(int(socketDescriptor));
#endif
}

tSocketDescriptor HttpConnectionHandler::duplicateDescriptor(tSocketDescriptor socketDescriptor)
{
#ifdef Q_OS_WIN
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(SOCKET(socketDescriptor), ::GetCurrentProcessId(), &info) != 0)
        return -1;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED);
    return copy == INVALID_SOCKET ? -1 : tSocketDescriptor(copy);
#else
    return ::fcntl(int(socketDescriptor), F_DUPFD_CLOEXEC, 0);
#endif
}

int HttpConnectionHandler::readTimeoutValue() const
{
    const int value = settings ? settings->value("readTimeout", 10000).toInt() : 10000;
    return value > 0 ? value : 10000;
}

void HttpConnectionHandler::handleConnection(tSocketDescriptor socketDescriptor, const QByteArray &bytes)
{
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): handle new connection", static_cast<void *>(this));
    setBusy();
    if (socket) {
        connectionDescriptor.storeRelease(-1);
        socket->abort();
    }
    holding = true;
    if (isInterruptionRequested() || !socket) {
        closeDescriptor(socketDescriptor);
        endConnection(-1, QByteArray(), false);
        return;
    }
    delete currentRequest;
    currentRequest = nullptr;
    disconnectedWhileServing = false;
    bodyClockRunning = false;
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        qCritical("HttpConnectionHandler (%p): cannot initialize socket: %s", static_cast<void *>(this),
                  qPrintable(socket->errorString()));
        closeDescriptor(socketDescriptor);
        // No disconnect will follow a socket that never connected: the
        // handler is free again at once.
        endConnection(-1, QByteArray(), false);
        return;
    }
    connectionDescriptor.storeRelease(socketDescriptor);
    // Small answers on kept-alive connections must not wait for Nagle's delay.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    input->start(bytes);
    startReadTimer();
    // The head has arrived already: the socket may have nothing new to report.
    read();
}

void HttpConnectionHandler::startReadTimer()
{
    pendingAtTimerStart = socket->bytesToWrite();
    readTimer->start(readTimeoutValue());
}

void HttpConnectionHandler::closeConnection()
{
    socket->disconnectFromHost();
    // A client that does not take the rest of the answer is cut off after the
    // read time-out (see readTimeout).
    if (socket->state() != QAbstractSocket::UnconnectedState)
        startReadTimer();
}

void HttpConnectionHandler::refuseRequest(int status)
{
    switch (status) {
    case 400: socket->write(kAnswer400); break;
    case 411: socket->write(kAnswer411); break;
    case 500: socket->write(kAnswer500); break;
    case 501: socket->write(kAnswer501); break;
    default: socket->write(kAnswer413); break;
    }
    socket->flush();
    delete currentRequest;
    currentRequest = nullptr;
    // Closing at once while the client still sends (an oversized body, say)
    // would reset the connection and could destroy the answer before the
    // client reads it. So the answer goes out, the sending side is shut, and
    // the listener reads and drops whatever still arrives until the client
    // closes or the read time-out ends the connection.
    // Everything written before (an earlier answer the client has not read
    // yet) must be out before the sending side is shut. A client that takes
    // nothing for the read time-out, or a server that is stopping, ends the
    // connection at once.
    if (!sendPendingAnswer())
        return;
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
    releaseConnection(QByteArray(), true);
}

bool HttpConnectionHandler::sendPendingAnswer()
{
    readTimer->stop();
    const int timeout = readTimeoutValue();
    QElapsedTimer idle;
    idle.start();
    // Bytes that arrive meanwhile stay buffered for the caller.
    const QScopedValueRollback<bool> guard(flushing, true);
    while (socket->bytesToWrite() > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        if (isInterruptionRequested() || idle.elapsed() >= timeout) {
            dropConnection();
            return false;
        }
        if (socket->waitForBytesWritten(kWriteWaitSlice))
            idle.restart();
    }
    if (!holding)
        return false;
    if (socket->state() != QAbstractSocket::ConnectedState || isInterruptionRequested()) {
        dropConnection();
        return false;
    }
    return true;
}

void HttpConnectionHandler::dropConnection()
{
    socket->abort();
    // An abort reports the disconnect only for a socket that was connected.
    if (holding)
        finishDisconnect();
}

void HttpConnectionHandler::releaseConnection(const QByteArray &rest, bool draining)
{
    const tSocketDescriptor copy = duplicateDescriptor(socket->socketDescriptor());
    if (copy < 0) {
        qWarning("HttpConnectionHandler (%p): cannot keep the connection without a thread, closing it",
                 static_cast<void *>(this));
        dropConnection();
        return;
    }
    {
        // The socket object lets go of its descriptor; the copy keeps the
        // connection open.
        const QSignalBlocker blocker(socket);
        connectionDescriptor.storeRelease(-1);
        socket->abort();
    }
    readTimer->stop();
    delete currentRequest;
    currentRequest = nullptr;
    endConnection(copy, rest, draining);
}

void HttpConnectionHandler::endConnection(tSocketDescriptor descriptor, const QByteArray &rest, bool draining)
{
    if (!holding) {
        if (descriptor >= 0)
            closeDescriptor(descriptor);
        return;
    }
    holding = false;
    // Free first, so that the listener finds this handler idle when it hears.
    if (busy.fetchAndStoreOrdered(0) != 0 && share)
        share->busy.deref();
    emit connectionReleased(descriptor, rest, draining);
}

void HttpConnectionHandler::read()
{
    // Bytes that arrive while an answer is prepared wait in the socket; they
    // are read once the answer is out.
    if (serving || flushing || !holding || !socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (holdingNext) {
        // Kept for a moment after an answer: served here once a whole head
        // has come, else given back when the moment is over (readTimeout).
        const QByteArray start = input->peek(input->bytesAvailable());
        if (start.isEmpty() || HttpRequest::headPending(settings, start))
            return;
        holdingNext = false;
        startReadTimer();
    }

    for (;;) {
        if (!currentRequest) {
            currentRequest = new HttpRequest(settings);
            bodyClockRunning = false;
        }
        currentRequest->readFromDevice(*input, socket->peerAddress());
        HttpRequest::ParseState state = currentRequest->getStatus();

        if (state == HttpRequest::AwaitingBody) {
            // Each gap in the body may last the read time-out, the whole body
            // no longer than the body time-out.
            if (!bodyClockRunning) {
                bodyClock.start();
                bodyClockRunning = true;
            }
            int bodyTimeout = settings ? settings->value("bodyTimeout", 60000).toInt() : 60000;
            if (bodyTimeout <= 0)
                bodyTimeout = 60000;
            const qint64 left = bodyTimeout - bodyClock.elapsed();
            pendingAtTimerStart = 0;
            readTimer->start(int(qBound<qint64>(1, left, readTimeoutValue())));
        }

        if (state == HttpRequest::Aborted) {
            readTimer->stop();
            refuseRequest(currentRequest->getAbortStatus());
            return;
        }
        if (state != HttpRequest::Complete) {
            if (input->bytesAvailable() > 0)
                resumeReading();
            return;
        }

        readTimer->stop();
        qCDebug(lcHttpServer, "HttpConnectionHandler (%p): received request", static_cast<void *>(this));
        bool closeAfter = false;
        serving = true;
        {
            HttpResponse response(socket);
            response.setWriteTimeout(readTimeoutValue());
            if (currentRequest->getHeader("Connection").toLower() == "close")
                response.announceClose();
            try {
                requestHandler->service(*currentRequest, response);
            } catch (...) {
                qCritical("HttpConnectionHandler (%p): An uncatched exception occured in the request handler",
                          static_cast<void *>(this));
            }
            if (!response.hasSentLastPart())
                response.write(QByteArray(), true);
            closeAfter = currentRequest->getHeader("Connection").toLower() == "close";
        }
        serving = false;
        delete currentRequest;
        currentRequest = nullptr;

        if (disconnectedWhileServing) {
            finishDisconnect();
            return;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) {
            // The answer ends the connection itself; a client that does not
            // take the rest of it is cut off after the read time-out.
            if (socket->state() != QAbstractSocket::UnconnectedState)
                startReadTimer();
            return;
        }
        if (closeAfter || isInterruptionRequested()) {
            closeConnection();
            return;
        }
        // Requests that arrived with this one are served next, in order,
        // once their head is here; otherwise the connection waits for the
        // rest of its next request without this thread.
        QByteArray rest = input->takeBuffered();
        if (rest.isEmpty() || HttpRequest::headPending(settings, rest)) {
            input->start(rest);
            if (!sendPendingAnswer())
                return;
            // More may have come while the answer went out.
            rest = input->takeBuffered();
            if (rest.isEmpty() || HttpRequest::headPending(settings, rest)) {
                const int hold = settings ? settings->value("keepAliveHold", 2).toInt() : 2;
                if (hold > 0 && share && share->holdAllowed.loadAcquire()) {
                    input->start(rest);
                    holdingNext = true;
                    pendingAtTimerStart = 0;
                    readTimer->start(hold);
                    return;
                }
                releaseConnection(rest, false);
                return;
            }
        }
        input->start(rest);
        startReadTimer();
    }
}

void HttpConnectionHandler::resumeReading()
{
    // Once its buffer is full the socket stops reading from the connection
    // until a read reaches past the buffered bytes. The parser only takes
    // whole lines and the bytes it needs, so the rest of a request cut off by
    // the buffer's end would never arrive: reading is switched on again here.
    socket->setReadBufferSize(0);
    socket->setReadBufferSize(kReadBufferSize);
}

void HttpConnectionHandler::readTimeout()
{
    if (!socket)
        return;
    if (holdingNext) {
        holdingNext = false;
        if (socket->state() == QAbstractSocket::ConnectedState)
            releaseConnection(input->takeBuffered(), false);
        return;
    }
    // The time-out counts from the end of the answer: while a client keeps
    // taking an answer that is still being sent, it starts again.
    const qint64 pending = socket->bytesToWrite();
    if (pending > 0 && pending < pendingAtTimerStart && socket->state() != QAbstractSocket::UnconnectedState) {
        startReadTimer();
        return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // The client did not take the end of the answer in time.
        socket->abort();
        return;
    }
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): read timeout occured", static_cast<void *>(this));
    delete currentRequest;
    currentRequest = nullptr;
    closeConnection();
}

void HttpConnectionHandler::disconnected()
{
    qCDebug(lcHttpServer, "HttpConnectionHandler (%p): disconnected", static_cast<void *>(this));
    if (serving) {
        // The answer in progress still owns the socket; the handler becomes
        // free only once it has finished.
        disconnectedWhileServing = true;
        return;
    }
    finishDisconnect();
}

void HttpConnectionHandler::finishDisconnect()
{
    disconnectedWhileServing = false;
    holdingNext = false;
    connectionDescriptor.storeRelease(-1);
    socket->close();
    readTimer->stop();
    delete currentRequest;
    currentRequest = nullptr;
    endConnection(-1, QByteArray(), false);
}

void HttpConnectionHandler::shutdownConnection()
{
    if (socket && socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
}
