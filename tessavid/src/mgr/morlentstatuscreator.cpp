/*
 * Builds status reports on the registers and the server. Two paths share statusTask and runTasks:
 * cashboxes merges the results with the profile's records, while managerStatus lists the results
 * as they come beside the server's own figures. While cashbox builds an entry it also picks
 * registers whose shift is to be closed or whose time zone is to be changed. These picks wait in
 * static maps until the take methods empty them; the maps and the request counters are shared by
 * the whole process under statisticsMutex.
 */
#include "mgr/morlentstatuscreator.h"

#include "httpcache/httpcache.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"
#include "records/cashier.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "fsstatus.h"
#include "regdata.h"
#include "regnumbervalidator.h"
#include "sys/sysutils.h"
#include "network/appsession.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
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
// Both times stay -1, and are reported so, until the first counted request.
qint32 MorlentStatusCreator::maxRequestTime = -1;
qint32 MorlentStatusCreator::minRequestTime = -1;

MorlentStatusCreator::Selection MorlentStatusCreator::cyclesToClose;
MorlentStatusCreator::Selection MorlentStatusCreator::timezonesToChange;
// Official model to hardware id. A model not listed here gets no entry from unlinkedCashbox.
const QHash<int, qint64> MorlentStatusCreator::hardwareIdByModel = {{200, 5}, {201, 17}};

namespace {

Q_LOGGING_CATEGORY(statusLog, "status")

QMutex clockMutex;
// The static inside the function is built on first use. Callers hold clockMutex while they use the
// reference.
MorlentStatusCreator::Clock &clockSlot()
{
    static MorlentStatusCreator::Clock clock;
    return clock;
}

QDateTime parseRfc2822(const QVariant &value)
{
    // Missing or unreadable text gives an invalid date, which callers must test with isValid().
    return value.isValid() ? QDateTime::fromString(value.toString(), Qt::RFC2822Date) : QDateTime();
}

QString registerKey(const CashboxData &record)
{
    // Must have the same form as the queue's keys. Otherwise a register would show up twice in
    // cashboxes: once from its record as not linked, once as unlinked.
    return makeFrKey(QString::number(record.hardware().officialModel()), record.serialNo());
}

// The registration details with their flag sets spelt out bit by bit.
QVariantMap regDataMap(const pellan::RegData &reg)
{
    QVariantMap map = reg.toBeutyMap();
    // The raw numbers are replaced by one boolean for each named bit below.
    map.remove(QStringLiteral("regFlags"));
    map.remove(QStringLiteral("agentFlags"));
    map.remove(QStringLiteral("taxes"));
    static const char *const regBits[] = {"isCrypted", "isAutonomous", "terminalMode", "kktUsingForService",
                                          "kktUsingForBsoOnly", "kktUsingForWebOnly", "terminalHasPrinter",
                                          "kktUsingForExcise", "kktUsingForGambling", "kktUsingForLottery"};
    static const char *const agentBits[] = {"agentIsBankPayAgent", "agentIsBankPaySubagent", "agentIsPayAgent",
                                            "agentIsPaySubagent", "agentIsCommissioner", "agentIsPlenipotentiary",
                                            "agentIsAgent"};
    static const char *const taxBits[] = {"taxSystemOCH", "taxSystemECHg", "taxSystemECHgp",
                                          "taxSystemEHBg", "taxSystemECXH", "taxSystemPatent"};
    // The position of a name is its bit number, so the tables must not be reordered, and each
    // count passed must equal its table's length. Agent flags of 5 (binary 101) set
    // agentIsBankPayAgent and agentIsPayAgent to true and the other five to false.
    const auto put = [&map](const char *const *names, int count, quint32 flags) {
        for (int bit = 0; bit < count; ++bit)
            map.insert(QLatin1String(names[bit]), bool(flags & (1u << bit)));
    };
    put(regBits, 10, reg.cashboxRegistrationFlags());
    put(agentBits, 7, reg.agentFlags());
    put(taxBits, 6, reg.taxes());
    // The registration has only a date, so it is given as midnight. The offset is the zone's
    // offset at this moment, not the one on the registration date.
    QDateTime midnight(reg.regDate(), QTime(0, 0), Qt::OffsetFromUTC,
                       currentTimeZone().offsetFromUtc(QDateTime::currentDateTimeUtc()));
    map.insert(QStringLiteral("lastRegDt"), isoDateTimeWithMs(midnight));
    return map;
}

} // namespace

MorlentStatusCreator::MorlentStatusCreator(QObject *parent) : QObject(parent) {}

MorlentStatusCreator::MorlentStatusCreator(SrvProfileManager *profiles, QObject *parent)
    : QObject(parent), m_profiles(profiles)
{
}

