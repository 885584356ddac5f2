// The management cloud link against the cloud emulator on loopback:
//
//  1. Upload of one batch of 2048 stored documents of about 2 KB each, as
//     the exchange worker runs it: load from the documents store, build and
//     serialise the data pack, POST it over TLS and wait for the answer,
//     mark the batch accepted. Each part timed, best and median of rounds.
//  2. CPU use of the exchange worker while idle: the worker runs on its own
//     thread with its push channel up for a while (its real timers, and the
//     timers divided by 10 as an upper bound); CPU time of this process
//     (user + system) over wall time.
//
//  3. CPU use of an enrolment the cloud never answers (the endpoint waits
//     its 20 s and answers 408).
//
//   bench_cloud [--rounds N] [--idle SECONDS] [--no-enrolment]
//
// The emulator (Python) parses and checks the whole pack before it answers;
// its share is inside the POST figure.

#include "cloudemuharness.h"
#include "config/tessavidconfig.h"
#include "mgr/documentsdatamanager.h"
#include "mgr/documentsdbconnector.h"
#include "mgr/mgrhttpsworker.h"
#include "mgr/mgrrequestprocessor.h"
#include "mgr/processingsrvaccessmgr.h"
#include "network/appsession.h"
#include "regdata.h"
#include "workers/abstractworkerthread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace {

// Saved once and then expected back from a single loadDocumentsForSend(), so it must not exceed
// what the store hands out in one call; uploadBench() stops on any other count.
const int kDocuments = 2048;

// User plus system time of all threads of this process, in seconds: 1 s and 250000 microseconds
// give 1.25. RUSAGE_SELF leaves child processes out, so callers take the difference of two
// readings around the work.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// A receipt of about 2 KB as the register layer stores it.
QVariantMap receipt(int number)
{
    // The thirteen items make up most of the size, and the receipt number in each name keeps the
    // documents different from one another.
    QVariantList items;
    for (int i = 0; i < 13; ++i)
        items << QVariantMap{{"1030", QStringLiteral("Item %1 of receipt %2, a longer name").arg(i).arg(number)},
                             {"1079", 12345 + i}, {"1023", 1.5}, {"1043", 18518 + i}, {"1199", 1}, {"1212", 1},
                             {"1214", 4}};
    return QVariantMap{{"1040", number},       {"1038", 17},           {"1054", 1},
                       {"1020", 148148},       {"1031", 148148},       {"1081", 0},
                       {"1048", "Shop LLC"},   {"1018", "7701234567"}, {"1187", "Main street 1"},
                       {"1009", "Main street 1, Moscow"},               {"1059", items}};
}

// All documents carry this one identity, so the batch comes from a single register.
pellan::RegData regData()
{
    pellan::RegData reg;
    reg.setCashboxModel(QStringLiteral("5"));
    reg.setCashBoxSerial(QStringLiteral("100001"));
    reg.setRegNumeber(QStringLiteral("0000000001012345"));
    reg.setFsNumber(QStringLiteral("9999078900001234"));
    return reg;
}

// Works on a copy, so the caller keeps the order of the rounds. With an even count the upper
// middle value is taken: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// Undoes the marking of the round before: status and send time go back to their unsent values, so
// each round loads the same documents again. It uses a connection of its own, apart from the
// store's.
void resetDocuments()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-reset"));
    db.setDatabaseName(DocumentsDbConnector::databasePath());
    if (db.open()) {
        // The query is a temporary that is gone at the end of this statement, before the
        // connection is closed.
        QSqlQuery(db).exec(QStringLiteral("update fiscalDocuments set status = 0, lastSendDt = null"));
        db.close();
    }
    // The handle has to let go of the connection first; Qt warns that a connection is still in use
    // when it is removed while a handle refers to it.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench-reset"));
}

