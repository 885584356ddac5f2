#pragma once

// The fiscal HTTP API under test: a register stand-in on the real processing
// queue that answers tasks as a script says (at once, after a delay, or
// never), a profiles database with a small cabinet, and the HTTP worker with
// the request router on its own thread, listening on 127.0.0.1.

#include "../httpserver/sockettestsupport.h"
#include "api/apilinks.h"
#include "api/pindalerequesthandler.h"
#include "httpserver/httpworker.h"
#include "processing/fisctask.h"
#include "processing/processingqueue.h"
#include "profilesstandin.h"
#include "workers/abstractworkerthread.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

// What the register does with one task: store `result` after `delayMs`
// (0: at once; negative: never).
struct Scripted
{
    int delayMs = 0;
    quint16 code = 0;
    // A member "outcomeUnknown" goes to FiscTaskResult::outcomeUnknown
    // instead, one "filesFault" to FiscTaskResult::filesFault, one
    // "causedByRequest" to FiscTaskResult::causedByRequest.
    QVariantMap data;
};

// A register working thread stand-in: takes every task queued under its key
// and stores the scripted result; records the tasks it took.
class RegisterStandIn : public QObject
{
public:
    using Script = std::function<Scripted(const FiscTask &)>;

    RegisterStandIn(const QString &key, Script script, const QString &regNumber = QString())
        : key(key), script(std::move(script))
    {
        ProcessingQueue queue;
        if (regNumber.isEmpty())
            queue.registerKey(key);
        else
            queue.registerKeyWithAlias(key, regNumber);
        moveToThread(&thread);
        connect(ProcessingQueue::notifier(key), &TaskQueueNotifier::taskQueued, this, [this] { drain(); },
                Qt::QueuedConnection);
        thread.start();
        QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
    }

    ~RegisterStandIn() override
    {
        ProcessingQueue().removeKey(key);
        thread.quit();
        thread.wait();
    }

    QList<FiscTask> tasks() const
    {
        QMutexLocker locker(&mutex);
        return seen;
    }

    const QString key;

private:
    void drain()
    {
        ProcessingQueue queue;
        FiscTask task;
        while (queue.dequeue(key, task)) {
            {
                QMutexLocker locker(&mutex);
                seen.append(task);
            }
            const Scripted step = script ? script(task) : Scripted();
            if (step.delayMs < 0)
                continue;
            FiscTaskResult result;
            result.setTask(task);
            result.setResult(step.code);
            QVariantMap data = step.data;
            result.setOutcomeUnknown(data.take(QStringLiteral("outcomeUnknown")).toString());
            result.setFilesFault(data.take(QStringLiteral("filesFault")).toString());
            result.setCausedByRequest(data.take(QStringLiteral("causedByRequest")).toBool());
            result.setData(data);
            if (step.delayMs == 0)
                queue.storeResult(result);
            else
                QTimer::singleShot(step.delayMs, this, [result] { ProcessingQueue().storeResult(result); });
        }
    }

    Script script;
    QThread thread;
    mutable QMutex mutex;
    QList<FiscTask> seen;
};

