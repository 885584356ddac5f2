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

#include <climits>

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
    } else {
        // A port written where it is not read ("Port=", a section spelled
        // "[listener]" or none): the server would serve elsewhere than the
        // file says.
        settings->endGroup();
        QString misplaced;
        for (const QString &key : settings->allKeys()) {
            if (key.section(QLatin1Char('/'), -1).compare(QLatin1String("port"), Qt::CaseInsensitive) == 0) {
                misplaced = key + QLatin1Char('=') + settings->value(key).toString();
                break;
            }
        }
        settings->beginGroup(QStringLiteral("LISTENER"));
        if (!misplaced.isEmpty()) {
            *reason = QStringLiteral("%1: [LISTENER] has no port, and %2 is not where the port is read; "
                                     "the server does not listen until it is set right")
                          .arg(path, misplaced);
            return false;
        }
        if (defaultPort != 0)
            qWarning("HttpWorker: %s names no [LISTENER] port: the default port %d is used", qPrintable(path),
                     int(defaultPort));
    }
    // The listener's number settings: a value written must be a whole
    // number, else it would be read as 0. Those without which no request
    // is served (no handler, no connection queued, no body taken) are 1 at
    // least, and the handlers kept for documents leave one for the rest.
    struct NumberSetting {
        const char *key;
        qint64 least;
        qint64 most; // counts and times are read as int, sizes in bytes as qint64
    };
    const qint64 count = INT_MAX;
    const qint64 bytes = qint64(999999999999999999);
    const NumberSetting numbers[] = {
        {"maxThreads", 1, count},
        {"maxPendingConnections", 1, count},
        {"maxRequestSize", 1, bytes},
        {"reservedThreads", 0, count},
        {"readTimeout", 0, count},
        {"bodyTimeout", 0, count},
        {"minBodyRate", 0, count},
        {"maxHeaderSize", 0, bytes},
        {"maxBodyBytes", 0, bytes},
        {"maxBodyBytesPerAddress", 0, bytes},
        {"maxMultiPartSize", 0, bytes},
        {"maxConnections", 0, count},
        {"maxConnectionsPerAddress", 0, count},
        {"maxRequestsPerAddress", 0, count},
        {"priorityWait", 0, count},
        {"requestWait", 0, count},
        {"minThreads", 0, count},
        {"cleanupInterval", 0, count},
    };
    static const QRegularExpression whole(QStringLiteral("^[0-9]{1,18}$"));
    for (const NumberSetting &number : numbers) {
        const QString key = QLatin1String(number.key);
        if (!settings->contains(key))
            continue;
        const QString text = given(key);
        const qint64 value = whole.match(text.trimmed()).hasMatch() ? text.trimmed().toLongLong() : -1;
        if (value < number.least || value > number.most) {
            *reason = QStringLiteral("%1: [LISTENER] %2=%3 is no whole number from %4 to %5; "
                                     "the server does not listen until it is set right")
                          .arg(path, key, text)
                          .arg(number.least)
                          .arg(number.most);
            return false;
        }
    }
    const qint64 maxThreads = settings->value(QStringLiteral("maxThreads"), 100).toLongLong();
    if (settings->contains(QStringLiteral("reservedThreads"))
        && settings->value(QStringLiteral("reservedThreads")).toLongLong() >= maxThreads) {
        *reason = QStringLiteral("%1: [LISTENER] reservedThreads=%2 keeps every one of the %3 handlers "
                                 "(maxThreads) for documents and reports, none is left for other requests; "
                                 "the server does not listen until it is set right")
                      .arg(path, given(QStringLiteral("reservedThreads")))
                      .arg(maxThreads);
        return false;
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
