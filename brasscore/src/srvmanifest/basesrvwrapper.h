#pragma once

#include "brasscore_global.h"
#include "srvmanifest/exeinstance.h"

#include <QObject>

namespace brass {

// Runs one program of a run queue as a child process and starts it again
// whenever it ends while it is wanted.
class BRASSCORE_EXPORT BaseSrvWrapper : public QObject
{
    Q_OBJECT
public:
    // A new wrapper for the program, owned by parent (or by the caller).
    static BaseSrvWrapper *create(const ExeInstance &instance, QObject *parent);

    ExeInstance instance() const;

    virtual bool isValid() const;
    virtual bool isRunned() const = 0;

signals:
    void started(const QString &exe);
    void finished(const QString &exe);

public slots:
    void start(bool sync = false);
    void stop(bool sync = false);

protected:
    BaseSrvWrapper(const ExeInstance &instance, QObject *parent);

    virtual void doStart(bool sync) = 0;
    virtual void doStop(bool sync) = 0;

    ExeInstance instance_;
    // The program is wanted: its end starts it again.
    bool keepRunning_ = false;
};

} // namespace brass
