#include "httpconnectioninput.h"

#include <QTcpSocket>

#include <cstring>

HttpConnectionInput::HttpConnectionInput(QTcpSocket *socket) : socket(socket)
{
}

void HttpConnectionInput::start(const QByteArray &bytes)
{
    if (isOpen())
        close();
    earlier = bytes;
    consumed = 0;
    // Unbuffered: the device reads ahead of the parser only where the parser
    // looks ahead itself, so what is left after a request stays small.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

QByteArray HttpConnectionInput::takeBuffered()
{
    QByteArray all;
    for (;;) {
        const QByteArray chunk = read(65536);
        if (chunk.isEmpty())
            break;
        all += chunk;
    }
    return all;
}

bool HttpConnectionInput::isSequential() const
{
    return true;
}

qint64 HttpConnectionInput::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + (earlier.size() - consumed) + socket->bytesAvailable();
}

bool HttpConnectionInput::canReadLine() const
{
    // The three parts follow each other, so a line end in any of them ends
    // the first line.
    return QIODevice::canReadLine() || earlier.indexOf('\n', int(consumed)) >= 0 || socket->canReadLine();
}

qint64 HttpConnectionInput::readData(char *data, qint64 maxSize)
{
    qint64 taken = 0;
    if (consumed < earlier.size()) {
        taken = qMin(maxSize, earlier.size() - consumed);
        std::memcpy(data, earlier.constData() + consumed, size_t(taken));
        consumed += taken;
        if (consumed == earlier.size()) {
            earlier.clear();
            consumed = 0;
        }
    }
    if (taken < maxSize && socket->isOpen()) {
        const qint64 more = socket->read(data + taken, maxSize - taken);
        if (more > 0)
            taken += more;
    }
    return taken;
}

qint64 HttpConnectionInput::writeData(const char *data, qint64 size)
{
    const qint64 written = socket->write(data, size);
    socket->flush();
    return written;
}
