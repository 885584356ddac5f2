#include "confighelper/ownerfile.h"

#include "sys/fileproblem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QtDebug>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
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

namespace {

// Writes data into a new temporary file beside `native` (mode `mode`),
// synced (unless `sync` is false) and closed, each step checked; the
// temporary file's name on success, else a null array with the system's
// error in `err` (nothing is left behind).
QByteArray writeTemporary(const QByteArray &native, const QByteArray &data, mode_t mode, int &err, bool sync = true)
{
    QByteArray temp = OwnerFile::temporaryTemplate(native);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return QByteArray();
    }
    const auto fail = [&](int e, bool open) {
        err = e;
        if (open)
            ::close(fd);
        ::unlink(temp.constData());
        return QByteArray();
    };
    // The umask may narrow what mkostemp gives; fchmod sets `mode` as is.
    if (::fchmod(fd, mode) != 0)
        return fail(errno, true);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? errno : EIO, true);
        done += n;
    }
    // A file system that takes the bytes into its cache may still find no
    // room for them (or fail) when they go to disk: only fsync tells.
    if (sync && ::fsync(fd) != 0)
        return fail(errno, true);
    if (::close(fd) != 0)
        return fail(errno, false);
    return temp;
}

// Syncs the folder of `native`, so that a rename or link into it outlives a
// power cut; false with the system's error.
bool syncFolder(const QByteArray &native, int &err)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(native)).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A folder this process may write but not read cannot be synced.
        if (errno == EACCES)
            return true;
        err = errno;
        return false;
    }
    // Some file systems cannot sync a folder (EINVAL): nothing to wait for.
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    if (!synced)
        err = errno;
    ::close(fd);
    return synced;
}

// Gives the outcome of a write to the caller and the log.
bool outcome(const QString &path, bool ok, int err, const QString &reason, QString *error, int *systemError)
{
    if (systemError)
        *systemError = ok ? 0 : err;
    if (ok) {
        reportWriteSucceeded(path);
        return true;
    }
    const QString text = err ? errnoText(err) : reason;
    if (error)
        *error = text;
    reportWriteFailure(path, err, text);
    return false;
}

} // namespace

QByteArray OwnerFile::temporaryTemplate(const QByteArray &nativePath)
{
    return nativePath + ".tmp-XXXXXX";
}

void OwnerFile::removeLeftovers(const QString &path)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QStringLiteral(".tmp-");
    const QDateTime old = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QFileInfoList found = info.dir().entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &left : found) {
        const QString name = left.fileName();
        if (!name.startsWith(prefix) || left.isSymLink())
            continue;
        const QStringRef rest = name.midRef(prefix.size());
        if (rest.size() != 6
            || !std::all_of(rest.begin(), rest.end(), [](QChar c) { return c.unicode() < 128 && c.isLetterOrNumber(); })
            || left.lastModified().toUTC() >= old)
            continue;
        if (QFile::remove(left.filePath()))
            qInfo().noquote() << "FILE" << left.filePath() << ": left by a write cut off, removed";
        else
            qWarning().noquote() << "FILE" << left.filePath() << ": left by a write cut off, cannot be removed";
    }
}

void OwnerFile::removeLeftoversOnce(const QString &path)
{
    static QMutex mutex;
    static QSet<QString> looked;
    {
        QMutexLocker lock(&mutex);
        if (looked.contains(path))
            return;
        looked.insert(path);
    }
    removeLeftovers(path);
}

bool OwnerFile::createExclusive(const QString &path, const QByteArray &data, QString *error)
{
    OwnerFile::removeLeftoversOnce(path);
    const QByteArray native = QFile::encodeName(path);
    int err = 0;
    const QByteArray temp = writeTemporary(native, data, S_IRUSR | S_IWUSR, err);
    if (temp.isNull())
        return outcome(path, false, err, QString(), error, nullptr);
    // link() never replaces what is there, a link to nothing included.
    const bool linked = ::link(temp.constData(), native.constData()) == 0;
    if (!linked)
        err = errno;
    ::unlink(temp.constData());
    if (!linked) {
        // An existing file is no failure to say in the log, only to the caller.
        if (err == EEXIST) {
            if (error)
                *error = errnoText(err);
            return false;
        }
        return outcome(path, false, err, QString(), error, nullptr);
    }
    return outcome(path, syncFolder(native, err), err, QString(), error, nullptr);
}

namespace {

bool replaceFile(const QString &path, const QByteArray &data, QString *error, int mode, int *systemError, bool sync)
{
    OwnerFile::removeLeftoversOnce(path);
    const QByteArray native = QFile::encodeName(path);
    struct stat lst;
    if (::lstat(native.constData(), &lst) == 0 && !S_ISREG(lst.st_mode)) {
        // A rename would replace a link rather than write where it points,
        // but a link in the place of a kept file is nobody's to drop.
        return outcome(path, false, 0, QStringLiteral("refused: not a regular file"), error, systemError);
    }
    int err = 0;
    const QByteArray temp = writeTemporary(native, data, mode_t(mode), err, sync);
    if (temp.isNull())
        return outcome(path, false, err, QString(), error, systemError);
    if (::rename(temp.constData(), native.constData()) != 0) {
        err = errno;
        ::unlink(temp.constData());
        return outcome(path, false, err, QString(), error, systemError);
    }
    return outcome(path, !sync || syncFolder(native, err), err, QString(), error, systemError);
}

} // namespace

bool OwnerFile::writeAtomic(const QString &path, const QByteArray &data, QString *error, int mode, int *systemError)
{
    return replaceFile(path, data, error, mode, systemError, true);
}

bool OwnerFile::replaceUnsynced(const QString &path, const QByteArray &data, QString *error, int mode)
{
    return replaceFile(path, data, error, mode, nullptr, false);
}

} // namespace brass
