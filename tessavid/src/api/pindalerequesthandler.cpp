#include "pindalerequesthandler.h"

#include "accessshare.h"
#include "apilinks.h"
#include "config/tessavidconfig.h"
#include "htmlrequestprocessor.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httprequest.h"
#include "httpserver/httpresponse.h"
#include "jsonrequestprocessor.h"
#include "loginthrottle.h"
#include "refusallog.h"
#include "sys/fileidentity.h"
#include "xmlrequestprocessor.h"

#include "httpserver/httpserverlog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkInterface>
#include <QTextCodec>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <QDeadlineTimer>
#include <QUrl>

#include <memory>


Q_LOGGING_CATEGORY(lcAccess, "access")

namespace {

const QByteArray ManagerPrefix("/manager/");
// What a request whose cashier's credentials were good carries as its
// checked login, before the login.
const QByteArray CheckedCashier("cashier\n");
const QByteArray Challenge("Basic realm=\"wdjc_Tq5Hbz8LpXf4:\"");
const QByteArray AllowedMethods("GET, POST, OPTIONS");
const QByteArray AllowedHeaders("DNT,X-CustomHeader,Keep-Alive,User-Agent,X-Requested-With,If-Modified-Since,"
                                "Cache-Control,Content-Type,Content-Range,Range,Authorization");

// Flag bit of a cashier profile that blocks the cashier.
constexpr qint64 BlockedCashier = 0x2;

enum UnauthorizedMark { CashierWithoutBasic = 100, CashierRefused = 115, ManagerWithoutBasic = 217,
                        ManagerRefused = 237 };

// The origins and host names a request's head is checked against
// (PINDALE/origins and PINDALE/hosts). Every request looks at them, and so
// does every head refused before its body (on the listener's thread): the
// configuration is opened again (its folders checked) only when its file
// has changed since it was last read, so that a change still counts from
// the next request without the cost of opening it for each.
struct HeadRules
{
    QStringList origins;
    QStringList hostNames;
};

// What tells one state of the configuration file from another.
struct FileState
{
    QString path;
    bool exists = false;
    brass::FileIdentity identity;

    bool operator==(const FileState &other) const
    {
        return path == other.path && exists == other.exists && identity == other.identity;
    }
};

FileState fileState(const QString &path)
{
    FileState state;
    state.path = path;
    state.exists = brass::FileIdentity::of(path, state.identity);
    return state;
}

HeadRules headRules()
{
    static QMutex lock;
    static FileState readAt;
    static HeadRules rules;
    static bool read = false;
    const FileState now = fileState(TessavidConfig::configFileName());
    QMutexLocker locker(&lock);
    if (!read || !(now == readAt)) {
        const TessavidConfig config;
        rules.origins = config.origins();
        rules.hostNames = config.hostNames();
        readAt = now;
        read = true;
    }
    return rules;
}

bool startsWithAny(const QByteArray &path, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (path.startsWith(prefix))
            return true;
    }
    return false;
}

// The value of a query parameter whose name, trimmed and lower-cased, is
// `name`; null when the query has none.
QByteArray queryValue(const HttpRequest &request, const char *name)
{
    const QMultiMap<QByteArray, QByteArray> query = request.getQueryParameterMap();
    for (auto it = query.cbegin(); it != query.cend(); ++it) {
        if (it.key().trimmed().toLower() == name)
            return it.value().isNull() ? QByteArray("") : it.value();
    }
    return QByteArray();
}

// How many times the query names the parameter (names as queryValue
// matches them).
int queryCount(const HttpRequest &request, const char *name)
{
    const QMultiMap<QByteArray, QByteArray> query = request.getQueryParameterMap();
    int count = 0;
    for (auto it = query.cbegin(); it != query.cend(); ++it)
        count += it.key().trimmed().toLower() == name ? 1 : 0;
    return count;
}

// A whole number of the query as every number of a request is spelt:
// digits after an optional minus, nothing around them (" 1", "+1", "1.0"
// are no number); false as well beyond the int range.
bool queryWholeNumber(const QByteArray &text, int &number)
{
    const int start = text.startsWith('-') ? 1 : 0;
    if (text.size() <= start)
        return false;
    for (int i = start; i < text.size(); ++i)
        if (text.at(i) < '0' || text.at(i) > '9')
            return false;
    bool ok = false;
    number = text.toInt(&ok, 10);
    return ok;
}

