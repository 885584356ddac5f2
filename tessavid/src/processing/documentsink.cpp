#include "processing/documentsink.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex sinkMutex;
QSharedPointer<DocumentSink>& sinkSlot()
{
    static QSharedPointer<DocumentSink> sink;
    return sink;
}
} // namespace

DocumentSink::~DocumentSink() = default;

void DocumentSink::install(const QSharedPointer<DocumentSink>& sink)
{
    QMutexLocker lock(&sinkMutex);
    sinkSlot() = sink;
}

QSharedPointer<DocumentSink> DocumentSink::installed()
{
    QMutexLocker lock(&sinkMutex);
    return sinkSlot();
}
