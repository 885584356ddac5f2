/*
 * Installs, removes, starts, stops and queries a system service. Callers obtain an object from
 * create(), which asks a replaceable factory first and otherwise builds the framework form.
 * Queries, removal and stopping go to a brass::ServiceController made for that one call, while
 * installing runs the service program and starting uses systemctl or the program itself. The name
 * and run folder are fixed when the object is built.
 */
#include "servicecontrol.h"

#include "glimsteadsettings.h"
#include "service/servicecontroller.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QFile>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>

const QString ServiceControl::SERVICE_NAME = QStringLiteral("ostrevan");

namespace {
// A static inside a function is constructed on first use, so setFactory() works even when called
// during the start-up of other static objects.
ServiceControl::Factory &factory()
{
    static ServiceControl::Factory instance;
    return instance;
}
} // namespace

QString ServiceControl::installProgram()
{
    return QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(), SERVICE_NAME);
}

std::unique_ptr<ServiceControl> ServiceControl::create(const QString &name)
{
    if (factory())
        return factory()(name);
    return std::make_unique<FrameworkServiceControl>(name);
}

// Passing an empty function brings the framework form back, since create() tests the factory
// before calling it.
void ServiceControl::setFactory(Factory f)
{
    factory() = std::move(f);
}

FrameworkServiceControl::FrameworkServiceControl(const QString &name)
    : name_(name)
    , runDir_(GlimsteadSettings().runPath())
{
}

bool FrameworkServiceControl::isInstalled()
{
    return brass::ServiceController(name_, runDir_).isInstalled();
}

bool FrameworkServiceControl::isRunning()
{
    return brass::ServiceController(name_, runDir_).isRunning();
}

bool FrameworkServiceControl::install(const QString &program)
{
    // The service program installs itself; success is its exit code 0. It
    // runs as the account that owns the installation's work root (the
    // package's nalvex), else as the program's default account.
    QStringList arguments{QStringLiteral("-i")};
    struct stat st;
    const QByteArray root = QFile::encodeName(brass::InitConfig::defaultWorkDir());
    if (::stat(root.constData(), &st) == 0) {
        // getpwuid() returns a pointer to storage that a later call may overwrite, so the name is
        // copied at once. A work root owned by nalvex gives the arguments "-i nalvex"; if the
        // folder or the account cannot be looked up, "-i" stands alone.
        if (const struct passwd *owner = ::getpwuid(st.st_uid))
            arguments << QString::fromLocal8Bit(owner->pw_name);
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    // False also covers a program that could not be started. The second wait after kill() lets the
    // process end before the QProcess object is destroyed.
    if (!process.waitForFinished(60000)) {
        qWarning() << "Service install: " << program << "did not finish:" << process.errorString();
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    // The exit code has a meaning only after a normal exit, so a crash has to be ruled out as
    // well.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool FrameworkServiceControl::uninstall()
{
    QString error;
    const bool ok = brass::ServiceController(name_, runDir_).uninstall(&error);
    if (!ok)
        qWarning() << "Service uninstall:" << error;
    return ok;
}

bool FrameworkServiceControl::start()
{
    brass::ServiceController controller(name_, runDir_);
    const QString unitDir = qEnvironmentVariable("NALVEX_SYSTEMD_UNIT_DIR");
    bool launched = false;
    if (unitDir.isEmpty()) {
        // execute() blocks until systemctl ends and gives a negative value if it cannot be started
        // or crashes, so comparing with 0 covers those cases too.
        launched = QProcess::execute(QStringLiteral("systemctl"),
                                     {QStringLiteral("start"), name_ + QStringLiteral(".service")})
                   == 0;
    } else {
        // Without systemd the unit's program is started directly, as the
        // unit would run it.
        launched = QProcess::startDetached(installProgram(), {QStringLiteral("-exec")});
    }
    if (!launched)
        return false;
    // A successful launch does not yet mean a running service, so its state is polled: 50 rounds
    // of 200 ms give it about 10 seconds. The check after the loop covers the last pause.
    for (int i = 0; i < 50; ++i) {
        if (controller.isRunning())
            return true;
        QThread::msleep(200);
    }
    return controller.isRunning();
}

bool FrameworkServiceControl::stop()
{
    QString error;
    const bool ok = brass::ServiceController(name_, runDir_).terminate(2000, &error);
    if (!ok)
        qWarning() << "Service stop:" << error;
    return ok;
}
