#pragma once

#include <cstdint>

// Check value stored beside a board's serial in its EEPROM identity record.
// A record is taken as genuine only when the stored value equals
// keyChecksum(serial). The board provisioning tool and the server's adapter
// scan and register accessors all use this one function, so it stays
// header-only and free of any library dependency.
//
// Recipe: 32-bit FNV-1a over the eight serial bytes, most significant first,
// followed by a final avalanche step so that neighbouring serials give
// unrelated check values.
inline std::uint32_t keyChecksum(std::uint64_t serial)
{
    std::uint32_t h = 2166136261u;
    for (int shift = 56; shift >= 0; shift -= 8) {
        h ^= static_cast<std::uint32_t>((serial >> shift) & 0xFFu);
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}
