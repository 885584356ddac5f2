/*
 * Shows cash registers in a table and opens a status dialog on a double click. The constructor
 * builds the layout, gives the table its model and connects the click. Rows come in through
 * reload(), and the clicked one is read back from the model as a map through RowMapRole.
 */
#include "cashboxesview.h"

#include "cbstatusviewdialog.h"
#include "logger/logadaptors.h"
#include "models/cashboxesviewmodel.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

void Ui::CashboxesView::setupUi(QWidget *widget)
{
    if (widget->objectName().isEmpty())
        widget->setObjectName(QStringLiteral("CashboxesView"));
    widget->resize(400, 300);
    verticalLayout = new QVBoxLayout(widget);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(1);
    verticalLayout->setContentsMargins(1, 1, 1, 1);
    tvCashboxes = new QTableView(widget);
    tvCashboxes->setObjectName(QStringLiteral("tvCashboxes"));
    verticalLayout->addWidget(tvCashboxes);
    retranslateUi(widget);
}

void Ui::CashboxesView::retranslateUi(QWidget *widget)
{
    widget->setWindowTitle(QCoreApplication::translate("CashboxesView", "Form"));
}

CashboxesView::CashboxesView(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::CashboxesView)
    , viewModel(nullptr)
{
    ui->setupUi(this);
    viewModel = new CashboxesViewModel(this);
    ui->tvCashboxes->setModel(viewModel);
    connect(ui->tvCashboxes, SIGNAL(doubleClicked(QModelIndex)), this, SLOT(cashboxDoubleClicked(QModelIndex)));
    ui->tvCashboxes->horizontalHeader()->setStretchLastSection(true);
}

CashboxesView::~CashboxesView()
{
    // Frees only the struct of pointers: the layout and table are children of this widget.
    delete ui;
}

void CashboxesView::reload(QVariantList statuses)
{
    viewModel->reload(statuses);
    // Widths are fitted to the new contents, so this must follow the model's reload.
    ui->tvCashboxes->resizeColumnsToContents();
}

void CashboxesView::cashboxDoubleClicked(QModelIndex index)
{
    // An index without a model gives an empty map, and the dialog still opens.
    const QVariantMap map = index.model() ? index.data(CashboxesViewModel::RowMapRole).toMap() : QVariantMap();
    qWarning() << "Cashbox double clicked" << logvariant(map);
    auto *dialog = new CbStatusViewDialog(map, this);
    // Blocks here until the dialog is closed.
    dialog->exec();
    dialog->deleteLater();
}

void CashboxesView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}
