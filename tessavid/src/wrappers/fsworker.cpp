/*
 * Drives a fiscal storage on the I2C bus: builds command frames, waits for the answers and turns
 * them into status, document numbers and archive contents. Every command goes through exchange(),
 * which writes one frame and polls until its answer is complete or time runs out. Status answers
 * are parsed into a copy of the status kept per key in FsStatusW and then written back, in some
 * cases with a change signal. Documents are split into a begin call and a finishing call, which
 * the caller must pair in that order. The stop flags are file-wide, so one silent storage during a
 * stop blocks further commands from all workers.
 */
#include "wrappers/fsworker.h"
#include "wrappers/i2ctinyusb.h"

#include "fiscaldocpropertybase.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fsstatus.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <atomic>
#include <chrono>

using pellan::FiscalStorageAnswer;
using pellan::FiscalStorageCmd;
using pellan::FsCmdCode;
using pellan::FSAnswerCode;

namespace {

constexpr int POLL_SLEEP_MS = 2;

// The stop of the register threads (FsWorker::setStopping): 0 while they
// run, else the steady-clock millisecond it began. During a stop an answer
// is waited for at most STOP_ANSWER_MS; a storage that gives none then is
// `stalled`, and no further command is sent to any storage until the stop
// ends.
std::atomic<qint64> stoppingSince{0};
std::atomic<bool> stalled{false};
constexpr qint64 STOP_ANSWER_MS = 1000;

// Monotonic time, so a change of the system clock cannot stretch or cut a wait. Its starting point
// is arbitrary: only differences between two readings mean anything.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// First read when the answer's size is not known beforehand. It holds a whole frame whose length
// field is 1 (1 + 5 = 6 bytes); a longer frame costs a second read.
constexpr int FIRST_BLOCK = 6;
// Largest piece of an operator message asked for in one command by readOfdMessage().
constexpr int OFD_BLOCK = 1024;

quint8 codeOf(const FiscalStorageAnswer& answer)
{
    return static_cast<quint8>(answer.answerCode());
}

// Command arguments travel low byte first whatever the host's byte order: 1041 (0411h) becomes 11h
// 04h.
QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, b.data());
    return b;
}

QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

} // namespace

// State of one worker. The worker's destructor deletes the adapter and then this object, as
// neither has another owner here.
class FsWorkerPrivate
{
public:
    QString key;
    I2CTinyUsb* adapter = nullptr;
    // Counts frames the adapter wrote in full, whether or not an answer followed. Only exchange()
    // raises it, and it is never reset.
    quint64 framesTaken = 0;
    // When the last whole status read that succeeded began (steady clock,
    // nanoseconds); -1 while one runs or after one failed.
    std::atomic<qint64> statusReadBeganNs{-1};

    bool probe() { return adapter && adapter->isPresent(FsWorker::FS_ADDRESS); }
};

FsWorker::FsWorker(const QString& key) : d(new FsWorkerPrivate)
{
    d->key = key;
    d->adapter = new I2CTinyUsb(key);
}

FsWorker::~FsWorker()
{
    doStop();
    delete d->adapter;
    delete d;
}

QString FsWorker::key() const
{
    return d->key;
}

// Returns true in both branches, so true does not mean that a storage is present. Without one, a
// timer calls restart(), which comes back here: doStop() drops the fired timer, and a new one is
// made if the storage is still absent. Each timer therefore fires for one attempt only.
bool FsWorker::doStart()
{
    doStop();
    if (d->adapter && d->probe()) {
        readFsInfo();
        return true;
    }
    QTimer* timer = new QTimer(this);
    m_retryTimer = timer;
    connect(timer, &QTimer::timeout, this, &FsWorker::restart);
    timer->setInterval(RETRY_INTERVAL);
    timer->start();
    return true;
}

bool FsWorker::doStop()
{
    if (m_retryTimer) {
        // The timer may be the sender of the running restart(): release it later.
        m_retryTimer->blockSignals(true);
        m_retryTimer->stop();
        m_retryTimer->deleteLater();
        // Forgotten at once although the deletion is still pending, so a second doStop() finds
        // nothing to do and doStart() can store its new timer here.
        m_retryTimer.clear();
    }
    return true;
}

void FsWorker::restart()
{
    doStart();
}

void FsWorker::setStopping(bool stopping)
{
    stalled.store(false);
    // 0 is kept for "not stopping", so a clock reading of 0 is raised to 1. The stall mark is
    // cleared at both ends of a stop: each stop begins without one, and commands flow again after
    // it.
    stoppingSince.store(stopping ? std::max<qint64>(1, steadyMs()) : 0);
}

