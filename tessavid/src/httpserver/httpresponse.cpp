#include "httpresponse.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/socket.h>
#endif

namespace {

// Longest single wait for the client to take bytes, between two looks at
// whether the server is stopping.
const int kWriteWaitSlice = 100;

bool isTokenChar(char c)
{
    const uchar u = uchar(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return !QByteArray("\"(),/:;<=>?@[\\]{}").contains(c);
}

// CR, LF and the other control characters (HTAB aside) become blanks.
QByteArray sanitized(const QByteArray &value)
{
    QByteArray copy(value);
    for (char &c : copy) {
        const uchar u = uchar(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            c = ' ';
    }
    return copy;
}

} // namespace

HttpResponse::HttpResponse(QTcpSocket *socket)
    : socket(socket)
{
}

void HttpResponse::setWriteTimeout(int milliseconds)
{
    writeTimeout = milliseconds > 0 ? milliseconds : 10000;
}

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    if (name.isEmpty() || !std::all_of(name.cbegin(), name.cend(), isTokenChar)) {
        qWarning("HttpResponse: refusing header with invalid name");
        return;
    }
    headers.insert(name, sanitized(value));
}

void HttpResponse::setHeader(const QByteArray &name, int value)
{
    setHeader(name, QByteArray::number(value));
}

void HttpResponse::setStatus(int code, const QByteArray &description)
{
    statusCode = code;
    statusText = sanitized(description);
}

int HttpResponse::getStatusCode() const { return statusCode; }
QByteArray HttpResponse::getStatusText() const { return statusText; }

void HttpResponse::setCookie(const HttpCookie &cookie)
{
    if (!cookie.getName().isEmpty())
        cookies.insert(cookie.getName(), cookie);
}

const QMap<QByteArray, HttpCookie> &HttpResponse::getCookies() const { return cookies; }

void HttpResponse::redirect(const QByteArray &url)
{
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

bool HttpResponse::hasSentLastPart() const { return sentLastPart; }

void HttpResponse::announceClose()
{
    closeAnnounced = true;
}

QByteArray HttpResponse::composeHeaders() const
{
    QByteArray buffer;
    buffer.reserve(256);
    buffer.append("HTTP/1.1 ").append(QByteArray::number(statusCode)).append(' ')
        .append(statusText).append("\r\n");
    bool addClose = closeAnnounced && !headers.contains("Connection");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (addClose && it.key() > QByteArrayLiteral("Connection")) {
            buffer.append("Connection: close\r\n");
            addClose = false;
        }
        buffer.append(it.key()).append(": ").append(it.value()).append("\r\n");
    }
    if (addClose)
        buffer.append("Connection: close\r\n");
    for (auto it = cookies.cbegin(); it != cookies.cend(); ++it)
        buffer.append("Set-Cookie: ").append(sanitized(it.value().toByteArray())).append("\r\n");
    buffer.append("\r\n");
    return buffer;
}

bool HttpResponse::writeToSocket(const QByteArray &data)
{
    if (!socket || !socket->isOpen())
        return true;
    // Wait until the client has taken what was written before, so that a
    // streamed body never piles up in memory; a client that takes nothing for
    // the whole write time-out loses its connection. The wait goes in short
    // slices so that a server that is stopping ends it at once.
    QElapsedTimer idle;
    idle.start();
    while (socket->bytesToWrite() > 0 && socket->state() == QAbstractSocket::ConnectedState) {
        if (QThread::currentThread()->isInterruptionRequested()) {
            socket->abort();
            return false;
        }
        const qint64 left = writeTimeout - idle.elapsed();
        if (left <= 0) {
            qWarning("HttpResponse: write time-out, closing the connection");
            socket->abort();
            return false;
        }
        if (socket->waitForBytesWritten(int(qMin<qint64>(left, kWriteWaitSlice))))
            idle.restart();
        else if (socket->state() != QAbstractSocket::ConnectedState)
            return false;
    }
    if (!socket->isOpen() || socket->state() != QAbstractSocket::ConnectedState)
        return true;
    if (data.isEmpty()) {
        socket->flush();
        return true;
    }
    // Nothing waits before these bytes, so what the connection takes at once
    // is sent straight to it: the socket object would arm and disarm its
    // write notifier for every answer. The rest, and any error, go through
    // the socket object.
    qint64 sent = 0;
#ifdef Q_OS_UNIX
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor >= 0) {
        ssize_t n;
        do {
            n = ::send(int(descriptor), data.constData(), size_t(data.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        sent = n > 0 ? qint64(n) : 0;
    }
#endif
    if (sent < data.size() && socket->write(data.constData() + sent, data.size() - sent) < 0)
        return false;
    socket->flush();
    return true;
}

void HttpResponse::write(const QByteArray &data, bool lastPart)
{
    if (sentHeaders && (!socket || socket->state() != QAbstractSocket::ConnectedState)) {
        // The connection is gone or closing: nothing more can reach the
        // client, so the rest of a streamed answer is not even assembled.
        if (lastPart)
            sentLastPart = true;
        return;
    }
    QByteArray out;
    if (!sentHeaders) {
        const QByteArray connectionValue = headers.value("Connection");
        if (!headers.contains("Content-Length") && !headers.contains("Transfer-Encoding")
            && connectionValue != "close" && connectionValue != "Close") {
            if (lastPart)
                headers.insert("Content-Length", QByteArray::number(data.size()));
            else
                headers.insert("Transfer-Encoding", "chunked");
        }
        out = composeHeaders();
        sentHeaders = true;
    }
    const QByteArray coding = headers.value("Transfer-Encoding");
    const bool chunked = coding == "chunked" || coding == "Chunked";
    if (chunked) {
        if (!data.isEmpty())
            out.append(QByteArray::number(data.size(), 16)).append("\r\n").append(data).append("\r\n");
        if (lastPart)
            out.append("0\r\n\r\n");
    } else {
        out.append(data);
    }
    writeToSocket(out);
    if (lastPart) {
        if (!chunked && !headers.contains("Content-Length") && socket)
            socket->disconnectFromHost();
        sentLastPart = true;
    }
}
