// The configurator end to end, as an operator meets it: the real program
// root (splash, login dialog, main window) against the real fiscal server
// over the board simulator, both talking to the cloud emulator. Login in the
// cloud, session hand-over on the fiscal server's command socket,
// registration through the server's manager endpoint, the emulated
// registers in the table and a register's status dialog. Under Xvfb the
// pictures go to <build>/artefacts/glimstead/. Afterwards no log or
// settings file holds the operator's password.
//
// GLIMSTEAD_E2E_LOCALE (e.g. ru_RU) runs the configurator in that language,
// as a shop's desktop has it: the locale in its settings and the program's
// translation in its folder; the pictures' names then end in "_ru".
#include "boardsimharness.h"
#include "boxrecorder.h"
#include "cloudemuharness.h"
#include "glimsteadroot.h"
#include "glimsteadsettings.h"
#include "logger/loggermanager.h"
#include "pictures.h"
#include "network/appsession.h"
#include "sys/sysutils.h"
#include "versions/appversionmanager.h"
#include "widgets/cashboxesview.h"
#include "widgets/cbstatusviewdialog.h"
#include "widgets/cfgmainwindow.h"
#include "widgets/logindialog.h"
#include "widgets/serverregistrationdialog.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cstdio>
#include <memory>

#include "nalvexversion.h"

namespace {

const char *const kPassword = "E2e-Pw%1 not-in-logs";
const qint64 kServerId = 1001;
const int kBoardSerials[] = {100001, 100002};

QString buildFile(const QString &name)
{
    return qEnvironmentVariable("NALVEX_BUILD_DIR") + QLatin1Char('/') + name;
}


bool listening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

// The first visible top-level widget of the class.
template<class T> T *shown()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (auto *found = qobject_cast<T *>(widget); found && found->isVisible())
            return found;
    }
    return nullptr;
}

QString boxesText(const QList<RecordedBox> &boxes)
{
    QStringList texts;
    for (const RecordedBox &box : boxes)
        texts << box.title + QStringLiteral(": ") + box.text;
    return texts.join(QStringLiteral("; "));
}

} // namespace

class TestE2e : public QObject
{
    Q_OBJECT
public:
    TestE2e(GlimsteadRoot &root, const QString &folder, const QString &suffix)
        : root(root), folder(folder), suffix(suffix) {}

private slots:
    void initTestCase();
    void cleanupTestCase();
    void loginHandsTheSessionOver();
    void registrationThroughTheServer();
    void registersAndStatusDialog();
    void loginAgainKeepsOneTrayIcon();

private:
    void save(const QImage &image, const QString &name, const QSize &minimum);
    // The fiscal server's session store tool, as the service user runs it.
    bool runStore(const QStringList &arguments);
    void startServer();
    void stopServer();

    GlimsteadRoot &root;
    QString folder;
    // Ends every picture's name: "" in English, "_ru" in Russian.
    QString suffix;
    QString artefacts;
    std::unique_ptr<BoardSimHarness> sim;
    std::unique_ptr<CloudEmuHarness> cloud;
    QProcess server;
    QProcessEnvironment serverEnv;
};

