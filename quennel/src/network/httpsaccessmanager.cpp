/*
 * Sends GET and POST requests to one host and pairs each reply with a handler that judges it. A
 * request passes the transport check, gets the shared network manager, a cookie jar and its
 * headers, and is entered in replies_; finished() later takes it out and runs the handler. Handler
 * errors return through prepareError(), which logs them and emits error(). One failed answer
 * discards the cookies and the network manager, cancels the other requests on it, and leaves the
 * next request to start with a new one.
 */
#include "network/httpsaccessmanager.h"
#include "network/clouderror.h"

#include "network/logsafe.h"

#include "logger/logadaptors.h"

#include <QAuthenticator>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>

namespace mgrapi {

HttpsAccessManager::HttpsAccessManager(QObject *parent)
    : QObject(parent)
{
}

HttpsAccessManager::HttpsAccessManager(const QSslConfiguration &configuration, QObject *parent)
    : QObject(parent)
    , sslConfiguration_(configuration)
{
}

HttpsAccessManager::HttpsAccessManager(const QString &host, quint16 port, QObject *parent)
    : QObject(parent)
    , host_(host)
    , port_(port)
{
}

HttpsAccessManager::HttpsAccessManager(const QString &host, quint16 port, const QSslConfiguration &configuration,
                                       QObject *parent)
    : QObject(parent)
    , sslConfiguration_(configuration)
    , host_(host)
    , port_(port)
{
}

HttpsAccessManager::~HttpsAccessManager()
{
    // Replies still pending report nothing once the manager goes.
    if (accessManager_)
        accessManager_->blockSignals(true);
}

AppSession HttpsAccessManager::sessionInfo() const
{
    return AppSession::currentSession();
}

QNetworkAccessManager *HttpsAccessManager::newAccessMgr()
{
    // Made on the first request and reused until dropAccessManager() clears it, so the signals
    // below are connected once per manager.
    if (accessManager_)
        return accessManager_;
    auto *manager = new QNetworkAccessManager(this);
    connect(manager, &QNetworkAccessManager::authenticationRequired, this, &HttpsAccessManager::authenticationRequired);
    connect(manager, &QNetworkAccessManager::finished, this, &HttpsAccessManager::finished);
    // Qt's network accessibility signal is deprecated and was only ever
    // ignored here; it is not connected.
    connect(manager, &QNetworkAccessManager::sslErrors, this, &HttpsAccessManager::sslErrors);
    connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &HttpsAccessManager::proxyAuthenticationRequired);
    accessManager_ = manager;
    return manager;
}

bool HttpsAccessManager::transportAllowed() const
{
    if (scheme_.toUpper() == QLatin1String("HTTPS"))
        return true;
    const QHostAddress address(host_);
    if (host_.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || address.isLoopback())
        return true;
    qWarning().noquote() << "Refused to send a cloud request without TLS to" << host_
                         << "(scheme" << scheme_ << "): it would carry the session in the clear";
    return false;
}

QNetworkRequest HttpsAccessManager::prepareRequest(const QString &path, QNetworkAccessManager *manager,
                                                   bool useCookies, const QUrlQuery &query)
{
    QUrl url;
    url.setScheme(scheme_);
    url.setHost(host_, QUrl::DecodedMode);
    // DecodedMode takes the path as plain text, so a '?' or '%' in it is encoded. Parameters have
    // to come in through query.
    url.setPath(path, QUrl::DecodedMode);
    url.setPort(port_);
    if (!query.isEmpty())
        url.setQuery(query);

    // Each request gets a new jar, filled from cookies_, which is the store that lasts between
    // requests. The URL must be complete by now because the jar checks the cookies against its
    // host. The manager takes ownership of the jar and deletes the one it owned before.
    auto *jar = new QNetworkCookieJar();
    if (useCookies && !cookies_.isEmpty())
        jar->setCookiesFromUrl(cookies_, url);
    manager->setCookieJar(jar);

    QNetworkRequest request(url);
    // Setting this header by hand turns off Qt's own decompression, so the reply handler has to
    // inflate the body.
    request.setRawHeader("Accept-Encoding", "gzip");
    // Without a configuration of its own the request keeps the process-wide
    // default, where the service installs the CA and client certificate.
    if (scheme_.toUpper() == QLatin1String("HTTPS") && !sslConfiguration_.isNull())
        request.setSslConfiguration(sslConfiguration_);
    return request;
}

