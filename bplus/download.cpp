// The download: the host's file into a local file, data packet by data
// packet, each written before it is acknowledged.
#include <cstdlib>
#include <cstring>

#include "bplus/check.h"
#include "bplus/names.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "bplus/ui_ops.h"
#include "platform/dos.h"
#include "serial/com.h"
#include "tsubame_bplus_texts.h"

namespace {

// What handle_t_packet gives inside a download.
constexpr int16_t t_complete = 1;
constexpr int16_t t_file_info = 2;
constexpr int16_t t_restart = 3;

// One block to the disk with RTS dropped, so that the host holds its bytes
// while the disk is busy. The block is flushed at once: a packet is only
// acknowledged once its data is on the disk, and a full disk shows at the
// packet that met it.
bool write_block(dos_file* file, const uint8_t* data, int32_t n) {
    com_rts_off();
    bool written = dos_write(file, data, n) == n && dos_flush(file) == 0;
    com_rts_on();
    return written;
}

}  // namespace

int prepare_download_name() {
    if (bplus.host_file_name == nullptr) return -1;
    // A download directory not there yet is made, as for the other
    // protocols' downloads; one that is there stays as it is.
    if (bplus.download_dir != nullptr && dos_get_attributes(bplus.download_dir) < 0)
        dos_make_dir(bplus.download_dir);
    if (make_download_name(bplus.host_file_name) < 0) return -1;
    if (check_existing_file() < 0) return -1;
    return 0;
}

dos_file* open_local_file(const char* mode) {
    dos_file* file = nullptr;
    if (bplus.local_file_name != nullptr) {
        // What has the host's name goes first, then the file is made new:
        // whatever a link there pointed to is never written.
        if (bplus.local_name_from_host && mode[0] != 'r' &&
            dos_get_attributes(bplus.local_file_name) >= 0)
            dos_delete(bplus.local_file_name);
        file = dos_open(bplus.local_file_name, local_file_mode(mode));
    }
    if (file == nullptr && mode[0] != 'r') return open_temp_file();
    return file;
}

dos_file* open_temp_file() {
    // In the download directory, free there.
    char* copy = static_cast<char*>(std::malloc(local_name_size));
    if (copy == nullptr) return nullptr;
    const int position = download_dir_prefix(copy);
    if (position < 0 || dos_temp_name(copy, copy + position, local_name_size - position) < 0) {
        std::free(copy);
        return nullptr;
    }
    // Made new: nothing put under the name meanwhile is written through.
    dos_file* file = dos_open(copy, "wbx");
    if (file == nullptr) {
        std::free(copy);
        return nullptr;
    }
    std::free(bplus.local_file_name);
    bplus.local_file_name = copy;
    bplus.local_name_from_host = 1;
    return file;
}

int ask_replace_after_refusal() {
    return bplus_ui().ask_yes_no(replace_after_refusal_question);
}

void ask_delete_partial() {
    if (bplus_ui().ask_yes_no(delete_partial_question) == 1 && bplus.local_file_name != nullptr)
        dos_delete(bplus.local_file_name);
}

int16_t download(packet_buffer* packet) {
    uint32_t bytes = 0;  // received so far
    uint32_t size = 0;   // from the TI packet; 0 while unknown
    uint16_t count = 0;  // data packets written
    int16_t r = 0;

    if (prepare_download_name() < 0) {
        send_FP("CCannot create file");
        return -1;
    }
    dos_file* file = open_local_file("wb");
    if (file == nullptr) {
        send_FP("CCannot create file");
        return -1;
    }
    send_ack(packet);
    bplus_ui().show_file_name(bplus.local_file_name);
    bplus_ui().show_check(crc_mode);

    for (;;) {
        packet_buffer* p = receive_packet(rx_wait_dle);
        if (p == nullptr) break;
        // A packet without even its type letter is of no known type.
        uint8_t type = p->length > 0 ? p->data[0] : 0;
        int length = p->length < packet_data_size ? p->length : packet_data_size;

        if (type == 'N') {
            int32_t n = length - 1;
            if (!write_block(file, p->data + 1, n)) {
                send_FP("EWrite failure");
                r = -1;
            } else {
                send_ack(p);
                bytes += static_cast<uint32_t>(n);
                if (size != 0) bplus_ui().show_progress(size, bytes, count);
                r = 0;
            }
            ++count;
        } else if (type == 'T') {
            // handle_t_packet may hand the buffer on to a failure packet:
            // whether this was "TC", which closes the file, is noted first.
            bool closes = length >= 2 && p->data[1] == 'C';
            r = handle_t_packet(p, 1, file);
            if (r == t_complete) {
                // Kept, but not passed off as the file announced: short, or
                // longer (damage the block check let through can add bytes).
                if (size != 0 && bytes != size) bplus_ui().tell_size_differs(bytes, size);
                return 1;
            }
            if (r == t_file_info) {
                size = static_cast<uint32_t>(bplus.file_info.numbers[0]);
                bplus_ui().show_file_size(size);
                r = 0;
            } else if (r == t_restart) {
                dos_close(file);
                file = nullptr;
                if (ask_replace_after_refusal() == 1) file = open_local_file("wb");
                if (file == nullptr) file = open_temp_file();
                if (file == nullptr) {
                    send_FP("CCannot create file");
                    return -1;
                }
                bytes = 0;
                count = 0;  // the estimate starts again with the data
                r = 0;
                send_ack(p);
            } else {
                if (closes) file = nullptr;
                if (r == 0) r = -1;
            }
        } else if (type == 'F') {
            send_ack(p);
            r = -1;
        } else {
            send_FP("NUnknown packet");
            r = -1;
        }
        if (r != 0) break;
    }

    if (file != nullptr) dos_close(file);
    ask_delete_partial();
    return -1;
}
