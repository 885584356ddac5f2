// A document read back from the storage's archive is claimed for a request
// only by what it holds: its type, operation, total, payments and items (or,
// for a shift document or a fiscalisation, what it carries of its request),
// compared with what the request's note says the document was to hold, as
// the requisites were sent and as the archive gives them back.
#include "processing/documentcontent.h"

#include "processing/basemodeexecutor.h"

#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertybase.h"
#include "fiscaldocpropertytemplateloader.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <QtTest>

namespace {

using Props = QList<pellan::PFiscalDocPropertyBase>;

struct Item
{
    QString name;
    qint64 price;
    QString quantity;
    qint64 sum;
};

} // namespace

Q_DECLARE_METATYPE(Item)
Q_DECLARE_METATYPE(QList<Item>)

namespace {

pellan::PFiscalDocPropertyBase prop(quint16 tag, const QVariant &value)
{
    pellan::PFiscalDocPropertyBase p = pellan::FiscalDocPropertyTemplateLoader()[tag];
    if (p && p->tag() == tag) {
        if (value.userType() == QMetaType::QString && tag == 1023)
            p->setValueFromString(value.toString());
        else
            p->setValue(value);
    }
    return p;
}

// A receipt's requisites as the register sends them: its items, then the
// payment sums it names (1031, 1081, 1215, 1216, 1217), and the cashier.
Props receipt(const QList<Item> &items, const QList<QPair<quint16, qint64>> &payments)
{
    Props props;
    for (const Item &i : items) {
        pellan::PFiscalDocPropertyBase item = pellan::FiscalDocPropertyTemplateLoader()[quint16(1059)];
        auto complex = item.dynamicCast<pellan::FiscalDocComplexProperty>();
        if (!complex)
            return {};
        complex->setItems({prop(1030, i.name), prop(1079, qulonglong(i.price)), prop(1023, i.quantity),
                           prop(1043, qulonglong(i.sum))});
        props << item;
    }
    for (const auto &p : payments)
        props << prop(p.first, qulonglong(p.second));
    props << prop(1021, QStringLiteral("Cashier"));
    return props;
}

// Properties as the storage keeps them and a read of its archive gives them
// back: each sent as tag-length-value and parsed again.
Props roundTrip(const Props &sent)
{
    Props back;
    for (const pellan::PFiscalDocPropertyBase &p : sent) {
        const QByteArray tlv = p->serialize(QDataStream::LittleEndian, true);
        pellan::PFiscalDocPropertyBase read = pellan::FiscalDocPropertyTemplateLoader()[p->tag()];
        QByteArray rest = tlv.mid(2);
        QDataStream in(&rest, QIODevice::ReadOnly);
        in.setByteOrder(QDataStream::LittleEndian);
        if (!read || !read->parse(in, 0))
            return {};
        back << read;
    }
    return back;
}

// A receipt's requisites read back, with the operation and total the
// storage adds itself.
Props archived(const Props &sent, quint8 operation, qint64 total)
{
    return roundTrip(sent + Props{prop(1054, uint(operation)), prop(1020, qulonglong(total))});
}

// What makeDocument notes: the content of the requisites sent, with the
// type, operation and total its maker names.
DocumentContent noted(quint16 type, const Props &sent, quint8 operation, qint64 total)
{
    DocumentContent c = DocumentContent::of(type, sent);
    c.operation = operation;
    c.total = total;
    return c;
}

const QList<Item> kBread{{"Bread", 5000, "2.000", 10000}, {"Milk", 8000, "1.000", 8000}};

} // namespace

