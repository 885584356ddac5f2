#pragma once

#include <QModelIndex>
#include <QVariantList>
#include <QWidget>

class CashboxesViewModel;
class QTableView;
class QVBoxLayout;

namespace Ui {
struct CashboxesView
{
    QVBoxLayout *verticalLayout = nullptr;
    QTableView *tvCashboxes = nullptr;
    void setupUi(QWidget *widget);
    void retranslateUi(QWidget *widget);
};
} // namespace Ui

// The register table of the main window; a double click opens the
// register's status dialog.
class CashboxesView : public QWidget
{
    Q_OBJECT
public:
    explicit CashboxesView(QWidget *parent = nullptr);
    ~CashboxesView() override;

    CashboxesViewModel *model() const { return viewModel; }

public slots:
    void reload(QVariantList statuses);

private slots:
    void cashboxDoubleClicked(QModelIndex index);

protected:
    void changeEvent(QEvent *event) override;

private:
    Ui::CashboxesView *ui;
    CashboxesViewModel *viewModel;
};
