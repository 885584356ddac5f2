/*
 * Waits for one line from a socket and reports a single outcome by signal. Incoming data and a
 * disconnect lead to readLine(), the timer to timedOut(); whichever decides first sets done_,
 * which turns later calls into no-ops, and ends in finish().
 */
#include "guardsession.h"

GuardSession::GuardSession(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , socket_(socket)
{
    socket_->setParent(this);
    socket_->setReadBufferSize(MAX_LINE + 2);
    connect(socket_.data(), &QTcpSocket::readyRead, this, &GuardSession::readLine);
    connect(socket_.data(), &QTcpSocket::disconnected, this, &GuardSession::readLine);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &GuardSession::timedOut);
    timer_.start(TIMEOUT_MS);
    readLine();
}

GuardSession::~GuardSession() = default;

void GuardSession::readLine()
{
    if (done_ || !socket_)
        return;
    buffer_ += socket_->read(MAX_LINE + 2 - buffer_.size());
    const int end = buffer_.indexOf('\n');
    // A line end at index 256 still passes, with 256 bytes before it; 257 bytes without one are
    // refused.
    if (end >= 0 && end <= MAX_LINE) {
        done_ = true;
        emit commandReceived(buffer_.left(end).trimmed());
        finish();
    } else if (buffer_.size() > MAX_LINE) {
        done_ = true;
        emit rejected(QStringLiteral("line longer than %1 bytes").arg(MAX_LINE));
        finish();
    } else if (socket_->state() != QAbstractSocket::ConnectedState) {
        // The client closed without a line end: what came is the line.
        done_ = true;
        if (buffer_.trimmed().isEmpty())
            emit rejected(QStringLiteral("closed without data"));
        else
            emit commandReceived(buffer_.trimmed());
        finish();
    }
}

void GuardSession::timedOut()
{
    if (done_)
        return;
    done_ = true;
    // A command sent without a line end is taken as it stands.
    if (buffer_.trimmed().isEmpty())
        emit rejected(QStringLiteral("no data within %1 ms").arg(TIMEOUT_MS));
    else
        emit commandReceived(buffer_.trimmed());
    finish();
}

void GuardSession::finish()
{
    timer_.stop();
    if (socket_) {
        // Disconnected first because abort() can emit disconnected(), which would call readLine()
        // again.
        socket_->disconnect(this);
        socket_->abort();
    }
    // Deferred, as this runs inside a signal of the socket or timer that the session owns.
    deleteLater();
}
