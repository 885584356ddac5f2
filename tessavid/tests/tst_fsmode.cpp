// The storage mode on simulated boards: fiscalisation and re-registration
// from a blank board, documents by number, storage closing, the archive
// records and the start-up repair of the board EEPROM, each checked in the
// answer, the storage, the board EEPROM and the documents store.

#include "api/requestledger.h"
#include "processing/documentnote.h"
#include "processing/documentsink.h"
#include "processing/frstate.h"
#include "processing/fsarchivereport.h"
#include "processing/fsmodeexecutor.h"
#include "processing/fsresultcode.h"
#include "processing/regmodeexecutor.h"
#include "processing/xmodeexecutor.h"
#include "processing/zmodeexecutor.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/simboards.h"

#include "processing/ofdlink.h"

#include "cycledata.h"
#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "ofdemulator.h"
#include "regdata.h"
#include "regnumbervalidator.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <memory>

using pellan::PFiscalDocPropertyBase;

namespace {

// One row taken down by the recording sink. It keeps the arguments of a save except the
// registration data, so the tests can compare number, type, sign and time with the storage. The
// sign field holds the fiscal code passed to the sink.
struct Saved
{
    qint64 number = 0;
    qint64 type = 0;
    qint64 sign = 0;
    QDateTime dt;
    QVariantMap document;
};

// Stands in for the documents store. Rows are appended in the order of the calls, so a test notes
// rows.size() before a step, expects it to grow by the documents that step saves, and finds the
// newest in rows.last().
class RecordingSink : public DocumentSink
{
public:
    bool saveDocument(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime& creationDt,
                      const pellan::RegData&, const QVariantMap& document) override
    {
        rows.append({ docNumber, docType, fiscalCode, creationDt, document });
        return true;
    }
    // A second offer of a known document is recorded just like a first save, which makes a resend
    // show as one more row. With refuseAgain set it returns false before anything is recorded,
    // since the && stops ahead of saveDocument.
    bool offerAgain(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime& creationDt,
                    const pellan::RegData& reg, const QVariantMap& document) override
    {
        return !refuseAgain && saveDocument(docNumber, docType, fiscalCode, creationDt, reg, document);
    }
    QList<Saved> rows;
    bool refuseAgain = false;
};

// Two items whose sums must match the payment in tag 1031: 8990 x 2 = 17980 and 4500 x 3 = 13500,
// together 31480. Change a price or a quantity and 1031 has to follow. The order of the items also
// matters, because road() compares the names in the reprint in this order.
const char* const SALE = R"([
    {"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Молоко"}, {"tag": 1079, "value": 8990}, {"tag": 1023, "value": "2"}, {"tag": 1199, "value": 1}]},
    {"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Хлеб"}, {"tag": 1079, "value": 4500}, {"tag": 1023, "value": "3"}, {"tag": 1199, "value": 6}]},
    {"tag": 1031, "value": 31480}])";

const QString INN = QStringLiteral("7707083893");

// Collects the contents of the properties with this tag at the top level of a document, in
// document order. A container property yields its nested list instead of a value. A document
// without "fiscprops" gives an empty list, and nested properties are not searched.
QVariantList values(const QVariantMap& doc, int tag)
{
    QVariantList out;
    for (const QVariant& v : doc.value("fiscprops").toList()) {
        const QVariantMap m = v.toMap();
        if (m.value("tag").toInt() == tag)
            out << (m.contains("fiscprops") ? m.value("fiscprops") : m.value("value"));
    }
    return out;
}
// Answers only when the tag occurs exactly once; a missing tag and a repeated one both give an
// invalid QVariant. Two documents that both lack a tag therefore compare equal, so a caller that
// needs the tag present has to check that separately.
QVariant value(const QVariantMap& doc, int tag)
{
    const QVariantList found = values(doc, tag);
    return found.size() == 1 ? found.first() : QVariant();
}
// Goes one level into the item containers (1059) and picks the name (1030) of each, keeping
// receipt order, so a comparison with an expected list also checks the sequence.
QVariantList itemNames(const QVariantMap& doc)
{
    QVariantList names;
    for (const QVariant& item : values(doc, 1059))
        for (const QVariant& p : item.toList())
            if (p.toMap().value("tag").toInt() == 1030)
                names << p.toMap().value("value");
    return names;
}

