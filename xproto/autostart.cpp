// The start sequences of a host's transfer, found in the raw bytes from the
// line: ZRQINIT and ZRINIT as ZMODEM's hex headers give them, and a Kermit
// send-initiation packet.
#include <cstring>

#include "xproto/xproto.h"

namespace {

constexpr uint8_t any_byte = 0;  // a pattern byte that matches 20h-7Eh

struct pattern {
    uint8_t bytes[xproto_header_max];
    int len;
    int found;
};

// ZPAD ZPAD ZDLE 'B' and the type in hex; SOH, a length, sequence 0, 'S'.
constexpr pattern patterns[] = {
    {{'*', '*', 0x18, 'B', '0', '0'}, 6, xproto_found_zrqinit},
    {{'*', '*', 0x18, 'B', '0', '1'}, 6, xproto_found_zrinit},
    {{0x01, any_byte, ' ', 'S'}, 4, xproto_found_kermit},
};

bool byte_matches(uint8_t want, uint8_t b) {
    return want == any_byte ? b >= 0x20 && b <= 0x7E : want == b;
}

// Whether held[0..n) starts some pattern; the pattern it completes, if any.
bool is_prefix(const uint8_t* held, int n, int* complete) {
    bool any = false;
    *complete = xproto_found_none;
    for (const pattern& p : patterns) {
        if (n > p.len) continue;
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) ok = byte_matches(p.bytes[i], held[i]);
        if (!ok) continue;
        any = true;
        if (n == p.len) *complete = p.found;
    }
    return any;
}

}  // namespace

void xproto_detector_reset(xproto_detector* d) {
    d->held_len = 0;
}

int xproto_scan(xproto_detector* d, const uint8_t* run, int len, int* end) {
    for (int i = 0; i < len; ++i) {
        const uint8_t b = run[i];
        // Nothing started: only a first byte of a pattern can start one.
        if (d->held_len == 0 && b != '*' && b != 0x01) continue;
        d->held[d->held_len++] = b;
        int complete = xproto_found_none;
        // The longest end of what is held that still starts a pattern.
        while (d->held_len > 0 && !is_prefix(d->held, d->held_len, &complete)) {
            std::memmove(d->held, d->held + 1, static_cast<size_t>(d->held_len - 1));
            --d->held_len;
        }
        if (complete != xproto_found_none) {
            *end = i + 1;
            return complete;
        }
    }
    return xproto_found_none;
}
