/*
 * Runs the configurator's main window around two timers: a repeating one that asks the local
 * server for its status, and a single-shot one that polls the service and enables the matching
 * actions. Status is asynchronous: reload() disables the register table and sends the request, and
 * statusLoaded() enables the table, stores the registration state and passes on the register list.
 * Service actions go through ServiceOperations and then refresh the buttons. An update stops the
 * service, starts the installer and quits, or restores the service when that fails.
 */
#include "cfgmainwindow.h"

#include "cashboxesview.h"
#include "glimsteadsettings.h"
#include "serviceoperations.h"
#include "morlentaccessmanager.h"
#include "serverregistrationdialog.h"
#include "servicecontrol.h"
#include "messagebox.h"
#include "updates/updatehandover.h"
#include "updates/updatesdialog.h"
#include "versions/appversionmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QAction>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

void ServerStatusInfo::setMap(const QVariantMap &map)
{
    // A missing serialNo becomes -1, the same as in a fresh object, which keeps "no number" apart
    // from 0. An empty map gives -1 and false; a map with serialNo 42 and isRegistered true gives
    // 42 and true.
    serialNo_ = map.contains(QStringLiteral("serialNo")) ? map.value(QStringLiteral("serialNo")).toLongLong() : -1;
    registered_ = map.value(QStringLiteral("isRegistered")).toBool();
}

void Ui::CfgMainWindow::setupUi(QMainWindow *window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("CfgMainWindow"));
    window->resize(800, 600);
    // The window is the parent of the actions made here and deletes them, so this struct merely
    // points at them.
    auto action = [window](const char *name) {
        auto *a = new QAction(window);
        a->setObjectName(QLatin1String(name));
        return a;
    };
    actionExit = action("actionExit");
    actionReloadStatuses = action("actionReloadStatuses");
    actionRegistrate = action("actionRegistrate");
    actionInstallServer = action("actionInstallServer");
    actionStartServer = action("actionStartServer");
    actionStopServer = action("actionStopServer");
    actionUninstallServer = action("actionUninstallServer");
    actionUpdate = action("actionUpdate");
    centralwidget = new ::CashboxesView(window);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    window->setCentralWidget(centralwidget);
    menubar = new QMenuBar(window);
    menubar->setObjectName(QStringLiteral("menubar"));
    menubar->setGeometry(QRect(0, 0, 800, 19));
    menuFile = new QMenu(menubar);
    menuFile->setObjectName(QStringLiteral("menuFile"));
    menuCashboxes = new QMenu(menubar);
    menuCashboxes->setObjectName(QStringLiteral("menuCashboxes"));
    menuOstrevan = new QMenu(menubar);
    menuOstrevan->setObjectName(QStringLiteral("menuOstrevan"));
    window->setMenuBar(menubar);
    statusbar = new QStatusBar(window);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    window->setStatusBar(statusbar);
    toolBar = new QToolBar(window);
    toolBar->setObjectName(QStringLiteral("toolBar"));
    toolBar->setIconSize(QSize(48, 48));
    window->addToolBar(Qt::TopToolBarArea, toolBar);
    // The order of these calls is the order of the menus on the bar, and the same holds for the
    // entries added below.
    menubar->addAction(menuFile->menuAction());
    menubar->addAction(menuCashboxes->menuAction());
    menubar->addAction(menuOstrevan->menuAction());
    menuFile->addAction(actionExit);
    menuCashboxes->addAction(actionReloadStatuses);
    menuOstrevan->addAction(actionInstallServer);
    menuOstrevan->addAction(actionStartServer);
    menuOstrevan->addAction(actionStopServer);
    menuOstrevan->addAction(actionUninstallServer);
    menuOstrevan->addSeparator();
    menuOstrevan->addAction(actionRegistrate);
    menuOstrevan->addSeparator();
    menuOstrevan->addAction(actionUpdate);
    // Texts come last because retranslateUi() dereferences the actions, menus and tool bar created
    // above.
    retranslateUi(window);
}