inline QString md5Hex(const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The cabinet of the tests: cabinet 7 with the cashier 79001112233/secret
// (id 1), a blocked cashier 79002223344 (id 2), a deleted one 79003334455
// (id 3), one with the password "пароль" 79004445566 (id 4); terminal T1;
// registers of model 5: 100001 and 100002 of INN 7701234567, 200001 of INN
// 500100732259; nobody restricted.
inline QStringList cabinetRows()
{
    const QString secret = md5Hex(QStringLiteral("secret"));
    return {"insert into cabinets values (7, 0, 'shop')",
            QStringLiteral("insert into cashiers (id, cabinetId, options, name, inn, phone, passwordHash) values "
                           "(1, 7, 0, 'Ivanova', '', '79001112233', '%1'), (2, 7, 2, 'Blocked', '', '79002223344', "
                           "'%1'), (3, 7, 1, 'Deleted', '', '79003334455', '%1'), (4, 7, 0, 'Petrov', '', "
                           "'79004445566', '%2')")
                .arg(secret, md5Hex(QStringLiteral("пароль"))),
            "insert into juristics (id, cabinetId, name, inn) values (1, 7, 'A', '7701234567'), (2, 7, 'B', "
            "'500100732259')",
            "insert into cbHardwares (id, model, modelName) values (1, 5, 'M5')",
            "insert into cbClients (id, cabinetId, serial) values (1, 7, 'T1')",
            "insert into cashboxes (id, cabinetId, hardwareId, serial, inn) values (1, 7, 1, '100001', "
            "'7701234567'), (2, 7, 1, '100002', '7701234567'), (3, 7, 1, '200001', '500100732259')"};
}

// The profiles database and its link for this process.
struct ProfilesFixture
{
    QString path;

    bool create(const QString &folder, const QStringList &extra = QStringList())
    {
        path = folder + QStringLiteral("/profiles.db");
        QFile::remove(path);
        if (!ProfilesStandIn::create(path, cabinetRows() + extra))
            return false;
        const QString file = path;
        ApiLinks::setProfilesFactory([file] { return std::make_unique<ProfilesStandIn>(file); });
        return true;
    }

    ~ProfilesFixture() { ApiLinks::setProfilesFactory(nullptr); }
};

// The HTTP worker with the router, on 127.0.0.1 at a free port. The settings
// live under ALLUSERSPROFILE, which points into the test's folder.
class ApiServer
{
public:
    ~ApiServer() { stop(); }

    bool start(const QString &folder, const QVariantMap &pindale = QVariantMap())
    {
        qputenv("ALLUSERSPROFILE", folder.toUtf8());
        const QString listener = HttpWorker::settingsPath();
        QDir().mkpath(QFileInfo(listener).absolutePath());
        // No port: the test's worker takes any free one.
        makeSettings(listener, {{"host", "127.0.0.1"}}, QStringLiteral("LISTENER"));
        const QString config = folder + QStringLiteral("/nalvex/.config/tessavid.conf");
        if (!pindale.isEmpty())
            makeSettings(config, pindale, QStringLiteral("PINDALE"));
        else
            QFile::remove(config);
        worker = new HttpWorker([] { return new PindaleRequestHandler; });
        thread = new brass::AbstractWorkerThread(worker, nullptr);
        thread->start();
        const QDeadlineTimer deadline(10000);
        while (worker->listeningPort() == 0 && !deadline.hasExpired())
            QThread::msleep(5);
        port = worker->listeningPort();
        return port != 0;
    }

    void stop()
    {
        if (!thread)
            return;
        thread->quit();
        thread->wait();
        delete thread;
        thread = nullptr;
        worker = nullptr;
    }

    // One request on a new connection; the whole answer (head and body).
    QByteArray exchange(const QByteArray &request) const
    {
        RawClient client;
        if (!client.connectTo(port))
            return QByteArray();
        client.send(request);
        return client.readAnswer(70000);
    }

    quint16 port = 0;

private:
    HttpWorker *worker = nullptr;
    brass::AbstractWorkerThread *thread = nullptr;
};

inline QByteArray basic(const QByteArray &login, const QByteArray &password)
{
    return "Basic " + (login + ':' + password).toBase64();
}

// Parts of a raw answer.
struct Answer
{
    explicit Answer(const QByteArray &raw)
    {
        const int end = raw.indexOf("\r\n\r\n");
        const QByteArray head = end < 0 ? raw : raw.left(end);
        body = end < 0 ? QByteArray() : raw.mid(end + 4);
        const QList<QByteArray> lines = head.split('\n');
        if (!lines.isEmpty()) {
            const QByteArray status = lines.first().trimmed();
            const int a = status.indexOf(' ');
            const int b = status.indexOf(' ', a + 1);
            code = status.mid(a + 1, b < 0 ? -1 : b - a - 1).toInt();
            reason = b < 0 ? QByteArray() : status.mid(b + 1);
        }
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                headers.insert(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
        }
    }

    int code = 0;
    QByteArray reason;
    QMultiMap<QByteArray, QByteArray> headers;
    QByteArray body;
};
