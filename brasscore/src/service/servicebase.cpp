/*
 * Runs a program as a service or, when it is given a verb, acts on the installed or running
 * service from outside. exec() chooses between the two: runVerb() mostly goes through
 * ServiceController, while runService() takes the instance lock, calls start(), serves the control
 * socket in the event loop and finally calls stop(). Stop requests come as signals through a
 * socket pair, as a "terminate" line, or from quitService(), and set the exit code before they
 * leave the loop. The busy flag keeps one control request from starting inside another. At the end
 * the socket file, the lock and the held connections are given up in that order.
 */
#include "service/servicebase.h"
#include "service/servicebase_p.h"

#include "confighelper/dircreator.h"
#include "confighelper/fileconfighelper.h"
#include "confighelper/initconfig.h"
#include "service/localpeer.h"
#include "sys/systemlog.h"
#include "versions/appversionmanager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

ServiceBase *ServiceBase::_instance = nullptr;

namespace {

// Self-pipe: the signal handler writes the signal number, the event loop
// reads it. [0] is written, [1] read.
int s_signalPipe[2] = {-1, -1};
// What the process did on these signals before, kept so that restoreSignalHandlers() can put it
// back.
struct sigaction s_previousTerm;
struct sigaction s_previousInt;
struct sigaction s_previousPipe;

// Runs in signal context, where few calls are allowed, write() among them; the real work is left
// to signalArrived(). errno is kept because the interrupted code may be about to read it.
extern "C" void onStopSignal(int signal)
{
    const int savedErrno = errno;
    const char byte = char(signal);
    if (s_signalPipe[0] >= 0) {
        ssize_t ignored = ::write(s_signalPipe[0], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

const int kTerminateWaitMs = 120000;

} // namespace

ServiceBasePrivate::ServiceBasePrivate(ServiceBase *q, int &argc, char **argv, const QString &name)
    : q(q), argc(argc), argv(argv), name(name), description(name)
{
}

ServiceBasePrivate::~ServiceBasePrivate()
{
    closeControl();
    restoreSignalHandlers();
}

// Fails before any signal is touched when no socket pair can be had. The pair is made once and
// reused, as restoreSignalHandlers() leaves it open.
bool ServiceBasePrivate::installSignalHandlers()
{
    if (s_signalPipe[0] < 0
        && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_signalPipe) != 0) {
        s_signalPipe[0] = s_signalPipe[1] = -1;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &s_previousTerm);
    ::sigaction(SIGINT, &action, &s_previousInt);
    // A client that leaves early must not kill the service with SIGPIPE.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &s_previousPipe);
    signalNotifier = new QSocketNotifier(s_signalPipe[1], QSocketNotifier::Read, this);
    connect(signalNotifier, &QSocketNotifier::activated, this, &ServiceBasePrivate::signalArrived);
    return true;
}

void ServiceBasePrivate::restoreSignalHandlers()
{
    // signalNotifier marks the handlers as installed, so a second call, such as the one from the
    // destructor, does not put the old actions back twice.
    if (!signalNotifier)
        return;
    ::sigaction(SIGTERM, &s_previousTerm, nullptr);
    ::sigaction(SIGINT, &s_previousInt, nullptr);
    ::sigaction(SIGPIPE, &s_previousPipe, nullptr);
    delete signalNotifier;
    signalNotifier = nullptr;
}

// Runs in the event loop, so the code here is not bound by the limits of a signal handler. The
// CannotBeStopped flag is not asked: it refuses the terminate line, not a signal.
void ServiceBasePrivate::signalArrived()
{
    char buffer[16];
    ssize_t n;
    int last = 0;
    // Read until the pair is empty, or the notifier would fire again at once. Several signals
    // collapse into one stop, and the last number is the one logged.
    while ((n = ::read(s_signalPipe[1], buffer, sizeof(buffer))) > 0)
        last = buffer[n - 1];
    qWarning().noquote() << QStringLiteral("Signal %1 received, %2 stops").arg(last).arg(name);
    exitCode = 0;
    // Seen while start() still runs (no loop to leave yet) it ends the
    // service as soon as start() returns.
    stopRequested = true;
    QCoreApplication::exit(0);
}

// A failure is logged and the service goes on without a control socket, since runService() does
// not look at the result; signals still stop it.
bool ServiceBasePrivate::listenControl()
{
    control = new QLocalServer(this);
    connect(control, &QLocalServer::newConnection, this, &ServiceBasePrivate::acceptControl);
    const QString path = ServiceController::controlSocketPath(q->runDirectory(), name);
    if (!LocalPeer::listenPrivate(control, path)) {
        qWarning().noquote() << QStringLiteral("Control socket %1 cannot be opened: %2").arg(path, control->errorString());
        delete control.data();
        return false;
    }
    return true;
}

// Has to run while the instance lock is held: without the lock the file may already be another
// copy's socket, and it is left alone.
void ServiceBasePrivate::closeControl()
{
    if (!control)
        return;
    // Read before close(), after which the server no longer knows its name.
    const QString path = control->fullServerName();
    control->close();
    delete control.data();
    // Our own socket file (the lock is still ours): remove it.
    if (lock && lock->isLocked())
        QFile::remove(path);
}

void ServiceBasePrivate::acceptControl()
{
    while (control && control->hasPendingConnections()) {
        QLocalSocket *socket = control->nextPendingConnection();
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        qint64 uid = -1;
        if (!LocalPeer::isTrustedPeer(socket, &uid)) {
            qWarning().noquote() << QStringLiteral("Control connection of uid %1 refused").arg(uid);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // One line within the deadline, else the connection is closed.
        auto *deadline = new QTimer(socket);
        // The timer is a child of the socket and goes with it. If a reply was sent in time,
        // answer() ignores the late call, so a client waiting for the end of the service is not
        // cut off.
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [this, socket]() { answer(socket, "error timeout"); });
        deadline->start(ServiceController::LineTimeoutMs);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { readControl(socket); });
        // Bytes that came before the connect above may raise no readyRead of their own, so they
        // are read here.
        if (socket->bytesAvailable() > 0)
            readControl(socket);
    }
}

void ServiceBasePrivate::readControl(QLocalSocket *socket)
{
    if (socket->property("answered").toBool())
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= ServiceController::MaxLineLength)
            answer(socket, "error line too long");
        return;
    }
    // The extra byte leaves room for the newline. A longer line comes back cut, without one, and
    // is refused.
    const QByteArray line = socket->readLine(ServiceController::MaxLineLength + 1);
    if (!line.endsWith('\n')) {
        answer(socket, "error line too long");
        return;
    }
    // An empty reply means that handleLine() has written to the socket itself and keeps it open,
    // as terminate does.
    const QByteArray reply = handleLine(line.trimmed(), socket);
    if (!reply.isEmpty())
        answer(socket, reply);
}

