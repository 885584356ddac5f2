// Structured properties: nested binary form, map and tagged forms, totals
// captions and the print layouts of user requisites, corrections and items.
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocproperty.h"
#include "fiscaldocpropertytemplateloader.h"

#include <QLocale>
#include <QThread>
#include <QtTest>

using namespace pellan;

namespace {

// Characters that are not hex digits are skipped by fromHex, so the blanks in the literals just
// mark off tag, length and value. Numbers stand in record byte order: "3d04 0100 61" is tag 0x043d
// = 1085, length 1 and the letter a.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// The cast yields a null pointer if the loader makes a scalar property, and the tests dereference
// the result directly, so the tag must be that of a structure. The property arrives with its
// template children already in place. The shared pointer keeps it alive after the local loader is
// gone.
PFiscalDocComplexProperty structure(quint16 tag)
{
    FiscalDocPropertyTemplateLoader loader;
    return loader[tag].dynamicCast<FiscalDocComplexProperty>();
}

// Also accepts a tag that has no type, such as 1003, which serializeFailures needs for a child
// that cannot be written.
PFiscalDocPropertyBase scalar(quint16 tag, const QVariant &value)
{
    FiscalDocPropertyTemplateLoader loader;
    PFiscalDocPropertyBase p = loader[tag];
    p->setValue(value);
    return p;
}

// setItems replaces the template's own children, and the order given here, name before text, is
// the order in which they are serialised.
PFiscalDocComplexProperty userRequisite(const QString &name, const QString &text)
{
    auto s = structure(1084);
    s->setItems({ scalar(1085, name), scalar(1086, text) });
    return s;
}

PFiscalDocComplexProperty breadItem()
{
    auto item = structure(1059);
    // Amounts are in hundredths and the quantity is value divided by rm: 5000 prints as 50.00,
    // 2000 / 1000 as 2 and 10000 as 100.00. The print tests expect exactly these figures.
    item->setItems({ scalar(1030, QString("Bread white")), scalar(1079, 5000ull),
                     scalar(1023, QVariantMap { { "rm", "1000" }, { "value", "2000" } }),
                     scalar(1043, 10000ull), scalar(1197, QString("pcs")) });
    return item;
}

} // namespace

