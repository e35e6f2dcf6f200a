// The upload: a local file to the host in data packets of the agreed block
// size, through the send-ahead window, announced by a TI packet when the
// parameter exchange allowed it and closed by "TC".
#include <cstring>

#include "bplus/check.h"
#include "bplus/names.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "bplus/ui_ops.h"
#include "platform/dos.h"

namespace {

constexpr int block_unit = 128;
// The largest block that fits a packet buffer behind the type letter.
constexpr int block_max = (packet_data_size - 1) / block_unit * block_unit;
constexpr int block_units_default = 4;  // the link's default: 512 bytes
constexpr int typed_name_size = 51;

// Data bytes per packet from the agreed block size, kept within a buffer.
int block_bytes() {
    int units = bplus.agreed_block_size;
    if (units <= 0) units = block_units_default;
    int bytes = units * block_unit;
    return bytes < block_max ? bytes : block_max;
}

}  // namespace

int32_t file_size_of(dos_file* file) {
    int32_t here = dos_seek(file, 0, 1);
    if (here < 0) return -1;
    int32_t size = dos_seek(file, 0, 2);
    if (dos_seek(file, here, 0) != here) return -1;
    return size;
}

void prepare_file_info() {
    bplus.file_info.valid = 0;
    if (bplus.local_file_name == nullptr ||
        get_file_info(bplus.local_file_name, bplus.file_info.numbers) != 0)
        return;
    size_t length = std::strlen(bplus.local_file_name);
    if (length > 255) return;  // the name's length must fit its length byte
    bplus.file_info.data_type = 'A';
    bplus.file_info.compression = 0;
    bplus.file_info.name[0] = static_cast<uint8_t>(length);
    std::memcpy(bplus.file_info.name + 1, bplus.local_file_name, length + 1);
    bplus.file_info.valid = 1;
}

dos_file* ask_upload_name() {
    char typed[typed_name_size];
    for (;;) {
        if (bplus_ui().ask_file_name(typed) != 0) return nullptr;
        if (make_local_name(typed) != 0) continue;
        dos_file* file = dos_open(bplus.local_file_name, "rb");
        if (file == nullptr) continue;
        // What was prepared for the host's name says nothing of this file.
        bplus.file_info.valid = 0;
        return file;
    }
}

dos_file* open_next_upload() {
    if (bplus.host_file_name == nullptr) return nullptr;
    if (make_host_local_name(bplus.host_file_name) != 0) return nullptr;
    prepare_file_info();
    // No link, FIFO or device under the host's name: a name that cannot be used.
    dos_file* file = dos_open(bplus.local_file_name, local_file_mode("rb"));
    if (file != nullptr) return file;
    return ask_upload_name();
}

int16_t upload(packet_buffer* packet, dos_file* file) {
    if (file == nullptr) {
        file = open_next_upload();
        if (file == nullptr) {
            send_FP("MFile not found");
            return -1;
        }
    }
    int32_t measured = file_size_of(file);
    uint32_t size = measured > 0 ? static_cast<uint32_t>(measured) : 0;
    int32_t here = dos_seek(file, 0, 1);
    uint32_t position = here > 0 ? static_cast<uint32_t>(here) : 0;
    uint16_t count = 0;
    int block = block_bytes();

    if (packet != nullptr) {
        send_ack(packet);
        bplus.packet_ack = bplus.packet_no;  // nothing of ours stands unacknowledged
    }
    bplus_ui().show_file_name(bplus.local_file_name);
    bplus_ui().show_check(crc_mode);
    bplus_ui().show_file_size(size);

    int16_t r = 0;
    if (bplus.agreed_file_info > 0 && bplus.file_info.valid) r = send_ti_packet();
    while (r >= 0) {
        r = static_cast<int16_t>(get_free_buffer());
        if (r < 0) break;
        bplus.current_packet->data[0] = 'N';
        int32_t n = dos_read(file, bplus.current_packet->data + 1, block);
        if (n < 0) {
            send_FP("EFile read failure");
            r = -1;
            break;
        }
        if (n == 0) {
            r = 0;
            break;
        }
        r = send_current(static_cast<int>(n) + 1);
        if (r < 0) {
            send_FP("ATransfer cancelled");
            break;
        }
        position += static_cast<uint32_t>(n);
        ++count;
        bplus_ui().show_progress(size, position, count);
    }
    dos_close(file);

    if (r == 0) {
        r = send_t_packet("TC");
        if (r == 0) r = static_cast<int16_t>(wait_ack(0));
    }
    return r >= 0 ? 1 : r;
}
