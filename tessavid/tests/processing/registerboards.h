/*
 * Lets tests run register threads against simulated boards while a script decides what their
 * executors answer. RegisterBoards starts the boards, and fiscalise() registers a storage and
 * closes the adapters again. installScript() puts ScriptedExecutor and the hooks in place; they
 * write what they see into the one Script, which the test reads back through tasks() and hooks().
 * Script, factory, hooks, captured log lines and operator loader are shared by the whole process,
 * so removeScript() has to run before other code expects the normal executors.
 */
#pragma once

// Simulated registers for the tests and the benchmark of the register
// threads: boards with model code 5 and serial 100 + i, a storage module
// that can be fiscalised with its EEPROM registers written the way the
// executors leave them, and scripted executors that record what the
// working thread hands them.

#include "boardsimharness.h"

#include "processing/basemodeexecutor.h"
#include "processing/frstate.h"
#include "processing/modeexecutorfactory.h"
#include "processing/ofdworker.h"
#include "processing/processingqueue.h"
#include "processing/registerhooks.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include "cycledata.h"
#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "regdata.h"
#include "regnumbervalidator.h"

#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <functional>

namespace registertest {

const QString INN = QStringLiteral("7707083893");
// fiscalise() writes this number into the EEPROM and useOperator() files the test operator under
// it, so both must use the same value for a register to find its operator.
const QString OFD_INN = QStringLiteral("7704211201");

inline QString keyOf(int board)
{
    // Board 2 gives "5##102". Model code and serial must match what start() passes to provision(),
    // or the key names no board.
    return QStringLiteral("5##%1").arg(100 + board);
}

inline QByteArray tlv(quint16 tag, const QByteArray& value)
{
    // Two bytes of tag and two of length, both little-endian, then the value. Tag 1021 is 03FDh,
    // so tlv(1021, "Kassir") gives FD 03 06 00 and the six letters. The value has to fit a 16-bit
    // length.
    QByteArray b(4, '\0');
    qToLittleEndian<quint16>(tag, b.data());
    qToLittleEndian<quint16>(quint16(value.size()), b.data() + 2);
    return b + value;
}

// What a scripted executor saw of one task.
struct ExecutedTask
{
    QString key;
    quint8 type = 0;
    quint8 modeByte = 0;
    Cashier cashier;
    QString sessionId;
    bool hadRecords = false;
};

// Process-wide record of the scripted executors and hooks.
struct Script
{
    // Guards the fields below: executors and hooks run on register threads while the test thread
    // reads and sets the script.
    QMutex mutex;
    QList<ExecutedTask> executed;
    QMap<quint8, TaskResult> codes;   // by task type; 0 when absent
    QSet<QString> refuseLeave;        // keys whose executor refuses to leave its mode
    QMap<quint8, TaskResult> judged;  // by task type: the code the judge refuses with
    QStringList hookCalls;            // "close:<key>", "restoreReg:<key>", "restoreCycle:<key>", "judge:<key>"
    int taskDelayMs = 0;

    static Script& instance()
    {
        static Script s;
        return s;
    }
    void reset()
    {
        QMutexLocker lock(&mutex);
        executed.clear();
        codes.clear();
        refuseLeave.clear();
        judged.clear();
        hookCalls.clear();
        taskDelayMs = 0;
    }
    QList<ExecutedTask> tasks()
    {
        QMutexLocker lock(&mutex);
        return executed;
    }
    QStringList hooks()
    {
        QMutexLocker lock(&mutex);
        return hookCalls;
    }
    void hook(const QString& call)
    {
        QMutexLocker lock(&mutex);
        hookCalls << call;
    }
};

// Answers each task type with the scripted code; type 8 asks the storage
// for its status (command 30h) like the real executor.
class ScriptedExecutor : public BaseModeExecutor
{
public:
    using BaseModeExecutor::BaseModeExecutor;

