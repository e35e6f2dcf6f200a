// The transfer layers' state: one record, its fields named as the protocol
// names them, and one reset (bplus_reset) for all of it.
#pragma once

#include <cstdint>

#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"

struct bplus_state {
    // The packet layer.
    packet_buffer* packet_pool =
        nullptr;  // packet_pool_size buffers while a session runs, else null
    packet_buffer* current_packet = nullptr;  // the buffer last taken by get_free_buffer, or null
    uint8_t packet_no = '0';                  // digit of the last packet sent or accepted
    uint8_t packet_ack = '0';                 // digit of the last packet acknowledged, either way
    int16_t send_ahead = 0;   // packets that may stay unacknowledged when the next goes
    int16_t error_score = 0;  // +3 per resend run, -1 per acknowledgement; 12 ends send-ahead
    int16_t fail_state = 0;   // 0; 1 we sent a failure packet; 2 the host's arrived
    // The digit of the parameter reply until the host acknowledges it, or 0:
    // it and its resends go with the checksum and fully masked (quote set
    // 3), whatever crc_mode and the quote table say, which already hold the
    // agreed method for what the host sends meanwhile.
    uint8_t parameter_reply = 0;
    // The receive engine.
    int16_t rx_state =
        1;  // 1-13: the state to run next (1 again after a packet or an acknowledgement)
    int16_t nak_count = 0;   // NAKs due, net of forgiven ones; more than 16 ends the transfer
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
    int16_t session_state = 0;  // 0 idle, 1 a DLE was read, 2 DLE "B" was read, 3 a packet held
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
};

extern bplus_state bplus;

// Everything back to the start: the link, the packet pool and engine, the
// file services, the session's agreed values and the names freed.
void bplus_reset();
