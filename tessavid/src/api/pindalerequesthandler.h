#pragma once

#include "httpserver/httprequesthandler.h"

#include <QStringList>

class BaseRequestProcessor;
class CashierData;
class HttpRequest;
class HttpResponse;

// The one request handler of the fiscal server's HTTP listener. It applies
// the CORS settings, answers pre-flight requests, sends the local manager
// endpoints under "/manager/" (loopback peers with the logged-in cloud
// session's credentials only) to the manager endpoint, and everything else
// through cashier authorisation, the request's login data, a request
// processor chosen by the path suffix and the route tables. Each request
// is counted, logged in one "access" line and, when nothing was written,
// answered with the default page.
//
// Requests whose Host header names another site, and browser requests from
// pages of other sites, are refused (403) before any credentials are looked
// at; failed cashier and manager logins are throttled per login (over all
// addresses), per address and per login at an address; a till's device
// token (a cookie given at its login) pays from its own budget while that
// has room (LoginThrottle); each client's access lines take at most a share
// of the day's access log (AccessShare).
//
// It holds no state: one instance serves every handler thread at once.
class PindaleRequestHandler : public HttpRequestHandler
{
    Q_OBJECT
    Q_DISABLE_COPY(PindaleRequestHandler)
public:
    explicit PindaleRequestHandler(QObject *parent = nullptr);
    ~PindaleRequestHandler() override;

    void service(HttpRequest &request, HttpResponse &response) override;
    // Routes that make or read fiscal documents (receipts, fiscalisation,
    // shift and report routes, documents by number) come before status
    // polls when handlers are scarce.
    bool isPriorityRequest(const QByteArray &method, const QByteArray &path) const override;
    // An address where a login succeeded lately (a trusted pair of the
    // login throttle, kept over restarts).
    bool provenAddress(const QHostAddress &peer) const override;
    // No route takes uploaded files: a multipart body is refused unread.
    bool takesUploads(const QByteArray &method, const QByteArray &path) const override;
    // A request with a body gets the answer service() gives it, whenever
    // its body comes. What service() answers from the head alone, before
    // any credentials (403 for another site's Host or page, the
    // pre-flight's 200, 401 without Basic credentials), is answered so here,
    // with the same headers and page, counted and logged alike; the
    // connection then closes, the body unread.
    QByteArray refuseBeforeBody(HttpRequest &head) const override;
    // A cashier's request that the route refuses from its head once its
    // credentials are good (a method other than GET and POST, a POST to a
    // route that takes no body, a register named twice in the query): its
    // credentials are checked before its body even when found good lately.
    bool refusesOnceChecked(HttpRequest &head) const override;
    // The credentials of a request that passed refuseBeforeBody, checked as
    // service() checks them (the same budgets): 401 (500 when the profiles
    // cannot be read) unread when they fail; when they are good, the
    // route's refusal of a cashier's request from its head
    // (refusesOnceChecked), with the device token service() would give.
    // Answered as service() answers, the connection then closing.
    QByteArray checkBeforeBody(HttpRequest &head) const override;
    // Logged like the refusals of requests without valid credentials
    // (RefusalLog): in full as the first of its address in a minute.
    void refusedUnserved(const QHostAddress &peer, const QByteArray &method, const QByteArray &path, int status,
                         const char *reason) const override;

    // Bodies of at least this size are parsed only while the bodies being
    // parsed take at most kParseBudget together (one at least), whatever
    // their format: parsing one takes many times its size in memory.
    static constexpr int kLargeBodyBytes = 1 << 20;
    static constexpr int kParseBudget = 8 << 20;

    // Cashier credentials against the profiles: an unknown phone, a wrong
    // password, a deleted or blocked cashier and a missing profiles store all
    // refuse. unreadable (when given) tells a refusal because the profiles
    // database could not be read from one of the credentials; known (when
    // given) whether the login is a cashier's; reason (when given) why it
    // was refused, as the log may show it (a refusal is logged by the
    // caller, counted with the other refusals of its address).
    static bool checkAuthorisation(const QString &login, const QString &password, CashierData &cashier,
                                   bool *unreadable = nullptr, bool *known = nullptr, QString *reason = nullptr);

