// The block-check register with its two algorithms, and the sequence digits.
#include "bplus/check.h"

uint16_t crc_mode = 0;

namespace {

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
        // The register stays in a local over the run.
        uint16_t reg = ck.reg;
        for (int i = 0; i < count; ++i)
            reg = static_cast<uint16_t>((reg << 8) ^ crc_table[(reg >> 8) ^ bytes[i]]);
        ck.reg = reg;
        return;
    }
    for (int i = 0; i < count; ++i) add_byte(bytes[i]);
}

uint8_t next_seq(uint8_t digit) {
    return digit >= '9' ? '0' : static_cast<uint8_t>(digit + 1);
}
