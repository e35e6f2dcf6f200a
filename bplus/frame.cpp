// A packet's frame as it goes on the wire: DLE "B", the digit, the masked
// data, ETX and the masked check, built whole and sent in runs.
#include "bplus/frame.h"

#include <cstring>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/state.h"

namespace {

// A whole frame as it goes on the wire: DLE "B", the digit, the masked
// data, ETX and the masked check.
constexpr int frame_wire_max = 3 + 2 * packet_data_size + 1 + 4;
uint8_t frame_wire[frame_wire_max];

uint8_t* put_masked(uint8_t* out, uint8_t b) {
    const uint8_t replacement = bplus.quote_table[b];
    if (replacement == 0) {
        *out++ = b;
    } else {
        *out++ = ctl_dle;
        *out++ = replacement;
    }
    return out;
}

// The frame in frame_wire, masked with the quote set now in force; its length.
int build_frame(const packet_buffer* buffer, uint8_t digit) {
    uint8_t* out = frame_wire;
    *out++ = ctl_dle;
    *out++ = 'B';
    *out++ = digit;
    block_check(check_start, digit);
    const int length = buffer->length < packet_data_size ? buffer->length : packet_data_size;
    block_check_bytes(buffer->data, length);
    // Four bytes a step while none of them is masked (most data), else one.
    const uint8_t* data = buffer->data;
    const uint8_t* quoted = bplus.quote_table;
    int i = 0;
    while (i + 4 <= length) {
        if ((quoted[data[i]] | quoted[data[i + 1]] | quoted[data[i + 2]] | quoted[data[i + 3]]) ==
            0) {
            std::memcpy(out, data + i, 4);
            out += 4;
            i += 4;
        } else {
            out = put_masked(out, data[i++]);
        }
    }
    while (i < length) out = put_masked(out, data[i++]);
    *out++ = ctl_etx;
    uint16_t check = block_check(check_add, ctl_etx);
    if (crc_mode) out = put_masked(out, static_cast<uint8_t>(check >> 8));
    out = put_masked(out, static_cast<uint8_t>(check & 0xFF));
    return static_cast<int>(out - frame_wire);
}

}  // namespace

int16_t send_packet(packet_buffer* buffer) {
    if (buffer->sequence < '0' || buffer->sequence > '9')
        buffer->sequence = next_seq(bplus.packet_no);
    uint8_t digit = static_cast<uint8_t>(buffer->sequence);
    bplus.packet_no = digit;
    // A session whose sends gave up sends nothing more.
    if (link_failure() != 0) return link_failure();
    // The parameter reply goes as the host can read it before it switched.
    const bool reply = digit == bplus.parameter_reply;
    uint16_t mode = crc_mode;
    uint8_t table[256];
    if (reply) {
        crc_mode = 0;
        std::memcpy(table, bplus.quote_table, sizeof table);
        select_quote_set(3);
    }
    int length = build_frame(buffer, digit);
    if (reply) {
        crc_mode = mode;
        std::memcpy(bplus.quote_table, table, sizeof table);
    }
    // In runs as the line takes them: the wire sees the same bytes as sent
    // one at a time.
    int16_t r = send_bytes(frame_wire, length);
    return r < 0 ? r : 0;
}
