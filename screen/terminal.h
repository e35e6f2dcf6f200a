// Terminal output and the backlog store.
//
// term_putc shows one received byte in the terminal region and copies what
// it shows into the backlog: a ring of 81-byte line slots (a length byte and
// the 80 bytes shown). There is no escape-sequence interpretation: control
// codes other than the handful below show as visible letters (code + 40h)
// in the control colour, so the host never controls the user's terminal.
//   00h, 0Ah, 0Bh, FFh ignored; 07h bell; 08h back one column; 09h tab to the
//   next multiple of 8; 0Dh new line; 1Ah blank the region and home; 1Eh home.
// Shift-JIS pairs are drawn when the trail byte arrives and never start in
// column 79. With the ANSI terminal on (screen/ansi.h), term_putc and
// term_newline hand the bytes to it instead, and its lines reach the
// backlog as they scroll off.
#pragma once

#include <cstdint>

#include "platform/sjis_class.h"

constexpr int backlog_slot_size = 81;
constexpr int term_columns = 80;

struct backlog_store {
    uint8_t* lines;        // backlog_lines + 1 slots of backlog_slot_size bytes
    int16_t last_index;    // highest slot of the ring: backlog_lines - 1 (-1: no ring)
    int16_t cur_line;      // the slot being filled
    int16_t line_count;    // finished lines held, 0 to last_index (0 with no ring)
    uint8_t pending_lead;  // a lead byte waiting for its trail byte, or 0
};

// A Shift-JIS lead byte (81h-9Fh, E0h-FCh).
inline bool is_sjis_lead(uint8_t b) {
    return sjis_lead_byte(b);
}

// Allocates and zero-fills the store for backlog_lines and starts it empty;
// 0, or -1 when there is no memory (nothing changes then). With backlog_lines
// 0 the block is one slot that every line reuses and no finished line is held.
int backlog_init();
// The slot of a relative line number (-1 the newest finished line, 0 the
// line in progress).
int16_t backlog_slot(int16_t relative);
void term_putc(uint8_t b);
// Shows len bytes as len term_putc calls would, to the cell, the cursor and
// the backlog byte; a run of single-byte characters, or of Shift-JIS pairs,
// is drawn and stored at once (the ANSI terminal takes the whole write).
void term_write(const uint8_t* bytes, int len);
void term_newline();
// Shows a text of the program's own on a line of its own, in the terminal
// as the host's text is shown (the backlog keeps it where it happened).
void term_show_notice(const char* text, int len);
// Adds a finished line of len bytes (at most term_columns) to the backlog
// as if the terminal had shown it: the ANSI terminal's lines that scroll off.
void backlog_push_line(const uint8_t* text, int len);

// Frees the store and clears the state. For tests.
void backlog_reset();
