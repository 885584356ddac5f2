#pragma once

#include "httpconnectionhandler.h"

#include <QTcpServer>

class HttpConnectionHandlerPool;
class HttpRequestHandler;
class QSettings;

// The TCP server of the HTTP interface: listens on all local addresses (or
// the one the "host" setting names) at the configured port and passes every
// accepted connection to an idle connection handler of its pool, or answers
// 503 when none can be had.
class HttpListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpListener)
public:
    HttpListener(QSettings *settings, HttpRequestHandler *requestHandler, QObject *parent = nullptr);
    ~HttpListener() override;

    HttpConnectionHandlerPool *handlerPool() const;

signals:
    void handleConnection(tSocketDescriptor socketDescriptor);

protected:
    void incomingConnection(tSocketDescriptor socketDescriptor) override;

private:
    QSettings *settings;
    HttpConnectionHandlerPool *pool;
};
