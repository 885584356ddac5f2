#pragma once

#include "workers/abstractworkercontroller.h"

#include <QString>

// Brings the registers of the machine to life and takes them down again: on
// start it finds every board, makes each register reachable in the task
// queues by its key (and its registration number) and starts one working
// thread per board; on stop it drops the queued tasks, ends every register
// thread and closes the adapters. Runs on the main thread.
class FiscalThreadsController : public brass::AbstractWorkerController
{
    Q_OBJECT
public:
    static constexpr int STOP_WARNING_MS = 10000;

    explicit FiscalThreadsController(QObject* parent = nullptr);
    ~FiscalThreadsController() override;

signals:
    void fsStatusChanged(QString key);

protected:
    bool doStart() override;
    bool doStop() override;
    void processStartedWorker() override;
};
