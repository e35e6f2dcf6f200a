// The ANSI terminal's characters as the state layer writes them: through
// the character sets, wrapping at the edge, inserting in insert mode, each
// as wide as the host counts it; REP; the index that scrolls the region.
#pragma once

#include <cstdint>

#include "screen/ansi_record.h"

// The parser's text (ASCII, kana, whole Shift-JIS pairs and the marks of
// characters Shift-JIS lacks) at the cursor.
void ansi_print_text(ansi_state* s, const uint8_t* bytes, int len);
// The last graphic character again, n times (at most a screenful).
void ansi_print_repeat(ansi_state* s, int n);
// The cursor a row down, the region scrolling up at its bottom.
void ansi_print_index_down(ansi_state* s);
// The columns the host counts an East Asian ambiguous character: as set,
// else one for a UTF-8 host and two for the Japanese codes.
int ansi_print_ambiguous_width();
