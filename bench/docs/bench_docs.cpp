// Usage: bench_docs [folder] [documents per thread]
// The folder (default: a temporary one) decides the disk the files lie on.
#include "config/tessavidconfig.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "network/appsession.h"
#include "processing/documentsink.h"
#include "regdata.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTextStream>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Used by both the store and the raw SQLite run, so their ratio compares the same number of
// writers.
const int kThreads = 8;

QTextStream out(stdout);

// Throughput comes from the wall time of the whole run, the percentiles from single saves in
// milliseconds.
struct Figures
{
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
};

// Sorts the caller's list in place and picks by index: of 4000 latencies, p50 is the one at 2000
// and p99 the one at 3960. The list must not be empty. The elapsed time counts as at least 1 ms,
// which keeps the division defined.
Figures summarise(std::vector<double> &latencies, qint64 elapsedMs)
{
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.perSecond = latencies.size() * 1000.0 / qMax<qint64>(1, elapsedMs);
    f.p50 = latencies.at(latencies.size() / 2);
    f.p99 = latencies.at(latencies.size() * 99 / 100);
    return f;
}

// The filler letter changes with the number (0 gives a, 25 gives z, 26 gives a again), so
// neighbouring documents differ.
QVariantMap document2k(int n)
{
    return {{"1040", n}, {"1077", QString(2000, QLatin1Char('a' + n % 26))}};
}

pellan::RegData reg()
{
    pellan::RegData r;
    r.setCashboxModel("21");
    r.setCashBoxSerial("0001");
    r.setRegNumeber("0000000001012345");
    r.setFsNumber("9999078900001234");
    return r;
}

// Eight writers save through the store while one more thread loads and marks what they saved. The
// rate is taken from the writers alone; uploaded tells the caller how much the other thread got
// through meanwhile.
Figures storeSaves(int perThread, std::atomic<int> &uploaded)
{
    // One list per writer, all made before the threads start. Each thread appends to its own list,
    // so no lock is needed; the outer vector must not be resized while they run.
    std::vector<std::vector<double>> lat(kThreads);
    std::atomic<bool> stop{false};
    QThread *uploader = QThread::create([&] {
        while (!stop) {
            DocumentsDataManager store(true);
            QMap<int, QList<QVariant>> docs;
            QStringList ids;
            // Ids are counted after they have been marked as well. When either call returns false
            // the thread sleeps 20 ms, so that it does not turn without pause.
            if (store.loadDocumentsForSend(docs, ids) && store.updateDocumentsStatus(ids, DocumentsDataManager::DocAccepted))
                uploaded += ids.size();
            else
                QThread::msleep(20);
        }
    });
    QList<QThread *> threads;
    // t is captured by value because the loop changes it, and ends, before the threads run. The
    // other locals are captured by reference and outlive the threads, which are waited for below.
    for (int t = 0; t < kThreads; ++t)
        threads << QThread::create([&, t] {
            const pellan::RegData r = reg();
            for (int i = 0; i < perThread; ++i) {
                QElapsedTimer one;
                one.start();
                // A new store for each save: its construction is inside the measured latency,
                // while its destruction follows the reading and shows just in the wall time.
                DocumentsDataManager store(true);
                // Keeps the numbers of the threads apart as long as each makes no more than a
                // million: thread 2, document 5 gives 2000005.
                store.saveDocument(t * 1000000 + i, 1, i, QDateTime::currentDateTime(), r, document2k(i));
                lat[t].push_back(one.nsecsElapsed() / 1e6);
            }
        });
    QElapsedTimer timer;
    timer.start();
    uploader->start();
    for (QThread *t : threads)
        t->start();
    for (QThread *t : threads)
        t->wait();
    // Read before the uploader is stopped, so its last round does not lengthen the writers' time.
    const qint64 elapsed = timer.elapsed();
    stop = true;
    uploader->wait();
    delete uploader;
    qDeleteAll(threads);
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return summarise(all, elapsed);
}

