// The payloads of the packet-exchange test: both ends make packet i of a
// run from the seed alone, so each can check what the other sent. A quarter
// of the bytes come from the values that the masking and the framing treat
// specially, so that every packet exercises them.
#pragma once

#include <cstdint>

inline uint32_t bplus_payload_step(uint32_t* state) {
    uint32_t x = *state;  // xorshift32
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

// Fills out (room for max_data bytes) with payload `index` of the run of
// `seed`; gives its length, 0 to max_data.
inline int bplus_payload(uint32_t seed, uint32_t index, int max_data, uint8_t* out) {
    static constexpr uint8_t special[] = {0x00, 0x03, 0x05, 0x10, 0x11, 0x13, 0x15, 0x1B,
                                          0x40, 0x42, 0x80, 0x91, 0x93, 0x9F, 0xFF, 0x30};
    uint32_t state = seed * 0x9E3779B9u ^ (index + 1u) * 0x85EBCA6Bu;
    if (state == 0) state = 0x6D2B79F5u;
    for (int i = 0; i < 4; ++i) bplus_payload_step(&state);
    int length =
        max_data > 0
            ? static_cast<int>(bplus_payload_step(&state) % static_cast<uint32_t>(max_data + 1))
            : 0;
    for (int i = 0; i < length; ++i) {
        uint32_t r = bplus_payload_step(&state);
        out[i] = (r & 3u) == 0 ? special[(r >> 8) & 15u] : static_cast<uint8_t>(r >> 16);
    }
    return length;
}
