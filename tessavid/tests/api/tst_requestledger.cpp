#include "api/requestledger.h"
#include "config/tessavidconfig.h"
#include "httpcache/httpcache.h"
#include "processing/documentnote.h"
#include "processing/journalformat.h"
#include "processing/processingqueue.h"

#include "fsstatus.h"

#include <QDir>
#include <functional>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

const QString kKey = makeFrKey(QStringLiteral("7"), QStringLiteral("0000000001"));
const QString kModule = QStringLiteral("9999078900001234");

FiscTask requestTask(const QString &session)
{
    FiscTask task;
    task.setType(FiscalCheck);
    task.setCabinetId("cab");
    task.setClientId("terminal");
    task.setSessionId(session);
    task.setModel("7");
    task.setSerial("0000000001");
    return task;
}

// The register's sale after `note`, its n-th document, made for `task`
// and written as this version writes it; `note` becomes it.
bool storeSale(const QString &key, DocumentNote &note, const FiscTask &task, int n)
{
    DocumentNote next;
    next.fsNumber = kModule;
    next.past = note.past;
    next.pastFrom = note.pastFrom;
    next.remember(note, note.docNumber, true);
    const RequestIdentity id = RequestIdentity::of(task, key);
    next.taskId = id.onRegister();
    next.across = id.across();
    next.kind = 0x15;
    next.lastDoc = quint32(n - 1);
    next.docNumber = quint32(n);
    next.stage = DocumentNote::Saved;
    if (!DocumentNote::store(key, next))
        return false;
    note = next;
    return true;
}

// The storage status of the test register with its last document number;
// a negative number leaves the register without a status read.
void setStorageLast(qint64 last)
{
    pellan::FsStatus status;
    if (last >= 0)
        status.setMap({{"phase", 3}, {"oDoc", 0}, {"fsNum", "9999078900001234"}, {"lDocNum", last}});
    pellan::FsStatusW::setStatus(kKey, status);
}

// The register's note of a document begun for the request with `session`
// after document `lastDoc`, at `begunMs` (0: no time).
// An empty session writes a note without request (a shift closing).
void writeNote(const QString &session, quint32 lastDoc, qint64 begunMs = 0, quint8 kind = 0x15, qint64 pastFrom = -1)
{
    DocumentNote note;
    note.begunMs = begunMs;
    if (!session.isEmpty())
        note.taskId = DocumentNote::requestIdentity(requestTask(session), kKey);
    note.kind = kind;
    note.lastDoc = lastDoc;
    // It knows no note before its own, unless told.
    note.pastFrom = pastFrom < 0 ? lastDoc + 1 : quint32(pastFrom);
    note.stage = DocumentNote::Opening;
    QVERIFY(DocumentNote::store(kKey, note));
}

} // namespace

// The request ledger's states as its operations move a request through them
// and as they are stored in the check cache, and the decision on a row an
// earlier process left without answer.
class TestRequestLedger : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;
    FiscTask m_task = requestTask("s");
    RequestLedger::Claim m_claim = 0;

    // Runs the steps (space-separated) of the request "s" (task m_task):
    // claim, store, send, resend (sent again after resume()), opening:<number> (a shift opening made on the
    // way), begun:<last>, made:<number>, answer, refuse:<code>,
    // unknown (a result whose outcome could not be read), dropped (the task
    // dropped from its queue before it ran), release, stray (a report of a
    // task the ledger never sent), lost (the task gone with its process),
    // cutmade:<number> / cutother:<number> (a register found the document of
    // a cut-off note of "s" / of another request made, with no task).
    void run(const QString &steps)
    {
        const FiscTask &task = m_task;
        const RequestLedger::Identity id = RequestLedger::Identity::of(task);
        for (const QString &step : steps.split(' ', Qt::SkipEmptyParts)) {
            const QString verb = step.section(':', 0, 0);
            const quint32 number = step.section(':', 1, 1).toUInt();
            ProcessingQueue::DocumentProgress report;
            report.taskId = task.taskId();
            report.key = kKey;
            FiscTaskResult result;
            result.setTask(task);
            if (verb == "claim") {
                m_claim = RequestLedger::claim(id, 0, 60000);
                QVERIFY(m_claim);
            } else if (verb == "store") {
                HttpCache cache;
                QVERIFY(RequestLedger::store(cache, id, task.identityOn(kKey), {{"sum", 1}}));
            } else if (verb == "send") {
                RequestLedger::sent(id, task.taskId());
            } else if (verb == "resend") {
                // Taken up again after its task was lost (resume()).
                RequestLedger::withdraw(task.taskId());
                RequestLedger::sent(id, task.taskId(), true);
            } else if (verb == "opening") {
                // The shift opening the receipt makes on its way: begun after
                // document number - 1, made as number.
                report.kind = 0x11;
                report.lastDoc = number - 1;
                RequestLedger::progress(report);
                report.step = ProcessingQueue::DocumentProgress::Made;
                report.docNumber = number;
                report.fiscalSign = 3000000000u + number;
                RequestLedger::progress(report);
            } else if (verb == "lost") {
                RequestLedger::withdraw(task.taskId());
            } else if (verb == "cutmade" || verb == "cutother") {
                report.taskId.clear();
                report.requestId =
                        DocumentNote::requestIdentity(verb == "cutmade" ? task : requestTask("another"), kKey);
                report.kind = 0x15;
                report.step = ProcessingQueue::DocumentProgress::Made;
                report.lastDoc = number - 1;
                report.docNumber = number;
                report.fiscalSign = 3000000000u + number;
                report.fsNumber = kModule;
                RequestLedger::progress(report);
            } else if (verb == "begun" || verb == "made" || verb == "stray") {
                report.kind = 0x15;
                report.step = verb == "made" ? ProcessingQueue::DocumentProgress::Made
                                             : ProcessingQueue::DocumentProgress::Begun;
                report.lastDoc = verb == "made" ? number - 1 : number;
                report.docNumber = verb == "made" ? number : 0;
                report.fiscalSign = verb == "made" ? 3000000000u + number : 0;
                report.fsNumber = verb == "made" ? kModule : QString();
                if (verb == "stray")
                    report.taskId = "other";
                RequestLedger::progress(report);
            } else if (verb == "answer" || verb == "refuse" || verb == "unknown") {
                result.setResult(verb == "refuse" ? TaskResult(number) : TaskResult(0));
                if (verb == "unknown") {
                    result.setResult(233);
                    result.setOutcomeUnknown("check the documents of register " + kKey + " from number 8");
                }
                result.setData({{"fiscalSign", 3000000008u}});
                RequestLedger::record(result);
            } else if (verb == "dropped") {
                RequestLedger::dropped(task);
            } else if (verb == "release") {
                RequestLedger::release(id, m_claim);
            } else {
                QFAIL(qPrintable("unknown step " + step));
            }
        }
    }

    // The verdict on the request "s": as the server asks before a retry
    // goes to the register (with its row, which names the module it was
    // sent to), or as the register asks.
    static void judgeRequest(ProcessingQueue::RunFacts &facts, ProcessingQueue::RunVerdict &verdict)
    {
        if (!facts.retry) {
            verdict = RequestLedger::judge(facts);
            return;
        }
        facts.taskId.clear();
        const CachedCheck row = HttpCache(true).lookup(false, "cab", "terminal", "s");
        QCOMPARE(int(row.state), int(CachedCheck::Pending));
        QCOMPARE(row.progress.fsNumber, kModule);
        verdict = RequestLedger::judgeWithRow(facts, &row);
    }

