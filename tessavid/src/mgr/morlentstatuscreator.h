#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariantMap>

// Reports on the fiscal server itself: the process-wide statistics of served
// client requests and the server status map (clock, uptimes, check cache
// size, request statistics, IP addresses).
class MorlentStatusCreator : public QObject
{
    Q_OBJECT
public:
    explicit MorlentStatusCreator(QObject *parent = nullptr);
    ~MorlentStatusCreator() override;

    // One served request; any thread.
    static void countRequest(bool success, int durationMs);

    // Exactly nine keys: "dt", "uptime", "srvUptime", "cacheRecords",
    // "clientRequests", "successClientRequests", "maxRequestTime",
    // "minRequestTime", "ipAddresses".
    QVariantMap serverStatus();

    // The addresses of every interface that is up, loopback left out,
    // joined by "; ".
    static QString ipAddresses();

    // The local date-time with the offset in force at that instant:
    // 2021-01-26T15:04:05.123+03:00, or ...Z at offset 0.
    static QString localDateTimeText(const QDateTime &local);

private:
    static QMutex statisticsMutex;
    static qint64 clientRequests;
    static qint64 successClientRequests;
    static qint32 maxRequestTime;
    static qint32 minRequestTime;
};
