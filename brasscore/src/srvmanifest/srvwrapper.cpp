#include "srvmanifest/srvwrapper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcessEnvironment>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brass {

namespace {
const int kWaitMs = 30000;
// An error output file past this is moved aside at the next start.
const qint64 kErrorFileLimit = 1024 * 1024;
// The most of one run's error output repeated in the supervisor's log.
const qint64 kRepeatedBytes = 2048;

QMutex errorFolderMutex;
QString &errorFolder()
{
    static QString folder;
    return folder;
}

// Opens the error output file of a start for appending, created owner-only;
// -1 when it cannot be written, then the output goes to the null device. A
// symbolic link or anything but a plain file there is never followed: the
// output would land in (and the mode change hit) whatever it points to.
int openErrorFile(const QString &file, qint64 &size)
{
    QFileInfo info(file);
    if (!info.isSymLink() && info.isFile() && info.size() > kErrorFileLimit) {
        QFile::remove(file + QStringLiteral(".1"));
        QFile::rename(file, file + QStringLiteral(".1"));
    }
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(file);
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    QString problem;
    struct stat status;
    if (fd < 0)
        problem = errno == ELOOP ? QStringLiteral("it is a symbolic link, never followed")
                                 : QString::fromLocal8Bit(std::strerror(errno));
    else if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        problem = QStringLiteral("it is no plain file");
    if (!problem.isEmpty()) {
        if (fd >= 0)
            ::close(fd);
        qCritical().noquote() << QStringLiteral("The error output file %1 cannot be written (%2): the program's "
                                                "error output is lost")
                                     .arg(file, problem);
        return -1;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    size = status.st_size;
    return fd;
#else
    QFile out(file);
    if (!out.open(QIODevice::Append)) {
        qCritical().noquote() << QStringLiteral("The error output file %1 cannot be written (%2): the program's "
                                                "error output is lost")
                                     .arg(file, out.errorString());
        return -1;
    }
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    size = out.size();
    return 0;
#endif
}

// Reads the error output file from an offset, never through a link.
QByteArray readErrorFile(const QString &file, qint64 from, qint64 *end)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QFile input;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || !input.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QByteArray();
    }
#else
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return QByteArray();
#endif
    *end = input.size();
    if (input.size() <= from || !input.seek(from))
        return QByteArray();
    return input.readAll();
}
} // namespace

void SrvWrapper::setErrorFolder(const QString &folder)
{
    QMutexLocker lock(&errorFolderMutex);
    errorFolder() = folder;
}

QString SrvWrapper::errorFile(const QString &name)
{
    QMutexLocker lock(&errorFolderMutex);
    return errorFolder().isEmpty() ? QString() : errorFolder() + QLatin1Char('/') + name + QStringLiteral(".stderr");
}

SrvWrapper::SrvWrapper(const ExeInstance &instance, QObject *parent)
    : BaseSrvWrapper(instance, parent)
    , restartTimer_(new QTimer(this))
    , killTimer_(new QTimer(this))
{
    restartTimer_->setSingleShot(true);
    connect(restartTimer_, &QTimer::timeout, this, &SrvWrapper::restartNow);
    killTimer_->setSingleShot(true);
    connect(killTimer_, &QTimer::timeout, this, &SrvWrapper::killNow);
}

SrvWrapper::~SrvWrapper()
{
    keepRunning_ = false;
    if (process_) {
        process_->disconnect(this);
        if (process_->state() != QProcess::NotRunning) {
            process_->terminate();
            waitOrKill();
        }
    }
}

bool SrvWrapper::isRunned() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

void SrvWrapper::doStop(bool sync)
{
    keepRunning_ = false;
    restartTimer_->stop();
    if (!isRunned())
        return;
    // SIGTERM first: the program finishes what it is doing (a fiscal server
    // its receipt) and ends by itself; only one that outlasts its stop time
    // is killed.
    process_->terminate();
    if (sync)
        waitOrKill();
    else
        killTimer_->start(instance_.stopTimeoutSec() * 1000);
}

void SrvWrapper::waitOrKill()
{
    killTimer_->stop();
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    if (process_->waitForFinished(instance_.stopTimeoutSec() * 1000))
        return;
    killNow();
    process_->waitForFinished(kWaitMs);
}

void SrvWrapper::killNow()
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    qWarning().noquote() << QStringLiteral("%1 did not end within %2 s of SIGTERM: killed")
                                .arg(instance_.exeFilePath())
                                .arg(instance_.stopTimeoutSec());
    process_->kill();
}

void SrvWrapper::doStart(bool sync)
{
    stop(sync);
    nextDelayMs_ = 0;
    launch(sync);
}