// Sends the one reply a connection gets and closes it. The property marks the socket as answered,
// so a timeout or further input after the reply changes nothing; disconnectFromServer() still
// sends what is waiting.
void ServiceBasePrivate::answer(QLocalSocket *socket, const QByteArray &text)
{
    if (socket->property("answered").toBool())
        return;
    socket->setProperty("answered", true);
    socket->write(text + '\n');
    socket->flush();
    if (text.startsWith("error"))
        qWarning().noquote() << QStringLiteral("Control request refused: %1").arg(QString::fromUtf8(text));
    socket->disconnectFromServer();
}

// Checks the flag first, then busy, then the state: a second "pause" gives "ok" without calling
// pause() again.
QByteArray ServiceBasePrivate::changeState(bool pause)
{
    if (!(flags & ServiceBase::CanBeSuspended))
        return pause ? QByteArrayLiteral("error cannot be paused") : QByteArrayLiteral("error cannot be resumed");
    if (busy)
        return QByteArrayLiteral("error busy");
    if (paused == pause)
        return QByteArrayLiteral("ok");
    // busy covers the hook in case it runs an event loop of its own, in which another line could
    // come in. paused changes after the hook returns, so status reports the old state until then.
    busy = true;
    if (pause)
        q->pause();
    else
        q->resume();
    paused = pause;
    busy = false;
    return QByteArrayLiteral("ok");
}

