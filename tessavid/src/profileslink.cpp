#include "profileslink.h"

#include "api/apilinks.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/mgrrequestprocessor.h"
#include "mgr/morlentstatuscreator.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "network/appsession.h"

namespace {

// The four cashier checks of the API answered by a read-only profile store
// on the calling (connection) thread; the store keeps that thread's
// database connection open between calls.
class ProfileStoreCashiers : public CashierProfiles
{
public:
    bool loadCashier(const QString &login, const QString &passwordHash, CashierData &cashier) override
    {
        return m_store.loadCashier(login, passwordHash, true, cashier);
    }
    bool readFailed() const override
    {
        return m_store.readFailed();
    }
    bool loginKnown() const override
    {
        return m_store.loginKnown();
    }
    bool checkCashierClient(const CashierData &cashier, const QString &clientSerial, qint64 &clientId) override
    {
        return m_store.checkCashierClient(cashier, clientSerial, clientId);
    }
    bool checkCashierCashbox(const CashierData &cashier, const QString &model, const QString &serial,
                             qint64 clientId, QString &inn) override
    {
        return m_store.checkCashierCashbox(cashier, model, serial, clientId, inn);
    }
    bool checkCashierInn(const CashierData &cashier, const QString &inn, qint64 clientId,
                         QList<ApiCashbox> &cashboxes) override
    {
        cashboxes.clear();
        QList<CashboxData> found;
        if (!m_store.checkCashierInn(cashier, inn, clientId, found))
            return false;
        for (const CashboxData &box : qAsConst(found)) {
            int model = box.hardware().officialModel();
            if (model < 0) {
                CbHwData hardware;
                if (!m_store.getCbHardware(box.hardwareId(), hardware))
                    continue;   // a register without readable hardware cannot be keyed
                model = hardware.officialModel();
            }
            ApiCashbox item;
            item.idCabinet = box.idCabinet();
            item.inn = box.inn();
            item.serialNo = box.serialNo();
            item.officialModel = model;
            cashboxes << item;
        }
        return !cashboxes.isEmpty();
    }

private:
    SrvProfileManager m_store;
};

// The manager endpoints of the API: one processor per request.
class ManagerRequests : public ManagerEndpoint
{
public:
    bool service(HttpRequest &request, HttpResponse &response) override
    {
        return m_processor.service(request, response);
    }

private:
    MgrRequestProcessor m_processor;
};

ManagerSession currentManagerSession()
{
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    ManagerSession result;
    result.loggedIn = session.isLoggined();
    result.dealerId = session.dealerId();
    result.login = session.login();
    result.password = session.password();
    return result;
}

} // namespace

namespace TessavidLinks {

void install()
{
    ApiLinks::setProfilesFactory([] { return std::unique_ptr<CashierProfiles>(new ProfileStoreCashiers); });
    ApiLinks::setSessionSource(currentManagerSession);
    // Every request the fiscal HTTP API served counts in the statistics.
    ApiLinks::setRequestCounter(&MorlentStatusCreator::countRequest);
    // Enrolment and the manager status document under /manager/.
    ApiLinks::setManagerFactory([] { return std::unique_ptr<ManagerEndpoint>(new ManagerRequests); });
    // A register named by its registration number while its board is away.
    ApiLinks::setRegisterOfNumber([](const QString &regNumber) { return DocumentsDataManager().registerOf(regNumber); });
}

void remove()
{
    ApiLinks::setProfilesFactory(ApiLinks::ProfilesFactory());
    ApiLinks::setSessionSource(ApiLinks::SessionSource());
    ApiLinks::setRequestCounter(ApiLinks::RequestCounter());
    ApiLinks::setManagerFactory(ApiLinks::ManagerFactory());
    ApiLinks::setRegisterOfNumber(ApiLinks::RegisterOfNumber());
}

} // namespace TessavidLinks