void MorlentStatusCreator::setClock(const Clock &clock)
{
    QMutexLocker lock(&clockMutex);
    // An empty function brings the system time back, see now().
    clockSlot() = clock;
}

QDateTime MorlentStatusCreator::now()
{
    Clock clock;
    {
        QMutexLocker lock(&clockMutex);
        // Copied under the lock but called outside it, so a clock function may take its time or
        // call setClock itself without a deadlock.
        clock = clockSlot();
    }
    return clock ? clock() : QDateTime::currentDateTime();
}

QVariantList MorlentStatusCreator::cashboxes(bool *hasUnlinked)
{
    QStringList keys = ProcessingQueue().frKeys();
    // A repeated key would queue two status tasks for one register.
    keys.removeDuplicates();
    QList<CashboxData> records;
    // A failed read does not stop the report: registers without a loaded record are still listed
    // as unlinked below. The same happens when there is no profile manager.
    if (m_profiles && !m_profiles->loadCashboxes(records, true, true))
        qWarning() << "status: the profile's registers could not be read";
    QMap<QString, QVariantMap> statuses;
    requestStatuses(keys, statuses);
    QVariantList list;
    for (const CashboxData &record : qAsConst(records)) {
        // take() removes the status it returns, so what remains after this loop belongs to
        // registers without a record. A second record with the same key would find an empty
        // status.
        const QVariantMap map = cashbox(record, statuses.take(registerKey(record)));
        if (!map.isEmpty())
            list << map;
    }
    // Set before the model filter below, so it can be true even when no unlinked entry makes it
    // into the list.
    if (hasUnlinked)
        *hasUnlinked = !statuses.isEmpty();
    for (auto it = statuses.cbegin(); it != statuses.cend(); ++it) {
        const QVariantMap map = unlinkedCashbox(it.key(), it.value());
        if (!map.isEmpty())
            list << map;
    }
    return list;
}

