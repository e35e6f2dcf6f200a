// The control bytes on the wire, beside the result codes (bplus/bplus.h).
#pragma once

#include <cstdint>

#include "bplus/bplus.h"

// Inside the packet engine only: a packet or an acknowledgement arrived.
constexpr int16_t code_event = -258;

constexpr uint8_t ctl_etx = 0x03;
constexpr uint8_t ctl_enq = 0x05;
constexpr uint8_t ctl_dle = 0x10;
constexpr uint8_t ctl_xon = 0x11;
constexpr uint8_t ctl_xoff = 0x13;
constexpr uint8_t ctl_nak = 0x15;
