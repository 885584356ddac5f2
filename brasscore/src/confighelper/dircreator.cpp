/*
 * Turns permission requests into folders and modes on a POSIX system. A request is narrowed first;
 * for new folders the result becomes a mode_t for mkdir and chmod, while existing entries receive
 * it through QFile::setPermissions. The recursive change works down a tree, hands plain files to
 * the file variant and leaves symbolic links alone. Boolean results tell whether a path exists,
 * not whether its permissions could be changed. The one piece of mutable state is a process-wide
 * atomic flag that holds back folder creation but not permission changes.
 */
#include "confighelper/dircreator.h"

#include <QDir>
#include <QFileInfo>
#include <QAtomicInt>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

namespace brass {

using P = QFileDevice::Permission;

// The four hex digits are Qt's owner, user, group and other, each the sum of read 4, write 2 and
// execute 1. They are not octal modes: 0x7750 reaches the file system as 0750.
const QFileDevice::Permissions DirCreator::DEFAULT_ALL(0x7777);
const QFileDevice::Permissions DirCreator::DEFAULT_GROUP(0x7770);
const QFileDevice::Permissions DirCreator::DEFAULT_OWNER(0x7700);
const QFileDevice::Permissions DirCreator::FILE_DEFAULT_ALL(0x6066);
const QFileDevice::Permissions DirCreator::FILE_DEFAULT_GROUP(0x6060);
const QFileDevice::Permissions DirCreator::FILE_DEFAULT_OWNER(0x6000);
const QFileDevice::Permissions DirCreator::LOGS_DIR(0x7750);
const QFileDevice::Permissions DirCreator::WORK_ROOT_DIR(0x7710);

namespace {

const QFileDevice::Permissions kOwnerBits(0x7700);
const QFileDevice::Permissions kGroupBits(0x0070);

// Qt keeps owner and user apart, POSIX does not: either one sets the owner bit, so 0x7000 and
// 0x0700 both give 0700.
mode_t toMode(QFileDevice::Permissions p)
{
    mode_t mode = 0;
    if (p & (P::ReadOwner | P::ReadUser)) mode |= S_IRUSR;
    if (p & (P::WriteOwner | P::WriteUser)) mode |= S_IWUSR;
    if (p & (P::ExeOwner | P::ExeUser)) mode |= S_IXUSR;
    if (p & P::ReadGroup) mode |= S_IRGRP;
    if (p & P::WriteGroup) mode |= S_IWGRP;
    if (p & P::ExeGroup) mode |= S_IXGRP;
    if (p & P::ReadOther) mode |= S_IROTH;
    if (p & P::WriteOther) mode |= S_IWOTH;
    if (p & P::ExeOther) mode |= S_IXOTH;
    return mode;
}

QAtomicInt s_creationHeld(0);

// lstat examines the link itself, where stat would describe its target. A path that cannot be
// examined counts as no link.
bool isLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

// A write bit for group or others costs the group all its access, not just the write: 0x7770 gives
// 0x7700, while 0x7750 passes unchanged.
QFileDevice::Permissions DirCreator::effectiveDirPermissions(QFileDevice::Permissions requested)
{
    QFileDevice::Permissions result = requested & kOwnerBits;
    // Group access only when asked for without write; never anything for others.
    if (!(requested & (P::WriteGroup | P::WriteOther)))
        result |= requested & kGroupBits;
    // The owner always keeps full access to its own folders.
    return result | P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadUser | P::WriteUser | P::ExeUser;
}

// For example, 0x6066 becomes 0x6644, which is 0644 on disk.
QFileDevice::Permissions DirCreator::effectiveFilePermissions(QFileDevice::Permissions requested)
{
    // Reading stays as asked; writing and executing stay with the owner.
    return (requested & kOwnerBits)
           | (requested & (P::ReadGroup | P::ReadOther))
           | P::ReadOwner | P::WriteOwner | P::ReadUser | P::WriteUser;
}

void DirCreator::setCreationHeld(bool held)
{
    s_creationHeld.storeRelease(held ? 1 : 0);
}

bool DirCreator::checkAndCreate(const QString &path, const QFlags<QFileDevice::Permission> &permissions)
{
    if (path.isEmpty())
        return false;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    if (QFileInfo::exists(absolute))
        return true;
    // Tested after the existence check, so a folder that is already there still answers true
    // during a hold.
    if (s_creationHeld.loadAcquire())
        return false;

    // Find the missing levels, then create them top-down, each with its
    // mode given at creation so that no level is ever more open than asked.
    QStringList missing;
    // Without trailing slashes and dot segments each step up reaches a real parent. If only /srv
    // exists, /srv/a/b/ yields the list /srv/a, /srv/a/b.
    QString current = QDir::cleanPath(absolute);
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).path();
        // The root is its own parent, so the climb has to stop here.
        if (parent == current)
            break;
        current = parent;
    }
    const QFileDevice::Permissions effective = effectiveDirPermissions(permissions);
    const mode_t mode = toMode(effective);
    for (const QString &level : qAsConst(missing)) {
        const QByteArray native = QFile::encodeName(level);
        // Another process may make the level after the check above, hence EEXIST is no failure.
        // Any other error ends the loop, as deeper levels would have no parent.
        if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST)
            break;
        // The process umask may have removed bits that were asked for.
        ::chmod(native.constData(), mode);
    }
    return QFileInfo::exists(absolute);
}

bool DirCreator::changeFilePermissionsP(const QString &path, const QFlags<QFileDevice::Permission> &permissions)
{
    const QString file = QDir::fromNativeSeparators(path);
    if (!QFileInfo::exists(file))
        return false;
    // Setting permissions through a link would change its target, which may lie outside the tree
    // being processed.
    if (!isLink(file))
        QFile::setPermissions(QFileInfo(file).absoluteFilePath(), effectiveFilePermissions(permissions));
    return true;
}

bool DirCreator::changeDirPermissionsP(const QString &path, bool recursive,
                                       const QFlags<QFileDevice::Permission> &permissions)
{
    const QString dirPath = QDir::fromNativeSeparators(path);
    if (!QFileInfo::exists(dirPath))
        return false;
    if (isLink(dirPath))
        return true;
    const QFileInfo info(dirPath);
    // Done before the listing: the narrowed mode includes owner read and execute, so a folder its
    // owner could not list becomes listable.
    QFile::setPermissions(info.absoluteFilePath(), effectiveDirPermissions(permissions));
    if (recursive && info.isDir()) {
        const QFileInfoList entries = QDir(info.absoluteFilePath())
                                          .entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                                             | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                         QDir::Unsorted);
        for (const QFileInfo &entry : entries) {
            // isDir() and isFile() follow links, so links are ruled out first. Sockets, pipes and
            // devices match neither branch and keep their mode.
            if (entry.isSymLink())
                continue;
            if (entry.isDir())
                changeDirPermissionsP(entry.absoluteFilePath(), true, permissions);
            else if (entry.isFile())
                changeFilePermissionsP(entry.absoluteFilePath(), permissions);
        }
    }
    return true;
}

bool DirCreator::changeFilePermissions(const QString &path, const QFlags<QFileDevice::Permission> &permissions)
{
    return changeFilePermissionsP(path, permissions);
}

bool DirCreator::changeDirPermissions(const QString &path, bool recursive,
                                      const QFlags<QFileDevice::Permission> &permissions)
{
    return changeDirPermissionsP(path, recursive, permissions);
}

} // namespace brass
