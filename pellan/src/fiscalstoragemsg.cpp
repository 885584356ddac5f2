/*
 * Encodes and decodes the frames shared by commands and answers, and converts dates to and from
 * their byte form. rawData() and setRawData() mirror each other and use the same checksum() over
 * the same range. The date helpers return an empty array or an invalid date on bad input, so
 * callers have to test the result.
 */
#include "fiscalstoragemsg.h"

#include "crc16ccitt.h"

#include <QTime>

namespace pellan {

namespace {

quint16 readU16(const char *p)
{
    // The casts to quint8 matter where char is signed: a byte of 0x80 or more would otherwise
    // sign-extend and fill the upper bits. Bytes 34h 12h give 0x1234.
    return static_cast<quint16>(static_cast<quint8>(p[0]) | (static_cast<quint8>(p[1]) << 8));
}

void appendU16(QByteArray &out, quint16 v)
{
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

} // namespace

FiscalStorageMsg::FiscalStorageMsg(quint8 code, const QByteArray &data)
    : code_(code), data_(data)
{
}

FiscalStorageMsg::~FiscalStorageMsg() = default;

quint16 FiscalStorageMsg::checksum(const char *bytes, int size)
{
    Crc16Ccitt crc;
    return crc.calculate(reinterpret_cast<const quint8 *>(bytes), size, true);
}

QByteArray FiscalStorageMsg::rawData() const
{
    // A length field that wrapped around would describe another frame: refuse to encode.
    if (data_.size() > MAX_DATA_SIZE)
        return QByteArray();
    QByteArray out;
    out.reserve(data_.size() + FRAME_OVERHEAD);
    out.append(static_cast<char>(START_BYTE));
    appendU16(out, static_cast<quint16>(data_.size() + 1));
    out.append(static_cast<char>(code_));
    out.append(data_);
    // The checksum is computed before its bytes are appended and skips the start byte. Without
    // data the length field is 1, three bytes are summed and the frame is 6 bytes long.
    appendU16(out, checksum(out.constData() + 1, out.size() - 1));
    return out;
}

quint8 FiscalStorageMsg::setRawData(const QByteArray &raw)
{
    // Cleared first so that a failed decode leaves no old data behind; code_ keeps its previous
    // value until the length has been accepted.
    data_.clear();
    if (raw.size() < FRAME_OVERHEAD)
        return DecodeTooShort;
    if (static_cast<quint8>(raw.at(0)) != START_BYTE)
        return DecodeBadStart;
    const int len = readU16(raw.constData() + 1);
    // The 5 bytes outside the counted length are the start byte, the length field and the
    // checksum.
    if (raw.size() != len + 5)
        return DecodeBadLength;
    // len >= 1 holds here: raw.size() >= 6 and raw.size() == len + 5.
    const quint16 computed = checksum(raw.constData() + 1, len + 2);
    // Code and data are stored before the checksums are compared, so both are filled even when
    // DecodeBadCrc is returned.
    code_ = static_cast<quint8>(raw.at(3));
    if (len > 1)
        data_ = raw.mid(4, len - 1);
    const quint16 transmitted = readU16(raw.constData() + 3 + len);
    return computed == transmitted ? DecodeOk : DecodeBadCrc;
}

bool FiscalStorageMsg::checkTlvStructure() const
{
    return !data_.isEmpty();
}

bool FiscalStorageMsg::operator==(const FiscalStorageMsg &other) const
{
    return code_ == other.code_ && data_ == other.data_;
}

QByteArray FiscalStorageMsg::serializeDt(const QDateTime &dt)
{
    if (!dt.isValid())
        return QByteArray();
    QByteArray out = serializeDate(dt.date(), false);
    if (out.isEmpty())
        return out;
    // Seconds are dropped, so a value read back has zero seconds.
    const QTime t = dt.time();
    out.append(static_cast<char>(t.hour()));
    out.append(static_cast<char>(t.minute()));
    return out;
}

QDateTime FiscalStorageMsg::parseDt(const QByteArray &bytes)
{
    if (bytes.size() != 5)
        return QDateTime();
    // The year byte is read unsigned so that every year the encoder writes (up to 2255) reads back.
    const auto b = [&bytes](int i) { return static_cast<int>(static_cast<quint8>(bytes.at(i))); };
    const QDate date = parseDate(bytes.left(3));
    const QTime time(b(3), b(4), 0, 0);
    // QDateTime would put an impossible time at midnight: report it as invalid instead.
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::LocalTime);
}

QByteArray FiscalStorageMsg::serializeDate(const QDate &date, bool fiveBytes)
{
    // serializeDt() calls back with fiveBytes false, which ends the recursion.
    if (fiveBytes)
        return serializeDt(QDateTime(date, QTime(0, 0), Qt::LocalTime));
    if (!date.isValid() || date.year() <= 2000)
        return QByteArray();
    // For example, 5 March 2024 becomes the bytes 24, 3, 5.
    QByteArray out;
    out.append(static_cast<char>((date.year() - 2000) & 0xFF));
    out.append(static_cast<char>(date.month()));
    out.append(static_cast<char>(date.day()));
    return out;
}

QDate FiscalStorageMsg::parseDate(const QByteArray &bytes)
{
    if (bytes.size() != 3)
        return QDate();
    const auto b = [&bytes](int i) { return static_cast<int>(static_cast<quint8>(bytes.at(i))); };
    return QDate(2000 + b(0), b(1), b(2));
}

} // namespace pellan
