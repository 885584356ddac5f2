#include "processing/modeexecutors.h"

#include "processing/frstate.h"
#include "processing/modeexecutorfactory.h"
#include "processing/registerhooks.h"
#include "processing/regmodeexecutor.h"
#include "processing/xmodeexecutor.h"
#include "processing/zmodeexecutor.h"

#include "basecheck.h"

void installModeExecutors()
{
    setModeExecutorFactory([](quint8 mode, FsWorker* worker, const QString& key) -> QSharedPointer<BaseModeExecutor> {
        switch (mode) {
        case 1: return QSharedPointer<RegModeExecutor>::create(worker, key);
        case 2: return QSharedPointer<XModeExecutor>::create(worker, key);
        case 3: return QSharedPointer<ZModeExecutor>::create(worker, key);
        default: return QSharedPointer<BaseModeExecutor>::create(worker, key);
        }
    });
    RegisterHooks hooks = registerHooks();
    hooks.closeCycleSilent = [](FsWorker* worker, const QString& key, const Cashier& cashier,
                                pellan::RegData* regData, pellan::CycleData* cycleData) {
        ZModeExecutor executor(worker, key);
        executor.setCashier(cashier);
        executor.setRegData(regData);
        executor.setCycleData(cycleData);
        executor.closeCycleSilent();
    };
    hooks.hasOpenReceipt = [](const QString& key) {
        const QSharedPointer<pellan::BaseCheck> check = RegModeExecutor::openedCheck(key);
        return check && check->isOpened();
    };
    setRegisterHooks(hooks);
}
