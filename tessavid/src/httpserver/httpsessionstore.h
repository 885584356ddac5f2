#pragma once

#include "httpsession.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QTimer>

class HttpRequest;
class HttpResponse;
class QSettings;

// Keeps sessions by id, finds the session of a request through its cookie,
// creates a session with its cookie on demand and drops sessions idle longer
// than "expirationTime".
class HttpSessionStore : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpSessionStore)
public:
    HttpSessionStore(QSettings *settings, QObject *parent = nullptr);
    ~HttpSessionStore() override;

    QByteArray getSessionId(HttpRequest &request, HttpResponse &response);
    HttpSession getSession(HttpRequest &request, HttpResponse &response, bool allowCreate = true);
    HttpSession getSession(const QByteArray &id);
    void removeSession(const HttpSession &session);

    using QObject::timerEvent;

private slots:
    // The expiry sweep.
    void timerEvent();

private:
    QSettings *settings;
    QMap<QByteArray, HttpSession> sessions;
    QTimer cleanupTimer;
    QMutex mutex;
    QByteArray cookieName;
    int expirationTime;
};
