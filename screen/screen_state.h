// The screen module's state: one record, its fields named as the screen
// speaks of them, the start of the screen and one reset (screen_state_reset)
// for all of it. The record is the bottom of the module: every unit may
// read it; the start and the reset, which reach every unit, live above
// them all (screen_start.cpp).
#pragma once

#include <cstdint>

#include "platform/pc.h"

constexpr int term_columns = 80;  // the terminal's text columns, however wide the screen
// The screen's smallest size, and the largest side (positions are bytes).
constexpr int screen_min_cols = 80;
constexpr int screen_min_rows = 16;
constexpr int screen_max_side = 255;

struct backlog_store {
    uint8_t* lines;        // backlog_lines + 1 slots of backlog_slot_size bytes
    int16_t last_index;    // highest slot of the ring: backlog_lines - 1 (-1: no ring)
    int16_t cur_line;      // the slot being filled
    int16_t line_count;    // finished lines held, 0 to last_index (0 with no ring)
    uint8_t pending_lead;  // the plain terminal's lead byte waiting for its trail byte, or 0
    uint32_t** codes;      // per slot, the code points its bytes cannot say, or null (backlog.cpp)
};

struct screen_state {
    uint16_t screen_cols = 0;  // the screen's size, measured at start (then followed, ANSI)
    uint16_t screen_rows = 0;
    screen_pos term_cursor = {0, 0};         // where the next received byte shows
    screen_rect term_region = {0, 0, 0, 0};  // the rows the terminal writes and scrolls
    backlog_store backlog = {nullptr, -1, 0, 0, 0, nullptr};
    bool viewer_open = false;                // the backlog viewer's pane is shown
    int16_t view_top = 0;                    // relative number of the pane's top line
    screen_rect viewer_pane = {0, 0, 0, 0};  // rows 1 to H + 1, the bar included; set at opening
};

extern screen_state scr;

// Reads the screen size from the BIOS data area, once, before the
// configuration file (which checks the viewer's height against the rows).
void screen_measure();
// Allocates the backlog, clears the screen, draws the title bar, closes the
// viewer and homes the terminal to column 0, row 1; -1 when the backlog's
// memory cannot be had (nothing is drawn then).
// The frame: row 0 the title bar with the status cells at its right end;
// rows 1 to rows-2 the terminal region (the cursor stays on rows 1 to
// rows-3); row rows-1 is blank and belongs to nobody. The ANSI terminal
// (screen/ansi.h) takes every row below the title bar instead.
int screen_setup();

// With the ANSI terminal running, the screen takes the size of the user's
// window (80 x 16 at least, 255 a side at most): the video, the ANSI
// terminal's screen and the title bar follow it (the status cells are the
// caller's to draw again). Nothing while the backlog viewer, the hex view
// or a pop-up is open, nor for the plain terminal, which keeps its frame.
// True when the size changed.
bool screen_follow_window();

// Everything back to the start: the backlog freed, the viewer closed, no
// window open, no search in progress, the size, cursor and region zero.
void screen_state_reset();
// Size, cursor and region back to zero. For tests.
void screen_reset();
