// The quote table from an 8-byte quote-set bitmap: bytes 0-3 cover 00h-1Fh
// and bytes 4-7 80h-9Fh, eight values a byte, most significant bit first.
// A set bit masks its value: the table entry is the byte sent after DLE in
// its place (value + 40h below 20h, value - 20h above); 0 means unmasked.
#pragma once

#include <cstdint>

void quote_table_from_bitmap(const uint8_t bitmap[8], uint8_t table[256]);
// The four predefined sets.
inline constexpr uint8_t quote_sets[4][8] = {
    {0x94, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00},  // 00 03 05 10 11 13 15
    {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00},  // 03 05 10 11 13 15
    {0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x50, 0x00},  // as above, 91 93
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // all of 00-1F and 80-9F
};
