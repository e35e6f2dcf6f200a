// What a byte is in the text the screen shows, the same answer for every
// writer in the screen module (the terminal, the windows, the entry field,
// the ANSI terminal's parser).
#pragma once

#include <cstdint>

#include "platform/sjis_class.h"

// A control code: 00h-1Fh and 7Fh.
constexpr bool is_control(uint8_t b) {
    return b < 0x20 || b == 0x7F;
}

// A Shift-JIS lead byte (81h-9Fh, E0h-FCh).
constexpr bool is_sjis_lead(uint8_t b) {
    return sjis_lead_byte(b);
}
