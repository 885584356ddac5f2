#pragma once

// A running HTTP worker on its own thread for the server tests, with a
// request handler whose behaviour is chosen by the request path.

#include "httpserver/httprequest.h"
#include "httpserver/httprequesthandler.h"
#include "httpserver/httpresponse.h"
#include "httpserver/httpworker.h"
#include "sockettestsupport.h"
#include "workers/abstractworkerthread.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <stdexcept>

struct HandlerStats
{
    std::atomic<int> served{0};
    std::atomic<int> inService{0};
    std::atomic<int> maxDepth{0};
    // Ends a /stuck handler.
    std::atomic<bool> releaseStuck{false};
    // Checks of "slow" credentials begun.
    std::atomic<int> slowChecks{0};
};

// /slow?ms=N waits N ms in a nested event loop as the fiscal API does while
// a register works; /fiscal?ms=N does the same as a priority request; /linger?ms=N answers
// at once and then waits N ms the same way; /hang waits 60 s the same way; /polite waits 60 s
// unless interrupted; /stuck sleeps up to 60 s regardless, until the test
// releases it (HandlerStats::releaseStuck); /spin?ms=N keeps the processor
// busy for N ms without ever waiting; /throw throws; /nothing
// writes nothing; /big?mb=N writes N MiB in 1 MiB parts; /bigclose?mb=N
// writes N MiB (and kb=M KiB) as one last part ended by the close,
// /bigone?mb=N the same with its length; /echo answers with
// what was parsed; anything else answers "path=<path>". Credentials:
// "Authorization: login <name>" are good for <name>, "Authorization: bad"
// are refused (401, before the body too), "Authorization: slow" too, after
// a check of up to 10 s (until releaseStuck); "Authorization: slow login
// <name>" are good for <name> after such a check; none pass, counted by
// address.
class ScriptedHandler : public HttpRequestHandler
{
public:
    explicit ScriptedHandler(HandlerStats *stats) : stats(stats) {}

    void service(HttpRequest &request, HttpResponse &response) override
    {
        thread_local int depth = 0;
        ++depth;
        int seen = stats->maxDepth.load();
        while (depth > seen && !stats->maxDepth.compare_exchange_weak(seen, depth)) {
        }
        ++stats->inService;
        ++stats->served;
        struct Leave
        {
            HandlerStats *stats;
            int &depth;
            ~Leave()
            {
                --stats->inService;
                --depth;
            }
        } leave{stats, depth};

        const QByteArray path = request.getPath();
        if (checkBeforeBody(request).size()) {
            response.setStatus(401, "refused");
            response.write("refused", true);
        } else if (path == "/slow" || path == "/hang" || path == "/fiscal") {
            const int ms = path == "/hang" ? 60000 : request.getParameter("ms").toInt();
            QEventLoop loop;
            QTimer::singleShot(ms, &loop, &QEventLoop::quit);
            loop.exec();
            response.write("done " + path + ' ' + request.getParameter("id"), true);
        } else if (path == "/linger") {
            // Answers at once, then goes on for N ms (storing what it
            // answered, say) before its request ends.
            response.write("path=" + path + request.getParameter("id"), true);
            QEventLoop loop;
            QTimer::singleShot(request.getParameter("ms").toInt(), &loop, &QEventLoop::quit);
            loop.exec();
        } else if (path == "/polite") {
            // Waits for a minute unless the server asks it to give up.
            for (int i = 0; i < 6000 && !QThread::currentThread()->isInterruptionRequested(); ++i)
                QThread::msleep(10);
            response.write("interrupted", true);
        } else if (path == "/stuck") {
            // Ignores every request to stop for up to a minute.
            for (int i = 0; i < 6000 && !stats->releaseStuck.load(); ++i)
                QThread::msleep(10);
        } else if (path == "/spin") {
            QElapsedTimer clock;
            clock.start();
            const qint64 ms = request.getParameter("ms").toLongLong();
            while (clock.elapsed() < ms) {
            }
            response.write("spun", true);
        } else if (path == "/throw") {
            throw std::runtime_error("handler failure");
        } else if (path == "/nothing") {
            return;
        } else if (path == "/big") {
            const QByteArray block(1 << 20, 'x');
            const int parts = request.getParameter("mb").toInt();
            for (int i = 0; i < parts; ++i)
                response.write(block, false);
            response.write(QByteArray(), true);
        } else if (path == "/bigclose" || path == "/bigone") {
            // One last part, ended by closing the connection or by its length.
            if (path == "/bigclose")
                response.setHeader("Connection", "close");
            response.write(QByteArray((request.getParameter("mb").toInt() << 20) + (request.getParameter("kb").toInt() << 10),
                                      'x'),
                           true);
        } else if (path == "/echo") {
            response.setHeader("Content-Type", "text/plain");
            response.write(request.getMethod() + ' ' + path + " a=" + request.getParameter("a") + " b="
                               + request.getParameter("b") + " body=" + request.getBody(),
                           true);
        } else {
            response.write("path=" + path + request.getParameter("id"), true);
        }
    }

