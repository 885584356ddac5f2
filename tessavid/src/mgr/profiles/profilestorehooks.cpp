#include "mgr/profiles/profilestorehooks.h"

#include "mgr/profiles/srvprofilemanager.h"
#include "mgr/profilesdbconnector.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"

#include <QDateTime>
#include <QFileInfo>

void installProfileStoreHooks()
{
    ProcessingQueue::setOfdDataLoader([](QMap<QString, OfdData>& out) { return SrvProfileManager().loadOfdData(out); });
    setFrTimezoneLoader([](QList<FrTimezoneEntry>& out) {
        QList<CashboxData> cashboxes;
        if (!SrvProfileManager(false, nullptr).loadCashboxes(cashboxes, true, true)) {
            // A profile without registers yet is no missing database: there
            // is just nothing to load (a failed read says so itself).
            const QString path = ProfilesDbConnector::databasePath();
            return !path.isEmpty() && QFileInfo::exists(path);
        }
        for (const CashboxData& cashbox : qAsConst(cashboxes)) {
            FrTimezoneEntry entry;
            entry.officialModel = cashbox.hardware().officialModel();
            entry.serialNo = cashbox.serialNo();
            entry.timezone = cashbox.timezone();
            out << entry;
        }
        return true;
    });
    // The profile changes when the cloud link saves a download and when it is
    // written from outside (an installation seeding it): its database files'
    // times and sizes tell either.
    setFrTimezoneProbe([] {
        QString value;
        const QString path = ProfilesDbConnector::databasePath();
        for (const QString& file : { path, path + QStringLiteral("-wal") }) {
            const QFileInfo info(file);
            value += QStringLiteral("%1:%2;").arg(info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1).arg(info.size());
        }
        return value;
    });
}