    // The CORS headers for a request from `origin` (empty when the request
    // names none) under the configured origin list.
    static void applyCors(const QByteArray &origin, const QStringList &origins, HttpResponse &response);

    // Why a browser request is refused (403), or null when it is not: an
    // Origin header that is not among the origins listed by name, or,
    // without Origin, a Sec-Fetch-Site other than "same-origin" and "none",
    // or a Referer of a foreign page: one whose origin is neither listed
    // nor this server's own as the request names it (`host`, its Host
    // header, over plain http). Clients that send none of these headers
    // (point-of-sale programs) are never refused here.
    static const char *browserRefusal(const QByteArray &origin, const QByteArray &fetchSite,
                                      const QByteArray &referer, const QByteArray &host,
                                      const QStringList &origins);

    // Whether the Host header names this server: no header at all (a
    // client of HTTP/1.0), "localhost", an address of this machine (any
    // loopback address among them), the machine's own name, or one of the
    // configured names (`names`, compared without case); a port after the
    // name is ignored. A page of another site that has pointed its own name
    // at this server's address (DNS rebinding) names its own site here.
    static bool isOwnHost(const QByteArray &host, const QStringList &names);

    // Whether an answer of this status is a refusal counted per address
    // rather than logged one by one (RefusalLog): a flood of them, with or
    // without credentials, writes a bounded number of lines.
    static bool isCountedRefusal(int status);

    // The device token a request brings in its "device-token" cookie
    // (empty: none, or longer than any token), read from its head alone.
    static QByteArray deviceToken(const HttpRequest &head);
    // Hands a new device token (LoginThrottle::succeeded) to the client in
    // that cookie: HttpOnly, SameSite=Strict, Path=/, kept 400 days. Does
    // nothing for an empty token.
    static void giveDeviceToken(HttpResponse &response, const QByteArray &token);

    // The reason text of a 401 answer: "Unauthorized" and the mark of the
    // refusal (100 no credentials, 115 credentials refused).
    static QByteArray unauthorizedText(int mark);

    // An item of the access line with control characters and backslashes
    // escaped, so that one request always gives one line, and cut to a few
    // hundred bytes (its length noted), so that no request makes it long.
    static QByteArray escapeLogItem(const QByteArray &item);

    // Equal byte strings, compared in time that does not depend on where
    // they differ.
    static bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

private:
    // The credentials of a cashier's request (Basic, as the caller has
    // seen), through the login throttle: 200 when good (the cashier filled
    // in, the request's checked login set), 401 when refused, 500 when the
    // profiles cannot be read (`detail` says). A refusal is counted and
    // logged here (`logged`).
    // A token for the client's device goes with `response` when one is given.
    static int checkCashier(HttpRequest &request, CashierData &cashier, QString &detail, int &logged,
                            HttpResponse *response = nullptr);
    // The same for a manager request: the session's credentials from a
    // loopback peer; false when refused.
    static bool checkManager(HttpRequest &request, int &logged);
    // What service() answers from a request's head alone, before any
    // credentials are checked: the CORS headers (not under "/manager/"),
    // then 403 for another site's Host, the pre-flight's 200, 403 for
    // another site's page, 401 without Basic credentials; false (only the
    // CORS headers set) when the credentials are to be checked. `success`
    // and `logged` as service() keeps them.
    static bool answerHead(HttpRequest &request, HttpResponse &response, const QStringList &origins,
                           const QStringList &hostNames, bool &success, int &logged);
    // The end of every answer, whether the body was read or not: the
    // request counted, its access line written (a refusal's as RefusalLog
    // allows), the default page for an answer that wrote nothing.
    static void finish(HttpRequest &request, HttpResponse &response, bool success, int elapsed, int logged,
                       const QString &detail);
    // `logged` is set when the request is refused and counted as such:
    // whether its lines are written (RefusalLog).
    bool processRequest(HttpRequest &request, HttpResponse &response, QString &detail, int &logged);
    bool processManagerRequest(HttpRequest &request, HttpResponse &response, int &logged);
    bool prepareGetRequest(HttpRequest &request, HttpResponse &response, BaseRequestProcessor *processor);
    bool preparePostRequest(HttpRequest &request, HttpResponse &response, BaseRequestProcessor *processor);
};
