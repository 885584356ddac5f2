// The operator emulator checks what it is sent as strictly as the link's own
// tests rely on: only a well-framed message with a container that verifies
// under the operator key gets a receipt.

#include "ofdemulator.h"
#include "ofdproto.h"

#include <QProcess>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

namespace {

// Sixteen digits, because the number fills bytes 8 to 23 of the message header and the answer is
// checked there byte for byte.
const QString FS = QStringLiteral("9999078900000001");

// With both defaults the container is valid: type 3, document number 7, sealed with the emulator's
// own key. Passing another key or storage number spoils just that property, so a row can aim at a
// single check.
QByteArray container(const QByteArray& key = ofdproto::defaultOperatorKey(), const QString& fs = FS)
{
    return ofdproto::seal(key, 3, fs, 7, ofdproto::encodeTlv(1021, "Kassir"));
}

// Takes the frame by value, so the caller's copy stays as it was and one good frame can serve
// several rows. The check code is not computed again, and offset + 2 must not pass the end of the
// frame.
QByteArray setWord(QByteArray frame, int offset, quint16 value)
{
    qToLittleEndian<quint16>(value, frame.data() + offset);
    return frame;
}

} // namespace

class TestOfdEmulator : public QObject
{
    Q_OBJECT
private slots:
    // Each row but the first spoils one property of a good message and names the error expected
    // for it; an empty error means the message must be accepted. The offsets follow the 30-byte
    // header: signature at 0, session version at 4, application version at 6, storage number at 8,
    // container length at 24, flags at 26, check code at 28.
    void checks_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("error");

