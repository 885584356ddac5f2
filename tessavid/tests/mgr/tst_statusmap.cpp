/*
 * Plays both ends of a status request: MorlentStatusCreator as the caller and, on the test thread,
 * the registers that answer. A blocking request runs on a worker thread while the test takes its
 * tasks from ProcessingQueue and stores replies; what the worker wrote through captured references
 * is read after the join. Other tests pass ready status maps straight to the creator and check the
 * record it builds. Registered keys, the clock and the two selections outlive the objects used
 * here, so tests remove their keys and drain a selection before counting it.
 */
#include "mgr/morlentstatuscreator.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

// Fake registers: keys registered in the process-wide queue; the test plays
// each register by taking its task and storing the answer it chooses.
class TestStatusMap : public QObject
{
    Q_OBJECT

private slots:
    // Answers and expectations are paired by index. An unregistered key and a failing task both
    // end as "unlinked", whereas a silent register gets no entry at all.
    void requestStatuses_data()
    {
        QTest::addColumn<QStringList>("answers"); // per key: ok, fail, silent, unregistered
        QTest::addColumn<QStringList>("expected"); // per key: data, unlinked, missing
        QTest::newRow("answering") << QStringList({"ok", "ok"}) << QStringList({"data", "data"});
        QTest::newRow("failing task") << QStringList({"fail", "ok"}) << QStringList({"unlinked", "data"});
        QTest::newRow("not registered") << QStringList({"unregistered"}) << QStringList({"unlinked"});
        QTest::newRow("silent, wait limit") << QStringList({"silent"}) << QStringList({"missing"});
    }

