#pragma once

#include <QAbstractSocket>
#include <QAuthenticator>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QVariantMap>

class QTimer;
class QWebSocket;

// Client end of the processing server's push channel: a WebSocket that is
// greeted with the current session's header once per connection, kept alive
// with pings carrying the session id, and whose every text message comes out
// of objectRecieved() as a map. It knows nothing of what the messages mean.
//
// The peer is verified (TLS errors are logged, never ignored); plain "ws"
// goes only to loopback hosts. A dropped connection is reopened after a
// back-off that starts at 1 s and doubles up to the ping interval (reset by
// a successful connection); a ping still unanswered at the next tick drops
// the socket. Each connection is pinged as it opens and the period starts
// again then, so every ping has a whole interval for its answer. A connection the cloud closes with 1008 (it does not know the
// session) is reopened after its own back-off, 1 s doubling up to 5
// minutes, reset only once the cloud has taken the session (a message, or
// the answer to a ping sent after the greeting). wakeUp() (a new session
// handed over, the cloud's settings changed) ends any wait and reconnects at
// once. Each change between up, down and refused is one warning; what
// repeats within a state is debug.
// Lives on its owner's thread, which runs an event loop.
class WebSocketAccessManager : public QObject
{
    Q_OBJECT
public:
    explicit WebSocketAccessManager(QObject *parent = nullptr);
    ~WebSocketAccessManager() override;

    QString host() const { return m_host; }
    void setHost(const QString &host) { m_host = host; }
    quint16 port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }
    QString scheme() const { return m_scheme; }
    void setScheme(const QString &scheme) { m_scheme = scheme; }
    QSslConfiguration sslConfiguration() const { return m_sslConfiguration; }
    void setSslConfiguration(const QSslConfiguration &configuration) { m_sslConfiguration = configuration; }
    // Milliseconds; 0 when there is no timer. A running timer restarts its
    // period, a stopped one only takes the interval.
    int pingInterval() const;
    void setPingInterval(int ms);

    // The request the socket is opened with (TLS configuration only for "wss").
    QNetworkRequest createRequest() const;
    // False, with a warning, for plain "ws" to a host that is not loopback:
    // the greeting carries the session id.
    bool transportAllowed() const;

    // First delay before reopening a dropped connection.
    static constexpr int kFirstReconnectDelayMs = 1000;
    // Longest delay between attempts while the cloud refuses the session.
    static constexpr int kMaxRefusedDelayMs = 300000;

signals:
    void objectRecieved(QVariantMap obj);
    // The cloud took the session on a connection opened after an earlier
    // one ended: whatever it pushed while the channel was down was lost with
    // it (a push is sent once, into the open channel), so what it may have
    // said is to be fetched. Once per such return; never for the first
    // connection of the channel.
    void channelBack();

public slots:
    // (Re)creates the socket and opens the channel.
    void initWebSocket();
    // Stops the timers, closes (code 1000) and deletes the socket.
    void releaseWebSocket();
    // Something the channel depends on changed (why: what, for the log):
    // the back-off starts again from its first step and the channel is
    // opened again now, greeting with the current session.
    void wakeUp(const QString &why);

private slots:
    void sendPing();
    void aboutToClose();
    void binaryMessageReceived(const QByteArray &message);
    void connected();
    void disconnected();
    void error(QAbstractSocket::SocketError error);
    void pong(quint64 elapsedTime, const QByteArray &payload);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void readChannelFinished();
    void sslErrors(const QList<QSslError> &errors);
    void stateChanged(QAbstractSocket::SocketState state);
    void textMessageReceived(const QString &message);
    void reconnect();

private:
    enum class State { Idle, Up, Down, Refused };

    void open();
    // Schedules the next attempt after the current back-off, then doubles it.
    void scheduleReconnect();
    // The cloud has shown that it takes the session.
    void accepted();
    // The current connection, if it was open, has ended.
    void noteEnded();
    // A warning when the channel's state changes, debug while it stays.
    void report(State state, const QString &text);

    QPointer<QWebSocket> m_socket;
    QString m_host;
    quint16 m_port = 0;
    QString m_scheme = QStringLiteral("ws");
    QSslConfiguration m_sslConfiguration;
    QPointer<QTimer> m_pingTimer;
    QPointer<QTimer> m_reconnectTimer;
    int m_reconnectDelayMs = kFirstReconnectDelayMs;
    int m_refusedDelayMs = kFirstReconnectDelayMs;
    State m_state = State::Idle;
    // The close code the peer sent on the current attempt (-1: none).
    int m_peerCloseCode = -1;
    // The greeting went out on the current connection.
    bool m_greeted = false;
    // A ping went out on this connection and no pong has come back yet.
    bool m_pingPending = false;
    // That ping left after the greeting: its pong proves the session taken.
    bool m_pingAfterGreeting = false;
    // wakeUp() is closing the socket itself: no back-off is scheduled.
    bool m_waking = false;
    // Woken since the cloud last showed that it takes the session: its
    // taking the one now current is said.
    bool m_woken = false;
    // The current socket is connected (its greeting went or goes out).
    bool m_open = false;
    // A connection ended since the cloud last showed that it takes the
    // session: channelBack() is due when it next does.
    bool m_gap = false;
};
