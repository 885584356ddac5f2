// A register's whole working road across the layers, as the register thread
// drives it, on two simulated boards side by side: registration, shift
// opening, a sale, a refund and a correction receipt with their totals in
// the board EEPROM, X and settlements reports, shift closing, the documents'
// trip to the operator and back, and the registration and shift records
// restored from the EEPROM and from the storage archive after the boards
// restart.
//
// Every storage document is made the way the executors make it: build(false),
// the opening command, one 07h per requisite in ascending tag order, the
// completing command, setDocNumber/setFiscalCode, then the signed document
// read back from the archive (45h/46h) and handed to setProperties.

#include "processing/ofdlink.h"
#include "wrappers/simboards.h"

#include "ofdemulator.h"

#include "check.h"
#include "correctioncheck.h"
#include "cycledata.h"
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertybase.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fiscalstorageanswer.h"
#include "fiscalstoragemsg.h"
#include "fscheck.h"
#include "fscorrectioncheck.h"
#include "fscycleclosingreport.h"
#include "fscycleopeningreport.h"
#include "fscyclestatereport.h"
#include "fscyclexreport.h"
#include "fsregistrationreport.h"
#include "fsstatus.h"
#include "regdata.h"
#include "regnumbervalidator.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include <QJsonDocument>
#include <QtTest>

#include <memory>

using pellan::PFiscalDocPropertyBase;

namespace {

// This sizes the register array and sets the number of data rows and the board count awaited after
// the restart. It cannot go below 2, because initTestCase() configures the second register by
// index.
const int BOARDS = 2;
const QString VERSION = QStringLiteral("2.4.1");

// One register's state as the road goes on.
struct Register
{
    // This index addresses the board in the simulator's fault commands and also makes the shop
    // data differ: board 1 expects serial number 101 and gets house number 2 in its address.
    int board = 0;
    // FsWorker, EepromRegisters, CycleTotals and the status lookup are all opened by this key, so
    // one wrong key would mix the records of the two boards.
    QString key;
    quint16 flags = 0;          // registration flag word
    quint8 taxes = 0x01;        // tax systems
    // It is assigned in registration() only after the record has been written to the EEPROM, and
    // later steps use it both as input and as the expected value.
    pellan::RegData reg;
    // This copy follows the EEPROM record: shiftOpening() stores the open shift here and
    // shiftClosing() replaces it with the closed one.
    pellan::CycleData cycle;
    // Every completed document has to be appended, because three checks rest on this list: last()
    // + 1 is the next expected number, first() is the registration, and the size is the count of
    // unsent documents until the exchange with the operator.
    QList<quint32> docs;        // storage documents made, in order
    // The three receipt fields are filled by saleReceipt() and describe the sale only;
    // operatorExchange() and restoredAfterRestart() look the sale up by them.
    quint32 receiptDoc = 0;
    quint32 receiptSign = 0;
    QString receiptQr;

    // The form flag alone decides the document types expected from the archive: board 0 has it
    // clear and gets 3 and 31, board 1 has it set and gets 4 and 41.
    bool bso() const { return flags & pellan::RegData::MakeBso; }
    quint16 receiptType() const { return bso() ? 4 : 3; }
    quint16 correctionType() const { return bso() ? 41 : 31; }
};

// Registration flag word from the boolean requisites of a registration
// document, as the start-up restoration rebuilds it.
quint16 flagsFromRequisites(const QList<PFiscalDocPropertyBase>& props)
{
    // Each pair is a requisite tag and its bit. The result is compared for equality with the whole
    // flag word, so a flag without a pair here would fail the comparison as soon as a register
    // sets it. For example, true values for 1109 and 1110 give 0x0018.
    static const QList<QPair<quint16, quint16>> bits = {
        { 1056, 0x0001 }, { 1002, 0x0002 }, { 1001, 0x0004 }, { 1109, 0x0008 }, { 1110, 0x0010 },
        { 1108, 0x0020 }, { 1221, 0x0040 }, { 1207, 0x0080 }, { 1193, 0x0100 }, { 1126, 0x0200 },
    };
    quint16 flags = 0;
    // A requisite that is absent, null or false leaves its bit clear, so the order and
    // completeness of the list do not matter to the loop.
    for (const PFiscalDocPropertyBase& p : props)
        for (const auto& b : bits)
            if (p && p->tag() == b.first && p->value().toBool())
                flags |= b.second;
    return flags;
}

// A sale as a client sends it: milk at 20 %, chocolate at 10 %, bread with
// no VAT, 494.80 in all; paid 500.00 in cash and 100.00 by card, 105.20 change.
const char* const SALE = R"([
    {"tag": 1021, "value": "Петров П.П."},
    {"tag": 1203, "value": "772345678901"},
    {"tag": 1008, "value": "buyer@example.ru"},
    {"tag": 1059, "fiscprops": [
        {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Молоко"}, {"tag": 1079, "value": 8990},
        {"tag": 1023, "value": "2"}, {"tag": 1199, "value": 1}]},
    {"tag": 1059, "fiscprops": [
        {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Шоколад"}, {"tag": 1079, "value": 12000},
        {"tag": 1023, "value": "1.5"}, {"tag": 1199, "value": 2}]},
    {"tag": 1059, "fiscprops": [
        {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Хлеб"}, {"tag": 1079, "value": 4500},
        {"tag": 1023, "value": "3"}, {"tag": 1199, "value": 6}]},
    {"tag": 1031, "value": 50000},
    {"tag": 1081, "value": 10000}])";
// 2 x 89.90 + 1.5 x 120.00 + 3 x 45.00
const qint64 SALE_TOTAL = 17980 + 18000 + 13500;
const qint64 SALE_CARD = 10000;
// Change is given from the cash, so 500.00 received less 105.20 leaves 394.80, the same as 49480 -
// 10000 = 39480.
const qint64 SALE_CASH = SALE_TOTAL - SALE_CARD;   // what stays in the drawer
const qint64 SALE_RECEIVED = 50000 + SALE_CARD;
// 60000 - 49480 = 10520, that is 105.20.
const qint64 SALE_CHANGE = SALE_RECEIVED - SALE_TOTAL;
// The exact share is 2996.67, so the expected sum is rounded up to the nearest kopeck.
const qint64 SALE_VAT20 = 2997;                    // 179.80 * 20 / 120
// The exact share is 1636.36, which rounds down.
const qint64 SALE_VAT10 = 1636;                    // 180.00 * 10 / 110

// One line of 1.5 x 120.00 paid with exactly 180.00, so there is no change to account for.
// refusedRequisite() uses the same text for the receipt that gets cancelled.
const char* const REFUND = R"([
    {"tag": 1021, "value": "Петров П.П."},
    {"tag": 1059, "fiscprops": [
        {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Шоколад"}, {"tag": 1079, "value": 12000},
        {"tag": 1023, "value": "1.5"}, {"tag": 1199, "value": 2}]},
    {"tag": 1031, "value": 18000}])";
const qint64 REFUND_TOTAL = 18000;
// The refunded line is the sale's own chocolate line, with the same sum and rate, so its VAT is
// the same 16.36.
const qint64 REFUND_VAT10 = SALE_VAT10;

// The basis of the correction is a nested structure under 1174, and its date is written in RFC
// 2822 form, which is why correctionReceipt() parses it back with Qt::RFC2822Date.
const char* const CORRECTION = R"([
    {"tag": 1173, "value": 0},
    {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                                 {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"},
                                 {"tag": 1179, "value": "б/н"}]},
    {"tag": 1021, "value": "Петров П.П."},
    {"tag": 1059, "fiscprops": [
        {"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Неучтённая выручка"}, {"tag": 1079, "value": 25000},
        {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]},
    {"tag": 1031, "value": 25000}])";
const qint64 CORRECTION_TOTAL = 25000;

// Text that is not valid JSON gives an empty list and no error here, so a typing mistake in the
// constants above shows up only in the checks that follow.
QVariantList fromJson(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).toVariant().toList();
}