HttpsReplyHandler *HttpsAccessManager::getData(const QString &path, const QUrlQuery &query)
{
    // A refused request returns null and emits no error(), so callers must check the pointer.
    if (!transportAllowed())
        return nullptr;
    QNetworkAccessManager *manager = newAccessMgr();
    QNetworkReply *reply = manager->get(prepareRequest(path, manager, true, query));
    if (!reply)
        return nullptr;
    // The handler lives until its reply is finished or cancelled, and is then deleted later by
    // this class; callers should not keep the pointer beyond that.
    auto *handler = new HttpsReplyHandler(this);
    watchReply(reply, handler);
    return handler;
}

HttpsReplyHandler *HttpsAccessManager::postData(const QString &path, const QVariant &body, const QUrlQuery &query)
{
    if (!transportAllowed())
        return nullptr;
    QByteArray data;
    const int type = body.userType();
    // Only maps, lists and hashes become JSON. A body of another type, such as a plain string, is
    // sent empty with length 0.
    if (type == QMetaType::QVariantMap || type == QMetaType::QVariantList || type == QMetaType::QVariantHash)
        data = QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact);

    QNetworkAccessManager *manager = newAccessMgr();
    QNetworkRequest request = prepareRequest(path, manager, true, query);
    request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = manager->post(request, data);
    if (!reply)
        return nullptr;
    auto *handler = new HttpsReplyHandler(this);
    watchReply(reply, handler);
    return handler;
}

namespace {
QUrlQuery queryFromMap(const QVariantMap &params)
{
    QUrlQuery query;
    // The map is sorted by key, so the parameters go out in that order: b=2 and a=1 become
    // a=1&b=2. A value without a text form, such as a nested map, is sent empty.
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        query.addQueryItem(it.key(), it.value().toString());
    return query;
}
} // namespace

HttpsReplyHandler *HttpsAccessManager::getData(const QString &path, const QVariantMap &params)
{
    return getData(path, queryFromMap(params));
}

HttpsReplyHandler *HttpsAccessManager::postData(const QString &path, const QVariant &body, const QVariantMap &params)
{
    return postData(path, body, queryFromMap(params));
}

void HttpsAccessManager::watchReply(QNetworkReply *reply, AbstractHttpsReplyHandler *handler)
{
    connect(handler, &AbstractHttpsReplyHandler::error, this, &HttpsAccessManager::prepareError);
    // finished() finds the handler through this entry, and dropAccessManager() uses it to find
    // requests still in flight.
    replies_.insert(reply, handler);
    // A body beyond the limit is cut off rather than buffered without bound.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxReplyBodySize && !reply->property(AbstractHttpsReplyHandler::BODY_TOO_LARGE_PROPERTY).toBool()) {
            // Has to be set before abort(), which finishes the reply at once: the handler reads
            // the mark to tell an oversized body from a cancelled request. A body of exactly
            // 67108864 bytes still passes.
            reply->setProperty(AbstractHttpsReplyHandler::BODY_TOO_LARGE_PROPERTY, true);
            reply->abort();
        }
    });
}

void HttpsAccessManager::dropAccessManager(QNetworkAccessManager *manager)
{
    if (!manager)
        return;
    // Also silences finished() for the replies still in flight, so their handlers have to be told
    // by hand below.
    manager->blockSignals(true);
    if (manager == accessManager_)
        accessManager_.clear();
    // Requests still in flight on it would never finish: each is reported
    // as cancelled, once, so that no caller waits for it for ever.
    QList<QPair<QNetworkReply *, AbstractHttpsReplyHandler *>> orphans;
    // The orphans are collected before one is reported, because reportError() emits signals whose
    // receivers may start new requests and so change replies_ during the walk. With accessManager_
    // already cleared, such requests go to a new manager.
    for (auto it = replies_.begin(); it != replies_.end();) {
        if (it.key()->manager() == manager) {
            orphans.append({it.key(), it.value()});
            challenged_.remove(it.key());
            it = replies_.erase(it);
        } else {
            ++it;
        }
    }
    // Deletion is deferred, so the orphaned replies, which belong to the manager, can still give
    // their URLs in the loop below.
    manager->deleteLater();
    for (const auto &orphan : qAsConst(orphans)) {
        orphan.second->reportError(QNetworkReply::OperationCanceledError,
                                   tr("The request was cancelled after another request failed"),
                                   hideSecrets(orphan.first->url()));
        orphan.second->deleteLater();
    }
}