// Runs once from setupUi() and again on a language change, so it sets texts and creates nothing; a
// second run adds no duplicate actions or menus.
void Ui::CfgMainWindow::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("CfgMainWindow", "MainWindow"));
    actionExit->setText(QCoreApplication::translate("CfgMainWindow", "Exit"));
    actionReloadStatuses->setText(QCoreApplication::translate("CfgMainWindow", "Reload statuses"));
    actionRegistrate->setText(QCoreApplication::translate("CfgMainWindow", "Registrate"));
    actionInstallServer->setText(QCoreApplication::translate("CfgMainWindow", "Install server"));
    actionStartServer->setText(QCoreApplication::translate("CfgMainWindow", "Start server"));
    actionStopServer->setText(QCoreApplication::translate("CfgMainWindow", "Stop server"));
    actionUninstallServer->setText(QCoreApplication::translate("CfgMainWindow", "Uninstall server"));
    actionUpdate->setText(QCoreApplication::translate("CfgMainWindow", "Update server"));
    menuFile->setTitle(QCoreApplication::translate("CfgMainWindow", "File"));
    menuCashboxes->setTitle(QCoreApplication::translate("CfgMainWindow", "Cashboxes"));
    menuOstrevan->setTitle(QCoreApplication::translate("CfgMainWindow", "Ostrevan"));
    toolBar->setWindowTitle(QCoreApplication::translate("CfgMainWindow", "toolBar"));
}

// Objects created with this window as parent are deleted by Qt's object tree; ui and
// serviceController have no such parent and are freed by the destructor and the unique_ptr.
CfgMainWindow::CfgMainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::CfgMainWindow)
    , accessManager(new MorlentAccessManager(this))
    , sessionLabel(new QLabel(this))
    , registrationLabel(new QLabel(this))
    , reloadTimer(new QTimer(this))
    , serviceController(ServiceControl::create())
    , serviceStateTimer(new QTimer(this))
{
    sessionLabel->setObjectName(QStringLiteral("sessionLabel"));
    registrationLabel->setObjectName(QStringLiteral("registrationLabel"));
    ui->setupUi(this);
    connect(ui->actionExit, &QAction::triggered, this, &QWidget::close);
    connect(ui->actionReloadStatuses, &QAction::triggered, this, &CfgMainWindow::reload);
    connect(ui->actionRegistrate, &QAction::triggered, this, &CfgMainWindow::registrateServer);
    connect(ui->actionUpdate, &QAction::triggered, this, &CfgMainWindow::showUpdateDialog);

    QString version;
    {
        // The settings object lives just long enough to find the versions data. The version is
        // read once, so a later change on disk does not show in this window's title.
        GlimsteadSettings settings;
        version = brass::AppVersionManager::loadVersions(settings.versionsPath(), QStringLiteral("tessavid"))
                      .versions()
                      .value(QStringLiteral("tessavid"))
                      .version();
    }
    setWindowTitle(tr("Fiscal server configurator (v %1)").arg(version));
    // Equal maximum and minimum sizes fix the window at 800 by 600.
    setMaximumSize(800, 600);
    setMinimumSize(800, 600);
    ui->toolBar->setIconSize(QSize(48, 48));

    connect(accessManager, &MorlentAccessManager::statusLoaded, this, &CfgMainWindow::statusLoaded);

    statusBar()->addWidget(sessionLabel, 0);
    statusBar()->addWidget(registrationLabel, 0);
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    // Both values go into one arg() call, so a login that itself contains "%2" is not expanded a
    // second time. Login "anna" with user name "Anna B" shows as "anna [Anna B]".
    sessionLabel->setText(QStringLiteral("%1 [%2]").arg(session.login(), session.userName()));

    ui->actionInstallServer->setIcon(QIcon::fromTheme(QStringLiteral("install")));
    ui->actionUninstallServer->setIcon(QIcon::fromTheme(QStringLiteral("uninstall")));
    ui->actionStartServer->setIcon(QIcon::fromTheme(QStringLiteral("start")));
    ui->actionStopServer->setIcon(QIcon::fromTheme(QStringLiteral("stop")));
    ui->actionUpdate->setIcon(QIcon::fromTheme(QStringLiteral("update")));
    connect(ui->actionInstallServer, &QAction::triggered, this, &CfgMainWindow::registreService);
    connect(ui->actionUninstallServer, &QAction::triggered, this, &CfgMainWindow::unregistreService);
    connect(ui->actionStartServer, &QAction::triggered, this, &CfgMainWindow::startService);
    connect(ui->actionStopServer, &QAction::triggered, this, &CfgMainWindow::stopService);
    ui->toolBar->addAction(ui->actionInstallServer);
    ui->toolBar->addAction(ui->actionStartServer);
    ui->toolBar->addAction(ui->actionStopServer);
    ui->toolBar->addAction(ui->actionUninstallServer);
    ui->toolBar->addSeparator();
    ui->toolBar->addAction(ui->actionUpdate);

    // The timer is single-shot and checkServiceState() starts it again when it ends, so the two
    // seconds count from the end of a check and slow checks can't pile up.
    serviceStateTimer->setInterval(2000);
    serviceStateTimer->setSingleShot(true);
    connect(serviceStateTimer, &QTimer::timeout, this, &CfgMainWindow::checkServiceState);
    // The first check sets the buttons before the window is shown and also starts the polling. It
    // needs the actions and serviceController, so it can't move above their creation.
    checkServiceState();

    ui->actionExit->setIcon(QIcon::fromTheme(QStringLiteral("exit")));
    ui->actionReloadStatuses->setIcon(QIcon::fromTheme(QStringLiteral("reload")));
    ui->actionRegistrate->setIcon(QIcon::fromTheme(QStringLiteral("registrate")));
    ui->toolBar->addSeparator();
    ui->toolBar->addAction(ui->actionReloadStatuses);
    ui->toolBar->addSeparator();
    ui->toolBar->addAction(ui->actionRegistrate);
    ui->toolBar->addSeparator();
    ui->toolBar->addAction(ui->actionExit);

    // 300000 ms is five minutes. The constructor sends no status request itself, so without a call
    // to reload() the first one goes out after that time.
    reloadTimer->setInterval(300000);
    connect(reloadTimer, &QTimer::timeout, this, &CfgMainWindow::reload);
    reloadTimer->start();
}

