#pragma once

#include "pellan_global.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>

namespace pellan {

// One frame of the storage module's command protocol:
//   04h | length u16 LE (code + data) | code | data | CRC-16/CCITT-FALSE u16 LE
// The checksum covers the length field, the code and the data.
class PELLAN_EXPORT FiscalStorageMsg
{
public:
    // Result codes of setRawData().
    enum DecodeResult : quint8 {
        DecodeOk = 0,
        DecodeBadStart = 1,
        DecodeTooShort = 2,
        DecodeBadLength = 3,
        DecodeBadCrc = 4
    };

    static constexpr quint8 START_BYTE = 0x04;
    // The length field counts the code byte too, so a frame carries at most this many data bytes.
    static constexpr int MAX_DATA_SIZE = 0xFFFF - 1;
    // Start byte, length, code and checksum.
    static constexpr int FRAME_OVERHEAD = 6;

    FiscalStorageMsg(quint8 code, const QByteArray &data);
    FiscalStorageMsg(const FiscalStorageMsg &other) = default;
    FiscalStorageMsg(FiscalStorageMsg &&other) noexcept = default;
    FiscalStorageMsg &operator=(const FiscalStorageMsg &other) = default;
    FiscalStorageMsg &operator=(FiscalStorageMsg &&other) noexcept = default;

    virtual bool isValid() const = 0;
    // The encoded frame; empty when the data does not fit the length field.
    virtual QByteArray rawData() const;
    virtual quint8 setRawData(const QByteArray &raw);
    virtual ~FiscalStorageMsg();
    virtual bool checkTlvStructure() const;

    quint8 code() const { return code_; }
    QByteArray data() const { return data_; }

    bool operator==(const FiscalStorageMsg &other) const;
    bool operator!=(const FiscalStorageMsg &other) const { return !(*this == other); }

    // Five bytes: year - 2000, month, day, hour, minute. Empty for an invalid
    // date-time or a year of 2000 or earlier.
    static QByteArray serializeDt(const QDateTime &dt);
    static QDateTime parseDt(const QByteArray &bytes);
    // Three bytes (year - 2000, month, day), or with fiveBytes the 5-byte form at 00:00.
    static QByteArray serializeDate(const QDate &date, bool fiveBytes);
    static QDate parseDate(const QByteArray &bytes);

    static quint16 checksum(const char *bytes, int size);

protected:
    quint8 code_ = 0x7F;
    QByteArray data_;
};

} // namespace pellan
