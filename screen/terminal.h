// Terminal output: the plain terminal, or the ANSI terminal in its place.
//
// term_putc shows one received byte in the terminal region and copies what
// it shows into the backlog (screen/backlog.h). There is no escape-sequence interpretation: control
// codes other than the handful below show as visible letters (code + 40h)
// in the control colour, so the host never controls the user's terminal.
//   00h, 0Ah, 0Bh, FFh ignored; 07h bell; 08h back one column; 09h tab to the
//   next multiple of 8; 0Dh new line; 1Ah blank the region and home; 1Eh home.
// Shift-JIS pairs are drawn when the trail byte arrives and never start in
// column 79; a lead byte whose next byte is no trail byte shows as "?" and
// that byte as itself. With the ANSI terminal on (screen/ansi.h), term_putc and
// term_newline hand the bytes to it instead, and its lines reach the
// backlog as they scroll off.
#pragma once

#include <cstdint>

#include "screen/backlog.h"
#include "screen/screen_state.h"
#include "screen/text_bytes.h"

void term_putc(uint8_t b);
// Shows len bytes as len term_putc calls would, to the cell, the cursor and
// the backlog byte; a run of single-byte characters, or of Shift-JIS pairs,
// is drawn and stored at once (the ANSI terminal takes the whole write).
void term_write(const uint8_t* bytes, int len);
void term_newline();
// Shows a text of the program's own on a line of its own, in the terminal
// as the host's text is shown (the backlog keeps it where it happened).
void term_show_notice(const char* text, int len);
