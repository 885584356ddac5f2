#pragma once

#include "brasscore_global.h"
#include "workers/abstractworker.h"

#include <QPointer>
#include <QThread>

namespace brass {

// A thread hosting exactly one worker: the worker is moved into the thread,
// started when the thread runs, and stopped and deleted when the thread's
// event loop ends. The thread is named after the worker.
class BRASSCORE_EXPORT AbstractWorkerThread : public QThread
{
    Q_OBJECT
public:
    AbstractWorkerThread(AbstractWorker *worker, QObject *parent);
    ~AbstractWorkerThread() override;

protected:
    void run() override;

private slots:
    void threadStarted();
    void threadFinished();
    void workerObjectNameChanged(QString oName);

private:
    QPointer<AbstractWorker> worker_;
};

} // namespace brass