// Values of one tag in a document's JSON form, looked up through nested
// structures ("fiscprops" of the entries on the way).
QVariantList jsonValues(const QVariantList& props, const QList<int>& path)
{
    // The path names one tag per nesting level and must not be empty. For the sale, { 1059, 1030 }
    // enters each of the three item entries and collects three names, in the order of the entries.
    QVariantList found;
    for (const QVariant& v : props) {
        const QVariantMap m = v.toMap();
        // An entry without a tag reads as 0 and so matches no real requisite.
        if (m.value(QStringLiteral("tag")).toInt() != path.first())
            continue;
        // The last tag of the path yields values; an earlier one only opens its "fiscprops", and
        // the search goes on there with the path shortened by one.
        if (path.size() == 1)
            found << m.value(QStringLiteral("value"));
        else
            found << jsonValues(m.value(QStringLiteral("fiscprops")).toList(), path.mid(1));
    }
    return found;
}

// Looks for a requisite expected exactly once. A missing one and a repeated one both give an
// invalid QVariant, which converts to 0 or an empty string, so a comparison with a non-zero number
// fails in both cases.
QVariant jsonValue(const QVariantMap& doc, const QList<int>& path)
{
    const QVariantList values = jsonValues(doc.value(QStringLiteral("fiscprops")).toList(), path);
    return values.size() == 1 ? values.first() : QVariant();
}

// Takes the first match on the top level only. It suits requisites that occur once; repeated ones
// such as 1059 are gathered by their own loops in the tests.
QVariant propValue(const QList<PFiscalDocPropertyBase>& props, quint16 tag)
{
    for (const PFiscalDocPropertyBase& p : props)
        if (p && p->tag() == tag)
            return p->value();
    return QVariant();
}

// The current time with its milliseconds cut off: 12:30:45.678 becomes 12:30:45.000. The shift
// times made here are later compared for exact equality with what the EEPROM gives back.
QDateTime now()
{
    const QDateTime t = QDateTime::currentDateTime();
    return t.addMSecs(-t.time().msec());
}

// The storage keeps date-times to the minute.
QDateTime toMinute(const QDateTime& t)
{
    // Only the seconds are taken off, so the argument must already be free of milliseconds, as the
    // values from now() are. 12:30:45 becomes 12:30:00.
    return t.addSecs(-t.time().second());
}

// The fiscal sign as a document's JSON form gives it: the storage's own
// 6-byte form read back, or a number.
quint32 signOf(const QList<PFiscalDocPropertyBase>& props)
{
    for (const PFiscalDocPropertyBase& p : props)
        if (p && p->tag() == 1077)
            return p->toBeutyMap(false).value(QStringLiteral("value")).toUInt();
    // Zero stands for a document without a sign, which is also the result for the empty list that
    // readBack() returns on failure.
    return 0;
}

} // namespace

// The slots form one sequence, not independent tests. Qt Test runs them in the order of
// declaration, each for both boards before the next one, and every slot relies on the documents,
// shift state and totals that earlier ones left on the boards and in regs. Moving, adding or
// skipping a slot changes the expected document numbers.
class TestRegisterRoad : public QObject
{
    Q_OBJECT
private:
    // Owns the simulated boards for the whole run; it is filled in initTestCase() and released in
    // cleanupTestCase(), so the slots between them may use it without a check.
    std::unique_ptr<SimBoards> boards;
    // Indexed by the "board" column of the data rows, and carried from slot to slot.
    Register regs[BOARDS];

    // Shared by the _data functions, so that each step runs once per board and a failure names the
    // board it happened on.
    void boardRows()
    {
        QTest::addColumn<int>("board");
        for (int i = 0; i < BOARDS; ++i)
            QTest::newRow(qPrintable(QStringLiteral("board %1").arg(i))) << i;
    }

    Register& current()
    {
        // QFETCH needs the "board" column, so this works only in slots that have a _data function.
        // The reference leads into regs, and what a slot changes through it stays for the next
        // slots.
        QFETCH(int, board);
        return regs[board];
    }

