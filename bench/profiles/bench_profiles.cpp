// The profile store under load, on a profile of 10,000 cashiers (each with
// 3 terminals, 3 registers and 1 legal entity), 1,000 terminals and 500
// registers:
//
//  1. Authorisation as the fiscal HTTP API runs it, a new store per call:
//     loadCashier + checkCashierClient + checkCashierCashbox, and
//     checkCashierInn alone; p50/p99 at 1, 8 and 32 threads on an idle
//     database, then while another thread applies the large profile (every
//     check must still pass).
//  2. saveProfile: the full profile into an empty database, again over
//     itself, and a change of 10 records; time and write-lock time.
//
//   bench_profiles [--keep DIR] [--quick]
//
// With --keep the database stays in DIR/nalvex/tessavid/profiles for sqlite3.

#include "mgr/profiles/srvprofilemanager.h"
#include "mgr/profilesdbconnector.h"
#include "profilefixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace profilefixture;

namespace {

// bigProfile() and authorise() both wrap their numbers on these counts, so a change here reaches
// the stored profile and the checks together.
const int CASHIERS = 10000;
const int TERMINALS = 1000;
const int REGISTERS = 500;
const int ENTITIES = 100;

// Derived from the index alone, so authorise() can work out any cashier's password again without
// holding the profile.
QString password(int i)
{
    return QStringLiteral("pw%1").arg(i);
}

// The generation goes only into chId and the cashiers' names. Ids, passwords and allowed lists are
// the same in each generation, so authorise() can pass whichever generation is stored.
QVariantMap bigProfile(int generation)
{
    QVariantMap p = head();
    p.insert("cabinets", QVariantList{QVariantMap{{"id", 1}, {"name", "Main"}}});
    p.insert("timezones", QVariantList{QVariantMap{{"id", 5}, {"name", "UTC+5"}, {"deltaUtc", 300}, {"deltaMsk", 120}}});
    p.insert("juristicKinds", QVariantList{QVariantMap{{"id", 1}, {"name", "LLC"}}});
    QVariantList entities;
    for (int e = 0; e < ENTITIES; ++e)
        entities << QVariantMap{{"id", 100 + e}, {"idCabinet", 1}, {"idKind", 1}, {"name", QString("E%1").arg(e)},
                                {"inn", QString("77%1").arg(10000000 + e)}, {"email", "e@x"}, {"chId", generation}};
    p.insert("juristics", entities);
    p.insert("kkmHardwareType", QVariantList{QVariantMap{{"id", 1}, {"name", "KKT"}}});
    p.insert("kkmHardwares", QVariantList{QVariantMap{{"id", 21}, {"idHardwareType", 1}, {"officialModel", 67}}});
    QVariantList kkms;
    // Registers share the entities' INNs in turn: register 234 gets 7710000034, the INN of entity
    // 134.
    for (int r = 0; r < REGISTERS; ++r)
        kkms << kkm(1000 + r, QString("S%1").arg(r), QString("77%1").arg(10000000 + r % ENTITIES), 21,
                    {{"idTimezone", 5}, {"chId", generation}});
    p.insert("kkms", kkms);
    QVariantList terminals;
    for (int t = 0; t < TERMINALS; ++t) {
        QVariantList regs;
        // Steps of 7 give each terminal three different registers, wrapping at the end: terminal
        // 498 gets 1498, 1005 and 1012.
        for (int k = 0; k < 3; ++k)
            regs << 1000 + (t + k * 7) % REGISTERS;
        terminals << terminal(5000 + t, QString("T%1").arg(t), {{"idsAllowedKkm", regs}, {"chId", generation}});
    }
    p.insert("kkmTerminals", terminals);
    QVariantList cashiers;
    for (int c = 0; c < CASHIERS; ++c) {
        // Cashier 1234 has t = 234: terminals 5234, 5235 and 5236, registers 1234, 1241 and 1248,
        // entity 134. authorise() asks for the first terminal, the first register and that
        // entity's INN, so the formulas here and there must stay in step.
        const int t = c % TERMINALS;
        QVariantList terms{5000 + t, 5000 + (t + 1) % TERMINALS, 5000 + (t + 2) % TERMINALS};
        QVariantList regs{1000 + t % REGISTERS, 1000 + (t + 7) % REGISTERS, 1000 + (t + 14) % REGISTERS};
        cashiers << cashier(100000 + c, QString("9%1").arg(c), password(c),
                            {{"idsAllowedTerminal", terms}, {"idsAllowedKkm", regs},
                             {"idsAllowedJuristic", QVariantList{100 + (t % REGISTERS) % ENTITIES}},
                             {"chId", generation}, {"name", QString("Cashier %1 gen %2").arg(c).arg(generation)}});
    }
    p.insert("cashiers", cashiers);
    return p;
}

// Holds one latency in microseconds per call, failed calls included, so a high failure count also
// colours the percentiles.
struct Stats
{
    std::vector<double> us;
    int failures = 0;
};

// Takes the samples by value because it sorts them.
void report(const char* what, int threads, Stats all)
{
    std::sort(all.us.begin(), all.us.end());
    // The index is rounded down: of 1,000 samples, p99 is element 989. The empty case is tested
    // first because size() - 1 would wrap round on an unsigned zero.
    const auto at = [&](double q) { return all.us.empty() ? 0.0 : all.us[size_t(q * (all.us.size() - 1))]; };
    std::printf("%-44s %2d threads: n=%6zu p50 %8.1f us  p99 %8.1f us  failures %d\n", what, threads, all.us.size(),
                at(0.5), at(0.99), all.failures);
}

// One request's checks; true when all pass.
bool authorise(int c, bool byInn)
{
    // Terminal and register both follow from the cashier's index: cashier 1734 asks for T734 and
    // S234.
    const int t = c % TERMINALS;
    SrvProfileManager store;
    CashierData cashier;
    if (!store.loadCashier(QString("9%1").arg(c), password(c), false, cashier))
        return false;
    qint64 clientId = -1;
    if (!store.checkCashierClient(cashier, QString("T%1").arg(t), clientId))
        return false;
    // Both kinds of check are given the clientId filled in by checkCashierClient(), so that call
    // has to come first.
    if (byInn) {
        QList<CashboxData> list;
        return store.checkCashierInn(cashier, QString("77%1").arg(10000000 + (t % REGISTERS) % ENTITIES), clientId,
                                     list);
    }
    QString inn;
    return store.checkCashierCashbox(cashier, "67", QString("S%1").arg(t % REGISTERS), clientId, inn);
}

// Times authorise() in a loop. Samples collect in the thread's own stats without a lock, so the
// owner reads them after wait().
class Worker : public QThread
{
public:
    Worker(int seed, int calls, bool byInn, bool keepConnection, std::atomic<bool>* stop)
        : m_seed(seed), m_calls(calls), m_byInn(byInn), m_keep(keepConnection), m_stop(stop)
    {
    }
    Stats stats;

protected:
    void run() override
    {
        // Keeping one store alive keeps the thread's connection open.
        std::unique_ptr<SrvProfileManager> keeper(m_keep ? new SrvProfileManager : nullptr);
        QElapsedTimer timer;
        // A positive m_calls fixes the number of calls and m_stop is not read; with 0 the loop
        // runs until another thread sets m_stop.
        for (int i = 0; (m_calls > 0 && i < m_calls) || (m_calls == 0 && !m_stop->load()); ++i) {
            const int c = (m_seed * 7919 + i * 104729) % CASHIERS;
            // The time covers building and destroying the store as well, since authorise() owns
            // it.
            timer.start();
            const bool ok = authorise(c, m_byInn);
            stats.us.push_back(timer.nsecsElapsed() / 1000.0);
            if (!ok)
                ++stats.failures;
        }
    }

private:
    int m_seed;
    int m_calls;
    bool m_byInn;
    bool m_keep;
    std::atomic<bool>* m_stop;
};

// Merges the samples of all workers once each has been joined. With calls == 0 it returns only
// after someone else sets *stop.
Stats runThreads(int threads, int calls, bool byInn, bool keep, std::atomic<bool>* stop)
{
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(new Worker(i + 1, calls, byInn, keep, stop));
    for (auto& w : workers)
        w->start();
    Stats all;
    for (auto& w : workers) {
        w->wait();
        all.us.insert(all.us.end(), w->stats.us.begin(), w->stats.us.end());
        all.failures += w->stats.failures;
    }
    return all;
}

// A save on the calling thread: total time and the time the write lock is
// held (from BEGIN IMMEDIATE to the commit, measured by a probe writer).
void timedSave(const char* what, const QVariantMap& profile)
{
    // Started before the store is built, so its construction counts towards the figure. A failed
    // save is printed and the run goes on.
    QElapsedTimer timer;
    timer.start();
    SrvProfileManager store(true, nullptr);
    const bool ok = store.saveProfile(profile);
    std::printf("%-44s %8.1f ms  %s\n", what, timer.nsecsElapsed() / 1e6, ok ? "ok" : "FAILED");
}

} // namespace