bool FsWorker::stopStalled()
{
    return stalled.load();
}

bool FsWorker::isFsConnected()
{
    return d->probe();
}

// Sends one command and collects its answer. True means only that a frame came back; whether the
// storage accepted the command is in the answer code, which callers check separately. On false the
// answer is an empty one.
bool FsWorker::exchange(const FiscalStorageCmd& cmd, FiscalStorageAnswer& answer, int readTimeout, int writeTimeout)
{
    // Cleared before any early return, so a caller that reuses one answer object for several
    // commands cannot take the previous reply for this one.
    answer = FiscalStorageAnswer();
    QElapsedTimer clock;
    // Started before the write and shared by both block reads, so readTimeout limits the exchange
    // from its start rather than each read by itself.
    clock.start();
    if (!cmd.isValid() || !d->adapter)
        return false;
    const QByteArray frame = cmd.rawData();
    if (frame.isEmpty() || stalled.load())
        return false;
    // The write's own status request tells whether the module took the
    // frame: no separate probe before it. A frame that did not reach the
    // storage has no answer of its own: what could be read now would belong
    // to an earlier command.
    if (d->adapter->rawWrite(FS_ADDRESS, frame, writeTimeout) != frame.size()) {
        // A failed write during a stop also counts as a stall, so the remaining commands are
        // refused at once instead of each running into its own time-out.
        if (stoppingSince.load())
            stalled.store(true);
        return false;
    }
    ++d->framesTaken;
    const qint64 sentAt = steadyMs();

    // Reads the answer's first blockSize bytes; while the module executes
    // the command it does not acknowledge its address, and the read is
    // tried again after a short pause until the read time-out.
    auto readBlock = [&](int blockSize, QByteArray& block) {
        for (;;) {
            // Anything but the full block size counts as "not ready", and the next try reads from
            // the start of the frame again. The time is checked after the read, so at least one
            // attempt is made even if the write used up the time-out.
            if (d->adapter->rawRead(FS_ADDRESS, static_cast<quint16>(blockSize), block, readTimeout) == blockSize)
                return true;
            if (clock.elapsed() >= readTimeout)
                return false;
            // A stop waits for the answer briefly: after that the command's
            // outcome stays unknown, as after a lost board, for the next
            // start to settle.
            const qint64 since = stoppingSince.load();
            // The wait counts from the later of the stop and the sending. With a stop at 10000 ms,
            // a command sent at 9000 is given up at 11000, and one sent at 10400 at 11400.
            if (since && steadyMs() - std::max(since, sentAt) >= STOP_ANSWER_MS) {
                stalled.store(true);
                return false;
            }
            QThread::msleep(POLL_SLEEP_MS);
        }
    };

    // A known answer size lets the whole frame arrive in one read. An expected size of 0 means
    // unknown and starts with the short block.
    int blockSize = cmd.expectedAnswerSize() > 0 ? cmd.expectedAnswerSize() : FIRST_BLOCK;
    QByteArray block;
    if (!readBlock(blockSize, block) || static_cast<quint8>(block.at(0)) != FiscalStorageAnswer::START_BYTE
        || block.size() < 3)
        return false;

    // The length field follows the start byte, low byte first. A whole frame takes length + 5
    // bytes, so it fits the block when length < blockSize - 4. With a block of 6, length 1 fits
    // exactly, while length 2 needs a second read of 7 bytes.
    const int length = qFromLittleEndian<quint16>(block.constData() + 1);
    if (length < blockSize - 4) {
        // The whole frame lies inside the block; the padding after it is
        // not part of the answer (a refusal of a fixed-size command is a
        // short frame and must still carry its own answer code).
        answer.setRawData(block.left(length + 5));
        return true;
    }
    // The frame is longer than the block: read it again whole.
    blockSize = length + 5;
    // The adapter takes the read size as 16 bits, while a length of 65535 would ask for 65540
    // bytes. Without this check the cast in readBlock would wrap to a tiny read.
    if (blockSize > 0xFFFF || !readBlock(blockSize, block))
        return false;
    answer.setRawData(block);
    return true;
}

// --- status family --------------------------------------------------------

