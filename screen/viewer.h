// The backlog viewer: a pane above the terminal that shows older lines
// (screen/viewer_pane.h), its opening and closing over the plain or the
// ANSI terminal, its keys, and the backlog save.
//
// While open, the plain terminal goes on in the region below the bar; the
// ANSI terminal's screen stays where the host put it, the pane covering its
// top rows until it closes.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "screen/viewer_pane.h"

// Opens the pane on lines -H-1 to -2, moving the terminal's text down under
// the bar when the cursor is too high: 0, or -1 when fewer than H + 2 lines
// are held or the viewer is already open (nothing changes then).
int viewer_enter();
// Closes the pane and gives the terminal its rows back, showing again there
// the lines that precede the terminal's; nothing when closed.
void viewer_leave();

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
