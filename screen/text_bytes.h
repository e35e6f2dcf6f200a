// What a byte is in the text the screen shows, the same answer for every
// writer in the screen module (the terminal, the windows, the entry field,
// the ANSI terminal's parser); and a number as such text, for every module
// that writes one.
#pragma once

#include <cstdint>

#include "platform/sjis_class.h"

// A control code: 00h-1Fh and 7Fh.
constexpr bool is_control(uint8_t b) {
    return b < 0x20 || b == 0x7F;
}

// A Shift-JIS lead byte waits in a latch (0: none) for the byte after it,
// which makes a pair with it only when it is a trail byte.
enum sjis_take : uint8_t {
    sjis_single,  // b stands on its own: no lead byte waited and b is none
    sjis_held,    // b is a lead byte and now waits
    sjis_pair,    // b is the trail byte of the lead byte that waited
    sjis_broken,  // the lead byte that waited has no trail (it shows as "?"); b is yet to be taken
};

// Takes b into the latch *lead, which is empty again after a pair or a
// broken lead; the lead byte that waited is the value *lead had before.
constexpr sjis_take sjis_latch(uint8_t* lead, uint8_t b) {
    if (*lead != 0) {
        const bool trail = sjis_trail_byte(b);
        *lead = 0;
        return trail ? sjis_pair : sjis_broken;
    }
    if (!sjis_lead_byte(b)) return sjis_single;
    *lead = b;
    return sjis_held;
}

// The decimal digits of value and a NUL into out (11 bytes of room); gives
// the count of digits.
inline int decimal_text(uint32_t value, char* out) {
    char reversed[10];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    out[n] = '\0';
    return n;
}
