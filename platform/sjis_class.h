// The byte classes of Shift-JIS: which bytes start a two-byte character and
// which may follow one. Pure and header-only, so the machine and the program
// above it share one answer.
#pragma once

#include <cstdint>

// A lead byte: 81h-9Fh or E0h-FCh.
constexpr bool sjis_lead_byte(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// A half-width katakana, a character of one byte: A1h-DFh.
constexpr bool sjis_kana_byte(uint8_t b) {
    return b >= 0xA1 && b <= 0xDF;
}

// A trail byte: 40h-FCh except 7Fh.
constexpr bool sjis_trail_byte(uint8_t b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}
