#include "mgr/morlentstatuscreator.h"

#include "httpcache/httpcache.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"
#include "records/cashier.h"
#include "sys/sysutils.h"
#include "network/appsession.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkInterface>

#include <atomic>

namespace {

// Started with the program's static objects: wall-clock time since start.
struct ProcessClock
{
    ProcessClock() { timer.start(); }
    QElapsedTimer timer;
};
ProcessClock processClock;

// Makes every status session id of the process unique, whichever thread
// builds it.
std::atomic<quint64> statusSequence{0};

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

FiscTask MorlentStatusCreator::statusTask(const QString &frKey)
{
    FiscTask task;
    task.setType(9);
    task.setCabinetId(QStringLiteral("1"));
    task.setClientId(QStringLiteral("1"));
    task.setCashier(Cashier(QStringLiteral("MANAGER"), QStringLiteral("000000000000")));
    task.setFrKey(frKey);
    const QString session = QStringLiteral("STATUS-%1-%2-%3")
                                .arg(QDateTime::currentMSecsSinceEpoch())
                                .arg(processClock.timer.elapsed())
                                .arg(++statusSequence);
    task.setSessionId(QString::fromLatin1(session.toLatin1().toBase64()));
    return task;
}

QList<FiscTaskResult> MorlentStatusCreator::runTasks(const QList<FiscTask> &tasks, QDeadlineTimer deadline,
                                                     QStringList *refused)
{
    ProcessingQueue queue;
    QList<FiscTask> queued;
    for (const FiscTask &task : tasks) {
        if (queue.enqueue(task))
            queued << task;
        else if (refused)
            *refused << task.frKey();
    }
    QList<FiscTaskResult> results;
    for (const FiscTask &task : queued) {
        bool found = false;
        const FiscTaskResult result = queue.waitResult(task.taskId(), deadline, &found);
        if (found)
            results << result;
    }
    return results;
}

bool MorlentStatusCreator::requestStatuses(const QStringList &keys, QMap<QString, QVariantMap> &out)
{
    if (keys.isEmpty())
        return false;
    out.clear();
    QList<FiscTask> tasks;
    for (const QString &key : keys)
        tasks << statusTask(key);
    const QVariantMap unlinked = {{QStringLiteral("linked"), false}};
    QStringList refused;
    const QList<FiscTaskResult> results =
        runTasks(tasks, QDeadlineTimer((keys.size() + 1) * 1000 + 3999), &refused);
    for (const QString &key : refused)
        out.insert(key, unlinked);
    for (const FiscTaskResult &result : results)
        out.insert(result.task().frKey(), result.result() == 0 ? result.data() : unlinked);
    return !out.isEmpty();
}

QByteArray MorlentStatusCreator::managerStatusDocument(qint64 serialNo, bool isRegistered, const QVariantMap &status,
                                                       const QVariantList &entries, const QDateTime &now)
{
    QVariantMap document;
    document.insert(QStringLiteral("serialNo"), serialNo);
    document.insert(QStringLiteral("isRegistered"), isRegistered);
    document.insert(QStringLiteral("status"), status);
    document.insert(QStringLiteral("cashboxStatuses"), entries);
    document.insert(QStringLiteral("dt"), now.toString(Qt::RFC2822Date));
    return QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
}

QVariantList MorlentStatusCreator::collectRegisterEntries()
{
    QList<FiscTask> tasks;
    QStringList keys = ProcessingQueue().frKeys();
    keys.removeDuplicates();
    for (const QString &key : keys)
        tasks << statusTask(key);
    QVariantList entries;
    for (const FiscTaskResult &result : runTasks(tasks, QDeadlineTimer(9999)))
        entries << result.toMap();
    return entries;
}

QByteArray MorlentStatusCreator::managerStatus(bool isRegistered)
{
    const qint64 serial = mgrapi::AppSession::currentSession().ownSerial();
    const QVariantList entries = collectRegisterEntries();
    return managerStatusDocument(serial, isRegistered, serverStatus(), entries, QDateTime::currentDateTime());
}