// Five-byte storage time: year less 2000, month, day, hour, minute, with no seconds. 2026-12-12
// 10:30 becomes 1A 0C 0C 0A 1E. Nothing is range-checked, which lets the "month 13" row build an
// impossible date.
QByteArray dt5(int y, int mo, int d, int h, int mi)
{
    QByteArray b;
    b.append(char(y - 2000)).append(char(mo)).append(char(d)).append(char(h)).append(char(mi));
    return b;
}
// Low byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
// Fixed-width text: padded with blanks on the right, and cut when too long because of the last
// argument. A ten-digit INN in a field of 12 ends in two blanks, and an empty text gives a field
// of blanks.
QByteArray field(const QByteArray& text, int size)
{
    return text.leftJustified(size, ' ', true);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and the boards keep their state
// from one slot to the next. Board 1 must stay blank until registrationAnsweredLate(), board 2 is
// registered in registrationRecordLost() and used by the later repair tests, board 3 is blank in
// restoration() and registered after it, and board 0 belongs to road(). Moving a slot, or running
// one alone, changes the board it starts from.
class TestFsMode : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<SimBoards> boards;
    QSharedPointer<RecordingSink> sink;
    // Given to each executor made here. shiftRepair() and road() replace it, and the new one stays
    // in force for the slots after them.
    Cashier cashier;
    // The executors get pointers to these two caches, so they live in the test object and outlast
    // the executors. run() empties them before a task.
    pellan::RegData regCache;
    pellan::CycleData cycleCache;
    // Numbers the session ids; it only grows, so two calls of task() cannot give the same id
    // within a run.
    int sessions = 0;

    // Builds the executor for a mode: the high half of the byte selects it, so 0x10 gives the
    // registration mode, 0x20 X, 0x30 Z, and other values, 0x60 among them, the storage mode. The
    // mode byte is put into FrState first, so the executor starts with the register already in
    // that mode.
    QSharedPointer<BaseModeExecutor> executor(const QString& key, quint8 modeByte, FsWorker* worker)
    {
        FrState::current(key).setModeByte(modeByte, key);
        QSharedPointer<BaseModeExecutor> exec;
        switch (modeByte >> 4) {
        case 1: exec.reset(new RegModeExecutor(worker, key)); break;
        case 2: exec.reset(new XModeExecutor(worker, key)); break;
        case 3: exec.reset(new ZModeExecutor(worker, key)); break;
        default: exec.reset(new FsModeExecutor(worker, key)); break;
        }
        exec->setCashier(cashier);
        exec->setRegData(&regCache);
        exec->setCycleData(&cycleCache);
        return exec;
    }
    // Carries out one task directly, with a new executor and without the processing queue. The
    // caches are emptied first, so nothing read during an earlier task, perhaps for another board,
    // is carried into this one. The worker may be null, which stands for a register without a
    // connection to its board.
    FiscTaskResult run(const QString& key, quint8 modeByte, const FiscTask& task, FsWorker* worker)
    {
        regCache = pellan::RegData();
        cycleCache = pellan::CycleData();
        FiscTaskResult result;
        executor(key, modeByte, worker)->execute(task, result);
        return result;
    }
    // Adds the registration number and the INN read from the board's EEPROM, for shift, receipt
    // and report tasks. Call it after the board has been registered; the values are read at the
    // time of the call, and a later re-registration does not reach a task already built.
    FiscTask task(const QString& key, quint8 type, const QVariantMap& data = {}, const QVariantMap& params = {})
    {
        FiscTask t = task(type, data, params);
        pellan::RegData reg;
        EepromRegisters(key).getRegData(reg);
        t.setRegNumber(reg.regNumeber());
        t.setInn(reg.userInn());
        return t;
    }
    // Each call makes a new request with a session id of its own. To repeat a request, run the
    // same FiscTask object again, as registrationAnsweredLate() does; building it a second time
    // would make it a different request.
    FiscTask task(quint8 type, const QVariantMap& data = {}, const QVariantMap& params = {})
    {
        FiscTask t;
        t.setType(type);
        t.setCabinetId("cab");
        t.setClientId("pos-1");
        t.setSessionId(QStringLiteral("session-%1").arg(++sessions));
        t.setData(data);
        t.setParams(params);
        t.setBrief(0);
        return t;
    }
    // Reads the serial from the board itself, so the tests hold no fixed serial numbers. Padding
    // is trimmed because the result is compared and turned into a number.
    QString serialOf(const QString& key)
    {
        pellan::RegData reg;
        EepromRegisters(key).getRegData(reg);
        return reg.cashBoxSerial().trimmed();
    }
    // A registration request as the HTTP API builds it from its JSON.
    FiscTask registration(const QString& key, const QVariantMap& changes = {}, const QVariantMap& extra = {})
    {
        // Read once and used twice: for "frserial" and for the registration number, which is
        // created from serial and INN. A test that alters just one of them gets a request whose
        // parts disagree.
        const QString serial = serialOf(key);
        // The defaults form a complete, acceptable request. Tag 1037 is computed from the INN
        // constant, so a change of 1018 does not recompute it. The map keeps one value per tag,
        // sorted, and the changes below replace an entry, or remove it when the value is null.
        QMap<int, QVariant> props{
            { 1048, QStringLiteral("ООО \"Ромашка\"") },
            { 1018, INN },
            { 1037, QString::fromLatin1(pellan::RegNumberValidator::create("1", serial.toLongLong(), INN.toLatin1())) },
            { 1009, QStringLiteral("г. Москва, ул. Тверская, д. 1") },
            { 1187, QStringLiteral("Магазин") },
            { 1017, QStringLiteral("7704211201") },
            { 1046, QStringLiteral("ОФД") },
            { 1117, QStringLiteral("shop@example.ru") },
            { 1060, QStringLiteral("www.nalog.gov.ru") },
            { 1062, 1 } };
        // A change whose name is no plain number is a tag as a client may
        // spell it (" 1062", "+1062", "01062"): added as written.
        QVariantList spelt;
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            // Decides whether a key can go into the map. "99999" is all digits and goes in as a
            // tag; "01062", " 1062" and "+1062" do not, and their text is kept. Converting "01062"
            // to a number would overwrite 1062, and the request would no longer hold the tag
            // twice.
            bool number = !it.key().isEmpty() && !it.key().startsWith(QLatin1Char('0'));
            for (const QChar c : it.key())
                number = number && c.isDigit();
            if (!number)
                spelt << QVariantMap{ { "tag", it.key() }, { "value", it.value() } };
            else if (it.value().isNull())
                props.remove(it.key().toInt());
            else
                props.insert(it.key().toInt(), it.value());
        }
        QVariantList list;
        for (auto it = props.cbegin(); it != props.cend(); ++it)
            list << QVariantMap{ { "tag", it.key() }, { "value", it.value() } };
        // Appended after the mapped tags, so an oddly spelt tag stands beside the normal one and
        // does not replace it.
        list << spelt;
        QVariantMap data{ { "frmodel", "5" }, { "frserial", serial }, { "fiscprops", list } };
        // Inserted after the defaults, so an extra "frmodel" or "frserial" overrides the one set
        // above.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            data.insert(it.key(), it.value());
        return task(1, data);
    }
    // The status is looked up by the worker's key, so it has to be read from the storage first;
    // without readFsInfo() a test would see the state from before its last step. Some tests call
    // this just for that refresh and drop the result.
    pellan::FsStatus status(FsWorker& fs)
    {
        fs.readFsInfo();
        return pellan::FsStatusW::status(fs.key());
    }
    // How many times the simulated storage has received a command, by its two-digit hex code. The
    // count adds up over the whole run, so tests compare it before and after. A code missing from
    // the state reads as 0, and so does a misspelt one.
    int commands(int board, const char* code)
    {
        return boards->sim.state(board).value("module").toObject().value("commands").toObject().value(code).toInt();
    }

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        // The tests need four boards, 0 to 3. If they do not start, the simulator's own error text
        // is shown.
        QVERIFY2(boards->start(4), qPrintable(boards->sim.errorString()));
        DocumentNote::setFolder(boards->dir.filePath("registers"));
        sink.reset(new RecordingSink);
        // The sink is installed and also kept in a member, so the tests can read what the
        // executors saved.
        DocumentSink::install(sink);
        // The request ledger judges whether a task was carried out already.
        ProcessingQueue::setJudge(RequestLedger::judge);
        // The empty INN matters: the record written at fiscalisation has to show it as twelve
        // zeros, which road() checks after setting the same cashier again.
        cashier = Cashier(QVariantMap{ { "nm", QStringLiteral("Петров П.П.") }, { "inn", "" } });
    }
    void cleanupTestCase()
    {
        // The sink is taken out before the boards go, so nothing can be saved into it while they
        // shut down.
        DocumentSink::install({});
        boards.reset();
    }

    // Archive records in the storage's byte layouts and their edge cases.
    void archiveRecords_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("resultLayout");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<quint32>("docNumber");
        QTest::addColumn<int>("shift");

        const QByteArray when = dt5(2026, 12, 12, 10, 30);
        // Twelve bytes of INN, twenty of registration number, then one byte for taxes and one for
        // the work mode: 34 in all.
        const QByteArray regTail = field("7707083893", 12) + field("0000000001012345", 20) + "\x01\x02";
        // The archive order puts number and sign right after the time: 5 + 4 + 4 + 34 = 47 bytes.
        // The result order below holds the same 47 bytes with number and sign at the end, so a
        // decoder told the wrong layout would read INN digits as the number.
        const QByteArray reg = when + le32(7) + le32(0xA1B2C3D4) + regTail;
        const QByteArray regResult = when + regTail + le32(7) + le32(0xA1B2C3D4);
        // Time, number, sign and a two-byte shift number: 15 bytes, shared by the opening and the
        // closing of a shift.
        const QByteArray cycle = when + le32(300) + le32(5) + le16(42);
        // Archive records begin with a type byte and a receipt flag. The explicit length 2 is
        // needed because the second byte is zero and would otherwise end the literal. Records in
        // result order have no such header.
        QTest::newRow("registration") << 1 << QByteArray("\x01\x00", 2) + reg << false << true << 7u << 0;
        QTest::newRow("registration, result order") << 1 << regResult << true << true << 7u << 0;
        // The reason byte follows the tail here, making 48 bytes after the header. In the result
        // order of the next row it stands between the tail and the number.
        QTest::newRow("re-registration") << 11 << QByteArray("\x0b\x01", 2) + reg + '\x04' << false << true << 7u << 0;
        QTest::newRow("re-registration, result order")
                << 11 << when + regTail + '\x04' + le32(7) + le32(1) << true << true << 7u << 0;
        // A record of the right length whose INN field is blank gives no object, and the same
        // holds for a blank registration number. In rows that do not decode, the last two columns
        // are fillers and are not compared.
        QTest::newRow("INN blank") << 1 << QByteArray("\x01\x00", 2) + when + le32(7) + le32(1) + field("", 12)
                                              + field("0000000001012345", 20) + "\x01\x02"
                                   << false << false << 0u << 0;
        QTest::newRow("registration number blank")
                << 1 << QByteArray("\x01\x00", 2) + when + le32(7) + le32(1) + field("7707083893", 12) + field("", 20) + "\x01\x02"
                << false << false << 0u << 0;
        // left(32) keeps INN and registration number and drops the tax and mode bytes, so this
        // record has 45 bytes after its header.
        QTest::newRow("storage closing") << 6 << QByteArray("\x06\x00", 2) + when + le32(9) + le32(1) + regTail.left(32)
                                         << false << true << 9u << 0;
        // The total takes five bytes, low byte first: four from le32(49480) and a zero on top. The
        // byte before it is not part of the total.
        QTest::newRow("receipt") << 3 << QByteArray("\x03\x00", 2) + when + le32(12) + le32(1) + '\x01' + le32(49480) + '\0'
                                 << false << true << 12u << 0;
        // Five bytes of FF are 1099511627775, which no 32-bit field can hold, so a total narrowed
        // anywhere on the way would show.
        QTest::newRow("strict form, largest total")
                << 4 << QByteArray("\x04\x00", 2) + when + le32(12) + le32(1) + '\x01' + QByteArray(5, '\xff') << false
                << true << 12u << 0;
        QTest::newRow("shift opening") << 2 << QByteArray("\x02\x00", 2) + cycle << false << true << 300u << 42;
        QTest::newRow("shift closing") << 5 << QByteArray("\x05\x01", 2) + cycle << false << true << 300u << 42;
        // One byte more than the 15 of a shift record; the length has to match exactly.
        QTest::newRow("shift closing of 16 bytes") << 5 << QByteArray("\x05\x01", 2) + cycle + '\0' << false << false << 0u << 0;
        // After the sign come the count of unconfirmed documents, 3, and a three-byte date without
        // time, 1A 0C 0B, which is 2026-12-11.
        QTest::newRow("shift state") << 21 << QByteArray("\x15\x00", 2) + when + le32(30) + le32(1) + le32(3) + "\x1a\x0c\x0b"
                                     << false << true << 30u << 0;
        // The type asked for is 2 while the header says 5; a record is not decoded under a type
        // other than its own.
        QTest::newRow("type byte differs") << 2 << QByteArray("\x05\x00", 2) + cycle << false << false << 0u << 0;
        QTest::newRow("two bytes only") << 2 << QByteArray("\x02\x00", 2) << false << false << 0u << 0;
        QTest::newRow("type 7") << 7 << QByteArray("\x07\x00", 2) + cycle << false << false << 0u << 0;
        QTest::newRow("type 0") << 0 << QByteArray("\x00\x00", 2) + cycle << false << false << 0u << 0;
        QTest::newRow("type 12") << 12 << QByteArray("\x0c\x00", 2) + cycle << false << false << 0u << 0;
        // mid(5) drops the valid time from the shift record, so the month is the sole thing wrong
        // with it.
        QTest::newRow("month 13") << 2 << QByteArray("\x02\x00", 2) + dt5(2026, 13, 1, 0, 0) + cycle.mid(5) << false
                                  << false << 0u << 0;
    }
    void archiveRecords()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, data);
        QFETCH(bool, resultLayout);
        QFETCH(bool, decodes);
        QFETCH(quint32, docNumber);
        QFETCH(int, shift);
        const QSharedPointer<FsArchiveReportBase> r =
                FsArchiveReportBase::create(quint8(type), true, data, { "x" }, resultLayout);
        // A record that cannot be decoded must give null. For those rows the test ends here, as
        // there is no object to look into.
        QCOMPARE(bool(r), decodes);
        if (!r)
            return;
        QCOMPARE(int(r->type()), type);
        QCOMPARE(r->docNumber(), docNumber);
        QCOMPARE(int(r->cycleNumber()), shift);
        QCOMPARE(r->dt(), QDateTime(QDate(2026, 12, 12), QTime(10, 30)));
        QCOMPARE(r->rawData(), data);
        QCOMPARE(r->texts(), QStringList{ "x" });
        QCOMPARE(r->resultLayout(), resultLayout);
        // The row's name selects some of the checks below, so it is part of the test: rename
        // "receipt" or "shift state" and its own checks are silently skipped.
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        if (type == 1 || type == 11) {
            auto reg = r.dynamicCast<FsArchiveRegReport>();
            QCOMPARE(reg->userInn(), INN);
            QCOMPARE(reg->regNumber(), QStringLiteral("0000000001012345"));
            QCOMPARE(int(reg->taxes()), 1);
            QCOMPARE(int(reg->workMode()), 2);
            QCOMPARE(reg->fiscalSign(), row.contains("re-registration, result") ? 1u : 0xA1B2C3D4u);
            // A re-registration also passes as FsArchiveRegReport, so the shared fields are
            // checked above and just the reason needs the more special type.
            if (type == 11)
                QCOMPARE(int(r.dynamicCast<FsArchiveReRegReport>()->reason()), 4);
            // The flag has to come from the second header byte. All rows pass true as the second
            // argument, yet among the registrations in archive order only the one with a header
            // byte of 1 may report a receipt.
            if (!resultLayout)
                QCOMPARE(r->receiptReceived(), row == "re-registration");
        } else if (row == "strict form, largest total") {
            QCOMPARE(r.dynamicCast<FsArchiveReportCheck>()->total(), quint64(0xFFFFFFFFFFull));
            QVERIFY(r.dynamicCast<FsArchiveReportCheck>()->isBso());
        } else if (row == "receipt") {
            QCOMPARE(r.dynamicCast<FsArchiveReportCheck>()->total(), quint64(49480));
            QVERIFY(!r->receiptReceived());
        } else if (row == "shift state") {
            auto state = r.dynamicCast<FsArchiveReportCycleState>();
            QCOMPARE(state->unconfirmedCount(), 3u);
            QCOMPARE(state->firstUnconfirmedDt(), QDateTime(QDate(2026, 12, 11), QTime(0, 0)));
        }
        // Equality looks at the base fields only, the receipt flag among them.
        const QSharedPointer<FsArchiveReportBase> same =
                FsArchiveReportBase::create(quint8(type), true, data, { "x" }, resultLayout);
        QVERIFY(*same == *r);
        // Flips the receipt flag and expects an unequal object. The result order has no flag: its
        // second byte is the month, so the step would damage the date there.
        if (!resultLayout && data.size() > 2) {
            QByteArray flipped = data;
            flipped[1] = char(data.at(1) ? 0 : 1);
            QVERIFY(*FsArchiveReportBase::create(quint8(type), true, flipped, { "x" }, false) != *r);
        }
    }

    // Random and mutated records of every kind: a decoded object or null,
    // never a crash or an out-of-bounds read.
    void archiveRecordsRandom()
    {
        // Known record types mixed with numbers such as 0, 7 and 255, for which the decoder may
        // have no layout.
        const QList<int> types{ 0, 1, 2, 3, 4, 5, 6, 7, 11, 21, 31, 41, 255 };
        // Lengths after the header: 47 registration, 48 re-registration, 45 storage closing, 19
        // receipt, 15 shift opening or closing, 20 shift state.
        const QList<int> sizes{ 47, 48, 45, 19, 15, 20 };
        // The fixed seed gives the same records in each run, so a failure can be repeated.
        QRandomGenerator rng(17);
        int decoded = 0;
        for (int i = 0; i < 20000; ++i) {
            const int type = types.at(int(rng.bounded(types.size())));
            // About a quarter of the records get a random length from 0 to 59. The rest have a
            // real length, though not always that of their type, so both the length check and the
            // field decoding are reached.
            const int size = rng.bounded(4) == 0 ? int(rng.bounded(60)) : sizes.at(int(rng.bounded(sizes.size())));
            QByteArray record(size, '\0');
            for (char& c : record)
                c = char(rng.bounded(256));
            // Half of the records long enough get a valid time, since random bytes seldom make one
            // and most records would then stop at the date. Days end at 28, which exists in every
            // month.
            if (size >= 5 && rng.bounded(2))
                record.replace(0, 5, dt5(2020 + int(rng.bounded(10)), 1 + int(rng.bounded(12)), 1 + int(rng.bounded(28)),
                                         int(rng.bounded(24)), int(rng.bounded(60))));
            const bool result = rng.bounded(3) == 0;
            // The header repeats the type asked for, so these records get past the type check and
            // are judged on length and contents.
            const QByteArray data = result ? record : QByteArray(1, char(type)) + char(rng.bounded(2)) + record;
            const QSharedPointer<FsArchiveReportBase> r = FsArchiveReportBase::create(quint8(type), false, data, {}, result);
            if (r) {
                ++decoded;
                QVERIFY(r->dt().isValid());
                QCOMPARE(int(r->type()), type);
            }
        }
        // Without this the test would also pass if the decoder turned down every record.
        QVERIFY(decoded > 0);
    }

    // Requests refused before any storage document on a blank board: no
    // document command reaches the storage and the board's registration
    // record stays as it was.
    void refusals_data()
    {
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<QVariantMap>("extra");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");

        // A row without a text leaves says empty; contains() is true for an empty string, so such
        // a row checks the code alone.
        const auto row = [](const char* name, const QVariantMap& changes, int code, const QString& says = {},
                            const QVariantMap& extra = {}) { QTest::newRow(name) << changes << extra << code << says; };
        row("other model", {}, 165, {}, { { "frmodel", "6" } });
        row("other serial", {}, 165, {}, { { "frserial", "99999" } });
        row("bad registration number", { { "1037", "0000000001000000" } }, 166);
        row("user INN", { { "1018", "7707083894" } }, 167);
        row("operator INN", { { "1017", "123" } }, 167);
        // An autonomous register has no operator: an operator INN given is
        // refused by name, twelve zeros are no INN to check and the request
        // gets as far as the registration number.
        row("operator INN, autonomous", { { "1017", "123" }, { "1002", true }, { "1046", QVariant() } }, 19);
        // The bad registration number is there on purpose: it stops the request with 166. With a
        // good one the request could succeed, and board 1 would no longer be blank for the tests
        // after this one.
        row("twelve zeros, autonomous",
            { { "1017", "000000000000" }, { "1002", true }, { "1046", QVariant() }, { "1037", "0000000001000000" } },
            166);

        // The format's rules of the registration tags, each with its text.
        for (const QVariant& v : { QVariant(257), QVariant(513), QVariant(-255), QVariant(true), QVariant(1.5),
                                   QVariant(0), QVariant(64), QVariant(" 1"), QVariant("1.0") })
            QTest::newRow(qPrintable("tax systems " + v.toString() + " " + v.typeName()))
                    << QVariantMap{ { "1062", v } } << QVariantMap{} << 19 << "tag 1062";
        row("no tax systems", { { "1062", QVariant() } }, 19, "tag 1062");
        // 288 is 256 + 32. Cut down to one byte it would be 32, a single bit, so the range has to
        // be checked before the value is narrowed.
        row("agent kinds 288", { { "1057", 288 } }, 19, "tag 1057");
        row("automat flag 2", { { "1001", 2 } }, 19, "tag 1001: must be a flag");
        row("offline flag 257", { { "1002", 257 } }, 19, "tag 1002");
        // Narrowed to a byte, 256 turns into 0 and would pass for a cleared flag, just as 257 in
        // the row above would pass for a set one.
        row("internet flag 256", { { "1108", 256 } }, 19, "tag 1108");
        row("services flag -1", { { "1109", -1 } }, 19, "tag 1109");
        row("strict forms flag 1.5", { { "1110", 1.5 } }, 19, "tag 1110");
        row("lotteries flag as a word", { { "1126", "yes" } }, 19, "tag 1126");
        row("gambling flag 3", { { "1193", 3 } }, 19, "tag 1193");
        row("excise flag 2", { { "1207", 2 } }, 19, "tag 1207");
        row("printer flag 2", { { "1221", 2 } }, 19, "tag 1221");
        // 257 would become reason 1 in a single byte. The text names the full number, which shows
        // that it was checked as sent.
        row("reason 257", { { "1101", 257 } }, 19, "re-registration reason 257");
        row("reason 9", { { "1101", 9 } }, 19, "re-registration reason 9");
        // Ж takes one byte in code page 866 but two in UTF-8, so 257 characters are 257 bytes only
        // in the register's code page. Texts that are too long answer 20; characters or values
        // that are not allowed answer 19.
        row("user name of 257 bytes", { { "1048", QString(257, QChar(0x0416)) } }, 20, "tag 1048");
        row("payment address of 300 bytes", { { "1009", QString(300, QLatin1Char('a')) } }, 20, "tag 1009");
        row("payment place of 257 bytes", { { "1187", QString(257, QLatin1Char('a')) } }, 20, "tag 1187");
        row("operator name of 401 bytes", { { "1046", QString(401, QLatin1Char('a')) } }, 20, "tag 1046");
        row("e-mail of 99 bytes", { { "1117", QString(90, QLatin1Char('a')) + "@mail.ru" } }, 20, "tag 1117");
        row("tax site of 300 bytes", { { "1060", QString(300, QLatin1Char('a')) } }, 20, "tag 1060");
        row("user name with an escape", { { "1048", QStringLiteral("ООО \x1b") } }, 19, "tag 1048");
        // The length 3 is given so that the NUL stays inside the string; without it the text would
        // end after "A".
        row("user name with a NUL", { { "1048", QString::fromUtf8("A\0B", 3) } }, 19, "tag 1048");
        row("user name outside code page 866", { { "1048", QStringLiteral("Tea \u4e2d") } }, 19, "tag 1048");
        // Spellings: refused naming the entry, never skipped.
        row("tag with a blank", { { " 1062", 257 } }, 19, "tag \" 1062\"");
        row("tag with a plus", { { "+1062", 2 } }, 19, "tag \"+1062\"");
        row("tag beyond 16 bits", { { "99999", 1 } }, 19, "tag 99999");
        // The default 1062 stays in the request and "01062" is added to it, so the same tag
        // arrives in two spellings.
        row("tag twice", { { "01062", 2 } }, 19, "tag 1062: stands more than once");
        row("a flag as an object", { { "1108", QVariantMap{} } }, 19, "tag 1108: must be a flag");
    }
    void refusals()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(QVariantMap, extra);
        QFETCH(int, code);
        QFETCH(QString, says);
        const QString key = SimBoards::keyOf(1);
        FsWorker fs(key);
        // The three counts are added up, so sending any one of these commands would be noticed. A
        // refusal has to come before the first of them.
        const int before = commands(1, "02") + commands(1, "07") + commands(1, "03");
        pellan::RegData board;
        EepromRegisters(key).getRegData(board);
        const FiscTaskResult result = run(key, 0x60, registration(key, changes, extra), &fs);
        QCOMPARE(int(result.result()), code);
        QVERIFY2(result.resultDescription().contains(says), qPrintable(result.resultDescription()));
        // A refused registration still answers with its session id, and with nothing else.
        QCOMPARE(result.data().keys(), QStringList{ "sessionId" });
        QCOMPARE(commands(1, "02") + commands(1, "07") + commands(1, "03"), before);
        pellan::RegData after;
        EepromRegisters(key).getRegData(after);
        // The whole record is compared, not just the field at fault, so a partial write would show
        // as well.
        QCOMPARE(after.toBeutyMap(), board.toBeutyMap());
        // Still phase 1 with the mode's high half unchanged: the next row needs the same blank
        // board in the same mode.
        QCOMPARE(int(status(fs).phase()), 1);
        QCOMPARE(int(FrState::current(key).modeByte()) & 0xF0, 0x60);
    }

    void refusalsWithoutBoard()
    {
        const QString key = SimBoards::keyOf(1);
        // A null worker gives 233 for registration, document by number and storage closing alike,
        // and must not be dereferenced on the way.
        QCOMPARE(int(run(key, 0x60, registration(key), nullptr).result()), 233);
        QCOMPARE(int(run(key, 0x60, task(7, {}, { { "number", 1 } }), nullptr).result()), 233);
        QCOMPARE(int(run(key, 0x60, task(12), nullptr).result()), 233);
        FsWorker fs(key);
        QCOMPARE(int(run(key, 0x60, task(12), &fs).result()), 212); // storage not in fiscal mode
        // The board record unreadable.
        QVERIFY(boards->sim.fault(1, { "nack", "eeprom", "200" }));
        // The registration is compared with the board's own record, so it cannot go on when that
        // record is unreadable. The fault is cleared afterwards because board 1 is used again.
        QCOMPARE(int(run(key, 0x60, registration(key), &fs).result()), 169);
        QVERIFY(boards->sim.fault(1, { "clear" }));
    }

    // Storage commands refused during a registration: the document is
    // cancelled and nothing is written.
    void registrationFaults_data()
    {
        QTest::addColumn<QStringList>("knob");
        QTest::addColumn<int>("code");
        // The knob names the command, the answer code to give and how often. The register's code
        // is derived from the same answer through fsResultCode(), so the row does not repeat the
        // mapping.
        QTest::newRow("02h refused") << QStringList{ "answer", "0x02", "0x02", "1" } << int(fsResultCode(0x02));
        QTest::newRow("07h refused") << QStringList{ "answer", "0x07", "0x07", "1" } << int(fsResultCode(0x07));
    }
    void registrationFaults()
    {
        QFETCH(QStringList, knob);
        QFETCH(int, code);
        const QString key = SimBoards::keyOf(1);
        FsWorker fs(key);
        const int cancels = commands(1, "06");
        QVERIFY(boards->sim.fault(1, knob));
        const FiscTaskResult result = run(key, 0x60, registration(key), &fs);
        // Cleared before the comparisons, because a failed QCOMPARE leaves the slot at once and
        // the fault would then stay armed for later tests.
        QVERIFY(boards->sim.fault(1, { "clear" }));
        QCOMPARE(int(result.result()), code);
        // Exactly one cancel (06h) more than before, whichever of the two commands was refused.
        // The status then shows no open document and a last number of 0, so board 1 is as blank as
        // it was.
        QCOMPARE(commands(1, "06"), cancels + 1);
        const pellan::FsStatus st = status(fs);
        QCOMPARE(int(st.phase()), 1);
        QCOMPARE(int(st.docType()), 0);
        QCOMPARE(int(st.lastDocNumber()), 0);
    }

    // 03h answered after its time-out: the registration stands once, and a
    // repeat of the request is answered from the archive.
    void registrationAnsweredLate()
    {
        const QString key = SimBoards::keyOf(1);
        FsWorker fs(key);
        QVERIFY(boards->sim.fault(1, { "slow", "0x03", "3000" }));
        // Kept in a variable because the second run must be the same request, with the same
        // session id.
        const FiscTask t = registration(key);
        const int saved = sink->rows.size();
        FiscTaskResult result = run(key, 0x60, t, &fs);
        QVERIFY(boards->sim.fault(1, { "clear" }));
        // The lost answer must not count as a failure: the storage has made the document, so the
        // result is 0 and it is saved once.
        QCOMPARE(int(result.result()), 0);
        QCOMPARE(status(fs).lastDocNumber(), 1u);
        QCOMPARE(sink->rows.size(), saved + 1);
        QCOMPARE(int(sink->rows.last().type), 1);

        result = run(key, 0x60, t, &fs);
        QCOMPARE(int(result.result()), 0);
        QCOMPARE(status(fs).lastDocNumber(), 1u);
        // The simulator's own count proves that the repeat made no second registration. The last
        // document number and the saved rows have not moved either.
        QCOMPARE(boards->sim.state(1).value("module").toObject().value("registrations").toInt(), 1);
        QCOMPARE(result.data().value("data").toMap().value("docNumber").toUInt(), 1u);
        QCOMPARE(sink->rows.size(), saved + 1);
    }

    // The board loses the registration record after 03h: register 32 names
    // the document, and the next start rebuilds the record from it.
    void registrationRecordLost()
    {
        const QString key = SimBoards::keyOf(2);
        FsWorker fs(key);
        // Two page writes lost: the record's write and its retry fail.
        QVERIFY(boards->sim.fault(2, { "eeprom-writefail", "2" }));
        const FiscTask t = registration(key);
        FiscTaskResult result = run(key, 0x60, t, &fs);
        QVERIFY(boards->sim.fault(2, { "clear" }));
        // The answer is 0 although the board record is missing: the document is already in the
        // storage and cannot be taken back.
        QCOMPARE(int(result.result()), 0);
        QCOMPARE(status(fs).lastDocNumber(), 1u);
        EepromRegisters eeprom(key);
        pellan::RegData reg;
        QCOMPARE(eeprom.getRegData(reg), EepromNoError);
        QVERIFY(reg.regNumeber().trimmed().isEmpty());
        qint16 flags = 0;
        qint32 number = 0;
        QCOMPARE(eeprom.getRegDocRef(flags, number), EepromNoError);
        // Register 32 keeps the note for the repair: flags 0085h and document number 1. The blank
        // registration number checked above proves that the record really was lost.
        QCOMPARE(int(flags), 0x0085);
        QCOMPARE(number, 1);

        // Called directly on a new executor, as no task is involved. The record is filled again
        // from the document, the serial and storage number included, and after that the reference
        // reads as 0.
        FsModeExecutor(&fs, key).restoreRegDataSilent();
        QCOMPARE(eeprom.getRegData(reg), EepromNoError);
        QCOMPARE(reg.userInn().trimmed(), INN);
        QVERIFY(!reg.regNumeber().trimmed().isEmpty());
        QCOMPARE(reg.cashBoxSerial().trimmed(), serialOf(key));
        QCOMPARE(reg.fsNumber().trimmed(), status(fs).fsNumber().trimmed());
        QVERIFY(reg.isValid());
        QCOMPARE(eeprom.getRegDocRef(flags, number), EepromNoError);
        QCOMPARE(int(flags), 0);
    }

    // Register 32 references on a registered board (2) and a blank one (3).
    void restoration_data()
    {
        QTest::addColumn<int>("board");
        QTest::addColumn<int>("flags");
        QTest::addColumn<quint32>("number");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<bool>("erased");
        // FFFFh is not written as such: restoration() takes it as the sign to clear the register.
        QTest::newRow("no reference") << 2 << 0xFFFF << 0xFFFFFFFFu << false << false;
        // 0083h differs from the 0081h further down just by the bit 0002h, and that bit keeps the
        // repair from touching either the record or the reference.
        QTest::newRow("flag 0002h set") << 2 << 0x0083 << 1u << false << false;
        QTest::newRow("0085h names the document") << 2 << 0x0085 << 1u << true << true;
        QTest::newRow("0081h through 43h") << 2 << 0x0081 << 0u << true << true;
        // The number is wrong but the storage is registered, so the registration is found another
        // way and the record is still restored.
        QTest::newRow("0085h naming no registration, 44h") << 2 << 0x0085 << 77u << true << true;
        // Board 3 has no registration yet, so there is nothing to restore from; the reference is
        // erased and the record stays as it is.
        QTest::newRow("0081h in phase 1") << 3 << 0x0081 << 0u << false << true;
    }
    void restoration()
    {
        QFETCH(int, board);
        QFETCH(int, flags);
        QFETCH(quint32, number);
        QFETCH(bool, restored);
        QFETCH(bool, erased);
        const QString key = SimBoards::keyOf(board);
        FsWorker fs(key);
        // Refreshes the known storage status, on which the repair depends: a phase 1 storage is
        // handled differently from a registered one.
        status(fs);
        EepromRegisters eeprom(key);
        pellan::RegData before;
        QCOMPARE(eeprom.getRegData(before), EepromNoError);
        // Spoil the record so that a restoration shows.
        pellan::RegData spoiled = before;
        spoiled.setUserName(QStringLiteral("spoiled"));
        QCOMPARE(eeprom.setRegData(spoiled), EepromNoError);
        // Read back at once, so the later comparison is between two records as the board returns
        // them and differences made by storing cannot be mistaken for a repair.
        QCOMPARE(eeprom.getRegData(spoiled), EepromNoError);
        if (flags == 0xFFFF)
            QCOMPARE(eeprom.clearRegDocRef(), EepromNoError);
        else
            QCOMPARE(eeprom.setRegDocRef(quint16(flags), number), EepromNoError);

        FsModeExecutor(&fs, key).restoreRegDataSilent();

        pellan::RegData after;
        QCOMPARE(eeprom.getRegData(after), EepromNoError);
        // The record equals the spoiled one exactly when nothing was restored, so this one line
        // covers both outcomes.
        QCOMPARE(after.toMap() == spoiled.toMap(), !restored);
        if (restored)
            QCOMPARE(after.userName(), QStringLiteral("ООО \"Ромашка\""));
        qint16 f = 0;
        qint32 n = 0;
        QCOMPARE(eeprom.getRegDocRef(f, n), EepromNoError);
        // A cleared reference reads as flags 0. That is expected after an erasing repair, and also
        // in the row that had none to begin with.
        QCOMPARE(f == 0, erased || flags == 0xFFFF);
        // Record and register go back to how they were, because the next rows and later slots use
        // the same board.
        QCOMPARE(eeprom.setRegData(before), EepromNoError);
        QCOMPARE(eeprom.clearRegDocRef(), EepromNoError);
    }

    // The read-back refused after 03h: the registration stands, answered 0
    // with the document built here and saved with its real type; then the
    // module is replaced by a blank one under the same registration and the
    // register re-registered with reason 1.
    void readBackRefusedAndModuleReplaced()
    {
        const QString key = SimBoards::keyOf(3);
        {
            FsWorker fs(key);
            // One answer to 45h is replaced by code 02h, so reading the finished document fails
            // although 03h has succeeded.
            QVERIFY(boards->sim.fault(3, { "answer", "0x45", "0x02", "1" }));
            const FiscTaskResult r = run(key, 0x60, registration(key), &fs);
            QVERIFY(boards->sim.fault(3, { "clear" }));
            QCOMPARE(int(r.result()), 0);
            QCOMPARE(r.data().value("data").toMap().value("docType").toInt(), 1);
            QCOMPARE(r.data().value("data").toMap().value("docNumber").toUInt(), 1u);
            QCOMPARE(int(sink->rows.last().type), 1);
            QCOMPARE(sink->rows.last().number, 1);
            // The board's own last document number must move on as well, even though the document
            // could not be read back.
            qint32 lastDoc = 0;
            QCOMPARE(EepromRegisters(key).getLastDocNumber(lastDoc), EepromNoError);
            QCOMPARE(lastDoc, 1);
        }
        // The first worker has gone out of scope by now. With the simulator stopped, the storage's
        // files can be removed without being written again; the board's EEPROM is left alone, so
        // it still carries the old registration.
        boards->sim.stop();
        const QDir module(boards->sim.folder() + QStringLiteral("/board3"));
        for (const char* name : { "fs.json", "archive.bin", "receipts.bin" })
            QFile::remove(module.filePath(QLatin1String(name)));
        QVERIFY(boards->sim.restart());
        // Boards may need a moment to come back, so the scan is repeated until four are found or
        // the macro's time runs out.
        QTRY_COMPARE(boards->rescan(), 4);
        FsWorker fs(key);
        QCOMPARE(int(status(fs).phase()), 1);
        const int openings = commands(3, "02");
        // For the new storage this is the first document, yet reason 1 makes it a re-registration:
        // type 11, not 1, and number 1 in the new archive.
        const FiscTaskResult r = run(key, 0x60, registration(key, { { "1101", 1 } }), &fs);
        QCOMPARE(int(r.result()), 0);
        QCOMPARE(commands(3, "02"), openings + 1);
        QCOMPARE(r.data().value("data").toMap().value("docType").toInt(), 11);
        QCOMPARE(int(sink->rows.last().type), 11);
        QCOMPARE(int(status(fs).phase()), 3);
        quint8 type = 0;
        bool confirmed = false;
        pellan::FiscalStorageAnswer found;
        QVERIFY(fs.findDocument(1, type, confirmed, found));
        // The data found begin with the type and flag bytes, hence the archive layout (false as
        // the last argument).
        const auto archived = FsArchiveReportBase::create(11, false, found.data(), {}, false).dynamicCast<FsArchiveReRegReport>();
        QVERIFY(archived);
        QCOMPARE(int(archived->reason()), 1);
        pellan::RegData reg;
        QCOMPARE(EepromRegisters(key).getRegData(reg), EepromNoError);
        QCOMPARE(reg.fsNumber().trimmed(), status(fs).fsNumber().trimmed());
    }

    // Board 1, registered and without a shift yet: a storage shift 0 changes
    // nothing; a settlements report without shift number as the last
    // document gives a closed record of shift 0.
    void shiftRecordWithoutShift()
    {
        const QString key = SimBoards::keyOf(1);
        FsWorker fs(key);
        EepromRegisters eeprom(key);
        pellan::CycleData open;
        // An open shift 4, begun ten minutes ago, that the storage knows nothing of.
        open.setNumber(4);
        open.setFlags({});
        open.setOpened(QDateTime::currentDateTime().addSecs(-600));
        QCOMPARE(eeprom.setCycleData(open), EepromNoError);
        pellan::CycleData stored;
        // Read back before the repair, because the board may not keep the time exactly as it was
        // set; the comparison below uses this copy.
        QCOMPARE(eeprom.getCycleData(stored), EepromNoError);
        FsModeExecutor(&fs, key).restoreCycleDataSilent();
        pellan::CycleData after;
        QCOMPARE(eeprom.getCycleData(after), EepromNoError);
        QCOMPARE(int(after.flags()), 0);
        QCOMPARE(after.number(), stored.number());
        QCOMPARE(after.opened(), stored.opened());

        // The record is emptied for the settlements report and the invented shift set again
        // afterwards, so the report does not see shift 4 and the repair from the last document has
        // something to replace.
        QCOMPARE(eeprom.setCycleData(pellan::CycleData()), EepromNoError);
        QCOMPARE(int(run(key, 0x20, task(key, 5), &fs).result()), 0);
        QCOMPARE(eeprom.setCycleData(open), EepromNoError);
        FsModeExecutor(&fs, key).restoreCycleDataFromLastDoc();
        QCOMPARE(eeprom.getCycleData(after), EepromNoError);
        const pellan::FsStatus st = status(fs);
        const QDateTime last = st.lastDocDt();
        quint16 type = 0;
        QList<PFiscalDocPropertyBase> props;
        quint8 code = 0;
        QVERIFY(fs.readDocumentTlv(st.lastDocNumber(), type, props, code, 0));
        QCOMPARE(int(type), 21);
        bool hasShift = false;
        // Whether the report names a shift (1038) decides which result is right, so the test takes
        // it from the document itself.
        for (const PFiscalDocPropertyBase& p : props)
            hasShift = hasShift || p->tag() == 1038;
        if (hasShift) { // the report names the (not yet opened) shift: open
            QCOMPARE(int(after.flags()), 0);
            QCOMPARE(after.opened(), last);
        } else {
            QCOMPARE(int(after.flags()), int(pellan::CycleData::CycleClosed));
            QCOMPARE(int(after.number()), 0);
            QCOMPARE(after.closed(), last);
            // The document gives just one time. It becomes the closing, and the opening is set an
            // hour, 3600 seconds, before it.
            QCOMPARE(after.opened(), last.addSecs(-3600));
        }
    }

    // The board's shift record set wrong both ways against the storage.
    void shiftRepair()
    {
        const QString key = SimBoards::keyOf(2);
        FsWorker fs(key);
        cashier = Cashier(QVariantMap{ { "nm", QStringLiteral("Петров П.П.") }, { "inn", "772345678901" } });
        FrState::current(key).setCashier(cashier, key);
        QCOMPARE(int(run(key, 0x10, task(key, 3), &fs).result()), 0);
        // Three receipts put the opening report three places back: with opening N the last
        // document is N + 3, and N + 3 - 3 is N. That is why a single search (40h) is enough
        // below.
        for (int i = 0; i < 3; ++i) {
            FiscTask sale = task(key, 2, { { "document", QVariantMap{ { "brief", false },
                                                                 { "data", QVariantMap{ { "type", 1 },
                                                                                        { "fiscprops", QJsonDocument::fromJson(SALE).toVariant() } } } } } });
            QCOMPARE(int(run(key, 0x10, sale, &fs).result()), 0);
        }
        const pellan::FsStatus st = status(fs);
        QVERIFY(st.cycleIsOpen());
        EepromRegisters eeprom(key);
        pellan::CycleData good;
        QCOMPARE(eeprom.getCycleData(good), EepromNoError);

        // Board says closed, storage open with three receipts.
        pellan::CycleData wrong = good;
        // Closed and without an opening time, so the time found after the repair can only have
        // come from the storage.
        wrong.setFlags(pellan::CycleData::CycleClosed);
        wrong.setOpened(QDateTime());
        QCOMPARE(eeprom.setCycleData(wrong), EepromNoError);
        const int searches = commands(2, "40");
        FsModeExecutor(&fs, key).restoreCycleDataSilent();
        QCOMPARE(commands(2, "40"), searches + 1); // starts three below the last: the opening report
        pellan::CycleData repaired;
        QCOMPARE(eeprom.getCycleData(repaired), EepromNoError);
        QCOMPARE(int(repaired.flags()), 0);
        QCOMPARE(repaired.number(), good.number());
        QVERIFY(qAbs(repaired.opened().secsTo(good.opened())) < 60); // the archive keeps minutes

        // Board says open, storage closed.
        QCOMPARE(int(run(key, 0x30, task(4), &fs).result()), 0);
        pellan::CycleData closed;
        QCOMPARE(eeprom.getCycleData(closed), EepromNoError);
        wrong = closed;
        // Empty flags mean an open shift, while the storage has just closed it.
        wrong.setFlags({});
        QCOMPARE(eeprom.setCycleData(wrong), EepromNoError);
        FsModeExecutor(&fs, key).restoreCycleDataSilent();
        QCOMPARE(eeprom.getCycleData(repaired), EepromNoError);
        QCOMPARE(int(repaired.flags()), int(pellan::CycleData::CycleClosed));
        QCOMPARE(repaired.closed(), status(fs).lastDocDt());
        // The repaired record does not get the true opening time back: it is set one hour before
        // the last document, whatever the length of the shift.
        QCOMPARE(repaired.opened(), status(fs).lastDocDt().addSecs(-3600));

        // Both closed but numbers differ: only the state is compared.
        wrong = repaired;
        wrong.setNumber(repaired.number() + 5);
        QCOMPARE(eeprom.setCycleData(wrong), EepromNoError);
        FsModeExecutor(&fs, key).restoreCycleDataSilent();
        QCOMPARE(eeprom.getCycleData(repaired), EepromNoError);
        // The number stays five too high because both sides say closed, which the repair takes as
        // agreement. The right record is put back afterwards.
        QCOMPARE(repaired.number(), quint16(wrong.number()));
        QCOMPARE(eeprom.setCycleData(closed), EepromNoError);

        // The shift record from the last document: a shift closing.
        eeprom.setCycleData(pellan::CycleData());
        FsModeExecutor(&fs, key).restoreCycleDataFromLastDoc();
        QCOMPARE(eeprom.getCycleData(repaired), EepromNoError);
        QCOMPARE(int(repaired.flags()), int(pellan::CycleData::CycleClosed));
        // With the record emptied first, the shift number can only come from the closing report.
        QCOMPARE(repaired.number(), closed.number());
        QCOMPARE(repaired.closed(), status(fs).lastDocDt());
    }

    // One road from a blank board through the executors.
    void road()
    {
        const QString key = SimBoards::keyOf(0);
        FsWorker fs(key);
        cashier = Cashier(QVariantMap{ { "nm", QStringLiteral("Петров П.П.") }, { "inn", "" } });
        FrState::current(key).setCashier(cashier, key);
        EepromRegisters eeprom(key);

        // Fiscalisation from JSON.
        FiscTask t = registration(key);
        FiscTaskResult r = run(key, 0x60, t, &fs);
        QCOMPARE(int(r.result()), 0);
        QCOMPARE(r.data().value("sessionId").toString(), t.sessionId());
        QVariantMap doc = r.data().value("data").toMap();
        QCOMPARE(doc.value("docType").toInt(), 1);
        QCOMPARE(doc.value("docNumber").toUInt(), 1u);
        QCOMPARE(int(FrState::current(key).modeByte()), 0x60);
        QCOMPARE(int(status(fs).phase()), 3);
        pellan::RegData reg;
        QCOMPARE(eeprom.getRegData(reg), EepromNoError);
        QVERIFY(reg.isValid());
        QCOMPARE(reg.fsNumber().trimmed(), status(fs).fsNumber().trimmed());
        // A cashier without an INN is written as twelve zeros, not as blanks.
        QCOMPARE(reg.cashierInn(), QStringLiteral("000000000000"));
        QVERIFY(reg.regDate().isValid());
        qint32 lastDoc = 0;
        QCOMPARE(eeprom.getLastDocNumber(lastDoc), EepromNoError);
        QCOMPARE(lastDoc, 1);
        QCOMPARE(int(sink->rows.last().type), 1);
        QCOMPARE(sink->rows.last().number, 1);

        // A shift and a sale.
        cashier = Cashier(QVariantMap{ { "nm", QStringLiteral("Петров П.П.") }, { "inn", "772345678901" } });
        FrState::current(key).setCashier(cashier, key);
        QCOMPARE(int(run(key, 0x10, task(key, 3), &fs).result()), 0);
        FiscTask sale = task(key, 2, { { "document", QVariantMap{ { "brief", false },
                                                             { "data", QVariantMap{ { "type", 1 },
                                                                                    { "fiscprops", QJsonDocument::fromJson(SALE).toVariant() } } } } } });
        r = run(key, 0x10, sale, &fs);
        QCOMPARE(int(r.result()), 0);
        const QVariantMap saleDoc = r.data().value("data").toMap();
        const quint32 saleNumber = saleDoc.value("docNumber").toUInt();
        // The registration is document 1 and the shift opening 2, so a receipt cannot be lower
        // than 3.
        QVERIFY(saleNumber > 2);

        // Reprint by number: the items in receipt order, the same QR text.
        r = run(key, 0x60, task(7, {}, { { "number", saleNumber } }), &fs);
        QCOMPARE(int(r.result()), 0);
        const QVariantMap reprint = r.data().value("data").toMap();
        QCOMPARE(reprint.value("docType").toInt(), 3);
        QCOMPARE(itemNames(reprint), QVariantList({ "Молоко", "Хлеб" }));
        QCOMPARE(value(reprint, 1196), value(saleDoc, 1196));
        // Needed beside the comparison above, which would also hold if both documents lacked the
        // tag.
        QVERIFY(!value(reprint, 1196).toString().isEmpty());

        // Resend: saved again with the storage's sign and date.
        const int saved = sink->rows.size();
        // The number goes in as text here and as a number above; both have to be accepted.
        r = run(key, 0x60, task(7, {}, { { "number", QString::number(saleNumber) }, { "resend", true } }), &fs);
        QCOMPARE(int(r.result()), 0);
        QCOMPARE(sink->rows.size(), saved + 1);
        QCOMPARE(quint32(sink->rows.last().number), saleNumber);
        QCOMPARE(int(sink->rows.last().type), 3);
        // rows.at(saved - 1) is the sale as first saved, since the plain reprint adds no row.
        QCOMPARE(sink->rows.last().sign, sink->rows.at(saved - 1).sign);
        // Compared in whole minutes, because the archive keeps no seconds: 10:30:45 and 10:30:00
        // count as equal.
        QCOMPARE(sink->rows.last().dt.toSecsSinceEpoch() / 60, sink->rows.at(saved - 1).dt.toSecsSinceEpoch() / 60);
        // The answer says what was done: queued for the cloud; the sale has
        // not reached an operator, so it still waits in the storage's queue.
        QCOMPARE(r.data().value("resend").toMap(),
                 QVariantMap({ { "cloud", "queued" }, { "ofd", "waiting" } }));
        QCOMPARE(r.data().value("data").toMap().value("docNumber").toUInt(), saleNumber);
        // A store that does not take it: said so, the document still answered.
        sink->refuseAgain = true;
        r = run(key, 0x60, task(7, {}, { { "number", saleNumber }, { "resend", true } }), &fs);
        // Reset at once, before any comparison can leave the slot, so later offers are taken
        // again.
        sink->refuseAgain = false;
        QCOMPARE(int(r.result()), 0);
        QCOMPARE(r.data().value("resend").toMap().value("cloud").toString(), QStringLiteral("not queued"));
        QCOMPARE(r.data().value("data").toMap().value("docNumber").toUInt(), saleNumber);
        // Without resend the answer is the document alone.
        QVERIFY(!run(key, 0x60, task(7, {}, { { "number", saleNumber } }), &fs).data().contains("resend"));

        // Numbers that name no document: not numbers, or past the storage's
        // last document (the storage has no such data).
        const quint32 end = status(fs).lastDocNumber();
        // 4294967297 is 2^32 + 1; cut to 32 bits it would be 1 and bring up the registration. 1.5
        // and "12abc" must not be rounded or read in part, and end + 1 is the first number past
        // the archive.
        for (const QVariant& bad : QVariantList{ "4294967297", -1, "12abc", 1.5, end + 1, end + 100 })
            QCOMPARE(int(run(key, 0x60, task(7, {}, { { "number", bad } }), &fs).result()), 218);

        // Shift closing, then re-registration with reason 4.
        QCOMPARE(int(run(key, 0x30, task(4), &fs).result()), 0);
        const quint32 beforeRereg = status(fs).lastDocNumber();
        // The name is changed together with the reason, so the board record shows that the new
        // data were written.
        t = registration(key, { { "1101", 4 }, { "1048", QStringLiteral("ООО \"Василёк\"") } });
        t.setParams({ { "brief", false } });
        r = run(key, 0x60, t, &fs);
        QCOMPARE(int(r.result()), 0);
        doc = r.data().value("data").toMap();
        QCOMPARE(doc.value("docType").toInt(), 11);
        QCOMPARE(doc.value("docNumber").toUInt(), beforeRereg + 1);
        QCOMPARE(int(sink->rows.last().type), 11);
        QCOMPARE(eeprom.getRegData(reg), EepromNoError);
        QCOMPARE(reg.userName(), QStringLiteral("ООО \"Василёк\""));
        quint8 type = 0;
        bool confirmed = false;
        pellan::FiscalStorageAnswer found;
        QVERIFY(fs.findDocument(beforeRereg + 1, type, confirmed, found));
        const auto archived = FsArchiveReportBase::create(11, false, found.data(), {}, false).dynamicCast<FsArchiveReRegReport>();
        QVERIFY(archived);
        QCOMPARE(int(archived->reason()), 4);

        // Reason 1 (a storage replacement) on this registered storage: final.
        QCOMPARE(int(run(key, 0x60, registration(key, { { "1101", 1 } }), &fs).result()), 208);

        // A settlements report, then the storage closing with documents unsent.
        QCOMPARE(int(run(key, 0x20, task(5), &fs).result()), 0);
        // The refusal must come before the closing command (04h), which the unchanged count
        // proves.
        const int closings = commands(0, "04");
        QCOMPARE(int(run(key, 0x60, task(12), &fs).result()), 212);
        QCOMPARE(commands(0, "04"), closings);

        // Everything to the operator, then the storage closes.
        {
            OfdEmulator ofd;
            QVERIFY(ofd.listen());
            OfdLink link(key, QStringLiteral("127.0.0.1"), ofd.port());
            QVERIFY(fs.setOfdConnectionState(1));
            // One document per turn: ask how many are left, read the message, send it, wait for
            // the receipt and hand it to the storage. The count falls when the receipt is handed
            // over; without that step the loop would not end.
            for (int sent = 1;; ++sent) {
                pellan::FiscalStorageAnswer a;
                pellan::FsOfdTransportState transport;
                QVERIFY(fs.readOfdExchangeStatus(a));
                a.getFsOfdTransportState(transport);
                if (transport.offlineDocsCount() == 0)
                    break;
                QByteArray message;
                QVERIFY(fs.readOfdMessage(message));
                link.send(message);
                // As many receipts as messages sent, so receipts.last() belongs to the message
                // just sent.
                QTRY_COMPARE(link.receipts.size(), sent);
                QVERIFY(fs.sendOfdReceipt(link.receipts.last(), a));
            }
            QVERIFY(fs.setOfdConnectionState(0));
        }
        // The closing report cannot be read back: the storage is closed all
        // the same, so the answer is 0 with the report built here.
        const quint32 last = status(fs).lastDocNumber();
        QVERIFY(boards->sim.fault(0, { "answer", "0x45", "0x02", "1" }));
        r = run(key, 0x60, task(12), &fs);
        QVERIFY(boards->sim.fault(0, { "clear" }));
        QCOMPARE(int(r.result()), 0);
        // The closing puts the document fields directly into the answer's data, while registration
        // and document by number nest them under "data", as the request further down shows.
        QCOMPARE(r.data().value("docType").toInt(), 6);
        QCOMPARE(r.data().value("docNumber").toUInt(), last + 1);
        QCOMPARE(int(sink->rows.last().type), 6);
        QVERIFY(status(fs).phase() != 3);
        QCOMPARE(eeprom.getLastDocNumber(lastDoc), EepromNoError);
        QCOMPARE(quint32(lastDoc), last + 1);

        // The closing report by number; a type the register does not present.
        r = run(key, 0x60, task(7, {}, { { "number", last + 1 } }), &fs);
        QCOMPARE(int(r.result()), 0);
        QCOMPARE(r.data().value("data").toMap().value("docType").toInt(), 6);
        // Puts a document of type 7 behind the closing report, so it has number last + 2. It
        // exists, yet it is answered with 218 and with no data at all.
        QVERIFY(boards->sim.fault(0, { "plant", "7" }));
        r = run(key, 0x60, task(7, {}, { { "number", last + 2 } }), &fs);
        QCOMPARE(int(r.result()), 218);
        QVERIFY(r.data().isEmpty());
    }

    // Board 2 given another identity: its storage's registration document
    // names the old serial and is never written to this board.
    void foreignSerialKept()
    {
        // Board 2 becomes model 5 with serial 777, hence the key "5##777" below, while its storage
        // keeps the documents made under the old serial.
        QVERIFY(boards->sim.provision(2, 5, 777));
        QTRY_COMPARE(boards->rescan(), 4);
        const QString key = QStringLiteral("5##777");
        FsWorker fs(key);
        status(fs);
        EepromRegisters eeprom(key);
        QCOMPARE(eeprom.getSerial(), qint64(777));
        pellan::RegData before;
        QCOMPARE(eeprom.getRegData(before), EepromNoError);
        pellan::RegData spoiled = before;
        spoiled.setUserName(QStringLiteral("spoiled"));
        QCOMPARE(eeprom.setRegData(spoiled), EepromNoError);
        // The same reference restored the record of this board in restoration(), so the differing
        // serial is what holds the repair back here.
        QCOMPARE(eeprom.setRegDocRef(0x0085, 1), EepromNoError);
        FsModeExecutor(&fs, key).restoreRegDataSilent();
        // (The record reads back without its fields: its registration
        // number does not fit the new serial; the register itself holds it.)
        QString userName;
        QCOMPARE(eeprom.getUserName(userName), EepromNoError);
        QCOMPARE(userName.trimmed(), QStringLiteral("spoiled"));
        qint16 flags = 0;
        qint32 number = 0;
        QCOMPARE(eeprom.getRegDocRef(flags, number), EepromNoError);
        // The reference stays as well, unlike on a storage in phase 1, where it is erased.
        QCOMPARE(int(flags), 0x0085);
        QCOMPARE(number, 1);
    }
};

// Runs the tests with a core application and no display. The event loop it provides is needed by
// the waiting macros.
QTEST_GUILESS_MAIN(TestFsMode)
#include "tst_fsmode.moc"
