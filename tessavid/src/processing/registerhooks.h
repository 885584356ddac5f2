#pragma once

#include "records/cashier.h"

#include <QString>

#include <functional>

class FsWorker;
class FiscTask;
class FiscTaskResult;

namespace pellan {
class RegData;
class CycleData;
}

// Steps of the register working thread that belong to the mode executors:
// the silent shift closing before fiscalisation or storage closing, the
// start-up restoration of registration and shift data from the storage, and
// the open-receipt registry. The executors library installs them; until
// then each does nothing (and no receipt counts as open).
struct RegisterHooks
{
    // Closes an open shift without an answer to anybody (in shift-closing mode).
    std::function<void(FsWorker* worker, const QString& key, const Cashier& cashier, pellan::RegData* regData,
                       pellan::CycleData* cycleData)>
        closeCycleSilent;
    // Copies the registration data of a registration document the storage
    // holds into the EEPROM when the EEPROM asks for it.
    std::function<void(FsWorker* worker, const QString& key)> restoreRegDataSilent;
    // Repairs the EEPROM shift record when it disagrees with the storage.
    std::function<void(FsWorker* worker, const QString& key, pellan::RegData* regData, pellan::CycleData* cycleData)>
        restoreCycleDataSilent;
    // Settles the shift totals and drawer with the storage archive: a full
    // comparison at start, else the totals ledger's check.
    std::function<void(FsWorker* worker, const QString& key, pellan::CycleData* cycleData, bool atStart)>
        settleTotals;
    // Judges a fiscalisation or storage closing before the shift is closed
    // for it: false, with the refusal in the result, when the task would be
    // refused by a check that needs no storage command.
    std::function<bool(FsWorker* worker, const QString& key, const FiscTask& task, const Cashier& cashier,
                       pellan::RegData* regData, pellan::CycleData* cycleData, FiscTaskResult& result)>
        judgeTask;
    // Whether a receipt of the register is open.
    std::function<bool(const QString& key)> hasOpenReceipt;
};

// Installs the hooks (process-wide); members left empty do nothing.
void setRegisterHooks(const RegisterHooks& hooks);
RegisterHooks registerHooks();
