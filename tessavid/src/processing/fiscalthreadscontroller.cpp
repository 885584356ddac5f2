#include "processing/fiscalthreadscontroller.h"

#include "processing/frworkingthread.h"
#include "processing/modeexecutors.h"
#include "processing/processingqueue.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include <QDebug>

FiscalThreadsController::FiscalThreadsController(QObject* parent)
    : brass::AbstractWorkerController(parent)
{
}

FiscalThreadsController::~FiscalThreadsController() = default;

bool FiscalThreadsController::doStart()
{
    // The register threads build their executors from the mode table.
    installModeExecutors();
    QStringList keys;
    I2CTinyUsb::scanAdapters(keys);
    keys.sort();
    QStringList numbered;
    for (int i = 0; i < keys.size(); ++i)
        numbered << QStringLiteral("%1. %2").arg(i).arg(keys.at(i));
    qWarning().noquote() << keys.size() << "register(s) found:" << numbered.join(QLatin1Char('\n'));

    ProcessingQueue queue;
    for (const QString& key : qAsConst(keys)) {
        if (key.trimmed().isEmpty())
            continue;
        QString regNumber;
        if (EepromRegisters(key).getRegNumber(regNumber) != EepromNoError || regNumber.isEmpty())
            queue.registerKey(key);
        else
            queue.registerKeyWithAlias(key, regNumber, true);

        auto* worker = new FrWorkingThread(key);
        brass::AbstractWorkerThread* thread = addWorkerToThread(worker);
        connect(worker, &FrWorkingThread::fsStatusChanged, this, &FiscalThreadsController::fsStatusChanged,
                Qt::QueuedConnection);
        thread->start();
    }
    return true;
}

bool FiscalThreadsController::doStop()
{
    ProcessingQueue().clear();
    // A register thread waiting for its storage's answer would hold the
    // stop for the whole read time-out, and the next command's after it.
    FsWorker::setStopping(true);
    emit stopWorker();
    // Each register thread ends after its current turn; none is deleted
    // while it runs.
    const QList<QPointer<brass::AbstractWorkerThread>> threads = threads_;
    threads_.clear();
    for (const QPointer<brass::AbstractWorkerThread>& thread : threads) {
        if (!thread)
            continue;
        thread->quit();
        while (!thread->wait(STOP_WARNING_MS))
            qWarning().noquote() << "still waiting for register thread" << thread->objectName() << "to end";
        delete thread.data();
    }
    I2CTinyUsb::closeAllAdapters();
    FsWorker::setStopping(false);
    return true;
}

void FiscalThreadsController::processStartedWorker()
{
}
