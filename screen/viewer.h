// The backlog viewer: a pane above the terminal that shows older lines.
//
// view_top is the relative line number (-1 the newest finished line) of the
// pane's top row. Every new line moves every relative number by one, so the
// terminal lowers view_top at each new line, open or not, and steps the pane
// forward when its top line has dropped out of the store.
#pragma once

#include <cstdint>

extern bool viewer_open;  // the pane is shown
extern int16_t view_top;  // relative number of the pane's top line

// One line towards newer text: 0, or -1 when the viewer is closed or line -1
// is already at the bottom.
int viewer_line_forward();

// Closed, view_top 0. For tests.
void viewer_reset();
