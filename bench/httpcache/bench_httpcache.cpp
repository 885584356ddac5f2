// Prints receipts per second through the check cache as a receipt uses it
// (lookup, insert with collection, answer: three commits; the "rows" run
// adds the register's two progress notes), and replays per
// second (the lookup of an answered request), with 1, 4 and 16 threads, on
// the folder given (a tmpfs and a disk folder compare the cost of the
// commits). Run: bench_httpcache <folder> [receipts per thread] [thread counts, e.g. 1,4,16]
//
// With "rows <n>" instead: the cache filled with n answered receipts of one
// cabinet, all younger than the keeping time (so the collection keeps them),
// then the cost of a receipt's insert (with its collection, the register's
// notes of its document begun and made, and its answer) and of a lookup
// at that size, and the file's size per 100,000 receipts.
// Run: bench_httpcache <folder> rows 1000000
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// CPU time of the whole process, all threads together, so the difference around a run covers the
// workers as well as the main thread and can be larger than the wall time.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs body(t, i) for t below threads and i below perThread, with one QThread per t. Rate comes
// from wall time and cost from process CPU time, so time spent waiting for the disk or a lock
// lowers the first without raising the second.
template <typename Body>
void runThreads(const char *what, int threads, int perThread, Body body)
{
    std::vector<std::unique_ptr<QThread>> workers;
    QElapsedTimer timer;
    const double cpu0 = cpuSeconds();
    timer.start();
    // The capture by value gives each worker its own copy of body, but the bodies main passes hold
    // references to main's variables. They stay valid because this function doesn't return before
    // the workers end.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(QThread::create([=] {
            for (int i = 0; i < perThread; ++i)
                body(t, i);
        }));
    for (auto &w : workers)
        w->start();
    // Waiting comes before the clocks are read, so the slowest worker sets the wall time. It also
    // has to come before the vector goes away, since destroying a running QThread aborts the
    // program.
    for (auto &w : workers)
        w->wait();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpu0;
    const int total = threads * perThread;
    // For example, 4 threads with 200 calls make a total of 800: 2 s of wall time prints 400 /s,
    // and 1.6 s of CPU prints 2.000 ms each.
    std::printf("%-8s threads %2d: %8.0f /s   %7.3f ms CPU each\n", what, threads, total / seconds,
                cpu * 1000.0 / total);
}

// A receipt request and its answer of the sizes a real one has (the
// request with three items, the answer with its requisites).
QVariantMap receiptRequest(int n)
{
    // The price stays between 10000 and 10099, always five digits, so requests for different n
    // differ in length only by the digits of the session number.
    QVariantList props;
    for (int i = 0; i < 3; ++i)
        props << QVariantMap{{"tag", 1059},
                             {"fiscprops", QVariantList{QVariantMap{{"tag", 1030}, {"value", QStringLiteral("Item %1").arg(i)}},
                                                        QVariantMap{{"tag", 1079}, {"value", 10000 + n % 100}},
                                                        QVariantMap{{"tag", 1023}, {"value", "1"}},
                                                        QVariantMap{{"tag", 1199}, {"value", 1}},
                                                        QVariantMap{{"tag", 1212}, {"value", 1}},
                                                        QVariantMap{{"tag", 1214}, {"value", 4}}}}};
    props << QVariantMap{{"tag", 1031}, {"value", 30000}};
    return {{"protocol", 1},
            {"document", QVariantMap{{"sessionId", QStringLiteral("s-%1").arg(n)},
                                     {"data", QVariantMap{{"type", 1}, {"fiscprops", props}}}}}};
}

QVariantMap receiptAnswer(int n)
{
    // Thirty properties, tags 1000 to 1029. The sign starts at 3000000000, above the signed 32-bit
    // range, hence the unsigned arithmetic below.
    QVariantList props;
    for (int tag = 1000; tag < 1030; ++tag)
        props << QVariantMap{{"tag", tag}, {"value", QStringLiteral("value of %1 in %2").arg(tag).arg(n)}};
    return {{"result", 0},
            {"data", QVariantMap{{"docNumber", n}, {"fiscalSign", 3000000000u + uint(n)}, {"fiscprops", props}}}};
}

