#include "mgr/morlentstatuscreator.h"

#include "httpcache/httpcache.h"
#include "processing/frtimezone.h"
#include "sys/sysutils.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QNetworkInterface>

namespace {

// Started with the program's static objects: wall-clock time since start.
struct ProcessClock
{
    ProcessClock() { timer.start(); }
    QElapsedTimer timer;
};
ProcessClock processClock;

} // namespace

QMutex MorlentStatusCreator::statisticsMutex;
qint64 MorlentStatusCreator::clientRequests = 0;
qint64 MorlentStatusCreator::successClientRequests = 0;
qint32 MorlentStatusCreator::maxRequestTime = -1;
qint32 MorlentStatusCreator::minRequestTime = -1;

MorlentStatusCreator::MorlentStatusCreator(QObject *parent) : QObject(parent) {}

MorlentStatusCreator::~MorlentStatusCreator() = default;

void MorlentStatusCreator::countRequest(bool success, int durationMs)
{
    QMutexLocker lock(&statisticsMutex);
    ++clientRequests;
    if (success)
        ++successClientRequests;
    if (maxRequestTime < durationMs)
        maxRequestTime = durationMs;
    // Only -1 means "no request yet": a request of 0 ms is a real minimum.
    if (minRequestTime == -1 || durationMs < minRequestTime)
        minRequestTime = durationMs;
}

QString MorlentStatusCreator::localDateTimeText(const QDateTime &local)
{
    QDateTime labelled = local;
    labelled.setOffsetFromUtc(local.offsetFromUtc());
    return isoDateTimeWithMs(labelled);
}

QVariantMap MorlentStatusCreator::serverStatus()
{
    QVariantMap status;
    status.insert(QStringLiteral("dt"), localDateTimeText(QDateTime::currentDateTime()));
    status.insert(QStringLiteral("uptime"), brass::SysUtils::uptime());
    status.insert(QStringLiteral("srvUptime"), processClock.timer.elapsed() / 1000);
    {
        HttpCache cache(true, this);
        status.insert(QStringLiteral("cacheRecords"), cache.cacheRecords());
    }
    {
        QMutexLocker lock(&statisticsMutex);
        status.insert(QStringLiteral("clientRequests"), clientRequests);
        status.insert(QStringLiteral("successClientRequests"), successClientRequests);
        status.insert(QStringLiteral("maxRequestTime"), maxRequestTime);
        status.insert(QStringLiteral("minRequestTime"), minRequestTime);
    }
    status.insert(QStringLiteral("ipAddresses"), ipAddresses());
    return status;
}

QString MorlentStatusCreator::ipAddresses()
{
    QStringList texts;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp))
            continue;
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.isNull() || ip.isLoopback())
                continue;
            texts << ip.toString();
        }
    }
    return texts.join(QStringLiteral("; "));
}
