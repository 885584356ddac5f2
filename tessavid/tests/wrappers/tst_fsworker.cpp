/*
 * Drives the fiscal storage worker through whole document sequences and through forced faults on
 * two simulated boards. Board 0 is registered once at the start, and its shift and document
 * numbers carry over between tests, while board 1 stays unregistered until the last test. The
 * status record is kept per board key outside the worker, so tests blank it or compare it around a
 * call to see what the call stored. Qt Test runs the slots in the order they are declared, and
 * before each one the faults of board 0 are cleared and both boards must be found.
 */
#include "simboards.h"
#include "wrappers/fsworker.h"

#include "fiscaldocpropertybase.h"
#include "fsstatus.h"
#include "regnumbervalidator.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtConcurrent>
#include <QtEndian>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

// One call under test: it returns the worker's verdict and puts the storage's answer code into the
// second argument.
typedef std::function<bool(FsWorker&, quint8&)> FsStep;
// Lets the function type be used as a test data column and fetched with QFETCH.
Q_DECLARE_METATYPE(FsStep)

namespace {

const QString INN = QStringLiteral("7707083893");

// Packs one property: tag and length as little-endian 16-bit numbers, then the value. Tag 1021
// with "Kassir" becomes FD 03 06 00 and the six letters. The length is cut to 16 bits, so values
// must stay within 65535 bytes.
QByteArray tlv(quint16 tag, const QByteArray& value)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint16>(tag, b.data());
    qToLittleEndian<quint16>(quint16(value.size()), b.data() + 2);
    return b + value;
}

QDateTime now()
{
    return QDateTime::currentDateTime();
}

} // namespace

class TestFsWorker : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<SimBoards> boards;
    const QString key = SimBoards::keyOf(0);

    // Brings a board's storage into fiscal mode with a closed shift.
    void registerStorage(FsWorker& fs, int board = 0, const QByteArray& data = tlv(1021, "Kassir"))
    {
        // Starts at a non-zero value, so that a code of 0 must have come from the answer.
        quint8 code = 0xFF;
        QVERIFY(fs.beginRegistration(pellan::FiscalisationType::Registration, code));
        QCOMPARE(code, quint8(0));
        QVERIFY(fs.sendDocumentData(data, code));
        pellan::FiscalStorageAnswer answer;
        const QString number =
            QString::fromLatin1(pellan::RegNumberValidator::create("1", 100 + board, INN.toLatin1()));
        QVERIFY(fs.makeRegistrationReport(now(), INN, number, 1, 0, answer));
        // No status is asked for here, so the report itself must have brought the shared record up
        // to date. A failed check in this helper leaves only the helper, not the test that called
        // it.
        QCOMPARE(pellan::FsStatusW::status(fs.key()).phase(), quint8(3));
    }

