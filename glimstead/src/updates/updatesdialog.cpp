#include "updatesdialog.h"

#include "confighelper/ownerfile.h"
#include "glimsteadsettings.h"
#include "models/updatesmodel.h"
#include "updates/updateshelper.h"
#include "updates/updatesloader.h"
#include "widgets/messagebox.h"
#include "widgets/wrappingheaderview.h"
#include "workers/abstractworkerthread.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QTextBrowser>
#include <QVBoxLayout>

void Ui::UpdatesDialog::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("UpdatesDialog"));
    dialog->resize(632, 432);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(3);
    gbUpdates = new QGroupBox(dialog);
    gbUpdates->setObjectName(QStringLiteral("gbUpdates"));
    verticalLayout_2 = new QVBoxLayout(gbUpdates);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSpacing(2);
    tvUpdates = new QTableView(gbUpdates);
    tvUpdates->setObjectName(QStringLiteral("tvUpdates"));
    // Long column titles take two lines rather than widen the dialog.
    tvUpdates->setHorizontalHeader(new WrappingHeaderView(tvUpdates));
    tvUpdates->setContextMenuPolicy(Qt::CustomContextMenu);
    tvUpdates->setSelectionMode(QAbstractItemView::SingleSelection);
    tvUpdates->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvUpdates->horizontalHeader()->setStretchLastSection(true);
    verticalLayout_2->addWidget(tvUpdates);
    verticalLayout->addWidget(gbUpdates);
    gbChangeLog = new QGroupBox(dialog);
    gbChangeLog->setObjectName(QStringLiteral("gbChangeLog"));
    verticalLayout_3 = new QVBoxLayout(gbChangeLog);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    verticalLayout_3->setSpacing(2);
    tbChangelog = new QTextBrowser(gbChangeLog);
    tbChangelog->setObjectName(QStringLiteral("tbChangelog"));
    verticalLayout_3->addWidget(tbChangelog);
    verticalLayout->addWidget(gbChangeLog);
    progressBar = new QProgressBar(dialog);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setValue(0);
    verticalLayout->addWidget(progressBar);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    verticalLayout->addWidget(buttonBox);
    actionDownloadAndInstall = new QAction(dialog);
    actionDownloadAndInstall->setObjectName(QStringLiteral("actionDownloadAndInstall"));
    actionDownloadAndInstall->setIcon(QIcon::fromTheme(QStringLiteral("software-update")));
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui::UpdatesDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("UpdatesDialog", "Updates"));
    gbUpdates->setTitle(QCoreApplication::translate("UpdatesDialog", "Updates"));
    gbChangeLog->setTitle(QCoreApplication::translate("UpdatesDialog", "Changelog"));
    actionDownloadAndInstall->setText(QCoreApplication::translate("UpdatesDialog", "Download and install"));
}

UpdatesDialog::UpdatesDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::UpdatesDialog)
    , model(new UpdatesModel(this))
    , contextMenu(new QMenu(this))
{
    ui->setupUi(this);
    connect(ui->tvUpdates, &QWidget::customContextMenuRequested, this, &UpdatesDialog::onContextMenuRequested);
    connect(ui->actionDownloadAndInstall, &QAction::triggered, this, &UpdatesDialog::downloadAndUpdate);
    static const int registered = qRegisterMetaType<UpdateInfo>("UpdateInfo");
    Q_UNUSED(registered)

    auto *loader = new UpdatesLoader(false);
    loaderThread = new brass::AbstractWorkerThread(loader, this);
    connect(loader, &brass::AbstractWorker::started, this, &UpdatesDialog::onLoaderStarted, Qt::QueuedConnection);
    connect(this, &UpdatesDialog::reloadInfo, loader, &UpdatesLoader::checkUpdate, Qt::QueuedConnection);
    connect(this, &UpdatesDialog::loadChangelog, loader, &UpdatesLoader::downloadChangeLog, Qt::QueuedConnection);
    connect(this, &UpdatesDialog::loadFile, loader, &UpdatesLoader::downloadUpdate, Qt::QueuedConnection);
    connect(loader, &UpdatesLoader::updatesLoaded, this, &UpdatesDialog::reload, Qt::QueuedConnection);
    connect(loader, &UpdatesLoader::changelogLoaded, this, &UpdatesDialog::setChangeLog, Qt::QueuedConnection);
    connect(loader, &UpdatesLoader::downloadProgress, this, &UpdatesDialog::setDownloadProgress,
            Qt::QueuedConnection);
    connect(loader, &UpdatesLoader::fileLoaded, this, &UpdatesDialog::fileLoaded);
    connect(loader, &UpdatesLoader::error, this, &UpdatesDialog::onLoadError, Qt::QueuedConnection);
    loaderThread->start(QThread::InheritPriority);
    // A new request lets the progress bar move again after an error.
    connect(this, &UpdatesDialog::reloadInfo, this, [this] { progressStopped_ = false; });
    connect(this, &UpdatesDialog::loadChangelog, this, [this] { progressStopped_ = false; });
    connect(this, &UpdatesDialog::loadFile, this, [this] { progressStopped_ = false; });

    setEnabled(false);

    ui->tvUpdates->setModel(model);
    ui->tvUpdates->horizontalHeader()->setStretchLastSection(true);
    ui->tvUpdates->setSelectionMode(QAbstractItemView::SingleSelection);
    ui->tvUpdates->setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(ui->tvUpdates->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &UpdatesDialog::onUpdateAcrivated);

    updateInfoButton = ui->buttonBox->addButton(QString(), QDialogButtonBox::ActionRole);
    updateInfoButton->setObjectName(QStringLiteral("updateInfoButton"));
    downloadButton = ui->buttonBox->addButton(QString(), QDialogButtonBox::ActionRole);
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    retranslateButtons();
    connect(updateInfoButton, &QAbstractButton::released, this, &UpdatesDialog::reloadInfo);
    connect(downloadButton, &QAbstractButton::released, this, &UpdatesDialog::downloadAndUpdate);
    downloadButton->setIcon(QIcon::fromTheme(QStringLiteral("software-update")));
    ui->actionDownloadAndInstall->setIcon(QIcon::fromTheme(QStringLiteral("software-update")));
    downloadButton->setEnabled(false);
    contextMenu->addAction(ui->actionDownloadAndInstall);

    emit reloadInfo();
}

