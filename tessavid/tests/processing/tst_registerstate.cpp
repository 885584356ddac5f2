// Register state and mode selector on a simulated board: the computed flag
// word from the storage and the EEPROM, the EEPROM text caches, and the
// selector's refusals.

#include "registerboards.h"

#include "processing/frmodeselector.h"

#include <QtTest>

#include <memory>

using namespace registertest;

namespace {
// The cashier passed to setMode(). CASHIER_B is set as active beforehand, so the tests can see
// whether a call replaced him.
const Cashier CASHIER_A(QStringLiteral("Ivanova"), Cashier::NO_INN);
const Cashier CASHIER_B(QStringLiteral("Petrov"), QStringLiteral("771234567890"));
const QString OTHER_FS = QStringLiteral("9999000000000001");
} // namespace

// All slots share one simulated board and run in declaration order, so a slot that changes the
// EEPROM number, the script or the mode byte has to put back what later slots rely on.
class TestRegisterState : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<RegisterBoards> boards;
    // Declared after the boards, so that it is destroyed before them; cleanupTestCase() keeps the
    // same order.
    std::unique_ptr<FsWorker> fs;
    const QString key = keyOf(0);

    // Writes straight to the simulated EEPROM, past any cached text. The zero padding fills the
    // whole field, so that "2.4" written after "3.1.5" leaves no tail of the longer text. The text
    // must fit into the size of the place.
    void writeVersion(const QString& text)
    {
        const EepromRegisterPlace place = EepromRegisterMap::place(eepromreg::Version);
        QByteArray bytes = text.toLatin1();
        bytes.append(QByteArray(place.size - bytes.size(), '\0'));
        QVERIFY(boards->sim.eepromWrite(0, place.offset, bytes));
    }

