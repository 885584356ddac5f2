#pragma once

#include "processing/fisctask.h"
#include "processing/frstate.h"
#include "records/cashier.h"

#include <QSharedPointer>
#include <QString>

class BaseModeExecutor;
class FsWorker;

// The register's gatekeeper for its modes: switches the register into the
// mode a task needs on behalf of the task's cashier, refuses what the
// state or the storage does not allow, and builds the executor of the mode
// in force. Used on the register's working thread only; the mode itself
// lives in FrState.
class FrModeSelector
{
public:
    explicit FrModeSelector(const QString& key);

    // A new executor for the mode now in force.
    QSharedPointer<BaseModeExecutor> executor(FsWorker* worker);
    // Back to mode 0; 102 when the mode cannot be left now.
    TaskResult leaveMode(FsWorker* worker);
    // Into the mode for the cashier: 0, or 30, 140, 168, 233; `why`, when
    // given, gets a sentence naming what kept the register out of it.
    TaskResult setMode(FrState::Mode mode, const Cashier& cashier, FsWorker* worker, QString* why = nullptr);

    // The cashier of the last successful switch.
    Cashier cashier() const { return m_cashier; }
    QString key() const { return m_key; }

    // Mode bytes from which the register cannot leave its mode.
    static bool isBlockedByte(quint8 modeByte);

private:
    Cashier m_cashier;
    QString m_key;
};
