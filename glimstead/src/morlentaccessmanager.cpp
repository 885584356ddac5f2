/*
 * Sends status and registration requests to the local fiscal server and passes the replies on as
 * signals. Both request methods start a transfer and connect its handler to a private slot, which
 * turns the data into a map and emits it. prepareRequest() builds the URL from the scheme, host
 * and port held at that moment, so pointAtLocalServer() must run first if they were changed. A
 * credentials challenge travels through onChallenge() to processAuthentification(), which reports
 * an error and closes the reply.
 */
#include "morlentaccessmanager.h"

#include "glimsteadsettings.h"

#include <QAuthenticator>
#include <QNetworkReply>

const QString MorlentAccessManager::STATUS_PATH = QStringLiteral("/manager/morlentstatus.json");
const QString MorlentAccessManager::REGISTRATION_PATH = QStringLiteral("/manager/registrate");

MorlentAccessManager::MorlentAccessManager(QObject *parent)
    : mgrapi::HttpsAccessManager(parent)
{
    pointAtLocalServer();
}

MorlentAccessManager::MorlentAccessManager(const QSslConfiguration &configuration, QObject *parent)
    : mgrapi::HttpsAccessManager(configuration, parent)
{
    pointAtLocalServer();
}

MorlentAccessManager::MorlentAccessManager(const QString &host, quint16 port, QObject *parent)
    : mgrapi::HttpsAccessManager(host, port, parent)
{
    // Runs after the base constructor, so the local host and port replace the ones passed in.
    pointAtLocalServer();
}

MorlentAccessManager::MorlentAccessManager(const QString &host, quint16 port,
                                           const QSslConfiguration &configuration, QObject *parent)
    : mgrapi::HttpsAccessManager(host, port, configuration, parent)
{
    pointAtLocalServer();
}

void MorlentAccessManager::pointAtLocalServer()
{
    setScheme(QStringLiteral("HTTP"));
    setHost(QStringLiteral("localhost"));
    setPort(GlimsteadSettings::localServerPort());
}

mgrapi::HttpsReplyHandler *MorlentAccessManager::requestStatus()
{
    mgrapi::HttpsReplyHandler *handler = getData(STATUS_PATH, QUrlQuery());
    // A null handler has no signal to connect. It is returned as it is, so callers must test the
    // result.
    if (handler)
        connect(handler, &mgrapi::HttpsReplyHandler::dataLoaded, this, &MorlentAccessManager::onStatusLoaded);
    return handler;
}

mgrapi::HttpsReplyHandler *MorlentAccessManager::requestRegistration(const mgrapi::AppSession &session)
{
    // The session given here becomes the request body, whereas prepareRequest() takes the
    // credentials for the Authorization header from sessionInfo().
    mgrapi::HttpsReplyHandler *handler = postData(REGISTRATION_PATH, QVariant(session.toMap()), QUrlQuery());
    if (handler)
        connect(handler, &mgrapi::HttpsReplyHandler::dataLoaded, this,
                &MorlentAccessManager::onRegistrationFinished);
    return handler;
}

// With login "till", dealer id 7 and password "x", the text before encoding is "till.7:x".
QByteArray MorlentAccessManager::basicCredentials(const mgrapi::AppSession &session)
{
    // Joined piece by piece: a "%1" typed in the login or password stays text.
    const QString text = session.login() + QLatin1Char('.') + QString::number(session.dealerId()) + QLatin1Char(':')
                         + session.password();
    return QByteArrayLiteral("Basic ") + text.toUtf8().toBase64();
}

// The same network manager may come in again with a later request. The unique connection keeps a
// single link to onChallenge(); otherwise one challenge would be reported once for each earlier
// request.
QNetworkRequest MorlentAccessManager::prepareRequest(const QString &path, QNetworkAccessManager *manager, bool,
                                                     const QUrlQuery &query)
{
    // Challenges of the fiscal server reach processAuthentification, which
    // answers none of them.
    if (manager)
        connect(manager, &QNetworkAccessManager::authenticationRequired, this, &MorlentAccessManager::onChallenge,
                Qt::UniqueConnection);
    QUrl url;
    url.setScheme(scheme());
    url.setHost(host(), QUrl::DecodedMode);
    url.setPath(path, QUrl::DecodedMode);
    url.setPort(port());
    if (!query.isEmpty())
        url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", basicCredentials(sessionInfo()));
    // Qt unpacks gzip by itself only if it added this header on its own. Set by hand, it leaves
    // the body compressed, and whoever reads the reply has to unpack it.
    request.setRawHeader("Accept-Encoding", "gzip");
    if (scheme().toUpper() == QLatin1String("HTTPS") && !sslConfiguration().isNull())
        request.setSslConfiguration(sslConfiguration());
    return request;
}

void MorlentAccessManager::onChallenge(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // The scheme is taken from the reply's own URL, not from the manager, whose settings may have
    // changed since the request was sent. A null reply or an https one gets no treatment here.
    if (reply && reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        processAuthentification(reply, authenticator);
}

// The authenticator is left untouched, which Qt takes as having no credentials to offer, so the
// request is not repeated with a login.
void MorlentAccessManager::processAuthentification(QNetworkReply *reply, QAuthenticator *)
{
    QVariantMap error;
    error.insert(QStringLiteral("result"), INVALID_CREDENTIALS);
    error.insert(QStringLiteral("resultDescription"), QStringLiteral("Invalid fisc srv login or password"));
    // The refusal is reported before the cancelled reply reports its own end.
    prepareError(error);
    if (reply)
        reply->close();
}

void MorlentAccessManager::onStatusLoaded(QVariant data)
{
    emit statusLoaded(data.toMap());
}

void MorlentAccessManager::onRegistrationFinished(QVariant data)
{
    emit registered(data.toMap());
}
