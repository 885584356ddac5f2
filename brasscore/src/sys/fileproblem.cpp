/*
 * Finds out why a write at a path fails and logs that state when it changes. FileProblem::at asks
 * the system in a fixed order, file system before permissions, and the report functions turn its
 * answer, or an errno, into a text for say. That function compares the text with the last one kept
 * for the path in a table under a mutex. An atomic count of the table's entries lets a successful
 * write skip the lock while nothing is outstanding.
 */
#include "sys/fileproblem.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(Q_OS_UNIX)
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace brass {

namespace {

#if defined(Q_OS_UNIX)
// Room below this is no room: SQLite writes whole pages and a journal.
constexpr unsigned long long kLeastRoom = 64 * 1024;

QString accountName(uid_t uid)
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    // An account without an entry gives 0 with `found` null, and a buffer too small gives an
    // error; both end in the number.
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}
#endif

} // namespace

QString fileOwner(const QString &path)
{
#if defined(Q_OS_UNIX)
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    return accountName(st.st_uid);
#else
    return QFileInfo(path).owner();
#endif
}

QString processAccount()
{
#if defined(Q_OS_UNIX)
    return accountName(geteuid());
#else
    return QString();
#endif
}

FileProblem FileProblem::at(const QString &path)
{
    FileProblem problem;
#if defined(Q_OS_UNIX)
    const QFileInfo info(path);
    // A missing /data/new.db is judged by /data. If that folder is missing too, the calls below
    // fail without EACCES and `kind` stays null.
    const QString target = info.exists() ? info.absoluteFilePath() : info.absolutePath();
    const QByteArray name = QFile::encodeName(target);
    problem.path = target;
    struct statvfs fs;
    if (::statvfs(name.constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) {
            problem.kind = QStringLiteral("read-only file system");
            return problem;
        }
        // The cast comes first so that the product is 64 bits wide. With 4096-byte blocks, 15 free
        // ones (61440) are too few and 16 (65536) are enough.
        if ((unsigned long long)fs.f_bavail * fs.f_frsize < kLeastRoom) {
            problem.kind = QStringLiteral("no space left on device");
            return problem;
        }
    }
    // A file in a folder it cannot write: its journal cannot be made.
    QString denied;
    if (::access(name.constData(), W_OK) != 0 && errno == EACCES)
        denied = target;
    else if (info.exists() && info.isFile()
             && ::access(QFile::encodeName(info.absolutePath()).constData(), W_OK | X_OK) != 0 && errno == EACCES)
        denied = info.absolutePath();
    if (!denied.isEmpty()) {
        problem.kind = QStringLiteral("permission denied");
        problem.path = denied;
        problem.owner = fileOwner(denied);
    }
#else
    Q_UNUSED(path)
#endif
    return problem;
}

QString FileProblem::text() const
{
    if (isNull())
        return QString();
    // Filling all places in one call keeps a path that contains "%3" from being taken for a
    // placeholder.
    if (!owner.isNull())
        return QStringLiteral("%1: %2 belongs to %3, the server runs as %4").arg(kind, path, owner, processAccount());
    return QStringLiteral("%1 (%2)").arg(kind, path);
}

QString fileProblem(const QString &path)
{
    return FileProblem::at(path).text();
}

namespace {
QMutex saidMutex;
QHash<QString, QString> said;
std::atomic<int> outstanding{0};
} // namespace

bool fileProblemOutstanding()
{
    return outstanding.load(std::memory_order_relaxed) > 0;
}

namespace {

// Says the text now at a path when it is not what was said last (an empty
// text: the problem is over).
void say(const QString &path, const QString &text)
{
    QMutexLocker lock(&saidMutex);
    // An unknown path gives a null string, which equals an empty text, so a success where nothing
    // was said ends here.
    const QString before = said.value(path);
    if (text == before)
        return;
    if (text.isEmpty())
        said.remove(path);
    else
        said.insert(path, text);
    // Set under the lock, so the count follows the table; the log is written after unlocking, so
    // slow output holds up no other caller.
    outstanding = said.size();
    lock.unlock();
    if (!text.isEmpty())
        qCritical().noquote() << "FILE" << path << ":" << text;
    else
        qWarning().noquote() << "FILE" << path << ": writable again (" << before << "is over)";
}

} // namespace

QString reportFileProblem(const QString &path)
{
    const FileProblem problem = FileProblem::at(path);
    say(path, problem.text());
    return problem.kind;
}

QString writeErrorKind(int systemError)
{
    QString text = QString::fromLocal8Bit(std::strerror(systemError));
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString reportWriteFailure(const QString &path, int systemError, const QString &reason)
{
    if (!systemError) {
        say(path, reason);
        return reason;
    }
    FileProblem problem;
    if (systemError == EACCES || systemError == EPERM)
        problem = FileProblem::at(path);
    // Without an owner there is no permission problem to name, so the errno speaks for itself:
    // ENOSPC on /data/a.db is said as "no space left on device (/data)".
    if (problem.owner.isNull()) {
        problem.kind = writeErrorKind(systemError);
        problem.path = QFileInfo(path).absolutePath();
        problem.owner.clear();
    }
    say(path, problem.text());
    return problem.kind;
}

void reportWriteSucceeded(const QString &path)
{
    if (fileProblemOutstanding())
        say(path, QString());
}

} // namespace brass