QVariantMap MorlentStatusCreator::cashbox(const CashboxData &record, QVariantMap status)
{
    QVariantMap result = record.toMap();
    // Taken out of the answer only; record.lastRegDt() still decides below whether registration
    // data is due.
    result.remove(QStringLiteral("lastRegDt"));
    const QString key = registerKey(record);
    // No status came in, for instance because the wait ran out. The entry then says only that the
    // register is not linked, and nothing is picked for closing or a zone change.
    if (status.isEmpty()) {
        result.insert(QStringLiteral("status"), QVariantMap({{QStringLiteral("linked"), false}}));
        return result;
    }
    QVariantMap part;
    // A status without "linked" counts as linked, because requestStatuses marks refused and failed
    // registers with an explicit false.
    const bool linked = status.contains(QStringLiteral("linked")) ? status.value(QStringLiteral("linked")).toBool() : true;
    part.insert(QStringLiteral("linked"), linked);
    const QString regNumber = status.value(QStringLiteral("regNumber")).toString();
    if (status.contains(QStringLiteral("fsStatus"))) {
        // The key in the status only tells that there is something to report; the details are read
        // by register key and left out when they have no number.
        const pellan::FsStatus fs = pellan::FsStatusW::status(key);
        if (!fs.fsNumber().isEmpty())
            part.insert(QStringLiteral("fsStatus"), fs.toBeautyMap());
        qCWarning(statusLog) << "status of" << record.serialNo() << regNumber;
    }
    if (!regNumber.isEmpty()) {
        result.insert(QStringLiteral("regNo"), regNumber);
        pellan::RegData reg;
        if (ProcessingQueue().regData(regNumber, reg) && reg.regDate().isValid()) {
            // Registration data is sent when the record has no registration date or an earlier
            // one; an equal date does not send it again.
            const bool due = !record.lastRegDt().isValid() || record.lastRegDt() < reg.regDate();
            const bool valid = pellan::RegNumberValidator::check(reg.regNumeber().trimmed().toLatin1(),
                                                                 reg.cashBoxSerial().toLongLong(),
                                                                 reg.userInn().trimmed().toLatin1());
            if (due && valid)
                part.insert(QStringLiteral("regData"), regDataMap(reg));
            qCWarning(statusLog) << "registration of" << record.serialNo() << reg.regNumeber()
                                 << record.lastRegDt().toString(Qt::RFC2822Date)
                                 << reg.regDate().toString(Qt::RFC2822Date) << (valid ? "true" : "false");
        }
    }
    const QDateTime dt = parseRfc2822(status.value(QStringLiteral("dt")));
    const QDateTime opened = parseRfc2822(status.value(QStringLiteral("cycleOpened")));
    const QDateTime closed = parseRfc2822(status.value(QStringLiteral("cycleClosed")));
    // A field missing from the status is still inserted, with a null value, so the entry keeps the
    // same set of keys.
    const auto copy = [&](const char *name) {
        part.insert(QLatin1String(name), status.value(QLatin1String(name)));
    };
    copy("cash");
    // The server's time stands in for the output only. The rules below use dt itself and skip
    // their time tests when the register gave no valid time.
    part.insert(QStringLiteral("dt"), isoDateTimeWithMs(dt.isValid() ? dt : now()));
    copy("cycleNumber");
    if (opened.isValid())
        part.insert(QStringLiteral("cycleOpened"), isoDateTimeWithMs(opened));
    if (closed.isValid())
        part.insert(QStringLiteral("cycleClosed"), isoDateTimeWithMs(closed));
    for (const char *name : {"fiscalized", "introductions", "introductionsSum", "lastCheckNumber", "payouts", "payoutsSum"})
        copy(name);

    const bool shiftOpen = opened.isValid() && !closed.isValid();
    bool toClose = false;
    // 86100 s is 23 h 55 min, five minutes short of a full day. A shift opened at 08:00:00 is not
    // yet picked at 07:55:00 the next day, but is at 07:55:01.
    if (status.value(QStringLiteral("fiscalized")).toBool() && shiftOpen && dt.isValid()
        && opened.secsTo(dt) > 86100)
        toClose = true;
    const QTime t = record.autoCloseCicleAt();
    if (!toClose && t.isValid() && shiftOpen && dt.isValid()) {
        // Finds the latest passing of the closing time, in the register's own offset. With a
        // closing time of 23:30 and a register time of 00:10, today's 23:30 is still ahead, so d
        // moves back a day and after is 2400 s.
        QDateTime d(dt.date(), t, Qt::OffsetFromUTC, dt.offsetFromUtc());
        if (dt.time() < t)
            d = d.addDays(-1);
        const qint64 after = d.secsTo(dt);
        // The window runs from one second after the closing time to one second short of an hour. A
        // shift opened after d, say at 23:40 in that example, stays open until the next closing
        // time.
        toClose = after >= 1 && after <= 3599 && opened <= d;
    }
    // Needs no dates, so it also works when the register's time is missing: 2500 does not trigger
    // it, 2501 does.
    if (!toClose && status.value(QStringLiteral("lastCheckNumber")).toInt() > 2500)
        toClose = true;
    // A register refuses a time-zone change while its shift is open: only
    // registers without an open shift are candidates.
    bool zoneCandidate = false;
    // Needs a stored record with a time zone set. The offset is turned from seconds into minutes
    // to match deltaUtc(): UTC+3 gives 10800 / 60 = 180.
    if (record.id() > 0 && linked && record.timezone().id() > 0 && !shiftOpen)
        zoneCandidate = frCurrentDateTime(key).offsetFromUtc() / 60 != record.timezone().deltaUtc();
    if (toClose || zoneCandidate) {
        // Locked only for the inserts, not for the register calls above, so request counting is
        // not held up by them.
        QMutexLocker lock(&statisticsMutex);
        if (toClose)
            cyclesToClose.insert(qMakePair(record.id(), key), record);
        if (zoneCandidate)
            timezonesToChange.insert(qMakePair(record.id(), key), record);
    }
    result.insert(QStringLiteral("status"), part);
    return result;
}

QVariantMap MorlentStatusCreator::unlinkedCashbox(const QString &frKey, const QVariantMap &status)
{
    // Serves only to split the key into model and serial; it is never queued.
    FiscTask split;
    split.setFrKey(frKey);
    const int model = split.model().toInt();
    // An empty map tells cashboxes to leave the register out.
    if (!hardwareIdByModel.contains(model))
        return {};
    CbHwData hardware;
    hardware.setId(hardwareIdByModel.value(model));
    hardware.setOfficialModel(model);
    CashboxData record;
    record.setHardware(hardware);
    // With no profile record at hand, the tax number comes from the status itself.
    record.setInn(status.value(QStringLiteral("userInn")).toString());
    record.setSerialNo(split.serial());
    return cashbox(record, status);
}

QList<CashboxData> MorlentStatusCreator::take(Selection &selection)
{
    // Copying and clearing under one lock keeps a record inserted by another thread from being
    // wiped unseen: it is either in this list or waits for the next call.
    QMutexLocker lock(&statisticsMutex);
    const QList<CashboxData> records = selection.values();
    selection.clear();
    return records;
}

QList<CashboxData> MorlentStatusCreator::takeCyclesToClose()
{
    return take(cyclesToClose);
}

QList<CashboxData> MorlentStatusCreator::takeTimezonesToChange()
{
    return take(timezonesToChange);
}

MorlentStatusCreator::~MorlentStatusCreator() = default;

