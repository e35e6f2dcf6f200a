// The driver's record of the open line: its flow switches and holds, the
// error counts, the register shadows. Only com.cpp and the driver's own
// tests include it; the program reads the line through serial/com.h.
#pragma once

#include <cstdint>

struct com_state {
    uint16_t ctsrts;         // CTS/RTS flow control on (the dialog rewrites it)
    uint16_t xflow;          // XON/XOFF flow control on (a transfer clears it)
    uint16_t xoff_sent;      // we sent XOFF and no XON yet
    uint16_t xoff_received;  // the peer sent XOFF: sending is held
    uint16_t cts_ok;         // CTS taken as asserted
    uint16_t break_on;       // a break is being sent
    uint16_t flow_timeouts;  // flow holds ended by the time-out
    uint16_t framing_errors;
    uint16_t parity_errors;
    uint16_t overrun_errors;
    uint16_t rx_count;           // bytes waiting in the receive ring
    int32_t flow_timeout_ticks;  // flow_timeout_s * 18
    int32_t break_ticks;         // break_ms / 55
    uint8_t lsr;                 // last line-status register read
    uint8_t lcr;                 // line-control register shadow
    uint8_t msr;                 // last modem-status register read
    uint8_t mcr;                 // modem-control register shadow
    uint16_t rx_head;            // receive-ring write index
};

// The record, for the driver's tests to look at and to set up a state.
com_state* com_record_for_tests();
