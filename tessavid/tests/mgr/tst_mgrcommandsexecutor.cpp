// The cloud command executor over a real profiles database and the real
// task queues, with a stand-in register that takes the queued tasks and
// answers them: the registration data sent to the register, refusals,
// write-back of results (also when the write fails for a while), commands
// left behind by a restart, the hold-off after a start, and the automatic
// shift closings and time-zone changes; and the whole road of a cabinet
// registration command through a real register thread to a simulated board.

#include "boardsimharness.h"

#include "mgr/mgrcommandsexecutor.h"
#include "mgr/morlentstatuscreator.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "mgr/profilesdbconnector.h"
#include "processing/fiscalthreadscontroller.h"
#include "processing/processingqueue.h"
#include "wrappers/i2ctinyusb.h"
#include "profilefixture.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fsstatus.h"
#include "regdata.h"
#include "regnumbervalidator.h"
#include "workers/abstractworkerthread.h"

#include <QtTest>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QScopeGuard>

#include <atomic>
#include <memory>

using namespace profilefixture;

namespace {

// Runs MgrCommandsExecutor from its input to its output. A test stores command rows or marks a
// register through MorlentStatusCreator; the executor's ticks turn these into tasks queued under
// the register's key; StandInRegister takes them and puts back results, which the executor writes
// to the rows that commandRow() reads. The queue and the marks are shared by the whole process, so
// init() empties them before each test. Nearly everything moves through event loops, which is why
// most checks wait with QTRY macros.
const QString MODEL = QStringLiteral("67");   // officialModel of hardware 21 in the small profile

// Takes every task queued under its key (and alias) and, unless told to
// stay silent, answers it with the configured result.
class StandInRegister : public QObject
{
public:
    // The key is registered before its notifier is asked for. An alias, here a registration
    // number, leads to the same queue as the key. The queued connection makes drain() run in the
    // thread of this object even when the executor queues from its own thread, so the tests can
    // read the task list without a lock.
    explicit StandInRegister(const QString& key, const QString& alias = QString())
        : key_(key)
    {
        ProcessingQueue queue;
        if (alias.isEmpty())
            queue.registerKey(key);
        else
            queue.registerKeyWithAlias(key, alias);
        connect(ProcessingQueue::notifier(key), &TaskQueueNotifier::taskQueued, this, &StandInRegister::drain,
                Qt::QueuedConnection);
    }
    // Takes the key out again, so that a later test does not find a register that is gone.
    ~StandInRegister() override { ProcessingQueue().removeKey(key_); }

    // Empties the queue in one go, since several tasks may be waiting by the time the queued call
    // arrives; a call that comes later just finds nothing.
    void drain()
    {
        ProcessingQueue queue;
        FiscTask task;
        while (queue.dequeue(key_, task)) {
            tasks << task;
            if (!answer)
                continue;
            FiscTaskResult result;
            // The task goes back inside the result, which ties the answer to the task the executor
            // is waiting for.
            result.setTask(task);
            result.setResult(code);
            result.setResultDescription(description);
            queue.putResult(result);
        }
    }

