#pragma once

#include <QByteArray>
#include <QIODevice>

class HttpAnswerSink;

// The bytes of one connection in the order they arrived, as the request
// parser reads them: those read from the connection so far (by the listener
// while it waited for the head, left over from the previous request, or read
// by the handler), which the handler appends as they come. What is written
// (a "100 Continue") goes to the connection.
class HttpConnectionInput : public QIODevice
{
public:
    explicit HttpConnectionInput(HttpAnswerSink *sink = nullptr);

    // Starts a connection whose first bytes are `earlier`, answered to `sink`.
    void start(const QByteArray &earlier, HttpAnswerSink *sink);
    // Bytes that have just arrived.
    QByteArray &incoming() { return buffer; }
    // Takes every byte not parsed yet.
    QByteArray takeBuffered();

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    bool canReadLine() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    HttpAnswerSink *sink;
    QByteArray buffer;
    int consumed = 0;
};
