#include "mgr/websocketaccessmanager.h"

#include "logger/logadaptors.h"
#include "mgr/mgrnames.h"
#include "network/appsession.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

namespace {

const int kDefaultPingIntervalMs = 300000;

bool isWss(const QString &scheme)
{
    return scheme.toUpper() == QLatin1String("WSS");
}

} // namespace

WebSocketAccessManager::WebSocketAccessManager(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
    m_pingTimer = new QTimer(this);
    m_pingTimer->setInterval(kDefaultPingIntervalMs);
    connect(m_pingTimer, &QTimer::timeout, this, &WebSocketAccessManager::sendPing);
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &WebSocketAccessManager::reconnect);
}

WebSocketAccessManager::~WebSocketAccessManager() = default;

int WebSocketAccessManager::pingInterval() const
{
    return m_pingTimer ? m_pingTimer->interval() : 0;
}

void WebSocketAccessManager::setPingInterval(int ms)
{
    if (!m_pingTimer)
        return;
    if (m_pingTimer->isActive()) {
        m_pingTimer->stop();
        m_pingTimer->setInterval(ms);
        m_pingTimer->start();
    } else {
        m_pingTimer->setInterval(ms);
    }
}

QNetworkRequest WebSocketAccessManager::createRequest() const
{
    QUrl url;
    url.setScheme(m_scheme);
    url.setHost(m_host, QUrl::DecodedMode);
    url.setPath(MgrNames::pushChannelPath, QUrl::DecodedMode);
    url.setPort(m_port);
    QNetworkRequest request(url);
    // Without a configuration of its own the request keeps the process-wide
    // default, where the service installs the CA and client certificate.
    if (isWss(m_scheme) && !m_sslConfiguration.isNull())
        request.setSslConfiguration(m_sslConfiguration);
    return request;
}

bool WebSocketAccessManager::transportAllowed() const
{
    if (isWss(m_scheme))
        return true;
    if (m_host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(m_host).isLoopback())
        return true;
    qWarning().noquote() << "Push channel: refused to open" << m_scheme << "to" << m_host
                         << "without TLS: the greeting would carry the session in the clear";
    return false;
}

void WebSocketAccessManager::initWebSocket()
{
    releaseWebSocket();
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    QWebSocket *socket = m_socket;
    connect(socket, &QWebSocket::aboutToClose, this, &WebSocketAccessManager::aboutToClose);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &WebSocketAccessManager::binaryMessageReceived);
    connect(socket, &QWebSocket::connected, this, &WebSocketAccessManager::connected);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketAccessManager::disconnected);
    connect(socket, SIGNAL(error(QAbstractSocket::SocketError)), this, SLOT(error(QAbstractSocket::SocketError)));
    connect(socket, &QWebSocket::pong, this, &WebSocketAccessManager::pong);
    connect(socket, &QWebSocket::proxyAuthenticationRequired, this,
            &WebSocketAccessManager::proxyAuthenticationRequired);
    connect(socket, &QWebSocket::readChannelFinished, this, &WebSocketAccessManager::readChannelFinished);
    connect(socket, &QWebSocket::sslErrors, this, &WebSocketAccessManager::sslErrors);
    connect(socket, &QWebSocket::stateChanged, this, &WebSocketAccessManager::stateChanged);
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketAccessManager::textMessageReceived);
    m_reconnectDelayMs = kFirstReconnectDelayMs;
    m_refusedDelayMs = kFirstReconnectDelayMs;
    m_state = State::Idle;
    open();
    if (m_pingTimer)
        m_pingTimer->start();
}

void WebSocketAccessManager::releaseWebSocket()
{
    if (m_pingTimer)
        m_pingTimer->stop();
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
    m_pingPending = false;
    // The socket's own signals are no longer heard from here on.
    noteEnded();
    if (!m_socket)
        return;
    QWebSocket *socket = m_socket;
    m_socket.clear();
    socket->disconnect(this);
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    socket->flush();
    // Deferred: this may run inside one of the socket's own signals.
    socket->deleteLater();
}