void TestE2e::initTestCase()
{
    // Windows open and close in the test's own order.
    QApplication::setQuitOnLastWindowClosed(false);
    artefacts = buildFile(QStringLiteral("artefacts/glimstead"));
    QVERIFY(QDir().mkpath(artefacts));
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    sim = std::make_unique<BoardSimHarness>(folder + QStringLiteral("/boards"));
    QVERIFY2(sim->start(2), qPrintable(sim->errorString()));
    QVERIFY(sim->provision(0, 5, kBoardSerials[0]));
    QVERIFY(sim->provision(1, 5, kBoardSerials[1]));
    cloud = std::make_unique<CloudEmuHarness>(folder + QStringLiteral("/cloud"));
    QVERIFY2(cloud->start(false, kServerId), qPrintable(cloud->errorString()));
    // The configurator's cloud login verifies the emulator against its CA.
    QSslConfiguration::setDefaultConfiguration(cloud->sslConfiguration());

    // Both programs find the cloud in their machine-wide settings; the
    // fiscal server listens on a port free when the test begins, where the
    // configurator looks for it.
    {
        QTcpServer free;
        QVERIFY(free.listen(QHostAddress::LocalHost));
        qputenv("GLIMSTEAD_SERVER_PORT", QByteArray::number(free.serverPort()));
    }
    const QString config = folder + QStringLiteral("/nalvex/.config/");
    QVERIFY(QDir().mkpath(config));
    for (const QString &file : {GlimsteadSettings::machineConfigPath(), config + QStringLiteral("tessavid.conf")}) {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("PROCESSING/host"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("PROCESSING/port"), cloud->port());
        settings.setValue(QStringLiteral("PROCESSING/scheme"), QStringLiteral("HTTPS"));
    }
    {
        QSettings listener(config + QStringLiteral("tessavidlistener.conf"), QSettings::IniFormat);
        listener.setValue(QStringLiteral("LISTENER/host"), QStringLiteral("127.0.0.1"));
        listener.setValue(QStringLiteral("LISTENER/port"), GlimsteadSettings::localServerPort());
        listener.setValue(QStringLiteral("LISTENER/maxRequestSize"), 4194304);
    }

    serverEnv = QProcessEnvironment::systemEnvironment();
    QTcpServer guard;
    QVERIFY(guard.listen(QHostAddress::LocalHost));
    serverEnv.insert(QStringLiteral("TESSAVID_GUARD_PORT"), QString::number(guard.serverPort()));
    guard.close();
    serverEnv.insert(QStringLiteral("NALVEX_SYSTEMD_UNIT_DIR"), folder + QStringLiteral("/units"));
    serverEnv.insert(QStringLiteral("LD_LIBRARY_PATH"), buildFile(QStringLiteral("simusb")));
    serverEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The fiscal server trusts the emulator's CA for its cloud calls.
    QVERIFY(runStore({QStringLiteral("import-ca"), cloud->pkiFile(QStringLiteral("ca.pem"))}));
    startServer();
}

bool TestE2e::runStore(const QStringList &arguments)
{
    QProcess store;
    store.setProcessEnvironment(serverEnv);
    store.setProcessChannelMode(QProcess::MergedChannels);
    store.start(buildFile(QStringLiteral("bin/sessionstore")), arguments);
    if (!store.waitForFinished(30000) || store.exitStatus() != QProcess::NormalExit || store.exitCode() != 0) {
        qWarning() << "sessionstore" << arguments.first() << "failed:" << store.readAll();
        return false;
    }
    return true;
}

void TestE2e::startServer()
{
    server.setProcessEnvironment(serverEnv);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(folder + QStringLiteral("/tessavid.out"));
    server.start(buildFile(QStringLiteral("bin/tessavid")), {QStringLiteral("-exec")});
    QVERIFY(server.waitForStarted(10000));
    const QString commander = folder + QStringLiteral("/nalvex/run/tessavidcommander");
    QTRY_VERIFY_WITH_TIMEOUT(
        server.state() != QProcess::Running
            || (listening(GlimsteadSettings::localServerPort()) && QFile::exists(commander)),
        30000);
    QVERIFY2(server.state() == QProcess::Running, "the fiscal server ended at start");
}

void TestE2e::stopServer()
{
    if (server.state() == QProcess::NotRunning)
        return;
    server.terminate();
    if (!server.waitForFinished(20000)) {
        server.kill();
        server.waitForFinished(5000);
    }
}

void TestE2e::cleanupTestCase()
{
    if (CfgMainWindow *window = root.mainWindowForTest())
        window->close();
    stopServer();
    cloud.reset();
    sim.reset();
    // What the configurator (and the server with it) wrote: logs, settings
    // and version files. None carries the password.
    LoggerManager::releaseLog();
    int checked = 0;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.startsWith(folder + QStringLiteral("/cloud/")) || path.startsWith(folder + QStringLiteral("/boards/")))
            continue;
        if (!path.endsWith(QLatin1String(".log")) && !path.endsWith(QLatin1String(".conf"))
            && !path.endsWith(QLatin1String(".ver")) && !path.endsWith(QLatin1String(".out")))
            continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(kPassword), qPrintable(path));
        ++checked;
    }
    QVERIFY(!QDir(folder + QStringLiteral("/nalvex/logs")).entryList({QStringLiteral("*tessavidconfig*.log")}).isEmpty());
    QVERIFY(checked >= 4);
}

