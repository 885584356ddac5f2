#pragma once

#include "network/httpsaccessmanager.h"

// Client of the running fiscal server's local manager endpoints: plain HTTP
// to localhost:8088 with HTTP Basic credentials "login.dealerId:password" of
// the current cloud session. A credentials challenge is never answered: it
// becomes the error 0x5f000002 "Invalid fisc srv login or password".
class MorlentAccessManager : public mgrapi::HttpsAccessManager
{
    Q_OBJECT
public:
    explicit MorlentAccessManager(QObject *parent);
    MorlentAccessManager(const QSslConfiguration &configuration, QObject *parent);
    MorlentAccessManager(const QString &host, quint16 port, QObject *parent);
    MorlentAccessManager(const QString &host, quint16 port, const QSslConfiguration &configuration,
                         QObject *parent);

    // Points the manager at localhost:8088 over HTTP (owners call it before
    // each request).
    void pointAtLocalServer();

    mgrapi::HttpsReplyHandler *requestStatus();
    mgrapi::HttpsReplyHandler *requestRegistration(const mgrapi::AppSession &session);

    QNetworkRequest prepareRequest(const QString &path, QNetworkAccessManager *manager, bool useCookies,
                                   const QUrlQuery &query) override;
    void processAuthentification(QNetworkReply *reply, QAuthenticator *authenticator) override;

    // "Basic " and the Base64 of "login.dealerId:password", each part
    // substituted on its own so that a "%" in one never pulls in another.
    static QByteArray basicCredentials(const mgrapi::AppSession &session);

    static const QString STATUS_PATH;
    static const QString REGISTRATION_PATH;
    static const quint32 INVALID_CREDENTIALS = 0x5f000002;

signals:
    void statusLoaded(QVariantMap data);
    void registered(QVariantMap data);

private slots:
    void onStatusLoaded(QVariant data);
    void onRegistrationFinished(QVariant data);
    void onChallenge(QNetworkReply *reply, QAuthenticator *authenticator);
};