// Defined in this file because the unique_ptr member needs the complete ServiceControl type when
// it is destroyed, and the header only forward-declares it.
CfgMainWindow::~CfgMainWindow()
{
    // This frees the struct of pointers; the widgets it points at belong to the window and are
    // deleted by QMainWindow's base classes afterwards.
    delete ui;
}

void CfgMainWindow::reload()
{
    if (!accessManager)
        return;
    // The target is set before each request, so the status comes from the local server even if a
    // user of manager() has pointed it elsewhere.
    accessManager->pointAtLocalServer();
    ui->centralwidget->setEnabled(false);
    accessManager->requestStatus();
}

void CfgMainWindow::statusLoaded(QVariantMap status)
{
    ui->centralwidget->setEnabled(true);
    // The stored state is replaced before the label is built from it, and registrateServer() later
    // fills its dialog from the same state. For serial number 1234 and a true flag the label reads
    // "Registered to 1234".
    serverStatus.setMap(status);
    registrationLabel->setText(serverStatus.isRegistered()
                                   ? tr("Registered to %1").arg(serverStatus.serialNo())
                                   : tr("Not registered"));
    // A reply without cashboxStatuses gives an empty list here, so the table is still reloaded,
    // with no registers.
    ui->centralwidget->reload(status.value(QStringLiteral("cashboxStatuses")).toList());
}

void CfgMainWindow::registrateServer()
{
    auto *dialog = new ServerRegistrationDialog(this);
    // With this attribute exec() deletes the dialog before it returns, so the pointer must not be
    // used after the call below.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Before the first status reply serverStatus still holds -1 and false, and the dialog then
    // opens as for a first registration.
    dialog->setRegistrationData(serverStatus.isRegistered(), serverStatus.serialNo(),
                                mgrapi::AppSession::currentSession());
    // The dialog does not write to serverStatus; a new status request is what brings the new
    // registration into the label.
    if (dialog->exec() == QDialog::Accepted)
        reload();
}

