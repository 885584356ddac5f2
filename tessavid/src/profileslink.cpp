#include "profileslink.h"

#include "api/apilinks.h"
#include "httpserver/httpserverlog.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/mgrrequestprocessor.h"
#include "mgr/morlentstatuscreator.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "network/appsession.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace {

// The cashier checks of the handler threads run on a fixed set of reader
// threads, each keeping its own read-only connection to the profiles
// database. The handler pool grows with the load and shrinks after it, and
// SQLite does not close a connection's file while other connections of the
// process hold locks on it: it keeps the descriptor for the next open. A
// connection on each handler thread would leave a descriptor (and its page
// cache's memory) behind for every handler that ended; a fixed set opens no
// more connections under load.
class ProfileReaders
{
public:
    static constexpr int kReaders = 4;

    ProfileReaders()
    {
        for (int i = 0; i < kReaders; ++i) {
            QThread *thread = QThread::create([this] { serve(); });
            thread->setObjectName(QStringLiteral("profiles-reader"));
            m_threads.emplace_back(thread);
            thread->start();
        }
    }

    ~ProfileReaders()
    {
        {
            QMutexLocker lock(&m_mutex);
            m_stopping = true;
        }
        m_queued.wakeAll();
        for (const std::unique_ptr<QThread> &thread : m_threads)
            thread->wait();
    }

    // Runs `work` on one of the reader threads; returns once it is done
    // (rethrowing what it threw).
    //
    // A check costs the caller two thread wake-ups: a reader's and its own
    // when the answer is there. The reader is woken after the lock is let
    // go, so that it never wakes only to wait for that lock, and the answer
    // wakes the caller through the task's own state, not through the
    // readers' lock (each lock passed on meant two wake-ups more, and a
    // receipt's checks took four hand-overs).
    void run(const std::function<void()> &work)
    {
        // The warnings the work writes of a refusal (an access check's) go
        // with the request served on the calling thread, held there as they
        // would be had the check run on that thread.
        QStringList held;
        QString kind;
        const auto task = std::make_shared<std::packaged_task<void()>>([&work, &held, &kind] {
            const RefusalLog::RequestLines lines;
            work();
            held = RefusalLog::RequestLines::take(&kind);
        });
        std::future<void> done = task->get_future();
        {
            QMutexLocker lock(&m_mutex);
            m_tasks.push_back(task);
        }
        m_queued.wakeOne();
        done.get();
        for (const QString &line : qAsConst(held))
            RefusalLog::refusalLine(line, kind);
    }

private:
    using Task = std::shared_ptr<std::packaged_task<void()>>;

    void serve()
    {
        // Each reader opens its connection at once (it stays open while the
        // thread lives), so the descriptors do not grow with the load.
        { SrvProfileManager opening; }
        QMutexLocker lock(&m_mutex);
        for (;;) {
            while (m_tasks.empty() && !m_stopping)
                m_queued.wait(&m_mutex);
            if (m_tasks.empty())
                return;
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            // What the work throws goes to the caller through the task's
            // state; the reader holds the task until it has run.
            (*task)();
            task.reset();
            lock.relock();
        }
    }

    QMutex m_mutex;
    QWaitCondition m_queued;
    std::deque<Task> m_tasks;
    bool m_stopping = false;
    std::vector<std::unique_ptr<QThread>> m_threads;
};

// The four cashier checks of the API, each answered by a read-only profile
// store made for it on one of the reader threads.
class ProfileStoreCashiers : public CashierProfiles
{
public:
    explicit ProfileStoreCashiers(std::shared_ptr<ProfileReaders> readers) : m_readers(std::move(readers)) {}