// Raw SQLite: every thread its own connection, one transaction per
// document, the store's pragmas (WAL, default synchronous, 10 s busy).
Figures rawSaves(const QString &file, int perThread)
{
    {
        // The block ends the life of the handle and the query before removeDatabase(), which
        // expects that nothing uses the connection any more.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "raw-setup");
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        q.exec("PRAGMA auto_vacuum = 1");
        // WAL mode is stored in the file, so the connections of the threads get it without asking
        // again.
        q.exec("PRAGMA journal_mode = WAL");
        q.exec("create table d (id integer primary key autoincrement, uid text not null, creationDt text not null, "
               "document text not null, status integer not null default 0)");
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("raw-setup");
    std::vector<std::vector<double>> lat(kThreads);
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t)
        threads << QThread::create([&, t] {
            // A Qt SQL connection may be used just in the thread that made it, hence one name per
            // thread.
            const QString name = QString("raw-%1").arg(t);
            {
                QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
                // Connection options take effect at open(). With the timeout a writer waits up to
                // 10 s for the lock the other threads hold, where it would otherwise fail at once.
                db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=10000");
                db.setDatabaseName(file);
                db.open();
                QSqlQuery q(db);
                // Prepared once, outside the timed part; the loop binds new values to the same
                // statement.
                q.prepare("insert into d (uid, creationDt, document) values (?, ?, ?)");
                for (int i = 0; i < perThread; ++i) {
                    QElapsedTimer one;
                    one.start();
                    // The latency runs from here past the commit, so making the JSON and waiting
                    // for the write lock are both in it.
                    db.transaction();
                    q.addBindValue(QString::number(i));
                    q.addBindValue(QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
                    q.addBindValue(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document2k(i)))
                                                         .toJson(QJsonDocument::Compact)));
                    q.exec();
                    db.commit();
                    lat[t].push_back(one.nsecsElapsed() / 1e6);
                }
                q.finish();
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
    QElapsedTimer timer;
    timer.start();
    for (QThread *t : threads)
        t->start();
    for (QThread *t : threads)
        t->wait();
    const qint64 elapsed = timer.elapsed();
    qDeleteAll(threads);
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return summarise(all, elapsed);
}

// Fills the table past the store: the recursive query counts from 1 to rows and a single statement
// inserts them all, so it is one transaction. The document number is i and the type 1 + i % 3, so
// 1, 2, 3 get the types 2, 3, 1.
void fillRows(const QString &file, int rows)
{
    DocumentsDbConnector c(true);
    QSqlQuery q(c.database());
    q.exec(QString("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                   "insert into fiscalDocuments (uid, creationDt, cashboxModel, cashboxSerial, cashboxKey, "
                   "cashboxRegNo, docNumber, docType, fiscalCode, fsnumber, document) "
                   "select 'u', '2021-01-26T10:15:30.123', 21, 1, '21##1', 5, i, 1 + (i % 3), i, 'fs', "
                   "printf('%%.2000d', i) from n").arg(rows));
    Q_UNUSED(file);
}

// Replaces the content of the store with the given number of rows, then times one load for sending
// and the marking of what it returned. The printed count is that of the ids, which need not equal
// the rows.
void batchFigures(int rows)
{
    // The temporary connector lives to the end of the statement, so its connection is still there
    // while the query runs.
    QSqlQuery(DocumentsDbConnector(true).database()).exec("delete from fiscalDocuments");
    fillRows(QString(), rows);
    DocumentsDataManager store(true);
    QMap<int, QList<QVariant>> docs;
    QStringList ids;
    QElapsedTimer t;
    t.start();
    store.loadDocumentsForSend(docs, ids);
    const qint64 load = t.elapsed();
    t.restart();
    store.updateDocumentsStatus(ids, DocumentsDataManager::DocAccepted);
    const qint64 mark = t.elapsed();
    // Four arguments fill five places, since %2 stands in the text twice and arg() replaces both.
    out << QString("rows %1: loadDocumentsForSend of %2 in %3 ms, updateDocumentsStatus of %2 ids in %4 ms\n")
               .arg(rows).arg(ids.size()).arg(load).arg(mark);
    out.flush();
}

// What the start-up naming of the documents no record accounts for costs:
// `rows` documents of one storage module in the store (kinds 1 to 3 by
// turns), every request-made one recorded, and `after` more made past the
// store (a backup put back).
void accountFigures(int rows, int after)
{
    DocumentsDbConnector connector(true);
    QSqlQuery q(connector.database());
    // Both tables are emptied, as rows or request records of an earlier call would change what
    // counts as accounted for.
    q.exec("delete from fiscalDocuments");
    q.exec("delete from documentRequests");
    fillRows(QString(), rows);
    // Types 1 and 3 get a record, type 2 does not: of 300 rows, 200 are recorded. The session ids
    // s1, s2 and so on differ for each document.
    q.exec(QString("insert into documentRequests (cabinetId, clientId, sessionId, cashboxKey, docNumber, keptMs, "
                   "fsnumber) select 'A', 't', 's' || docNumber, cashboxKey, docNumber, 0, fsnumber from "
                   "fiscalDocuments where docType in (1, 3)"));
    DocumentsDataManager store(true);
    QElapsedTimer t;
    t.start();
    ArchiveAccount account;
    // The highest number lies past the stored ones: with 300 and 300 it is 600, so 301 to 600 have
    // neither a document nor a record.
    store.archiveAccount("21##1", "fs", rows + after, account);
    const qint64 read = t.elapsed();
    const QList<QPair<qint64, qint64>> ranges = account.unaccounted(rows + after);
    // The timer is not restarted after the read, so this figure includes it.
    const qint64 judged = t.elapsed();
    out << QString("documents no record accounts for, %1 stored + %2 after: read %3 ms, judged %4 ms in all, "
                   "%5 ranges (%6 to %7)\n")
               .arg(rows).arg(after).arg(read).arg(judged).arg(ranges.size())
               .arg(ranges.isEmpty() ? 0 : ranges.first().first).arg(ranges.isEmpty() ? 0 : ranges.last().second);
    out.flush();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // An empty template makes Qt choose its own place for temporary folders. The folder, with both
    // databases in it, is removed when main returns.
    QTemporaryDir temp(argc > 1 ? QString(argv[1]) + "/bench_docs-XXXXXX" : QString());
    const int perThread = argc > 2 ? atoi(argv[2]) : 500;
    // Set before initDocumentsDb(), so what the store derives from it lies in the chosen folder,
    // on the same disk as raw.db.
    qputenv("ALLUSERSPROFILE", temp.path().toUtf8());
    mgrapi::AppSession s;
    s.setLogin("owner");
    s.setPassword("secret");
    s.setSessionId("s");
    s.setDealerId(1);
    s.setUserId(1);
    s.setOwnSerial(42);
    s.setHardwareHash("h");
    mgrapi::AppSession::setCurrentSession(s);
    initDocumentsDb();

    std::atomic<int> uploaded{0};
    const Figures store = storeSaves(perThread, uploaded);
    const Figures raw = rawSaves(temp.path() + "/raw.db", perThread);
    double load[3] = {0, 0, 0};
    // The first three fields are the load averages over 1, 5 and 15 minutes, read after both runs
    // so that they reflect the work. Where the file cannot be opened they stay 0.
    QFile loadavg("/proc/loadavg");
    if (loadavg.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> f = loadavg.readAll().split(' ');
        for (int i = 0; i < 3 && i < f.size(); ++i)
            load[i] = f.at(i).toDouble();
    }
    out << QString("saves of 2 KB from %1 threads, %2 each, with load/mark/clean-up beside (%3 uploaded):\n")
               .arg(kThreads).arg(perThread).arg(uploaded.load());
    out << QString("  store (group commit): %1 docs/s, p50 %2 ms, p99 %3 ms\n")
               .arg(store.perSecond, 0, 'f', 0).arg(store.p50, 0, 'f', 2).arg(store.p99, 0, 'f', 2);
    out << QString("  raw SQLite, one transaction per document: %1 docs/s, p50 %2 ms, p99 %3 ms\n")
               .arg(raw.perSecond, 0, 'f', 0).arg(raw.p50, 0, 'f', 2).arg(raw.p99, 0, 'f', 2);
    // The raw rate counts as at least 1, which rules out a division by zero; 3000 against 1500
    // docs/s prints 2.00.
    out << QString("  ratio %1, machine load %2 %3 %4 on %5 cores\n")
               .arg(store.perSecond / qMax(1.0, raw.perSecond), 0, 'f', 2)
               .arg(load[0]).arg(load[1]).arg(load[2]).arg(QThread::idealThreadCount());
    out.flush();

    batchFigures(10000);
    batchFigures(100000);
    accountFigures(300, 300);
    accountFigures(100000, 300);
    QElapsedTimer t;
    t.start();
    // A second call on a store already set up; the rows it meets are the 100000 left by the last
    // accountFigures().
    initDocumentsDb();
    out << QString("initDocumentsDb at 100000 rows: %1 ms\n").arg(t.elapsed());
    return 0;
}
