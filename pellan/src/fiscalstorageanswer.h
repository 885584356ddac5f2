/*
 * Gives callers a typed view of what the storage module sends back. Bytes enter through the
 * raw-data constructor or setRawData(), the outcome is kept in parsingResult_, and the getters
 * hand out the contents through reference parameters while returning a status byte. The code and
 * data themselves live in the FiscalStorageMsg base, so a decode has to come before any typed
 * read.
 */
#pragma once

#include "fiscalstoragemsg.h"

#include <QString>

namespace pellan {

// Forward declarations are enough here because the getters take these types by reference; a caller
// needs their full definitions.
class FsStatus;
class FsLifeTimeData;
class FsOfdTransportState;

// Answer codes of the storage module (bits 0-6 of the answer's code byte).
enum class FSAnswerCode : quint8 {
    Ok = 0x00,
    UnknownCommand = 0x01,
    WrongFsState = 0x02,
    FsFailure = 0x03,
    CryptoFailure = 0x04,
    FsLifeTimeOver = 0x05,
    ArchiveOverflow = 0x06,
    WrongDateTime = 0x07,
    NoRequestedData = 0x08,
    WrongParameters = 0x09,
    WrongCommand = 0x0A,
    UnallowedProperties = 0x0B,
    DuplicateProperties = 0x0C,
    MissingProperties = 0x0D,
    DocumentTooLarge = 0x0E,
    UnallowedValue = 0x0F,
    TlvOverflow = 0x10,
    NoTransportConnection = 0x11,
    CryptoResourceOver = 0x12,
    OfdWaitingOver = 0x14,
    CycleTooLong = 0x15,
    WrongTimeDifference = 0x16,
    WrongProductCode = 0x17,
    OfdMessageRefused = 0x20,
    // The largest value seven bits can hold. Codes such as 0x13 have no enumerator, so a bare cast
    // of the code byte could yield a value that matches no name.
    Unknown = 0x7F
};

// One answer frame of the storage module with its decoding result and typed
// readers of its data. Every getter returns the parsing result when the frame
// was not decoded cleanly, 5 when the data does not fit, 0 on success.
class PELLAN_EXPORT FiscalStorageAnswer : public FiscalStorageMsg
{
public:
    static constexpr quint8 NOT_PARSED = 255;
    // Follows directly after DecodeBadCrc (4), so one status byte tells frame errors from data
    // that does not fit.
    static constexpr quint8 DATA_MISMATCH = 5;

    FiscalStorageAnswer();
    explicit FiscalStorageAnswer(const QByteArray &raw);
    FiscalStorageAnswer(const FiscalStorageAnswer &other) = default;
    FiscalStorageAnswer(FiscalStorageAnswer &&other) noexcept = default;
    FiscalStorageAnswer &operator=(const FiscalStorageAnswer &other) = default;
    FiscalStorageAnswer &operator=(FiscalStorageAnswer &&other) noexcept = default;
    ~FiscalStorageAnswer() override;

    bool isValid() const override;
    quint8 setRawData(const QByteArray &raw) override;

    quint8 parsingResult() const { return parsingResult_; }
    FSAnswerCode answerCode() const;
    void setAnswerCode(FSAnswerCode code);
    // Bit 7 is independent of the answer code: 0x82 is a warning together with code 0x02,
    // WrongFsState.
    bool hasWarning() const { return (code_ & 0x80) != 0; }

    static FSAnswerCode toAnswerCode(quint8 codeByte);

    quint8 getFsStatus(FsStatus &status) const;
    quint8 getFsNumber(FsStatus &status) const;
    quint8 getFsNumber(QString &number) const;
    quint8 getFsLifeTime(FsLifeTimeData &lifeTime) const;
    quint8 getFsLifeTime(FsStatus &status) const;
    quint8 getFsVersion(FsStatus &status) const;
    quint8 getLastFsErrors(QByteArray &errors) const;
    quint8 getDocResult(quint32 &docNumber, quint32 &fiscalCode) const;
    quint8 getFsOfdTransportState(FsOfdTransportState &state) const;
    quint8 getOfdMsgSize(quint16 &size) const;
    quint8 getCycleData(quint16 &cycleNumber, quint32 &docNumber, quint32 &fiscalCode) const;
    quint8 getCurrentCycleData(bool &opened, quint16 &cycleNumber, quint16 &checkNumber) const;
    quint8 getCheckData(quint16 &checkNumber, quint32 &docNumber, quint32 &fiscalCode) const;
    quint8 getPsRepData(quint32 &number, QDate &date, quint32 &docNumber, quint32 &fiscalCode) const;

    bool operator==(const FiscalStorageAnswer &other) const;
    bool operator!=(const FiscalStorageAnswer &other) const { return !(*this == other); }

private:
    quint8 parsingResult_ = NOT_PARSED;
};

} // namespace pellan
