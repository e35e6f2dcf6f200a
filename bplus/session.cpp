// The session dispatcher, the parameter exchange, and the session's set-up
// and clean-up.
#include "bplus/session.h"

#include <cstdlib>
#include <cstring>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/state.h"
#include "bplus/transfer.h"

namespace {

constexpr uint8_t ctl_esc = 0x1B;
constexpr int drain_seconds = 2;
// The longest clean-up drain: a host that never goes quiet does not hold it.
constexpr int32_t drain_limit_seconds = 16;
// How long a session waits for the host to start, counted from its start
// (and from the last parameter exchange): as long as a silent host takes to
// use up the NAK limit in a transfer, 16 waits of 16 seconds.
constexpr int32_t idle_limit_seconds = 16 * 16;

// Bytes: send window, receive window, block size, check method, quote
// level, spare, the quote set (8), download resume, upload resume, file info.
// Both windows send_ahead_max, the widest whose acknowledgement digits
// each name one packet: the host's offer bounds them, a host that offers
// less gets what it offered, and one that offers more gets the bound.
// clang-format off
constexpr uint8_t initial_our_parameters[parameter_count] = {
    send_ahead_max, send_ahead_max, 8, 1, 1, 0,  0x14, 0x00, 0xD4, 0x00, 0x00, 0x00, 0x00, 0x00,  0, 0, 1};
// clang-format on

struct session_module {
    uint8_t agreed_check;  // the check method waiting for the reply's acknowledgement
    int32_t idle_since;    // clock_seconds when the wait for the host's start began
};

session_module ses = {};

uint8_t smaller(uint8_t a, uint8_t b) {
    return a < b ? a : b;
}

bool is_cancel_key(int16_t c) {
    return c >= -256 && c <= -1;
}

// What ends an idle session: the cancel key, or a line that is gone.
bool ends_idle(int16_t c) {
    return is_cancel_key(c) || c == code_line_lost || c == code_line_stuck;
}

// Forgets every packet standing unacknowledged: nothing of this exchange is
// waited for any more, so the next packet sent or received starts clean.
void release_window() {
    bplus.packet_ack = bplus.packet_no;
    free_all_buffers();
}

// Reads and drops until the line is quiet, sends XON, and again while the
// host still sends after it.
void drain_line() {
    const int32_t start = clock_seconds();
    for (;;) {
        while (get_byte_timed(drain_seconds) >= 0) {
            if (clock_seconds() - start >= drain_limit_seconds) break;
        }
        send_byte(ctl_xon);
        if (clock_seconds() - start >= drain_limit_seconds) return;
        if (get_byte_timed(drain_seconds) < 0) return;
    }
}

}  // namespace

void session_reset() {
    std::memcpy(bplus.our_parameters, initial_our_parameters, parameter_count);
    std::memcpy(bplus.agreed_parameters, default_parameters, parameter_count);
    bplus.session_state = session_idle;
    bplus.agreed_block_size = 4;
    bplus.agreed_download_resume = 0;
    bplus.agreed_upload_resume = 0;
    bplus.agreed_file_info = 1;
    bplus.session_estimate_interval = default_session_options.estimate_interval;
    crc_mode = 0;
    ses = {};
}

// ---- the session --------------------------------------------------------------

int16_t session_init(const session_options* options) {
    bplus.session_estimate_interval = options->estimate_interval;
    bplus.download_dir = options->download_dir != nullptr && options->download_dir[0] != '\0'
                             ? options->download_dir
                             : nullptr;
    bplus.our_parameters[param_block_size] = options->block_size_offer;
    bplus.file_info.valid = 0;
    bplus.fail_state = fail_none;
    // The NAKs a session owes are its own: one that ended on the limit would
    // otherwise end the next at its first damaged packet. (The error score,
    // which only narrows the window on a bad line, carries on.)
    bplus.nak_count = 0;
    bplus.good_count = 0;
    link_session_start();
    ses.idle_since = clock_seconds();
    if (packet_pool_init() < 0) return -1;
    free_all_buffers();
    return 0;
}

int16_t bplus_session(const session_options* options) {
    if (options == nullptr) options = &default_session_options;
    if (session_init(options) < 0) return -1;
    session_link_reset();
    bplus.session_state = session_idle;
    send_string(ready_response);
    // By session_state: idle, a DLE read, DLE "B" read, a packet held.
    static constexpr int16_t (*steps[])() = {idle_step, dle_step, get_first_packet,
                                             get_first_packet};
    int16_t r = 0;
    while (r == 0)
        r = steps[bplus.session_state >= session_idle && bplus.session_state <= session_packet_held
                      ? bplus.session_state
                      : session_idle]();
    session_cleanup(r);
    return r > 0 ? 0 : r;
}

void session_link_reset() {
    bplus.agreed_block_size = 4;
    select_quote_set(1);
    crc_mode = 0;
    bplus.packet_no = '0';
    bplus.packet_ack = '0';
}

int16_t idle_step() {
    // A host that never starts, silent or sending what starts nothing.
    if (clock_seconds() - ses.idle_since >= idle_limit_seconds) return code_timeout;
    int16_t c = get_byte();
    if (c == ctl_esc) {
        c = get_byte();
        if (c == 'I') {
            send_identification();
            return 0;
        }
        // Anything else after ESC is only looked at for the cancel key.
    } else if (c == ctl_dle) {
        bplus.session_state = session_dle_read;
        return 0;
    } else if (c == ctl_enq) {
        session_link_reset();
        send_string(ready_response);
        return 0;
    }
    return ends_idle(c) ? session_cancelled : 0;
}

