#pragma once

// Wire format between the substitute libusb 0.1 library and the board
// simulator. Plain C++ so that the library, which is loaded into other
// programs, stays free of Qt.
//
// Every message in both directions is a 32-bit little-endian payload length
// followed by the payload. The first payload byte of a request is the
// operation; the reply layouts follow each operation below.

#include <cstdint>

namespace simwire {

// Environment variable naming the simulator's USB socket (a Unix socket path).
constexpr const char* kSocketEnv = "NALVEX_BOARDSIM_SOCKET";

enum Op : std::uint8_t {
    // Request: op. Reply: u16 count, then per device: u32 board, u32 plug
    // generation, u8 bus number, u8 device number, u16 vendor, u16 product,
    // u16 bcdDevice, u8 length + bus directory name, u8 length + file name.
    OpList = 1,
    // Request: op, u32 board, u32 plug generation. Reply: i32 result
    // (0, or a negative errno when the device is gone). Binds the connection
    // to that device; every later transfer on it goes there.
    OpOpen = 2,
    // Request: op, u8 request type, u8 request, u16 value, u16 index,
    // u16 size, u32 time-out ms, then for host-to-device the size data bytes.
    // Reply: i32 result, then for device-to-host the result data bytes.
    OpControl = 3,
};

constexpr std::uint32_t kMaxMessage = 1u << 20;

inline void putU16(std::uint8_t* p, std::uint16_t v) { p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); }
inline void putU32(std::uint8_t* p, std::uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i)); }
inline std::uint16_t getU16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t getU32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

} // namespace simwire
