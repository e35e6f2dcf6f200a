// The transfer layers' state: one record, its fields named as the protocol
// names them, with the types and state numbers of its fields. Every layer
// of bplus/ includes it; it includes none of them.
#pragma once

#include <cstdint>

// The send-ahead window actually used, and the most either side is offered:
// a larger negotiated value is taken as this. The bound is what keeps every
// acknowledgement digit naming one packet only:
// - After packet_ack a, up to O = send_ahead + 1 packets stand
//   unacknowledged, under the digits a+1 .. a+O.
// - An acknowledgement may still arrive late for a packet already
//   acknowledged: a resend run sends up to O packets again, and a host may
//   acknowledge each copy once more. The line keeps order, so once an
//   acknowledgement beyond a run has come, every one the run drew has come
//   before it: a late digit names one of the O packets up to a, a-O+1 .. a
//   (so does a host that repeats or reorders its acknowledgements within a
//   window).
// - Both sets must lie apart within the ten digits: 2 O <= 10, O <= 5.
// A packet the host sends meanwhile, numbered after packet_no, needs one
// digit more beyond the window (O + 2 <= 10 holds). ack_up_to takes an
// acknowledgement only for a packet outstanding now.
constexpr int16_t send_ahead_max = 4;
constexpr int packet_data_size = 1034;
constexpr int packet_max_received = 1026;  // data bytes a received packet may carry

struct packet_buffer {
    uint16_t
        sequence;  // below 30h free (0-9 while being received); "0"-"9" in use; "U" to be numbered
    uint16_t length;                 // data bytes
    uint8_t data[packet_data_size];  // type letter first
};

struct file_info_record {
    int16_t valid;
    uint8_t data_type;
    uint8_t compression;
    int32_t numbers[6];  // length, time zone, date, time, date, time
    uint8_t name[258];   // length byte, the name, NUL
};

// The bytes after the type letter of a "+" packet (their offsets are in
// bplus/session.h).
constexpr int parameter_count = 17;

// The reception engine's states (rx_state): each reads or sends and names
// the next; the engine starts packets at rx_wait_dle, or at rx_dle_b after
// its caller read DLE "B".
enum rx_step : int16_t {
    rx_wait_dle = 1,  // DLE, or NAK / ENQ / a stray byte
    rx_dle_seen,      // after DLE: "B", a digit (an acknowledgement), ";"
    rx_dle_b,         // after DLE "B": the sequence digit, a buffer taken
    rx_get_data,      // the data bytes up to ETX
    rx_get_check,     // the checksum, or the CRC's high byte
    rx_get_crc_low,
    rx_verify_crc,
    rx_verify_checksum,
    rx_verify_packet,  // a good frame: accepted, or acknowledged again
    rx_send_nak,
    rx_send_ack,
    rx_send_enq,
    rx_resend,  // the host asked again for what we sent
};

// Where the session's dispatcher stands (session_state).
enum session_step : int16_t {
    session_idle = 0,
    session_dle_read,     // a DLE was read
    session_dle_b_read,   // DLE "B" was read: a packet follows
    session_packet_held,  // a packet is held in its buffer, to be handled first
};

// Failure packets of this transfer (fail_state).
enum fail_step : int16_t {
    fail_none = 0,
    fail_sent,      // we sent one
    fail_received,  // the host's arrived
};

struct bplus_state {
    // The packet layer.
    packet_buffer* packet_pool =
        nullptr;  // packet_pool_size buffers while a session runs, else null
    packet_buffer* current_packet = nullptr;  // the buffer last taken by get_free_buffer, or null
    uint8_t packet_no = '0';                  // digit of the last packet sent or accepted
    uint8_t packet_ack = '0';                 // digit of the last packet acknowledged, either way
    int16_t send_ahead = 0;   // packets that may stay unacknowledged when the next goes
    int16_t error_score = 0;  // +3 per resend run, -1 per acknowledgement; 12 ends send-ahead
    fail_step fail_state = fail_none;
    // The digit of the parameter reply until the host acknowledges it, or 0:
    // it and its resends go with the checksum and fully masked (quote set
    // 3), whatever crc_mode and the quote table say, which already hold the
    // agreed method for what the host sends meanwhile.
    uint8_t parameter_reply = 0;
    // The receive engine.
    rx_step rx_state = rx_wait_dle;  // the state to run next (rx_wait_dle after a packet or an
                                     // acknowledgement)
    int16_t nak_count = 0;   // NAKs due in this session, net of forgiven ones; more than 16 ends it
    int16_t good_count = 0;  // packets accepted since the last NAK, while nak_count > 0
    int16_t enq_count = 0;   // ENQ pairs since the last counted acknowledgement
    uint8_t quote_table[256] = {};  // 0: sent as it is; else the byte sent after DLE

    // The session.
    // clang-format off
    uint8_t our_parameters[parameter_count] = {  // byte 2 from the options
        send_ahead_max, send_ahead_max, 8, 1, 1, 0,  0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00,  0, 0, 1};
    uint8_t agreed_parameters[parameter_count] = {  // the last merge, as sent back
        0, 0, 0, 0, 0, 0,  0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00,  0, 0, 0};
    // clang-format on
    session_step session_state = session_idle;
    // The agreed values in force; they outlive a session. A link reset sets
    // the block size (and crc_mode) back; the rest change only in an exchange.
    int16_t agreed_block_size = 4;  // x 128 data bytes per upload packet
    int16_t agreed_download_resume = 0;
    int16_t agreed_upload_resume = 0;
    int16_t agreed_file_info = 1;            // > 0: an upload is preceded by "TI"
    uint16_t session_estimate_interval = 4;  // the options' copy for the window

    // The file of the transfer.
    file_info_record file_info = {};
    int16_t parse_error = 0;  // 1 once the reader ran past the end or met a stray character
    char* local_file_name =
        nullptr;                     // the local file of the transfer, or null (its owner frees it)
    char* host_file_name = nullptr;  // the host's name of the file, or null
    // Non-zero while local_file_name stands for the host's name, or a fresh
    // temporary name made in its place; 0 for a name the user typed.
    int local_name_from_host = 0;
    // The session's download directory as the user named it, or null for
    // the current directory: the caller's, for the session's length.
    const char* download_dir = nullptr;
};

extern bplus_state bplus;
