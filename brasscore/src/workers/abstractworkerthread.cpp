#include "workers/abstractworkerthread.h"

#include "sys/threadcaches.h"

namespace brass {

AbstractWorkerThread::AbstractWorkerThread(AbstractWorker *worker, QObject *parent)
    : QThread(parent)
    , worker_(worker)
{
    Q_ASSERT(worker);
    const QString name = worker->objectName();
    setObjectName(name.isEmpty() ? QStringLiteral("AWT") + QLatin1String(worker->metaObject()->className()) : name);
    worker->moveToThread(this);

    connect(worker, SIGNAL(objectNameChanged(QString)), this, SLOT(workerObjectNameChanged(QString)),
            Qt::QueuedConnection);
    connect(this, SIGNAL(started()), this, SLOT(threadStarted()));
    connect(this, SIGNAL(finished()), this, SLOT(threadFinished()));
    connect(worker, SIGNAL(needQuit()), this, SLOT(quit()), Qt::QueuedConnection);
}

AbstractWorkerThread::~AbstractWorkerThread() = default;

void AbstractWorkerThread::run()
{
    // The guarded pointer is read here, in the new thread; the worker itself
    // only ever gets deleted in this thread (deleteLater below), unless its
    // owner deletes it early, which the guard then shows.
    if (worker_.isNull())
        return;
    // Asked to give its allocator cache back after a burst (ThreadCaches).
    QObject anchor;
    ThreadCaches::enrol(&anchor);
    worker_->start();
    exec();
    ThreadCaches::leave(&anchor);
    if (!worker_.isNull()) {
        worker_->stop();
        worker_->deleteLater();
    }
    worker_.clear();
}

void AbstractWorkerThread::threadStarted()
{
}

void AbstractWorkerThread::threadFinished()
{
}

void AbstractWorkerThread::workerObjectNameChanged(QString oName)
{
    if (!oName.isEmpty()) {
        setObjectName(QStringLiteral("AWT") + oName);
        return;
    }
    const QObject *source = sender();
    setObjectName(QStringLiteral("AWT") + QLatin1String(source ? source->metaObject()->className() : "AbstractWorker"));
}

} // namespace brass
