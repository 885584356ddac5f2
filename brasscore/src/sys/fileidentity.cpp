#include "sys/fileidentity.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace brass {

bool FileIdentity::of(const QString &path, FileIdentity &identity)
{
    if (path.isEmpty())
        return false;
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    identity.device = quint64(st.st_dev);
    identity.inode = quint64(st.st_ino);
    identity.size = qint64(st.st_size);
    identity.changedSec = qint64(st.st_ctim.tv_sec);
    identity.changedNsec = qint64(st.st_ctim.tv_nsec);
#else
    // Elsewhere the system tells no inode; the last write, to the
    // millisecond, stands for the change time.
    const QFileInfo info(path);
    if (!info.exists())
        return false;
    identity.size = info.size();
    const qint64 ms = info.lastModified().toMSecsSinceEpoch();
    identity.changedSec = ms / 1000;
    identity.changedNsec = (ms % 1000) * 1000000;
#endif
    return true;
}

} // namespace brass
