/*
 * Presents a list of variant maps as a flat table of five columns, one map per row. reload()
 * replaces the list inside a model reset, and data() looks up the cell's key at each request, so
 * nothing is cached besides the list itself.
 */
#include "cashboxesviewmodel.h"

#include "logger/logadaptors.h"

#include <QDebug>
#include <QLoggingCategory>

namespace {
// One entry per painted cell, at debug level and off unless switched on
// (QT_LOGGING_RULES="cashboxes.rows.debug=true"): the row text is then not
// even formatted, so painting a large table stays fast and the log small.
Q_LOGGING_CATEGORY(lcCashboxRows, "cashboxes.rows", QtInfoMsg)
} // namespace

CashboxesViewModel::CashboxesViewModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

int CashboxesViewModel::rowCount(const QModelIndex &) const
{
    return rows.size();
}

// Has to agree with the column limit in data() and with the cases in both switches.
int CashboxesViewModel::columnCount(const QModelIndex &) const
{
    return 5;
}

// Views are reset even when the list is the same shared data and the assignment is skipped, so
// they lose selection and current index on each call.
void CashboxesViewModel::reload(QVariantList cashboxes)
{
    beginResetModel();
    if (!cashboxes.isSharedWith(rows))
        rows = cashboxes;
    endResetModel();
}

QVariant CashboxesViewModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.column() < 0 || !index.model())
        return QVariant();
    if (index.row() >= rows.size() || index.column() > 4)
        return QVariant();
    QVariantMap map = rows.at(index.row()).toMap();
    // Gives the whole row map for any column, so a view can get at fields that are not shown.
    if (role == RowMapRole)
        return map;
    if (role != Qt::DisplayRole)
        return QVariant();
    qCDebug(lcCashboxRows) << "Cashbox row" << index.row() << logvariant(map);
    switch (index.column()) {
    case 0:
        return map.value(QStringLiteral("modelstr")).toString();
    case 1:
        return map.value(QStringLiteral("serial")).toString();
    case 2: {
        // The map is narrowed to the nested status here. A row without "fsStatus" gives an empty
        // map and so ends in the "No Fs" text.
        map = map.value(QStringLiteral("fsStatus")).toMap();
        const QVariant number = map.value(QStringLiteral("fsNumber"));
        if (number.toString().isEmpty())
            return tr("No Fs");
        return number;
    }
    case 3: {
        const QString reg = map.value(QStringLiteral("regNumber")).toString();
        return reg.isEmpty() ? tr("Not fiscalized") : reg;
    }
    case 4:
        // A row without a clock stays blank; otherwise the text is shown as received, without
        // parsing it as a date.
        if (!map.contains(QStringLiteral("dt")))
            return QVariant();
        return map.value(QStringLiteral("dt")).toString();
    }
    return QVariant();
}

QVariant CashboxesViewModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        switch (section) {
        case 0:
            return tr("Model");
        case 1:
            return tr("Serial");
        case 2:
            return tr("Fs number");
        case 3:
            return tr("Reg Number");
        case 4:
            return tr("Dt");
        }
    }
    // Row headers and other roles get Qt's defaults, which number the rows from 1.
    return QAbstractTableModel::headerData(section, orientation, role);
}