// status and version are answered whether or not busy is set. Pause and resume make their own busy
// check, after the flag check; the lines further down are refused while busy.
QByteArray ServiceBasePrivate::handleLine(const QByteArray &line, QLocalSocket *socket)
{
    if (line == "status")
        return paused ? QByteArrayLiteral("paused") : QByteArrayLiteral("running");
    // The version of the program that runs, which an upgrade may have
    // replaced on disk since it started.
    if (line == "version")
        return "version " + q->serviceVersion().toUtf8();
    if (line == "pause" || line == "resume")
        return changeState(line == "pause");
    if (busy)
        return QByteArrayLiteral("error busy");
    if (line == "terminate") {
        if (flags & ServiceBase::CannotBeStopped)
            return QByteArrayLiteral("error cannot be stopped");
        // The client learns that the service has ended when this
        // connection closes, after stop().
        socket->setProperty("answered", true);
        socket->write("ok\n");
        socket->flush();
        waitingForEnd.append(socket);
        // Stays set until runService() is through with stop(), so no other command starts during
        // the shutdown.
        busy = true;
        exitCode = 0;
        QCoreApplication::exit(0);
        return QByteArray();
    }
    if (line.startsWith("command ")) {
        bool ok = false;
        // For "command 7" the text after the first 8 bytes is "7". toInt() would also take "+7" or
        // a leading blank, which are refused here; "command 256" fails the range.
        const QByteArray number = line.mid(8);
        const int code = number.toInt(&ok);
        if (!ok || code < 0 || code > 255 || number.startsWith('+') || number.startsWith(' '))
            return QByteArrayLiteral("error bad command code");
        busy = true;
        q->processCommand(code);
        busy = false;
        return QByteArrayLiteral("ok");
    }
    return QByteArrayLiteral("error unknown command");
}

ServiceBase::ServiceBase(int &argc, char **argv, const QString &name)
    : d(new ServiceBasePrivate(this, argc, argv, name))
{
    if (!_instance)
        _instance = this;
}

ServiceBase::~ServiceBase()
{
    // Dropped first: this closes the control socket and puts the signal actions back while
    // instance() still answers.
    d.reset();
    if (_instance == this)
        _instance = nullptr;
}

ServiceBase *ServiceBase::instance()
{
    return _instance;
}

QString ServiceBase::serviceName() const
{
    return d->name;
}

QString ServiceBase::serviceDescription() const
{
    return d->description;
}

void ServiceBase::setServiceDescription(const QString &description)
{
    d->description = description;
}

ServiceBase::ServiceFlags ServiceBase::serviceFlags() const
{
    return d->flags;
}

void ServiceBase::setServiceFlags(ServiceFlags flags)
{
    d->flags = flags;
}

ServiceController::StartupType ServiceBase::startupType() const
{
    return d->startupType;
}

void ServiceBase::setStartupType(ServiceController::StartupType type)
{
    d->startupType = type;
}

QString ServiceBase::runDirectory() const
{
    return QStringLiteral("/run/") + d->name;
}

QString ServiceBase::serviceVersion() const
{
    // With the build's commit: two builds of one version are told apart, a
    // build of the same commit is the same.
    return AppVersionManager::versionWithCommit(AppVersionManager::getVersions().value(d->name).version());
}

bool ServiceBase::isAnotherInstanceRunning() const
{
    return d->anotherRunning;
}

// exit() has no effect before the event loop runs, so quitRequested carries a quit made inside
// start() to runService(), which then ends without calling stop().
void ServiceBase::quitService(int exitCode)
{
    d->quitRequested = true;
    d->exitCode = exitCode;
    QCoreApplication::exit(exitCode);
}

