/*
 * Runs the subclass hooks and announces a start or stop only when its hook succeeded.
 */
#include "workers/abstractworker.h"

namespace brass {

AbstractWorker::AbstractWorker()
    : QObject(nullptr)
{
}

AbstractWorker::~AbstractWorker() = default;

void AbstractWorker::start()
{
    if (doStart())
        emit started();
}

void AbstractWorker::stop()
{
    if (doStop())
        emit stopped();
}

void AbstractWorker::restart()
{
    if (!doStop())
        return;
    // A successful restart emits nothing.
    if (!doStart())
        emit stopped();
}

} // namespace brass