UpdatesDialog::~UpdatesDialog()
{
    // The thread may not be destroyed while it runs; the loader needs
    // nothing from this thread to end, so a plain wait is enough here.
    ending_ = true;
    if (loaderThread) {
        loaderThread->quit();
        loaderThread->wait();
    }
    delete ui;
}

QString UpdatesDialog::changelogCachePath(const QUrl &url)
{
    const QByteArray digest = QCryptographicHash::hash(url.toString().toUtf8(), QCryptographicHash::Sha1).toHex();
    return QDir::toNativeSeparators(UpdatesHelper::downloadFolder() + QLatin1Char('/') + QString::fromLatin1(digest));
}

void UpdatesDialog::retranslateButtons()
{
    if (updateInfoButton)
        updateInfoButton->setText(tr("Update info"));
    if (downloadButton)
        downloadButton->setText(tr("Download and update"));
}

void UpdatesDialog::reload()
{
    if (ending_ || !model)
        return;
    model->reload();
    fitColumns();
    setEnabled(!model->isEmpty() && !downloading_);
    if (model->isEmpty()) {
        const QString text = model->errorString();
        showMessageBox(this, QMessageBox::Information, tr("Updates"), text.isEmpty() ? tr("Unknown error") : text);
    }
}

void UpdatesDialog::onUpdateAcrivated(QModelIndex current, QModelIndex)
{
    QUrl url;
    if (model && model->changelogUrl(current, url)) {
        ui->tbChangelog->clear();
        const QString key = changelogCachePath(url);
        const auto it = changelogs.constFind(key);
        if (it != changelogs.constEnd()) {
            ui->tbChangelog->setPlainText(it.value());
        } else {
            setEnabled(false);
            emit loadChangelog(url);
        }
    }
    if (downloadButton)
        downloadButton->setEnabled(current.isValid());
}

void UpdatesDialog::onLoaderStarted()
{
    if (!ending_)
        setEnabled(true);
}

void UpdatesDialog::onLoadError(QString msg)
{
    if (ending_)
        return;
    downloading_ = false;
    // The bar stops and says what went wrong, also once the box is closed;
    // progress the failed request still reports is not shown.
    progressStopped_ = true;
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);
    ui->progressBar->setFormat(tr("Dowload error") + QStringLiteral(": ") + msg);
    ui->progressBar->setToolTip(msg);
    fitProgressText();
    showMessageBox(this, QMessageBox::Warning, tr("Dowload error"), msg);
    setEnabled(true);
}

void UpdatesDialog::fitProgressText()
{
    // The bar wraps a long text (an error with its address) at its width;
    // with a few pixels of room for the style's margins.
    QProgressBar *bar = ui->progressBar;
    const QFontMetrics metrics = bar->fontMetrics();
    const int lines = metrics.boundingRect(QRect(0, 0, bar->width() - 8, 100000), Qt::TextWordWrap, bar->text()).height();
    bar->setMinimumHeight(lines > metrics.height() ? lines + 8 : 0);
}