int16_t dle_step() {
    int16_t c = get_byte();
    if (c == 'B') {
        bplus.session_state = session_dle_b_read;
        return 0;
    }
    bplus.session_state = session_idle;
    return c < 0 ? session_cancelled : 0;
}

int16_t get_first_packet() {
    bool held = bplus.session_state == session_packet_held;
    bplus.session_state = session_idle;
    if (!held && get_free_buffer() < 0) return 0;
    // A held packet is handed out at once; else the frame is read on.
    packet_buffer* p = receive_packet(held ? rx_wait_dle : rx_dle_b);
    if (p == nullptr) {
        // The host's failure packet ends nothing while no transfer runs: the
        // session listens on as before it, ready to refuse or fail again.
        if (bplus.fail_state == fail_received) bplus.fail_state = fail_none;
        return 0;
    }
    uint8_t type = p->length >= 1 ? p->data[0] : 0;
    if (type == 'T') return handle_t_packet(p, 0, nullptr);
    if (type == '+') return answer_parameters(p);
    // The refused packet and the failure packet would otherwise stand
    // unacknowledged: the failure packet could not go out through a window
    // of 0, and the next packet would be looked for behind ours.
    release_window();
    send_FP("NNot implemented");
    release_window();
    return 0;
}

void send_identification() {
    unsigned sum = 0;
    for (char ch : identification_string) {  // its NUL too
        uint8_t b = static_cast<uint8_t>(ch);
        send_byte(b);
        sum += b;
    }
    char digits[12];
    format_decimal(sum % 10000 + 10000, digits);
    send_string(digits + 1);  // without the leading "1": four digits, leading zeros kept
    send_byte('\r');
}

int merge_parameters(const packet_buffer* packet) {
    int n = packet->length - 1;
    if (n < 0) n = 0;
    if (n > parameter_count) n = parameter_count;
    // Bytes the host left out count as the defaults.
    uint8_t theirs[parameter_count];
    for (int i = 0; i < parameter_count; ++i)
        theirs[i] = i < n ? packet->data[1 + i] : default_parameters[i];

    uint8_t* agreed = bplus.agreed_parameters;
    for (int i = 0; i < parameter_count; ++i) {
        bool quote_byte = i >= param_quote_set && i < param_quote_set + 8;
        agreed[i] = quote_byte ? bplus.our_parameters[i] | theirs[i]
                               : smaller(bplus.our_parameters[i], theirs[i]);
    }
    // No side sends more packets ahead than the other takes: our send window
    // meets the host's receive window, our receive window its send window.
    agreed[param_send_window] =
        smaller(bplus.our_parameters[param_send_window], theirs[param_receive_window]);
    agreed[param_receive_window] =
        smaller(bplus.our_parameters[param_receive_window], theirs[param_send_window]);
    bplus.send_ahead = agreed[param_send_window];

    if (agreed[param_block_size] == 0) agreed[param_block_size] = 4;
    bplus.agreed_block_size = agreed[param_block_size];
    ses.agreed_check = agreed[param_check_method];

    bool is_short = n < short_offer_below;
    if (!is_short) {
        bplus.agreed_download_resume = agreed[param_download_resume];
        bplus.agreed_upload_resume = agreed[param_upload_resume];
        bplus.agreed_file_info = agreed[param_file_info];
    }
    return is_short ? 1 : 0;
}

int16_t answer_parameters(packet_buffer* packet) {
    int is_short = merge_parameters(packet);
    send_ack(packet);
    if (get_free_buffer() < 0) return -1;
    bplus.current_packet->data[0] = '+';
    std::memcpy(bplus.current_packet->data + 1, bplus.agreed_parameters, parameter_count);
    // The host switches to what was agreed once it has the reply: what it
    // sends from then on comes that way, while the reply itself, resent too,
    // goes with the checksum and fully masked, as the host still reads it.
    crc_mode = ses.agreed_check;
    if (is_short)
        select_quote_set(bplus.agreed_parameters[param_quote_level]);
    else
        set_quote_set(bplus.agreed_parameters + param_quote_set);
    bplus.parameter_reply = next_seq(bplus.packet_no);
    int16_t r = send_current(1 + parameter_count);
    if (r == 0) r = wait_ack(0);
    bplus.parameter_reply = 0;
    // The host is there and speaks B Plus: its start is waited for afresh.
    if (r >= 0) ses.idle_since = clock_seconds();
    // A reply never acknowledged leaves open whether the host switched;
    // what goes out on the way out goes with the checksum it surely knows.
    if (r < 0) crc_mode = 0;
    // The host's next packet in place of the acknowledgement (which was
    // lost) tells as much; it is taken up next.
    if (r == 1) bplus.session_state = session_packet_held;
    return r < 0 ? r : 0;
}

void session_cleanup(int16_t result) {
    if (result < 0 && bplus.fail_state == fail_none) {
        release_window();  // the failure packet must not wait behind what stands
        send_FP("ATransfer cancelled");
    }
    if (bplus.fail_state != fail_none) drain_line();
    packet_pool_release();
    std::free(bplus.local_file_name);
    bplus.local_file_name = nullptr;
    std::free(bplus.host_file_name);
    bplus.host_file_name = nullptr;
}