void HttpsAccessManager::finished(QNetworkReply *reply)
{
    if (!reply) {
        qCritical().noquote() << tr("Reply is null object");
        if (QObject *source = sender()) {
            auto *manager = qobject_cast<QNetworkAccessManager *>(source);
            if (manager) {
                dropAccessManager(manager);
            } else {
                source->blockSignals(true);
                source->deleteLater();
            }
        }
        return;
    }

    // Taken out before the handler runs, so that dropAccessManager() does not report this reply a
    // second time as cancelled.
    AbstractHttpsReplyHandler *handler = replies_.take(reply);
    // The set holds bare pointers; a stale one could match a later reply created at the same
    // address, which would then get no credentials.
    challenged_.remove(reply);
    if (!reply->isFinished())
        qWarning().noquote() << tr("The reply is not finished");

    if (handler) {
        const QByteArray ticket = reply->sslConfiguration().sessionTicket();
        if (!ticket.isEmpty())
            sslTickets_.insert(QStringLiteral("ssl-session-") + reply->url().host(), ticket);

        // False covers transport errors, bad JSON and cloud errors alike, as well as data the
        // concrete handler did not take. The handler has already emitted its error by then.
        if (!handler->prepareReply(reply)) {
            cookies_.clear();
            reply->close();
            reply->deleteLater();
            handler->deleteLater();
            // The reply is only marked for deletion above, so its manager can still be read here.
            dropAccessManager(reply->manager());
            return;
        }
        // Cookies are taken only while none are held; later good replies do not replace them until
        // a failure clears the store.
        if (cookies_.isEmpty() && reply->manager() && reply->manager()->cookieJar())
            cookies_ = reply->manager()->cookieJar()->cookiesForUrl(reply->url());
        // Only a login puts its cookies into the process-wide session. The session is copied,
        // changed and set back, since currentSession() returns a copy.
        if (qobject_cast<LoginHttpsHandler *>(handler)) {
            AppSession session = AppSession::currentSession();
            session.setCookies(cookies_);
            AppSession::setCurrentSession(session);
        }
        handler->deleteLater();
    } else {
        emit error({{QStringLiteral("errorMessage"), tr("Unknown error")}, {QStringLiteral("errorCode"), -1}});
    }
    reply->close();
    reply->deleteLater();
}


void HttpsAccessManager::sslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    // Nothing is ignored: the handshake fails and the reply reports
    // SslHandshakeFailedError through the normal error path.
    Q_UNUSED(reply)
    qWarning() << "SSL_ERRORS";
    for (const QSslError &sslError : qAsConst(errors))
        qWarning().noquote() << int(sslError.error()) << sslError.errorString();
}

void HttpsAccessManager::authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // The account password goes only to this manager's own host, over TLS,
    // and once per reply: a second challenge means the credentials failed.
    if (!reply || !authenticator)
        return;
    const QUrl url = reply->url();
    const bool ownHost = url.host().compare(host_, Qt::CaseInsensitive) == 0;
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || !ownHost
        || challenged_.contains(reply)) {
        qWarning().noquote() << "Authentication challenge left unanswered for" << hideSecrets(url);
        // With the authenticator left unfilled, Qt ends the reply with an authentication error,
        // which takes the same path through finished() as other failures.
        return;
    }
    challenged_.insert(reply);
    processAuthentification(reply, authenticator);
}

void HttpsAccessManager::processAuthentification(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (!reply || !authenticator)
        return;
    // Read at the time of the challenge, so a session replaced after the request was sent supplies
    // the newer credentials.
    const AppSession session = AppSession::currentSession();
    authenticator->setUser(session.login());
    authenticator->setPassword(session.password());
}

void HttpsAccessManager::proxyAuthenticationRequired(QNetworkProxy proxy, QAuthenticator *authenticator)
{
    if (!authenticator)
        return;
    // Uses the credentials configured for the proxy itself; the account password is not sent to
    // it.
    authenticator->setUser(proxy.user());
    authenticator->setPassword(proxy.password());
}

void HttpsAccessManager::calcProgress(qint64 value, qint64 total)
{
    // A total of 0 or -1 means the size is unknown and gives no signal. The percentage is rounded
    // down: 1 of 3 gives 33.
    if (total > 0 && value >= 0)
        emit progress(int(value * 100 / total));
}

void HttpsAccessManager::prepareError(QVariantMap err)
{
    // When called through a handler's signal, sender() is that handler, so the log names its
    // class; a direct call logs this class instead.
    const char *source = sender() ? sender()->metaObject()->className() : metaObject()->className();
    // A cloud error shows the cloud's own code (the map handed on keeps the
    // moved one).
    qWarning().noquote() << source << logvariant(hideSecrets(QVariant(errorForLog(err))));
    emit error(err);
}

} // namespace mgrapi
