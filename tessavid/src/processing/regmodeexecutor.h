#pragma once

#include "processing/basemodeexecutor.h"

#include "checktypes.h"
#include "numbers/fixnumber.h"

#include <QSharedPointer>
#include <QStringList>

namespace pellan {
class BaseCheck;
class CheckOperation;
class RegData;
class CheckPayment;
class FsCycleOpeningReport;
}

// Executor of the registration mode, where a register sells: fiscal
// receipts and correction receipts (task 2), the shift opening (task 3, and
// automatically before a receipt) and the test receipt (task 14). The
// receipt being built lives in a process-wide registry of deep copies, one
// per register, while the task runs.
class RegModeExecutor : public BaseModeExecutor
{
public:
    RegModeExecutor(FsWorker* worker, const QString& key);
    ~RegModeExecutor() override;

    bool canLeaveMode() override;

    bool inRegMode();
    bool inCheckMode();
    bool inOpenCycle();

    // The receipt being built on the register: a new deep copy, or null.
    static QSharedPointer<pellan::BaseCheck> openedCheck(const QString& key);
    QSharedPointer<pellan::BaseCheck> openedCheck();
    // Replaces the register's entry with the receipt; null removes it.
    void setOpenedCheck(const QSharedPointer<pellan::BaseCheck>& check);
    bool hasOpenedCheck();
    bool cancelCheck(const FiscTask& task, FiscTaskResult& result);

    bool processCheck(const FiscTask& task, FiscTaskResult& result);
    bool processOpenCycle(const FiscTask& task, FiscTaskResult& result);
    bool checkCheck(const FiscTask& task, FiscTaskResult& result);
    bool canOpenCycle(TaskResult& code);
    // The last document is an opening without a request id (an explicit one)
    // whose road was cut off, and the shift is open; taskId is the new request's.
    bool openingCutOff(const QString& taskId);
    bool openCycle(TaskResult& code, pellan::FsCycleOpeningReport& report, const QDate& preferred,
                   const QString& taskId = QString());

    // Receipt rules.
    bool canOpenCheck(TaskResult& code, pellan::CheckType kind);
    bool validatePayment(TaskResult& code, QVariantMap& map, const pellan::CheckPayment& payment,
                         QString* text = nullptr);
    static bool validateOperation(TaskResult& code, const pellan::CheckOperation& item, QString* text = nullptr);
    bool canCloseCheck(TaskResult& code, quint8 moneyType, const brass::FixNumber& sum, QString* text);
    // The same rules on a receipt held outside the register (0 when they
    // pass): what a payment or the closing would be refused with. They read
    // the registration and the drawer only, so a receipt can be judged in
    // full before its shift is opened. The closing may set the receipt's tax
    // system (the one registered). A refusal's text (when asked for) names
    // the entry and the amounts or values it was held against.
    TaskResult paymentRefusal(const pellan::BaseCheck& check, const pellan::CheckPayment& payment,
                              QString* text = nullptr);
    TaskResult closingRefusal(pellan::BaseCheck& check, quint8 moneyType, const brass::FixNumber& sum,
                              QString* text);

    // Cash put into or taken out of the drawer (no task type asks for them).
    bool canCashIn(TaskResult& code, const brass::FixNumber& sum);
    bool canCashOut(TaskResult& code, const brass::FixNumber& sum);
    bool cashIn(const FiscTask& task, FiscTaskResult& result);
    bool cashOut(const FiscTask& task, FiscTaskResult& result);

protected:
    bool doExecute(const FiscTask& task, FiscTaskResult& result) override;
    bool isSupported(quint8 type) override;

private:
    quint8 modeByte() const;
    // The registration flag word's strict-reporting-form bit.
    static bool makesBso(const pellan::RegData& reg);
    // Whether the document of the receipt (or correction) would have every
    // requisite the registration or the receipt must give; the missing
    // tags otherwise.
    static bool documentComplete(const pellan::BaseCheck& check, const pellan::RegData& reg, QStringList& missing);
    // Cash in the drawer (register 29); 0 when unreadable.
    brass::FixNumber drawerCash();
    bool canMoveCash(TaskResult& code, const brass::FixNumber& sum, bool in);
    // Moves the drawer by the sum (in or out) and counts the move.
    bool moveCash(const FiscTask& task, FiscTaskResult& result, bool in);
};
