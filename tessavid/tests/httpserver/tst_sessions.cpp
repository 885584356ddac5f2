// Session handles and the session store.

#include "httpserver/httprequest.h"
#include "httpserver/httpresponse.h"
#include "httpserver/httpsessionstore.h"
#include "sockettestsupport.h"

#include <QBuffer>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtTest>

namespace {

// Checks that session handles share one record which is freed exactly once, when its last holder
// lets go, and that the store creates, finds, removes and sweeps sessions as its settings say.
// Frees are observed from outside: a message handler installed before the first test counts the
// line logged for each freed record. The counter runs on through the whole program, so a test
// takes its value at the start and compares differences. Requests are parsed from text in memory
// and responses have no socket, so no server is needed.
QAtomicInt g_deletions;
QtMessageHandler g_previous = nullptr;
QMutex g_logMutex;
QStringList g_storeLog;

// Runs in whichever thread logs, hence the atomic counter and the mutex around the list. Other
// debug messages are dropped; warnings and worse still reach the earlier handler.
void countDeletions(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The whole text must match. If the wording of this log line changes, the counter stays at 0
    // and the lifetime tests fail although records are freed.
    if (message == QLatin1String("HttpSession: deleting data")) {
        g_deletions.fetchAndAddRelaxed(1);
    } else if (message.startsWith(QLatin1String("HttpSessionStore:"))) {
        QMutexLocker locker(&g_logMutex);
        g_storeLog.append(message);
    } else if (type != QtDebugMsg && g_previous) {
        g_previous(type, context, message);
    }
}

// Builds a request from its text with a single readFromDevice() call, so the head passed in must
// be complete, including the blank line that ends it.
std::unique_ptr<HttpRequest> parsed(const QByteArray &head)
{
    auto request = std::make_unique<HttpRequest>(nullptr);
    QBuffer device;
    // The data has to be set before the buffer is opened, since QBuffer refuses setData() on an
    // open device.
    device.setData(head);
    device.open(QIODevice::ReadWrite);
    request->readFromDevice(device);
    return request;
}

} // namespace

