// The BIOS key codes: scan code in the high byte, character in the low byte
// (0 for a key with no character). The keyboard decoders make them and the
// program's command and viewer tables read them, so both spell them here.
// Pure and header-only, like the byte classes.
#pragma once

#include <cstdint>

constexpr uint8_t key_scan(uint16_t code) {
    return static_cast<uint8_t>(code >> 8);
}
constexpr uint8_t key_char(uint16_t code) {
    return static_cast<uint8_t>(code & 0xFF);
}
// A key with no character of its own: Alt-letters, function and cursor keys.
constexpr bool key_is_extended(uint16_t code) {
    return code != 0 && key_char(code) == 0;
}

// Characters and their controls.
constexpr uint16_t key_esc = 0x011B;
constexpr uint16_t key_backspace = 0x0E08;
constexpr uint16_t key_ctrl_backspace = 0x0E7F;
constexpr uint16_t key_tab = 0x0F09;
constexpr uint16_t key_back_tab = 0x0F00;  // Shift-Tab
constexpr uint16_t key_enter = 0x1C0D;
constexpr uint16_t key_ctrl_enter = 0x1C0A;
constexpr uint16_t key_ctrl_j = 0x240A;
constexpr uint16_t key_space = 0x3920;
constexpr uint16_t key_ctrl_2 = 0x0300;  // the NUL character: code 0 would mean no key
constexpr uint16_t key_ctrl_6 = 0x071E;
constexpr uint16_t key_ctrl_minus = 0x0C1F;
constexpr uint16_t key_ctrl_rbracket = 0x1B1D;  // Ctrl-]
constexpr uint16_t key_ctrl_backslash = 0x2B1C;

// Alt with a letter: the letter's scan code alone.
constexpr uint16_t key_alt_q = 0x1000;
constexpr uint16_t key_alt_w = 0x1100;
constexpr uint16_t key_alt_e = 0x1200;
constexpr uint16_t key_alt_r = 0x1300;
constexpr uint16_t key_alt_t = 0x1400;
constexpr uint16_t key_alt_y = 0x1500;
constexpr uint16_t key_alt_u = 0x1600;
constexpr uint16_t key_alt_i = 0x1700;
constexpr uint16_t key_alt_o = 0x1800;
constexpr uint16_t key_alt_p = 0x1900;
constexpr uint16_t key_alt_a = 0x1E00;
constexpr uint16_t key_alt_s = 0x1F00;
constexpr uint16_t key_alt_d = 0x2000;
constexpr uint16_t key_alt_f = 0x2100;
constexpr uint16_t key_alt_g = 0x2200;
constexpr uint16_t key_alt_h = 0x2300;
constexpr uint16_t key_alt_j = 0x2400;
constexpr uint16_t key_alt_k = 0x2500;
constexpr uint16_t key_alt_l = 0x2600;
constexpr uint16_t key_alt_z = 0x2C00;
constexpr uint16_t key_alt_x = 0x2D00;
constexpr uint16_t key_alt_c = 0x2E00;
constexpr uint16_t key_alt_v = 0x2F00;
constexpr uint16_t key_alt_b = 0x3000;
constexpr uint16_t key_alt_n = 0x3100;
constexpr uint16_t key_alt_m = 0x3200;

// Alt with the top row: 1-9 run on from key_alt_1, then 0, - and =.
constexpr uint16_t key_alt_1 = 0x7800;
constexpr uint16_t key_alt_0 = 0x8100;
constexpr uint16_t key_alt_minus = 0x8200;
constexpr uint16_t key_alt_equals = 0x8300;

// Function keys: F1-F10 run on from key_f1; F11 and F12 came later.
constexpr uint16_t key_f1 = 0x3B00;
constexpr uint16_t key_f10 = 0x4400;
constexpr uint16_t key_f11 = 0x8500;
constexpr uint16_t key_f12 = 0x8600;

// Cursor and editing keys.
constexpr uint16_t key_home = 0x4700;
constexpr uint16_t key_up = 0x4800;
constexpr uint16_t key_page_up = 0x4900;
constexpr uint16_t key_left = 0x4B00;
constexpr uint16_t key_right = 0x4D00;
constexpr uint16_t key_end = 0x4F00;
constexpr uint16_t key_down = 0x5000;
constexpr uint16_t key_page_down = 0x5100;
constexpr uint16_t key_insert = 0x5200;
constexpr uint16_t key_delete = 0x5300;
// Shift with PgUp and PgDn: a PC gives the plain key, but a terminal that
// sends the cursor keys to the host keeps these for its own scroll-back, so
// they have codes of their own, on scan codes no PC key uses.
constexpr uint16_t key_shift_page_up = 0xB000;
constexpr uint16_t key_shift_page_down = 0xB100;

