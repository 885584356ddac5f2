#pragma once

// What the fiscal HTTP API needs of its neighbours, reached through narrow
// process-wide links that the program installs at start: the cashier checks
// of the profiles store, the local manager endpoint with the current cloud
// session, and the request statistics. A link that nobody installed fails
// closed: no cashier is found, no cloud session is logged in, no manager
// endpoint answers.

#include "records/cashierdata.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class HttpRequest;
class HttpResponse;

// One register a cashier may use for a taxpayer, as the profiles give it.
struct ApiCashbox
{
    qint64 idCabinet = -1;
    QString inn;
    QString serialNo;
    int officialModel = 0;
};

// The four read checks of the profiles store, each answered before the call
// returns. Every failure of the store (no database, a failed statement)
// answers false.
class CashierProfiles
{
public:
    virtual ~CashierProfiles();
    // A cashier not marked deleted whose phone is the login and whose stored
    // password hash is the given lower-case hexadecimal MD5.
    virtual bool loadCashier(const QString &login, const QString &passwordHash, CashierData &cashier) = 0;
    // Whether the last loadCashier failed because the profiles could not be
    // read (rather than because no such cashier exists).
    virtual bool readFailed() const { return false; }
    // Whether the last loadCashier found a cashier with that login (whatever
    // the password); only then may a log show the login.
    virtual bool loginKnown() const { return false; }
    virtual bool checkCashierClient(const CashierData &cashier, const QString &clientSerial, qint64 &clientId) = 0;
    virtual bool checkCashierCashbox(const CashierData &cashier, const QString &model, const QString &serial,
                                     qint64 clientId, QString &inn) = 0;
    virtual bool checkCashierInn(const CashierData &cashier, const QString &inn, qint64 clientId,
                                 QList<ApiCashbox> &cashboxes) = 0;
};

// Serves one authenticated request under "/manager/".
class ManagerEndpoint
{
public:
    virtual ~ManagerEndpoint();
    virtual bool service(HttpRequest &request, HttpResponse &response) = 0;
};

// The current cloud session as the manager endpoints compare it
// (mgrapi::AppSession::currentSession: isLoggined, dealerId, login,
// password).
struct ManagerSession
{
    bool loggedIn = false;
    qint64 dealerId = -1;
    QString login;
    QString password;
};

namespace ApiLinks {

using ProfilesFactory = std::function<std::unique_ptr<CashierProfiles>()>;
using ManagerFactory = std::function<std::unique_ptr<ManagerEndpoint>()>;
using SessionSource = std::function<ManagerSession()>;
using RequestCounter = std::function<void(bool success, int durationMs)>;
// The register (its key, model##serial) the documents store names under a
// registration number; empty when it names none.
using RegisterOfNumber = std::function<QString(const QString &regNumber)>;

// Each setter replaces the link; an empty function removes it.
void setProfilesFactory(ProfilesFactory factory);
void setManagerFactory(ManagerFactory factory);
void setSessionSource(SessionSource source);
void setRequestCounter(RequestCounter counter);
void setRegisterOfNumber(RegisterOfNumber lookup);

// A new profiles handle for one call; null when no store is installed.
std::unique_ptr<CashierProfiles> profiles();
// A new manager endpoint for one request; null when none is installed.
std::unique_ptr<ManagerEndpoint> managerEndpoint();
// The current cloud session; nobody logged in when no source is installed.
ManagerSession managerSession();
// Counts one served request in the request statistics.
void countRequest(bool success, int durationMs);
// The register whose documents the store holds under the registration
// number (a register whose board is away is known by no connected one);
// empty when none is, or no store is installed.
QString registerOfNumber(const QString &regNumber);

} // namespace ApiLinks
