// Tasks, results, register keys, task identities and result code texts.

#include "processing/fisctask.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
// Builds a check task through the setters alone. The default key goes through setFrKey, which
// splits it into model "1" and serial "7" and leaves the registration number empty.
FiscTask task(const QString& cabinet, const QString& client, const QString& session, const QString& key = "1##7")
{
    FiscTask t;
    t.setType(FiscalCheck);
    t.setCabinetId(cabinet);
    t.setClientId(client);
    t.setSessionId(session);
    t.setFrKey(key);
    return t;
}
} // namespace

// Every slot builds its own tasks and results, so the slots share no state and can run in any
// order. Slots with a _data partner run once per row, and QTEST compares against the column it
// names.
class TestFiscTask : public QObject
{
    Q_OBJECT

private slots:
    void newTask()
    {
        const FiscTask t;
        QCOMPARE(t.type(), quint8(0));
        QCOMPARE(t.brief(), quint8(1));
        // A task nobody has set a cashier on still answers with twelve zeros as the INN, not with
        // an empty text.
        QCOMPARE(t.cashier().inn(), QStringLiteral("000000000000"));
        QVERIFY(t.frKey().isEmpty());
        QVERIFY(t.params().isEmpty() && t.data().isEmpty());
    }

    void keys_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("regNumber");
        QTest::addColumn<QString>("modelSerialKey");
        QTest::addColumn<QString>("frKey");
        QTest::newRow("model and serial") << "1" << "1234" << "" << "1##1234" << "1##1234";
        // With no serial the pair is incomplete, so modelSerialKey takes the registration number
        // instead.
        QTest::newRow("no serial falls back") << "1" << "" << "R1" << "R1" << "R1";
        // The two keys differ only here: modelSerialKey prefers the complete pair, frKey prefers
        // the registration number.
        QTest::newRow("registration number first") << "1" << "1234" << "R1" << "1##1234" << "R1";
        QTest::newRow("nothing") << "" << "" << "" << "" << "";
    }

    void keys()
    {
        QFETCH(QString, model);
        QFETCH(QString, serial);
        QFETCH(QString, regNumber);
        FiscTask t;
        t.setModel(model);
        t.setSerial(serial);
        t.setRegNumber(regNumber);
        QTEST(t.modelSerialKey(), "modelSerialKey");
        QTEST(t.frKey(), "frKey");
    }

    void makeKey()
    {
        QCOMPARE(makeFrKey("1", "1234"), QStringLiteral("1##1234"));
        // An incomplete pair gives a null string, not half a key such as "1##"; isNull is stricter
        // than isEmpty here.
        QVERIFY(makeFrKey("1", "").isNull());
        QVERIFY(makeFrKey("", "5").isNull());
    }

    void setFrKey_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("serial");
        QTest::newRow("plain") << "1##1234" << "1" << "1234";
        // Only the first "##" splits the key, so "1##00##5" gives model "1" and serial "00##5".
        QTest::newRow("further separators stay in serial") << "1##00##5" << "1" << "00##5";
        // Without a separator the key names no pair, and the model and serial set earlier stay as
        // they were.
        QTest::newRow("no separator") << "R1" << "m" << "s";
        QTest::newRow("empty") << "" << "m" << "s";
        // Unlike the empty key, a bare separator does split: both halves are empty and overwrite
        // the old values.
        QTest::newRow("separator alone") << "##" << "" << "";
    }

    void setFrKey()
    {
        QFETCH(QString, key);
        FiscTask t;
        // Values set beforehand show whether setFrKey overwrote a field or left it alone.
        t.setModel("m");
        t.setSerial("s");
        t.setRegNumber("R");
        t.setFrKey(key);
        QTEST(t.model(), "model");
        QTEST(t.serial(), "serial");
        // The registration number survives every row, even "R1", which looks like one.
        QCOMPARE(t.regNumber(), QStringLiteral("R"));
    }

    void identity()
    {
        FiscTask a = task("5", "ab", "cx1");
        const QString id = a.taskId();
        // The size and padding fit Base64 of 64 bytes: 21 triples give 84 characters, the last
        // byte two more and "==".
        QCOMPARE(id.size(), 88);
        QVERIFY(id.endsWith("=="));
        QCOMPARE(FiscTask().taskId().size(), 88);

        // Copies share the identity, whatever else changes.
        FiscTask copy = a;
        copy.setData({{"x", 1}});
        copy.setParams({{"full", true}});
        copy.setCashier(Cashier("A", "1"));
        copy.setInn("7701234567");
        // A new task has brief 1, so 0 is a real change.
        copy.setBrief(0);
        QCOMPARE(copy.taskId(), id);

        // The fields that route and name the task change it.
        FiscTask changed = a;
        changed.setType(CycleOpen);
        QVERIFY(changed.taskId() != id);
        // Starting again from the original keeps each check to one changed field.
        changed = a;
        changed.setSessionId("cx2");
        QVERIFY(changed.taskId() != id);
        changed = a;
        changed.setRegNumber("R1");
        QVERIFY(changed.taskId() != id);

        // Tasks made apart never share one, even with equal fields...
        const FiscTask twin = task("5", "ab", "cx1");
        // Equality does not cover what sets the identities apart, so equal tasks cannot be taken
        // for the same task.
        QVERIFY(twin == a);
        QVERIFY(twin.taskId() != id);
        // ...and unseparated fields cannot be shifted into a collision.
        FiscTask shifted = a;
        // Joined without a separator, "ab" + "cx1" and "abc" + "x1" would both read "abcx1".
        shifted.setClientId("abc");
        shifted.setSessionId("x1");
        QVERIFY(shifted.taskId() != id);
    }

    void resultMap()
    {
        FiscTaskResult ok;
        const QVariantMap doc{{"docNumber", 5}};
        // The 7 in the data must not reach the answer: toMap writes the result's own code, 0 here,
        // over it. Comparing the whole map also shows that a success carries no "message".
        ok.setData({{"document", doc}, {"result", 7}});
        QCOMPARE(ok.toMap(), (QVariantMap{{"document", doc}, {"result", 0}}));

        FiscTaskResult refused;
        // A nonzero code adds a message, whose description comes from the code's text until one is
        // set explicitly.
        refused.setResult(102);
        QCOMPARE(refused.toMap().value("result").toInt(), 102);
        QCOMPARE(refused.toMap().value("message").toMap(),
                 (QVariantMap{{"resultDescription", QStringLiteral("Команда не реализуется в данном режиме ККТ")}}));
        refused.setResultDescription("own text");
        QCOMPARE(refused.toMap().value("message").toMap().value("resultDescription").toString(), QStringLiteral("own text"));
    }

    void answerKeys_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("key");
        QTest::newRow("8") << 8 << "fsStatus";
        QTest::newRow("9") << 9 << "cashboxStatus";
        // Types 8 and 9 have keys of their own; 2 and 0 both give "document".
        QTest::newRow("2") << 2 << "document";
        QTest::newRow("0") << 0 << "document";
    }

    void answerKeys()
    {
        QFETCH(int, type);
        FiscTask t;
        t.setType(quint8(type));
        FiscTaskResult r;
        // The answer key follows from the task's type, so the result needs its task first.
        r.setTask(t);
        QTEST(r.answerKey(), "key");
    }

    void codeTexts()
    {
        QFile file(QFINDTESTDATA("fisctask/resultcodes.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(table.size(), 144);
        int known = 0;
        // Walking all 65536 codes checks the texts in the table and also that no code outside it
        // has gained one.
        for (int code = 0; code <= 0xFFFF; ++code) {
            const QString key = QString::number(code);
            if (table.contains(key)) {
                ++known;
                QCOMPARE(resultCodeText(TaskResult(code)), table.value(key).toString());
            } else {
                // The fallback prints the code in lower-case hex without padding: 300 = 1*256 +
                // 2*16 + 12 gives "12c".
                QCOMPARE(resultCodeText(TaskResult(code)), QStringLiteral("Код ошибки: %1").arg(code, 0, 16));
            }
        }
        // Reaching the full count proves that every key in the table is a plain decimal number in
        // the walked range; any other key would never be looked up and its text would go
        // unchecked.
        QCOMPARE(known, 144);
        QCOMPARE(resultCodeText(300), QStringLiteral("Код ошибки: 12c"));
        QCOMPARE(resultCodeText(255), QStringLiteral("Код ошибки: ff"));
        // The tab inside this text and the en dash (U+2013) in the next are part of the expected
        // wording; an editor that turns them into a space or a hyphen breaks the match.
        QVERIFY(resultCodeText(228).contains(QStringLiteral("данного\tтипа")));
        QVERIFY(resultCodeText(130).contains(QChar(0x2013)));
        QVERIFY(resultCodeText(210).endsWith(QStringLiteral("I 2C")));
    }
};

QTEST_APPLESS_MAIN(TestFiscTask)
#include "tst_fisctask.moc"
