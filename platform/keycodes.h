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
