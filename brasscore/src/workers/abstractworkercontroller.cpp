/*
 * Runs workers in threads of their own and tracks those threads through weak pointers. The
 * stopWorker signal asks the threads to quit; a finished thread is deleted, its entry in threads_
 * turns null, and processStoppedWorker removes it. The stopping loops wait for the list to empty
 * and process events meanwhile, because the deletion is carried out by the event handling of the
 * controller's own thread.
 */
#include "workers/abstractworkercontroller.h"

#include <QCoreApplication>

namespace brass {

AbstractWorkerController::AbstractWorkerController(QObject *parent)
    : QObject(parent)
{
}

AbstractWorkerController::~AbstractWorkerController()
{
    // Thread objects are children of the controller; deleting one that still
    // runs would abort the process. Ask them all to end and wait for them.
    emit stopWorker();
    for (const auto &thread : qAsConst(threads_)) {
        if (!thread.isNull())
            thread->wait();
    }
}

int AbstractWorkerController::threadsCount() const
{
    // Entries of threads already deleted are null until the next clean-up.
    return threads_.size() - threads_.count(QPointer<AbstractWorkerThread>());
}

void AbstractWorkerController::start()
{
    // A start that fails midway may leave threads running, so they are asked to quit.
    if (doStart())
        emit started();
    else
        emit stopWorker();
}

void AbstractWorkerController::beginStopping()
{
    // Only sends the request and does not wait for the threads, unlike stop().
    emit stopWorker();
}

void AbstractWorkerController::stop()
{
    doStop();
    emit stopped();
}

void AbstractWorkerController::killThreads()
{
    doKillThreads();
    emit stopped();
}

void AbstractWorkerController::workerStarted()
{
    processStartedWorker();
}

void AbstractWorkerController::workerStopped()
{
    processStoppedWorker();
}

AbstractWorkerThread *AbstractWorkerController::addWorkerToThread(AbstractWorker *worker)
{
    if (!worker)
        return nullptr;
    auto *thread = new AbstractWorkerThread(worker, this);
    threads_.append(QPointer<AbstractWorkerThread>(thread));

    connect(this, SIGNAL(stopWorker()), thread, SLOT(quit()));
    connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater()));
    // Queued, so the slot runs in the controller's thread although the worker emits from its own.
    connect(worker, SIGNAL(started()), this, SLOT(workerStarted()), Qt::QueuedConnection);
    // Tied to destroyed() and not finished(), because the entry turns null only on deletion.
    connect(thread, SIGNAL(destroyed()), this, SLOT(workerStopped()));
    return thread;
}

bool AbstractWorkerController::doStop()
{
    emit stopWorker();
    while (!threads_.isEmpty()) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
        processStoppedWorker();
    }
    return true;
}

bool AbstractWorkerController::doKillThreads()
{
    while (!threads_.isEmpty()) {
        // The index moves on only past a live entry; after a removal the next entry slides into
        // the same place.
        for (int i = 0; i < threads_.size();) {
            if (!threads_.at(i).isNull())
                threads_.at(i)->terminate();
            QThread::msleep(100);
            QCoreApplication::processEvents();
            // Processing events may already have dropped dead entries.
            if (i >= threads_.size())
                break;
            if (!threads_.at(i).isNull())
                ++i;
            else
                threads_.removeAt(i);
        }
    }
    return true;
}

void AbstractWorkerController::processStartedWorker()
{
}

void AbstractWorkerController::processStoppedWorker()
{
    // A null pointer equals each cleared entry, so one call drops them all.
    threads_.removeAll(QPointer<AbstractWorkerThread>());
}

} // namespace brass
