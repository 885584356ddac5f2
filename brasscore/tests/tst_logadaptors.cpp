/*
 * Pins down, character by character, what the adaptors logbinary, logencoded, loglist and
 * logvariant write into a text stream and into a QDebug stream. Most tests turn an adaptor into a
 * string through textForm or debugForm and compare it with an expected string built from kTab, the
 * row break shared by the expectations. Table-driven tests take their input and expected text from
 * rows. The last test instead inspects the adaptors' public members after moves.
 */
#include "logger/logadaptors.h"

#include <QtTest>

namespace {

// A row break is a newline and 15 spaces, so a change of the adaptors' indent shows up in nearly
// every expected string here.
const QString kTab = QStringLiteral("\n") + QString(15, QLatin1Char(' '));

template <typename T>
QString textForm(const T &value)
{
    QString out;
    QTextStream stream(&out);
    stream << value;
    stream.flush();
    return out;
}

// QDebug adds a space after streamed items and quotes strings, so its result differs from
// textForm's for the same value. The inner scope ends the QDebug before the string is returned.
template <typename T>
QString debugForm(const T &value)
{
    QString out;
    {
        QDebug debug(&out);
        debug << value;
    }
    return out;
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name plus "_data" first
// to fill its table, so the two must be renamed together.
class TestLogAdaptors : public QObject
{
    Q_OBJECT
private slots:
    void binaryText_data();
    void binaryText();
    void binaryDebugKeepsColumns();
    void encoded_data();
    void encoded();
    void encodedDebugQuotes();
    void listAndVariant_data();
    void listAndVariant();
    void debugListSwitchesToNoQuote();
    void moves();
};

void TestLogAdaptors::binaryText_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QByteArray()
                           << QStringLiteral("Bytearrray size = 0") + kTab + QStringLiteral("Byte array is empty\n");
    // The text column starts 54 characters into a row: two groups of 23 characters, each followed
    // by 4 spaces. The second row has 4 bytes, 12 characters with their spaces, so 42 more pad it
    // to 54.
    QTest::newRow("20 bytes") << QByteArray("0123456789ABCDEFGHIJ")
                              << QStringLiteral("Bytearrray size = 20") + kTab
                                     + QStringLiteral("30 31 32 33 34 35 36 37    38 39 41 42 43 44 45 46    0123456789ABCDEF")
                                     + kTab + QStringLiteral("47 48 49 4a ") + QString(42, QLatin1Char(' '))
                                     + QStringLiteral("GHIJ");
    // A full row at the very end is not followed by an empty one.
    QTest::newRow("exactly 16") << QByteArray("0123456789abcdef")
                                << QStringLiteral("Bytearrray size = 16") + kTab
                                       + QStringLiteral("30 31 32 33 34 35 36 37    38 39 61 62 63 64 65 66    0123456789abcdef");
    // One byte takes 3 characters, leaving 51 to pad.
    QTest::newRow("17, one in second row")
        << QByteArray("0123456789abcdefZ")
        << QStringLiteral("Bytearrray size = 17") + kTab
               + QStringLiteral("30 31 32 33 34 35 36 37    38 39 61 62 63 64 65 66    0123456789abcdef") + kTab
               + QStringLiteral("5a ") + QString(51, QLatin1Char(' ')) + QStringLiteral("Z");
    // The length is given because the data holds a zero byte, at which the constructor would
    // otherwise stop. Line feed and zero both show as dots, so they can't break the row.
    QTest::newRow("8 bytes with control")
        << QByteArray("a\nb\0cdef", 8)
        << QStringLiteral("Bytearrray size = 8") + kTab + QStringLiteral("61 0a 62 00 63 64 65 66    ")
               + QString(27, QLatin1Char(' ')) + QStringLiteral("a.b.cdef");
}

void TestLogAdaptors::binaryText()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(textForm(logbinary(data, "UTF-8")), expected);
}

void TestLogAdaptors::binaryDebugKeepsColumns()
{
    // A Cyrillic letter split across the row boundary is completed in the next row.
    const QByteArray data = QByteArray("0123456789ABCDE") + QString::fromUtf8("Жx").toUtf8();
    // The 15 ASCII bytes leave one place in the first row, so the letter's first byte ends that
    // row and its second byte begins the next.
    const QString text = textForm(logbinary(data, "UTF-8"));
    QVERIFY(text.endsWith(QString::fromUtf8("Жx")));

    // In a debug stream each row's text column sits where the text form puts
    // it, with one separating space after it.
    const QByteArray ascii("0123456789ABCDEFGHIJ");
    // The doubled space before 20 is the heading's own plus the one QDebug adds. The padding stays
    // 42, as in the text form.
    const QString expected = QStringLiteral("Bytearrray size =  20 ") + kTab
                             + QStringLiteral("30 31 32 33 34 35 36 37    38 39 41 42 43 44 45 46    0123456789ABCDEF ")
                             + kTab + QStringLiteral("47 48 49 4a ") + QString(42, QLatin1Char(' ')) + QStringLiteral("GHIJ ");
    QCOMPARE(debugForm(logbinary(ascii, "UTF-8")), expected);
    QCOMPARE(debugForm(logbinary(QByteArray(), "UTF-8")),
             QStringLiteral("Bytearrray size =  0 ") + kTab + QStringLiteral("Byte array is empty \n"));
}

