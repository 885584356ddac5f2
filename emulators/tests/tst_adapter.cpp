// The simulated adapter and board EEPROM, driven through the libusb 0.1 API.

#include "boardsimharness.h"
#include "usbi2c.h"

#include "keychecksum.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using usbi2c::Bus;

// Runs one simulator with two provisioned boards and checks, through libusb calls and the Bus
// wrapper, how boards are listed, which bus addresses answer, what the EEPROM stores and how
// errors come back. QtTest calls initTestCase() first, then the private slots in the order
// declared, then cleanupTestCase(). The tests share the simulator and its EEPROM contents, so a
// test that sets a fault, a delay or an environment variable undoes it before it ends. A test gets
// its connection from open(), which records the handle for closeAll().
class TestAdapter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void enumeratesProvisionedBoards();
    void probe_data();
    void probe();
    void identityRecord_data();
    void identityRecord();
    void eepromPagesAndWrap();
    void transferCountsByDevice();
    void eepromBusyAfterWrite();
    void unplugAndReplug();
    void eepromFaults();
    void controlRefusesOutOfRange_data();
    void controlRefusesOutOfRange();
    void slowSimulatorTimesOut();
    void noSimulator();
    void persistsAcrossRestart();

private:
    Bus open(int board);
    void closeAll();

    QTemporaryDir m_tmp;
    BoardSimHarness* m_sim = nullptr;
    QList<usb_dev_handle*> m_handles;
};

void TestAdapter::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    // Set before the harness exists, so whatever reads the variable from here on finds the
    // temporary directory.
    qputenv("ALLUSERSPROFILE", m_tmp.path().toLocal8Bit());
    m_sim = new BoardSimHarness(m_tmp.filePath("boards"));
    QVERIFY2(m_sim->start(2, 0), qPrintable(m_sim->errorString()));
    // identityRecord() expects these same values: serial 123 and model 5 in the short form, and on
    // board 1 serial -42 and model 7 in the long form.
    QVERIFY(m_sim->provision(0, 5, 123, "Board A", "1.2"));
    QVERIFY(m_sim->provision(1, 7, -42, QString(), QString(), true));
}

void TestAdapter::cleanupTestCase()
{
    closeAll();
    delete m_sim;
}

void TestAdapter::closeAll()
{
    for (usb_dev_handle* h : m_handles)
        usb_close(h);
    m_handles.clear();
}

// Looks the board up by its current file name, which changes after a replug, and opens a new
// handle on each call. A board that is not found gives a Bus without a handle, so callers check
// handle() or the first transfer.
Bus TestAdapter::open(int board)
{
    struct usb_device* dev = usbi2c::adapterByFile(m_sim->fileName(board));
    if (!dev)
        return Bus();
    usb_dev_handle* h = usb_open(dev);
    if (h)
        m_handles.append(h);
    return Bus(h);
}

void TestAdapter::enumeratesProvisionedBoards()
{
    const QList<struct usb_device*> devs = usbi2c::adapters();
    QCOMPARE(devs.size(), 2);
    QVERIFY(QString::fromLatin1(devs[0]->filename) != QString::fromLatin1(devs[1]->filename));
    QCOMPARE(QString::fromLatin1(devs[0]->filename), m_sim->fileName(0));
    QVERIFY(devs[0]->bus && QString::fromLatin1(devs[0]->bus->dirname).size() > 0);
}

void TestAdapter::probe_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<bool>("present");
    QTest::newRow("storage module") << 0x02 << true;
    QTest::newRow("eeprom") << 0x50 << true;
    QTest::newRow("nobody at 51h") << 0x51 << false;
    QTest::newRow("nobody at 00h") << 0x00 << false;
}

void TestAdapter::probe()
{
    QFETCH(int, address);
    QFETCH(bool, present);
    Bus bus = open(0);
    QVERIFY(bus.handle());
    QCOMPARE(bus.probe(quint8(address)), present);
    // probe() leaves its outcome in status(): 1 when the address acknowledged, 2 when nobody did.
    QCOMPARE(bus.status(), present ? 1 : 2);
}

void TestAdapter::identityRecord_data()
{
    QTest::addColumn<int>("board");
    QTest::addColumn<QByteArray>("locator");
    QTest::addColumn<qint64>("serial");
    QTest::addColumn<int>("model");
    // The locator reads as address 0FF0h, then length 08h. The record of 8 bytes ends at 0FF8h,
    // where the model code begins.
    QTest::newRow("short form") << 0 << QByteArray::fromHex("0ff0085b") << qint64(123) << 5;
    QTest::newRow("long form") << 1 << QByteArray() << qint64(-42) << 7;
}