void SrvWrapper::restartNow()
{
    if (!keepRunning_ || isRunned())
        return;
    launch(false);
}

void SrvWrapper::launch(bool sync)
{
    if (!instance_.isValid())
        return;
    if (!process_) {
        process_ = new QProcess(this);
        connect(process_.data(), &QProcess::errorOccurred, this, &SrvWrapper::error);
        connect(process_.data(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                this, &SrvWrapper::serviceFinished);
        connect(process_.data(), &QProcess::started, this, &SrvWrapper::serviceStarted);
        // Output nobody reads goes nowhere instead of piling up in memory.
        process_->setStandardInputFile(QProcess::nullDevice());
        process_->setStandardOutputFile(QProcess::nullDevice());
    }
    if (process_->state() != QProcess::NotRunning)
        waitOrKill(); // stopped by an asynchronous start a moment ago
    errorFile_ = errorFile(instance_.name());
    const int errorFd = errorFile_.isEmpty() ? -1 : openErrorFile(errorFile_, errorStart_);
    if (errorFd < 0)
        errorFile_.clear();
    if (errorFile_.isEmpty())
        process_->setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // The start opens the file it is given: the one opened above, by its
    // descriptor, so that no link put in its place meanwhile is followed.
    else
        process_->setStandardErrorFile(QStringLiteral("/proc/self/fd/%1").arg(errorFd), QIODevice::Append);
#else
    else
        process_->setStandardErrorFile(errorFile_, QIODevice::Append);
#endif
    process_->setWorkingDirectory(instance_.workDir());

    const QString appDir = QCoreApplication::applicationDirPath();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"), QDir::toNativeSeparators(appDir));
    const QString oldPath = env.value(QStringLiteral("PATH"));
    // An empty element of PATH would mean the working folder: leave none.
    const QString ownDir = QDir::fromNativeSeparators(appDir);
    env.insert(QStringLiteral("PATH"),
               oldPath.isEmpty() ? ownDir : ownDir + QDir::listSeparator() + oldPath);
    process_->setProcessEnvironment(env);

    runTime_.start();
    process_->start(instance_.exeFilePath(), instance_.params(), QIODevice::ReadWrite);
#ifdef Q_OS_UNIX
    if (errorFd >= 0)
        ::close(errorFd);
#endif
    if (sync)
        process_->waitForStarted(kWaitMs);
    keepRunning_ = true;
}

void SrvWrapper::serviceStarted()
{
    emit started(instance_.name());
}

void SrvWrapper::serviceFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (exitStatus == QProcess::CrashExit)
        qCritical().noquote() << instance_.name() << tr("is crashed with code ") << exitCode;
    // What the run wrote on its error output, the end of it.
    qint64 end = errorStart_;
    const qint64 from = errorFile_.isEmpty() ? 0 : qMax(errorStart_, QFileInfo(errorFile_).size() - kRepeatedBytes);
    const QByteArray text = errorFile_.isEmpty() ? QByteArray() : readErrorFile(errorFile_, from, &end).trimmed();
    if (!text.isEmpty()) {
        qWarning().noquote() << QStringLiteral("%1 wrote on its error output (%2)%3:\n%4")
                                    .arg(instance_.name(), errorFile_,
                                         from > errorStart_ ? QStringLiteral(", the end") : QString(),
                                         QString::fromLocal8Bit(text));
    }
    errorStart_ = end;
    emit finished(instance_.name());
    if (!keepRunning_)
        return;
    // Never start again from inside the process's own signal: a timer does it.
    if (runTime_.isValid() && runTime_.elapsed() >= STABLE_RUN_MS)
        nextDelayMs_ = 0;
    // Each restart is said, with how the program ended and the wait before
    // it starts again (doubling while it keeps ending within a minute).
    qWarning().noquote() << QStringLiteral("RESTART %1: it %2 after %3 s; started again in %4 s")
                                .arg(instance_.exeFilePath(),
                                     exitStatus == QProcess::CrashExit
                                         ? QStringLiteral("was ended by signal %1").arg(exitCode)
                                         : QStringLiteral("ended with exit code %1").arg(exitCode))
                                .arg(runTime_.isValid() ? double(runTime_.elapsed()) / 1000.0 : 0.0, 0, 'f', 1)
                                .arg(double(nextDelayMs_) / 1000.0, 0, 'f', 1);
    restartTimer_->start(nextDelayMs_);
    nextDelayMs_ = nextDelayMs_ == 0 ? FIRST_BACKOFF_MS : qMin(nextDelayMs_ * 2, MAX_BACKOFF_MS);
}

void SrvWrapper::error(QProcess::ProcessError error)
{
    qCritical().noquote() << instance_.name() << tr("Error: ") + QString::number(int(error));
}

} // namespace brass
