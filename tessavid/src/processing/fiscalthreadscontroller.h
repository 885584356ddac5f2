#pragma once

#include "workers/abstractworkercontroller.h"

#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

// Looks, every SCAN_INTERVAL_MS on a thread of its own, for boards plugged in
// since the last look (I2CTinyUsb::scanNewAdapters: one enumeration of the
// bus when nothing changed) and reports their keys.
class BoardWatch : public QThread
{
    Q_OBJECT
public:
    static constexpr int SCAN_INTERVAL_MS = 2000;

    explicit BoardWatch(QObject* parent = nullptr);
    ~BoardWatch() override;
    // Ends the looking and waits for the thread.
    void finish();

signals:
    void boardsFound(QStringList keys);

protected:
    void run() override;

private:
    QMutex m_mutex;
    QWaitCondition m_wake;
    bool m_finishing = false;
};

// Brings the registers of the machine to life and takes them down again: on
// start it finds every board, makes each register reachable in the task
// queues by its key (and its registration number) and starts one working
// thread per board; while it runs, a board plugged in (also one absent at
// start) gets its thread the same way, and one unplugged and plugged back
// is served again by the thread it had (one thread per key, for good); on
// stop it drops the queued tasks, ends every register thread and closes the
// adapters. Runs on the main thread.
class FiscalThreadsController : public brass::AbstractWorkerController
{
    Q_OBJECT
public:
    static constexpr int STOP_WARNING_MS = 10000;

    explicit FiscalThreadsController(QObject* parent = nullptr);
    ~FiscalThreadsController() override;

signals:
    void fsStatusChanged(QString key);

protected:
    bool doStart() override;
    bool doStop() override;
    void processStartedWorker() override;

private slots:
    void serveBoards(const QStringList& keys);

private:
    // Starts the register thread of a key that has none yet.
    void startRegister(const QString& key);
    void stopWatch();

    QSet<QString> m_served;
    BoardWatch* m_watch = nullptr;
    bool m_stopping = false;
};