// Fills the table with plain SQL, since going through HttpCache would take several commits a row,
// then times HttpCache itself on the full file. rows must be at least 1: it is a divisor in the
// size line and in the choice of rows to look up.
int sizeBench(const QString &folder, int rows)
{
    QTemporaryDir dir(QDir(folder).filePath(QStringLiteral("cachebench-XXXXXX")));
    if (!dir.isValid())
        return 1;
    // Set before initializeDatabase and httpCacheFile are called, so both run with the temporary
    // folder in the environment.
    qputenv("ALLUSERSPROFILE", dir.path().toUtf8());
    // Drops Qt's log output so that writing it isn't part of the timings; the results go out
    // through printf.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    HttpCache::initializeDatabase();
    const QString file = TessavidConfig().httpCacheFile();
    // This pair just gives the sizes for the heading; the fill serialises a separate request and
    // answer for each row.
    const QByteArray incoming = HttpCachePrivate::compactJson(receiptRequest(1));
    const QByteArray outgoing = HttpCachePrivate::compactJson(receiptAnswer(1));
    std::printf("folder %s: %d rows, request %d bytes, answer %d bytes\n", qPrintable(folder), rows,
                int(incoming.size()), int(outgoing.size()));
    {
        // The block ends the lives of db and insert before removeDatabase below, which Qt
        // requires: a connection still referenced there gives a warning and leaves its queries
        // unusable.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(file);
        db.open();
        // One transaction for the whole fill; otherwise SQLite would commit after each insert, and
        // a million rows would take far longer.
        db.transaction();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("insert into checksCache (cabinetId, clientId, sessionId, incoming, outgoing, "
                                      "createdAt, requestState, registerKey, lastDoc, docNumber, fiscalSign) "
                                      "values ('7', :client, :session, :incoming, :outgoing, :at, 5, '7##0000000001', "
                                      ":last, :number, :sign)"));
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < rows; ++i) {
            // Client and session both follow from i, so the lookup loop can rebuild the key of a
            // row from its number: row 35 is client T3, session fill-35.
            insert.bindValue(QStringLiteral(":client"), QStringLiteral("T%1").arg(i % 16));
            insert.bindValue(QStringLiteral(":session"), QStringLiteral("fill-%1").arg(i));
            insert.bindValue(QStringLiteral(":incoming"), HttpCachePrivate::compactJson(receiptRequest(i)));
            insert.bindValue(QStringLiteral(":outgoing"), HttpCachePrivate::compactJson(receiptAnswer(i)));
            // Rows are 10 ms apart, oldest first. With 1,000,000 rows the first is 10,000 s old,
            // under three hours, and the last 10 ms.
            insert.bindValue(QStringLiteral(":at"), now - qint64(rows - i) * 10);
            insert.bindValue(QStringLiteral(":last"), i);
            insert.bindValue(QStringLiteral(":number"), i + 1);
            insert.bindValue(QStringLiteral(":sign"), 3000000000LL + i);
            insert.exec();
        }
        insert.finish();
        db.commit();
        // Moves the write-ahead log into the database file and empties it, so the file size read
        // below covers all the rows.
        QSqlQuery(db).exec(QStringLiteral("pragma wal_checkpoint(TRUNCATE)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    const double megabytes = double(QFileInfo(file).size()) / 1e6;
    std::printf("file %.1f MB: %.1f MB per 100,000 receipts\n", megabytes, megabytes * 100000.0 / rows);

    const int samples = 2000;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < samples; ++i) {
        const QString session = QStringLiteral("new-%1").arg(i);
        // A new object per receipt, so its construction and destruction are part of the measured
        // time.
        HttpCache cache;
        cache.lookup(false, "7", "T0", session, receiptRequest(i));
        RequestProgress progress;
        progress.state = RequestState::Sent;
        progress.registerKey = QStringLiteral("7##0000000001");
        // Continues the numbering of the fill, where the document number is also one above
        // lastDoc: with 1,000,000 rows the first new receipt has lastDoc 1000000 and docNumber
        // 1000001.
        progress.lastDoc = rows + i;
        cache.storeIncomingCheckData("7", "T0", session, receiptRequest(i), progress);
        // The register's notes of its document: begun, then made.
        progress.state = RequestState::Begun;
        // The same progress object goes through all three states, so registerKey and lastDoc set
        // above are passed again with the later notes.
        cache.noteProgress("7", "T0", session, progress);
        progress.state = RequestState::Made;
        progress.docNumber = rows + i + 1;
        progress.fiscalSign = 3000000000LL + i;
        cache.noteProgress("7", "T0", session, progress);
        cache.storeOutgoingCheckData("7", "T0", session, receiptAnswer(i));
    }
    std::printf("receipt (lookup, insert with collection, begun, made, answer) at %d rows: %.3f ms\n", rows,
                double(timer.nsecsElapsed()) / 1e6 / samples);
    timer.restart();
    for (int i = 0; i < samples; ++i) {
        // Steps of 7919 spread the lookups over the table instead of reading neighbouring rows:
        // with 1,000,000 rows, i = 127 gives 1005713, so row 5713. As 7919 is prime, no row
        // repeats within the samples unless rows is below 2000 or a multiple of 7919.
        const int row = int((qint64(i) * 7919) % rows);
        HttpCache cache;
        cache.lookup(false, "7", QStringLiteral("T%1").arg(row % 16), QStringLiteral("fill-%1").arg(row));
    }
    std::printf("lookup of an answered receipt at %d rows: %.3f ms\n", rows,
                double(timer.nsecsElapsed()) / 1e6 / samples);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt needs the application object to find and load the SQLite driver plugin.
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_httpcache <folder> [receipts per thread]\n");
        return 2;
    }
    if (argc > 3 && QByteArray(argv[2]) == "rows")
        return sizeBench(QString::fromLocal8Bit(argv[1]), QByteArray(argv[3]).toInt());
    const int perThread = argc > 2 ? QByteArray(argv[2]).toInt() : 200;
    // Created inside the given folder, so the database lies on the file system under test; it is
    // removed when main returns.
    QTemporaryDir dir(QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("cachebench-XXXXXX")));
    if (!dir.isValid())
        return 1;
    qputenv("ALLUSERSPROFILE", dir.path().toUtf8());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    HttpCache::initializeDatabase();
    std::printf("folder %s, %d receipts per thread\n", argv[1], perThread);

    QList<int> counts{1, 4, 16};
    if (argc > 3) {
        counts.clear();
        for (const QByteArray &n : QByteArray(argv[3]).split(','))
            counts << n.toInt();
    }
    // Part of the session name, so a later thread count inserts new sessions instead of meeting
    // those answered in an earlier round: round 2, receipt 5 is "2-5".
    int round = 0;
    for (int threads : counts) {
        ++round;
        // Much smaller than receiptRequest and receiptAnswer, so these rates can't be compared
        // directly with the times of the "rows" run.
        const QVariantMap request{{"document", QVariantMap{{"data", QVariantMap{{"sum", 100}}}}}};
        const QVariantMap answer{{"fiscalSign", 3000000001u}, {"result", 0}};
        // Each thread is a client of its own, so threads compete for the database but not for the
        // same receipt.
        runThreads("receipt", threads, perThread, [&](int t, int i) {
            const QString client = QStringLiteral("T%1").arg(t);
            const QString session = QStringLiteral("%1-%2").arg(round).arg(i);
            HttpCache cache;
            cache.lookup(false, "7", client, session, request);
            cache.storeIncomingCheckData("7", client, session, request);
            // The register thread's own connection stores the answer.
            HttpCache().storeOutgoingCheckData("7", client, session, answer);
        });
        // Has to follow the receipt run of the same round, whose sessions it asks for. i % 100 is
        // never above i, so the session was used there even with fewer than 100 receipts per
        // thread.
        runThreads("lookup", threads, perThread, [&](int t, int i) {
            HttpCache cache;
            cache.lookup(false, "7", QStringLiteral("T%1").arg(t), QStringLiteral("%1-%2").arg(round).arg(i % 100));
        });
    }
    return 0;
}
