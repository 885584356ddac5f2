/*
 * Takes cabinet commands from the profile store, turns registrations into fiscal tasks, queues
 * them and writes their results back; it also queues the cycle closings and time zone changes the
 * status collection asks for. A queue tick loads commands, passes each through exec, adds the
 * automatic tasks and then collects results, which a second timer does too. Both paths share
 * m_running, keyed by task id, where a command's entry stays until its result is stored. doStart
 * must run first, since commands are refused and results left uncollected while m_profiles is
 * null.
 */
#include "mgr/mgrcommandsexecutor.h"

#include "mgr/morlentstatuscreator.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"
#include "records/cabinetrecords.h"
#include "regdata.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

#include <initializer_list>
#include <utility>

// Stored for a command that was taken up but has no running task at start: it may or may not have
// reached the register, so neither success nor a definite refusal can be reported.
const QString MgrCommandsExecutor::RESTARTED_MESSAGE =
    QStringLiteral("Результат команды неизвестен: сервер перезапущен");

namespace {

// Parameter as text, untrimmed; empty (not null) when missing.
QString text(const QVariantMap& params, const char* key)
{
    const QString value = params.value(QLatin1String(key)).toString();
    return value.isNull() ? QStringLiteral("") : value;
}

// A missing parameter counts as false. Text converts by QVariant's rule: empty, "0" and "false" in
// any case are false, other text is true.
bool flag(const QVariantMap& params, const char* key)
{
    return params.value(QLatin1String(key)).toBool();
}

// The bits whose parameter is present and true.
uint bitSet(const QVariantMap& params, std::initializer_list<std::pair<uint, const char*>> bits)
{
    // Example: with only agentIsPayAgent (0x04) and agentIsCommissioner (0x10) true, the list for
    // tag 1057 gives 0x14, that is 20. With no flag true the result is 0.
    uint set = 0;
    for (const auto& bit : bits) {
        if (flag(params, bit.second))
            set |= bit.first;
    }
    return set;
}

// One element of the fiscprops list: tag(1001, true) becomes a map with "tag" = 1001 and "value" =
// true.
QVariantMap tag(uint number, const QVariant& value)
{
    return {{QStringLiteral("tag"), number}, {QStringLiteral("value"), value}};
}

} // namespace

MgrCommandsExecutor::MgrCommandsExecutor()
{
    setObjectName(QStringLiteral("MgrCmdExec"));
}

MgrCommandsExecutor::~MgrCommandsExecutor()
{
    doStop();
}

bool MgrCommandsExecutor::doStart()
{
    // Each start begins from the stopped state, so calling it again makes new timers and counts
    // the hold-off from zero.
    doStop();
    if (!m_profiles)
        m_profiles = new SrvProfileManager(true, this);
    if (!m_resultTimer) {
        m_resultTimer = new QTimer(this);
        m_resultTimer->setInterval(m_timing.tickMs);
        connect(m_resultTimer, &QTimer::timeout, this, &MgrCommandsExecutor::checkExecuted);
        m_resultTimer->start();
    }
    if (!m_queueTimer) {
        m_queueTimer = new QTimer(this);
        m_queueTimer->setInterval(m_timing.tickMs);
        connect(m_queueTimer, &QTimer::timeout, this, &MgrCommandsExecutor::execQueue);
        m_queueTimer->start();
    }
    if (!m_startTimer) {
        m_startTimer = new QElapsedTimer;
        m_startTimer->start();
    }
    // Needs m_profiles, so it comes after its creation. The timers fire only from the event loop,
    // so commands left over from an earlier run are settled before the first tick offers new ones.
    closeAbandonedCommands();
    return true;
}

bool MgrCommandsExecutor::doStop()
{
    // With m_profiles null, commandsDue answers false and checkExecuted returns at once, so
    // neither touches the store until the next doStart.
    delete m_profiles;
    m_profiles = nullptr;
    // The loop goes over the addresses of the members, so that the members themselves are set to
    // null and not copies of the pointers.
    for (QTimer** timer : {&m_resultTimer, &m_queueTimer}) {
        if (*timer) {
            (*timer)->stop();
            delete *timer;
            *timer = nullptr;
        }
    }
    if (m_startTimer) {
        m_startTimer->invalidate();
        delete m_startTimer;
        m_startTimer = nullptr;
    }
    // The running tasks stay: a restart of this object still collects them.
    return true;
}