void MorlentStatusCreator::countRequest(bool success, int durationMs)
{
    QMutexLocker lock(&statisticsMutex);
    ++clientRequests;
    if (success)
        ++successClientRequests;
    // Starting from -1, the first duration always becomes the maximum. Durations of 40, 0 and 25
    // ms leave a maximum of 40 and a minimum of 0.
    if (maxRequestTime < durationMs)
        maxRequestTime = durationMs;
    // Only -1 means "no request yet": a request of 0 ms is a real minimum.
    if (minRequestTime == -1 || durationMs < minRequestTime)
        minRequestTime = durationMs;
}

QString MorlentStatusCreator::localDateTimeText(const QDateTime &local)
{
    QDateTime labelled = local;
    // Changes how the value is labelled, not its clock reading: 12:00 local time at UTC+3 stays
    // 12:00 and now carries the offset +3 h explicitly.
    labelled.setOffsetFromUtc(local.offsetFromUtc());
    return isoDateTimeWithMs(labelled);
}

QVariantMap MorlentStatusCreator::serverStatus()
{
    QVariantMap status;
    status.insert(QStringLiteral("dt"), localDateTimeText(now()));
    status.insert(QStringLiteral("uptime"), brass::SysUtils::uptime());
    // Milliseconds to whole seconds, rounded down: 1999 gives 1.
    status.insert(QStringLiteral("srvUptime"), processClock.timer.elapsed() / 1000);
    {
        HttpCache cache(true, this);
        status.insert(QStringLiteral("cacheRecords"), cache.cacheRecords());
    }
    {
        // One lock around all four reads, so the figures belong to the same moment.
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
        // Leaves out loopback interfaces and those that are down; the address test below also
        // drops loopback addresses found on other interfaces.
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
    // Gives an empty text when no address is left.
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
    // The sequence number alone keeps ids apart within the process, even for two tasks built in
    // the same millisecond; the time keeps them apart across restarts, when the sequence begins
    // again.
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
    // Queues all tasks before waiting for the first, so a slow register does not delay the start
    // of the others. Refused tasks are reported by key only when the caller passes a list.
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
        // The deadline is one point in time for the whole batch: each wait gets only what the
        // earlier ones left over. A task without a result in time adds nothing to the list, so it
        // can be shorter than the tasks given.
        const FiscTaskResult result = queue.waitResult(task.taskId(), deadline, &found);
        // A status nobody waits for any more does not hold its register.
        if (found)
            results << result;
        else if (task.type() == FsStatusQuery || task.type() == CashboxStatusQuery)
            queue.withdraw(task);
    }
    return results;
}

bool MorlentStatusCreator::requestStatuses(const QStringList &keys, QMap<QString, QVariantMap> &out)
{
    // Returns before the clear, so with no keys the caller's map stays as it was.
    if (keys.isEmpty())
        return false;
    out.clear();
    QList<FiscTask> tasks;
    for (const QString &key : keys)
        tasks << statusTask(key);
    const QVariantMap unlinked = {{QStringLiteral("linked"), false}};
    QStringList refused;
    // The time allowed grows with the number of registers: three keys give (3 + 1) * 1000 + 3999 =
    // 7999 ms for all of them together.
    const QList<FiscTaskResult> results =
        runTasks(tasks, QDeadlineTimer((keys.size() + 1) * 1000 + 3999), &refused);
    for (const QString &key : refused)
        out.insert(key, unlinked);
    // A failed task is stored as not linked, the same as a refused one. A register that did not
    // answer in time gets no entry at all, so its record finds an empty status in cashboxes.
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
    // This outer time is RFC 2822 text, unlike the "dt" inside status, which serverStatus writes
    // in ISO form.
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
    // A fixed limit for all registers together, however many there are. No list of refused keys is
    // passed, so refused and late registers are simply absent from the document.
    for (const FiscTaskResult &result : runTasks(tasks, QDeadlineTimer(9999)))
        entries << result.toMap();
    return entries;
}

QByteArray MorlentStatusCreator::managerStatus(bool isRegistered)
{
    const qint64 serial = mgrapi::AppSession::currentSession().ownSerial();
    // Collected before serverStatus, since this may wait for almost ten seconds and the server's
    // time and counters would be out of date by then.
    const QVariantList entries = collectRegisterEntries();
    QVariantMap status = serverStatus();
    // A refused profile shows here until one is applied: its cashiers keep
    // the rights of the previous profile meanwhile.
    const QVariantMap refusal = SrvProfileManager::profileRefusal();
    // The key exists only while there is a refusal, so its absence means none is pending.
    if (!refusal.isEmpty())
        status.insert(QStringLiteral("profileRefused"), refusal);
    return managerStatusDocument(serial, isRegistered, status, entries, QDateTime::currentDateTime());
}