void CfgMainWindow::showUpdateDialog()
{
    // exec() runs its own event loop, in which the dialog can be destroyed along with its parent.
    // QPointer then turns null, and the next lines take an empty UpdateInfo instead of reading a
    // dead object.
    QPointer<UpdatesDialog> dialog = new UpdatesDialog(this);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    // The update data is copied out before the dialog is deleted, because the check of the file
    // needs it further down.
    const UpdateInfo info = dialog ? dialog->loadedUpdate() : UpdateInfo();
    delete dialog;
    if (!accepted)
        return;
    // The installer replaces the services manager's programs: its service
    // goes first, and comes back when the installer cannot be started.
    const bool wasRunning = serviceController->isRunning();
    // The running state has to be read before this call, which changes it. For a service that is
    // not running the call does nothing.
    stopService();
    QString fileName;
    QByteArray checksum;
    {
        // The file name and checksum come from the settings, while the description of the update
        // comes from the dialog; verify() receives all three.
        GlimsteadSettings settings;
        fileName = settings.lastUpdateFileName();
        checksum = settings.lastUpdateChecksumm();
    }
    QString reason;
    // The installer is started only when verify() returns true, because && stops at the first
    // false. Both calls get the same reason, so one error path serves either failure.
    if (UpdateHandOver::verify(fileName, checksum, info, &reason) && UpdateHandOver::start(fileName, &reason)) {
        // The program quits after the installer has started and leaves the service stopped, so the
        // installer can replace its files.
        QCoreApplication::quit();
        return;
    }
    qCritical().noquote() << "Update hand-over:" << reason;
    showMessageBox(this, QMessageBox::Critical, tr("Update error"), tr("The update can't be started: %1").arg(reason));
    // A service that was already stopped before the update attempt stays stopped.
    if (wasRunning)
        startService();
}

void CfgMainWindow::registreService()
{
    // The button can be up to a polling interval out of date, so the state is asked again at the
    // click. If the service has been installed meanwhile, nothing happens and no box appears.
    if (ServiceOperations::applicable(*serviceController, ServiceOperations::Install)) {
        ServiceOperations::run(this, "CfgMainWindow", *serviceController, ServiceOperations::Install);
        // The refresh runs whether or not the operation succeeded, so the buttons follow the real
        // state without waiting for the next poll.
        checkServiceState();
    }
}

void CfgMainWindow::unregistreService()
{
    if (ServiceOperations::applicable(*serviceController, ServiceOperations::Uninstall)) {
        ServiceOperations::run(this, "CfgMainWindow", *serviceController, ServiceOperations::Uninstall);
        checkServiceState();
    }
}

void CfgMainWindow::startService()
{
    // Besides the menu action, showUpdateDialog() comes here to restore the service after a failed
    // hand-over.
    if (ServiceOperations::applicable(*serviceController, ServiceOperations::Start)) {
        // A started server is asked for its status at once.
        if (ServiceOperations::run(this, "CfgMainWindow", *serviceController, ServiceOperations::Start))
            reload();
        checkServiceState();
    }
}

void CfgMainWindow::stopService()
{
    // showUpdateDialog() relies on this check too: it calls the slot without knowing whether there
    // is anything to stop.
    if (ServiceOperations::applicable(*serviceController, ServiceOperations::Stop)) {
        ServiceOperations::run(this, "CfgMainWindow", *serviceController, ServiceOperations::Stop);
        checkServiceState();
    }
}

void CfgMainWindow::checkServiceState()
{
    // A direct call can arrive while a shot is pending. Stopping the timer here and starting it at
    // the end leaves a full two seconds between this check and the next timed one.
    serviceStateTimer->stop();
    // Both states are read once, so the four actions are set from the same pair of values. Not
    // installed and not running leaves Install; installed but stopped leaves Uninstall and Start;
    // installed and running leaves Stop.
    const bool installed = serviceController->isInstalled();
    const bool running = serviceController->isRunning();
    ui->actionInstallServer->setEnabled(!installed);
    ui->actionUninstallServer->setEnabled(installed && !running);
    ui->actionStartServer->setEnabled(installed && !running);
    ui->actionStopServer->setEnabled(running);
    serviceStateTimer->start();
}

void CfgMainWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