    void requestStatuses()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, expected);
        ProcessingQueue queue;
        QStringList keys;
        for (int i = 0; i < answers.size(); ++i) {
            // The row name goes into the key because registrations are process-wide, so rows do
            // not meet each other's keys. Row "failing task", index 1, gives "21##failingtask1".
            const QString key = QStringLiteral("21##%1%2").arg(QTest::currentDataTag()).arg(i).remove(' ');
            keys << key;
            if (answers.at(i) != "unregistered")
                QVERIFY(queue.registerKey(key));
        }
        QMap<QString, QVariantMap> out;
        bool result = false;
        qint64 elapsed = 0;
        // requestStatuses blocks until answers arrive or its limit passes. Run on this thread, it
        // would wait for answers that the same thread has yet to store.
        QThread *worker = QThread::create([&] {
            QElapsedTimer timer;
            timer.start();
            MorlentStatusCreator creator;
            result = creator.requestStatuses(keys, out);
            elapsed = timer.elapsed();
        });
        worker->start();
        for (int i = 0; i < keys.size(); ++i) {
            if (answers.at(i) == "unregistered" || answers.at(i) == "silent")
                continue;
            FiscTask task;
            bool taken = false; // the condition is evaluated again after it held
            // A successful dequeue removes the task, so a second call would find nothing and fail
            // the check. Once taken is true, the short circuit keeps dequeue from running again.
            QTRY_VERIFY(taken = taken || queue.dequeue(keys.at(i), task));
            QCOMPARE(int(task.type()), 9);
            QCOMPARE(task.cashier().name(), QString("MANAGER"));
            FiscTaskResult answer;
            // storeResult gets nothing but the answer, so the task inside it is what ties it to
            // the waiting request.
            answer.setTask(task);
            answer.setResult(answers.at(i) == "ok" ? 0 : 5);
            // The failing task sends data too, yet its expected entry is exactly linked = false:
            // data of a failed task must be dropped.
            answer.setData({{"cycleNumber", i + 1}});
            QVERIFY(queue.storeResult(answer));
        }
        QVERIFY(worker->wait(30000));
        delete worker;
        for (int i = 0; i < keys.size(); ++i) {
            const QString &e = expected.at(i);
            if (e == "missing")
                QVERIFY(!out.contains(keys.at(i)));
            else if (e == "unlinked")
                QCOMPARE(out.value(keys.at(i)), QVariantMap({{"linked", false}}));
            else
                QCOMPARE(out.value(keys.at(i)).value("cycleNumber").toInt(), i + 1);
        }
        // An unlinked entry counts as a result: the row with the unregistered key returns true,
        // while the silent row leaves the map empty and returns false.
        QCOMPARE(result, !out.isEmpty());
        // The expected wait grows with the number of keys. For the single silent key the lower
        // bound is (1 + 1) * 1000 + 3999 - 50 = 5949 ms, the 50 ms being tolerance.
        if (answers.contains("silent"))
            QVERIFY(elapsed >= (keys.size() + 1) * 1000 + 3999 - 50 && elapsed < 9000);
        // A status nobody waits for any more leaves the silent register's
        // queue.
        for (const QString &key : keys) {
            FiscTask left;
            QVERIFY2(!queue.dequeue(key, left), qPrintable(key));
        }
        // Registrations live in the process-wide queue and would otherwise still be there for
        // later tests, such as those that ask whatever is registered.
        for (const QString &key : keys)
            queue.removeKey(key);
    }

    // Two status tasks for one register never share an identity.
    void uniqueSessions()
    {
        // A set drops duplicates, so a single repeated id among the 1000 would leave it smaller.
        QSet<QString> ids;
        for (int i = 0; i < 1000; ++i)
            ids.insert(MorlentStatusCreator::statusTask("21##1").taskId());
        QCOMPARE(ids.size(), 1000);
        const QString session = QString::fromLatin1(
            QByteArray::fromBase64(MorlentStatusCreator::statusTask("21##1").sessionId().toLatin1()));
        QVERIFY2(QRegularExpression("^STATUS-\\d+-\\d+-\\d+$").match(session).hasMatch(), qPrintable(session));
    }

    // The document from fixture entries, compact and with exactly its five
    // members.
    void documentGolden()
    {
        // QVariantMap sorts its keys, so the expected bytes list cycleNumber before result
        // although it is given second here, and the text is the same on each run.
        const QVariantList entries = {QVariantMap({{"result", 0}, {"cycleNumber", 3}}),
                                      QVariantMap({{"result", 5}, {"message", QVariantMap({{"resultDescription", "x"}})}})};
        const QDateTime now(QDate(2021, 1, 26), QTime(15, 4, 5), Qt::OffsetFromUTC, 3 * 3600);
        QCOMPARE(MorlentStatusCreator::managerStatusDocument(42, true, {{"clientRequests", 2}}, entries, now),
                 QByteArray("{\"cashboxStatuses\":[{\"cycleNumber\":3,\"result\":0},{\"message\":"
                            "{\"resultDescription\":\"x\"},\"result\":5}],\"dt\":\"26 Jan 2021 15:04:05 +0300\","
                            "\"isRegistered\":true,\"serialNo\":42,\"status\":{\"clientRequests\":2}}"));
    }

    // Entries of every registered register: a failing one with its code and
    // message, a silent one missing after the 9999 ms limit.
    void registerEntries()
    {
        ProcessingQueue queue;
        const QStringList keys = {"31##1", "31##2", "31##3"};
        for (const QString &key : keys)
            QVERIFY(queue.registerKey(key));
        QVariantList entries;
        QThread *worker = QThread::create([&] { entries = MorlentStatusCreator::collectRegisterEntries(); });
        worker->start();
        // The third key gets no answer, so the call has to run out its limit before the join below
        // succeeds.
        for (int i = 0; i < 2; ++i) {
            FiscTask task;
            bool taken = false; // the condition is evaluated again after it held
            QTRY_VERIFY(taken = taken || queue.dequeue(keys.at(i), task));
            FiscTaskResult answer;
            answer.setTask(task);
            answer.setResult(i == 0 ? 0 : 5);
            answer.setData({{"serial", i + 1}});
            QVERIFY(queue.storeResult(answer));
        }
        QVERIFY(worker->wait(30000));
        delete worker;
        QCOMPARE(entries.size(), 2);
        QVariantMap ok, failed;
        // The order of the entries is not relied on. The conditional yields a reference, so the
        // assignment writes into the chosen map.
        for (const QVariant &e : entries)
            (e.toMap().value("serial").toInt() == 1 ? ok : failed) = e.toMap();
        QCOMPARE(ok.value("result").toInt(), 0);
        QVERIFY(!ok.contains("message"));
        QCOMPARE(failed.value("result").toInt(), 5);
        QVERIFY(failed.value("message").toMap().contains("resultDescription"));
        for (const QString &key : keys)
            queue.removeKey(key);
    }


    // One register record against the answers a register can give: the
    // status part, the date-time conversion and the shift-closing selection.
    void cashboxMap_data()
    {
        QTest::addColumn<QTime>("autoClose");
        QTest::addColumn<QVariantMap>("status");
        QTest::addColumn<QString>("dt"); // expected "dt"; "-" when no status part
        QTest::addColumn<bool>("selected");
        const auto rfc = [](const QDateTime &d) { return d.toString(Qt::RFC2822Date); };
        const QDateTime dt(QDate(2021, 1, 26), QTime(23, 30), Qt::OffsetFromUTC, 3 * 3600);
        const QVariantMap base = {{"fiscalized", true}, {"dt", rfc(dt)}, {"lastCheckNumber", 10}};
        const auto with = [&](QVariantMap m, const QDateTime &d, const QDateTime &opened) {
            m.insert("dt", rfc(d));
            m.insert("cycleOpened", rfc(opened));
            return m;
        };
        QTest::newRow("not connected") << QTime() << QVariantMap() << "-" << false;
        // A failed status brings no time of its own, so the expected dt is the fixed clock set in
        // cashboxMap(). That clock is local time, hence no offset in the text.
        QTest::newRow("failing task") << QTime() << QVariantMap({{"linked", false}}) << "2021-03-04T05:06:07.000"
                                      << false;
        QTest::newRow("rfc 2822") << QTime() << QVariantMap({{"dt", "Tue, 26 Jan 2021 15:04:05 +0300"}})
                                  << "2021-01-26T15:04:05.000+03:00" << false;
        // A shift open for 86400 s is selected and one open for 86100 s is not, so the limit lies
        // above 86100 s and no higher than 86400 s.
        QTest::newRow("open 24 h") << QTime() << with(base, dt, dt.addSecs(-86400)) << "2021-01-26T23:30:00.000+03:00"
                                   << true;
        QTest::newRow("open 86100 s") << QTime() << with(base, dt, dt.addSecs(-86100))
                                      << "2021-01-26T23:30:00.000+03:00" << false;
        // The window rows keep lastCheckNumber at 10 and the shift younger than 24 h (09:00 to
        // 23:30 is 14.5 h), so the closing time alone decides.
        QVariantMap notFiscal = base;
        notFiscal.insert("fiscalized", false);
        const QDateTime nine(dt.date(), QTime(9, 0), Qt::OffsetFromUTC, 3 * 3600);
        QTest::newRow("window 23:30") << QTime(23, 0) << with(notFiscal, dt, nine) << "2021-01-26T23:30:00.000+03:00"
                                      << true;
        // The window ends with the day: at 00:30 the time of day is again before 23:00, although
        // the shift opened at 09:00 is still open.
        QTest::newRow("window next day 00:30") << QTime(23, 0) << with(notFiscal, dt.addSecs(3600), nine)
                                               << "2021-01-27T00:30:00.000+03:00" << false;
        // Twenty minutes before 23:30 is 23:10, after the closing time, so a shift opened that
        // late is not closed at once.
        QTest::newRow("window opened 23:10") << QTime(23, 0) << with(notFiscal, dt, dt.addSecs(-20 * 60))
                                             << "2021-01-26T23:30:00.000+03:00" << false;
        // The register's time must be later than the closing time: 23:30 minus 1800 s is exactly
        // 23:00 and does not count yet.
        QTest::newRow("window exactly 23:00") << QTime(23, 0) << with(notFiscal, dt.addSecs(-1800), nine)
                                              << "2021-01-26T23:00:00.000+03:00" << false;
        QVariantMap checks = notFiscal;
        checks.insert("lastCheckNumber", 2501);
        // No cycleOpened is given, so the check number selects on its own: 2501 is over the limit,
        // 2500 is not.
        QTest::newRow("check 2501") << QTime() << checks << "2021-01-26T23:30:00.000+03:00" << true;
        checks.insert("lastCheckNumber", 2500);
        QTest::newRow("check 2500") << QTime() << checks << "2021-01-26T23:30:00.000+03:00" << false;
    }

    void cashboxMap()
    {
        QFETCH(QTime, autoClose);
        QFETCH(QVariantMap, status);
        QFETCH(QString, dt);
        QFETCH(bool, selected);
        MorlentStatusCreator::setClock([] { return QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7)); });
        // Selections gathered by earlier tests would be counted below, so they are taken and
        // dropped first.
        MorlentStatusCreator::takeCyclesToClose();
        CashboxData record;
        record.setId(7);
        record.setSerialNo("777");
        record.setLastRegDt(QDate(2020, 1, 1));
        record.setAutoCloseCicleAt(autoClose);
        MorlentStatusCreator creator;
        const QVariantMap map = creator.cashbox(record, status);
        // Stands before the first check, because a failing QVERIFY returns from the method and
        // would leave the fixed clock to later tests.
        MorlentStatusCreator::setClock({});
        QVERIFY(!map.contains("lastRegDt"));
        QCOMPARE(map.value("serialNo").toString(), QString("777"));
        QVERIFY(!map.contains("regNo"));
        const QVariantMap part = map.value("status").toMap();
        if (dt == "-") {
            QCOMPARE(part, QVariantMap({{"linked", false}}));
        } else {
            QCOMPARE(part.value("linked").toBool(), !status.contains("linked"));
            QCOMPARE(part.value("dt").toString(), dt);
            QVERIFY(part.contains("cash") && part.value("cash").isNull());
            QVERIFY(!part.contains("fsStatus") && !part.contains("regData") && !part.contains("cycleClosed"));
        }
        const QList<CashboxData> taken = MorlentStatusCreator::takeCyclesToClose();
        QCOMPARE(taken.size(), selected ? 1 : 0);
        QVERIFY(MorlentStatusCreator::takeCyclesToClose().isEmpty());
    }

    // Registers without profile record: models 200 and 201 only, each kept
    // apart in the selection; records come out by id, then key, once.
    void unlinkedAndTake()
    {
        MorlentStatusCreator::takeCyclesToClose();
        MorlentStatusCreator creator;
        // Check number 2501 is over the limit of 2500, so the registers accepted below also land
        // in the closing selection.
        const QVariantMap full = {{"lastCheckNumber", 2501}, {"userInn", "7700000000"}};
        const QVariantMap a = creator.unlinkedCashbox("200##777", full);
        QCOMPARE(a.value("idHardware").toLongLong(), 5LL);
        QCOMPARE(a.value("serialNo").toString(), QString("777"));
        QCOMPARE(a.value("inn").toString(), QString("7700000000"));
        QCOMPARE(creator.unlinkedCashbox("201##778", full).value("idHardware").toLongLong(), 17LL);
        // The first part of the key is the model. 17 is the hardware id given to model 201, but as
        // a model it is refused.
        QVERIFY(creator.unlinkedCashbox("17##779", full).isEmpty());
        CashboxData record;
        record.setId(3);
        record.setSerialNo("1");
        creator.cashbox(record, full);
        const QList<CashboxData> taken = MorlentStatusCreator::takeCyclesToClose();
        QCOMPARE(taken.size(), 3);
        QCOMPARE(taken.at(0).id(), -1LL);
        QCOMPARE(taken.at(0).serialNo(), QString("777"));
        QCOMPARE(taken.at(0).hardware().officialModel(), 200);
        QCOMPARE(taken.at(1).serialNo(), QString("778"));
        QCOMPARE(taken.at(2).id(), 3LL);
        QVERIFY(MorlentStatusCreator::takeCyclesToClose().isEmpty());
    }

    // The whole build against fake registers without profile: an answering
    // model-200 register is listed and flagged, a silent one is not.
    void cashboxesUnlinked()
    {
        ProcessingQueue queue;
        const QStringList keys = {"200##901", "200##902"};
        for (const QString &key : keys)
            QVERIFY(queue.registerKey(key));
        QVariantList list;
        bool flag = false;
        QThread *worker = QThread::create([&] {
            MorlentStatusCreator creator;
            list = creator.cashboxes(&flag);
        });
        worker->start();
        // Register 902 is never answered, so cashboxes() returns only after its wait, and the
        // single list entry shows that silence means no entry.
        FiscTask task;
        bool taken = false; // the condition is evaluated again after it held
        QTRY_VERIFY(taken = taken || queue.dequeue(keys.at(0), task));
        FiscTaskResult answer;
        answer.setTask(task);
        answer.setResult(0);
        answer.setData({{"regNumber", ""}, {"cycleNumber", 4}});
        QVERIFY(queue.storeResult(answer));
        QVERIFY(worker->wait(30000));
        delete worker;
        QVERIFY(flag);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).toMap().value("serialNo").toString(), QString("901"));
        QCOMPARE(list.at(0).toMap().value("status").toMap().value("cycleNumber").toInt(), 4);
        for (const QString &key : keys)
            queue.removeKey(key);
    }

    // A register whose offset differs from its profile zone is selected for
    // a change only while no shift is open (the register refuses it then).
    void timezoneCandidates_data()
    {
        QTest::addColumn<bool>("shiftOpen");
        QTest::addColumn<int>("shiftMinutes"); // zone offset minus the register's
        QTest::addColumn<bool>("selected");
        QTest::newRow("differs, shift closed") << false << 60 << true;
        QTest::newRow("differs, shift open") << true << 60 << false;
        QTest::newRow("same offset") << false << 0 << false;
    }

    void timezoneCandidates()
    {
        QFETCH(bool, shiftOpen);
        QFETCH(int, shiftMinutes);
        QFETCH(bool, selected);
        MorlentStatusCreator::takeTimezonesToChange();
        CashboxData record;
        record.setId(9);
        record.setSerialNo("555");
        TimezoneData zone;
        zone.setId(2);
        // Built on the register's current offset, so the rows hold in whatever zone the test runs.
        // offsetFromUtc() is in seconds: at +3 h, 10800 / 60 = 180 minutes, and a shift of 60
        // makes it 240.
        zone.setDeltaUtc(frCurrentDateTime(makeFrKey("0", "555")).offsetFromUtc() / 60 + shiftMinutes);
        record.setTimezone(zone);
        const QDateTime opened(QDate(2021, 1, 26), QTime(9, 0), Qt::OffsetFromUTC, 3 * 3600);
        QVariantMap status = {{"cycleOpened", opened.toString(Qt::RFC2822Date)}};
        // A shift counts as open while the status has cycleOpened but no cycleClosed.
        if (!shiftOpen)
            status.insert("cycleClosed", opened.addSecs(3600).toString(Qt::RFC2822Date));
        MorlentStatusCreator creator;
        creator.cashbox(record, status);
        const QList<CashboxData> taken = MorlentStatusCreator::takeTimezonesToChange();
        QCOMPARE(taken.size(), selected ? 1 : 0);
        QVERIFY(MorlentStatusCreator::takeTimezonesToChange().isEmpty());
    }

    void noKeys()
    {
        // The map starts with one entry to show that an empty key list returns false even then and
        // leaves the map's size unchanged.
        QMap<QString, QVariantMap> out{{"x", {}}};
        MorlentStatusCreator creator;
        QVERIFY(!creator.requestStatuses({}, out));
        QCOMPARE(out.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestStatusMap)
#include "tst_statusmap.moc"
