/*
 * Brings outside requests into a running service: lines from the control socket and signals both
 * arrive in slots run by the Qt event loop.
 */
#pragma once

#include "service/instancelock.h"
#include "service/servicebase.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <memory>

class QLocalServer;
class QLocalSocket;
class QSocketNotifier;

namespace brass {

// The running copy's side of the service: the instance lock, the control
// socket and the SIGTERM/SIGINT self-pipe.
class ServiceBasePrivate : public QObject
{
    Q_OBJECT
public:
    ServiceBasePrivate(ServiceBase *q, int &argc, char **argv, const QString &name);
    ~ServiceBasePrivate() override;

    bool installSignalHandlers();
    void restoreSignalHandlers();
    bool listenControl();
    void closeControl();

    ServiceBase *q;
    // QCoreApplication keeps a reference too, so the caller's variable must outlive this object.
    int &argc;
    char **argv;
    QString name;
    QString description;
    ServiceBase::ServiceFlags flags = ServiceBase::Default;
    ServiceController::StartupType startupType = ServiceController::AutoStartup;
    std::unique_ptr<QCoreApplication> ownApp;
    // Declared after ownApp, so it is destroyed before the application object.
    std::unique_ptr<InstanceLock> lock;
    bool anotherRunning = false;
    bool quitRequested = false;
    bool stopRequested = false;   // SIGTERM/SIGINT seen
    int exitCode = 0;
    bool paused = false;
    bool busy = false;
    QPointer<QLocalServer> control;
    // Clients of terminate take the open connection as a sign that the service has not ended; an
    // entry turns null when its socket is deleted.
    QList<QPointer<QLocalSocket>> waitingForEnd;
    QSocketNotifier *signalNotifier = nullptr;

private slots:
    void acceptControl();
    void signalArrived();

private:
    void readControl(QLocalSocket *socket);
    // The client waits up to 120 s for a line end, so the reply must carry one.
    void answer(QLocalSocket *socket, const QByteArray &text);
    QByteArray handleLine(const QByteArray &line, QLocalSocket *socket);
    QByteArray changeState(bool pause);
};

} // namespace brass