    bool isPriorityRequest(const QByteArray &, const QByteArray &path) const override
    {
        return path == "/fiscal";
    }

    QByteArray checkBeforeBody(HttpRequest &head) const override
    {
        QByteArray credentials = head.getHeader("Authorization");
        if (credentials == "slow" || credentials.startsWith("slow login ")) {
            // A check that takes long (a password hashed on a busy
            // machine): up to 10 s, or until released.
            ++stats->slowChecks;
            for (int i = 0; i < 1000 && !stats->releaseStuck.load(); ++i)
                QThread::msleep(10);
            if (credentials != "slow")
                credentials = credentials.mid(5);
        }
        if (credentials == "bad" || credentials == "slow")
            return "HTTP/1.1 401 refused\r\nConnection: close\r\nContent-Length: 7\r\n\r\nrefused";
        if (credentials.startsWith("login "))
            head.setCheckedLogin(credentials.mid(6));
        return QByteArray();
    }

private:
    HandlerStats *stats;
};

// Runs a Python script with the arguments; its standard output, or
// "<timeout>".
inline QByteArray runPython(const QString &script, const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return "<timeout>";
    }
    return process.readAllStandardOutput();
}

// Threads of this process (Linux); -1 where unknown.
inline int processThreadCount()
{
#ifdef Q_OS_LINUX
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
#else
    return -1;
#endif
}

// One HTTP worker on its own thread, configured through the listener
// settings file under ALLUSERSPROFILE.
class TestServer
{
public:
    ~TestServer() { stop(); }

    // `handlers`: makes the request handler (a ScriptedHandler by default).
    bool start(const QVariantMap &listenerSettings, HandlerStats *stats,
               HttpWorker::HandlerFactory handlers = HttpWorker::HandlerFactory())
    {
        const QString path = HttpWorker::settingsPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (listenerSettings.isEmpty())
            QFile::remove(path);
        else
            makeSettings(path, listenerSettings, QStringLiteral("LISTENER"));
        if (!handlers)
            handlers = [stats] { return new ScriptedHandler(stats); };
        worker = new HttpWorker(std::move(handlers));
        thread = new brass::AbstractWorkerThread(worker, nullptr);
        thread->start();
        const QDeadlineTimer deadline(10000);
        while (worker->listeningPort() == 0 && !deadline.hasExpired())
            QThread::msleep(5);
        port = worker->listeningPort();
        return port != 0;
    }

    bool stop(int timeoutMs = 30000)
    {
        if (!thread)
            return true;
        thread->quit();
        const bool ended = thread->wait(timeoutMs);
        if (ended)
            delete thread;
        thread = nullptr;
        worker = nullptr;
        return ended;
    }

    HttpWorker *worker = nullptr;
    brass::AbstractWorkerThread *thread = nullptr;
    quint16 port = 0;
};
