// A register's documents travel from a simulated storage module through the
// operator link to the operator emulator, and the operator's receipts go back
// into the module, which then counts them as delivered.

#include "ofdlink.h"

#include "boardsimharness.h"
#include "ofdemulator.h"

#include "fiscalstorageanswer.h"
#include "regnumbervalidator.h"
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// The registration number is computed from this value and the same value is sent in the
// registration report, so both uses must share one constant.
const QString INN = QStringLiteral("7707083893");

// Tag and length come first, each as two little-endian bytes, then the value. Tag 1021 (0x03FD)
// with "Kassir" gives FD 03 06 00 and the six letters. The length field holds at most 65535.
QByteArray tlv(quint16 tag, const QByteArray& value)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint16>(tag, b.data());
    qToLittleEndian<quint16>(quint16(value.size()), b.data() + 2);
    return b + value;
}

} // namespace

class TestOfdExchange : public QObject
{
    Q_OBJECT
private:
    // Declared before sim, so it is destroyed after it: the simulator's board folder lies inside
    // this one.
    QTemporaryDir tmp;
    std::unique_ptr<BoardSimHarness> sim;
    // The two parts are the 5 and 100 given to provision() in initTestCase(); they must be changed
    // together.
    const QString key = QStringLiteral("5##100");

    // Unsent documents and the exchange state byte, as the module reports them.
    bool exchangeState(FsWorker& fs, quint16& unsent, quint8& state)
    {
        // On failure the function returns before touching unsent and state, so callers must check
        // the result before they use them.
        pellan::FiscalStorageAnswer answer;
        pellan::FsOfdTransportState transport;
        if (!fs.readOfdExchangeStatus(answer) || answer.getFsOfdTransportState(transport) != 0)
            return false;
        unsent = transport.offlineDocsCount();
        state = transport.state();
        return true;
    }

