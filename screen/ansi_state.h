// The ANSI terminal's state layer: it carries out what the parser hands on
// (ansi_state_callbacks) on the cursor, the modes, the pen, the tab stops,
// the character sets and the scroll region, writes characters through the
// screen layer and answers the host's queries through the reply queue.
#pragma once

#include <cstdint>

#include "screen/ansi_charset.h"
#include "screen/ansi_internal.h"
#include "screen/ansi_parser.h"
#include "screen/ansi_pen.h"
#include "screen/ansi_replies.h"
#include "screen/ansi_screen.h"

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
    int top = 0, bottom = 0;  // the scroll region, inclusive
    bool tabs[ansi_cols] = {};
    ansi_saved_cursor saved[2] = {};  // one per plane

    uint8_t last_ch[2] = {0, 0};  // the last graphic character, for REP
    uint32_t last_code = 0;       // its code point where its bytes cannot say it
    int last_width = 0;
    int ambiguous_width = 2;  // the columns the host counts an ambiguous character
};

// The parser's callbacks, each taking the ansi_state as its user pointer.
extern const ansi_parser_callbacks ansi_state_callbacks;

// Every mode at its start (the colours from color1), the tab stops every
// 8 columns, both planes blank and the cursor home, writing to screen (set
// up for its rows) and answering into replies.
void ansi_state_start(ansi_state* s, ansi_screen* screen, ansi_replies* replies);
