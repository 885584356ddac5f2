#pragma once

#include "network/httpsaccessmanager.h"

namespace mgrapi {

// Logs the account of the current session (login, password) in to the
// management cloud; a good answer becomes the new current session and is
// announced by loginSuccess(AppSession), failures come out of error().
class QUENNEL_EXPORT LoginAccessManager : public HttpsAccessManager
{
    Q_OBJECT
public:
    explicit LoginAccessManager(QObject *parent);
    LoginAccessManager(const QSslConfiguration &configuration, QObject *parent);
    LoginAccessManager(const QString &host, quint16 port, QObject *parent);
    LoginAccessManager(const QString &host, quint16 port, const QSslConfiguration &configuration, QObject *parent);
    ~LoginAccessManager() override;

    // Starts the login; the handler of the request, or null when none went out.
    LoginHttpsHandler *login();

    QNetworkRequest prepareRequest(const QString &path, QNetworkAccessManager *manager, bool useCookies,
                                   const QUrlQuery &query) override;

    static const QString LOGIN_PATH;

signals:
    void loginSuccess(mgrapi::AppSession sessionInfo);

protected slots:
    void onLoginSuccess(QVariantMap sessionInfo);
};

} // namespace mgrapi