bool FsWorker::readFsInfoSince(qint64 askedAtNs)
{
    // A whole read that began after the status was asked is the storage's
    // state within the request's own time: the status requests that waited
    // behind a document (many terminals polling) share it rather than each
    // holding the register for a read of its own.
    const qint64 began = d->statusReadBeganNs.load();
    // Strictly later: a read that began before the question may show an older state. For a
    // question asked at 500, a read begun at 700 is shared, and one begun at 300 leads to a new
    // read. The value -1 never qualifies.
    if (began >= 0 && began > askedAtNs)
        return true;
    return readFsInfo();
}

// Builds a complete status from four commands in a local object and stores it only once the three
// required ones have succeeded, so a read broken off halfway leaves the previously kept status
// untouched.
bool FsWorker::readFsInfo()
{
    const qint64 began = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    // Withdrawn before the first command, so that any of the early returns below leaves "no good
    // read" behind and readFsInfoSince() starts a fresh one.
    d->statusReadBeganNs.store(-1);
    if (!d->probe())
        return false;
    pellan::FsStatus status;
    FiscalStorageAnswer answer;
    // The sizes given with these commands are whole frame sizes and become the first read's block
    // size in exchange(). A shorter refusal is cut to its own length there.
    if (!exchange(FiscalStorageCmd(FsCmdCode::GetFsStatus, 36), answer) || answer.getFsStatus(status) != 0)
        return false;
    if (!exchange(FiscalStorageCmd(FsCmdCode::GetFsVersion, 23), answer) || answer.getFsVersion(status) != 0)
        return false;
    if (!exchange(FiscalStorageCmd(FsCmdCode::GetFsLifeTime, 11), answer) || answer.getFsLifeTime(status) != 0)
        return false;
    // The exchange state with it, so that the status kept is the storage's
    // whole (its unsent documents counted) from the first read on; one that
    // cannot be read stays "not read", never a count of 0.
    pellan::FsOfdTransportState transport;
    if (exchange(FiscalStorageCmd(FsCmdCode::GetOfdTransportState, 0), answer)
        && answer.answerCode() == FSAnswerCode::Ok && answer.getFsOfdTransportState(transport) == 0)
        status.setTransportState(transport);
    // Stored without fsStatusChanged(); only storeStatus() emits that signal.
    pellan::FsStatusW::setStatus(d->key, status);
    // Holds the time the read began, not ended: a request asked while the read was running must
    // not count as answered by it. It is set after setStatus(), so whoever sees the time also
    // finds the new status.
    d->statusReadBeganNs.store(began);
    return true;
}

// Common path of the single status commands. The parser fills its own part of a copy of the kept
// status, and the copy is stored whole, so the parts other commands filled survive. Nothing is
// stored when the exchange or the parser fails; parsers return 0 for success.
bool FsWorker::refreshStatus(const FiscalStorageCmd& cmd, FiscalStorageAnswer& answer,
                             quint8 (FiscalStorageAnswer::*parse)(pellan::FsStatus&) const,
                             pellan::FsStatus& status, bool notify, bool takeAfterExchange)
{
    // Taken before or after the exchange as each operation asks; after it,
    // what another thread stored meanwhile (the operator exchange state) is
    // kept rather than overwritten with an older copy.
    if (!takeAfterExchange)
        status = pellan::FsStatusW::status(d->key);
    const bool exchanged = exchange(cmd, answer);
    if (takeAfterExchange)
        status = pellan::FsStatusW::status(d->key);
    // Copied before the parser changes status, so that storeStatus() can tell a real change from a
    // repeated reading.
    const pellan::FsStatus previous = status;
    if (!exchanged || (answer.*parse)(status) != 0)
        return false;
    if (notify)
        storeStatus(status, previous);
    else
        pellan::FsStatusW::setStatus(d->key, status);
    return true;
}

// The new status is stored before the signal goes out, so a directly connected slot that asks
// FsStatusW sees the new values.
void FsWorker::storeStatus(const pellan::FsStatus& status, const pellan::FsStatus& previous)
{
    pellan::FsStatusW::setStatus(d->key, status);
    if (status != previous)
        emit fsStatusChanged(d->key);
}

// Hands the merged status to the caller, where readFsStatus() hands over the raw answer. It takes
// the kept copy after the exchange, so it suits callers that run beside other status readers.
bool FsWorker::updateFsStatus(pellan::FsStatus& status)
{
    FiscalStorageAnswer answer;
    return refreshStatus(FiscalStorageCmd(FsCmdCode::GetFsStatus, 36), answer, &FiscalStorageAnswer::getFsStatus, status, true,
                         true);
}

