#pragma once

#include "updates/updateinfo.h"

#include <QDialog>
#include <QMap>
#include <QModelIndex>
#include <QPointer>
#include <QUrl>

class QAction;
class QCloseEvent;
class QDialogButtonBox;
class QGroupBox;
class QMenu;
class QProgressBar;
class QPushButton;
class QTableView;
class QTextBrowser;
class QVBoxLayout;
class UpdatesModel;
namespace brass {
class AbstractWorkerThread;
}

namespace Ui {
struct UpdatesDialog
{
    QVBoxLayout *verticalLayout = nullptr;
    QGroupBox *gbUpdates = nullptr;
    QVBoxLayout *verticalLayout_2 = nullptr;
    QTableView *tvUpdates = nullptr;
    QGroupBox *gbChangeLog = nullptr;
    QVBoxLayout *verticalLayout_3 = nullptr;
    QTextBrowser *tbChangelog = nullptr;
    QProgressBar *progressBar = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    QAction *actionDownloadAndInstall = nullptr;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
} // namespace Ui

// The available updates of the fiscal server with their changelogs; the
// operator downloads one here. Every network step runs in the updates loader
// on a thread of its own, reached through queued signals only. The dialog
// ends accepted once a package is downloaded and verified and the per-user
// settings name it.
class UpdatesDialog : public QDialog
{
    Q_OBJECT
public:
    explicit UpdatesDialog(QWidget *parent = nullptr);
    ~UpdatesDialog() override;

    // The record of the package downloaded before the dialog was accepted.
    UpdateInfo loadedUpdate() const { return loaded_; }
    // Where the changelog of an address is kept: the download folder and
    // the hexadecimal SHA-1 of the address text.
    static QString changelogCachePath(const QUrl &url);

signals:
    void reloadInfo();
    void loadChangelog(QUrl url);
    void loadFile(UpdateInfo info);

public slots:
    void reload();
    void done(int result) override;

private slots:
    void onUpdateAcrivated(QModelIndex current, QModelIndex prev);
    void onLoaderStarted();
    void onLoadError(QString msg);
    void setChangeLog(QUrl url, QString text);
    void setDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void fileLoaded(QString fileName, UpdateInfo info);
    void onContextMenuRequested(QPoint pos);
    void downloadAndUpdate();

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void stopLoader();
    void retranslateButtons();
    // The progress bar as tall as the lines its text wraps into.
    void fitProgressText();
    void fitColumns();

    Ui::UpdatesDialog *ui;
    QPointer<UpdatesModel> model;
    QPointer<QPushButton> updateInfoButton;
    QPointer<QPushButton> downloadButton;
    QPointer<QMenu> contextMenu;
    QPointer<brass::AbstractWorkerThread> loaderThread;
    QMap<QString, QString> changelogs;
    UpdateInfo loaded_;
    // A package download is out: a table reload keeps the dialog disabled.
    bool downloading_ = false;
    bool progressStopped_ = false; // after an error, until the next request
    // The dialog is ending: results the loader still sends are dropped.
    bool ending_ = false;
};