    void execute(const FiscTask& task, FiscTaskResult& result) override
    {
        Script& s = Script::instance();
        ExecutedTask seen;
        seen.key = m_key;
        seen.type = task.type();
        seen.modeByte = FrState::current(m_key).modeByte();
        seen.cashier = m_cashier;
        seen.sessionId = task.sessionId();
        seen.hadRecords = m_regData && m_cycleData;
        int delay = 0;
        TaskResult code = 0;
        {
            QMutexLocker lock(&s.mutex);
            // Recorded before the delay, so a test can see a task here while it is still being
            // executed.
            s.executed << seen;
            code = s.codes.value(task.type(), 0);
            delay = s.taskDelayMs;
        }
        // Sleeps with the mutex released; otherwise one slow register would hold up the others and
        // the test's own reads.
        if (delay)
            QThread::msleep(ulong(delay));
        // A scripted code other than 0 skips the storage, so a failure can be played without a
        // command to the module. With code 0, a null worker or a failed exchange turns into
        // FsExchangeError.
        if (task.type() == FsStatusQuery && code == 0) {
            pellan::FsStatus status;
            if (m_worker && m_worker->updateFsStatus(status))
                result.setData(status.toBeautyMap());
            else
                code = resultcode::FsExchangeError;
        }
        result.setResult(code);
        // A stale task left in the result must not decide where it is stored.
        result.setTask(FiscTask());
    }

