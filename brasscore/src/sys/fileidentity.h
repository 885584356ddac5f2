#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QtGlobal>

namespace brass {

// A file as found on disk: which file it is (device and inode), and when
// and how its bytes last changed (size and change time, to the
// nanosecond). A file written over in place, or replaced by another (a
// write to a new file renamed over it, a copy put back), tells by it.
struct BRASSCORE_EXPORT FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 changedSec = 0;
    qint64 changedNsec = 0;

    // False, and `identity` untouched, when there is no such file (or no
    // path).
    static bool of(const QString &path, FileIdentity &identity);

    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && changedSec == other.changedSec && changedNsec == other.changedNsec;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};

} // namespace brass
