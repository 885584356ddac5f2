/*
 * Maps session ids to handles and ties them to requests through a cookie. A request's id is looked
 * up first, then its session is fetched and marked as used, or a new one is created and its cookie
 * put on the response. A timer sweeps out idle entries. One mutex guards the map, while each
 * session's own lock guards its contents.
 */
#include "httpsessionstore.h"

#include "httpcookie.h"
#include "httprequest.h"
#include "httpresponse.h"
#include "httpserverlog.h"

#include <QDateTime>
#include <QDebug>
#include <QSettings>

namespace {

// A session id is a bearer secret: log lines show only its first
// characters, enough to tell sessions apart, made safe for a log line.
QByteArray maskedId(const QByteArray &id)
{
    // A generated id starts with a brace, so the log shows that and four hex digits, as in
    // "{3f2a...".
    QByteArray copy = id.left(5);
    for (char &c : copy) {
        if (uchar(c) < 0x20 || uchar(c) >= 0x7f)
            c = '?';
    }
    return copy + "...";
}

} // namespace

HttpSessionStore::HttpSessionStore(QSettings *settings, QObject *parent)
    : QObject(parent), settings(settings)
{
    connect(&cleanupTimer, &QTimer::timeout, this, qOverload<>(&HttpSessionStore::timerEvent));
    cleanupTimer.start(60000);
    cookieName = settings->value("cookieName", "sessionid").toByteArray();
    expirationTime = settings->value("expirationTime", 3600000).toInt();
    qCDebug(lcHttpServer, "HttpSessionStore: Sessions expire after %i milliseconds", expirationTime);
}

HttpSessionStore::~HttpSessionStore()
{
    cleanupTimer.stop();
    // Waits for a thread still inside a locked section to leave it before the members are
    // destroyed.
    mutex.lock();
    mutex.unlock();
}

QByteArray HttpSessionStore::getSessionId(HttpRequest &request, HttpResponse &response)
{
    QMutexLocker locker(&mutex);
    // The response comes first: a session created earlier in this same request has its cookie only
    // there.
    QByteArray sessionId = response.getCookies().value(cookieName).getValue();
    if (sessionId.isEmpty())
        sessionId = request.getCookie(cookieName);
    if (sessionId.isEmpty())
        return QByteArray();
    if (!sessions.contains(sessionId)) {
        qCDebug(lcHttpServer, "HttpSessionStore: received invalid session cookie with ID %s",
                maskedId(sessionId).constData());
        return QByteArray();
    }
    return sessionId;
}

HttpSession HttpSessionStore::getSession(HttpRequest &request, HttpResponse &response, bool allowCreate)
{
    // Called before locking, since it takes the same non-recursive mutex. The sweep may drop the
    // session in between, so the map is asked again below, and a null result falls through to
    // creation.
    const QByteArray sessionId = getSessionId(request, response);
    mutex.lock();
    if (!sessionId.isEmpty()) {
        HttpSession session = sessions.value(sessionId);
        if (!session.isNull()) {
            mutex.unlock();
            session.setLastAccess();
            return session;
        }
    }
    if (allowCreate) {
        const QByteArray newCookieName = settings->value("cookieName", "sessionid").toByteArray();
        const QByteArray cookiePath = settings->value("cookiePath").toByteArray();
        const QByteArray cookieComment = settings->value("cookieComment").toByteArray();
        const QByteArray cookieDomain = settings->value("cookieDomain").toByteArray();
        HttpSession session(true);
        qCDebug(lcHttpServer, "HttpSessionStore: create new session with ID %s", maskedId(session.getId()).constData());
        sessions.insert(session.getId(), session);
        // The cookie's lifetime is in seconds: the default 3600000 ms gives 3600.
        response.setCookie(HttpCookie(newCookieName, session.getId(), expirationTime / 1000, cookiePath,
                                      cookieComment, cookieDomain, false));
        mutex.unlock();
        return session;
    }
    mutex.unlock();
    return HttpSession();
}

HttpSession HttpSessionStore::getSession(const QByteArray &id)
{
    mutex.lock();
    // An unknown id yields a null session, on which setLastAccess() does nothing.
    HttpSession session = sessions.value(id);
    mutex.unlock();
    session.setLastAccess();
    return session;
}

void HttpSessionStore::removeSession(const HttpSession &session)
{
    QMutexLocker locker(&mutex);
    sessions.remove(session.getId());
}

void HttpSessionStore::timerEvent()
{
    QMutexLocker locker(&mutex);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (now - it.value().getLastAccess() > expirationTime) {
            qCDebug(lcHttpServer, "HttpSessionStore: session %s expired", maskedId(it.key()).constData());
            // Drops the store's handle only; a request still holding a copy keeps the record
            // alive.
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}