// Saves the documents once, then runs each round as reset, load, serialise, POST and mark. A wrong
// count, a missing request or a failed upload ends the function with a message and without the
// table of figures.
void uploadBench(CloudEmuHarness &cloud, int rounds)
{
    {
        DocumentsDataManager store(true);
        QElapsedTimer clock;
        clock.start();
        for (int i = 1; i <= kDocuments; ++i)
            store.saveDocument(i, i % 2 ? 3 : 4, 900000 + i, QDateTime::currentDateTime(), regData(), receipt(i));
        std::printf("saved %d documents one by one: %lld ms\n", kDocuments, clock.elapsed());
    }
    QVector<double> load, serialise, post, mark, total;
    qint64 bodyBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        resetDocuments();
        // Started after the reset, so the reset is not in the total. The separate serialisation
        // is, which means the total holds that work twice: once alone and once inside the POST.
        QElapsedTimer all;
        all.start();
        QElapsedTimer clock;
        clock.start();
        QMap<int, QList<QVariant>> batch;
        QStringList ids;
        QMap<int, QStringList> idsByType;
        {
            // The block makes and destroys the store inside the timed span, so both are part of
            // the load figure; marking is timed the same way.
            DocumentsDataManager store(true);
            store.loadDocumentsForSend(batch, ids, idsByType);
        }
        load << clock.nsecsElapsed() / 1e6;
        // A round with another number of documents would not be comparable with the rest.
        if (ids.size() != kDocuments) {
            std::printf("loaded %d documents, expected %d\n", int(ids.size()), kDocuments);
            return;
        }
        // Serialisation alone, as the access manager does it for the POST.
        clock.restart();
        QVariantMap module = mgrapi::AppSession::currentSession().deviceHeader();
        QVariantList checks;
        // The batch is grouped by an integer key; the groups are joined into one list in key
        // order.
        for (auto it = batch.cbegin(); it != batch.cend(); ++it)
            checks += it.value();
        module.insert(QStringLiteral("docsCheck"), checks);
        // This body is measured for time and size and then dropped; the manager makes its own from
        // the batch for the POST.
        const QByteArray body = QJsonDocument::fromVariant(QVariantMap{
                                                               {"params", QVariantMap{{"afterChId", "1"}, {"ostrevan", module}}},
                                                               {"session", mgrapi::AppSession::currentSession().sessionHeader()}})
                                    .toJson(QJsonDocument::Compact);
        serialise << clock.nsecsElapsed() / 1e6;
        bodyBytes = body.size();

        // The POST as the worker makes it (its serialisation included).
        clock.restart();
        ProcessingSrvAccessMgr manager(QStringLiteral("127.0.0.1"), cloud.port(), nullptr);
        manager.setScheme(QStringLiteral("https"));
        QEventLoop loop;
        // Stays false after an error signal and after the 60 s limit alike, so both are reported
        // as a failed upload.
        bool ok = false;
        // The loop is the context object of the connection, so the lambda, which refers to locals
        // of this round, is disconnected when the loop is destroyed.
        QObject::connect(&manager, &ProcessingSrvAccessMgr::documentsUploaded, &loop, [&]() {
            ok = true;
            loop.quit();
        });
        QObject::connect(&manager, &ProcessingSrvAccessMgr::error, &loop, &QEventLoop::quit);
        mgrapi::HttpsReplyHandler *handler = manager.uploadDocuments(batch);
        if (!handler) {
            std::printf("no request\n");
            return;
        }
        // Ids joined as in "1,2,3". The property is set before the loop runs, so whatever the loop
        // delivers already finds it on the handler.
        handler->setProperty("docIds", ids.join(QLatin1Char(',')));
        // Bound to the loop as well: once the round is over and the loop is gone, a timer still
        // pending has nothing to quit.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        post << clock.nsecsElapsed() / 1e6;
        if (!ok) {
            std::printf("upload failed\n");
            return;
        }
        clock.restart();
        {
            DocumentsDataManager store(true);
            store.updateDocumentsStatus(ids, DocumentsDataManager::DocAccepted);
        }
        mark << clock.nsecsElapsed() / 1e6;
        total << all.nsecsElapsed() / 1e6;
    }
    std::printf("upload of %d documents (pack %.1f MB), ms, median (best) of %d rounds:\n", kDocuments,
                bodyBytes / 1e6, rounds);
    // Prints the median first and the best, that is the smallest, in brackets. The list must hold
    // at least one value, because the result of min_element is dereferenced.
    const auto line = [](const char *name, const QVector<double> &v) {
        std::printf("  %-34s %8.1f (%8.1f)\n", name, median(v), *std::min_element(v.begin(), v.end()));
    };
    line("load from the store", load);
    line("serialise the pack (alone)", serialise);
    line("POST over TLS + emulator + answer", post);
    line("mark accepted", mark);
    line("total", total);
}

