// The ANSI terminal's state record: the cursor, the modes, the pen, the tab
// stops, the character sets and the scroll region, as the state layer and
// the character writer below it keep them.
#pragma once

#include <cstdint>

#include "screen/ansi_charset.h"
#include "screen/ansi_internal.h"
#include "screen/ansi_pen.h"

struct ansi_screen;
struct ansi_replies;

struct ansi_saved_cursor {
    int row, col;
    ansi_pen pen;
    uint8_t g[2];
    uint8_t gl;
    bool origin;
    bool wrap_pending;
};

struct ansi_state {
    ansi_screen* screen = nullptr;    // where characters go
    ansi_replies* replies = nullptr;  // where answers go

    int row = 0, col = 0;
    bool wrap_pending = false;  // at the last column: the next character wraps first
    ansi_pen pen = {};
    uint8_t attr = 0;        // what the pen writes
    uint8_t erase_attr = 0;  // what erasing fills with: the pen's background
    uint8_t default_fg = 7, default_bg = 0;
    uint8_t g[2] = {cs_ascii, cs_ascii};
    uint8_t gl = 0;
    bool autowrap = true, origin = false, insert = false, newline_mode = false;
    bool app_cursor = false, cursor_shown = true;
    bool app_keypad = false;  // ESC =: the keypad sends ESC O and its key
    int top = 0, bottom = 0;  // the scroll region, inclusive
    bool tabs[ansi_max_cols] = {};
    ansi_saved_cursor saved[2] = {};  // one per plane

    uint8_t last_ch[2] = {0, 0};  // the last graphic character, for REP
    uint32_t last_code = 0;       // its code point where its bytes cannot say it
    int last_width = 0;
    int ambiguous_width = 2;  // the columns the host counts an ambiguous character
};
