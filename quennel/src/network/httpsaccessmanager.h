#pragma once

#include "quennel_global.h"
#include "network/appsession.h"
#include "network/httpsreplyhandler.h"

#include <QHash>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrlQuery>
#include <QVariantMap>

class QAuthenticator;

class QNetworkReply;

namespace mgrapi {

// Sends JSON requests to one server (host, port, scheme) and returns for each
// the reply handler that reports its outcome. Keeps one network access
// manager while exchanges succeed (so connections and TLS sessions are
// reused) and replaces it after a failure; keeps the cookies of the first
// good exchange and sends them on; answers authentication challenges of its
// own host over HTTPS with the current session's credentials; verifies every
// server certificate (TLS errors fail the request). Every handler error comes
// out of error(). Lives on a thread that runs an event loop.
//
// Plain HTTP goes only to loopback hosts: every request carries the session
// id or the password.
class QUENNEL_EXPORT HttpsAccessManager : public QObject
{
    Q_OBJECT
public:
    explicit HttpsAccessManager(QObject *parent);
    HttpsAccessManager(const QSslConfiguration &configuration, QObject *parent);
    HttpsAccessManager(const QString &host, quint16 port, QObject *parent);
    HttpsAccessManager(const QString &host, quint16 port, const QSslConfiguration &configuration, QObject *parent);
    ~HttpsAccessManager() override;

    QString scheme() const { return scheme_; }
    void setScheme(const QString &scheme) { scheme_ = scheme; }
    QString host() const { return host_; }
    void setHost(const QString &host) { host_ = host; }
    quint16 port() const { return port_; }
    void setPort(quint16 port) { port_ = port; }
    QSslConfiguration sslConfiguration() const { return sslConfiguration_; }
    void setSslConfiguration(const QSslConfiguration &configuration) { sslConfiguration_ = configuration; }

    QList<QNetworkCookie> cookies() const { return cookies_; }
    // TLS session tickets by "ssl-session-<host>".
    QMap<QString, QByteArray> sslSessionTickets() const { return sslTickets_; }

    // A copy of the process-wide current session.
    AppSession sessionInfo() const;
    // The network access manager, created when there is none.
    QNetworkAccessManager *newAccessMgr();

    virtual HttpsReplyHandler *getData(const QString &path, const QVariantMap &params);
    virtual HttpsReplyHandler *postData(const QString &path, const QVariant &body, const QVariantMap &params);
    virtual QNetworkRequest prepareRequest(const QString &path, QNetworkAccessManager *manager, bool useCookies,
                                           const QUrlQuery &query);
    virtual HttpsReplyHandler *getData(const QString &path, const QUrlQuery &query);
    virtual HttpsReplyHandler *postData(const QString &path, const QVariant &body, const QUrlQuery &query);
    virtual void processAuthentification(QNetworkReply *reply, QAuthenticator *authenticator);

signals:
    void error(QVariantMap err);
    void progress(int percent);

protected slots:
    void authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void finished(QNetworkReply *reply);
    void sslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void proxyAuthenticationRequired(QNetworkProxy proxy, QAuthenticator *authenticator);
    void calcProgress(qint64 value, qint64 total);
    void prepareError(QVariantMap err);

protected:
    // False, with a warning, when the scheme is not HTTPS and the host is
    // not a loopback host.
    bool transportAllowed() const;
    // Records reply and handler (parented to this manager), connects the
    // handler's error to prepareError and guards the body size.
    void watchReply(QNetworkReply *reply, AbstractHttpsReplyHandler *handler);

private:
    void dropAccessManager(QNetworkAccessManager *manager);

    QSslConfiguration sslConfiguration_;
    QString host_ = QStringLiteral("localhost");
    quint16 port_ = 0;
    QPointer<QNetworkAccessManager> accessManager_;
    QMap<QString, QByteArray> sslTickets_;
    QString scheme_ = QStringLiteral("HTTP");
    QHash<QNetworkReply *, AbstractHttpsReplyHandler *> replies_;
    QList<QNetworkCookie> cookies_;
    QSet<QNetworkReply *> challenged_;
};

} // namespace mgrapi
