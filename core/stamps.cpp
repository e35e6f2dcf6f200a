// Time stamps on received lines: the formats and the line-start tracker.
#include "core/stamps.h"

#include <cstdio>
#include <cstring>

namespace {

// Copies received bytes to an output buffer and puts a time stamp before the first byte of each
// line. The tracker carries the line state and the last stamp's time from one call to the next, so
// a line or a CR LF may be split between calls. The caller passes the moment in, and all stamps of
// one call share it.
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;

struct format_name {
    const char* name;
    stamp_format format;
};

constexpr format_name names[] = {
    {"off", stamp_format::off},
    {"time", stamp_format::time},
    {"iso", stamp_format::iso},
    {"delta", stamp_format::delta},
};

}  // namespace

const char stamp_format_names[] = "time iso delta off";

// The match is exact, case included; an unknown name gives -1 and leaves *format as it was.
int stamp_format_parse(const char* name, stamp_format* format) {
    for (const format_name& n : names) {
        if (std::strcmp(name, n.name) == 0) {
            *format = n.format;
            return 0;
        }
    }
    return -1;
}

int stamp_text(stamp_format format, const stamp_tracker& tracker, const stamp_moment& now,
               char* out) {
    const uint32_t ms = now.wall.ms_of_day;
    // For example, 3723004 ms gives 1, 2, 3 and 4, shown as 01:02:03.004.
    const unsigned h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, milli = ms % 1000;
    int n = 0;
    switch (format) {
        case stamp_format::off:
            return 0;
        case stamp_format::time:
            n = std::snprintf(out, stamp_text_max, "%02u:%02u:%02u.%03u ", h, m, s, milli);
            break;
        case stamp_format::iso:
            n = std::snprintf(out, stamp_text_max, "%04u-%02u-%02uT%02u:%02u:%02u.%03u ",
                              unsigned{now.wall.date.year}, unsigned{now.wall.date.month},
                              unsigned{now.wall.date.day}, h, m, s, milli);
            break;
        case stamp_format::delta: {
            // The gap runs from the previous stamp, so from 1000 to 2250 it shows +1.250. The
            // first stamp, or a clock that has not advanced, shows +0.000.
            uint64_t gap = tracker.stamped_once && now.mono_ms > tracker.last_mono
                               ? now.mono_ms - tracker.last_mono
                               : 0;
            n = std::snprintf(out, stamp_text_max, "+%llu.%03u ",
                              static_cast<unsigned long long>(gap / 1000),
                              static_cast<unsigned>(gap % 1000));
            break;
        }
    }
    // A stamp that would have been cut short counts as none.
    return n > 0 && n < stamp_text_max ? n : 0;
}

int stamps_apply(stamp_format format, stamp_tracker* tracker, const stamp_moment& now,
                 const uint8_t* in, int n, uint8_t* out, int out_size, int* used) {
    int k = 0;
    int i = 0;
    if (format == stamp_format::off) {
        i = n < out_size ? n : out_size;
        std::memcpy(out, in, static_cast<size_t>(i));
        *used = i;
        return i;
    }
    for (; i < n; ++i) {
        uint8_t b = in[i];
        // The LF of a CR LF belongs to the line the CR ended.
        bool starts_line = !tracker->in_line && !(b == lf && tracker->after_cr);
        if (starts_line) {
            char stamp[stamp_text_max];
            int len = stamp_text(format, *tracker, now, stamp);
            // The stamp and its first byte go in together or not at all. Stopping before the
            // tracker changes lets the caller pass the rest from *used on and get the stamp then.
            if (k + len + 1 > out_size) break;
            std::memcpy(out + k, stamp, static_cast<size_t>(len));
            k += len;
            tracker->in_line = true;
            tracker->stamped_once = true;
            tracker->last_mono = now.mono_ms;
        } else if (k + 1 > out_size) {
            break;
        }
        out[k++] = b;
        tracker->after_cr = b == cr;
        // An empty line is stamped too: its CR or LF opens the line above and ends it here.
        if (b == cr || b == lf) tracker->in_line = false;
    }
    *used = i;
    return k;
}

// With after_cr cleared, an LF that comes next starts a stamped line of its own. The last stamp's
// time stays for the next delta.
void stamps_line_ended(stamp_tracker* tracker) {
    tracker->in_line = false;
    tracker->after_cr = false;
}