class DocumentContentTest : public QObject
{
    Q_OBJECT

private slots:
    void compare_data()
    {
        QTest::addColumn<quint16>("type");
        QTest::addColumn<QList<Item>>("items");
        QTest::addColumn<qint64>("cash");
        QTest::addColumn<qint64>("electronic");
        QTest::addColumn<quint16>("archivedType");
        QTest::addColumn<QList<Item>>("archivedItems");
        QTest::addColumn<qint64>("archivedCash");
        QTest::addColumn<qint64>("archivedElectronic");
        QTest::addColumn<QString>("differs"); // empty: the document is the request's

        const QList<Item> otherName{{"Bread", 5000, "2.000", 10000}, {"Kefir", 8000, "1.000", 8000}};
        const QList<Item> otherSplit{{"Bread", 5000, "1.000", 5000}, {"Milk", 6500, "2.000", 13000}};
        const QList<Item> otherQuantity{{"Bread", 2500, "4.000", 10000}, {"Milk", 8000, "1.000", 8000}};
        const QList<Item> oneItem{{"Basket", 18000, "1.000", 18000}};
        QTest::newRow("its own") << quint16(3) << kBread << qint64(18000) << qint64(0) << quint16(3) << kBread
                                 << qint64(18000) << qint64(0) << "";
        QTest::newRow("same total, other payments") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                    << quint16(3) << kBread << qint64(8000) << qint64(10000)
                                                    << "cash sum (1031) 8000, the request's 18000";
        QTest::newRow("same total, other item's name") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                       << quint16(3) << otherName << qint64(18000) << qint64(0)
                                                       << "other items";
        QTest::newRow("same total, other prices") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                  << quint16(3) << otherSplit << qint64(18000) << qint64(0)
                                                  << "other items";
        QTest::newRow("same total, other quantity") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                    << quint16(3) << otherQuantity << qint64(18000) << qint64(0)
                                                    << "other items";
        QTest::newRow("same total, other number of items") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                           << quint16(3) << oneItem << qint64(18000) << qint64(0)
                                                           << "1 items, the request's 2";
        QTest::newRow("same items, strict form") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                 << quint16(4) << kBread << qint64(18000) << qint64(0)
                                                 << "document type 4, the request's 3";
        QTest::newRow("same items, correction") << quint16(3) << kBread << qint64(18000) << qint64(0)
                                                << quint16(31) << kBread << qint64(18000) << qint64(0)
                                                << "document type 31, the request's 3";
    }

    void compare()
    {
        QFETCH(quint16, type);
        QFETCH(QList<Item>, items);
        QFETCH(qint64, cash);
        QFETCH(qint64, electronic);
        QFETCH(quint16, archivedType);
        QFETCH(QList<Item>, archivedItems);
        QFETCH(qint64, archivedCash);
        QFETCH(qint64, archivedElectronic);
        QFETCH(QString, differs);
        const auto pay = [](qint64 c, qint64 e) {
            QList<QPair<quint16, qint64>> sums;
            if (c)
                sums << qMakePair(quint16(1031), c);
            if (e)
                sums << qMakePair(quint16(1081), e);
            return sums;
        };
        const Props sent = receipt(items, pay(cash, electronic));
        QVERIFY(!sent.isEmpty());
        const DocumentContent request = noted(type, sent, 1, 18000);
        const Props back = archived(receipt(archivedItems, pay(archivedCash, archivedElectronic)), 1, 18000);
        QVERIFY(!back.isEmpty());
        const QStringList found = request.differences(DocumentContent::of(archivedType, back));
        if (differs.isEmpty())
            QVERIFY2(found.isEmpty(), qPrintable(found.join("; ")));
        else
            QVERIFY2(found.join("; ").contains(differs), qPrintable(found.join("; ")));

        // As the note keeps it and the next start reads it: the same verdict.
        QJsonObject note;
        request.write(note);
        const DocumentContent read =
                DocumentContent::read(QJsonDocument::fromJson(QJsonDocument(note).toJson()).object());
        QVERIFY(read.whole);
        QCOMPARE(read.differences(DocumentContent::of(archivedType, back)), found);
        // The form the earlier release reads: operation and total as it kept them.
        QCOMPARE(note.value("content").toArray(), (QJsonArray{1, 18000}));

        // From the documents store's copy (a module replaced since, its
        // archive gone with it), the request put in the store's form as the
        // register does before it begins a document: the same verdict.
        const auto storedForm = [](const Props &props) {
            FDPropertyMultiMap map;
            for (const pellan::PFiscalDocPropertyBase &p : props)
                map.insert(p->tag(), p);
            const QJsonObject o = QJsonObject::fromVariantMap(BaseModeExecutor::documentMap(map));
            return QJsonDocument::fromJson(QJsonDocument(o).toJson(QJsonDocument::Compact)).object();
        };
        DocumentContent asked = DocumentContent::ofStored(type, storedForm(sent));
        QCOMPARE(asked.total, qint64(-1));
        asked.operation = 1;
        asked.total = 18000;
        const QStringList fromStore = asked.differences(DocumentContent::ofStored(archivedType, storedForm(back)));
        if (differs.isEmpty())
            QVERIFY2(fromStore.isEmpty(), qPrintable(fromStore.join("; ")));
        else
            QVERIFY2(fromStore.join("; ").contains(differs), qPrintable(fromStore.join("; ")));
    }

