/*
 * Reads type, mode and, for trustedDir, owner of a path from the file system and refuses at the
 * first failed test, putting the reason in error, which must not be null and stays untouched on
 * success.
 */
#include "runsafety.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace runsafety {

namespace {

// Mode 0775 leaves 0020 under this mask and counts as writable; 0755 leaves 0.
bool writableByOthers(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

} // namespace

bool trustedDir(const QString &path, QString *error)
{
    struct stat st;
    // lstat does not follow a final link, so a link to a folder fails the S_ISDIR test below; stat
    // would report its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        *error = QStringLiteral("folder %1 is missing").arg(path);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (writableByOthers(st)) {
        *error = QStringLiteral("folder %1 is writable by group or others").arg(path);
        return false;
    }
    // The effective user is compared, not the real one.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *error = QStringLiteral("folder %1 belongs to another user (%2)").arg(path).arg(st.st_uid);
        return false;
    }
    return true;
}

bool trustedExecutable(const QString &path, QString *error)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    if (writableByOthers(st)) {
        *error = QStringLiteral("%1 is writable by group or others").arg(path);
        return false;
    }
    // Only the text is cut, links stay unresolved: "/a/b/prog" gives "/a/b".
    const QString dir = QFileInfo(path).absolutePath();
    struct stat dirSt;
    if (::stat(QFile::encodeName(dir).constData(), &dirSt) != 0 || writableByOthers(dirSt)) {
        *error = QStringLiteral("folder %1 of %2 is writable by group or others").arg(dir, path);
        return false;
    }
    return true;
}

} // namespace runsafety