bool FsWorker::readFsStatus(FiscalStorageAnswer& answer)
{
    pellan::FsStatus status;
    return refreshStatus(FiscalStorageCmd(FsCmdCode::GetFsStatus, 36), answer, &FiscalStorageAnswer::getFsStatus, status, true);
}

bool FsWorker::readFsLifeTime(FiscalStorageAnswer& answer)
{
    pellan::FsStatus status;
    return refreshStatus(FiscalStorageCmd(FsCmdCode::GetFsLifeTime, 11), answer, &FiscalStorageAnswer::getFsLifeTime, status, true);
}

bool FsWorker::readFsVersion(FiscalStorageAnswer& answer)
{
    pellan::FsStatus status;
    return refreshStatus(FiscalStorageCmd(FsCmdCode::GetFsVersion, 23), answer, &FiscalStorageAnswer::getFsVersion, status, false,
                         true);
}

bool FsWorker::readFsNumber(FiscalStorageAnswer& answer)
{
    pellan::FsStatus status;
    return refreshStatus(FiscalStorageCmd(FsCmdCode::GetFsNumber, 22), answer, &FiscalStorageAnswer::getFsNumber, status, false);
}

bool FsWorker::readOfdExchangeStatus(FiscalStorageAnswer& answer)
{
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::GetOfdTransportState, 0), answer)
        && answer.answerCode() == FSAnswerCode::Ok;
    pellan::FsOfdTransportState state;
    if (answer.getFsOfdTransportState(state) == 0) {
        // The kept status is fetched only after the exchange, which narrows the time in which
        // another thread's update could be overwritten by this older copy.
        pellan::FsStatus status = pellan::FsStatusW::status(d->key);
        const pellan::FsStatus previous = status;
        status.setTransportState(state);
        storeStatus(status, previous);
    }
    return ok;
}

// --- commands -------------------------------------------------------------

bool FsWorker::simpleCommand(FsCmdCode cmd, const QByteArray& data, quint8& code, int readTimeout)
{
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(cmd, data, 0), answer, readTimeout);
    // Set even when the exchange failed; it is then merely the code of an empty answer. Rely on
    // the return value first and on the code for the reason of a refusal.
    code = codeOf(answer);
    return ok && answer.answerCode() == FSAnswerCode::Ok;
}

// Sends a command whose only argument is a date and time. With accept20, the answer
// OfdMessageRefused counts as success too. Opening and closing a cycle use this, receipts and
// reports do not; code still carries the answer, so a caller can tell the two apart.
bool FsWorker::dateCommand(FsCmdCode cmd, const QDateTime& dt, quint8& code, bool accept20)
{
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(cmd, pellan::FiscalStorageMsg::serializeDt(dt), 0), answer);
    code = codeOf(answer);
    return ok && (answer.answerCode() == FSAnswerCode::Ok
                  || (accept20 && answer.answerCode() == FSAnswerCode::OfdMessageRefused));
}

bool FsWorker::sendDocumentData(const QByteArray& tlv, quint8& code)
{
    return simpleCommand(FsCmdCode::SendDocumentData, tlv, code);
}

bool FsWorker::beginRegistration(pellan::FiscalisationType type, quint8& code)
{
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(type, 0), answer);
    code = codeOf(answer);
    return ok && answer.answerCode() == FSAnswerCode::Ok;
}

// Shared by first registration and re-registration, which differ only in the reason byte at the
// end. Field order and widths are fixed: date and time, 12 bytes of inn, 20 of registration
// number, taxes, mode flags, then the reason if there is one.
bool FsWorker::registrationReport(const QDateTime& dt, const QString& inn, const QString& regNumber, quint8 taxes,
                                  quint8 modeFlags, const quint8* reason, FiscalStorageAnswer& answer)
{
    // Bad arguments are refused before anything is sent. The answer code is set here by hand, so
    // the caller handles it like a refusal by the storage; framesTaken() does not move.
    if (!dt.isValid()) {
        answer.setAnswerCode(FSAnswerCode::WrongDateTime);
        return false;
    }
    QByteArray innBytes = inn.toLatin1();
    QByteArray numberBytes = regNumber.toLatin1();
    if (innBytes.size() > 12 || numberBytes.size() > 20) {
        answer.setAnswerCode(FSAnswerCode::UnknownCommand);
        return false;
    }
    // Shorter values are filled with trailing spaces: an inn of 10 characters gets two. Without
    // the filling, all fields behind would shift.
    innBytes.append(QByteArray(12 - innBytes.size(), ' '));
    numberBytes.append(QByteArray(20 - numberBytes.size(), ' '));
    QByteArray data = pellan::FiscalStorageMsg::serializeDt(dt);
    data.append(innBytes).append(numberBytes).append(static_cast<char>(taxes)).append(static_cast<char>(modeFlags));
    if (reason)
        data.append(static_cast<char>(*reason));
    FiscalStorageAnswer reply;
    if (!exchange(FiscalStorageCmd(FsCmdCode::MakeRegistrationReport, data, 0), reply)) {
        answer = FiscalStorageAnswer();
        return false;
    }
    answer = reply;
    if (answer.answerCode() != FSAnswerCode::Ok)
        return false;
    // The kept status is read anew after the registration. Its result is ignored because the
    // report is already made, and a failed status read must not make it look undone.
    readFsInfo();
    return true;
}

