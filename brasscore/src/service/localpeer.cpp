#include "service/localpeer.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace brass {

bool LocalPeer::preparePrivateDir(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    auto fail = [error, &path](const QString &why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    };
    if (path.isEmpty())
        return fail(QStringLiteral("no folder"));
    struct stat st;
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        // Parents that are missing get the same private mode.
        QByteArray partial;
        for (const QByteArray &level : native.split('/')) {
            partial += level;
            if (!partial.isEmpty() && ::mkdir(partial.constData(), 0700) != 0 && errno != EEXIST)
                return fail(QString::fromLocal8Bit(std::strerror(errno)));
            partial += '/';
        }
        if (::lstat(native.constData(), &st) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return fail(QStringLiteral("not a folder"));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("owned by another user (uid %1)").arg(st.st_uid));
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}

bool LocalPeer::listenPrivate(QLocalServer *server, const QString &path)
{
    if (!server)
        return false;
    server->close();
    // A socket file left by a process that ended without cleaning up; the
    // caller holds the instance lock, so no live server owns it.
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(native.constData());
    // With an access option Qt binds in a fresh private folder, sets the
    // mode and only then moves the socket into place.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const bool ok = server->listen(path);
    if (ok)
        ::chmod(native.constData(), 0600);
    return ok;
}

bool LocalPeer::isTrustedPeer(const QLocalSocket *socket, qint64 *peerUid)
{
    if (peerUid)
        *peerUid = -1;
    if (!socket)
        return false;
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return false;
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    if (peerUid)
        *peerUid = qint64(cred.uid);
    return cred.uid == ::geteuid() || cred.uid == 0;
}

} // namespace brass
