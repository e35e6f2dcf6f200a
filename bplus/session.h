// The B Plus session: the dispatcher that answers the host's openings,
// negotiates the transport parameters and hands T packets to the transfer
// code, with the session's set-up and clean-up.
//
// A session listens to the line byte by byte: ENQ is answered with the
// ready response after a link reset, ESC "I" with the identification, and
// DLE "B" starts a packet. A "+" packet carries the host's transport
// parameters, merged with ours and sent back; a "T" packet starts the
// transfer, whose result ends the session; any other packet is refused. A
// failure packet from the host while no transfer runs ends nothing: the
// session listens on. A host that has not started a transfer 256 seconds
// after the session began (or after its last parameter exchange) ends the
// session with code_timeout; a line that hangs up or takes nothing ends it
// at once.
//
// Step results: 0 go on; positive, the transfer is finished (the session
// ends normally); negative, the session ends with that failure: -1 in
// general, session_cancelled for the cancel key or a lost line while no
// transfer runs, else a code of the packet layer.
#pragma once

#include <cstdint>

#include "bplus/bplus.h"
#include "bplus/packet.h"

// The 17 bytes after the type letter of a "+" packet (parameter_count,
// bplus/state.h), by their offsets.
constexpr int param_send_window = 0;  // packets the sender may have unacknowledged
constexpr int param_receive_window = 1;
constexpr int param_block_size = 2;    // x 128 data bytes; 0 means 4
constexpr int param_check_method = 3;  // 0 checksum, else CRC-16
constexpr int param_quote_level = 4;   // predefined quote set, for a short offer
constexpr int param_quote_set = 6;     // 8 bytes of bitmap, for a long offer
constexpr int param_download_resume = 14;
constexpr int param_upload_resume = 15;
constexpr int param_file_info = 16;    // non-zero: an upload starts with "TI"
constexpr int short_offer_below = 13;  // fewer parameter bytes: a short offer

// clang-format off
inline constexpr uint8_t default_parameters[parameter_count] = {
    0, 0, 0, 0, 0, 0,  0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00,  0, 0, 0};
// clang-format on

inline constexpr char ready_response[] = {static_cast<char>(ctl_dle), '+', '+',
                                          static_cast<char>(ctl_dle), '0', '\0'};
inline constexpr char identification_string[] = "#XXX,CA,SS7o,PB,+";

// The session's blocks: 0, or -1 without memory (nothing else is done).
int16_t session_init(const session_options* options);
// The B Plus defaults, taken at the start and on every ENQ: block size 4,
// quote set 1, checksum, sequence digits "0". send_ahead and the resume and
// file-information values stay.
void session_link_reset();
int16_t idle_step();         // a byte while idle
int16_t dle_step();          // the byte after a DLE
int16_t get_first_packet();  // the packet after DLE "B"
// "#XXX,CA,SS7o,PB,+", NUL, the byte sum of those 18 as four digits, CR.
void send_identification();
// Merges the host's "+" packet with our offer into agreed_parameters and
// takes send_ahead, the block size and, for a long offer, the resume and
// file-information values. The check method is left for the reply's
// acknowledgement. 1 for a short offer, 0 for a long one.
int merge_parameters(const packet_buffer* packet);
// Acknowledges the host's "+" packet, sends ours back (checksummed, every
// control value masked) and waits for its acknowledgement; then the agreed
// check and masking apply. 0, or a negative code.
int16_t answer_parameters(packet_buffer* packet);
// Ends a session with result: a failure packet unless one was exchanged,
// the line drained (XON after it, for 16 seconds at most) when one was, and
// the blocks freed.
void session_cleanup(int16_t result);

void session_reset();  // back to program start. For tests.
