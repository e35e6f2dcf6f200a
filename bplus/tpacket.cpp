// T packets: the file-level dialogue of a transfer, the file information
// of "TI", the end of a download, and the host's request to resume an upload.
#include <cstdlib>
#include <cstring>

#include "bplus/check.h"
#include "bplus/names.h"
#include "bplus/services.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "platform/dos.h"

namespace {

constexpr int t_name_offset = 3;  // "T", the subtype and the data-type letter

// Refuses a received packet with a failure packet. The packet is let go
// first: standing unacknowledged it would hold the failure packet back when
// no send-ahead was agreed.
int16_t refuse_packet(packet_buffer* packet, const char* text) {
    bplus.packet_ack = bplus.packet_no;
    packet->sequence = 0;
    send_FP(text);
    return -1;
}

int16_t invalid_t_packet(packet_buffer* packet) {
    return refuse_packet(packet, "NInvalid T Packet");
}

// "TD" and "TU": the host's name, with the file information forgotten.
int take_request_name(packet_buffer* packet) {
    bplus.file_info.valid = 0;
    return set_t_filename(packet->data + t_name_offset, packet->length - t_name_offset);
}

}  // namespace

int16_t handle_t_packet(packet_buffer* packet, int in_download, dos_file* file) {
    uint8_t subtype = packet->length >= 2 ? packet->data[1] : 0;
    if (subtype == 'I') {
        parse_ti_packet(packet);
        send_ack(packet);  // a malformed one too: only its information is lost
        return 2;
    }
    if (in_download) {
        if (subtype == 'C') return finish_download(packet, file);
        if (subtype == 'f') return 3;
        return invalid_t_packet(packet);
    }
    switch (subtype) {
        case 'D':
            if (take_request_name(packet) < 0) return -1;
            return download(packet);
        case 'U':
            if (take_request_name(packet) < 0) return -1;
            return upload(packet, nullptr);
        case 'u':
            return upload_resume_packet(packet);
        default:
            return invalid_t_packet(packet);
    }
}

int set_t_filename(const uint8_t* text, int n) {
    if (n <= 0) return -1;
    std::free(bplus.host_file_name);
    bplus.host_file_name = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (bplus.host_file_name == nullptr) return -1;
    std::memcpy(bplus.host_file_name, text, static_cast<size_t>(n));
    bplus.host_file_name[n] = '\0';
    // The host names a file here, never one elsewhere on this machine, and
    // its name carries nothing for the user's terminal to act on.
    clean_host_name(bplus.host_file_name, n);
    confine_host_name(bplus.host_file_name);
    return 0;
}

int16_t parse_ti_packet(packet_buffer* packet) {
    parse_begin(packet, 2);
    bplus.file_info.valid = 0;
    bplus.file_info.data_type = parse_byte();
    bplus.file_info.compression = parse_byte();
    for (int32_t& number : bplus.file_info.numbers) number = parse_number();
    uint8_t n = parse_byte();
    if (bplus.parse_error == 0) {
        bplus.file_info.name[0] = n;
        for (int i = 0; i < n; ++i) bplus.file_info.name[1 + i] = parse_byte();
        bplus.file_info.name[1 + n] = '\0';
    }
    if (bplus.parse_error != 0) {
        bplus.file_info.name[0] = 0;
        bplus.file_info.name[1] = '\0';
        return -1;
    }
    bplus.file_info.valid = 1;
    return 0;
}

int16_t finish_download(packet_buffer* packet, dos_file* file) {
    // What could not be written shows when the file's buffer goes out at the close.
    bool failed = file != nullptr && dos_close(file) != 0;
    if (failed) return refuse_packet(packet, "EError during close");
    send_ack(packet);
    if (bplus.file_info.valid && bplus.local_file_name != nullptr)
        set_file_time_from(bplus.local_file_name, bplus.file_info.numbers);
    return 1;
}

int16_t refuse_resume() {
    send_t_packet("Fr");
    return -1;
}

int16_t upload_resume_packet(packet_buffer* packet) {
    send_ack(packet);
    parse_begin(packet, t_name_offset);
    int32_t length = parse_number();
    uint16_t check = static_cast<uint16_t>(parse_number());
    int r = -1;
    if (bplus.parse_error == 0) {
        skip_blanks();
        int at = parse_position();
        r = set_t_filename(packet->data + at, packet->length - at);
    }
    if (bplus.parse_error != 0 || r < 0) {
        send_FP("MFile not found");
        return -1;
    }

    dos_file* file = open_next_upload();
    if (file == nullptr) return -1;
    dos_close(file);
    // Resuming at 0 is sending the whole file: there is nothing to compare.
    if (length < 0) return refuse_resume();
    if (length > 0) {
        int32_t n = resume_setup(length);
        // A shorter local file cannot hold what the host has, whatever its check says.
        if (n < 0 || n != length || block_check(check_read, 0) != check) return refuse_resume();
    }

    file = open_local_file("rb");
    if (file == nullptr) return -1;
    if (dos_seek(file, length, 0) != length) {
        dos_close(file);
        return -1;
    }
    return upload(nullptr, file);
}
