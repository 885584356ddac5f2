#include "mgr/profiles/profilestorehooks.h"

#include "mgr/profiles/srvprofilemanager.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"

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
}