// Closes as failed, with an undetermined code, the commands recorded as taken that no entry in
// m_running stands for. After a mere restart of this object the entries are still there, and those
// commands are left to checkExecuted.
void MgrCommandsExecutor::closeAbandonedCommands()
{
    QStringList taken;
    if (!m_profiles->loadTakenCommandIds(taken))
        return;
    bool closed = false;
    for (const QString& id : qAsConst(taken)) {
        if (isRunning(id))
            continue;
        qWarning().noquote() << "command" << id << "was taken up before the restart; its result is unknown";
        if (m_profiles->updateCommand(id, UNDETERMINED, MgrCommandFailed, RESTARTED_MESSAGE))
            closed = true;
    }
    // One signal covers all closed commands; none is sent when no update succeeded.
    if (closed)
        emit uploadCommandResults();
}

// Searches by command id, because m_running is keyed by task id. Automatic entries carry an empty
// command id and are skipped, so they can't match a command.
bool MgrCommandsExecutor::isRunning(const QString& commandId) const
{
    for (const RunningTask& running : m_running) {
        if (!running.automatic && running.commandId == commandId)
            return true;
    }
    return false;
}

// True once more than holdOffMs has passed since doStart; at exactly holdOffMs it is still false.
// It also vouches for m_profiles, which exec and executeRegistration use without a check of their
// own.
bool MgrCommandsExecutor::commandsDue() const
{
    return m_profiles && m_startTimer && m_startTimer->isValid() && m_startTimer->elapsed() > m_timing.holdOffMs;
}

void MgrCommandsExecutor::execQueue()
{
    {
        // This manager only loads the commands and lives to the end of the block; the states are
        // written through m_profiles.
        SrvProfileManager profiles(this);
        QList<MgrCommandData> commands;
        if (profiles.loadCommandsForExecuting(commands)) {
            for (const MgrCommandData& cmd : qAsConst(commands))
                exec(cmd);
        }
    }
    // Runs whether or not commands were loaded, and the hold-off doesn't apply to it: automatic
    // tasks are queued from the first tick on.
    checkOpenedCycles();
    checkExecuted();
}

void MgrCommandsExecutor::exec(MgrCommandData cmd)
{
    // Before the hold-off has passed the command keeps its state and is
    // offered again by a later tick.
    if (!commandsDue())
        return;
    // A command whose task runs but whose taking-up could not be recorded
    // comes back as received: it must not reach the register twice.
    if (isRunning(cmd.id()))
        return;
    // Registration is the one command type that becomes a task; any other is answered here as not
    // supported, without reaching the processing queue.
    if (cmd.commandType() == MgrCommandKktRegistration) {
        executeRegistration(cmd);
    } else {
        cmd.setResultIsError(true);
        cmd.setResultCode(resultcode::CommandNotSupported);
        cmd.setResultMsg(resultCodeText(resultcode::CommandNotSupported));
        m_profiles->updateCommand(cmd);
    }
    emit uploadCommandResults();
}

void MgrCommandsExecutor::executeRegistration(MgrCommandData cmd)
{
    int code = 0;
    QString text;
    FiscTask task;
    // The task is built first and queued only if that succeeded; whichever step fails fills code
    // and text for the refusal below. The taken state is recorded only after the queue has
    // accepted the task, so a refused command is never marked as taken.
    if (buildRegistrationTask(cmd, task, code, text) && enqueueTask(task, code, text)) {
        m_profiles->updateCommand(cmd.id(), 0, MgrCommandTaken, QString());
        return;
    }
    qWarning().noquote() << "command" << cmd.id() << "refused:" << Qt::hex << Qt::showbase << code << text;
    cmd.setResultCode(code);
    cmd.setResultMsg(text);
    cmd.setResultIsError(true);
    m_profiles->updateCommand(cmd);
}