void TestAdapter::identityRecord()
{
    QFETCH(int, board);
    QFETCH(QByteArray, locator);
    QFETCH(qint64, serial);
    QFETCH(int, model);
    Bus bus = open(board);
    QByteArray loc;
    QVERIFY(bus.memRead(0x50, 0x0F80, 4, &loc));
    // The long form gives no expected locator; its address and length are checked in the branch
    // for 12 bytes below.
    if (!locator.isEmpty())
        QCOMPARE(loc.toHex(), locator.toHex());
    const quint16 address = qFromBigEndian<quint16>(loc.constData());
    const int length = quint8(loc[2]);
    QByteArray record;
    QVERIFY(bus.memRead(0x50, address, length, &record));
    qint64 readSerial = 0;
    quint32 check = 0;
    if (length == 8) {
        // The short form holds the serial in 4 unsigned bytes followed by a 4-byte checksum. A
        // negative serial needs the 8-byte signed field of the long form, which starts at 0FECh
        // and also ends at 0FF8h.
        readSerial = qFromBigEndian<quint32>(record.constData());
        check = qFromBigEndian<quint32>(record.constData() + 4);
    } else {
        QCOMPARE(length, 12);
        QCOMPARE(address, quint16(0x0FEC));
        readSerial = qFromBigEndian<qint64>(record.constData());
        check = qFromBigEndian<quint32>(record.constData() + 8);
    }
    QCOMPARE(readSerial, serial);
    // The checksum is taken over the serial as 64 unsigned bits in both forms, so -42 goes in as
    // 18446744073709551574.
    QCOMPARE(check, keyChecksum(quint64(serial)));
    QByteArray code;
    QVERIFY(bus.memRead(0x50, 0x0FF8, 2, &code));
    QCOMPARE(int(qFromBigEndian<quint16>(code.constData())), model);
}

void TestAdapter::transferCountsByDevice()
{
    // The cost figures of the benchmarks split a board's control transfers by
    // the device they serve and the storage command they belong to.
    Bus bus = open(0);
    QVERIFY(bus.handle());
    // Takes a fresh snapshot from the simulator on each call. The counters keep running across
    // tests, so only differences between two snapshots mean anything here.
    auto counts = [this] { return m_sim->state(0).value("transfers").toObject(); };
    auto delta = [](const QJsonObject& a, const QJsonObject& b, const char* key) {
        return qint64(b.value(key).toDouble() - a.value(key).toDouble());
    };
    const QJsonObject before = counts();
    char echo[2] = {};
    // A request to the adapter itself, with no bus device behind it, so it must show up under
    // "adapter" and not under "eeprom".
    QCOMPARE(usb_control_msg(bus.handle(), usbi2c::kIn, 0, 0x1234, 0, echo, 2, 1000), 2);
    QByteArray bytes;
    QVERIFY(bus.memRead(0x50, 0x0FF8, 2, &bytes)); // two transfers, two status reads
    const usbi2c::Answer status = usbi2c::exchange(bus, 0x30);
    QVERIFY(status.ok);
    const QJsonObject after = counts();
    QCOMPARE(delta(before, after, "eeprom"), qint64(4));
    QVERIFY(delta(before, after, "adapter") >= 1);
    // The three device classes must add up to the total, which shows that no transfer is counted
    // twice or left out.
    QCOMPARE(delta(before, after, "total"),
             delta(before, after, "storage") + delta(before, after, "eeprom") + delta(before, after, "adapter"));
    // The status command's frame: its write, the answer reads, their status
    // reads; only the write and the reads moved bytes.
    auto forStatus = [](const QJsonObject& o, const char* key) {
        // Commands are keyed by their code in hex without a prefix. A command not seen yet reads
        // as 0, because a missing JSON value converts to 0.
        return qint64(o.value("storageByCommand").toObject().value("30").toObject().value(key).toDouble());
    };
    const qint64 transfers = forStatus(after, "transfers") - forStatus(before, "transfers");
    const qint64 acked = forStatus(after, "acked") - forStatus(before, "acked");
    // At least one write and one answer read, each followed by a status read, make 4. Polling for
    // the answer may add more, hence the lower bound.
    QVERIFY2(transfers >= 4, qPrintable(QString::number(transfers)));
    QVERIFY(delta(before, after, "storage") >= transfers);
    QVERIFY2(acked >= 2 && acked < transfers, qPrintable(QString::number(acked)));
    // Two status reads come from the EEPROM read and at least two from the status command.
    QVERIFY(delta(before, after, "statusReads") >= 4);
}