void TestE2e::save(const QImage &image, const QString &name, const QSize &minimum)
{
    QVERIFY2(image.width() >= minimum.width() && image.height() >= minimum.height(),
             qPrintable(QStringLiteral("%1 is %2x%3").arg(name).arg(image.width()).arg(image.height())));
    QVERIFY2(!isBlankPicture(image), qPrintable(name + QStringLiteral(" is blank")));
    QVERIFY(image.save(artefacts + QLatin1Char('/') + QFileInfo(name).completeBaseName() + suffix + QStringLiteral(".png")));
}

void TestE2e::loginHandsTheSessionOver()
{
    // The root showed the login dialog after its splash.
    LoginDialog *login = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((login = shown<LoginDialog>()) != nullptr, 10000);
    QVERIFY(QTest::qWaitForWindowExposed(login));
    QTest::qWait(200);
    save(login->grab().toImage(), QStringLiteral("login.png"), QSize(300, 200));

    BoxRecorder boxes;
    login->findChild<QLineEdit *>(QStringLiteral("leUser"))->setText(QStringLiteral("e2e.operator"));
    login->findChild<QLineEdit *>(QStringLiteral("lePassword"))->setText(QString::fromLatin1(kPassword));
    login->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
    // Accepted: the root replaces the dialog with the main window.
    QTRY_VERIFY2_WITH_TIMEOUT(!boxes.boxes.isEmpty() || (root.mainWindowForTest() && root.mainWindowForTest()->isVisible()),
                              qPrintable(boxesText(boxes.boxes)), 45000);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxesText(boxes.boxes)));
    // No tray under Xvfb: the icon is there all the same, with its icon
    // and the root's messages connected.
    QVERIFY(root.trayIconForTest());
    QVERIFY(!root.trayIconForTest()->icon().isNull());
    // (A disconnect succeeds only for a connection that was there.)
    const auto trayMessage = qOverload<const QString &, const QString &, QSystemTrayIcon::MessageIcon, int>(
        &QSystemTrayIcon::showMessage);
    QVERIFY(QObject::disconnect(&root, &GlimsteadRoot::showMessage, root.trayIconForTest(), trayMessage));
    connect(&root, &GlimsteadRoot::showMessage, root.trayIconForTest(), trayMessage);

    // The cloud saw the login; the server holds the dealer's session.
    bool loggedIn = false;
    for (const QJsonValue &request : cloud->requests())
        loggedIn |= request.toObject().value(QStringLiteral("path")).toString().startsWith("/kestrune/api/LoginSession");
    QVERIFY(loggedIn);
}

