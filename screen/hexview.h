// The hex view (Alt-H): the received bytes in the terminal region as rows of
// 16 hex pairs, one blank between, with their printable ASCII beside ("."
// for any other byte). A row fills as its bytes come, across runs; a full
// row makes way for the next one on the row below, the region scrolling
// at its foot.
//
// The text goes on beneath it: the plain terminal draws into a hidden copy
// of the region (hexview_cover_begin/end around its writes), the ANSI
// terminal keeps its own screen unflushed; closing the view shows the text
// as it now stands. The log and the backlog take the text as always.
#pragma once

#include <cstdint>

constexpr int hexview_row_bytes = 16;
constexpr int hexview_row_chars = 3 * hexview_row_bytes - 1 + 2 + hexview_row_bytes;  // 65

// Row text for n (0 to 16) bytes in hexview_row_chars chars (no NUL): the
// pairs, blanks where bytes are still to come, two blanks, the ASCII.
void hexview_format_row(const uint8_t* bytes, int n, char* out);

bool hexview_active();
// Opens the view over a blanked region: 0, or -1 without memory for the
// hidden copy (nothing changes then).
int hexview_open();
// The text again, as it now stands.
void hexview_close();
// Received bytes into the rows.
void hexview_write(const uint8_t* bytes, int n);
// Around a write of the plain terminal while the view is open: the text's
// region and cursor put back, then the view's. Nothing otherwise.
void hexview_cover_begin();
void hexview_cover_end();

void hexview_reset();  // closed and freed, drawing nothing. For tests.
