/*
 * Passes each check cache operation to an HttpCachePrivate, which does the database work, and
 * answers with a failure value when that object is gone: false, a Failed check or -1. The QPointer
 * d reads as null in that case, hence the test before each use. Output arguments are reset first,
 * so a failed call leaves no leftovers in them. A request has to be stored before its progress or
 * answer, as those steps update an existing row.
 */
#include "httpcache/httpcache.h"

#include "httpcache/httpcacheprivatedbinitializer.h"

HttpCache::HttpCache(QObject *parent) : HttpCache(false, parent) {}

HttpCache::HttpCache(bool readOnly, QObject *parent)
    : QObject(parent),
      d(new HttpCachePrivate(readOnly ? HttpCachePrivate::ReadOnly : HttpCachePrivate::ReadWrite, this))
{
}

HttpCache::~HttpCache() = default;

bool HttpCache::initializeDatabase()
{
    return HttpCachePrivateDbInitializer::initializeDatabase();
}

bool HttpCache::storeIncomingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                       const QVariantMap &request, const RequestProgress &progress,
                                       const QString &noteId, const QString &digest)
{
    return d && d->storeIncomingCheckData(cabinetId, clientId, sessionId, request, progress, noteId, digest);
}

// True also when noteId is empty or no open row carries it; only `told` shows that the sink was
// called.
bool HttpCache::noteProgressOf(const QString &noteId, const RequestProgress &progress, bool *told)
{
    if (told)
        *told = false;
    return d && d->noteProgressOf(noteId, progress, told);
}

bool HttpCache::noteProgress(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                             const RequestProgress &progress, bool *told)
{
    if (told)
        *told = false;
    return d && d->noteProgress(cabinetId, clientId, sessionId, progress, told);
}

bool HttpCache::storeOutgoingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                       const QVariantMap &answer)
{
    return d && d->storeOutgoingCheckData(cabinetId, clientId, sessionId, answer);
}

bool HttpCache::getOutgoingCheckData(bool cache2ass, const QString &cabinetId, const QString &clientId,
                                     const QString &sessionId, QVariantMap &answer, bool &found)
{
    answer.clear();
    found = false;
    return d && d->getOutgoingCheckData(cache2ass, cabinetId, clientId, sessionId, answer, found);
}

CachedCheck HttpCache::lookup(bool cache2ass, const QString &cabinetId, const QString &clientId,
                              const QString &sessionId, const QVariantMap &request, const QString &registerKey)
{
    // The state is set explicitly because an untouched CachedCheck is what the lookup returns for
    // an absent row.
    if (!d) {
        CachedCheck failed;
        failed.state = CachedCheck::Failed;
        return failed;
    }
    return d->lookup(cache2ass, cabinetId, clientId, sessionId, request, registerKey);
}

CachedCheck HttpCache::lookupAfterRun(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    if (!d) {
        CachedCheck failed;
        failed.state = CachedCheck::Failed;
        return failed;
    }
    return d->lookupAfterRun(cabinetId, clientId, sessionId);
}

bool HttpCache::removeCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    return d && d->removeCheckData(cabinetId, clientId, sessionId);
}

// A failure can leave part of the work done: 600 due rows are written as 256, 256 and 88, so an
// error in the third write returns -1 with the first two committed.
int HttpCache::restoreMadeRows(const QList<MadeRequest> &rows)
{
    return d ? d->restoreMadeRows(rows) : -1;
}

bool HttpCache::madeRows(QList<MadeRequest> &rows)
{
    rows.clear();
    return d && d->madeRows(rows);
}

// Unlike removeCheckData, spares a row that has an answer or is noted as made.
bool HttpCache::releaseCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    return d && d->releaseCheckData(cabinetId, clientId, sessionId);
}

qint64 HttpCache::cacheRecords()
{
    return d ? d->cacheRecords() : -1;
}
