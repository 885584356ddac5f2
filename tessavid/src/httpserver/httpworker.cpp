#include "httpworker.h"

#include "httpconnectionhandlerpool.h"
#include "httplistener.h"
#include "httprequesthandler.h"

#include "confighelper/initconfig.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>

#include <climits>
#include <memory>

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

const brass::SettingsTable &HttpWorker::settingsTable()
{
    using T = brass::SettingsTable;
    // Each listener setting decides whether and how requests are served:
    // a wrong one refuses the start rather than leave the server listening
    // elsewhere or serving nothing. Counts and times are read as int, sizes
    // in bytes as qint64.
    const QString s = QStringLiteral("LISTENER");
    const qint64 count = INT_MAX;
    const qint64 bytes = qint64(999999999999999999);
    auto number = [&s](const char *key, qint64 least, qint64 most, const QString &fallback = QString()) {
        return T::Key{s, QLatin1String(key), T::Whole, least, most, {}, fallback, true};
    };
    // Earlier releases took 0 for these and read it as the default, as the
    // listener still does: a file holding one starts, warned about.
    auto zeroIsDefault = [&number](const char *key, qint64 most) { return number(key, 1, most).takenFrom(0); };
    // Earlier releases started with a minimum above the maximum: the
    // handlers kept are at most those that may run, as they were.
    T::Order idleAboveMax{s, QStringLiteral("minThreads"), QStringLiteral("maxThreads"), false,
                          QStringLiteral("keeps more idle handlers than may run")};
    idleAboveMax.formerlyTaken = true;
    idleAboveMax.formerMeaning = QStringLiteral("at most %1 are kept idle, as many as may run");
    static const T table(
        {
            // Earlier releases refused a port written in another case or
            // section (Port=, [listener]) while [LISTENER] port was not
            // written: the server would listen on the default port.
            T::Key{s, QStringLiteral("port"), T::Port, 1, 65535, {}, QStringLiteral("8088"), true}.refusedWhereNotRead(),
            // One local address (127.0.0.1 for a test server); none: every address.
            {s, QStringLiteral("host"), T::Address, 0, 0, {}, QString(), true},
            number("maxThreads", 1, count, QStringLiteral("100")),
            number("minThreads", 0, count),
            number("reservedThreads", 0, count),
            number("maxPendingConnections", 1, count),
            zeroIsDefault("maxConnections", count),
            zeroIsDefault("maxConnectionsPerAddress", count),
            zeroIsDefault("maxRequestsPerAddress", count),
            number("maxRequestSize", 1, bytes),
            zeroIsDefault("maxHeaderSize", bytes),
            // 0 is a limit of 0 bytes: every multipart request is refused.
            number("maxMultiPartSize", 1, bytes)
                .takenFrom(0, QStringLiteral("read as a limit of 0 bytes (every multipart request is refused)")),
            zeroIsDefault("maxBodyBytes", bytes),
            zeroIsDefault("maxBodyBytesPerAddress", bytes),
            zeroIsDefault("readTimeout", count),
            zeroIsDefault("bodyTimeout", count),
            zeroIsDefault("minBodyRate", count),
            number("priorityWait", 0, count),
            number("requestWait", 0, count),
            zeroIsDefault("cleanupInterval", count),
        },
        {
            {s, QStringLiteral("reservedThreads"), QStringLiteral("maxThreads"), true,
             QStringLiteral("keeps every handler for documents and reports, none is left for other requests")},
            idleAboveMax,
        });
    return table;
}

bool HttpWorker::readAddress(quint16 *listenPort, QString *reason) const
{
    const QString path = settings->fileName();
    *listenPort = defaultPort;
    // A link to nothing is no missing file: the table names it.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        if (defaultPort != 0)
            qWarning("HttpWorker: the listener settings %s are not found: defaults are used, port %d",
                     qPrintable(path), int(defaultPort));
        return true;
    }
    // The file's own text against the table: a key misspelt, misplaced or
    // given twice, a section given twice or a wrong value refuses the start.
    const brass::SettingsTable::Verdict verdict = settingsTable().check(path);
    if (verdict.refused()) {
        *reason = verdict.refusals.join(QStringLiteral("; "))
                  + QStringLiteral("; the server does not listen until it is set right");
        return false;
    }
    for (const QString &warning : verdict.warnings)
        qWarning("HttpWorker: %s", qPrintable(warning));
    if (settings->contains(QStringLiteral("port")))
        *listenPort = quint16(settings->value(QStringLiteral("port")).toString().trimmed().toUInt());
    else if (defaultPort != 0)
        qWarning("HttpWorker: %s names no [LISTENER] port: the default port %d is used", qPrintable(path),
                 int(defaultPort));
    return true;
}

bool HttpWorker::doStart()
{
    doStop();
    settings = new QSettings(settingsPath(), QSettings::IniFormat, this);
    settings->setIniCodec("UTF-8");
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
    // The handler's word reaches the handlers' share, which outlives the
    // listener for as long as anything holds it.
    const std::weak_ptr<HttpHandlerShare> share = listener->handlerPool()->handlerShare();
    requestHandler->setGiveBackMemory([share] {
        if (const std::shared_ptr<HttpHandlerShare> still = share.lock())
            still->trimWanted.store(true);
    });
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
