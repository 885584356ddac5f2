/*
 * Runs an OfdWorker through OfdLink against two kinds of local peer: the scripted emulator, which
 * checks messages and answers with sealed receipts, and a raw peer, which writes fixed bytes
 * whatever it receives. A test sends messages, waits for the peer's records or for the end of the
 * stream, and then calls sync() before it counts receipts. The dump file name and the storage
 * numbers are set through static calls and outlive a single test, so a test that changes them
 * restores them or uses a key of its own.
 */
#include "ofdlink.h"

#include "ofdemulator.h"
#include "ofdproto.h"
#include "processing/ofdmessage.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

// Lets the test tables carry a Script through QVariant in addColumn() and QFETCH. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(OfdEmulator::Script)

namespace {

const QByteArray FS = "9999078900000001";
// init() registers the storage number under this key; a link with another key has no number until
// the test sets one.
const QString KEY = QStringLiteral("5##100");
// Access bits of the group and of everyone else.
const QFileDevice::Permissions OTHERS = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// A sealed container without a message header, which the worker adds. Varying bodySize makes
// documents of different lengths.
QByteArray document(quint32 number, int bodySize = 40)
{
    QByteArray body = ofdproto::encodeTlv(1021, QByteArray(bodySize, 'K'));
    return ofdproto::seal(ofdproto::defaultOperatorKey(), 3, QString::fromLatin1(FS), number, body);
}

// Gives the bare sealed receipt. A raw peer needs it wrapped by OfdEmulator::frame() before it is
// an answer. The fs argument allows a receipt that is valid for another module.
QByteArray receiptFor(quint32 number, const QByteArray& fs = FS)
{
    return ofdproto::makeReceipt(ofdproto::defaultOperatorKey(), QString::fromLatin1(fs), number,
                                 QDateTime::currentDateTime());
}

// The document number a receipt confirms; 0 when it is not a valid receipt.
quint32 confirmedNumber(const QByteArray& receipt)
{
    ofdproto::Container c;
    if (ofdproto::open(ofdproto::defaultOperatorKey(), receipt, &c) != ofdproto::OpenResult::Ok
        || c.docType != ofdproto::kReceiptDocType || c.fsNumber != QString::fromLatin1(FS))
        return 0;
    // Documents in these tests are numbered from 1, so 0 can stand for "not a valid receipt"
    // without meeting a real number.
    return c.docNumber;
}

// Chains like the CRC it calls: crc(body, crc(head)) covers both pieces in order. It does not go
// through OfdMessage, so the wire test does not judge that class by its own result.
quint16 crc(const QByteArray& data, quint16 value = 0xFFFF)
{
    return ofdproto::crc16(data, value);
}

// A bare TCP peer: records what arrives and, on each connection, writes a
// fixed reply and (optionally) closes.
class RawPeer : public QObject
{
public:
    explicit RawPeer(const QByteArray& reply = QByteArray(), bool closeAfterReply = true)
        : m_reply(reply)
        , m_close(closeAfterReply)
    {
        server.listen(QHostAddress::LocalHost);
        // Handlers run in the thread of this object, so the test must let its event loop run, as
        // the QTRY macros do, for anything to be accepted or recorded.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                connect(s, &QIODevice::readyRead, this, [this, s] { received.append(s->readAll()); });
                if (!m_reply.isEmpty()) {
                    // The reply goes out as soon as the connection is taken, without waiting for a
                    // message. A test can therefore feed the link before it has sent anything.
                    s->write(m_reply);
                    s->flush();
                }
                // disconnectFromHost() first sends what is still waiting to be written, so the
                // whole reply leaves before the close.
                if (m_close)
                    s->disconnectFromHost();
            }
        });
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    // Collects the bytes of all connections in one array; a test that needs offsets from zero
    // clears it between messages.
    QByteArray received;
    int connections = 0;

private:
    QByteArray m_reply;
    bool m_close;
};