    QList<FiscTask> tasks;
    // When false, tasks are still taken and listed but get no result, so a command stays in state
    // 2 until the test itself puts one.
    bool answer = true;
    // 0 ends a command in state 3; a refusal such as 168 ends it in state 4.
    TaskResult code = 0;
    QString description;

private:
    QString key_;
};

QVariantMap registration(const QString& id, const QVariantMap& params, const QString& name = "KKTREGISTRATION")
{
    return {{"id", id}, {"command", name}, {"createDt", "2026-12-01T10:00:00.000+03:00"}, {"params", params}};
}

// A failed QVERIFY here returns from this helper only: the test is marked as failed but goes on.
// New rows read "1|-1|" in commandRow(), that is received and without a result.
void store(const QVariantList& commands)
{
    SrvProfileManager profiles(true, nullptr);
    QVERIFY(profiles.saveCommands(commands));
}

// Ticks of 10 ms keep the tests short. By default commands need not wait after a start, and an
// automatic task is given 600000 ms, ten minutes, which is far more than a QTRY macro waits, so
// none is dropped unless a test sets a lower limit.
MgrCommandsExecutor::Timing fast(qint64 holdOffMs = 0, qint64 automaticLimitMs = 600000)
{
    MgrCommandsExecutor::Timing timing;
    timing.tickMs = 10;
    timing.holdOffMs = holdOffMs;
    timing.automaticTaskLimitMs = automaticLimitMs;
    return timing;
}

// A register record with a time zone no machine has.
CashboxData record(qint64 id, const QString& serial)
{
    CbHwData hardware;
    hardware.setId(21);
    hardware.setOfficialModel(MODEL.toInt());
    CashboxData cashbox;
    cashbox.setId(id);
    cashbox.setIdCabinet(1);
    cashbox.setHardware(hardware);
    cashbox.setSerialNo(serial);
    TimezoneData zone;
    zone.setId(5);
    zone.setName("odd");
    // 777 minutes are 12 h 57 min ahead of UTC. Moscow is 180 minutes ahead, hence the 597 in the
    // next line; the two values have to agree.
    zone.setDeltaUtc(777);
    zone.setDeltaMsk(597);
    cashbox.setTimezone(zone);
    return cashbox;
}

// Dates in a register's status travel as text. This form carries the UTC offset, which lets the
// clock be compared with the zone of the record.
QString rfc2822(const QDateTime& dt)
{
    return dt.toString(Qt::RFC2822Date);
}

// Lets the status collection mark the register for both automatic tasks:
// a shift open for more than a day, then (closed) a clock off the zone.
void markForClosingAndZone(const CashboxData& cashbox)
{
    MorlentStatusCreator creator(nullptr);
    const QDateTime now = QDateTime::currentDateTime();
    // Two reports are needed, in this order. The first shows a shift opened 25 hours ago, over the
    // limit of a day. The second leaves out cycleOpened, so the shift counts as closed and the
    // clock's offset can be held against the odd zone.
    creator.cashbox(cashbox, {{"fiscalized", true}, {"dt", rfc2822(now)},
                              {"cycleOpened", rfc2822(now.addSecs(-25 * 3600))}});
    creator.cashbox(cashbox, {{"fiscalized", true}, {"dt", rfc2822(now)}});
}

// Sets all seven agent flags and all six tax flags, so that a lost or doubled bit changes the sums
// 127 and 63. The cashier is given on purpose although terminalMode is on: his tags must then be
// missing.
const QVariantMap FULL_PARAMS{
    {"agentIsBankPayAgent", true}, {"agentIsBankPaySubagent", true}, {"agentIsPayAgent", true},
    {"agentIsPaySubagent", true}, {"agentIsCommissioner", true}, {"agentIsPlenipotentiary", true},
    {"agentIsAgent", true}, {"cashierInn", "500100732259"}, {"cashierName", "Петрова"},
    {"fnsUrl", "www.nalog.gov.ru"}, {"idReason", 4}, {"isAutonomous", false}, {"isCrypted", true},
    {"kktUsingForBsoOnly", true}, {"kktUsingForExcise", true}, {"kktUsingForGambling", true},
    {"kktUsingForLottery", true}, {"kktUsingForService", true}, {"kktUsingForWebOnly", true},
    {"terminalMode", true}, {"terminalSerialNo", "AV-7"}, {"terminalHasPrinter", true},
    {"ofdInn", "7704211201"}, {"ofdName", "OFD one"}, {"ownerInn", "7701000001"}, {"ownerName", " Shop \"One\" "},
    {"ownerEmail", "shop@example.org"}, {"paymentAddress", "Main st. 1"}, {"paymentPlacement", "Hall"},
    {"regNo", "0000000001012345"}, {"serialNo", "S1"}, {"taxSystemOCH", true}, {"taxSystemECHg", true},
    {"taxSystemECHgp", true}, {"taxSystemEHBg", true}, {"taxSystemECXH", true}, {"taxSystemPatent", true}};

} // namespace

