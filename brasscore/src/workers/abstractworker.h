#pragma once

#include "brasscore_global.h"

#include <QObject>

namespace brass {

// Base of every background component: an object without parent that lives
// in a thread of its own. Subclasses supply doStart() and doStop(), which
// run in the worker's thread.
class BRASSCORE_EXPORT AbstractWorker : public QObject
{
    Q_OBJECT
public:
    AbstractWorker();
    ~AbstractWorker() override;

protected:
    virtual bool doStart() = 0;
    virtual bool doStop() = 0;

signals:
    void started();
    void stopped();
    // Asks the hosting thread to end its event loop.
    void needQuit();

public slots:
    void start();
    void stop();
    void restart();
};

} // namespace brass
