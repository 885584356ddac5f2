#include "api/checkedtaskrun.h"
#include "api/requestledger.h"
#include "apitestsupport.h"
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "../sqlite3cli.h"
#include "processing/documentnote.h"
#include "processing/processingqueue.h"

#include "fsstatus.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>
#include <QtTest>

#include <atomic>

namespace {

const QString kModel = QStringLiteral("7");
const QString kSerial = QStringLiteral("0000000001");

// The register's behaviour for the next tasks.
std::atomic<int> registerDelayMs{0};
std::atomic<int> registerCode{0};
std::atomic<int> answerNumber{0};
std::atomic<bool> outcomeUnknown{false};
std::atomic<bool> notesUnwritten{false};
std::atomic<bool> causedByRequest{false};

Scripted answerScript(const FiscTask &)
{
    const int number = ++answerNumber;
    QVariantMap data{{"fiscalSign", 3000000000u + uint(number)}, {"number", number}, {"sum", 12.5}};
    if (outcomeUnknown)
        data.insert("outcomeUnknown",
                    QStringLiteral("check the documents of register 7##0000000001 from number %1").arg(number));
    if (notesUnwritten)
        return {registerDelayMs.load(), 229, {{"filesFault", "no space left on device"}}};
    if (causedByRequest)
        data.insert("causedByRequest", true);
    return {registerDelayMs.load(), quint16(registerCode.load()), data};
}

struct Outcome
{
    int code = 0;
    QByteArray status;
    QByteArray body;
};

bool post(const FiscTask &task, int &code, QByteArray &statusText)
{
    if (ProcessingQueue().enqueue(task))
        return true;
    code = 404;
    statusText = QStringLiteral("The %1 processor not found").arg(task.frKey()).toUtf8();
    return false;
}

bool wait(const QString &taskId, int limitMs, FiscTaskResult &result)
{
    bool found = false;
    result = ProcessingQueue().waitResult(taskId, QDeadlineTimer(limitMs), &found);
    return found;
}

QVariantMap receipt(const QString &session, int sum = 100)
{
    return {{"document", QVariantMap{{"sessionId", session}, {"data", QVariantMap{{"sum", sum}}}}}};
}

// What a handler thread does for one request: a fresh task of the request.
Outcome send(const QString &session, const QVariantMap &request, CheckedTaskRun::Options options = {},
             quint8 type = FiscalCheck, const QString &serial = kSerial)
{
    FiscTask task;
    task.setType(type);
    task.setCabinetId("cab");
    task.setClientId("terminal");
    task.setSessionId(session);
    task.setModel(kModel);
    task.setSerial(serial);
    task.setData(request);
    Outcome outcome;
    const QVariantMap answer = CheckedTaskRun::run(task, request, options, post, wait, outcome.code, outcome.status);
    outcome.body = answer.isEmpty() ? QByteArray() : HttpCachePrivate::compactJson(answer);
    return outcome;
}

} // namespace

// Receipts and fiscalisations through the check cache, the real processing
// queue and a register stand-in.
class TestCheckedTaskRun : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<RegisterStandIn> m_register;
    QString m_file;

    qint64 rows() { return HttpCache(true).cacheRecords(); }

    // Another program takes the cache database's write lock and keeps it
    // until `holder` is told to commit.
    void holdDatabase(QProcess &holder)
    {
        holder.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), m_file});
        QVERIFY(holder.waitForStarted(30000));
        // The program's output is buffered in a pipe: it tells that it holds
        // the lock by a file.
        const QString marker = m_dir->filePath(QStringLiteral("held"));
        QFile::remove(marker);
        holder.write("BEGIN IMMEDIATE;\n.shell touch " + marker.toUtf8() + "\n");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 30000);
    }
    int tasks() const { return m_register->tasks().size(); }