// Each test gets a fresh root folder and database from init(). Some tests run the executor in a
// worker thread as the service does; the others start it in the test's own thread, where its ticks
// run only while the test waits, so state read between two waits cannot change underneath.
class TestMgrCommandsExecutor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Counts the executor's passes over its running tasks (one line
        // per task and pass), so a test can let ticks go by.
        previousHandler_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                     const QString& text) {
            // Depends on the start of the executor's log text. If that text changes, nothing is
            // counted and failedTakeUpDoesNotQueueTwice() waits in vain. The counted lines are
            // swallowed, the others go on to the handler that was there before.
            if (text.startsWith(QLatin1String("running task")))
                ++checks_;
            else
                previousHandler_(type, context, text);
        });
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler_); }

    void init()
    {
        root_.reset(new QTemporaryDir);
        QVERIFY(root_->isValid());
        useRoot(*root_);
        registerServer();
        QVERIFY(initProfilesDb());
        // The small profile plus the model of the simulated boards (code 5).
        QVariantMap profile = smallProfile();
        // value() returns a copy, so the longer list has to be put back into the profile below.
        QVariantList hardware = profile.value("kkmHardwares").toList();
        hardware << QVariantMap{{"id", 23}, {"idHardwareType", 1}, {"officialModel", 5}, {"officialName", "M5"}};
        profile.insert("kkmHardwares", hardware);
        SrvProfileManager profiles(true, nullptr);
        QVERIFY(profiles.saveProfile(profile));
        ProcessingQueue().clear();
        // Taking the marks removes them; the returned lists are dropped, which clears what an
        // earlier test left behind.
        MorlentStatusCreator::takeCyclesToClose();
        MorlentStatusCreator::takeTimezonesToChange();
    }
    void cleanup()
    {
        // The connection is kept by name across calls of commandRow(). Left in place, it would go
        // on reading the database of this test in the next one. It also has to go before the
        // folder that holds its file.
        if (QSqlDatabase::contains("tst-commands"))
            QSqlDatabase::removeDatabase("tst-commands");
        ProcessingQueue().clear();
        mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
        root_.reset();
    }

    // --- the registration data the register receives

    void fiscprops_data()
    {
        QTest::addColumn<QVariantMap>("params");
        QTest::addColumn<QString>("golden");
        // The automat brings 1036 and 1221 and drops the cashier's 1203 and 1021. The blanks and
        // quotes of the owner's name pass unchanged.
        QTest::newRow("every tag of an automat (no cashier), every bit") << FULL_PARAMS
            << "[{\"tag\":1057,\"value\":127},"
               "{\"tag\":1060,\"value\":\"www.nalog.gov.ru\"},{\"tag\":1101,\"value\":4},{\"tag\":1002,\"value\":false},"
               "{\"tag\":1056,\"value\":true},{\"tag\":1110,\"value\":true},{\"tag\":1207,\"value\":true},"
               "{\"tag\":1193,\"value\":true},{\"tag\":1126,\"value\":true},{\"tag\":1109,\"value\":true},"
               "{\"tag\":1108,\"value\":true},{\"tag\":1001,\"value\":true},{\"tag\":1036,\"value\":\"AV-7\"},"
               "{\"tag\":1221,\"value\":true},{\"tag\":1017,\"value\":\"7704211201\"},{\"tag\":1046,\"value\":\"OFD one\"},"
               "{\"tag\":1018,\"value\":\"7701000001\"},{\"tag\":1048,\"value\":\" Shop \\\"One\\\" \"},"
               "{\"tag\":1117,\"value\":\"shop@example.org\"},{\"tag\":1009,\"value\":\"Main st. 1\"},"
               "{\"tag\":1187,\"value\":\"Hall\"},{\"tag\":1037,\"value\":\"0000000001012345\"},{\"tag\":1013,\"value\":\"S1\"},"
               "{\"tag\":1062,\"value\":63}]";
        // A missing flag counts as false: without terminalMode the cashier's tags 1203 and 1021
        // appear, and without isAutonomous 1017 and 1046 do, all with empty texts.
        QTest::newRow("nothing given: zero bit sets, empty texts, operator tags kept")
            << QVariantMap()
            << "[{\"tag\":1057,\"value\":0},{\"tag\":1203,\"value\":\"\"},{\"tag\":1021,\"value\":\"\"},{\"tag\":1060,\"value\":\"\"},"
               "{\"tag\":1101,\"value\":0},{\"tag\":1002,\"value\":false},{\"tag\":1056,\"value\":false},"
               "{\"tag\":1110,\"value\":false},{\"tag\":1207,\"value\":false},{\"tag\":1193,\"value\":false},"
               "{\"tag\":1126,\"value\":false},{\"tag\":1109,\"value\":false},{\"tag\":1108,\"value\":false},"
               "{\"tag\":1001,\"value\":false},{\"tag\":1017,\"value\":\"\"},{\"tag\":1046,\"value\":\"\"},"
               "{\"tag\":1018,\"value\":\"\"},{\"tag\":1048,\"value\":\"\"},{\"tag\":1117,\"value\":\"\"},{\"tag\":1009,\"value\":\"\"},"
               "{\"tag\":1187,\"value\":\"\"},{\"tag\":1037,\"value\":\"\"},{\"tag\":1013,\"value\":\"\"},{\"tag\":1062,\"value\":0}]";
        // The two "ignored" texts must not show up: the terminal number needs terminalMode, and
        // the operator's INN is left out for an autonomous register. agentIsPayAgent alone gives
        // 4. The text "true" counts as a set flag, so taxSystemECHg gives 2. The serial keeps its
        // blanks here.
        QVariantMap partial{{"isAutonomous", true}, {"terminalMode", false}, {"terminalSerialNo", "ignored"},
                            {"ofdInn", "ignored"}, {"agentIsPayAgent", true}, {"agentIsAgent", false},
                            {"taxSystemECHg", "true"}, {"taxSystemPatent", false}, {"serialNo", " S2 "}};
        QTest::newRow("autonomous without automat: no 1017/1046/1036/1221, single bits") << partial
            << "[{\"tag\":1057,\"value\":4},{\"tag\":1203,\"value\":\"\"},{\"tag\":1021,\"value\":\"\"},{\"tag\":1060,\"value\":\"\"},"
               "{\"tag\":1101,\"value\":0},{\"tag\":1002,\"value\":true},{\"tag\":1056,\"value\":false},"
               "{\"tag\":1110,\"value\":false},{\"tag\":1207,\"value\":false},{\"tag\":1193,\"value\":false},"
               "{\"tag\":1126,\"value\":false},{\"tag\":1109,\"value\":false},{\"tag\":1108,\"value\":false},"
               "{\"tag\":1001,\"value\":false},{\"tag\":1018,\"value\":\"\"},{\"tag\":1048,\"value\":\"\"},"
               "{\"tag\":1117,\"value\":\"\"},{\"tag\":1009,\"value\":\"\"},{\"tag\":1187,\"value\":\"\"},{\"tag\":1037,\"value\":\"\"},"
               "{\"tag\":1013,\"value\":\" S2 \"},{\"tag\":1062,\"value\":2}]";
    }
    void fiscprops()
    {
        QFETCH(QVariantMap, params);
        QFETCH(QString, golden);
        const QVariantMap data = MgrCommandsExecutor::registrationData(params);
        QCOMPARE(data.value("printOnly"), QVariant(false));
        QCOMPARE(data.value("usr"), QVariant("owner"));
        // contains() is needed, since value() of a missing key would give an empty text too.
        QVERIFY(data.contains("pswd") && data.value("pswd").toString().isEmpty());
        const QVariantList props = data.value("fiscprops").toList();
        // Comparing the JSON text checks the order of the tags along with their values. It cannot
        // tell signed from unsigned numbers, so the types are checked separately below.
        QCOMPARE(QString::fromUtf8(QJsonDocument::fromVariant(props).toJson(QJsonDocument::Compact)), golden);
        // Tag numbers and the tax bit set travel unsigned, the agent bit set signed.
        for (const QVariant& prop : props)
            QCOMPARE(prop.toMap().value("tag").userType(), int(QMetaType::UInt));
        QCOMPARE(props.first().toMap().value("value").userType(), int(QMetaType::Int));
        // The first property is 1057 with the agent bits, the last one 1062 with the tax bits; the
        // two checks lean on that order.
        QCOMPARE(props.last().toMap().value("value").userType(), int(QMetaType::UInt));
    }

    // --- registration commands carried out by a register

    void registrationRuns_data()
    {
        QTest::addColumn<QVariantMap>("params");
        QTest::addColumn<bool>("cached");   // registration data cached under "regNo"
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("expected");   // resultIsError|resultCode|resultMsg
        QTest::addColumn<QString>("taskFields"); // model serial inn regNumber cashier|inn
        // The blanks around the serial and the INN are there to be trimmed: the task must carry
        // "S1" and "7701000001". Without a regNo the field between INN and cashier is empty, which
        // shows as two blanks in the expected text.
        const QVariantMap base{{"idHardware", 21}, {"serialNo", " S1 "}, {"ownerInn", " 7701000001 "},
                               {"cashierName", "Петрова"}, {"cashierInn", "500100732259"}};
        QTest::newRow("success") << base << false << 0 << QStringLiteral("3|0|") + resultCodeText(0)
                                 << "67 S1 7701000001  Петрова|500100732259";
        // The register's own code is kept: 168 arrives in the row with state 4 and the text for
        // that code.
        QTest::newRow("register refuses") << base << false << 168 << QStringLiteral("4|168|") + resultCodeText(168)
                                          << "67 S1 7701000001  Петрова|500100732259";
        // The params still name S1 and 7701000001, but the cached registration wins and the task
        // goes out for S9 and 7702000009. With the cashier's name removed, his INN is not used
        // either, and twelve zeros take its place.
        QVariantMap withRegNo = base;
        withRegNo.insert("regNo", "0000000001098765");
        withRegNo.remove("cashierName");
        QTest::newRow("regNo cached: register from the cache, routed by regNo")
            << withRegNo << true << 0 << QStringLiteral("3|0|") + resultCodeText(0)
            << "67 S9 7702000009 0000000001098765 |000000000000";
    }
    void registrationRuns()
    {
        QFETCH(QVariantMap, params);
        QFETCH(bool, cached);
        QFETCH(int, answer);
        QFETCH(QString, expected);
        QFETCH(QString, taskFields);

        const QString key = makeFrKey(MODEL, cached ? "S9" : "S1");
        // In the cached case the number is registered as an alias, because the task is then
        // addressed by it and would otherwise not reach this queue.
        StandInRegister board(key, cached ? params.value("regNo").toString() : QString());
        board.code = TaskResult(answer);
        if (cached) {
            pellan::RegData reg;
            reg.setRegNumeber(params.value("regNo").toString());
            reg.setCashboxModel(MODEL);
            reg.setCashBoxSerial("S9");
            reg.setUserInn("7702000009");
            ProcessingQueue().cacheRegData(reg);
        }
        store({registration("cmd-1", params)});

        // Hosted as in the service: a worker thread of its own.
        auto* executor = new MgrCommandsExecutor;
        executor->setTiming(fast());
        // The count is shared with the slot and not a local variable, because a signal still
        // queued for this object could be delivered after the test function has returned.
        const auto uploads = std::make_shared<int>(0);
        connect(executor, &MgrCommandsExecutor::uploadCommandResults, this, [uploads] { ++*uploads; });
        brass::AbstractWorkerThread thread(executor, nullptr);
        QCOMPARE(thread.objectName(), QStringLiteral("MgrCmdExec"));
        thread.start();
        // Ends the thread also when a failed check leaves the function early. Declared after the
        // thread, the guard runs before the thread is destroyed, which must not happen while it is
        // running.
        const auto endExecutor = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });

        QTRY_COMPARE(commandRow("cmd-1"), expected);
        // The executor says so after the row is written: its signal crosses threads.
        QTRY_COMPARE(*uploads, 1);
        // One task, although the executor has gone through several ticks since the command was
        // stored.
        QCOMPARE(board.tasks.size(), 1);
        const FiscTask task = board.tasks.first();
        QCOMPARE(int(task.type()), int(Activate));
        QCOMPARE(task.sessionId(), QStringLiteral("cmd-1"));
        // A task made from a command carries cabinet "-1", unlike the automatic tasks, which carry
        // the cabinet of the register's record.
        QCOMPARE(task.cabinetId(), QStringLiteral("-1"));
        QCOMPARE(QStringList({task.model(), task.serial(), task.inn(), task.regNumber(),
                              task.cashier().name() + "|" + task.cashier().inn()})
                     .join(' '),
                 taskFields);
        // The properties come from the params as they were given; only frmodel and frserial name
        // the register that was found. In the cached case tag 1013 therefore still holds " S1 "
        // while frserial is "S9".
        QVariantMap data = MgrCommandsExecutor::registrationData(params);
        data.insert("frmodel", task.model());
        data.insert("frserial", task.serial());
        QCOMPARE(task.data(), data);
        // Finished commands are never offered again.
        QList<MgrCommandData> pending;
        QVERIFY(!SrvProfileManager().loadCommandsForExecuting(pending));
    }

    // --- refusals

    void refusals_data()
    {
        QTest::addColumn<QVariantMap>("command");
        QTest::addColumn<QString>("expected");
        const QVariantMap good{{"idHardware", 21}, {"serialNo", "S1"}};
        QTest::newRow("other command") << registration("c", good, "KKTSOMETHING")
                                       << QStringLiteral("4|32768|Команда не поддерживается");
        // Hardware 99 is not in the profile. The answer is the same 32769 (0x8001) as for a
        // register that is not connected.
        QTest::newRow("unknown hardware") << registration("c", {{"idHardware", 99}, {"serialNo", "S1"}})
                                          << QStringLiteral("4|32769|") + resultCodeText(0x8001);
        QTest::newRow("blocked hardware: accepted, but no register of its model")
            << registration("c", {{"idHardware", 22}, {"serialNo", "S1"}})
            << QStringLiteral("4|32769|") + resultCodeText(0x8001);
        QTest::newRow("register not connected") << registration("c", {{"idHardware", 21}, {"serialNo", "S404"}})
                                                << QStringLiteral("4|32769|") + resultCodeText(0x8001);
        // A serial of blanks only counts as none. With no regNo to look up either, the command
        // ends with 32771 (0x8003).
        QTest::newRow("no serial")
            << registration("c", {{"idHardware", 21}, {"serialNo", "  "}})
            << QStringLiteral("4|32771|Не удалось определить заводской номер кассы: нет \"serialNo\" и нет "
                              "регистрационных данных по \"regNo\"");
        // A regNo helps only if its registration data is cached; here nothing is, so the serial
        // stays unknown.
        QTest::newRow("regNo not cached, no serial")
            << registration("c", {{"idHardware", 21}, {"regNo", "0000000001011111"}})
            << QStringLiteral("4|32771|Не удалось определить заводской номер кассы: нет \"serialNo\" и нет "
                              "регистрационных данных по \"regNo\"");
    }
    void refusals()
    {
        QFETCH(QVariantMap, command);
        QFETCH(QString, expected);
        // A register S1 is there although no case should reach it: a command let through by
        // mistake would show up in its task list.
        StandInRegister board(makeFrKey(MODEL, "S1"));
        const bool otherName = command.value("command") != "KKTREGISTRATION";
        if (otherName)
            command.insert("command", "KKTREGISTRATION");
        store({command});
        // The profile download refuses other names at once; a row left
        // received under another name (an older server) reaches the executor.
        if (otherName)
            sqlite3(dbFile(), "update commands set command = 'KKTSOMETHING' where id = 'c'");

        MgrCommandsExecutor executor;
        executor.setTiming(fast());
        QSignalSpy uploads(&executor, &MgrCommandsExecutor::uploadCommandResults);
        executor.start();
        QTRY_COMPARE(commandRow("c"), expected);
        // Needs no waiting: executor and spy share this thread, and the signal is sent in the same
        // call that writes the row.
        QCOMPARE(uploads.count(), 1);
        QVERIFY(executor.runningTasks().isEmpty());
        QVERIFY(board.tasks.isEmpty());
        // A refused command was never run but still gets an execution time, like one that was
        // carried out.
        QVERIFY(!sqlite3(dbFile(), "select execDt from commands where id = 'c'").isEmpty());
    }

    // --- write-back

    void failedWriteBackKeepsTheResult()
    {
        StandInRegister board(makeFrKey(MODEL, "S1"));
        store({registration("cmd-w", {{"idHardware", 21}, {"serialNo", "S1"}})});
        // Every finishing write fails until the trigger goes.
        sqlite3(dbFile(), "create trigger block_finish before update on commands when new.resultIsError > 2 "
                          "begin select raise(abort, 'disk trouble'); end;");

        MgrCommandsExecutor executor;
        executor.setTiming(fast());
        executor.start();
        QTRY_COMPARE(board.tasks.size(), 1);
        // As long as the trigger stands the task cannot finish, so its id can be read here without
        // racing the tick that collects the result.
        QCOMPARE(executor.runningTasks().size(), 1);
        const QString taskId = executor.runningTasks().first();
        // The result left the result table; the write failed; the command
        // is still taken up and the task still held.
        QTRY_VERIFY(!ProcessingQueue().hasResult(taskId));
        // The trigger stops values above 2. Taking the command up (2) went through, while both
        // endings (3 and 4) are refused, so the row stays at 2.
        QCOMPARE(commandRow("cmd-w"), QStringLiteral("2|0|"));
        QCOMPARE(executor.runningTasks(), QStringList{taskId});

        sqlite3(dbFile(), "drop trigger block_finish");
        // The result has already left the queue's table, so the code and text written now can only
        // come from what the executor kept.
        QTRY_COMPARE(commandRow("cmd-w"), QStringLiteral("3|0|") + resultCodeText(0));
        QVERIFY(executor.runningTasks().isEmpty());
        // Only the write was tried again; the registration was not sent to the register a second
        // time.
        QCOMPARE(board.tasks.size(), 1);
    }

    void failedTakeUpDoesNotQueueTwice()
    {
        StandInRegister board(makeFrKey(MODEL, "S1"));
        // The silent register keeps the task running, so the executor logs one line in each pass.
        board.answer = false;
        store({registration("cmd-t", {{"idHardware", 21}, {"serialNo", "S1"}})});
        // Taking the command up cannot be recorded: it stays "received".
        sqlite3(dbFile(), "create trigger block_take before update on commands when new.resultIsError = 2 "
                          "begin select raise(abort, 'disk trouble'); end;");

        MgrCommandsExecutor executor;
        executor.setTiming(fast());
        executor.start();
        QTRY_COMPARE(board.tasks.size(), 1);
        // Let the queue be read again several times.
        const int ticks = checks_;
        // With one running task a line stands for a pass, so more than ten passes go by while the
        // row still looks like a command nobody has taken up.
        QTRY_VERIFY(checks_ > ticks + 10);
        QCOMPARE(commandRow("cmd-t"), QStringLiteral("1|-1|"));
        QCOMPARE(board.tasks.size(), 1);

        // The one result still finishes the command.
        FiscTaskResult result;
        // Put by hand, since the register stays silent. A result whose code is not set counts as
        // 0, success.
        result.setTask(board.tasks.first());
        ProcessingQueue().putResult(result);
        // The trigger is still there but stops only the value 2, so the row goes from 1 straight
        // to 3.
        QTRY_COMPARE(commandRow("cmd-t"), QStringLiteral("3|0|") + resultCodeText(0));
        QCOMPARE(board.tasks.size(), 1);
    }

    // --- restart

    void restartClosesCommandsTakenUpBefore()
    {
        StandInRegister board(makeFrKey(MODEL, "S1"));
        board.answer = false;
        store({registration("old-2", {{"idHardware", 21}, {"serialNo", "S1"}, {"n", 1}}),
               registration("old-3", {{"idHardware", 21}, {"serialNo", "S1"}, {"n", 2}}),
               registration("new-1", {{"idHardware", 21}, {"serialNo", "S1"}, {"n", 3}})});
        {
            SrvProfileManager profiles(true, nullptr);
            // Prepares what an earlier run leaves behind: old-2 was taken up and never finished,
            // old-3 was finished. Only the first may be closed by the start.
            QVERIFY(profiles.updateCommand("old-2", 0, MgrCommandTaken, QString()));
            QVERIFY(profiles.updateCommand("old-3", 0, MgrCommandDone, "done"));
        }

        MgrCommandsExecutor executor;
        // The 250 ms keep new-1 at received while the rows are compared right after the start.
        executor.setTiming(fast(250));
        QSignalSpy uploads(&executor, &MgrCommandsExecutor::uploadCommandResults);
        executor.start();
        // At once, before any command may run.
        QCOMPARE(commandRow("old-2"), QStringLiteral("4|32771|") + MgrCommandsExecutor::RESTARTED_MESSAGE);
        // One signal for the leftover that was closed, sent from within start().
        QCOMPARE(uploads.count(), 1);
        QCOMPARE(commandRow("old-3"), QStringLiteral("3|0|done"));
        QCOMPARE(commandRow("new-1"), QStringLiteral("1|-1|"));

        // A stop and start of the same executor keeps its own running task:
        // that command is no leftover.
        QTRY_COMPARE(commandRow("new-1"), QStringLiteral("2|0|"));
        // The row of new-1 is now in state 2, just as old-2 was. What sets it apart is that its
        // task is still in the executor's own list, which survives stop().
        executor.stop();
        executor.start();
        QCOMPARE(commandRow("new-1"), QStringLiteral("2|0|"));
        QCOMPARE(executor.runningTasks().size(), 1);
    }

    // --- hold-off

    void holdOffAppliesToCommandsOnly()
    {
        StandInRegister board(makeFrKey(MODEL, "S1"));
        // Silent, so the tasks are only counted: two automatic ones first, the command's as the
        // third.
        board.answer = false;
        store({registration("cmd-h", {{"idHardware", 21}, {"serialNo", "S1"}})});
        markForClosingAndZone(record(31, "S1"));

        const qint64 holdOff = 1500;
        MgrCommandsExecutor executor;
        executor.setTiming(fast(holdOff));
        // Started before the executor, so the measured time cannot come out shorter than the
        // hold-off.
        QElapsedTimer clock;
        clock.start();
        executor.start();
        // The automatic tasks go out on the first ticks...
        QTRY_COMPARE(board.tasks.size(), 2);
        // Assumes that the first ticks and the queue take less than 1.5 s on the test machine.
        QVERIFY(clock.elapsed() < holdOff);
        QCOMPARE(commandRow("cmd-h"), QStringLiteral("1|-1|"));
        // ...the command only after the hold-off.
        QTRY_COMPARE(board.tasks.size(), 3);
        QVERIFY(clock.elapsed() > holdOff);
        QCOMPARE(int(board.tasks.last().type()), int(Activate));

        // A new start holds commands back again.
        store({registration("cmd-h2", {{"idHardware", 21}, {"serialNo", "S1"}, {"n", 2}})});
        // The hold-off runs from the latest start, not from the first one. The clock is restarted
        // between stop and start, so that the comparison below covers the new wait alone.
        executor.stop();
        clock.restart();
        executor.start();
        QTRY_COMPARE(commandRow("cmd-h2"), QStringLiteral("2|0|"));
        QVERIFY(clock.elapsed() > holdOff);
    }

    // --- automatic tasks

    void automaticTasks_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("regCashier");
        QTest::addColumn<QString>("regCashierInn");
        QTest::addColumn<QString>("expectedCashier");   // name|inn
        QTest::newRow("nothing cached") << "A1" << QString() << QString() << "AUTOMAT|";
        QTest::newRow("registration cashier") << "A2" << "Сидоров" << "500100732259" << "Сидоров|500100732259";
        // Name and INN are chosen separately: the empty name is replaced by AUTOMAT while the
        // cached INN is still used.
        QTest::newRow("registration without cashier name") << "A3" << "" << "500100732259" << "AUTOMAT|500100732259";
    }
    void automaticTasks()
    {
        QFETCH(QString, serial);
        QFETCH(QString, regCashier);
        QFETCH(QString, regCashierInn);
        QFETCH(QString, expectedCashier);
        StandInRegister board(makeFrKey(MODEL, serial));
        // An empty INN column stands for a row without cached registration data.
        if (!regCashierInn.isEmpty()) {
            pellan::RegData reg;
            // Fifteen digits and the last character of the serial make a number of sixteen: "A2"
            // gives 0000000001012342.
            reg.setRegNumeber("000000000101234" + serial.right(1));
            reg.setCashboxModel(MODEL);
            reg.setCashBoxSerial(serial);
            reg.setCashier(regCashier);
            reg.setCashierInn(regCashierInn);
            ProcessingQueue().cacheRegData(reg);
        }
        const CashboxData cashbox = record(31, serial);
        markForClosingAndZone(cashbox);

        MgrCommandsExecutor executor;
        // With a hold-off of an hour, tasks that arrive at all show that automatic ones do not
        // wait for it.
        executor.setTiming(fast(3600000));
        executor.start();
        QTRY_COMPARE(board.tasks.size(), 2);
        const FiscTask close = board.tasks.at(0);
        const FiscTask zone = board.tasks.at(1);
        // Close shift first, then the time zone.
        QCOMPARE(int(close.type()), int(CycleClose));
        QCOMPARE(int(zone.type()), int(SetTimezone));
        for (const FiscTask& task : {close, zone}) {
            QCOMPARE(task.cashier().name() + "|" + task.cashier().inn(), expectedCashier);
            QCOMPARE(task.cabinetId(), QStringLiteral("1"));
            QCOMPARE(task.clientId(), QStringLiteral("1"));
            QCOMPARE(task.frKey(), makeFrKey(MODEL, serial));
            // The serial and the model end the session id, "A167" for the first row, which tells
            // the tasks of different registers apart.
            QVERIFY(task.sessionId().endsWith(serial + MODEL));
        }
        QVERIFY(close.sessionId().startsWith("close cycle"));
        QVERIFY(zone.sessionId().startsWith("change time zone"));
        QVERIFY(close.data().isEmpty());
        // The whole zone record travels as the task's data, odd offsets included; the closing
        // above needs no data.
        QCOMPARE(zone.data(), cashbox.timezone().toMap());
        // Their results are collected without touching any command.
        QTRY_VERIFY(executor.runningTasks().isEmpty());
        // No rows were stored, and none may be created for tasks that belong to no command.
        QCOMPARE(sqlite3(dbFile(), "select count(*) from commands"), QStringLiteral("0"));
        // Each mark is handled once.
        QVERIFY(MorlentStatusCreator::takeCyclesToClose().isEmpty());
    }

    void unansweredAutomaticTasksAreDropped()
    {
        StandInRegister board(makeFrKey(MODEL, "S1"));
        board.answer = false;
        store({registration("cmd-u", {{"idHardware", 21}, {"serialNo", "S1"}})});
        markForClosingAndZone(record(31, "S1"));

        MgrCommandsExecutor executor;
        // The 300 ms apply to automatic tasks only. A command has a row waiting to be finished, so
        // its task has to stay until the result comes.
        executor.setTiming(fast(0, 300));
        executor.start();
        QTRY_COMPARE(board.tasks.size(), 3);
        // The two automatic tasks leave after their limit; the registration
        // task waits for its result.
        QTRY_COMPARE(executor.runningTasks().size(), 1);
        // The one task left is the command's: its row is still taken up and was not closed by the
        // limit.
        QCOMPARE(commandRow("cmd-u"), QStringLiteral("2|0|"));
    }

    void automaticTaskWithoutRegisterIsLoggedAndGone()
    {
        // No register is created for this serial, so the queue has no key 67##GONE (model, two
        // hash signs, serial) and refuses both tasks.
        markForClosingAndZone(record(31, "GONE"));
        MgrCommandsExecutor executor;
        executor.setTiming(fast(3600000));
        // Two tasks give two pairs of messages, one line naming the task and one with the refusal.
        // The test fails if one of the four does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^task GONE 67 67##GONE, registration"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Задана неправильная касса"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Задана неправильная касса"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^task GONE 67 67##GONE, registration"));
        executor.start();
        // Called directly, so that the pass is over when the call returns and the checks below
        // need no waiting.
        executor.checkOpenedCycles();
        QVERIFY(executor.runningTasks().isEmpty());
        // The mark was used up even though its task was refused, so the failure is not repeated at
        // each tick.
        QVERIFY(MorlentStatusCreator::takeTimezonesToChange().isEmpty());
    }

    // --- the whole road

    void registrationCommandRegistersSimulatedBoard()
    {
        BoardSimHarness sim(root_->filePath("boards"));
        QVERIFY2(sim.start(1), qPrintable(sim.errorString()));
        // Model 5 and serial 100001 have to match hardware 23, added in init(), and the serialNo
        // of the command below; otherwise the command finds no register.
        QVERIFY(sim.provision(0, 5, 100001));
        // The starting point for the check at the end: the phase goes from 1 to 3 only if the
        // registration really reached the module.
        QCOMPARE(sim.state(0).value("module").toObject().value("phase").toInt(), 1);
        pellan::FiscalDocPropertyTemplateLoader::init();
        FiscalThreadsController controller;
        controller.start();
        // Guards run in reverse order of declaration: the executor's thread ends first, then the
        // register threads, then the adapters are closed, and the simulation goes last. Nothing is
        // left talking to a board that no longer exists.
        const auto stopRegisters = qScopeGuard([&controller] {
            controller.stop();
            I2CTinyUsb::closeAllAdapters();
        });
        QCOMPARE(controller.threadsCount(), 1);

        const QString inn = QStringLiteral("7707083893");
        // The number is made from this serial and this INN, as it is valid only for the two
        // together; changing one of them means making it anew.
        const QString regNo =
            QString::fromLatin1(pellan::RegNumberValidator::create("1", 100001, inn.toLatin1()));
        QVariantMap params{{"idHardware", 23}, {"serialNo", "100001"}, {"regNo", regNo}, {"ownerInn", inn},
                           {"ownerName", "ООО \"Ромашка\""}, {"ownerEmail", "shop@example.ru"},
                           {"paymentAddress", "г. Москва, ул. Тверская, д. 1"}, {"paymentPlacement", "Магазин"},
                           {"fnsUrl", "www.nalog.gov.ru"}, {"ofdInn", "7704211201"}, {"ofdName", "ОФД"},
                           {"taxSystemOCH", true}, {"cashierName", "Иванова А.П."}, {"cashierInn", "500100732259"}};
        // As the profile download stores it.
        SrvProfileManager downloads(true, nullptr);
        // Goes in as part of a profile, not through store(), so that the download's own handling
        // of commands is covered too.
        QVariantMap profile = head();
        profile.insert("commands", QVariantList{registration("reg-1", params)});
        QVERIFY(downloads.saveProfile(profile));
        QCOMPARE(commandRow("reg-1"), QStringLiteral("1|-1|"));

        auto* executor = new MgrCommandsExecutor;
        executor->setTiming(fast(300));
        brass::AbstractWorkerThread thread(executor, nullptr);
        thread.start();
        const auto endExecutor = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });
        // Compares state and code and leaves the message out: "3|0|text" is cut to "3|0". The time
        // limit is a minute because a real register thread talks to the simulated board.
        QTRY_COMPARE_WITH_TIMEOUT(commandRow("reg-1").section('|', 0, 1), QStringLiteral("3|0"), 60000);

        // The storage module is in fiscal mode, registered under the number
        // the cabinet gave, and the register thread knows it.
        const QJsonObject module = sim.state(0).value("module").toObject();
        QCOMPARE(module.value("phase").toInt(), 3);
        pellan::RegData reg;
        // Looked up by the number alone: the register thread must have cached its data under the
        // number the command brought.
        QVERIFY(ProcessingQueue().regData(regNo, reg));
        QCOMPARE(reg.cashBoxSerial(), QStringLiteral("100001"));
        QCOMPARE(reg.userInn(), inn);
        QCOMPARE(reg.cashier(), QStringLiteral("Иванова А.П."));
        // Reported to the cabinet as finished, never run again.
        QList<MgrCommandData> sending;
        // A finished command stays on offer for sending while it is no longer offered for
        // execution; the two lists are checked one after the other.
        QVERIFY(SrvProfileManager().loadCommandsForSending(sending));
        QCOMPARE(sending.size(), 1);
        QCOMPARE(int(sending.first().resultIsError()), int(MgrCommandDone));
        QList<MgrCommandData> pending;
        QVERIFY(!SrvProfileManager().loadCommandsForExecuting(pending));
    }

