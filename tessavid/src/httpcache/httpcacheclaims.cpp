/*
 * Keeps the claimed identities in one process-wide set under one mutex. A successful claim has to
 * be paired with a release, which wakes the threads in waitReleased; nothing here expires a claim
 * or checks who ends it.
 */
#include "httpcache/httpcacheclaims.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QWaitCondition>

namespace {

struct Claims
{
    QMutex mutex;
    QWaitCondition released;
    QSet<QString> held;
};

Claims &claims()
{
    static Claims instance;
    return instance;
}

// The three ids joined with a separator that none of them can hold
// unnoticed: a NUL character, and each id's length.
QString claimKey(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    // For example "ab", "c" gives 2, NUL, ab, 1, NUL, c, while "a", "bc" gives 1, NUL, a, 2, NUL,
    // bc.
    QString key;
    for (const QString &part : {cabinetId, clientId, sessionId})
        key += QString::number(part.size()) + QLatin1Char('\0') + part;
    return key;
}

} // namespace

bool HttpCacheClaims::claim(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    Claims &c = claims();
    const QString key = claimKey(cabinetId, clientId, sessionId);
    // Test and insert share one lock, so of two twins exactly one gets true.
    QMutexLocker lock(&c.mutex);
    if (c.held.contains(key))
        return false;
    c.held.insert(key);
    return true;
}

void HttpCacheClaims::release(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    Claims &c = claims();
    const QString key = claimKey(cabinetId, clientId, sessionId);
    QMutexLocker lock(&c.mutex);
    if (c.held.remove(key))
        c.released.wakeAll();
}

bool HttpCacheClaims::waitReleased(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                   int timeoutMs)
{
    Claims &c = claims();
    const QString key = claimKey(cabinetId, clientId, sessionId);
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&c.mutex);
    // Releases of other identities wake this loop too; the single deadline keeps such wake-ups
    // from extending the wait.
    while (c.held.contains(key)) {
        if (!c.released.wait(&c.mutex, deadline))
            return !c.held.contains(key);
    }
    // Free does not mean claimed: the caller still has to win claim().
    return true;
}

bool HttpCacheClaims::isClaimed(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    Claims &c = claims();
    const QString key = claimKey(cabinetId, clientId, sessionId);
    QMutexLocker lock(&c.mutex);
    return c.held.contains(key);
}