void ServiceBase::failService(int exitCode, const QString &reason, const QString &detail)
{
    // The whole reason in the log too: an administrator reads the log, and
    // a service manager may have sent standard error nowhere.
    const QString text = detail.isEmpty() ? reason : reason + QStringLiteral(" (") + detail + QLatin1Char(')');
    qCritical().noquote() << text;
    reportStartFailure(text);
    quitService(exitCode == 0 ? 1 : exitCode);
}

void ServiceBase::reportStartFailure(const QString &text) const
{
    const QByteArray name = d->name.toLocal8Bit();
    const QByteArray line = text.toLocal8Bit();
    brass::sayOutsideTheLog(name, name + ": " + line, line);
}

bool ServiceBase::isPaused() const
{
    return d->paused;
}

// Sets the state alone; pause() is not called, so start() has to begin in the paused condition
// itself. Without CanBeSuspended it does nothing, as no resume would be accepted.
void ServiceBase::setPausedAtStart()
{
    if (d->flags & CanBeSuspended)
        d->paused = true;
}

void ServiceBase::createApplication(int &argc, char **argv)
{
    if (!QCoreApplication::instance())
        d->ownApp.reset(new QCoreApplication(argc, argv));
}

void ServiceBase::printUsage(bool toError) const
{
    const QString text = QStringLiteral(
        "Usage: %1 [verb]\n"
        "  (none), -exec, -e              run the service in the foreground\n"
        "  -install, -i [account [password]]\n"
        "                                 write the systemd unit %1.service running as account\n"
        "                                 (default %2, which must exist) and enable it; the\n"
        "                                 password is not used on this system\n"
        "  -uninstall, -u                 disable and remove the unit\n"
        "  -terminate, -t                 stop the running service and wait until it has ended\n"
        "  -pause, -p                     pause the running service\n"
        "  -resume, -r                    resume the paused service\n"
        "  -command, -c <0-255>           send a command code to the running service\n"
        "  -version, -v, --version        print the version and the service state\n"
        "  -help, -h, --help              print this text\n")
                             .arg(d->name, defaultAccount());
    std::fputs(text.toLocal8Bit().constData(), toError ? stderr : stdout);
}

QString ServiceBase::defaultAccount()
{
    // The installation's account bears the name of its work folder.
    const QString word = InitConfig::appWorkDir();
    return word.isEmpty() ? QStringLiteral("nalvex") : word.toLower();
}

int ServiceBase::exec()
{
    // Copied before the application object exists, because Qt may take options of its own out of
    // argc and argv.
    QStringList arguments;
    for (int i = 1; i < d->argc; ++i)
        arguments << QString::fromLocal8Bit(d->argv[i]);
    createApplication(d->argc, d->argv);
    // A configuration file that is missing is reported once, to the log of
    // the running service, not by every verb.
    FileConfigHelper::holdBackMissingReports();
    if (arguments.isEmpty() || (arguments.size() == 1
                                && (arguments.first() == QLatin1String("-exec")
                                    || arguments.first() == QLatin1String("-e"))))
        return runService();
    DirCreator::setCreationHeld(true);
    const int code = runVerb(arguments);
    DirCreator::setCreationHeld(false);
    return code;
}

namespace {

// Root and the service's user may use the control socket.
bool mayControl(const ServiceController &controller)
{
    const uid_t me = ::geteuid();
    if (me == 0)
        return true;
    // The run folder belongs to the service's user; without one nothing
    // runs, which the attempt itself then says.
    struct stat folder;
    if (::stat(QFile::encodeName(QFileInfo(controller.controlSocketPath()).path()).constData(), &folder) != 0)
        return true;
    return folder.st_uid == me;
}

} // namespace

