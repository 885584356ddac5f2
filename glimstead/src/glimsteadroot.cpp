/*
 * Builds the process around one QApplication and takes it from start through login to the main
 * window. The SIGTERM handler is installed before the root object exists. init() then creates the
 * application, takes the instance lock, opens the log, checks the settings and raises the splash;
 * exec() may follow only when it returned true, and shows the login dialog and runs the event
 * loop. An accepted login builds the main window, and a logout drops it and opens a new dialog.
 * Splash, window and tray icon sit in QPointers, which turn null when their object is destroyed
 * elsewhere.
 */
#include "glimsteadroot.h"

#include "nalvexversion.h"

#include "glimsteadsettings.h"
#include "logger/loggermanager.h"
#include "service/instancelock.h"
#include "versions/appversionmanager.h"
#include "widgets/cfgmainwindow.h"
#include "widgets/logindialog.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QResource>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTextCodec>
#include <QThread>
#include <QTranslator>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Self-pipe of the SIGTERM handler: [0] written by the handler, [1] read
// by the event loop.
int s_termPipe[2] = {-1, -1};

// Calls nothing but write(), which is async-signal-safe; logging and leaving the event loop are
// not, so they wait for onTermination(). The descriptor is non-blocking: with a full buffer the
// byte is dropped, and those already queued still wake the loop.
void signalHandler(int)
{
    const char byte = 1;
    if (s_termPipe[0] >= 0) {
        const ssize_t written = ::write(s_termPipe[0], &byte, 1);
        (void)written;
    }
}

} // namespace

// Q_INIT_RESOURCE declares an external function and must be expanded outside any namespace, hence
// a free function at global scope.
static void initAssetResources()
{
    Q_INIT_RESOURCE(glimstead_assets);
}

// The static flag lets repeated calls return at once, so the file is registered a single time per
// process. The compiled-in set is initialised first because the ":/" path is itself looked up in
// the resource system.
void GlimsteadRoot::loadThemeResources()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    initAssetResources();
    QResource::registerResource(QStringLiteral(":/default.rcc"));
}

// Keeps argc by reference because QApplication holds on to the reference it gets in init(); the
// caller's variable must outlive this object.
GlimsteadRoot::GlimsteadRoot(int &argc, char **argv)
    : QObject(nullptr)
    , RootSingleton<GlimsteadRoot>(this)
    , argc(argc)
    , argv(argv)
{
}

// Also works after a start that init() refused: pointers not yet set are null, and deleting null
// does nothing.
GlimsteadRoot::~GlimsteadRoot()
{
    delete mainWindow.data();
    delete splash.data();
    delete trayIcon.data();
    delete termNotifier;
    termNotifier = nullptr;
    // Translators and the timer are children of the root; the application
    // object goes last, after every widget.
    const auto children = this->children();
    // Iterates over a copy of the list, since each deleted child removes itself from the parent's
    // own list.
    for (QObject *child : children)
        delete child;
    // The instance lock is a member, so it is destroyed only after this body: it is held until
    // widgets and application are gone.
    delete app;
}

// A repeated call reuses the existing socket pair. When the pair cannot be made, no handler is
// installed and SIGTERM keeps its previous action. A signal that comes before init() leaves its
// byte in the socket until the notifier watches it.
void GlimsteadRoot::installTermHandler()
{
    if (s_termPipe[0] < 0
        && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_termPipe) != 0) {
        s_termPipe[0] = s_termPipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    // Has system calls interrupted by the signal restarted where possible, instead of failing with
    // EINTR in code that does not expect it.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

// Needs the application object, because applicationFilePath() depends on it. The name carries the
// first 16 of the 40 hex digits of the path's SHA-1, so two copies of the program in different
// folders lock separately, while a second start of the same copy meets the same file.
QString GlimsteadRoot::instanceLockPath()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Without a usable runtime folder the lock goes below ~/.cache, which is still per user.
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        dir = QDir::homePath() + QStringLiteral("/.cache");
    dir += QStringLiteral("/nalvex");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray key = QCryptographicHash::hash(QCoreApplication::applicationFilePath().toUtf8(),
                                                    QCryptographicHash::Sha1)
                               .toHex()
                               .left(16);
    return QStringLiteral("%1/glimstead-%2.lock").arg(dir, QString::fromLatin1(key));
}

const QStringList &GlimsteadRoot::spinner()
{
    static const QStringList list {QStringLiteral("|"), QStringLiteral("/"), QStringLiteral("-"),
                                   QStringLiteral("\\")};
    return list;
}

