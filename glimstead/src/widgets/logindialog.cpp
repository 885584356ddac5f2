/*
 * Runs the login in two stages that share the session member. login() stores the typed credentials
 * and sends the cloud request; loginOk() merges them into the session from the reply and hands the
 * result to the fiscal server. The Ok button is off from the click until a stage fails or the
 * hand-over has ended, so one attempt runs at a time. After a failure the dialog stays open with
 * the typed text for another try.
 */
#include "logindialog.h"

#include "glimsteadsettings.h"
#include "messagebox.h"
#include "network/loginaccessmanager.h"
#include "network/logsafe.h"
#include "servicescontrolwidget.h"
#include "sessionhandover.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

void Ui::LoginDialog::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("LoginDialog"));
    dialog->resize(383, 235);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    lLogo = new QLabel(dialog);
    lLogo->setObjectName(QStringLiteral("lLogo"));
    lLogo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    lLogo->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(lLogo, 0, 0, 1, 2);
    wServices = new QWidget(dialog);
    wServices->setObjectName(QStringLiteral("wServices"));
    wServices->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    gridLayout->addWidget(wServices, 1, 0, 1, 2);
    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("label"));
    gridLayout->addWidget(label, 2, 0);
    leUser = new QLineEdit(dialog);
    leUser->setObjectName(QStringLiteral("leUser"));
    gridLayout->addWidget(leUser, 2, 1);
    label_2 = new QLabel(dialog);
    label_2->setObjectName(QStringLiteral("label_2"));
    gridLayout->addWidget(label_2, 3, 0);
    lePassword = new QLineEdit(dialog);
    lePassword->setObjectName(QStringLiteral("lePassword"));
    lePassword->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(lePassword, 3, 1);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    gridLayout->addWidget(buttonBox, 4, 0, 1, 2);
    // The labels must exist before this call, which sets their texts.
    retranslateUi(dialog);
}

void Ui::LoginDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("LoginDialog", "Dialog"));
    label->setText(QCoreApplication::translate("LoginDialog", "User"));
    label_2->setText(QCoreApplication::translate("LoginDialog", "Password"));
}

LoginDialog::LoginDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::LoginDialog)
    , manager(new mgrapi::LoginAccessManager(this))
{
    ui->setupUi(this);
    // Ok leads to login() and not to accept(), so pressing it does not close the dialog.
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &LoginDialog::login);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &LoginDialog::reject);
    // This has to follow setupUi(), which sets the placeholder title "Dialog".
    setWindowTitle(tr("Fiscal server configurator"));
    ui->lLogo->setPixmap(QPixmap(QStringLiteral(":/logo/logo_orvenna.png")));
    connect(manager, &mgrapi::LoginAccessManager::loginSuccess, this, &LoginDialog::loginOk);
    // The form leaves wServices empty as a place for this widget; zero margins let it fill that
    // place to the edges.
    auto *services = new ServicesControlWidget(ui->wServices);
    auto *layout = new QHBoxLayout(ui->wServices);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(services);
}

LoginDialog::~LoginDialog()
{
    delete ui;
}

void LoginDialog::setOkEnabled(bool enabled)
{
    if (QPushButton *ok = ui->buttonBox->button(QDialogButtonBox::Ok))
        ok->setEnabled(enabled);
}

void LoginDialog::login()
{
    setOkEnabled(false);
    {
        // The address is read at each attempt, so changed settings take effect without reopening
        // the dialog.
        GlimsteadSettings settings;
        manager->setHost(settings.host());
        manager->setPort(settings.port());
        manager->setScheme(settings.scheme());
    }
    // A fresh session drops whatever an earlier attempt left in the member.
    mgrapi::AppSession typed;
    typed.setLogin(ui->leUser->text());
    typed.setPassword(ui->lePassword->text());
    session = typed;
    // login() is given no credentials as arguments, so the session is made current before the
    // call.
    mgrapi::AppSession::setCurrentSession(session);
    // Errors are reported by the handler of the single request and are connected at each attempt,
    // while success is connected once on the manager. Without a handler no error signal can arrive
    // here, so the button is enabled at once.
    if (auto *handler = manager->login())
        connect(handler, &mgrapi::AbstractHttpsReplyHandler::error, this, &LoginDialog::loginError);
    else
        setOkEnabled(true);
}

void LoginDialog::loginOk(mgrapi::AppSession info)
{
    // The typed login and password are copied into the session from the reply before it replaces
    // the member; in the other order they would be lost.
    info.setLogin(session.login());
    info.setPassword(session.password());
    session = info;
    mgrapi::AppSession::setCurrentSession(session);

    const QString path = commanderPath.isEmpty() ? SessionHandover::defaultSocketPath() : commanderPath;
    SessionHandover handover(path, handoverTimeoutMs);
    // The result is returned directly, so the button stays off until the hand-over has ended. The
    // timeout passed in is 30000 ms, or 30 seconds, unless setHandoverTimeout() changed it.
    const SessionHandover::Outcome outcome = handover.run(session.toMap());
    setOkEnabled(true);
    // Only Accepted closes the dialog. A refusal shows the server's own answer, while a failed
    // connection shows a fixed text and leaves the detailed reason to the log.
    switch (outcome) {
    case SessionHandover::Accepted:
        qWarning() << "The fiscal server took the session of" << session.login();
        accept();
        break;
    case SessionHandover::Refused:
        qWarning() << "The fiscal server refused the session:" << handover.refusal();
        showMessageBox(this, QMessageBox::Critical, tr("Login"), tr("Fiscal server reply %1").arg(handover.refusal()));
        break;
    case SessionHandover::NotAccessible:
        qWarning().noquote() << "Session hand-over failed:" << handover.reason();
        showMessageBox(this, QMessageBox::Critical, tr("Login"), tr("Fiscal server does not accessible"));
        break;
    }
}

void LoginDialog::loginError(QVariantMap error)
{
    setOkEnabled(true);
    // Secrets are masked before the reply is logged; the box shows just its description, which is
    // empty if the reply has none.
    qWarning() << "Cloud login failed:" << mgrapi::hideSecrets(QVariant(error));
    showMessageBox(this, QMessageBox::Critical, tr("Login"),
                   tr("Server authorization is fail: %1").arg(error.value(QStringLiteral("resultDescription")).toString()));
}

void LoginDialog::showSettings()
{
}

void LoginDialog::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // The dialog keeps its own title over the form's placeholder.
        setWindowTitle(tr("Fiscal server configurator"));
    }
}
