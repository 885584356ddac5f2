/*
 * Declares the registration dialog and the struct that holds its widgets. A caller creates the
 * dialog, describes the current state with setRegistrationData() and then runs it; an accepted
 * result means that the server reported a successful registration.
 */
#pragma once

#include "network/appsession.h"

#include <QDialog>
#include <QVariantMap>

class MorlentAccessManager;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace Ui {
struct ServerRegistrationDialog
{
    QGridLayout *gridLayout = nullptr;
    QLabel *lInfo = nullptr;
    QLabel *label = nullptr;
    QLineEdit *leDealer = nullptr;
    QLabel *label_2 = nullptr;
    QLineEdit *leUser = nullptr;
    QLabel *label_3 = nullptr;
    QSpinBox *sbServerId = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
} // namespace Ui

// Registers the fiscal server in the operator's cloud account under a
// server id, through the server's own registration endpoint.
class ServerRegistrationDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ServerRegistrationDialog(QWidget *parent = nullptr);
    ~ServerRegistrationDialog() override;

    void setRegistrationData(bool registered, qint64 serialNo, const mgrapi::AppSession &session);

private slots:
    void registrate();
    void registrationError(QVariantMap error);
    void registrationSuccess(QVariantMap data);

protected:
    void changeEvent(QEvent *event) override;

private:
    Ui::ServerRegistrationDialog *ui;
    // Null until setRegistrationData() creates the button, which is why the slots test it before
    // use. The button box owns it.
    QPushButton *actionButton = nullptr;
    // Holds the session to be sent, including the server id chosen last.
    mgrapi::AppSession session;
    MorlentAccessManager *accessManager;
};
