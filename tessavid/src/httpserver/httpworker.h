#pragma once

#include "confighelper/settingstable.h"
#include "workers/abstractworker.h"

#include <QAtomicInt>
#include <QPointer>
#include <functional>

class HttpListener;
class HttpRequestHandler;
class QSettings;

// Runs the HTTP server on its own thread: on start it reads the listener
// settings file, creates the request handler and the listener; on stop it
// closes the listener and ends the connection handler threads.
class HttpWorker : public brass::AbstractWorker
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpWorker)
public:
    // Creates the request handler for each start; the worker owns it. Without
    // a factory every request is answered by the default handler (501).
    using HandlerFactory = std::function<HttpRequestHandler *()>;

    // defaultPort: where the server listens when the settings name no port
    // (the file or its "port" missing); 0, any free port, serves tests.
    explicit HttpWorker(HandlerFactory handlerFactory = HandlerFactory(), quint16 defaultPort = 0);
    ~HttpWorker() override;

    // InitConfig::allUsersDir() + "/nalvex/.config/tessavidlistener.conf" with forward slashes.
    static QString settingsPath();

    // The sections and keys the listener settings may hold.
    static const brass::SettingsTable &settingsTable();

    // The port the listener is bound to; 0 while not listening. Thread-safe.
    quint16 listeningPort() const;

signals:
    // The listener could not take its port (emitted on the worker's thread).
    void listenFailed(quint16 port, const QString &reason);
    // A setting that decides where the server listens cannot be used: the
    // reason names the file, the key and the value; nothing listens.
    void settingRefused(const QString &reason);

protected:
    bool doStart() override;
    bool doStop() override;

private:
    // The port and host of the settings file (defaults where it names none)
    // and its number settings; false with the reason when one is there but
    // cannot be used (the server would serve elsewhere or nothing).
    bool readAddress(quint16 *listenPort, QString *reason) const;

    HandlerFactory handlerFactory;
    quint16 defaultPort;
    QPointer<HttpListener> listener;
    HttpRequestHandler *requestHandler = nullptr;
    QSettings *settings = nullptr;
    QAtomicInt port;
};
