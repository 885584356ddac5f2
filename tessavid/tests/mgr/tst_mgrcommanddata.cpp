// The cabinet command record: state derivation from the cabinet's map, the
// map form sent back, and the params text.

#include "mgr/profiles/mgrcommanddata.h"

#include <QtTest>

// Holds MgrCommandData to what it derives from the cabinet's map and what it gives back, with no
// database. The first test builds a command from a map and reads its state and status; the others
// fill a command by setters and read its map or its params text.
class TestMgrCommandData : public QObject
{
    Q_OBJECT

private slots:
    void states_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("status");
        QTest::newRow("no resultIsError") << QVariantMap() << 1 << 0;
        QTest::newRow("null resultIsError") << QVariantMap{{"resultIsError", QVariant()}} << 1 << 0;
        QTest::newRow("false") << QVariantMap{{"resultIsError", false}} << 3 << 0;
        QTest::newRow("true") << QVariantMap{{"resultIsError", true}} << 4 << 0;
        // A set execDt overrules the map's own status: 1 came in, but the state is 4, so the
        // status becomes 4 as well.
        QTest::newRow("executed: status follows the result")
            << QVariantMap{{"resultIsError", true}, {"execDt", "2026-01-02T10:00:00Z"}, {"status", 1}} << 4 << 4;
        // A receiveDt without a result gives status 1, whatever the map says (here 3).
        QTest::newRow("received") << QVariantMap{{"receiveDt", "2026-01-02T10:00:00.123+03:00"}, {"status", 3}} << 1 << 1;
        // Without dates the map's status counts, but 7 is not accepted and falls back to 1, while
        // 3 in the next row is kept.
        QTest::newRow("status 7 without dates") << QVariantMap{{"status", 7}} << 1 << 1;
        QTest::newRow("status 3 without dates") << QVariantMap{{"status", 3}} << 1 << 3;
        // A date that cannot be parsed counts as not given, so the status 2 stays.
        QTest::newRow("unparseable execDt") << QVariantMap{{"execDt", "yesterday"}, {"status", 2}} << 1 << 2;
    }

    void states()
    {
        QFETCH(QVariantMap, map);
        QFETCH(int, state);
        QFETCH(int, status);
        const MgrCommandData command(map);
        QCOMPARE(int(command.resultIsError()), state);
        QCOMPARE(int(command.status()), status);
    }

    void mapForms()
    {
        MgrCommandData none;
        QCOMPARE(none.toMap(false, false), QVariantMap());
        // The second flag adds the status, even to an empty command; the first one, used below,
        // adds the params.
        QCOMPARE(none.toMap(false, true), (QVariantMap{{"status", 0}}));

        MgrCommandData taken;
        taken.setId("c1");
        taken.setResultIsError(MgrCommandTaken);
        taken.setResultCode(0);
        taken.setParams(QVariantMap{{"a", 1}});
        taken.setCreateDt(QDateTime(QDate(2026, 1, 2), QTime(10, 0, 0, 456), Qt::OffsetFromUTC, 3 * 3600));
        // Taken is an internal state, so no resultIsError goes out. The code 0 does, because it
        // was set, and createDt loses its 456 ms but keeps its offset.
        QCOMPARE(taken.toMap(false, false),
                 (QVariantMap{{"id", "c1"}, {"resultCode", 0}, {"createDt", "2026-01-02T10:00:00+03:00"}}));
        QVERIFY(taken.toMap(true, false).contains("params"));

        MgrCommandData done = taken;
        done.setResultIsError(false);
        done.setExecDt(QDateTime(QDate(2026, 1, 2), QTime(11, 0, 0, 5), Qt::UTC));
        QCOMPARE(done.toMap(false, false).value("resultIsError"), QVariant(false));
        QCOMPARE(done.toMap(false, false).value("execDt").toString(), QStringLiteral("2026-01-02T11:00:00Z"));
        done.setResultIsError(true);
        QCOMPARE(done.toMap(false, false).value("resultIsError"), QVariant(true));
        QVERIFY(done != taken);
        done.setReceiveDt(QDateTime(QDate(2026, 1, 2), QTime(9, 0)), QTimeZone(7200));
        // The zone is attached to the given clock time, not converted to: 9:00 stays 9:00, now at
        // +02:00.
        QCOMPARE(done.receiveDt().offsetFromUtc(), 7200);
        QCOMPARE(done.receiveDt().time(), QTime(9, 0));
    }

    void typesAndParams()
    {
        MgrCommandData command;
        command.setCommand("kktregistration");
        QCOMPARE(command.commandType(), MgrCommandKktRegistration);
        command.setCommand(QString());
        QCOMPARE(command.commandType(), MgrCommandUnknown);
        command.setParamsJson("not json");
        // Text that is no JSON leaves the params null instead of raising an error.
        QVERIFY(command.params().isNull());
        QVERIFY(command.paramsJson().isNull());
        command.setParamsJson("{\"model\": 67, \"serialNo\": \"S\"}");
        // The text is written anew from the parsed params, so the blanks of the input are gone.
        QCOMPARE(command.paramsJson(), QStringLiteral("{\"model\":67,\"serialNo\":\"S\"}"));
        command.setParams(QStringLiteral("text"));
        // Params that are a plain string have no JSON text.
        QVERIFY(command.paramsJson().isNull());
    }
};

QTEST_GUILESS_MAIN(TestMgrCommandData)
#include "tst_mgrcommanddata.moc"