// Finds model, serial and INN, preferring the registration data held under regNo, then the
// hardware record for the model and the command's serialNo and ownerInn for the rest. On false,
// code and text hold the reason and task is untouched.
bool MgrCommandsExecutor::buildRegistrationTask(MgrCommandData cmd, FiscTask& task, int& code, QString& text)
{
    SrvProfileManager profiles(this);
    LoginData login;
    const QVariantMap params = cmd.params().toMap();
    const QString regNo = params.contains(QStringLiteral("regNo")) ? params.value(QStringLiteral("regNo")).toString()
                                                                   : QString();

    CbHwData hardware;
    // The hardware must be found even when regNo would supply the model. A missing idHardware is
    // looked up as 0.
    if (!profiles.getCbHardware(params.value(QStringLiteral("idHardware")).toLongLong(), hardware)) {
        code = resultcode::RegisterNotConnected;
        text = resultCodeText(resultcode::RegisterNotConnected);
        return false;
    }

    ProcessingQueue queue;
    QString model;
    QString serial;
    QString inn;
    if (!regNo.isEmpty()) {
        login.setRegNumber(regNo);
        pellan::RegData cached;
        // A miss is no error: the three values stay empty and the fallbacks below fill them. For
        // example, with no cached data, a serialNo of " 123 " gives the serial "123".
        if (queue.regData(regNo, cached)) {
            model = cached.cashboxModel();
            serial = cached.cashBoxSerial();
            inn = cached.userInn();
        }
    }
    if (model.isEmpty())
        model = QString::number(hardware.officialModel());
    if (serial.isEmpty())
        serial = params.value(QStringLiteral("serialNo")).toString().trimmed();
    if (inn.isEmpty())
        inn = params.value(QStringLiteral("ownerInn")).toString().trimmed();

    if (model.isEmpty() || serial.isEmpty()) {
        // A command that names no register cannot be carried out; the
        // cabinet is told which part is missing.
        code = UNDETERMINED;
        if (model.isEmpty() && serial.isEmpty())
            text = QStringLiteral("Не удалось определить модель и заводской номер кассы");
        else if (model.isEmpty())
            text = QStringLiteral("Не удалось определить модель кассы");
        else
            text = QStringLiteral("Не удалось определить заводской номер кассы: нет \"serialNo\" и нет "
                                  "регистрационных данных по \"regNo\"");
        return false;
    }

    login.setModel(model);
    login.setInn(inn);
    login.setSerial(serial);
    // Without a regNo the data can be looked up only now, by the key made of model and serial.
    // When found, its INN replaces the ownerInn of the command.
    if (regNo.isEmpty()) {
        pellan::RegData cached;
        if (queue.regData(makeFrKey(model, serial), cached))
            login.setInn(cached.userInn());
    }
    task = makeTask(cmd, login);
    return true;
}

FiscTask MgrCommandsExecutor::makeTask(MgrCommandData cmd, LoginData login)
{
    FiscTask task;
    task.setCabinetId(login.cabinetId());
    task.setClientId(login.clientId());
    task.setModel(login.model());
    task.setRegNumber(login.regNumber());
    task.setSerial(login.serial());
    task.setInn(login.inn());
    task.setCashier(login.cashierData().toCashier());
    // The session id carries the command id: enqueueTask copies it into the running entry, and
    // checkExecuted reads it back from the result's task to know which command to update.
    task.setSessionId(cmd.id());
    if (cmd.commandType() == MgrCommandKktRegistration) {
        const QVariantMap params = cmd.params().toMap();
        // The type Activate is also how enqueueTask tells a command's task from an automatic one.
        // A command queued with another type would count as automatic and its result would not be
        // written.
        task.setType(Activate);
        // The register carries out a registration only for the register
        // the data names, as a client's registration request names it.
        QVariantMap data = registrationData(params);
        data.insert(QStringLiteral("frmodel"), login.model());
        data.insert(QStringLiteral("frserial"), login.serial());
        task.setData(data);
        // A cashier named in the command replaces the one taken from the login data; cashierInn is
        // used only together with cashierName.
        if (params.contains(QStringLiteral("cashierName")))
            task.setCashier(Cashier(params.value(QStringLiteral("cashierName")).toString(),
                                    params.value(QStringLiteral("cashierInn")).toString()));
    }
    return task;
}

