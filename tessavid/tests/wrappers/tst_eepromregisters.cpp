/*
 * Exercises the EEPROM register wrapper against a simulated board, checking both the values it
 * returns and the bytes that land in memory. One board is started for the whole run, and before
 * each test its faults are cleared, its identity is written again as model 5 and serial 100, and
 * its register area is erased to FFh. A typical test writes through a register object, reads the
 * bytes at a fixed address straight from the simulator, then reads the value back through the
 * wrapper. Other tests arm a simulator fault first and check the error code and what the registers
 * then hold.
 */
#include "identityrecords.h"
#include "simboards.h"
#include "wrappers/boardidentity.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/operationtotals.h"

#include "cycledata.h"
#include "regdata.h"
#include "regnumbervalidator.h"

#include "keychecksum.h"

#include <QTextCodec>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// Used both as the user's INN and as input to the registration number, so the two agree when a
// stored record is validated.
const QByteArray INN = "7707083893";

// The raw count is in hundredths: money(123456) stands for 1234.56.
brass::FixNumber money(qint64 raw)
{
    return brass::FixNumber(100, raw);
}

// Builds a registration record whose number is made for serial 100, the serial that init
// provisions. Serial and model are left out because getRegData takes them from the board's
// identity, not from the registers.
pellan::RegData registration(quint16 flags)
{
    pellan::RegData d;
    d.setRegNumeber(QString::fromLatin1(pellan::RegNumberValidator::create("1", 100, INN)));
    d.setUserInn(QString::fromLatin1(INN));
    d.setUserName(QStringLiteral("ООО \"Ромашка\""));
    d.setCashboxFlags(flags);
    d.setCashier(QStringLiteral("Иванова"));
    d.setCashierInn(QStringLiteral("500100732259"));
    d.setPellanVersion(4);
    d.setOfdInn(QStringLiteral("7704211201"));
    d.setOfdName(QStringLiteral("ОФД"));
    d.setPaymentAddress(QStringLiteral("Москва, ул. Ленина, 1"));
    d.setPaymentPlace(QStringLiteral("Магазин"));
    d.setAgentFlags(2);
    d.setTaxes(1);
    d.setBoxId(QStringLiteral("A-17"));
    d.setFsNumber(QStringLiteral("9999078900001234"));
    d.setRegDate(QDate(2024, 2, 29));
    d.setFnsSite(QStringLiteral("www.nalog.gov.ru"));
    d.setUserEMail(QStringLiteral("kassa@example.com"));
    return d;
}

} // namespace

