/*
 * Supplies the mode table and the register hooks, and installs them wherever nothing is installed
 * yet. Apart from the open-receipt test, a hook builds a short-lived object on its own stack,
 * gives it the worker, the key and the caller's data, and runs one operation on it. The hooks keep
 * no state between calls.
 */
#include "processing/modeexecutors.h"

#include "processing/archivetotals.h"
#include "processing/fsmodeexecutor.h"
#include "processing/modeexecutorfactory.h"
#include "processing/registerhooks.h"
#include "processing/regmodeexecutor.h"
#include "processing/xmodeexecutor.h"
#include "processing/zmodeexecutor.h"

#include "basecheck.h"

namespace {

// Modes without a case, such as 4, get the base executor, so the result is not null for any mode.
QSharedPointer<BaseModeExecutor> executorOfMode(quint8 mode, FsWorker* worker, const QString& key)
{
    switch (mode) {
    case 1: return QSharedPointer<RegModeExecutor>::create(worker, key);
    case 2: return QSharedPointer<XModeExecutor>::create(worker, key);
    case 3: return QSharedPointer<ZModeExecutor>::create(worker, key);
    case 6: return QSharedPointer<FsModeExecutor>::create(worker, key);
    default: return QSharedPointer<BaseModeExecutor>::create(worker, key);
    }
}

// A fresh executor knows only its worker and key, so the cashier and both data pointers are set
// before the closing runs. The pointers stay the caller's and must be valid for the whole call.
void closeShiftSilently(FsWorker* worker, const QString& key, const Cashier& cashier, pellan::RegData* regData,
                        pellan::CycleData* cycleData)
{
    ZModeExecutor executor(worker, key);
    executor.setCashier(cashier);
    executor.setRegData(regData);
    executor.setCycleData(cycleData);
    executor.closeCycleSilent();
}

void restoreRegistration(FsWorker* worker, const QString& key)
{
    FsModeExecutor(worker, key).restoreRegDataSilent();
}

void restoreShift(FsWorker* worker, const QString& key, pellan::RegData* regData, pellan::CycleData* cycleData)
{
    FsModeExecutor executor(worker, key);
    executor.setRegData(regData);
    executor.setCycleData(cycleData);
    executor.restoreCycleDataSilent();
}

void settleTotals(FsWorker* worker, const QString& key, pellan::CycleData* cycleData, bool atStart)
{
    ArchiveTotals totals(worker, key, cycleData);
    if (atStart)
        totals.settleAtStart();
    else
        totals.settle(ArchiveTotals::Quick);
}

bool judgeTask(FsWorker* worker, const QString& key, const FiscTask& task, const Cashier& cashier,
               pellan::RegData* regData, pellan::CycleData* cycleData, FiscTaskResult& result)
{
    FsModeExecutor executor(worker, key);
    executor.setCashier(cashier);
    executor.setRegData(regData);
    executor.setCycleData(cycleData);
    return executor.judge(task, result);
}

// A null check counts as no open receipt; the null test comes first because isOpened() is called
// through the pointer.
bool hasOpenReceipt(const QString& key)
{
    const QSharedPointer<pellan::BaseCheck> check = RegModeExecutor::openedCheck(key);
    return check && check->isOpened();
}

} // namespace

// Works on a copy of the hooks, fills just the empty members and hands the whole set back, so a
// second call replaces nothing. A hook set by another thread between the copy and the hand-back
// could be lost, hence the call before the threads start.
void installModeExecutors()
{
    if (!hasModeExecutorFactory())
        setModeExecutorFactory(executorOfMode);
    RegisterHooks hooks = registerHooks();
    if (!hooks.closeCycleSilent)
        hooks.closeCycleSilent = closeShiftSilently;
    if (!hooks.restoreRegDataSilent)
        hooks.restoreRegDataSilent = restoreRegistration;
    if (!hooks.restoreCycleDataSilent)
        hooks.restoreCycleDataSilent = restoreShift;
    if (!hooks.settleTotals)
        hooks.settleTotals = settleTotals;
    if (!hooks.judgeTask)
        hooks.judgeTask = judgeTask;
    if (!hooks.hasOpenReceipt)
        hooks.hasOpenReceipt = hasOpenReceipt;
    setRegisterHooks(hooks);
}
