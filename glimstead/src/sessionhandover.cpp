/*
 * Passes a session map to a server over a local socket and sorts the answer into accepted, refused
 * or not accessible. run() connects, compares the peer's user id with the owner of the socket's
 * folder, and writes the request once that check has passed. It then gathers the answer until it
 * parses as JSON and leaves the verdict to judge(). The texts behind refusal() and reason() are
 * cleared at the start of run(), so they describe the latest call.
 */
#include "sessionhandover.h"

#include "glimsteadsettings.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>

namespace {

// The peer's uid through SO_PEERCRED, -1 when it cannot be read.
qint64 peerUid(const QLocalSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return -1;
    // The kernel supplies these credentials, so they do not depend on anything the peer sends. A
    // uid is an unsigned 32-bit number, and the wider signed result keeps -1 distinct from all of
    // them.
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return static_cast<qint64>(cred.uid);
}

// Gives the uid that owns the folder holding the socket, or -1 if the folder cannot be examined.
qint64 folderOwner(const QString &socketPath)
{
    struct stat st {};
    const QByteArray dir = QFile::encodeName(QFileInfo(socketPath).absolutePath());
    if (::stat(dir.constData(), &st) != 0)
        return -1;
    return static_cast<qint64>(st.st_uid);
}

} // namespace

SessionHandover::SessionHandover(const QString &socketPath, int timeoutMs)
    : socketPath_(socketPath)
    , timeoutMs_(timeoutMs)
{
}

QString SessionHandover::defaultSocketPath()
{
    return GlimsteadSettings().runPath() + QStringLiteral("/tessavidcommander");
}

QByteArray SessionHandover::request(const QVariantMap &sessionMap)
{
    QJsonObject object;
    object.insert(QStringLiteral("morlentSession"), QJsonObject::fromVariantMap(sessionMap));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

SessionHandover::Outcome SessionHandover::judge(const QByteArray &answer, QString *refusal)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || !document.object().contains(QStringLiteral("result")))
        return NotAccessible;
    // The value is compared as text, so {"result":" OK "} is accepted, while {"result":"busy"} is
    // refused with "busy" as the refusal. A null result counts as present and is refused with an
    // empty text.
    const QVariant result = document.object().value(QStringLiteral("result")).toVariant();
    const QString text = result.toString();
    if (text.toLower().trimmed() == QLatin1String("ok"))
        return Accepted;
    if (refusal)
        *refusal = text;
    return Refused;
}

SessionHandover::Outcome SessionHandover::run(const QVariantMap &sessionMap)
{
    refusal_.clear();
    reason_.clear();
    QLocalSocket socket;
    socket.connectToServer(socketPath_, QIODevice::ReadWrite);
    if (!socket.waitForConnected(timeoutMs_)) {
        reason_ = QStringLiteral("cannot connect to %1: %2").arg(socketPath_, socket.errorString());
        return NotAccessible;
    }
    const qint64 peer = peerUid(socket);
    const qint64 owner = folderOwner(socketPath_);
    // This must come before the write, because the request carries the session. With folder owner
    // 998, peers 0 and 998 pass and peer 1000 is turned away. If the owner is unknown (-1), root
    // alone passes, since a readable uid is never negative.
    if (peer < 0 || (peer != 0 && peer != owner)) {
        reason_ = QStringLiteral("the peer of %1 runs as uid %2, neither root nor the folder's owner %3")
                      .arg(socketPath_)
                      .arg(peer)
                      .arg(owner);
        socket.abort();
        return NotAccessible;
    }

    socket.write(request(sessionMap));
    socket.waitForBytesWritten(timeoutMs_);

    // An answer may come in pieces: read until one complete JSON value
    // parses or the server closes, within the time-out.
    QByteArray answer;
    QElapsedTimer timer;
    // The clock starts after connecting and writing, which have waits of their own. With the
    // default of 30000 ms the three stages together can take about 90 seconds.
    timer.start();
    Outcome outcome = NotAccessible;
    bool complete = false;
    while (!complete) {
        const qint64 left = timeoutMs_ - timer.elapsed();
        // Bytes already received are taken before the time and the connection are looked at, so an
        // answer sent just before the server closed is still read.
        if (socket.bytesAvailable() == 0) {
            if (left <= 0 || socket.state() != QLocalSocket::ConnectedState)
                break;
            if (!socket.waitForReadyRead(static_cast<int>(left)) && socket.bytesAvailable() == 0)
                break;
        }
        answer += socket.readAll();
        // Bounds the memory a talkative peer can use up. Reading ends here, and judge() gets
        // whatever has arrived so far.
        if (answer.size() > 65536)
            break;
        QJsonParseError error {};
        // Parsed only to learn whether the text is whole: after {"result": the parse fails and the
        // loop goes on, and once "ok"} has followed it succeeds.
        QJsonDocument::fromJson(answer, &error);
        complete = error.error == QJsonParseError::NoError;
    }
    if (answer.isEmpty()) {
        reason_ = QStringLiteral("no answer from %1 within %2 ms").arg(socketPath_).arg(timeoutMs_);
    } else {
        outcome = judge(answer, &refusal_);
        if (outcome == NotAccessible)
            reason_ = QStringLiteral("unusable answer of %1 bytes from %2").arg(answer.size()).arg(socketPath_);
    }
    if (socket.state() == QLocalSocket::ConnectedState) {
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(1000);
    }
    return outcome;
}