// Writes the divisor into the settings file, starts a worker on its own thread, lets it settle for
// 3 s and then compares CPU time with wall time over the given seconds. The settings are written
// first, so the worker starts with them in place.
void idleBench(int seconds, int divisor)
{
    {
        QFile file(TessavidConfig::configFileName());
        QString text;
        if (file.open(QIODevice::ReadOnly))
            text = QString::fromUtf8(file.readAll());
        file.close();
        // Cuts an earlier [TESTTIMING] section up to the next bracket, so repeated calls do not
        // pile up sections. A divisor of 1 then leaves the file without one, which is the run with
        // the real timers.
        text.remove(QRegExp(QStringLiteral("\\[TESTTIMING\\][^\\[]*")));
        if (divisor > 1)
            text += QStringLiteral("[TESTTIMING]\nmgrExchangeDivisor=%1\n").arg(divisor);
        // Truncation matters because the new text can be shorter than the old.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text.toUtf8());
    }
    auto *worker = new MgrHttpsWorker;
    auto *thread = new brass::AbstractWorkerThread(worker, nullptr);
    thread->start();
    // Let it connect and run its first chain before measuring.
    QEventLoop settle;
    QTimer::singleShot(3000, &settle, &QEventLoop::quit);
    settle.exec();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    // The main thread sleeps in this loop while it waits, so it adds next to nothing to the CPU
    // time of the process.
    loop.exec();
    const double cpu = cpuSeconds() - cpu0;
    const double elapsed = wall.nsecsElapsed() / 1e9;
    // For example 0.030 s of CPU over 60 s is 0.050 %.
    std::printf("idle worker, timers / %d, %.0f s: CPU %.3f s = %.3f %% of a core\n", divisor, elapsed, cpu,
                100.0 * cpu / elapsed);
    // quit() just asks the thread's event loop to end; wait() blocks until it has, since a QThread
    // must not be deleted while it runs.
    thread->quit();
    thread->wait();
    delete thread;
}

void silentEnrolmentBench(CloudEmuHarness &cloud)
{
    // Scripted before the request is made, so the enrolment below already meets the silence.
    cloud.script(QJsonObject{{"key", "genSertificate"}, {"action", "noanswer"}});
    QByteArray body = QJsonDocument::fromVariant(QVariantMap{{"login", "bench"}, {"password", "pw"},
                                                             {"idSession", "SID-BENCH-2"}, {"idDealer", "42"},
                                                             {"idUser", "7"}, {"serialNo", "1001"}})
                          .toJson();
    QByteArray text;
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    MgrRequestProcessor processor;
    // The call returns when the enrolment is over, so the readings on either side cover the whole
    // wait. A share near 0 % means that it sleeps, one near 100 % that it spins.
    const qint32 status = processor.registrateServer(body, text);
    const double cpu = cpuSeconds() - cpu0;
    const double elapsed = wall.nsecsElapsed() / 1e9;
    std::printf("silent enrolment: HTTP %d after %.1f s, CPU %.3f s = %.3f %% of a core\n", status, elapsed, cpu,
                100.0 * cpu / elapsed);
    cloud.reset();
}

} // namespace

// The order of the set-up counts: the environment first, then the emulator, whose port goes into
// the settings file, then TLS, the session and the documents database, and the benchmarks last.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 5;
    int idle = 60;
    const bool enrolment = !QCoreApplication::arguments().contains(QStringLiteral("--no-enrolment"));
    const QStringList args = app.arguments();
    // An option standing last has no value and is passed over. Text that is no number gives 0, and
    // "--rounds 3 --idle 0" means three rounds and no idle runs.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--rounds"))
            rounds = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--idle"))
            idle = args.at(i + 1).toInt();
    }
    QTemporaryDir dir;
    // Set before the settings path and the documents database are first used, so what they derive
    // from it lies in the temporary folder.
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    QTemporaryDir cloudDir;
    CloudEmuHarness cloud(cloudDir.path());
    if (!cloud.start(false, 1001)) {
        std::printf("emulator: %s\n", qPrintable(cloud.errorString()));
        return 1;
    }
    QDir().mkpath(QFileInfo(TessavidConfig::configFileName()).path());
    {
        QFile file(TessavidConfig::configFileName());
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[LOGS]\nrotateLogs=0\n[PROCESSING]\nhost=127.0.0.1\nport=%1\nscheme=https\n")
                       .arg(cloud.port())
                       .toUtf8());
    }
    // Network requests without a TLS configuration of their own take the default, so it has to be
    // in place before the first of them.
    QSslConfiguration::setDefaultConfiguration(cloud.sslConfiguration(QStringLiteral("client")));
    // uploadBench() takes the device and session headers of its pack from this session. The serial
    // number is the one the emulator was started with.
    mgrapi::AppSession::setCurrentSession(mgrapi::AppSession(
        QVariantMap{{"login", "bench"}, {"password", "pw"}, {"idSession", "SID-BENCH"}, {"idDealer", "42"},
                    {"idUser", "7"},    {"serialNo", "1001"}, {"guidHardware", "abc"}}));
    if (!initDocumentsDb()) {
        std::printf("no documents database\n");
        return 1;
    }
    // Log lines (one per request) stay out of the figures.
    qputenv("QT_LOGGING_RULES", "*.warning=false;*.debug=false;*.critical=false");
    // Qt reads the environment variable when its logging starts up; this call changes the rules of
    // the process already running.
    QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false\n*.debug=false\n*.critical=false"));
    uploadBench(cloud, rounds);
    if (idle > 0) {
        idleBench(idle, 1);
        idleBench(idle, 10);
    }
    if (enrolment)
        silentEnrolmentBench(cloud);
    return 0;
}
