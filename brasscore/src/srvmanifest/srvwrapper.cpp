#include "srvmanifest/srvwrapper.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QProcessEnvironment>
#include <QTimer>

namespace brass {

namespace {
const int kWaitMs = 30000;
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
        process_->setStandardErrorFile(QProcess::nullDevice());
    }
    if (process_->state() != QProcess::NotRunning)
        waitOrKill(); // stopped by an asynchronous start a moment ago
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
