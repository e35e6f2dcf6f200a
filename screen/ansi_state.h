// The ANSI terminal's state layer: it carries out what the parser hands on
// (ansi_state_callbacks) on the cursor, the modes, the pen, the tab stops,
// the character sets and the scroll region, writes characters through the
// screen layer and answers the host's queries through the reply queue.
#pragma once

#include "screen/ansi_parser.h"
#include "screen/ansi_record.h"
#include "screen/ansi_replies.h"
#include "screen/ansi_screen.h"

// The parser's callbacks, each taking the ansi_state as its user pointer.
extern const ansi_parser_callbacks ansi_state_callbacks;

// Every mode at its start (the colours from color1), the tab stops every
// 8 columns, both planes blank and the cursor home, writing to screen (set
// up for its rows) and answering into replies.
void ansi_state_start(ansi_state* s, ansi_screen* screen, ansi_replies* replies);

// The screen takes a new size, as a terminal window resized: rows that no
// longer fit go from the foot up to the cursor's row, then from the top
// (the main screen's to the backlog), so the cursor stays on its line; the
// columns are clipped on the right or grow blank, new columns with a tab
// stop every 8; the scroll region is the whole screen again and a pending
// wrap is dropped. 0, or -1 without memory (nothing changes then).
int ansi_state_resize(ansi_state* s, int cols, int rows);