private slots:
    void initTestCase()
    {
        installScript();
        boards.reset(new RegisterBoards);
        QVERIFY2(boards->start(1), qPrintable(boards->sim.errorString()));
        QStringList keys;
        // Exactly one adapter must be found, since the worker is then opened for the key of the
        // first board.
        QCOMPARE(int(I2CTinyUsb::scanAdapters(keys)), 1);
        fs.reset(new FsWorker(key));
        QVERIFY(fs->readFsInfo());
    }

    void cleanupTestCase()
    {
        fs.reset();
        boards.reset();
        removeScript();
    }

    void versionAndModel_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("ver");
        QTest::addColumn<QString>("subver");
        // The first part is the version and the remaining parts are joined without the point, so
        // 3.1.5 gives 3 and 15. Without a point the first character is split off, so 12 gives 1
        // and 2. Whatever is missing reads as 0.
        QTest::newRow("three parts") << "3.1.5" << "3" << "15";
        QTest::newRow("two parts") << "2.4" << "2" << "4";
        QTest::newRow("no point") << "12" << "1" << "2";
        QTest::newRow("one character") << "7" << "7" << "0";
        QTest::newRow("empty") << "" << "0" << "0";
    }

    void versionAndModel()
    {
        QFETCH(QString, version);
        writeVersion(version);
        // An unregistered key reads the EEPROM on every call.
        const QString unregistered = key;
        const QVariantMap map = cashboxVersion(unregistered);
        QTEST(map.value("ver").toString(), "ver");
        QTEST(map.value("subver").toString(), "subver");
        QCOMPARE(map.value("model").toInt(), 5);
    }

    // The high digit of a mode byte is the mode, the low digit a state within it: entering mode 2
    // ends at 0x20. Mode 0 as a request means leaving. In the refusal rows the end byte equals the
    // start byte.
    void selector_data()
    {
        QTest::addColumn<int>("startByte");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("validCashier");
        QTest::addColumn<bool>("withWorker");
        QTest::addColumn<bool>("otherStorage");
        QTest::addColumn<bool>("refuseLeave");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("endByte");
        QTest::newRow("same mode") << 0x10 << 1 << true << true << false << false << 0 << 0x10;
        // A mode in force has to be left first; only the 51h row below goes to another mode
        // directly.
        QTest::newRow("another mode in force") << 0x10 << 2 << true << true << false << false << 30 << 0x10;
        QTest::newRow("51h enters directly") << 0x51 << 2 << true << true << false << false << 0 << 0x20;
        QTest::newRow("cashier without name") << 0x00 << 1 << false << true << false << false << 140 << 0x00;
        QTest::newRow("no storage worker") << 0x00 << 3 << true << false << false << false << 233 << 0x00;
        // A differing storage number in the EEPROM stops mode 1 with 168, while mode 6 in the next
        // row is still entered.
        QTest::newRow("other storage, receipts") << 0x00 << 1 << true << true << true << false << 168 << 0x00;
        QTest::newRow("other storage, storage mode") << 0x00 << 6 << true << true << true << false << 0 << 0x60;
        QTest::newRow("enter reports") << 0x00 << 2 << true << true << false << false << 0 << 0x20;
        // Here the byte itself forbids leaving. The last row gets the same code 102 from a byte
        // that can be left, because the scripted executor refuses.
        QTest::newRow("leave blocked 32h") << 0x32 << 0 << true << true << false << false << 102 << 0x32;
        QTest::newRow("leave 30h") << 0x30 << 0 << true << true << false << false << 0 << 0x00;
        QTest::newRow("leave refused by executor") << 0x10 << 0 << true << true << false << true << 102 << 0x10;
    }

    void selector()
    {
        QFETCH(int, startByte);
        QFETCH(int, mode);
        QFETCH(bool, validCashier);
        QFETCH(bool, withWorker);
        QFETCH(bool, otherStorage);
        QFETCH(bool, refuseLeave);
        QFETCH(int, endByte);
        FrState state = FrState::current(key);
        state.setModeByte(quint8(startByte), key);
        // Differs from the cashier passed to setMode(), so that a replacement is visible.
        state.setCashier(CASHIER_B, key);
        EepromRegisters eeprom(key);
        QCOMPARE(eeprom.setFsNumber(otherStorage ? OTHER_FS : QString()), EepromNoError);
        {
            // The script is one shared instance, so the refusal of an earlier row is cleared
            // first. The inner block releases the lock before setMode() runs.
            QMutexLocker lock(&Script::instance().mutex);
            Script::instance().refuseLeave.clear();
            if (refuseLeave)
                Script::instance().refuseLeave << key;
        }

        FrModeSelector selector(key);
        const TaskResult code = selector.setMode(FrState::Mode(mode), validCashier ? CASHIER_A : Cashier(),
                                                 withWorker ? fs.get() : nullptr);
        QTEST(int(code), "code");
        const FrState after = FrState::current(key);
        QCOMPARE(int(after.modeByte()), endByte);
        // A mode was really entered, for instance 0x51 to 0x20. The same-mode row also returns 0
        // but keeps its byte, so it falls to the last branch.
        if (code == 0 && mode != 0 && endByte != startByte) {
            QCOMPARE(selector.cashier(), CASHIER_A);
            // Storage mode has no active cashier.
            QCOMPARE(after.activeCashier(), mode == 6 ? Cashier() : CASHIER_A);
        } else if (code == 0 && mode == 0) {
            // Leaving a mode also drops its active cashier.
            QCOMPARE(after.activeCashier(), Cashier());
        } else {
            // Refusals and the same mode change neither cashier.
            QCOMPARE(selector.cashier(), Cashier());
        }
        // Keeps OTHER_FS from reaching the next row or the later tests.
        QCOMPARE(eeprom.setFsNumber(QString()), EepromNoError);
    }

    void executorsPerMode()
    {
        // Without the script the selector has to supply its own executors, and each of these mode
        // bytes must yield one.
        removeScript();
        FrModeSelector selector(key);
        for (int byte : {0x00, 0x40, 0x51, 0x70}) {
            FrState::current(key).setModeByte(quint8(byte), key);
            QVERIFY(selector.executor(fs.get()));
            // Leaving without a storage worker must succeed unless the byte is one of the blocked
            // ones.
            QVERIFY(selector.leaveMode(nullptr) == 0 || FrModeSelector::isBlockedByte(quint8(byte)));
        }
        // The script goes back in and the mode to 0 for the tests that follow.
        installScript();
        FrState::current(key).setModeByte(0, key);
    }

    void flagsFromStorageAndEeprom()
    {
        FrState::current(key).setModeByte(0, key);
        // Before fiscalisation only bit 0x08 is set. Fiscalising adds 0x40 and 0x01, which gives
        // 0x49.
        QCOMPARE(FrState::current(key).flags(), quint32(0x08));

        // Registered storage, EEPROM with its number: fiscalised.
        QVERIFY(boards->fiscalise(0, false));
        QStringList keys;
        I2CTinyUsb::scanAdapters(keys);
        pellan::FsStatus status;
        QVERIFY(fs->updateFsStatus(status));
        QCOMPARE(FrState::current(key).flags(), quint32(0x49));

        // Another storage number in the EEPROM: fiscal phase without bit 0.
        EepromRegisters eeprom(key);
        QString number;
        // The real number is kept so that it can be written back after the mismatch check, which
        // loses only bit 0x01.
        QCOMPARE(eeprom.getFsNumber(number), EepromNoError);
        QCOMPARE(eeprom.setFsNumber(OTHER_FS), EepromNoError);
        QCOMPARE(FrState::current(key).flags(), quint32(0x48));
        QCOMPARE(eeprom.setFsNumber(number), EepromNoError);

        // Shift open in the storage and in the EEPROM.
        quint8 code = 0;
        quint16 shift = 0;
        quint32 doc = 0, sign = 0;
        // The opening takes three steps in this order: begin, document data, finish. Finishing
        // supplies the shift number used for the EEPROM records below.
        QVERIFY(fs->beginCycleOpen(QDateTime::currentDateTime(), code));
        QVERIFY(fs->sendDocumentData(tlv(1021, "Kassir"), code));
        QVERIFY(fs->finishCycleOpen(code, shift, doc, sign));
        QVERIFY(fs->updateFsStatus(status));
        // The EEPROM still says closed.
        pellan::CycleData closed;
        closed.setNumber(shift);
        closed.setFlags(pellan::CycleData::CycleClosed);
        QCOMPARE(eeprom.setCycleData(closed), EepromNoError);
        // The storage has the shift open but the EEPROM does not, so bit 0x02 stays off. With both
        // open the word becomes 0x49 + 0x02 = 0x4B.
        QCOMPARE(FrState::current(key).flags(), quint32(0x49));
        pellan::CycleData open;
        open.setNumber(shift);
        // Empty flags mean an open shift, as CycleClosed is not set.
        open.setFlags({});
        open.setOpened(QDateTime::currentDateTime());
        QCOMPARE(eeprom.setCycleData(open), EepromNoError);
        QCOMPARE(FrState::current(key).flags(), quint32(0x4B));
        // The current shift is still open, so the last closed one is the number before it.
        QCOMPARE(lastClosedCycleNumber(key), quint16(shift - 1));
        QCOMPARE(cycleInfo(key).value("open").toBool(), true);
    }

    void serialAndCaches()
    {
        FrState s = FrState::current(key);
        QCOMPARE(s.serial(), qint64(100));
        QCOMPARE(cashboxSerial(key), qint64(100));
        QCOMPARE(s.modelCode(), quint16(5));
        writeVersion("1.0");
        FrState::current(key).setModeByte(0, key);   // registered now
        QCOMPARE(FrState::current(key).version(), QStringLiteral("1.0"));
        // Changes only the EEPROM; a version of 2.0 below would mean that the state had read it
        // again.
        writeVersion("2.0");
        // The registered state keeps the text read first.
        QCOMPARE(FrState::current(key).version(), QStringLiteral("1.0"));
        QCOMPARE(printerInfo(key), (QVariantMap{{"chars", 48}, {"pxs", 625}}));
    }
};

QTEST_GUILESS_MAIN(TestRegisterState)
#include "tst_registerstate.moc"
