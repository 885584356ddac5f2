// Tag properties: template table, factory, binary/map/tagged forms and the
// print and display forms of scalar properties.
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "pellaninit.h"
#include "propertyfixture.h"
#include "versions/appversionmanager.h"

#include "nalvexversion.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QtTest>

using namespace pellan;

namespace {

using propertyfixture::make;

// Blanks and the splitting of literals have no effect on the bytes; they just set off the fields.
// Digits follow record order, so "fc03" in a little-endian record is tag 0x03fc = 1020.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Builds a decimal as an integer and its divisor: rm 100 with value 1250 is 12.50. Both are kept
// as text, so comparisons with parsed values also check that form.
QVariantMap fix(const char *rm, const char *value)
{
    return QVariantMap { { "rm", rm }, { "value", value } };
}

} // namespace

// Most tests are tables of one row per tag and value, run through the fixture's make, which
// returns a fresh property for a tag. The same values recur in several forms: 1250 for tag 1020 is
// e204 in the record, 1250 in the maps and 12.50 in print. A change to one conversion therefore
// tends to show up in several tables.
class TstFiscalDocProperty : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The date texts below contain an English month name and the amounts a decimal point, so
        // the default locale is fixed.
        QLocale::setDefault(QLocale::c());
    }

    void libraryRegistration()
    {
        // No registering call is made in this test; the library's entry has to be there already.
        const auto versions = brass::AppVersionManager::getVersions();
        QVERIFY(versions.contains("pellanlib"));
        QCOMPARE(versions.value("pellanlib").version(), QString(NALVEX_VERSION));
        QVERIFY(versions.value("pellanlib").isValid());
        QVERIFY(brass::AppVersionManager::localisations().contains("pellanlib"));
        QCOMPARE(pellan::PellanInit::version().version(), QString(NALVEX_VERSION));
    }

    void table()
    {
        QFile file(FiscalDocPropertyTemplateLoader::TEMPLATES_FILE);
        QVERIFY(file.open(QIODevice::ReadOnly));
        int lines = 0, typed = 0, structures = 0, enums = 0;
        quint16 previous = 0;
        while (!file.atEnd()) {
            // The table holds one JSON object per line, not one JSON document, so it is parsed
            // line by line.
            const QVariantMap row = QJsonDocument::fromJson(file.readLine()).toVariant().toMap();
            // A blank or malformed line parses to an empty map and is caught here.
            QVERIFY(row.contains("tag"));
            const quint16 tag = static_cast<quint16>(row.value("tag").toUInt());
            // Starting from 0 and requiring a strict increase rules out tag 0 and duplicate rows
            // as well as a wrong order.
            QVERIFY2(tag > previous, "rows ascend by tag");
            previous = tag;
            ++lines;
            // The bool counts as 0 or 1, so each counter ends up as the number of rows with that
            // key.
            typed += row.contains("type");
            structures += row.contains("items");
            enums += row.contains("penum");
        }
        // The four totals are exact, so adding or removing a row, a type, a structure or an enum
        // means adjusting them here.
        QCOMPARE(lines, 259);
        QCOMPARE(typed, 169);
        QCOMPARE(structures, 16);
        QCOMPARE(enums, 10);

        FiscalDocPropertyTemplateLoader loader;
        QCOMPARE(loader.get(1003), QVariantMap());     // "tag" only: not stored
        QCOMPARE(loader.get(1018).value("sz").toInt(), 12);
        // A tag without a row gives the same empty map as a row with nothing but its tag, so
        // callers of get cannot tell the two apart.
        QCOMPARE(loader.get(1232), QVariantMap());
        QCOMPARE(loader.get(1229).value("type").toInt(), int(Vln));
    }

    // "asked" is the tag passed to the factory and "tag" the one the property reports. They differ
    // for tags that have no usable row, where tag, type and size are all 0.
    void factory_data()
    {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("tag");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("structure");
        QTest::newRow("tag-only row") << 1003 << 0 << 0 << 0 << false;
        QTest::newRow("no row") << 1232 << 0 << 0 << 0 << false;
        // The custom range runs from 40001 to 41000, both included; the rows with 40000 and 41001
        // check its edges. Properties in it get type 1 and size 0.
        QTest::newRow("custom first") << 40001 << 40001 << 1 << 0 << false;
        QTest::newRow("custom last") << 41000 << 41000 << 1 << 0 << false;
        // Inside the custom range the table is not consulted: this tag has a row, yet comes out
        // like any other custom tag.
        QTest::newRow("custom despite row") << 40900 << 40900 << 1 << 0 << false;
        QTest::newRow("below custom") << 40000 << 0 << 0 << 0 << false;
        QTest::newRow("above custom") << 41001 << 0 << 0 << 0 << false;
        QTest::newRow("inn") << 1018 << 1018 << 1 << 12 << false;
        QTest::newRow("item") << 1059 << 1059 << 8 << 1024 << true;
        // A tag above the custom range is still valid if it has a row of its own, unlike 41001.
        QTest::newRow("own tag") << 52001 << 52001 << 1 << 256 << false;
    }

    void factory()
    {
        QFETCH(int, asked);
        const auto p = make(static_cast<quint16>(asked));
        // An unknown tag gives an empty property and not a null pointer, so callers have to look
        // at the tag or type.
        QVERIFY(!p.isNull());
        QTEST(int(p->tag()), "tag");
        QTEST(int(p->propertyType()), "type");
        QTEST(int(p->size()), "size");
        QTEST(!p.dynamicCast<FiscalDocComplexProperty>().isNull(), "structure");
        if (isCustomTag(static_cast<quint16>(asked)))
            QVERIFY(p->captions().isEmpty());
    }

    void structureChildren()
    {
        const auto item = make(1059).dynamicCast<FiscalDocComplexProperty>();
        QVERIFY(item);
        // The list is compared with its order, which is not ascending: 1214 comes first and 1030
        // after 1226. Its length of 33 is used again in factoryOnThreads.
        const QList<int> expected { 1214, 1212, 1222, 1223, 1224, 1226, 1030, 1197, 1162, 1079, 1198,
                                    1023, 1199, 1200, 1043, 1191, 1229, 1230, 1231, 3000, 3001, 3005, 3006,
                                    3007, 3008, 3009, 3010, 3011, 3012, 3013, 3014, 3015, 3018 };
        QList<int> tags;
        for (const auto &c : item->items())
            tags << c->tag();
        QCOMPARE(tags, expected);

        // Checks that children which are structures are built as such further down too: 1157 ends
        // with 1133, whose second and third children are structures again.
        const auto totals = make(1157).dynamicCast<FiscalDocComplexProperty>();
        const auto corrections = totals->items().last().dynamicCast<FiscalDocComplexProperty>();
        QVERIFY(corrections);
        QCOMPARE(corrections->tag(), quint16(1133));
        QVERIFY(corrections->items().at(1).dynamicCast<FiscalDocComplexProperty>());
        QVERIFY(corrections->items().at(2).dynamicCast<FiscalDocComplexProperty>());

        // Independent objects on every call; the table stays untouched.
        auto a = make(1042);
        auto b = make(1042);
        QVERIFY(a.data() != b.data());
        // Changing one property must reach neither a sibling made before the change nor one made
        // after it; the second would mean that the shared table had been altered.
        a->setCaptions({ "X" });
        QCOMPARE(b->captions().size(), 4);
        QCOMPARE(make(1042)->captions().size(), 4);
    }

    // Properties are made on several threads at once from the one table.
    void factoryOnThreads()
    {
        // Worked out on this thread before the others start, as the reference for their results.
        const QByteArray expected = make(1084).dynamicCast<FiscalDocComplexProperty>()->items().first()
                ->serialize(QDataStream::LittleEndian, true);
        QList<QThread *> threads;
        // The workers just count failures, because the QtTest macros leave the function they stand
        // in and could not end the test from inside a lambda on another thread.
        QAtomicInt failures;
        for (int t = 0; t < 4; ++t) {
            // Four threads with 300 rounds make 1200 passes through the factory. The counter is
            // shared by reference, while each thread has its own copy of the expected bytes.
            threads << QThread::create([&failures, expected] {
                for (int i = 0; i < 300; ++i) {
                    const auto item = make(1059).dynamicCast<FiscalDocComplexProperty>();
                    const auto user = make(1084).dynamicCast<FiscalDocComplexProperty>();
                    if (!item || item->items().size() != 33 || !user
                            || user->items().first()->serialize(QDataStream::LittleEndian, true) != expected)
                        failures.ref();
                }
            });
            threads.last()->start();
        }
        for (QThread *t : qAsConst(threads)) {
            // The thread has to be finished before it is deleted, and the counter is final only
            // once all four have been waited for.
            QVERIFY(t->wait(20000));
            delete t;
        }
        QCOMPARE(failures.loadRelaxed(), 0);
    }

    void baseAttributes()
    {
        FiscalDocProperty p;
        // A fresh property starts with tag 0xFFFF and type Bool. An empty map does not keep these
        // values but sets both to 0, the state seen for unknown tags.
        QCOMPARE(int(p.tag()), 0xFFFF);
        QCOMPARE(int(p.propertyType()), int(Bool));
        p.setMap(QVariantMap());
        QCOMPARE(int(p.tag()), 0);
        QCOMPARE(int(p.propertyType()), 0);
        QCOMPARE(int(p.stringAlingment()), 255);
        QVERIFY(p.alignSymbol().isNull());

        FiscalDocPropertyTemplateLoader loader;
        p.setMap(loader.get(1042));
        QCOMPARE(p.captions(), QStringList({ "ЧЕК", "БСО", "ЧЕК КОР.", "БСО КОР." }));
        // -1 means that no caption is chosen. With four captions and no choice the base class
        // therefore returns an empty text.
        QCOMPARE(p.captIdx(), -1);
        // Naming the base class bypasses the override, so this checks the general rule and not the
        // tag's own caption.
        QCOMPARE(p.FiscalDocPropertyBase::caption(), QString());
        QCOMPARE(p.toBeutyMap(false).keys(), QStringList({ "tag", "value" }));

        FiscalDocComplexProperty s;
        s.setMap(loader.get(1084));
        // The base form of a structure has neither value nor caption, even though the full form is
        // asked for; its children are added by the derived class.
        QCOMPARE(s.FiscalDocPropertyBase::toBeutyMap(true), QVariantMap({ { "tag", 1084u } }));
        s.setCaptions({ "ONE" });
        // A single caption is returned although no index has been set, unlike the four captions
        // above.
        QCOMPARE(s.caption(), QString("ONE"));

        // Without a tag the loader cannot choose a property and returns null, whereas an unknown
        // tag passed to the factory gives an empty object.
        QVERIFY(loader.parseMap(QVariantMap { { "value", 1 } }).isNull());
        const auto fromMap = loader.parseMap(QVariantMap { { "tag", 1021 }, { "value", "Иванов" } });
        QCOMPARE(fromMap->value().toString(), QString("Иванов"));
    }

    // Records written little-endian with the tag, and read back.
    void serializeExamples_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("taggedKey");
        QTest::addColumn<QVariant>("tagged");
        // The offset of 10800 seconds is three hours, and serializeExamples passes the same number
        // to parse.
        const QDateTime dt(QDate(2021, 1, 26), QTime(9, 30), Qt::OffsetFromUTC, 10800);
        // The number takes as few bytes as it needs: 1250 = 0x04e2 gives length 2 and e2 04. Zero
        // still takes one byte, and 256 needs two.
        QTest::newRow("vln") << 1020 << QVariant(1250ull) << hex("fc030200e204") << "t1020" << QVariant(1250);
        QTest::newRow("vln zero") << 1020 << QVariant(0ull) << hex("fc03010000") << "t1020" << QVariant(0);
        QTest::newRow("vln 256") << 1020 << QVariant(256ull) << hex("fc0302000001") << "t1020" << QVariant(256);
        // The tagged form holds numbers beyond the int range as text, so that no digit is lost.
        QTest::newRow("vln max") << 1020 << QVariant(~0ull) << hex("fc030800ffffffffffffffff")
                                 << "t1020" << QVariant(QString("18446744073709551615"));
        // The first value byte is the number of decimals, 2 for rm 100, followed by the integer
        // 1250. Together they make length 3.
        QTest::newRow("fvln") << 1023 << QVariant(fix("100", "1250")) << hex("ff03030002e204")
                              << "t1023" << QVariant(QString("12.50"));
        // A negative integer is written in its full eight bytes, which with the decimals byte
        // gives length 9.
        QTest::newRow("fvln negative") << 1023 << QVariant(fix("100", "-1")) << hex("ff03090002ffffffffffffffff")
                                       << "t1023" << QVariant(QString("-0.01"));
        // Ten digits are filled up to the fixed size of 12 with two blanks (20 20). The tagged
        // form drops them again.
        QTest::newRow("fixed text") << 1018 << QVariant(QString("1234567890"))
                                    << hex("fa030c0031323334353637383930" "2020") << "t1018"
                                    << QVariant(QString("1234567890"));
        QTest::newRow("cp866 text") << 1021 << QVariant(QString("Касса")) << hex("fd0305008aa0e1e1a0")
                                    << "t1021" << QVariant(QString("Касса"));
        // The record counts seconds of local time: 18e10f60 is 1611653400, which read as UTC is
        // 09:30 and not 06:30. The offset is not in the bytes and has to be given to parse.
        QTest::newRow("unixtime") << 1012 << QVariant(dt) << hex("f403040018e10f60")
                                  << "t1012" << QVariant(QString("2021-01-26T09:30:00+03:00"));
        QTest::newRow("uint32") << 1038 << QVariant(5u) << hex("0e040400" "05000000") << "t1038" << QVariant(5);
        QTest::newRow("bool") << 1001 << QVariant(true) << hex("e9030100" "01") << "t1001" << QVariant(true);
        QTest::newRow("byte") << 1054 << QVariant(2u) << hex("1e040100" "02") << "t1054" << QVariant(2);
        QTest::newRow("flags") << 1205 << QVariant(5u) << hex("b5040400" "05000000") << "t1205" << QVariant(5);
        QTest::newRow("uint16") << 1213 << QVariant(300) << hex("bd040200" "2c01") << "t1213" << QVariant(300);
        // The value is hex text of twelve characters, while the record carries the six bytes it
        // spells.
        QTest::newRow("bytes") << 1077 << QVariant(QByteArray("aabb0001e240")) << hex("35040600aabb0001e240")
                               << "t1077" << QVariant(QString("aabb0001e240"));
    }

    void serializeExamples()
    {
        QFETCH(int, tag);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, record);
        const auto p = make(static_cast<quint16>(tag), value);
        // Compared as hex so that a failure shows readable bytes.
        QCOMPARE(p->serialize(QDataStream::LittleEndian, true).toHex(), record.toHex());
        const auto tagged = p->toTaggedMap();
        QTEST(tagged.first, "taggedKey");
        QTEST(tagged.second, "tagged");

        // Read back: the stream is positioned after the tag.
        const auto back = make(static_cast<quint16>(tag));
        // Drops the tag, as parse begins at the length field.
        QDataStream in(record.mid(2));
        in.setByteOrder(QDataStream::LittleEndian);
        QVERIFY(back->parse(in, 10800));
        QVERIFY(in.atEnd());
        // Checked by writing again, so the test does not depend on the QVariant type that parse
        // chooses for the value.
        QCOMPARE(back->serialize(QDataStream::LittleEndian, true).toHex(), record.toHex());

        // The same value big-endian round-trips too.
        const QByteArray big = p->serialize(QDataStream::BigEndian, false);
        QVERIFY(!big.isEmpty());
        const auto backBig = make(static_cast<quint16>(tag));
        // The default byte order of QDataStream is big-endian, so none is set here.
        QDataStream inBig(big);
        QVERIFY(backBig->parse(inBig, 10800));
        QCOMPARE(backBig->serialize(QDataStream::BigEndian, false), big);
    }

    void serializeSpecialCases()
    {
        auto p = make(1018, QString("1234567890"));
        p->setStringAlingment(AlignRight);
        // Right alignment puts the two filling blanks in front of the digits; the length 0c00
        // stays 12.
        QCOMPARE(p->serialize(QDataStream::LittleEndian, false).toHex(), QByteArray("0c002020313233343536373839"
                                                                                    "30"));
        p->setStringAlingment(AlignNone);
        QCOMPARE(p->serialize(QDataStream::LittleEndian, false).size(), 2 + 10); // short, unpadded
        p->setStringAlingment(AlignLeft);
        p->setValue(QString("12345678901234"));
        // The fixed size also cuts: of 14 characters the first 12 are written.
        QCOMPARE(p->serialize(QDataStream::LittleEndian, false).mid(2), QByteArray("123456789012"));

        auto b = make(1001, true);
        // The pair shows that byte order affects the length field as well: 01 00 against 00 01,
        // each followed by the value byte 01.
        QCOMPARE(b->serialize(QDataStream::LittleEndian, false).toHex(), QByteArray("010001"));
        QCOMPARE(b->serialize(QDataStream::BigEndian, false).toHex(), QByteArray("000101"));

        // Text given to a byte property is not read as hex: "0a" is written as 00, not 0a.
        auto byteFromHex = make(1054, QString("0a"));
        QCOMPARE(byteFromHex->serialize(QDataStream::LittleEndian, false).toHex(), QByteArray("010000"));

        // Values the record cannot carry are errors, not empty successes.
        QVERIFY(make(1012, QDateTime())->serialize(QDataStream::LittleEndian, true).isEmpty());
        // A plain number is not taken as a time; the value has to hold a date.
        QVERIFY(make(1012, 17)->serialize(QDataStream::LittleEndian, true).isEmpty());
        // 70000 characters exceed 65535, the largest length the 16-bit field can hold.
        QVERIFY(make(1021, QString(70000, 'a'))->serialize(QDataStream::LittleEndian, true).isEmpty());
        auto flags = make(1205, 1u);
        // Three bytes is no width the flags can be written in.
        flags->setSize(3);
        QVERIFY(flags->serialize(QDataStream::LittleEndian, true).isEmpty());
        QVERIFY(make(1003)->serialize(QDataStream::LittleEndian, true).isEmpty()); // type 0
        // A structure is not derived from FiscalDocProperty, so code that casts to that class gets
        // null for it.
        QVERIFY(make(1059).dynamicCast<FiscalDocProperty>().isNull());
        QCOMPARE(make(1196)->serialize(QDataStream::LittleEndian, false), QByteArray()); // QR placeholder

        FiscalDocProperty plain;
        // The greatest int, 2147483647, already becomes text, and so does -2147483647. The last
        // values kept as int are one step closer to zero on either side.
        QCOMPARE(plain.intToVariant(2147483646u), QVariant(2147483646));
        QCOMPARE(plain.intToVariant(2147483647u), QVariant(QString("2147483647")));
        QCOMPARE(plain.intToVariant(qlonglong(-2147483647)), QVariant(QString("-2147483647")));
        QCOMPARE(plain.intToVariant(qlonglong(-2147483646)), QVariant(-2147483646));
    }

    // Each record is followed by a marker record, which must still be read
    // correctly whatever the first record's length field says.
    void parseLengths_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QByteArray>("lengthAndValue");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("text fits") << 1021 << hex("0300616263") << true << QVariant(QString("abc"));
        // Text longer than the tag's size is refused but still stored, so a false result does not
        // mean that the value is missing.
        QTest::newRow("text over size") << 1230 << hex("040031323334") << false << QVariant(QString("1234"));
        // Custom tags have size 0, so even one character is over the size: parse returns false and
        // the value is there all the same.
        QTest::newRow("custom text, no size") << 40010 << hex("01007a") << false << QVariant(QString("z"));
        QTest::newRow("uint32 short") << 1038 << hex("03000102 03") << false << QVariant();
        QTest::newRow("uint32 long") << 1038 << hex("0500 0100000000") << false << QVariant();
        QTest::newRow("uint16 len 4") << 1213 << hex("0400 01000000") << false << QVariant();
        QTest::newRow("bool len 2") << 1001 << hex("0200 0101") << false << QVariant();
        // Any byte other than 0 reads as true, so 05 is not an error.
        QTest::newRow("bool non-zero") << 1001 << hex("0100 05") << true << QVariant(true);
        QTest::newRow("time len 5") << 1012 << hex("0500 18e10f6000") << false << QVariant();
        QTest::newRow("flags len 3") << 1205 << hex("0300 010203") << false << QVariant();
        // Flags may be shorter than the four bytes serialize writes: 01 02 is read little-endian
        // as 0x0201. Lengths 2 and 8 are accepted, 3 is not.
        QTest::newRow("flags len 2") << 1205 << hex("0200 0102") << true << QVariant(0x0201);
        QTest::newRow("flags len 8") << 1205 << hex("0800 0100000000000000") << true << QVariant(1ull);
        // Nine bytes would overflow a 64-bit number; the next row covers the other end, where no
        // byte is left to read.
        QTest::newRow("vln len 9") << 1020 << hex("0900 010203040506070809") << false << QVariant();
        QTest::newRow("vln len 0") << 1020 << hex("0000") << false << QVariant();
        // There is a decimals byte but no digits behind it, which is refused instead of being read
        // as zero.
        QTest::newRow("fvln bare point") << 1023 << hex("0100 02") << false << QVariant();
        QTest::newRow("fvln 10 decimals") << 1023 << hex("0200 0a01") << false << QVariant();
        // The content is passed over and the result is true, though no value is stored.
        QTest::newRow("qr code") << 1196 << hex("0300 010203") << true << QVariant();
        QTest::newRow("no type") << 1003 << hex("0200 0102") << false << QVariant();
        QTest::newRow("one byte") << 1054 << hex("0100 03") << true << QVariant(3u);
        // Raw bytes are kept as hex text, the same form that serialize takes for them.
        QTest::newRow("bytes hex") << 1162 << hex("0300 4508ff") << true << QVariant(QByteArray("4508ff"));
    }

    void parseLengths()
    {
        QFETCH(int, tag);
        QFETCH(QByteArray, lengthAndValue);
        QByteArray data = lengthAndValue + hex("0e040400" "07000000");
        QDataStream in(data);
        in.setByteOrder(QDataStream::LittleEndian);
        const auto p = make(static_cast<quint16>(tag));
        // The offset does not matter to the rows that succeed, as none of them is a time.
        QTEST(p->parse(in, 0), "ok");
        QTEST(p->value(), "value");
        // The next tag can be found only if parse consumed exactly the announced length, including
        // for values it refused.
        quint16 nextTag = 0;
        in >> nextTag;
        QCOMPARE(nextTag, quint16(1038));
        const auto next = make(nextTag);
        QVERIFY(next->parse(in, 0));
        QCOMPARE(next->value(), QVariant(7u));
    }

    void parseTruncated()
    {
        // The input ends before the length, in the middle of it, and after two of four announced
        // value bytes.
        const QByteArray cuts[] = { hex(""), hex("04"), hex("0400 0102") };
        for (const QByteArray &data : cuts) {
            QDataStream in(data);
            in.setByteOrder(QDataStream::LittleEndian);
            QVERIFY(!make(1038)->parse(in, 0));
        }
    }

    void valueFromText_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("bool 1") << 1001 << "1" << QVariant(true);
        // The number is cut to its low byte before it is tested: 256 = 0x100 leaves 0, hence
        // false. For the same reason "258" gives 2 for the byte tag and "257" gives 1 for tag
        // 1055.
        QTest::newRow("bool 256") << 1001 << "256" << QVariant(false);
        QTest::newRow("bool TRUE") << 1001 << "TRUE" << QVariant(true);
        // Words other than "true", which may be in capitals, do not set the flag.
        QTest::newRow("bool yes") << 1001 << "yes" << QVariant(false);
        // A comma is accepted as the decimal point, and the digits after it fix the divisor: two
        // of them give 100.
        QTest::newRow("fvln two decimals") << 1023 << "12,50" << QVariant(fix("100", "1250"));
        // Without a point the divisor is 1000, so "2" becomes 2000 / 1000. A trailing point, as in
        // the next row, means no decimals and gives divisor 1; surrounding blanks are ignored.
        QTest::newRow("fvln no point") << 1023 << "2" << QVariant(fix("1000", "2000"));
        QTest::newRow("fvln trailing point") << 1023 << " 12. " << QVariant(fix("1", "12"));
        // Read in decimal, not through a binary fraction: every digit kept.
        QTest::newRow("fvln of 17 digits") << 1023 << "12345678.123456789"
                                           << QVariant(fix("1000000000", "12345678123456789"));
        QTest::newRow("vln") << 1020 << "1250" << QVariant(1250ull);
        QTest::newRow("byte") << 1054 << "258" << QVariant(2u);
        QTest::newRow("hex text") << 1162 << "4508" << QVariant(QString("4508"));
        QTest::newRow("flags 1") << 1055 << "257" << QVariant(1);
        // 65537 = 0x10001 keeps its low 16 bits, which are 1.
        QTest::newRow("uint16") << 1213 << "65537" << QVariant(1);
        QTest::newRow("time") << 1012 << "26 Jan 2021 09:30:00 +0300"
                              << QVariant(QDateTime(QDate(2021, 1, 26), QTime(9, 30), Qt::OffsetFromUTC, 10800));
    }

    void valueFromText()
    {
        QFETCH(int, tag);
        QFETCH(QString, text);
        const auto p = make(static_cast<quint16>(tag));
        p->setValueFromString(text);
        QTEST(p->value(), "value");
    }

    void parseMapForms()
    {
        const auto amount = make(1023);
        // For this tag a text is converted as in valueFromText, while a map with rm and value is
        // taken as it is.
        QVERIFY(amount->parseMap({ { "tag", 1023 }, { "value", "12.50" } }));
        QCOMPARE(amount->value(), QVariant(fix("100", "1250")));
        QVERIFY(amount->parseMap({ { "tag", 1023 }, { "value", fix("1000", "1") } }));
        QCOMPARE(amount->value(), QVariant(fix("1000", "1")));
        QVERIFY(!amount->parseMap({ { "tag", 1023 } }));
        // A map without "value" is refused and the value from the previous call stays.
        QCOMPARE(amount->value(), QVariant(fix("1000", "1")));
        const auto number = make(1020);
        QVERIFY(number->parseMap({ { "value", "17" } })); // stored as given
        QCOMPARE(number->value(), QVariant(QString("17")));
    }

    void printForms_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("captIdx");
        QTest::addColumn<QString>("print");
        const QString h = QStringLiteral("-----------");
        // Caption and value are joined by a tab, and 1250 hundredths print as 12.50.
        QTest::newRow("amount") << 1020 << QVariant(1250ull) << -1 << "ИТОГ\t12.50";
        // The caption index picks one of four captions. With -1, as in the next row, all of them
        // are printed with rows of dashes between them.
        QTest::newRow("receipt no, idx 0") << 1042 << QVariant(7u) << 0 << "ЧЕК 7";
        QTest::newRow("receipt no, no idx") << 1042 << QVariant(7u) << -1
                                            << "ЧЕК" + h + "БСО" + h + "ЧЕК КОР." + h + "БСО КОР. 7";
        // The last four of the six bytes are the number: 0001e240 is 123456, filled with zeros to
        // ten digits. Text, as in the next row, is taken as a decimal number.
        QTest::newRow("fiscal sign hex") << 1077 << QVariant(QByteArray("aabb0001e240")) << -1 << "ФП\t0000123456";
        QTest::newRow("fiscal sign text") << 1077 << QVariant(QString("123")) << -1 << "ФП\t0000000123";
        QTest::newRow("time") << 1012 << QVariant(QDateTime(QDate(2021, 1, 26), QTime(9, 30), Qt::OffsetFromUTC, 10800))
                              << -1 << "26.01.21 09:30";
        QTest::newRow("ffd") << 1189 << QVariant(2u) << -1 << "ФФД ККТ\t 1.05";
        // Set bits are listed by position counted from 1: 5 is bits 0 and 2, printed as 1, 3.
        QTest::newRow("changes") << 1205 << QVariant(5u) << -1 << "ИЗМ. СВЕД. О ККТ\t1, 3";
        // With a true value this tag prints its caption and a 1, while 1053 prints the caption
        // alone. A false value prints nothing.
        QTest::newRow("bool default") << 1050 << QVariant(true) << -1 << "РЕСУРС ФН МЕНЕЕ 30 ДНЕЙ\t1";
        QTest::newRow("bool false") << 1050 << QVariant(false) << -1 << "";
        QTest::newRow("bool list") << 1053 << QVariant(true) << -1 << "ОФД НЕ ОТВЕЧАЕТ";
        QTest::newRow("item type") << 1212 << QVariant(11u) << -1 << "";
        // The word "none" stands for no address, whatever its case.
        QTest::newRow("phone none") << 1008 << QVariant(QString("NoNe")) << -1 << "";
        // The @ sign decides between the two captions for this tag; without it the value is
        // printed as a phone number.
        QTest::newRow("email") << 1008 << QVariant(QString("a@b.ru")) << -1 << "ЭЛ. АДР. ПОКУПАТЕЛЯ\ta@b.ru";
        QTest::newRow("phone") << 1008 << QVariant(QString("+79001234567")) << -1 << "ТЕЛ. ПОКУПАТЕЛЯ\t+79001234567";
        // Shorter numbers are filled with zeros from the left to 16 digits.
        QTest::newRow("reg number 10") << 1037 << QVariant(QString("1234567890")) << -1 << "РН ККТ\t0000001234567890";
        QTest::newRow("reg number 16") << 1037 << QVariant(QString("1234567890123456")) << -1
                                       << "РН ККТ\t1234567890123456";
        // Reasons 5 and 10 print nothing at all, not even the caption, while 6 prints its text.
        QTest::newRow("reason 5") << 1101 << QVariant(5u) << -1 << "";
        QTest::newRow("reason 10") << 1101 << QVariant(10u) << -1 << "";
        QTest::newRow("reason 6") << 1101 << QVariant(6u) << -1 << "ИЗМ. СВЕД. О ККТ\tЗамена ФН";
        QTest::newRow("ofd fault 1") << 1206 << QVariant(1u) << -1 << "\tОШИБКА ФЛК";
        QTest::newRow("ofd fault 7") << 1206 << QVariant(7u) << -1 << "\tТРЕБ. НАСТР. ККТ";
        QTest::newRow("ofd fault 2") << 1206 << QVariant(2u) << -1 << "";
        QTest::newRow("method 4") << 1214 << QVariant(4) << -1 << "ПОЛНЫЙ РАСЧЕТ";
        QTest::newRow("method 8") << 1214 << QVariant(8) << -1 << "";
        // A negative number must not be used as an index into the list of texts; it prints
        // nothing.
        QTest::newRow("method -1") << 1214 << QVariant(-1) << -1 << "";
        QTest::newRow("sign 0") << 1054 << QVariant(0u) << -1 << "";
        QTest::newRow("sign 1") << 1054 << QVariant(1u) << -1 << "ПРИХОД";
        // A date from 1999 prints nothing, while one from 2021 is printed with the caption.
        QTest::newRow("unsent 1999") << 1098 << QVariant(QDateTime(QDate(1999, 5, 1), QTime(0, 0))) << -1 << "";
        QTest::newRow("unsent 2021") << 1098 << QVariant(QDateTime(QDate(2021, 1, 26), QTime(0, 0))) << -1
                                     << "ФД НЕ ПЕРЕДАНЫ С\t26.01.21";
        QTest::newRow("tax 4") << 1055 << QVariant(4u) << -1 << "СНО\tУСН доход-расход";
        // Tag 1055 takes a single system, so 3 = 1 + 2 matches none and nothing is printed. Tag
        // 1062 in the next row takes several: 5 = 1 + 4 lists two.
        QTest::newRow("tax 3 single") << 1055 << QVariant(3u) << -1 << "";
        QTest::newRow("taxes 5") << 1062 << QVariant(5u) << -1 << "СНО\tОСН,УСН доход-расход";
        QTest::newRow("agent 64") << 1222 << QVariant(64u) << -1 << "\tАГЕНТ";
        // 65 = 64 + 1, so the text for bit 0 comes before that for bit 6.
        QTest::newRow("agents 65") << 1057 << QVariant(65u) << -1 << "\tБАНК.ПЛ.АГЕНТ,АГЕНТ";
        QTest::newRow("rate 2") << 1199 << QVariant(2u) << -1 << "НДС 10%";
        // 2000 / 1000 is printed without the zero decimals.
        QTest::newRow("quantity") << 1023 << QVariant(fix("1000", "2000")) << -1 << "2";
        QTest::newRow("custom") << 40005 << QVariant(QString("x")) << -1 << "";
        QTest::newRow("place") << 1187 << QVariant(QString("  ")) << -1 << "";
        QTest::newRow("own print tag") << 3006 << QVariant(QString("x")) << -1 << "";
    }

    void printForms()
    {
        QFETCH(int, tag);
        QFETCH(QVariant, value);
        QFETCH(int, captIdx);
        const auto p = make(static_cast<quint16>(tag), value);
        p->setCaptIdx(captIdx);
        // The width of 256 is more than any expected text here needs, so wrapping plays no part;
        // it has its own test below.
        QTEST(p->preparePrintString(256), "print");
    }

    void captions()
    {
        // The caption depends on the value and not just on the tag: the @ sign selects the e-mail
        // caption. Likewise rate 5 has a text and rate 6 has none.
        QCOMPARE(make(1008, QString("a@b"))->caption(), QString("ЭЛ. АДР. ПОКУПАТЕЛЯ"));
        QCOMPARE(make(1199, 5u)->caption(), QString("НДС 0%"));
        QCOMPARE(make(1199, 6u)->caption(), QString());
        auto receipts = make(1118, 1u);
        receipts->setCaptIdx(1);
        QCOMPARE(receipts->caption(), QString("БСО ЗА СМЕНУ"));
    }

    void wrapping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("expected");
        // The tab counts as one character: 3 + 1 + 3 fills the width of 7 exactly and still fits.
        QTest::newRow("fits") << "abc\tdef" << 7 << "abc\tdef";
        // 8 + 1 + 8 = 17 does not fit in 10, so the tab is replaced by a line feed.
        QTest::newRow("wrap") << "ABCDEFGH\tabcde fg" << 10 << "ABCDEFGH\nabcde fg";
        // A word longer than the width gets a line of its own but is not split.
        QTest::newRow("long word") << "a verylongword b" << 5 << "a\nverylongword\nb";
        QTest::newRow("line feed kept") << "abcdef\nghijkl" << 3 << "abcdef\nghijkl";
    }

    void wrapping()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        const auto p = make(1192, text); // plain text, no caption
        QTEST(p->preparePrintString(width), "expected");
    }

    void displayMap()
    {
        const auto total = make(1020, 1250ull);
        // The full form adds "caption" and "printable" to the tag and value of the short form.
        QCOMPARE(total->toBeutyMap(true), QVariantMap({ { "tag", 1020u }, { "caption", "ИТОГ" },
                                                        { "value", 1250 }, { "printable", "ИТОГ\t12.50" } }));
        QCOMPARE(total->toBeutyMap(false), QVariantMap({ { "tag", 1020u }, { "value", 1250 } }));
        // The map carries the fiscal sign as a number, taken from the last four bytes, and not the
        // hex text the property holds.
        QCOMPARE(make(1077, QByteArray("aabb0001e240"))->toBeutyMap(false).value("value"), QVariant(123456u));
        QCOMPARE(make(1023, fix("100", "1250"))->toBeutyMap(false).value("value"), QVariant(QString("12.50")));
        QCOMPARE(make(1054, 1u)->toBeutyMap(false).value("value"), QVariant(1));
        // A padded text keeps its blanks in the map, not in print or tagged forms.
        const auto inn = make(1018, QString("1234567890  "));
        QCOMPARE(inn->toBeutyMap(true).value("value"), QVariant(QString("1234567890  ")));
        QCOMPARE(inn->toBeutyMap(true).value("printable"), QVariant(QString("ИНН\t1234567890")));
        QCOMPARE(inn->toTaggedMap().second, QVariant(QString("1234567890")));
        const QDateTime dt(QDate(2021, 1, 26), QTime(9, 30), Qt::OffsetFromUTC, 10800);
        // This is the same text form that valueFromText reads back for this tag.
        QCOMPARE(make(1012, dt)->toBeutyMap(false).value("value"), QVariant(QString("26 Jan 2021 09:30:00 +0300")));
    }

    void cloneIsIndependent()
    {
        const auto p = make(1021, QString("a"));
        // 0 differs from the initial -1, so the check below shows that the index is really copied.
        p->setCaptIdx(0);
        const auto copy = p->clone();
        QCOMPARE(copy->tag(), p->tag());
        QCOMPARE(copy->captIdx(), 0);
        QCOMPARE(copy->value(), p->value());
        copy->setValue(QString("b"));
        QCOMPARE(p->value().toString(), QString("a"));
    }

    // Text bytes against an independent CP866 encoder.
    void cp866AgainstPython()
    {
        // The dash and the angle quotes do not exist in CP866, so the text also tests the
        // replacement of characters. The number sign and both cases of Ё do exist there.
        const QString text = QStringLiteral("Касса №1 ЁЛКА ёлка – «ИТОГ»");
        QProcess python;
        // With 'replace' Python writes a question mark for each character it cannot encode, and
        // the property has to do the same.
        python.start("python3", { "-c", "import sys; sys.stdout.write(sys.stdin.read().encode('cp866', "
                                        "'replace').hex())" });
        if (!python.waitForStarted())
            QSKIP("python3 is not available");
        python.write(text.toUtf8());
        // The script reads its input to the end, so without closing the channel it would wait
        // until the time limit.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(20000));
        const QByteArray expected = python.readAllStandardOutput();
        const auto p = make(1021, text);
        // The first two bytes are the length, which Python's output does not have.
        QCOMPARE(p->serialize(QDataStream::LittleEndian, false).mid(2).toHex(), expected);
    }
};

// Runs with a QCoreApplication and needs no display; the moc include that follows supplies the
// meta-object code of the class above.
QTEST_GUILESS_MAIN(TstFiscalDocProperty)
#include "tst_fiscaldocproperty.moc"
