#pragma once

#include "rootsingleton.h"

#include <QApplication>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QSplashScreen>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "widgets/cfgmainwindow.h"
class LoginDialog;
class QSocketNotifier;
namespace brass {
class InstanceLock;
}

// The configurator's application root: process set-up, splash with its
// spinner, the login dialog and the hand-over to the main window.
class GlimsteadRoot : public QObject, public RootSingleton<GlimsteadRoot>
{
    Q_OBJECT
public:
    GlimsteadRoot(int &argc, char **argv);
    ~GlimsteadRoot() override;

    // False when this user already runs the configurator.
    bool init();
    int exec();

    CfgMainWindow *mainWindowForTest() const { return mainWindow; }
    QSystemTrayIcon *trayIconForTest() const { return trayIcon; }
    QSplashScreen *splashForTest() const { return splash; }

    // The spinner step applied to a splash message.
    static QString nextSpinnerMessage(const QString &message);
    static const QStringList &spinner();
    // The instance-lock file of this user for this program path.
    static QString instanceLockPath();
    // Installs the SIGTERM handler that quits the event loop with code 0.
    static void installTermHandler();
    // Pulls in the compiled-in resources and registers ":/default.rcc".
    static void loadThemeResources();

signals:
    void showMessage(QString title, QString message,
                     QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                     int millisecondsTimeoutHint = 10000);

public slots:
    void setUpLocale(QLocale locale);
    void setUpLocale();

private slots:
    void onLoginSuccess();
    void showSplash();
    void settingsReady();
    void logoutHandler();
    void onTermination();

private:
    LoginDialog *showLoginDialog();
    void showSplashMessage(const QString &message);

    int &argc;
    char **argv;
    QPointer<CfgMainWindow> mainWindow;
    QPointer<QSystemTrayIcon> trayIcon;
    QPointer<QSplashScreen> splash;
    QPointer<QTimer> splashTimer;
    QApplication *app = nullptr;
    std::unique_ptr<brass::InstanceLock> instanceLock;
    QSocketNotifier *termNotifier = nullptr;
};
