// The line the tests open: COM1 at 9600 baud, 8N1, RTS/CTS flow.
#pragma once

#include "serial/comm_settings.h"

inline comm_settings_t default_line_settings() {
    comm_settings_t s{};
    s.port = 0;
    s.baud = 9600;
    s.data_bits = 8;
    s.stop_bits = 1;
    s.parity = 0;
    s.xflow = 0;
    s.ctsrts = 1;
    s.break_ms = 220;
    s.flow_timeout_s = 180;
    return s;
}