void TestAdapter::eepromPagesAndWrap()
{
    Bus bus = open(0);
    // A page write past the page end rolls over to the page's start.
    QByteArray page(2, '\0');
    // The chip takes a big-endian word address ahead of the data. With pages of 32 bytes, a1 and
    // a2 fill 001Eh and 001Fh, a3 and a4 land at 0000h and 0001h, and 0020h keeps its ff.
    qToBigEndian<quint16>(0x001E, page.data());
    page.append(QByteArray::fromHex("a1a2a3a4"));
    QVERIFY(bus.write(0x50, page));
    QVERIFY(bus.waitAck(0x50));
    QByteArray got;
    QVERIFY(bus.memRead(0x50, 0x001E, 2, &got));
    QCOMPARE(got.toHex(), QByteArray("a1a2"));
    QVERIFY(bus.memRead(0x50, 0x0000, 2, &got));
    QCOMPARE(got.toHex(), QByteArray("a3a4"));
    QVERIFY(bus.memRead(0x50, 0x0020, 1, &got));
    QCOMPARE(got.toHex(), QByteArray("ff"));

    // Sequential reads wrap from 0FFFh to 0000h.
    QVERIFY(bus.memRead(0x50, 0x0FFE, 4, &got));
    // The last two of the four bytes come from 0000h and 0001h, where the page write above left a3
    // and a4.
    QCOMPARE(got.mid(2).toHex(), QByteArray("a3a4"));

    // A long write through pages reads back whole.
    QByteArray text;
    for (int i = 0; i < 100; ++i)
        text.append(char(i));
    // The 100 bytes run from 0210h to 0273h and cross three page ends, as pieces of 16, 32, 32 and
    // 20 bytes.
    QVERIFY(bus.memWrite(0x50, 0x0210, text));
    QVERIFY(bus.memRead(0x50, 0x0210, text.size(), &got));
    QCOMPARE(got, text);

    // The whole chip in one transfer: a reply longer than one socket read
    // arrives whole and in order, and the transfer after it is answered on
    // its own.
    const QByteArray saved = m_sim->eepromRead(0, 0, 4096);
    QCOMPARE(saved.size(), 4096);
    QByteArray pattern;
    for (int i = 0; i < 4096; ++i)
        pattern.append(char((i * 7 + i / 256) & 0xFF));
    QVERIFY(m_sim->eepromWrite(0, 0, pattern));
    QVERIFY(bus.memRead(0x50, 0x0000, 4096, &got));
    QCOMPARE(got.toHex(), pattern.toHex());
    QVERIFY(bus.memRead(0x50, 0x0FFF, 1, &got));
    QCOMPARE(got, pattern.right(1));
    QVERIFY(m_sim->eepromWrite(0, 0, saved));
}

void TestAdapter::eepromBusyAfterWrite()
{
    QVERIFY(m_sim->setEepromWriteCycle(0, 1500));
    Bus bus = open(0);
    QByteArray page = QByteArray::fromHex("0300") + "x";
    // Written without waitAck(), so the next probe falls inside the write cycle.
    QVERIFY(bus.write(0x50, page));
    QVERIFY(!bus.probe(0x50)); // inside the write cycle
    QVERIFY(bus.probe(0x02));  // the other slave is unaffected
    QTRY_VERIFY_WITH_TIMEOUT(bus.probe(0x50), 10000);
    QVERIFY(m_sim->setEepromWriteCycle(0, 0));
}

void TestAdapter::unplugAndReplug()
{
    Bus bus = open(1);
    QVERIFY(bus.probe(0x02));
    const QString before = m_sim->fileName(1);
    QVERIFY(m_sim->unplug(1));
    // The raw call is used in place of probe() to see the exact libusb error code.
    QCOMPARE(usb_control_msg(bus.handle(), usbi2c::kIn, 7, 0, 0x02, nullptr, 0, 1000), -ENODEV);
    QCOMPARE(usbi2c::adapters().size(), 1);

    QVERIFY(m_sim->replug(1));
    // The name is asked for again because replugging gives the board a new one, as a real bus does
    // with a device number.
    const QString after = m_sim->fileName(1);
    QVERIFY(after != before);
    QVERIFY(!usbi2c::adapterByFile(before));
    // The old handle stays dead; a new one works.
    QVERIFY(usb_control_msg(bus.handle(), usbi2c::kIn, 7, 0, 0x02, nullptr, 0, 1000) < 0);
    Bus fresh = open(1);
    QVERIFY(fresh.handle());
    QVERIFY(fresh.probe(0x02));
    QCOMPARE(usbi2c::adapters().size(), 2);
}

