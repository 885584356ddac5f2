#pragma once

#include <QAbstractTableModel>
#include <QVariantList>

// Read-only table over the "cashboxStatuses" list of the server status:
// model, serial, FS number, registration number and the register's clock.
class CashboxesViewModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    static const int RowMapRole = Qt::UserRole + 1;

    explicit CashboxesViewModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

public slots:
    void reload(QVariantList cashboxes);

private:
    QVariantList rows;
};
