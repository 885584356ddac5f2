#pragma once

#include "network/appsession.h"

#include <QDialog>
#include <QPointer>
#include <QVariantMap>

class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;

namespace mgrapi {
class LoginAccessManager;
}

namespace Ui {
struct LoginDialog
{
    QGridLayout *gridLayout = nullptr;
    QLabel *lLogo = nullptr;
    QWidget *wServices = nullptr;
    QLabel *label = nullptr;
    QLineEdit *leUser = nullptr;
    QLabel *label_2 = nullptr;
    QLineEdit *lePassword = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
} // namespace Ui

// The first window: logs in to the cloud, hands the session to the running
// fiscal server over "tessavidcommander" and is accepted only when the
// server confirms. Embeds the service strip.
class LoginDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LoginDialog(QWidget *parent = nullptr);
    ~LoginDialog() override;

    // The command socket the session goes to (tests point it elsewhere).
    void setCommanderPath(const QString &path) { commanderPath = path; }
    void setHandoverTimeout(int ms) { handoverTimeoutMs = ms; }

private slots:
    void login();
    void loginOk(mgrapi::AppSession info);
    void loginError(QVariantMap error);
    void showSettings();

protected:
    void changeEvent(QEvent *event) override;

private:
    void setOkEnabled(bool enabled);

    Ui::LoginDialog *ui;
    QPointer<mgrapi::LoginAccessManager> manager;
    mgrapi::AppSession session;
    QString commanderPath;
    int handoverTimeoutMs = 30000;
};