void WebSocketAccessManager::wakeUp(const QString &why)
{
    if (!m_socket) {
        // Not started (or released): its owner starts it.
        return;
    }
    const bool waiting = m_reconnectTimer && m_reconnectTimer->isActive();
    const int remaining = waiting ? m_reconnectTimer->remainingTime() : 0;
    qWarning().noquote() << (waiting ? QStringLiteral("Push channel: %1: reconnecting now instead of in %2 ms")
                                           .arg(why)
                                           .arg(remaining)
                                     : QStringLiteral("Push channel: %1: reconnecting now").arg(why));
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
    m_reconnectDelayMs = kFirstReconnectDelayMs;
    m_refusedDelayMs = kFirstReconnectDelayMs;
    m_woken = true;
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        // The connection (or attempt) greeted with what was current then.
        m_waking = true;
        m_socket->abort();
        m_waking = false;
    }
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
    open();
}

void WebSocketAccessManager::open()
{
    if (!m_socket || !transportAllowed())
        return;
    // A connection still counted open is over once a new attempt begins.
    noteEnded();
    m_pingPending = false;
    m_pingAfterGreeting = false;
    m_greeted = false;
    m_peerCloseCode = -1;
    const QNetworkRequest request = createRequest();
    // The socket takes its TLS configuration from itself, not the request.
    if (isWss(m_scheme))
        m_socket->setSslConfiguration(m_sslConfiguration.isNull() ? QSslConfiguration::defaultConfiguration()
                                                                  : m_sslConfiguration);
    m_socket->open(request);
}

void WebSocketAccessManager::report(State state, const QString &text)
{
    if (state != m_state)
        qWarning().noquote() << text;
    else
        qDebug().noquote() << text;
    m_state = state;
}

void WebSocketAccessManager::scheduleReconnect()
{
    if (m_waking || !m_socket || !m_reconnectTimer || m_reconnectTimer->isActive())
        return;
    if (m_peerCloseCode == QWebSocketProtocol::CloseCodePolicyViolated) {
        // The cloud does not know the session: asking again every second
        // changes nothing until the session is renewed or enrolled again.
        const int delay = m_refusedDelayMs;
        report(State::Refused, QStringLiteral("DISCONNECTED %1 %2: the cloud refuses the session; RECONNECT IN %3 ms, "
                                              "the wait doubling up to %4 s while it refuses")
                                   .arg(m_peerCloseCode)
                                   .arg(m_socket->closeReason())
                                   .arg(delay)
                                   .arg(kMaxRefusedDelayMs / 1000));
        m_reconnectTimer->start(delay);
        m_refusedDelayMs = qMin(m_refusedDelayMs * 2, kMaxRefusedDelayMs);
        return;
    }
    const int delay = m_reconnectDelayMs;
    // Still refused: nothing has shown that the cloud takes the session.
    report(m_state == State::Refused ? State::Refused : State::Down,
           QStringLiteral("RECONNECT IN %1 ms").arg(delay));
    m_reconnectTimer->start(delay);
    m_reconnectDelayMs = qMin(m_reconnectDelayMs * 2, qMax(pingInterval(), kFirstReconnectDelayMs));
}

void WebSocketAccessManager::noteEnded()
{
    if (m_open) {
        m_open = false;
        m_gap = true;
    }
}

void WebSocketAccessManager::accepted()
{
    m_refusedDelayMs = kFirstReconnectDelayMs;
    if (m_gap) {
        m_gap = false;
        emit channelBack();
    }
    if (m_state == State::Refused)
        report(State::Up, QStringLiteral("CONNECTED: the cloud takes the session again"));
    else if (m_woken)
        qWarning().noquote() << "CONNECTED: the cloud takes the session";
    m_woken = false;
}

void WebSocketAccessManager::reconnect()
{
    if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
        open();
}

void WebSocketAccessManager::sendPing()
{
    if (!m_socket) {
        initWebSocket();
        return;
    }
    switch (m_socket->state()) {
    case QAbstractSocket::UnconnectedState:
        // A scheduled reconnection keeps its back-off.
        if (!m_reconnectTimer || !m_reconnectTimer->isActive())
            open();
        break;
    case QAbstractSocket::ConnectedState:
        if (m_pingPending) {
            // The peer stopped answering: drop the socket; disconnected()
            // schedules the reconnection.
            qWarning() << "PING UNANSWERED";
            m_pingPending = false;
            m_socket->abort();
            break;
        }
        m_pingPending = true;
        m_pingAfterGreeting = m_greeted;
        m_socket->ping(mgrapi::AppSession::currentSession().sessionId().toUtf8());
        break;
    default:
        break;
    }
}

