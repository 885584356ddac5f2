#pragma once

#include <QByteArray>
#include <QIODevice>

class QTcpSocket;

// The bytes of one connection in the order they arrived, as the request
// parser reads them: first those taken from the connection before it
// reached this handler (by the listener while it waited for the head, or
// left over from the previous request), then the socket's. What is written
// goes to the socket.
class HttpConnectionInput : public QIODevice
{
public:
    explicit HttpConnectionInput(QTcpSocket *socket);

    // Starts a connection whose first bytes are `earlier`.
    void start(const QByteArray &earlier);
    // Takes every byte of the connection held in this process (not those
    // still in the system's buffer).
    QByteArray takeBuffered();

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    bool canReadLine() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    QTcpSocket *socket;
    QByteArray earlier;
    qint64 consumed = 0;
};
