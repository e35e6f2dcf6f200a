// Time stamps on received lines: each line starts with the moment its first
// byte arrived, as HH:MM:SS.mmm (time), YYYY-MM-DDTHH:MM:SS.mmm (iso) or
// +S.mmm since the line before (delta), and a blank.
//
// A line ends with a CR, a LF or a CR LF; the byte after that end starts
// the next line, even when it comes runs later.
#pragma once

#include <cstdint>

#include "platform/dos.h"

enum class stamp_format : uint8_t { off, time, iso, delta };

// The names TIMESTAMP and -t take, for the reports of a bad one.
extern const char stamp_format_names[];
// A name into a format; -1 for none it takes.
int stamp_format_parse(const char* name, stamp_format* format);

// When a run arrived: the wall clock for time and iso, the monotonic clock
// for delta (a wall clock set back meanwhile must not give a negative gap).
struct stamp_moment {
    dos_clock_ms wall;
    uint64_t mono_ms;
};

constexpr int stamp_text_max = 32;  // the longest stamp with its blank, and room to spare

// The tracker: where the received text stands between runs.
struct stamp_tracker {
    bool in_line;        // a byte of the current line has come (its stamp is out)
    bool after_cr;       // the last byte was a CR: a LF next still ends that line
    bool stamped_once;   // a line was stamped: delta measures from it
    uint64_t last_mono;  // the monotonic moment of the last stamped line
};

// The stamp of a line that starts at now into out (stamp_text_max bytes),
// without a NUL: its length. Delta measures from the tracker's last line.
int stamp_text(stamp_format format, const stamp_tracker& tracker, const stamp_moment& now,
               char* out);

// Copies in (n bytes, which arrived at now) to out with a stamp before the
// first byte of each line, as far as out_size allows: a stamp and its byte
// go whole or not at all. Gives the bytes written and sets *used to the
// bytes of in taken; the caller goes on with the rest. Off copies as it is.
int stamps_apply(stamp_format format, stamp_tracker* tracker, const stamp_moment& now,
                 const uint8_t* in, int n, uint8_t* out, int out_size, int* used);

// A text of the program's own ended the line: what comes next starts one.
void stamps_line_ended(stamp_tracker* tracker);
