#include "srvroot.h"

#include "guardsession.h"
#include "leftovers.h"
#include "runsafety.h"
#include "srvwrappercfg.h"

#include "confighelper/fileconfighelper.h"
#include "confighelper/ownerfile.h"
#include "daemon/basedaemonroot.h"
#include "logger/loggermanager.h"
#include "srvmanifest/basesrvwrapper.h"
#include "srvmanifest/srvwrapper.h"
#include "srvmanifest/srvmanifest.h"
#include "nalvexversion.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextCodec>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

const QString SrvRoot::SERVICE_NAME = QStringLiteral("ostrevan");
const QString SrvRoot::APP_VERSION = QStringLiteral(NALVEX_VERSION);
const QByteArray SrvRoot::RESTART_COMMAND = QByteArrayLiteral("RESTART_ALL");

namespace {

const int kGuardAttempts = 10;
const int kGuardPauseMs = 200;
// Guard connections being read at once; more are closed at once, so a flood
// of clients cannot use up the process's files.
const int kMaxGuardSessions = 32;

const char kQueueResource[] = ":/run.queue";

// Equal texts, compared in a time that does not depend on where they differ.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size() || a.isEmpty())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// Why the queue's program at path is not there to be started.
QString missingReason(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("no such program");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not a program file");
    return QStringLiteral("not executable (mode %1)").arg(uint(st.st_mode & 07777), 4, 8, QLatin1Char('0'));
}

QString canonicalExe(const brass::ExeInstance &instance)
{
    const QString canonical = QFileInfo(instance.exeFilePath()).canonicalFilePath();
    return canonical.isEmpty() ? instance.exeFilePath() : canonical;
}

// The run queue as the manifest reads it (a missing file is seeded from the
// built-in queue first), or no programs when its folder may be changed by
// someone else.
// logRefusal: what is wrong with the queue is said (else only given in
// problems).
QList<brass::ExeInstance> readQueue(const SrvWrapperCfg &config, bool logRefusal, QStringList *missing = nullptr,
                                    QStringList *problems = nullptr)
{
    QString error;
    if (!runsafety::trustedDir(SrvWrapperCfg::servicesDirPath(), &error)) {
        const QString line = QStringLiteral("RUN QUEUE refused: %1").arg(error);
        if (logRefusal)
            qCritical().noquote() << line;
        if (problems)
            *problems = QStringList{line};
        return {};
    }
    const brass::SrvManifest manifest(QLatin1String(kQueueResource), SrvWrapperCfg::servicesFilePath(),
                                      config.workDir(), SrvWrapperCfg::servicesDirPath(), logRefusal);
    if (missing)
        *missing = manifest.missingPrograms();
    if (problems)
        *problems = manifest.problems();
    // Said at each start of the programs, not at every look for one missing.
    if (logRefusal) {
        for (const QString &warning : manifest.warnings())
            qWarning().noquote() << warning;
    }
    return manifest.instances();
}

void killStaleProcesses()
{
    const SrvWrapperCfg config;
    leftovers::StopTimes exes;
    for (const brass::ExeInstance &instance : readQueue(config, false))
        exes.insert(canonicalExe(instance), instance.stopTimeoutSec());
    const QString appDir = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    leftovers::killStaleProcesses(config.runPath(), exes, appDir);
}

} // namespace

SrvRoot::SrvRoot(int &argc, char **argv)
    : QObject(nullptr), brass::ServiceBase(argc, argv, SERVICE_NAME)
{
    setServiceDescription(SERVICE_NAME);
    setServiceFlags(brass::ServiceBase::CanBeSuspended | brass::ServiceBase::NeedsStopOnShutdown);
    setStartupType(brass::ServiceController::AutoStartup);
}

SrvRoot::~SrvRoot()
{
    // Programs a stop did not take down (a start abandoned half-way) go
    // here, while the application object still exists.
    if (!wrappers.isEmpty())
        stopServices();
    delete guard.data();
}

QString SrvRoot::runDirectory() const
{
    return SrvWrapperCfg().runPath();
}

QString SrvRoot::startRefusal() const
{
    return SrvWrapperCfg().startRefusal();
}

