#include "httplistener.h"

#include "httpconnectionhandlerpool.h"
#include "httpserverlog.h"

#include <QDebug>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>

HttpListener::HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent)
    : QTcpServer(parent), settings(settings)
{
    qRegisterMetaType<tSocketDescriptor>("tSocketDescriptor");
    pool = new HttpConnectionHandlerPool(settings, requestHandler);
    const quint16 port = quint16(settings ? settings->value("port").toUInt() & 0xffff : 0);
    setMaxPendingConnections(settings ? settings->value("maxPendingConnections", 100).toInt() : 100);
    // "host" limits the listener to one local address (say 127.0.0.1 for a
    // test or demonstration server); by default it listens on every address.
    const QString host = settings ? settings->value("host").toString().trimmed() : QString();
    QHostAddress address(QHostAddress::Any);
    if (!host.isEmpty() && !address.setAddress(host)) {
        qCritical("HttpListener: the host %s is no address; listening on every address", qPrintable(host));
        address = QHostAddress::Any;
    }
    if (listen(address, port))
        qCDebug(lcHttpServer, "HttpListener: Listening on port %i", int(port));
    else
        qCritical("HttpListener: Cannot bind on port %i: %s", int(port), qPrintable(errorString()));
}

HttpListener::~HttpListener()
{
    close();
    qCDebug(lcHttpServer, "HttpListener: closed");
    delete pool;
    qCDebug(lcHttpServer, "HttpListener: destroyed");
}

HttpConnectionHandlerPool *HttpListener::handlerPool() const
{
    return pool;
}

void HttpListener::incomingConnection(tSocketDescriptor socketDescriptor)
{
    HttpConnectionHandler *handler = pool->getConnectionHandler();
    if (handler) {
        connect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
        emit handleConnection(socketDescriptor);
        disconnect(this, &HttpListener::handleConnection, handler, &HttpConnectionHandler::handleConnection);
        return;
    }

    qCDebug(lcHttpServer, "HttpListener: Too many incoming connections");
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        HttpConnectionHandler::closeDescriptor(socketDescriptor);
        return;
    }
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write("HTTP/1.1 503 too many connections\r\nConnection: close\r\n\r\nToo many connections\r\n");
    socket->flush();
    socket->disconnectFromHost();
    // A client that does not take the answer does not keep the socket.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        QTimer::singleShot(10000, socket, &QTcpSocket::abort);
}