        const QByteArray good = OfdEmulator::frame(FS, container());
        QTest::newRow("good") << good << QString();
        QByteArray b = good;
        // The rows that patch header bytes leave the old check code in place. Getting the named
        // error, not "check code", shows that these fields are judged before the check code is.
        b[2] = 0x40;
        QTest::newRow("signature") << b << "signature";
        b = good;
        b[5] = 0x00;
        QTest::newRow("session version") << b << "session version";
        b = good;
        b[7] = 0x06;
        QTest::newRow("application version") << b << "application version";
        // 0x0015 asks for a check over the header alone. OfdMessage takes that from an operator,
        // but the emulator must refuse it on a message that carries a container.
        QTest::newRow("flags") << setWord(good, 26, 0x0015) << "flags";
        QTest::newRow("flags 3") << setWord(good, 26, 0x0017) << "flags";
        QTest::newRow("check code") << OfdEmulator::frame(FS, container(), true) << "check code";
        QTest::newRow("empty") << OfdEmulator::frame(FS, QByteArray()) << "empty";
        // The frame itself is sound here, check code included; only the seal inside it was made
        // with a different key.
        QTest::newRow("operator key") << OfdEmulator::frame(FS, container("other-key")) << "container signature";
        // The receipt has the right key, storage number and document number, so its type is the
        // one thing left to refuse.
        QTest::newRow("operator receipt sent as a document")
            << OfdEmulator::frame(FS, ofdproto::makeReceipt(ofdproto::defaultOperatorKey(), FS, 7,
                                                            QDateTime::currentDateTime()))
            << "document type";
        // The container verifies under the operator key, but the number sealed inside ends in 2
        // while the header's ends in 1. The two must agree.
        QTest::newRow("storage number")
            << OfdEmulator::frame(FS, container(ofdproto::defaultOperatorKey(), QStringLiteral("9999078900000002")))
            << "storage number";
    }
    void checks()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, error);
        OfdEmulator ofd;
        QVERIFY(ofd.listen());
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, ofd.port());
        QVERIFY(client.waitForConnected(5000));
        // Written in two pieces: the emulator must wait for the whole message.
        client.write(message.left(20));
        // Sends the 20 bytes now; otherwise they could stay buffered and leave together with the
        // rest. The cut at 20 falls inside the storage number, so the emulator holds an unfinished
        // header at this point.
        client.flush();
        QTRY_COMPARE(ofd.connectionsCount(), 1);
        client.write(message.mid(20));
        QTRY_COMPARE(ofd.records().size(), 1);
        const OfdEmulator::Record r = ofd.records().at(0);
        QCOMPARE(r.error, error);
        // Ties the two fields together: a record is accepted exactly when it has no error text.
        QCOMPARE(r.accepted, error.isEmpty());
        // Either way the emulator closes: after its answer, or at once.
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        // Data that arrived before the close stays readable on a disconnected socket, so reading
        // this late loses nothing.
        const QByteArray answer = client.readAll();
        QCOMPARE(answer, r.answer);
        if (error.isEmpty()) {
            ofdproto::Container c;
            // The container starts right after the 30-byte header, hence mid(30).
            QCOMPARE(ofdproto::open(ofdproto::defaultOperatorKey(), answer.mid(30), &c), ofdproto::OpenResult::Ok);
            QCOMPARE(int(c.docType), int(ofdproto::kReceiptDocType));
            QCOMPARE(c.docNumber, quint32(7));
            QCOMPARE(answer.mid(8, 16), FS.toLatin1());
        } else {
            QVERIFY(answer.isEmpty());
        }
    }

    // With the connection kept, messages split inside the header and joined
    // in one segment are each answered, in order.
    void splitAndJoinedMessages()
    {
        OfdEmulator ofd;
        OfdEmulator::Script script;
        // Both answers have to travel over one connection, so the emulator must not close after
        // the first.
        script.closeAfterAnswer = false;
        ofd.setScript(script);
        QVERIFY(ofd.listen());
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, ofd.port());
        QVERIFY(client.waitForConnected(5000));
        const QByteArray key = ofdproto::defaultOperatorKey();
        // The bodies are empty; the numbers 21 and 22 are what tells the two documents and their
        // receipts apart.
        const QByteArray first = OfdEmulator::frame(FS, ofdproto::seal(key, 3, FS, 21, {}));
        const QByteArray second = OfdEmulator::frame(FS, ofdproto::seal(key, 3, FS, 22, {}));
        // Ten bytes end two digits into the storage number, so even the container length at offset
        // 24 has not arrived yet.
        client.write(first.left(10));
        client.flush();
        QTRY_COMPARE(ofd.connectionsCount(), 1);
        client.write(first.mid(10) + second);
        QTRY_COMPARE(ofd.acceptedCount(), 2);
        const int expected = ofd.records().at(0).answer.size() + ofd.records().at(1).answer.size();
        QByteArray in;
        // The macro evaluates its expression again on each poll. That is fine here, as readAll()
        // empties the socket and each call appends only new bytes.
        QTRY_VERIFY((in += client.readAll()).size() >= expected);
        QList<quint32> confirmed;
        // Cuts the stream back into answers by the length in each header. A container of 50 bytes,
        // for example, makes one answer of 80, which is removed before the next header is read at
        // offset 0.
        while (in.size() >= 30) {
            const int length = qFromLittleEndian<quint16>(in.constData() + 24);
            ofdproto::Container c;
            QCOMPARE(ofdproto::open(key, in.mid(30, length), &c), ofdproto::OpenResult::Ok);
            confirmed.append(c.docNumber);
            in.remove(0, 30 + length);
        }
        QCOMPARE(confirmed, QList<quint32>({21, 22}));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    }

    // The program: it reports its port, answers a message and lists it.
    void program()
    {
        QProcess ofdemu;
        // Programs and tests share the build's bin folder.
        ofdemu.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/ofdemu"));
        // Port 0 lets the system choose a free port, so the test cannot clash with another
        // listener. The real number comes back in the READY line.
        ofdemu.setArguments({QStringLiteral("--port"), QStringLiteral("0")});
        ofdemu.start();
        QVERIFY2(ofdemu.waitForStarted(10000), qPrintable(ofdemu.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(ofdemu.canReadLine(), 10000);
        // value() gives an empty array when a word is missing, so a malformed line ends in a
        // failed comparison or in port 0, not in an index out of range.
        const QList<QByteArray> ready = ofdemu.readLine().trimmed().split(' ');
        QCOMPARE(ready.value(0), QByteArray("READY"));
        const quint16 port = quint16(ready.value(1).toUInt());
        QVERIFY(port > 0);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(10000));
        client.write(OfdEmulator::frame(FS, container()));
        QByteArray answer;
        // The comma expression collects bytes on each poll and then tests the state, so the wait
        // ends when the program closes the connection after its answer.
        QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll(), client.state() == QAbstractSocket::UnconnectedState),
                                 10000);
        answer += client.readAll();
        ofdproto::Container c;
        QCOMPARE(ofdproto::open(ofdproto::defaultOperatorKey(), answer.mid(30), &c), ofdproto::OpenResult::Ok);
        QCOMPARE(int(c.docType), int(ofdproto::kReceiptDocType));
        QCOMPARE(c.docNumber, quint32(7));
        QTRY_VERIFY_WITH_TIMEOUT(ofdemu.canReadLine(), 10000);
        const QByteArray line = ofdemu.readLine();
        // The spaces around the fields matter: " doc=7 " would not match doc=70, and " accepted"
        // has to be a word of its own at the end of the line.
        QVERIFY2(line.contains(" fs=" + FS.toLatin1() + " doc=7 ") && line.trimmed().endsWith(" accepted"),
                 line.constData());
        // The program is still running after its answer. Waiting for its end keeps the QProcess
        // from being destroyed with a live child.
        ofdemu.kill();
        ofdemu.waitForFinished(10000);
    }
};

QTEST_GUILESS_MAIN(TestOfdEmulator)
#include "tst_ofdemulator.moc"
