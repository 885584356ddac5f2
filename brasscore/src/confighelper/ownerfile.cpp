#include "confighelper/ownerfile.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

bool OwnerFile::readTrusted(const QString &path, QByteArray *data, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        struct stat lst;
        if (err == ELOOP && ::lstat(native.constData(), &lst) == 0 && S_ISLNK(lst.st_mode))
            *error = QStringLiteral("refused: the file is a symbolic link");
        else
            *error = errnoText(err);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = errnoText(errno);
        ::close(fd);
        return false;
    }
    QString reason;
    if (!S_ISREG(st.st_mode))
        reason = QStringLiteral("refused: not a regular file");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        reason = QStringLiteral("refused: writable by group or others (mode %1)")
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else if (st.st_uid != ::geteuid() && st.st_uid != 0)
        reason = QStringLiteral("refused: owned by another user (uid %1)").arg(st.st_uid);
    if (!reason.isEmpty()) {
        *error = reason;
        ::close(fd);
        return false;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *error = file.errorString();
        ::close(fd);
        return false;
    }
    *data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool OwnerFile::createExclusive(const QString &path, const QByteArray &data, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR); // the umask may have narrowed it, never widened
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = errnoText(errno);
            ::close(fd);
            return false;
        }
        done += n;
    }
    if (::close(fd) != 0) {
        *error = errnoText(errno);
        return false;
    }
    return true;
}

bool OwnerFile::writeAtomic(const QString &path, const QByteArray &data, QString *error)
{
    struct stat lst;
    if (::lstat(QFile::encodeName(path).constData(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
        // QSaveFile would write through a link to wherever it points.
        *error = QStringLiteral("refused: not a regular file");
        return false;
    }
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(data) != data.size()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace brass