void WebSocketAccessManager::aboutToClose()
{
    qDebug() << "ABOUT TO CLOSE";
    // Emitted as the peer's close frame is taken: its code is the socket's
    // now (later it would be that of an earlier connection).
    if (m_socket)
        m_peerCloseCode = int(m_socket->closeCode());
}

void WebSocketAccessManager::binaryMessageReceived(const QByteArray &message)
{
    qWarning() << logbinary(message, "UTF-8");
}

void WebSocketAccessManager::connected()
{
    // While the session is refused, a connection proves nothing until the
    // cloud has read the greeting.
    report(m_state == State::Refused ? State::Refused : State::Up, QStringLiteral("CONNECTED"));
    m_reconnectDelayMs = kFirstReconnectDelayMs;
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
    m_pingPending = false;
    m_open = true;
    if (m_socket) {
        const QVariantMap greeting{{QStringLiteral("session"), mgrapi::AppSession::currentSession().sessionHeader()}};
        m_socket->sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(greeting)).toJson(QJsonDocument::Compact)));
        m_greeted = true;
    }
    // The first ping follows the greeting: its answer shows within moments
    // that the cloud read the greeting and kept the connection (a cloud that
    // refuses the session closes it instead), not one ping interval later.
    // The period starts again with it: the timer ran while the connection
    // was being made, and its next tick could otherwise come moments after
    // this ping and drop a healthy connection as unanswered (a push the
    // cloud sent meanwhile went with it).
    if (m_pingTimer)
        m_pingTimer->start();
    sendPing();
}

void WebSocketAccessManager::disconnected()
{
    if (m_waking)
        return;
    if (m_socket && m_peerCloseCode != QWebSocketProtocol::CloseCodePolicyViolated)
        report(m_state == State::Refused ? State::Refused : State::Down,
               QStringLiteral("DISCONNECTED %1 %2").arg(int(m_socket->closeCode())).arg(m_socket->closeReason()));
    m_pingPending = false;
    scheduleReconnect();
}

void WebSocketAccessManager::error(QAbstractSocket::SocketError error)
{
    if (m_waking)
        return;
    if (m_state == State::Up || m_state == State::Idle)
        qWarning() << error;
    else
        qDebug() << error;
    // A failed attempt (refused, handshake failure) ends without
    // disconnected(); the next one waits for the back-off.
    if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
        scheduleReconnect();
}

void WebSocketAccessManager::pong(quint64 elapsedTime, const QByteArray &payload)
{
    Q_UNUSED(elapsedTime)
    Q_UNUSED(payload)
    m_pingPending = false;
    if (m_pingAfterGreeting)
        accepted();
}

void WebSocketAccessManager::proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    Q_UNUSED(proxy)
    Q_UNUSED(authenticator)
    qWarning() << "PROXY NOT SUPPORTED YET";
}

void WebSocketAccessManager::readChannelFinished()
{
    qDebug() << "READ CHANNEL_FINISHED";
}

void WebSocketAccessManager::sslErrors(const QList<QSslError> &errors)
{
    // Nothing is ignored: the handshake fails and the attempt is retried
    // after the back-off (said once until the channel was up again).
    const bool warn = m_state == State::Up || m_state == State::Idle;
    for (const QSslError &sslError : errors) {
        if (warn)
            qWarning().noquote() << "SSL_ERRORS" << int(sslError.error()) << sslError.errorString();
        else
            qDebug().noquote() << "SSL_ERRORS" << int(sslError.error()) << sslError.errorString();
    }
}

void WebSocketAccessManager::stateChanged(QAbstractSocket::SocketState state)
{
    // Every way an attempt or a connection ends (refused upgrade, failed
    // handshake, drop) passes through here.
    if (state == QAbstractSocket::UnconnectedState) {
        noteEnded();
        scheduleReconnect();
    }
}

void WebSocketAccessManager::textMessageReceived(const QString &message)
{
    accepted();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        emit objectRecieved({{QStringLiteral("message"), message}});
        return;
    }
    emit objectRecieved(document.object().toVariantMap());
}
