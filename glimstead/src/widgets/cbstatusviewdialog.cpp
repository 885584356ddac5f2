/*
 * Shows one register's status as a two-column table of names and values. The constructor stores
 * the status map, then fillTable() turns it into rows, and fitToContents() sizes the dialog from
 * the finished table, so that order must be kept. The registration, storage and cycle sections
 * each appear only when the status holds a number for them.
 */
#include "cbstatusviewdialog.h"

#include "fiscaldocpropertytemplateloader.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QStyle>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

void Ui::CbStatusViewDialog::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("CbStatusViewDialog"));
    dialog->resize(400, 300);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(3);
    verticalLayout->setContentsMargins(3, 3, 3, 3);
    tableView = new QTableView(dialog);
    tableView->setObjectName(QStringLiteral("tableView"));
    verticalLayout->addWidget(tableView);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    // The Close button has the reject role, so this is the connection that ends the dialog.
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui::CbStatusViewDialog::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("CbStatusViewDialog", "Dialog"));
}

CbStatusViewDialog::CbStatusViewDialog(const QVariantMap &status, QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::CbStatusViewDialog)
{
    ui->setupUi(this);
    // The title and the table both read statusInfo, so it is filled before either is made.
    statusInfo.setMap(status);
    // Replaces the general title that setupUi() has just set, so it must come after it.
    setWindowTitle(tr("Cashbox %1 #%2").arg(statusInfo.modelStr()).arg(statusInfo.serial()));
    tableModel = new QStandardItemModel(ui->tableView);
    ui->tableView->setModel(tableModel);
    ui->tableView->verticalHeader()->hide();
    ui->tableView->horizontalHeader()->setStretchLastSection(true);
    setWindowState(Qt::WindowMaximized);
    fillTable();
    fitToContents();
}

void CbStatusViewDialog::fitToContents()
{
    // The dialog opens maximised. Where it is not (no window manager to
    // maximise it, or restored by the operator) its size is that of its
    // table, within the screen, so that no name or value is cut; a value too
    // long for the screen's width wraps in its row.
    QTableView *view = ui->tableView;
    // QTableView narrows sizeHintForColumn() to protected, but it is public in the base class,
    // hence the second pointer.
    const QAbstractItemView *items = view;
    QHeaderView *header = view->horizontalHeader();
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // With no screen at all, a size of 1024 by 768 is assumed.
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QMargins margins = ui->verticalLayout->contentsMargins();
    const int chrome = margins.left() + margins.right() + 2 * view->frameWidth();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    // Room for the window frame the window manager adds.
    const int maxWidth = available.width() - 2 * scrollBar;
    const int maxHeight = available.height() - 4 * scrollBar;

    // fillTable() has already fitted this column to its names.
    const int nameWidth = header->sectionSize(0);
    const int valueWidth = qMax(items->sizeHintForColumn(1), header->sectionSizeHint(1));
    // Space for a vertical scroll bar is always included, so one that appears does not take width
    // from the values. With borders of 8, names of 150, values of 300 and a bar of 16, the width
    // is 474.
    int width = chrome + nameWidth + valueWidth + scrollBar;
    if (width > maxWidth) {
        width = maxWidth;
        view->setWordWrap(true);
        // The value column takes what is left. With the same numbers but values of 900 the sum is
        // 1074, over 992, so the column gets 992 - 8 - 150 - 16 = 818 and its text wraps.
        header->resizeSection(1, width - chrome - nameWidth - scrollBar);
        // Row heights keep following the wrapped text if the columns are resized later.
        view->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    } else {
        header->resizeSection(1, valueWidth);
    }
    // Wrapped heights depend on the column width, so this follows the resizing above and precedes
    // length(), which adds up the rows.
    view->resizeRowsToContents();
    const int tableHeight = header->sizeHint().height() + view->verticalHeader()->length() + 2 * view->frameWidth();
    const int height = margins.top() + tableHeight + ui->verticalLayout->spacing()
        + ui->buttonBox->sizeHint().height() + margins.bottom();
    // At least 400 by 300. The inner qMax keeps the upper bound from falling below 300 on a very
    // low screen, as qBound needs. With a maximum of 704, a height of 900 becomes 704 and one of
    // 200 becomes 300.
    resize(qMax(width, 400), qBound(300, height, qMax(300, maxHeight)));
}

