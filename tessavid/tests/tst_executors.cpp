// The mode executors on a simulated board, as the register thread drives
// them: the register's mode byte set as the mode selector leaves it, a fresh
// executor per task, then the task. Every road is checked in the answer, in
// the storage (status and archive), in the board EEPROM and in what reached
// the documents store.

#include "processing/basemodeexecutor.h"
#include "api/requestledger.h"
#include "processing/documentnote.h"
#include "processing/documentsink.h"
#include "processing/frstate.h"
#include "processing/fsresultcode.h"
#include "processing/modeexecutorfactory.h"
#include "processing/modeexecutors.h"
#include "processing/registerhooks.h"
#include "processing/regmodeexecutor.h"
#include "processing/xmodeexecutor.h"
#include "processing/zmodeexecutor.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"
#include "wrappers/simboards.h"

#include "registeredboard.h"

#include "check.h"
#include "cycledata.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "regdata.h"
#include "versions/appversionmanager.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

using pellan::PFiscalDocPropertyBase;

namespace {

// One call of the store's saveDocument as RecordingSink received it, kept whole so that a test can
// set it against the answer, the storage and the archive afterwards.
struct SavedDocument
{
    qint64 number = 0;
    qint64 type = 0;
    // Filled from the fiscalCode argument; roads() casts it to quint32 and compares it with tag
    // 1077 of the archived document.
    qint64 sign = 0;
    QDateTime dt;
    // Copied from the registration data handed over with the call, so padding may still be on it;
    // holds() trims it before comparing.
    QString fsNumber;
    // Requisites keyed by tag: "t1008" for a tag that occurs once, "tl1059" with a list for a
    // repeated one.
    QVariantMap document;
};

// The documents store as the executors see it; remembers every call, and
// refuses the next `refusals` ones.
class RecordingSink : public DocumentSink
{
public:
    // A refused call leaves no trace in rows, just as a store that was unreachable would hold
    // nothing. With refusals at 1 the first call gives false and brings it to 0, and the next call
    // is recorded.
    bool saveDocument(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime& creationDt,
                      const pellan::RegData& regData, const QVariantMap& document) override
    {
        if (refusals > 0) {
            --refusals;
            return false;
        }
        rows.append({ docNumber, docType, fiscalCode, creationDt, regData.fsNumber(), document });
        return true;
    }
    // Answers 1 for a document already recorded under this storage number and 0 otherwise. Tests
    // that remove a row therefore make the store look as if that document had never reached it.
    int holds(const QString& fsNumber, qint64 docNumber) override
    {
        for (const SavedDocument& row : qAsConst(rows))
            if (row.number == docNumber && row.fsNumber.trimmed() == fsNumber)
                return 1;
        return 0;
    }
    // In order of arrival. Tests remember the size beforehand and look at what was added, so rows
    // left by earlier tests do not disturb them.
    QList<SavedDocument> rows;
    // How many of the coming saveDocument calls are to fail; it counts itself down, so nothing has
    // to be switched back afterwards.
    int refusals = 0;
};

// Text that does not parse, the empty text included, gives a null QVariant and no error, so a
// mistyped request shows up as a task without requisites.
QVariant fromJson(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).toVariant();
}

// A sale: milk at 20 %, chocolate at 10 %, bread without VAT, 494.80 in all;
// 500.00 cash and 100.00 by card, 105.20 change.
const char* const SALE = R"([
    {"tag": 1008, "value": "buyer@example.ru"},
    {"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Молоко"}, {"tag": 1079, "value": 8990}, {"tag": 1023, "value": "2"}, {"tag": 1199, "value": 1}]},
    {"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Шоколад"}, {"tag": 1079, "value": 12000}, {"tag": 1023, "value": "1.5"}, {"tag": 1199, "value": 2}]},
    {"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "Хлеб"}, {"tag": 1079, "value": 4500}, {"tag": 1023, "value": "3"}, {"tag": 1199, "value": 6}]},
    {"tag": 1031, "value": 50000},
    {"tag": 1081, "value": 10000}])";
// Price times quantity in kopecks: 8990 x 2 = 17980, 12000 x 1.5 = 18000, 4500 x 3 = 13500,
// together 49480.
const qint64 SALE_TOTAL = 17980 + 18000 + 13500;
// What stays in the drawer, not what was handed over: 49480 less 10000 by card is 39480, which is
// also 50000 less the change of 10520.
const qint64 SALE_CASH = SALE_TOTAL - 10000;

// Builds one item entry as JSON text. The price goes in as a number and the quantity as quoted
// text. Further properties in extra must bring their own leading comma, because they follow the
// last property directly. The name is put in first and unescaped, so one containing a quote or a
// marker such as %2 would spoil the text. Some refusal rows replace pieces of this exact text,
// spacing included, so changing the template means changing them too.
QByteArray item(const char* name, int price, const char* quantity, const char* extra = "")
{
    return QStringLiteral(R"({"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4}, {"tag": 1212, "value": 1},
        {"tag": 1030, "value": "%1"}, {"tag": 1079, "value": %2}, {"tag": 1023, "value": "%3"}, {"tag": 1199, "value": 1}%4]})")
            .arg(QString::fromUtf8(name))
            .arg(price)
            .arg(QLatin1String(quantity), QLatin1String(extra))
            .toUtf8();
}

// Joins entries into a JSON array; two entries give "[a, b]" and no entries give "[]".
QByteArray list(const QList<QByteArray>& entries)
{
    QByteArray out = "[";
    for (int i = 0; i < entries.size(); ++i)
        out += (i ? ", " : "") + entries.at(i);
    return out + "]";
}

// Collects the contents of all properties with this tag, in their order. A compound property
// yields its nested fiscprops list, a plain one its value, so the result can be fed back in to go
// one level deeper, as itemNames() does.
QVariantList values(const QVariantList& props, int tag)
{
    QVariantList out;
    for (const QVariant& v : props) {
        const QVariantMap m = v.toMap();
        if (m.value("tag").toInt() == tag)
            out << (m.contains("fiscprops") ? m.value("fiscprops") : m.value("value"));
    }
    return out;
}

// Gives a value only when the tag occurs exactly once at the top level of the document. Missing
// and repeated tags both give a null QVariant, so a total printed twice fails a comparison with
// the expected sum instead of passing on its first copy.
QVariant value(const QVariantMap& doc, int tag)
{
    const QVariantList found = values(doc.value("fiscprops").toList(), tag);
    return found.size() == 1 ? found.first() : QVariant();
}

// Takes the lists that values() returns for tag 1059 and picks the name out of each. An item
// without a name yields a null entry and keeps its place, so the comparison shows which item is
// wrong.
QVariantList itemNames(const QVariantList& items)
{
    QVariantList names;
    for (const QVariant& i : items)
        names << values(i.toList(), 1030).value(0);
    return names;
}

// The counterpart of value() for properties read from the archive. It stops at the first match and
// skips null pointers; a tag that is not there gives a null QVariant, which reads as 0 when
// converted to a number.
QVariant propValue(const QList<PFiscalDocPropertyBase>& props, quint16 tag)
{
    for (const PFiscalDocPropertyBase& p : props)
        if (p && p->tag() == tag)
            return p->toBeutyMap(false).value("value");
    return QVariant();
}

} // namespace

// One simulated board serves the whole class, and Qt Test runs the slots in the order they are
// declared. The shift, the drawer, the totals and the note pass from one test to the next: roads()
// ends with a shift open, refusals() expects one, and the last row of faults() closes it. Moving,
// adding or dropping a test or a data row can therefore break those after it.
class TestExecutors : public QObject
{
    Q_OBJECT
private:
    // Declared before fs so that it outlives the worker, which talks to these boards.
    std::unique_ptr<SimBoards> boards;
    QString key;
    // The registration, filled by registerSimulatedBoard(). Executors get a pointer to it, so a
    // test that alters it changes what the next task sees and has to put it back.
    pellan::RegData reg;
    // The shift as held in memory, next to the copy in the EEPROM. Executors get a pointer to it
    // too, so it carries over from one executor to the next.
    pellan::CycleData cycle;
    QSharedPointer<RecordingSink> sink;
    std::unique_ptr<FsWorker> fs;
    Cashier cashier;
    // Numbers the session ids. Because each call of task() takes a new one, two receipts of equal
    // content are separate requests; a test that wants a retry runs the same FiscTask object
    // twice.
    int sessions = 0;

    // Asked through the worker at each call and not remembered here, which makes it fit for
    // comparisons before and after a task. Tests clear faults they have armed before relying on
    // it.
    pellan::FsStatus status()
    {
        pellan::FsStatus st;
        fs->updateFsStatus(st);
        return st;
    }

    // Sets the mode byte first, since the executors look at the register's mode in FrState, then
    // picks the class by the high half of the byte: 0x14 >> 4 is 1, so it gets a RegModeExecutor
    // with submode 4 set. Modes without a class of their own get the base executor. The worker may
    // be null, which one of the refusal rows uses.
    QSharedPointer<BaseModeExecutor> executor(quint8 modeByte, FsWorker* worker)
    {
        FrState::current(key).setModeByte(modeByte, key);
        QSharedPointer<BaseModeExecutor> exec;
        switch (modeByte >> 4) {
        case 1: exec.reset(new RegModeExecutor(worker, key)); break;
        case 2: exec.reset(new XModeExecutor(worker, key)); break;
        case 3: exec.reset(new ZModeExecutor(worker, key)); break;
        default: exec.reset(new BaseModeExecutor(worker, key)); break;
        }
        exec->setCashier(cashier);
        exec->setRegData(&reg);
        exec->setCycleData(&cycle);
        return exec;
    }

    // The executor lives for this one call. Whatever a later task has to know must therefore be in
    // FrState, the EEPROM, the document note, cycle or the storage, as it must be in the register
    // thread.
    FiscTaskResult run(quint8 modeByte, const FiscTask& task, FsWorker* worker)
    {
        FiscTaskResult result;
        executor(modeByte, worker)->execute(task, result);
        return result;
    }
    FiscTaskResult run(quint8 modeByte, const FiscTask& task) { return run(modeByte, task, fs.get()); }

