#pragma once

// One register's operator link as the register thread runs it: an OfdWorker
// on a worker thread of its own, driven through queued calls, with its
// signals collected on the test's thread.

#include "processing/ofdworker.h"

#include "fsstatus.h"
#include "workers/abstractworkerthread.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>

class OfdLink : public QObject
{
public:
    OfdLink(const QString& key, const QString& host, quint16 port)
        : worker(new OfdWorker(key, OfdData(QStringLiteral("7704211201"), host, port)))
        , thread(worker, nullptr)
    {
        connect(worker, &OfdWorker::receiptRecieved, this, [this](QByteArray data) { receipts.append(data); },
                Qt::QueuedConnection);
        connect(worker, &OfdWorker::connectionStateChanged, this, [this](bool up) { states.append(up); },
                Qt::QueuedConnection);
        connect(worker, &OfdWorker::messagesLost, this, [this](int count) { lost += count; }, Qt::QueuedConnection);
        thread.start();
    }
    ~OfdLink() override { stop(); }

    // Stores the storage number the worker takes from the status registry.
    static void setFsNumber(const QString& key, const QByteArray& number)
    {
        pellan::FsStatus status;
        status.parseFsNumber(number);
        pellan::FsStatusW::setStatus(key, status);
    }

    void send(const QByteArray& data)
    {
        QMetaObject::invokeMethod(worker, "sendDocument", Qt::QueuedConnection, Q_ARG(QByteArray, data));
    }
    void call(const char* slot)
    {
        QMetaObject::invokeMethod(worker, slot, Qt::QueuedConnection);
    }
    // Returns once the worker's thread has handled everything queued before;
    // false when the thread did not get to it (stuck or gone).
    bool sync()
    {
        if (!thread.isRunning() || worker.isNull())
            return false;
        return QMetaObject::invokeMethod(worker, [] {}, Qt::BlockingQueuedConnection);
    }
    bool stop()
    {
        thread.quit();
        return thread.wait(20000);
    }

    bool connected() const { return !states.isEmpty() && states.last(); }
    bool everConnected() const { return states.contains(true); }
    // A report of "down" after having been up.
    bool closedAfterConnect() const
    {
        const int up = states.indexOf(true);
        return up >= 0 && states.indexOf(false, up) > up;
    }

    // The operator connection was up and has ended, and the worker has
    // handled its end: what the peer sent before closing has been delivered
    // by then. ("down" is reported already while the socket is closing.)
    bool streamEnded()
    {
        if (!closedAfterConnect() || !thread.isRunning() || worker.isNull())
            return false;
        bool ended = false;
        QMetaObject::invokeMethod(
            worker,
            [this, &ended] {
                const QAbstractSocket* socket = worker->findChild<QAbstractSocket*>();
                ended = !socket || socket->state() == QAbstractSocket::UnconnectedState;
            },
            Qt::BlockingQueuedConnection);
        // Signals the worker sent before are queued to this thread.
        if (ended)
            QCoreApplication::processEvents();
        return ended;
    }

    QPointer<OfdWorker> worker;
    brass::AbstractWorkerThread thread;
    QList<QByteArray> receipts;
    QList<bool> states;
    int lost = 0;   // messages the worker reported as getting no answer
};
