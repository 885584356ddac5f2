/*
 * Decodes the data of a fiscal storage answer into typed results. setRawData() must come first: it
 * has the base class decode the message and keeps the outcome in parsingResult_. The getters
 * return that outcome when it is not DecodeOk, and otherwise read data_, reporting DATA_MISMATCH
 * when its size or content does not fit. Most of them reset their outputs first, so a failed call
 * leaves no stale values. They do not look at the answer code, which callers check separately.
 */
#include "fiscalstorageanswer.h"

#include "fsstatus.h"

namespace pellan {

namespace {

// Reads little-endian: bytes 34 12 give 0x1234. There is no bounds check, so callers verify the
// size of the data first.
quint16 u16At(const QByteArray &d, int offset)
{
    const auto *p = reinterpret_cast<const quint8 *>(d.constData()) + offset;
    return static_cast<quint16>(p[0] | (p[1] << 8));
}

quint32 u32At(const QByteArray &d, int offset)
{
    const auto *p = reinterpret_cast<const quint8 *>(d.constData()) + offset;
    // Each byte is widened before the shift; as a signed int, a top byte of 0x80 or more would not
    // fit after shifting by 24. Bytes 78 56 34 12 give 0x12345678.
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8)
        | (static_cast<quint32>(p[2]) << 16) | (static_cast<quint32>(p[3]) << 24);
}

} // namespace

FiscalStorageAnswer::FiscalStorageAnswer()
    : FiscalStorageMsg(static_cast<quint8>(FSAnswerCode::Unknown), QByteArray())
{
}

FiscalStorageAnswer::FiscalStorageAnswer(const QByteArray &raw)
    : FiscalStorageAnswer()
{
    // A constructor cannot return the decode result, so callers learn it from isValid() or from
    // the getters.
    setRawData(raw);
}

FiscalStorageAnswer::~FiscalStorageAnswer() = default;

quint8 FiscalStorageAnswer::setRawData(const QByteArray &raw)
{
    parsingResult_ = FiscalStorageMsg::setRawData(raw);
    return parsingResult_;
}

FSAnswerCode FiscalStorageAnswer::toAnswerCode(quint8 codeByte)
{
    // The top bit is dropped before matching, so 0x82 is treated as 0x02, while code_ keeps the
    // full byte. The gaps in the accepted ranges, such as 0x13 and 0x18, map to Unknown.
    const quint8 c = codeByte & 0x7F;
    if (c <= 0x12 || (c >= 0x14 && c <= 0x17) || c == 0x20)
        return static_cast<FSAnswerCode>(c);
    return FSAnswerCode::Unknown;
}

FSAnswerCode FiscalStorageAnswer::answerCode() const
{
    return toAnswerCode(code_);
}

void FiscalStorageAnswer::setAnswerCode(FSAnswerCode code)
{
    code_ = static_cast<quint8>(code);
}

// Means that the message decoded and its code is a recognised one, whichever that is; it does not
// single out a success code.
bool FiscalStorageAnswer::isValid() const
{
    return parsingResult_ == DecodeOk && answerCode() != FSAnswerCode::Unknown;
}

bool FiscalStorageAnswer::operator==(const FiscalStorageAnswer &other) const
{
    return FiscalStorageMsg::operator==(other) && parsingResult_ == other.parsingResult_;
}

quint8 FiscalStorageAnswer::getFsStatus(FsStatus &status) const
{
    status.clean();
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    // The size test comes first, so parse() runs only on exactly 30 bytes.
    if (data_.size() != 30 || !status.parse(data_))
        return DATA_MISMATCH;
    return DecodeOk;
}

// Does not clean the status as getFsStatus() does, and leaves it untouched when the message did
// not decode.
quint8 FiscalStorageAnswer::getFsNumber(FsStatus &status) const
{
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    return status.parseFsNumber(data_) ? quint8(DecodeOk) : DATA_MISMATCH;
}

