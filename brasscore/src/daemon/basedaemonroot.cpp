/*
 * Starts a daemon, runs its event loop and turns SIGTERM into an ordinary quit. init() reads the
 * configuration, lets the derived class prepare, and only then saves the versions, opens the log
 * and sets the locale; exec() runs the loop and stop() releases the log. The signal state is
 * shared by the whole process: one socket pair and one owning root, so a second root constructed
 * meanwhile leaves SIGTERM alone.
 */
#include "daemon/basedaemonroot.h"

#include "confighelper/initconfig.h"
#include "logger/loggermanager.h"
#include "versions/appversionmanager.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextCodec>
#include <QTranslator>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brass {

BaseDaemonRoot *BaseDaemonRoot::_instance = nullptr;

namespace {

// Self-pipe for SIGTERM: [0] is written by the signal handler, [1] is read
// by the event loop.
int s_termPipe[2] = {-1, -1};
BaseDaemonRoot *s_sigTermOwner = nullptr;

// write() may be called in a signal handler, and on this non-blocking socket it cannot hang when
// the buffer is full. errno is put back because the interrupted code may be about to read it.
extern "C" void onSigTerm(int)
{
    const int savedErrno = errno;
    const char byte = 't';
    if (s_termPipe[0] >= 0) {
        ssize_t ignored = ::write(s_termPipe[0], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

// The pair is created once and stays open, so a later root reuses it. On failure both ends are -1,
// which the handler takes as nowhere to write.
bool ensureTermPipe()
{
    if (s_termPipe[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_termPipe) != 0) {
        s_termPipe[0] = s_termPipe[1] = -1;
        return false;
    }
    return true;
}

void setUtf8LocaleCodec()
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

} // namespace

BaseDaemonRoot::BaseDaemonRoot(int &argc, char **argv, const QString &configPath, bool noSigTermHandler)
    : QObject(nullptr)
    , argc_(argc)
    , argv_(argv)
    , configPath_(configPath)
    , ownsSigTerm_(false)
    , termNotifier_(nullptr)
{
    if (!_instance)
        _instance = this;
    if (!noSigTermHandler)
        installSigTermHandler();
}

BaseDaemonRoot::BaseDaemonRoot(int &argc, char **argv, const QString &configPath)
    : BaseDaemonRoot(argc, argv, configPath, false)
{
}

BaseDaemonRoot::~BaseDaemonRoot()
{
    if (ownsSigTerm_) {
        // Nobody reads the pipe any more: give SIGTERM its default meaning back.
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        // Lets a root constructed later install the handler again.
        s_sigTermOwner = nullptr;
    }
    if (_instance == this)
        _instance = nullptr;
}

BaseDaemonRoot *BaseDaemonRoot::instance()
{
    return _instance;
}

QString BaseDaemonRoot::configPath() const
{
    return configPath_;
}

void BaseDaemonRoot::installSigTermHandler()
{
    // The pipe must exist before the handler does, or an early signal would be swallowed.
    if (s_sigTermOwner || !ensureTermPipe())
        return;
    struct sigaction action = {};
    action.sa_handler = onSigTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        return;
    s_sigTermOwner = this;
    ownsSigTerm_ = true;
    enableTerminationNotifier();
}

// Called from the constructor and again from exec(); the checks let only one notifier be made. A
// SIGTERM caught before that is not lost, as its byte waits in the socket.
void BaseDaemonRoot::enableTerminationNotifier()
{
    // The notifier needs the application's event dispatcher; without an
    // application object yet it is created when exec() starts.
    if (!ownsSigTerm_ || termNotifier_ || !QCoreApplication::instance())
        return;
    termNotifier_ = new QSocketNotifier(s_termPipe[1], QSocketNotifier::Read, this);
    connect(termNotifier_, &QSocketNotifier::activated, this, &BaseDaemonRoot::terminationRequested);
}

void BaseDaemonRoot::terminationRequested()
{
    char buffer[16];
    // Empties the socket, so several signals end in one quit; read() fails once nothing is left,
    // which ends the loop.
    while (::read(s_termPipe[1], buffer, sizeof(buffer)) > 0) {
    }
    qInfo().noquote() << tr("SIGTERM received, stopping");
    QCoreApplication::quit();
}

bool BaseDaemonRoot::init()
{
    InitConfig config(configPath_, false);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    LoggerManager::setKeepLogHandlers(config.keepLogsHandlers());

    // Comes before the versions and the log, so a false result skips both.
    if (!doInit())
        return false;

    // Looked up after doInit(), so an application object created there gets the property too.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->setProperty("INIT_CONFIG_PATH", configPath_);
    AppVersionManager::saveCurrentVersions(config.versionsPath(), QCoreApplication::applicationName());
    // A negative count would become a huge unsigned number, hence the floor of 0.
    LoggerManager::initLog(config.loggerPath(), static_cast<unsigned int>(qMax(0, config.keepLogs())),
                           config.rotateLogs(), QtDebugMsg);
    setUtf8LocaleCodec();
    setUpLocale();
    // Whatever a derived locale set-up did, the daemon works in UTF-8.
    setUtf8LocaleCodec();
    return true;
}

int BaseDaemonRoot::exec()
{
    enableTerminationNotifier();
    return QCoreApplication::exec();
}

void BaseDaemonRoot::stop()
{
    LoggerManager::releaseLog();
}

void BaseDaemonRoot::setUpLocale(const QLocale &locale)
{
    doSetupLocale(locale);
}

void BaseDaemonRoot::setUpLocale()
{
    InitConfig config(configPath_, false);
    doSetupLocale(config.locale());
}

void BaseDaemonRoot::doSetupLocale(const QLocale &locale)
{
    InitConfig config(configPath_, false);
    installTranslations(this, locale, config.translationsPath());
}

void BaseDaemonRoot::installTranslations(QObject *parent, const QLocale &locale, const QString &translationsPath)
{
    QStringList stems{QStringLiteral("qt"), QStringLiteral("qtbase")};
    // Qt asks the translators installed last first, so the registered stems take precedence over
    // Qt's own.
    stems << AppVersionManager::localisations();

    QLocale::setDefault(locale);
    for (const QString &stem : qAsConst(stems)) {
        auto *translator = new QTranslator(parent);
        if (translator->load(locale, stem, QStringLiteral("_"), translationsPath, QStringLiteral(".qm")))
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
    setUtf8LocaleCodec();
}

} // namespace brass
