/*
 * Sends the login request and installs the session it returns. login() starts the query,
 * prepareRequest() adds the current session's credentials, and the handler's loginSuccess() leads
 * to onLoginSuccess(), which replaces that session. The current session must therefore hold login
 * and password before login() is called.
 */
#include "network/loginaccessmanager.h"

#include "network/logsafe.h"

#include <QNetworkReply>

namespace mgrapi {

const QString LoginAccessManager::LOGIN_PATH = QStringLiteral("/kestrune/api/LoginSession");

LoginAccessManager::LoginAccessManager(QObject *parent)
    : HttpsAccessManager(parent)
{
}

LoginAccessManager::LoginAccessManager(const QSslConfiguration &configuration, QObject *parent)
    : HttpsAccessManager(configuration, parent)
{
}

LoginAccessManager::LoginAccessManager(const QString &host, quint16 port, QObject *parent)
    : HttpsAccessManager(host, port, parent)
{
}

LoginAccessManager::LoginAccessManager(const QString &host, quint16 port, const QSslConfiguration &configuration,
                                       QObject *parent)
    : HttpsAccessManager(host, port, configuration, parent)
{
}

LoginAccessManager::~LoginAccessManager() = default;

QNetworkRequest LoginAccessManager::prepareRequest(const QString &path, QNetworkAccessManager *manager,
                                                   bool useCookies, const QUrlQuery &query)
{
    const AppSession session = sessionInfo();
    // Works on a copy, so the caller's query stays without the password.
    QUrlQuery full(query);
    full.addQueryItem(QStringLiteral("login"), session.login());
    full.addQueryItem(QStringLiteral("password"), session.password());
    return HttpsAccessManager::prepareRequest(path, manager, useCookies, full);
}

LoginHttpsHandler *LoginAccessManager::login()
{
    if (!transportAllowed())
        return nullptr;
    QNetworkAccessManager *manager = newAccessMgr();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("idHardSoft"), QString::number(AppSession::hardwareId()));
    const QNetworkRequest request = prepareRequest(LOGIN_PATH, manager, false, query);
    // The request URL holds the password, so it is logged in masked form.
    qWarning().noquote() << hideSecrets(request.url());
    QNetworkReply *reply = manager->get(request);
    if (!reply)
        return nullptr;
    auto *handler = new LoginHttpsHandler(this);
    // Connected before the caller gets the handler, so the current session is already replaced
    // when a directly connected slot of the caller runs.
    connect(handler, &LoginHttpsHandler::loginSuccess, this, &LoginAccessManager::onLoginSuccess);
    watchReply(reply, handler);
    return handler;
}

void LoginAccessManager::onLoginSuccess(QVariantMap sessionInfo)
{
    const AppSession session(sessionInfo);
    // Set before the signal, so a slot that reads the current session finds the new one.
    AppSession::setCurrentSession(session);
    emit loginSuccess(session);
}

} // namespace mgrapi
