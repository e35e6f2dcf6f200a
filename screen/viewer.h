// The backlog viewer: a pane above the terminal that shows older lines, and
// the backlog save.
//
// While open, rows 1 to H (H = view_lines, read at every operation) show
// backlog lines in color2, row H + 1 is the " BACK LOG " bar in color3, and
// the terminal goes on in the region below the bar. view_top is the
// relative line number (-1 the newest finished line) of the pane's top row.
// Every new line moves every relative number by one, so the terminal lowers
// view_top at each new line, open or not, and steps the pane forward when
// its top line has dropped out of the store. The pane never shows the line
// in progress.
#pragma once

#include <cstdint>

#include "platform/pc.h"

// Opens the pane on lines -H-1 to -2, moving the terminal's text down under
// the bar when the cursor is too high: 0, or -1 when fewer than H + 2 lines
// are held or the viewer is already open (nothing changes then).
int viewer_enter();
// Closes the pane and gives the terminal its rows back, showing again there
// the lines that precede the terminal's; nothing when closed.
void viewer_leave();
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

// Appends every line held, oldest first, and then the line in progress up to
// the cursor, each with CR LF, to the file: 0, or -1 when it cannot be opened
// (nothing written then).
int backlog_save(const char* name);
// The file Alt-W saves to, in the current directory, from the terminal and
// from a transfer alike.
constexpr char backlog_save_name[] = "TSUBAME.TMP";

// The backlog's keys, the same in the terminal and during a transfer:
// Alt-W saves; Up, PgUp, Left, Home and Alt-E and Alt-R open the viewer or
// move towards older text; Down, PgDn, Right and Alt-X and Alt-C move towards
// newer text; End and Alt-Z close it. Runs the key with this scan code as the
// viewer's state has it: true when it is one of them, even where it does
// nothing in that state.
bool viewer_key(uint8_t scan);

// Closed, view_top 0. For tests.
void viewer_reset();
