#pragma once

#include "brasscore_global.h"

#include <QString>

namespace brass {

// One running copy per lock file: an exclusive flock on a 0600 file that is
// opened without following a symbolic link. The lock goes with the process,
// so a copy that crashed never blocks the next start. The file itself stays
// (removing it would let two copies lock two different files).
class BRASSCORE_EXPORT InstanceLock
{
public:
    enum Result { Acquired, HeldElsewhere, Failed };

    explicit InstanceLock(const QString &path);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    Result tryLock();
    void unlock();
    bool isLocked() const;
    QString path() const;
    QString errorString() const;

    // Whether some process holds the lock on path (a probe that takes and
    // drops a shared lock). False when the file does not exist.
    static bool isHeld(const QString &path);

private:
    QString path_;
    QString error_;
    int fd_ = -1;
    bool locked_ = false;
};

} // namespace brass
