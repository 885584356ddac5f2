#pragma once

#include "brasscore_global.h"
#include "workers/abstractworker.h"
#include "workers/abstractworkerthread.h"

#include <QList>
#include <QObject>
#include <QPointer>

namespace brass {

// Owns a set of worker threads. A subclass creates its workers in doStart()
// and hands each to addWorkerToThread(), then starts the returned threads.
// stop() asks every thread to quit and waits (processing this thread's
// events) until all thread objects are gone; killThreads() terminates them.
class BRASSCORE_EXPORT AbstractWorkerController : public QObject
{
    Q_OBJECT
public:
    explicit AbstractWorkerController(QObject *parent = nullptr);
    ~AbstractWorkerController() override;

    // Number of live worker threads the controller holds.
    int threadsCount() const;

protected:
    virtual bool doStart() = 0;
    virtual bool doStop();
    virtual bool doKillThreads();
    virtual AbstractWorkerThread *addWorkerToThread(AbstractWorker *worker);
    virtual void processStartedWorker();
    virtual void processStoppedWorker();

    QList<QPointer<AbstractWorkerThread>> threads_;

signals:
    void started();
    void stopped();
    void stopWorker();

public slots:
    void start();
    void beginStopping();
    void stop();
    void killThreads();

protected slots:
    void workerStarted();
    void workerStopped();
};

} // namespace brass