CbStatusViewDialog::~CbStatusViewDialog()
{
    delete ui;
}

void CbStatusViewDialog::addRow(const QString &name, const QString &value, const QColor &color)
{
    auto *nameItem = new QStandardItem(name);
    auto *valueItem = new QStandardItem(value);
    // Both cells get the colour so that the row reads as one band. Grey rows with an empty value
    // are the section headings.
    nameItem->setData(color, Qt::BackgroundRole);
    valueItem->setData(color, Qt::BackgroundRole);
    tableModel->appendRow({nameItem, valueItem});
}

namespace {
QString isoDate(const QDate &date)
{
    return date.isValid() ? date.toString(Qt::ISODate) : QString();
}
QString isoDateTime(const QDateTime &dt)
{
    return dt.isValid() ? dt.toString(Qt::ISODate) : QString();
}
} // namespace

void CbStatusViewDialog::fillTable()
{
    const QColor white(Qt::white);
    const QColor grey(Qt::gray);
    // clear() drops the header items too, so they are set again afterwards.
    tableModel->clear();
    tableModel->setHorizontalHeaderItem(0, new QStandardItem(tr("Name")));
    tableModel->setHorizontalHeaderItem(1, new QStandardItem(tr("Value")));

    const CashboxStatusInfo &info = statusInfo;
    addRow(tr("Model"), info.modelStr(), white);
    addRow(tr("Serial number"), info.serial(), white);
    addRow(tr("Cashbox version"), info.version(), white);
    addRow(tr("Dt"), isoDateTime(info.dt()), white);

    if (!info.regNumber().isEmpty()) {
        const pellan::RegData reg = info.regData();
        pellan::FiscalDocPropertyTemplateLoader loader;
        addRow(tr("Cashbox reg data"), QString(), grey);
        addRow(tr("Reg number"), info.regNumber(), white);
        addRow(tr("Reg date"), isoDate(reg.regDate()), white);
        addRow(tr("User name"), reg.userName(), white);
        addRow(tr("User Inn"), reg.userInn(), white);
        addRow(tr("User e-mail"), reg.userEMail(), white);
        // Where the loader has no entry for a tag, the row is left out.
        if (auto property = loader[ushort(1057)]) {
            // The low byte is passed as a signed number, so 0x81 becomes -127. The tax byte
            // further down is passed unsigned, where 0x81 stays 129.
            property->setValue(QVariant(int(qint8(reg.agentFlags() & 0xFF))));
            addRow(tr("Agent flags"), property->preparePrintString(60).trimmed(), white);
        }
        // Pairs a registration flag with the tag whose caption describes it. The table's order,
        // not the bit order, sets the order shown: flags 0x006 give the captions of tags 1001 and
        // then 1002.
        static const struct {
            quint16 bit;
            ushort tag;
        } flagTags[] = {{0x004, 1001}, {0x010, 1110}, {0x080, 1207}, {0x040, 1221}, {0x100, 1193},
                        {0x020, 1108}, {0x200, 1126}, {0x002, 1002}, {0x008, 1109}, {0x001, 1056}};
        QStringList captions;
        const quint16 regFlags = reg.cashboxRegistrationFlags();
        for (const auto &flag : flagTags) {
            if (!(regFlags & flag.bit))
                continue;
            if (auto property = loader[flag.tag])
                captions << property->caption().trimmed();
        }
        addRow(tr("Cashbox reg flags"), captions.join(QStringLiteral(", ")), white);
        if (auto property = loader[ushort(1062)]) {
            property->setValue(QVariant(uint(reg.taxes() & 0xFF)));
            addRow(tr("Tax systems"), property->preparePrintString(60).trimmed(), white);
        }
        addRow(tr("Box id"), reg.boxId(), white);
        addRow(tr("Reg cashier name"), reg.cashier(), white);
        addRow(tr("Reg cashier inn"), reg.cashierInn(), white);
        addRow(tr("Payment address"), reg.paymentAddress(), white);
        addRow(tr("Payment place"), reg.paymentPlace(), white);
        addRow(tr("Ofd name"), reg.ofdName(), white);
        addRow(tr("Ofd inn"), reg.ofdInn(), white);
        addRow(tr("Fns site"), reg.fnsSite(), white);
        addRow(tr("Registered with fs"), reg.fsNumber(), white);
    }

    const pellan::FsStatus fs = info.fsStatus();
    if (!fs.fsNumber().isEmpty()) {
        addRow(tr("Fs data"), QString(), grey);
        addRow(tr("Fs number"), fs.fsNumber(), white);
        addRow(tr("Fs version"), fs.fsVersion(), white);
        // Closed is tested first, so storage that is both fiscalized and closed shows as closed.
        addRow(tr("Fs phase"),
               fs.closed() ? tr("Closed") : (fs.fiscalized() ? tr("Fiscalized") : tr("Not fiscalized")), white);
        if (fs.hasDocumentData())
            addRow(tr("Has document data"), tr("Has document data"), white);
        addRow(tr("Cycle State"), fs.cycleIsOpen() ? tr("Cycle Opened") : tr("Cycle Closed"), white);
        addRow(tr("Last document"),
               QStringLiteral("# %1 [%2]").arg(fs.lastDocNumber()).arg(isoDateTime(fs.lastDocDt())), white);
        // The texts are only marked for translation here, and tr() translates them when the row is
        // built. Order follows the table: warnings 0x05 give "3 days, Overflow".
        static const struct {
            quint8 bit;
            const char *text;
        } warningTexts[] = {{0x80, QT_TR_NOOP("Critical eeror")}, {0x02, QT_TR_NOOP("30 days")},
                            {0x01, QT_TR_NOOP("3 days")},         {0x08, QT_TR_NOOP("Ofd timeout")},
                            {0x04, QT_TR_NOOP("Overflow")}};
        QStringList warnings;
        for (const auto &warning : warningTexts) {
            if (fs.warnings() & warning.bit)
                warnings << tr(warning.text);
        }
        if (!warnings.isEmpty())
            addRow(tr("Warnings"), warnings.join(QStringLiteral(", ")), white);
        const pellan::FsLifeTimeData life = fs.lifeTime();
        addRow(tr("Available registrations"), QString::number(life.availableRegistrations()), white);
        addRow(tr("Complete registrations"), QString::number(life.completedRegistrations()), white);
        addRow(tr("Expiration date"), isoDate(life.expirationDt()), white);
        const pellan::FsOfdTransportState transport = fs.transportState();
        addRow(tr("Offline docs count"), QString::number(transport.offlineDocsCount()), white);
        // The first offline document means something only when there is at least one.
        if (transport.offlineDocsCount() != 0) {
            addRow(tr("First offline doc"), QString::number(transport.firstDocNumber()), white);
            addRow(tr("First offline doc date"), isoDateTime(transport.firstDocDt()), white);
        }
    }

    if (info.cycleNumber() != 0) {
        addRow(tr("Cycle data"), QString(), grey);
        addRow(tr("Cycle number"), QString::number(info.cycleNumber()), white);
        addRow(tr("Cycle Opened"), isoDateTime(info.cycleOpened()), white);
        // A cycle without a valid closing time is shown as still open.
        addRow(tr("Cycle Closed"), info.cycleClosed().isValid() ? isoDateTime(info.cycleClosed()) : tr("Opened"),
               white);
        addRow(tr("Last check"), QString::number(info.lastCheckNumber()), white);
        addRow(tr("Cash"), info.cash().toString(), white);
    }
    // Done once all rows are in, since fitToContents() takes this width as the space for the
    // names.
    ui->tableView->resizeColumnToContents(0);
}

void CbStatusViewDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