void TestLogAdaptors::encoded_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");
    QTest::newRow("single line") << QByteArray("plain text") << QStringLiteral("plain text");
    // Carriage returns directly before a line feed belong to that one break. Text with a break
    // also starts with kTab, unlike a single line.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << kTab + QStringLiteral("a") + kTab + QStringLiteral("b");
    QTest::newRow("lone CR stays") << QByteArray("a\rb") << QStringLiteral("a\rb");
    // The break at the end still yields a kTab, with nothing after it.
    QTest::newRow("trailing LF") << QByteArray("a\n") << kTab + QStringLiteral("a") + kTab;
    QTest::newRow("utf-8") << QString::fromUtf8("чек\r\nитог").toUtf8()
                           << kTab + QString::fromUtf8("чек") + kTab + QString::fromUtf8("итог");
}

void TestLogAdaptors::encoded()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);
    QCOMPARE(textForm(logencoded(data, "UTF-8")), expected);
}

void TestLogAdaptors::encodedDebugQuotes()
{
    // With quoting on, the line feed appears as a backslash and an n, so the entry stays on one
    // line.
    const QString quoted = debugForm(logencoded("a\nb", "UTF-8"));
    QVERIFY2(quoted.startsWith(QLatin1Char('"')) && quoted.contains(QLatin1String("\\n")), qPrintable(quoted));
    QString plain;
    {
        QDebug debug(&plain);
        debug.noquote() << logencoded("a\nb", "UTF-8");
    }
    QCOMPARE(plain, kTab + QStringLiteral("a") + kTab + QStringLiteral("b "));
    // A null pointer is accepted and gives empty text.
    QCOMPARE(textForm(logencoded(static_cast<const char *>(nullptr), "UTF-8")), QString());
}

void TestLogAdaptors::listAndVariant_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    // An empty list writes nothing, not even a kTab.
    QTest::newRow("empty list") << "list" << QVariant(QStringList()) << QString();
    QTest::newRow("list") << "list" << QVariant(QStringList{QStringLiteral("one"), QStringLiteral("two")})
                          << kTab + QStringLiteral("one") + kTab + QStringLiteral("two");
    // Keys are inserted in reverse to show that the output follows the map's key order.
    QVariantMap map;
    map.insert(QStringLiteral("b"), 1);
    map.insert(QStringLiteral("a"), QStringLiteral("x"));
    QTest::newRow("map") << "variant" << QVariant(map)
                         << kTab + QStringLiteral("{") + kTab + QStringLiteral("    \"a\": \"x\",") + kTab
                                + QStringLiteral("    \"b\": 1") + kTab + QStringLiteral("}") + kTab;
    // A plain number or string leaves only the kTab; its value is not written.
    QTest::newRow("number") << "variant" << QVariant(5) << kTab;
    QTest::newRow("string") << "variant" << QVariant(QStringLiteral("s")) << kTab;
}

void TestLogAdaptors::listAndVariant()
{
    QFETCH(QString, which);
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    if (which == QLatin1String("list"))
        QCOMPARE(textForm(loglist(value.toStringList())), expected);
    else
        QCOMPARE(textForm(logvariant(value)), expected);
}

void TestLogAdaptors::debugListSwitchesToNoQuote()
{
    QString out;
    {
        QDebug debug(&out);
        // The empty list adds no text or space of its own, yet it leaves the stream unquoted for
        // what follows: "after" comes out bare.
        debug << loglist(QStringList()) << QStringLiteral("after");
    }
    QCOMPARE(out, QStringLiteral("after "));
    QCOMPARE(debugForm(logvariant(QVariantList{1})),
             kTab + QStringLiteral("[ ") + kTab + QStringLiteral("    1 ") + kTab + QStringLiteral("] ") + kTab + QStringLiteral(" "));
}

void TestLogAdaptors::moves()
{
    logbinary a(QByteArray("aa"), "UTF-8");
    logbinary b(std::move(a));
    QVERIFY(a.data.isEmpty());
    QCOMPARE(b.data, QByteArray("aa"));
    logbinary c(QByteArray("cc"), "KOI8-R");
    // Move assignment swaps: b, emptied of nothing yet, receives both the data and the codec name
    // that c held.
    c = std::move(b);
    QCOMPARE(c.data, QByteArray("aa"));
    QCOMPARE(b.data, QByteArray("cc"));
    QCOMPARE(b.codecName, QByteArray("KOI8-R"));

    loglist l1(QStringList{QStringLiteral("x")});
    loglist l2(std::move(l1));
    QVERIFY(l1.list.isEmpty());
    // A moved-from logvariant is left with an invalid QVariant, as a moved-from loglist is left
    // empty.
    logvariant v1(QVariant(1));
    logvariant v2(std::move(v1));
    QVERIFY(!v1.value.isValid());
    // No codec name means the platform's local encoding.
    QCOMPARE(logencoded("t").codecName, QByteArray("System"));
}

// Runs under a QCoreApplication, so no display is needed. The .moc include must stay below the
// class, whose Q_OBJECT code it supplies.
QTEST_GUILESS_MAIN(TestLogAdaptors)
#include "tst_logadaptors.moc"
