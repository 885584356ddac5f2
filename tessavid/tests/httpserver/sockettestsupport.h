#pragma once

// Helpers shared by the HTTP server tests: a connected pair of loopback
// sockets, listener settings files in a private folder, and a small blocking
// client for raw HTTP exchanges.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

// A client socket and the server side of the same loopback connection.
struct SocketPair
{
    QTcpServer server;
    QTcpSocket client;
    QTcpSocket *serverSide = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        serverSide = server.nextPendingConnection();
        return serverSide != nullptr;
    }

    // Sends the bytes and waits until the server side has buffered all of them.
    bool send(const QByteArray &bytes)
    {
        const qint64 expected = serverSide->bytesAvailable() + bytes.size();
        client.write(bytes);
        if (!client.waitForBytesWritten(5000) && client.bytesToWrite() > 0)
            return false;
        while (serverSide->bytesAvailable() < expected) {
            if (!serverSide->waitForReadyRead(5000))
                return false;
        }
        return true;
    }
};

// Writes the settings as an INI file; every key lies in [group] when given.
inline std::unique_ptr<QSettings> makeSettings(const QString &file, const QVariantMap &values,
                                               const QString &group = QString())
{
    auto settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    settings->clear();
    if (!group.isEmpty())
        settings->beginGroup(group);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
    settings->sync();
    return settings;
}

// Reads from the socket until the peer closes or `timeoutMs` passes without
// data; returns everything received.
inline QByteArray readUntilClosed(QTcpSocket &socket, int timeoutMs = 5000)
{
    QByteArray received;
    while (socket.state() == QAbstractSocket::ConnectedState) {
        if (!socket.waitForReadyRead(timeoutMs))
            break;
        received += socket.readAll();
    }
    received += socket.readAll();
    return received;
}

// A blocking HTTP client over a plain socket, for exchanges that real
// clients would not send.
struct RawClient
{
    QTcpSocket socket;
    QByteArray buffer;

    bool connectTo(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.waitForBytesWritten(5000);
    }

    // One answer: its head and a Content-Length body, or everything up to
    // the close when it has no length. Empty when nothing came in time.
    QByteArray readAnswer(int timeoutMs = 10000)
    {
        for (;;) {
            buffer += socket.readAll();
            const int headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                const QByteArray head = buffer.left(headEnd).toLower();
                const int pos = head.indexOf("content-length:");
                if (pos >= 0) {
                    const int end = head.indexOf("\r\n", pos);
                    const int length = head.mid(pos + 15, end < 0 ? -1 : end - pos - 15).trimmed().toInt();
                    if (buffer.size() >= headEnd + 4 + length) {
                        const QByteArray answer = buffer.left(headEnd + 4 + length);
                        buffer.remove(0, answer.size());
                        return answer;
                    }
                }
            }
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0) {
                const QByteArray answer = buffer;
                buffer.clear();
                return answer;
            }
            if (!socket.bytesAvailable() && !socket.waitForReadyRead(timeoutMs)
                && socket.state() == QAbstractSocket::ConnectedState) {
                return QByteArray();
            }
        }
    }

    // Whether the server closed the connection; what arrived before the
    // close is kept in `buffer`. Gives up after timeoutMs without a byte,
    // so a large answer taken on a slow machine is not cut short (at most
    // ten times that in all).
    bool waitClosed(int timeoutMs = 10000)
    {
        QElapsedTimer silence, clock;
        silence.start();
        clock.start();
        while (socket.state() == QAbstractSocket::ConnectedState && silence.elapsed() < timeoutMs
               && clock.elapsed() < qint64(timeoutMs) * 10) {
            socket.waitForReadyRead(int(qMax<qint64>(1, timeoutMs - silence.elapsed())));
            const QByteArray got = socket.readAll();
            if (!got.isEmpty()) {
                buffer += got;
                silence.restart();
            }
        }
        buffer += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState;
    }
};
