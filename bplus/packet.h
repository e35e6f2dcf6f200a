// B Plus packets: the pool of buffers, sequence numbering, the frames,
// the send-ahead window with cumulative acknowledgements and resends, and
// the reception state machine that serves both directions.
//
// Wire format: DLE "B" digit data... ETX check. The digit is never masked;
// each data byte and check byte goes through the masking; the check covers
// the digit, the unmasked data and the ETX (the CRC goes high byte first).
// An acknowledgement is DLE and a digit; NAK is 15h; the wait signal is
// DLE ";"; an enquiry is ENQ ENQ.
//
// Results are the codes of bplus.h: 0 or more success, negative failure.
// Every wait is a byte read of the link layer, which halts between polls.
#pragma once

#include <cstdint>

#include "bplus/codes.h"
#include "bplus/frame.h"
#include "bplus/state.h"

// The transfer layer holds one buffer being filled while up to send_ahead +
// 1 stand unacknowledged, and a packet from the host (its failure packet,
// or its next one in place of a lost acknowledgement) needs a buffer of its
// own while we wait: send_ahead + 3.
constexpr int packet_pool_size = send_ahead_max + 3;

// Fruitless ENQ pairs (none answered by a counted acknowledgement) allowed
// before a sending wait gives up with code_too_many_naks.
constexpr int16_t enq_limit = 16;
// Resend runs that may stand nested in each other's window waits. Two cover
// a run whose send-ahead drops to 0 midway; a third comes when resends are
// lost too, and only sends the first unacknowledged packet again, without
// a wait.
constexpr int16_t resend_depth_max = 2;

// The pool for a session, all buffers free: 0, or -1 without memory (an
// existing pool is kept and cleared). packet_pool_release frees it.
int packet_pool_init();
void packet_pool_release();

// 0 and current_packet = the first free buffer; -1 and null when none is.
int get_free_buffer();
void free_all_buffers();
// DLE and the received packet's digit; packet_ack = the digit; frees it.
// 0, or the code of a send that gave up.
int16_t send_ack(packet_buffer* buffer);
// current_packet as "U" with length data bytes, through send_windowed.
// -1 with nothing sent when there is no current packet or length is
// outside 0-1034.
int16_t send_current(int length);
// Waits for window room (send_ahead, at most send_ahead_max), then sends:
// 0, or the wait's negative code with the packet not sent.
int16_t send_windowed(packet_buffer* buffer);
// Runs the engine in sending mode until at most limit packets stand
// unacknowledged: 0; 1 when the host's next packet arrived instead (it
// acknowledges all of ours and waits in its buffer for receive_packet); or
// a negative code.
int16_t wait_ack(int limit);
// A cumulative acknowledgement: frees every buffer up to digit and moves
// packet_ack there, when digit lies in the window after packet_ack.
void ack_up_to(uint8_t digit);
// Sends every unacknowledged packet again under its digit, keeping to the
// window between them (at the nesting limit only the first, at once);
// packet_no stays at the last packet sent, so any acknowledgement up to it
// counts meanwhile. 0; 1 when the host's next packet arrived instead (it
// acknowledged everything); or the negative code of a wait. Leaves rx_state
// rx_wait_dle. The engine run that resent ends with it.
int16_t s_resend_packet();

// mode 1 receiving, 0 sending; the caller sets rx_state first. 1: a new
// packet in current_packet; 0: an acknowledgement arrived; or a negative
// code: code_stop, code_too_many_naks, code_failed (no free buffer), the
// cancel code of the byte readers, or a dead line's (code_line_lost,
// code_line_stuck). Bytes that bring nothing for longer than four of the
// longest packets count as a time-out. A failure packet received moves
// packet_no to its digit while receiving, as an accepted packet does.
int16_t packet_engine(int mode);
// Starts in start_state (rx_wait_dle, or rx_dle_b after the caller read
// DLE "B": a new exchange's first frame, which no gap of an earlier run
// holds back) and runs the engine until a packet after packet_ack is held:
// its buffer, or null on a negative code. The packet stays in its buffer
// until send_ack.
packet_buffer* receive_packet(rx_step start_state);

// Back to program start: no pool, counters 0, digits "0". For tests.
void packet_reset();
