#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>

class QFrame;
class QHBoxLayout;
class QToolButton;
class QVBoxLayout;
class ServiceControl;

namespace Ui {
// The strip's form: a framed row of four tool buttons and the state LED.
struct ServicesControlWidget
{
    QVBoxLayout *verticalLayout = nullptr;
    QFrame *frame = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QToolButton *tbInstall = nullptr;
    QToolButton *tbRun = nullptr;
    QToolButton *tbStop = nullptr;
    QToolButton *tbUninstall = nullptr;
    QToolButton *tbLed = nullptr;

    void setupUi(QWidget *widget);
    void retranslateUi(QWidget *widget);
};
} // namespace Ui

// Installs, starts, stops and removes the services manager's service and
// shows its state; checked 2 s after the previous check and after each
// operation.
class ServicesControlWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ServicesControlWidget(QWidget *parent = nullptr);
    ~ServicesControlWidget() override;

    bool isRunning() const;

signals:
    bool beforeStarting();
    void started(bool running);

private slots:
    void registreService();
    void unregistreService();
    void startService();
    void stopService();
    void checkServiceState();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    Ui::ServicesControlWidget *ui;
    std::unique_ptr<ServiceControl> controller;
    QTimer *stateTimer;
};
