// A packet's frame on the wire: DLE "B", the sequence digit (never masked),
// each data byte masked with the quote set in force, a bare ETX, and the
// block check over the digit, the unmasked data and the ETX (the CRC high
// byte first), each check byte masked. The parameter reply goes with the
// checksum and every control byte masked, as the host reads it before it
// switches.
#pragma once

#include <cstdint>

#include "bplus/state.h"

// Puts the packet on the wire, numbering a "U" buffer with the digit after
// packet_no; packet_no becomes its digit. 0, or the code of a send that gave
// up (the frame ends there).
int16_t send_packet(packet_buffer* buffer);
