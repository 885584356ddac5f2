/*
 * Adapts the profile store to the cashier checks of the HTTP API: the installed factory makes
 * adapter objects, each owning a store, which pass the checks on and turn found cashboxes into the
 * API's own records.
 */
#include "cashierprofileslink.h"

#include "api/apilinks.h"
#include "mgr/profiles/srvprofilemanager.h"

namespace {

class StoreCashierProfiles : public CashierProfiles
{
public:
    bool loadCashier(const QString& login, const QString& passwordHash, CashierData& cashier) override
    {
        return m_store.loadCashier(login, passwordHash, true, cashier);
    }
    bool checkCashierClient(const CashierData& cashier, const QString& clientSerial, qint64& clientId) override
    {
        return m_store.checkCashierClient(cashier, clientSerial, clientId);
    }
    bool checkCashierCashbox(const CashierData& cashier, const QString& model, const QString& serial,
                             qint64 clientId, QString& inn) override
    {
        return m_store.checkCashierCashbox(cashier, model, serial, clientId, inn);
    }
    bool checkCashierInn(const CashierData& cashier, const QString& inn, qint64 clientId,
                         QList<ApiCashbox>& cashboxes) override
    {
        // Emptied first, so a reused list keeps no boxes from an earlier call.
        cashboxes.clear();
        QList<CashboxData> found;
        const bool ok = m_store.checkCashierInn(cashier, inn, clientId, found);
        // Boxes found are copied even when the check returned false, so the result, not the list,
        // tells whether it passed.
        for (const CashboxData& box : qAsConst(found)) {
            ApiCashbox item;
            item.idCabinet = box.idCabinet();
            // Only the INN loses surrounding blanks: "7701234567 " goes out as "7701234567".
            item.inn = box.inn().trimmed();
            item.serialNo = box.serialNo();
            item.officialModel = box.hardware().officialModel();
            cashboxes << item;
        }
        return ok;
    }

private:
    SrvProfileManager m_store;
};

} // namespace

void installCashierProfilesLink()
{
    // The caller owns the returned object, and its store is destroyed with it.
    ApiLinks::setProfilesFactory([] { return std::unique_ptr<CashierProfiles>(new StoreCashierProfiles); });
}
