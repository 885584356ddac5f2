/*
 * Declares the main window, the struct that holds its widgets, and a small value type for the
 * registration part of the server status. Other code starts a status request through reload() and
 * reads the last result through status(), which returns a copy. The request is asynchronous, so
 * status() right after reload() still gives the earlier state.
 */
#pragma once

#include <QMainWindow>
#include <QVariantMap>

#include <memory>

class CashboxesView;
class MorlentAccessManager;
class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QTimer;
class QToolBar;
// A forward declaration is enough for the unique_ptr below because the window's constructor and
// destructor are defined in the .cpp file, where the type is complete.
class ServiceControl;

// What the main window keeps of the server status.
class ServerStatusInfo
{
public:
    ServerStatusInfo() = default;
    explicit ServerStatusInfo(const QVariantMap &map) { setMap(map); }

    void setMap(const QVariantMap &map);
    qint64 serialNo() const { return serialNo_; }
    void setSerialNo(qint64 value) { serialNo_ = value; }
    bool isRegistered() const { return registered_; }
    void setRegistered(bool value) { registered_ = value; }

    bool operator==(const ServerStatusInfo &other) const
    {
        return serialNo_ == other.serialNo_ && registered_ == other.registered_;
    }
    bool operator!=(const ServerStatusInfo &other) const { return !(*this == other); }

private:
    // -1 stands for a serial number that is not known; the registration dialog shows any negative
    // number as 0.
    qint64 serialNo_ = -1;
    bool registered_ = false;
};

namespace Ui {
struct CfgMainWindow
{
    QAction *actionExit = nullptr;
    QAction *actionReloadStatuses = nullptr;
    QAction *actionRegistrate = nullptr;
    QAction *actionInstallServer = nullptr;
    QAction *actionStartServer = nullptr;
    QAction *actionStopServer = nullptr;
    QAction *actionUninstallServer = nullptr;
    QAction *actionUpdate = nullptr;
    ::CashboxesView *centralwidget = nullptr;
    QMenuBar *menubar = nullptr;
    QMenu *menuFile = nullptr;
    QMenu *menuCashboxes = nullptr;
    QMenu *menuOstrevan = nullptr;
    QStatusBar *statusbar = nullptr;
    QToolBar *toolBar = nullptr;
    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);
};
} // namespace Ui

// The configurator's main window: registration state, the register table,
// reloads, registration and the services manager's service.
class CfgMainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit CfgMainWindow(QWidget *parent = nullptr);
    ~CfgMainWindow() override;

    ServerStatusInfo status() const { return serverStatus; }
    // The manager stays owned by the window, so a caller must not delete it or keep it longer than
    // the window.
    MorlentAccessManager *manager() const { return accessManager; }

public slots:
    void reload();

private slots:
    void statusLoaded(QVariantMap status);
    void registrateServer();
    void showUpdateDialog();
    void registreService();
    void unregistreService();
    void startService();
    void stopService();
    void checkServiceState();

protected:
    void changeEvent(QEvent *event) override;

private:
    // Owned by the window and deleted in its destructor; the widgets inside belong to Qt's object
    // tree.
    Ui::CfgMainWindow *ui;
    ServerStatusInfo serverStatus;
    MorlentAccessManager *accessManager;
    QLabel *sessionLabel;
    QLabel *registrationLabel;
    QTimer *reloadTimer;
    std::unique_ptr<ServiceControl> serviceController;
    QTimer *serviceStateTimer;
};
