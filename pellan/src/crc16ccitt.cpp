#include "crc16ccitt.h"

namespace {

constexpr quint16 POLYNOMIAL = 0x1021;
constexpr quint16 TOP_BIT = 0x8000;
constexpr quint16 INITIAL = 0xFFFF;

// One byte shifted through the register, bit by bit.
constexpr quint16 shiftByte(quint16 reg)
{
    for (int bit = 0; bit < 8; ++bit) {
        if (reg & TOP_BIT)
            reg = static_cast<quint16>((reg << 1) ^ POLYNOMIAL);
        else
            reg = static_cast<quint16>(reg << 1);
    }
    return reg;
}

struct CrcTable
{
    quint16 entries[256] = {};
};

constexpr CrcTable makeTable()
{
    CrcTable table;
    for (int i = 0; i < 256; ++i)
        table.entries[i] = shiftByte(static_cast<quint16>(i << 8));
    return table;
}

// Built once, at compile time, for every checksum of the process.
constexpr CrcTable TABLE = makeTable();

} // namespace

Crc16Ccitt::Crc16Ccitt() = default;

quint16 Crc16Ccitt::calculate(const void *data, qint32 count, bool useTable) const
{
    return calculate(INITIAL, data, count, useTable);
}

quint16 Crc16Ccitt::calculate(quint16 crc, const void *data, qint32 count, bool useTable) const
{
    if (!data || count <= 0)
        return crc;
    const auto *bytes = static_cast<const uchar *>(data);
    quint16 reg = crc;
    if (useTable) {
        for (qint32 i = 0; i < count; ++i) {
            const uchar index = static_cast<uchar>((reg >> 8) ^ bytes[i]);
            reg = static_cast<quint16>((reg << 8) ^ TABLE.entries[index]);
        }
    } else {
        for (qint32 i = 0; i < count; ++i)
            reg = shiftByte(static_cast<quint16>(reg ^ (bytes[i] << 8)));
    }
    return reg;
}