    bool canLeaveMode() override
    {
        Script& s = Script::instance();
        QMutexLocker lock(&s.mutex);
        return !s.refuseLeave.contains(m_key);
    }
};

inline void installScript()
{
    // Clears the records of an earlier test before new calls can arrive. It also wipes codes,
    // refusals and the delay, so a test must set those after installScript().
    Script::instance().reset();
    setModeExecutorFactory([](quint8, FsWorker* worker, const QString& key) {
        return QSharedPointer<BaseModeExecutor>(new ScriptedExecutor(worker, key));
    });
    RegisterHooks hooks;
    hooks.closeCycleSilent = [](FsWorker*, const QString& key, const Cashier&, pellan::RegData*, pellan::CycleData*) {
        Script::instance().hook(QStringLiteral("close:") + key);
    };
    hooks.judgeTask = [](FsWorker*, const QString& key, const FiscTask& task, const Cashier&, pellan::RegData*,
                         pellan::CycleData*, FiscTaskResult& result) {
        Script& s = Script::instance();
        s.hook(QStringLiteral("judge:") + key);
        // Locked only after hook() has returned, since hook() takes the same non-recursive mutex
        // and would deadlock inside the lock.
        QMutexLocker lock(&s.mutex);
        if (!s.judged.contains(task.type()))
            return true;
        result.setResult(s.judged.value(task.type()));
        return false;
    };
    hooks.restoreRegDataSilent = [](FsWorker*, const QString& key) { Script::instance().hook(QStringLiteral("restoreReg:") + key); };
    hooks.restoreCycleDataSilent = [](FsWorker*, const QString& key, pellan::RegData*, pellan::CycleData*) {
        Script::instance().hook(QStringLiteral("restoreCycle:") + key);
    };
    setRegisterHooks(hooks);
}

inline void removeScript()
{
    // Script keeps its records, so they can still be read after the removal, until the next reset.
    setModeExecutorFactory(nullptr);
    setRegisterHooks(RegisterHooks());
}

// Collects log messages (any thread) while alive.
class LogCapture
{
public:
    LogCapture()
    {
        // The mutex is held across the installation, so a message from another thread waits in
        // handler() until previous() is stored. Keep one capture alive at a time: a nested one
        // would take handler() as its own predecessor and call itself without end.
        QMutexLocker lock(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }
    static QStringList captured()
    {
        QMutexLocker lock(&mutex());
        return lines();
    }
    static int count(const QString& text)
    {
        int n = 0;
        for (const QString& line : captured())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            QMutexLocker lock(&mutex());
            lines() << message;
        }
        // Debug messages are collected but not passed on; other types also reach the previous
        // handler, after the lock is released.
        if (type != QtDebugMsg && previous())
            previous()(type, context, message);
    }
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous()
    {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

// Simulated boards with fiscalisation helpers.
class RegisterBoards
{
public:
    RegisterBoards()
        : sim(dir.filePath(QStringLiteral("boards")))
    {
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
        OfdWorker::setDumpFileName(dir.filePath(QStringLiteral("var/ofd_file.bin")));
    }
    // The body runs before the members are destroyed, so the adapters are closed while the
    // simulated boards still exist.
    ~RegisterBoards() { I2CTinyUsb::closeAllAdapters(); }

    bool start(int boards)
    {
        if (!sim.start(boards))
            return false;
        for (int i = 0; i < boards; ++i)
            if (!sim.provision(i, 5, 100 + i))
                return false;
        return true;
    }

    // Registers the board's storage (and opens its shift when asked) the
    // way the executors do and writes the registration into the EEPROM.
    // The adapters are scanned for the call and closed again.
    bool fiscalise(int board, bool openShift, QString* regNumberOut = nullptr)
    {
        QStringList keys;
        I2CTinyUsb::scanAdapters(keys);
        const QString key = keyOf(board);
        bool ok = false;
        {
            // The inner block destroys the FsWorker before the adapters are closed below. That
            // closing is reached on failure too.
            FsWorker fs(key);
            ok = fs.readFsInfo() && registerStorage(fs, key, board, openShift, regNumberOut);
        }
        I2CTinyUsb::closeAllAdapters();
        return ok;
    }

    int unsent(int board)
    {
        return sim.state(board).value("module").toObject().value("unsent").toInt(-1);
    }
    qint64 commands(int board, const QString& code)
    {
        return qint64(sim.state(board).value("module").toObject().value("commands").toObject().value(code).toDouble());
    }
    qint64 controlTransfers(int board)
    {
        return qint64(sim.state(board).value("controlTransfers").toDouble());
    }

    // Must stay declared before sim: members are initialised in this order and sim's path comes
    // from dir. On destruction the directory goes last.
    QTemporaryDir dir;
    BoardSimHarness sim;

private:
    static bool registerStorage(FsWorker& fs, const QString& key, int board, bool openShift, QString* regNumberOut)
    {
        quint8 code = 0;
        pellan::FiscalStorageAnswer answer;
        const QString number = QString::fromLatin1(pellan::RegNumberValidator::create("1", quint64(100 + board), INN.toLatin1()));
        if (!fs.beginRegistration(pellan::FiscalisationType::Registration, code)
            || !fs.sendDocumentData(tlv(1021, "Kassir"), code)
            || !fs.makeRegistrationReport(QDateTime::currentDateTime(), INN, number, 1, 0, answer))
            return false;
        pellan::FsStatus status;
        // Read again after the report to refresh the status registry, since the storage number
        // written to the EEPROM below is taken from there.
        if (!fs.readFsInfo() || !fs.updateFsStatus(status))
            return false;
        EepromRegisters eeprom(key);
        if (eeprom.setFsNumber(pellan::FsStatusW::status(key).fsNumber()) != EepromNoError
            || eeprom.setRegNumber(number) != EepromNoError || eeprom.setOfdInn(OFD_INN) != EepromNoError
            || eeprom.setUserInn(INN) != EepromNoError || eeprom.setCashboxFlags(0) != EepromNoError)
            return false;
        // Set before the shift is opened, so the caller gets the number even if the opening then
        // fails.
        if (regNumberOut)
            *regNumberOut = number;
        if (!openShift)
            return true;
        quint16 shift = 0;
        quint32 doc = 0, sign = 0;
        if (!fs.beginCycleOpen(QDateTime::currentDateTime(), code) || !fs.sendDocumentData(tlv(1021, "Kassir"), code)
            || !fs.finishCycleOpen(code, shift, doc, sign))
            return false;
        pellan::CycleData cycle;
        // The number comes from finishCycleOpen(), so the EEPROM and the storage agree on the
        // shift.
        cycle.setNumber(shift);
        cycle.setFlags({});
        cycle.setOpened(QDateTime::currentDateTime());
        return eeprom.setCycleData(cycle) == EepromNoError && fs.updateFsStatus(status);
    }
};

// An operator loader that knows the test operator at the given port.
inline void useOperator(quint16 port)
{
    // The port is captured by value because the loader is kept after this function has returned.
    ProcessingQueue::setOfdDataLoader([port](QMap<QString, OfdData>& out) {
        out.insert(OFD_INN, OfdData(OFD_INN, QStringLiteral("127.0.0.1"), port));
        return true;
    });
    ProcessingQueue().reloadOfdData();
}

} // namespace registertest
