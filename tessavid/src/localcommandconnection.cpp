/*
 * Carries one request and one answer over a local socket, driven by the event loop. Arriving data
 * and the deadline both lead to respond(), where answered_ lets only the first through. The
 * scanner keeps its state between chunks, so each byte is scanned once.
 */
#include "localcommandconnection.h"

#include <QLocalSocket>

LocalCommandConnection::LocalCommandConnection(QLocalSocket *socket, Handler handler, QObject *parent)
    : QObject(parent), socket_(socket), handler_(std::move(handler))
{
    socket_->setParent(this);
    connect(socket_, &QLocalSocket::readyRead, this, &LocalCommandConnection::readMore);
    connect(socket_, &QLocalSocket::disconnected, this, &LocalCommandConnection::finished);
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &LocalCommandConnection::timedOut);
    // Runs from the connection's start and is not restarted by new data, so a slow sender gets no
    // extension.
    deadline_.start(RequestTimeoutMs);
    // Bytes that arrived before the connect above may bring no further readyRead. The call is
    // queued so that the creator can connect to finished() first.
    if (socket_->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &LocalCommandConnection::readMore, Qt::QueuedConnection);
}

// Must be fed every byte once and in order, since the count runs over all calls: {"a": returns 0
// after 5 bytes, then "}"} returns 9, the bracket inside the string being skipped.
qint64 LocalCommandConnection::Scanner::feed(const QByteArray &bytes)
{
    for (const char c : bytes) {
        ++consumed;
        if (!started) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            if (c != '{' && c != '[')
                return -1;
            started = true;
            open += c;
            continue;
        }
        if (inString) {
            // A backslash covers just the next character: in \\" the second one is used up and the
            // quote ends the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            open += c;
        } else if (c == '}' || c == ']') {
            const char opener = c == '}' ? '{' : '[';
            if (open.isEmpty() || open.back() != opener)
                return consumed;
            open.chop(1);
            if (open.isEmpty())
                return consumed;
        }
    }
    return 0;
}

void LocalCommandConnection::readMore()
{
    if (answered_)
        return;
    // Reads at most one byte past the limit, enough to tell a longer request without storing the
    // rest.
    const QByteArray chunk = socket_->read(MaxRequestBytes + 1 - buffer_.size());
    buffer_ += chunk;
    const qint64 end = scanner_.feed(chunk);
    if (end != 0) {
        // Complete, or broken from its first byte: the parser says which.
        respond(QString());
        return;
    }
    if (buffer_.size() > MaxRequestBytes)
        respond(tr("request larger than %1 bytes").arg(MaxRequestBytes));
}

void LocalCommandConnection::timedOut()
{
    // No reason is passed: the handler gets the unfinished bytes, possibly none, as they are.
    respond(QString());
}

void LocalCommandConnection::respond(const QString &cutShort)
{
    if (answered_)
        return;
    // Set before the handler runs, so that a call arriving meanwhile cannot answer twice.
    answered_ = true;
    deadline_.stop();
    const QByteArray answer = handler_(buffer_, cutShort);
    buffer_.clear();
    // The client has gone, yet the handler has already run. finished() is emitted here by hand and
    // may follow one from the socket's own disconnection.
    if (socket_->state() != QLocalSocket::ConnectedState) {
        emit finished();
        return;
    }
    socket_->write(answer);
    socket_->flush();
    // Nothing more is read from this client; the connection ends once the
    // answer has left.
    socket_->disconnectFromServer();
}
