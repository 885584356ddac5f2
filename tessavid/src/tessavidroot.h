#pragma once

#include "service/servicebase.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

class QLocalServer;
class QTcpServer;
class QThread;

class FiscalThreadsController;
class MgrCommandsExecutor;
class MgrHttpsWorker;

namespace brass {
class AbstractWorkerThread;
}

// The fiscal server's service root: start brings the server up (logging,
// single-instance guard, version file, tag templates, local command socket,
// register threads, cloud session, time zones, HTTP listener, cloud exchange
// worker and command executor), pause takes the moving parts
// down, resume brings them back and stop is pause plus closing the log.
// Everything here runs on the main thread.
class TessavidRoot : public QObject, public brass::ServiceBase
{
    Q_OBJECT
public:
    TessavidRoot(int &argc, char **argv);
    ~TessavidRoot() override;

    QString runDirectory() const override;
    // A work root the settings name that is not there.
    QString startRefusal() const override;

    // "<run folder>/tessavidcommander".
    static QString localSocketPath();
    // Port of the single-instance guard on 127.0.0.1: $TESSAVID_GUARD_PORT
    // when it holds a port number, else 65001.
    static quint16 guardPort();
    // The map with the values of "password" and "idSession" (at any depth) masked.
    static QVariant maskedForLog(const QVariant &value);
    // The answer to one request of the local command socket.
    QByteArray answerLocalRequest(const QByteArray &request, const QString &cutShort);

    static const QString SERVICE_NAME;
    static const QString APP_VERSION;
    static const QString ORGANISATION_NAME;
    static const QString ORGANISATION_DOMAIN;
    static const QString LOCAL_SOCKET_NAME;
    static const QString SESSION_KEY;
    static const int MaxLocalConnections = 8;
    // Whether a worker's thread was left running at a stop (it did not end
    // in time): the process then ends without running the libraries'
    // destructors, which that thread may still be using (main).
    static bool threadLeftRunning();
    // How long a stop waits for a worker's thread, and the process at its
    // end for the global thread pool's tasks.
    static constexpr int kWorkerStopWaitMs = 5000;

protected:
    void start() override;
    void pause() override;
    void resume() override;
    void stop() override;

public slots:
    void setUpLocale(const QLocale &locale);
    void setUpLocale();
    void processLocalCmd();
    // Stores a handed-over session; false with the refusal (empty: invalid
    // data) when it is not taken, else the message that says what was kept.
    bool updateSession(const QVariantMap &sessionData, QString *refusal, QString *message);

private:
    void abandonStart(const QString &detail);
    // Refuses the start when a database of a newer version was found (true).
    bool refuseNewerFiles();
    // What pause and stop take down, in their order.
    void takeDown();
    bool takeGuardPort();
    void startLocalServer();
    void startThreadsController();
    void startHttpListener(bool logIt);
    // The cloud command executor on a new thread of its own, not started
    // yet (an earlier one is ended first); its thread starts after the
    // exchange worker's.
    MgrCommandsExecutor *createCommandsExecutor(bool logIt);
    // The exchange worker and the command executor, each on a new thread
    // (earlier ones ended first), joined by the executor's
    // uploadCommandResults() -> the worker's upload() (queued); the
    // worker's thread starts first.
    void startCloudWorkers(bool logIt);
    MgrHttpsWorker *createHttpsWorker(bool logIt);
    // Ends the exchange worker's thread, waiting kWorkerStopWaitMs at most
    // (see the source); the flag leftRunning tells that one was left.
    void stopHttpsWorker();
    static QAtomicInt &leftRunning();
    void startCommandsExecutor();
    void stopCommandsExecutor();
    // The stored cloud session becomes the current one and the stored TLS
    // credentials the process default.
    void restoreCloudSession();

    QPointer<brass::AbstractWorkerThread> httpThread;
    QPointer<FiscalThreadsController> threadsController;
    QPointer<QLocalServer> localServer;
    // Threads of the management exchange worker and the cloud command
    // executor.
    QPointer<QThread> mgrHttpsThread;
    // The start's first reading of every register's journal.
    QPointer<QThread> journalsReading;
    QPointer<QThread> mgrCommandsThread;
    QPointer<QTcpServer> guardServer;
    int localConnections_ = 0;
    // The group whose members may use the local command socket (-1: none).
    qint64 localGroup_ = -1;
};
