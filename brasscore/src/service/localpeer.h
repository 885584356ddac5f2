#pragma once

#include "brasscore_global.h"

#include <QString>

class QLocalServer;
class QLocalSocket;

namespace brass {

// Helpers for the local (Unix domain) sockets of a service: they live as
// owner-only files in a private run folder, and only the service's own user
// or root may talk to them.
class BRASSCORE_EXPORT LocalPeer
{
public:
    // Creates the folder when missing (0700). An existing folder must be a
    // real folder (no symbolic link) owned by this process's user; group and
    // other bits are then removed. Returns false with the reason otherwise.
    static bool preparePrivateDir(const QString &path, QString *error);

    // Listens on the socket file at path: a stale file of that name is
    // removed first (call it only while holding the instance lock), and the
    // new socket file is made owner-only (0600).
    static bool listenPrivate(QLocalServer *server, const QString &path);

    // Whether the peer of a connected local socket runs as this process's
    // user or as root (SO_PEERCRED). The peer's uid is put into peerUid
    // (-1 when it cannot be read).
    static bool isTrustedPeer(const QLocalSocket *socket, qint64 *peerUid = nullptr);

    // The installation's group: the group named like the work folder
    // ("nalvex"), whose members may run the configurator; -1 when this
    // machine has none.
    static qint64 installationGroup();
    // Lets the group reach one socket of the run folder: the folder gets
    // the group and its search bit (0710), the socket file the group and
    // 0660. False when the group cannot be given (the process is neither
    // root nor a member).
    static bool shareWithGroup(const QString &socketPath, qint64 groupId);
    // isTrustedPeer, or a peer that is a member of the group (its primary
    // or one of its supplementary groups, SO_PEERGROUPS).
    static bool isTrustedOrGroupPeer(const QLocalSocket *socket, qint64 groupId, qint64 *peerUid = nullptr);
};

} // namespace brass