QString SrvRoot::tokenFilePath()
{
    return SrvWrapperCfg().runPath() + QStringLiteral("/ostrevan.token");
}

QString SrvRoot::pausedFilePath()
{
    return SrvWrapperCfg().runPath() + QStringLiteral("/ostrevan.paused");
}

void SrvRoot::start()
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setApplicationName(SERVICE_NAME);
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvenna.example"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvenna"));
    QCoreApplication::setApplicationVersion(APP_VERSION);
    setUpLocale();

    const SrvWrapperCfg config;
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    LoggerManager::setKeepLogHandlers(config.keepLogsHandlers());
    LoggerManager::initLog(config.loggerPath(), uint(qMax(0, config.keepLogs())), config.rotateLogs(), QtDebugMsg);
    // A configuration file that is missing is said here, once, in the log.
    brass::FileConfigHelper::releaseMissingReports();
    // The programs' error output beside the logs: what a program says before
    // its own log opens (or when it cannot open it) is kept.
    brass::SrvWrapper::setErrorFolder(config.loggerPath());
    // Its settings against their table: a wrong one refuses the start, named;
    // a wrong one that has a safe default is said once, with the value used.
    const QStringList refusals = brass::SettingsTable::sayWarnings({config.checkFile()});
    if (!refusals.isEmpty()) {
        failService(1, tr("The settings cannot be used"), refusals.join(QStringLiteral("; ")));
        LoggerManager::releaseLog();
        return;
    }
    // Its settings file the account's alone (0600), as the installation
    // gives the server's.
    const QString narrowed = brass::FileConfigHelper::narrowMode(SrvWrapperCfg::configFilePath(), 0600);
    if (!narrowed.isEmpty())
        qWarning().noquote() << narrowed;

    if (isAnotherInstanceRunning()) {
        abandonStart(QStringLiteral("another copy holds %1")
                         .arg(brass::ServiceController::lockFilePath(runDirectory(), SERVICE_NAME)));
        return;
    }
    if (!listenGuard()) {
        abandonStart(QStringLiteral("the guard port 127.0.0.1:%1 is held by another installation").arg(guardPort()));
        return;
    }
    writeToken();
    qDebug() << "start";
    lookAgainTimer = new QTimer(this);
    lookAgainTimer->setInterval(LOOK_AGAIN_MS);
    connect(lookAgainTimer, &QTimer::timeout, this, &SrvRoot::lookAgain);
    if (QFileInfo::exists(pausedFilePath())) {
        // Paused before this start (-pause, then an upgrade or a restart):
        // the administrator's pause holds until -resume.
        startedPaused = true;
        setPausedAtStart();
        qWarning().noquote() << QStringLiteral("PAUSED: %1 says the manager was paused; no program is started "
                                               "until ostrevan -resume")
                                    .arg(pausedFilePath());
        killStaleProcesses();
        return;
    }
    startServices();
}

