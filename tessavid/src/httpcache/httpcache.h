#pragma once

#include "httpcache/httpcacheprivate.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

// The check cache: for every receipt and fiscalisation request with a
// session id, the request as it came in and the answer that went out, so that
// a repeated request is answered from here instead of running again. One
// short-lived object per operation sequence on the calling thread; each
// thread works on its own connection.
class HttpCache : public QObject
{
    Q_OBJECT
public:
    explicit HttpCache(QObject *parent = nullptr);
    HttpCache(bool readOnly, QObject *parent = nullptr);
    ~HttpCache() override;

    static bool initializeDatabase();

    bool storeIncomingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                const QVariantMap &request, const RequestProgress &progress = RequestProgress(),
                                const QString &noteId = QString(), const QString &digest = QString());
    // See HttpCachePrivate::noteProgress (`told`: whether the made sink was told).
    bool noteProgressOf(const QString &noteId, const RequestProgress &progress, bool *told = nullptr);
    bool noteProgress(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                      const RequestProgress &progress, bool *told = nullptr);
    bool storeOutgoingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                const QVariantMap &answer);
    // True with the stored answer; false with `found` set when the row exists
    // but gives no answer; false with `found` clear when there is no row or
    // the lookup failed.
    bool getOutgoingCheckData(bool cache2ass, const QString &cabinetId, const QString &clientId,
                              const QString &sessionId, QVariantMap &answer, bool &found);
    CachedCheck lookup(bool cache2ass, const QString &cabinetId, const QString &clientId, const QString &sessionId,
                       const QVariantMap &request = QVariantMap(), const QString &registerKey = QString());
    // See HttpCachePrivate::lookupAfterRun.
    CachedCheck lookupAfterRun(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    bool removeCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    // See HttpCachePrivate::restoreMadeRows.
    int restoreMadeRows(const QList<MadeRequest> &rows);
    // See HttpCachePrivate::madeRows.
    bool madeRows(QList<MadeRequest> &rows);
    bool releaseCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    qint64 cacheRecords();

private:
    QPointer<HttpCachePrivate> d;
};
