// fault-relay: a line with noise on it. It runs a command as its child on
// two pipes and carries bytes between its own standard input and output (the
// far end of an exec: line) and the child, applying seeded faults to each
// direction on its own: bit flips, dropped and inserted bytes, bursts of
// damaged bytes, and stalls that hold a direction's bytes back for a while.
//
// The faults fall per byte, from a stream seeded by --seed and the
// direction: the same bytes in give the same faults whatever the chunks
// they come in. This header is what the relay's two files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fault_relay {

// Probabilities per byte of each kind, and the kinds' sizes.
struct fault_rates {
    double flip = 0;    // one bit of the byte inverted
    double drop = 0;    // the byte lost
    double insert = 0;  // a random byte put in before it
    double burst = 0;   // this byte and the next burst_len - 1 damaged
    int burst_len = 8;
    double stall = 0;  // the direction holds from this byte on for stall_ms
    int stall_ms = 500;
};

struct fault_counts {
    long bytes = 0;  // bytes that came in
    long flips = 0;
    long drops = 0;
    long inserts = 0;
    long bursts = 0;
    long burst_bytes = 0;
    long stalls = 0;
};

// Bytes on their way out, with the stalls that fall among them.
struct relay_queue {
    std::vector<uint8_t> buf;
    size_t head = 0;
    uint64_t pushed = 0;   // bytes ever put in
    uint64_t written = 0;  // bytes ever taken out
    // Stalls not reached yet: the count of bytes before each, and its length.
    std::vector<std::pair<uint64_t, int>> stalls;

    size_t size() const { return buf.size() - head; }
    const uint8_t* data() const { return buf.data() + head; }
    void push(uint8_t b) {
        buf.push_back(b);
        ++pushed;
    }
    void consume(size_t n) {
        head += n;
        written += n;
        if (head == buf.size()) {
            buf.clear();
            head = 0;
        } else if (head >= 65536 && head * 2 >= buf.size()) {
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
};

struct fault_stream {
    uint64_t state = 0;
    bool on = false;  // --dir may leave a direction clean
    fault_rates rates;
    fault_counts counts;
    int burst_left = 0;
};

// faults.cpp: seeds a direction's stream (salt tells the directions apart);
// passes n bytes through it into q.
void fault_seed(fault_stream* f, uint64_t seed, uint64_t salt);
void fault_apply(fault_stream* f, const uint8_t* bytes, size_t n, relay_queue* q);
long fault_total(const fault_counts& c);  // faults applied, a burst counted once
std::string fault_summary(const char* prefix, const fault_counts& c);

}  // namespace fault_relay
