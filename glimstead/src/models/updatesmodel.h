/*
 * Declares a read-only table model over a helper's list of updates. Callers run reload() to fill
 * it, then read cells, whole records or changelog links by model index.
 */
#pragma once

#include "updates/updateinfo.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QUrl>

class UpdatesHelper;

// The updates that suit the installed fiscal server, one row each in the
// order of the update-information document.
class UpdatesModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit UpdatesModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    QString errorString() const;
    // Also true when the helper is gone, since rowCount() is then 0.
    bool isEmpty() const { return rowCount() <= 0; }
    bool updateInfo(const QModelIndex &index, UpdateInfo &info) const;
    bool changelogUrl(const QModelIndex &index, QUrl &url) const;

public slots:
    void reload();

private:
    // Becomes null by itself if the helper is destroyed, which is why the methods test it.
    QPointer<UpdatesHelper> helper;
};
