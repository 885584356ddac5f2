#include "httpworker.h"

#include "httpconnectionhandlerpool.h"
#include "httplistener.h"
#include "httprequesthandler.h"

#include "confighelper/initconfig.h"

#include <QDebug>
#include <QSettings>

HttpWorker::HttpWorker(HandlerFactory handlerFactory)
    : handlerFactory(std::move(handlerFactory)), port(0)
{
}

HttpWorker::~HttpWorker()
{
    doStop();
}

QString HttpWorker::settingsPath()
{
    // Beside the server configuration: under /var/lib without ALLUSERSPROFILE,
    // never at the file-system root.
    QString path = brass::InitConfig::allUsersDir() + QStringLiteral("/nalvex/.config/tessavidlistener.conf");
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

quint16 HttpWorker::listeningPort() const
{
    return quint16(port.loadAcquire());
}

bool HttpWorker::doStart()
{
    doStop();
    settings = new QSettings(settingsPath(), QSettings::IniFormat, this);
    settings->beginGroup(QStringLiteral("LISTENER"));
    requestHandler = handlerFactory ? handlerFactory() : new HttpRequestHandler();
    listener = new HttpListener(settings, requestHandler, this);
    if (!listener->isListening()) {
        const QString reason = listener->errorString();
        qCritical("HttpWorker: the HTTP server could not start: %s", qPrintable(reason));
        emit listenFailed(quint16(settings->value(QStringLiteral("port")).toUInt() & 0xffff), reason);
        doStop();
        return false;
    }
    port.storeRelease(listener->serverPort());
    return true;
}

bool HttpWorker::doStop()
{
    port.storeRelease(0);
    // The listener goes at once, so that its port is free for a new start
    // and no handler thread still uses the request handler deleted next.
    const int detached = listener ? listener->shutdown() : 0;
    delete listener.data();
    listener = nullptr;
    if (detached > 0) {
        // Those threads may still call the request handler and read the
        // settings: both stay in place for as long as the process runs.
        qCritical("HttpWorker: %d connection handler(s) did not stop and were left running; "
                  "the HTTP server did not stop cleanly",
                  detached);
        if (settings)
            settings->setParent(nullptr);
        HttpConnectionHandlerPool::keepUntilExit(settings);
        HttpConnectionHandlerPool::keepUntilExit(requestHandler);
        requestHandler = nullptr;
        settings = nullptr;
        return false;
    }
    delete requestHandler;
    requestHandler = nullptr;
    delete settings;
    settings = nullptr;
    return true;
}
