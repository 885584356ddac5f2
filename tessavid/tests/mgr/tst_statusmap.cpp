#include "mgr/morlentstatuscreator.h"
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
            const QString key = QStringLiteral("21##%1%2").arg(QTest::currentDataTag()).arg(i).remove(' ');
            keys << key;
            if (answers.at(i) != "unregistered")
                QVERIFY(queue.registerKey(key));
        }
        QMap<QString, QVariantMap> out;
        bool result = false;
        qint64 elapsed = 0;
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
            QTRY_VERIFY(taken = taken || queue.dequeue(keys.at(i), task));
            QCOMPARE(int(task.type()), 9);
            QCOMPARE(task.cashier().name(), QString("MANAGER"));
            FiscTaskResult answer;
            answer.setTask(task);
            answer.setResult(answers.at(i) == "ok" ? 0 : 5);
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
        QCOMPARE(result, !out.isEmpty());
        if (answers.contains("silent"))
            QVERIFY(elapsed >= (keys.size() + 1) * 1000 + 3999 - 50 && elapsed < 9000);
        for (const QString &key : keys)
            queue.removeKey(key);
    }

    // Two status tasks for one register never share an identity.
    void uniqueSessions()
    {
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
        for (const QVariant &e : entries)
            (e.toMap().value("serial").toInt() == 1 ? ok : failed) = e.toMap();
        QCOMPARE(ok.value("result").toInt(), 0);
        QVERIFY(!ok.contains("message"));
        QCOMPARE(failed.value("result").toInt(), 5);
        QVERIFY(failed.value("message").toMap().contains("resultDescription"));
        for (const QString &key : keys)
            queue.removeKey(key);
    }

    void noKeys()
    {
        QMap<QString, QVariantMap> out{{"x", {}}};
        MorlentStatusCreator creator;
        QVERIFY(!creator.requestStatuses({}, out));
        QCOMPARE(out.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestStatusMap)
#include "tst_statusmap.moc"
