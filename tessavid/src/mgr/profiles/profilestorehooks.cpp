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
        if (!SrvProfileManager(false, nullptr).loadCashboxes(cashboxes, true, true))
            return false;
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
