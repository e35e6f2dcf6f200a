// fault-relay's faults: a seeded stream for each direction, one draw for each
// byte that comes in, so that the faults depend on the bytes' places alone.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/fault_relay/fault_relay.h"

namespace fault_relay {

namespace {

// splitmix64: every state gives a well-mixed number, seed 0 included.
uint64_t next_number(fault_stream* f) {
    uint64_t z = (f->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double draw(fault_stream* f) {
    // The shift leaves 53 bits, as many as a double holds exactly, so the largest result is just
    // under 1 and never rounds up to it.
    return static_cast<double>(next_number(f) >> 11) / 9007199254740992.0;  // [0, 1)
}

uint8_t damaged(fault_stream* f, uint8_t b) {
    return static_cast<uint8_t>(b ^ (1 + next_number(f) % 255));  // never the byte itself
}

}  // namespace

void fault_seed(fault_stream* f, uint64_t seed, uint64_t salt) {
    f->state = seed ^ salt;
    // Only the state is set here; counts and a burst under way stay as they were.
    for (int i = 0; i < 4; ++i) next_number(f);
}

void fault_apply(fault_stream* f, const uint8_t* bytes, size_t n, relay_queue* q) {
    f->counts.bytes += static_cast<long>(n);
    // A clean direction still counts its bytes but takes no draws.
    if (!f->on) {
        for (size_t i = 0; i < n; ++i) q->push(bytes[i]);
        return;
    }
    const fault_rates& r = f->rates;
    // Running sums, so one draw picks at most one fault: with flip 0.01 and drop 0.02, a draw of
    // 0.025 falls between 0.01 and 0.03 and drops the byte.
    const double to_flip = r.flip;
    const double to_drop = to_flip + r.drop;
    const double to_insert = to_drop + r.insert;
    const double to_burst = to_insert + r.burst;
    const double to_stall = to_burst + r.stall;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        double u = draw(f);  // drawn for every byte, in a burst too
        // The rest of a burst is kept in the stream, so it carries on into the next call's bytes.
        if (f->burst_left > 0) {
            --f->burst_left;
            ++f->counts.burst_bytes;
            q->push(damaged(f, b));
            continue;
        }
        if (u < to_flip) {
            ++f->counts.flips;
            b = static_cast<uint8_t>(b ^ (1u << (next_number(f) % 8)));
        } else if (u < to_drop) {
            ++f->counts.drops;
            continue;
        } else if (u < to_insert) {
            ++f->counts.inserts;
            q->push(static_cast<uint8_t>(next_number(f)));
        } else if (u < to_burst) {
            ++f->counts.bursts;
            ++f->counts.burst_bytes;
            // With burst_len 8, this byte is damaged here and the next 7 above.
            f->burst_left = r.burst_len - 1;
            b = damaged(f, b);
        } else if (u < to_stall) {
            ++f->counts.stalls;
            // Taken before b is pushed, so the stall falls just ahead of b; it counts outgoing
            // bytes, after drops and inserts.
            q->stalls.emplace_back(q->pushed, r.stall_ms);
        }
        q->push(b);
    }
}

long fault_total(const fault_counts& c) {
    return c.flips + c.drops + c.inserts + c.bursts + c.stalls;
}

std::string fault_summary(const char* prefix, const fault_counts& c) {
    char text[320];
    // The prefix goes in seven times; a long one gets the text cut at 319 characters.
    snprintf(text, sizeof text,
             "%s_bytes=%ld %s_flips=%ld %s_drops=%ld %s_inserts=%ld %s_bursts=%ld "
             "%s_burst_bytes=%ld %s_stalls=%ld",
             prefix, c.bytes, prefix, c.flips, prefix, c.drops, prefix, c.inserts, prefix, c.bursts,
             prefix, c.burst_bytes, prefix, c.stalls);
    return text;
}

}  // namespace fault_relay
