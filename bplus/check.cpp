// The block-check register with its two algorithms, and the sequence digits.
#include "bplus/check.h"

uint16_t crc_mode = 0;

namespace {

// crc_slices[k][i]: the CRC of byte i followed by k zero bytes, from a zero
// start value, so that four bytes of a run take one step.
struct crc_slice_tables {
    uint16_t t[4][256];
};

constexpr crc_slice_tables make_slices() {
    crc_slice_tables s{};
    for (int i = 0; i < 256; ++i) s.t[0][i] = crc_table[i];
    for (int k = 1; k < 4; ++k)
        for (int i = 0; i < 256; ++i) {
            const uint16_t prev = s.t[k - 1][i];
            s.t[k][i] = static_cast<uint16_t>((prev << 8) ^ crc_table[prev >> 8]);
        }
    return s;
}

constexpr crc_slice_tables crc_slices = make_slices();

struct check_module {
    uint16_t reg;  // the last operation's result; only operation 0 restarts it
};

check_module ck;

void add_byte(uint8_t b) {
    if (crc_mode != 0) {
        ck.reg = static_cast<uint16_t>((ck.reg << 8) ^ crc_table[((ck.reg >> 8) ^ b) & 0xFF]);
        return;
    }
    // Rotate the 8-bit sum left, then add with end-around carry.
    uint16_t r = static_cast<uint16_t>(ck.reg * 2);
    if (r > 0xFF) r = static_cast<uint16_t>((r & 0xFF) + 1);
    r = static_cast<uint16_t>(r + b);
    if (r > 0xFF) r = static_cast<uint16_t>((r & 0xFF) + 1);
    ck.reg = r;
}

}  // namespace

uint16_t block_check(int operation, uint8_t byte) {
    if (operation == check_start) {
        ck.reg = crc_mode != 0 ? 0xFFFF : 0;
        add_byte(byte);
    } else if (operation == check_add) {
        add_byte(byte);
    }
    return ck.reg;
}

void block_check_bytes(const uint8_t* bytes, int count) {
    if (crc_mode != 0) {
        // The register stays in a local over the run; four bytes a step,
        // the rest one at a time.
        uint16_t reg = ck.reg;
        int i = 0;
        for (; i + 4 <= count; i += 4) {
            const uint16_t x = static_cast<uint16_t>(reg ^ (bytes[i] << 8 | bytes[i + 1]));
            reg = static_cast<uint16_t>(crc_slices.t[3][x >> 8] ^ crc_slices.t[2][x & 0xFF] ^
                                        crc_slices.t[1][bytes[i + 2]] ^
                                        crc_slices.t[0][bytes[i + 3]]);
        }
        for (; i < count; ++i)
            reg = static_cast<uint16_t>((reg << 8) ^ crc_table[(reg >> 8) ^ bytes[i]]);
        ck.reg = reg;
        return;
    }
    for (int i = 0; i < count; ++i) add_byte(bytes[i]);
}

uint8_t next_seq(uint8_t digit) {
    return digit >= '9' ? '0' : static_cast<uint8_t>(digit + 1);
}