    // Registration, shift opening and one receipt: three documents for the operator.
    void makeDocuments(FsWorker& fs)
    {
        // A failed QVERIFY leaves only this helper, not the test that called it. The caller's
        // check for three unsent documents is what stops the test then.
        quint8 code = 0xFF;
        QVERIFY(fs.beginRegistration(pellan::FiscalisationType::Registration, code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        pellan::FiscalStorageAnswer answer;
        // The 100 here is the same as in the key and in provision(), and the INN is the one
        // reported in the next call.
        const QString number = QString::fromLatin1(pellan::RegNumberValidator::create("1", 100, INN.toLatin1()));
        QVERIFY(fs.makeRegistrationReport(QDateTime::currentDateTime(), INN, number, 1, 0, answer));
        quint16 shift = 0, receipt = 0;
        quint32 doc = 0, sign = 0;
        // The order is fixed by the documents' meaning: a shift is opened on a registered module
        // and a receipt is made within the shift. The operator later sees them as documents 1, 2
        // and 3.
        QVERIFY(fs.beginCycleOpen(QDateTime::currentDateTime(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        QVERIFY(fs.finishCycleOpen(code, shift, doc, sign));
        QVERIFY(fs.beginCheck(QDateTime::currentDateTime(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        QVERIFY(fs.makeCheck(QDateTime::currentDateTime(), 1, brass::FixNumber(100, qint64(15000)), code, receipt,
                             doc, sign));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        // This variable, the dump file and the board folder all point into the temporary folder,
        // which is removed with the test object.
        qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
        OfdWorker::setDumpFileName(tmp.filePath(QStringLiteral("var/ofd_file.bin")));
        sim.reset(new BoardSimHarness(tmp.filePath(QStringLiteral("boards"))));
        QVERIFY2(sim->start(1), qPrintable(sim->errorString()));
        QVERIFY(sim->provision(0, 5, 100));
        QStringList keys;
        // One board was started, so the scan must find exactly one adapter.
        QCOMPARE(int(I2CTinyUsb::scanAdapters(keys)), 1);
    }
    void cleanupTestCase()
    {
        // The adapters are closed while the simulator behind them still exists.
        I2CTinyUsb::closeAllAdapters();
        sim.reset();
    }

    // Qt Test runs the slots in the order they are declared, and foreignReceiptRefused() relies on
    // this one having delivered all three documents.
    void documentsReachOperatorAndReceiptsComeBack()
    {
        FsWorker fs(key);
        QVERIFY(fs.readFsInfo());
        makeDocuments(fs);
        const QString fsNumber = pellan::FsStatusW::status(key).fsNumber();
        QCOMPARE(fsNumber.size(), 16);

        quint16 unsent = 0;
        quint8 state = 0;
        QVERIFY(exchangeState(fs, unsent, state));
        QCOMPARE(unsent, quint16(3));

        OfdEmulator ofd;
        QVERIFY(ofd.listen());
        OfdLink link(key, QStringLiteral("127.0.0.1"), ofd.port());
        QVERIFY(fs.setOfdConnectionState(1));

        // Documents go one at a time: the next message is read only after the module has taken the
        // receipt for the previous one. The unsent count therefore runs 2, 1, 0, while
        // link.receipts keeps growing to three.
        for (int sent = 1; sent <= 3; ++sent) {
            QByteArray message;
            QVERIFY(fs.readOfdMessage(message));
            link.send(message);
            QTRY_COMPARE(link.receipts.size(), sent);
            pellan::FiscalStorageAnswer answer;
            QVERIFY(fs.sendOfdReceipt(link.receipts.last(), answer));
            QCOMPARE(int(answer.answerCode()), 0);
            QVERIFY(exchangeState(fs, unsent, state));
            QCOMPARE(int(unsent), 3 - sent);
            // The operator closes after each answer; the next message reconnects.
            QTRY_VERIFY(!link.connected());
        }
        // The mask picks bits 1 and 2 of the state byte; both must be clear once no document is
        // waiting.
        QCOMPARE(state & 0x06, 0);

        const QList<OfdEmulator::Record> records = ofd.records();
        QCOMPARE(records.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(records.at(i).accepted, qPrintable(records.at(i).error));
            QCOMPARE(records.at(i).fsNumber, fsNumber);
            // The module numbers documents from 1, so record i holds document i + 1; this also
            // proves that they arrived in order.
            QCOMPARE(records.at(i).docNumber, quint32(i + 1));
        }
        QCOMPARE(int(records.at(0).docType), 1);
        QCOMPARE(int(records.at(2).docType), 3);
        // One connection for each document, since the emulator closes after its answer by default.
        QCOMPARE(ofd.connectionsCount(), 3);
    }

    // A receipt that does not belong to the waiting document is refused by
    // the module, and the document stays unsent.
    void foreignReceiptRefused()
    {
        // Starts from the module as the previous test left it: registered, shift open, nothing
        // unsent.
        FsWorker fs(key);
        QVERIFY(fs.readFsInfo());
        quint8 code = 0xFF;
        quint16 receipt = 0;
        quint32 doc = 0, sign = 0;
        QVERIFY(fs.beginCheck(QDateTime::currentDateTime(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        QVERIFY(fs.makeCheck(QDateTime::currentDateTime(), 1, brass::FixNumber(100, qint64(100)), code, receipt, doc,
                             sign));

        OfdEmulator ofd(QByteArrayLiteral("another-operator-key"));
        QVERIFY(ofd.listen());
        OfdLink link(key, QStringLiteral("127.0.0.1"), ofd.port());
        QByteArray message;
        QVERIFY(fs.readOfdMessage(message));
        link.send(message);
        // The emulator under another key cannot verify the module's message.
        QTRY_COMPARE(ofd.records().size(), 1);
        QCOMPARE(ofd.records().at(0).error, QStringLiteral("container signature"));
        QTRY_VERIFY(link.closedAfterConnect());
        QVERIFY(link.receipts.isEmpty());

        pellan::FiscalStorageAnswer answer;
        // Storage number and document number are both right, so the foreign key is the only reason
        // left for the module to refuse this receipt.
        const QByteArray forged = ofdproto::makeReceipt(QByteArrayLiteral("another-operator-key"),
                                                        pellan::FsStatusW::status(key).fsNumber(), doc,
                                                        QDateTime::currentDateTime());
        // The returned value is left aside on purpose of the check below: the module's own answer
        // code is what has to show the refusal.
        fs.sendOfdReceipt(forged, answer);
        QCOMPARE(int(answer.answerCode()), 0x20);
        quint16 unsent = 0;
        quint8 state = 0;
        QVERIFY(exchangeState(fs, unsent, state));
        // The count is exactly 1 because the three earlier documents were delivered; the refused
        // receipt must not lower it.
        QCOMPARE(int(unsent), 1);
    }
};

QTEST_GUILESS_MAIN(TestOfdExchange)
#include "tst_ofdexchange.moc"
