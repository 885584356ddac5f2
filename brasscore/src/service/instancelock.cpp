/*
 * Guards against a second running copy with a non-blocking flock() on a lock file. tryLock() opens
 * the file once and keeps the descriptor, so a caller told HeldElsewhere can call it again;
 * unlock(), which the destructor also runs, drops lock and descriptor. isHeld() asks the same
 * question through a descriptor of its own.
 */
#include "service/instancelock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

namespace {

int openLockFile(const QString &path, int flags)
{
    return ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

InstanceLock::InstanceLock(const QString &path)
    : path_(path)
{
}

InstanceLock::~InstanceLock()
{
    unlock();
}

InstanceLock::Result InstanceLock::tryLock()
{
    if (locked_)
        return Acquired;
    if (fd_ < 0) {
        fd_ = openLockFile(path_, O_RDWR | O_CREAT);
        if (fd_ < 0) {
            error_ = QString::fromLocal8Bit(std::strerror(errno));
            return Failed;
        }
        struct stat st;
        // The open call would also accept a device or a fifo, so the type is checked, on the open
        // descriptor rather than on the name.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            error_ = QStringLiteral("not a plain file");
            unlock();
            return Failed;
        }
        ::fchmod(fd_, 0600);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return Acquired;
    }
    if (errno == EWOULDBLOCK)
        return HeldElsewhere;
    error_ = QString::fromLocal8Bit(std::strerror(errno));
    return Failed;
}

void InstanceLock::unlock()
{
    if (fd_ >= 0) {
        if (locked_)
            ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    fd_ = -1;
    locked_ = false;
}

bool InstanceLock::isLocked() const
{
    return locked_;
}

QString InstanceLock::path() const
{
    return path_;
}

QString InstanceLock::errorString() const
{
    return error_;
}

bool InstanceLock::isHeld(const QString &path)
{
    const int fd = openLockFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    // A shared lock is refused while an exclusive one stands, and closing fd drops it if it was
    // granted. Other errors count as not held.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace brass
