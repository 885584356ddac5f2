#pragma once

// A one-answer-per-request HTTP stand-in for the fiscal server's manager
// endpoints on 127.0.0.1:<port>; it records each request (method, path,
// headers, body) and answers with what the test scripted.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

struct FakeRequest
{
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

class FakeHttpServer : public QObject
{
public:
    bool listen(quint16 port) { return server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return server.serverPort(); }
    // Listens on a free port and points the configurator's manager client
    // at it, as at the fiscal server of this machine.
    bool listenAsLocalServer()
    {
        if (!listen(0))
            return false;
        qputenv("GLIMSTEAD_SERVER_PORT", QByteArray::number(port()));
        return true;
    }
    // Points the manager client at a port of this machine that nothing
    // listens on (free when asked): its requests fail at once.
    static bool pointAtNoServer()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        qputenv("GLIMSTEAD_SERVER_PORT", QByteArray::number(probe.serverPort()));
        return true;
    }

    // The next answers: status line code, extra headers, body.
    int status = 200;
    QByteArray extraHeaders;
    QByteArray body = "{}";
    QList<FakeRequest> requests;

    FakeHttpServer()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    void onData(QTcpSocket *socket)
    {
        QByteArray &buffer = buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        FakeRequest request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const int length = request.headers.value("content-length").toInt();
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        buffer.clear();
        requests << request;
        QByteArray reason = status == 200 ? "OK" : (status == 401 ? "Unauthorized" : "Error");
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\n" + extraHeaders
                           + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                           + "\r\nConnection: close\r\n\r\n" + body;
        socket->write(reply);
        socket->disconnectFromHost();
    }

    QTcpServer server;
    QMap<QTcpSocket *, QByteArray> buffers;
};
