#include "httpworker.h"

#include "httpconnectionhandlerpool.h"
#include "httplistener.h"
#include "httprequesthandler.h"

#include "confighelper/initconfig.h"

#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>

HttpWorker::HttpWorker(HandlerFactory handlerFactory, quint16 defaultPort)
    : handlerFactory(std::move(handlerFactory)), defaultPort(defaultPort), port(0)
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

bool HttpWorker::readAddress(quint16 *listenPort, QString *reason) const
{
    const QString path = settings->fileName();
    *listenPort = defaultPort;
    if (!QFileInfo::exists(path)) {
        if (defaultPort != 0)
            qWarning("HttpWorker: the listener settings %s are not found: defaults are used, port %d",
                     qPrintable(path), int(defaultPort));
        return true;
    }
    if (!QFileInfo(path).isReadable() || settings->status() != QSettings::NoError) {
        *reason = QStringLiteral("the listener settings %1 cannot be read (%2); the server does not listen")
                      .arg(path, QFileInfo(path).isReadable() ? QStringLiteral("not in the settings format")
                                                             : QStringLiteral("no read permission"));
        return false;
    }
    // A value the settings hold as a list ("80, 88") is as wrong as one
    // that is no number: refused, never cut to a number or to 0.
    auto given = [this](const QString &key) {
        const QVariant value = settings->value(key);
        return value.userType() == QMetaType::QStringList ? value.toStringList().join(QStringLiteral(", "))
                                                          : value.toString();
    };
    if (settings->contains(QStringLiteral("port"))) {
        const QString text = given(QStringLiteral("port"));
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const uint value = digits.match(text.trimmed()).hasMatch() ? text.trimmed().toUInt() : 0;
        if (value < 1 || value > 65535) {
            *reason = QStringLiteral("%1: [LISTENER] port=%2 is no port number from 1 to 65535; "
                                     "the server does not listen until it is set right")
                          .arg(path, text);
            return false;
        }
        *listenPort = quint16(value);
    } else if (defaultPort != 0) {
        qWarning("HttpWorker: %s names no [LISTENER] port: the default port %d is used", qPrintable(path),
                 int(defaultPort));
    }
    const QString host = given(QStringLiteral("host")).trimmed();
    if (!host.isEmpty() && !QHostAddress().setAddress(host)) {
        *reason = QStringLiteral("%1: [LISTENER] host=%2 is no IP address; the server does not listen "
                                 "(every address would open it to the whole network)")
                      .arg(path, given(QStringLiteral("host")));
        return false;
    }
    return true;
}

bool HttpWorker::doStart()
{
    doStop();
    settings = new QSettings(settingsPath(), QSettings::IniFormat, this);
    settings->beginGroup(QStringLiteral("LISTENER"));
    quint16 listenPort = 0;
    QString refusal;
    if (!readAddress(&listenPort, &refusal)) {
        qCritical("HttpWorker: %s", qPrintable(refusal));
        emit settingRefused(refusal);
        doStop();
        return false;
    }
    requestHandler = handlerFactory ? handlerFactory() : new HttpRequestHandler();
    listener = new HttpListener(settings, requestHandler, this, listenPort);
    if (!listener->isListening()) {
        const QString reason = listener->errorString();
        qCritical("HttpWorker: the HTTP server could not start: %s", qPrintable(reason));
        emit listenFailed(listenPort, reason);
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
