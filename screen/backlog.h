// The backlog store: a ring of line slots of backlog_slot_size bytes (a
// length byte and up to backlog_line_max bytes shown: the plain terminal's
// 80 columns, the ANSI terminal's as wide as the screen) that the terminals
// fill and the viewer and the backlog save read. Beside a slot, the
// characters its bytes cannot say (the ANSI terminal's code points: what
// Shift-JIS lacks, the DEC glyphs, symbols a UTF-8 host counts narrow) are
// kept only for a line that has any, a word a cell in a block of its own, so
// a line of Shift-JIS costs one pointer more. Lines are numbered relative to the
// line in progress: 0 is that line, -1 the newest finished one, down to
// -backlog_held(). Every new line moves every number by one.
#pragma once

#include <cstdint>

#include "screen/screen_state.h"

constexpr int backlog_line_max = screen_max_side;
constexpr int backlog_slot_size = backlog_line_max + 1;

// Allocates and zero-fills the store for backlog_lines and starts it empty;
// 0, or -1 when there is no memory (nothing changes then). With backlog_lines
// 0 the block is one slot that every line reuses and no finished line is held.
int backlog_init();
// The slot of a relative line number (-1 the newest finished line, 0 the
// line in progress).
int16_t backlog_slot(int16_t relative);

// The finished lines held.
int backlog_held();
// The bytes of a line (backlog_line_max of room), and the length its slot
// gives (at most backlog_line_max). For the line in progress the length is
// still the slot's previous line's: its writer knows how far it is.
const uint8_t* backlog_text(int relative);
int backlog_length(int relative);

// The line in progress: byte b at column col, or n bytes from col on.
void backlog_store_byte(int col, uint8_t b);
void backlog_store_bytes(int col, const uint8_t* bytes, int n);
// The line in progress is finished at len bytes and the next one begun.
void backlog_finish_line(int len);
// Adds a finished line of len bytes (cut at backlog_line_max) in place of
// the line in progress: the ANSI terminal's lines that scroll off. codes,
// when not null, holds len code points in the video's form (0 where the
// byte stands, a wide character's in both its cells). 0, or -1 without a
// store (nothing changes then). Without memory for the code points the
// line keeps its bytes alone.
int backlog_push_line(const uint8_t* text, int len, const uint32_t* codes);
// The code points of a line's cells into out (backlog_line_max), in the
// video's form; false, and out all 0, for a line without any.
bool backlog_codes(int relative, uint32_t* out);

// Frees the store and clears the state. For tests.
void backlog_reset();
