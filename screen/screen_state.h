// The screen module's state: one record, its fields named as the screen
// speaks of them, and one reset (screen_state_reset) for all of it.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "screen/terminal.h"

struct screen_state {
    uint16_t screen_cols = 0;  // the screen's size, measured once at start
    uint16_t screen_rows = 0;
    screen_pos term_cursor = {0, 0};         // where the next received byte shows
    screen_rect term_region = {0, 0, 0, 0};  // the rows the terminal writes and scrolls
    backlog_store backlog = {nullptr, -1, 0, 0, 0};
    bool viewer_open = false;                // the backlog viewer's pane is shown
    int16_t view_top = 0;                    // relative number of the pane's top line
    screen_rect viewer_pane = {0, 0, 0, 0};  // rows 1 to H + 1, the bar included; set at opening
};

extern screen_state scr;

// Everything back to the start: the backlog freed, the viewer closed, no
// window open, no search in progress, the size, cursor and region zero.
void screen_state_reset();