// Each test builds its own structures through the helpers above, so the tests share nothing but
// the default locale set at the start. Slots with a _data partner run once per row. The parse
// tests put a foreign record behind the structure and read its tag afterwards, which shows that
// the stream stands at the structure's end whether parse succeeded or not.
class TstFiscalDocComplexProperty : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Keeps the expected texts independent of the regional settings of the machine that runs
        // the tests.
        QLocale::setDefault(QLocale::c());
    }

    void serializeAndParse()
    {
        const auto s = userRequisite("a", "b");
        const QByteArray bytes = s->serialize(QDataStream::LittleEndian, true);
        // 3c 04 is 0x043c = 1084 and 0a 00 the content length 10: two children of five bytes, each
        // with two for the tag, two for the length and one for the letter.
        QCOMPARE(bytes.toHex(' '), QByteArray("3c 04 0a 00 3d 04 01 00 61 3e 04 01 00 62"));

        const auto back = structure(1084);
        // parse starts at the length field, since its caller has already used the tag to choose
        // the property; hence the two tag bytes are cut off.
        QDataStream in(bytes.mid(2));
        // QDataStream is big-endian unless told otherwise; without this line the length 0a 00
        // would be read as 2560.
        in.setByteOrder(QDataStream::LittleEndian);
        QVERIFY(back->parse(in, 0));
        QCOMPARE(back->items().size(), 2);
        QCOMPARE(back->serialize(QDataStream::LittleEndian, true), bytes);

        // Big-endian round trip of a nested totals structure.
        auto totals = structure(1194);
        totals->items().at(0)->setValue(12u);
        // With false the tag is left out, so the bytes can go to parse without cutting.
        const QByteArray big = totals->serialize(QDataStream::BigEndian, false);
        QVERIFY(!big.isEmpty());
        const auto totalsBack = structure(1194);
        // No byte order is set here because the stream's default is already the big-endian one
        // that was written.
        QDataStream inBig(big);
        QVERIFY(totalsBack->parse(inBig, 0));
        QVERIFY(inBig.atEnd());
        QCOMPARE(totalsBack->items().at(0)->value(), QVariant(12u));
        // Comparing the bytes again covers the nested sections as well, which the check of the
        // first child does not reach.
        QCOMPARE(totalsBack->serialize(QDataStream::BigEndian, false), big);
    }

    // An empty array is how serialize reports failure; these cases must not yield a partial
    // record.
    void serializeFailures()
    {
        QVERIFY(FiscalDocComplexProperty().serialize(QDataStream::LittleEndian, true).isEmpty());
        // The first child is valid and 1003 has no type. One child that cannot be written fails
        // the whole structure instead of being dropped from it.
        auto s = structure(1084);
        s->setItems({ scalar(1085, "a"), scalar(1003, "no type") });
        QVERIFY(s->serialize(QDataStream::LittleEndian, true).isEmpty());
        // Nested content beyond the 16-bit length is an error.
        auto big = structure(1084);
        // Each text would fit a 16-bit length by itself, 40000 against a maximum of 65535. With
        // the two child headers the content comes to 2 x (4 + 40000) = 80008 bytes.
        big->setItems({ scalar(1085, QString(40000, 'a')), scalar(1086, QString(40000, 'b')) });
        QVERIFY(big->serialize(QDataStream::LittleEndian, true).isEmpty());
    }

    // The "children" column counts what parse leaves in the structure. A failing row keeps the
    // children read before the bad one, and none of the template's children remain, so "empty"
    // expects 0 and not 2.
    void parseContent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("children");
        const QByteArray name = hex("3d04 0100 61");
        const QByteArray text = hex("3e04 0100 62");
        QTest::newRow("two children") << name + text << true << 2;
        // 1504 is tag 0x0415 = 1045, which is passed over by its length without becoming a child
        // or an error.
        QTest::newRow("skippable between") << name + hex("1504 0200 0102") + text << true << 2;
        // eb03 is tag 1003. Unlike the skippable tag it ends the parse, so the valid text child
        // behind it is not added and the count stays at 1.
        QTest::newRow("unknown between") << name + hex("eb03 0200 0102") + text << false << 1;
        QTest::newRow("empty") << QByteArray() << false << 0;
        // Skipping is no success in itself: content that yields no child at all is refused.
        QTest::newRow("only skipped") << hex("1504 0000") << false << 0;
        // The child claims nine bytes where one is left in the structure. The bytes of the
        // following record must not be used to fill the gap.
        QTest::newRow("child too long") << name + hex("3e04 0900 62") << false << 1;
        // One byte is too short for a tag, so trailing bytes are an error and not padding.
        QTest::newRow("lone byte") << name + hex("3e") << false << 1;
        QTest::newRow("skipped too long") << name + hex("1504 0900 01") << false << 1;
    }

    void parseContent()
    {
        QFETCH(QByteArray, content);
        QByteArray record;
        QDataStream out(&record, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::LittleEndian);
        out << quint16(content.size());
        // Raw writing is needed because streaming a QByteArray would put a 32-bit length of its
        // own in front of the bytes.
        out.writeRawData(content.constData(), content.size());
        record += hex("0e04 0400 07000000"); // the next record must stay readable

        QDataStream in(record);
        in.setByteOrder(QDataStream::LittleEndian);
        const auto s = structure(1084);
        // The refused rows make parse write warnings, which this empty handler keeps out of the
        // test log.
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        QTEST(s->parse(in, 0), "ok");
        qInstallMessageHandler(previous);
        QTEST(s->items().size(), "children");
        // This read is made after failures too: 0e04 is 0x040e = 1038, and any other number means
        // parse stopped short of, or beyond, the announced length.
        quint16 next = 0;
        in >> next;
        QCOMPARE(next, quint16(1038));
    }

    // Records that cannot be read are refused with a warning naming the tag.
    void unreadableRecordsAreReported_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("mentions");
        // The length 0b00 is 11: five bytes for the valid child and six for the one with tag 1003.
        QTest::newRow("unknown tag in a structure") << 1084 << hex("0b00 3d04 0100 61 eb03 0200 0102") << "1003";
        // The property made for a tag without a row no longer knows the tag.
        QTest::newRow("tag without a typed row") << 1003 << hex("0200 0102") << "encoding";
    }

    void unreadableRecordsAreReported()
    {
        QFETCH(int, tag);
        QFETCH(QByteArray, record);
        // The handler must convert to a plain function pointer, so its lambda cannot capture
        // anything; a static list can be reached without a capture. It outlives each data row and
        // has to be cleared first.
        static QStringList warnings;
        warnings.clear();
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &,
                                                              const QString &msg) {
            if (type == QtWarningMsg)
                warnings << msg;
        });
        FiscalDocPropertyTemplateLoader loader;
        QDataStream in(record);
        in.setByteOrder(QDataStream::LittleEndian);
        const bool ok = loader[static_cast<quint16>(tag)]->parse(in, 0);
        qInstallMessageHandler(previous);
        QVERIFY(!ok);
        // Being refused does not leave the record half read: its bytes are consumed up to the end.
        QVERIFY(in.atEnd());
        QFETCH(QString, mentions);
        QVERIFY2(warnings.join('\n').contains(mentions), qPrintable(warnings.join('\n')));
    }

    void parseTruncatedRecord()
    {
        // The length says ten bytes but four follow, so the record itself is cut off, not just one
        // of its children.
        QDataStream in(hex("0a00 3d04 0100"));
        in.setByteOrder(QDataStream::LittleEndian);
        const auto s = structure(1084);
        QVERIFY(!s->parse(in, 0));
        // The two template children are gone as well, so a failed parse cannot be mistaken for an
        // untouched structure.
        QVERIFY(s->items().isEmpty());
    }

    void parseNesting_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<uint>("stackSize");
        // Totals nest three structures deep (1194 > 1133 > 1145); a forged
        // record nesting one structure in itself thousands of times must be
        // refused, also on a thread with a small stack (1 MB, as on Windows).
        QTest::newRow("one level") << 1 << true << 1048576u;
        // The nesting limit lies somewhere from 4 up to 39 levels; these rows do not fix it more
        // closely.
        QTest::newRow("four levels") << 4 << true << 1048576u;
        QTest::newRow("forged, 40 levels") << 40 << false << 1048576u;
        // Each level adds a header of four bytes, so the outermost length is 5 + 4 x 15999 =
        // 64001, which still fits the 16-bit field.
        QTest::newRow("forged, 16000 levels") << 16000 << false << 1048576u;
    }

    void parseNesting()
    {
        QFETCH(int, depth);
        QFETCH(uint, stackSize);
        // The record is built from the inside out, beginning with a single name child. Depth 1
        // wraps it once and gives 3c04 0500 3d04 0100 61.
        QByteArray content = hex("3d04 0100 61");
        for (int i = 0; i < depth; ++i) {
            QByteArray record;
            QDataStream out(&record, QIODevice::WriteOnly);
            out.setByteOrder(QDataStream::LittleEndian);
            out << quint16(1084) << quint16(content.size());
            out.writeRawData(content.constData(), content.size());
            content = record;
        }
        content += hex("0e04 0400 07000000"); // the next record must stay readable

        bool ok = false;
        quint16 next = 0;
        // The lambda works on this function's locals by reference, so ok and next may be read here
        // only after wait has returned.
        QScopedPointer<QThread> thread(QThread::create([&] {
            QDataStream in(content);
            in.setByteOrder(QDataStream::LittleEndian);
            quint16 tag = 0;
            in >> tag;
            // Reading the tag first leaves the stream at the length field, where parse expects it.
            const auto s = structure(tag);
            ok = s->parse(in, 0);
            in >> next;
        }));
        // Must come before start, as the size is taken when the thread is created by the system.
        thread->setStackSize(stackSize);
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        thread->start();
        QVERIFY(thread->wait(20000));
        qInstallMessageHandler(previous);
        QTEST(ok, "ok");
        QCOMPARE(next, quint16(1038));
    }

    // A tag that occurs once is keyed "t" plus its number. A repeated tag is keyed "tl" plus its
    // number and holds a list, in which the later child comes first: "second", then "first".
    void taggedMap()
    {
        auto s = structure(1084);
        s->setItems({ scalar(1085, "first"), scalar(1085, "second"), scalar(1086, "v") });
        const auto tagged = s->toTaggedMap();
        QCOMPARE(tagged.first, QString("t1084"));
        QCOMPARE(tagged.second.toMap(), QVariantMap({ { "tl1085", QVariantList { "second", "first" } },
                                                      { "t1086", "v" } }));
    }

    // Children appear as maps of their own under "fiscprops", in the order of the items. Tags are
    // compared as unsigned values, the type the map carries.
    void beautyMap()
    {
        const auto map = userRequisite("Colour", "blue")->toBeutyMap(false);
        QCOMPARE(map.value("tag"), QVariant(1084u));
        const QVariantList children = map.value("fiscprops").toList();
        QCOMPARE(children.size(), 2);
        QCOMPARE(children.at(0).toMap().value("value"), QVariant("Colour"));
        QCOMPARE(children.at(1).toMap().value("tag"), QVariant(1086u));
    }

    void parseMap()
    {
        auto item = structure(1059);
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        // Children that do not belong, here 1005 and the entry without a tag, are left out without
        // failing the call. The custom tag 40001 is accepted although it is no template child.
        const bool ok = item->parseMap({ { "tag", 1059 }, { "fiscprops", QVariantList {
            QVariantMap { { "tag", 1030 }, { "value", "one" } },
            QVariantMap { { "tag", 40001 }, { "value", "custom" } },
            QVariantMap { { "tag", 1079 }, { "value", 100 } },
            QVariantMap { { "tag", 1030 }, { "value", "two" } },
            QVariantMap { { "tag", 1005 }, { "value", "not a child" } },
            QVariantMap { { "value", "no tag" } },
        } } });
        qInstallMessageHandler(previous);
        QVERIFY(ok);
        QStringList seen;
        for (const auto &c : item->items())
            seen << QString("%1=%2").arg(c->tag()).arg(c->value().toString());
        // The result is not in input order: both 1030 entries come together, keeping their own
        // order, then 1079, and the custom tag moves from second place to last.
        QCOMPARE(seen, QStringList({ "1030=one", "1030=two", "1079=100", "40001=custom" }));

        auto rejected = structure(1084);
        QVERIFY(!rejected->parseMap({ { "tag", 1084 } }));
        // A refused map leaves the structure as it was, with its two template children, unlike a
        // failed binary parse, which clears them.
        QCOMPARE(rejected->items().size(), 2);
        QVERIFY(!rejected->parseMap({ { "fiscprops", QVariantList { QVariantMap { { "tag", 1085 } } } } }));
        QCOMPARE(rejected->items().size(), 2);

        // Nested structures through the loader.
        FiscalDocPropertyTemplateLoader loader;
        const auto supplier = loader.parseMap({ { "tag", 1224 }, { "fiscprops", QVariantList {
            QVariantMap { { "tag", 1225 }, { "value", "ООО Поставщик" } } } } });
        // The loader picks the class from "tag" but returns a base pointer, so the cast also
        // proves that a structure was made.
        QCOMPARE(supplier.dynamicCast<FiscalDocComplexProperty>()->items().size(), 1);
    }

    void totalsCaptions()
    {
        auto totals = structure(1194);
        // The caption indices expected below apply to a structure with this flag set before
        // processSummaryRegisters assigns them.
        totals->setBsoCashbox(true);
        totals->processSummaryRegisters();
        const auto children = totals->items();
        QCOMPARE(children.at(0)->tag(), quint16(1134));
        QCOMPARE(children.at(0)->captIdx(), 1);
        // The four sections sit at positions 1 to 4. In section 2, for example, the first child
        // has caption index 6 and the second index 2.
        for (int section = 0; section < 4; ++section) {
            const auto s = children.at(section + 1).dynamicCast<FiscalDocComplexProperty>();
            QCOMPARE(s->items().at(0)->tag(), quint16(1135));
            QCOMPARE(s->items().at(0)->captIdx(), section + 4);
            QCOMPARE(s->items().at(1)->captIdx(), section);
        }
        // The sixth child goes one level deeper: position 1 holds the income part and position 2
        // the expense part. They have the same layout but differ in the caption index of 1136, 0
        // against 2.
        const auto corrections = children.at(5).dynamicCast<FiscalDocComplexProperty>();
        QCOMPARE(corrections->items().at(0)->captIdx(), 1); // 1144
        const auto income = corrections->items().at(1).dynamicCast<FiscalDocComplexProperty>();
        const auto expense = corrections->items().at(2).dynamicCast<FiscalDocComplexProperty>();
        QCOMPARE(income->items().at(2)->tag(), quint16(1136));
        QCOMPARE(income->items().at(2)->captIdx(), 0);
        QCOMPARE(expense->items().at(2)->captIdx(), 2);
        QCOMPARE(expense->items().at(0)->captIdx(), 1); // 1148
        const auto gross = income->items().last();
        QCOMPARE(gross->tag(), quint16(3004));
        QCOMPARE(gross->captions().size(), 4);
    }

    void printUserRequisite_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("print");
        QTest::newRow("both") << "Colour" << "blue" << "Colour\tblue";
        // A name of blanks counts as empty, so nothing is printed. With a value present the tab
        // stays even without a name, which keeps the value in the right-hand column.
        QTest::newRow("blank") << " " << "" << "";
        QTest::newRow("value only") << "" << "blue" << "\tblue";
    }

    void printUserRequisite()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QTEST(userRequisite(name, text)->preparePrintString(40), "print");
    }

    // Name and sum share a line if they fit: 12 + 1 + 22 = 35 characters within 40. At width 10
    // the name is wrapped by words and the sum gets its own line, unbroken although longer than
    // 10. Method 3 prints its caption in place of the name, while method 4 puts it on the second
    // line beside the rate. In the wide row 259 = 256 + 3 and 258 = 256 + 2, hence the same print
    // as 3 and 2.
    void printItem_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QVariant>("method");
        QTest::addColumn<QVariant>("rate");
        QTest::addColumn<QString>("print");
        QTest::newRow("one line") << 40 << QVariant() << QVariant() << "Bread white \t50.00 x 2 pcs = 100.00";
        QTest::newRow("wrapped") << 10 << QVariant() << QVariant() << "Bread\nwhite\n\t50.00 x 2 pcs = 100.00";
        QTest::newRow("full payment, vat") << 40 << QVariant(4) << QVariant(1u)
                                           << "Bread white \t50.00 x 2 pcs = 100.00\nПОЛНЫЙ РАСЧЕТ\tНДС 20%";
        QTest::newRow("advance") << 60 << QVariant(3) << QVariant(2u) << "АВАНС \t50.00 x 2 pcs = 100.00\n\tНДС 10%";
        // Payment method and rate are bytes in the record: only the low byte counts.
        QTest::newRow("advance, wide values") << 60 << QVariant(259) << QVariant(258u)
                                              << "АВАНС \t50.00 x 2 pcs = 100.00\n\tНДС 10%";
    }

    void printItem()
    {
        QFETCH(int, width);
        QFETCH(QVariant, method);
        QFETCH(QVariant, rate);
        auto item = breadItem();
        // This is a copy of the list, so the additions reach the item only through setItems below.
        auto children = item->items();
        // An invalid QVariant in the data row means that the child is absent, not that it has an
        // empty value.
        if (method.isValid())
            children << scalar(1214, method);
        if (rate.isValid())
            children << scalar(1199, rate);
        item->setItems(children);
        QTEST(item->preparePrintString(width), "print");
    }

    void printCorrectionBasis()
    {
        auto basis = structure(1174);
        basis->setItems({ scalar(1177, QString("Предписание")),
                          scalar(1178, QDateTime(QDate(2021, 1, 26), QTime(0, 0))),
                          scalar(1179, QString("N 12")) });
        // The layout does not follow the order of the children: number and date come first,
        // separated by a tab, and the description takes the next line. The date is printed without
        // its time.
        QCOMPARE(basis->preparePrintString(40), QString("N 12\t26.01.21\nПредписание"));
    }

    void cloneIsDeep()
    {
        const auto source = userRequisite("a", "b");
        source->setBsoCashbox(true);
        const auto copy = source->clone().dynamicCast<FiscalDocComplexProperty>();
        QVERIFY(copy->bsoCashbox());
        QCOMPARE(copy->items().size(), 2);
        // Comparing addresses rules out a copied list whose pointers still lead to the source's
        // children.
        QVERIFY(copy->items().at(0).data() != source->items().at(0).data());
        copy->items().at(0)->setValue(QString("changed"));
        QCOMPARE(source->items().at(0)->value().toString(), QString("a"));
        // 14 is the 4-byte header plus two children of 5 bytes. Had "changed" reached the source,
        // it would be 20.
        QCOMPARE(source->serialize(QDataStream::LittleEndian, true).size(), 14);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstFiscalDocComplexProperty)
#include "tst_fiscaldoccomplexproperty.moc"