quint8 FiscalStorageAnswer::getFsNumber(QString &number) const
{
    number = QString();
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    // A scratch object does the parsing, so the number is set only after success and is empty
    // otherwise.
    FsStatus fresh;
    if (!fresh.parseFsNumber(data_))
        return DATA_MISMATCH;
    number = fresh.fsNumber();
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getFsLifeTime(FsLifeTimeData &lifeTime) const
{
    lifeTime = FsLifeTimeData();
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    if (data_.size() != 5 || !lifeTime.parse(data_))
        return DATA_MISMATCH;
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getFsLifeTime(FsStatus &status) const
{
    FsLifeTimeData lifeTime;
    const quint8 result = getFsLifeTime(lifeTime);
    // The caller's status keeps its previous life time unless a new one was decoded.
    if (result == DecodeOk)
        status.setLifeTime(lifeTime);
    return result;
}

quint8 FiscalStorageAnswer::getFsVersion(FsStatus &status) const
{
    // An empty array resets the version text and the release flag and is refused.
    status.parseFsVersion(QByteArray());
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    return status.parseFsVersion(data_) ? quint8(DecodeOk) : DATA_MISMATCH;
}

quint8 FiscalStorageAnswer::getLastFsErrors(QByteArray &errors) const
{
    errors.clear();
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    // Handed over as raw bytes of whatever length, with no size check; an empty array can
    // therefore also come with DecodeOk.
    errors = data_;
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getDocResult(quint32 &docNumber, quint32 &fiscalCode) const
{
    docNumber = 0;
    fiscalCode = 0;
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    // Two 32-bit fields: document number in bytes 0-3, fiscal code in bytes 4-7.
    if (data_.size() != 8)
        return DATA_MISMATCH;
    docNumber = u32At(data_, 0);
    fiscalCode = u32At(data_, 4);
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getFsOfdTransportState(FsOfdTransportState &state) const
{
    state = FsOfdTransportState();
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    if (data_.size() != 13 || !state.parse(data_))
        return DATA_MISMATCH;
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getOfdMsgSize(quint16 &size) const
{
    size = 0;
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    if (data_.size() != 2)
        return DATA_MISMATCH;
    size = u16At(data_, 0);
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getCycleData(quint16 &cycleNumber, quint32 &docNumber, quint32 &fiscalCode) const
{
    cycleNumber = 0;
    docNumber = 0;
    fiscalCode = 0;
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    // One 16-bit and two 32-bit fields, 2 + 4 + 4 = 10 bytes, hence the offsets 0, 2 and 6.
    if (data_.size() != 10)
        return DATA_MISMATCH;
    cycleNumber = u16At(data_, 0);
    docNumber = u32At(data_, 2);
    fiscalCode = u32At(data_, 6);
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getCurrentCycleData(bool &opened, quint16 &cycleNumber, quint16 &checkNumber) const
{
    opened = false;
    cycleNumber = 0;
    checkNumber = 0;
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    if (data_.size() != 5)
        return DATA_MISMATCH;
    // Only the value 1 counts as open; any other byte reads as closed. The two 16-bit numbers
    // follow at offsets 1 and 3.
    opened = static_cast<quint8>(data_.at(0)) == 1;
    cycleNumber = u16At(data_, 1);
    checkNumber = u16At(data_, 3);
    return DecodeOk;
}

quint8 FiscalStorageAnswer::getCheckData(quint16 &checkNumber, quint32 &docNumber, quint32 &fiscalCode) const
{
    // The layout is the same ten bytes with the check number in front, so a change to
    // getCycleData() also affects this method.
    return getCycleData(checkNumber, docNumber, fiscalCode);
}

quint8 FiscalStorageAnswer::getPsRepData(quint32 &number, QDate &date, quint32 &docNumber, quint32 &fiscalCode) const
{
    number = 0;
    date = QDate();
    docNumber = 0;
    fiscalCode = 0;
    if (parsingResult_ != DecodeOk)
        return parsingResult_;
    // The data order differs from the parameter order: document number, fiscal code, number, then
    // three date bytes, 4 + 4 + 4 + 3 = 15.
    if (data_.size() != 15)
        return DATA_MISMATCH;
    docNumber = u32At(data_, 0);
    fiscalCode = u32At(data_, 4);
    number = u32At(data_, 8);
    // The result is DecodeOk whatever date comes back, so a caller that relies on the date has to
    // test it.
    date = parseDate(data_.mid(12, 3));
    return DecodeOk;
}

} // namespace pellan
