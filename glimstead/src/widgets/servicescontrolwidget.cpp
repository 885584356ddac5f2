/*
 * Shows a service's state on a strip of buttons with an LED and lets the operator change it. A
 * button's slot tests its operation's condition, runs it through ServiceOperations and then has
 * the state checked again. checkServiceState is where the paths meet: it sets the buttons and the
 * LED from the controller, emits started and rearms the single-shot timer, whose timeout calls it
 * once more. The first check, made by the constructor, sets this cycle going, and closeEvent stops
 * it.
 */
#include "servicescontrolwidget.h"

#include "serviceoperations.h"
#include "servicecontrol.h"

#include <QCoreApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

void Ui::ServicesControlWidget::setupUi(QWidget *widget)
{
    if (widget->objectName().isEmpty())
        widget->setObjectName(QStringLiteral("ServicesControlWidget"));
    widget->resize(233, 45);
    verticalLayout = new QVBoxLayout(widget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    frame = new QFrame(widget);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(1);
    horizontalLayout = new QHBoxLayout(frame);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    // The order of the calls below is the order of the buttons from left to right. The frame is
    // the parent of each, so Qt deletes them with it.
    auto button = [this](const char *name) {
        auto *b = new QToolButton(frame);
        b->setObjectName(QLatin1String(name));
        horizontalLayout->addWidget(b);
        return b;
    };
    tbInstall = button("tbInstall");
    tbRun = button("tbRun");
    tbStop = button("tbStop");
    tbUninstall = button("tbUninstall");
    // Takes up the spare width, which keeps the four operation buttons at the left and pushes the
    // LED to the right end.
    horizontalLayout->addItem(new QSpacerItem(38, 18, QSizePolicy::Expanding, QSizePolicy::Minimum));
    tbLed = button("tbLed");
    verticalLayout->addWidget(frame);
    // Must come after the buttons exist, as it writes to each of them.
    retranslateUi(widget);
}

void Ui::ServicesControlWidget::retranslateUi(QWidget *widget)
{
    widget->setWindowTitle(QCoreApplication::translate("ServicesControlWidget", "Form"));
    // A tool button in its default icon-only style falls back to its text when its icon is null,
    // as when the theme lacks the icon.
    const QString dots = QStringLiteral("...");
    tbInstall->setText(dots);
    tbRun->setText(dots);
    tbStop->setText(dots);
    tbUninstall->setText(dots);
    tbLed->setText(dots);
    tbInstall->setToolTip(QCoreApplication::translate(
        "ServicesControlWidget", "<html><head/><body><p>Install service</p></body></html>"));
    tbRun->setToolTip(
        QCoreApplication::translate("ServicesControlWidget", "<html><head/><body><p>Run service</p></body></html>"));
    tbStop->setToolTip(
        QCoreApplication::translate("ServicesControlWidget", "<html><head/><body><p>Stop service</p></body></html>"));
    tbUninstall->setToolTip(QCoreApplication::translate(
        "ServicesControlWidget", "<html><head/><body><p>Uninstall service</p></body></html>"));
    tbLed->setToolTip(QCoreApplication::translate("ServicesControlWidget",
                                                  "<html><head/><body><p>Driver status</p></body></html>"));
}

ServicesControlWidget::ServicesControlWidget(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::ServicesControlWidget)
    , controller(ServiceControl::create())
    , stateTimer(new QTimer(this))
{
    ui->setupUi(this);
    ui->tbInstall->setIcon(QIcon::fromTheme(QStringLiteral("install")));
    ui->tbRun->setIcon(QIcon::fromTheme(QStringLiteral("start")));
    ui->tbStop->setIcon(QIcon::fromTheme(QStringLiteral("stop")));
    ui->tbUninstall->setIcon(QIcon::fromTheme(QStringLiteral("uninstall")));
    connect(ui->tbInstall, &QToolButton::released, this, &ServicesControlWidget::registreService);
    connect(ui->tbUninstall, &QToolButton::released, this, &ServicesControlWidget::unregistreService);
    connect(ui->tbRun, &QToolButton::released, this, &ServicesControlWidget::startService);
    connect(ui->tbStop, &QToolButton::released, this, &ServicesControlWidget::stopService);
    // Single shot, so that the next interval begins after a check has finished and a slow query
    // cannot make checks pile up.
    stateTimer->setSingleShot(true);
    stateTimer->setInterval(2000);
    connect(stateTimer, &QTimer::timeout, this, &ServicesControlWidget::checkServiceState);
    // This check emits started before an owner can have connected to it; until the next one the
    // owner learns the state from isRunning().
    checkServiceState();
}

ServicesControlWidget::~ServicesControlWidget()
{
    // The form is a plain struct outside Qt's ownership; the widgets it points to are children of
    // this widget and go with it.
    delete ui;
}

bool ServicesControlWidget::isRunning() const
{
    return controller->isRunning();
}

// Tests the condition afresh, since the service may have changed after the check that enabled the
// button. The result of run is not needed: the state is read again after a failure too.
void ServicesControlWidget::registreService()
{
    if (ServiceOperations::applicable(*controller, ServiceOperations::Install)) {
        ServiceOperations::run(this, "ServicesControlWidget", *controller, ServiceOperations::Install);
        checkServiceState();
    }
}

void ServicesControlWidget::unregistreService()
{
    if (ServiceOperations::applicable(*controller, ServiceOperations::Uninstall)) {
        ServiceOperations::run(this, "ServicesControlWidget", *controller, ServiceOperations::Uninstall);
        checkServiceState();
    }
}

void ServicesControlWidget::startService()
{
    // Emitted before the condition is tested, so what directly connected slots change already
    // counts in that test; it also goes out when the start then turns out not to be applicable.
    emit beforeStarting();
    if (ServiceOperations::applicable(*controller, ServiceOperations::Start)) {
        ServiceOperations::run(this, "ServicesControlWidget", *controller, ServiceOperations::Start);
        checkServiceState();
    }
}

void ServicesControlWidget::stopService()
{
    if (ServiceOperations::applicable(*controller, ServiceOperations::Stop)) {
        ServiceOperations::run(this, "ServicesControlWidget", *controller, ServiceOperations::Stop);
        checkServiceState();
    }
}

// Not installed enables Install alone; installed but stopped enables Uninstall and Run; installed
// and running enables Stop alone, so a running service has to be stopped before it can be removed.
void ServicesControlWidget::checkServiceState()
{
    ui->tbInstall->setEnabled(!controller->isInstalled());
    ui->tbUninstall->setEnabled(controller->isInstalled() && !controller->isRunning());
    ui->tbRun->setEnabled(controller->isInstalled() && !controller->isRunning());
    ui->tbStop->setEnabled(controller->isRunning());
    // Read once for the LED, its property and the signal, so that these three agree.
    const bool running = controller->isRunning();
    ui->tbLed->setIcon(QIcon::fromTheme(running ? QStringLiteral("greenled") : QStringLiteral("redled")));
    ui->tbLed->setProperty("iconName", running ? QStringLiteral("greenled") : QStringLiteral("redled"));
    // Sent at every check, changed or not, so receivers must cope with repeats of the same value.
    emit started(running);
    // Counts the 2 s from this check: an operation 1.5 s into an interval moves the next check
    // from 2 s to 3.5 s.
    stateTimer->stop();
    stateTimer->start();
}

void ServicesControlWidget::closeEvent(QCloseEvent *event)
{
    stateTimer->stop();
    QWidget::closeEvent(event);
}

void ServicesControlWidget::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Qt sends this event when a translator is installed or removed.
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
