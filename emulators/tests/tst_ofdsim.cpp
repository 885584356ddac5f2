// The operator stand-in: session messages in, operator receipts out.

#include "boardsimharness.h"
#include "ofdproto.h"
#include "usbi2c.h"

#include <QTemporaryDir>

#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Runs the ofdsim program as a child process and talks to it over TCP, wrapping sealed containers
// in session headers and checking the receipts that come back. One process serves the whole run,
// while init() gives each test row a new connection and an empty input buffer. Most tests send
// with session() and document() and read with receipts(); the last one carries a message from a
// simulated storage module to the program and the receipt back.
const QByteArray kFs = "9999078900000001";
// The program is started without a key argument, so both ends rely on this same default.
const QByteArray kKey = ofdproto::defaultOperatorKey();

// Session header as the fiscal server writes it.
QByteArray session(const QByteArray& container, quint16 flags = 0x0016, bool breakCrc = false)
{
    // Eight fixed bytes and the 16 digits make 24, which puts the length at offset 24, the flags
    // at 26 and the CRC at 28; the container starts at 30.
    QByteArray h = QByteArray::fromHex("2a08410a81a20105") + kFs;
    QByteArray tail(4, '\0');
    qToLittleEndian<quint16>(quint16(container.size()), tail.data());
    qToLittleEndian<quint16>(flags, tail.data() + 2);
    h += tail;
    quint16 crc = ofdproto::crc16(h);
    // The low two bits of the flags choose what the CRC covers. 0x0016 gives 2, so the CRC runs on
    // over the container; 0x0015 gives 1 and stops at the 28 header bytes. For 0 and 3 the field
    // is still filled with the header's CRC.
    if ((flags & 3) == 2)
        crc = ofdproto::crc16(container, crc);
    if (breakCrc)
        crc ^= 1;
    QByteArray c(2, '\0');
    qToLittleEndian<quint16>(crc, c.data());
    return h + c + container;
}

QByteArray document(quint32 number, const QByteArray& key = kKey)
{
    return ofdproto::seal(key, 3, QString::fromLatin1(kFs), number, ofdproto::encodeTlv(1040, QByteArray(4, '\1')));
}

} // namespace

class TestOfdSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void answersWithReceipt_data();
    void answersWithReceipt();
    void refusesBrokenSessions_data();
    void refusesBrokenSessions();
    void ignoresForeignContainers();
    void splitAndJoinedMessages();
    void moduleAcceptsTheReceipt();

private:
    QList<ofdproto::Container> receipts(int count);

    QProcess m_process;
    quint16 m_port = 0;
    QTcpSocket* m_socket = nullptr;
    // Bytes received but not yet used up; may hold the start of the next message.
    QByteArray m_in;
};

void TestOfdSim::initTestCase()
{
    const QString program = QString::fromLocal8Bit(qgetenv("NALVEX_BUILD_DIR")) + "/bin/ofdsim";
    m_process.setProgram(program);
    // Port 0 lets the system pick a free port; the program reports it in its READY line.
    m_process.setArguments({"--port", "0"});
    m_process.start();
    QVERIFY2(m_process.waitForStarted(), qPrintable(m_process.errorString()));
    QSignalSpy ready(&m_process, &QProcess::readyReadStandardOutput);
    // Looks before it waits, because the line may already be there, and loops because it may
    // arrive in pieces.
    while (!m_process.canReadLine())
        QVERIFY(ready.wait(10000));
    const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
    QCOMPARE(words.value(0), QByteArray("READY"));
    // A missing or unreadable number becomes 0, which the next check catches.
    m_port = quint16(words.value(1).toUInt());
    QVERIFY(m_port > 0);
}

void TestOfdSim::cleanupTestCase()
{
    m_process.kill();
    m_process.waitForFinished();
}

void TestOfdSim::init()
{
    m_socket = new QTcpSocket;
    // Bytes left by a failed row would shift the message boundaries of the next one.
    m_in.clear();
    m_socket->connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(m_socket->waitForConnected(10000));
}