class TestSessions : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    std::unique_ptr<QSettings> settings(const QVariantMap &values)
    {
        // Each call gets a file of its own (sessions1.ini, sessions2.ini and so on), so no test
        // reads values left by another.
        static int counter = 0;
        return makeSettings(dir.filePath(QStringLiteral("sessions%1.ini").arg(++counter)), values);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The handler found here is kept, both to pass warnings on to it and to put it back in
        // cleanupTestCase().
        g_previous = qInstallMessageHandler(countDeletions);
    }

    void cleanupTestCase()
    {
        qInstallMessageHandler(g_previous);
    }

    // Steps on three handle slots: "N<i>" new session, "C<i><j>" slot i
    // becomes a copy of slot j (copy construction), "A<i><j>" slot i = slot j,
    // "R<i>" slot i = a null handle. After each step the count of freed
    // records must match.
    void handleLifetime_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("freed");
        QTest::newRow("copy then drop both")
            << QStringList{"N0", "C10", "R0", "R1"} << QList<int>{0, 0, 0, 1};
        // Slot 1 holds the only handle of the second record, so A10 frees that one (1). Both slots
        // then share the first record: R0 leaves it alive (still 1) and R1 frees it (2).
        QTest::newRow("assign over the last handle of another record")
            << QStringList{"N0", "N1", "A10", "R0", "R1"} << QList<int>{0, 0, 1, 1, 2};
        // An assignment that let go of the old record before taking the new one would free it here
        // at A00; the expected 0 rules that out.
        QTest::newRow("assign to itself") << QStringList{"N0", "A00", "R0"} << QList<int>{0, 0, 1};
        // Slot 2 is never filled, so it is the null source. A02 drops the only handle of the
        // record (1); the later steps move null handles about and free nothing.
        QTest::newRow("assign from a null handle")
            << QStringList{"N0", "A02", "A12", "A21"} << QList<int>{0, 1, 1, 1};
        QTest::newRow("two handles of one record assigned to each other")
            << QStringList{"N0", "C10", "A01", "A10", "R1", "R0"} << QList<int>{0, 0, 0, 0, 0, 1};
    }

    void handleLifetime()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, freed);
        // Earlier rows and tests have already raised the counter, so only the difference from here
        // on counts.
        const int before = g_deletions.loadRelaxed();
        {
            HttpSession handles[3];
            for (int s = 0; s < steps.size(); ++s) {
                const QString step = steps.at(s);
                // The first digit is the target and the second the source: "C10" gives i = 1 and
                // copies from slot 0.
                const int i = step.at(1).digitValue();
                if (step.at(0) == QLatin1Char('N')) {
                    handles[i] = HttpSession(true);
                } else if (step.at(0) == QLatin1Char('C')) {
                    // The named copy forces the copy constructor to run. It is gone at the end of
                    // this branch, before the count is compared, so only the slots keep records
                    // alive.
                    HttpSession copy(handles[step.at(2).digitValue()]);
                    handles[i] = copy;
                } else if (step.at(0) == QLatin1Char('A')) {
                    handles[i] = handles[step.at(2).digitValue()];
                } else {
                    handles[i] = HttpSession();
                }
                // Checked after each step, so a record freed too early or too late fails at the
                // step that caused it, not just in the total.
                QCOMPARE(g_deletions.loadRelaxed() - before, freed.at(s));
            }
        }
        // The array has left its scope, so whatever the slots still held is released too. Each
        // creating step must now have led to one free; N0 and N1 are the only such steps the rows
        // use.
        QCOMPARE(g_deletions.loadRelaxed() - before, steps.count(QStringLiteral("N0")) + steps.count(QStringLiteral("N1")));
    }

    void nullAndValues()
    {
        HttpSession null;
        QVERIFY(null.isNull());
        // Writing through a null handle must be harmless and store nothing, which the reads below
        // confirm.
        null.set("k", 1);
        null.setLastAccess();
        QVERIFY(!null.get("k").isValid());
        QVERIFY(!null.contains("k"));
        QVERIFY(null.getAll().isEmpty());
        QCOMPARE(null.getLastAccess(), 0);
        QVERIFY(null.getId().isEmpty());

        HttpSession session(true);
        // A UUID in braces: 32 hex digits, 4 hyphens and 2 braces make 38 characters.
        QCOMPARE(session.getId().size(), 38);
        QVERIFY(session.getId().startsWith('{'));
        QCOMPARE(session.getId(), session.getId().toLower());
        QVERIFY(session.getId() != HttpSession(true).getId());
        session.set("k", 1);
        // The copy refers to the same record, so a value set or removed through one handle is seen
        // through the other.
        HttpSession shared = session;
        shared.set("k", 2);
        QCOMPARE(session.get("k").toInt(), 2);
        session.remove("k");
        QVERIFY(!shared.contains("k"));
        QVERIFY(!session.get("absent").isValid());
    }

    // Handles copied, assigned and dropped from many threads at once free
    // the record exactly once.
    void concurrentHandles()
    {
        const int before = g_deletions.loadRelaxed();
        {
            HttpSession shared(true);
            // The elements only set the number of jobs, their values are not used: 64 jobs of 2000
            // laps make 128000 rounds of copying and dropping.
            QVector<int> rounds(64);
            QtConcurrent::blockingMap(rounds, [&shared](int &) {
                for (int i = 0; i < 2000; ++i) {
                    HttpSession copy(shared);
                    HttpSession other;
                    // In each lap two more handles join the record and both leave it again, while
                    // other threads do the same. The outer handle keeps the record alive
                    // throughout.
                    other = copy;
                    copy.set("n", i);
                    other.get("n");
                    other = HttpSession();
                }
            });
            // blockingMap() returns after the last job, so all inner handles are gone and the
            // outer one alone still holds the record.
            QCOMPARE(g_deletions.loadRelaxed() - before, 0);
        }
        QCOMPARE(g_deletions.loadRelaxed() - before, 1);
    }

    // Request handlers on many threads create, find, change and remove
    // sessions while sweeps run: every record is freed exactly once.
    void concurrentStore()
    {
        // With 0 a session can be swept as soon as any time has passed since its last access, so
        // sweeps compete with the lookups below.
        auto config = settings({{"expirationTime", 0}});
        const int before = g_deletions.loadRelaxed();
        QAtomicInt created;
        {
            HttpSessionStore store(config.get());
            QVector<int> workers(16);
            QtConcurrent::blockingMap(workers, [&store, &created](int &) {
                // One request per job, reused for its 300 laps and not shared between threads. It
                // carries no cookie, so each lookup with a fresh response creates a session.
                auto plain = parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
                for (int i = 0; i < 300; ++i) {
                    HttpResponse response(nullptr);
                    HttpSession session = store.getSession(*plain, response, true);
                    created.fetchAndAddRelaxed(1);
                    session.set("i", i);
                    auto returning = parsed("GET / HTTP/1.1\r\nHost: h\r\nCookie: sessionid=" + session.getId() + "\r\n\r\n");
                    HttpResponse again(nullptr);
                    // Even laps may create a session if the one named by the cookie has been
                    // swept; odd laps get a null handle instead. A cookie in the response is the
                    // sign that one was created.
                    HttpSession found = store.getSession(*returning, again, i % 2 == 0);
                    // A session swept meanwhile is replaced by a new one.
                    if (!again.getCookies().isEmpty())
                        created.fetchAndAddRelaxed(1);
                    // A QVERIFY would merely return from the lambda and let the job go on, so a
                    // mix-up aborts the program. The id is compared first because a replacement
                    // session has no value "i".
                    if (!found.isNull() && found.getId() == session.getId() && found.get("i").toInt() != i)
                        qFatal("session values mixed up");
                    HttpSession byId = store.getSession(session.getId());
                    if (i % 3 == 0)
                        store.removeSession(session);
                    // The direct call runs the sweep in this worker thread, at the same time as
                    // the other jobs. A queued one would wait for the store's own thread, which is
                    // blocked in blockingMap().
                    if (i % 5 == 0)
                        QMetaObject::invokeMethod(&store, "timerEvent", Qt::DirectConnection);
                }
            });
        }
        // The store has been destroyed by now and has let go of the sessions no sweep or removal
        // took, so frees must equal creations.
        QCOMPARE(g_deletions.loadRelaxed() - before, created.loadRelaxed());
    }

    void storeFindsAndCreates()
    {
        // The expiration time is in milliseconds and the cookie's Max-Age in whole seconds: 90500
        // / 1000 gives the 90 expected below.
        auto config = settings({{"cookieName", "sid"}, {"expirationTime", 90500}, {"cookiePath", "/app"}});
        HttpSessionStore store(config.get());

        auto plain = parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        HttpResponse quiet(nullptr);
        QVERIFY(store.getSession(*plain, quiet, false).isNull());
        QVERIFY(quiet.getCookies().isEmpty());

        HttpResponse first(nullptr);
        HttpSession created = store.getSession(*plain, first, true);
        QVERIFY(!created.isNull());
        // The request still has no cookie, but the response already carries one from the first
        // call. The store must find the session through it and not create a second.
        QCOMPARE(store.getSession(*plain, first, true).getId(), created.getId());
        QCOMPARE(first.getCookies().size(), 1);
        QCOMPARE(first.getCookies().value("sid").toByteArray(),
                 "sid=" + created.getId() + "; Max-Age=90; Path=/app; Version=1");

        auto returning = parsed("GET / HTTP/1.1\r\nHost: h\r\nCookie: sid=" + created.getId() + "\r\n\r\n");
        HttpResponse second(nullptr);
        QCOMPARE(store.getSession(*returning, second, false).getId(), created.getId());
        QVERIFY(second.getCookies().isEmpty());
        QCOMPARE(store.getSession(created.getId()).getId(), created.getId());

        store.removeSession(created);
        HttpResponse third(nullptr);
        // The client still sends the old cookie after the removal. Its id must count as unknown,
        // and the next creating call must hand out a fresh id.
        QVERIFY(store.getSessionId(*returning, third).isEmpty());
        const HttpSession renewed = store.getSession(*returning, third, true);
        QVERIFY(!renewed.isNull());
        QVERIFY(renewed.getId() != created.getId());
        QCOMPARE(third.getCookies().value("sid").getValue(), renewed.getId());
        QVERIFY(store.getSession("{unknown}").isNull());

        // Session ids are secrets: the log names sessions without them.
        QMutexLocker locker(&g_logMutex);
        // At least two, not exactly two, because the list also holds lines from stores of other
        // tests. The lock is the last local declared, so it is released before the store is
        // destroyed and may log again.
        QVERIFY(g_storeLog.filter(QStringLiteral("create new session")).size() >= 2);
        for (const QString &line : qAsConst(g_storeLog)) {
            QVERIFY2(!line.contains(QString::fromLatin1(created.getId()))
                         && !line.contains(QString::fromLatin1(renewed.getId())),
                     qPrintable(line));
        }
    }

    // The name read at construction finds sessions; a changed name is used
    // for new cookies only.
    void cookieNameChange()
    {
        auto config = settings({{"cookieName", "old"}});
        HttpSessionStore store(config.get());
        // Changed after the store was built, through the same settings object the store was given.
        config->setValue("cookieName", "new");
        auto plain = parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        HttpResponse response(nullptr);
        const HttpSession session = store.getSession(*plain, response, true);
        QVERIFY(response.getCookies().contains("new"));
        auto withNew = parsed("GET / HTTP/1.1\r\nHost: h\r\nCookie: new=" + session.getId() + "\r\n\r\n");
        auto withOld = parsed("GET / HTTP/1.1\r\nHost: h\r\nCookie: old=" + session.getId() + "\r\n\r\n");
        HttpResponse r1(nullptr), r2(nullptr);
        QVERIFY(store.getSessionId(*withNew, r1).isEmpty());
        QCOMPARE(store.getSessionId(*withOld, r2), session.getId());
    }

    // An idle session is swept once it has been idle longer than the
    // expiration time; a short expiration gives a cookie without Max-Age.
    void expiry()
    {
        // 200 ms is less than one second, so there is no whole second to put into Max-Age.
        auto config = settings({{"expirationTime", 200}});
        HttpSessionStore store(config.get());
        auto plain = parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        HttpResponse response(nullptr);
        HttpSession session = store.getSession(*plain, response, true);
        QVERIFY(!response.getCookies().value("sessionid").toByteArray().contains("Max-Age"));
        auto returning = parsed("GET / HTTP/1.1\r\nHost: h\r\nCookie: sessionid=" + session.getId() + "\r\n\r\n");
        HttpResponse probe(nullptr);
        // A sweep right after the access must leave the session alone, as far less than 200 ms
        // should have passed.
        QMetaObject::invokeMethod(&store, "timerEvent");
        QCOMPARE(store.getSessionId(*returning, probe), session.getId());
        // The comma expression sweeps before each look. It can only succeed if getSessionId() does
        // not count as an access; otherwise polling more often than every 200 ms would keep the
        // session alive.
        QTRY_VERIFY_WITH_TIMEOUT((QMetaObject::invokeMethod(&store, "timerEvent"),
                                  store.getSessionId(*returning, probe).isEmpty()),
                                 5000);
        // The handle still holds the record and its values.
        session.set("k", 1);
        QCOMPARE(session.get("k").toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSessions)
#include "tst_sessions.moc"
