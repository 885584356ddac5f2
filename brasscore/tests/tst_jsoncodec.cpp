// The JSON texts of variant trees must be Qt's, byte for byte and value for
// value: fixed edge cases and random trees, each compared with Qt's classes.

#include "json/jsoncodec.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#include <limits>

namespace {

// The reference text. QJsonDocument takes a map or a list at the top and nothing else, so the
// values tested here are maps or some kind of list.
QByteArray qtText(const QVariant &value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

// Text Qt cannot parse gives a null document and so an invalid QVariant; parseJson has to answer
// such text in the same way.
QVariant qtValue(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).toVariant();
}

// QVariant's own == treats 1 and 1.0 or "1" and 1 alike; here the types count.
bool same(const QVariant &a, const QVariant &b)
{
    if (a.userType() != b.userType())
        return false;
    if (a.userType() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        // keys() comes sorted, so equal lists mean the same keys; from here on y.value() finds
        // each key and cannot fall back to a default.
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it) {
            if (!same(it.value(), y.value(it.key())))
                return false;
        }
        return true;
    }
    if (a.userType() == QMetaType::QVariantList) {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!same(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    // A null has no content, so equal types are enough. Two invalid variants reach the comparison
    // below and are equal there.
    if (a.userType() == QMetaType::Nullptr)
        return true;
    return a == b;
}

QString randomText(QRandomGenerator &random)
{
    // The emoji takes two QChars, a surrogate pair. The loop below picks single QChars, so the
    // texts can also hold lone halves that are not valid UTF-16.
    static const QString pool = QStringLiteral("abcXYZ019 \"\\/\b\f\n\r\t\x01\x1f\x7f") + QString::fromUtf8("Иванё€😀");
    QString text;
    const int size = random.bounded(12);
    for (int i = 0; i < size; ++i)
        text.append(pool.at(random.bounded(pool.size())));
    return text;
}

// Containers stop at depth 3: beyond that bounded(7) leaves out cases 7 and 8, so the recursion
// ends with plain values at depth 4 at the latest.
QVariant randomValue(QRandomGenerator &random, int depth)
{
    switch (random.bounded(depth > 3 ? 7 : 9)) {
    case 0: return QVariant();
    case 1: return random.bounded(2) == 1;
    case 2: return int(random.generate());
    case 3: return qlonglong(random.generate64());
    // The whole 64-bit range, mostly beyond 2^53, where a double no longer holds every integer.
    case 4: return qlonglong(random.bounded(2000000)) - 1000000;
    case 5: return randomText(random);
    case 6: return random.bounded(1000) / 8.0;
    // Eighths are exact in binary: 1 gives 0.125, and 8 gives 1.0, a double with a whole value.
    case 7: {
        QVariantMap map;
        const int size = random.bounded(5);
        for (int i = 0; i < size; ++i)
            map.insert(randomText(random), randomValue(random, depth + 1));
        return map;
    }
    default: {
        QVariantList list;
        const int size = random.bounded(5);
        for (int i = 0; i < size; ++i)
            list.append(randomValue(random, depth + 1));
        return list;
    }
    }
}

} // namespace

class TestJsonCodec : public QObject
{
    Q_OBJECT

private slots:
    void writesAsQt_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("empty map") << QVariant(QVariantMap());
        QTest::newRow("empty list") << QVariant(QVariantList());
        // 2^53 = 9007199254740992 is where doubles stop holding every integer, so the values at
        // and just past it show whether integers go through a double. The three-byte "a\0b" is
        // given its length because the constructor would otherwise stop at the zero.
        QTest::newRow("scalars") << QVariant(QVariantList{
            QVariant(), QVariant::fromValue(nullptr), true, false, 0, -5, std::numeric_limits<int>::min(),
            std::numeric_limits<uint>::max(), qlonglong(1) << 53, -(qlonglong(1) << 53), (qlonglong(1) << 53) + 1,
            std::numeric_limits<qlonglong>::min(), std::numeric_limits<qlonglong>::max(),
            QVariant(std::numeric_limits<qulonglong>::max()), QVariant(qulonglong(42)), 1.5, 5.0, -0.0, 1e21,
            1e-7, QVariant(0.1f), QByteArray("bytes"), QByteArray(), QByteArray("a\0b", 3), QByteArray("0000"),
            QString::fromUtf8("Иван").toUtf8(), QByteArray("\xff\xfe"), QByteArray("\"\n"), QChar('c'),
            QDate(2021, 1, 26)});
        QTest::newRow("texts") << QVariant(QVariantList{
            QString(), QStringLiteral("a\"\\/\b\f\n\r\t\x01\x1f\x7f"), QString::fromUtf8("Иван € 😀"),
            QString(QChar(0xd800)), QString(QChar(0xdc00)) + QStringLiteral("x")});
        // Also puts a QStringList and a QVariantHash inside, which have to come out as a plain
        // array and object.
        QTest::newRow("nested") << QVariant(QVariantMap{
            {"b", QVariantList{1, QVariantMap{{"z", QStringList{"x", "y"}}, {"a", QVariantHash{{"k", 1}}}}}},
            {QString::fromUtf8("ключ"), 2},
            {"a", QVariantMap()}});
        QTest::newRow("text list") << QVariant(QStringList{"one", "two"});
    }