quint16 SrvRoot::guardPort()
{
    bool ok = false;
    const uint port = qEnvironmentVariable("OSTREVAN_GUARD_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 0xFFFF ? quint16(port) : GUARD_PORT;
}

bool SrvRoot::listenGuard()
{
    guard = new QTcpServer(this);
    connect(guard.data(), &QTcpServer::newConnection, this, &SrvRoot::guardConnected);
    // The IPv4 loopback address only: the guard is no door to the network.
    for (int attempt = 0; attempt < kGuardAttempts; ++attempt) {
        if (guard->listen(QHostAddress::LocalHost, guardPort())) {
            qWarning().noquote() << QStringLiteral("GUARD %1 failed attempts, listening on %2:%3")
                                        .arg(attempt)
                                        .arg(guard->serverAddress().toString())
                                        .arg(guard->serverPort());
            return true;
        }
        QThread::msleep(kGuardPauseMs);
    }
    return false;
}

void SrvRoot::abandonStart(const QString &detail)
{
    failService(1, tr("The service is already running!"), detail);
    LoggerManager::releaseLog();
}

void SrvRoot::writeToken()
{
    QByteArray random(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    token = random.toHex();
    QString error;
    if (!brass::OwnerFile::writeAtomic(tokenFilePath(), token + '\n', &error)) {
        qCritical().noquote() << QStringLiteral("GUARD token not written, restarts refused: %1").arg(error);
        token.clear();
    }
}

void SrvRoot::stop()
{
    if (lookAgainTimer)
        lookAgainTimer->stop();
    waiting.clear();
    stopServices();
    if (!token.isEmpty())
        QFile::remove(tokenFilePath());
    token.clear();
    LoggerManager::releaseLog();
}

void SrvRoot::pause()
{
    for (brass::BaseSrvWrapper *wrapper : qAsConst(wrappers))
        wrapper->stop(true);
    recordChildren();
    QString error;
    if (!brass::OwnerFile::writeAtomic(pausedFilePath(), QByteArrayLiteral("paused\n"), &error))
        qCritical().noquote() << QStringLiteral("PAUSED, but not kept over a restart: %1").arg(error);
}

void SrvRoot::resume()
{
    if (QFileInfo::exists(pausedFilePath()) && !QFile::remove(pausedFilePath()))
        qCritical().noquote() << QStringLiteral("RESUMED, but %1 cannot be removed: the next start is paused again")
                                     .arg(pausedFilePath());
    if (startedPaused) {
        // Nothing was started yet: the run queue is read now.
        startedPaused = false;
        startServices();
        return;
    }
    for (brass::BaseSrvWrapper *wrapper : qAsConst(wrappers))
        wrapper->start(true);
    recordChildren();
}

void SrvRoot::processCommand(int code)
{
    qWarning().noquote() << QStringLiteral("COMMAND %1").arg(code);
}

void SrvRoot::execCmd(int code)
{
    processCommand(code);
}

void SrvRoot::restartService(const QString &name)
{
    for (brass::BaseSrvWrapper *wrapper : qAsConst(wrappers)) {
        if (wrapper->instance().name() == name) {
            wrapper->stop(true);
            wrapper->start(false);
        }
    }
}

void SrvRoot::startServices()
{
    stopServices();
    const SrvWrapperCfg config;
    QStringList missing;
    const QList<brass::ExeInstance> queue = readQueue(config, true, &missing, &queueProblems);
    QMap<QString, QString> now;
    for (const QString &program : qAsConst(missing))
        now.insert(program, missingReason(program));
    for (const brass::ExeInstance &instance : queue) {
        if (!instance.isValid())
            continue;
        QString error;
        if (!runsafety::trustedExecutable(instance.exeFilePath(), &error)) {
            now.insert(instance.exeFilePath(), error);
            continue;
        }
        startProgram(instance);
    }
    noteWaiting(now);
    recordChildren();
}

void SrvRoot::startProgram(const brass::ExeInstance &instance)
{
    qDebug().noquote() << "START" << instance.exeFilePath();
    brass::BaseSrvWrapper *wrapper = brass::BaseSrvWrapper::create(instance, this);
    if (!wrapper)
        return;
    // Every (re)start of the program updates the record of our children.
    connect(wrapper, &brass::BaseSrvWrapper::started, this, &SrvRoot::recordChildren);
    wrapper->start(true);
    wrappers.append(wrapper);
}

void SrvRoot::noteWaiting(const QMap<QString, QString> &now)
{
    // A program that cannot be started is said once (not at every restart
    // of the others, nor at every look); said again when its reason changes.
    for (auto it = now.constBegin(); it != now.constEnd(); ++it) {
        if (waiting.value(it.key()) != it.value())
            qCritical().noquote() << QStringLiteral("SKIP %1: %2; looked for again every %3 s")
                                         .arg(it.key(), it.value())
                                         .arg(LOOK_AGAIN_MS / 1000);
    }
    waiting = now;
    if (!lookAgainTimer)
        return;
    if (waiting.isEmpty())
        lookAgainTimer->stop();
    else if (!lookAgainTimer->isActive())
        lookAgainTimer->start();
}

void SrvRoot::lookAgain()
{
    // While paused nothing starts; the look goes on after -resume.
    if (waiting.isEmpty() || isPaused())
        return;
    const SrvWrapperCfg config;
    QStringList missing;
    QStringList problems;
    const QList<brass::ExeInstance> queue = readQueue(config, false, &missing, &problems);
    if (queue.isEmpty() && missing.isEmpty() && !problems.isEmpty()) {
        // The queue was changed while the manager runs and cannot be read
        // now: the programs waiting stay waiting (started once it is
        // mended), and what is wrong is said once, not at every look.
        if (problems != queueProblems) {
            for (const QString &line : qAsConst(problems))
                qCritical().noquote() << line;
        }
        queueProblems = problems;
        return;
    }
    queueProblems = problems;
    // Only the programs that were waiting: a change of the queue's other
    // entries takes effect at the next start, as ever.
    QMap<QString, QString> now;
    for (const QString &program : qAsConst(missing)) {
        if (waiting.contains(program))
            now.insert(program, missingReason(program));
    }
    bool started = false;
    for (const brass::ExeInstance &instance : queue) {
        const QString path = instance.exeFilePath();
        if (!instance.isValid() || !waiting.contains(path))
            continue;
        QString error;
        if (!runsafety::trustedExecutable(path, &error)) {
            now.insert(path, error);
            continue;
        }
        qWarning().noquote() << QStringLiteral("FOUND %1: started (it was %2)").arg(path, waiting.value(path));
        startProgram(instance);
        started = true;
    }
    noteWaiting(now);
    if (started)
        recordChildren();
}

void SrvRoot::stopServices()
{
    while (!wrappers.isEmpty()) {
        brass::BaseSrvWrapper *wrapper = wrappers.takeLast();
        const brass::ExeInstance instance = wrapper->instance();
        qDebug().noquote() << "STOP" << instance.exeFilePath();
        wrapper->disconnect(this);
        wrapper->stop(true);
        delete wrapper;
        // Copies of the program that it started itself (none normally).
        leftovers::endExecutables({{canonicalExe(instance), instance.stopTimeoutSec()}});
    }
    killStaleProcesses();
}

void SrvRoot::recordChildren()
{
    QList<leftovers::Child> children;
    for (brass::BaseSrvWrapper *wrapper : qAsConst(wrappers)) {
        const QProcess *process = wrapper->findChild<QProcess *>();
        if (process && process->processId() > 0)
            children.append({process->processId(), canonicalExe(wrapper->instance())});
    }
    leftovers::recordChildren(SrvWrapperCfg().runPath(), children);
}

void SrvRoot::guardConnected()
{
    if (!guard)
        return;
    while (QTcpSocket *socket = guard->nextPendingConnection()) {
        if (openSessions >= kMaxGuardSessions) {
            qWarning().noquote() << QStringLiteral("GUARD busy, connection closed");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++openSessions;
        auto *session = new GuardSession(socket, this);
        connect(session, &GuardSession::commandReceived, this, &SrvRoot::guardCommand);
        connect(session, &GuardSession::rejected, this,
                [](const QString &reason) { qWarning().noquote() << QStringLiteral("GUARD ignored: %1").arg(reason); });
        connect(session, &QObject::destroyed, this, [this]() { --openSessions; });
    }
}

void SrvRoot::guardCommand(const QByteArray &line)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() != 2 || words.at(0) != RESTART_COMMAND || !sameSecret(words.at(1), token)) {
        qWarning().noquote() << QStringLiteral("GUARD ignored: not an authenticated %1")
                                    .arg(QString::fromLatin1(RESTART_COMMAND));
        return;
    }
    if (isPaused()) {
        qWarning().noquote() << QStringLiteral("GUARD ignored while paused");
        return;
    }
    qWarning().noquote() << QStringLiteral("GUARD %1").arg(QString::fromLatin1(RESTART_COMMAND));
    stopServices();
    startServices();
}

void SrvRoot::setUpLocale(const QLocale &locale)
{
    brass::BaseDaemonRoot::installTranslations(this, locale, SrvWrapperCfg().translationsPath());
}

void SrvRoot::setUpLocale()
{
    setUpLocale(SrvWrapperCfg().locale());
}
