#pragma once

#include "processing/basemodeexecutor.h"

namespace pellan {
class CycleData;
class RegData;
}

// Executor of the report mode: the settlements report (a fiscal document
// of the storage, 18h, requisites, 19h) and the X report (shift statistics
// from the board EEPROM, no storage document).
class XModeExecutor : public BaseModeExecutor
{
public:
    XModeExecutor(FsWorker* worker, const QString& key);
    ~XModeExecutor() override;

    bool calcReport(const FiscTask& task, FiscTaskResult& result);
    bool processXReport(const FiscTask& task, FiscTaskResult& result);
    bool xReport(const FiscTask& task, FiscTaskResult& result, bool full);

protected:
    bool doExecute(const FiscTask& task, FiscTaskResult& result) override;
    bool isSupported(quint8 type) override;

private:
    // Storage status and records every report needs; the code on failure.
    TaskResult loadReportData(pellan::RegData& reg, pellan::CycleData& cycle);
};