void TestE2e::registrationThroughTheServer()
{
    CfgMainWindow *window = root.mainWindowForTest();
    QVERIFY(window);
    auto *view = window->findChild<CashboxesView *>(QStringLiteral("centralwidget"));
    auto *label = window->findChild<QLabel *>(QStringLiteral("registrationLabel"));
    // The first status of the server: reached with the operator's
    // credentials, not registered yet.
    QTRY_VERIFY_WITH_TIMEOUT(view->isEnabled(), 30000);
    QCOMPARE(label->text(), CfgMainWindow::tr("Not registered"));

    // The server's client certificate, as the cloud issues it for this
    // server and machine, installed before the enrolment as the
    // installation does; the status counts the server registered only with
    // it.
    mgrapi::AppSession bound = mgrapi::AppSession::currentSession();
    bound.setOwnSerial(kServerId);
    const QString hash = bound.buildHardwareHash(brass::SysUtils::hardwareHash());
    QVERIFY(cloud->addClient(QStringLiteral("issued"), kServerId, mgrapi::AppSession::hardwareId(), hash));
    QVERIFY(runStore({QStringLiteral("import-client"), cloud->pkiFile(QStringLiteral("issued.pem")),
                      cloud->pkiFile(QStringLiteral("issued.key"))}));

    // The dialog runs modal: the operator's part is played from a timer
    // inside its loop. A refusal box, or no answer in a minute, closes it.
    BoxRecorder boxes;
    bool pressed = false;
    QString dealer;
    QImage picture;
    QStringList cut;
    QElapsedTimer clock;
    clock.start();
    QTimer operatorHand;
    operatorHand.setInterval(50);
    connect(&operatorHand, &QTimer::timeout, this, [&] {
        auto *dialog = shown<ServerRegistrationDialog>();
        if (!dialog)
            return;
        if (!boxes.boxes.isEmpty() || clock.elapsed() > 60000) {
            dialog->reject();
        } else if (!pressed) {
            // First as the operator sees it open: its picture, its texts whole.
            operatorHand.stop();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QTest::qWait(300);
            picture = dialog->grab().toImage();
            cut = cutWidgetTexts(dialog);
            operatorHand.start();
            pressed = true;
            dealer = dialog->findChild<QLineEdit *>(QStringLiteral("leDealer"))->text();
            dialog->findChild<QSpinBox *>(QStringLiteral("sbServerId"))->setValue(int(kServerId));
            dialog->findChild<QPushButton *>(QStringLiteral("actionButton"))->click();
        }
    });
    operatorHand.start();
    // Returns when the dialog has closed; the server has enrolled itself in
    // the cloud and the window asks for the status anew.
    window->findChild<QAction *>(QStringLiteral("actionRegistrate"))->trigger();
    operatorHand.stop();
    QVERIFY(pressed);
    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxesText(boxes.boxes)));
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
    save(picture, QStringLiteral("registration.png"), QSize(300, 200));
    QVERIFY(clock.elapsed() < 60000);
    QVERIFY(!dealer.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), CfgMainWindow::tr("Registered to %1").arg(kServerId), 30000);

    // The enrolment reached the cloud bound to this server and machine.
    bool enrolled = false;
    for (const QJsonValue &request : cloud->requests()) {
        const QJsonObject module = QJsonDocument::fromJson(request.toObject().value("body").toString().toUtf8())
                                       .object().value("params").toObject().value("ostrevan").toObject();
        if (module.contains("genSertificate")) {
            enrolled = true;
            QCOMPARE(module.value("serialNo").toString(), QString::number(kServerId));
            QCOMPARE(module.value("guidHardware").toString(), hash);
        }
    }
    QVERIFY(enrolled);
}

void TestE2e::registersAndStatusDialog()
{
    CfgMainWindow *window = root.mainWindowForTest();
    QVERIFY(window);
    auto *view = window->findChild<CashboxesView *>(QStringLiteral("centralwidget"));
    auto *table = view->findChild<QTableView *>(QStringLiteral("tvCashboxes"));
    QVERIFY(table);
    // The server opens the emulated registers shortly after its start; the
    // operator reloads until both show.
    auto *reload = window->findChild<QAction *>(QStringLiteral("actionReloadStatuses"));
    QElapsedTimer waited;
    waited.start();
    while (table->model()->rowCount() < 2 && waited.elapsed() < 60000) {
        QTest::qWait(1000);
        reload->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(view->isEnabled(), 30000);
    }
    QCOMPARE(table->model()->rowCount(), 2);
    QStringList serials;
    for (int row = 0; row < 2; ++row)
        serials << table->model()->index(row, 1).data().toString();
    serials.sort();
    QCOMPARE(serials, QStringList({QString::number(kBoardSerials[0]), QString::number(kBoardSerials[1])}));
    QTest::qWait(200);
    save(window->grab().toImage(), QStringLiteral("mainwindow.png"), QSize(800, 600));
    save(view->grab().toImage(), QStringLiteral("cashboxes.png"), QSize(300, 100));

    // A double click on the row opens its status dialog (modal: looked at
    // from a timer inside its loop).
    QImage picture;
    QString title;
    QStringList cut;
    bool exposed = false;
    QTimer poll;
    poll.setInterval(50);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *dialog = shown<CbStatusViewDialog>();
        if (!dialog)
            return;
        poll.stop();
        // As it first shows: no text of the table may be cut.
        exposed = QTest::qWaitForWindowExposed(dialog);
        QTest::qWait(300);
        picture = dialog->grab().toImage();
        title = dialog->windowTitle();
        cut = cutTexts(dialog->findChild<QTableView *>(QStringLiteral("tableView")));
        dialog->reject();
    });
    poll.start();
    const QRect cell = table->visualRect(table->model()->index(0, 0));
    // Through the window, as the X server delivers it: press, release,
    // press with the double click, release.
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                       table->viewport()->mapTo(window, cell.center()));
    QTRY_VERIFY_WITH_TIMEOUT(!picture.isNull(), 10000);
    QVERIFY(exposed);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
    QCOMPARE(title, CbStatusViewDialog::tr("Cashbox %1 #%2")
                        .arg(table->model()->index(0, 0).data().toString(), table->model()->index(0, 1).data().toString()));
    save(picture, QStringLiteral("cbstatus.png"), QSize(300, 300));
}

