#include "service/servicecontroller.h"

#include "confighelper/ownerfile.h"
#include "service/instancelock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

namespace {

const char kUnitDirVariable[] = "NALVEX_SYSTEMD_UNIT_DIR";

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool systemdManaged()
{
    return !qEnvironmentVariableIsSet(kUnitDirVariable) && QFileInfo::exists(QStringLiteral("/run/systemd/system"));
}

bool systemctl(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("systemctl"), arguments) == 0;
}

// A word of an ExecStart line: quoted, with the characters systemd reads
// specially (backslash, quote, specifiers, variables) escaped.
QString quoteForUnit(const QString &word)
{
    QString quoted;
    for (const QChar c : word) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%') || c == QLatin1Char('$'))
            quoted += c;
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool hasControlCharacters(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error)
{
    OwnerFile::removeLeftoversOnce(path);
    QByteArray pattern = OwnerFile::temporaryTemplate(QFile::encodeName(path));
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        setError(error, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    qint64 written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        written += n > 0 ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // rename replaces the directory entry itself: a link of that name is
    // replaced, never written through.
    ok = ok && ::rename(pattern.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) {
        setError(error, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        ::unlink(pattern.constData());
    }
    return ok;
}

// Why no copy answers on the control socket, in this installation's words:
// the socket library calls a socket file that is not there an "Invalid
// name", which it is not.
QString notRunning(const QString &name, const QString &path, const QLocalSocket &socket)
{
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("no running %1 (no control socket %2)").arg(name, path);
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("no running %1 (%2 is left by a copy that has ended)").arg(name, path);
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("the control socket %1 of %2 refuses this user").arg(path, name);
    default:
        return QStringLiteral("no running %1: %2 (%3)").arg(name, socket.errorString(), path);
    }
}

} // namespace

ServiceController::ServiceController(const QString &name, const QString &runDirectory)
    : name_(name), runDirectory_(runDirectory)
{
}

QString ServiceController::serviceName() const
{
    return name_;
}

QString ServiceController::controlSocketPath(const QString &runDirectory, const QString &name)
{
    return runDirectory + QLatin1Char('/') + name + QStringLiteral(".ctl");
}

QString ServiceController::lockFilePath(const QString &runDirectory, const QString &name)
{
    return runDirectory + QLatin1Char('/') + name + QStringLiteral(".lock");
}

QString ServiceController::controlSocketPath() const
{
    return controlSocketPath(runDirectory_, name_);
}

QString ServiceController::lockFilePath() const
{
    return lockFilePath(runDirectory_, name_);
}

QString ServiceController::unitDirectory()
{
    const QString dir = qEnvironmentVariable(kUnitDirVariable);
    return dir.isEmpty() ? QStringLiteral("/etc/systemd/system") : dir;
}

QString ServiceController::unitFilePath() const
{
    return unitDirectory() + QLatin1Char('/') + name_ + QStringLiteral(".service");
}

bool ServiceController::isInstalled() const
{
    // A unit the package put in place counts as installed too.
    return QFileInfo::exists(unitFilePath())
           || (!qEnvironmentVariableIsSet(kUnitDirVariable)
               && QFileInfo::exists(QStringLiteral("/lib/systemd/system/") + name_ + QStringLiteral(".service")));
}

QString ServiceController::request(const QString &line, QString *error) const
{
    QLocalSocket socket;
    socket.connectToServer(controlSocketPath());
    if (!socket.waitForConnected(LineTimeoutMs)) {
        setError(error, notRunning(name_, controlSocketPath(), socket));
        return QString();
    }
    socket.write(line.toUtf8() + '\n');
    if (!socket.waitForBytesWritten(LineTimeoutMs)) {
        setError(error, socket.errorString());
        return QString();
    }
    // An answer may take a while (a pause stops every worker first).
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine() && timer.elapsed() < 120000) {
        if (!socket.waitForReadyRead(1000) && socket.state() != QLocalSocket::ConnectedState)
            break;
    }
    if (!socket.canReadLine()) {
        setError(error, QStringLiteral("%1 gave no answer").arg(name_));
        return QString();
    }
    const QString answer = QString::fromUtf8(socket.readLine(MaxLineLength)).trimmed();
    if (answer.startsWith(QLatin1String("error")))
        setError(error, answer);
    return answer;
}

bool ServiceController::simpleRequest(const QString &line, QString *error) const
{
    return request(line, error) == QLatin1String("ok");
}