// Returns 1 without a usable temporary directory and 2 when the database cannot be set up. Failed
// saves and checks are only printed and leave the exit code at 0.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QString keep;
    // Index 0 is the program name, hence k > 0. A trailing --keep without a directory is ignored
    // and the temporary directory is used.
    const int k = args.indexOf("--keep");
    if (k > 0 && k + 1 < args.size())
        keep = args.at(k + 1);
    const bool quick = args.contains("--quick");
    QTemporaryDir temp;
    if (keep.isEmpty() && !temp.isValid())
        return 1;
    const QString rootPath = keep.isEmpty() ? temp.path() : QDir(keep).absolutePath();
    QDir().mkpath(rootPath);
    // The root and the work directory name make up the database path, so both are set before
    // dbFile() is first used.
    qputenv("ALLUSERSPROFILE", rootPath.toLocal8Bit());
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    registerServer();
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
        if (type >= QtCriticalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    // A kept directory may hold the database of an earlier run, while the first save is meant to
    // meet an empty one. SQLite's -wal and -shm files belong to the main file and must go with it.
    QFile::remove(dbFile());
    QFile::remove(dbFile() + "-wal");
    QFile::remove(dbFile() + "-shm");
    if (!initProfilesDb())
        return 2;

    const QVariantMap first = bigProfile(1);
    timedSave("saveProfile full, empty database", first);
    timedSave("saveProfile full, over itself", first);
    QVariantMap change = head();
    QVariantList ten;
    const QVariantList all = first.value("cashiers").toList();
    for (int i = 0; i < 10; ++i) {
        // Takes cashiers 0, 97, 194 and so on up to 873, and gives them a chId above the 1 of the
        // stored generation.
        QVariantMap c = all.at(i * 97).toMap();
        c.insert("name", QString("changed %1").arg(i));
        c.insert("chId", 2);
        ten << c;
    }
    change.insert("cashiers", ten);
    timedSave("saveProfile 10-record change", change);

    // The write lock of a 10-record change, seen by a reader-writer probe:
    // how long a concurrent BEGIN IMMEDIATE waits.
    {
        std::atomic<bool> stop{false};
        std::vector<double> waits;
        QThread* probe = QThread::create([&] {
            // The connection is opened inside the thread because Qt allows a database connection
            // to be used only in the thread that created it.
            ProfilesDbConnector c(brass::BaseSqliteDbConnector::ReadWrite);
            QSqlQuery q(c.database());
            QElapsedTimer t;
            while (!stop.load()) {
                t.start();
                // BEGIN IMMEDIATE asks for SQLite's write lock at once rather than at the first
                // write, so its duration is the wait for the lock.
                q.exec("BEGIN IMMEDIATE");
                waits.push_back(t.nsecsElapsed() / 1e6);
                q.exec("COMMIT");
                // The pause leaves the lock free between probes, so that the saves can get in.
                QThread::usleep(200);
            }
        });
        probe->start();
        for (int i = 0; i < 20; ++i) {
            SrvProfileManager store(true, nullptr);
            store.saveProfile(change);
        }
        // Must precede wait(), which would otherwise block for good on the probe's loop.
        stop = true;
        probe->wait();
        delete probe;
        std::sort(waits.begin(), waits.end());
        std::printf("%-44s max %.1f ms (n=%zu)\n", "write-lock wait behind 10-record changes", waits.empty() ? 0 : waits.back(),
                    waits.size());
    }

    const int calls = quick ? 200 : 1000;
    for (const bool keepConnection : {false, true}) {
        for (const int threads : {1, 8, 32}) {
            // Needed for the signature alone: the call counts below are positive, so the workers
            // never read it.
            std::atomic<bool> stop{false};
            // Calls are per thread: at 32 threads 1000 / 32 gives 31, plus 50 makes 81 each and
            // 2,592 in all.
            report(keepConnection ? "client+cashbox, connection kept" : "client+cashbox, new store per call", threads,
                   runThreads(threads, calls / threads * 4 / 4 + 50, false, keepConnection, &stop));
            report(keepConnection ? "INN, connection kept" : "INN, new store per call", threads,
                   runThreads(threads, calls / threads + 50, true, keepConnection, &stop));
        }
    }
    // During a large download on another thread.
    for (const int threads : {1, 8}) {
        std::atomic<bool> stop{false};
        QThread* writer = QThread::create([&] {
            QElapsedTimer t;
            t.start();
            SrvProfileManager store(true, nullptr);
            // The profile is built inside the timed span, so the printed figure is more than the
            // save itself.
            const bool ok = store.saveProfile(bigProfile(3));
            std::printf("%-44s %8.1f ms  %s\n", "  (concurrent full saveProfile)", t.nsecsElapsed() / 1e6,
                        ok ? "ok" : "FAILED");
            // Set after a failed save too, since the workers run without a call limit and would
            // never end.
            stop = true;
        });
        writer->start();
        report("client+cashbox during a download", threads, runThreads(threads, 0, false, false, &stop));
        // runThreads() can return just before the writer's function ends, and a QThread must not
        // be deleted while it runs.
        writer->wait();
        delete writer;
    }
    return 0;
}
