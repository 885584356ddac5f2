#pragma once

#include "processing/fisctask.h"
#include "records/cashier.h"

#include <QString>

class FsWorker;

namespace pellan {
class RegData;
class CycleData;
}

// Base of the register mode executors: one object carries out one task
// for the register in the mode in force. It holds the register context
// every executor needs: the storage worker (not owned, may be null), the
// cashier documents are made under, and pointers to the working thread's
// cached registration and shift records (not owned).
class BaseModeExecutor
{
public:
    BaseModeExecutor(FsWorker* worker, const QString& key);
    virtual ~BaseModeExecutor();
    BaseModeExecutor(const BaseModeExecutor&) = delete;
    BaseModeExecutor& operator=(const BaseModeExecutor&) = delete;

    // Carries out the task; the outcome is what the result holds, and the
    // result holds a copy of the task.
    virtual void execute(const FiscTask& task, FiscTaskResult& result);
    // Whether the register may leave the mode of this executor now.
    virtual bool canLeaveMode();

    void setCashier(const Cashier& cashier) { m_cashier = cashier; }
    Cashier cashier() const { return m_cashier; }
    void setRegData(pellan::RegData* regData) { m_regData = regData; }
    void setCycleData(pellan::CycleData* cycleData) { m_cycleData = cycleData; }
    FsWorker* worker() const { return m_worker; }
    void setWorker(FsWorker* worker) { m_worker = worker; }
    QString key() const { return m_key; }

    // The registration record: the cached one when valid, else read from
    // the EEPROM (with the registration document number from the storage),
    // cached for the thread and the queue.
    pellan::RegData loadRegData();

protected:
    FsWorker* m_worker;
    Cashier m_cashier;
    pellan::RegData* m_regData = nullptr;
    pellan::CycleData* m_cycleData = nullptr;
    QString m_key;
};
