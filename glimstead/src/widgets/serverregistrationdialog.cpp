/*
 * Collects a server id and sends it with the operator's session to the local server as a
 * registration request. setRegistrationData() has to run before the dialog is shown, because it
 * creates the button that starts the request and stores the session to send. registrate() checks
 * the input, disables the button and sends; the reply comes back as a signal. An error enables the
 * button for another try, and success closes the dialog as accepted.
 */
#include "serverregistrationdialog.h"

#include "messagebox.h"
#include "morlentaccessmanager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>

void Ui::ServerRegistrationDialog::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("ServerRegistrationDialog"));
    dialog->resize(400, 300);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    lInfo = new QLabel(dialog);
    lInfo->setObjectName(QStringLiteral("lInfo"));
    gridLayout->addWidget(lInfo, 0, 0, 1, 3);
    label = new QLabel(dialog);
    label->setObjectName(QStringLiteral("label"));
    gridLayout->addWidget(label, 1, 0);
    leDealer = new QLineEdit(dialog);
    leDealer->setObjectName(QStringLiteral("leDealer"));
    // Dealer and user are for display; their values come from the session and can't be edited.
    leDealer->setEnabled(false);
    leDealer->setReadOnly(true);
    gridLayout->addWidget(leDealer, 1, 1, 1, 2);
    label_2 = new QLabel(dialog);
    label_2->setObjectName(QStringLiteral("label_2"));
    gridLayout->addWidget(label_2, 2, 0);
    leUser = new QLineEdit(dialog);
    leUser->setObjectName(QStringLiteral("leUser"));
    leUser->setEnabled(false);
    leUser->setReadOnly(true);
    gridLayout->addWidget(leUser, 2, 1, 1, 2);
    label_3 = new QLabel(dialog);
    label_3->setObjectName(QStringLiteral("label_3"));
    gridLayout->addWidget(label_3, 3, 0);
    sbServerId = new QSpinBox(dialog);
    sbServerId->setObjectName(QStringLiteral("sbServerId"));
    // The upper limit fits easily into an int. 0 can be selected and stands for "no id yet";
    // registrate() turns it down.
    sbServerId->setRange(0, 99999999);
    gridLayout->addWidget(sbServerId, 3, 1, 1, 2);
    // The expanding spacer takes the spare height, so the fields stay together at the top.
    gridLayout->addItem(new QSpacerItem(20, 146, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 2);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    // The form has just Cancel, because the text of the second button depends on the registration
    // state and is known in setRegistrationData().
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel);
    gridLayout->addWidget(buttonBox, 5, 0, 1, 3);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui::ServerRegistrationDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("ServerRegistrationDialog", "Dialog"));
    lInfo->setText(QString());
    label->setText(QCoreApplication::translate("ServerRegistrationDialog", "Dealer"));
    label_2->setText(QCoreApplication::translate("ServerRegistrationDialog", "User"));
    label_3->setText(QCoreApplication::translate("ServerRegistrationDialog", "ServerId"));
}

ServerRegistrationDialog::ServerRegistrationDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ServerRegistrationDialog)
    , accessManager(new MorlentAccessManager(this))
{
    ui->setupUi(this);
    setWindowTitle(tr("Server registration"));
    // The replies are connected once here, so repeated attempts do not show the same message
    // several times.
    connect(accessManager, &MorlentAccessManager::error, this, &ServerRegistrationDialog::registrationError);
    connect(accessManager, &MorlentAccessManager::registered, this, &ServerRegistrationDialog::registrationSuccess);
}

ServerRegistrationDialog::~ServerRegistrationDialog()
{
    delete ui;
}

void ServerRegistrationDialog::setRegistrationData(bool registered, qint64 serialNo,
                                                   const mgrapi::AppSession &newSession)
{
    // The button is made on the first call, so a further call adds neither a second button nor a
    // second connection. ActionRole keeps the button box from accepting or rejecting the dialog on
    // a press.
    if (!actionButton) {
        actionButton = ui->buttonBox->addButton(registered ? tr("Reregistrate") : tr("Registrate"),
                                                QDialogButtonBox::ActionRole);
        actionButton->setObjectName(QStringLiteral("actionButton"));
        connect(actionButton, &QPushButton::released, this, &ServerRegistrationDialog::registrate);
        actionButton->show();
    }
    // The value is limited while still 64-bit, because the cast to int could change a larger
    // number. -1 becomes 0, 1234 stays 1234 and 250000000 becomes 99999999.
    ui->sbServerId->setValue(serialNo >= 0 ? static_cast<int>(qMin<qint64>(serialNo, 99999999)) : 0);
    if (registered)
        ui->lInfo->setText(QStringLiteral("<div><font color=\"red\"><b>%1:</b> %2</font></div>")
                               .arg(tr("WARNING"), tr("Server is alredy registered? Reregistrate?")));
    else
        ui->lInfo->setText(tr("First server registration"));
    // The dialog works on its own copy, so the serial number set in registrate() does not reach
    // the caller's session.
    session = newSession;
    ui->leDealer->setText(session.dealerName());
    ui->leUser->setText(session.userName());
}

void ServerRegistrationDialog::registrate()
{
    // Both checks return before the button is disabled, so the user can correct the input and
    // press it again.
    if (!session.isLoggined()) {
        showMessageBox(this, QMessageBox::Critical, tr("Server registration"), tr("Invalid session data"));
        return;
    }
    // This also catches the 0 shown for an unknown serial number, so the user has to pick an id
    // first.
    if (ui->sbServerId->value() <= 0) {
        showMessageBox(this, QMessageBox::Critical, tr("Server registration"), tr("Invalid server id"));
        return;
    }
    // The chosen id travels inside the session, so it must be set before the request is made.
    session.setOwnSerial(ui->sbServerId->value());
    if (accessManager) {
        // The button stays off until one of the two reply slots runs, which prevents a second
        // request meanwhile.
        if (actionButton)
            actionButton->setEnabled(false);
        accessManager->pointAtLocalServer();
        accessManager->requestRegistration(session);
    }
}

void ServerRegistrationDialog::registrationError(QVariantMap error)
{
    if (actionButton)
        actionButton->setEnabled(true);
    // The dialog stays open after this box. A reply without resultDescription gives a box with
    // empty text.
    showMessageBox(this, QMessageBox::Critical, tr("Server registration"),
                   error.value(QStringLiteral("resultDescription")).toString());
}

void ServerRegistrationDialog::registrationSuccess(QVariantMap data)
{
    if (actionButton)
        actionButton->setEnabled(true);
    // The reply may carry credentials: only its keys go to the log.
    qDebug() << "Server registration reply keys:" << data.keys();
    // The main window takes the accepted result as its sign to request the status again.
    accept();
}

void ServerRegistrationDialog::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