// Login and password of a "Basic " Authorization header (the scheme word
// already checked): the text before the first ":" and after it. A header
// that is not Base64 (characters outside its alphabet, a blank inside, a
// broken end), whose bytes are not UTF-8, or whose text has no ":" is
// malformed: both stay empty (the whole text may well be login and
// password run together) and the result is false. Nothing is skipped or
// replaced: two different headers never stand for the same credentials.
bool decodeBasic(const QByteArray &header, QString &login, QString &password)
{
    login.clear();
    password.clear();
    const QByteArray::FromBase64Result bytes = QByteArray::fromBase64Encoding(
        header.mid(6).trimmed(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        return false;
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForMib(106)->toUnicode(bytes.decoded.constData(), bytes.decoded.size(),
                                                                 &state);
    const int colon = text.indexOf(QLatin1Char(':'));
    if (state.invalidChars > 0 || state.remainingChars > 0 || colon < 0)
        return false;
    login = text.left(colon);
    password = text.mid(colon + 1);
    return true;
}

// The end of a route: the processor's status and its body; 200 alone counts
// as success. Of the refusals only a 500 or 404 with an answer of its own (an
// outcome nobody can tell, with the documents to check) has a body; the
// others get the default page.
bool answerRoute(HttpResponse &response, int code, const QByteArray &statusText, const QByteArray &body)
{
    response.setStatus(code, statusText);
    if (code == 200 || ((code == 500 || code == 404) && !body.isEmpty()))
        response.write(body, true);
    return code == 200;
}

void challenge(HttpResponse &response, int mark)
{
    response.setHeader("WWW-Authenticate", Challenge);
    response.setStatus(401, PindaleRequestHandler::unauthorizedText(mark));
}

// The page of every answer other than 200: the status alone. What went wrong
// in detail goes to the request's access line, not to the client.
QByteArray defaultPage(int code, const QByteArray &statusText)
{
    const QStringList lines{
        QStringLiteral("<html><head>"),
        QStringLiteral("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"),
        QStringLiteral("</head><body>"),
        QStringLiteral("<p>%1 - %2</p>").arg(code).arg(QString::fromUtf8(statusText).toHtmlEscaped()),
        QStringLiteral("</body></html>")};
    return lines.join(QLatin1Char('\n')).toUtf8();
}

// The bytes of an answer made before the request's body was read: the
// listener sends them, then ends the connection (the body is never read).
class AnswerBytes : public HttpAnswerSink
{
public:
    bool isOpen() const override { return true; }
    bool sendAll(const char *data, qint64 size, int) override
    {
        bytes.append(data, int(size));
        return true;
    }
    void closeAfterAnswer() override {}
    bool flush(int, qint64) override { return true; }

    QByteArray bytes;
};

// The content type of the answers of a path's form (.xml or .json), which
// its processor's answers carry, refusals among them; none for the HTML
// front end.
QByteArray formContentType(const QByteArray &lowerPath)
{
    if (lowerPath.endsWith(".xml"))
        return QByteArrayLiteral("text/xml; charset=utf-8");
    if (lowerPath.endsWith(".json"))
        return QByteArrayLiteral("text/json; charset=utf-8");
    return QByteArray();
}

// The parameter that names the register, the terminal or the taxpayer that
// the query names twice (one would be checked and the other used); null
// when none is.
const char *namedTwice(const HttpRequest &request)
{
    for (const char *name : {"frmodel", "frserial", "frregnum", "cabinetid", "clientid", "inn", "brief"}) {
        if (queryCount(request, name) > 1)
            return name;
    }
    return nullptr;
}

// The addresses of this machine's interfaces, looked up again at most once
// every few seconds when a Host names an address not among them (an
// interface may have come up since).
bool isLocalAddress(const QHostAddress &address)
{
    static QMutex mutex;
    static QList<QHostAddress> known;
    static QElapsedTimer lookedUp;
    if (address.isLoopback())
        return true;
    bool v4 = false;
    const quint32 asV4 = address.toIPv4Address(&v4);
    const QHostAddress plain = v4 ? QHostAddress(asV4) : address;
    QMutexLocker lock(&mutex);
    if (known.contains(plain))
        return true;
    if (lookedUp.isValid() && lookedUp.elapsed() < 5000)
        return false;
    lookedUp.start();
    known.clear();
    for (const QHostAddress &own : QNetworkInterface::allAddresses()) {
        QHostAddress withoutScope = own;
        withoutScope.setScopeId(QString());
        known.append(withoutScope);
    }
    return known.contains(plain);
}

// The routes that take a request body.
bool takesBody(const QByteArray &lowerPath)
{
    return lowerPath.startsWith(ManagerPrefix)
        || startsWithAny(lowerPath, {"/fiscalcheck", "/fiscal-check", "/fiscal_check", "/fiscalize", "/activate"});
}

// What processRequest refuses a cashier's request for from its head alone,
// once its credentials are good: a register, terminal or taxpayer named
// twice in the query (400, naming it), a method other than GET and POST
// (400), a POST to a route that takes no body (404); the last two carry the
// content type of the path's form, as the route's refusals do. False (the
// response untouched) when the route answers from more than the head.
bool refuseRoute(const HttpRequest &head, HttpResponse &response)
{
    if (const char *name = namedTwice(head)) {
        response.setStatus(400, QByteArray("Bad request: query parameter ") + name + " given twice");
        return true;
    }
    const QByteArray lower = head.getPath().toLower();
    const QByteArray method = head.getMethod().toUpper();
    const bool otherMethod = method != "GET" && method != "POST";
    if (!otherMethod && (method != "POST" || takesBody(lower)))
        return false;
    const QByteArray contentType = formContentType(lower);
    if (!contentType.isEmpty())
        response.setHeader("Content-Type", contentType);
    if (otherMethod)
        response.setStatus(400, "Bad request");
    else
        response.setStatus(404, "Not found");
    return true;
}

// Large bodies parsed at once, by their bytes (PindaleRequestHandler::kParseBudget).
class ParseGate
{
public:
    static ParseGate &instance()
    {
        static ParseGate gate;
        return gate;
    }

    // Waits up to `ms` for its turn; false when it did not come (or the
    // server stops).
    bool enter(qint64 bytes, int ms)
    {
        QMutexLocker lock(&mutex);
        const QDeadlineTimer deadline(ms);
        while (inUse > 0 && inUse + bytes > PindaleRequestHandler::kParseBudget) {
            if (deadline.hasExpired() || QThread::currentThread()->isInterruptionRequested())
                return false;
            // Short waits: a stop is seen soon.
            freed.wait(&mutex, QDeadlineTimer(qMin<qint64>(200, deadline.remainingTime())));
        }
        inUse += bytes;
        return true;
    }

    void leave(qint64 bytes)
    {
        QMutexLocker lock(&mutex);
        inUse -= bytes;
        freed.wakeAll();
    }

private:
    QMutex mutex;
    QWaitCondition freed;
    qint64 inUse = 0;
};

// The origin of a page address as a browser writes it in Origin: scheme,
// host and the port unless it is the scheme's own, lower-cased; empty for
// anything that is no http(s) address of a host.
QString refererOrigin(const QByteArray &address)
{
    QUrl url(QString::fromLatin1(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QString();
    if ((scheme == QLatin1String("http") && url.port() == 80) || (scheme == QLatin1String("https") && url.port() == 443))
        url.setPort(-1);
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded)
        .toLower();
}

} // namespace

namespace {

// The logins that succeeded lately at their addresses, and the tills'
// device tokens (hashes only), kept over restarts.
const QString TrustFile = QStringLiteral("loginpairs");
const QString TokenFile = QStringLiteral("logintokens");

// The cookie that carries a till's device token.
const QByteArray DeviceCookie("device-token");
// How long a client keeps it (400 days, the longest clients keep any): the
// server forgets a token 30 days after its last use anyway.
const int DeviceCookieSeconds = 400 * 24 * 3600;
// No token of this server is longer.
const int MaxTokenLength = 128;

// Login budgets let go of in one sweep past which the memory is asked back
// (a heap trim, which holds the allocator for a moment): a flood of guesses
// leaves thousands (some 100 to 400 bytes each, with the flat tables' arrays
// that shrink with them), while the tills' own traffic lets go of a few a
// minute, which is not worth a trim.
const int GiveBackAfterBudgets = 256;

// The line a processed request's route writes with its time: a request
// its checks refused (a 4xx answer) has it held with the refusal's own
// warnings (RefusalLog::refusalLine; counted under the rule of the check
// that refused it, or as refused as processed when none named one), any
// other writes it at once.
void processedLine(int code, const QString &line)
{
    if (code >= 400 && code < 500)
        RefusalLog::refusalLine(line, QStringLiteral("refused as processed"));
    else
        qWarning().noquote() << line;
}

} // namespace

bool PindaleRequestHandler::isCountedRefusal(int status)
{
    switch (status) {
    case 400: case 401: case 403: case 404: case 405: case 411: case 413: case 414: case 415: case 431: case 503:
        return true;
    default:
        return false;
    }
}

PindaleRequestHandler::PindaleRequestHandler(QObject *parent) : HttpRequestHandler(parent)
{
    const QString folder = TessavidConfig().dataPath();
    if (QDir(folder).exists())
        LoginThrottle::instance().setStoreFile(QDir(folder).filePath(TrustFile), QDir(folder).filePath(TokenFile));
    // A token brought back (or a pair used) a moment after the files were
    // written is written a few seconds later, not only with a next success
    // that may never come before the server is stopped or killed.
    // The same second's sweep lets go of the login budgets that have
    // refilled, also when no attempt comes after a flood of guesses.
    auto *saver = new QTimer(this);
    connect(saver, &QTimer::timeout, this, [this] {
        LoginThrottle &throttle = LoginThrottle::instance();
        throttle.flushDue();
        if (throttle.sweep() >= GiveBackAfterBudgets)
            askToGiveBackMemory();
    });
    saver->start(1000);
}

PindaleRequestHandler::~PindaleRequestHandler()
{
    // The server stops: the refusals still counted are written, and the
    // logins that succeeded are kept.
    RefusalLog::instance().reset();
    for (const QString &notice : AccessShare::instance().reset())
        qCWarning(lcAccess).noquote() << notice;
    LoginThrottle::instance().flush();
}

QByteArray PindaleRequestHandler::deviceToken(const HttpRequest &head)
{
    for (const QByteArray &header : head.getHeaders("cookie")) {
        for (const QByteArray &part : HttpCookie::splitParts(header)) {
            const int equals = part.indexOf('=');
            if (equals > 0 && part.left(equals).trimmed() == DeviceCookie) {
                const QByteArray value = part.mid(equals + 1).trimmed();
                return value.size() <= MaxTokenLength ? value : QByteArray();
            }
        }
    }
    return QByteArray();
}

void PindaleRequestHandler::giveDeviceToken(HttpResponse &response, const QByteArray &token)
{
    if (token.isEmpty())
        return;
    HttpCookie cookie(DeviceCookie, token, DeviceCookieSeconds, "/");
    cookie.setHttpOnly(true);
    cookie.setSameSite("Strict");
    response.setCookie(cookie);
}

QByteArray PindaleRequestHandler::unauthorizedText(int mark)
{
    return "Unauthorized " + QByteArray::number(mark);
}

QByteArray PindaleRequestHandler::escapeLogItem(const QByteArray &item)
{
    return HttpServerLog::item(item);
}

bool PindaleRequestHandler::constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    const int n = qMax(a.size(), b.size());
    uint difference = uint(a.size() ^ b.size());
    for (int i = 0; i < n; ++i) {
        const uchar x = i < a.size() ? uchar(a.at(i)) : 0;
        const uchar y = i < b.size() ? uchar(b.at(i)) : 0;
        difference |= uint(x ^ y);
    }
    return difference == 0;
}

void PindaleRequestHandler::applyCors(const QByteArray &origin, const QStringList &origins, HttpResponse &response)
{
    if (origins.isEmpty())
        return;
    const bool any = origins.contains(QStringLiteral("*"));
    // Unless every origin gets "*", the answer depends on the Origin header.
    if (!any || origins.size() > 1)
        response.setHeader("Vary", "Origin");
    const QString asked = QString::fromUtf8(origin);
    if (!origin.isEmpty() && origins.contains(asked)) {
        // A listed origin may send credentials; the answer depends on it.
        response.setHeader("Access-Control-Allow-Origin", origin);
        response.setHeader("Access-Control-Allow-Credentials", "true");
    } else if (any) {
        response.setHeader("Access-Control-Allow-Origin", "*");
    } else {
        return;
    }
    response.setHeader("Access-Control-Allow-Methods", AllowedMethods);
    response.setHeader("Access-Control-Allow-Headers", AllowedHeaders);
}

const char *PindaleRequestHandler::browserRefusal(const QByteArray &origin, const QByteArray &fetchSite,
                                                  const QByteArray &referer, const QByteArray &host,
                                                  const QStringList &origins)
{
    if (!origin.isEmpty()) {
        // Only an origin listed by name may drive the registers: "*" (the
        // default) answers reads with a CORS header but admits no page, since
        // the browser would add the credentials it keeps for this server.
        if (origins.contains(QString::fromUtf8(origin)))
            return nullptr;
        return "its origin is not among the configured origins";
    }
    // Only a browser sends Sec-Fetch-Site: a request it makes for a page of
    // this very server or for the user (typed into the address bar) passes;
    // one for a page of another site, even one of the same host on another
    // port ("same-site"), does not.
    const QByteArray site = fetchSite.trimmed().toLower();
    if (site == "cross-site")
        return "it comes from a page of another site";
    if (!site.isEmpty() && site != "same-origin" && site != "none")
        return "it comes from a page that is not this server's own";
    // A browser without Fetch Metadata still names the page a request comes
    // from: a page of this server itself (the same scheme, name and port as
    // the request's Host) or of a listed origin passes, like an Origin.
    if (referer.isEmpty())
        return nullptr;
    const QString own = refererOrigin("http://" + host.trimmed());
    const QString from = refererOrigin(referer.trimmed());
    if (from.isEmpty())
        return "its Referer names no web page";
    if (from == own || origins.contains(from, Qt::CaseInsensitive))
        return nullptr;
    return "its Referer is a page of another site";
}

namespace {

// An IPv4 address as a browser names a host by it: four decimal parts of
// 0-255 without leading zeros. Other spellings an address parser takes
// (2130706433, 127.1, 0177.0.0.1, 0x7f.0.0.1) are turned into this form by
// a browser before it sends the Host; only another client sends them.
bool isCanonicalIPv4(const QString &host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
            return false;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

} // namespace

bool PindaleRequestHandler::isOwnHost(const QByteArray &header, const QStringList &names)
{
    QString host = QString::fromLatin1(header.trimmed()).toLower();
    if (host.isEmpty())
        return true;
    if (host.startsWith(QLatin1Char('['))) {
        // An IPv6 address, with or without a port after it.
        const int close = host.indexOf(QLatin1Char(']'));
        if (close < 0)
            return false;
        const QString rest = host.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return false;
        QHostAddress address;
        return address.setAddress(host.mid(1, close - 1)) && isLocalAddress(address);
    }
    if (host.count(QLatin1Char(':')) == 1)
        host.truncate(host.indexOf(QLatin1Char(':')));
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return false;
    // A listed name may be an address too (one a router forwards here).
    for (const QString &name : names) {
        if (host.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    // An address names the server as a browser names one: IPv4 in its one
    // form (other spellings of an address get 403), IPv6 in brackets
    // (above; an IPv4 address mapped into IPv6 among them, which the
    // listener on all addresses takes, and Linux's IPv6 sockets reach on
    // one bound to the IPv4 address too).
    QHostAddress address;
    if (address.setAddress(host))
        return address.protocol() == QAbstractSocket::IPv4Protocol && isCanonicalIPv4(host)
               && isLocalAddress(address);
    if (host == QLatin1String("localhost"))
        return true;
    const QString machine = QHostInfo::localHostName().toLower();
    if (machine.isEmpty())
        return false;
    const QString domain = QHostInfo::localDomainName().toLower();
    if (host == machine || (!domain.isEmpty() && host == machine + QLatin1Char('.') + domain))
        return true;
    return false;
}

void PindaleRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    QElapsedTimer timer;
    timer.start();
    const bool manager = request.getPath().toLower().startsWith(ManagerPrefix);
    const HeadRules rules = headRules();
    const QStringList &origins = rules.origins;
    const QStringList &hostNames = rules.hostNames;
    // Refused requests (and pre-flight requests, which anyone may send) are
    // logged one by one only as the first of their address in a minute
    // (RefusalLog); the others are counted.
    RefusalLog::instance().flushPast();
    const RefusalLog::RequestLines heldLines;
    bool success = false;
    QString detail;
    int logged = -1;
    if (answerHead(request, response, origins, hostNames, success, logged)) {
        // Answered from the head alone.
    } else if (manager) {
        success = processManagerRequest(request, response, logged);
    } else {
        success = processRequest(request, response, detail, logged);
    }
    finish(request, response, success, int(timer.elapsed()), logged, detail);
}

bool PindaleRequestHandler::answerHead(HttpRequest &request, HttpResponse &response, const QStringList &origins,
                                       const QStringList &hostNames, bool &success, int &logged)
{
    const QByteArray path = request.getPath();
    const QByteArray method = request.getMethod();
    const bool manager = path.toLower().startsWith(ManagerPrefix);
    if (!manager)
        applyCors(request.getHeader("Origin"), origins, response);
    RefusalLog &refusals = RefusalLog::instance();
    const QHostAddress peer = request.getPeerAddress();
    const char *refusal = nullptr;
    if (!isOwnHost(request.getHeader("Host"), hostNames)) {
        // A page whose own name leads to this server's address would have
        // the browser send the credentials it keeps for the server.
        logged = refusals.refused(peer, 403);
        if (logged)
            qInfo().noquote() << "Request refused: the Host" << escapeLogItem(request.getHeader("Host"))
                              << "is none of this server's names (PINDALE/hosts lists more) -"
                              << escapeLogItem(method) << escapeLogItem(path);
        response.setStatus(403, "Forbidden");
    } else if (method.toUpper() == "OPTIONS") {
        response.setStatus(200, "OK");
        response.write(QByteArray(), true);
        success = true;
        logged = refusals.refused(peer, RefusalLog::Preflight);
    } else if ((refusal = browserRefusal(request.getHeader("Origin"), request.getHeader("Sec-Fetch-Site"),
                                         request.getHeader("Referer"), request.getHeader("Host"), origins))) {
        // A page of another site must not drive the registers with the
        // credentials the browser keeps for this server.
        logged = refusals.refused(peer, 403);
        if (logged)
            qInfo().noquote() << "Browser request refused:" << refusal << "- Origin"
                              << escapeLogItem(request.getHeader("Origin")) << "Sec-Fetch-Site"
                              << escapeLogItem(request.getHeader("Sec-Fetch-Site")) << "Referer"
                              << escapeLogItem(request.getHeader("Referer")) << escapeLogItem(method)
                              << escapeLogItem(path);
        response.setStatus(403, "Forbidden");
    } else {
        const QByteArray authorization = request.getHeader("Authorization");
        if (!authorization.isEmpty() && authorization.startsWith("Basic "))
            return false;
        // The access line tells (its mark); no line of its own, so that a
        // flood of such requests is logged in aggregate.
        challenge(response, manager ? ManagerWithoutBasic : CashierWithoutBasic);
    }
    return true;
}

void PindaleRequestHandler::finish(HttpRequest &request, HttpResponse &response, bool success, int elapsed,
                                   int logged, const QString &detail)
{
    const QHostAddress peer = request.getPeerAddress();
    ApiLinks::countRequest(success, elapsed);
    // A refusal whose checks held warnings of it (RefusalLog::refusalLine)
    // is counted as the server's own refusals are: its warnings and its
    // access line are written when it is the first of its address and of
    // its check's rule in the minute, and counted with it when not.
    QString kind;
    const QStringList held = RefusalLog::RequestLines::take(&kind);
    const int status = response.getStatusCode();
    const bool heldRefusal = !held.isEmpty() && status >= 400 && status < 500;
    if (logged < 0 && (isCountedRefusal(status) || heldRefusal))
        logged = RefusalLog::instance().refused(peer, status, heldRefusal ? kind : QString());
    // Held lines of any other answer (a 5xx, a 503 counted with the
    // address's other refusals) are written as they were before they were
    // held: only a 4xx refusal's count stands for them.
    if (logged != 0 || !heldRefusal) {
        for (const QString &line : held)
            qWarning().noquote() << line;
    }
    if (logged != 0 && lcAccess().isWarningEnabled()) {
        QString line;
        QDebug(&line).noquote().nospace()
            << escapeLogItem(peer.toString().toUtf8()) << ' ' << HttpServerLog::item(request.getMethod(), 32) << ' '
            << escapeLogItem(request.getPath()) << ' ' << response.getStatusCode() << ' '
            << HttpServerLog::item(response.getStatusText(), 128) << ' ' << QStringLiteral("%1 ms").arg(elapsed)
            << (detail.isEmpty() ? QByteArray() : " (" + HttpServerLog::item(detail.toUtf8(), 512) + ')');
        // Each client (address and login) and each login within its share
        // of the day's access log, charged what the line takes in the file,
        // so that no set of clients pushes out a till's lines.
        // A cashier's address where the login was not trusted before today
        // is one of its newcomers: beyond the first few they share one part.
        const QByteArray checked = request.checkedLogin();
        const bool established =
            !checked.startsWith(CheckedCashier)
            || LoginThrottle::instance().trustedSince(QString::fromUtf8(checked.mid(CheckedCashier.size())), peer,
                                                      QDateTime(QDate::currentDate(), QTime(0, 0)).toMSecsSinceEpoch());
        AccessShare::instance().log(lcAccess(), peer, checked, line, established);
    }

    if (!response.hasSentLastPart()) {
        if (response.getStatusCode() == 200)
            response.write(QByteArray(), true);
        else
            response.write(defaultPage(response.getStatusCode(), response.getStatusText()), true);
    }
}

bool PindaleRequestHandler::processManagerRequest(HttpRequest &request, HttpResponse &response, int &logged)
{
    // Basic credentials are there (answerHead).
    if (!checkManager(request, logged)) {
        challenge(response, ManagerRefused);
        return false;
    }

    const std::unique_ptr<ManagerEndpoint> endpoint = ApiLinks::managerEndpoint();
    if (!endpoint) {
        response.setStatus(404, "Not found");
        return false;
    }
    return endpoint->service(request, response);
}

bool PindaleRequestHandler::checkManager(HttpRequest &request, int &logged)
{
    const QByteArray authorization = request.getHeader("Authorization");
    QString login;
    QString password;
    const bool wellFormed = decodeBasic(authorization, login, password);
    qint64 dealerId = -1;
    const int dot = login.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        bool ok = false;
        dealerId = login.mid(dot + 1).toLongLong(&ok);
        if (!ok)
            dealerId = 0;
        login = login.left(dot);
    }

    // The manager endpoints change the server: only this machine may call
    // them, and only while a cloud session is logged in.
    const ManagerSession session = ApiLinks::managerSession();
    // All three compared every time, so that the answer time tells nothing.
    const bool sameDealer = dealerId == session.dealerId;
    const bool sameLogin = constantTimeEquals(login.toUtf8(), session.login.toUtf8());
    const bool samePassword = constantTimeEquals(password.toUtf8(), session.password.toUtf8());
    // Guessing the dealer's password is throttled as a cashier's is, in a
    // table of its own (a cashier may have the same login).
    const QHostAddress peer = request.getPeerAddress();
    const QString throttled = QStringLiteral("manager\n") + login + QLatin1Char('.') + QString::number(dealerId);
    LoginThrottle &throttle = LoginThrottle::instance();
    const char *reason = nullptr;
    if (!peer.isLoopback()) {
        reason = "not a loopback peer";
    } else if (!session.loggedIn) {
        reason = "no cloud session is logged in";
    } else {
        const LoginThrottle::Ticket ticket = throttle.admit(throttled, peer, password);
        if (!ticket.admitted) {
            reason = "too many failures, refused unchecked for a while";
        } else if (!wellFormed || !(sameDealer && sameLogin && samePassword)) {
            reason = wellFormed ? "credentials refused"
                                : "malformed credentials (not Base64 of UTF-8 text with a colon)";
            throttle.failed(ticket, QStringLiteral("manager ")
                                        + (sameLogin ? LoginThrottle::loggable(login) : LoginThrottle::masked()));
        } else {
            throttle.succeeded(ticket);
        }
    }
    if (reason) {
        // Counted with the other refusals of the address; only the
        // session's own login is shown: another may be a password.
        logged = RefusalLog::instance().refused(peer, 401);
        if (logged)
            qInfo().noquote() << "Manager request refused for login"
                              << (sameLogin ? LoginThrottle::loggable(login) : QStringLiteral("(not the session's)"))
                              << "from" << peer.toString() << ":" << reason;
        return false;
    }
    request.setCheckedLogin(throttled.toUtf8());
    return true;
}

bool PindaleRequestHandler::checkAuthorisation(const QString &login, const QString &password, CashierData &cashier,
                                               bool *unreadable, bool *known, QString *reason)
{
    const auto refuse = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (unreadable)
        *unreadable = false;
    if (known)
        *known = false;
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
    const std::unique_ptr<CashierProfiles> profiles = ApiLinks::profiles();
    if (!profiles)
        return refuse(QStringLiteral("Cashier refused: no profiles store"));
    // Only the login of a known cashier is shown: an unknown one may be a
    // password typed into the login field.
    const QString shown = LoginThrottle::loggable(login);
    if (!profiles->loadCashier(login, hash, cashier)) {
        if (profiles->readFailed()) {
            qCritical().noquote() << "Cashier" << shown << "not checked: the profiles database cannot be read";
            if (unreadable)
                *unreadable = true;
            return false;
        }
        if (profiles->loginKnown()) {
            if (known)
                *known = true;
            return refuse(QStringLiteral("Cashier %1 refused: wrong password").arg(shown));
        }
        return refuse(QStringLiteral("Cashier refused: unknown login (not shown)"));
    }
    if (known)
        *known = true;
    if (cashier.flags() & BlockedCashier)
        return refuse(QStringLiteral("Cashier %1 refused: blocked").arg(shown));
    return true;
}

int PindaleRequestHandler::checkCashier(HttpRequest &request, CashierData &cashier, QString &detail, int &logged,
                                       HttpResponse *response)
{
    const QByteArray authorization = request.getHeader("Authorization");
    QString login;
    QString password;
    const bool wellFormed = decodeBasic(authorization, login, password);
    const QHostAddress peer = request.getPeerAddress();
    LoginThrottle &throttle = LoginThrottle::instance();
    bool unreadable = false;
    bool known = false;
    QString reason;
    // An attempt is compared only when the budgets of its login, address
    // and pair allow (LoginThrottle); otherwise it is refused unchecked, in
    // the same words as a wrong password. A valid device token of the
    // login and the terminal the query names pays from its own budget
    // while that has room: a till that keeps its cookie gets in at a new
    // address while others guess its login.
    const QString terminal = QString::fromUtf8(queryValue(request, "clientid")).trimmed();
    const LoginThrottle::Ticket ticket = throttle.admit(login, peer, password, terminal, deviceToken(request));
    if (!ticket.admitted) {
        reason = QStringLiteral("Cashier refused unchecked: too many failures of the login or the address");
    } else if (!wellFormed) {
        reason = QStringLiteral("Cashier refused: malformed credentials (not Base64 of UTF-8 text with a colon)");
        throttle.failed(ticket, LoginThrottle::masked());
    } else if (!checkAuthorisation(login, password, cashier, &unreadable, &known, &reason)) {
        if (unreadable) {
            // The server's own failure: the credentials may well be right.
            throttle.cancelled(ticket);
            detail = QStringLiteral("The cashiers cannot be read from the profiles database");
            return 500;
        }
        throttle.failed(ticket, known ? LoginThrottle::loggable(login) : LoginThrottle::masked());
    } else {
        // A device token is given only for a terminal the cashier's profile
        // lists (asked when the attempt brought no valid token), and only
        // with the answer: the check of a request's head gives none.
        bool listed = false;
        if (response && !terminal.isEmpty() && ticket.device.isEmpty()) {
            const std::unique_ptr<CashierProfiles> profiles = ApiLinks::profiles();
            qint64 terminalId = -1;
            listed = profiles && profiles->checkCashierClient(cashier, terminal, terminalId);
        }
        const QByteArray token = throttle.succeeded(ticket, listed);
        if (response)
            giveDeviceToken(*response, token);
    }
    if (!reason.isEmpty()) {
        // Counted with the other refusals of the address: the first of a
        // minute is written, with its reason on the access line too.
        logged = RefusalLog::instance().refused(peer, 401);
        if (logged)
            qInfo().noquote() << reason << "- from" << peer.toString();
        detail = reason;
        return 401;
    }
    request.setCheckedLogin(CheckedCashier + login.toUtf8());
    return 200;
}

bool PindaleRequestHandler::processRequest(HttpRequest &request, HttpResponse &response, QString &detail, int &logged)
{
    // Basic credentials are there (answerHead).
    CashierData cashier;
    switch (checkCashier(request, cashier, detail, logged, &response)) {
    case 200:
        break;
    case 500:
        response.setStatus(500, "Internal server error");
        return false;
    default:
        challenge(response, CashierRefused);
        return false;
    }

    // The login data come from the query alone: a body is a document, never
    // a source of parameters.
    LoginData loginData;
    loginData.setCashierData(cashier);
    const QMultiMap<QByteArray, QByteArray> query = request.getQueryParameterMap();
    // Each names the register, the terminal or the taxpayer once: of two,
    // one would be checked and the other used.
    if (const char *name = namedTwice(request)) {
        response.setStatus(400, QByteArray("Bad request: query parameter ") + name + " given twice");
        qDebug() << request.getPath() << "Bad request: query parameter" << name << "given twice";
        return false;
    }
    for (auto it = query.cbegin(); it != query.cend(); ++it) {
        const QByteArray name = it.key().trimmed().toLower();
        const QString value = QString::fromUtf8(it.value());
        if (name == "frmodel")
            loginData.setModel(value);
        else if (name == "frserial")
            loginData.setSerial(value);
        else if (name == "frregnum")
            loginData.setRegNumber(value);
        else if (name == "cabinetid")
            loginData.setCabinetId(value);
        else if (name == "clientid")
            loginData.setClientId(value);
        else if (name == "inn")
            loginData.setInn(value);
        else if (name == "brief")
            loginData.setBrief(value.toInt() != 0);
    }

    const QByteArray path = request.getPath().toLower();
    std::unique_ptr<BaseRequestProcessor> processor;
    if (path.endsWith(".xml"))
        processor.reset(new XmlRequestProcessor(loginData));
    else if (path.endsWith(".json"))
        processor.reset(new JsonRequestProcessor(loginData));
    else
        processor.reset(new HtmlRequestProcessor(loginData));
    const QByteArray contentType = formContentType(path);
    if (!contentType.isEmpty())
        response.setHeader("Content-Type", contentType);

    const QByteArray method = request.getMethod().toUpper();
    bool outcome = false;
    if (method == "GET") {
        outcome = prepareGetRequest(request, response, processor.get());
    } else if (method == "POST") {
        outcome = preparePostRequest(request, response, processor.get());
    } else {
        response.setStatus(400, "Bad request");
        qDebug() << request.getPath() << "Bad request" << request.getMethod();
    }
    detail = processor->errorDetail();
    return outcome;
}

bool PindaleRequestHandler::prepareGetRequest(HttpRequest &request, HttpResponse &response,
                                              BaseRequestProcessor *processor)
{
    const QByteArray path = request.getPath().toLower();
    QByteArray body;
    QByteArray statusText;
    int code = 0;
    if (startsWithAny(path, {"/fsstatus", "/fs-status", "/fs_status", "/fs_state", "/fs-state", "/fsstate"})) {
        code = processor->getFsStatus(body, statusText);
    } else if (startsWithAny(path, {"/cashboxstatus", "/cashbox-status", "/cashbox_status", "/cashbox_state",
                                    "/cashbox-state", "/cashboxstate"})) {
        code = processor->getCashboxStatus(body, statusText);
    } else if (startsWithAny(path, {"/cashboxver", "/cashbox-ver", "/cashbox_ver", "/cashbox_version",
                                    "/cashbox-version", "/cashboxversion"})) {
        code = processor->getCashboxVersion(body, statusText);
    } else if (path.startsWith("/testfiscalcheck")) {
        code = processor->getTestFiscalCheck(body, statusText);
        if (code != 200 && body.isEmpty())
            body = BaseRequestProcessor::errorPage(QString::fromUtf8(statusText));
        response.setStatus(code, statusText);
        response.write(body, true);
        // Test receipts count as unsuccessful requests in the statistics.
        return false;
    } else if (startsWithAny(path, {"/fiscaldoc", "/fiscal-doc", "/fiscal_doc"})) {
        // The number and the resend flag as given, or 400: never read by a
        // guess (" 1" or "+1" as 1, "true" as no resend, the first of two).
        int number = 0;
        const QByteArray numberText = queryValue(request, "number");
        const QByteArray resendText = queryValue(request, "resend");
        int resendNumber = 0;
        const bool resendFlag = resendText.toLower() == "true" || resendText.toLower() == "false";
        if (numberText.isNull() || queryCount(request, "number") > 1 || !queryWholeNumber(numberText, number)
            || queryCount(request, "resend") > 1
            || (!resendText.isNull() && !resendFlag && !queryWholeNumber(resendText, resendNumber))) {
            response.setStatus(400, "Bad request");
            qDebug() << request.getPath() << "Bad request: number" << numberText << "resend" << resendText;
            return false;
        }
        const bool resend = resendFlag ? resendText.toLower() == "true" : resendNumber != 0;
        code = processor->getFiscalDoc(number, resend, body, statusText);
    } else if (startsWithAny(path, {"/cycleopen", "/cycle-open", "/cycle_open"})) {
        code = processor->getCycleOpen(body, statusText);
    } else if (startsWithAny(path, {"/calcreport", "/calc-report", "/calc_report"})) {
        code = processor->getCalcReport(body, statusText);
    } else if (startsWithAny(path, {"/cycleclose", "/cycle-close", "/cycle_close"})) {
        code = processor->getCycleClose(body, statusText);
    } else if (startsWithAny(path, {"/closefs", "/close-fs", "/close_fs"})) {
        code = processor->getCloseFs(body, statusText);
    } else if (startsWithAny(path, {"/xreport", "/x-report", "/x_report"})) {
        code = processor->getXReport(body, statusText);
    } else {
        response.setStatus(404, "Not found");
        qDebug() << request.getPath() << "Not found";
        return false;
    }
    return answerRoute(response, code, statusText, body);
}

bool PindaleRequestHandler::preparePostRequest(HttpRequest &request, HttpResponse &response,
                                               BaseRequestProcessor *processor)
{
    const QByteArray path = request.getPath().toLower();
    QElapsedTimer timer;
    timer.start();
    QByteArray answer;
    QByteArray statusText;
    int code = 0;
    // A large body waits its turn to be parsed, up to a receipt's wait.
    const qint64 size = request.getBody().size();
    const qint64 parsed = size >= kLargeBodyBytes ? size : 0;
    if (parsed && !ParseGate::instance().enter(parsed, 60000)) {
        response.setStatus(503, "Service Unavailable");
        return false;
    }
    struct Leave
    {
        qint64 bytes;
        ~Leave()
        {
            if (bytes)
                ParseGate::instance().leave(bytes);
        }
    } leave{parsed};
    // How the body's bytes are to be read is the processor's to judge.
    processor->setBodyHeaders(request.getHeaders("Content-Type").join(','),
                              request.getHeaders("Content-Encoding").join(','));
    if (startsWithAny(path, {"/fiscalcheck", "/fiscal-check", "/fiscal_check"})) {
        const QByteArray flag = queryValue(request, "cache2ass");
        bool numeric = false;
        const int number = flag.toInt(&numeric);
        const bool cache2ass = !flag.isEmpty() && (numeric ? number != 0 : flag.toLower() == "true");
        code = processor->postFiscalCheck(cache2ass, request.getBody(), answer, statusText);
        processedLine(code, QStringLiteral("CHECK_PROCESSED BY %1 ms").arg(timer.elapsed()));
    } else if (startsWithAny(path, {"/fiscalize", "/activate"})) {
        code = processor->postFiscalization(request.getBody(), answer, statusText);
        processedLine(code, QStringLiteral("FISCALIZATION_PROCESSED BY %1 ms").arg(timer.elapsed()));
    } else {
        response.setStatus(404, "Not found");
        qDebug() << request.getPath() << "Not found";
        return false;
    }
    return answerRoute(response, code, statusText, answer);
}

bool PindaleRequestHandler::provenAddress(const QHostAddress &peer) const
{
    return LoginThrottle::instance().trustsAddress(peer);
}

bool PindaleRequestHandler::takesUploads(const QByteArray &, const QByteArray &) const
{
    return false;
}

QByteArray PindaleRequestHandler::refuseBeforeBody(HttpRequest &head) const
{
    QElapsedTimer timer;
    timer.start();
    const HeadRules rules = headRules();
    const QStringList &origins = rules.origins;
    const QStringList &hostNames = rules.hostNames;
    RefusalLog::instance().flushPast();
    // Answered as service() answers the same head, but for its end: the
    // connection closes, since the body is not read.
    AnswerBytes answer;
    HttpResponse response(&answer);
    response.announceClose();
    bool success = false;
    int logged = -1;
    if (!answerHead(head, response, origins, hostNames, success, logged))
        return QByteArray();
    finish(head, response, success, int(timer.elapsed()), logged, QString());
    return answer.bytes;
}

bool PindaleRequestHandler::refusesOnceChecked(HttpRequest &head) const
{
    if (head.getPath().toLower().startsWith(ManagerPrefix))
        return false;
    HttpResponse response(nullptr);
    return refuseRoute(head, response);
}

QByteArray PindaleRequestHandler::checkBeforeBody(HttpRequest &head) const
{
    QElapsedTimer timer;
    timer.start();
    const bool manager = head.getPath().toLower().startsWith(ManagerPrefix);
    AnswerBytes answer;
    HttpResponse response(&answer);
    response.announceClose();
    if (!manager)
        applyCors(head.getHeader("Origin"), headRules().origins, response);
    int logged = -1;
    QString detail;
    if (manager) {
        // What the manager endpoint makes of the request is its own: the
        // body is read once the credentials are good.
        if (checkManager(head, logged))
            return QByteArray();
        challenge(response, ManagerRefused);
    } else {
        // A request the route refuses from its head once the credentials
        // are good is answered here as the route answers it, with the
        // device token it gives.
        HttpResponse probe(nullptr);
        const bool refusedOnceGood = refuseRoute(head, probe);
        CashierData cashier;
        switch (checkCashier(head, cashier, detail, logged, refusedOnceGood ? &response : nullptr)) {
        case 200:
            if (!refusedOnceGood)
                return QByteArray();
            refuseRoute(head, response);
            break;
        case 500:
            response.setStatus(500, "Internal server error");
            break;
        default:
            challenge(response, CashierRefused);
            break;
        }
    }
    finish(head, response, false, int(timer.elapsed()), logged, detail);
    return answer.bytes;
}

void PindaleRequestHandler::refusedUnserved(const QHostAddress &peer, const QByteArray &method,
                                            const QByteArray &path, int status, const char *reason) const
{
    RefusalLog &refusals = RefusalLog::instance();
    refusals.flushPast();
    if (refusals.refused(peer, status)) {
        qInfo().noquote().nospace() << "Request refused by the server (" << status << "): " << reason << " - "
                                    << escapeLogItem(peer.toString().toUtf8()) << ' ' << HttpServerLog::item(method, 32)
                                    << ' ' << escapeLogItem(path);
    }
}