// The message text itself holds the spinner's state, so no counter is needed. "Loading" becomes
// "|", a tab and "Loading"; the next step swaps the first character for "/". After "\" at index 3,
// (3 + 1) % 4 leads back to "|". An empty message stays empty, and a text that already starts with
// a spinner character is taken as being in mid-spin.
QString GlimsteadRoot::nextSpinnerMessage(const QString &message)
{
    if (message.isEmpty())
        return message;
    const int index = spinner().indexOf(message.left(1));
    if (index >= 0)
        return spinner().at((index + 1) % spinner().size()) + message.mid(1);
    return QStringLiteral("%1\t%2").arg(spinner().first(), message);
}

// The order carries dependencies: the lock path needs the application object, the version file
// needs the application name, and the splash picture needs the theme resources. On a false return
// the objects made so far are left to the destructor.
bool GlimsteadRoot::init()
{
    app = new QApplication(argc, argv);
    app->setApplicationName(QStringLiteral("tessavidconfig"));
    app->setOrganizationDomain(QStringLiteral("orvenna.ru"));
    app->setOrganizationName(QStringLiteral("Orvenna"));
    app->setApplicationVersion(QStringLiteral(NALVEX_VERSION));

    // Taken before the log and version files are touched, so a second instance leaves those of the
    // running one alone.
    instanceLock = std::make_unique<brass::InstanceLock>(instanceLockPath());
    if (instanceLock->tryLock() != brass::InstanceLock::Acquired) {
        qCritical() << tr("The service is already running!");
        return false;
    }

    // Stays without a notifier when installTermHandler() was not called or could not make its
    // socket pair.
    if (s_termPipe[1] >= 0) {
        termNotifier = new QSocketNotifier(s_termPipe[1], QSocketNotifier::Read);
        connect(termNotifier, &QSocketNotifier::activated, this, &GlimsteadRoot::onTermination);
    }

    GlimsteadSettings settings;
    LoggerManager::setDebugOuts(LoggerManager::EQtDebugOut(1));
    LoggerManager::setKeepLogHandlers(settings.keepLogsHandlers());
    const QString versionsPath = settings.writableVersionsPath();
    const QString loggerPath = settings.writableLoggerPath();
    brass::AppVersionManager::saveCurrentVersions(versionsPath, QCoreApplication::applicationName());
    LoggerManager::initLog(loggerPath, static_cast<unsigned>(settings.keepLogs()), settings.rotateLogs(), QtDebugMsg);
    if (versionsPath != settings.versionsPath() || loggerPath != settings.loggerPath())
        qWarning() << "The machine-wide folders are not writable for this user; log in" << loggerPath
                   << "and version file in" << versionsPath;
    // Both settings files against their tables: a wrong setting refuses the
    // start, named in the log, on standard error and in a message; a wrong
    // one that has a safe default is said once, with the value used.
    const QStringList refusals = brass::SettingsTable::sayWarnings(
        {settings.checkFile(), GlimsteadSettings::localTable().check(GlimsteadSettings::localConfigPath())});
    if (!refusals.isEmpty()) {
        const QString text = tr("The settings cannot be used: %1").arg(refusals.join(QStringLiteral("; ")));
        qCritical().noquote() << text;
        std::fprintf(stderr, "glimstead: %s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), refusals.join(QStringLiteral("\n")));
        return false;
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    setUpLocale();
    // The cloud's CA when it is none of the system's (a private or test cloud).
    settings.trustCaFile();

    // Must come before the splash, style sheet and icons below, which are all read from ":/"
    // paths.
    loadThemeResources();

    splash = new QSplashScreen(QPixmap(QStringLiteral(":/themes/default/images/splash.png")),
                               Qt::SplashScreen | Qt::WindowStaysOnTopHint);
    splashTimer = new QTimer(this);
    splashTimer->setInterval(500);
    splashTimer->setSingleShot(false);
    connect(splashTimer, &QTimer::timeout, this, &GlimsteadRoot::showSplash);
    splashTimer->start();
    splash->show();
    showSplashMessage(tr("Themes loading"));
    // The event loop does not run yet, so the splash is painted and the spinner timer served only
    // in explicit calls like this one.
    QCoreApplication::processEvents();

    QFile style(QStringLiteral("://test.qss"));
    // Without this resource the application keeps its default style.
    if (style.open(QIODevice::ReadOnly)) {
        app->setStyleSheet(QString::fromUtf8(style.readAll()));
        style.close();
    }
    QIcon::setThemeSearchPaths({QStringLiteral(":/themes")});
    QIcon::setThemeName(QStringLiteral("default"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("cashbox")));

    showSplashMessage(tr("Cashbox starting"));
    QCoreApplication::processEvents();
    showSplashMessage(tr("Prepare keys and storages"));
    QCoreApplication::processEvents();
    return true;
}

void GlimsteadRoot::showSplashMessage(const QString &message)
{
    if (splash)
        splash->showMessage(message, Qt::AlignLeft, Qt::black);
}

// Returns the event loop's exit code, which is 0 after SIGTERM.
int GlimsteadRoot::exec()
{
    if (splash)
        splash->show();
    QCoreApplication::processEvents();
    LoginDialog *dialog = showLoginDialog();
    if (splashTimer)
        splashTimer->stop();
    // finish() waits until the dialog is on screen and then closes the splash without deleting it,
    // so onLoginSuccess() can show the same object again.
    if (splash)
        splash->finish(dialog);
    return QApplication::exec();
}

LoginDialog *GlimsteadRoot::showLoginDialog()
{
    auto *dialog = new LoginDialog(nullptr);
    connect(dialog, &QDialog::accepted, this, &GlimsteadRoot::onLoginSuccess);
    dialog->show();
    return dialog;
}

// Runs on each 500 ms tick and advances the spinner by one frame. The activity test keeps a call
// made after the timer was stopped from bringing the closed splash back.
void GlimsteadRoot::showSplash()
{
    if (!splash || !splashTimer || !splashTimer->isActive())
        return;
    splash->show();
    showSplashMessage(nextSpinnerMessage(splash->message()));
    splash->raise();
    splash->show();
    splash->repaint();
    QCoreApplication::processEvents();
}

void GlimsteadRoot::setUpLocale()
{
    setUpLocale(GlimsteadSettings().locale());
}

// Qt searches the translator installed last first. The Qt catalogues are therefore loaded ahead of
// the application's, whose texts win when both translate the same string.
void GlimsteadRoot::setUpLocale(QLocale locale)
{
    GlimsteadSettings settings;
    const QString folder = settings.translationsPath();
    QStringList stems = brass::AppVersionManager::localisations();
    stems.prepend(QStringLiteral("qtbase"));
    stems.prepend(QStringLiteral("qt"));
    QLocale::setDefault(locale);
    QStringList folders {folder};
    // Qt's own catalogues live with the Qt installation.
    const QString qtFolder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    for (const QString &stem : qAsConst(stems)) {
        qWarning() << "Translations" << stem << folder << locale.name();
        auto *translator = new QTranslator(this);
        bool loaded = translator->load(locale, stem, QStringLiteral("_"), folder, QStringLiteral(".qm"));
        if (!loaded && (stem == QLatin1String("qt") || stem == QLatin1String("qtbase")))
            loaded = translator->load(locale, stem, QStringLiteral("_"), qtFolder, QStringLiteral(".qm"));
        // An installed translator must stay alive while in use, so it remains a child of the root;
        // one that found no catalogue is dropped at once.
        if (loaded)
            QCoreApplication::installTranslator(translator);
        else
            delete translator;
    }
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

void GlimsteadRoot::onLoginSuccess()
{
    // deleteLater() is needed because the dialog is still emitting accepted() when this slot runs.
    // Called other than through a signal, sender() is null and the block is skipped.
    if (auto *dialog = qobject_cast<LoginDialog *>(sender())) {
        dialog->hide();
        dialog->close();
        dialog->deleteLater();
    }
    if (splash) {
        if (splashTimer)
            splashTimer->start();
        splash->show();
        showSplashMessage(tr("Start cashbox ui"));
        // Paints at once, since the window construction below keeps the event loop from doing it.
        splash->repaint();
    }
    QThread::currentThread()->setPriority(QThread::TimeCriticalPriority);
    QCoreApplication::processEvents();
    mainWindow = new CfgMainWindow(nullptr);
    QCoreApplication::processEvents();
    if (splash) {
        if (splashTimer)
            splashTimer->stop();
        splash->close();
    }
    mainWindow->show();
    mainWindow->reload();
    // One icon for the process: a login after a logout keeps it.
    if (!trayIcon) {
        trayIcon = new QSystemTrayIcon(QApplication::instance());
        trayIcon->setIcon(QIcon::fromTheme(QStringLiteral("cashbox")));
        // The overload is named explicitly because QSystemTrayIcon has a second showMessage() that
        // takes a QIcon.
        connect(this, &GlimsteadRoot::showMessage, trayIcon.data(),
                qOverload<const QString &, const QString &, QSystemTrayIcon::MessageIcon, int>(
                    &QSystemTrayIcon::showMessage));
    }
    trayIcon->setVisible(true);
}

void GlimsteadRoot::settingsReady()
{
}

// Deletion is deferred because the request may come from the window itself. The pointer is cleared
// right away, so nothing reaches the window while it waits to be deleted.
void GlimsteadRoot::logoutHandler()
{
    if (mainWindow)
        mainWindow->deleteLater();
    mainWindow = nullptr;
    showLoginDialog();
}

void GlimsteadRoot::onTermination()
{
    char buffer[16];
    // Empties the socket, otherwise the notifier would fire again at once. The read fails without
    // blocking when nothing is left, which ends the loop, and several signals merge into one quit.
    while (::read(s_termPipe[1], buffer, sizeof(buffer)) > 0) {
    }
    qWarning() << "SIGTERM: quitting";
    QCoreApplication::exit(0);
}