// Returns 0 for success, 1 for a failed action and 2 for a wrong call. A verb with too many
// arguments or a bad number matches no branch and falls through to the usage text.
int ServiceBase::runVerb(const QStringList &arguments)
{
    const QString verb = arguments.first();
    const int extra = arguments.size() - 1;
    auto is = [&verb](const char *longForm, const char *shortForm, const char *gnuForm = nullptr) {
        return verb == QLatin1String(longForm) || verb == QLatin1String(shortForm)
               || (gnuForm && verb == QLatin1String(gnuForm));
    };
    const QByteArray name = d->name.toLocal8Bit();
    if (is("-help", "-h", "--help") && extra == 0) {
        printUsage(false);
        return 0;
    }
    const ServiceController controller(d->name, runDirectory());
    QString error;
    // Success is said on the standard output, a failure with its reason on
    // the standard error.
    auto outcome = [&error, &name](bool ok, const QString &done) {
        if (ok)
            std::printf("%s: %s\n", name.constData(), done.toLocal8Bit().constData());
        else
            std::fprintf(stderr, "%s: %s\n", name.constData(),
                         (error.isEmpty() ? QStringLiteral("failed") : error).toLocal8Bit().constData());
        return ok ? 0 : 1;
    };

    if (is("-version", "-v", "--version") && extra == 0) {
        QString state = controller.state();
        const bool runs = !state.isEmpty();
        if (!runs) {
            // A control socket this user may not reach (a member of the
            // service's group, say: the socket or its folder is closed to
            // it) hides whether the service runs: that is said, never
            // "stopped".
            const QByteArray socket = QFile::encodeName(controller.controlSocketPath());
            // Connecting to a socket file needs write permission. EACCES means the file or its
            // folder is closed to this user; a missing file gives ENOENT and counts as stopped.
            if (::access(socket.constData(), W_OK) != 0 && errno == EACCES)
                state = QStringLiteral("running or stopped: only the service's user or root may ask");
            else
                state = QStringLiteral("stopped");
        }
        // A copy that runs another version (the one an upgrade replaced)
        // is told apart from this program's.
        if (runs) {
            const QString running = controller.runningVersion();
            if (running != serviceVersion())
                state += QStringLiteral(" %1: restart it to run %2")
                             .arg(running.isEmpty() ? QStringLiteral("an earlier version") : running, serviceVersion());
        }
        std::printf("%s %s: %s, %s\n", name.constData(), serviceVersion().toLocal8Bit().constData(),
                    controller.isInstalled() ? "installed" : "not installed", state.toLocal8Bit().constData());
        return 0;
    }
    if (is("-install", "-i") && extra <= 2) {
        const QString program = QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath();
        const QString account = extra >= 1 ? arguments.at(1) : defaultAccount();
        ServiceController::UnitPlace place;
        place.workRoot = QDir::cleanPath(QFileInfo(InitConfig::defaultWorkDir()).absoluteFilePath());
        if (!qEnvironmentVariableIsEmpty("ALLUSERSPROFILE"))
            place.allUsersProfile = QDir::cleanPath(QFileInfo(qEnvironmentVariable("ALLUSERSPROFILE")).absoluteFilePath());
        const bool ok = controller.install(program, account, d->description, d->startupType, place, &error);
        return outcome(ok, QStringLiteral("unit %1 written (User=%2, work root %3)%4")
                               .arg(controller.unitFilePath(), account, place.workRoot,
                                    d->startupType == ServiceController::AutoStartup
                                        ? QStringLiteral(", enabled where systemd runs")
                                        : QString()));
    }
    if (is("-uninstall", "-u") && extra == 0)
        return outcome(controller.uninstall(&error), QStringLiteral("unit %1 removed").arg(controller.unitFilePath()));
    // The control socket is the service user's alone: anyone else (a member
    // of the service's group, say) is told so rather than that none runs.
    const bool controlVerb = (is("-terminate", "-t") || is("-pause", "-p") || is("-resume", "-r")) && extra == 0;
    if ((controlVerb || (is("-command", "-c") && extra == 1)) && !mayControl(controller)) {
        error = QStringLiteral("only the service's user or root may control it");
        return outcome(false, QString());
    }
    if (is("-terminate", "-t") && extra == 0)
        return outcome(controller.terminate(kTerminateWaitMs, &error), QStringLiteral("stopped"));
    if (is("-pause", "-p") && extra == 0)
        return outcome(controller.pause(&error), QStringLiteral("paused"));
    if (is("-resume", "-r") && extra == 0)
        return outcome(controller.resume(&error), QStringLiteral("running"));
    if (is("-command", "-c") && extra == 1) {
        bool ok = false;
        const QString number = arguments.at(1);
        const int code = number.toInt(&ok);
        // The first character must be a digit, as "+7" is refused by handleLine() too. number is
        // not empty here, since toInt() succeeded.
        if (ok && code >= 0 && code <= 255 && number.at(0).isDigit())
            return outcome(controller.sendCommand(code, &error), QStringLiteral("command %1 handed over").arg(code));
    }
    printUsage(true);
    return 2;
}