void UpdatesDialog::fitColumns()
{
    // Every column as wide as its header and values; the dialog grows to
    // show them all (within the screen) rather than cut them.
    QTableView *view = ui->tvUpdates;
    const QAbstractItemView *items = view;
    view->resizeColumnsToContents();
    if (!isVisible())
        return; // the table's width is known once the dialog is laid out
    const QHeaderView *header = view->horizontalHeader();
    int columns = 0;
    for (int i = 0; i < header->count(); ++i) {
        // The last section stretches: its own need is its content's.
        const int own = i + 1 < header->count() ? header->sectionSize(i) : items->sizeHintForColumn(i);
        columns += qMax(own, header->sectionSizeHint(i));
    }
    // The row numbers' width as they will be (the header may not be laid
    // out yet), and room for a vertical scroll bar should the rows need one.
    const int rowNumbers = view->verticalHeader()->isHidden() ? 0 : view->verticalHeader()->sizeHint().width();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    const int missing = rowNumbers + columns + scrollBar + 2 * view->frameWidth() - view->width();
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // Every row in sight below the (perhaps two-line) titles, as far as half
    // the screen allows: the layout grows the dialog for it. More rows scroll.
    const int rows = view->horizontalHeader()->sizeHint().height() + view->verticalHeader()->length()
        + 2 * view->frameWidth();
    view->setMinimumHeight(screen ? qMin(rows, screen->availableGeometry().height() / 2) : rows);
    if (missing <= 0)
        return;
    const int maxWidth = screen ? screen->availableGeometry().width() : width() + missing;
    resize(qMin(width() + missing, maxWidth), height());
}

void UpdatesDialog::setChangeLog(QUrl url, QString text)
{
    if (ending_)
        return;
    setEnabled(!downloading_);
    // Shown as plain text: markup from the update host is not interpreted.
    ui->tbChangelog->setPlainText(text);
    const QString path = changelogCachePath(url);
    changelogs.insert(path, text);
    // A new file in the owner-only download folder, checked to its flush and
    // moved into place (never written through a link planted under the
    // name). Only a cache: a failure is said by the writer, and the
    // changelog is fetched again next time.
    QString error;
    if (QDir().mkpath(QFileInfo(path).absolutePath()))
        brass::OwnerFile::writeAtomic(path, text.toUtf8(), &error);
}

void UpdatesDialog::setDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (ending_ || progressStopped_)
        return;
    ui->progressBar->setFormat(QStringLiteral("%p%"));
    ui->progressBar->setToolTip(QString());
    ui->progressBar->setMinimumHeight(0);
    ui->progressBar->setRange(0, static_cast<int>(bytesTotal));
    ui->progressBar->setValue(static_cast<int>(bytesReceived));
}

void UpdatesDialog::onContextMenuRequested(QPoint pos)
{
    UpdateInfo info;
    const QModelIndexList rows = ui->tvUpdates->selectionModel()->selectedRows();
    ui->actionDownloadAndInstall->setEnabled(!rows.isEmpty() && model && model->updateInfo(rows.first(), info));
    // The position is the viewport's; the menu opens at that point of the
    // table, headers included.
    pos += QPoint(ui->tvUpdates->verticalHeader()->width(), ui->tvUpdates->horizontalHeader()->height());
    const QPoint global = ui->tvUpdates->mapToGlobal(pos);
    contextMenu->popup(global);
    contextMenu->move(global);
}

void UpdatesDialog::downloadAndUpdate()
{
    const QModelIndexList rows = ui->tvUpdates->selectionModel()->selectedRows();
    UpdateInfo info;
    if (rows.isEmpty() || !model || !model->updateInfo(rows.first(), info))
        return;
    if (info.resourceType() == UpdateInfo::Full || info.resourceType() == UpdateInfo::FullZip) {
        setEnabled(false);
        downloading_ = true;
        emit loadFile(info);
        return;
    }
    showMessageBox(this, QMessageBox::Warning, tr("Updates"), tr("Unsupported update file type!"));
}

void UpdatesDialog::fileLoaded(QString fileName, UpdateInfo info)
{
    if (ending_)
        return;
    downloading_ = false;
    setEnabled(true);
    {
        GlimsteadSettings settings;
        settings.setLastUpdateChecksumm(info.sha1());
        settings.setLastUpdateFileName(fileName);
    }
    loaded_ = info;
    stopLoader();
    accept();
}

void UpdatesDialog::stopLoader()
{
    ending_ = true;
    QPointer<brass::AbstractWorkerThread> thread = loaderThread;
    loaderThread.clear();
    if (!thread)
        return;
    // The loader ends its requests and removes unfinished part files on its
    // own thread; this one keeps painting meanwhile.
    thread->quit();
    while (!thread->wait(20))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    delete thread;
}

void UpdatesDialog::done(int result)
{
    // Every way out (Close, Escape, the close control, accept) stops the
    // loader first: no download goes on behind a closed dialog.
    stopLoader();
    QDialog::done(result);
}

void UpdatesDialog::closeEvent(QCloseEvent *event)
{
    stopLoader();
    QDialog::closeEvent(event);
}

void UpdatesDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        retranslateButtons();
        // The column headers come translated from the model.
        fitColumns();
    }
}
