// Core's state: one record, its fields named as the terminal speaks of
// them. The configuration file sets lf_wait, log_append and pulse_ms and opens
// the log; Alt-T opens
// and closes the auto-type file.
#pragma once

#include <cstdint>

struct dos_file;

constexpr uint16_t lf_wait_default = 1;
constexpr uint16_t pulse_ms_default = 100;  // ms

struct core_state {
    uint16_t lf_wait = lf_wait_default;    // non-zero: auto-type waits for a LF after each CR
    dos_file* log_file = nullptr;          // the open log, or null
    dos_file* autotype_file = nullptr;     // the open auto-type file, or null
    uint16_t lf_wait_pending = 0;          // auto-type waits for a LF from the line
    uint16_t log_append = 0;               // non-zero: a log opens for appending, not emptied
    uint16_t pulse_ms = pulse_ms_default;  // how long a pulse of DTR or RTS holds the line low
};

extern core_state core;