private:
    // "resultIsError|resultCode|resultMsg" of one command row.
    QString commandRow(const QString& id)
    {
        // Opened at the first call and then reused until cleanup() removes it. A Qt database
        // connection belongs to the thread that made it, so this must be called from the test's
        // thread only.
        QSqlDatabase db = QSqlDatabase::contains("tst-commands") ? QSqlDatabase::database("tst-commands")
                                                                : QSqlDatabase::addDatabase("QSQLITE", "tst-commands");
        if (!db.isOpen()) {
            db.setDatabaseName(dbFile());
            // Reading only, it cannot disturb the rows under test. The timeout lets it wait up to
            // 10 s for a lock while the executor writes, instead of failing at once.
            db.setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=10000");
            if (!db.open())
                return db.lastError().text();
        }
        QSqlQuery query(db);
        query.prepare("select resultIsError, resultCode, resultMsg from commands where id = :id");
        query.bindValue(":id", id);
        // Errors come back as text, here and above, so a comparison fails with the reason in its
        // output. A failed query also reads as "no row".
        if (!query.exec() || !query.next())
            return QStringLiteral("no row");
        // A NULL number shows as 0 and a NULL message as empty text. The message is filled in
        // last, so a percent sign in it cannot be taken for a place marker.
        return QStringLiteral("%1|%2|%3")
            .arg(query.value(0).toInt())
            .arg(query.value(1).toInt())
            .arg(query.value(2).toString());
    }

    // A pointer, so that init() can make a new folder for each test; resetting it deletes the
    // folder with the database in it.
    QScopedPointer<QTemporaryDir> root_;
    // Static, because a message handler is a plain function without an object, and atomic, because
    // the executor may log from a worker thread while a test reads the count.
    static std::atomic<int> checks_;
    static QtMessageHandler previousHandler_;
};

std::atomic<int> TestMgrCommandsExecutor::checks_{0};
QtMessageHandler TestMgrCommandsExecutor::previousHandler_ = nullptr;

QTEST_GUILESS_MAIN(TestMgrCommandsExecutor)
#include "tst_mgrcommandsexecutor.moc"