    // The requisites of a document, one 07h each, in ascending tag order;
    // the entries of a repeated tag (item lines) go in the order the document
    // took them, which the property map iterates newest first, so that the
    // storage holds the items in the order of the receipt. A refused
    // requisite cancels the document in the storage.
    static bool sendRequisites(FsWorker& fs, const pellan::BaseFiscalDocument& doc)
    {
        const pellan::FDPropertyMap props = doc.properties();
        // uniqueKeys() gives each tag once in ascending order, so a repeated tag is visited once
        // and all its entries are sent together.
        for (const quint16 tag : props.uniqueKeys()) {
            const QList<PFiscalDocPropertyBase> entries = props.values(tag);
            // The sale's values(1059) come as bread, chocolate, milk; walking them backwards sends
            // milk, chocolate, bread.
            for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
                // The code starts as 0xFF and not 0 because a null entry is refused without
                // calling the storage, and the warning would otherwise show the code of a success.
                quint8 code = 0xFF;
                if (!*it || !fs.sendDocumentData((*it)->serialize(QDataStream::LittleEndian, true), code)) {
                    qWarning() << "requisite" << tag << "refused with" << code;
                    // The answer to the cancellation is dropped, since the caller gets false for
                    // the refused requisite either way. Without the cancellation the storage would
                    // be left with a half-filled document.
                    quint8 ignored = 0;
                    fs.cancelDocument(ignored);
                    return false;
                }
            }
        }
        // Success means only that the requisites were taken. The opening command before this call
        // and the completing command after it belong to the caller.
        return true;
    }

    // The signed document from the archive; fails the test when it cannot be
    // read or is of another type.
    static QList<PFiscalDocPropertyBase> readBack(FsWorker& fs, quint32 docNumber, quint16 expectedType)
    {
        quint16 type = 0;
        quint8 code = 0xFF;
        QList<PFiscalDocPropertyBase> props;
        // The host's present UTC offset is passed for the decoding of times, as the document times
        // being compared come from the host's local clock.
        if (!fs.readDocumentTlv(docNumber, type, props, code, QDateTime::currentDateTime().offsetFromUtc())) {
            qWarning() << "read-back of" << docNumber << "failed with" << code;
            // QVERIFY expands to a bare return and cannot stand in a function that returns a
            // value, so a failure is reported as a warning and an empty list. Callers notice it by
            // checking the list or the values they expect in it.
            return {};
        }
        // A document that exists under the number but has another type is rejected as a whole, for
        // example a type 3 receipt on board 1, where 4 is expected.
        if (type != expectedType) {
            qWarning() << "document" << docNumber << "has type" << type << "instead of" << expectedType;
            return {};
        }
        return props;
    }

    // The registration parameters the storage gives one by one (44h), each
    // answer being the tag and then the property's own length and value.
    static QList<PFiscalDocPropertyBase> registrationParameters(FsWorker& fs)
    {
        QList<PFiscalDocPropertyBase> props;
        pellan::FiscalDocPropertyTemplateLoader loader;
        // The tags asked for are those of document type 1, so the result can never hold a
        // requisite outside that list.
        for (const quint16 tag : pellan::BaseFiscalDocument::tagList(pellan::DocumentType(1))) {
            pellan::FiscalStorageAnswer answer;
            // A parameter the storage does not give is left out without a failure;
            // verifyRegistrationRequisites() then finds it missing if it is one of those it
            // compares.
            if (!fs.readFiscalisationParam(answer, tag))
                continue;
            PFiscalDocPropertyBase p = loader[tag];
            if (!p)
                continue;
            QDataStream in(answer.data());
            // QDataStream reads big-endian by default, while the storage sends the low byte first:
            // tag 1048 (0x0418) arrives as 18 04.
            in.setByteOrder(QDataStream::LittleEndian);
            quint16 answered = 0;
            in >> answered;
            // Reading the tag has moved the stream past its two bytes, which leaves it at the
            // length, where parse() has to start. An answer for another tag, or one too short to
            // hold a tag, is not parsed.
            if (answered == tag && p->parse(in, QDateTime::currentDateTime().offsetFromUtc()))
                props << p;
        }
        return props;
    }

    // The requisites of the registration that the start-up restoration takes
    // back into the registration record. The parameters read one by one are
    // only those of the registration report's tag list, which has neither the
    // tax service site nor the sender's e-mail.
    static void verifyRegistrationRequisites(const QList<PFiscalDocPropertyBase>& props, const pellan::RegData& reg,
                                             bool parametersOnly)
    {
        // A failed check in this helper returns from the helper only, so the caller has to ask
        // QTest::currentTestFailed() before it goes on.
        QVERIFY(!props.isEmpty());
        const QList<QPair<quint16, QString>> expected = {
            { 1048, reg.userName() },       { 1018, reg.userInn() },     { 1037, reg.regNumeber() },
            { 1013, reg.cashBoxSerial() },  { 1041, reg.fsNumber() },    { 1009, reg.paymentAddress() },
            { 1187, reg.paymentPlace() },   { 1017, reg.ofdInn() },      { 1046, reg.ofdName() },
            { 1060, reg.fnsSite() },        { 1117, reg.userEMail() },   { 1021, reg.cashier() },
        };
        const QList<quint16> reportTags = pellan::BaseFiscalDocument::tagList(pellan::DocumentType(1));
        for (const auto& e : expected) {
            // A requisite outside the report's tag list was never asked for by
            // registrationParameters(), so in that mode its absence is expected and it is passed
            // over.
            if (parametersOnly && !reportTags.contains(e.first))
                continue;
            // Trimming lets a value that comes back padded with spaces equal the unpadded one in
            // the record. A missing requisite reads as an empty string and fails against any
            // filled field.
            QCOMPARE(propValue(props, e.first).toString().trimmed(), e.second);
        }
        QCOMPARE(propValue(props, 1062).toInt(), int(reg.taxes()));
        // Only the date is compared, because the record keeps no time of registration.
        QCOMPARE(propValue(props, 1012).toDate(), reg.regDate());
        QCOMPARE(flagsFromRequisites(props), reg.cashboxFlags());
    }

    // A receipt of the client's requisites completed from the registration
    // and the shift, made by the storage (15h, 07h..., 16h) and added to the
    // shift totals; the document is left complete (build(true)).
    static void fiscaliseReceipt(Register& r, FsWorker& fs, const char* requisites, pellan::CheckType kind,
                                 const QDateTime& dt, pellan::FsCheck& doc)
    {
        // The checks here end only this function when they fail, so both callers test
        // QTest::currentTestFailed() right after the call. The register must already have its
        // registration, an open shift and at least one document in docs.
        pellan::Check check;
        QString error;
        QVERIFY2(check.parseProperties(fromJson(requisites), error), qPrintable(error));
        // The client's text carries only the goods, the payments and the people; the data of the
        // organisation, the place and the shift is filled in here from the register's own records.
        check.setUserInn(r.reg.userInn());
        check.setRegNumber(r.reg.regNumeber());
        check.setPrintable(true);
        check.setIsOpened(true);
        check.setCheckType(kind);
        // Only two kinds are told apart: whatever is not CheckIncome is made as a return of
        // income. Corrections therefore do not come through here.
        check.setType(kind == pellan::CheckIncome ? pellan::PaymentIncome : pellan::PaymentIncomeReturn);
        check.setCycleNumber(r.cycle.number());
        check.setPaymentAddress(r.reg.paymentAddress());
        check.setPaymentPlace(r.reg.paymentPlace());
        check.setUserName(r.reg.userName());
        // The balance has to be zero even for the sale, where 600.00 was received for 494.80: the
        // extra 105.20 is change and must not appear as a negative remainder.
        QCOMPARE(check.balance().value(), 0);
        check.setTaxServiceSite(r.reg.fnsSite());
        check.close();

        doc.setRegData(r.reg);
        doc.setCheck(check, dt);
        // The first build comes before the storage has given any numbers and yields the requisites
        // to send. The second, build(true), follows once the receipt number, document number and
        // sign are set.
        QVERIFY(doc.build(false));
        QStringList missing;
        // On failure the message lists the missing requisites, before any command has been sent to
        // the storage.
        QVERIFY2(doc.checkProperties(missing, false), qPrintable(missing.join(", ")));

        quint8 code = 0xFF;
        QVERIFY(fs.beginCheck(dt, code));
        QVERIFY(sendRequisites(fs, doc));
        quint16 receiptNumber = 0;
        quint32 docNumber = 0, sign = 0;
        // The type and total are taken from the check held by the document, not from the local
        // one, so the completing command agrees with the requisites just sent.
        QVERIFY(fs.makeCheck(dt, quint8(doc.check().type()), doc.check().operationsTotal(), code, receiptNumber,
                             docNumber, sign));
        // Storage numbers run on without gaps. Registration is 1 and shift opening 2, so the sale
        // must get 3 and the refund 4.
        QCOMPARE(docNumber, r.docs.last() + 1);
        // The numbers and the sign must be in the document before addCheck(), because the last
        // receipt and document numbers in the EEPROM are updated along with the totals; no
        // separate setLastDocNumber() call is made for receipts.
        doc.setCheckNumber(receiptNumber);
        doc.setDocNumber(docNumber);
        doc.setFiscalCode(sign);
        QVERIFY(CycleTotals(r.key, &r.cycle).addCheck(doc));
        QVERIFY(doc.build(true));
        r.docs << docNumber;
    }

    // Looks the status up by key and needs no FsWorker; the slots use it after readFsInfo() or a
    // command has gone through a worker for the same board.
    static pellan::FsStatus status(const Register& r) { return pellan::FsStatusW::status(r.key); }

    static quint16 unsentDocuments(FsWorker& fs)
    {
        pellan::FiscalStorageAnswer answer;
        pellan::FsOfdTransportState transport;
        // Both a failed command and an answer that cannot be decoded give 0xFFFF, which can never
        // equal the handful of documents this run makes.
        if (!fs.readOfdExchangeStatus(answer) || answer.getFsOfdTransportState(transport) != 0)
            return 0xFFFF;
        return transport.offlineDocsCount();
    }

    // The shift totals structure of a shift report after the sale, the
    // refund and the correction: one income receipt with its payment and VAT
    // parts, one refund, one self-initiated income correction.
    static void verifyShiftTotals(const QVariantMap& json)
    {
        // The sale and the refund make two receipts. The correction is not among them and is
        // counted under 1133 below.
        QCOMPARE(jsonValue(json, { 1194, 1134 }).toInt(), 2);
        QCOMPARE(jsonValue(json, { 1194, 1129, 1135 }).toInt(), 1);
        QCOMPARE(jsonValue(json, { 1194, 1129, 1201 }).toLongLong(), SALE_TOTAL);
        // The income parts have to add up: 39480 in cash and 10000 by card make the 49480 of 1201.
        QCOMPARE(jsonValue(json, { 1194, 1129, 1136 }).toLongLong(), SALE_CASH);
        QCOMPARE(jsonValue(json, { 1194, 1129, 1138 }).toLongLong(), SALE_CARD);
        QCOMPARE(jsonValue(json, { 1194, 1129, 1139 }).toLongLong(), SALE_VAT20);
        QCOMPARE(jsonValue(json, { 1194, 1129, 1140 }).toLongLong(), SALE_VAT10);
        QCOMPARE(jsonValue(json, { 1194, 1130, 1135 }).toInt(), 1);
        QCOMPARE(jsonValue(json, { 1194, 1130, 1201 }).toLongLong(), REFUND_TOTAL);
        // The refund was paid wholly in cash, so its cash part equals its total.
        QCOMPARE(jsonValue(json, { 1194, 1130, 1136 }).toLongLong(), REFUND_TOTAL);
        QCOMPARE(jsonValue(json, { 1194, 1133, 1144 }).toInt(), 1);
        // 1144 counts all corrections, while 1148 inside 1145 counts those of one kind with their
        // sums beside it; with a single correction both are 1.
        QCOMPARE(jsonValue(json, { 1194, 1133, 1145, 1148 }).toInt(), 1);
        QCOMPARE(jsonValue(json, { 1194, 1133, 1145, 1136 }).toLongLong(), CORRECTION_TOTAL);
    }

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        // If this fails, Qt Test runs none of the slots, so they need not check again that the
        // boards are up.
        QVERIFY2(boards->start(BOARDS), qPrintable(boards->sim.errorString()));
        // The dump file name is a static setting, so it is set once, before operatorExchange()
        // creates the first link, and it points into the run's own directory.
        OfdWorker::setDumpFileName(boards->dir.filePath(QStringLiteral("var/ofd_file.bin")));
        for (int i = 0; i < BOARDS; ++i) {
            regs[i].board = i;
            regs[i].key = SimBoards::keyOf(i);
        }
        // The second register sells services and excisable goods on strict
        // reporting forms under the simplified tax system.
        regs[1].flags = pellan::RegData::MakeBso | pellan::RegData::AllowServices | pellan::RegData::ExcisableGoods;
        // The value differs from the first register's 0x01, so a record that landed on the wrong
        // board would fail the checks of 1062 and 1055.
        regs[1].taxes = 0x02;
    }
    void cleanupTestCase() { boards.reset(); }

    void registration_data() { boardRows(); }
    // Takes a fresh board through its first document and leaves the complete record in the EEPROM
    // and in r.reg, on which all later slots depend.
    void registration()
    {
        Register& r = current();
        FsWorker fs(r.key);
        QVERIFY(fs.readFsInfo());
        // The storage must not be registered yet; phase 1 here becomes 3 once the registration
        // report is made.
        QCOMPARE(int(status(r).phase()), 1);

        // What the board knows of itself, completed by the shop's request.
        EepromRegisters eeprom(r.key);
        pellan::RegData reg;
        QCOMPARE(eeprom.getRegData(reg), EepromNoError);
        // The serial number comes from the board and not from the test: 100 for the first and 101
        // for the second.
        QCOMPARE(reg.cashBoxSerial(), QString::number(100 + r.board));
        const QString inn = QStringLiteral("7707083893");
        reg.setUserInn(inn);
        // The registration number is calculated from the serial number and the INN, so it can be
        // made only after both are known, and it has to be made anew if either changes.
        reg.setRegNumeber(QString::fromLatin1(
                pellan::RegNumberValidator::create("1", reg.cashBoxSerial().toLongLong(), inn.toLatin1())));
        reg.setUserName(QStringLiteral("ООО \"Ромашка\" №%1").arg(r.board));
        reg.setCashboxFlags(r.flags);
        reg.setTaxes(r.taxes);
        reg.setAgentFlags(0);
        reg.setCashier(QStringLiteral("Иванова А.П."));
        reg.setCashierInn(QStringLiteral("500100732259"));
        reg.setPaymentAddress(QStringLiteral("г. Москва, ул. Тверская, д. %1").arg(1 + r.board));
        reg.setPaymentPlace(QStringLiteral("Магазин"));
        reg.setOfdInn(QStringLiteral("7704211201"));
        reg.setOfdName(QStringLiteral("ОФД"));
        reg.setFnsSite(QStringLiteral("www.nalog.gov.ru"));
        reg.setUserEMail(QStringLiteral("shop@example.ru"));
        QVERIFY(reg.isValid());

        // One moment serves the report, the completing command and the registration date, so they
        // cannot fall on different days around midnight.
        const QDateTime dt = now();
        pellan::FsRegistrationReport report;
        report.setData(reg, VERSION, dt);
        QVERIFY(report.build(false));
        quint8 code = 0xFF;
        QVERIFY(fs.beginRegistration(pellan::FiscalisationType::Registration, code));
        QVERIFY(sendRequisites(fs, report));
        pellan::FiscalStorageAnswer answer;
        // The command takes only the low six bits of the flag word: 0x0045 would be passed as
        // 0x05. The higher flags are carried by the requisites, from which flagsFromRequisites()
        // rebuilds the whole word.
        QVERIFY(fs.makeRegistrationReport(dt, reg.userInn(), reg.regNumeber(), reg.taxes(),
                                          quint8(reg.cashboxRegistrationFlags() & 0x3F), answer));
        quint32 doc = 0, sign = 0;
        QCOMPARE(int(answer.getDocResult(doc, sign)), 0);
        // An empty storage numbers its documents from 1, and every later expected number is
        // counted from here.
        QCOMPARE(doc, 1u);
        QCOMPARE(int(status(r).phase()), 3);

        // The storage number and the date join the record only after the storage has accepted the
        // registration, and before the record is written to the EEPROM, so no half-registered
        // state is stored.
        reg.setFsNumber(status(r).fsNumber());
        reg.setRegDate(dt.date());
        QCOMPARE(eeprom.setRegData(reg), EepromNoError);
        QCOMPARE(eeprom.setLastDocNumber(qint32(doc)), EepromNoError);
        r.reg = reg;
        r.docs << doc;

        // The data is set again because the record has since gained the storage number and the
        // registration date.
        report.setData(reg, VERSION, dt);
        report.setDocNumber(doc);
        report.setFiscalCode(sign);
        const QList<PFiscalDocPropertyBase> props = readBack(fs, doc, 1);
        QVERIFY(!props.isEmpty());
        report.setProperties(props);
        const QVariantMap json = report.toBeutyMap(true);
        QCOMPARE(json.value("docType").toInt(), 1);
        QCOMPARE(json.value("docNumber").toUInt(), doc);
        QCOMPARE(jsonValue(json, { 1018 }).toString().trimmed(), inn);
        QCOMPARE(jsonValue(json, { 1037 }).toString().trimmed(), reg.regNumeber());
        QCOMPARE(jsonValue(json, { 1041 }).toString(), reg.fsNumber());
        QCOMPARE(jsonValue(json, { 1048 }).toString(), reg.userName());
        QCOMPARE(jsonValue(json, { 1077 }).toUInt(), sign);
    }

    void shiftOpening_data() { boardRows(); }
    // Opens shift 1 in the storage, then writes the shift record and clears the totals in the
    // EEPROM, so that the receipts that follow are summed from zero.
    void shiftOpening()
    {
        Register& r = current();
        FsWorker fs(r.key);
        EepromRegisters eeprom(r.key);
        pellan::CycleData cycle;
        QCOMPARE(eeprom.getCycleData(cycle), EepromNoError);
        // No shift has been opened on this board yet, so the stored number is 0 and the report is
        // built for number 1.
        QCOMPARE(int(cycle.number()), 0);
        cycle.setNumber(cycle.number() + 1);
        cycle.setOpened(now());

        pellan::FsCycleOpeningReport report;
        report.setCashierName(r.reg.cashier());
        report.setCashierInn(r.reg.cashierInn());
        report.setRegData(r.reg, VERSION);
        report.setCycle(cycle);
        QVERIFY(report.build(false));
        quint8 code = 0xFF;
        QVERIFY(fs.beginCycleOpen(cycle.opened(), code));
        QVERIFY(sendRequisites(fs, report));
        quint16 shift = 0;
        quint32 doc = 0, sign = 0;
        QVERIFY(fs.finishCycleOpen(code, shift, doc, sign));
        QCOMPARE(shift, quint16(1));
        QCOMPARE(doc, r.docs.last() + 1);

        // The number given by the storage is the one that counts; the number calculated above
        // served only to build the report. Empty flags mark the shift as open.
        cycle.setNumber(shift);
        cycle.setFlags(pellan::CycleData::Flags());
        report.setCycle(cycle);
        report.setDocNumber(doc);
        report.setFiscalCode(sign);
        QCOMPARE(eeprom.setCycleData(cycle), EepromNoError);
        QCOMPARE(eeprom.setLastDocNumber(qint32(doc)), EepromNoError);
        // The totals must be reset before the first receipt, since addCheck() adds to whatever the
        // EEPROM holds.
        QVERIFY(CycleTotals(r.key, &cycle).resetTotals(false));
        r.cycle = cycle;
        r.docs << doc;

        pellan::FsStatus st;
        // The status is read again from the storage, so the checks below see it as it is after the
        // document was completed.
        QVERIFY(fs.updateFsStatus(st));
        QVERIFY(st.cycleIsOpen());
        QVERIFY(st.fiscalized());
        QCOMPARE(st.lastDocNumber(), doc);
        QCOMPARE(st.lastDocDt(), toMinute(cycle.opened()));
        QVERIFY(!st.hasDocumentData());
        const QList<PFiscalDocPropertyBase> props = readBack(fs, doc, 2);
        QVERIFY(!props.isEmpty());
        report.setProperties(props);
        report.addRequisitesForPrint();
        const QVariantMap json = report.toBeutyMap(true);
        QCOMPARE(json.value("docType").toInt(), 2);
        QCOMPARE(jsonValue(json, { 1038 }).toInt(), 1);
        QCOMPARE(jsonValue(json, { 1021 }).toString(), r.reg.cashier());
        QCOMPARE(propValue(props, 1012).toDateTime(), toMinute(cycle.opened()));
        QCOMPARE(jsonValue(json, { 1077 }).toUInt(), sign);

        bool open = false;
        quint16 receipts = 0;
        // The storage's own view of the shift replaces the local number and must agree with the
        // EEPROM record read next.
        QVERIFY(fs.readCurrentCycleData(open, shift, receipts, code));
        QVERIFY(open);
        QCOMPARE(shift, cycle.number());
        pellan::CycleData stored;
        QCOMPARE(eeprom.getCycleData(stored), EepromNoError);
        QCOMPARE(stored.number(), cycle.number());
        QVERIFY(!(stored.flags() & pellan::CycleData::CycleClosed));
        // Unlike the storage, the EEPROM keeps the seconds, so this comparison is exact and needs
        // no toMinute().
        QCOMPARE(stored.opened(), cycle.opened());
    }

    // A sale from the client's requisites to a signed receipt: totals, change,
    // VAT sums, fiscal sign and QR text agree between the document built here,
    // the one the storage signed and the EEPROM totals.
    void saleReceipt_data() { boardRows(); }
    void saleReceipt()
    {
        Register& r = current();
        FsWorker fs(r.key);

        pellan::FsCheck doc(r.bso());
        const QDateTime dt = now();
        fiscaliseReceipt(r, fs, SALE, pellan::CheckIncome, dt, doc);
        // A failed check inside fiscaliseReceipt() leaves only that function; without this test
        // the slot would go on with a half-made document.
        if (QTest::currentTestFailed())
            return;
        const quint16 receiptNumber = doc.checkNumber();
        const quint32 docNumber = doc.docNumber();
        const quint32 sign = doc.fiscalCode();
        QCOMPARE(receiptNumber, quint16(1));

        const QVariantMap answer = doc.buildBeutyMap(false);
        QCOMPARE(answer.value("docType").toInt(), int(r.receiptType()));
        QCOMPARE(jsonValue(answer, { 1020 }).toLongLong(), SALE_TOTAL);
        // The client sent 500.00 as cash, but the finished receipt shows 394.80: the change is
        // taken off 1031 and shown apart in 3002, next to the sum received in 3003.
        QCOMPARE(jsonValue(answer, { 1031 }).toLongLong(), SALE_CASH);
        QCOMPARE(jsonValue(answer, { 1081 }).toLongLong(), SALE_CARD);
        QCOMPARE(jsonValue(answer, { 3002 }).toLongLong(), SALE_CHANGE);
        QCOMPARE(jsonValue(answer, { 3003 }).toLongLong(), SALE_RECEIVED);
        QCOMPARE(jsonValue(answer, { 1077 }).toUInt(), sign);
        QCOMPARE(jsonValues(answer.value("fiscprops").toList(), { 1059, 1030 }),
                 (QVariantList{ "Молоко", "Шоколад", "Хлеб" }));

        // The document as the storage signed it, read back as for a reprint.
        const QList<PFiscalDocPropertyBase> props = readBack(fs, docNumber, r.receiptType());
        QVERIFY(!props.isEmpty());
        QCOMPARE(propValue(props, 1020).toLongLong(), SALE_TOTAL);
        QCOMPARE(propValue(props, 1081).toLongLong(), SALE_CARD);
        QCOMPARE(propValue(props, 1102).toLongLong(), SALE_VAT20);
        QCOMPARE(propValue(props, 1103).toLongLong(), SALE_VAT10);
        QCOMPARE(propValue(props, 1054).toInt(), 1);
        QCOMPARE(propValue(props, 1042).toInt(), 1);
        QCOMPARE(propValue(props, 1055).toInt(), int(r.taxes));
        QList<PFiscalDocPropertyBase> archivedItems;
        for (const PFiscalDocPropertyBase& p : props)
            if (p->tag() == 1059)
                archivedItems << p;
        QCOMPARE(archivedItems.size(), 3);
        // The first archived item is milk because sendRequisites() undoes the newest-first order
        // of the property map.
        QCOMPARE(jsonValues(archivedItems.first()->toBeutyMap(false).value("fiscprops").toList(), { 1030 }),
                 QVariantList{ "Молоко" });
        // What the register prints only never reaches the storage.
        for (const PFiscalDocPropertyBase& p : props)
            QVERIFY2(p->tag() < 3000, qPrintable(QString::number(p->tag())));
        QCOMPARE(propValue(props, 1038).toInt(), int(r.cycle.number()));
        QCOMPARE(signOf(props), sign);
        // The reprint knows nothing of the original check: it gets the document number, the
        // archived requisites and the registration record, and must rebuild the same receipt from
        // these alone.
        pellan::FsCheck reprint(r.bso());
        reprint.setDocNumber(docNumber);
        reprint.setProperties(props);
        reprint.setRegData(r.reg);
        QCOMPARE(reprint.checkDt(), toMinute(dt));
        // The time in the QR text stops at the minute, so the text built from the archive can
        // equal the one built at the sale. The sum is written in roubles with two decimals: 49480
        // gives s=494.80.
        const QString qr = QStringLiteral("t=%1&s=%2&fn=%3&i=%4&fp=%5&n=1")
                                   .arg(dt.toString(QStringLiteral("yyyyMMddTHHmm")))
                                   .arg(QString::number(SALE_TOTAL / 100.0, 'f', 2), r.reg.fsNumber())
                                   .arg(docNumber)
                                   .arg(sign);
        QCOMPARE(reprint.qrCode(), qr);
        // The items come back from the archive in the order of the receipt.
        const QVariantMap reprinted = reprint.buildBeutyMap(false);
        const QVariantList items = reprinted.value("fiscprops").toList();
        QCOMPARE(jsonValues(items, { 1059, 1030 }), (QVariantList{ "Молоко", "Шоколад", "Хлеб" }));
        QCOMPARE(jsonValues(items, { 1059, 1079 }), (QVariantList{ 8990, 12000, 4500 }));
        QCOMPARE(jsonValues(items, { 1059, 1199 }), (QVariantList{ 1, 2, 6 }));
        // The sums follow from the prices above and the quantities: 2 x 8990, 1.5 x 12000 and 3 x
        // 4500.
        QCOMPARE(jsonValues(items, { 1059, 1043 }), (QVariantList{ 17980, 18000, 13500 }));
        QCOMPARE(jsonValue(reprinted, { 1020 }).toLongLong(), SALE_TOTAL);
        QCOMPARE(jsonValue(reprinted, { 1077 }).toUInt(), sign);
        QCOMPARE(doc.qrCode(), qr);
        r.receiptDoc = docNumber;
        r.receiptSign = sign;
        r.receiptQr = qr;

        OperationTotals totals;
        QVERIFY(CycleTotals(r.key, &r.cycle).getTotals(pellan::CheckIncome, totals));
        QCOMPARE(totals.totalSum().value(), SALE_TOTAL);
        QCOMPARE(totals.cashSum().value(), SALE_CASH);
        QCOMPARE(totals.electronicSum().value(), SALE_CARD);
        QCOMPARE(totals.vat20Sum().value(), SALE_VAT20);
        QCOMPARE(totals.vat10Sum().value(), SALE_VAT10);
        EepromRegisters eeprom(r.key);
        brass::FixNumber cash;
        QCOMPARE(eeprom.getCash(cash), EepromNoError);
        // Only the cash that stays counts for the drawer, so it holds 394.80 and not the 500.00
        // handed over or the receipt's total.
        QCOMPARE(cash.value(), SALE_CASH);
        quint16 last = 0;
        QCOMPARE(eeprom.getLastCheckNumber(last), EepromNoError);
        QCOMPARE(last, receiptNumber);
        qint32 lastDoc = 0;
        QCOMPARE(eeprom.getLastDocNumber(lastDoc), EepromNoError);
        QCOMPARE(quint32(lastDoc), docNumber);
    }

    // A requisite the storage refuses in the middle of a receipt: the
    // receipt is cancelled (06h), nothing of it is counted, and the storage
    // takes the next receipt with the numbers the cancelled one would have had.
    void refusedRequisite_data() { boardRows(); }
    void refusedRequisite()
    {
        Register& r = current();
        FsWorker fs(r.key);
        // This check gets no organisation or shift data, since the document is meant to be refused
        // before it is complete.
        pellan::Check check;
        QString error;
        QVERIFY2(check.parseProperties(fromJson(REFUND), error), qPrintable(error));
        check.setCheckType(pellan::CheckIncomeReturn);
        check.setType(pellan::PaymentIncomeReturn);
        check.close();
        pellan::FsCheck doc(r.bso());
        doc.setRegData(r.reg);
        doc.setCheck(check, now());
        QVERIFY(doc.build(false));
        // The document needs enough requisites for the refusal to fall among them.
        QVERIFY(doc.properties().size() > 3);

        // The fault is set on this board only and is lifted again before the status is read, so
        // that it cannot reach the refund in the next slot.
        QVERIFY(boards->sim.fault(r.board, { "answer", "0x07", "0x14", "1" }));
        quint8 code = 0xFF;
        QVERIFY(fs.beginCheck(doc.checkDt(), code));
        // By the time false comes back, sendRequisites() has already cancelled the document; the
        // status below shows that nothing of it is left open.
        QVERIFY(!sendRequisites(fs, doc));
        QVERIFY(boards->sim.clearFaults(r.board));

        pellan::FsStatus st;
        QVERIFY(fs.updateFsStatus(st));
        QVERIFY(!st.hasDocumentData());
        QCOMPARE(int(st.docType()), 0);
        QCOMPARE(st.lastDocNumber(), r.docs.last());
        bool open = false;
        quint16 shift = 0, receipts = 0;
        QVERIFY(fs.readCurrentCycleData(open, shift, receipts, code));
        QVERIFY(open);
        // The storage still counts the sale alone, so the cancelled receipt has used up no receipt
        // number.
        QCOMPARE(int(receipts), 1);
        OperationTotals totals;
        QVERIFY(CycleTotals(r.key, &r.cycle).getTotals(pellan::CheckIncomeReturn, totals));
        QCOMPARE(int(totals.count()), 0);
    }

    // A refund of the chocolate in cash: its own totals, the drawer gives the
    // money back.
    void refundReceipt_data() { boardRows(); }
    void refundReceipt()
    {
        Register& r = current();
        FsWorker fs(r.key);
        pellan::FsCheck doc(r.bso());
        fiscaliseReceipt(r, fs, REFUND, pellan::CheckIncomeReturn, now(), doc);
        if (QTest::currentTestFailed())
            return;
        // The number directly follows the sale's 1, although a refund was started and cancelled in
        // between.
        QCOMPARE(doc.checkNumber(), quint16(2));
        const QList<PFiscalDocPropertyBase> props = readBack(fs, doc.docNumber(), r.receiptType());
        QCOMPARE(propValue(props, 1054).toInt(), 2);
        QCOMPARE(propValue(props, 1020).toLongLong(), REFUND_TOTAL);
        QCOMPARE(propValue(props, 1103).toLongLong(), REFUND_VAT10);
        QCOMPARE(signOf(props), doc.fiscalCode());

        OperationTotals totals;
        QVERIFY(CycleTotals(r.key, &r.cycle).getTotals(pellan::CheckIncomeReturn, totals));
        QCOMPARE(int(totals.count()), 1);
        QCOMPARE(totals.totalSum().value(), REFUND_TOTAL);
        QCOMPARE(totals.cashSum().value(), REFUND_TOTAL);
        QCOMPARE(totals.vat10Sum().value(), REFUND_VAT10);
        // The income totals are read once more to show that the refund was entered under its own
        // operation and not taken off the sale's.
        QVERIFY(CycleTotals(r.key, &r.cycle).getTotals(pellan::CheckIncome, totals));
        QCOMPARE(totals.totalSum().value(), SALE_TOTAL);
        brass::FixNumber cash;
        QCOMPARE(EepromRegisters(r.key).getCash(cash), EepromNoError);
        // 39480 - 18000 leaves 21480 in the drawer.
        QCOMPARE(cash.value(), SALE_CASH - REFUND_TOTAL);
    }

    void correctionReceipt_data() { boardRows(); }
    // Follows the same course as fiscaliseReceipt(), but with its own opening command, document
    // class and totals call. makeCheck() completes both kinds.
    void correctionReceipt()
    {
        Register& r = current();
        FsWorker fs(r.key);

        pellan::CorrectionCheck check;
        check.setCheckType(pellan::CheckIncomeCorrection);
        QString error;
        QVERIFY2(check.parseProperties(fromJson(CORRECTION), error), qPrintable(error));
        check.setUserInn(r.reg.userInn());
        check.setRegNumber(r.reg.regNumeber());
        check.setPrintable(true);
        check.setIsOpened(true);
        check.setType(pellan::PaymentIncome);
        check.setCycleNumber(r.cycle.number());
        check.setUserName(r.reg.userName());
        // This pays whatever balance is left after parsing. The archived 1031 must still be
        // exactly 250.00, so the cash the client already stated must not be counted twice.
        check.addPayment(pellan::CheckPayment(pellan::MoneyType(1), check.balance()));

        pellan::FsCorrectionCheck doc(r.bso());
        doc.setRegData(r.reg);
        doc.setCheck(check, now());
        QVERIFY(doc.build(false));
        QStringList missing;
        QVERIFY2(doc.checkProperties(missing, false), qPrintable(missing.join(", ")));
        quint8 code = 0xFF;
        QVERIFY(fs.beginCorrectionCheck(doc.checkDt(), code));
        QVERIFY(sendRequisites(fs, doc));
        quint16 receiptNumber = 0;
        quint32 docNumber = 0, sign = 0;
        QVERIFY(fs.makeCheck(doc.checkDt(), quint8(doc.check().type()), doc.check().operationsTotal(), code,
                             receiptNumber, docNumber, sign));
        // Corrections share the numbering of ordinary receipts within the shift, so this one
        // follows the refund's 2.
        QCOMPARE(receiptNumber, quint16(3));
        doc.setCheckNumber(receiptNumber);
        doc.setDocNumber(docNumber);
        doc.setFiscalCode(sign);
        QVERIFY(CycleTotals(r.key, &r.cycle).addCorrectionCheck(doc));
        QVERIFY(doc.build(true));
        r.docs << docNumber;

        const QVariantMap answer = doc.buildBeutyMap(false);
        QCOMPARE(answer.value("docType").toInt(), int(r.correctionType()));
        QCOMPARE(jsonValue(answer, { 1020 }).toLongLong(), CORRECTION_TOTAL);
        QCOMPARE(jsonValue(answer, { 1173 }).toInt(), 0);
        QCOMPARE(jsonValue(answer, { 1077 }).toUInt(), sign);

        const QList<PFiscalDocPropertyBase> props = readBack(fs, docNumber, r.correctionType());
        QVERIFY(!props.isEmpty());
        QCOMPARE(propValue(props, 1020).toLongLong(), CORRECTION_TOTAL);
        QCOMPARE(propValue(props, 1031).toLongLong(), CORRECTION_TOTAL);
        QCOMPARE(propValue(props, 1173).toInt(), 0);
        // The entry is wrapped in a list so that jsonValues() can start its path at 1174 itself.
        QVariantList basis;
        for (const PFiscalDocPropertyBase& p : props)
            if (p->tag() == 1174)
                basis << p->toBeutyMap(false);
        QCOMPARE(basis.size(), 1);
        QCOMPARE(jsonValues(basis, { 1174, 1177 }), QVariantList{ "Неучтённая выручка" });
        QCOMPARE(jsonValues(basis, { 1174, 1179 }), QVariantList{ "б/н" });
        // Only the calendar date is compared, so the 10:00 UTC of the client's text may come back
        // as another hour.
        const QDate basisDate(2021, 1, 25);
        QCOMPARE(QDateTime::fromString(jsonValue(answer, { 1174, 1178 }).toString(), Qt::RFC2822Date).date(),
                 basisDate);
        QCOMPARE(QDateTime::fromString(jsonValues(basis, { 1174, 1178 }).value(0).toString(), Qt::RFC2822Date).date(),
                 basisDate);
        QCOMPARE(propValue(props, 1054).toInt(), 1);
        QCOMPARE(signOf(props), sign);

        OperationTotals totals;
        QVERIFY(CycleTotals(r.key, &r.cycle).getTotals(pellan::CheckIncomeCorrection, totals));
        QCOMPARE(totals.grossTotal().value(), CORRECTION_TOTAL);
        QCOMPARE(totals.cashSum().value(), CORRECTION_TOTAL);
        QCOMPARE(int(totals.selfCorrectionsCount()), 1);
        QCOMPARE(int(totals.orderCorrectionsCount()), 0);
        // The sale's totals are untouched by the correction, the drawer is not.
        QVERIFY(CycleTotals(r.key, &r.cycle).getTotals(pellan::CheckIncome, totals));
        QCOMPARE(totals.totalSum().value(), SALE_TOTAL);
        brass::FixNumber cash;
        QCOMPARE(EepromRegisters(r.key).getCash(cash), EepromNoError);
        // 39480 - 18000 + 25000 = 46480.
        QCOMPARE(cash.value(), SALE_CASH - REFUND_TOTAL + CORRECTION_TOTAL);
    }

    // The X report shows the shift's totals from the EEPROM; it is no storage
    // document.
    void xReport_data() { boardRows(); }
    void xReport()
    {
        Register& r = current();
        FsWorker fs(r.key);
        // The count of unsent documents is taken before and after the report; it must not change,
        // as nothing is sent to the storage to be signed.
        const quint16 unsent = unsentDocuments(fs);
        pellan::CycleData cycle;
        QCOMPARE(EepromRegisters(r.key).getCycleData(cycle), EepromNoError);
        QVERIFY(!(cycle.flags() & pellan::CycleData::CycleClosed));
        // The closing time goes into this local copy for the report only. It is not written back,
        // so the shift stays open in the EEPROM for the slots that follow.
        cycle.setClosed(now());

        pellan::FsCycleXReport report;
        report.setData(r.reg);
        report.setCycle(cycle);
        report.setCaption(QStringLiteral("X Report"));
        report.setTotalCycleData(CycleTotals(r.key, &r.cycle).makeTotalsProperty(false, true, r.bso()).staticCast<pellan::FiscalDocPropertyBase>());
        QVERIFY(report.totalCycleData());
        QVERIFY(report.build(true));
        const QVariantMap json = report.toBeutyMap(true);
        QCOMPARE(jsonValue(json, { 1038 }).toInt(), int(r.cycle.number()));
        verifyShiftTotals(json);
        QCOMPARE(unsentDocuments(fs), unsent);
    }

    void settlementsReport_data() { boardRows(); }
    void settlementsReport()
    {
        Register& r = current();
        FsWorker fs(r.key);
        const quint16 unsent = unsentDocuments(fs);
        // Five documents exist by now: registration, shift opening, sale, refund and correction.
        // None has gone to the operator.
        QCOMPARE(int(unsent), r.docs.size());

        pellan::FsCycleStateReport report;
        report.setRegData(r.reg);
        report.setCycle(r.cycle);
        QVERIFY(report.build(false));
        const QDateTime dt = now();
        quint8 code = 0xFF;
        QVERIFY(fs.beginCalcReport(dt, code));
        QVERIFY(sendRequisites(fs, report));
        quint32 docNumber = 0, sign = 0;
        QDate firstUnsent;
        QVERIFY(fs.makeCalcReport(code, 0, firstUnsent, docNumber, sign));
        QCOMPARE(docNumber, r.docs.last() + 1);
        r.docs << docNumber;
        // This report does not pass through CycleTotals, so the last document number has to be
        // written to the EEPROM here.
        QCOMPARE(EepromRegisters(r.key).setLastDocNumber(qint32(docNumber)), EepromNoError);

        const QList<PFiscalDocPropertyBase> props = readBack(fs, docNumber, 21);
        QVERIFY(!props.isEmpty());
        report.setProperties(props);
        report.setDocNumber(docNumber);
        report.setFiscalCode(sign);
        const QVariantMap json = report.toBeutyMap(true);
        QCOMPARE(json.value("docType").toInt(), 21);
        // The report gives the count as it stood before the report itself: 5, although it then
        // becomes the sixth unsent document.
        QCOMPARE(jsonValue(json, { 1097 }).toInt(), int(unsent));
        // The oldest unsent document is the registration.
        QCOMPARE(propValue(props, 1116).toUInt(), r.docs.first());
        QCOMPARE(propValue(props, 1098).toDate(), r.reg.regDate());
        QCOMPARE(jsonValue(json, { 1077 }).toUInt(), sign);
    }

    void shiftClosing_data() { boardRows(); }
    void shiftClosing()
    {
        Register& r = current();
        FsWorker fs(r.key);
        EepromRegisters eeprom(r.key);
        pellan::CycleData cycle;
        QCOMPARE(eeprom.getCycleData(cycle), EepromNoError);
        // The totals are collected before the closing and kept in a local pointer. They are
        // attached to the report only after the archived document has been read back, so they are
        // not part of what sendRequisites() sends.
        const QSharedPointer<pellan::FiscalDocComplexProperty> totals =
                CycleTotals(r.key, &r.cycle).makeTotalsProperty(false, false, r.bso());
        QVERIFY(totals);
        cycle.setClosed(now());

        pellan::FsCycleClosingReport report;
        report.setCashierName(r.reg.cashier());
        report.setCashierInn(r.reg.cashierInn());
        report.setData(r.reg);
        report.setCycle(cycle);
        QVERIFY(report.build(false));
        quint8 code = 0xFF;
        QVERIFY(fs.beginCycleClose(cycle.closed(), code));
        QVERIFY(sendRequisites(fs, report));
        quint16 shift = 0;
        quint32 docNumber = 0, sign = 0;
        QVERIFY(fs.finishCycleClose(code, shift, docNumber, sign));
        QCOMPARE(shift, r.cycle.number());
        // The closing report is the seventh document of the run.
        QCOMPARE(docNumber, r.docs.last() + 1);
        r.docs << docNumber;

        cycle.setNumber(shift);
        cycle.setFlags(pellan::CycleData::CycleClosed);
        report.setCycle(cycle);
        report.setDocNumber(docNumber);
        report.setFiscalCode(sign);
        QCOMPARE(eeprom.setCycleData(cycle), EepromNoError);
        QCOMPARE(eeprom.setLastDocNumber(qint32(docNumber)), EepromNoError);
        r.cycle = cycle;

        const QList<PFiscalDocPropertyBase> props = readBack(fs, docNumber, 5);
        QVERIFY(!props.isEmpty());
        report.setProperties(props);
        // This follows setProperties(), so the totals are added to the requisites from the
        // archive; verifyShiftTotals() needs their 1194 structure.
        report.setTotalCycleData(totals.staticCast<pellan::FiscalDocPropertyBase>());
        const QVariantMap json = report.toBeutyMap(true);
        QCOMPARE(json.value("docType").toInt(), 5);
        QCOMPARE(jsonValue(json, { 1038 }).toInt(), int(shift));
        // The sale, the refund and the correction are counted together here, while 1134 in the
        // totals counts only the first two.
        QCOMPARE(jsonValue(json, { 1118 }).toInt(), 3);
        QCOMPARE(jsonValue(json, { 1077 }).toUInt(), sign);
        verifyShiftTotals(json);

        // The variable starts as true, so a call that left it untouched would fail the check.
        bool open = true;
        quint16 receipts = 0;
        QVERIFY(fs.readCurrentCycleData(open, shift, receipts, code));
        QVERIFY(!open);
        QCOMPARE(shift, r.cycle.number());
        pellan::FsStatus st;
        QVERIFY(fs.updateFsStatus(st));
        QVERIFY(!st.cycleIsOpen());
        QCOMPARE(st.lastDocNumber(), docNumber);
        QCOMPARE(st.lastDocDt(), toMinute(cycle.closed()));
    }

    // The documents the storage holds for the operator go out through the
    // operator link; each receipt written back takes one off the count.
    void operatorExchange_data() { boardRows(); }
    void operatorExchange()
    {
        Register& r = current();
        FsWorker fs(r.key);
        QCOMPARE(int(unsentDocuments(fs)), r.docs.size());

        OfdEmulator ofd;
        QVERIFY(ofd.listen());
        // The link talks to the emulator on the same machine, on the port the emulator took when
        // it began to listen.
        OfdLink link(r.key, QStringLiteral("127.0.0.1"), ofd.port());
        QVERIFY(fs.setOfdConnectionState(1));
        // Each round has to finish before the next one starts: the message is read, sent and
        // answered, and the receipt is written back. With seven documents, six are left after the
        // first round and none after the last.
        for (int sent = 1; sent <= r.docs.size(); ++sent) {
            QByteArray message;
            QVERIFY(fs.readOfdMessage(message));
            link.send(message);
            // The receipt arrives through the event loop, so the check is repeated while events
            // are processed until it comes or the wait runs out.
            QTRY_COMPARE(link.receipts.size(), sent);
            pellan::FiscalStorageAnswer answer;
            QVERIFY(fs.sendOfdReceipt(link.receipts.last(), answer));
            QCOMPARE(int(answer.answerCode()), 0);
            QCOMPARE(int(unsentDocuments(fs)), r.docs.size() - sent);
        }
        QVERIFY(fs.setOfdConnectionState(0));

        const QList<OfdEmulator::Record> records = ofd.records();
        QCOMPARE(records.size(), r.docs.size());
        for (int i = 0; i < records.size(); ++i) {
            QVERIFY2(records.at(i).accepted, qPrintable(records.at(i).error));
            QCOMPARE(records.at(i).fsNumber, r.reg.fsNumber());
            // The operator gets the documents in the order they were made, which is also the order
            // of docs.
            QCOMPARE(records.at(i).docNumber, r.docs.at(i));
        }
        quint8 docType = 0;
        bool confirmed = false;
        pellan::FiscalStorageAnswer answer;
        QVERIFY(fs.findDocument(r.receiptDoc, docType, confirmed, answer));
        QVERIFY(confirmed);
        // The storage keeps the operator's confirmation of each document.
        QDateTime confirmedAt;
        QByteArray operatorSign;
        QVERIFY(fs.readDocumentReceipt(r.receiptDoc, confirmedAt, operatorSign, answer));
        QVERIFY(confirmedAt.isValid());
        // A whole day of tolerance keeps a difference between the time zones of the two clocks
        // from failing the check.
        QVERIFY(qAbs(confirmedAt.secsTo(QDateTime::currentDateTime())) < 24 * 3600);
        QCOMPARE(operatorSign.size(), 18);
        pellan::FsOfdTransportState transport;
        QVERIFY(fs.readOfdExchangeStatus(answer));
        QCOMPARE(int(answer.getFsOfdTransportState(transport)), 0);
        QCOMPARE(int(transport.offlineDocsCount()), 0);
        // Only the two bits of the mask have to be clear; the others are not looked at.
        QCOMPARE(transport.state() & 0x06, 0);
    }

    // After the boards restart, the registration and shift records come back
    // the same from the EEPROM, and the storage archive holds the same
    // registration requisites and shift state.
    void restoredAfterRestart()
    {
        // The restart affects all boards at once, so this slot has no data rows and goes through
        // the registers in a loop.
        QVERIFY(boards->sim.restart());
        // The scan itself is repeated until both boards are found, since they need some time to
        // come back.
        QTRY_COMPARE(boards->rescan(), BOARDS);
        for (Register& r : regs) {
            EepromRegisters eeprom(r.key);
            pellan::RegData reg;
            QCOMPARE(eeprom.getRegData(reg), EepromNoError);
            // Comparing the maps covers each field they contain, without a list of fields to be
            // kept up here.
            QCOMPARE(reg.toMap(), r.reg.toMap());
            pellan::CycleData cycle;
            QCOMPARE(eeprom.getCycleData(cycle), EepromNoError);
            QCOMPARE(cycle.number(), r.cycle.number());
            QCOMPARE(cycle.flags(), r.cycle.flags());
            QCOMPARE(cycle.opened(), r.cycle.opened());
            QCOMPARE(cycle.closed(), r.cycle.closed());
            qint32 lastDoc = 0;
            QCOMPARE(eeprom.getLastDocNumber(lastDoc), EepromNoError);
            QCOMPARE(quint32(lastDoc), r.docs.last());

            FsWorker fs(r.key);
            QVERIFY(fs.readFsInfo());
            QCOMPARE(status(r).fsNumber(), r.reg.fsNumber());
            QCOMPARE(int(status(r).lifeTime().completedRegistrations()), 1);
            pellan::FiscalStorageAnswer answer;
            const quint8 index = 1;
            QVERIFY(fs.readFiscalisationResult(answer, &index));
            const QByteArray data = answer.data();
            // The length is checked first, because the document number is read at a fixed distance
            // from the end: four bytes, low byte first, starting eight bytes before it.
            QVERIFY(data.size() > 45);
            const quint32 regDoc = qFromLittleEndian<quint32>(data.constData() + data.size() - 8);
            QCOMPARE(regDoc, r.docs.first());
            verifyRegistrationRequisites(readBack(fs, regDoc, 1), r.reg, false);
            if (QTest::currentTestFailed())
                return;
            verifyRegistrationRequisites(registrationParameters(fs), r.reg, true);
            if (QTest::currentTestFailed())
                return;

            bool open = true;
            quint16 shift = 0, receipts = 0;
            quint8 code = 0xFF;
            QVERIFY(fs.readCurrentCycleData(open, shift, receipts, code));
            // After shiftClosing() the flag is set, so the storage has to report the shift as not
            // open.
            QCOMPARE(open, !(r.cycle.flags() & pellan::CycleData::CycleClosed));
            QCOMPARE(shift, r.cycle.number());

            // The shift is closed: walking the archive back from the last
            // document finds the closing report at once, with the shift's
            // number and closing time.
            quint8 docType = 0;
            bool confirmed = false;
            QVERIFY(fs.findDocument(status(r).lastDocNumber(), docType, confirmed, answer));
            QCOMPARE(int(docType), 5);
            QByteArray record = answer.data().mid(2);
            // The first two bytes of the answer, the type and the confirmation mark, are cut off.
            // The 15 left are five for the time, four for the document number, four for the sign
            // and two for the shift number, hence the offsets 5 and 13 below.
            QCOMPARE(record.size(), 15);
            QCOMPARE(pellan::FiscalStorageMsg::parseDt(record.left(5)), toMinute(r.cycle.closed()));
            QCOMPARE(qFromLittleEndian<quint32>(record.constData() + 5), r.docs.last());
            QCOMPARE(qFromLittleEndian<quint16>(record.constData() + 13), r.cycle.number());
            // A receipt's record carries its settlement sign and total.
            QVERIFY(fs.findDocument(r.receiptDoc, docType, confirmed, answer));
            QCOMPARE(int(docType), int(r.receiptType()));
            record = answer.data().mid(2);
            QCOMPARE(qFromLittleEndian<quint32>(record.constData() + 9), r.receiptSign);
            QCOMPARE(int(record.at(13)), 1);
            // The total takes five bytes, low byte first, so three zero bytes are added to read it
            // as a 64-bit number: 48 C1 00 00 00 is 0xC148, or 49480.
            QCOMPARE(qFromLittleEndian<quint64>((record.mid(14, 5) + QByteArray(3, '\0')).constData()),
                     quint64(SALE_TOTAL));

            // A reprint of the receipt from the archive with the restored
            // registration record gives the receipt's QR text again.
            pellan::FsCheck reprint(reg.cashboxRegistrationFlags() & pellan::RegData::MakeBso);
            reprint.setDocNumber(r.receiptDoc);
            reprint.setProperties(readBack(fs, r.receiptDoc, r.receiptType()));
            reprint.setRegData(reg);
            // The text was saved before the restart, so equality shows that the number, time, sum,
            // storage number and sign all survived it.
            QCOMPARE(reprint.qrCode(), r.receiptQr);
        }
    }
};

// The run needs an event loop for the waits and the operator link but no windows, so it gets a
// QCoreApplication and can work without a display.
QTEST_GUILESS_MAIN(TestRegisterRoad)
#include "tst_registerroad.moc"
