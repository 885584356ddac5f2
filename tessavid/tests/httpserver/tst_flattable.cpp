// The flat table under the login throttle's and the access log's tables:
// against a QHash doing the same, with keys whose hashes are chosen so that
// entries collide, run into each other and wrap around the end of the array.

#include "httpserver/flattable.h"

#include <QHash>
#include <QString>
#include <QtTest>

namespace {

// A key whose hash a step chooses.
struct Probe
{
    int id = 0;
    uint hashed = 0;
    uint hash() const { return hashed; }
    bool operator==(const Probe &other) const { return id == other.id; }
};

} // namespace

class TestFlatTable : public QObject
{
    Q_OBJECT

private slots:
    // Steps: "+id@hash" makes (or finds) the entry and sets its value to
    // id * 10 + the step's number, "-id" removes it, "-odd" removes the
    // entries of odd ids in one walk, "clear" removes all. After each step
    // the table holds what a QHash given the same steps holds, every id
    // used is found or not as there, and at most three quarters of the
    // cells are taken.
    void againstQHash_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("cells"); // held at the end

        QStringList grow;
        for (int i = 0; i < 200; ++i)
            grow << QStringLiteral("+%1@%2").arg(i).arg(i * 2654435761u);
        QTest::newRow("growth keeps every entry") << grow << 512;

        // Ids 1-5 share a hash: each is found past the ones before it.
        QTest::newRow("a run of one hash, its middle removed")
            << QStringList{"+1@3", "+2@3", "+3@3", "+4@3", "+5@3", "-3", "+4@3", "-1", "+6@4", "+3@3"} << 16;
        // Hash 15 is the last cell of sixteen: the run goes on at the first.
        QTest::newRow("a run that wraps around the end")
            << QStringList{"+1@15", "+2@15", "+3@15", "+4@0", "-1", "+5@15", "-2", "-3", "+6@14", "+2@15"} << 16;
        QTest::newRow("a removed cell taken again") << QStringList{"+1@7", "+2@7", "-1", "+3@7", "+1@7", "-2"} << 16;
        QTest::newRow("removing what is not there")
            << QStringList{"-1", "+1@2", "-2", "-1", "-1", "+2@2"} << 16;

        // Removals leave cells a new entry may not reuse; the array is made
        // again before they fill it.
        QStringList churn;
        for (int i = 0; i < 300; ++i)
            churn << QStringLiteral("+%1@%2").arg(i).arg(i % 3) << QStringLiteral("-%1").arg(i - 5);
        QTest::newRow("churn at a steady size") << churn << 16;

        QStringList thin;
        for (int i = 0; i < 100; ++i)
            thin << QStringLiteral("+%1@%2").arg(i).arg(i * 7);
        thin << "-odd";
        for (int i = 0; i < 100; i += 2)
            if (i % 10 != 0)
                thin << QStringLiteral("-%1").arg(i);
        QTest::newRow("thinned, the array shrinks") << thin << 64;
        QTest::newRow("emptied, the array goes")
            << QStringList{"+1@1", "+2@1", "-odd", "-2", "+3@5", "clear", "+4@4", "-4"} << 0;
    }

    void againstQHash()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, cells);
        FlatTable<Probe, int> table;
        QHash<int, int> model;
        QHash<int, uint> hashes;
        for (int n = 0; n < steps.size(); ++n) {
            const QString &step = steps.at(n);
            if (step == QLatin1String("clear")) {
                table.clear();
                model.clear();
            } else if (step == QLatin1String("-odd")) {
                int seen = 0;
                const int removed = table.removeIf([&seen](const Probe &key, int &) {
                    ++seen;
                    return key.id % 2 != 0;
                });
                QCOMPARE(seen, model.size());
                int odd = 0;
                for (auto it = model.begin(); it != model.end();) {
                    if (it.key() % 2 != 0) {
                        it = model.erase(it);
                        ++odd;
                    } else {
                        ++it;
                    }
                }
                QCOMPARE(removed, odd);
            } else if (step.startsWith(QLatin1Char('+'))) {
                const QStringList parts = step.mid(1).split(QLatin1Char('@'));
                const int id = parts.at(0).toInt();
                hashes[id] = parts.at(1).toUInt();
                table[Probe{id, hashes[id]}] = id * 10 + n;
                model[id] = id * 10 + n;
            } else {
                const int id = step.mid(1).toInt();
                QCOMPARE(table.remove(Probe{id, hashes.value(id)}), model.remove(id) > 0);
            }
            QCOMPARE(table.size(), model.size());
            QVERIFY2(table.size() * 4 <= table.capacity() * 3, qPrintable(step));
            for (auto it = hashes.cbegin(); it != hashes.cend(); ++it) {
                const int *found = table.find(Probe{it.key(), it.value()});
                QVERIFY2(bool(found) == model.contains(it.key()), qPrintable(QStringLiteral("%1 after step %2 %3")
                                                                                 .arg(it.key())
                                                                                 .arg(n)
                                                                                 .arg(step)));
                if (found)
                    QCOMPARE(*found, model.value(it.key()));
            }
            QHash<int, int> walked;
            table.forEach([&walked](const Probe &key, int value) { walked.insert(key.id, value); });
            QCOMPARE(walked, model);
        }
        QCOMPARE(table.capacity(), cells);
    }

    // A key of text kept in place: equal by its bytes, too long a text
    // gives no key.
    void fixedKey()
    {
        using Key = FixedKey<8>;
        QCOMPARE(Key::of("10.0.0.1").toByteArray(), QByteArray("10.0.0.1"));
        QVERIFY(Key::of("10.0.0.1") == Key::of(QByteArray("10.0.0.1")));
        QVERIFY(Key::of("10.0.0.1") != Key::of("10.0.0.2"));
        QVERIFY(Key::of("10.0.0.") != Key::of(QByteArray("10.0.0.\0", 8)));
        QVERIFY(Key::fits(8) && !Key::fits(9));
        QVERIFY(Key::of("10.0.0.10").isEmpty());
        FlatTable<Key, QString> table;
        table[Key::of("a")] = QStringLiteral("first");
        table[Key::of("ab")] = QStringLiteral("second");
        QCOMPARE(*table.find(Key::of("a")), QStringLiteral("first"));
        QCOMPARE(*table.find(Key::of("ab")), QStringLiteral("second"));
        QVERIFY(!table.find(Key::of("b")));
    }
};

QTEST_GUILESS_MAIN(TestFlatTable)
#include "tst_flattable.moc"
