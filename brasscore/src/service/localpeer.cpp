/*
 * Prepares the folder and socket file of a local service and decides by kernel-reported
 * credentials who may talk to it. A service first makes its run folder private, then listens in
 * it, and may afterwards open one socket to a group; an accepted connection is then checked with
 * one of the two peer tests. The functions keep no state of their own: what they share is the file
 * modes on disk and the effective uid of the process.
 */
#include "service/localpeer.h"

#include "sys/fileproblem.h"

#include "confighelper/initconfig.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <vector>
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
    // lstat() looks at the last path part itself, so a link in the folder's place is seen as a
    // link and refused below.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        // Parents that are missing get the same private mode.
        QByteArray partial;
        // For "/run/x" the parts are "", "run" and "x", and partial grows to "/run" and then
        // "/run/x". The empty first part is skipped, and a level that exists already is passed
        // over.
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
        return fail(QStringLiteral("owned by another user (uid %1): it belongs to %2, the program runs as %3 "
                                   "(chown -R %3 %4)")
                        .arg(st.st_uid)
                        .arg(fileOwner(path), processAccount(), path));
    // Mode 0755 has group and other bits (0055) and is cut to 0700. So is the 0710 set by
    // shareWithGroup(), which therefore has to follow this call.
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
    // -1 stands until the credentials are read, so a caller can log the uid on every return path.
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

qint64 LocalPeer::installationGroup()
{
    QString word = InitConfig::appWorkDir().toLower();
    if (word.isEmpty())
        word = QStringLiteral("nalvex");
    struct group entry;
    struct group *found = nullptr;
    // The strings of entry live in buffer, so the numeric gid is copied out and nothing else
    // leaves the function. An error and an unknown group both give -1.
    std::vector<char> buffer(16384);
    if (::getgrnam_r(word.toLocal8Bit().constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return -1;
    return qint64(found->gr_gid);
}

bool LocalPeer::shareWithGroup(const QString &socketPath, qint64 groupId)
{
    if (groupId < 0)
        return false;
    const QByteArray socket = QFile::encodeName(socketPath);
    const QByteArray folder = QFile::encodeName(QFileInfo(socketPath).absolutePath());
    struct stat st;
    // The folder must belong to this process's user. Its group changes before the group bit is
    // set, so the former group is not let in between. A mode of 0700 becomes 0710.
    if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // lchown: the names were made by this process in its own folder, and a
    // link put in their place is never followed.
    if (::lchown(folder.constData(), uid_t(-1), gid_t(groupId)) != 0
        || ::chmod(folder.constData(), (st.st_mode & 0700) | 0010) != 0)
        return false;
    if (::lstat(socket.constData(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    return ::lchown(socket.constData(), uid_t(-1), gid_t(groupId)) == 0 && ::chmod(socket.constData(), 0660) == 0;
}

// peerUid is filled by isTrustedPeer() first, so the caller can name the uid even when the group
// decides.
bool LocalPeer::isTrustedOrGroupPeer(const QLocalSocket *socket, qint64 groupId, qint64 *peerUid)
{
    if (isTrustedPeer(socket, peerUid))
        return true;
    if (!socket || groupId < 0 || socket->socketDescriptor() < 0)
        return false;
    const int fd = int(socket->socketDescriptor());
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    if (qint64(cred.gid) == groupId)
        return true;
    // The groups the peer process had when it connected.
    std::vector<gid_t> groups(64);
    length = socklen_t(groups.size() * sizeof(gid_t));
    // With more than 64 groups the kernel answers ERANGE and puts the needed byte count into
    // length. For 100 groups of 4 bytes that is 400, so the buffer grows to 101 entries and the
    // second call fills 100 of them.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
        if (errno != ERANGE)
            return false;
        groups.resize(length / sizeof(gid_t) + 1);
        length = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
            return false;
    }
    groups.resize(length / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), gid_t(groupId)) != groups.end();
}

} // namespace brass