    // A note of the earlier form kept only the operation and the total: it
    // is judged on those, the document claimed when they agree whatever its
    // items and payments; another total or operation is still another's.
    void earlierForm()
    {
        const DocumentContent earlier =
                DocumentContent::read(QJsonDocument::fromJson(R"({"content":[1,18000]})").object());
        QVERIFY(!earlier.whole);
        QVERIFY(!earlier.isEmpty());
        const Props other = archived(receipt({{"Basket", 18000, "1.000", 18000}}, {{1081, 18000}}), 1, 18000);
        QVERIFY(earlier.differences(DocumentContent::of(3, other)).isEmpty());
        const Props refund = archived(receipt(kBread, {{1031, 18000}}), 2, 18000);
        QCOMPARE(earlier.differences(DocumentContent::of(3, refund)),
                 QStringList{"operation 2, the request's 1"});
        const Props dearer = archived(receipt(kBread, {{1031, 18000}}), 1, 18100);
        QCOMPARE(earlier.differences(DocumentContent::of(3, dearer)), QStringList{"total 18100, the request's 18000"});
        // A note without any content (a document noted without it) claims by kind alone.
        QVERIFY(DocumentContent::read(QJsonObject()).isEmpty());
    }

    // A shift document or fiscalisation is compared on what it carries of
    // its request (the cashier, the taxpayer's numbers), where both know it.
    void carried()
    {
        const Props sent{prop(1021, QStringLiteral("Anna")), prop(1203, QStringLiteral("770000000001"))};
        const DocumentContent request = DocumentContent::of(0, sent);
        QCOMPARE(request.carried.value(1021), QStringLiteral("Anna"));
        QVERIFY(request.differences(DocumentContent::of(2, roundTrip(sent))).isEmpty());
        const Props other{prop(1021, QStringLiteral("Boris"))};
        QCOMPARE(request.differences(DocumentContent::of(2, other)),
                 QStringList{"tag 1021 \"Boris\", the request's \"Anna\""});
        // A name the storage's code page cannot hold compares as the
        // archive gives it back, never as another cashier.
        const Props foreign{prop(1021, QStringLiteral("Anna \u2603"))};
        QVERIFY(DocumentContent::of(0, foreign).differences(DocumentContent::of(2, roundTrip(foreign))).isEmpty());
        // An archive that does not show a tag proves nothing by it.
        QVERIFY(request.differences(DocumentContent::of(2, {})).isEmpty());
        QJsonObject note;
        request.write(note);
        QCOMPARE(DocumentContent::read(note).carried, request.carried);
    }
};

QTEST_GUILESS_MAIN(DocumentContentTest)
#include "tst_documentcontent.moc"
