/*
 * Presents the helper's list of updates as a read-only table and loads it anew on request.
 * reload() reads the installed version and has the helper fetch the list, after which a view asks
 * data() for the cells. Row lookups go through updateInfo(), so cell texts and changelogUrl()
 * share one range check. The rows live in the helper, and the model keeps no copy of them.
 */
#include "updatesmodel.h"

#include "glimsteadsettings.h"
#include "updates/updateshelper.h"
#include "versions/appversionmanager.h"

namespace {
constexpr int COLUMN_COUNT = 5;
}

UpdatesModel::UpdatesModel(QObject *parent)
    : QAbstractTableModel(parent)
    , helper(new UpdatesHelper(this))
{
}

int UpdatesModel::rowCount(const QModelIndex &) const
{
    return helper ? helper->count() : 0;
}

int UpdatesModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant UpdatesModel::data(const QModelIndex &index, int role) const
{
    UpdateInfo info;
    // The column limit lets the switch below treat column 4 as its default case. updateInfo()
    // refuses invalid indexes, and with them negative columns.
    if (role != Qt::DisplayRole || index.column() >= COLUMN_COUNT || !updateInfo(index, info))
        return QVariant();
    switch (index.column()) {
    case 0:
        return info.version();
    case 1:
        return info.build();
    case 2:
        return info.resourceTypeText();
    case 3:
        return info.fileSize();
    default:
        return info.description();
    }
}

QVariant UpdatesModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        switch (section) {
        case 0:
            return tr("Version");
        case 1:
            return tr("Build date");
        case 2:
            return tr("Update type");
        case 3:
            return tr("File size, bytes");
        case 4:
            return tr("Description");
        default:
            break;
        }
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags UpdatesModel::flags(const QModelIndex &) const
{
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QString UpdatesModel::errorString() const
{
    return helper ? helper->errorString() : QString();
}

bool UpdatesModel::updateInfo(const QModelIndex &index, UpdateInfo &info) const
{
    // With the helper gone rowCount() is 0, so the row test already refuses before the pointer is
    // used. On false, info is left as it was.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount() || !helper)
        return false;
    info = helper->updates().at(index.row());
    return true;
}

bool UpdatesModel::changelogUrl(const QModelIndex &index, QUrl &url) const
{
    UpdateInfo info;
    if (!updateInfo(index, info))
        return false;
    url = QUrl(info.changelog(), QUrl::TolerantMode);
    return true;
}

void UpdatesModel::reload()
{
    const QString versionsPath = GlimsteadSettings().versionsPath();
    const brass::AppVersion installed = brass::AppVersionManager::loadVersions(versionsPath, QStringLiteral("tessavid"))
                                            .versions()
                                            .value(QStringLiteral("tessavid"));
    // The row count may change during the load, so the load has to sit between the begin and end
    // of the reset, where views drop their old indexes. Without a valid installed version an empty
    // text is passed on, and UpdateInfo::isSuitableFor() refuses an empty version.
    beginResetModel();
    if (helper)
        helper->loadAvailableUpdates(installed.isValid() ? installed.version() : QString(), installed.buildDt());
    endResetModel();
}
