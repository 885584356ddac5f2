// Product marking codes: recognition of scanned texts into tag-1162 bytes,
// classification and normalisation of ready-made bytes.
#include "productcodecreator.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace pellan;

// QVariant needs the enum as a metatype before it can travel through the test tables as a column
// and come back through QFETCH.
Q_DECLARE_METATYPE(ProductCode::Type)

namespace {
// ASCII 29, the group separator that ends a GS1 field of variable length. Being a QString, it also
// turns the adjacent literals in a row into a QString expression when added to them.
const QString GS = QStringLiteral("\x1D");
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
}

// Each table slot feeds the slot of the same name without its suffix. create() goes from scanned
// text to bytes, classify() starts from ready-made bytes, and randomTexts() ties the two together:
// the type stored by the creator must be the one the classifier gives for the same bytes.
class TstProductCodeCreator : public QObject
{
    Q_OBJECT

private slots:
    // Rows hold the scanned text, the exact bytes expected and their type. Text that matches no
    // format is kept whole behind two zero bytes, so the scan is not lost.
    void create_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<ProductCode::Type>("type");

        // The second byte is the digit count, 0x0D for 13, and the other six are the number
        // itself, high byte first: 0x042F4EF3B2D5 is 4601234567893. EAN-8 and ITF-14 below have
        // the same layout with 0x08 and 0x0E.
        QTest::newRow("ean13") << "4601234567893" << hex("450D042F4EF3B2D5") << ProductCode::Ean13;
        QTest::newRow("ean13 padded") << "  4601234567893 " << hex("450D042F4EF3B2D5") << ProductCode::Ean13;
        QTest::newRow("ean8") << "12345670" << hex("4508000000BC6146") << ProductCode::Ean8;
        QTest::newRow("itf14") << "14601234567890" << hex("490E0D479D6652D2") << ProductCode::Itf14;
        // The weighted sum of the first twelve digits is 24 + 3 * 31 = 117, so only 3 completes it
        // to 120. With 4 at the end the digits are stored as plain text and not as a number.
        QTest::newRow("ean13 bad check digit") << "4601234567894"
                                               << QByteArray(2, '\0') + "4601234567894" << ProductCode::Unrecognized;
        // The product number becomes six bytes, the serial runs up to the separator, and the value
        // of 8005 follows it directly without its identifier. The 93 field is dropped.
        QTest::newRow("gs1 with price")
                << "0104601234567893" "21AbC123xyz" + GS + "8005123456" + GS + "93dGVz"
                << QByteArray("DM") + hex("042F4EF3B2D5") + "AbC123xyz123456" << ProductCode::DataMatrix;
        QTest::newRow("gs1 leading fnc1")
                << GS + "0104601234567893" "21AbC123xyz" + GS + "93dGVz"
                << QByteArray("DM") + hex("042F4EF3B2D5") + "AbC123xyz" << ProductCode::DataMatrix;
        // 2 + 6 + 20 + 6 bytes make 34, over the limit of 30. The bytes are still returned in full
        // and only the type reports the overflow.
        QTest::newRow("gs1 20-char serial and price")
                << "0104601234567893" "21ABCDEFGHIJKLMNOPQRST" + GS + "8005123456"
                << QByteArray("DM") + hex("042F4EF3B2D5") + "ABCDEFGHIJKLMNOPQRST123456" << ProductCode::Undefined;
        // The product number is still packed, but eight bytes with no serial after them classify
        // as Invalid, not as DataMatrix.
        QTest::newRow("gs1 empty serial")
                << "0104601234567893" "21" << QByteArray("DM") + hex("042F4EF3B2D5") << ProductCode::Invalid;
        // 29 characters split by position: 14 of product number, 7 of serial, 4 of price and 4
        // that are dropped. The 11 characters kept are padded with two blanks to 13.
        QTest::newRow("dm without separators") << "04601234567893AbC1234ABCDefgh"
                                               << QByteArray("DM") + hex("042F4EF3B2D5") + "AbC1234ABCD  "
                                               << ProductCode::DataMatrix;
        // Blanks are accepted as padding at the end only; one inside the serial makes the whole
        // code Invalid.
        QTest::newRow("dm blank in serial") << "04601234567893AbC 234ABCDefgh"
                                            << QByteArray("DM") + hex("042F4EF3B2D5") + "AbC 234ABCD  "
                                            << ProductCode::Invalid;
        QTest::newRow("fur") << "RU-123456-ABCDEFGHIJ" << QByteArray("RFRU-123456-ABCDEFGHIJ") << ProductCode::Fur;
        QTest::newRow("fur lower case") << "ru-123456-abcdefghij"
                                        << QByteArray(2, '\0') + "ru-123456-abcdefghij" << ProductCode::Unrecognized;
        const QString egais2 = QStringLiteral("22N00001DAGB1234567890ABCDEFGHIJ") + QString(36, QLatin1Char('K'));
        // Of the 68 characters, 23 are taken from offset 8, so the leading "22N00001" and
        // everything from the final J onwards stay out.
        QTest::newRow("egais2") << egais2 << hex("C514") + egais2.mid(8, 23).toLatin1() << ProductCode::Egais2;
        const QString egais3 = QStringLiteral("ABCDEFGHIJKLMN") + QString(136, QLatin1Char('7'));
        QTest::newRow("egais3") << egais3 << hex("C51E") + QByteArray("ABCDEFGHIJKLMN") << ProductCode::Egais3;
        QTest::newRow("short text") << "abc" << QByteArray(2, '\0') + "abc" << ProductCode::Unrecognized;
        // This row and the next sit on both sides of the limit: 2 + 28 = 30 bytes still fit, while
        // 2 + 29 = 31 turn the type into Undefined.
        QTest::newRow("28 chars") << QString(28, 'x') << QByteArray(2, '\0') + QByteArray(28, 'x')
                                  << ProductCode::Unrecognized;
        QTest::newRow("29 chars") << QString(29, 'x') << QByteArray(2, '\0') + QByteArray(29, 'x')
                                  << ProductCode::Undefined;
        // Characters outside Latin-1 become one question mark each, so four letters give four
        // bytes. The original text survives only in tradeMark().
        QTest::newRow("cyrillic") << "Хлеб" << QByteArray(2, '\0') + "????" << ProductCode::Unrecognized;
        // Not anchored at AI 01 / AI 21: never read as a product number.
        QTest::newRow("01 inside text") << "xx0104601234567893" "21ABC"
                                        << QByteArray(2, '\0') + "xx0104601234567893" "21ABC"
                                        << ProductCode::Unrecognized;
        // The serial has to follow the product number directly. Here 17250101 stands between them,
        // so all 28 characters are stored as text, which with the prefix just fits 30 bytes.
        QTest::newRow("21 not after gtin") << "0104601234567893" "17250101" "21AB"
                                           << QByteArray(2, '\0') + "0104601234567893" "17250101" "21AB"
                                           << ProductCode::Unrecognized;
        QTest::newRow("serial not delimited") << "0104601234567893" "21AB C"
                                              << QByteArray(2, '\0') + "0104601234567893" "21AB C"
                                              << ProductCode::Unrecognized;
    }

    void create()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, code);
        ProductCodeCreator creator;
        const ProductCode pc = creator.create(text);
        // Compared as hex first, so that a failure shows readable bytes; the conversion operator
        // must then give the same array.
        QCOMPARE(pc.productCode().toHex(), code.toHex());
        QCOMPARE(QByteArray(pc), code);
        QTEST(pc.type(), "type");
        // The text is kept exactly as scanned, including the blanks that recognition ignores in
        // the padded EAN-13 row.
        QCOMPARE(pc.tradeMark(), text);
        QFETCH(ProductCode::Type, type);
        // For non-empty text only Undefined, the overlong case, counts as not valid. Invalid and
        // Unrecognized codes do count as valid, so isValid() does not mean that the code was
        // recognised.
        QCOMPARE(pc.isValid(), type != ProductCode::Undefined);
        // The range comparisons depend on the order of the enumerators: a type inserted between
        // Ean8 and Egais3 changes what both predicates are expected to return.
        QCOMPARE(pc.isRecognizedCode(), type >= ProductCode::Ean8 && type <= ProductCode::Egais3);
        QCOMPARE(pc.isTradeMark(), type >= ProductCode::DataMatrix && type <= ProductCode::Egais3);
        QCOMPARE(ProductCodeCreator::printableText(code).isNull(), !pc.isTradeMark());
    }

    // Covers what the table cannot: empty input, the search keys derived from a scan, and
    // equality.
    void emptyAndSearch()
    {
        ProductCodeCreator creator;
        const ProductCode none = creator.create(QString());
        QCOMPARE(none.type(), ProductCode::Empty); // no bytes: classified on demand
        QVERIFY(!none.isValid());
        QVERIFY(none.searchCodes().isEmpty());
        QCOMPARE(ProductCode().type(), ProductCode::Empty);

        const QString gs1 = "0104601234567893" "21AbC123xyz" + GS + "8005123456" + GS + "93dGVz";
        // A marked product is looked up by the full text first and then by its 13-digit number,
        // which is the 14-digit one without its leading zero. A plain barcode gives one key,
        // already trimmed.
        QCOMPARE(creator.create(gs1).searchCodes(), QStringList({ gs1, "4601234567893" }));
        QCOMPARE(creator.create(" 4601234567893 ").searchCodes(), QStringList({ "4601234567893" }));
        QCOMPARE(creator.create("RU-123456-ABCDEFGHIJ").productCode(), QByteArray("RFRU-123456-ABCDEFGHIJ"));
        QCOMPARE(ProductCodeCreator::printableText("RFRU-123456-ABCDEFGHIJ"), QString("[М]"));

        // The texts differ but the objects are equal, so equality ignores the scanned text. The
        // type does take part, as the change to Invalid shows.
        ProductCode a(QStringLiteral("one"), hex("4508000000BC6146"), ProductCode::Ean8);
        ProductCode b(QStringLiteral("two"), hex("4508000000BC6146"), ProductCode::Ean8);
        QVERIFY(a == b);
        b.setType(ProductCode::Invalid);
        QVERIFY(a != b);
    }

    // The third column is the result of normalize(): accepted bytes come back unchanged, Invalid
    // ones get two zero bytes in front, and empty input becomes just those two bytes.
    void classify_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<ProductCode::Type>("type");
        QTest::addColumn<QByteArray>("normalized");
        QTest::newRow("nothing") << QByteArray() << ProductCode::Empty << QByteArray(2, '\0');
        QTest::newRow("one byte") << hex("41") << ProductCode::Invalid << hex("000041");
        QTest::newRow("zeros") << hex("0000") << ProductCode::UnrecognizedEmpty << hex("0000");
        QTest::newRow("ean13") << hex("450D042F4EF3B2D5") << ProductCode::Ean13 << hex("450D042F4EF3B2D5");
        QTest::newRow("ean13 bad digit") << hex("450D042F4EF3B2D6") << ProductCode::Invalid
                                         << hex("0000450D042F4EF3B2D6");
        QTest::newRow("ean8 too long") << hex("4508000000BC614600") << ProductCode::Invalid
                                       << hex("00004508000000BC614600");
        // An EAN-8 or EAN-13 number cannot have more digits than its format says,
        // even when the digits after padding pass the check-digit rule.
        QTest::newRow("ean8 with 11 digits") << hex("4508000AB68CAD4E") << ProductCode::Invalid
                                             << hex("00004508000AB68CAD4E");
        // The number is 12345678901231, whose check digit is right for 14 digits, so only the
        // digit count under the 0x0D prefix can reject it.
        QTest::newRow("ean13 with 14 digits") << hex("450D0B3A73CE2FEF") << ProductCode::Invalid
                                              << hex("0000450D0B3A73CE2FEF");
        // A shorter number is accepted here, because padding 4601234567893 with a leading zero
        // gives a proper 14-digit number and leaves the check digit unchanged.
        QTest::newRow("itf14 of 13 digits") << hex("490E042F4EF3B2D5") << ProductCode::Itf14
                                            << hex("490E042F4EF3B2D5");
        QTest::newRow("dm trailing blanks") << QByteArray("DM") + hex("042F4EF3B2D5") + "abc  "
                                            << ProductCode::DataMatrix
                                            << QByteArray("DM") + hex("042F4EF3B2D5") + "abc  ";
        // The explicit length 4 keeps the zero byte and the c after it; without it the array would
        // end at "ab" and the row would test a correct code.
        QTest::newRow("dm zero byte") << QByteArray("DM") + hex("042F4EF3B2D5") + QByteArray("ab\0c", 4)
                                      << ProductCode::Invalid
                                      << QByteArray(2, '\0') + "DM" + hex("042F4EF3B2D5") + QByteArray("ab\0c", 4);
        QTest::newRow("fur zero") << QByteArray("RFRU-123456-ABCDEFGHI") + QByteArray(1, '\0')
                                  << ProductCode::Invalid
                                  << QByteArray(2, '\0') + "RFRU-123456-ABCDEFGHI" + QByteArray(1, '\0');
        // Overlong input is the one rejected kind that gets no prefix: it is returned as it came.
        QTest::newRow("over 30") << QByteArray(31, 'A') << ProductCode::Undefined << QByteArray(31, 'A');
        QTest::newRow("unknown format") << hex("1234ff") << ProductCode::Invalid << hex("00001234ff");
    }

    void classify()
    {
        QFETCH(QByteArray, code);
        QTEST(ProductCodeCreator::check1162(code), "type");
        // Starts from a type that nearly all rows do not expect. The reported type describes the
        // input and not the result: 41 is reported as Invalid although 000041 is returned.
        ProductCode::Type reported = ProductCode::Undefined;
        QTEST(ProductCodeCreator::normalize(code, &reported), "normalized");
        QTEST(reported, "type");
    }

    void checkDigit_data()
    {
        QTest::addColumn<QString>("digits");
        QTest::addColumn<bool>("ok");
        // Weights 3 and 1 alternate, starting with 3 next to the check digit: 3+2+9+4+15+6+21 =
        // 60, so the last digit must be 0.
        QTest::newRow("ean8") << "12345670" << true;
        QTest::newRow("ean8 wrong") << "12345671" << false;
        QTest::newRow("ean13") << "4601234567893" << true;
        QTest::newRow("itf14") << "14601234567890" << true;
        QTest::newRow("empty") << "" << false;
    }

    void checkDigit()
    {
        QFETCH(QString, digits);
        QTEST(ProductCodeCreator::checkBarckodeCrc(digits), "ok");
    }

    // Garbage never crashes and always ends in bytes the classifier can judge.
    void randomTexts()
    {
        // The fixed seed repeats the same 3000 texts on every run, so a failure can be reproduced.
        QRandomGenerator rng(1162);
        ProductCodeCreator creator;
        // Silences messages logged while garbage is parsed. The previous handler is put back after
        // the loop.
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        for (int i = 0; i < 3000; ++i) {
            QString text;
            const int length = rng.bounded(0, 160);
            for (int k = 0; k < length; ++k) {
                const int pick = rng.bounded(10);
                text += pick < 6 ? QChar(rng.bounded(0x20, 0x7F)) : pick < 8 ? QChar('0' + rng.bounded(10))
                        : pick < 9 ? QChar(0x1D) : QChar(rng.bounded(0x400, 0x450));
            }
            // Random characters would hardly ever form the GS1 opening, so a quarter of the texts
            // get "01", 14 digits and "21" in front to reach that branch.
            if (rng.bounded(4) == 0)
                text = "01" + QString::number(rng.bounded(10000000)).rightJustified(14, '0') + "21" + text;
            const ProductCode pc = creator.create(text);
            // Empty text has no bytes, which the checks below require; emptyAndSearch() covers it.
            if (text.isEmpty())
                continue;
            QVERIFY(!pc.productCode().isEmpty());
            QCOMPARE(pc.type(), ProductCodeCreator::check1162(pc.productCode()));
            ProductCode::Type t;
            ProductCodeCreator::normalize(pc.productCode(), &t);
            QCOMPARE(t, pc.type());
        }
        qInstallMessageHandler(previous);
    }
};

QTEST_GUILESS_MAIN(TstProductCodeCreator)
#include "tst_productcodecreator.moc"