private slots:
    void initTestCase()
    {
        boards.reset(new SimBoards);
        QVERIFY2(boards->start(2), qPrintable(boards->sim.errorString()));
        // This worker is dropped at once; the registration lives on in the simulated storage and
        // serves the tests that follow.
        FsWorker fs(key);
        registerStorage(fs);
    }
    void init()
    {
        QVERIFY(boards->sim.clearFaults(0));
        // A board that was just plugged in again may take a moment to appear, so the scan is
        // repeated until both are there.
        QTRY_COMPARE(boards->rescan(), 2);
    }
    void cleanupTestCase() { boards.reset(); }

    void startReadsStatus()
    {
        // Blanks the shared record, so that a valid one afterwards can only come from start.
        pellan::FsStatusW::setStatus(key, pellan::FsStatus());
        FsWorker fs(key);
        fs.start();
        QVERIFY(pellan::FsStatusW::status(key).isValid());
        // A worker that reached its storage keeps no retry timer.
        QVERIFY(fs.findChildren<QTimer*>().isEmpty());
        QVERIFY(fs.isFsConnected());
    }

    void startWithoutStorageRetries()
    {
        const QString other = SimBoards::keyOf(1);
        QVERIFY(boards->sim.unplug(1));
        FsWorker fs(other);
        fs.start();
        // The timer is looked up as a child object of the worker; its presence shows that another
        // attempt is planned, 15 seconds later.
        QTimer* timer = fs.findChild<QTimer*>();
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 15000);
        QVERIFY(!pellan::FsStatusW::status(other).isValid());

        QVERIFY(boards->sim.replug(1));
        QString k = other;
        QVERIFY(I2CTinyUsb::rescanByKey(k));
        // Restarting tries at once, which spares the test the 15 seconds until the timer fires.
        fs.restart();
        // Checked repeatedly with the event loop running, because the timer need not be gone by
        // the time restart returns.
        QTRY_VERIFY(fs.findChildren<QTimer*>().isEmpty());
        QVERIFY(pellan::FsStatusW::status(other).isValid());
    }

    void statusChangeSignal()
    {
        FsWorker fs(key);
        // Starting from a blank record makes the first read a change. The spy is created
        // afterwards, so it sees only what the reads cause.
        pellan::FsStatusW::setStatus(key, pellan::FsStatus());
        QSignalSpy spy(&fs, &FsWorker::fsStatusChanged);
        pellan::FsStatus status;
        QVERIFY(fs.updateFsStatus(status));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), key);
        // The same status read again is no change, so the count stays at 1. The full read below
        // must not signal either.
        QVERIFY(fs.updateFsStatus(status));
        QCOMPARE(spy.count(), 1);
        QVERIFY(fs.readFsInfo());
        QCOMPARE(spy.count(), 1);
    }

    // A whole status read that succeeded after a status was asked answers it
    // without another exchange; one asked after it, or after a failed read,
    // reads the storage itself.
    void statusReadShared()
    {
        // Gives the moment as nanoseconds of the steady clock, so setting the system time cannot
        // change the order of the moments compared.
        const auto nowNs = [] {
            return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count());
        };
        FsWorker fs(key);
        // Taken before the read, so that the read counts as newer than the request.
        const qint64 asked = nowNs();
        QVERIFY(fs.readFsInfo());
        // With the board gone, a positive answer can only come from the earlier read.
        QVERIFY(boards->sim.unplug(0));
        QVERIFY(fs.readFsInfoSince(asked));
        // This request is newer than the last good read, so the worker has to ask the storage and
        // fails.
        QVERIFY(!fs.readFsInfoSince(nowNs()));
        // The same moment was answered a few lines above. The failed read in between has withdrawn
        // the shared result, so the storage is asked again.
        QVERIFY(!fs.readFsInfoSince(asked));
        QVERIFY(boards->sim.replug(0));
        QTRY_COMPARE(boards->rescan(), 2);
        QVERIFY(fs.readFsInfoSince(asked));
    }

    // The status command merges into the record as it stands after the
    // exchange: what another thread stored meanwhile (here the operator
    // exchange state) is kept, not overwritten by an older copy.
    void updateFsStatusKeepsConcurrentChange()
    {
        FsWorker fs(key);
        pellan::FiscalStorageAnswer answer;
        QVERIFY(fs.readOfdExchangeStatus(answer));
        const pellan::FsStatus withState = pellan::FsStatusW::status(key);
        QVERIFY(withState.transportState().isValid());
        // Prepares two records that differ only in the exchange state. The call starts from the
        // one without it, and the one with it is stored while the call is running.
        pellan::FsStatus withoutState = withState;
        withoutState.setTransportState(pellan::FsOfdTransportState());
        QVERIFY(!withoutState.transportState().isValid());
        pellan::FsStatusW::setStatus(key, withoutState);

        QVERIFY(boards->sim.fault(0, {"slow", "0x30", "800"}));
        pellan::FsStatus result;
        // The lambda holds fs and result by reference, so both must stay alive until the call has
        // finished.
        QFuture<bool> call = QtConcurrent::run([&fs, &result] { return fs.updateFsStatus(result); });
        // Lets the call take its start; its exchange alone lasts 800 ms.
        QTest::qWait(200);
        // Makes sure the exchange is still going on. If it were over, storing the record now would
        // prove nothing about merging.
        QVERIFY(call.isRunning());
        pellan::FsStatusW::setStatus(key, withState);
        call.waitForFinished();
        QVERIFY(call.result());
        // The state must be in the record handed to the caller as well as in the shared one.
        QVERIFY(result.transportState().isValid());
        QVERIFY(pellan::FsStatusW::status(key).transportState().isValid());
    }

    // A whole shift: opening, a receipt read back from the archive and
    // through the operator message, closing.
    void shiftWithReceipt()
    {
        FsWorker fs(key);
        quint8 code = 0xFF;
        quint16 shift = 0, receipt = 0;
        quint32 doc = 0, sign = 0;
        bool open = true;
        // The sequence needs a closed shift to begin with, which is how registration left it.
        QVERIFY(fs.readCurrentCycleData(open, shift, receipt, code));
        QVERIFY(!open);
        // A document takes three steps in this order: begin it, send its properties, then finish
        // it, which yields its numbers.
        QVERIFY(fs.beginCycleOpen(now(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        QVERIFY(fs.finishCycleOpen(code, shift, doc, sign));
        QVERIFY(shift > 0);
        QVERIFY(doc > 0);

        QVERIFY(fs.beginCheck(now(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        quint32 receiptDoc = 0;
        // The amount is 15000 hundredths, that is 150.00. The same raw number is looked for in
        // property 1020 below.
        QVERIFY(fs.makeCheck(now(), 1, brass::FixNumber(100, qint64(15000)), code, receipt, receiptDoc, sign));
        QCOMPARE(code, quint8(0));
        QCOMPARE(receipt, quint16(1));
        // Shift openings and receipts share one run of document numbers, so the receipt gets the
        // number right after the opening.
        QCOMPARE(receiptDoc, doc + 1);

        quint16 type = 0;
        QList<QSharedPointer<pellan::FiscalDocPropertyBase>> props;
        QVERIFY(fs.readDocumentTlv(receiptDoc, type, props, code, 0));
        QCOMPARE(type, quint16(3));
        QVERIFY(!props.isEmpty());
        bool hasTotal = false;
        for (const auto& p : props)
            if (p->tag() == 1020)
                hasTotal = p->value().toLongLong() == 15000;
        QVERIFY(hasTotal);

        QMap<quint16, QByteArray> raw;
        // The raw read returns the undecoded bytes by tag and does not need to know the property.
        QVERIFY(fs.readDocumentTlvRaw(receiptDoc, type, raw, code, 0));
        QVERIFY(raw.contains(1020));

        quint8 docType = 0;
        bool confirmed = true;
        pellan::FiscalStorageAnswer answer;
        QVERIFY(fs.findDocument(receiptDoc, docType, confirmed, answer));
        QCOMPARE(docType, quint8(3));

        QVERIFY(fs.readOfdExchangeStatus(answer));
        QVERIFY(pellan::FsStatusW::status(key).transportState().isValid());
        QByteArray message;
        QVERIFY(fs.readOfdMessage(message));
        QVERIFY(message.size() > 0);

        // A property without a template stops the decoded read (09h) but not the raw one.
        QVERIFY(fs.beginCheck(now(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir") + tlv(60000, "?"), code));
        quint32 oddDoc = 0;
        // Both odd receipts are completed and stay in the archive, so they count towards the
        // shift's receipts even though they cannot be decoded.
        QVERIFY(fs.makeCheck(now(), 1, brass::FixNumber(100, qint64(100)), code, receipt, oddDoc, sign));
        QVERIFY(!fs.readDocumentTlv(oddDoc, type, props, code, 0));
        QCOMPARE(code, quint8(0x09));
        QVERIFY(fs.readDocumentTlvRaw(oddDoc, type, raw, code, 0));
        QVERIFY(raw.contains(60000));
        // Also when its value would fit the loader's tag-0 stand-in (empty).
        QVERIFY(fs.beginCheck(now(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir") + tlv(60001, ""), code));
        QVERIFY(fs.makeCheck(now(), 1, brass::FixNumber(100, qint64(100)), code, receipt, oddDoc, sign));
        QVERIFY(!fs.readDocumentTlv(oddDoc, type, props, code, 0));
        QCOMPARE(code, quint8(0x09));
        QVERIFY(fs.readDocumentTlvRaw(oddDoc, type, raw, code, 0));
        QVERIFY(raw.contains(60001));
        // Remembers the last receipt's document number, because the closing report is expected to
        // follow directly after it.
        receiptDoc = oddDoc;

        QVERIFY(fs.readCurrentCycleData(open, shift, receipt, code));
        QVERIFY(open);
        // One ordinary receipt and two with unknown tags make three; the failed decoded reads did
        // not alter the count.
        QCOMPARE(receipt, quint16(3));
        QVERIFY(fs.beginCycleClose(now(), code));
        QVERIFY(fs.sendDocumentData(tlv(1021, "Kassir"), code));
        QVERIFY(fs.finishCycleClose(code, shift, doc, sign));
        QCOMPARE(doc, receiptDoc + 1);
    }

    // An operator message longer than a block is read in blocks of 1024
    // bytes and the rest.
    void ofdMessageBlocks()
    {
        FsWorker fs(key);
        QVERIFY(boards->sim.fault(0, {"message-size", "2500"}));
        QByteArray message;
        QVERIFY(fs.readOfdMessage(message));
        QCOMPARE(message.size(), 2500);
        const QJsonArray blocks = boards->sim.state(0).value(QStringLiteral("module")).toObject()
                                      .value(QStringLiteral("messageBlocks")).toArray();
        // Each pair is an offset and a length. For 2500 bytes that is 1024 at 0, 1024 at 1024 and
        // the remaining 452 at 2048.
        QCOMPARE(blocks, QJsonArray({QJsonArray{0, 1024}, QJsonArray{1024, 1024}, QJsonArray{2048, 452}}));
    }

    void missingArchiveDocument()
    {
        FsWorker fs(key);
        // Starts at 7, so the 0 checked below shows that a failed read resets the type.
        quint16 type = 7;
        QList<QSharedPointer<pellan::FiscalDocPropertyBase>> props;
        quint8 code = 0;
        QVERIFY(!fs.readDocumentTlv(999999, type, props, code, 0));
        QVERIFY(code != 0);
        QCOMPARE(type, quint16(0));
        QVERIFY(props.isEmpty());
    }

    // Forced answers: 20h counts as success for the shift commands only, and
    // a refused fixed-size command reports the storage's own code.
    void answerCodes_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<int>("forced");
        QTest::addColumn<FsStep>("step");
        QTest::addColumn<bool>("ok");
        QTest::newRow("shift opening accepts 20h") << 0x11 << 0x20 << FsStep([](FsWorker& fs, quint8& c) {
            const bool ok = fs.beginCycleOpen(now(), c);
            // Cancelling drops whatever the opening left unfinished before the next row runs. It
            // gets a variable of its own, so that c still holds the 20h from the opening.
            quint8 ignored = 0;
            fs.cancelDocument(ignored);
            return ok;
        }) << true;
        QTest::newRow("shift closing accepts 20h") << 0x13 << 0x20 << FsStep([](FsWorker& fs, quint8& c) {
            return fs.beginCycleClose(now(), c);
        }) << true;
        QTest::newRow("receipt refuses 20h") << 0x15 << 0x20 << FsStep([](FsWorker& fs, quint8& c) {
            return fs.beginCheck(now(), c);
        }) << false;
        QTest::newRow("operator receipt accepts 20h") << 0x26 << 0x20 << FsStep([](FsWorker& fs, quint8& c) {
            // These calls hand back a whole answer instead of a code, so the code is copied out
            // for the common check.
            pellan::FiscalStorageAnswer a;
            const bool ok = fs.sendOfdReceipt("receipt", a);
            c = quint8(a.answerCode());
            return ok;
        }) << true;
        QTest::newRow("refused status keeps its code") << 0x30 << 0x02 << FsStep([](FsWorker& fs, quint8& c) {
            pellan::FiscalStorageAnswer a;
            const bool ok = fs.readFsStatus(a);
            c = quint8(a.answerCode());
            return ok;
        }) << false;
        QTest::newRow("refused shift result keeps its code") << 0x12 << 0x03 << FsStep([](FsWorker& fs, quint8& c) {
            quint16 n = 0;
            quint32 d = 0, s = 0;
            return fs.finishCycleOpen(c, n, d, s);
        }) << false;
        QTest::newRow("refused receipt result keeps its code") << 0x16 << 0x0E << FsStep([](FsWorker& fs, quint8& c) {
            quint16 n = 0;
            quint32 d = 0, s = 0;
            return fs.makeCheck(now(), 1, brass::FixNumber(100, qint64(1)), c, n, d, s);
        }) << false;
    }
    void answerCodes()
    {
        QFETCH(int, command);
        QFETCH(int, forced);
        QFETCH(FsStep, step);
        QFETCH(bool, ok);
        // The fault covers one command. The numbers are passed in decimal here, so 11h goes out as
        // 17, while other tests write theirs as 0x10.
        QVERIFY(boards->sim.fault(0, { "answer", QString::number(command), QString::number(forced), "1" }));
        FsWorker fs(key);
        quint8 code = 0xFF;
        QCOMPARE(step(fs, code), ok);
        // The code is passed on unchanged even when the call succeeds, so a caller can see 20h
        // together with a positive result.
        QCOMPARE(int(code), forced);
    }

    void malformedRequestsAreNotSent()
    {
        FsWorker fs(key);
        quint32 doc = 0, sign = 0;
        quint8 code = 0;
        QVERIFY(!fs.finishFsClose(now(), QString(21, '1'), doc, sign, code));
        // 7Fh is also what a call reports when the board is unplugged halfway, so it does not tell
        // a refused argument from a lost connection.
        QCOMPARE(code, quint8(0x7F));
        pellan::FiscalStorageAnswer answer;
        // Here the INN has 13 digits. The report tells its causes apart: a bad INN gives
        // UnknownCommand, a null time gives WrongDateTime, whereas beginCheck answers a null time
        // with 7Fh.
        QVERIFY(!fs.makeRegistrationReport(now(), QStringLiteral("1234567890123"), "1", 1, 0, answer));
        QCOMPARE(answer.answerCode(), pellan::FSAnswerCode::UnknownCommand);
        QVERIFY(!fs.makeRegistrationReport(QDateTime(), INN, "1", 1, 0, answer));
        QCOMPARE(answer.answerCode(), pellan::FSAnswerCode::WrongDateTime);
        QVERIFY(!fs.beginCheck(QDateTime(), code));
        QCOMPARE(code, quint8(0x7F));
        // The storage is still in step: the next command gets its own answer.
        bool open = false;
        quint16 shift = 0, receipt = 0;
        QVERIFY(fs.readCurrentCycleData(open, shift, receipt, code));
    }

    void unacknowledgedStorageFailsFast()
    {
        FsWorker fs(key);
        // A copy of the shared record, to show that a failed call leaves it as it was.
        const pellan::FsStatus before = pellan::FsStatusW::status(key);
        QVERIFY(boards->sim.fault(0, { "nack", "fs", "1" }));
        pellan::FsStatus status;
        QVERIFY(!fs.updateFsStatus(status));
        QVERIFY(!(pellan::FsStatusW::status(key) != before));
        // The fault applied to one attempt only, so the very next call gets through without any
        // recovery step.
        QVERIFY(fs.updateFsStatus(status));
    }

    // A frame is its write and its reads (10h answers 11 bytes: the first
    // 6-byte block, then the whole frame), each followed by the adapter's
    // status request; no probes around them. While the module executes it
    // does not acknowledge its address and the read is tried again.
    void frameTransfers_data()
    {
        QTest::addColumn<int>("slowMs");
        QTest::newRow("module ready") << 0;
        QTest::newRow("module executing") << 40;
    }
    void frameTransfers()
    {
        QFETCH(int, slowMs);
        if (slowMs > 0)
            QVERIFY(boards->sim.fault(0, { "slow", "0x10", QString::number(slowMs) }));
        FsWorker fs(key);
        // Reads the simulator's counters for command 10h. They include calls made by earlier
        // tests, so only the difference across one call means anything.
        auto counts = [this] {
            return boards->sim.state(0).value("transfers").toObject().value("storageByCommand").toObject()
                    .value("10").toObject();
        };
        const QJsonObject before = counts();
        bool open = false;
        quint16 shift = 0, receipt = 0;
        quint8 code = 0xFF;
        QVERIFY(fs.readCurrentCycleData(open, shift, receipt, code));
        const QJsonObject after = counts();
        const int transfers = after.value("transfers").toInt() - before.value("transfers").toInt();
        // The write and the two reads are acknowledged whether the module is slow or not; attempts
        // made while it is busy do not count here.
        QCOMPARE(after.value("acked").toInt() - before.value("acked").toInt(), 3);
        if (slowMs == 0)
            QCOMPARE(transfers, 6);
        else
            QVERIFY2(transfers > 6, qPrintable(QString::number(transfers)));
    }

    void unplugDuringCommand()
    {
        // At 400 ms per command, unplugging after 100 ms falls in the middle of the exchange.
        QVERIFY(boards->sim.fault(0, { "slow", "0x10", "400" }));
        // The worker is created inside the lambda, so it lives entirely in the thread that uses
        // it.
        QFuture<QPair<bool, int>> result = QtConcurrent::run([this] {
            FsWorker fs(key);
            bool open = false;
            quint16 shift = 0, receipt = 0;
            quint8 code = 0;
            const bool ok = fs.readCurrentCycleData(open, shift, receipt, code);
            return qMakePair(ok, int(code));
        });
        QTest::qWait(100);
        QVERIFY(boards->sim.unplug(0));
        // The call must end by itself once the board is gone; waiting for ever would show up as a
        // timeout.
        QTRY_VERIFY_WITH_TIMEOUT(result.isFinished(), 5000);
        QCOMPARE(result.result().first, false);
        QCOMPARE(result.result().second, 0x7F);
        QVERIFY(boards->sim.replug(0));
        QString k = key;
        QVERIFY(I2CTinyUsb::rescanByKey(k));
        pellan::FsStatus status;
        // A new worker on the same key works again once the board has been found, so the broken
        // call left nothing blocked.
        QVERIFY(FsWorker(key).updateFsStatus(status));
    }

    // An operator message longer than two blocks is read block by block and
    // comes out whole; the registration data went out padded to its width.
    void largeOperatorMessage()
    {
        // Board 1 has not been registered until now, so its registration report becomes document
        // 1, which is looked up at the end.
        FsWorker fs(SimBoards::keyOf(1));
        QByteArray address(2400, 'A');
        // The letters repeat every 26 bytes. Since 1024 is not a multiple of 26, a block that was
        // lost, doubled or out of place would break the pattern.
        for (int i = 0; i < address.size(); ++i)
            address[i] = char('A' + i % 26);
        registerStorage(fs, 1, tlv(1021, "Kassir") + tlv(1009, address));

        QByteArray message;
        QVERIFY(fs.readOfdMessage(message));
        QVERIFY(message.size() > 2048);
        // The message begins with its own total length, little-endian, counting those two bytes as
        // well.
        QCOMPARE(int(qFromLittleEndian<quint16>(message.constData())), message.size());
        QVERIFY(message.contains(address));

        quint8 docType = 0;
        bool confirmed = true;
        pellan::FiscalStorageAnswer answer;
        QVERIFY(fs.findDocument(1, docType, confirmed, answer));
        QCOMPARE(docType, quint8(1));
        // The INN has ten digits and its field twelve places, so two spaces follow it.
        QVERIFY(answer.data().contains((INN + QStringLiteral("  ")).toLatin1()));
    }
};

QTEST_GUILESS_MAIN(TestFsWorker)
#include "tst_fsworker.moc"
