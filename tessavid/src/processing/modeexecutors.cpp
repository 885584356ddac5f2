#include "processing/modeexecutors.h"

#include "processing/modeexecutorfactory.h"
#include "processing/registerhooks.h"
#include "processing/regmodeexecutor.h"
#include "processing/xmodeexecutor.h"
#include "processing/zmodeexecutor.h"

#include "basecheck.h"

namespace {

QSharedPointer<BaseModeExecutor> executorOfMode(quint8 mode, FsWorker* worker, const QString& key)
{
    switch (mode) {
    case 1: return QSharedPointer<RegModeExecutor>::create(worker, key);
    case 2: return QSharedPointer<XModeExecutor>::create(worker, key);
    case 3: return QSharedPointer<ZModeExecutor>::create(worker, key);
    default: return QSharedPointer<BaseModeExecutor>::create(worker, key);
    }
}

void closeShiftSilently(FsWorker* worker, const QString& key, const Cashier& cashier, pellan::RegData* regData,
                        pellan::CycleData* cycleData)
{
    ZModeExecutor executor(worker, key);
    executor.setCashier(cashier);
    executor.setRegData(regData);
    executor.setCycleData(cycleData);
    executor.closeCycleSilent();
}

bool hasOpenReceipt(const QString& key)
{
    const QSharedPointer<pellan::BaseCheck> check = RegModeExecutor::openedCheck(key);
    return check && check->isOpened();
}

} // namespace

void installModeExecutors()
{
    if (!hasModeExecutorFactory())
        setModeExecutorFactory(executorOfMode);
    RegisterHooks hooks = registerHooks();
    if (!hooks.closeCycleSilent)
        hooks.closeCycleSilent = closeShiftSilently;
    if (!hooks.hasOpenReceipt)
        hooks.hasOpenReceipt = hasOpenReceipt;
    setRegisterHooks(hooks);
}
