// B Plus packets: the pool of four buffers, sequence numbering, the frames,
// the send-ahead window with cumulative acknowledgements and resends, and
// the reception state machine that serves both directions.
//
// Wire format: DLE "B" digit data... ETX check. The digit is never masked;
// each data byte and check byte goes through the masking; the check covers
// the digit, the unmasked data and the ETX. An acknowledgement is DLE and a
// digit; NAK is 15h; the wait signal is DLE ";"; an enquiry is ENQ ENQ.
#pragma once

#include <cstdint>

#include "bplus/codes.h"

constexpr int packet_pool_size = 4;
constexpr int packet_data_size = 1034;
constexpr int packet_max_received = 1026;  // data bytes a received packet may carry

struct packet_buffer {
    uint16_t sequence;  // below 30h free (0-9 while being received); "0"-"9" in use; "U" to be numbered
    uint16_t length;    // data bytes
    uint8_t data[packet_data_size];  // type letter first
};

extern packet_buffer* packet_pool;  // four buffers while a session runs, else null
extern packet_buffer* current_packet;
extern uint8_t packet_no;   // digit of the last packet sent or accepted
extern uint8_t packet_ack;  // digit of the last packet acknowledged, either way
extern int16_t send_ahead;  // packets that may stay unacknowledged when the next goes
extern int16_t error_score; // +3 per resend run, -1 per acknowledgement
extern int16_t fail_state;  // 0; 1 we sent a failure packet; 2 the host's arrived

// Engine state.
extern int16_t rx_state;  // 1-13: the state to run next
extern int16_t nak_count;
extern int16_t good_count;

// The pool for a session: 0, or -1 without memory. packet_pool_release frees it.
int packet_pool_init();
void packet_pool_release();

int get_free_buffer();
void free_all_buffers();
int16_t send_packet(packet_buffer* buffer);
void send_ack(packet_buffer* buffer);
int16_t send_current(int length);
int16_t send_windowed(packet_buffer* buffer);
int16_t wait_ack(int limit);
void ack_up_to(uint8_t digit);
int16_t s_resend_packet();

// mode 1 receiving, 0 sending; the caller sets rx_state first. 1: a new
// packet in current_packet; 0: an acknowledgement arrived; or a negative code.
int16_t packet_engine(int mode);
// The buffer with the next packet from the host, or null on a negative code.
packet_buffer* receive_packet(int start_state);

// Back to program start: no pool, counters 0, digits "0". For tests.
void packet_reset();