private slots:
    void initTestCase() { CheckedTaskRun::installResultSink(); }

    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("ALLUSERSPROFILE", m_dir->path().toUtf8());
        QVERIFY(HttpCache::initializeDatabase());
        m_file = TessavidConfig().httpCacheFile();
        registerDelayMs = 0;
        registerCode = 0;
        answerNumber = 0;
        outcomeUnknown = false;
        notesUnwritten = false;
        causedByRequest = false;
        DocumentNote::setFolder(m_dir->path() + "/registers");
        m_register.reset(new RegisterStandIn(makeFrKey(kModel, kSerial), answerScript));
    }

    void cleanup()
    {
        m_register.reset();
        ProcessingQueue().clear();
        DocumentNote::setFolder(QString());
    }

    // Writes the register's note of a request with the session id, begun
    // after the storage's document `lastDoc` (the register of that serial;
    // the document of that opening command), with the digest of its
    // meaning when given.
    static void writeNote(const QString &session, quint32 lastDoc, const QString &digest = QString(),
                          const QString &serial = kSerial, quint8 kind = 0x15)
    {
        const QString key = makeFrKey(kModel, serial);
        FiscTask lost;
        lost.setType(FiscalCheck);
        lost.setCabinetId("cab");
        lost.setClientId("terminal");
        lost.setSessionId(session);
        DocumentNote n;
        n.taskId = DocumentNote::requestIdentity(lost, key);
        n.kind = kind;
        n.lastDoc = lastDoc;
        // It knows no other request's note begun before it.
        n.pastFrom = lastDoc + 1;
        n.stage = DocumentNote::Opening;
        n.origin.digest = digest;
        QVERIFY(DocumentNote::store(key, n));
    }

    // A repeated request is answered from the cache with the same bytes and
    // no second task, also after a restart; another request under the same
    // session is refused and posts nothing.
    void replayAndConflict()
    {
        const Outcome first = send("s1", receipt("s1"));
        QCOMPARE(first.code, 200);
        QCOMPARE(first.status, QByteArray("OK"));
        QVERIFY(first.body.contains("\"fiscalSign\":3000000001"));
        QVERIFY(first.body.contains("\"result\":0"));
        QTRY_COMPARE(sqlite3(m_file, "select count(*) from checksCache where outgoing is not null"), QString("1"));

        const Outcome again = send("s1", receipt("s1"));
        QCOMPARE(again.code, 200);
        QCOMPARE(again.body, first.body);

        // A restart keeps the file and its answers.
        QVERIFY(HttpCache::initializeDatabase());
        QCOMPARE(send("s1", receipt("s1")).body, first.body);

        const Outcome other = send("s1", receipt("s1", 200));
        QCOMPARE(other.code, 409);
        QCOMPARE(other.status, QByteArray("Conflict"));
        QVERIFY(other.body.isEmpty());
        QCOMPARE(tasks(), 1);
        QCOMPARE(rows(), qint64(1));

        // Its row gone (the cache lost), the register's note still names
        // the request with its meaning: another body under the id is
        // another sale, refused before any task; a note of an older file
        // (no meaning kept) proves nothing.
        QVERIFY(HttpCache().removeCheckData("cab", "terminal", "s1"));
        writeNote("s1", 0, HttpCachePrivate::canonicalDigest(receipt("s1")));
        QCOMPARE(send("s1", receipt("s1", 200)).code, 409);
        QCOMPARE(tasks(), 1);
        QCOMPARE(rows(), qint64(0));
        writeNote("s1", 0);
        QCOMPARE(send("s1", receipt("s1", 200)).code, 200);
        QCOMPARE(tasks(), 2);
    }

    // The register is part of the request: the same ids and body to another
    // register named by the request are refused like another body; a
    // request whose register was chosen for it (by taxpayer) gets the
    // answer of the register its first run went to.
    void anotherRegister()
    {
        RegisterStandIn twin(makeFrKey(kModel, "0000000002"), answerScript);
        const Outcome first = send("r1", receipt("r1"));
        QCOMPARE(first.code, 200);
        const Outcome named = send("r1", receipt("r1"), {}, FiscalCheck, "0000000002");
        QCOMPARE(named.code, 409);
        QCOMPARE(named.status, QByteArray("Conflict"));
        CheckedTaskRun::Options chosen;
        chosen.registerNamed = false;
        QCOMPARE(send("r1", receipt("r1"), chosen, FiscalCheck, "0000000002").body, first.body);
        QCOMPARE(twin.tasks().size(), 0);
        QCOMPARE(tasks(), 1);
    }

    // A task that waits in its register's queue longer than any lifetime
    // (of results, of claims) keeps its request: every retry waits for that
    // task and none sends another. Dropped from the queue unrun, it releases
    // the row, so that a retry runs.
    void queuedTaskOutlivesEveryLifetime()
    {
        const QString stalled = makeFrKey(kModel, "0000000003");
        ProcessingQueue queue;
        QVERIFY(queue.registerKey(stalled));
        qint64 now = 0;
        ProcessingQueue::setClock([&now] { return now; });
        CheckedTaskRun::Options shortWait;
        shortWait.limitMs = 100;
        for (int retry = 0; retry < 3; ++retry) {
            QCOMPARE(send("q1", receipt("q1"), shortWait, FiscalCheck, "0000000003").code, 408);
            now += 2 * ProcessingQueue::RESULT_LIFETIME_MS;
        }
        ProcessingQueue::setClock(nullptr);
        int load = 0;
        quint32 last = 0;
        QVERIFY(queue.frLoad(stalled, load, last));
        QCOMPARE(load, 1);
        QCOMPARE(rows(), qint64(1));
        queue.removeKey(stalled);
        QCOMPARE(rows(), qint64(0));
        QVERIFY(RequestLedger::inFlight(RequestLedger::Identity{"cab", "terminal", "q1"}).isEmpty());
    }

    // A twin that comes while the first is still running waits for its
    // answer: one task, the same bytes for both.
    void twins()
    {
        registerDelayMs = 3000;
        Outcome a, b;
        QScopedPointer<QThread> first(QThread::create([&] { a = send("tw", receipt("tw")); }));
        first->start();
        QTRY_COMPARE(tasks(), 1);
        QScopedPointer<QThread> twin(QThread::create([&] { b = send("tw", receipt("tw")); }));
        twin->start();
        QVERIFY(first->wait(60000));
        QVERIFY(twin->wait(60000));
        QCOMPARE(a.code, 200);
        QCOMPARE(b.code, 200);
        QCOMPARE(b.body, a.body);
        QCOMPARE(tasks(), 1);
    }

    // Twins arriving together: whichever comes first runs, the other waits.
    void twinsAtOnce()
    {
        registerDelayMs = 200;
        constexpr int kTwins = 4;
        Outcome outcomes[kTwins];
        QList<QThread *> threads;
        for (int i = 0; i < kTwins; ++i)
            threads << QThread::create([&outcomes, i] { outcomes[i] = send("same", receipt("same")); });
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads) {
            QVERIFY(t->wait(60000));
            delete t;
        }
        for (const Outcome &o : outcomes) {
            QCOMPARE(o.code, 200);
            QCOMPARE(o.body, outcomes[0].body);
        }
        QCOMPARE(tasks(), 1);
    }

    // A stored request without answer that nobody here carries out (a crash
    // or restart before its answer was kept) goes to its register again only
    // on proof that the register can tell its outcome: the register's note
    // is the request's own (the register answers from its archive what was
    // made, or makes it), or it is another request's begun when the storage
    // stood at the row's number with nothing made past it (a document the
    // request began would have come later). A missing note, a note of
    // another request begun since, or a row of an older file that notes no
    // number proves nothing: 500 naming what to check, nothing posted, the
    // row kept.
    void cutOffRequest_data()
    {
        QTest::addColumn<QString>("outgoing");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("noteLast"); // the storage's last document before the note's
        QTest::addColumn<bool>("numbered"); // the row notes the storage's last document (7)
        QTest::addColumn<bool>("resumed");
        QTest::newRow("no answer, no note") << "NULL" << "" << 7 << true << false;
        QTest::newRow("no json, no note") << "'{broken'" << "" << 7 << true << false;
        QTest::newRow("own note") << "NULL" << "lost" << 7 << true << true;
        QTest::newRow("no json, own note") << "'{broken'" << "lost" << 7 << true << true;
        QTest::newRow("older file, own note") << "NULL" << "lost" << 7 << false << true;
        QTest::newRow("another's document under way then") << "NULL" << "another" << 7 << true << true;
        QTest::newRow("another's note since") << "NULL" << "another" << 8 << true << false;
        QTest::newRow("older file, another's note") << "NULL" << "another" << 6 << false << false;
        QTest::newRow("no json, another's note since") << "'{broken'" << "another" << 8 << true << false;
    }

    void cutOffRequest()
    {
        QFETCH(QString, outgoing);
        QFETCH(QString, note);
        QFETCH(int, noteLast);
        QFETCH(bool, numbered);
        QFETCH(bool, resumed);
        if (!note.isEmpty())
            writeNote(note, quint32(noteLast));
        RequestProgress sent;
        if (numbered) {
            sent.state = RequestState::Sent;
            sent.registerKey = makeFrKey(kModel, kSerial);
            sent.lastDoc = 7;
        }
        QVERIFY(HttpCache().storeIncomingCheckData("cab", "terminal", "lost", receipt("lost"), sent));
        sqlite3(m_file, "update checksCache set outgoing = " + outgoing);
        QVERIFY(HttpCache::initializeDatabase());
        // The storage made one document since the row: the note's, or the
        // request's own.
        pellan::FsStatus status;
        status.setMap({{"phase", 3}, {"oDoc", 0}, {"fsNum", "9999078900001234"}, {"lDocNum", noteLast + 1}});
        pellan::FsStatusW::setStatus(makeFrKey(kModel, kSerial), status);
        if (resumed) {
            const Outcome first = send("lost", receipt("lost"));
            QCOMPARE(first.code, 200);
            QVERIFY(first.body.contains("\"fiscalSign\":3000000001"));
            // Answered once: a further retry is a replay.
            QCOMPARE(send("lost", receipt("lost")).body, first.body);
            QCOMPARE(tasks(), 1);
        } else {
            for (int round = 0; round < 2; ++round) {
                const Outcome o = send("lost", receipt("lost"));
                QCOMPARE(o.code, 500);
                QVERIFY2(o.status.startsWith("Outcome of the earlier request with this session id is unknown: "
                                             "check the documents of register 7##0000000001"),
                         o.status);
            }
            QCOMPARE(tasks(), 0);
        }
        QCOMPARE(rows(), qint64(1));
        pellan::FsStatusW::setStatus(makeFrKey(kModel, kSerial), pellan::FsStatus());
    }

    // A result whose document command went out with an outcome that could
    // not be read is no answer: 500 naming what to check, the row kept
    // without answer. The retry goes to the register, whose note is the
    // request's own, and the register's answer is kept.
    // Every form of what to check becomes the same fields.
    void outcomeUnknownAnswerFields_data()
    {
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("numberKey");
        QTest::addColumn<uint>("number");
        QTest::newRow("one document") << "check document 12 of register 5##100001" << "docNumber" << 12u;
        QTest::newRow("from") << "check the documents of register 5##100001 from number 13" << "fromNumber" << 13u;
        QTest::newRow("up to") << "check the documents of register 5##100001 up to number 14" << "upToNumber"
                               << 14u;
        QTest::newRow("no number") << "check the documents of register 5##100001" << "" << 0u;
    }

    void outcomeUnknownAnswerFields()
    {
        QFETCH(QString, check);
        QFETCH(QString, numberKey);
        QFETCH(uint, number);
        const QVariantMap answer = CheckedTaskRun::outcomeUnknownAnswer(true, "s1", check);
        QCOMPARE(answer.value("message").toMap().value("resultDescription").toByteArray(),
                 CheckedTaskRun::outcomeUnknownText(true, check));
        const QVariantMap fields = answer.value("check").toMap();
        QCOMPARE(fields.value("register").toString(), QString("5##100001"));
        QCOMPARE(fields.value("frmodel").toString(), QString("5"));
        QCOMPARE(fields.value("frserial").toString(), QString("100001"));
        QCOMPARE(fields.size(), numberKey.isEmpty() ? 3 : 4);
        if (!numberKey.isEmpty())
            QCOMPARE(fields.value(numberKey).toUInt(), number);
    }

    void outcomeUnknownKeepsTheRow()
    {
        outcomeUnknown = true;
        registerCode = 233;
        const Outcome first = send("u1", receipt("u1"));
        QCOMPARE(first.code, 500);
        QCOMPARE(first.status, QByteArray("Outcome of the request is unknown: check the documents of register "
                                          "7##0000000001 from number 1"));
        // The answer names the same documents as fields.
        const QVariantMap answer = QJsonDocument::fromJson(first.body).object().toVariantMap();
        QCOMPARE(answer.value("sessionId").toString(), QString("u1"));
        QCOMPARE(answer.value("message").toMap().value("resultDescription").toByteArray(), first.status);
        const QVariantMap check = answer.value("check").toMap();
        QCOMPARE(check.value("register").toString(), QString("7##0000000001"));
        QCOMPARE(check.value("fromNumber").toUInt(), 1u);
        QCOMPARE(sqlite3(m_file, "select count(*) from checksCache where outgoing is null"), QString("1"));
        outcomeUnknown = false;
        registerCode = 0;
        writeNote("u1", 0);
        const Outcome retry = send("u1", receipt("u1"));
        QCOMPARE(retry.code, 200);
        QVERIFY(retry.body.contains("\"fiscalSign\":3000000002"));
        QCOMPARE(send("u1", receipt("u1")).body, retry.body);
        QCOMPARE(tasks(), 2);
    }

    // A register that never answers holds its request's identity no longer
    // than the claim's bound: a retry after it waits for the same task (it
    // may still run) instead of sending a second one, and gets 408 again
    // while nothing comes; the row stays.
    void unansweredTaskReleasesItsClaim()
    {
        registerDelayMs = -1;
        CheckedTaskRun::Options shortWait;
        shortWait.limitMs = 200;
        QCOMPARE(send("n1", receipt("n1"), shortWait).code, 408);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(send("n1", receipt("n1"), shortWait).code, 408);
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(tasks(), 1);
        QCOMPARE(rows(), qint64(1));
    }

    // Refusals before any task: a failed post leaves no row (a retry runs)
    // unless the register's note names an earlier run of the request,
    // a busy storage posts nothing and stores nothing, a cache that cannot
    // be used answers 500 and posts nothing.
    void refusals()
    {
        const Outcome lost = [&] {
            FiscTask task;
            task.setType(FiscalCheck);
            task.setCabinetId("cab");
            task.setClientId("terminal");
            task.setSessionId("p1");
            task.setModel("9");
            task.setSerial("none");
            Outcome o;
            CheckedTaskRun::run(task, receipt("p1"), {}, post, wait, o.code, o.status);
            return o;
        }();
        QCOMPARE(lost.code, 404);
        QCOMPARE(lost.status, QByteArray("The 9##none processor not found"));
        QCOMPARE(rows(), qint64(0));
        QCOMPARE(send("p1", receipt("p1")).code, 200);

        // A register not connected whose note names an earlier run of the
        // request (the server stopped while it worked on it, the cache lost
        // since): the 404 says the outcome is unknown, naming the register
        // and documents; the request stays stored for that register, so the
        // same id on another register is refused and posts nothing.
        writeNote("p2", 41, QString(), "gone");
        for (int round = 0; round < 2; ++round) {
            const Outcome away = send("p2", receipt("p2"), {}, FiscalCheck, "gone");
            QCOMPARE(away.code, 404);
            QCOMPARE(away.status, QByteArray("The 7##gone processor not found. Outcome of the earlier request with this "
                                             "session id is unknown: check the documents of register 7##gone from "
                                             "number 42"));
            QVERIFY2(away.body.contains("\"check\":{\"frmodel\":\"7\",\"fromNumber\":42,\"frserial\":\"gone\","
                                        "\"register\":\"7##gone\"}"),
                     away.body.constData());
        }
        QCOMPARE(send("p2", receipt("p2")).code, 409);
        // Only the shift opening on its way begun: its own document was not.
        writeNote("p3", 41, QString(), "away", 0x11);
        const Outcome opening = send("p3", receipt("p3"), {}, FiscalCheck, "away");
        QCOMPARE(opening.code, 404);
        QCOMPARE(opening.status, QByteArray("The 7##away processor not found"));
        QCOMPARE(sqlite3(m_file, "select sessionId from checksCache order by id"), QString("p1\np2"));
        QCOMPARE(tasks(), 1);

        ProcessingQueue().setFrFlags(ProcessingQueue::FR_FLAG_BUSY, makeFrKey(kModel, kSerial));
        const Outcome busy = send("b1", receipt("b1"));
        QCOMPARE(busy.code, 500);
        QCOMPARE(QString::fromUtf8(busy.status), QStringLiteral("ФН занят. Идет отправка документов в ОФД"));
        // Fiscalisation does not look at the flag.
        CheckedTaskRun::Options fiscalisation;
        fiscalisation.checkBusy = false;
        fiscalisation.limitMs = 30000;
        QCOMPARE(send("f1", receipt("f1"), fiscalisation, Activate).code, 200);
        ProcessingQueue().clearFrFlags(ProcessingQueue::FR_FLAG_BUSY, makeFrKey(kModel, kSerial));
        QCOMPARE(sqlite3(m_file, "select sessionId from checksCache order by id"), QString("p1\np2\nf1"));
        QCOMPARE(tasks(), 2);

        // The cache file made unusable: a folder stands in its place.
        // (The log and index files go away on their own when the last
        // connection closes.)
        for (const QString &name : QDir(QFileInfo(m_file).absolutePath()).entryList(QDir::Files)) {
            const QString path = QFileInfo(m_file).absolutePath() + "/" + name;
            QVERIFY(QFile::remove(path) || !QFileInfo::exists(path));
        }
        QVERIFY(QDir().mkpath(m_file));
        const Outcome broken = send("x1", receipt("x1"));
        QCOMPARE(broken.code, 500);
        QCOMPARE(broken.status, QByteArray("Internal server error"));
        QCOMPARE(tasks(), 2);
    }

    // Another program holds the database past the busy time-out: 500 and
    // nothing posted, never a receipt without its row; once free, a retry runs.
    void lockedDatabase()
    {
        QProcess holder;
        holdDatabase(holder);
        const Outcome locked = send("l1", receipt("l1"));
        QCOMPARE(locked.code, 500);
        QCOMPARE(locked.status, QByteArray("Internal server error"));
        QCOMPARE(tasks(), 0);
        holder.write("COMMIT;\n.quit\n");
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(rows(), qint64(0));
        QCOMPARE(send("l1", receipt("l1")).code, 200);
        QCOMPARE(tasks(), 1);
    }

    // A made document whose answer cannot be kept (the database held by
    // another program meanwhile) is answered with the document all the same.
    void answerNotKept()
    {
        registerDelayMs = 1500;
        QFuture<Outcome> running = QtConcurrent::run([] { return send("nk", receipt("nk")); });
        QTRY_COMPARE_WITH_TIMEOUT(rows(), qint64(1), 10000);
        QProcess holder;
        holdDatabase(holder);
        QTRY_VERIFY_WITH_TIMEOUT(running.isFinished(), 60000);
        holder.write("COMMIT;\n.quit\n");
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        const Outcome made = running.result();
        QCOMPARE(made.code, 200);
        QVERIFY2(made.body.contains("\"number\":1"), made.body);
        QCOMPARE(tasks(), 1);
    }

    // A wait that ends before the register answers gives 408; a retry while
    // the task still runs waits for it, one after it gets the stored answer.
    void lateAnswer()
    {
        registerDelayMs = 1500;
        CheckedTaskRun::Options shortWait;
        shortWait.limitMs = 200;
        const Outcome timedOut = send("late", receipt("late"), shortWait);
        QCOMPARE(timedOut.code, 408);
        QCOMPARE(timedOut.status, QByteArray("Request Timeout"));
        const Outcome retry = send("late", receipt("late"));
        QCOMPARE(retry.code, 200);
        QCOMPARE(send("late", receipt("late"), shortWait).body, retry.body);
        QCOMPARE(tasks(), 1);
    }

    // A retry after 1,000 other receipts of the cabinet (ten times the
    // number the cache keeps by rank) gets its stored answer: the rows are
    // younger than the keeping time.
    void retryAfterAThousand()
    {
        const Outcome first = send("old", receipt("old"));
        QCOMPARE(first.code, 200);
        for (int i = 0; i < 1000; ++i)
            QCOMPARE(send(QStringLiteral("other-%1").arg(i), receipt("other")).code, 200);
        QCOMPARE(rows(), qint64(1001));
        const Outcome retry = send("old", receipt("old"));
        QCOMPARE(retry.code, 200);
        QCOMPARE(retry.body, first.body);
        QCOMPARE(tasks(), 1001);
    }

    // Without a session id nothing is looked up or stored: two receipts run.
    void withoutSession()
    {
        QCOMPARE(send("", receipt("")).code, 200);
        QCOMPARE(send("", receipt("")).code, 200);
        QCOMPARE(tasks(), 2);
        QCOMPARE(rows(), qint64(0));
    }

    // A register whose note and journal cannot be written begins nothing:
    // the till gets 500 naming the disk (never a result code of the
    // storage), nothing is kept, and the retry once there is room runs and
    // makes the one document.
    void notesUnwrittenRefused()
    {
        notesUnwritten = true;
        for (int i = 0; i < 2; ++i) {
            const Outcome refused = send("nw", receipt("nw"));
            QCOMPARE(refused.code, 500);
            QCOMPARE(refused.status, QByteArray("Internal server error: no space left on device"));
            QVERIFY(refused.body.isEmpty());
            QCOMPARE(rows(), qint64(0));
        }
        notesUnwritten = false;
        const Outcome made = send("nw", receipt("nw"));
        QCOMPARE(made.code, 200);
        QVERIFY2(made.body.contains("\"number\":3"), made.body);
        QCOMPARE(send("nw", receipt("nw")).body, made.body);
        QCOMPARE(tasks(), 3);
    }

    void refusalsKeptOrReleased_data()
    {
        QTest::addColumn<int>("refusal");
        QTest::addColumn<bool>("byRequest");
        QTest::addColumn<bool>("kept");
        // The register's state or the machine: told, never kept.
        QTest::newRow("storage absent") << 233 << false << false;
        QTest::newRow("other mode") << 102 << false << false;
        QTest::newRow("shift over 24 hours") << 136 << false << false;
        QTest::newRow("storage busy sending") << 237 << false << false;
        QTest::newRow("totals not settled") << 190 << false << false;
        QTest::newRow("board records unread") << 169 << false << false;
        QTest::newRow("drawer short") << 115 << false << false;
        QTest::newRow("clock behind the storage's last document") << 149 << false << false;
        QTest::newRow("date and time refused by the storage") << 217 << false << false;
        QTest::newRow("storage's last document time unread") << 148 << false << false;
        QTest::newRow("storage fault") << 213 << false << false;
        QTest::newRow("storage's time of use over") << 215 << false << false;
        QTest::newRow("operator's message refused") << 236 << false << false;
        // The request itself: kept and replayed.
        QTest::newRow("bad receipt kind") << 106 << false << true;
        QTest::newRow("another taxpayer") << 167 << false << true;
        QTest::newRow("values refused by the storage") << 231 << false << true;
        QTest::newRow("no registrations left for a re-registration") << 235 << true << true;
    }

    // Only final answers are kept: a refusal the same request would meet
    // again is replayed (and run again when the client asks with
    // cache2ass); one that a retry may pass is told and its row released,
    // so that the retry runs.
    void refusalsKeptOrReleased()
    {
        QFETCH(int, refusal);
        QFETCH(bool, byRequest);
        QFETCH(bool, kept);
        registerCode = refusal;
        causedByRequest = byRequest;
        const Outcome failed = send("f", receipt("f"));
        QCOMPARE(failed.code, 200);
        QVERIFY(failed.body.contains("\"result\":" + QByteArray::number(refusal)));
        QCOMPARE(rows(), qint64(kept ? 1 : 0));
        registerCode = 0;
        causedByRequest = false;
        Outcome retry = send("f", receipt("f"));
        QCOMPARE(tasks(), kept ? 1 : 2);
        if (kept) {
            QCOMPARE(retry.body, failed.body);
            CheckedTaskRun::Options rerun;
            rerun.cache2ass = true;
            retry = send("f", receipt("f"), rerun);
            QCOMPARE(tasks(), 2);
        }
        QCOMPARE(retry.code, 200);
        QVERIFY(retry.body.contains("\"result\":0"));
        QCOMPARE(send("f", receipt("f")).body, retry.body);
        QCOMPARE(tasks(), 2);
    }
};

QTEST_GUILESS_MAIN(TestCheckedTaskRun)
#include "tst_checkedtaskrun.moc"
