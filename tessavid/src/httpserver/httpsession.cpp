/*
 * Implements a reference-counted handle to one heap record, so that a value set through one copy
 * is seen through the others. Construction with storage starts the count at one, copying and
 * assigning raise it, and release() lowers it and deletes the record at zero. The record's own
 * read-write lock guards its count, access time and values.
 */
#include "httpsession.h"

#include "httpserverlog.h"

#include <QDateTime>
#include <QDebug>
#include <QReadWriteLock>
#include <QUuid>

struct HttpSessionData
{
    // Written once, before the record is shared, so getId() reads it without the lock.
    QByteArray id;
    qint64 lastAccess = 0;
    int refCount = 0;
    QReadWriteLock lock;
    QMap<QByteArray, QVariant> values;
};

HttpSession::HttpSession(bool canStore)
{
    if (!canStore)
        return;
    dataPtr = new HttpSessionData;
    dataPtr->lastAccess = QDateTime::currentMSecsSinceEpoch();
    dataPtr->refCount = 1;
    dataPtr->id = QUuid::createUuid().toString().toLatin1();
}

HttpSession::HttpSession(const HttpSession &other)
    : dataPtr(other.dataPtr)
{
    if (dataPtr) {
        QWriteLocker locker(&dataPtr->lock);
        ++dataPtr->refCount;
    }
}

HttpSession &HttpSession::operator=(const HttpSession &other)
{
    if (this == &other)
        return *this;
    // The new record is counted before the old one is released: for two handles to one record the
    // count goes from 2 to 3 and back, never to 0.
    HttpSessionData *oldData = dataPtr;
    dataPtr = other.dataPtr;
    if (dataPtr) {
        QWriteLocker locker(&dataPtr->lock);
        ++dataPtr->refCount;
        dataPtr->lastAccess = QDateTime::currentMSecsSinceEpoch();
    }
    release(oldData);
    return *this;
}

HttpSession::~HttpSession()
{
    release(dataPtr);
}

void HttpSession::release(HttpSessionData *data)
{
    if (!data)
        return;
    // Carries the count out of the locked block; the locker must be gone before the delete,
    // because the lock is a member of the record.
    int remaining;
    {
        QWriteLocker locker(&data->lock);
        remaining = --data->refCount;
    }
    if (remaining == 0) {
        qCDebug(lcHttpServer, "HttpSession: deleting data");
        delete data;
    }
}

QByteArray HttpSession::getId() const
{
    return dataPtr ? dataPtr->id : QByteArray();
}

bool HttpSession::isNull() const
{
    return dataPtr == nullptr;
}

void HttpSession::set(const QByteArray &key, const QVariant &value)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->values.insert(key, value);
}

void HttpSession::remove(const QByteArray &key)
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->values.remove(key);
}

QVariant HttpSession::get(const QByteArray &key) const
{
    if (!dataPtr)
        return QVariant();
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->values.value(key);
}

bool HttpSession::contains(const QByteArray &key) const
{
    if (!dataPtr)
        return false;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->values.contains(key);
}

QMap<QByteArray, QVariant> HttpSession::getAll() const
{
    if (!dataPtr)
        return {};
    QReadLocker locker(&dataPtr->lock);
    // A copy, so the caller can iterate it without the lock and sees no later changes.
    return dataPtr->values;
}

qint64 HttpSession::getLastAccess() const
{
    if (!dataPtr)
        return 0;
    QReadLocker locker(&dataPtr->lock);
    return dataPtr->lastAccess;
}

void HttpSession::setLastAccess()
{
    if (!dataPtr)
        return;
    QWriteLocker locker(&dataPtr->lock);
    dataPtr->lastAccess = QDateTime::currentMSecsSinceEpoch();
}
