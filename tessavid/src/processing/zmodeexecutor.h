#pragma once

#include "processing/basemodeexecutor.h"

// Executor of the shift-closing mode: closes the shift with the
// shift-closing report (13h, requisites, 14h), records the closed shift in
// the board EEPROM and answers the report with the shift totals.
class ZModeExecutor : public BaseModeExecutor
{
public:
    ZModeExecutor(FsWorker* worker, const QString& key);
    ~ZModeExecutor() override;

    bool closeCycle(const FiscTask& task, FiscTaskResult& result);
    // The same closing without a task (before a registration or the
    // storage's closing); true when the shift was closed.
    bool closeCycleSilent();
    bool canCloseCycle(TaskResult& code);
    // Whether a closing of this register was cut off (the process or the
    // board lost) after the storage may have made it: the shift is closed in
    // the storage while the register's note still shows the closing under way.
    bool closingCutOff();
    bool inCloseMode();
    bool closeCycleAndResetTotals(const FiscTask& task, FiscTaskResult& result);

protected:
    bool doExecute(const FiscTask& task, FiscTaskResult& result) override;
    bool isSupported(quint8 type) override;

private:
    // The closing; `task` is null for the silent form. Returns the code;
    // `data` gets the answer when the end step is reached.
    TaskResult close(const FiscTask* task, QVariantMap& data, bool& answered);
};