// Carries one service run from the start checks to the exit code. The order matters: the run
// folder is prepared before the lock is taken, and the lock must be held before listenControl(),
// which unlinks a leftover socket file.
int ServiceBase::runService()
{
    const QString refusal = startRefusal();
    if (!refusal.isEmpty()) {
        reportStartFailure(refusal);
        return 1;
    }
    const QString run = runDirectory();
    QString error;
    if (!LocalPeer::preparePrivateDir(run, &error)) {
        reportStartFailure(QStringLiteral("run folder refused: %1").arg(error));
        return 1;
    }
    d->lock.reset(new InstanceLock(ServiceController::lockFilePath(run, d->name)));
    const InstanceLock::Result locked = d->lock->tryLock();
    if (locked == InstanceLock::Failed) {
        reportStartFailure(QStringLiteral("instance lock %1 cannot be taken: %2")
                               .arg(d->lock->path(), d->lock->errorString()));
        return 1;
    }
    // A lock held elsewhere is not the end yet: start() still runs and can ask
    // isAnotherInstanceRunning(), for instance to report it in its own way.
    d->anotherRunning = locked == InstanceLock::HeldElsewhere;
    // Installed before start(), so a signal during start() waits in the socket pair until events
    // are handled instead of killing the process half started.
    d->installSignalHandlers();
    d->quitRequested = false;
    d->stopRequested = false;
    d->exitCode = 0;

    start();
    // Whatever start() did not report to its log yet is reported now.
    FileConfigHelper::releaseMissingReports();
    // A copy that does not hold the lock never serves: it ends here even
    // when start() did not notice.
    if (d->quitRequested || d->anotherRunning) {
        if (d->anotherRunning && !d->quitRequested)
            reportStartFailure(QStringLiteral("another copy is running (it holds %1)").arg(d->lock->path()));
        d->restoreSignalHandlers();
        d->lock->unlock();
        // A second copy that was given no code of its own ends with 1; a code of 5 set through
        // quitService() stays 5.
        return d->anotherRunning && d->exitCode == 0 ? 1 : d->exitCode;
    }
    // A stop that was handled during start() skips the loop but still gets stop(), since start()
    // has completed.
    if (!d->stopRequested) {
        d->listenControl();
        QCoreApplication::exec();
    }

    // Commands that arrive while stop() handles events are now refused as busy.
    d->busy = true;
    stop();
    // The socket file goes while the lock is held, so a next copy cannot have its fresh socket
    // removed. The clients are released last: when -terminate sees its connection close, the lock
    // is free for a new start.
    d->closeControl();
    d->restoreSignalHandlers();
    d->lock->unlock();
    // Closing the held connections tells -terminate that the service has ended.
    for (const QPointer<QLocalSocket> &socket : qAsConst(d->waitingForEnd)) {
        // Null when the client has left meanwhile. The socket is deleted directly, as no event
        // loop runs any more to carry out a deleteLater().
        if (socket) {
            socket->flush();
            socket->abort();
            delete socket.data();
        }
    }
    d->waitingForEnd.clear();
    d->busy = false;
    return d->exitCode;
}

} // namespace brass
