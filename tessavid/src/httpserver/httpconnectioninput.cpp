#include "httpconnectioninput.h"

#include "httpconnection.h"

#include <cstring>

HttpConnectionInput::HttpConnectionInput(HttpAnswerSink *sink) : sink(sink)
{
}

void HttpConnectionInput::start(const QByteArray &earlier, HttpAnswerSink *newSink)
{
    if (isOpen())
        close();
    sink = newSink;
    buffer = earlier;
    consumed = 0;
    // Unbuffered: the device reads ahead of the parser only where the parser
    // looks ahead itself, so what is left after a request stays small.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

QByteArray HttpConnectionInput::takeBuffered()
{
    // Exactly what is there: a read of a fixed larger size would allocate
    // (and free) that much for every request.
    const qint64 available = bytesAvailable();
    return available > 0 ? read(available) : QByteArray();
}

bool HttpConnectionInput::isSequential() const
{
    return true;
}

qint64 HttpConnectionInput::bytesAvailable() const
{
    return QIODevice::bytesAvailable() + (buffer.size() - consumed);
}

bool HttpConnectionInput::canReadLine() const
{
    return QIODevice::canReadLine() || buffer.indexOf('\n', consumed) >= 0;
}

qint64 HttpConnectionInput::readData(char *data, qint64 maxSize)
{
    const qint64 taken = qMin(maxSize, qint64(buffer.size() - consumed));
    if (taken <= 0)
        return 0;
    std::memcpy(data, buffer.constData() + consumed, size_t(taken));
    consumed += int(taken);
    if (consumed == buffer.size()) {
        buffer.clear();
        consumed = 0;
    } else if (consumed >= 65536) {
        // Parsed bytes do not pile up in front of those still to come.
        buffer.remove(0, consumed);
        consumed = 0;
    }
    return taken;
}

qint64 HttpConnectionInput::writeData(const char *data, qint64 size)
{
    // The client waits for this answer before it sends the body.
    if (!sink || !sink->sendAll(data, size, 10000) || !sink->flush(10000))
        return -1;
    return size;
}