void TestOfdSim::cleanup()
{
    delete m_socket;
    m_socket = nullptr;
}

// Reads count session messages and opens their containers.
QList<ofdproto::Container> TestOfdSim::receipts(int count)
{
    QList<ofdproto::Container> out;
    QSignalSpy spy(m_socket, &QTcpSocket::readyRead);
    while (out.size() < count) {
        m_in += m_socket->readAll();
        if (m_in.size() >= 30) {
            // The size is known only once all 30 header bytes are in; a container of 100 bytes
            // makes a message of 130.
            const int length = qFromLittleEndian<quint16>(m_in.constData() + 24);
            if (m_in.size() >= 30 + length) {
                const QByteArray header = m_in.left(30);
                const QByteArray body = m_in.mid(30, length);
                m_in.remove(0, 30 + length);
                // A wrong header ends the reading with a short list, so the caller's size check
                // fails. Replies must carry flags 0x0016 whatever flags the request had.
                if (!header.startsWith(QByteArray::fromHex("2a08410a81a2"))
                    || qFromLittleEndian<quint16>(header.constData() + 26) != 0x0016
                    || qFromLittleEndian<quint16>(header.constData() + 28)
                        != ofdproto::crc16(body, ofdproto::crc16(header.left(28)))
                    || header.mid(8, 16) != kFs)
                    return out;
                ofdproto::Container c;
                if (ofdproto::open(kKey, body, &c) != ofdproto::OpenResult::Ok)
                    return out;
                out.append(c);
                // A second message may already be in m_in; waiting here for new data could time
                // out although nothing is missing.
                continue;
            }
        }
        if (!spy.wait(10000))
            return out;
    }
    return out;
}

void TestOfdSim::answersWithReceipt_data()
{
    QTest::addColumn<quint16>("flags");
    QTest::newRow("check over header and container") << quint16(0x0016);
    QTest::newRow("check over the header") << quint16(0x0015);
    QTest::newRow("no check") << quint16(0x0014);
}

void TestOfdSim::answersWithReceipt()
{
    QFETCH(quint16, flags);
    m_socket->write(session(document(41), flags));
    const QList<ofdproto::Container> got = receipts(1);
    QCOMPARE(got.size(), 1);
    QCOMPARE(int(got[0].docType), int(ofdproto::kReceiptDocType));
    QCOMPARE(got[0].docNumber, 41u);
    QCOMPARE(got[0].fsNumber, QString::fromLatin1(kFs));
}

void TestOfdSim::refusesBrokenSessions_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray badSignature = session(document(1));
    badSignature[0] = 0x2b;
    QTest::newRow("signature") << badSignature;
    QTest::newRow("check code") << session(document(1), 0x0016, true);
    QTest::newRow("check over the header broken") << session(document(1), 0x0015, true);
    // Both low bits set is no valid choice of check, so the session must be refused.
    QTest::newRow("flags 3") << session(document(1), 0x0017);
}

void TestOfdSim::refusesBrokenSessions()
{
    QFETCH(QByteArray, bytes);
    // Set up before the write so that the disconnect cannot be missed.
    QSignalSpy closed(m_socket, &QTcpSocket::disconnected);
    m_socket->write(bytes);
    QVERIFY(closed.wait(10000));
    QCOMPARE(m_socket->readAll(), QByteArray());
}

void TestOfdSim::ignoresForeignContainers()
{
    // A container under another key gets no receipt; the next good one does.
    m_socket->write(session(document(7, "other key")));
    m_socket->write(session(document(8)));
    const QList<ofdproto::Container> got = receipts(1);
    QCOMPARE(got.size(), 1);
    // If document 7 had been answered, its receipt would come first and the number here would be
    // 7.
    QCOMPARE(got[0].docNumber, 8u);
}

