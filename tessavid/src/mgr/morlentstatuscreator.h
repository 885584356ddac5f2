#pragma once

#include "processing/fisctask.h"
#include "records/cashboxdata.h"

#include <functional>
#include <QPair>

#include <QDeadlineTimer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariantMap>

// Reports on the fiscal server itself: the process-wide statistics of served
// client requests and the server status map (clock, uptimes, check cache
// size, request statistics, IP addresses).
class SrvProfileManager;

class MorlentStatusCreator : public QObject
{
    Q_OBJECT
public:
    explicit MorlentStatusCreator(QObject *parent = nullptr);
    // With the profile store whose register records cashboxes() lists (not
    // owned; it must outlive the creator).
    MorlentStatusCreator(SrvProfileManager *profiles, QObject *parent);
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

    // Runs one register status task on every given register at once and
    // waits for the answers under one deadline: (keys + 1) s + 3999 ms.
    // A key no register serves, or whose task failed, gets {"linked": false};
    // a key without answer in time gets nothing. True when `out` is not empty.
    bool requestStatuses(const QStringList &keys, QMap<QString, QVariantMap> &out);

    // The one waiting routine: enqueues the tasks, then takes their results
    // in task order (blocking, no polling) until all are in or the deadline
    // has passed; the list holds the results collected, in that order. Keys whose task the queue refused go to `refused`. A late
    // result stays in the queue's table until its expiry.
    static QList<FiscTaskResult> runTasks(const QList<FiscTask> &tasks, QDeadlineTimer deadline,
                                                  QStringList *refused = nullptr);

    // A register status task (type 9) of the manager for the key, with a
    // session id of its own, so overlapping requests never take each
    // other's results.
    static FiscTask statusTask(const QString &frKey);

    // The manager status document as compact JSON: "serialNo",
    // "isRegistered", "status", "cashboxStatuses" (the register entries in
    // collection order) and "dt" (RFC 2822, local).
    static QByteArray managerStatusDocument(qint64 serialNo, bool isRegistered, const QVariantMap &status,
                                            const QVariantList &entries, const QDateTime &now);
    // One register status task on every register of the queue, 9999 ms at
    // most: the answer map of each result collected (a failing register with
    // "result" and "message"; a late one missing).
    static QVariantList collectRegisterEntries();
    // The document of the current session and server, as the endpoint
    // answers; its "status" also holds "profileRefused" (reason and time)
    // while the last downloaded profile was refused.
    QByteArray managerStatus(bool isRegistered);

    // The clock (local time) of the status maps; null restores the system clock.
    using Clock = std::function<QDateTime()>;
    static void setClock(const Clock &clock);
    static QDateTime now();

    // One map per register record of the profile, then one per connected
    // register the profile does not know (models 200 and 201 only); the flag
    // tells whether such a register answered. Blocks until every register
    // has answered or the wait limit has passed.
    QVariantList cashboxes(bool *hasUnlinked);
    // The map of one register record and its status map; selects the
    // register for shift closing or a time-zone change.
    QVariantMap cashbox(const CashboxData &record, QVariantMap status);
    // The map of a connected register without record; empty when not listed.
    QVariantMap unlinkedCashbox(const QString &frKey, const QVariantMap &status);
    // The selected records, ascending by record id, then register key; each
    // record is handed out once.
    static QList<CashboxData> takeCyclesToClose();
    static QList<CashboxData> takeTimezonesToChange();
    // Hardware-model record id of the models listed without profile record.
    static const QHash<int, qint64> hardwareIdByModel;

private:
    // Selections by (record id, register key): registers without record all
    // have id -1 and must not replace each other.
    using Selection = QMap<QPair<qint64, QString>, CashboxData>;
    static QList<CashboxData> take(Selection &selection);
    static Selection cyclesToClose;
    static Selection timezonesToChange;
    SrvProfileManager *m_profiles = nullptr;
    static QMutex statisticsMutex;
    static qint64 clientRequests;
    static qint64 successClientRequests;
    static qint32 maxRequestTime;
    static qint32 minRequestTime;
};