// Builds the data of the registration task. Missing parameters don't drop a tag: texts go as
// empty, flags as false, idReason as 0. Only the tags under the terminal and autonomous conditions
// are left out.
QVariantMap MgrCommandsExecutor::registrationData(QVariantMap params)
{
    const bool autonomous = flag(params, "isAutonomous");
    const bool terminal = flag(params, "terminalMode");
    QVariantList props;
    props << tag(1057, int(bitSet(params, {{0x01, "agentIsBankPayAgent"},
                                           {0x02, "agentIsBankPaySubagent"},
                                           {0x04, "agentIsPayAgent"},
                                           {0x08, "agentIsPaySubagent"},
                                           {0x10, "agentIsCommissioner"},
                                           {0x20, "agentIsPlenipotentiary"},
                                           {0x40, "agentIsAgent"}})));
    // A register in an automat is registered without a cashier: its
    // document carries none, so none is sent.
    if (!terminal) {
        props << tag(1203, text(params, "cashierInn"));
        props << tag(1021, text(params, "cashierName"));
    }
    props << tag(1060, text(params, "fnsUrl"));
    props << tag(1101, params.value(QStringLiteral("idReason")).toInt());
    props << tag(1002, autonomous);
    props << tag(1056, flag(params, "isCrypted"));
    props << tag(1110, flag(params, "kktUsingForBsoOnly"));
    props << tag(1207, flag(params, "kktUsingForExcise"));
    props << tag(1193, flag(params, "kktUsingForGambling"));
    props << tag(1126, flag(params, "kktUsingForLottery"));
    props << tag(1109, flag(params, "kktUsingForService"));
    props << tag(1108, flag(params, "kktUsingForWebOnly"));
    props << tag(1001, terminal);
    if (terminal) {
        props << tag(1036, text(params, "terminalSerialNo"));
        props << tag(1221, flag(params, "terminalHasPrinter"));
    }
    // An autonomous register gets neither 1017 nor 1046, even if the command has ofdInn or
    // ofdName.
    if (!autonomous) {
        props << tag(1017, text(params, "ofdInn"));
        props << tag(1046, text(params, "ofdName"));
    }
    props << tag(1018, text(params, "ownerInn"));
    props << tag(1048, text(params, "ownerName"));
    props << tag(1117, text(params, "ownerEmail"));
    props << tag(1009, text(params, "paymentAddress"));
    props << tag(1187, text(params, "paymentPlacement"));
    props << tag(1037, text(params, "regNo"));
    props << tag(1013, text(params, "serialNo"));
    // Example: taxSystemOCH and taxSystemPatent together give 0x01 + 0x20 = 0x21, that is 33.
    props << tag(1062, bitSet(params, {{0x01, "taxSystemOCH"},
                                       {0x02, "taxSystemECHg"},
                                       {0x04, "taxSystemECHgp"},
                                       {0x08, "taxSystemEHBg"},
                                       {0x10, "taxSystemECXH"},
                                       {0x20, "taxSystemPatent"}}));
    return {{QStringLiteral("printOnly"), false},
            {QStringLiteral("usr"), QStringLiteral("owner")},
            {QStringLiteral("pswd"), QStringLiteral("")},
            {QStringLiteral("fiscprops"), props}};
}

// Hands the task to the processing queue and, only if accepted, records it in m_running so that
// its result is collected. code and text are written only on refusal.
bool MgrCommandsExecutor::enqueueTask(FiscTask task, int& code, QString& text)
{
    const bool queued = ProcessingQueue().enqueue(task);
    if (queued) {
        RunningTask running;
        running.automatic = task.type() != Activate;
        running.commandId = running.automatic ? QString() : task.sessionId();
        // Starts the age that checkExecuted compares with automaticTaskLimitMs.
        running.queued.start();
        m_running.insert(task.taskId(), running);
    } else {
        code = resultcode::RegisterNotConnected;
        text = resultCodeText(resultcode::RegisterNotConnected);
    }
    return queued;
}