QString ServiceController::state() const
{
    const QString answer = request(QStringLiteral("status"));
    return answer == QLatin1String("running") || answer == QLatin1String("paused") ? answer : QString();
}

QString ServiceController::runningVersion() const
{
    const QString answer = request(QStringLiteral("version"));
    return answer.startsWith(QLatin1String("version ")) ? answer.mid(8).trimmed() : QString();
}

bool ServiceController::isRunning() const
{
    return !state().isEmpty();
}

bool ServiceController::pause(QString *error) const
{
    return simpleRequest(QStringLiteral("pause"), error);
}

bool ServiceController::resume(QString *error) const
{
    return simpleRequest(QStringLiteral("resume"), error);
}

bool ServiceController::sendCommand(int code, QString *error) const
{
    if (code < 0 || code > 255) {
        setError(error, QStringLiteral("a command code is 0 to 255"));
        return false;
    }
    return simpleRequest(QStringLiteral("command %1").arg(code), error);
}

bool ServiceController::terminate(int waitMs, QString *error) const
{
    QLocalSocket socket;
    socket.connectToServer(controlSocketPath());
    if (!socket.waitForConnected(LineTimeoutMs)) {
        setError(error, notRunning(name_, controlSocketPath(), socket));
        return false;
    }
    socket.write("terminate\n");
    socket.waitForBytesWritten(LineTimeoutMs);
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && timer.elapsed() < waitMs)
        socket.waitForReadyRead(200);
    const QString answer = QString::fromUtf8(socket.readLine(MaxLineLength)).trimmed();
    if (answer != QLatin1String("ok")) {
        setError(error, answer.isEmpty() ? QStringLiteral("%1 gave no answer").arg(name_) : answer);
        return false;
    }
    // The running copy keeps this connection until it has stopped.
    while (socket.state() == QLocalSocket::ConnectedState && timer.elapsed() < waitMs)
        socket.waitForDisconnected(200);
    while (InstanceLock::isHeld(lockFilePath()) && timer.elapsed() < waitMs)
        QThread::msleep(20);
    if (socket.state() == QLocalSocket::ConnectedState || InstanceLock::isHeld(lockFilePath())) {
        setError(error, QStringLiteral("%1 did not end within %2 s").arg(name_).arg(waitMs / 1000));
        return false;
    }
    return true;
}

QString ServiceController::unitText(const QString &program, const QString &account, const QString &description,
                                    QString *error, const UnitPlace &place)
{
    // A user name as useradd accepts it; anything else (a line end, blanks,
    // quotes) could add directives to the unit.
    static const QRegularExpression accountPattern(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,31}\\$?$"));
    if (!account.isEmpty() && !accountPattern.match(account).hasMatch()) {
        setError(error, QStringLiteral("invalid account name"));
        return QString();
    }
    if (!QFileInfo(program).isAbsolute() || hasControlCharacters(program)) {
        setError(error, QStringLiteral("invalid program path"));
        return QString();
    }
    // Folders are written as they stand: only plain path characters, none
    // that systemd would read as a quote, a specifier or a separator.
    static const QRegularExpression folderPattern(QStringLiteral("^/[A-Za-z0-9/._+@-]*$"));
    for (const QString &folder : {place.workRoot, place.allUsersProfile}) {
        if (!folder.isEmpty() && !folderPattern.match(folder).hasMatch()) {
            setError(error, QStringLiteral("invalid folder %1").arg(folder));
            return QString();
        }
    }
    QString safeDescription = description;
    for (QChar &c : safeDescription) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    QString text;
    text += QStringLiteral("[Unit]\nDescription=%1\nAfter=network.target\n\n").arg(safeDescription);
    text += QStringLiteral("[Service]\nType=simple\nExecStart=%1 -exec\n").arg(quoteForUnit(program));
    if (!account.isEmpty())
        text += QStringLiteral("User=%1\n").arg(account);
    if (!place.allUsersProfile.isEmpty())
        text += QStringLiteral("Environment=ALLUSERSPROFILE=%1\n").arg(place.allUsersProfile);
    // Files the service makes are never open to others.
    text += QStringLiteral("UMask=0027\n");
    // Ended by a fault (a crash, a port it cannot bind), it is started again.
    text += QStringLiteral("Restart=on-failure\nRestartSec=5\n");
    // A stop waits for every register thread; -terminate allows 2 minutes.
    // SIGTERM goes to the service alone, which ends its own children (the
    // services manager one by one, each with its stop time); only what is
    // left at the timeout gets SIGKILL.
    text += QStringLiteral("KillSignal=SIGTERM\nKillMode=mixed\nTimeoutStopSec=%1\n").arg(StopTimeoutSec);
    // The file system is read-only to the service but for its work root.
    text += QStringLiteral("NoNewPrivileges=yes\nProtectSystem=strict\nPrivateTmp=yes\nProtectHome=yes\n");
    // Of the devices only the pseudo ones and the USB bus (the storage
    // adapters); no capability at all, the kernel's settings, modules, log,
    // control groups, clock and host name out of reach; no namespaces,
    // realtime, set-id files, personality changes or memory both writable
    // and executable; local, internet and netlink sockets only; the system
    // calls of an ordinary service of this architecture, others refused
    // with an error (a machine-changing action fails as it would without
    // the right, the process goes on).
    text += QStringLiteral("PrivateDevices=yes\nBindPaths=-/dev/bus/usb\nDeviceAllow=char-usb_device rw\n"
                           "CapabilityBoundingSet=\nAmbientCapabilities=\n"
                           "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
                           "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\nProtectProc=invisible\n"
                           "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\n"
                           "MemoryDenyWriteExecute=yes\nRemoveIPC=yes\nPrivateMounts=yes\n"
                           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
                           "SystemCallArchitectures=native\nSystemCallFilter=@system-service\n"
                           "SystemCallErrorNumber=EPERM\n");
    if (!place.workRoot.isEmpty())
        text += QStringLiteral("ReadWritePaths=%1\n").arg(place.workRoot);
    text += QStringLiteral("\n[Install]\nWantedBy=multi-user.target\n");
    return text;
}

