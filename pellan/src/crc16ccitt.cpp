#include "crc16ccitt.h"

namespace {
constexpr quint16 POLYNOMIAL = 0x1021;
}

Crc16Ccitt::Crc16Ccitt()
    : m_topBit(0x8000)
    , m_initial(0xFFFF)
{
    for (int i = 0; i < 256; ++i) {
        quint16 reg = static_cast<quint16>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            if (reg & m_topBit)
                reg = static_cast<quint16>((reg << 1) ^ POLYNOMIAL);
            else
                reg = static_cast<quint16>(reg << 1);
        }
        m_table[i] = reg;
    }
}

quint16 Crc16Ccitt::calculate(const void *data, qint32 count, bool useTable) const
{
    return calculate(m_initial, data, count, useTable);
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
            reg = static_cast<quint16>((reg << 8) ^ m_table[index]);
        }
    } else {
        for (qint32 i = 0; i < count; ++i) {
            reg = static_cast<quint16>(reg ^ (bytes[i] << 8));
            for (int bit = 0; bit < 8; ++bit) {
                if (reg & m_topBit)
                    reg = static_cast<quint16>((reg << 1) ^ POLYNOMIAL);
                else
                    reg = static_cast<quint16>(reg << 1);
            }
        }
    }
    return reg;
}