class TestEepromRegisters : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<SimBoards> boards;
    const QString key = SimBoards::keyOf(0);

    // Erases 0000h to 0F7Fh only. The locator at 0F80h, the serial record at 0FF0h and the model
    // at 0FF8h lie above that range and keep what provisioning wrote.
    void eraseRegisters() { QVERIFY(boards->sim.eepromWrite(0, 0, QByteArray(0x0F80, char(0xFF)))); }

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        QVERIFY2(boards->start(1), qPrintable(boards->sim.errorString()));
    }
    void init()
    {
        // Faults go first, so that one left armed by the previous test cannot hit the writes that
        // follow. Provisioning then restores the identity bytes that some tests overwrite and that
        // the erase does not reach.
        QVERIFY(boards->sim.clearFaults(0));
        QVERIFY(boards->sim.provision(0, 5, 100));
        eraseRegisters();
    }
    void cleanupTestCase() { boards.reset(); }

    void tableIsConsistent()
    {
        const auto& table = EepromRegisterMap::table();
        QCOMPARE(table.size(), 41);
        // Offset and size are promoted to int before the addition, so a sum above 65535 cannot
        // wrap round and pass as small.
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            QVERIFY(it.value().offset + it.value().size <= 4096);
        // A number without a register is answered with a place of size 0, not with an error.
        QCOMPARE(EepromRegisterMap::place(41).size, quint16(0));
        // The registers added to the first layout use only bytes it left free.
        for (EepromRegisterId added : { 38, 39, 40 }) {
            // The drawer's five bytes start at 0172h and end at 0176h, so 0177h is the first byte
            // after them.
            const EepromRegisterPlace p = EepromRegisterMap::place(added);
            QVERIFY(p.offset >= 0x0177 && p.offset + p.size <= 0x0200);
        }
        // The same address is expected for the income correction totals in totalsPlaces.
        QCOMPARE(EepromRegisterMap::place(28).offset, quint16(0x06B5));
    }

    // A board of the first layout (those bytes erased) knows nothing of
    // its ledger; a torn shift-base record is no record.
    void totalsLedgerAndShiftBase()
    {
        EepromRegisters regs(key);
        // Both start at 0, so finding NO_DOCUMENT afterwards shows that the getter really filled
        // them in.
        quint32 pending = 0, counted = 0;
        QCOMPARE(regs.getTotalsLedger(pending, counted), EepromNoError);
        QCOMPARE(pending, EepromRegisters::NO_DOCUMENT);
        QCOMPARE(counted, EepromRegisters::NO_DOCUMENT);
        ShiftBase base;
        QCOMPARE(regs.getShiftBase(base), EepromNoError);
        QVERIFY(!base.valid);

        // Announcing document 17 as pending while nothing is counted makes the two numbers differ,
        // which is what marks an update as under way. Once 17 is counted too, they match and the
        // update is over.
        QCOMPARE(regs.setTotalsPending(17), EepromNoError);
        QCOMPARE(regs.getTotalsLedger(pending, counted), EepromNoError);
        QCOMPARE(pending, 17u);
        QVERIFY(EepromRegisters::updateUnderWay(pending, counted));
        QCOMPARE(regs.setTotalsCounted(17), EepromNoError);
        QCOMPARE(regs.getTotalsLedger(pending, counted), EepromNoError);
        QCOMPARE(counted, 17u);
        QVERIFY(!EepromRegisters::updateUnderWay(pending, counted));

        base.openingDoc = 12;
        base.drawer = money(123456);
        // Six different amounts, 1000 to 6000, so a slot written to the wrong place would show;
        // the last one, gross[5], must come back as 6000.
        for (int i = 0; i < 6; ++i)
            base.gross[i] = money(1000 * (i + 1));
        QCOMPARE(regs.setShiftBase(base), EepromNoError);
        ShiftBase read;
        QCOMPARE(regs.getShiftBase(read), EepromNoError);
        QVERIFY(read.valid);
        QCOMPARE(read.openingDoc, 12u);
        QCOMPARE(read.drawer.value(), qint64(123456));
        QCOMPARE(read.gross[5].value(), qint64(6000));
        // One byte of the record changed (a write cut short): not valid.
        QVERIFY(boards->sim.fault(0, { "eeprom-flip", QString::number(0x0180 + 6), "0" }));
        // The damaged record is still read without an error. Callers have to look at the valid
        // field, as the return code alone does not tell them.
        QCOMPARE(regs.getShiftBase(read), EepromNoError);
        QVERIFY(!read.valid);
    }

    // The end of a receipt's update (numbers, drawer, ledger) is one page
    // write: a second page write armed to fail is never reached, the byte
    // between the registers stays, and a write lost or cut short leaves
    // the update known as unfinished.
    void documentFinishedInOnePageWrite_data()
    {
        // The text is split at spaces into the simulator's fault name and its argument, here the
        // number of the page write that is to go wrong.
        QTest::addColumn<QString>("fault");
        // Failing the second write must do no harm, so this row expects success.
        QTest::newRow("written") << "eeprom-failat 2";
        QTest::newRow("lost") << "eeprom-failat 1";
        QTest::newRow("cut short") << "eeprom-cutat 1";
    }
    void documentFinishedInOnePageWrite()
    {
        QFETCH(QString, fault);
        EepromRegisters regs(key);
        // 0177h lies between the drawer and the ledger. The value 5Ah is neither erased nor zero,
        // so a page write that filled the gap with FFh or 00h would be noticed.
        QVERIFY(boards->sim.eepromWrite(0, 0x0177, QByteArray(1, char(0x5A))));
        // Sets the ledger as it stands in the middle of a receipt: 16 counted, 17 pending. This
        // comes before the fault is armed, since these writes would otherwise be counted as the
        // first and second.
        QCOMPARE(regs.setTotalsCounted(16), EepromNoError);
        QCOMPARE(regs.setTotalsPending(17), EepromNoError);
        QVERIFY(boards->sim.fault(0, fault.split(' ')));
        const brass::FixNumber drawer = money(123456);
        const EepromRegisterError written = regs.finishDocument(3, 17, &drawer);
        // Disarmed before the checks, so that they see what the write left behind and not a
        // further failure.
        QVERIFY(boards->sim.clearFaults(0));
        // After a write cut short the board is plugged in again and looked up by its key before
        // anything is read from it.
        if (fault.contains("cutat")) {
            QVERIFY(boards->sim.replug(0));
            QString k = key;
            QVERIFY(I2CTinyUsb::rescanByKey(k));
        }
        quint32 pending = 0, counted = 0;
        QCOMPARE(regs.getTotalsLedger(pending, counted), EepromNoError);
        // If the write failed, the ledger must still show 17 against 16; if it succeeded, both are
        // 17. A result code that disagreed with the ledger would fail here.
        QCOMPARE(EepromRegisters::updateUnderWay(pending, counted), written != EepromNoError);
        QCOMPARE(written == EepromNoError, fault == "eeprom-failat 2");
        if (written != EepromNoError)
            return;
        quint16 receipt = 0;
        qint32 document = 0;
        brass::FixNumber cash(100);
        QCOMPARE(regs.getLastCheckNumber(receipt), EepromNoError);
        QCOMPARE(regs.getLastDocNumber(document), EepromNoError);
        QCOMPARE(regs.getCash(cash), EepromNoError);
        QCOMPARE(receipt, quint16(3));
        QCOMPARE(document, 17);
        QCOMPARE(cash.value(), qint64(123456));
        QCOMPARE(counted, 17u);
        QCOMPARE(boards->sim.eepromRead(0, 0x0177, 1), QByteArray(1, char(0x5A)));
        // A drawer that does not fit its five bytes is refused unwritten.
        const brass::FixNumber negative = money(-1);
        // The receipt and document numbers are valid, yet they are refused along with the drawer:
        // the document read back is still 17, not 18.
        QCOMPARE(regs.finishDocument(4, 18, &negative), EepromValueError);
        QCOMPARE(regs.getLastDocNumber(document), EepromNoError);
        QCOMPARE(document, 17);
    }

    void erasedBoardDefaults()
    {
        EepromRegisters regs(key);
        // The variables start with values that differ from the expected defaults, so a getter that
        // returned without storing anything would be caught.
        int cycleFlags = 0;
        bool open = true;
        quint16 flags = 0;
        quint8 agent = 0, taxes = 0, format = 9;
        qint32 lastDoc = 7;
        brass::FixNumber cash(100, qint64(5));
        QDate date(2020, 1, 1);
        qint16 refFlags = 1;
        qint32 refNumber = 1;
        QDateTime opened = QDateTime::currentDateTime();
        QCOMPARE(regs.getCycleFlags(cycleFlags), EepromNoError);
        // On an erased board the flags read as 1 and the shift counts as closed.
        QCOMPARE(cycleFlags, 1);
        QCOMPARE(regs.isCycleOpen(open), EepromNoError);
        QVERIFY(!open);
        QCOMPARE(regs.getCashboxFlags(flags), EepromNoError);
        // Erased flags are not passed on as all ones: the cashbox flags give 8000h, and the agent
        // flags and taxes below give 80h.
        QCOMPARE(flags, quint16(0x8000));
        QCOMPARE(regs.getAgentFlags(agent), EepromNoError);
        QCOMPARE(agent, quint8(0x80));
        QCOMPARE(regs.getTaxes(taxes), EepromNoError);
        QCOMPARE(taxes, quint8(0x80));
        QCOMPARE(regs.getFormatVersion(format), EepromNoError);
        QCOMPARE(format, quint8(0));
        QCOMPARE(regs.getLastDocNumber(lastDoc), EepromNoError);
        QCOMPARE(lastDoc, 0);
        QCOMPARE(regs.getCash(cash), EepromNoError);
        QCOMPARE(cash.value(), qint64(0));
        QCOMPARE(regs.getRegDate(date), EepromNoError);
        QVERIFY(date.isNull());
        QCOMPARE(regs.getRegDocRef(refFlags, refNumber), EepromNoError);
        QCOMPARE(refFlags, qint16(0));
        QCOMPARE(refNumber, 0);
        QCOMPARE(regs.getCycleOpened(opened), EepromNoError);
        QVERIFY(!opened.isValid());
        QCOMPARE(regs.getModel(), QStringLiteral("5"));

        // The serial and model are filled in although no registration was ever stored, while the
        // registration number stays empty.
        pellan::RegData reg;
        QCOMPARE(regs.getRegData(reg), EepromNoError);
        QCOMPARE(reg.cashBoxSerial(), QStringLiteral("100"));
        QCOMPARE(reg.cashboxModel(), QStringLiteral("5"));
        QVERIFY(reg.regNumeber().isEmpty());
        pellan::CycleData cycle;
        QCOMPARE(regs.getCycleData(cycle), EepromNoError);
        QCOMPARE(cycle, pellan::CycleData());

        // The model's two bytes have no erased state: FFFFh is reported as the number 65535,
        // unlike the registers above, where erased bytes give a default.
        QVERIFY(boards->sim.eepromWrite(0, 0x0FF8, QByteArray::fromHex("FFFF")));
        QCOMPARE(regs.getModel(), QStringLiteral("65535"));
    }

    void amounts_data()
    {
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<int>("error");
        QTest::addColumn<qint64>("readBack");
        // The drawer has five bytes, so amounts must stay below 2 to the power of 40, which is
        // 1099511627776.
        const qint64 limit = qint64(1) << 40;
        QTest::newRow("largest") << limit - 2 << 0 << limit - 2;
        // This amount is accepted and written, but its five bytes are all FFh and cannot be told
        // from an erased register, so 0 comes back. The largest amount that survives is one less.
        QTest::newRow("all bits set reads as erased") << limit - 1 << 0 << qint64(0);
        QTest::newRow("too large") << limit << 3 << qint64(-1);
        QTest::newRow("negative") << qint64(-1) << 3 << qint64(-1);
        QTest::newRow("1234.56") << qint64(123456) << 0 << qint64(123456);
    }
    void amounts()
    {
        QFETCH(qint64, raw);
        QFETCH(int, error);
        QFETCH(qint64, readBack);
        EepromRegisters regs(key);
        QCOMPARE(int(regs.setCash(money(raw))), error);
        // Five bytes of FFh, as the erase in init left them, show that the value is checked before
        // any byte goes out.
        if (error) // nothing was written
            QCOMPARE(boards->sim.eepromRead(0, 0x0172, 5), QByteArray(5, char(0xFF)));
        else {
            brass::FixNumber back(100);
            QCOMPARE(regs.getCash(back), EepromNoError);
            QCOMPARE(back.value(), readBack);
        }
    }

    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("error");
        // The register takes 12 bytes, and this INN has exactly 12 digits, so no closing zero byte
        // is needed.
        QTest::newRow("fills the register") << QStringLiteral("500100732259") << 0;
        QTest::newRow("one too long") << QStringLiteral("5001007322591") << 3;
        // Eleven characters take eleven bytes in CP866 and fit. In UTF-8 the ten letters and the
        // hyphen would need 21 bytes.
        QTest::newRow("cyrillic") << QStringLiteral("Ёлка-ПРИВЕТ") << 0;
        QTest::newRow("cyrillic one too long") << QStringLiteral("ЁЁЁЁЁЁЁЁЁЁЁЁЁ") << 3;
        QTest::newRow("empty") << QString() << 0;
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(int, error);
        EepromRegisters regs(key);
        QCOMPARE(int(regs.setUserInn(text)), error);
        QString back = QStringLiteral("stale");
        QCOMPARE(regs.getUserInn(back), EepromNoError);
        // A refused text leaves the register erased, which reads as an empty string and replaces
        // the stale value.
        QCOMPARE(back, error ? QString() : text);
        if (!error) {
            QByteArray stored = QTextCodec::codecForName("CP866")->fromUnicode(text);
            // Shorter text is padded with zero bytes to the full 12. An empty text is therefore
            // stored as twelve zeros, not as FFh, though both read back as empty.
            stored.append(QByteArray(12 - stored.size(), '\0'));
            QCOMPARE(boards->sim.eepromRead(0, 0x0301, 12), stored);
        }
    }

    void regDate_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QByteArray>("stored");
        // One byte each for the year since 2000, the month and the day: 24, 2 and 29 are 18h, 02h
        // and 1Dh.
        QTest::newRow("leap day") << QDate(2024, 2, 29) << QByteArray::fromHex("18021D");
        // A date in 2000 is stored as erased, just like an invalid one, and reads back as a null
        // date. The setter reports no error for either.
        QTest::newRow("year 2000") << QDate(2000, 5, 5) << QByteArray::fromHex("FFFFFF");
        QTest::newRow("invalid") << QDate() << QByteArray::fromHex("FFFFFF");
    }
    void regDate()
    {
        QFETCH(QDate, date);
        QFETCH(QByteArray, stored);
        EepromRegisters regs(key);
        QCOMPARE(regs.setRegDate(date), EepromNoError);
        QCOMPARE(boards->sim.eepromRead(0, 0x0699, 3), stored);
        QDate back(1999, 1, 1);
        QCOMPARE(regs.getRegDate(back), EepromNoError);
        QCOMPARE(back, stored == QByteArray::fromHex("FFFFFF") ? QDate() : date);
    }

    void totalsPlaces_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("address");
        QTest::newRow("income") << 1 << 0x0000;
        QTest::newRow("expense return") << 5 << 0x0111;
        QTest::newRow("income correction") << 7 << 0x06B5;
        QTest::newRow("expense correction") << 9 << 0x06FA;
    }
    void totalsPlaces()
    {
        QFETCH(int, kind);
        QFETCH(int, address);
        EepromRegisters regs(key);
        OperationTotals t;
        t.setType(quint8(kind));
        // The sum and the count depend on the kind, so a record taken from another kind's slot
        // would not compare equal.
        t.setCashSum(money(1000 * kind));
        t.setSelfCorrectionsCount(quint16(kind));
        QCOMPARE(regs.writeTotals(t), EepromNoError);
        QCOMPARE(boards->sim.eepromRead(0, address, t.recordSize()), t.toBinary());
        OperationTotals back;
        QCOMPARE(regs.readTotals(quint8(kind), back), EepromNoError);
        QCOMPARE(back, t);
    }

    void totalsKindWithoutSlot()
    {
        EepromRegisters regs(key);
        OperationTotals t;
        // Kind 3 lies between 1 and 5, which both have a slot, so checking only the lowest and
        // highest kind would not be enough.
        t.setType(3);
        QCOMPARE(regs.writeTotals(t), EepromRangeError);
        QCOMPARE(regs.readTotals(3, t), EepromRangeError);
    }

    void serial_data()
    {
        QTest::addColumn<QByteArray>("locatorBytes");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<int>("recordAddress");
        QTest::addColumn<qint64>("serial");
        // The serial record is eight bytes, big-endian: the serial in the first four and its check
        // value in the last four.
        QByteArray good(8, '\0');
        qToBigEndian<quint32>(100, good.data());
        qToBigEndian<quint32>(keyChecksum(100), good.data() + 4);
        QByteArray bad = good;
        // Flips the lowest bit of the check value, leaving the serial itself intact.
        bad[7] = char(bad[7] ^ 1);
        QTest::newRow("provisioned") << QByteArray() << QByteArray() << 0 << qint64(100);
        // 0FF4h plus 12 is 1000h, or 4096, so the area named by the locator reaches the very end
        // of the memory. Such a locator is not followed, and the record is taken from 0FF0h.
        QTest::newRow("locator ending at 4096 falls back to 0FF0h")
            << locator(0x0FF4, 12) << good << 0x0FF0 << qint64(100);
        // The negative result keeps a damaged record apart from an erased one, which gives 0.
        QTest::newRow("check value mismatch") << QByteArray() << bad << 0x0FF0 << qint64(-2);
        QTest::newRow("erased record") << QByteArray() << QByteArray(8, char(0xFF)) << 0x0FF0 << qint64(0);
    }
    void serial()
    {
        QFETCH(QByteArray, locatorBytes);
        QFETCH(QByteArray, record);
        QFETCH(int, recordAddress);
        QFETCH(qint64, serial);
        // Empty columns mean that the provisioned bytes stay as they are.
        if (!locatorBytes.isEmpty())
            QVERIFY(boards->sim.eepromWrite(0, 0x0F80, locatorBytes));
        if (!record.isEmpty())
            QVERIFY(boards->sim.eepromWrite(0, recordAddress, record));
        EepromRegisters regs(key);
        QCOMPARE(regs.getSerial(), serial);
        // Storing a registration does not depend on the identity and succeeds even when the serial
        // is 0 or -2. Only the reading side then withholds the data, still without an error code.
        QVERIFY(regs.setRegData(registration(0)) == EepromNoError);
        pellan::RegData reg;
        QCOMPARE(regs.getRegData(reg), EepromNoError);
        if (serial <= 0) // a board that cannot be identified gives a default record
            QCOMPARE(reg, pellan::RegData());
    }

    void regDataRoundTrip_data()
    {
        QTest::addColumn<quint16>("flags");
        QTest::newRow("automatic mode keeps the automat number") << quint16(0x0004);
        QTest::newRow("without automatic mode no automat number") << quint16(0x0001);
    }
    void regDataRoundTrip()
    {
        QFETCH(quint16, flags);
        EepromRegisters regs(key);
        const pellan::RegData written = registration(flags);
        QCOMPARE(regs.setRegData(written), EepromNoError);
        pellan::RegData expected = written;
        expected.setCashBoxSerial(QStringLiteral("100"));
        expected.setCashboxModel(QStringLiteral("5"));
        // Bit 0004h decides whether the automat number comes back; without it A-17 is expected to
        // be gone.
        if (!(flags & 0x0004))
            expected.setBoxId(QString());
        pellan::RegData back;
        QCOMPARE(regs.getRegData(back), EepromNoError);
        // Comparing the maps entry by entry lets a failure name the field. The size check
        // afterwards catches fields that were read back but not expected.
        const QVariantMap got = back.toMap();
        const QVariantMap want = expected.toMap();
        for (auto it = want.cbegin(); it != want.cend(); ++it)
            QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key() + " " + got.value(it.key()).toString()));
        QCOMPARE(got.size(), want.size());
    }

    void invalidRegNumberGivesPartialRecord()
    {
        EepromRegisters regs(key);
        pellan::RegData written = registration(0x0004);
        // This number does not fit serial 100 and the INN. The setter takes it unchecked; the
        // check happens on reading.
        written.setRegNumeber(QStringLiteral("0000000001000000"));
        QCOMPARE(regs.setRegData(written), EepromNoError);
        // Must be announced before the read that prints it. The test also fails if the warning
        // never appears.
        QTest::ignoreMessage(QtWarningMsg, "Invalid reg number for 100");
        pellan::RegData back;
        QCOMPARE(regs.getRegData(back), EepromNoError);
        QCOMPARE(back.regNumeber(), written.regNumeber());
        QCOMPARE(back.userInn(), written.userInn());
        // The number and the INN are filled in, but the name, though stored, is not. The caller
        // gets this partial record with no error.
        QVERIFY(back.userName().isEmpty());
    }

    void cycleDataRoundTrip_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QDateTime>("opened");
        QTest::addColumn<QDateTime>("closed");
        // Its seconds since 1970 exceed 2147483647, the limit of a signed 32-bit value, but still
        // fit the four unsigned bytes of the register.
        const QDateTime after2038(QDate(2040, 1, 2), QTime(3, 4, 5), Qt::UTC);
        const QDateTime before2038(QDate(2026, 12, 12), QTime(9, 0), Qt::UTC);
        QTest::newRow("open shift") << 0 << before2038 << QDateTime();
        QTest::newRow("closed shift") << 1 << before2038 << before2038.addSecs(3600);
        QTest::newRow("times after 2038") << 1 << after2038 << after2038.addSecs(60);
    }
    void cycleDataRoundTrip()
    {
        QFETCH(int, flags);
        QFETCH(QDateTime, opened);
        QFETCH(QDateTime, closed);
        EepromRegisters regs(key);
        // Cash and receipt number go into their own registers and are not set in the cycle record,
        // so the checks below also show that setCycleData leaves them alone.
        QCOMPARE(regs.setCash(money(50000)), EepromNoError);
        QCOMPARE(regs.setLastCheckNumber(7), EepromNoError);
        pellan::CycleData cycle;
        cycle.setNumber(12);
        cycle.setFlags(pellan::CycleData::Flags(QFlag(flags)));
        cycle.setOpened(opened);
        cycle.setClosed(closed);
        QCOMPARE(regs.setCycleData(cycle), EepromNoError);
        QByteArray openedBytes(4, '\0');
        qToBigEndian<quint32>(quint32(opened.toSecsSinceEpoch()), openedBytes.data());
        // Confirms the byte order in memory, which a round trip through the same class could not
        // reveal.
        QCOMPARE(boards->sim.eepromRead(0, 0x069F, 4), openedBytes);

        pellan::CycleData back;
        QCOMPARE(regs.getCycleData(back), EepromNoError);
        QCOMPARE(back.number(), quint16(12));
        QCOMPARE(int(back.flags()), flags);
        QCOMPARE(back.opened(), opened);
        // While the shift is open, the closing time reads as a null time.
        QCOMPARE(back.closed(), flags ? closed : QDateTime());
        // The drawer's cash outlives the shift; the receipt number is read
        // for an open shift only.
        QCOMPARE(back.cash().value(), qint64(50000));
        QCOMPARE(back.lastCheckNumber(), quint16(flags ? 0 : 7));
    }

    void absentEepromFails()
    {
        EepromRegisters regs(key);
        // The fault is armed again before each of the three calls, which show the write, the
        // single read and the combined read failing with their own codes.
        QVERIFY(boards->sim.fault(0, { "nack", "eeprom", "1" }));
        QCOMPARE(regs.setLastDocNumber(5), EepromWriteError);
        QVERIFY(boards->sim.fault(0, { "nack", "eeprom", "1" }));
        qint32 doc = 0;
        QCOMPARE(regs.getLastDocNumber(doc), EepromReadError);
        QVERIFY(boards->sim.fault(0, { "nack", "eeprom", "1" }));
        pellan::CycleData cycle;
        QCOMPARE(regs.getCycleData(cycle), EepromReadError);
        // A key that belongs to no board gives -1, distinct from -2 for a bad check value and 0
        // for an erased record.
        QCOMPARE(EepromRegisters(QStringLiteral("1##1")).getSerial(), qint64(-1));
    }
};

QTEST_GUILESS_MAIN(TestEepromRegisters)
#include "tst_eepromregisters.moc"