bool FsWorker::makeRegistrationReport(const QDateTime& dt, const QString& inn, const QString& regNumber, quint8 taxes,
                                      quint8 modeFlags, FiscalStorageAnswer& answer)
{
    return registrationReport(dt, inn, regNumber, taxes, modeFlags, nullptr, answer);
}

bool FsWorker::makeReRegistrationReport(const QDateTime& dt, const QString& inn, const QString& regNumber, quint8 taxes,
                                        quint8 modeFlags, quint8 reason, FiscalStorageAnswer& answer)
{
    return registrationReport(dt, inn, regNumber, taxes, modeFlags, &reason, answer);
}

bool FsWorker::cancelDocument(quint8& code)
{
    return simpleCommand(FsCmdCode::CancelDocument, QByteArray(), code);
}

bool FsWorker::setOfdConnectionState(quint8 state)
{
    quint8 code = 0;
    return simpleCommand(FsCmdCode::SetOfdConnectionState, QByteArray(1, static_cast<char>(state)), code);
}

bool FsWorker::cancelOfdMessageRead()
{
    quint8 code = 0;
    return simpleCommand(FsCmdCode::CancelReadOfdMsg, QByteArray(), code);
}

// Reads a message in blocks between a begin and a finish command. On failure the message may hold
// the blocks received so far, so its content counts only when true is returned.
bool FsWorker::readOfdMessage(QByteArray& message)
{
    message.clear();
    FiscalStorageAnswer answer;
    quint16 size = 0;
    bool ok = exchange(FiscalStorageCmd(FsCmdCode::BeginReadOfdMsg, 0), answer)
        && answer.answerCode() == FSAnswerCode::Ok && answer.getOfdMsgSize(size) == 0 && size > 0;
    quint16 offset = 0;
    int blockLength = OFD_BLOCK;
    while (ok && message.size() < size) {
        // The last block is cut to what is left. For 2500 bytes the requests are 1024 at 0, 1024
        // at 1024 and 452 at 2048.
        if (offset + blockLength > size)
            blockLength = size - offset;
        const QByteArray request = u16(offset) + u16(static_cast<quint16>(blockLength));
        const bool sent = exchange(FiscalStorageCmd(FsCmdCode::ReadOfdMsgBlock, request, 0), answer, LONG_READ_TIMEOUT);
        message.append(answer.data());
        // An Ok answer without data ends the loop as a failure; otherwise the message would never
        // grow and the loop would never end.
        ok = sent && answer.answerCode() == FSAnswerCode::Ok && !answer.data().isEmpty();
        // Follows the bytes received rather than those requested, so after a short block the next
        // request continues without a gap.
        offset = static_cast<quint16>(message.size());
    }
    if (ok)
        ok = exchange(FiscalStorageCmd(FsCmdCode::FinishReadOfdMsg, 0), answer, LONG_READ_TIMEOUT)
            && answer.answerCode() == FSAnswerCode::Ok;
    // Any failure, even of the begin command or for an empty message, cancels the read so that it
    // is not left open in the storage.
    if (!ok)
        cancelOfdMessageRead();
    return ok;
}

// A refused receipt also returns true, since the exchange itself was completed. The caller finds
// the difference in the answer code.
bool FsWorker::sendOfdReceipt(const QByteArray& receipt, FiscalStorageAnswer& answer)
{
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::SendOfdReceipt, receipt, 0), answer, LONG_READ_TIMEOUT);
    return ok && (answer.answerCode() == FSAnswerCode::Ok || answer.answerCode() == FSAnswerCode::OfdMessageRefused);
}

