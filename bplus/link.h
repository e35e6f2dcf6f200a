// The byte service under the B Plus packet layer: timed reads that the
// cancel key (space bar) can end, sends that wait for the driver, the
// control-character masking both ways, the keys that stay live during a
// transfer (the backlog viewer's, Alt-W), the keep-alive wait, and clocks.
//
// Masking: a byte of the quote set goes on the wire as DLE and its
// replacement (a value below 20h + 40h, else - 20h). Reading, DLE and the
// next byte d give d - 40h for d below 60h and d + 20h above, within
// 40h-7Fh; outside that range d's low five bits, plus 80h when d is 60h or
// more, so a read always yields a byte 0-255.
//
// A dead line ends every wait: once the line's carrier, on at some time in
// the session, has dropped (the host hung up) a read gives code_line_lost as
// soon as the bytes that came before are read; a send that the line refuses
// for 16 seconds, or that the user cancels, gives up, and from then on every
// send and read of the session gives code_line_stuck at once.
#pragma once

#include <cstdint>

#include "bplus/codes.h"

constexpr uint8_t cancel_key = 0x20;

// A byte, code_cancel, or code_timeout after n whole seconds of the DOS
// clock; code_line_lost or the code of a send that gave up.
int16_t get_byte_timed(int seconds);
int16_t get_byte();  // 16 seconds
// The bytes received and not yet read, for a reader that takes them in a
// run: their count and *run the first, without waiting. When none is left
// over from the last run, the receive ring's bytes are taken at once, as
// many as it holds (up to a block); 0 when it holds none, or a send has
// given up. The readers above give these first.
int link_run(const uint8_t** run);
// The first count bytes of the run are read.
void link_take(int count);
// The byte that DLE and d stand for.
uint8_t dle_decode(uint8_t d);
// A byte with DLE masking undone; a bare byte of the quote set + 256; or a
// negative code of get_byte.
int16_t get_unmasked_byte();
// 0 once the driver took the byte. While the line refuses it the keys stay
// live; code_cancel for the cancel key, code_line_lost, code_line_stuck after
// 16 seconds, or at once the code of an earlier send that gave up.
int16_t send_byte(uint8_t byte);
// The n bytes in order, in runs as the driver takes them, with the same
// wait: the 16 seconds start again whenever some of them go.
int16_t send_bytes(const uint8_t* bytes, int n);
int16_t send_masked_byte(int byte);     // the same; a masked byte is two sends
int16_t send_string(const char* text);  // the same, up to the first that fails
void set_quote_set(const uint8_t bitmap[8]);
void select_quote_set(int index);
// The transfer keys served (the UI table's serve_keys).
void transfer_key_check();
// Then the code (1-255) of a waiting plain character, taken (the table's
// read_char); or -1.
int16_t transfer_getkey();
int second_of_minute();
void get_dos_time(uint8_t hms[3]);

// A session begins: the line's carrier as it stands now, no send given up,
// nothing read ahead.
void link_session_start();
// 0, or the code every send and read of this session gives since a send gave up.
int16_t link_failure();

void link_reset();  // empty quote table, keep-alive mark and clocks forgotten. For tests.