bool ServiceController::install(const QString &program, const QString &account, const QString &description,
                                StartupType startupType, const UnitPlace &place, QString *error) const
{
    const QString text = unitText(program, account, description, error, place);
    if (text.isEmpty())
        return false;
    struct passwd *user = account.isEmpty() ? nullptr : ::getpwnam(account.toLocal8Bit().constData());
    if (!account.isEmpty() && !user) {
        setError(error, QStringLiteral("the account %1 does not exist on this machine; create it first "
                                       "(useradd --system --user-group --home-dir %2 --shell /usr/sbin/nologin %1) "
                                       "or name another")
                            .arg(account, place.workRoot.isEmpty() ? QStringLiteral("/nonexistent") : place.workRoot));
        return false;
    }
    if (!QDir().mkpath(unitDirectory())) {
        setError(error, QStringLiteral("cannot create %1").arg(unitDirectory()));
        return false;
    }
    // The unit's only writable folder must exist before it starts; made
    // here, it belongs to the account.
    if (!place.workRoot.isEmpty() && !QFileInfo::exists(place.workRoot)) {
        const QByteArray root = QFile::encodeName(place.workRoot);
        if (!QDir().mkpath(place.workRoot) || ::chmod(root.constData(), 0710) != 0
            || (user && ::geteuid() == 0 && ::chown(root.constData(), user->pw_uid, user->pw_gid) != 0)) {
            setError(error, QStringLiteral("cannot create %1: %2")
                                .arg(place.workRoot, QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
    }
    if (!writeFileAtomically(unitFilePath(), text.toUtf8(), error))
        return false;
    if (systemdManaged()) {
        systemctl({QStringLiteral("daemon-reload")});
        if (startupType == AutoStartup && !systemctl({QStringLiteral("enable"), name_ + QStringLiteral(".service")})) {
            setError(error, QStringLiteral("systemctl enable %1.service failed").arg(name_));
            return false;
        }
    }
    return true;
}

bool ServiceController::uninstall(QString *error) const
{
    if (!QFileInfo::exists(unitFilePath())) {
        setError(error, isInstalled() ? QStringLiteral("the unit of %1 belongs to the package nalvex: "
                                                       "systemctl disable %1, or remove the package")
                                                .arg(name_)
                                      : QStringLiteral("%1 is not installed").arg(name_));
        return false;
    }
    if (systemdManaged())
        systemctl({QStringLiteral("disable"), name_ + QStringLiteral(".service")});
    if (::unlink(QFile::encodeName(unitFilePath()).constData()) != 0) {
        setError(error, QStringLiteral("%1: %2").arg(unitFilePath(), QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (systemdManaged())
        systemctl({QStringLiteral("daemon-reload")});
    return true;
}

} // namespace brass