bool FsWorker::readCurrentCycleData(bool& opened, quint16& cycleNumber, quint16& checkNumber, quint8& code)
{
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::GetCurrentCycleData, 0), answer);
    code = codeOf(answer);
    return ok && answer.answerCode() == FSAnswerCode::Ok
        && answer.getCurrentCycleData(opened, cycleNumber, checkNumber) == 0;
}

bool FsWorker::beginCycleOpen(const QDateTime& dt, quint8& code)
{
    return dateCommand(FsCmdCode::BeginOpenCycle, dt, code, true);
}

// Finishing step for both opening and closing a cycle. The three numbers are filled only after an
// Ok answer; on false they keep the caller's values, and code gives the reason.
bool FsWorker::finishCycle(FsCmdCode cmd, quint8& code, quint16& cycleNumber, quint32& docNumber, quint32& fiscalSign)
{
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(cmd, 16), answer);
    code = codeOf(answer);
    if (!ok || answer.answerCode() != FSAnswerCode::Ok)
        return false;
    answer.getCycleData(cycleNumber, docNumber, fiscalSign);
    return true;
}

bool FsWorker::finishCycleOpen(quint8& code, quint16& cycleNumber, quint32& docNumber, quint32& fiscalSign)
{
    return finishCycle(FsCmdCode::OpenCycle, code, cycleNumber, docNumber, fiscalSign);
}

bool FsWorker::beginCycleClose(const QDateTime& dt, quint8& code)
{
    return dateCommand(FsCmdCode::BeginCloseCycle, dt, code, true);
}

bool FsWorker::finishCycleClose(quint8& code, quint16& cycleNumber, quint32& docNumber, quint32& fiscalSign)
{
    return finishCycle(FsCmdCode::CloseCycle, code, cycleNumber, docNumber, fiscalSign);
}

bool FsWorker::beginCheck(const QDateTime& dt, quint8& code)
{
    return dateCommand(FsCmdCode::BeginCheck, dt, code, false);
}

bool FsWorker::makeCheck(const QDateTime& dt, quint8 operationType, const brass::FixNumber& total, quint8& code,
                         quint16& checkNumber, quint32& docNumber, quint32& fiscalSign)
{
    char totalBytes[8];
    // The total goes out as the low 5 of 8 little-endian bytes, so its integer value must lie
    // between 0 and 1099511627775. A value of 12345 (3039h) is sent as 39h 30h 00h 00h 00h.
    qToLittleEndian<qint64>(total.value(), totalBytes);
    QByteArray data = pellan::FiscalStorageMsg::serializeDt(dt);
    data.append(static_cast<char>(operationType)).append(totalBytes, 5);
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::MakeCheck, data, 16), answer);
    code = codeOf(answer);
    return ok && answer.answerCode() == FSAnswerCode::Ok && answer.getCheckData(checkNumber, docNumber, fiscalSign) == 0;
}

bool FsWorker::beginCorrectionCheck(const QDateTime& dt, quint8& code)
{
    return dateCommand(FsCmdCode::BeginCorrectionCheck, dt, code, false);
}

bool FsWorker::beginCalcReport(const QDateTime& dt, quint8& code)
{
    return dateCommand(FsCmdCode::BeginCalcReport, dt, code, false);
}

bool FsWorker::makeCalcReport(quint8& code, quint32 count, QDate& date, quint32& docNumber, quint32& fiscalSign)
{
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::MakeCalcReport, 0), answer);
    code = codeOf(answer);
    return ok && answer.answerCode() == FSAnswerCode::Ok && answer.getPsRepData(count, date, docNumber, fiscalSign) == 0;
}

bool FsWorker::beginFsClose(quint8& code)
{
    return simpleCommand(FsCmdCode::BeginCloseFs, QByteArray(), code);
}

bool FsWorker::finishFsClose(const QDateTime& dt, const QString& regNumber, quint32& docNumber, quint32& fiscalSign, quint8& code)
{
    QByteArray number = regNumber.toLatin1();
    // Filled with zeros in front, unlike the trailing spaces of the registration report: a number
    // of 16 characters gets four zeros before it.
    if (number.size() < 20)
        number.prepend(QByteArray(20 - number.size(), '0'));
    const QByteArray data = pellan::FiscalStorageMsg::serializeDt(dt) + number;
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::CloseFs, data, 0), answer, ARCHIVE_READ_TIMEOUT);
    code = codeOf(answer);
    return ok && answer.answerCode() == FSAnswerCode::Ok && answer.getDocResult(docNumber, fiscalSign) == 0;
}

