#pragma once

#include "processing/fisctask.h"

#include <QString>

// Bodies of the queue operations of ProcessingQueue. It has no members:
// all state lives in the process-wide registries.
class ProcessingQueuePrivate
{
public:
    bool enqueue(const FiscTask& task);
    bool dequeue(const QString& key, FiscTask& out);
    bool registerKeyWithAlias(const QString& key, const QString& alias, bool lock);
    bool addAlias(const QString& key, const QString& alias, bool lock);
    void clear();
};
