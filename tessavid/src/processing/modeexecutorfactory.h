#pragma once

#include <QSharedPointer>
#include <QString>

#include <functional>

class BaseModeExecutor;
class FsWorker;

// Builds the executor of a register mode (the high nibble of the mode
// byte) for one task. The executors library installs the mode table; until
// then every mode gets a plain BaseModeExecutor.
using ModeExecutorFactory = std::function<QSharedPointer<BaseModeExecutor>(quint8 mode, FsWorker* worker, const QString& key)>;

// Installs the factory (process-wide); an empty one restores the default.
void setModeExecutorFactory(const ModeExecutorFactory& factory);
// Whether a factory is installed.
bool hasModeExecutorFactory();
// A new executor for the mode, never null.
QSharedPointer<BaseModeExecutor> createModeExecutor(quint8 mode, FsWorker* worker, const QString& key);
