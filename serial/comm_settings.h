// The line's settings: what the serial driver opens the port from. The
// configuration file, the command line and the parameter dialog fill them.
#pragma once

#include <cstdint>

struct comm_settings_t {
    int16_t port;            // 0-3: COM1-COM4
    int32_t baud;            // 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200 or 300
    int16_t data_bits;       // 7 or 8
    int16_t stop_bits;       // 1 or 2
    int16_t parity;          // bits 3-5 of the line-control register: 0 none, 1 odd, 3 even
    int16_t xflow;           // 1: XON/XOFF flow control
    int16_t ctsrts;          // 1: CTS/RTS flow control
    int32_t break_ms;        // length of a break
    int32_t flow_timeout_s;  // longest flow-control hold
    int16_t dtr_off;         // 1: DTR dropped at open (DTR 0); raised by default
    int16_t rts_off;         // 1: RTS dropped at open (RTS 0); raised by default
};

extern comm_settings_t comm_settings;

// The built-in line: COM1 at 9600 baud, 8 data bits, 1 stop bit, no
// parity, CTS/RTS, 220 ms breaks, holds of at most 180 seconds, DTR and RTS
// raised.
inline constexpr comm_settings_t comm_defaults = {0, 9600, 8, 1, 0, 0, 1, 220, 180, 0, 0};