void MgrCommandsExecutor::checkExecuted()
{
    if (m_running.isEmpty() || !m_profiles)
        return;
    ProcessingQueue queue;
    // A copy of the keys, since the loop removes entries from m_running.
    const QStringList ids = m_running.keys();
    for (const QString& id : ids) {
        // A reference into the container: after an entry is removed it must not be used, which is
        // why each removal ends the pass for that id.
        RunningTask& running = m_running[id];
        qWarning().noquote() << "running task" << id;
        // A result once taken is kept in the entry, so when writing it to the store fails, the
        // next tick repeats the write without asking the queue again.
        if (!running.resultTaken && queue.hasResult(id)) {
            bool found = false;
            FiscTaskResult result = queue.takeResult(id, &found);
            if (found) {
                running.result = result;
                running.resultTaken = true;
                qWarning().noquote() << "task result" << result.result();
            }
        }
        // The time limit holds for automatic tasks alone; a command's entry waits until its result
        // arrives.
        if (!running.resultTaken) {
            // An automatic task no register answers is given up; the status
            // collection marks its register again when still needed.
            if (running.automatic && running.queued.elapsed() > m_timing.automaticTaskLimitMs) {
                qWarning().noquote() << "automatic task unanswered, dropped:" << id;
                m_running.remove(id);
            }
            continue;
        }
        if (running.automatic) {
            // Their session ids name no command: nothing to write.
            m_running.remove(id);
            continue;
        }
        const FiscTaskResult& result = running.result;
        const TaskResult code = result.result();
        // Result 0 makes the command done, any other value failed; the code and its description
        // are stored either way.
        if (m_profiles->updateCommand(result.task().sessionId(), code, code != 0 ? MgrCommandFailed : MgrCommandDone,
                                      result.resultDescription())) {
            m_running.remove(id);
        } else {
            // Kept with its result: written again on the next tick.
            qWarning().noquote() << "command" << running.commandId << "result not written yet";
        }
    }
}

FiscTask MgrCommandsExecutor::automaticTask(const CashboxData& record, quint8 type)
{
    FiscTask task;
    task.setType(type);
    task.setCabinetId(QString::number(record.idCabinet()));
    task.setClientId(QStringLiteral("1"));
    const QString model = QString::number(record.hardware().officialModel());
    const QString serial = record.serialNo();
    task.setModel(model);
    task.setSerial(serial);
    const QString prefix =
        type == SetTimezone ? QStringLiteral("change time zone") : QStringLiteral("close cycle");
    // Example: serial 123 and model 77 give "close cycle", the current time with milliseconds,
    // then "12377".
    task.setSessionId(prefix + isoDateTimeWithMs(QDateTime::currentDateTime()) + serial + model);
    pellan::RegData reg;
    // The answer isn't checked: without registration data the cashier's name is empty and the
    // translated "AUTOMAT" stands in for it.
    ProcessingQueue().regData(makeFrKey(model, serial), reg);
    Cashier cashier;
    cashier.setInn(reg.cashierInn());
    cashier.setName(reg.cashier().isEmpty() ? tr("AUTOMAT") : reg.cashier());
    task.setCashier(cashier);
    // Only a time zone change carries data; a cycle closing needs just the register and the
    // cashier.
    if (type == SetTimezone)
        task.setData(record.timezone().toMap());
    return task;
}

void MgrCommandsExecutor::enqueueAutomatic(const CashboxData& record, quint8 type)
{
    const FiscTask task = automaticTask(record, type);
    int code = 0;
    QString text;
    if (enqueueTask(task, code, text))
        return;
    // Reached only when the queue refused the task. No entry is kept for it; the registration data
    // is read again solely to log it beside the task's own fields.
    pellan::RegData reg;
    ProcessingQueue().regData(makeFrKey(task.model(), task.serial()), reg);
    const QString fields = QStringLiteral("task %1 %2 %3, registration %4 %5 %6 %7")
                               .arg(task.serial(), task.model(), task.frKey(), reg.cashBoxSerial(),
                                    reg.cashboxModel(), reg.regNumeber(), reg.cashier());
    if (type == SetTimezone) {
        qWarning().noquote() << text;
        qWarning().noquote() << fields;
    } else {
        qWarning().noquote() << fields;
        qWarning().noquote() << text;
    }
}

void MgrCommandsExecutor::checkOpenedCycles()
{
    const QList<CashboxData> closeList = MorlentStatusCreator::takeCyclesToClose();
    const QList<CashboxData> tzList = MorlentStatusCreator::takeTimezonesToChange();
    // Closings go first, so a register in both lists has its cycle closing queued before its time
    // zone change.
    for (const CashboxData& record : closeList)
        enqueueAutomatic(record, CycleClose);
    for (const CashboxData& record : tzList)
        enqueueAutomatic(record, SetTimezone);
}