private slots:
    void initTestCase() { RequestLedger::install(); }

    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        qputenv("ALLUSERSPROFILE", m_dir->path().toUtf8());
        QVERIFY(HttpCache::initializeDatabase());
        DocumentNote::setFolder(m_dir->path() + "/registers");
        setStorageLast(7);
    }

    void cleanup()
    {
        RequestLedger::release(RequestLedger::Identity::of(requestTask("s")), m_claim);
        RequestLedger::withdraw(m_task.taskId());
        RequestLedger::setClock(nullptr);
        DocumentNote::setFolder(QString());
        setStorageLast(-1);
    }

    // Each sequence of operations leaves the request in one state, with
    // what the check cache notes of it: the register, the storage's last
    // document before it, the document made and its sign ("-" not noted).
    // A row never goes back (a late report is dropped), a report of a task
    // the ledger did not send changes nothing, a refusal a retry may pass
    // releases the row, and an unknown outcome keeps it where it stood.
    void moves_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("noted");
        QTest::newRow("nothing") << "" << int(RequestState::Released) << "";
        QTest::newRow("claimed") << "claim" << int(RequestState::Claimed) << "";
        QTest::newRow("sent") << "claim store send" << int(RequestState::Sent) << "7##0000000001|7|-|-";
        QTest::newRow("begun") << "claim store send begun:7" << int(RequestState::Begun) << "7##0000000001|7|-|-";
        QTest::newRow("made") << "claim store send begun:7 made:8" << int(RequestState::Made)
                              << "7##0000000001|7|8|3000000008";
        QTest::newRow("answered") << "claim store send begun:7 made:8 answer release" << int(RequestState::Answered)
                                  << "7##0000000001|7|8|3000000008";
        QTest::newRow("refused for good") << "claim store send refuse:19" << int(RequestState::Answered)
                                          << "7##0000000001|7|-|-";
        QTest::newRow("refused for now") << "claim store send refuse:233 release" << int(RequestState::Released)
                                         << "";
        QTest::newRow("totals not settled yet") << "claim store send refuse:190 release"
                                                << int(RequestState::Released) << "";
        QTest::newRow("refused for now after its document") << "claim store send begun:7 made:8 refuse:233"
                                                            << int(RequestState::Made) << "7##0000000001|7|8|3000000008";
        // A shift opening made on the request's way is not its document:
        // the row stays sent, past the opening, and a refusal that passes
        // after it releases the row as the answer says.
        QTest::newRow("shift opened on the way") << "claim store send opening:8" << int(RequestState::Sent)
                                                 << "7##0000000001|8|-|-";
        QTest::newRow("shift opened, then refused for now") << "claim store send opening:8 refuse:233 release"
                                                            << int(RequestState::Released) << "";
        QTest::newRow("shift opened, then its receipt") << "claim store send opening:8 begun:8 made:9"
                                                        << int(RequestState::Made) << "7##0000000001|8|9|3000000009";
        QTest::newRow("shift opened, receipt outcome unknown") << "claim store send opening:8 begun:8 unknown release"
                                                               << int(RequestState::Begun) << "7##0000000001|8|-|-";
        QTest::newRow("dropped before it ran") << "claim store send dropped" << int(RequestState::Claimed) << "";
        QTest::newRow("outcome unknown") << "claim store send begun:7 unknown release" << int(RequestState::Begun)
                                         << "7##0000000001|7|-|-";
        QTest::newRow("late begun after made") << "claim store send made:8 begun:9" << int(RequestState::Made)
                                               << "7##0000000001|7|8|3000000008";
        QTest::newRow("begun again") << "claim store send begun:7 begun:9" << int(RequestState::Begun)
                                     << "7##0000000001|9|-|-";
        QTest::newRow("another task's report") << "claim store send stray:9" << int(RequestState::Sent)
                                               << "7##0000000001|7|-|-";
        QTest::newRow("report after the answer") << "claim store send answer begun:9"
                                                 << int(RequestState::Answered) << "7##0000000001|7|-|-";
        // A register found the document of the request's cut-off note made
        // after the task was gone: the row learns it (another request's
        // document moves nothing).
        QTest::newRow("cut off, found made later") << "claim store send begun:7 lost cutmade:8"
                                                   << int(RequestState::Made) << "7##0000000001|7|8|3000000008";
        QTest::newRow("another's cut-off document") << "claim store send begun:7 lost cutother:8"
                                                    << int(RequestState::Begun) << "7##0000000001|7|-|-";
        QTest::newRow("cut-off document after the answer") << "claim store send begun:7 answer lost cutmade:8"
                                                           << int(RequestState::Answered) << "7##0000000001|7|-|-";
    }

    void moves()
    {
        QFETCH(QString, steps);
        QFETCH(int, state);
        QFETCH(QString, noted);
        run(steps);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(int(RequestLedger::state(RequestLedger::Identity::of(requestTask("s")))), state);
        const CachedCheck row = HttpCache(true).lookup(false, "cab", "terminal", "s");
        const auto text = [](qint64 n) { return n < 0 ? QString("-") : QString::number(n); };
        const QString got = row.state == CachedCheck::Missing
                                ? QString()
                                : QStringList({row.progress.registerKey, text(row.progress.lastDoc),
                                               text(row.progress.docNumber), text(row.progress.fiscalSign)})
                                      .join('|');
        QCOMPARE(got, noted);
        // A row names the storage module from its first step: the one that
        // made its document, or the one it was sent to.
        QCOMPARE(row.progress.fsNumber, row.state == CachedCheck::Missing ? QString() : kModule);
    }

    // A row left without answer runs again only on proof that no document
    // was made for it, or that the register can tell which one was: its own
    // note at the register, or the storage's last document number still the
    // one noted before it. Else the retry is told what to check.
    void resume_data()
    {
        QTest::addColumn<QString>("steps");
        // Whose note the register holds: none, own, or another request's,
        // begun after document `noteLast`.
        QTest::addColumn<QString>("note");
        QTest::addColumn<qint64>("noteLast");
        QTest::addColumn<qint64>("storage"); // the storage's last document number now (-1 unread)
        QTest::addColumn<QString>("check");  // empty: runs again
        const QString from8 = "check the documents of register 7##0000000001 from number 8";
        QTest::newRow("sent, nothing since") << "claim store send" << "none" << qint64(0) << qint64(7) << "";
        QTest::newRow("sent, storage went on") << "claim store send" << "none" << qint64(0) << qint64(9) << from8;
        QTest::newRow("sent, storage unread") << "claim store send" << "none" << qint64(0) << qint64(-1) << from8;
        QTest::newRow("sent, own note") << "claim store send" << "own" << qint64(9) << qint64(9) << "";
        QTest::newRow("sent, another's document under way then")
            << "claim store send" << "other" << qint64(7) << qint64(8) << "";
        QTest::newRow("sent, another's note since") << "claim store send" << "other" << qint64(8) << qint64(9)
                                                    << from8;
        QTest::newRow("sent, documents past another's note")
            << "claim store send" << "other" << qint64(7) << qint64(9) << from8;
        QTest::newRow("begun, another's note at its number")
            << "claim store send begun:7" << "other" << qint64(7) << qint64(8) << from8;
        QTest::newRow("begun, nothing since") << "claim store send begun:7" << "other" << qint64(9) << qint64(7)
                                              << "";
        QTest::newRow("begun, own note") << "claim store send begun:7" << "own" << qint64(7) << qint64(8) << "";
        QTest::newRow("begun, another's note since") << "claim store send begun:7" << "other" << qint64(9)
                                                     << qint64(9) << from8;
        QTest::newRow("made, own note") << "claim store send begun:7 made:8" << "own" << qint64(7) << qint64(8) << "";
        // The register answers the document the row names (judge()).
        QTest::newRow("made, another's note since") << "claim store send begun:7 made:8" << "other" << qint64(8)
                                                    << qint64(9) << "";
        QTest::newRow("made, no note") << "claim store send begun:7 made:8" << "none" << qint64(0) << qint64(8)
                                       << "";
    }

    void resume()
    {
        QFETCH(QString, steps);
        QFETCH(QString, note);
        QFETCH(qint64, noteLast);
        QFETCH(qint64, storage);
        QFETCH(QString, check);
        run(steps + " release");
        RequestLedger::withdraw(m_task.taskId());
        if (note != "none")
            writeNote(note == "own" ? "s" : "another", quint32(noteLast));
        setStorageLast(storage);
        const CachedCheck row = HttpCache(true).lookup(false, "cab", "terminal", "s");
        QCOMPARE(int(row.state), int(CachedCheck::Pending));
        QString what;
        QCOMPARE(RequestLedger::resume(requestTask("s"), row, what), check.isEmpty());
        QCOMPARE(what, check);
    }

    // Every verdict of the one judge, as the register asks it before it
    // begins the document of the request "s" (or of a shift closing), as it
    // asks about a cut-off note's document, and as the server asks it for a
    // retry before sending it: from the register's note (and the documents
    // of the notes it replaced), the storage and, for a request taken up
    // again or a retry, its row. The storage is read only when the note is
    // the one asked about.
    void judge_data()
    {
        QTest::addColumn<QString>("asker"); // register, cutoff or retry
        QTest::addColumn<QString>("steps");
        // The register's note: none, own (of `noteKind`), other (another
        // request's, knowing no note before it), known (another request's,
        // knowing every note begun since 7) or closing (a shift closing
        // without request), begun after document `noteLast`;
        // past-<made|none|unknown|opening>:
        // another request's note, having replaced the note of "s" whose
        // document (kind `noteKind`, begun after 7) was made as 8, was not
        // made, could not be told, or was a shift opening made as 8.
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("noteKind");
        QTest::addColumn<qint64>("noteLast");
        QTest::addColumn<qint64>("storage"); // -1: the storage does not answer
        QTest::addColumn<int>("kind");       // of the document about to begin
        QTest::addColumn<int>("verdict");
        QTest::addColumn<qint64>("docNumber");
        QTest::addColumn<QString>("check");
        QTest::addColumn<int>("reads"); // of the storage
        // What the documents store's request records tell of the document
        // after the note's number: empty, no record names it; own, the
        // note's request; another, another request; unreadable, the records
        // cannot be read.
        QTest::addColumn<QString>("records");
        using V = ProcessingQueue::RunVerdict;
        const QString from8 = "check the documents of register 7##0000000001 from number 8";
        const QString from9 = "check the documents of register 7##0000000001 from number 9";
        const QString doc8 = "check document 8 of register 7##0000000001";
        const auto row = [](const char *name, const char *asker, const char *steps, const char *note, int noteKind,
                            qint64 noteLast, qint64 storage, int kind, V::Kind verdict, qint64 doc,
                            const QString &check, int reads, const char *records = "") {
            QTest::newRow(name) << asker << steps << note << noteKind << noteLast << storage << kind << int(verdict)
                                << doc << check << reads << QString(records);
        };
        // The register, before the document of a request.
        row("new request", "register", "claim store send", "none", 0x15, 0, 7, 0x15, V::Run, 0, "", 0);
        row("own note, storage went past", "register", "claim store send", "own", 0x15, 7, 8, 0x15, V::Made, 8, from8,
            1);
        row("own note, nothing made", "register", "claim store send", "own", 0x15, 7, 7, 0x15, V::Run, 0, "", 1);
        row("own note, storage silent", "register", "claim store send", "own", 0x15, 7, -1, 0x15, V::NoStorage, 0,
            "", 1);
        row("own shift opening, receipt not begun", "register", "claim store send opening:8 resend", "own", 0x11, 7,
            8, 0x15, V::Run, 0, "", 0);
        row("another's note, not taken up again", "register", "claim store send begun:7 made:8", "other", 0x15, 8, 9,
            0x15, V::Run, 0, "", 0);
        row("taken up again, made, another's note since", "register", "claim store send begun:7 made:8 resend",
            "other", 0x15, 8, 9, 0x15, V::Made, 8, doc8, 0);
        row("taken up again, begun, another's note since", "register", "claim store send begun:7 resend", "other",
            0x15, 9, 9, 0x15, V::Run, 0, "", 0);
        row("taken up again, row gone", "register", "claim store send release resend", "other", 0x15, 8, 9, 0x15,
            V::NoStorage, 0, "", 0);
        row("shift closing cut off, made", "register", "", "closing", 0x13, 7, 8, 0x13, V::Made, 8, "", 1);
        row("shift closing cut off, not made", "register", "", "closing", 0x13, 7, 7, 0x13, V::Run, 0, "", 1);
        // The register replaced the note of "s" since: what became of its
        // document answers the request taken up again.
        row("replaced note, made", "register", "claim store send begun:7 resend", "past-made", 0x15, 9, 10, 0x15,
            V::Made, 8, doc8, 0);
        row("replaced note, not made", "register", "claim store send begun:7 resend", "past-none", 0x15, 9, 10, 0x15,
            V::Run, 0, "", 0);
        row("replaced note, not told", "register", "claim store send begun:7 resend", "past-unknown", 0x15, 9, 10,
            0x15, V::Unknown, 0, from8, 0);
        row("replaced note, receipt of another kind", "register", "claim store send begun:7 resend", "past-made", 0x17,
            9, 10, 0x15, V::Run, 0, "", 0);
        row("replaced shift opening, receipt not begun", "register", "claim store send opening:8 resend",
            "past-opening", 0x11, 9, 10, 0x15, V::Run, 0, "", 0);
        row("replaced shift opening, a new opening", "register", "claim store send opening:8 resend", "past-opening",
            0x11, 9, 10, 0x11, V::Run, 0, "", 0);
        // The register about a cut-off note's own document.
        row("cut-off receipt, made", "cutoff", "", "other", 0x15, 8, 9, 0x15, V::Made, 9, from9,
            1);
        row("cut-off receipt, not made", "cutoff", "", "other", 0x15, 8, 8, 0x15, V::Run, 0, "", 1);
        row("cut-off receipt, storage silent", "cutoff", "", "other", 0x15, 8, -1, 0x15, V::NoStorage, 0, "", 1);
        row("cut-off closing, made", "cutoff", "", "closing", 0x13, 8, 9, 0x13, V::Made, 9, "", 1);
        // The storage made more than the one document a note begins: the
        // note is older than the storage (put back from a copy, or the
        // board worked elsewhere since), and the document after its number
        // may be another request's.
        row("cut-off receipt, the storage two past", "cutoff", "", "other", 0x15, 8, 10, 0x15, V::Unknown, 0, from9,
            1);
        row("cut-off closing, the storage two past", "cutoff", "", "closing", 0x13, 8, 10, 0x13, V::Unknown, 0, from9,
            1);
        row("own note, the storage two past", "register", "claim store send", "own", 0x15, 7, 9, 0x15, V::Unknown, 0,
            from8, 1);
        row("shift closing cut off, the storage two past", "register", "", "closing", 0x13, 7, 9, 0x13, V::Run, 0, "",
            1);
        // The storage one past the note, and a request's record names that
        // document: the note's own request's (cut off once the storage made
        // it, before its note learnt the number), it is the note's; another
        // request's, the note is older than the storage as above. A note of
        // a document without request knows no record of its own. Records
        // that cannot be read leave the storage's number to judge by.
        row("cut-off receipt, made, recorded for it", "cutoff", "", "other", 0x15, 8, 9, 0x15, V::Made, 9, from9, 1,
            "own");
        row("cut-off receipt, the next number another's", "cutoff", "", "other", 0x15, 8, 9, 0x15, V::Unknown, 0,
            from9, 1, "another");
        row("cut-off receipt, records unreadable", "cutoff", "", "other", 0x15, 8, 9, 0x15, V::Made, 9, from9, 1,
            "unreadable");
        row("own note, the next number another's", "register", "claim store send", "own", 0x15, 7, 8, 0x15,
            V::Unknown, 0, from8, 1, "another");
        row("own note, made, recorded for it", "register", "claim store send", "own", 0x15, 7, 8, 0x15, V::Made, 8,
            from8, 1, "own");
        row("cut-off closing, the next number a request's", "cutoff", "", "closing", 0x13, 8, 9, 0x13, V::Unknown, 0,
            from9, 1, "another");
        row("shift closing cut off, the next number a request's", "register", "", "closing", 0x13, 7, 8, 0x13, V::Run,
            0, "", 1, "another");
        // The server, before a retry of a row without answer goes to the
        // register: Run when the register can tell.
        row("retry, own note", "retry", "claim store send begun:7", "own", 0x15, 7, 9, 0x15, V::Run, 0, "", 0);
        row("retry, own shift opening: proven unmade", "retry", "claim store send opening:8", "own", 0x11, 7, 9,
            0x15, V::Run, 0, "", 0);
        row("retry, shift opened, another sold since", "retry", "claim store send opening:8", "other", 0x15, 8, 9,
            0x15, V::Run, 0, "", 1);
        row("retry, begun, another sold since", "retry", "claim store send opening:8 begun:8", "other", 0x15, 9, 10,
            0x15, V::Unknown, 0, from9, 1);
        row("retry, replaced note, made", "retry", "claim store send begun:7", "past-made", 0x15, 9, 10, 0x15, V::Run,
            0, "", 0);
        row("retry, replaced note, not told", "retry", "claim store send begun:7", "past-unknown", 0x15, 9, 10, 0x15,
            V::Unknown, 0, from8, 0);
        row("retry, made", "retry", "claim store send begun:7 made:8", "other", 0x15, 8, 9, 0x15, V::Run, 8, doc8, 0);
        // The register knows every note begun since the row's number, and
        // none is the request's: it began nothing.
        row("retry, sent, two documents since, all known", "retry", "claim store send", "known", 0x15, 9, 10, 0x15,
            V::Run, 0, "", 1);
        row("retry, sent, two documents since, not all known", "retry", "claim store send", "other", 0x15, 9, 10,
            0x15, V::Unknown, 0, from8, 1);
        row("retry, nothing since", "retry", "claim store send begun:7", "none", 0x15, 0, 7, 0x15, V::Run, 0, "", 1);
        // A note the register settled as not made when its road ended (its
        // completing command not taken): nothing to ask the storage, and a
        // retry is free to run anywhere ("proven unmade"), as is one that
        // never began: the register vouches for every note begun since the
        // row's number, of the row's module, and none is the request's; the
        // storage away tells nothing either way.
        row("own note settled not made, storage went past", "register", "claim store send", "own-notmade", 0x15, 7,
            8, 0x15, V::Run, 0, "", 0);
        row("retry, own note settled not made: proven unmade", "retry", "claim store send begun:7", "own-notmade",
            0x15, 7, -1, 0x15, V::Run, 0, "", 0);
        row("retry, replaced note, not made: proven unmade", "retry", "claim store send begun:7", "past-none", 0x15,
            9, 10, 0x15, V::Run, 0, "", 0);
        row("retry, sent, never begun, storage away: proven unmade", "retry", "claim store send", "vouching", 0x15,
            7, -1, 0x15, V::Run, 0, "", 1);
        row("retry, sent, never begun, the note's own document since: proven unmade", "retry", "claim store send",
            "vouching", 0x15, 7, 8, 0x15, V::Run, 0, "", 1);
        // The storage went past what the vouching note accounts for: the
        // note and journal (put back together from an older copy, or the
        // board away at another server meanwhile) know none of the
        // documents made since, the request's among them perhaps.
        row("retry, sent, the storage past the vouching note", "retry", "claim store send", "vouching", 0x15, 7, 10,
            0x15, V::Unknown, 0, from8, 2);
        row("retry, begun, another's note since, storage away", "retry", "claim store send begun:7", "vouching",
            0x15, 7, -1, 0x15, V::Unknown, 0, from8, 1);
        // A request without a row (the check cache lost it and no record
        // names it): the register's memory of its replaced note tells.
        row("no row, replaced note, made", "register", "", "past-made", 0x15, 9, 10, 0x15, V::Made, 8, doc8, 0);
        row("no row, replaced note, not made", "register", "", "past-none", 0x15, 9, 10, 0x15, V::Run, 0, "", 0);
        row("no row, replaced note, not told", "register", "", "past-unknown", 0x15, 9, 10, 0x15, V::Unknown, 0,
            from8, 0);
    }

    void judge()
    {
        QFETCH(QString, asker);
        QFETCH(QString, steps);
        QFETCH(QString, note);
        QFETCH(int, noteKind);
        QFETCH(qint64, noteLast);
        QFETCH(qint64, storage);
        QFETCH(int, kind);
        run(steps);
        if (QTest::currentTestFailed())
            return;
        if (steps.contains("release resend"))
            QVERIFY(HttpCache().removeCheckData("cab", "terminal", "s"));
        ProcessingQueue::RunFacts facts;
        facts.taskId = m_task.taskId();
        facts.key = kKey;
        facts.kind = quint8(kind);
        facts.cutOff = asker == "cutoff";
        facts.retry = asker == "retry";
        if (note != "closing")
            facts.requestId = DocumentNote::requestIdentity(m_task, kKey);
        if (note.startsWith("past-")) {
            writeNote("another", quint32(noteLast));
            DocumentNote replaced;
            replaced.taskId = DocumentNote::requestIdentity(m_task, kKey);
            replaced.kind = quint8(noteKind);
            replaced.lastDoc = 7;
            replaced.stage = DocumentNote::Opening;
            DocumentNote current = DocumentNote::load(kKey);
            current.remember(replaced, note == "past-none" || note == "past-unknown" ? 0 : 8, note != "past-unknown");
            QVERIFY(DocumentNote::store(kKey, current));
            facts.note = DocumentNote::load(kKey);
            QCOMPARE(facts.note.pastEntries().size(), 1);
        } else if (note == "vouching" || note == "own-notmade") {
            // Of the row's module: another request's note knowing every note
            // begun since 7, or the request's own settled as not made.
            writeNote(note == "vouching" ? "another" : "s", quint32(noteLast), 0, quint8(noteKind), 7);
            DocumentNote written = DocumentNote::load(kKey);
            written.fsNumber = kModule;
            written.notMade = note == "own-notmade";
            QVERIFY(DocumentNote::store(kKey, written));
            facts.note = DocumentNote::load(kKey);
            QCOMPARE(facts.note.notMade, note == "own-notmade");
        } else if (note == "known") {
            // Another request's note that knows every note begun since 7.
            writeNote("another", quint32(noteLast), 0, quint8(noteKind), 7);
            facts.note = DocumentNote::load(kKey);
        } else if (note != "none") {
            writeNote(note == "own" ? "s" : note == "other" ? "another" : "", quint32(noteLast), 0, quint8(noteKind));
            facts.note = DocumentNote::load(kKey);
        }
        if (facts.cutOff) {
            // Asked about the note's own document, by the note's identity.
            facts.requestId = facts.note.taskId;
            facts.kind = facts.note.kind;
        }
        int reads = 0;
        facts.storageLast = [&](quint32 &last) {
            ++reads;
            last = quint32(qMax<qint64>(storage, 0));
            return storage >= 0;
        };
        // The note names its request by its ids, as the register writes it.
        if (note == "own" || note == "other")
            facts.note.origin = DocumentNote::Origin{"cab", "terminal", note == "own" ? "s" : "another", QString()};
        QFETCH(QString, records);
        QList<quint32> asked;
        facts.recordedMakers = [&](quint32 number, QList<DocumentNote::Origin> &makers) {
            asked << number;
            if (records == "unreadable")
                return false;
            if (records == "own")
                makers << facts.note.origin;
            else if (records == "another")
                makers << DocumentNote::Origin{"cab", "terminal", "other-sale", QString()};
            return true;
        };
        ProcessingQueue::RunVerdict verdict;
        judgeRequest(facts, verdict);
        if (QTest::currentTestFailed())
            return;
        QTEST(int(verdict.kind), "verdict");
        QTEST(qint64(verdict.docNumber), "docNumber");
        QTEST(verdict.check, "check");
        QTEST(reads, "reads");
        // The records are asked only about the one document after a note's
        // number that the storage made past it, never on a new request's way.
        if (!asked.isEmpty())
            QCOMPARE(asked, QList<quint32>{quint32(noteLast + 1)});
        if (storage != noteLast + 1)
            QVERIFY(asked.isEmpty());
        QCOMPARE(verdict.unmade, QByteArray(QTest::currentDataTag()).endsWith("proven unmade"));
        // A verdict from the row carries the module and sign it names: the
        // register answers from its archive only when they are the archive's.
        if (verdict.fromRow) {
            QCOMPARE(verdict.fsNumber, kModule);
            QCOMPARE(verdict.fiscalSign, qint64(3000000008));
        }
    }

    // The note's journal: a day of requests (1,000), each with its module,
    // document, sign and meaning; a request noted again takes its own
    // entry's place, never pushes another's out; a note of an older file
    // (its entries inside) is read and upgraded, never lost; a crash between
    // the journal's write and the note's leaves both readable; the files
    // are owner-only.
    void noteJournal()
    {
        const auto id = [](int n) { return DocumentNote::requestIdentity(requestTask(QString::number(n)), kKey); };
        // An older file: entries of five fields inside the note.
        {
            QDir().mkpath(DocumentNote::folder());
            QFile f(DocumentNote::fileName(kKey));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(QJsonObject{{"task", id(0)}, {"kind", 0x15}, {"lastDoc", 1}, {"stage", 3},
                                              {"pastFrom", 1},
                                              {"past", QJsonArray{QJsonArray{id(-1), 0x15, 0, 1, true}}}})
                            .toJson());
        }
        DocumentNote note = DocumentNote::load(kKey);
        QCOMPARE(note.taskId, id(0));
        QCOMPARE(note.pastEntries().size(), 1);
        QCOMPARE(note.pastOf(id(-1))->docNumber, quint32(1));
        QVERIFY(note.pastOf(id(-1))->fsNumber.isEmpty());
        // 1,200 requests, each noted, then replaced by the next.
        note.fsNumber = kModule;
        for (int n = 1; n <= 1200; ++n) {
            DocumentNote next;
            next.fsNumber = kModule;
            next.past = note.past;
            next.pastFrom = note.pastFrom;
            next.remember(note, note.lastDoc + 1, true);
            next.taskId = id(n);
            next.kind = 0x15;
            next.lastDoc = note.lastDoc + 1;
            next.origin.digest = QString::number(n);
            next.stage = DocumentNote::Counting;
            next.docNumber = next.lastDoc + 1;
            next.fiscalSign = 3000000000 + next.docNumber;
            if (n % 100 == 0 || n > 1190)
                QVERIFY(DocumentNote::store(kKey, next));
            note = next;
        }
        QCOMPARE(note.pastEntries().size(), DocumentNote::kPastKept);
        // A request taken up again: its entry moves, none goes.
        DocumentNote again = note;
        const DocumentNote::Past oldest = again.pastEntries().first();
        DocumentNote retried;
        retried.taskId = id(500);
        retried.kind = 0x15;
        retried.stage = DocumentNote::Saved;
        retried.fsNumber = kModule;
        again.remember(retried, 0, false);
        QCOMPARE(again.pastEntries().size(), DocumentNote::kPastKept);
        QCOMPARE(again.pastEntries().first(), oldest);
        QCOMPARE(again.pastOf(id(500))->known, false);
        QVERIFY(DocumentNote::store(kKey, again));

        const DocumentNote read = DocumentNote::load(kKey);
        QCOMPARE(read.pastEntries(), again.pastEntries());
        QCOMPARE(read.taskId, id(1200));
        QCOMPARE(read.origin.digest, QString("1200"));
        QCOMPARE(read.fiscalSign, qint64(3000000000 + 1202));
        const auto entry = read.pastOf(id(1100));
        QVERIFY(entry);
        QCOMPARE(entry->fsNumber, kModule);
        QCOMPARE(entry->docNumber, quint32(1102));
        QCOMPARE(entry->fiscalSign, qint64(3000000000 + 1102));
        QCOMPARE(entry->digest, QString("1100"));
        QVERIFY(!read.pastOf(id(-1)));
        QVERIFY(!read.pastOf(id(199)));
        QVERIFY(read.pastOf(id(200)));
        QVERIFY(read.pastFrom > 200);
        for (const QString &file : {DocumentNote::fileName(kKey), DocumentNote::journalName(kKey)})
            QCOMPARE(int(QFile(file).permissions() & 0x7777),
                     int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                         | QFileDevice::WriteUser));
        // The note is written at every step, its journal only when it changed.
        const QDateTime journalTime = QFileInfo(DocumentNote::journalName(kKey)).lastModified();
        DocumentNote step = read;
        step.stage = DocumentNote::Saved;
        QThread::msleep(20);
        QVERIFY(DocumentNote::store(kKey, step));
        QCOMPARE(QFileInfo(DocumentNote::journalName(kKey)).lastModified(), journalTime);
        // A crash after the journal's write, before the note's: the older
        // note with a journal that knows it too.
        const QByteArray olderNote = [] {
            QFile f(DocumentNote::fileName(kKey));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        DocumentNote newer;
        newer.taskId = id(1300);
        newer.kind = 0x15;
        newer.stage = DocumentNote::Opening;
        newer.fsNumber = kModule;
        newer.past = step.past;
        newer.pastFrom = step.pastFrom;
        newer.remember(step, step.docNumber, true);
        QVERIFY(DocumentNote::store(kKey, newer));
        {
            QFile f(DocumentNote::fileName(kKey));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(olderNote);
        }
        const DocumentNote crashed = DocumentNote::load(kKey);
        QCOMPARE(crashed.taskId, id(1200));
        QVERIFY(crashed.pastOf(id(1200)));
        QVERIFY(crashed.pastOf(id(1199)));
        QVERIFY(crashed.pastFrom >= newer.pastFrom);
    }

    // A request whose records say it was not made (its journal entry, or its
    // own note, settled so) while the start found documents made past the
    // note (its note and journal put back from an older copy): those of them
    // no other request's record claims are read and compared before it is
    // made again; too many to read, its storage away, or their module
    // replaced, it is not made. Asked by the register (no row: the check
    // cache lost it) and by the server before a retry.
    void unrecordedCompared_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::addColumn<QString>("record");     // entry (a journal entry of "s"; cut: beside another's note cut off), own (its note) or row (its row alone)
        QTest::addColumn<QString>("unrecorded"); // first-last runs the start named, comma-separated
        QTest::addColumn<QString>("claimed");    // documents another request's entry names, comma-separated
        QTest::addColumn<qint64>("storage");     // -1: away
        QTest::addColumn<QString>("module");     // in the board now
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("compare");    // the runs to read, as "first-last,..."
        QTest::addColumn<bool>("unmade");
        QTest::addColumn<QString>("check");
        using V = ProcessingQueue::RunVerdict;
        const QString other = QStringLiteral("9999078900009999");
        for (const bool retry : {false, true}) {
            const auto row = [retry](const char *name, const char *record, const char *unrecorded,
                                     const char *claimed, qint64 storage, const QString &module, V::Kind verdict,
                                     const char *compare, bool unmade, const QString &check = QString()) {
                QTest::newRow(qPrintable(QString(retry ? "retry: " : "register: ") + name))
                        << retry << QString(record) << QString(unrecorded) << QString(claimed) << storage << module
                        << int(verdict) << QString(compare) << (unmade && retry) << check;
            };
            row("none named", "entry", "", "", 12, kModule, V::Run, "", true);
            row("named, one of them claimed", "entry", "9-11", "10", 12, kModule, V::Run, "9-9,11-11", false);
            row("named, every one claimed", "entry", "9-9", "9", 12, kModule, V::Run, "", true);
            row("named before the entry's number", "entry", "3-6", "", 12, kModule, V::Run, "", true);
            row("named up to the storage's last only", "entry", "9-20", "", 10, kModule, V::Run, "9-10", false);
            row("own note settled not made", "own", "8-9", "", 9, kModule, V::Run, "8-9", false);
            // Another request's note cut off, begun after 8: the document it
            // was begun as (9) may be this request's, and is compared too.
            row("another's note cut off on one named", "cut", "9-10", "", 10, kModule, V::Run, "9-10", false);
            row("too many to read", "entry", "9-400", "", 400, kModule, V::Unknown, "", false,
                "check the documents of register 7##0000000001 from number 9 to 400: no surviving record accounts "
                "for 392 of them (its records were put back from an older copy, lost or damaged)");
            row("storage away", "entry", "9-9", "", -1, QString(), V::NoStorage, "", false);
            // The entry older than the number from which the journal knows
            // every request (it lost its proof, or was put back alone,
            // since): the documents before that number too; with the
            // journal unproven, every one (a retry is "unknown" at once).
            row("entry before what the journal knows", "entry", "", "", 12, kModule, V::Run, "9-9", false);
            if (!retry)
                row("journal unproven", "entry", "", "", 12, kModule, V::Run, "9-12", false);
            else
                row("journal unproven", "entry", "", "", 12, kModule, V::Unknown, "", false,
                    "check the documents of register 7##0000000001 from number 8");
            // Its row sent, never begun by what the notes know (another
            // request's note made 9 after 8): its document may be 8.
            if (retry)
                row("row sent, nothing of it noted since", "row", "8-8", "", 9, kModule, V::Run, "8-8", false);
            row("module replaced", "entry", "9-9", "", 3, other, V::Unknown, "", false,
                "check the documents of storage 9999078900001234 from number 9: the storage of register "
                "7##0000000001 is 9999078900009999 now");
        }
    }

    // The runs a note names join when they touch, and past the most kept
    // the two nearest become one: every number named stays named; written
    // and read back as they are.
    void unrecordedKept()
    {
        DocumentNote note;
        note.addUnrecorded(5, 6);
        note.addUnrecorded(7, 9);
        note.addUnrecorded(3, 5);
        QCOMPARE(note.unrecorded, (QVector<QPair<quint32, quint32>>{ { 3, 9 } }));
        QSet<quint32> named;
        for (quint32 n = 0; n < 40; ++n) {
            const quint32 first = 100 + n * n * 3;
            note.addUnrecorded(first, first + n % 3);
            for (quint32 d = first; d <= first + n % 3; ++d)
                named.insert(d);
        }
        QCOMPARE(note.unrecorded.size(), DocumentNote::kUnrecordedKept);
        for (const quint32 d : qAsConst(named))
            QVERIFY(std::any_of(note.unrecorded.cbegin(), note.unrecorded.cend(),
                                [d](const auto &run) { return run.first <= d && d <= run.second; }));
        note.taskId = "t";
        note.kind = 0x15;
        note.stage = DocumentNote::Opening;
        note.fsNumber = kModule;
        QVERIFY(DocumentNote::store(kKey, note));
        QCOMPARE(DocumentNote::load(kKey).unrecorded, note.unrecorded);
    }

    void unrecordedCompared()
    {
        QFETCH(bool, retry);
        QFETCH(QString, record);
        QFETCH(QString, unrecorded);
        QFETCH(QString, claimed);
        QFETCH(qint64, storage);
        QFETCH(QString, module);
        if (retry) {
            run(record == "row" ? "claim store send" : "claim store send begun:7");
            if (QTest::currentTestFailed())
                return;
        }
        const QString id = DocumentNote::requestIdentity(m_task, kKey);
        DocumentNote note;
        if (record == "row") {
            note.taskId = DocumentNote::requestIdentity(requestTask("another"), kKey);
            note.lastDoc = 8;
            note.docNumber = 9;
            note.saved = true;
        } else if (record == "own") {
            // Its own note, settled as not made after document 7.
            note.taskId = id;
            note.lastDoc = 7;
            note.notMade = true;
        } else {
            // Another request's, made as 8 after 7 (or, "cut", begun after 8
            // and cut off), and "s" settled as not made when the storage
            // stood at 7.
            note.taskId = DocumentNote::requestIdentity(requestTask("another"), kKey);
            note.lastDoc = record == "cut" ? 8 : 7;
            note.docNumber = record == "cut" ? 0 : 8;
            note.saved = record != "cut";
            DocumentNote::Past past;
            past.taskId = id;
            past.kind = 0x15;
            past.lastDoc = 7;
            past.fsNumber = kModule;
            note.remember(past);
            for (const QString &n : claimed.split(',', Qt::SkipEmptyParts)) {
                DocumentNote::Past made;
                made.taskId = DocumentNote::requestIdentity(requestTask("claims-" + n), kKey);
                made.kind = 0x15;
                made.lastDoc = n.toUInt() - 1;
                made.docNumber = n.toUInt();
                made.fsNumber = kModule;
                note.remember(made);
            }
        }
        note.kind = 0x15;
        note.stage = DocumentNote::Opening;
        note.fsNumber = kModule;
        const QByteArray tag(QTest::currentDataTag());
        note.pastFrom = tag.endsWith("journal unproven")                      ? DocumentNote::kKnowsNone
                        : tag.endsWith("entry before what the journal knows") ? 10
                                                                              : 1;
        for (const QString &run : unrecorded.split(',', Qt::SkipEmptyParts))
            note.addUnrecorded(run.section('-', 0, 0).toUInt(), run.section('-', 1, 1).toUInt());
        QVERIFY(DocumentNote::store(kKey, note));
        ProcessingQueue::RunFacts facts;
        facts.taskId = m_task.taskId();
        facts.key = kKey;
        facts.kind = 0x15;
        facts.retry = retry;
        facts.requestId = id;
        facts.note = DocumentNote::load(kKey);
        QCOMPARE(facts.note.unrecorded.size(), unrecorded.split(',', Qt::SkipEmptyParts).size());
        facts.fsNumber = module;
        facts.storageLast = [&](quint32 &last) {
            last = quint32(qMax<qint64>(storage, 0));
            return storage >= 0;
        };
        ProcessingQueue::RunVerdict verdict;
        judgeRequest(facts, verdict);
        if (QTest::currentTestFailed())
            return;
        QTEST(int(verdict.kind), "verdict");
        QStringList runs;
        for (const auto &run : verdict.compare)
            runs << QStringLiteral("%1-%2").arg(run.first).arg(run.second);
        QTEST(runs.join(','), "compare");
        QTEST(verdict.unmade, "unmade");
        QTEST(verdict.check, "check");
    }

    // A request begun on another storage module than the one in the
    // register now (replaced since, the register registered anew) is never
    // made on this one: its row (which names the module from the first
    // step), its register's note or the note's journal name the old module's
    // document or range. A journal entry proving nothing was made there
    // leaves it to run; one of this module is answered from its archive
    // with the module and sign it names.
    void otherModule_data()
    {
        QTest::addColumn<QString>("asker");
        QTest::addColumn<QString>("steps");
        // none, own (the request's note) or past-<made|none|unknown> (its
        // entry in the journal of another request's note), of module `noted`.
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("now"); // the module in the register now
        QTest::addColumn<qint64>("storage"); // its last document
        QTest::addColumn<int>("verdict");
        QTest::addColumn<qint64>("docNumber");
        QTest::addColumn<QString>("check");
        using V = ProcessingQueue::RunVerdict;
        const QString now = "the storage of register 7##0000000001 is 9999078900005678 now";
        const QString from8 = "check the documents of storage 9999078900001234 from number 8: " + now;
        const QString doc8 = "check document 8 of storage 9999078900001234 with fiscal sign 3000000008: " + now;
        const QString replaced = "9999078900005678";
        const auto row = [](const char *name, const char *asker, const char *steps, const char *note,
                            const QString &module, V::Kind verdict, qint64 doc, const QString &check,
                            qint64 storage = 7) {
            QTest::newRow(name) << asker << steps << note << module << storage << int(verdict) << doc << check;
        };
        row("retry, row begun, nothing noted", "retry", "claim store send begun:7", "none", replaced, V::Unknown, 0,
            from8);
        row("taken up again, row begun, nothing noted", "register", "claim store send begun:7 resend", "none",
            replaced, V::Unknown, 0, from8);
        row("retry, row sent, nothing noted", "retry", "claim store send", "none", replaced, V::Unknown, 0, from8);
        row("own note", "register", "claim store send", "own", replaced, V::Unknown, 0, from8);
        row("no row, journal: made", "register", "", "past-made", replaced, V::Unknown, 0, doc8);
        row("no row, journal: not told", "register", "", "past-unknown", replaced, V::Unknown, 0, from8);
        row("no row, journal: not made", "register", "", "past-none", replaced, V::Run, 0, "");
        row("retry, row begun, journal: made", "retry", "claim store send begun:7", "past-made", replaced, V::Unknown,
            0, doc8);
        row("no row, journal: made on this module", "register", "", "past-made", kModule, V::Made, 8,
            "check document 8 of register 7##0000000001");
        row("row sent, this module, nothing since", "retry", "claim store send", "none", kModule, V::Run, 0, "");
        // The notes put back from a copy taken before the module in the
        // register now took the old one's place: another request's note of
        // the old module, vouching from its number 1 on, begun after its
        // document 500. Its numbers say nothing of this module's, where the
        // request may have made document 8.
        const QString thisFrom8 = "check the documents of register 7##0000000001 from number 8";
        row("retry, row begun, a note of the module before put back", "retry", "claim store send begun:7", "before",
            kModule, V::Unknown, 0, thisFrom8, 8);
        row("retry, row sent, a note of the module before put back", "retry", "claim store send", "before", kModule,
            V::Unknown, 0, thisFrom8, 8);
    }

    void otherModule()
    {
        QFETCH(QString, asker);
        QFETCH(QString, steps);
        QFETCH(QString, note);
        QFETCH(QString, now);
        run(steps);
        if (QTest::currentTestFailed())
            return;
        DocumentNote written;
        written.fsNumber = kModule;
        written.taskId = DocumentNote::requestIdentity(m_task, kKey);
        written.kind = 0x15;
        written.lastDoc = 7;
        written.pastFrom = 8;
        written.stage = DocumentNote::Opening;
        if (note == "before") {
            written.fsNumber = QStringLiteral("9999078900005678");
            written.taskId = DocumentNote::requestIdentity(requestTask("another"), kKey);
            written.lastDoc = 500;
            written.docNumber = 501;
            written.pastFrom = 1;
            written.stage = DocumentNote::Saved;
        } else if (note.startsWith("past-")) {
            DocumentNote current = written;
            current.taskId = DocumentNote::requestIdentity(requestTask("another"), kKey);
            current.lastDoc = 9;
            if (note == "past-made") {
                written.docNumber = 8;
                written.fiscalSign = 3000000008;
            }
            current.remember(written, written.docNumber, note != "past-unknown");
            written = current;
        }
        if (note != "none")
            QVERIFY(DocumentNote::store(kKey, written));
        ProcessingQueue::RunFacts facts;
        facts.taskId = m_task.taskId();
        facts.key = kKey;
        facts.kind = 0x15;
        facts.retry = asker == "retry";
        facts.requestId = DocumentNote::requestIdentity(m_task, kKey);
        facts.note = DocumentNote::load(kKey);
        facts.fsNumber = now;
        QFETCH(qint64, storage);
        facts.storageLast = [storage](quint32 &last) {
            last = quint32(storage);
            return true;
        };
        ProcessingQueue::RunVerdict verdict;
        judgeRequest(facts, verdict);
        if (QTest::currentTestFailed())
            return;
        QTEST(int(verdict.kind), "verdict");
        QTEST(qint64(verdict.docNumber), "docNumber");
        QTEST(verdict.check, "check");
        if (verdict.kind == ProcessingQueue::RunVerdict::Made)
            QCOMPARE(qMakePair(verdict.fsNumber, verdict.fiscalSign), qMakePair(kModule, qint64(3000000008)));
    }

    // A row sent on a module the register closed (its closing report) before
    // a new one took its place, never noted there: proven never begun only
    // while the closing vouched from the row's number on, the journal still
    // holds an entry of that module begun before the row's number (so none
    // begun after it has left), and the note and journal are of one time.
    void closedModule_data()
    {
        QTest::addColumn<qint64>("closedFrom"); // -1: the module was replaced without its closing
        QTest::addColumn<qint64>("entryLast");  // an entry of the closed module begun after it; -1 none
        QTest::addColumn<bool>("vouches");
        QTest::addColumn<bool>("unmade");
        QTest::newRow("closed, an entry before the row's kept") << qint64(5) << qint64(6) << true << true;
        QTest::newRow("closed, the entries before the row's gone") << qint64(5) << qint64(7) << true << false;
        QTest::newRow("closed, no entry of it") << qint64(5) << qint64(-1) << true << false;
        QTest::newRow("closed, vouching from past the row's number") << qint64(8) << qint64(6) << true << false;
        QTest::newRow("replaced without its closing") << qint64(-1) << qint64(6) << true << false;
        QTest::newRow("closed, note and journal not of one time") << qint64(5) << qint64(6) << false << false;
    }

    void closedModule()
    {
        QFETCH(qint64, closedFrom);
        QFETCH(qint64, entryLast);
        QFETCH(bool, vouches);
        QFETCH(bool, unmade);
        run("claim store send");
        if (QTest::currentTestFailed())
            return;
        DocumentNote current;
        current.fsNumber = QStringLiteral("9999078900005678");
        current.taskId = DocumentNote::requestIdentity(requestTask("another"), kKey);
        current.kind = 0x15;
        current.lastDoc = 2;
        current.pastFrom = 1;
        current.stage = DocumentNote::Opening;
        if (closedFrom >= 0)
            current.retired = DocumentNote::Retired{kModule, quint32(closedFrom)};
        if (entryLast >= 0) {
            DocumentNote old;
            old.fsNumber = kModule;
            old.taskId = DocumentNote::requestIdentity(requestTask("old"), kKey);
            old.kind = 0x15;
            old.lastDoc = quint32(entryLast);
            old.stage = DocumentNote::Opening;
            current.remember(old, old.lastDoc + 1, true);
        }
        QVERIFY(DocumentNote::store(kKey, current));
        ProcessingQueue::RunFacts facts;
        facts.key = kKey;
        facts.kind = 0x15;
        facts.retry = true;
        facts.requestId = DocumentNote::requestIdentity(m_task, kKey);
        facts.note = DocumentNote::load(kKey);
        QCOMPARE(facts.note.retired.fsNumber, closedFrom >= 0 ? kModule : QString());
        QCOMPARE(facts.note.retired.from, quint32(qMax<qint64>(closedFrom, 0)));
        if (!vouches)
            facts.note.pastFrom = DocumentNote::kKnowsNone;
        facts.fsNumber = current.fsNumber;
        facts.storageLast = [](quint32 &last) {
            last = 2;
            return true;
        };
        ProcessingQueue::RunVerdict verdict;
        judgeRequest(facts, verdict);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(verdict.unmade, unmade);
        QCOMPARE(int(verdict.kind),
                 int(unmade ? ProcessingQueue::RunVerdict::Run : ProcessingQueue::RunVerdict::Unknown));
    }

    // What a register vouches for (every note begun from its `pastFrom` on
    // is its note or in its journal): nothing once its note or journal is
    // lost, damaged or not of one time with the other (a copy put back),
    // as the requests noted in between are in neither; a journal one write
    // ahead of its note (cut off between the two writes) still vouches.
    void noteVouches_data()
    {
        QTest::addColumn<QByteArray>("note");
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<bool>("vouches");
        const QByteArray note = R"({"task":"t","kind":21,"lastDoc":9,"stage":3,"pastFrom":4,"journalGen":%1})";
        const QByteArray journal = R"({"gen":%1,"pastFrom":4,"past":[["e",21,8,9,true,"m",1,"d"]]})";
        const auto gen = [](const QByteArray &text, int g) { return QByteArray(text).replace("%1", QByteArray::number(g)); };
        QTest::newRow("of one time") << gen(note, 3) << gen(journal, 3) << true;
        QTest::newRow("journal a write ahead") << gen(note, 3) << gen(journal, 4) << true;
        QTest::newRow("older files, no counts") << QByteArray(R"({"task":"t","kind":21,"lastDoc":9,"stage":3,"pastFrom":4})")
                                               << QByteArray(R"({"pastFrom":4,"past":[["e",21,8,9,true]]})") << true;
        QTest::newRow("note older") << gen(note, 3) << gen(journal, 5) << false;
        QTest::newRow("journal older") << gen(note, 5) << gen(journal, 3) << false;
        QTest::newRow("note lost") << QByteArray() << gen(journal, 3) << false;
        QTest::newRow("note damaged") << QByteArray("{\"task\":\"t\",\"ki") << gen(journal, 3) << false;
        QTest::newRow("journal lost") << gen(note, 3) << QByteArray() << false;
        QTest::newRow("journal damaged") << gen(note, 3) << QByteArray("{\"gen\":3,\"past\":[[\"e\",21,8") << false;
        // A file of another register copied in under this one's name, of
        // the same count of writes: not this register's, moved aside.
        const QByteArray other = R"({"register":"8##0000000002",)";
        QTest::newRow("journal of another register") << gen(note, 3) << gen(journal, 3).replace("{", other) << false;
        QTest::newRow("note of another register") << gen(note, 3).replace("{", other) << gen(journal, 3) << false;
    }

    void noteVouches()
    {
        QFETCH(QByteArray, note);
        QFETCH(QByteArray, journal);
        QFETCH(bool, vouches);
        QDir().mkpath(DocumentNote::folder());
        // The journal as the previous release left it: one JSON object.
        for (const auto &file : {qMakePair(DocumentNote::fileName(kKey), note),
                                 qMakePair(DocumentNote::olderJournalName(kKey), journal)}) {
            if (file.second.isEmpty())
                continue;
            QFile f(file.first);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file.second);
        }
        const DocumentNote read = DocumentNote::load(kKey);
        QCOMPARE(read.pastFrom != DocumentNote::kKnowsNone, vouches);
        if (vouches)
            QCOMPARE(read.pastFrom, quint32(4));
        // A damaged file lies aside for a look by hand.
        const QStringList aside = QDir(DocumentNote::folder()).entryList({"*.bad-*"});
        const QString tag = QTest::currentDataTag();
        QCOMPARE(aside.size(), tag.endsWith("damaged") || tag.endsWith("another register") ? 1 : 0);
    }

    // The journal's file: one line per step, checksummed, appended to and
    // synced, written anew whole now and then. A last line cut off (a crash
    // or a full disk in the middle of it) is dropped, never read, and the
    // next write leaves none; a line damaged before the last is a damaged
    // journal (moved aside, nothing vouched for). The journal an older
    // version wrote whole is taken in, goes on being appended to in this
    // form, and is removed once its entries are in the new file. Each case
    // is read back as a process that starts on the files would read them
    // (a copy of the folder).
    void journalFile()
    {
        const auto id = [](int n) { return DocumentNote::requestIdentity(requestTask(QString::number(n)), kKey); };
        const QString folder = DocumentNote::folder();
        int copies = 0;
        // The folder as a starting process finds it, with `change` done to
        // the journal's bytes.
        const auto restarted = [&](const std::function<void(QByteArray &)> &change) {
            const QString from = DocumentNote::folder();
            const QString copy = m_dir->path() + "/copy-" + QString::number(++copies);
            QDir().mkpath(copy);
            for (const QString &name : QDir(from).entryList(QDir::Files)) {
                QFile in(from + "/" + name);
                QFile out(copy + "/" + name);
                in.open(QIODevice::ReadOnly);
                out.open(QIODevice::WriteOnly);
                QByteArray bytes = in.readAll();
                if (name.endsWith(".log"))
                    change(bytes);
                out.write(bytes);
            }
            DocumentNote::setFolder(copy);
            return DocumentNote::load(kKey);
        };
        const auto lines = [](const QString &file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : -1;
        };
        // A note and its journal as the previous release wrote them.
        QDir().mkpath(folder);
        {
            QJsonArray past;
            for (int n = 1; n <= 5; ++n)
                past.append(QJsonArray{id(n), 0x15, n, n + 1, true, kModule, double(3000000000 + n),
                                       QString(64, QChar('a' + n))});
            QFile journal(DocumentNote::olderJournalName(kKey));
            QVERIFY(journal.open(QIODevice::WriteOnly));
            journal.write(QJsonDocument(QJsonObject{{"register", kKey}, {"gen", 7}, {"pastFrom", 1}, {"past", past}})
                                  .toJson(QJsonDocument::Compact));
            QFile note(DocumentNote::fileName(kKey));
            QVERIFY(note.open(QIODevice::WriteOnly));
            note.write(QJsonDocument(QJsonObject{{"register", kKey}, {"journalGen", 7}, {"task", id(6)},
                                                 {"kind", 0x15}, {"lastDoc", 6}, {"doc", 7}, {"stage", 3},
                                                 {"pastFrom", 1}, {"fs", kModule}})
                               .toJson(QJsonDocument::Compact));
        }
        DocumentNote note = DocumentNote::load(kKey);
        QCOMPARE(note.pastFrom, quint32(1));
        QCOMPARE(note.pastEntries().size(), 5);
        QCOMPARE(note.pastOf(id(3))->digest, QString(64, QChar('d')));
        QCOMPARE(note.pastOf(id(3))->fiscalSign, qint64(3000000003));
        // Sales go on: the first written takes the older journal in.
        const auto sell = [&](int n) {
            DocumentNote next;
            next.fsNumber = kModule;
            next.past = note.past;
            next.pastFrom = note.pastFrom;
            next.remember(note, note.docNumber, true);
            next.taskId = id(n);
            next.kind = 0x15;
            next.lastDoc = note.docNumber;
            next.docNumber = next.lastDoc + 1;
            next.stage = DocumentNote::Saved;
            next.origin.digest = QString::number(n);
            QVERIFY(DocumentNote::store(kKey, next));
            note = next;
        };
        sell(7);
        QVERIFY(!QFile::exists(DocumentNote::olderJournalName(kKey)));
        // Written whole: a head and one line per entry (the five taken in
        // and the note the sale replaced).
        QCOMPARE(lines(DocumentNote::journalName(kKey)), 1 + 6);
        sell(8);
        sell(9);
        QCOMPARE(lines(DocumentNote::journalName(kKey)), 1 + 6 + 2);
        const QList<DocumentNote::Past> kept = note.pastEntries();
        QCOMPARE(kept.size(), 8);
        QCOMPARE(restarted([](QByteArray &) {}).pastEntries(), kept);
        QVERIFY(DocumentNote::load(kKey).pastFrom != DocumentNote::kKnowsNone);

        // The last line cut off at any byte: the step before it stands.
        DocumentNote::setFolder(folder);
        const QByteArray whole = [&] {
            QFile f(DocumentNote::journalName(kKey));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        const int lastLine = whole.lastIndexOf('\n', whole.size() - 2) + 1;
        for (const int cut : {1, 2, 9, 40, int(whole.size()) - lastLine - 1}) {
            DocumentNote::setFolder(folder);
            const DocumentNote read = restarted([cut](QByteArray &bytes) { bytes.chop(cut); });
            QVERIFY2(read.pastOf(id(7)), qPrintable(QString::number(cut)));
            QVERIFY(!read.pastOf(id(8)));
            // The note was written after the cut line: the journal is one
            // write behind it, and no longer vouches.
            QCOMPARE(read.pastFrom, DocumentNote::kKnowsNone);
            QVERIFY(QDir(DocumentNote::folder()).entryList({"*.bad-*"}).isEmpty());
        }
        // The next write after a cut leaves a whole file, read as written.
        {
            DocumentNote read = DocumentNote::load(kKey);
            read.remember(DocumentNote::Past{id(20), 0x15, 30, 31, true, kModule, 1, "x"});
            // Vouching from its next document on, as a register begins it.
            read.pastFrom = 31;
            QVERIFY(DocumentNote::store(kKey, read));
            const QString cutFolder = DocumentNote::folder();
            const DocumentNote again = restarted([](QByteArray &) {});
            QVERIFY(again.pastOf(id(20)) && again.pastOf(id(7)));
            QVERIFY(again.pastFrom != DocumentNote::kKnowsNone);
            QCOMPARE(lines(cutFolder + "/" + QFileInfo(DocumentNote::journalName(kKey)).fileName()),
                     1 + again.pastEntries().size());
        }
        // A line before the last damaged: the journal cannot be read.
        DocumentNote::setFolder(folder);
        {
            const DocumentNote read = restarted([](QByteArray &bytes) { bytes[20] = bytes[20] == 'x' ? 'y' : 'x'; });
            QCOMPARE(read.pastFrom, DocumentNote::kKnowsNone);
            // What the lines after the damage name is kept only as of an
            // unknown outcome: never as made, never as not made.
            QVERIFY(read.pastOf(id(7)));
            QVERIFY(!read.pastOf(id(7))->known);
            QCOMPARE(QDir(DocumentNote::folder()).entryList({"journal-*.bad-*"}).size(), 1);
        }
        // Twice the entries kept appended: the file is written anew with the
        // entries kept, read back as they were.
        DocumentNote::setFolder(folder);
        for (int n = 100; n < 100 + 2 * DocumentNote::kPastKept + 50; n += 50) {
            for (int k = n; k < n + 49; ++k)
                note.remember(DocumentNote::Past{id(k), 0x15, quint32(k), quint32(k + 1), true, kModule, k, "m"});
            sell(n + 49);
        }
        {
            // Its whole write holds the entries kept then, the steps since
            // fewer than twice that.
            QFile f(DocumentNote::journalName(kKey));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const JournalFormat::Read file = JournalFormat::parse(f.readAll());
            QVERIFY(file.proven);
            QVERIFY(file.writes.first().entries.size() > DocumentNote::kPastKept / 2);
            QVERIFY(file.writes.size() < 2 * DocumentNote::kPastKept / 49);
        }
        const DocumentNote current = DocumentNote::load(kKey);
        const QList<DocumentNote::Past> full = current.pastEntries();
        QCOMPARE(full.size(), DocumentNote::kPastKept);
        const DocumentNote reread = restarted([](QByteArray &) {});
        QCOMPARE(reread.pastEntries(), full);
        QCOMPARE(reread.pastFrom, current.pastFrom);
        QVERIFY(reread.pastFrom > 100);
        for (const QString &file : QDir(folder).entryList(QDir::Files))
            QCOMPARE(int(QFile(folder + "/" + file).permissions() & 0x0077), 0);
    }

    // Another register's note or journal that names a run of the request
    // which may have made its document: a document made, or begun by an
    // earlier process and never learnt; an entry made or of an unknown
    // outcome. Not: a note of this process at its opening step (its end
    // was seen here), an entry proven unmade, a shift opening on the
    // request's way, the register asked about itself. Each with the files
    // as this version writes them (the identity's register-free form in
    // the note and the entries, looked up in the index of every register)
    // and as the previous version wrote them (without it: the register is
    // asked by its own form of the identity).
    void runElsewhere_data()
    {
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("check");
        QTest::addColumn<bool>("across");
        const QString other = makeFrKey("7", "0000000002");
        const QString from = QString("check the documents of register %1 from number 6").arg(other);
        for (const bool across : {true, false}) {
            const auto row = [across](const char *name) {
                return &QTest::newRow(qPrintable(QString(name) + (across ? "" : ", previous version's files")));
            };
            *row("note made") << "made" << "" << QString("check document 6 of register %1").arg(other) << across;
            *row("note cut off earlier") << "earlier opening" << "" << from << across;
            *row("note settled not made earlier") << "earlier not made" << "" << "" << across;
            *row("note of this run opening") << "this run opening" << "" << "" << across;
            *row("note on the way") << "on the way" << "" << "" << across;
            *row("entry made") << "" << "made" << QString("check document 6 of register %1").arg(other) << across;
            *row("entry unknown") << "" << "unknown" << from << across;
            *row("entry unmade") << "" << "unmade" << "" << across;
            *row("entry on the way") << "" << "on the way" << "" << across;
            *row("nothing") << "" << "" << "" << across;
        }
    }

    void runElsewhere()
    {
        QFETCH(QString, note);
        QFETCH(QString, entry);
        QFETCH(QString, check);
        QFETCH(bool, across);
        const QString other = makeFrKey("7", "0000000002");
        // A session of its own: the index of every register's entries is
        // the process's, and an earlier row's request is in it still.
        const FiscTask task = requestTask(QString("s ") + QTest::currentDataTag());
        const QString id = DocumentNote::requestIdentity(task, other);
        const quint64 form = across ? RequestIdentity::of(task, other).across() : 0;
        DocumentNote noted;
        noted.taskId = note.isEmpty() ? QString("another") : id;
        noted.across = note.isEmpty() ? 0 : form;
        noted.kind = note == "on the way" ? 0x11 : 0x15;
        noted.lastDoc = 5;
        const bool made = note == "made" || note == "on the way";
        noted.stage = made ? DocumentNote::Saved : DocumentNote::Opening;
        noted.docNumber = made ? 6 : 0;
        noted.notMade = note == "earlier not made";
        if (!entry.isEmpty())
            noted.remember(DocumentNote::Past{id, quint8(entry == "on the way" ? 0x11 : 0x15), 5,
                                              quint32(entry == "made" || entry == "on the way" ? 6 : 0),
                                              entry != "unknown", kModule, -1, "d", form});
        QVERIFY(DocumentNote::store(other, noted));
        if (!across) {
            // Without the register-free form the note is as the previous
            // version wrote it.
            QFile f(DocumentNote::fileName(other));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(!f.readAll().contains("across"));
        }
        if (note.startsWith("earlier")) {
            // Written by a process that ran before this one.
            QFile f(DocumentNote::fileName(other));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QByteArray text = f.readAll().replace(DocumentNote::currentRun().toUtf8(), "an-earlier-run");
            f.close();
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        }
        QString found;
        QCOMPARE(DocumentNote::runElsewhere(task, kKey, found), check.isEmpty() ? QString() : other);
        QCOMPARE(found, check);
        if (note.startsWith("earlier")) {
            // Written again by a start as that earlier run's (documents past
            // it named): a cut-off run is still one of unknown outcome.
            DocumentNote named = DocumentNote::load(other);
            named.addUnrecorded(6, 7);
            QVERIFY(DocumentNote::store(other, named, nullptr, true));
            found.clear();
            QCOMPARE(DocumentNote::runElsewhere(task, kKey, found), check.isEmpty() ? QString() : other);
            QCOMPARE(found, check);
            QVERIFY(!DocumentNote::load(other).writtenInThisRun());
        }
        // The register is not asked about itself.
        found.clear();
        QCOMPARE(DocumentNote::runElsewhere(task, other, found), QString());
        // Retired (gone from the shop): it refuses nothing elsewhere that
        // its files name as made, and its journal still answers its own
        // requests; a run of unknown outcome there may have made its
        // document in that storage, and is still never made elsewhere.
        QVERIFY(DocumentNote::retire(other));
        found.clear();
        const bool unknown = check.contains("from number");
        QCOMPARE(DocumentNote::runElsewhere(task, kKey, found), unknown ? other : QString());
        QCOMPARE(found, unknown ? check : QString());
        QCOMPARE(bool(DocumentNote::load(other).recall(id)), !note.isEmpty() || !entry.isEmpty());
        // Back in the shop: its next note ends the retirement (one written
        // again by this process is no longer another run's cut-off).
        DocumentNote again = DocumentNote::load(other);
        QVERIFY(DocumentNote::store(other, again));
        found.clear();
        if (!note.startsWith("earlier"))
            QCOMPARE(DocumentNote::runElsewhere(task, kKey, found), check.isEmpty() ? QString() : other);
    }

    // Another register's note and journal as the build before the
    // register-free form wrote them (their bytes here): read right away,
    // each request found by the register's own form of the identity, and
    // the register's next write goes on from them.
    void runElsewhereInFilesWithoutTheFreeForm()
    {
        const QString other = makeFrKey("7", "0000000002");
        QDir().mkpath(DocumentNote::folder());
        const QByteArray journal =
                R"(58bed1f8 {"register":"7##0000000002","gen":1,"pastFrom":0,"past":[["6WHmvmM3A8Owq0IbfNjn+w==",21,4,5,true,"9999078900001234",3000000005,"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]]})"
                "\n"
                R"(0bcb084f {"gen":2,"pastFrom":0,"module":"9999078900001234","past":[["I3PIE0mCFk20WncoRF3ANQ==",21,5,0,false,"9999078900001234",-1,"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"]]})"
                "\n";
        const QByteArray note =
                R"({"fs":"9999078900001234","doc":7,"journalGen":2,"kind":21,"lastDoc":6,"pastFrom":0,"register":"7##0000000002","run":"an-earlier-run","saved":true,"stage":3,"task":"BDQV5moCcDetrS9gg6itIfQZfxCCYcwdkCQZM0itFVM="})";
        for (const auto &file : {qMakePair(DocumentNote::journalName(other), journal),
                                 qMakePair(DocumentNote::fileName(other), note)}) {
            QFile f(file.first);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(file.second), qint64(file.second.size()));
        }
        const auto elsewhere = [&](const QString &session) {
            QString check;
            const QString found = DocumentNote::runElsewhere(requestTask(session), kKey, check);
            return found.isEmpty() ? QString() : found + ": " + check;
        };
        const QString on = other + ": ";
        QCOMPARE(elsewhere("main made"), on + QString("check document 5 of register %1").arg(other));
        QCOMPARE(elsewhere("main unknown"), on + QString("check the documents of register %1 from number 6").arg(other));
        QCOMPARE(elsewhere("main last"), on + QString("check document 7 of register %1").arg(other));
        QCOMPARE(elsewhere("another"), QString());
        DocumentNote read = DocumentNote::load(other);
        QCOMPARE(read.pastFrom, quint32(0));
        const auto made = read.pastOf(DocumentNote::requestIdentity(requestTask("main made"), other));
        QVERIFY(made);
        QCOMPARE(made->fiscalSign, qint64(3000000005));
        QCOMPARE(made->across, quint64(0));
        // The register's next sale appends to them.
        DocumentNote next;
        next.fsNumber = kModule;
        next.past = read.past;
        next.pastFrom = read.pastFrom;
        next.remember(read, read.docNumber, true);
        const RequestIdentity id = RequestIdentity::of(requestTask("next"), other);
        next.taskId = id.onRegister();
        next.across = id.across();
        next.kind = 0x15;
        next.lastDoc = 7;
        next.docNumber = 8;
        next.stage = DocumentNote::Saved;
        QVERIFY(DocumentNote::store(other, next));
        // Written anew in this release's form, every entry kept.
        QFile f(DocumentNote::journalName(other));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(JournalFormat::formatOf(f.readAll()), JournalFormat::kFormat);
        for (const char *session : {"main made", "main unknown", "main last", "next"})
            QVERIFY2(!elsewhere(session).isEmpty(), session);
    }

    // The index of every register's entries by the identity's register-free
    // form follows the journal through all that changes it: entries
    // remembered, a request's entry replaced by its newer one, the oldest
    // leaving past kPastKept, the file written anew whole, and the files
    // read by a process that starts on them. From another register, every
    // request the register still remembers (its note or an entry, each of a
    // document made) is found, and none it forgot. With two registers sold
    // on in turn, the entries of both share the index.
    void runElsewhereFollowsTheJournal_data()
    {
        QTest::addColumn<int>("registers");
        QTest::newRow("one register") << 1;
        QTest::newRow("two registers in turn") << 2;
    }

    void runElsewhereFollowsTheJournal()
    {
        QFETCH(int, registers);
        const auto keyOf = [](int r) { return makeFrKey("7", QString("000000000%1").arg(r + 2)); };
        const int sales = registers * (2 * DocumentNote::kPastKept + 50);
        const int again = sales - 500; // sold again near the end
        const QString tag = QTest::currentDataTag();
        const auto task = [&tag](int n) { return requestTask("follow " + tag + " " + QString::number(n)); };
        // The sale made as the n-th (the one sold again, on its register), and its register.
        const auto soldAs = [&](int n) { return n == sales - 10 ? again : n; };
        const auto registerOf = [&](int n) { return soldAs(n) % registers; };
        QVector<DocumentNote> notes(registers);
        for (int n = 1; n <= sales; ++n)
            QVERIFY(storeSale(keyOf(registerOf(n)), notes[registerOf(n)], task(soldAs(n)), n));
        const auto remembered = [&] {
            QVector<DocumentNote> read;
            for (int r = 0; r < registers; ++r)
                read.append(DocumentNote::load(keyOf(r)));
            int found = 0;
            for (int n = 1; n <= sales; ++n) {
                QString check;
                const bool elsewhere = !DocumentNote::runElsewhere(task(n), kKey, check).isEmpty();
                const int r = n % registers;
                const bool kept = read.at(r).recall(DocumentNote::requestIdentity(task(n), keyOf(r))).has_value();
                if (elsewhere != kept)
                    qWarning() << "request" << n << "found elsewhere:" << elsewhere << ", remembered:" << kept;
                found += elsewhere && kept ? 1 : elsewhere != kept ? -100000 : 0;
            }
            return found;
        };
        // The notes and full journals (the request sold again in one once).
        QCOMPARE(remembered(), registers * (DocumentNote::kPastKept + 1));
        for (int r = 0; r < registers; ++r)
            QCOMPARE(DocumentNote::load(keyOf(r)).pastEntries().size(), DocumentNote::kPastKept);
        // A process that starts on a copy of the files.
        const QString copy = m_dir->path() + "/copy";
        QDir().mkpath(copy);
        for (const QString &name : QDir(DocumentNote::folder()).entryList(QDir::Files))
            QVERIFY(QFile::copy(DocumentNote::folder() + "/" + name, copy + "/" + name));
        DocumentNote::setFolder(copy);
        QCOMPARE(remembered(), registers * (DocumentNote::kPastKept + 1));
    }

    // Every register's journal read at the start on a thread of its own
    // while requests are looked up: each request finds what the register's
    // files name, whether that thread has read them yet or not. Several
    // fresh copies of the files, each read anew.
    void runElsewhereWhileJournalsAreRead()
    {
        const int registers = 8;
        const int sales = 60;
        const auto keyOf = [](int r) { return makeFrKey("7", QString("00000001%1").arg(r, 2, 10, QChar('0'))); };
        const auto task = [](int r, int n) { return requestTask(QString("beside %1 %2").arg(r).arg(n)); };
        for (int r = 0; r < registers; ++r) {
            DocumentNote note;
            for (int n = 1; n <= sales; ++n)
                QVERIFY(storeSale(keyOf(r), note, task(r, n), n));
        }
        const QString written = DocumentNote::folder();
        for (int round = 0; round < 4; ++round) {
            const QString copy = m_dir->path() + QString("/copy %1").arg(round);
            QDir().mkpath(copy);
            for (const QString &name : QDir(written).entryList(QDir::Files))
                QVERIFY(QFile::copy(written + "/" + name, copy + "/" + name));
            DocumentNote::setFolder(copy);
            int read = -1;
            QScopedPointer<QThread> reader(QThread::create([&read] { read = DocumentNote::readJournals(); }));
            reader->start();
            // Waited for on the way out too, a failed comparison included.
            const auto joined = qScopeGuard([&reader] { reader->wait(); });
            // The last registers first: the thread reads them last, if at all.
            for (int r = registers - 1; r >= 0; --r) {
                for (const int n : {sales, sales / 2, 1}) {
                    QString check;
                    QCOMPARE(DocumentNote::runElsewhere(task(r, n), kKey, check), keyOf(r));
                    QCOMPARE(check, QString("check document %1 of register %2").arg(n).arg(keyOf(r)));
                }
                QString check;
                QCOMPARE(DocumentNote::runElsewhere(requestTask(QString("beside none %1").arg(r)), kKey, check),
                         QString());
            }
            QVERIFY(reader->wait(60000));
            QCOMPARE(read, registers);
            QCOMPARE(DocumentNote::load(keyOf(0)).docNumber, quint32(sales));
        }
    }

    // The register's clock set back an hour between the request's row and
    // another request's note: the note's time says "before the row", its
    // number says "after"; the number holds, and the retry is told to check.
    void clockSetBack()
    {
        qint64 now = QDateTime::currentMSecsSinceEpoch();
        HttpCachePrivate::setClock([&now] { return now; });
        run("claim store send release");
        HttpCachePrivate::setClock(nullptr);
        RequestLedger::withdraw(m_task.taskId());
        writeNote("another", 8, now - 3600 * 1000);
        setStorageLast(9);
        const CachedCheck row = HttpCache(true).lookup(false, "cab", "terminal", "s");
        QString what;
        QVERIFY(!RequestLedger::resume(requestTask("s"), row, what));
        QCOMPARE(what, QString("check the documents of register 7##0000000001 from number 8"));
    }

    // A claim ends at its hold under contention: the next request takes it,
    // and the late release of the first owner leaves the new claim alone.
    void expiredClaim()
    {
        qint64 now = 1000;
        RequestLedger::setClock([&now] { return now; });
        const RequestLedger::Identity id = RequestLedger::Identity::of(m_task);
        const RequestLedger::Claim first = RequestLedger::claim(id, 0, 500);
        QVERIFY(first);
        QVERIFY(!RequestLedger::claim(id, 0, 500));
        now += 501;
        m_claim = RequestLedger::claim(id, 0, 500);
        QVERIFY(m_claim);
        QVERIFY(m_claim != first);
        RequestLedger::release(id, first);
        QVERIFY(RequestLedger::isClaimed(id));
        QVERIFY(!RequestLedger::claim(id, 0, 500));
        RequestLedger::release(id, m_claim);
        QVERIFY(!RequestLedger::isClaimed(id));
    }

    // The claim tells the task still carrying its request out, and only that.
    void claimTellsRunning()
    {
        const RequestLedger::Identity id = RequestLedger::Identity::of(m_task);
        QString running = "stale";
        m_claim = RequestLedger::claim(id, 0, 60000, &running);
        QVERIFY(m_claim);
        QVERIFY(running.isEmpty());
        RequestLedger::sent(id, m_task.taskId());
        RequestLedger::release(id, m_claim);
        m_claim = RequestLedger::claim(id, 0, 60000, &running);
        QCOMPARE(running, m_task.taskId());
        RequestLedger::withdraw(m_task.taskId());
        RequestLedger::release(id, m_claim);
        m_claim = RequestLedger::claim(id, 0, 60000, &running);
        QVERIFY(running.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRequestLedger)
#include "tst_requestledger.moc"
