// The host's side of B Plus frames, for the tests: checks, masking and
// frames built here apart from the code under test, so that a fault in its
// block check or masking cannot hide itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host_frames {

inline uint16_t crc16(const std::string& bytes) {
    uint16_t r = 0xFFFF;
    for (unsigned char b : bytes) {
        r ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            r = static_cast<uint16_t>(r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1);
    }
    return r;
}

inline uint8_t checksum(const std::string& bytes) {
    int r = 0;
    for (unsigned char b : bytes) {
        r *= 2;
        if (r > 0xFF) r = (r & 0xFF) + 1;
        r += b;
        if (r > 0xFF) r = (r & 0xFF) + 1;
    }
    return static_cast<uint8_t>(r);
}

// The check bytes over `covered` (digit, data and ETX), unmasked.
inline std::string check_bytes(const std::string& covered, bool crc) {
    if (crc) {
        uint16_t v = crc16(covered);
        return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    }
    return std::string(1, static_cast<char>(checksum(covered)));
}

// Quote set 1 (ETX, ENQ, DLE, XON, XOFF, NAK), or with all set every value
// 00h-1Fh and 80h-9Fh.
inline std::string mask(unsigned char b, bool all = false) {
    bool quoted = all ? b < 0x20 || (b >= 0x80 && b < 0xA0)
                      : b == 0x03 || b == 0x05 || b == 0x10 || b == 0x11 || b == 0x13 || b == 0x15;
    if (!quoted) return std::string(1, static_cast<char>(b));
    return {'\x10', static_cast<char>(b < 0x20 ? b + 0x40 : b - 0x20)};
}

// DLE "B" digit, the masked data, ETX, the masked check.
inline std::string frame(char digit, const std::string& data, bool crc = false,
                         bool mask_all = false) {
    std::string out = {'\x10', 'B', digit};
    for (unsigned char b : data) out += mask(b, mask_all);
    out += '\x03';
    for (unsigned char b : check_bytes(digit + data + '\x03', crc)) out += mask(b, mask_all);
    return out;
}

inline std::string ack(char digit) {
    return {'\x10', digit};
}

// Bytes with the unprintable ones in hex, for failure messages.
inline std::string shown(const std::string& bytes) {
    std::string s;
    for (unsigned char b : bytes) {
        char hex[8];
        if (b >= 0x20 && b < 0x7F) {
            s += static_cast<char>(b);
        } else {
            std::snprintf(hex, sizeof hex, "<%02X>", b);
            s += hex;
        }
    }
    return s;
}

}  // namespace host_frames