    bool loadCashier(const QString &login, const QString &passwordHash, CashierData &cashier) override
    {
        bool found = false;
        m_readers->run([&] {
            SrvProfileManager store;
            found = store.loadCashier(login, passwordHash, true, cashier);
            m_readFailed = store.readFailed();
            m_loginKnown = store.loginKnown();
        });
        return found;
    }
    bool readFailed() const override
    {
        return m_readFailed;
    }
    bool loginKnown() const override
    {
        return m_loginKnown;
    }
    bool checkCashierClient(const CashierData &cashier, const QString &clientSerial, qint64 &clientId) override
    {
        bool allowed = false;
        m_readers->run([&] { allowed = SrvProfileManager().checkCashierClient(cashier, clientSerial, clientId); });
        return allowed;
    }
    bool checkCashierCashbox(const CashierData &cashier, const QString &model, const QString &serial,
                             qint64 clientId, QString &inn) override
    {
        bool allowed = false;
        m_readers->run(
            [&] { allowed = SrvProfileManager().checkCashierCashbox(cashier, model, serial, clientId, inn); });
        return allowed;
    }
    bool checkCashierInn(const CashierData &cashier, const QString &inn, qint64 clientId,
                         QList<ApiCashbox> &cashboxes) override
    {
        cashboxes.clear();
        m_readers->run([&] {
            SrvProfileManager store;
            QList<CashboxData> found;
            if (!store.checkCashierInn(cashier, inn, clientId, found))
                return;
            for (const CashboxData &box : qAsConst(found)) {
                int model = box.hardware().officialModel();
                if (model < 0) {
                    CbHwData hardware;
                    if (!store.getCbHardware(box.hardwareId(), hardware))
                        continue;   // a register without readable hardware cannot be keyed
                    model = hardware.officialModel();
                }
                ApiCashbox item;
                item.idCabinet = box.idCabinet();
                item.inn = box.inn();
                item.serialNo = box.serialNo();
                item.officialModel = model;
                cashboxes << item;
            }
        });
        return !cashboxes.isEmpty();
    }

private:
    std::shared_ptr<ProfileReaders> m_readers;
    bool m_readFailed = false;
    bool m_loginKnown = false;
};

// The manager endpoints of the API: one processor per request.
class ManagerRequests : public ManagerEndpoint
{
public:
    bool service(HttpRequest &request, HttpResponse &response) override
    {
        return m_processor.service(request, response);
    }

private:
    MgrRequestProcessor m_processor;
};

ManagerSession currentManagerSession()
{
    const mgrapi::AppSession session = mgrapi::AppSession::currentSession();
    ManagerSession result;
    result.loggedIn = session.isLoggined();
    result.dealerId = session.dealerId();
    result.login = session.login();
    result.password = session.password();
    return result;
}

} // namespace

namespace TessavidLinks {

void install()
{
    // The reader threads start with the first check and end when the last
    // store of the link removed is gone.
    auto readers = std::make_shared<std::shared_ptr<ProfileReaders>>();
    auto starting = std::make_shared<QMutex>();
    ApiLinks::setProfilesFactory([readers, starting] {
        QMutexLocker lock(starting.get());
        if (!*readers)
            *readers = std::make_shared<ProfileReaders>();
        return std::unique_ptr<CashierProfiles>(new ProfileStoreCashiers(*readers));
    });
    ApiLinks::setSessionSource(currentManagerSession);
    // Every request the fiscal HTTP API served counts in the statistics.
    ApiLinks::setRequestCounter(&MorlentStatusCreator::countRequest);
    // Enrolment and the manager status document under /manager/.
    ApiLinks::setManagerFactory([] { return std::unique_ptr<ManagerEndpoint>(new ManagerRequests); });
    // A register named by its registration number while its board is away.
    ApiLinks::setRegisterOfNumber([](const QString &regNumber) { return DocumentsDataManager().registerOf(regNumber); });
}

void remove()
{
    ApiLinks::setProfilesFactory(ApiLinks::ProfilesFactory());
    ApiLinks::setSessionSource(ApiLinks::SessionSource());
    ApiLinks::setRequestCounter(ApiLinks::RequestCounter());
    ApiLinks::setManagerFactory(ApiLinks::ManagerFactory());
    ApiLinks::setRegisterOfNumber(ApiLinks::RegisterOfNumber());
}

} // namespace TessavidLinks
