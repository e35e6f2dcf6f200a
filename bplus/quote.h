// The quote table from an 8-byte quote-set bitmap: bytes 0-3 cover 00h-1Fh
// and bytes 4-7 80h-9Fh, eight values a byte, most significant bit first.
// A set bit masks its value: the table entry is the byte sent after DLE in
// its place (value + 40h below 20h, value - 20h above); 0 means unmasked.
#pragma once

#include <cstdint>

void quote_table_from_bitmap(const uint8_t bitmap[8], uint8_t table[256]);
extern const uint8_t quote_sets[4][8];  // the four predefined sets
