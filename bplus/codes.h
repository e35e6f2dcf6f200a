// The B Plus result codes: 16-bit signed. 0 or more is success (a byte or a
// count); the negative values below are the failures.
#pragma once

#include <cstdint>

constexpr int16_t code_failed = -1;          // a failed operation, or no free buffer
constexpr int16_t code_cancel = 0x20 - 256;  // -224: the cancel key (space bar)
constexpr int16_t code_timeout = -257;       // nothing arrived within the time-out
constexpr int16_t code_event = -258;  // inside the engine: a packet or an acknowledgement arrived
constexpr int16_t code_stop = -259;   // a failure packet arrived, or cancel inside a packet
constexpr int16_t code_too_many_naks = -260;  // more than 16 NAKs were due
constexpr int16_t code_line_lost = -261;      // the line hung up (its carrier dropped)
constexpr int16_t code_line_stuck = -262;     // the line took nothing for 16 seconds, or the
                                              // user gave up on a send it held

// Control bytes on the wire.
constexpr uint8_t ctl_etx = 0x03;
constexpr uint8_t ctl_enq = 0x05;
constexpr uint8_t ctl_dle = 0x10;
constexpr uint8_t ctl_xon = 0x11;
constexpr uint8_t ctl_xoff = 0x13;
constexpr uint8_t ctl_nak = 0x15;