    // The registration number and INN are read from reg at the moment the task is built, so a test
    // that alters reg must decide whether to do it before or after this call.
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
        t.setRegNumber(reg.regNumeber());
        t.setInn(reg.userInn());
        return t;
    }

    // A receipt request as the request processors fill it.
    FiscTask receipt(int kind, const QByteArray& fiscprops, const QVariantMap& extra = {})
    {
        // A "type" given in extra wins over kind, which lets a row send one that is no number: for
        // "one" the caller's toInt() gives kind 0, but the request still carries "one" and is
        // refused for it.
        QVariantMap data = extra;
        if (!data.contains("type"))
            data.insert("type", kind);
        data.insert("fiscprops", fromJson(fiscprops));
        // Type 2 is the receipt task. The requisites lie two levels down, under "document" and
        // then "data".
        return task(2, { { "document", QVariantMap{ { "brief", false }, { "data", data } } } });
    }

    // The drawer as the EEPROM holds it, in kopecks through value(). The copy in memory is
    // cycle.cash(); cashMoves() checks that both agree.
    brass::FixNumber cash()
    {
        brass::FixNumber c(100);
        EepromRegisters(key).getCash(c);
        return c;
    }
    // The number of documents of this kind in the running totals. 0xFFFF stands for totals that
    // could not be read, so that a failed reading is not taken for an empty count.
    quint16 count(quint8 kind)
    {
        OperationTotals totals;
        return CycleTotals(key, &cycle).getTotals(kind, totals) ? totals.count() : 0xFFFF;
    }
    // The last document number the register keeps in its EEPROM. It stays -1 when the reading does
    // not fill it, which as quint32 is 4294967295 and so does not match the storage's number.
    qint32 lastDocRegister()
    {
        qint32 n = -1;
        EepromRegisters(key).getLastDocNumber(n);
        return n;
    }
    // Reads a document back from the storage's archive with its times taken at this computer's
    // present offset from UTC. The document's type comes back through the second argument; the
    // answer code is dropped, so callers judge by the type and the properties.
    QList<PFiscalDocPropertyBase> archived(quint32 doc, quint16& type)
    {
        QList<PFiscalDocPropertyBase> props;
        quint8 code = 0;
        fs->readDocumentTlv(doc, type, props, code, QDateTime::currentDateTime().offsetFromUtc());
        return props;
    }

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        QVERIFY2(boards->start(1), qPrintable(boards->sim.errorString()));
        key = SimBoards::keyOf(0);
        // The notes go to the simulated boards' own folder, so the tests neither see nor overwrite
        // those of a register on this computer. It is set before the first executor is made.
        DocumentNote::setFolder(boards->dir.filePath("registers"));
        sink.reset(new RecordingSink);
        // Installed for the whole process, and ahead of the registration, so that a document saved
        // from here on lands in this sink.
        DocumentSink::install(sink);
        // The request ledger judges whether a task was carried out already.
        ProcessingQueue::setJudge(RequestLedger::judge);
        fs.reset(new FsWorker(key));
        cashier = Cashier(QVariantMap{ { "nm", QStringLiteral("Петров П.П.") }, { "inn", "772345678901" } });
        FrState::current(key).setCashier(cashier, key);
        // Fills reg with what the board was registered with; the tests take the expected storage
        // and registration numbers from there.
        QVERIFY(registerSimulatedBoard(*fs, key, reg));
    }
    void cleanupTestCase()
    {
        // The installed sink is global, so it is taken out before the test object goes away.
        DocumentSink::install({});
        // The worker goes before the boards it is connected to.
        fs.reset();
        boards.reset();
    }

    // Pairs the storage's answer byte with the result code a task reports. Several answers share
    // 233, among them 0x0A, 0x13 and 0x18, and so do 0x7F, 0x80 and 0xFF at the upper end of the
    // byte. The later tests lean on this table: a simulated answer 0x14 has to end as 235.
    void answerCodes_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("code");
        const QList<QPair<int, int>> rows = { { 0x00, 0 },   { 0x01, 211 }, { 0x08, 218 }, { 0x09, 231 },
                                              { 0x0A, 233 }, { 0x10, 232 }, { 0x11, 236 }, { 0x12, 234 },
                                              { 0x13, 233 }, { 0x14, 235 }, { 0x15, 237 }, { 0x16, 136 },
                                              { 0x17, 149 }, { 0x18, 233 }, { 0x20, 236 }, { 0x21, 233 },
                                              { 0x7F, 233 }, { 0x80, 233 }, { 0xFF, 233 } };
        // Names the row after the byte in two hexadecimal digits: 0x0A becomes "0ah".
        for (const auto& r : rows)
            QTest::newRow(qPrintable(QStringLiteral("%1h").arg(r.first, 2, 16, QLatin1Char('0')))) << r.first << r.second;
    }
    void answerCodes()
    {
        QFETCH(int, answer);
        QFETCH(int, code);
        QCOMPARE(int(fsResultCode(quint8(answer))), code);
    }

    // The mode selector's table gives each mode its executor; the register
    // thread's open-receipt test looks into the receipt registry.
    void modeTable()
    {
        // Fills the table that createModeExecutor() looks into, so it has to come first.
        installModeExecutors();
        QVERIFY(createModeExecutor(1, fs.get(), key).dynamicCast<RegModeExecutor>());
        QVERIFY(createModeExecutor(2, fs.get(), key).dynamicCast<XModeExecutor>());
        QVERIFY(createModeExecutor(3, fs.get(), key).dynamicCast<ZModeExecutor>());
        // A check for the base class alone would pass for the derived executors too, so each of
        // the three is ruled out by its own cast.
        for (const quint8 mode : { 0, 4, 6 }) {
            const QSharedPointer<BaseModeExecutor> base = createModeExecutor(mode, fs.get(), key);
            QVERIFY(base && !base.dynamicCast<RegModeExecutor>() && !base.dynamicCast<XModeExecutor>()
                    && !base.dynamicCast<ZModeExecutor>());
        }
        // Both hooks must be set before they are called; silentClosing() later closes a shift
        // through the second one.
        QVERIFY(registerHooks().hasOpenReceipt && registerHooks().closeCycleSilent);
        QVERIFY(!registerHooks().hasOpenReceipt(key));
    }

    // The receipt being built is shared between threads only as deep copies.
    void receiptRegistry()
    {
        // The executor is made directly here and not through executor(), so the mode has to be set
        // by hand.
        FrState::current(key).setModeByte(0x10, key);
        RegModeExecutor exec(fs.get(), key);
        QVERIFY(!RegModeExecutor::openedCheck(key));
        // Setting a null receipt on an empty registry is allowed and leaves it empty.
        exec.setOpenedCheck({});
        QVERIFY(!RegModeExecutor::openedCheck(key));
        QSharedPointer<pellan::BaseCheck> check(new pellan::Check);
        check->setIsOpened(true);
        exec.setOpenedCheck(check);
        // What comes back has the same class but is another object. Changing the user name in it
        // must not show up in the next copy, otherwise two threads would be working on one
        // receipt.
        QSharedPointer<pellan::BaseCheck> copy = RegModeExecutor::openedCheck(key);
        QVERIFY(copy.dynamicCast<pellan::Check>() && copy != check);
        copy->setUserName("changed");
        QVERIFY(RegModeExecutor::openedCheck(key)->userName().isEmpty());
        QVERIFY(exec.hasOpenedCheck());
        FiscTaskResult result;
        // The first cancelling removes the receipt from the registry, so the second finds none and
        // answers 154.
        QVERIFY(exec.cancelCheck(FiscTask(), result));
        QVERIFY(!RegModeExecutor::openedCheck(key));
        QVERIFY(!exec.cancelCheck(FiscTask(), result));
        QCOMPARE(int(result.result()), 154);
        // In another mode the answer is 102 although there is still no receipt to cancel: the mode
        // is judged before the receipt.
        FrState::current(key).setModeByte(0x20, key);
        QVERIFY(!exec.cancelCheck(FiscTask(), result));
        QCOMPARE(int(result.result()), 102);
        // Submodes 4 to 6 hold the register in its mode. 0x13 and 0x17, just outside that range,
        // are there to catch a bound that is off by one.
        for (const quint8 mode : { 0x10, 0x13, 0x14, 0x15, 0x16, 0x17 }) {
            FrState::current(key).setModeByte(mode, key);
            QCOMPARE(exec.canLeaveMode(), mode < 0x14 || mode > 0x16);
        }
        // The same submode also keeps a new receipt from starting: execute() answers 102 before
        // anything reaches the storage.
        FrState::current(key).setModeByte(0x14, key);
        FiscTaskResult refused;
        exec.execute(task(2), refused);
        QCOMPARE(int(refused.result()), 102);
    }

    // A document whose registration record lacks the storage number is
    // stored under the number the document itself carries.
    void storageNumberFromDocument()
    {
        // The using lines make the base class's constructors and its saveDocument() reachable
        // here, so that the saving can be tried without making a document.
        struct Probe : BaseModeExecutor
        {
            using BaseModeExecutor::BaseModeExecutor;
            using BaseModeExecutor::saveDocument;
        };
        // A copy, because the shared registration must keep its number for the tests that follow.
        // It is declared before the probe, which holds a pointer to it.
        pellan::RegData withoutNumber = reg;
        withoutNumber.setFsNumber(QString());
        Probe probe(fs.get(), key);
        probe.setRegData(&withoutNumber);
        PFiscalDocPropertyBase number = pellan::FiscalDocPropertyTemplateLoader()[quint16(1041)];
        // The blanks on both sides are deliberate: the number must arrive in the store without
        // them.
        number->setValue(QStringLiteral(" 9999078900001234 "));
        QVERIFY(probe.saveDocument(7, 2, 1234, QDateTime::currentDateTime(), QList<PFiscalDocPropertyBase>{ number }));
        // Takes the made-up document out again, so that the store holds nothing the board did not
        // make.
        const SavedDocument saved = sink->rows.takeLast();
        QCOMPARE(saved.fsNumber, QStringLiteral("9999078900001234"));
        QCOMPARE(saved.number, qint64(7));
        QVERIFY(saved.document.contains("t1041"));
    }

    // The requisites of a document go out in ascending tag order, a repeated
    // tag's entries in the order the document took them; the saved form
    // keeps that order too.
    void requisiteOrder()
    {
        // The map is filled out of order on purpose: 1030 three times and 1008 last. The result
        // has to begin with 1008 and then give the three names as they were inserted.
        FDPropertyMultiMap map;
        pellan::FiscalDocPropertyTemplateLoader loader;
        for (const char* name : { "first", "second", "third" }) {
            // Each turn needs a property object of its own; with a shared one all three entries
            // would read "third".
            PFiscalDocPropertyBase p = loader[quint16(1030)];
            p->setValue(QString::fromLatin1(name));
            map.insert(1030, p);
        }
        PFiscalDocPropertyBase dt = loader[quint16(1008)];
        dt->setValue(QStringLiteral("a@b.ru"));
        map.insert(1008, dt);
        QStringList order;
        for (const PFiscalDocPropertyBase& p : BaseModeExecutor::requisitesInOrder(map))
            order << QStringLiteral("%1:%2").arg(p->tag()).arg(p->value().toString());
        QCOMPARE(order, QStringList({ "1008:a@b.ru", "1030:first", "1030:second", "1030:third" }));
        const QVariantMap doc = BaseModeExecutor::documentMap(map);
        // A repeated tag is saved as a list under "tl" and its number, a single one as a plain
        // value under "t" and its number.
        QCOMPARE(doc.value("tl1030").toList(), QVariantList({ "first", "second", "third" }));
        QCOMPARE(doc.value("t1008").toString(), QStringLiteral("a@b.ru"));
    }

    // One register's working day, task by task.
    void roads_data()
    {
        // mode is the register's mode byte and type the task's type. saved lists the types of the
        // documents that must reach the store, in order; an empty list means that the storage's
        // last document number may not move either. The rows are one story and build on each
        // other, so a row picked out alone may find the shift in the wrong state.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QVariantMap>("params");
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<int>>("saved");

        const QVariantMap none;
        QTest::newRow("storage status") << 0x00 << 8 << QByteArray() << none << 0 << QList<int>();
        QTest::newRow("register status") << 0x00 << 9 << QByteArray() << none << 0 << QList<int>();
        // Allowed here because no shift is open yet; the same task is refused with 102 once the
        // shift is open.
        QTest::newRow("time zone between shifts") << 0x00 << 13 << QByteArray() << none << 0 << QList<int>();
        QTest::newRow("type 10") << 0x10 << 10 << QByteArray() << none << 102 << QList<int>();
        QTest::newRow("type 11") << 0x20 << 11 << QByteArray() << none << 102 << QList<int>();
        QTest::newRow("shift opening") << 0x10 << 3 << QByteArray() << none << 0 << QList<int>{ 2 };
        // Depends on the row before it: the shift is open by now, so the second opening answers
        // 156 and makes nothing.
        QTest::newRow("shift opening again") << 0x10 << 3 << QByteArray() << none << 156 << QList<int>();
        QTest::newRow("time zone in a shift") << 0x10 << 13 << QByteArray() << none << 102 << QList<int>();
        // Has to come before the refund: it leaves 39480 kopecks in the drawer, from which the
        // refund takes 18000.
        QTest::newRow("sale") << 0x10 << 2 << QByteArray(SALE) << none << 0 << QList<int>{ 3 };
        QTest::newRow("cash refund by sum")
                << 0x10 << 2 << list({ item("Шоколад", 12000, "1.5") }) << QVariantMap{ { "type", 2 }, { "sum", 18000 } }
                << 0 << QList<int>{ 3 };
        // A correction document carries no items: one is refused (19, 1059).
        QTest::newRow("correction with an item")
                << 0x10 << 2
                << QByteArray(R"([{"tag": 1173, "value": 0},
                    {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                        {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"}, {"tag": 1179, "value": "б/н"}]},)")
                           + item("Выручка", 25000, "1") + R"(, {"tag": 1031, "value": 25000}])"
                << QVariantMap{ { "type", 7 } } << 19 << QList<int>();
        // The same request as the row above without its item, which shows that it was the item
        // that had it refused.
        QTest::newRow("correction with basis")
                << 0x10 << 2
                << QByteArray(R"([{"tag": 1173, "value": 0},
                    {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Неучтённая выручка"},
                        {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"}, {"tag": 1179, "value": "б/н"}]},
                    {"tag": 1031, "value": 25000}])")
                << QVariantMap{ { "type", 7 }, { "tax", 1 } } << 0 << QList<int>{ 31 };
        // Has neither items nor a payment entry. The amount comes from "sum" alone and is expected
        // both as the total and as cash, 5000 each.
        QTest::newRow("correction without items")
                << 0x10 << 2
                << QByteArray(R"([{"tag": 1173, "value": 0},
                    {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Касса"},
                        {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"}, {"tag": 1179, "value": "1"}]}])")
                << QVariantMap{ { "type", 7 }, { "sum", 5000 }, { "tax", 6 } } << 0 << QList<int>{ 31 };
        // Succeeds without a document: nothing for the store, and the storage's number stays where
        // it was.
        QTest::newRow("test receipt") << 0x10 << 14 << QByteArray() << none << 0 << QList<int>();
        QTest::newRow("X brief") << 0x20 << 6 << QByteArray() << none << 0 << QList<int>();
        QTest::newRow("X full") << 0x20 << 6 << QByteArray() << QVariantMap{ { "full", true } } << 0 << QList<int>();
        // "full" has to be a boolean. A text is refused with 19 and not read as true.
        QTest::newRow("X full as text") << 0x20 << 6 << QByteArray() << QVariantMap{ { "full", "yes" } } << 19
                                        << QList<int>();
        // Unlike the X reports, which run in the same mode, this task makes a fiscal document, of
        // type 21.
        QTest::newRow("settlements") << 0x20 << 5 << QByteArray() << none << 0 << QList<int>{ 21 };
        QTest::newRow("shift closing") << 0x30 << 4 << QByteArray() << none << 0 << QList<int>{ 5 };
        QTest::newRow("shift closing again") << 0x30 << 4 << QByteArray() << none << 102 << QList<int>();
        QTest::newRow("X of the coming shift") << 0x20 << 6 << QByteArray() << none << 0 << QList<int>();
        // The shift was closed above, so the receipt opens one on its way: first a document of
        // type 2, then the receipt of type 3. This also leaves the shift open for refusals().
        QTest::newRow("sale without open shift") << 0x10 << 2 << QByteArray(SALE) << none << 0 << QList<int>{ 2, 3 };
    }
    void roads()
    {
        QFETCH(int, mode);
        QFETCH(int, type);
        QFETCH(QByteArray, request);
        QFETCH(QVariantMap, params);
        QFETCH(int, code);
        QFETCH(QList<int>, saved);
        const QString row = QString::fromLatin1(QTest::currentDataTag());

        // Taken before the task is built and run; the checks below look at the differences, since
        // earlier rows left documents and cash behind.
        const int savedBefore = sink->rows.size();
        const quint32 lastBefore = status().lastDocNumber();
        const brass::FixNumber cashBefore = cash();
        FiscTask t;
        // The kind comes from the parameters and is 1, a sale, when they name none.
        if (type == 2) {
            QVariantMap extra = params;
            t = receipt(extra.value("type", 1).toInt(), request, extra);
        } else if (type == 13) {
            t = task(13, { { "id", 5 }, { "deltaMsk", 0 }, { "deltaUtc", 180 } });
        } else {
            t = task(quint8(type), {}, params);
        }
        const FiscTaskResult result = run(quint8(mode), t);
        QCOMPARE(int(result.result()), code);
        QCOMPARE(result.task(), t);

        // The types of what this row added to the store, compared in order, so an opening saved
        // after its receipt would fail.
        QList<int> types;
        for (int i = savedBefore; i < sink->rows.size(); ++i)
            types << int(sink->rows.at(i).type);
        QCOMPARE(types, saved);
        const pellan::FsStatus st = status();
        // The storage must have made exactly as many documents as the store received, so one that
        // was made but not saved is noticed, and one saved but not made as well.
        QCOMPARE(int(st.lastDocNumber() - lastBefore), saved.size());
        // A type other than 0 would be a document begun and left open, which would stand in the
        // way of the next task.
        QCOMPARE(int(st.docType()), 0);
        // The last document has to be the same one in four places: its number in the store, in the
        // storage's status and in the EEPROM, and its type and fiscal sign in the archive.
        if (!saved.isEmpty()) {
            const SavedDocument& doc = sink->rows.last();
            QCOMPARE(quint32(doc.number), st.lastDocNumber());
            QCOMPARE(quint32(lastDocRegister()), st.lastDocNumber());
            QCOMPARE(doc.fsNumber, reg.fsNumber());
            quint16 archivedType = 0;
            const QList<PFiscalDocPropertyBase> props = archived(quint32(doc.number), archivedType);
            QCOMPARE(int(archivedType), saved.last());
            QCOMPARE(propValue(props, 1077).toUInt(), quint32(doc.sign));
        }
        // The outer map describes the task; the document, where there is one, is the "data" inside
        // it.
        const QVariantMap data = result.data();
        const QVariantMap answer = data.value("data").toMap();

        if (row == "storage status") {
            QCOMPARE(data.value("fsNumber").toString(), reg.fsNumber());
        } else if (row == "register status") {
            QVERIFY(data.value("fiscalized").toBool());
            QCOMPARE(data.value("cashBoxNumber").toInt(), 0);
            QCOMPARE(data.value("regNumber").toString(), reg.regNumeber());
            QCOMPARE(data.value("regCashierName").toString(), reg.cashier());
            QVERIFY(!data.contains("fsNumber"));
            // Just the presence of the keys is checked, since a value may well be zero or empty; a
            // reader of the answer must still find it.
            for (const char* k : { "fsStatus", "mode", "subMode", "shortFlags", "flags", "cashBoxNumber", "dt", "serial",
                                   "fiscalized", "ipAddresses", "model", "ver", "subver", "modelstr", "cycleNumber",
                                   "lastCheckNumber", "cash", "payouts", "introductions", "payoutsSum",
                                   "introductionsSum", "regCashierName", "regCashierInn", "useEncryption",
                                   "offlineMode", "automatMode", "allowServices", "makeBso", "internetOnly",
                                   "externPrinter", "excisableGoods", "allowGames", "allowLotteries", "regNumber" })
                QVERIFY2(data.contains(QLatin1String(k)), k);
            // These keys must be absent from this answer, as must the storage number above.
            QVERIFY(!data.contains("cycleOpened") && !data.contains("cycleClosed") && !data.contains("cashier"));
            QVERIFY(QDateTime::fromString(data.value("dt").toString(), Qt::RFC2822Date).isValid());
        } else if (row == "shift opening") {
            // Read back from the EEPROM and compared with the copy in memory: both have to carry
            // the new shift number, 1 for the first shift.
            pellan::CycleData stored;
            QCOMPARE(EepromRegisters(key).getCycleData(stored), EepromNoError);
            QCOMPARE(int(stored.flags()), 0);
            QCOMPARE(stored.number(), quint16(1));
            QCOMPARE(cycle.number(), quint16(1));
            QCOMPARE(answer.value("docType").toInt(), 2);
            QVERIFY(st.cycleIsOpen());
        } else if (row == "sale" || row == "sale without open shift") {
            QCOMPARE(data.value("sessionId").toString(), t.sessionId());
            // 49480 in all and 39480 in cash: the answer gives the cash without the change, not
            // the 50000 handed over.
            QCOMPARE(value(answer, 1020).toLongLong(), SALE_TOTAL);
            QCOMPARE(value(answer, 1031).toLongLong(), SALE_CASH);
            QCOMPARE(itemNames(values(answer.value("fiscprops").toList(), 1059)),
                     QVariantList({ "Молоко", "Шоколад", "Хлеб" }));
            // The order of the items is checked three times, in the answer, in the saved map and
            // in the archive, because each is a separate form of the document and could lose it on
            // its own.
            const SavedDocument& doc = sink->rows.last();
            QVariantList saved;
            for (const QVariant& i : doc.document.value("tl1059").toList())
                saved << i.toMap().value("t1030");
            QCOMPARE(saved, QVariantList({ "Молоко", "Шоколад", "Хлеб" }));
            QVERIFY(doc.document.contains("t1196"));
            QCOMPARE(doc.document.value("t41001").toString(), t.sessionId());
            QCOMPARE(doc.document.value("t41002").toString(), t.clientId());
            quint16 archivedType = 0;
            const QList<PFiscalDocPropertyBase> props = archived(quint32(doc.number), archivedType);
            QStringList archivedItems;
            // Each archived item comes back as a property of its own, so it is wrapped in a list
            // of one to go through itemNames().
            for (const PFiscalDocPropertyBase& p : props)
                if (p->tag() == 1059)
                    archivedItems << itemNames({ p->toBeutyMap(false).value("fiscprops") }).value(0).toString();
            QCOMPARE(archivedItems, QStringList({ "Молоко", "Шоколад", "Хлеб" }));
            // The drawer grows by 39480; the card payment and the change must not be counted in.
            QCOMPARE((cash().value() - cashBefore.value()), SALE_CASH);
            // The register's last receipt number must equal tag 1042 as the storage archived it.
            quint16 lastCheck = 0;
            QCOMPARE(EepromRegisters(key).getLastCheckNumber(lastCheck), EepromNoError);
            QCOMPARE(lastCheck, quint16(propValue(props, 1042).toUInt()));
            // The submode is back to 0 once the receipt is done, otherwise the register could not
            // leave the mode.
            QCOMPARE(int(FrState::current(key).modeByte()), 0x10);
            QVERIFY(!RegModeExecutor::openedCheck(key));
        } else if (row == "cash refund by sum") {
            QCOMPARE(cash().value(), cashBefore.value() - 18000);
            QCOMPARE(int(count(pellan::CheckIncomeReturn)), 1);
        } else if (row == "correction with basis") {
            QCOMPARE(value(answer, 1020).toLongLong(), qint64(25000));
            QCOMPARE(int(count(pellan::CheckIncomeCorrection)), 1);
            QVERIFY(sink->rows.last().document.contains("t1174"));
        } else if (row == "correction without items") {
            QCOMPARE(value(answer, 1020).toLongLong(), qint64(5000));
            QCOMPARE(value(answer, 1031).toLongLong(), qint64(5000));
            // Two by now: the correction of the earlier row counts in the same shift.
            QCOMPARE(int(count(pellan::CheckIncomeCorrection)), 2);
        } else if (row == "test receipt") {
            QVERIFY(QDateTime::fromString(data.value("dt").toString(), Qt::RFC2822Date).isValid());
            QVERIFY(!RegModeExecutor::openedCheck(key));
        } else if (row.startsWith("X") && code == 0) {
            // Covers the successful X rows. The one refused for its text value has no document to
            // look at, hence the test for code 0.
            QCOMPARE(answer.value("docType").toInt(), 127);
            // With shift 1 closed the report is about the shift to come, so it must show 2 while
            // cycle still says 1.
            const quint16 shift = row == "X of the coming shift" ? quint16(cycle.number() + 1) : cycle.number();
            QCOMPARE(value(answer, 1038).toInt(), int(shift));
            // The storage makes no document for this report, so there is no number to give.
            QVERIFY(!answer.contains("docNumber"));
        } else if (row == "settlements") {
            QCOMPARE(answer.value("docType").toInt(), 21);
            QCOMPARE(answer.value("docNumber").toUInt(), st.lastDocNumber());
        } else if (row == "shift closing") {
            QVERIFY(!value(answer, 1194).isNull());
            pellan::CycleData stored;
            QCOMPARE(EepromRegisters(key).getCycleData(stored), EepromNoError);
            // Closing sets the flag and keeps the number at 1; the number moves on with the next
            // opening.
            QCOMPARE(int(stored.flags()), int(pellan::CycleData::CycleClosed));
            QCOMPARE(stored.number(), quint16(1));
            QVERIFY(!st.cycleIsOpen());
            QCOMPARE(int(FrState::current(key).modeByte()), 0x30);
        } else if (row == "shift closing again") {
            // A refused closing leaves the mode alone and gives back no data at all.
            QCOMPARE(int(FrState::current(key).modeByte()), 0x30);
            QVERIFY(data.isEmpty());
        }
    }

    // Tasks refused before a document is made; the storage holds no open
    // document afterwards and its last document is unchanged.
    void refusals_data()
    {
        // setup names what refusals() changes before the task. It may end in "shift closed", and
        // what stands before the comma may be a fault for the simulator with its arguments. extra
        // goes into the request beside the requisites.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QVariantMap>("extra");
        QTest::addColumn<int>("code");

        // One item for 10000 kopecks; many rows take it as a request that would succeed but for
        // the one thing they change.
        const QByteArray one = list({ item("Чай", 10000, "1") });
        const QVariantMap none;
        QTest::newRow("31 clock behind build") << "clock" << one << none << 31;
        QTest::newRow("106 kind 3") << "" << one << QVariantMap{ { "type", 3 } } << 106;
        QTest::newRow("106 kind as text") << "" << one << QVariantMap{ { "type", "one" } } << 106;
        QTest::newRow("114 card below total") << "" << one << QVariantMap{ { "moneyType", 2 }, { "sum", 5000 } } << 114;
        // 9000000 kopecks is far more than the earlier rows have put into the drawer, and a cash
        // refund is paid out of it.
        QTest::newRow("115 refund over drawer")
                << "" << list({ item("Шуба", 9000000, "1") }) << QVariantMap{ { "type", 2 }, { "sum", 9000000 } } << 115;
        // A card payment given as an entry, 20000 against a total of 10000, answers 117. The same
        // excess given through "moneyType" and "sum" answers 129, so the two ways of paying need a
        // row each.
        QTest::newRow("117 card over total") << "" << list({ item("Чай", 10000, "1"), R"({"tag": 1081, "value": 20000})" })
                                             << none << 117;
        QTest::newRow("126 money type 7") << "" << one << QVariantMap{ { "moneyType", 7 } } << 126;
        QTest::newRow("126 money type as text") << "" << one << QVariantMap{ { "moneyType", "card" } } << 126;
        QTest::newRow("129 card over total") << "" << one << QVariantMap{ { "moneyType", 2 }, { "sum", 20000 } } << 129;
        QTest::newRow("136 shift over 24 h") << "old shift" << one << none << 136;
        QTest::newRow("148 no status for preferred date")
                << "status refused" << list({ R"({"tag": 40963, "value": "2020-01-01"})", item("Чай", 10000, "1") })
                << none << 148;
        QTest::newRow("242 no items") << "" << QByteArray("[]") << none << 242;
        QTest::newRow("242 payment without items") << "" << list({ R"({"tag": 1031, "value": 10000})" }) << none << 242;
        QTest::newRow("166 other registration number")
                << "" << list({ R"({"tag": 1037, "value": "0000000001001234"})", item("Чай", 10000, "1") }) << none << 166;
        QTest::newRow("167 other user INN")
                << "" << list({ R"({"tag": 1018, "value": "7702070139"})", item("Чай", 10000, "1") }) << none << 167;
        QTest::newRow("168 not fiscalised") << "other storage number" << one << none << 168;
        // The replacement changes the second item's tag 1214 from 4 to 7. It looks for the text
        // exactly as item() writes it; if that no longer matched, the item would go out unchanged
        // and the row would test nothing.
        QTest::newRow("203 credit repayment among items")
                << "" << list({ item("Чай", 10000, "1"), QByteArray(item("Долг", 5000, "1")).replace(R"("tag": 1214, "value": 4)", R"("tag": 1214, "value": 7)") })
                << none << 203;
        QTest::newRow("224 tax system not registered")
                << "" << list({ R"({"tag": 1055, "value": 4})", item("Чай", 10000, "1") }) << none << 224;
        QTest::newRow("19 tag that is no number") << "" << QByteArray(R"([{"tag": "x", "value": 1}])") << none << 19;
        // Answers the same as a request without items, and so does the next row, whose requisites
        // are an object where a list is expected.
        QTest::newRow("242 tag without template") << "" << QByteArray(R"([{"tag": 1232, "value": 1}])") << none << 242;
        QTest::newRow("242 fiscprops not a list") << "" << QByteArray(R"({"tag": 1008})") << none << 242;
        QTest::newRow("8 sum too large") << "" << one << QVariantMap{ { "sum", 1e15 } } << 8;
        QTest::newRow("19 tax as list") << "" << one << QVariantMap{ { "tax", QVariantList{ 1 } } } << 19;
        // "tax" is a correction's: on a receipt it would go unread.
        QTest::newRow("19 tax on a receipt") << "" << one << QVariantMap{ { "tax", 1 } } << 19;
        QTest::newRow("19 tax on a refund") << "" << one << QVariantMap{ { "type", 2 }, { "tax", 6 } } << 19;
        // Eleven items with a code each; the row pairs them with the offline flag that refusals()
        // sets in the registration.
        QList<QByteArray> coded;
        for (int i = 0; i < 11; ++i)
            coded << item("Обувь", 100, "1", R"(, {"tag": 1162, "value": "0001020304050607"})");
        QTest::newRow("10 eleven coded items offline") << "offline" << list(coded) << none << 10;
        // Price 100 times quantity 1 is 100, but the item itself claims 500.
        QTest::newRow("8 total not price times quantity")
                << "" << list({ item("Чай", 100, "1", R"(, {"tag": 1043, "value": 500})") }) << none << 8;
        QTest::newRow("10 zero quantity") << "" << list({ item("Чай", 100, "0") }) << QVariantMap{ { "sum", 100 } } << 10;
        QTest::newRow("17 no name") << "" << list({ item("", 100, "1") }) << none << 17;
        // Blanks alone must not pass for a name, so the row answers 17 like the item with an empty
        // one.
        QTest::newRow("17 advance named by blanks")
                << "" << list({ QByteArray(item("   ", 100, "1")).replace(R"("tag": 1214, "value": 4)", R"("tag": 1214, "value": 3)") })
                << none << 17;
        QTest::newRow("233 no worker") << "no worker" << one << none << 233;
        QTest::newRow("233 unplugged") << "unplugged" << one << none << 233;
        // With the shift closed the receipt would open its own: judged in
        // full first, a refused one opens none.
        const QString closed = QStringLiteral("shift closed");
        QTest::newRow("114 card below total, shift closed")
                << closed << one << QVariantMap{ { "moneyType", 2 }, { "sum", 5000 } } << 114;
        QTest::newRow("114 cash below total, shift closed")
                << closed << list({ item("Чай", 10000, "1"), R"({"tag": 1031, "value": 5000})" }) << none << 114;
        QTest::newRow("115 refund over drawer, shift closed")
                << closed << list({ item("Шуба", 9000000, "1") }) << QVariantMap{ { "type", 2 }, { "sum", 9000000 } }
                << 115;
        QTest::newRow("117 card over total, shift closed")
                << closed << list({ item("Чай", 10000, "1"), R"({"tag": 1081, "value": 20000})" }) << none << 117;
        QTest::newRow("129 card over total, shift closed")
                << closed << one << QVariantMap{ { "moneyType", 2 }, { "sum", 20000 } } << 129;
        QTest::newRow("224 tax system not registered, shift closed")
                << closed << list({ R"({"tag": 1055, "value": 4})", item("Чай", 10000, "1") }) << none << 224;
        QTest::newRow("19 tax on a receipt, shift closed") << closed << one << QVariantMap{ { "tax", 1 } } << 19;
        // A register in automatic mode registered without its automat
        // number (before registrations were refused so): no receipt can be
        // made, and none opens a shift.
        QTest::newRow("166 automat without its number, shift closed") << "automat, " + closed << one << none << 166;
        QTest::newRow("166 automat without its number") << "automat" << one << none << 166;
        QTest::newRow("224 correction, tax system not registered, shift closed")
                << closed
                << QByteArray(R"([{"tag": 1055, "value": 4}, {"tag": 1173, "value": 0},
                    {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Касса"},
                        {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"}, {"tag": 1179, "value": "1"}]}])")
                << QVariantMap{ { "type", 7 }, { "sum", 5000 }, { "tax", 6 } } << 224;
        // The shift opening a receipt makes on its way fails at each of its
        // commands: the answer is what became of it, as the opening's own
        // would be (the board away: 233, nothing made; the storage's own
        // refusal: its code), never "another mode" for the shift left
        // closed. Every kind, and the test receipt, opens its shift so.
        const QByteArray correction = R"([{"tag": 1173, "value": 0},
                    {"tag": 1174, "fiscprops": [{"tag": 1177, "value": "Касса"},
                        {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"}, {"tag": 1179, "value": "1"}]}])";
        // Pays exactly the price of the one item, and by card, so that neither the amount nor the
        // drawer can be the reason for a refusal and the storage's fault alone decides the code.
        const QVariantMap card{ { "moneyType", 2 }, { "sum", 10000 } };
        // The storage answers no address (its bus fails) from the opening
        // on, the board still there.
        const QString silent = QStringLiteral("nack fs 100000, ") + closed;
        // The fault is armed for so many commands that it lasts through the whole task; refusals()
        // clears it afterwards.
        QTest::newRow("233 sale, storage silent at the shift opening") << silent << one << none << 233;
        QTest::newRow("233 expense, storage silent at the shift opening")
                << silent << one << QVariantMap{ { "type", 4 }, { "moneyType", 2 }, { "sum", 10000 } } << 233;
        QTest::newRow("233 correction, storage silent at the shift opening")
                << silent << correction << QVariantMap{ { "type", 7 }, { "sum", 5000 }, { "tax", 6 } } << 233;
        QTest::newRow("233 test receipt, storage silent at the shift opening")
                << silent << QByteArray() << QVariantMap{ { "task", 14 } } << 233;
        // Pulled out as the completing command arrives: the storage took
        // none, nothing was made.
        QTest::newRow("233 refund, board pulled at the shift opening's completing command")
                << "unplug-at 0x12, " + closed << one << QVariantMap{ { "type", 2 }, { "moneyType", 2 }, { "sum", 10000 } }
                << 233;
        // After "answer" come the command and the byte it is to be answered with: the shift
        // opening, 0x11, gets 0x14, which answerCodes() pairs with 235. The next row does the same
        // to 0x12, the command that completes the opening.
        QTest::newRow("235 sale, shift opening refused by the storage")
                << "answer 0x11 0x14 2, " + closed << one << card << 235;
        QTest::newRow("235 expense return, shift opening's completing command refused by the storage")
                << "answer 0x12 0x14 2, " + closed << one << QVariantMap{ { "type", 5 }, { "moneyType", 2 }, { "sum", 10000 } }
                << 235;
        QTest::newRow("212 correction, shift opening refused for the storage's state")
                << "answer 0x11 0x02 2, " + closed << correction << QVariantMap{ { "type", 9 }, { "sum", 5000 }, { "tax", 6 } }
                << 212;
        QTest::newRow("235 test receipt, shift opening refused by the storage")
                << "answer 0x11 0x14 2, " + closed << QByteArray() << QVariantMap{ { "task", 14 } } << 235;
    }
    void refusals()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, request);
        QFETCH(QVariantMap, extra);
        QFETCH(int, code);

        // The closing makes a document and saves it, so it is done before the numbers below are
        // taken.
        const bool closedShift = setup.endsWith(QLatin1String("shift closed"));
        if (closedShift)
            QCOMPARE(int(run(0x30, task(4)).result()), 0);
        const quint32 lastBefore = status().lastDocNumber();
        const int savedBefore = sink->rows.size();
        // Some setups alter the shared registration; this copy puts it back before the results are
        // judged.
        const pellan::RegData registered = reg;
        FsWorker* worker = fs.get();
        EepromRegisters eeprom(key);
        pellan::CycleData stored;
        // Checks the starting point from the EEPROM. If an earlier row has left the shift in the
        // wrong state, this row stops here and does not report a misleading code.
        QCOMPARE(eeprom.getCycleData(stored), EepromNoError);
        QCOMPARE(!(stored.flags() & pellan::CycleData::CycleClosed), !closedShift);
        const QString app = QCoreApplication::applicationName();
        // Registers a program version built two days from now, which makes the present clock lie
        // before the build. An empty version takes it back afterwards.
        if (setup == "clock") {
            brass::AppVersionManager::addVersion(
                    app, brass::AppVersion("1.0.0", QDateTime::currentDateTimeUtc().addDays(2).toString(Qt::ISODate)));
        } else if (setup == "old shift") {
            // Opened 86460 seconds ago, one minute more than 24 hours. The untouched copy in
            // stored is written back later.
            pellan::CycleData old = stored;
            old.setOpened(QDateTime::currentDateTime().addSecs(-86400 - 60));
            QCOMPARE(eeprom.setCycleData(old), EepromNoError);
        } else if (setup == "status refused") {
            // Armed after status() has been read above, since that uses the storage's status as
            // well.
            QVERIFY(boards->sim.fault(0, { "answer", "0x30", "0x02", "1" }));
        } else if (setup == "other storage number") {
            // The number in the EEPROM now differs from that of the storage in the board, and the
            // register counts as not fiscalised.
            QCOMPARE(eeprom.setFsNumber("9999000000000001"), EepromNoError);
        } else if (setup == "offline") {
            // Changed in memory alone; the executor sees it through its pointer to reg.
            reg.setCashboxFlags(pellan::RegData::OfflineMode);
        } else if (setup.startsWith(QLatin1String("automat"))) {
            // Matches both automat rows, with the shift open and with it closed.
            reg.setCashboxFlags(pellan::RegData::AutomatMode);
            reg.setBoxId(QString());
        } else if (setup == "no worker") {
            worker = nullptr;
        } else if (setup == "unplugged") {
            QVERIFY(boards->sim.unplug(0));
        }
        // A storage fault armed for the shift opening: the knob and its
        // arguments, before the ", shift closed".
        const QStringList knob = setup.section(QLatin1Char(','), 0, 0).split(QLatin1Char(' '));
        const bool pulled = knob.first() == QLatin1String("unplug-at");
        // Armed after the shift has been closed and its state read, so that the fault meets the
        // receipt's own shift opening and not the preparation.
        if (closedShift && (pulled || knob.first() == QLatin1String("answer") || knob.first() == QLatin1String("nack")))
            QVERIFY(boards->sim.fault(0, knob));

        // Rows with "task" 14 in extra run the test receipt, which takes no request.
        const bool testReceipt = extra.value("task").toInt() == 14;
        const FiscTaskResult result =
                run(0x10, testReceipt ? task(14) : receipt(extra.value("type", 1).toInt(), request, extra), worker);

        // Everything is put back before the result is looked at: a failed QCOMPARE leaves the
        // function at once, and the rows after it would inherit the fault.
        if (setup == "clock")
            brass::AppVersionManager::addVersion(app, brass::AppVersion());
        else if (setup == "old shift")
            QCOMPARE(eeprom.setCycleData(stored), EepromNoError);
        else if (setup == "status refused")
            QVERIFY(boards->sim.clearFaults(0));
        else if (setup == "other storage number")
            QCOMPARE(eeprom.setFsNumber(registered.fsNumber()), EepromNoError);
        else if (setup == "unplugged" || pulled) {
            // A board plugged in again is not found at once, so the search is repeated until it
            // turns up or the waiting time ends.
            QVERIFY(boards->sim.replug(0));
            QTRY_COMPARE(boards->rescan(), 1);
        }
        QVERIFY(boards->sim.clearFaults(0));
        reg = registered;

        QCOMPARE(int(result.result()), code);
        // Nothing was made: the outcome is known, nothing is left to check.
        QVERIFY2(result.outcomeUnknown().isEmpty(), qPrintable(result.outcomeUnknown()));
        if (!testReceipt)
            QCOMPARE(result.data().value("sessionId").toString(), result.task().sessionId());
        // A refusal must not carry a document, not even a partly built one.
        QVERIFY(!result.data().contains("data"));
        QVERIFY(!RegModeExecutor::openedCheck(key));
        // Compared with the count taken after the preparation, so the closing made for the "shift
        // closed" rows does not count as a document of the receipt.
        QCOMPARE(sink->rows.size(), savedBefore);
        const pellan::FsStatus st = status();
        QCOMPARE(st.lastDocNumber(), lastBefore);
        // A board pulled out after the opening command leaves the storage
        // holding the begun shift opening, which the next document cancels.
        if (!pulled)
            QCOMPARE(int(st.docType()), 0);
        // The refused receipt must not have opened a shift. One is then opened so that the next
        // row finds the state it checks for at its start; after a pulled board this also shows
        // that the register can go on.
        if (closedShift) {
            QVERIFY(!st.cycleIsOpen());
            QCOMPARE(int(run(0x10, task(3)).result()), 0);
        }
    }

    // Storage and board faults in the middle of a document.
    void faults_data()
    {
        // made is the number of documents the storage gains over the whole row, two runs of one
        // task included. counted is what the sale counter gains; it stays 0 where the document
        // stands but the totals could not be written.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("made");
        QTest::addColumn<int>("counted");
        // A road that ends without a document settles the note as not made
        // at once (a retry then runs as new wherever it goes).
        QTest::newRow("first requisite refused") << 235 << 0 << 0;
        QTest::newRow("opening refused") << 235 << 0 << 0;
        QTest::newRow("completing command refused, nothing made") << 235 << 0 << 0;
        QTest::newRow("completing command answered late") << 0 << 1 << 1;
        QTest::newRow("document left open by a lost board") << 0 << 1 << 1;
        QTest::newRow("same task after a lost answer") << 0 << 1 << 1;
        QTest::newRow("same task after a stop before the EEPROM update") << 0 << 1 << 1;
        QTest::newRow("re-dated receipt refused for its time") << 0 << 1 << 1;
        QTest::newRow("totals write failing") << 0 << 1 << 0;
        QTest::newRow("expired storage closes after its last document") << 0 << 1 << 0;
    }
    void faults()
    {
        QFETCH(int, code);
        QFETCH(int, made);
        QFETCH(int, counted);
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        // Taken before any fault is armed, since status() and the EEPROM readings would meet it
        // too.
        const pellan::FsStatus before = status();
        const quint16 countBefore = count(pellan::CheckIncome);
        const int savedBefore = sink->rows.size();
        const brass::FixNumber cashBefore = cash();

        FiscTask t = receipt(1, list({ item("Чай", 10000, "1") }));
        FiscTaskResult result;
        if (row == "first requisite refused") {
            // 0x07 carries the requisites, 0x15 opens the receipt and 0x16 completes it. The first
            // three rows refuse one of them each with the answer byte that answerCodes() pairs
            // with 235.
            QVERIFY(boards->sim.fault(0, { "answer", "0x07", "0x14", "1" }));
        } else if (row == "opening refused") {
            QVERIFY(boards->sim.fault(0, { "answer", "0x15", "0x14", "1" }));
        } else if (row == "completing command refused, nothing made") {
            QVERIFY(boards->sim.fault(0, { "answer", "0x16", "0x14", "1" }));
        } else if (row == "completing command answered late") {
            QVERIFY(boards->sim.fault(0, { "slow", "0x16", "2600" }));
        } else if (row == "document left open by a lost board") {
            // Begins a receipt in the storage and leaves it there, as a lost board would. The sale
            // that follows has to get rid of it and still be made.
            quint8 c = 0;
            QVERIFY(fs->beginCheck(FrState::current(key).currentDateTime(), c));
            QVERIFY(status().docType() != 0);
        } else if (row == "same task after a lost answer") {
            const FiscTaskResult first = run(0x10, t);
            QCOMPARE(int(first.result()), 0);
            // The very same task, session id included. It must be answered with the first run's
            // document: the same number, sign, total and item, and no second sale.
            result = run(0x10, t);
            const QVariantMap again = result.data().value("data").toMap();
            const QVariantMap firstAnswer = first.data().value("data").toMap();
            QCOMPARE(again.value("docNumber"), firstAnswer.value("docNumber"));
            QCOMPARE(value(again, 1077), value(firstAnswer, 1077));
            QCOMPARE(value(again, 1020), value(firstAnswer, 1020));
            QCOMPARE(itemNames(values(again.value("fiscprops").toList(), 1059)), QVariantList{ "Чай" });
        } else if (row == "same task after a stop before the EEPROM update") {
            // The whole EEPROM as it was before the sale, to be written back after it.
            const QByteArray eeprom = boards->sim.eepromRead(0, 0, 4096);
            QCOMPARE(eeprom.size(), 4096);
            const FiscTaskResult first = run(0x10, t);
            QCOMPARE(int(first.result()), 0);
            // As if the process had stopped right after 16h: the EEPROM as
            // it was, the note still at the opening, nothing stored.
            QVERIFY(boards->sim.eepromWrite(0, 0, eeprom));
            DocumentNote note = DocumentNote::load(key);
            QCOMPARE(note.taskId, executor(0x10, fs.get())->requestIdentity(t));
            // The note goes back to the stage at which the document is begun and its number not
            // yet known, so the retry has to find out from the storage that it was made.
            note.stage = DocumentNote::Opening;
            note.docNumber = 0;
            note.saved = false;
            QVERIFY(DocumentNote::store(key, note));
            // The row is removed so that the store does not hold the document; the retry then has
            // to save it again, which the row count below confirms.
            sink->rows.removeLast();
            result = run(0x10, t);
            QCOMPARE(result.data().value("data").toMap().value("docNumber"),
                     first.data().value("data").toMap().value("docNumber"));
            // The written-back EEPROM had lost this sale's 10000. The retry must add it once: 0
            // would mean that it was forgotten, 20000 that it was counted twice.
            QCOMPARE(cash().value() - cashBefore.value(), qint64(10000));
        } else if (row == "re-dated receipt refused for its time") {
            // Asks for yesterday's date through the preferred date. The storage answers the
            // opening with 0x17, and the receipt must still be made, dated with the present time.
            const QString yesterday = QDate::currentDate().addDays(-1).toString(Qt::ISODate);
            t = receipt(1, list({ QStringLiteral(R"({"tag": 40963, "value": "%1"})").arg(yesterday).toUtf8(),
                                  item("Чай", 10000, "1") }));
            QVERIFY(boards->sim.fault(0, { "answer", "0x15", "0x17", "1" }));
        } else if (row == "totals write failing") {
            QVERIFY(boards->sim.fault(0, { "eeprom-writefail", "1000" }));
        } else if (row == "expired storage closes after its last document") {
            QVERIFY(boards->sim.fault(0, { "expired", "on" }));
            QVERIFY(fs->readFsInfo());
            // The status the register keeps, an hour behind the storage's
            // last document: the closing is still dated just after it.
            const pellan::FsStatus now = pellan::FsStatusW::status(key);
            // An hour back, so that a closing dated from the kept status would fall before the
            // storage's last document.
            const QDateTime older = now.lastDocDt().addSecs(-3600);
            QByteArray data;
            // Builds the status answer byte by byte in the order parse() reads it: phase, open
            // document, a zero, shift state, warnings, the date from the year less 2000 down to
            // the minute, the number padded to 16 characters, and the last document number in four
            // bytes, lowest first. Number 258 gives 2, 1, 0, 0.
            data.append(char(now.phase())).append(char(now.docType())).append(char(0));
            data.append(char(now.cycleIsOpen() ? 1 : 0)).append(char(now.warnings()));
            data.append(char(older.date().year() - 2000)).append(char(older.date().month()));
            data.append(char(older.date().day())).append(char(older.time().hour()));
            data.append(char(older.time().minute()));
            data.append(now.fsNumber().toLatin1().leftJustified(16, ' ', true));
            const quint32 last = now.lastDocNumber();
            for (int i = 0; i < 4; ++i)
                data.append(char((last >> (8 * i)) & 0xFF));
            pellan::FsStatus kept;
            QVERIFY(kept.parse(data));
            // The bytes above do not carry the storage's lifetime, so it is asked for separately
            // and added to the same status.
            pellan::FiscalStorageAnswer life;
            QVERIFY(fs->exchange(pellan::FiscalStorageCmd(pellan::FsCmdCode::GetFsLifeTime, 11), life));
            QCOMPARE(int(life.getFsLifeTime(kept)), 0);
            // The bytes go down to the minute, so this holds because the storage's last document
            // time has no seconds; it also proves that the status was put together correctly.
            QCOMPARE(kept.lastDocDt(), older);
            pellan::FsStatusW::setStatus(key, kept);
            t = task(4);
        }
        // The rows that repeat a task have run it above already; a result still holding the empty
        // task means that it has yet to run.
        if (result.task().type() == 0)
            result = run(t.type() == 4 ? 0x30 : 0x10, t);
        // Reads the note as it lies on disk right after the task, before anything else can change
        // it. A file that cannot be opened gives a null value, whose kind reads 0 and fails the
        // check below.
        const QVariant note = fromJson([&] {
            QFile f(DocumentNote::fileName(key));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }());
        QVERIFY(boards->sim.clearFaults(0));
        // The storage as it is again for the rows after: its lifetime too.
        if (row == "expired storage closes after its last document")
            QVERIFY(fs->readFsInfo());

        // Judged after the faults are cleared, so that status() and the EEPROM answer normally
        // again.
        QCOMPARE(int(result.result()), code);
        const pellan::FsStatus after = status();
        QCOMPARE(int(after.lastDocNumber() - before.lastDocNumber()), made);
        QCOMPARE(int(after.docType()), 0);
        QCOMPARE(sink->rows.size() - savedBefore, made);
        if (t.type() == 2)
            QCOMPARE(int(count(pellan::CheckIncome) - countBefore), counted);
        // The note names the document it is about: 0x13 for the shift closing in the last row,
        // 0x15 for the receipts.
        QCOMPARE(note.toMap().value("kind").toInt(), t.type() == 4 ? 0x13 : 0x15);
        // "notMade" has to be settled both ways: set when the storage made nothing, clear when it
        // did, even if the totals failed afterwards.
        QCOMPARE(note.toMap().value("notMade").toBool(), made == 0);

        if (row == "re-dated receipt refused for its time") {
            quint16 type = 0;
            const QDateTime dt = QDateTime::fromString(
                    propValue(archived(after.lastDocNumber(), type), 1012).toString(), Qt::RFC2822Date);
            // Both as the register's wall clock shows them.
            const QDateTime now = FrState::current(key).currentDateTime();
            // Both times are taken as plain clock readings and labelled UTC, so that a time zone
            // on either side cannot add hours to the difference.
            const QDateTime wall(now.date(), now.time(), Qt::UTC);
            QVERIFY2(qAbs(QDateTime(dt.date(), dt.time(), Qt::UTC).secsTo(wall)) < 120, qPrintable(dt.toString()));
        } else if (row == "totals write failing") {
            // The note stays at the counting stage: the document is made, but its totals are still
            // owed to the EEPROM.
            QCOMPARE(note.toMap().value("stage").toInt(), int(DocumentNote::Counting));
        } else if (row == "expired storage closes after its last document") {
            pellan::CycleData stored;
            QCOMPARE(EepromRegisters(key).getCycleData(stored), EepromNoError);
            // Two seconds after the last document as the storage had it, not after the older time
            // in the kept status: with 12:30:00 there, the closing is dated 12:30:02.
            QCOMPARE(stored.closed(), before.lastDocDt().addSecs(2));
        }
    }

    // The register thread closes an open shift without a task before a
    // registration or the storage's closing.
    void silentClosing()
    {
        // The last row of faults() closed the shift, so one is opened here to have something to
        // close.
        QCOMPARE(int(run(0x10, task(3)).result()), 0);
        const int savedBefore = sink->rows.size();
        // The hook is called directly and not through run(), so the test sets the closing mode
        // itself.
        FrState::current(key).setModeByte(0x30, key);
        registerHooks().closeCycleSilent(fs.get(), key, cashier, &reg, &cycle);
        QVERIFY(!status().cycleIsOpen());
        pellan::CycleData stored;
        QCOMPARE(EepromRegisters(key).getCycleData(stored), EepromNoError);
        QCOMPARE(int(stored.flags()), int(pellan::CycleData::CycleClosed));
        // Closing without a task still has to save its document; there is no answer that could
        // carry it.
        QCOMPARE(sink->rows.size(), savedBefore + 1);
        QCOMPARE(int(sink->rows.last().type), 5);
        QCOMPARE(int(FrState::current(key).modeByte()), 0x30);
    }

    // A made document that cannot be read back from the archive stands: the
    // task succeeds with the document as built here, the documents store
    // gets it with its real type, and register 23 its number.
    void readBackFailures_data()
    {
        // The order matters: the first row opens the shift the second needs, and the third closes
        // it again.
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("docType");
        QTest::newRow("shift opening") << 0x10 << 3 << 2;
        QTest::newRow("settlements") << 0x20 << 5 << 21;
        QTest::newRow("shift closing") << 0x30 << 4 << 5;
    }
    void readBackFailures()
    {
        QFETCH(int, mode);
        QFETCH(int, type);
        QFETCH(int, docType);
        const int savedBefore = sink->rows.size();
        // 0x45 is the command that fails when the made document is read back. By then the storage
        // has completed it, so an error here must not become the task's result.
        QVERIFY(boards->sim.fault(0, { "answer", "0x45", "0x08", "1" }));
        const FiscTaskResult result = run(quint8(mode), task(quint8(type)));
        // Cleared before the storage is asked for its last document number.
        QVERIFY(boards->sim.clearFaults(0));
        QCOMPARE(int(result.result()), 0);
        const quint32 last = status().lastDocNumber();
        QCOMPARE(result.data().value("data").toMap().value("docType").toInt(), docType);
        QCOMPARE(sink->rows.size(), savedBefore + 1);
        QCOMPARE(int(sink->rows.last().type), docType);
        QCOMPARE(quint32(sink->rows.last().number), last);
        // The document saved is the one built here, since the archive gave none; an empty map
        // would mean that its contents were lost.
        QVERIFY(!sink->rows.last().document.isEmpty());
        QCOMPARE(quint32(lastDocRegister()), last);
    }

    // Cash put into and taken out of the drawer during a shift.
    void cashMoves()
    {
        // The previous test ended by closing the shift.
        QCOMPARE(int(run(0x10, task(3)).result()), 0);
        FrState::current(key).setModeByte(0x10, key);
        // cashIn() and cashOut() are called on the executor itself, so the mode byte and the shift
        // data are set by hand.
        RegModeExecutor exec(fs.get(), key);
        exec.setCycleData(&cycle);
        // Gives back just the result code, so that each move reads as one line below; the sum
        // travels as the map form of a number in kopecks.
        auto move = [&](bool in, qint64 kopecks) {
            FiscTaskResult result;
            const FiscTask t = task(0, { { "sum", brass::FixNumber(100, kopecks).toMap() } });
            in ? exec.cashIn(t, result) : exec.cashOut(t, result);
            return int(result.result());
        };
        const qint64 start = cash().value();
        QCOMPARE(move(true, 10000), 0);
        QCOMPARE(move(false, 2500), 0);
        // 10000 in and 2500 out leave start + 7500, so asking for start + 10000 is 2500 too much
        // and answers 152.
        QCOMPARE(move(false, start + 10000), 152);
        // A move of nothing is refused as well, with 8.
        QCOMPARE(move(true, 0), 8);
        QCOMPARE(cash().value(), start + 7500);
        EepromRegisters eeprom(key);
        brass::FixNumber in(100), out(100);
        quint16 ins = 0, outs = 0;
        QCOMPARE(eeprom.getIntroductionsSum(in), EepromNoError);
        QCOMPARE(eeprom.getPayoutsSum(out), EepromNoError);
        QCOMPARE(eeprom.getIntroductionsCount(ins), EepromNoError);
        QCOMPARE(eeprom.getPayoutsCount(outs), EepromNoError);
        // The two refused moves left no trace: one introduction of 10000 and one payout of 2500.
        // The sums are compared outright, without a reading beforehand, because no other test
        // moves cash this way.
        QCOMPARE(in.value(), qint64(10000));
        QCOMPARE(out.value(), qint64(2500));
        QCOMPARE(int(ins), 1);
        QCOMPARE(int(outs), 1);
        // The copy in memory has to follow the EEPROM, since the executors work with both.
        QCOMPARE(cycle.cash().value(), start + 7500);
        // The same executor is refused with 102 as soon as the register's mode changes, so the
        // mode is looked up at each call.
        FrState::current(key).setModeByte(0x20, key);
        QCOMPARE(move(true, 100), 102);
    }

    // A receipt routed by model and serial before the register's registration
    // A document the store refused when it was made (and that no process
    // holds back any more) is taken from the archive at the register's next
    // document, once, with the storage's fiscal sign.
    void refusedDocumentFromArchive()
    {
        // Lets the store refuse exactly one document; the sale itself must succeed all the same.
        sink->refusals = 1;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("document [0-9]+ of type 3 not saved"));
        QCOMPARE(int(run(0x10, receipt(1, SALE)).result()), 0);
        const quint32 refused = status().lastDocNumber();
        // The note keeps the number from which documents are missing in the store, and 0 when none
        // are.
        QCOMPARE(DocumentNote::load(key).unstoredFrom, refused);
        const int before = sink->rows.size();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("document [0-9]+ of type 3 missing from the documents "
                                                              "store is recorded from the archive"));
        QCOMPARE(int(run(0x10, receipt(1, SALE)).result()), 0);
        // Two rows more: the missing document first, then the new one, so the store gets them in
        // the order of their numbers.
        QCOMPARE(sink->rows.size(), before + 2);
        quint16 type = 0;
        archived(refused, type);
        const SavedDocument& recovered = sink->rows.at(before);
        QCOMPARE(recovered.number, qint64(refused));
        QCOMPARE(recovered.type, qint64(type));
        // Date, sign and type of the recovered document come out of the archive, so they must be
        // filled like those of a document saved at once.
        QVERIFY(recovered.dt.isValid());
        QVERIFY(recovered.sign != 0);
        QCOMPARE(sink->rows.at(before + 1).number, qint64(refused + 1));
        QCOMPARE(DocumentNote::load(key).unstoredFrom, 0u);
        // Nothing more to take: the next one goes alone.
        QCOMPARE(int(run(0x10, receipt(1, SALE)).result()), 0);
        QCOMPARE(sink->rows.size(), before + 3);
    }

    // The journal names a request from the step that begins its document,
    // as begun with its outcome not known (what it still says with the
    // note lost or put back older), and the next document's step puts
    // what became of it in that entry's place.
    void journalNamesRequestBegun()
    {
        const FiscTask first = receipt(1, SALE);
        const FiscTask second = receipt(1, SALE);
        // The identities are worked out before the runs, to find each request's entry in the
        // journal later.
        const QString firstId = executor(0x10, fs.get())->requestIdentity(first);
        const QString secondId = executor(0x10, fs.get())->requestIdentity(second);
        QCOMPARE(int(run(0x10, first).result()), 0);
        const pellan::FsStatus made = status();
        auto entry = DocumentNote::load(key).pastOf(firstId);
        QVERIFY(entry);
        // The first sale is made by now, yet its entry still says "not known": the entry dates
        // from the beginning of the document, and what became of it stands in the note.
        QVERIFY(!entry->known);
        QCOMPARE(entry->docNumber, 0u);
        // The storage's last number when the request was begun. Had the sale become document 41,
        // the entry would hold 40, which lets a later reader see that the storage has moved on.
        QCOMPARE(entry->lastDoc, made.lastDocNumber() - 1);
        QCOMPARE(entry->kind, quint8(0x15));
        QCOMPARE(entry->fsNumber, made.fsNumber());
        // Beginning the second document replaces the note, so the first one's outcome has to move
        // into its journal entry now or it would be lost.
        QCOMPARE(int(run(0x10, second).result()), 0);
        const DocumentNote note = DocumentNote::load(key);
        entry = note.pastOf(firstId);
        QVERIFY(entry);
        QVERIFY(entry->known);
        QCOMPARE(entry->docNumber, made.lastDocNumber());
        entry = note.pastOf(secondId);
        QVERIFY(entry);
        QVERIFY(!entry->known);
        QCOMPARE(entry->lastDoc, made.lastDocNumber());
        // The note is the second request's own: it, not the journal's
        // entry, tells what became of it.
        QCOMPARE(note.recall(secondId)->docNumber, made.lastDocNumber() + 1);
    }

    // A request the journal entered as begun whose note was never written
    // (the process killed between the two writes, or the note refused by
    // the disk): the storage still stands where it was begun, so it was
    // never made there. Settled at the start, or judged by the storage at
    // its retry when the start could not: made once either way.
    void begunWithoutNote_data()
    {
        // start settles the request before the retry, otherFirst lets another sale take the next
        // number, and putBack restores the older files after the retry.
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("otherFirst");
        QTest::addColumn<bool>("putBack");
        QTest::newRow("settled at the start") << true << false << false;
        QTest::newRow("judged at the retry") << false << false << false;
        // Another till's sale took the number the begun one stood at.
        QTest::newRow("another sale made before the retry") << false << true << false;
        // Then the note and journal of before the retry put back: they know
        // nothing of the document the retry made.
        QTest::newRow("the files of before the retry put back") << false << true << true;
    }
    void begunWithoutNote()
    {
        QFETCH(bool, start);
        QFETCH(bool, otherFirst);
        QFETCH(bool, putBack);
        // Makes sure that there is a note of an ordinary, finished sale to start from.
        QCOMPARE(int(run(0x10, receipt(1, SALE)).result()), 0);
        const FiscTask sale = receipt(1, SALE);
        const QString id = executor(0x10, fs.get())->requestIdentity(sale);
        const pellan::FsStatus before = status();
        QFile noteFile(DocumentNote::fileName(key));
        QVERIFY(noteFile.open(QIODevice::ReadOnly));
        // The note's bytes from before the request is entered; writing them back below leaves the
        // journal ahead of the note.
        const QByteArray noteBytes = noteFile.readAll();
        noteFile.close();
        DocumentNote note = DocumentNote::load(key);
        // Entered as begun: the storage's last number at that moment, no document number and the
        // outcome not known.
        note.remember(DocumentNote::Past{id, 0x15, before.lastDocNumber(), 0, false, before.fsNumber(), -1,
                                         QString(), 0});
        QVERIFY(DocumentNote::store(key, note));
        // The note as it was: the journal one write ahead of it.
        QVERIFY(noteFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(noteFile.write(noteBytes), qint64(noteBytes.size()));
        noteFile.close();
        // The journal must still be accepted next to the older note, with the request in it as
        // begun. Otherwise the rest would test a register that knows nothing at all.
        QVERIFY(DocumentNote::load(key).pastFrom != DocumentNote::kKnowsNone);
        QVERIFY(!DocumentNote::load(key).pastOf(id)->known);
        if (start) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("1 request\\(s\\) begun when the storage stood at "
                                                                  "[0-9]+ were never sent to it"));
            executor(0x10, fs.get())->settleBegunAtStart();
            const auto settled = DocumentNote::load(key).pastOf(id);
            QVERIFY(settled && settled->known);
            // Known with document number 0 means settled as not made, so the retry may make it.
            QCOMPARE(settled->docNumber, 0u);
        }
        if (otherFirst)
            QCOMPARE(int(run(0x10, receipt(1, SALE)).result()), 0);
        const auto bytesOf = [](const QString& name) {
            QFile file(name);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // Copied just before the retry, so these files know the request as begun and nothing of
        // the document it is about to get.
        const QByteArray copiedNote = bytesOf(DocumentNote::fileName(key));
        const QByteArray copiedJournal = bytesOf(DocumentNote::journalName(key));
        // With the storage at 40 the sale becomes 41, or 42 when another sale has taken 41 in
        // between.
        const quint32 made = before.lastDocNumber() + (otherFirst ? 2 : 1);
        QCOMPARE(int(run(0x10, sale).result()), 0);
        QCOMPARE(status().lastDocNumber(), made);
        QCOMPARE(DocumentNote::load(key).recall(id)->docNumber, made);
        if (!putBack)
            return;
        for (const auto& [name, bytes] : {std::pair{DocumentNote::fileName(key), copiedNote},
                                          std::pair{DocumentNote::journalName(key), copiedJournal}}) {
            QFile file(name);
            QVERIFY(!bytes.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        }
        // Confirms that the restored files have taken effect before the request is asked for once
        // more.
        QVERIFY(!DocumentNote::load(key).pastOf(id)->known);
        // Answered with its document or unknown; never made again.
        const FiscTaskResult again = run(0x10, sale);
        QCOMPARE(status().lastDocNumber(), made);
        if (again.result() == 0)
            QCOMPARE(again.data().value("data").toMap().value("docNumber").toUInt(), made);
    }

    // A request whose journal entry says it was not made, while the storage
    // made documents past what the note and journal knew (put back from an
    // older copy; the start names them in the note): each of them no other
    // request's record claims is read from the archive; the request whose
    // content one holds is left unknown naming it, never made again, and
    // one holding what none of them holds is made as asked. The document no
    // record accounts for is made here as a sale without id of the same
    // content, its note replaced since (the process keeps its own journal
    // against a copy put back while it runs).
    void unrecordedCompared()
    {
        QCOMPARE(int(run(0x10, receipt(1, SALE)).result()), 0);
        const FiscTask sale = receipt(1, SALE);
        // A sale whose content differs from the one document that will be left without a record.
        const FiscTask other = receipt(1, list({ item("Соль", 3100, "1") }));
        const pellan::FsStatus before = status();
        const quint32 at = before.lastDocNumber();
        // Both entered as settled not made when the storage stood at `at`.
        DocumentNote note = DocumentNote::load(key);
        // Known with number 0 stands for "not made", which by itself would allow the request to be
        // made now.
        for (const FiscTask& t : { sale, other })
            note.remember(DocumentNote::Past{ executor(0x10, fs.get())->requestIdentity(t), 0x15, at, 0, true,
                                              before.fsNumber(), -1, QString(), 0 });
        QVERIFY(DocumentNote::store(key, note));
        FiscTask unnamed = receipt(1, SALE);
        // Without a session id the sale cannot be told by its request; what is left to compare is
        // its content.
        unnamed.setSessionId(QString());
        QCOMPARE(int(run(0x10, unnamed).result()), 0);
        // A sale after it: the journal keeps no entry of a document without
        // id once its note is replaced.
        QCOMPARE(int(run(0x10, receipt(1, list({ item("Перец", 4700, "1") }))).result()), 0);
        // The unnamed sale became at + 1 and the one after it at + 2.
        QCOMPARE(status().lastDocNumber(), at + 2);
        // Not yet named by a start: the sale is made as before (its entry
        // vouches), so the check below is what stops it.
        note = DocumentNote::load(key);
        QVERIFY(note.pastFrom != DocumentNote::kKnowsNone);
        QVERIFY(note.pastOf(executor(0x10, fs.get())->requestIdentity(sale))->known);
        // Names the unnamed sale's document as one without a record, as a range of one number.
        note.addUnrecorded(at + 1, at + 1);
        QVERIFY(DocumentNote::store(key, note));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not made: check document [0-9]+ of register"));
        const FiscTaskResult again = run(0x10, sale);
        // The answer has to name the very document to look at, because only its content ties it to
        // this request.
        QVERIFY2(again.outcomeUnknown().contains(QStringLiteral("check document %1 of register").arg(at + 1)),
                 qPrintable(again.outcomeUnknown()));
        QCOMPARE(status().lastDocNumber(), at + 2);
        // The other request holds what that document does not: made once,
        // and the documents named stay named in its note.
        QCOMPARE(int(run(0x10, other).result()), 0);
        // Goes through although a document is named, since its content differs: the check compares
        // contents and does not block the register as a whole.
        QCOMPARE(status().lastDocNumber(), at + 3);
        QCOMPARE(DocumentNote::load(key).unrecorded, (QVector<QPair<quint32, quint32>>{ { at + 1, at + 1 } }));
        // Asked again after it, the sale is still unknown.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not made: check document [0-9]+ of register"));
        // Making the other sale must not have used up the warning; the named document is still
        // without a record.
        QVERIFY(!run(0x10, sale).outcomeUnknown().isEmpty());
        QCOMPARE(status().lastDocNumber(), at + 3);
    }

    // number was known carries none (a shift is open by now): it is made
    // under the register's own.
    void receiptWithoutRegistrationNumber()
    {
        FiscTask t = receipt(1, SALE);
        // task() has filled the number in, so it is emptied here. An empty one must not be treated
        // like a different one, which is refused with 166.
        t.setRegNumber(QString());
        const quint32 lastBefore = status().lastDocNumber();
        const FiscTaskResult result = run(0x10, t);
        QCOMPARE(int(result.result()), 0);
        QCOMPARE(status().lastDocNumber(), lastBefore + 1);
    }

    // The requisites go several to a 07h frame of at most 1024 data bytes:
    // a long receipt is split over a few frames and the storage holds every
    // item of it, in order.
    void requisitesShareFrames()
    {
        QList<QByteArray> items;
        // Forty items with prices from 100 to 139 and numbered names, so that a lost or misplaced
        // one can be recognised.
        for (int i = 0; i < 40; ++i)
            items << item(QStringLiteral("Товар %1").arg(i).toUtf8().constData(), 100 + i, "1");
        // The simulator counts the commands it receives; this reads how many 07h frames have come
        // in so far.
        auto frames = [this] {
            return boards->sim.state(0).value("module").toObject().value("commands").toObject().value("07").toInt();
        };
        const int before = frames();
        const FiscTaskResult result = run(0x10, receipt(1, list(items)));
        QCOMPARE(int(result.result()), 0);
        const int sent = frames() - before;
        // With a frame per item there would be forty at least. Under 3 would mean frames longer
        // than allowed, over 6 that they are hardly filled.
        QVERIFY2(sent >= 3 && sent <= 6, qPrintable(QString::number(sent)));
        quint16 type = 0;
        const quint32 number = result.data().value("data").toMap().value("docNumber").toUInt();
        const QList<PFiscalDocPropertyBase> stored = archived(number, type);
        QStringList names;
        for (const PFiscalDocPropertyBase& p : stored)
            if (p->tag() == 1059)
                names << QString::fromUtf8(QJsonDocument::fromVariant(p->toBeutyMap(false)).toJson());
        QCOMPARE(names.size(), 40);
        for (int i = 0; i < names.size(); ++i)
            QVERIFY2(names.at(i).contains(QStringLiteral("\"Товар %1\"").arg(i)), qPrintable(names.at(i)));
    }

    // Each item's VAT is written to the log once for the receipt made,
    // though the field checks, the counters' bounds, the document and the
    // totals each work it out.
    void itemVatNotedOnce()
    {
        // Static because a message handler is a plain function pointer, so the lambda cannot
        // capture anything. The counter is atomic since messages may come from several threads.
        static QAtomicInt noted;
        static QtMessageHandler previous = nullptr;
        noted = 0;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (text.startsWith(QLatin1String("VAT of item total")))
                noted.ref();
            // Hands the text on to the handler that was there, so that Qt Test still sees warnings
            // and the log stays complete.
            previous(type, context, text);
        });
        const FiscTaskResult result =
            run(0x10, receipt(1, list({ item("Хлеб", 5000, "1"), item("Молоко", 8000, "2"), item("Соль", 1500, "1") })));
        // Put back before the first check, which would otherwise leave the function on failure
        // with the counting handler still installed.
        qInstallMessageHandler(previous);
        QCOMPARE(int(result.result()), 0);
        // Three items, three lines. The quantity of 2 on one of them must not add a fourth.
        QCOMPARE(noted.loadRelaxed(), 3);
    }

    // A document that would take a counter it adds to past its five bytes
    // (a shift total, the gross total of its kind, the drawer) is refused
    // naming it, with nothing made, not even the shift opening; one that
    // brings the counter to its bound is made, and the register goes on:
    // the next receipt is made and the shift closes.
    void countersBound_data()
    {
        // inShift and closed are patterns for the counter the refusal has to name. With a shift
        // open, the shift total or the gross total may be the one named. After closing, the shift
        // total starts from zero, so the gross total is left. The drawer carries over and is named
        // both times.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("moneyType");
        QTest::addColumn<bool>("drawer");
        QTest::addColumn<QString>("inShift");
        QTest::addColumn<QString>("closed");
        // Without drawer the row fills its kind's gross total, which closing a shift does not
        // lower. A second such row of the same kind would find nothing left to add, and a sale in
        // a test placed after this one would be refused.
        QTest::newRow("sale by card") << 1 << 2 << false << "shift total 1201|gross total 3004" << "gross total 3004";
        QTest::newRow("expense correction by card") << 9 << 2 << false << "electronic total 1138" << "gross total 3004";
        QTest::newRow("expense return in cash") << 5 << 1 << true << "drawer" << "drawer";
        QTest::newRow("income correction in cash") << 7 << 1 << true << "drawer" << "drawer";
    }
    void countersBound()
    {
        QFETCH(int, kind);
        QFETCH(int, moneyType);
        QFETCH(bool, drawer);
        QFETCH(QString, inShift);
        QFETCH(QString, closed);

        const qint64 bound = CycleTotals::MAX_COUNTER;
        // Builds a document of exactly the given amount. Kinds from 7 up are corrections, which
        // take a basis and a tax but no items; the others get one item whose price is the whole
        // amount.
        auto request = [&](qint64 kopecks) {
            QVariantMap extra{ { "type", kind }, { "moneyType", moneyType }, { "sum", kopecks } };
            if (kind >= 7) {
                extra.insert("tax", 6);
                return receipt(kind, R"([{"tag": 1173, "value": 0}, {"tag": 1174, "fiscprops": [
                    {"tag": 1177, "value": "Касса"}, {"tag": 1178, "value": "Mon, 25 Jan 2021 10:00:00 +0000"},
                    {"tag": 1179, "value": "1"}]}])", extra);
            }
            return receipt(kind, QStringLiteral(R"([{"tag": 1059, "fiscprops": [{"tag": 1214, "value": 4},
                {"tag": 1212, "value": 1}, {"tag": 1030, "value": "Товар"}, {"tag": 1079, "value": %1},
                {"tag": 1023, "value": "1"}, {"tag": 1199, "value": 1}]}])").arg(kopecks).toUtf8(), extra);
        };
        // The drawer is kept in the EEPROM and in memory, so both are set; with just one changed,
        // the two would disagree about how much room is left.
        auto setDrawer = [&](qint64 kopecks) {
            QCOMPARE(EepromRegisters(key).setCash(brass::FixNumber(100, kopecks)), EepromNoError);
            cycle.setCash(brass::FixNumber(100, kopecks));
        };
        // Tries one kopeck more and checks that nothing has moved: not the storage's number, the
        // shift, the store or the count of this kind.
        auto refused = [&](const QString& counter) {
            const quint32 lastBefore = status().lastDocNumber();
            const bool open = status().cycleIsOpen();
            const int savedBefore = sink->rows.size();
            const quint16 counted = count(quint8(kind));
            const FiscTaskResult result = run(0x10, request(1));
            QCOMPARE(int(result.result()), 11);
            QVERIFY2(result.resultDescription().contains(QRegularExpression(counter)),
                     qPrintable(result.resultDescription()));
            QVERIFY(!RegModeExecutor::openedCheck(key));
            QCOMPARE(status().lastDocNumber(), lastBefore);
            QCOMPARE(status().cycleIsOpen(), open);
            QCOMPARE(sink->rows.size(), savedBefore);
            QCOMPARE(count(quint8(kind)), counted);
        };

        // Each row ends with the shift closed, so the next one has to open its own; the first may
        // find one open from the test before.
        if (!status().cycleIsOpen())
            QCOMPARE(int(run(0x10, task(3)).result()), 0);
        const qint64 drawerBefore = cash().value();
        // Sets up the room that is left. For the drawer it is made to be 100. For the gross total
        // it is whatever is still missing: with a bound of 1000 and 300 counted, the document is
        // for 700.
        qint64 fill = 100;
        if (drawer) {
            setDrawer(bound - fill);
        } else {
            OperationTotals totals;
            QVERIFY(CycleTotals(key, &cycle).getTotals(quint8(kind), totals));
            fill = bound - totals.grossTotal().value();
        }
        // Up to the bound: made.
        const quint32 lastBefore = status().lastDocNumber();
        const FiscTaskResult made = run(0x10, request(fill));
        QVERIFY2(made.result() == 0, qPrintable(made.resultDescription()));
        QCOMPARE(status().lastDocNumber(), lastBefore + 1);
        // Reaching the bound exactly is allowed, and the amount must be stored without being cut.
        if (drawer)
            QCOMPARE(cash().value(), bound);
        // A kopeck beyond it: refused in the shift (the gross total holds
        // the earlier shifts' sales too), and with the shift closed
        // (which starts the shift totals from zero, not the gross totals or
        // the drawer) refused without opening one.
        refused(inShift);
        // Closing has to work with a counter standing at its bound, otherwise the register would
        // be stuck in the shift.
        QCOMPARE(int(run(0x30, task(4)).result()), 0);
        refused(closed);
        // The register goes on: a receipt is made and its shift closes.
        if (drawer)
            setDrawer(drawerBefore);
        // A refund by card touches neither the drawer nor the kinds that the rows fill, so it
        // shows that the register still works. It also opens the shift on its way, which the last
        // line closes for the next row.
        const FiscTaskResult next = run(0x10, receipt(2, list({ item("Чай", 10000, "1") }),
                                                      { { "moneyType", 2 }, { "sum", 10000 } }));
        QVERIFY2(next.result() == 0, qPrintable(next.resultDescription()));
        QCOMPARE(int(run(0x30, task(4)).result()), 0);
    }
};

// Runs with a QCoreApplication and without a graphical interface, so the test needs no display.
QTEST_GUILESS_MAIN(TestExecutors)
#include "tst_executors.moc"