// Type and receipt flag are taken from whatever data came, before the answer code is judged. Where
// the data is too short they keep the caller's values, so set them beforehand and use them only
// when true is returned.
bool FsWorker::findDocument(quint32 docNumber, quint8& docType, bool& receiptReceived, FiscalStorageAnswer& answer)
{
    if (!exchange(FiscalStorageCmd(FsCmdCode::FindDocument, u32(docNumber), 0), answer, ARCHIVE_READ_TIMEOUT))
        return false;
    const QByteArray data = answer.data();
    if (data.size() >= 1)
        docType = static_cast<quint8>(data.at(0));
    if (data.size() >= 2)
        receiptReceived = data.at(1) != 0;
    return answer.answerCode() == FSAnswerCode::Ok;
}

bool FsWorker::readDocumentReceipt(quint32 docNumber, QDateTime& dt, QByteArray& sign, FiscalStorageAnswer& answer)
{
    sign.clear();
    dt = QDateTime();
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::GetOfdReceipt, u32(docNumber), 0), answer, ARCHIVE_READ_TIMEOUT);
    if (!ok || answer.answerCode() != FSAnswerCode::Ok)
        return false;
    const QByteArray data = answer.data();
    // The answer data starts with 5 bytes of date and time, followed by up to 18 bytes of sign.
    dt = pellan::FiscalStorageMsg::parseDt(data.left(5));
    sign = data.mid(5, 18);
    return true;
}

bool FsWorker::readUnconfirmedCount(quint16& count, FiscalStorageAnswer& answer)
{
    count = 0;
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::GetNumber, 0), answer, ARCHIVE_READ_TIMEOUT);
    if (!ok || answer.answerCode() != FSAnswerCode::Ok)
        return false;
    const QByteArray data = answer.data();
    if (data.size() >= 2)
        count = qFromLittleEndian<quint16>(data.constData());
    return true;
}

// A null index sends the command without an argument; otherwise the index is its single byte. The
// pointer keeps index 0 distinct from "no index".
bool FsWorker::readFiscalisationResult(FiscalStorageAnswer& answer, const quint8* index)
{
    const QByteArray data = index ? QByteArray(1, static_cast<char>(*index)) : QByteArray();
    return exchange(FiscalStorageCmd(FsCmdCode::GetRegistrationResult, data, 0), answer, ARCHIVE_READ_TIMEOUT)
        && answer.answerCode() == FSAnswerCode::Ok;
}

bool FsWorker::readFiscalisationParam(FiscalStorageAnswer& answer, quint16 tag, const quint8* index)
{
    // The optional index comes before the tag: index 2 with tag 1041 is sent as 02h 11h 04h,
    // without an index as 11h 04h.
    QByteArray data = index ? QByteArray(1, static_cast<char>(*index)) : QByteArray();
    data.append(u16(tag));
    return exchange(FiscalStorageCmd(FsCmdCode::GetRegistrationParameter, data, 0), answer, ARCHIVE_READ_TIMEOUT)
        && answer.answerCode() == FSAnswerCode::Ok;
}

// A caller can compare the value before and after a call: if it has not moved, no frame was
// written in full in between.
quint64 FsWorker::framesTaken() const
{
    return d->framesTaken;
}

// On success only docType is set and code is left alone; readArchiveTags() therefore zeroes code
// before calling.
bool FsWorker::openArchiveDocument(quint32 docNumber, quint16& docType, quint8& code)
{
    FiscalStorageAnswer answer;
    // A number the storage has not made is refused here (no such data):
    // that refusal is the answer, not the reads of an archive never opened.
    if (!exchange(FiscalStorageCmd(FsCmdCode::OpenArchiveDocument, u32(docNumber), 0), answer, ARCHIVE_READ_TIMEOUT)
        || answer.answerCode() != FSAnswerCode::Ok) {
        code = codeOf(answer);
        return false;
    }
    const QByteArray data = answer.data();
    if (data.size() >= 2)
        docType = qFromLittleEndian<quint16>(data.constData());
    return true;
}