void TestE2e::loginAgainKeepsOneTrayIcon()
{
    // A logout brings the login dialog back; the next accepted login opens
    // a new main window under the same tray icon.
    QSystemTrayIcon *icon = root.trayIconForTest();
    QVERIFY(icon);
    QPointer<CfgMainWindow> before = root.mainWindowForTest();
    QVERIFY(QMetaObject::invokeMethod(&root, "logoutHandler"));
    QTRY_VERIFY(before.isNull());
    LoginDialog *login = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((login = shown<LoginDialog>()) != nullptr, 10000);
    login->accept();
    QTRY_VERIFY_WITH_TIMEOUT(root.mainWindowForTest() && root.mainWindowForTest()->isVisible(), 10000);
    QCOMPARE(root.trayIconForTest(), icon);
    QCOMPARE(QApplication::instance()->findChildren<QSystemTrayIcon *>().size(), 1);
}

// The program's own start-up (version, localisation stem, work folder),
// then the tests run inside its event loop, as the operator's clicks would.
int main(int argc, char *argv[])
{
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    // Kept for a look at the logs.
    if (qEnvironmentVariableIsSet("GLIMSTEAD_E2E_KEEP")) {
        folder.setAutoRemove(false);
        std::fprintf(stderr, "kept %s\n", qPrintable(folder.path()));
    }
    qputenv("ALLUSERSPROFILE", folder.path().toUtf8());
    qputenv("HOME", folder.path().toUtf8());
    qputenv("XDG_RUNTIME_DIR", folder.path().toUtf8());
    // The service strip asks the test's unit folder, not the system's.
    qputenv("NALVEX_SYSTEMD_UNIT_DIR", (folder.path() + QStringLiteral("/units")).toUtf8());
    brass::AppVersionManager::addVersion(QStringLiteral("tessavidconfig"),
                                         brass::AppVersion(QStringLiteral(NALVEX_VERSION),
                                                           brass::AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
    brass::AppVersionManager::addLocalisation(QStringLiteral("glimstead"));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    const QString locale = qEnvironmentVariable("GLIMSTEAD_E2E_LOCALE");
    QString suffix;
    if (!locale.isEmpty()) {
        // Installed as the installer does: the program's translation in
        // its folder, the locale in the machine-wide settings.
        const QString stem = QStringLiteral("glimstead_") + QLocale(locale).name().left(2);
        GlimsteadSettings settings;
        if (!QFile::copy(buildFile(QStringLiteral("translations/") + stem + QStringLiteral(".qm")),
                         settings.translationsPath() + QLatin1Char('/') + stem + QStringLiteral(".qm"))) {
            std::fprintf(stderr, "no translation %s\n", qPrintable(stem));
            return 1;
        }
        QSettings(GlimsteadSettings::machineConfigPath(), QSettings::IniFormat)
            .setValue(QStringLiteral("INIT/locale"), locale);
        suffix = QStringLiteral("_") + QLocale(locale).name().left(2);
    }
    int result = 1;
    {
        GlimsteadRoot root(argc, argv);
        if (!root.init())
            return 1;
        TestE2e test(root, folder.path(), suffix);
        // The tests start inside the program's event loop, once the root
        // shows its login dialog and has closed the splash (the splash's
        // wait for the dialog runs a loop of its own).
        QTimer start;
        start.setInterval(20);
        QObject::connect(&start, &QTimer::timeout, [&] {
            if (root.splashForTest() && root.splashForTest()->isVisible())
                return;
            if (!shown<LoginDialog>())
                return;
            start.stop();
            result = QTest::qExec(&test, argc, argv);
            QCoreApplication::exit(result);
        });
        start.start();
        // The log is released by the test's clean-up, before its files are
        // searched.
        root.exec();
    }
    return result;
}

#include "tst_e2e.moc"
