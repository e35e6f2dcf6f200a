// bplus-host's block check, sequence digits and masking table, its own and
// not TSUBAME's: a fault in the program's check or masking must not pass
// unseen because both ends share it. The CRC goes bit by bit.
#include <cstddef>
#include <cstdint>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

uint16_t check_begin(bool crc) {
    return crc ? 0xFFFF : 0;
}

uint16_t check_add(uint16_t reg, uint8_t b, bool crc) {
    if (crc) {
        // x^16 + x^12 + x^5 + 1, most significant bit first.
        for (int bit = 7; bit >= 0; --bit) {
            bool top = (reg & 0x8000) != 0;
            bool in = (b >> bit & 1) != 0;
            reg = static_cast<uint16_t>(reg << 1);
            if (top != in) reg ^= 0x1021;
        }
        return reg;
    }
    // Rotate the 8-bit sum left, then add with end-around carry.
    unsigned sum = reg & 0xFF;
    sum = (sum << 1 | sum >> 7) & 0xFF;
    sum += b;
    if (sum > 0xFF) sum = (sum & 0xFF) + 1;
    return static_cast<uint16_t>(sum);
}

uint16_t check_run(uint16_t reg, const uint8_t* bytes, size_t n, bool crc) {
    for (size_t i = 0; i < n; ++i) reg = check_add(reg, bytes[i], crc);
    return reg;
}

uint16_t frame_check(uint8_t digit, const std::vector<uint8_t>& data, bool crc) {
    uint16_t reg = check_add(check_begin(crc), digit, crc);
    reg = check_run(reg, data.data(), data.size(), crc);
    return check_add(reg, etx, crc);
}

uint8_t next_digit(uint8_t d) {
    return d >= '9' ? '0' : static_cast<uint8_t>(d + 1);
}

// Each maskable value finds its own bit: 00h-1Fh are places 0-31 of the
// bitmap and 80h-9Fh places 32-63, eight to a byte from the top bit.
void quote_table_of(const uint8_t bitmap[8], uint8_t table[256]) {
    for (int v = 0; v < 256; ++v) {
        table[v] = 0;
        int place;
        if (v < 0x20)
            place = v;
        else if (v >= 0x80 && v < 0xA0)
            place = 32 + (v - 0x80);
        else
            continue;
        if (bitmap[place / 8] & (0x80 >> (place % 8)))
            table[v] = static_cast<uint8_t>(v < 0x20 ? v + 0x40 : v - 0x20);
    }
}

}  // namespace bplus_host
