// The backlog viewer's pane: the backlog lines it shows and its steps
// through them, below the terminals that feed the backlog (they call
// viewer_follow_new_line) and below the viewer's opening and closing
// (screen/viewer.h), which know the terminals.
//
// While open, rows 1 to H (H = view_lines, read at every operation) show
// backlog lines in color2 and row H + 1 is the " BACK LOG " bar in color3.
// view_top is the relative line number (-1 the newest finished line) of
// the pane's top row. The pane never shows the line in progress.
#pragma once

#include <cstdint>

// One line towards older text: 0, or -1 when the viewer is closed or the
// oldest line is already at the top.
int viewer_line_back();
// One line towards newer text: 0, or -1 when the viewer is closed or line -1
// is already at the bottom.
int viewer_line_forward();
// H lines towards older text, stopping at the oldest; nothing when closed.
void viewer_page_back();
// H lines towards newer text, stopping with line -2 at the bottom; nothing
// when closed.
void viewer_page_forward();

// A new line has reached the backlog, moving every relative number by one:
// view_top follows, open or not, and an open pane whose top line has
// dropped out of the store steps forward.
void viewer_follow_new_line();

// The pane's height, view_lines.
int viewer_pane_height();
// Draws held line relative (nothing for a line not held) at screen row
// viewer_pane.top + i in attr; the cells right of it are left as they are.
void viewer_draw_line(int relative, int i, uint8_t attr);
// The bar under a pane of h rows, across the screen.
void viewer_draw_bar(int h);
