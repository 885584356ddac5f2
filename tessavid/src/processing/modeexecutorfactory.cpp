/*
 * Keeps one process-wide factory behind a mutex and builds mode executors through it, falling back
 * to a plain BaseModeExecutor when no factory is set or the factory returns null.
 */
#include "processing/modeexecutorfactory.h"

#include "processing/basemodeexecutor.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
struct FactorySlot
{
    QMutex mutex;
    ModeExecutorFactory factory;
};

FactorySlot& slot()
{
    static FactorySlot instance;
    return instance;
}
} // namespace

void setModeExecutorFactory(const ModeExecutorFactory& factory)
{
    FactorySlot& s = slot();
    QMutexLocker lock(&s.mutex);
    s.factory = factory;
}

bool hasModeExecutorFactory()
{
    FactorySlot& s = slot();
    QMutexLocker lock(&s.mutex);
    return bool(s.factory);
}

QSharedPointer<BaseModeExecutor> createModeExecutor(quint8 mode, FsWorker* worker, const QString& key)
{
    // Copied under the lock but called after its release: the mutex is not recursive, so a factory
    // that itself calls setModeExecutorFactory() would otherwise deadlock.
    ModeExecutorFactory factory;
    {
        FactorySlot& s = slot();
        QMutexLocker lock(&s.mutex);
        factory = s.factory;
    }
    QSharedPointer<BaseModeExecutor> executor;
    if (factory)
        executor = factory(mode, worker, key);
    if (!executor)
        executor = QSharedPointer<BaseModeExecutor>::create(worker, key);
    return executor;
}
