// B Plus as the rest of the program sees it: one session at a time, run
// over the open serial line, with its options, the result codes, the table
// through which it shows its progress and asks the user (bplus/ui_ops.h),
// the reset, the bytes a session read past its end, its clock and its
// decimal formatter. Everything else in bplus/ is the module's own.
#pragma once

#include <cstdint>

#include "bplus/ui_ops.h"

// The result codes: 16-bit signed. 0 or more is success (a byte or a
// count); the negative values below are the failures.
constexpr int16_t code_failed = -1;           // a failed operation, or no free buffer
constexpr int16_t code_cancel = 0x20 - 256;   // -224: the cancel key (space bar)
constexpr int16_t code_timeout = -257;        // nothing arrived within the time-out
constexpr int16_t code_stop = -259;           // a failure packet arrived, or cancel inside a packet
constexpr int16_t code_too_many_naks = -260;  // more than 16 NAKs were due
constexpr int16_t code_line_lost = -261;      // the line hung up (its carrier dropped)
constexpr int16_t code_line_stuck = -262;     // the line took nothing for 16 seconds, or the
                                              // user gave up on a send it held

constexpr int16_t session_cancelled = -2;  // a session ended by the user or a lost line

struct session_options {
    uint8_t block_size_offer;    // offered block size, in units of 128 bytes
    uint16_t estimate_interval;  // data packets between two estimates
    // Where the host's files land, as the user named the directory; null or
    // empty for the current directory. A name the user types is taken as
    // typed.
    const char* download_dir;
};
inline constexpr session_options default_session_options = {8, 4, nullptr};

// Runs one session: 0 when it finished normally, else a negative code.
// A null options record stands for default_session_options.
int16_t bplus_session(const session_options* options);

// Everything back to the start: the link, the packet pool and engine, the
// file services, the session's agreed values and the names freed.
void bplus_reset();

// Up to n of the bytes read from the ring ahead of need and not given to the
// session, oldest first, taken; the count, 0 when none is left. After a
// session they are the host's next bytes (text it sent straight after its
// last frame): whoever reads the line next takes these first.
int link_take_leftover(uint8_t* buf, int n);

// flag non-zero: marks now and gives 0; zero: waits for a plain character,
// sending DLE ";" about every 8 seconds meanwhile, and gives it. For the
// questions a transfer asks, which keep the host waiting.
int16_t keep_alive_getkey(int flag);

// Seconds that keep rising across midnight.
int32_t clock_seconds();

// Writes value (unsigned decimal) and a NUL at dest, or at the cursor when
// dest is null; the cursor stays on the NUL. Gives the cursor, or null
// (nothing written) when no destination was ever given.
char* format_decimal(uint32_t value, char* dest);

// The rules for a name the host gives, which every protocol's downloads
// follow.
// Leaves only the name's last component (after the last "\" or "/"; a
// Shift-JIS trail byte is no separator) without any drive prefix ("X:"), so
// that a host's name can only name a file in the current directory. In
// place. 0, or -1 when nothing usable is left: the name is then empty
// (also for "." and ".."), which make_local_name turns into a temporary
// name.
int confine_host_name(char* name);
// Control bytes (00h-1Fh, 7Fh) and * ? | < > " of a host's name (n bytes, in
// place) become "_", so that its local name carries none of them; a
// Shift-JIS pair is left whole (its trail byte may be 7Ch).
void clean_host_name(char* name, int n);