// Modified cursor, editing and function keys. Ctrl and Alt with them, and
// Shift with the function keys, have the PC's own codes; Shift with a cursor
// or editing key has none there (a PC gives the plain key), so these take
// scan codes no PC key uses, beside Shift-PgUp and Shift-PgDn. The ANSI
// terminal sends them on in xterm's form; everything else takes the plain key.
constexpr uint8_t key_mod_shift = 1;  // the bits of xterm's modifier parameter, less one
constexpr uint8_t key_mod_alt = 2;
constexpr uint8_t key_mod_ctrl = 4;

struct key_modified_row {
    uint16_t plain;
    uint16_t shift, alt, ctrl;  // 0: no code of its own
};

constexpr key_modified_row key_modified_rows[] = {
    {key_up, 0xB200, 0x9800, 0x8D00},
    {key_down, 0xB300, 0xA000, 0x9100},
    {key_right, 0xB400, 0x9D00, 0x7400},
    {key_left, 0xB500, 0x9B00, 0x7300},
    {key_home, 0xB600, 0x9700, 0x7700},
    {key_end, 0xB700, 0x9F00, 0x7500},
    {key_insert, 0xB800, 0xA200, 0x9200},
    {key_delete, 0xB900, 0xA300, 0x9300},
    {key_page_up, key_shift_page_up, 0x9900, 0x8400},
    {key_page_down, key_shift_page_down, 0xA100, 0x7600},
    {0x3C00, 0x5500, 0x6900, 0x5F00},  // F2 (F1 stays the menu's, modified or not)
    {0x3D00, 0x5600, 0x6A00, 0x6000},
    {0x3E00, 0x5700, 0x6B00, 0x6100},
    {0x3F00, 0x5800, 0x6C00, 0x6200},
    {0x4000, 0x5900, 0x6D00, 0x6300},
    {0x4100, 0x5A00, 0x6E00, 0x6400},
    {0x4200, 0x5B00, 0x6F00, 0x6500},
    {0x4300, 0x5C00, 0x7000, 0x6600},
    {key_f10, 0x5D00, 0x7100, 0x6700},
    {key_f11, 0x8700, 0x8B00, 0x8900},
    {key_f12, 0x8800, 0x8C00, 0x8A00},
};

// The code of plain with the modifier bits: one modifier counts, Ctrl before
// Alt before Shift (but Shift with the pages stays the scroll-back's); the
// plain key where there is no code.
constexpr uint16_t key_with_modifiers(uint16_t plain, uint8_t mods) {
    for (const key_modified_row& r : key_modified_rows) {
        if (r.plain != plain) continue;
        if ((mods & key_mod_shift) != 0 && r.shift == key_shift_page_up) return r.shift;
        if ((mods & key_mod_shift) != 0 && r.shift == key_shift_page_down) return r.shift;
        if ((mods & key_mod_ctrl) != 0) return r.ctrl;
        if ((mods & key_mod_alt) != 0) return r.alt;
        if ((mods & key_mod_shift) != 0) return r.shift;
        return plain;
    }
    return plain;
}

// A modified key's plain key and its one modifier bit (0 for any other key).
constexpr uint16_t key_without_modifiers(uint16_t code, uint8_t* mods) {
    *mods = 0;
    for (const key_modified_row& r : key_modified_rows) {
        *mods = code == r.shift  ? key_mod_shift
                : code == r.alt  ? key_mod_alt
                : code == r.ctrl ? key_mod_ctrl
                                 : 0;
        if (*mods != 0) return r.plain;
    }
    return code;
}

// The plain key of a modified one, for what knows only the plain keys.
constexpr uint16_t key_unmodified(uint16_t code) {
    uint8_t mods = 0;
    return key_without_modifiers(code, &mods);
}

// The keypad, as the PC gives it with NumLock on: the cursor key's scan code
// with the digit, * - + from their own keys, Enter and / from E0h. What it
// sends a host in the keypad's application mode is ESC O and the final here.
struct key_pad_row {
    uint16_t code;
    char final_byte;
};

constexpr key_pad_row key_pad_rows[] = {
    {0x5230, 'p'}, {0x4F31, 'q'}, {0x5032, 'r'}, {0x5133, 's'}, {0x4B34, 't'}, {0x4C35, 'u'},
    {0x4D36, 'v'}, {0x4737, 'w'}, {0x4838, 'x'}, {0x4939, 'y'}, {0x532E, 'n'}, {0x372A, 'j'},
    {0x4A2D, 'm'}, {0x4E2B, 'k'}, {0xE02F, 'o'}, {0xE00D, 'M'},
};