void TestAdapter::eepromFaults()
{
    Bus bus = open(0);
    QVERIFY(m_sim->fault(0, {"nack", "eeprom", "2"}));
    // Each probe uses up one refusal, so the count of 2 covers exactly the next two.
    QVERIFY(!bus.probe(0x50));
    QVERIFY(!bus.probe(0x50));
    QVERIFY(bus.probe(0x50));

    QVERIFY(m_sim->fault(0, {"eeprom-writefail", "1"}));
    // The failed write still reports success; just the read back shows that the cells kept their
    // erased value ff.
    QVERIFY(bus.memWrite(0x50, 0x0400, "lost"));
    QByteArray got;
    QVERIFY(bus.memRead(0x50, 0x0400, 4, &got));
    QCOMPARE(got.toHex(), QByteArray("ffffffff"));
    QVERIFY(bus.memWrite(0x50, 0x0400, "kept"));
    QVERIFY(bus.memRead(0x50, 0x0400, 4, &got));
    QCOMPARE(got, QByteArray("kept"));

    QVERIFY(m_sim->fault(0, {"eeprom-flip", "0x0400", "0"}));
    QVERIFY(bus.memRead(0x50, 0x0400, 1, &got));
    // Flipping bit 0 turns the stored 'k' (6Bh) into 'j' (6Ah).
    QCOMPARE(got, QByteArray("j"));
    QVERIFY(m_sim->clearFaults(0));
}

// Control commands with an address or bit beyond the chip are refused
// rather than cut to another place of the EEPROM.
void TestAdapter::controlRefusesOutOfRange_data()
{
    QTest::addColumn<QString>("line");
    // 4294967296 is 2 to the power of 32 and becomes 0 when cut to 32 bits; 4096 is one past the
    // last address, 0FFFh, and wraps to 0 as well. That is why the test watches byte 0.
    QTest::newRow("write beyond 32 bits") << "eeprom-write 0 4294967296 aa";
    QTest::newRow("write at the end") << "eeprom-write 0 4096 aa";
    QTest::newRow("negative write") << "eeprom-write 0 -1 aa";
    QTest::newRow("flip beyond 32 bits") << "fault 0 eeprom-flip 4294967296 0";
    QTest::newRow("flip bit beyond 32 bits") << "fault 0 eeprom-flip 0 4294967296";
}

void TestAdapter::controlRefusesOutOfRange()
{
    QFETCH(QString, line);
    const QByteArray before = m_sim->eepromRead(0, 0, 1);
    QCOMPARE(before.size(), 1);
    const QJsonObject reply = m_sim->command(line.split(QLatin1Char(' ')));
    QVERIFY(!reply.value("ok").toBool());
    QCOMPARE(m_sim->eepromRead(0, 0, 1), before);
}

void TestAdapter::slowSimulatorTimesOut()
{
    Bus bus = open(0);
    QVERIFY(m_sim->setLatency(1500000));
    char status = 0;
    // The simulator's delay far exceeds the 100 ms allowed here, so the answer arrives after the
    // caller has given up.
    QCOMPARE(usb_control_msg(bus.handle(), usbi2c::kIn, 3, 0, 0, &status, 1, 100), -ETIMEDOUT);
    QVERIFY(m_sim->setLatency(0));
    // The late answer is not taken for the next request's.
    QVERIFY(bus.probe(0x02));
    QByteArray got;
    QVERIFY(bus.memRead(0x50, 0x0F80, 4, &got));
    QCOMPARE(got.toHex(), QByteArray("0ff0085b"));
}

void TestAdapter::noSimulator()
{
    const QByteArray socket = qgetenv("NALVEX_BOARDSIM_SOCKET");
    // The results below rely on the socket path being taken from the environment on each
    // enumeration: 0 adapters now, 2 again once the old value is back.
    qputenv("NALVEX_BOARDSIM_SOCKET", m_tmp.filePath("nowhere.sock").toLocal8Bit());
    QCOMPARE(usbi2c::adapters().size(), 0);
    QVERIFY(usb_get_busses() != nullptr);
    qputenv("NALVEX_BOARDSIM_SOCKET", socket);
    QCOMPARE(usbi2c::adapters().size(), 2);
}

void TestAdapter::persistsAcrossRestart()
{
    {
        Bus bus = open(0);
        QVERIFY(bus.memWrite(0x50, 0x0500, "persist"));
    }
    // The handles belong to the simulator run that is about to end; open() makes a new one
    // afterwards.
    closeAll();
    QVERIFY2(m_sim->restart(), qPrintable(m_sim->errorString()));
    Bus bus = open(0);
    QVERIFY(bus.handle());
    QByteArray got;
    QVERIFY(bus.memRead(0x50, 0x0500, 7, &got));
    QCOMPARE(got, QByteArray("persist"));
    QVERIFY(bus.memRead(0x50, 0x0F80, 4, &got));
    QCOMPARE(got.toHex(), QByteArray("0ff0085b"));
}

QTEST_GUILESS_MAIN(TestAdapter)
#include "tst_adapter.moc"
