/*
 * Declares a dialog that takes one status map at construction and shows it in a table view backed
 * by a standard item model. No setter for a later status is declared, so a new status means a new
 * dialog.
 */
#pragma once

#include "models/cashboxstatusinfo.h"

#include <QColor>
#include <QDialog>
#include <QPointer>
#include <QStandardItemModel>

class QDialogButtonBox;
class QStandardItemModel;
class QTableView;
class QVBoxLayout;

namespace Ui {
struct CbStatusViewDialog
{
    QVBoxLayout *verticalLayout = nullptr;
    QTableView *tableView = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
} // namespace Ui

// Everything the server reported about one register, as a Name / Value
// table in four blocks (identity, registration, storage, shift).
class CbStatusViewDialog : public QDialog
{
    Q_OBJECT
public:
    explicit CbStatusViewDialog(const QVariantMap &status, QWidget *parent = nullptr);
    ~CbStatusViewDialog() override;

    QStandardItemModel *model() const { return tableModel; }
    const CashboxStatusInfo &info() const { return statusInfo; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void addRow(const QString &name, const QString &value, const QColor &color);
    void fillTable();
    void fitToContents();

    Ui::CbStatusViewDialog *ui;
    // QPointer becomes null when the model is destroyed, so model() can return null and its
    // callers have to allow for that.
    QPointer<QStandardItemModel> tableModel;
    CashboxStatusInfo statusInfo;
};