// Counts warnings from any thread while it exists, passing them on.
class WarningCounter
{
public:
    // Count and previous handler are static, because a message handler is a plain function. Only
    // one counter may exist at a time: a second would reset the count and take this class's own
    // handler as the previous one.
    WarningCounter()
    {
        s_count = 0;
        s_previous = qInstallMessageHandler(&WarningCounter::handle);
    }
    // Puts the earlier handler back, so warnings after the counted stretch go their usual way.
    ~WarningCounter() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtWarningMsg)
            ++s_count;
        if (s_previous)
            s_previous(type, context, text);
    }
    // Atomic, since the worker's thread may log at the same time as the test's.
    static QAtomicInt s_count;
    static QtMessageHandler s_previous;
};
QAtomicInt WarningCounter::s_count;
QtMessageHandler WarningCounter::s_previous = nullptr;

} // namespace

class TestOfdWorker : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir tmp;
    QString dumpFile;

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
        // filePath() only builds the name. The test does not create var/dump, so the worker has
        // to, and wireFormat() checks the access rights it gives the folder.
        dumpFile = tmp.filePath(QStringLiteral("var/dump/ofd_file.bin"));
        OfdWorker::setDumpFileName(dumpFile);
    }
    void init()
    {
        // Runs before each test function and each table row, so a row never depends on a number
        // set by an earlier one.
        OfdLink::setFsNumber(KEY, FS);
    }

    void identity()
    {
        // The spaces around the INN are there to be trimmed. The worker is built but not started,
        // so it must not own a socket yet.
        OfdWorker worker(KEY, OfdData(QStringLiteral(" 7704211201 "), QStringLiteral("ofd.example"), 7777));
        QCOMPARE(worker.objectName(), QStringLiteral("Ofd5##100"));
        QCOMPARE(worker.ofdData().inn(), QStringLiteral("7704211201"));
        QCOMPARE(worker.ofdData().host(), QStringLiteral("ofd.example"));
        QCOMPARE(worker.ofdData().port(), quint16(7777));
        QVERIFY(worker.findChildren<QTcpSocket*>().isEmpty());
    }

    // The bytes on the wire, and the dump of the bare message in an
    // owner-only file in an owner-only folder.
    void wireFormat()
    {
        // A peer that says nothing and stays open, so both messages below use one undisturbed
        // connection.
        RawPeer peer(QByteArray(), false);
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), peer.port());
        QTRY_VERIFY(link.connected());

        QByteArray message;
        // The values run from 240 down to 41, which includes bytes with the top bit set as well as
        // plain text characters.
        for (int i = 0; i < 200; ++i)
            message.append(char(0xF0 - i));
        link.send(message);
        QTRY_COMPARE(peer.received.size(), 230);
        // c800 is the length 200 and 1600 the flags 0x0016, both little-endian. The total of 230
        // is 30 header bytes and 200 of container.
        const QByteArray head = QByteArray::fromHex("2a08410a81a20105") + FS + QByteArray::fromHex("c8001600");
        QCOMPARE(peer.received.left(28), head);
        QCOMPARE(qFromLittleEndian<quint16>(peer.received.constData() + 28), crc(message, crc(head)));
        QCOMPARE(peer.received.mid(30), message);

        // There is no wait here: by the time the bytes reach the peer the dump must already be
        // complete. It holds the message without the 30-byte header.
        QFile dump(dumpFile);
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QCOMPARE(dump.readAll(), message);
        const QFileDevice::Permissions ownerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        // The mask is needed because Qt also reports the current user's rights in separate bits;
        // without it the comparison would fail on them.
        QCOMPARE(QFileInfo(dumpFile).permissions() & (ownerRw | OTHERS), ownerRw);
        // Only the bits of group and others are compared. The owner's are left out, as a folder
        // also needs the owner's execute bit.
        QCOMPARE(QFileInfo(QFileInfo(dumpFile).path()).permissions() & OTHERS, QFileDevice::Permissions());

        // Cleared so that the second message starts at offset 0 again.
        peer.received.clear();
        link.send(QByteArray());
        QTRY_COMPARE(peer.received.size(), 30);
        // An empty message is still sent, as a bare header with length 0 and flags 0x0011, and its
        // check code covers the 28 bytes before it.
        const QByteArray empty = QByteArray::fromHex("2a08410a81a20105") + FS + QByteArray::fromHex("00001100");
        QCOMPARE(peer.received.left(28), empty);
        QCOMPARE(qFromLittleEndian<quint16>(peer.received.constData() + 28), crc(empty));
    }

    // Without a storage number nothing is sent, yet the dump is written; the
    // next message, once the number is known, is the first on the wire.
    void noStorageNumber()
    {
        // init() sets a number for KEY only, so this key starts without one. It also keeps the
        // number set below away from the other tests.
        const QString key = QStringLiteral("5##unknown");
        RawPeer peer(QByteArray(), false);
        OfdLink link(key, QStringLiteral("127.0.0.1"), peer.port());
        QTRY_VERIFY(link.connected());
        link.send("first");
        // Nothing reaches the wire that the test could wait for, so sync() marks the point after
        // which the dump is read.
        QVERIFY(link.sync());
        QFile dump(dumpFile);
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QCOMPARE(dump.readAll(), QByteArray("first"));

        OfdLink::setFsNumber(key, FS);
        // The connection made before the number was known is ended, so "second" also proves that a
        // message opens a new one.
        link.call("close");
        QTRY_VERIFY(link.streamEnded());
        link.send("second");
        // 36 is 30 header bytes and the 6 of "second". The peer adds up both connections, so a
        // late "first" would bring 35 more bytes and show here.
        QTRY_COMPARE(peer.received.size(), 36);
        QCOMPARE(peer.received.mid(8, 16), FS);
        QCOMPARE(peer.received.mid(30), QByteArray("second"));
    }

    // The dump never follows a symbolic link and tightens a loose file.
    void dumpFileSafety()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        const QString linkPath = dir.filePath(QStringLiteral("ofd_file.bin"));
        {
            // The inner block closes the file, so its content is on disk before the worker gets
            // the path.
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("keep me");
        }
        QVERIFY(QFile::link(target, linkPath));
        OfdWorker::setDumpFileName(linkPath);
        RawPeer peer(QByteArray(), false);
        {
            // The link ends with this block, so no worker is still running when the dump name
            // changes below.
            OfdLink link(KEY, QStringLiteral("127.0.0.1"), peer.port());
            link.send("secret");
            QVERIFY(link.sync());
        }
        QFile t(target);
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), QByteArray("keep me"));
        // The link itself must survive too: replacing it with a regular file would also have left
        // the target untouched.
        QVERIFY(QFileInfo(linkPath).isSymLink());

        const QString loose = dir.filePath(QStringLiteral("loose.bin"));
        {
            QFile f(loose);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Longer than the new dump on purpose. Without truncation the file would read "new
            // content that is longer".
            f.write("old content that is longer");
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                             | QFileDevice::WriteOther);
        }
        OfdWorker::setDumpFileName(loose);
        {
            OfdLink link(KEY, QStringLiteral("127.0.0.1"), peer.port());
            link.send("new");
            QVERIFY(link.sync());
        }
        // Restored before the remaining checks, since a failed check returns at once and would
        // leave later tests with a name in a folder that is about to be removed.
        OfdWorker::setDumpFileName(dumpFile);
        QFile f(loose);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("new"));
        QCOMPARE(f.permissions() & OTHERS, QFileDevice::Permissions());
    }

    // The operator emulator's scripted behaviours: every answer that arrives
    // whole and checked is handed on exactly once, whatever TCP did to it.
    void scriptedModes_data()
    {
        QTest::addColumn<OfdEmulator::Script>("script");
        QTest::addColumn<int>("documents");
        QTest::addColumn<int>("receipts");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<int>("lost");   // reported as getting no answer

        // Each row stores a copy of the script, so one variable can be changed between rows. Where
        // it is not reset first, the row builds on the one before it.
        OfdEmulator::Script s;
        QTest::newRow("close after each answer") << s << 1 << 1 << 1 << 0;
        s.closeAfterAnswer = false;
        QTest::newRow("connection kept, three documents") << s << 3 << 3 << 3 << 0;
        s = OfdEmulator::Script();
        s.delayMs = 400;
        QTest::newRow("delayed answer") << s << 1 << 1 << 1 << 0;
        s = OfdEmulator::Script();
        s.splitParts = 7;
        s.gapMs = 25;
        QTest::newRow("answer in seven segments") << s << 1 << 1 << 1 << 0;
        s = OfdEmulator::Script();
        s.closeAfterAnswer = false;
        // Two documents are sent in this row, so that there are two answers to join.
        s.joinReplies = 2;
        QTest::newRow("two answers in one segment") << s << 2 << 2 << 2 << 0;
        // Joining and the open connection stay set from the row above; the cuts in three now fall
        // anywhere in the pair, not at the border between the answers.
        s.splitParts = 3;
        QTest::newRow("two answers joined, then split in three") << s << 2 << 2 << 2 << 0;
        s = OfdEmulator::Script();
        s.joinReplies = 2;
        QTest::newRow("two answers in one segment, then closed") << s << 2 << 2 << 2 << 0;
        s = OfdEmulator::Script();
        // The last three bytes repeat the start of the signature 2a08410a, and the real signature
        // follows at once. The reader must not skip the real 2a when the false start breaks off.
        s.garbage = QByteArray::fromHex("0102032a0841");
        QTest::newRow("garbage and a false start before the signature") << s << 1 << 1 << 1 << 0;
        s.splitParts = 4;
        QTest::newRow("garbage, split") << s << 1 << 1 << 1 << 0;
        s = OfdEmulator::Script();
        s.closeDelayMs = 300;
        QTest::newRow("closed a while after the answer") << s << 1 << 1 << 1 << 0;
        s = OfdEmulator::Script();
        // The emulator accepts the document, so accepted is 1, but its answer fails the check. The
        // link must hand on nothing and report one message as lost.
        s.wrongCrc = true;
        QTest::newRow("wrong check code") << s << 1 << 0 << 1 << 1;
        s = OfdEmulator::Script();
        // Here the document itself is turned down, so nothing is accepted and no receipt comes;
        // the link reports the same loss.
        s.refuse = true;
        QTest::newRow("refusal") << s << 1 << 0 << 0 << 1;
    }
    void scriptedModes()
    {
        QFETCH(OfdEmulator::Script, script);
        QFETCH(int, documents);
        QFETCH(int, receipts);
        QFETCH(int, accepted);
        QFETCH(int, lost);

        OfdEmulator ofd;
        ofd.setScript(script);
        QVERIFY(ofd.listen());
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), ofd.port());
        // The documents go out in one burst, without waiting for the connection or for answers.
        // Their bodies are 20, 40 and 60 bytes long, so the messages differ in length.
        for (int i = 1; i <= documents; ++i)
            link.send(document(quint32(i), 20 * i));

        // A record shows only that the document reached the emulator; the answer may still be on
        // its way, so receipts are waited for separately.
        QTRY_COMPARE(ofd.records().size(), documents);
        QCOMPARE(ofd.acceptedCount(), accepted);
        for (const OfdEmulator::Record& r : ofd.records())
            QCOMPARE(r.fsNumber, QString::fromLatin1(FS));
        if (receipts > 0) {
            QTRY_COMPARE(link.receipts.size(), receipts);
            // Receipts must come in the order of the documents: the first confirms 1, the second
            // 2.
            for (int i = 0; i < receipts; ++i)
                QCOMPARE(confirmedNumber(link.receipts.at(i)), quint32(i + 1));
        }
        if (script.closeAfterAnswer || script.refuse)
            QTRY_VERIFY(link.streamEnded());
        QVERIFY(link.sync());
        // Counted again after the stream has ended and the worker has caught up, so a receipt
        // handed on twice, or one made from leftover bytes, would show.
        QCOMPARE(link.receipts.size(), receipts);
        QTRY_COMPARE(link.lost, lost);
    }

    // An operator that never answers leaves the link serving: the next
    // message goes out on the same connection.
    void noAnswer()
    {
        OfdEmulator ofd;
        OfdEmulator::Script s;
        s.noAnswer = true;
        ofd.setScript(s);
        QVERIFY(ofd.listen());
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), ofd.port());
        link.send(document(1));
        QTRY_COMPARE(ofd.records().size(), 1);
        // No receipt is expected, so there is no event to wait for; sync() gives the worker its
        // chance before the list is found empty.
        QVERIFY(link.sync());
        QVERIFY(link.receipts.isEmpty());
        link.send(document(1));
        QTRY_COMPARE(ofd.records().size(), 2);
        // Still one connection after two messages: a missing answer must not make the worker
        // reconnect.
        QCOMPARE(ofd.connectionsCount(), 1);
        QVERIFY(link.receipts.isEmpty());
        QVERIFY(link.stop());
    }

    // What a faulty or hostile peer sends before closing: nothing crashes,
    // nothing unchecked is handed on, and a good answer after bad bytes still
    // gets through.
    void peerInput_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("receipts");

        const QByteArray good = OfdEmulator::frame(QString::fromLatin1(FS), receiptFor(1));
        QTest::newRow("good answer") << good << 1;
        // The byte 0x5A does not occur in the signature, so no header can begin anywhere in this
        // reply.
        QTest::newRow("garbage only") << QByteArray(300, '\x5A') << 0;
        // Seventeen bytes stop nine digits into the storage number; the close must discard them.
        QTest::newRow("truncated header") << good.left(17) << 0;
        QTest::newRow("closed mid-container") << good.left(good.size() - 5) << 0;
        QByteArray oversize = good;
        // Bytes 24 and 25 are the container length, which becomes 65535, far more than the peer
        // sends.
        oversize[24] = char(0xFF);
        oversize[25] = char(0xFF);
        QTest::newRow("length beyond the data") << oversize << 0;
        // The stream ends inside what the first header announced: that header
        // was false, and the whole answer it swallowed still counts.
        QTest::newRow("length beyond the data, then a good answer") << oversize + good << 1;
        // The reader's first 30 bytes are the 17 of the cut header and 13 of the good answer.
        // Dropping all 30 would lose the answer, so the search must go on from inside them.
        QTest::newRow("truncated header, then a good answer") << good.left(17) + good << 1;
        // Header and receipt agree with each other and the seal is valid; the answer is refused
        // because this link serves a different module.
        QTest::newRow("another storage module")
            << OfdEmulator::frame(QStringLiteral("9999078900000002"), receiptFor(1, "9999078900000002")) << 0;
        QByteArray flags3 = good;
        flags3[26] = 0x17;
        QTest::newRow("flags 3") << flags3 << 0;
        QTest::newRow("wrong check code") << OfdEmulator::frame(QString::fromLatin1(FS), receiptFor(1), true) << 0;
        QByteArray badHeader = good;
        // Spoils the second byte of the session version. The refused header must not take the
        // answer behind it along.
        badHeader[5] = 0x00;
        QTest::newRow("bad header, then a good answer") << badHeader + good << 1;
        QTest::newRow("good answer after 3 bytes") << QByteArray("xyz") + good << 1;
        QTest::newRow("two answers back to back") << good + OfdEmulator::frame(QString::fromLatin1(FS), receiptFor(2))
                                                  << 2;
        // Flags 0: the answer carries no check code.
        QByteArray unchecked = good;
        unchecked[26] = 0x14;
        // Zeroed so that the bytes do not hold a usable code; the receipt has to pass on the flags
        // alone.
        unchecked[28] = 0;
        unchecked[29] = 0;
        QTest::newRow("no check code") << unchecked << 1;
    }
    void peerInput()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, receipts);
        // The peer answers on connection, so these receipts arrive without the link having sent a
        // document.
        RawPeer peer(reply, true);
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), peer.port());
        // What arrived before the close is drained once the socket is gone.
        QTRY_VERIFY(link.streamEnded());
        QVERIFY(link.sync());
        QCOMPARE(link.receipts.size(), receipts);
        // A row with two receipts confirms 1 and then 2, so their order is checked as well as
        // their number.
        for (int i = 0; i < receipts; ++i)
            QCOMPARE(confirmedNumber(link.receipts.at(i)), quint32(i + 1));
    }

    // A peer streaming false headers costs a few warnings per read, not one
    // per false signature, and the answer after them still gets through.
    void falseHeaderFlood_data()
    {
        QTest::addColumn<QByteArray>("junk");
        QTest::addColumn<int>("count");
        QTest::newRow("signatures") << OfdMessage::SIGNATURE << 5000;
        QTest::newRow("signatures and a byte") << OfdMessage::SIGNATURE + "x" << 5000;
        // A frame with an empty container is a bare header of 30 bytes. It is well formed and
        // fails only on the storage number, 1000 times over.
        QTest::newRow("headers of another module")
            << OfdEmulator::frame(QStringLiteral("9999078900000002"), QByteArray()) << 1000;
        QByteArray stalled = OfdEmulator::frame(QString::fromLatin1(FS), receiptFor(1)).left(30);
        // Each header announces 65535 bytes. All 1000 of them make 30000, so the first never gets
        // its container and the reader learns that it was false only when the stream ends.
        stalled[24] = char(0xFF);
        stalled[25] = char(0xFF);
        QTest::newRow("headers announcing more than is sent") << stalled << 1000;
    }
    void falseHeaderFlood()
    {
        QFETCH(QByteArray, junk);
        QFETCH(int, count);
        const QByteArray good = OfdEmulator::frame(QString::fromLatin1(FS), receiptFor(1));
        RawPeer peer(junk.repeated(count) + good, true);
        // Created before the link and so destroyed after it, which puts the worker's whole life
        // inside the count.
        WarningCounter warnings;
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), peer.port());
        QTRY_VERIFY(link.streamEnded());
        QVERIFY(link.sync());
        QCOMPARE(link.receipts.size(), 1);
        // The limit is far below the 1000 or 5000 false headers sent, so one warning for each of
        // them would fail, while some for each read still pass.
        QVERIFY2(warnings.count() < 100, qPrintable(QString::number(warnings.count())));
    }

    // No operator listening: the message is dropped after a failed connect
    // and the worker keeps serving.
    void operatorUnreachable()
    {
        quint16 port = 0;
        {
            // Listening for a moment yields a port number that was free; after the block nobody
            // listens on it, so the connection must fail.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
        }
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), port);
        link.send(document(1));
        QVERIFY(link.sync());
        QVERIFY(!link.everConnected());
        QVERIFY(link.receipts.isEmpty());
        // The message with no connection to carry it is reported as lost once, so the sender is
        // not left waiting.
        QTRY_COMPARE(link.lost, 1);

        // The operator comes up: the next message connects on demand.
        OfdEmulator ofd;
        // The same port as before, as the link was given its address at the start and is not told
        // of a new one.
        QVERIFY(ofd.listen(QHostAddress::LocalHost, port));
        link.send(document(1));
        QTRY_COMPARE(link.receipts.size(), 1);
        // One record, not two: the message dropped earlier must not be sent late, in front of the
        // new one.
        QCOMPARE(ofd.records().size(), 1);
    }

    // The operator named by host name: a message sent while the start's own
    // lookup is under way, or with no connection at all, waits for the lookup
    // and the connection, then goes out.
    void operatorByHostName_data()
    {
        QTest::addColumn<bool>("closeFirst");
        QTest::newRow("right after the start") << false;
        QTest::newRow("after a close") << true;
    }
    void operatorByHostName()
    {
        QFETCH(bool, closeFirst);
        OfdEmulator ofd;
        QVERIFY(ofd.listen(QHostAddress::LocalHost));
        OfdLink link(KEY, QStringLiteral("localhost"), ofd.port());
        // Ends the connection attempt begun at the start, so the message has to bring about a
        // lookup and a connection by itself.
        if (closeFirst)
            link.call("close");
        link.send(document(1));
        QTRY_COMPARE(link.receipts.size(), 1);
        QCOMPARE(confirmedNumber(link.receipts.at(0)), quint32(1));
    }

    // Stopping the thread while connected ends the connection.
    void stopWhileConnected()
    {
        OfdEmulator ofd;
        OfdEmulator::Script s;
        // The emulator must not be the one to close, so that the drop to 0 open connections can be
        // put down to stop().
        s.closeAfterAnswer = false;
        ofd.setScript(s);
        QVERIFY(ofd.listen());
        OfdLink link(KEY, QStringLiteral("127.0.0.1"), ofd.port());
        QTRY_COMPARE(ofd.openConnections(), 1);
        QVERIFY(link.stop());
        // The worker object has to be gone when stop() returns, not merely idle.
        QVERIFY(link.worker.isNull());
        QTRY_COMPARE(ofd.openConnections(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOfdWorker)
#include "tst_ofdworker.moc"
