// The line speeds TSUBAME offers, fastest first: the divisor of each on the
// chip's 115200 bit/s base is whole (115200 / speed).
#pragma once

#include <cstdint>

constexpr int32_t com_speeds[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300};
constexpr int com_speed_count = sizeof com_speeds / sizeof com_speeds[0];

constexpr bool com_speed_valid(int32_t bps) {
    for (int32_t s : com_speeds)
        if (s == bps) return true;
    return false;
}