    void writesAsQt()
    {
        QFETCH(QVariant, value);
        QCOMPARE(brass::toCompactJson(value), qtText(value));
    }

    void readsAsQt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("numbers") << QByteArray("[0, -0, 1, -17, 123456789012345678, 1234567890123456789, "
                                               "9223372036854775807, 9223372036854775808, 1.0, 1.5, 1e2, -2E-3, 01]");
        QTest::newRow("literals") << QByteArray(" [true,false,null] ");
        QTest::newRow("texts") << QByteArray("[\"\", \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u0041\\u00e9\\u20ac\\ud83d\\ude00\", \"Иван\"]");
        QTest::newRow("lone surrogate") << QByteArray("[\"\\ud800\"]");
        QTest::newRow("control character") << QByteArray("[\"a\x01\"]");
        QTest::newRow("bad utf-8") << QByteArray("[\"\xc3\x28\"]");
        // 0xc0 0xaf spells "/" in two bytes where UTF-8 allows only the one-byte form.
        QTest::newRow("overlong utf-8") << QByteArray("[\"\xc0\xaf\"]");
        QTest::newRow("duplicate keys") << QByteArray("{\"b\":1,\"a\":2,\"a\":3}");
        QTest::newRow("nested") << QByteArray("{\"x\":[{\"y\":{}},[],[[1]]],\"\":null}");
        QTest::newRow("trailing garbage") << QByteArray("[1] x");
        QTest::newRow("trailing comma") << QByteArray("[1,]");
        QTest::newRow("bare value") << QByteArray("17");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("unknown escape") << QByteArray("[\"\\x\"]");
        // Qt's parser refuses nesting beyond 1024 levels, so 600 lie within the limit and 2000
        // past it.
        QTest::newRow("deep") << QByteArray(600, '[') + QByteArray(600, ']');
        QTest::newRow("too deep") << QByteArray(2000, '[') + QByteArray(2000, ']');
    }

    void readsAsQt()
    {
        QFETCH(QByteArray, text);
        const QVariant expected = qtValue(text);
        const QVariant actual = brass::parseJson(text);
        QVERIFY2(same(actual, expected), qPrintable(QString::fromUtf8(qtText(actual))));
    }

    // Random trees: the text is Qt's, and reading it back gives Qt's value.
    void randomTrees()
    {
        // A fixed seed gives the same sequence on every run, so a failing tree comes back.
        QRandomGenerator random(20261212);
        for (int i = 0; i < 3000; ++i) {
            // The top has to be a map or a list; any other value drawn becomes an empty one
            // through toMap() or toList().
            const QVariant value = random.bounded(2) ? QVariant(randomValue(random, 0).toMap())
                                                     : QVariant(randomValue(random, 0).toList());
            const QByteArray text = brass::toCompactJson(value);
            QCOMPARE(text, qtText(value));
            // The expected value comes from parsing the text, not from the original tree, because
            // numbers may come back as another type than they were written from.
            QVERIFY2(same(brass::parseJson(text), qtValue(text)), text.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestJsonCodec)
#include "tst_jsoncodec.moc"
