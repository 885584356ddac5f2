/*
 * Maps a storage answer code to a client's result code through a table built at compile time.
 */
#include "processing/fsresultcode.h"

#include <array>

namespace {

constexpr quint16 NO_TRANSPORT = 233;

constexpr std::array<quint16, 128> makeTable()
{
    std::array<quint16, 128> t{};
    for (auto& v : t)
        v = NO_TRANSPORT;
    t[0x00] = 0;
    // 01h gives 211 and 08h gives 218.
    for (int c = 0x01; c <= 0x08; ++c)
        t[c] = quint16(211 + c - 1);
    t[0x09] = 231;
    t[0x10] = 232;
    t[0x11] = 236;
    t[0x12] = 234;
    t[0x14] = 235;
    t[0x15] = 237;
    t[0x16] = 136;
    t[0x17] = 149;
    t[0x20] = 236;
    return t;
}

constexpr std::array<quint16, 128> TABLE = makeTable();

} // namespace

quint16 fsResultCode(quint8 answerCode)
{
    // Bit 7 is tested first, as 80h would already index past the 128 entries.
    return (answerCode & 0x80) ? NO_TRANSPORT : TABLE[answerCode];
}