void TestOfdSim::splitAndJoinedMessages()
{
    const QByteArray first = session(document(21));
    // Ten bytes end inside the storage number, before the length at offset 24, so the receiver
    // cannot yet tell how long the message is. The second write then joins the rest to a whole new
    // message.
    m_socket->write(first.left(10));
    m_socket->flush();
    QTest::qWait(0);
    m_socket->write(first.mid(10) + session(document(22)));
    const QList<ofdproto::Container> got = receipts(2);
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0].docNumber, 21u);
    QCOMPARE(got[1].docNumber, 22u);
}

// A simulated storage module's message goes to the operator stand-in and
// its receipt back into the module, which then has nothing left to send.
void TestOfdSim::moduleAcceptsTheReceipt()
{
    QTemporaryDir tmp;
    qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
    BoardSimHarness sim(tmp.filePath("boards"));
    QVERIFY2(sim.start(1, 0), qPrintable(sim.errorString()));
    const QList<struct usb_device*> devices = usbi2c::adapters();
    QCOMPARE(devices.size(), 1);
    usb_dev_handle* h = usb_open(devices[0]);
    QVERIFY(h);
    usbi2c::Bus bus(h);
    const QByteArray dt = QByteArray::fromHex("1a030a0a00");
    QCOMPARE(int(usbi2c::exchange(bus, 0x02, QByteArray(1, '\0')).code), 0);
    // Text fields have fixed widths and are padded with spaces to 12 and 20 bytes, which makes 5 +
    // 12 + 20 + 2 = 39 bytes.
    const QByteArray reg = dt + QByteArray("7701234567  ") + QByteArray("0000000001012345    ") + QByteArray(2, '\0');
    QCOMPARE(int(usbi2c::exchange(bus, 0x03, reg).code), 0);

    const usbi2c::Answer size = usbi2c::exchange(bus, 0x22);
    QCOMPARE(int(size.code), 0);
    QByteArray block(4, '\0');
    // The first two bytes stay zero and the size goes into the last two, so the message is asked
    // for in one piece; a size of 300 gives 00 00 2c 01.
    qToLittleEndian<quint16>(qFromLittleEndian<quint16>(size.data.constData()), block.data() + 2);
    const QByteArray message = usbi2c::exchange(bus, 0x23, block).data;
    QCOMPARE(int(usbi2c::exchange(bus, 0x25).code), 0);
    const QByteArray fs = usbi2c::exchange(bus, 0x31).data;

    // Built by hand because session() would put in kFs, while this header needs the number the
    // module itself reported.
    QByteArray head = QByteArray::fromHex("2a08410a81a20105") + fs;
    QByteArray tail(4, '\0');
    qToLittleEndian<quint16>(quint16(message.size()), tail.data());
    // The low bits are 1, so the CRC below covers the header alone.
    qToLittleEndian<quint16>(0x0011, tail.data() + 2);
    head += tail;
    QByteArray crc(2, '\0');
    qToLittleEndian<quint16>(ofdproto::crc16(head), crc.data());
    m_socket->write(head + crc + message);

    QSignalSpy spy(m_socket, &QTcpSocket::readyRead);
    // The first test keeps the length at offset 24 from being read before the header is complete.
    // receipts() does not fit here, as it insists on kFs and returns opened containers, while the
    // module needs the raw bytes.
    while (m_in.size() < 30 || m_in.size() < 30 + qFromLittleEndian<quint16>(m_in.constData() + 24)) {
        if (m_socket->bytesAvailable() == 0)
            QVERIFY(spy.wait(10000));
        m_in += m_socket->readAll();
    }
    const QByteArray receipt = m_in.mid(30, qFromLittleEndian<quint16>(m_in.constData() + 24));
    QCOMPARE(int(usbi2c::exchange(bus, 0x26, receipt).code), 0);
    QCOMPARE(qFromLittleEndian<quint16>(usbi2c::exchange(bus, 0x20).data.constData() + 2), quint16(0));
    usb_close(h);
}

QTEST_GUILESS_MAIN(TestOfdSim)
#include "tst_ofdsim.moc"