// Opens an archived document and passes each answer to take until the storage reports something
// other than Ok. The final answer is passed on too, as it may carry data. Taking false stops the
// reading; drop empties the caller's collection when the archive read breaks off.
bool FsWorker::readArchiveTags(quint32 docNumber, quint16& docType, quint8& code,
                               const std::function<bool(FSAnswerCode, const QByteArray&)>& take,
                               const std::function<void()>& drop)
{
    docType = 0;
    code = 0;
    if (!openArchiveDocument(docNumber, docType, code))
        return false;
    FiscalStorageAnswer answer;
    for (;;) {
        // The return value is not used here: the answer was reset by exchange(), and its code
        // decides how the loop goes on.
        exchange(FiscalStorageCmd(FsCmdCode::ReadArchiveDocumentTag, 0), answer);
        const FSAnswerCode answerCode = answer.answerCode();
        if (!take(answerCode, answer.data())) {
            code = static_cast<quint8>(FSAnswerCode::WrongParameters);
            return false;
        }
        if (answerCode != FSAnswerCode::Ok)
            break;
    }
    // Running out of data is the normal end of a document. Any other code means the document was
    // read only in part, so the type is zeroed and the collected tags are dropped.
    if (answer.answerCode() == FSAnswerCode::NoRequestedData)
        return true;
    code = codeOf(answer);
    docType = 0;
    drop();
    return false;
}

bool FsWorker::readDocumentTlv(quint32 docNumber, quint16& docType,
                               QList<QSharedPointer<pellan::FiscalDocPropertyBase>>& properties, quint8& code, int utcOffset)
{
    properties.clear();
    pellan::FiscalDocPropertyTemplateLoader loader;
    const auto take = [&](FSAnswerCode answerCode, const QByteArray& data) {
        // Skips answers without a tag: refusals, and an end of data with at most 2 bytes. An end
        // of data with more than 2 bytes carries a last tag and is parsed like the others.
        if (answerCode != FSAnswerCode::Ok && (answerCode != FSAnswerCode::NoRequestedData || data.size() <= 2))
            return true;
        const quint16 tag = data.size() >= 2 ? qFromLittleEndian<quint16>(data.constData()) : 0;
        // The loader gives a property of tag 0 for a tag without a template.
        QSharedPointer<pellan::FiscalDocPropertyBase> property = loader[tag];
        // A tag without a template fails the whole document rather than being left out, so the
        // caller never takes an incomplete list for a full one. Use readDocumentTlvRaw() where
        // unknown tags must pass.
        if (data.size() < 2 || !property || property->tag() == 0)
            return false;
        // Only the tag number is removed; the property parses what follows it. The stream reads
        // from this array, which must outlive it.
        QByteArray rest = data.mid(2);
        QDataStream in(&rest, QIODevice::ReadOnly);
        // QDataStream is big-endian by default, while the archive data is low byte first.
        in.setByteOrder(QDataStream::LittleEndian);
        if (!property->parse(in, utcOffset))
            return false;
        properties.append(property);
        return true;
    };
    return readArchiveTags(docNumber, docType, code, take, [&] { properties.clear(); });
}

bool FsWorker::readDocumentTlvRaw(quint32 docNumber, quint16& docType, QMap<quint16, QByteArray>& tlvs, quint8& code, int utcOffset)
{
    Q_UNUSED(utcOffset)
    tlvs.clear();
    // Accepts every answer, so unknown tags do not end the reading. The stored bytes still include
    // the tag number in front. The map is sorted by tag, not in document order, and a tag that
    // occurs twice keeps its last value.
    const auto take = [&](FSAnswerCode answerCode, const QByteArray& data) {
        if ((answerCode == FSAnswerCode::Ok && data.size() >= 2)
            || (answerCode == FSAnswerCode::NoRequestedData && data.size() > 2))
            tlvs.insert(qFromLittleEndian<quint16>(data.constData()), data);
        return true;
    };
    return readArchiveTags(docNumber, docType, code, take, [&] { tlvs.clear(); });
}

bool FsWorker::resetFs()
{
    quint8 code = 0;
    // An open message read and an open document are cancelled first. Their results are ignored,
    // since there may be nothing to cancel.
    cancelOfdMessageRead();
    cancelDocument(code);
    FiscalStorageAnswer answer;
    const bool ok = exchange(FiscalStorageCmd(FsCmdCode::ResetFs, QByteArray(1, 0x16), 0), answer, ARCHIVE_READ_TIMEOUT)
        && answer.answerCode() == FSAnswerCode::Ok;
    // Read again even if the reset failed, so the kept status reflects what the storage now
    // reports; the return value speaks only of the reset.
    readFsInfo();
    return ok;
}
