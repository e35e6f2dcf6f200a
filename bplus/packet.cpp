// The packet pool, the sending half (frames, the send-ahead window,
// cumulative acknowledgements, resends) and the reception engine.
//
// The engine is re-entered: a resend waits for window room with wait_ack,
// which runs the engine again before the outer run has ended. That happens
// only in state 13, where nothing of a packet being received is live, so the
// module-level engine variables are safe to share; the outer run continues
// in state 1 afterwards.
#include "bplus/packet.h"

#include <cstdlib>
#include <cstring>

#include "bplus/check.h"
#include "bplus/frame.h"
#include "bplus/link.h"
#include "bplus/state.h"
#include "bplus/ui_ops.h"

namespace {

constexpr uint16_t seq_unnumbered = 'U';
constexpr int16_t nak_limit = 16;
constexpr int16_t bare_etx = 256 + ctl_etx;
constexpr int16_t bare_enq = 256 + ctl_enq;
// Bytes that bring nothing (no packet accepted, no acknowledgement counted)
// count as silence once they are more than four of the longest packets on
// the wire, every byte masked: a host that streams junk, repeats a packet or
// never ends one meets the NAK and ENQ limits as a silent one does.
constexpr int16_t stray_limit = 4 * 2 * packet_data_size;

// Faults in the data of the packet being received.
constexpr int16_t fault_none = 0;
constexpr int16_t fault_too_long = 1;
constexpr int16_t fault_control = 2;
constexpr int16_t fault_cancel = 3;

struct engine_vars {
    int16_t data_fault = fault_none;
    uint16_t received_check = 0;
    int16_t enq_replies = 0;  // answers still expected to the ENQ pair just sent
    int16_t naks_taken = 0;   // the host's NAKs taken as asked for already since that pair
    uint8_t first_reply = 0;
    int16_t resend_depth = 0;  // resend runs in progress, nested in each other's waits
    int16_t stray = 0;         // bytes read since the last packet, acknowledgement or retry
    // A gap: a NAK asked for the packet after packet_no, which has come
    // neither yet nor been asked about by the host (its ENQ, or a repeat of
    // the last packet, shows it heard). What follows the missing packet
    // meanwhile is dropped without a NAK of its own: one gap, one error.
    bool asked = false;
    uint8_t frame_digit = 0;  // the digit of the packet being read, 0 before one
    bool silence = false;     // the NAK due answers the host's silence
};

engine_vars eng;

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool in_use(const packet_buffer& b) {
    return b.sequence >= '0';
}

int distance(uint8_t from, uint8_t to) {
    return ((to - from) % 10 + 10) % 10;
}

int outstanding() {
    return distance(bplus.packet_ack, bplus.packet_no);
}

// The digit lies in the window after packet_ack, up to packet_no.
bool unacknowledged(uint8_t digit) {
    int k = distance(bplus.packet_ack, digit);
    return k >= 1 && k <= outstanding();
}

// Frees every in-use buffer with the digit.
void free_digit(uint8_t digit) {
    if (bplus.packet_pool == nullptr) return;
    for (int i = 0; i < packet_pool_size; ++i)
        if (bplus.packet_pool[i].sequence == digit) bplus.packet_pool[i].sequence = 0;
}

packet_buffer* find_digit(uint8_t digit) {
    if (bplus.packet_pool == nullptr) return nullptr;
    for (int i = 0; i < packet_pool_size; ++i)
        if (bplus.packet_pool[i].sequence == digit) return &bplus.packet_pool[i];
    return nullptr;
}

bool is_bare_control(int16_t c) {
    return c >= 256 && c <= 511;
}

// NAK while receiving, ENQ ENQ while sending: the answer to silence.
rx_step nak_or_enq(int mode) {
    if (mode != 1) return rx_send_enq;
    eng.silence = true;
    return rx_send_nak;
}

// The NAK for a packet cut off by silence.
rx_step silence_nak() {
    eng.silence = true;
    return rx_send_nak;
}

// The engine's reads: a byte of get_byte or get_unmasked_byte, or a time-out
// once too many bytes have brought nothing.
int16_t read_byte(bool unmasked) {
    int16_t c = unmasked ? get_unmasked_byte() : get_byte();
    if (c >= 0 && ++eng.stray > stray_limit) {
        eng.stray = 0;
        return code_timeout;
    }
    return c;
}

// ---- the states: each sets rx_state and gives 0 to go on, or a negative
// code that ends the run.

int16_t run_wait_dle(int mode) {
    eng.frame_digit = 0;
    int16_t c = read_byte(false);
    // While the answers to our ENQ pair are awaited, the host's further NAKs
    // are for the same gap, one for each packet behind it: they are asked
    // about already, and neither clear the answers nor cost another pair.
    // More NAKs than that ask again (the pair or its answers were lost).
    const bool same_gap =
        c == ctl_nak && mode == 0 && eng.enq_replies > 0 && eng.naks_taken < outstanding() - 1;
    if (c != ctl_dle && !same_gap) eng.enq_replies = 0;
    if (c == code_timeout) {
        bplus.rx_state = nak_or_enq(mode);
    } else if (c == ctl_etx) {
        bplus.rx_state = rx_send_nak;
    } else if (c == ctl_enq) {
        bplus.rx_state = rx_send_ack;
    } else if (same_gap) {
        ++eng.naks_taken;
        bplus.rx_state = rx_wait_dle;
    } else if (c == ctl_nak) {
        bplus_ui().show_retry();
        bplus.rx_state = mode == 1 ? rx_wait_dle : rx_send_enq;
    } else if (c == ctl_dle) {
        bplus.rx_state = rx_dle_seen;
    } else if (c < 0) {
        return c;
    } else {
        bplus.rx_state = rx_wait_dle;
    }
    return 0;
}

int16_t run_dle_seen(int mode) {
    int16_t c = read_byte(false);
    if (c == code_timeout) {
        bplus.rx_state = nak_or_enq(mode);
    } else if (c == ctl_enq) {
        bplus.rx_state = rx_send_ack;
    } else if (c == ';') {
        bplus.rx_state = rx_wait_dle;  // the host asks us to wait
    } else if (c == 'B') {
        bplus.rx_state = rx_dle_b;
    } else if (c < 0) {
        return c;
    } else if (is_digit(c)) {
        uint8_t digit = static_cast<uint8_t>(c);
        if (eng.enq_replies == 2) {
            eng.first_reply = digit;
            eng.enq_replies = 1;
            bplus.rx_state = rx_wait_dle;
        } else if (eng.enq_replies == 1) {
            // The answers to ENQ only compare; they acknowledge nothing.
            bplus.rx_state = digit == eng.first_reply ? rx_resend : rx_send_enq;
            eng.enq_replies = 0;
        } else {
            uint8_t before = bplus.packet_ack;
            ack_up_to(digit);
            if (bplus.packet_ack != before) eng.stray = 0;
            if (bplus.error_score > 0) --bplus.error_score;
            return code_event;
        }
    } else {
        bplus.rx_state = rx_wait_dle;
    }
    return 0;
}

int16_t run_dle_b(int) {
    int16_t c = read_byte(false);
    if (c == ctl_enq) {
        bplus.rx_state = rx_send_ack;
    } else if (c == code_timeout) {
        bplus.rx_state = silence_nak();
    } else if (c >= 0 && !is_digit(c)) {
        bplus.rx_state = rx_send_nak;
    } else if (c < 0) {
        return c;
    } else {
        eng.frame_digit = static_cast<uint8_t>(c);
        if (get_free_buffer() < 0) return code_failed;
        // The digit's value, not the digit: the buffer counts as free until accepted.
        bplus.current_packet->sequence = static_cast<uint16_t>(c - '0');
        bplus.current_packet->length = 0;
        block_check(check_start, static_cast<uint8_t>(c));
        eng.data_fault = fault_none;
        bplus.rx_state = rx_get_data;
    }
    return 0;
}

// Takes as much of the packet's data as the link holds now, while it is
// plain bytes and whole DLE pairs, stored and checked as the byte-at-a-time
// reads below would: false when nothing could be taken (a bare control
// character, a DLE at the block's end, a fault, no room, nothing there), and
// those reads go on.
bool take_data_run() {
    packet_buffer* p = bplus.current_packet;
    if (eng.data_fault != fault_none) return false;
    // At the room's end and the stray limit the byte reads decide.
    int limit = packet_max_received - p->length;
    if (stray_limit - eng.stray < limit) limit = stray_limit - eng.stray;
    if (limit <= 0) return false;
    const uint8_t* run = nullptr;
    const int n = link_run(&run);
    const uint8_t* quoted = bplus.quote_table;
    uint8_t* out = p->data + p->length;
    int i = 0;
    int k = 0;
    while (k < limit && i < n) {
        // A plain stretch: found first, then copied in one go.
        const uint8_t* from = run + i;
        const int most = n - i < limit - k ? n - i : limit - k;
        int j = 0;
        while (j < most && quoted[from[j]] == 0 && from[j] != ctl_dle) ++j;
        std::memcpy(out + k, from, static_cast<size_t>(j));
        i += j;
        k += j;
        if (j == most) continue;
        // What stopped it: a DLE pair is undone here, anything else is the
        // byte reads' to decide.
        if (run[i] != ctl_dle || i + 1 >= n) break;
        out[k++] = dle_decode(run[i + 1]);
        i += 2;
    }
    if (k == 0) return false;
    link_take(i);
    block_check_bytes(out, k);
    p->length = static_cast<uint16_t>(p->length + k);
    eng.stray = static_cast<int16_t>(eng.stray + k);
    return true;
}

int16_t run_get_data(int) {
    if (take_data_run()) return 0;
    int16_t c = read_byte(true);
    // A line that hung up or gave up ends the packet, a cancel inside it too.
    if (c < -256 && c != code_timeout) return c;
    if (c == code_timeout || c == bare_enq || c == bare_etx) {
        if (c == code_timeout) {
            bplus.rx_state = silence_nak();
        } else if (c == bare_enq) {
            bplus.rx_state = rx_send_ack;
        } else {
            block_check(check_add, ctl_etx);
            bplus.rx_state = rx_get_check;
        }
        // A cancel inside the data takes effect once the packet has ended.
        return eng.data_fault == fault_cancel ? code_stop : 0;
    }
    if (eng.data_fault == fault_cancel) return 0;
    if (c < 0) {
        eng.data_fault = fault_cancel;
    } else if (c <= 255) {
        uint8_t byte = static_cast<uint8_t>(c);
        block_check(check_add, byte);
        if (bplus.current_packet->length < packet_max_received)
            bplus.current_packet->data[bplus.current_packet->length++] = byte;
        else
            eng.data_fault = fault_too_long;
    } else {
        eng.data_fault = fault_control;
    }
    return 0;
}

int16_t run_get_check(int) {
    int16_t c = read_byte(true);
    if (c == code_timeout) {
        bplus.rx_state = silence_nak();
    } else if (is_bare_control(c)) {
        bplus.rx_state = rx_send_nak;
    } else if (c < 0) {
        return c;
    } else {
        eng.received_check = static_cast<uint16_t>(c);
        bplus.rx_state = crc_mode ? rx_get_crc_low : rx_verify_checksum;
    }
    return 0;
}

int16_t run_get_crc_low(int) {
    int16_t c = read_byte(true);
    if (c == code_timeout) {
        bplus.rx_state = silence_nak();
    } else if (is_bare_control(c)) {
        bplus.rx_state = rx_send_nak;
    } else if (c < 0) {
        return c;
    } else {
        eng.received_check = static_cast<uint16_t>(eng.received_check * 256 + c);
        bplus.rx_state = rx_verify_crc;
    }
    return 0;
}

int16_t run_verify(int) {
    if (block_check(check_read, 0) == eng.received_check && eng.data_fault == fault_none) {
        bplus.rx_state = rx_verify_packet;
    } else {
        bplus_ui().show_retry();
        bplus.rx_state = rx_send_nak;
    }
    return 0;
}

int16_t run_verify_packet(int mode) {
    packet_buffer* p = bplus.current_packet;
    p->sequence = static_cast<uint16_t>(p->sequence + '0');
    uint8_t digit = static_cast<uint8_t>(p->sequence);
    if (p->length >= 1 && p->data[0] == 'F') {
        p->data[p->length] = 0;  // within the buffer: at most 1026 bytes were stored
        bplus.fail_state = fail_received;
        // Taken like any packet: the host numbers its next one after it.
        if (mode == 1) bplus.packet_no = digit;
        send_ack(p);
        return code_stop;
    }
    if (digit == next_seq(bplus.packet_no)) {
        // Only a packet taken forgives: one sent again and again must not
        // keep the NAK limit away for ever.
        if (bplus.nak_count > 0 && ++bplus.good_count >= 2) {
            --bplus.nak_count;
            bplus.good_count = 0;
        }
        // While sending, the host numbers its next packet after our last one
        // only once it has accepted all of ours: its acknowledgement was lost,
        // and the packet itself acknowledges everything that stands.
        if (mode == 0) ack_up_to(bplus.packet_no);
        bplus.packet_no = digit;
        eng.stray = 0;
        eng.asked = false;  // the gap is closed
        return code_event;  // rx_state stays rx_verify_packet: the engine gives 1
    }
    p->sequence = 0;
    // The same digit again: the host missed our acknowledgement.
    bplus.rx_state = digit == bplus.packet_no ? rx_send_ack : rx_send_nak;
    return 0;
}

// The sends of the states: 0, or the code of a send that gave up.
int16_t send_pair(uint8_t first, uint8_t second) {
    const uint8_t pair[2] = {first, second};
    return send_bytes(pair, 2);
}

int16_t run_send_nak(int) {
    bplus.rx_state = rx_wait_dle;
    const bool silence = eng.silence;
    eng.silence = false;
    // Behind a gap already asked for, what is refused is dropped quietly:
    // packets after the missing one, their damaged frames and remnants. The
    // missing one damaged again (its digit read as the one expected) is an
    // error of its own, and so is silence.
    if (!silence && eng.asked && eng.frame_digit != next_seq(bplus.packet_no)) return 0;
    eng.asked = true;
    eng.stray = 0;
    ++bplus.nak_count;
    bplus.good_count = 0;
    if (bplus.nak_count > nak_limit) return code_too_many_naks;
    if (bplus.fail_state == fail_none) {
        int16_t r = send_byte(ctl_nak);
        if (r < 0) return r;
    }
    return 0;
}

int16_t run_send_ack(int) {
    bplus.rx_state = rx_wait_dle;
    // The host's ENQ or its repeat of the last packet: it heard the NAK, and
    // what it sends next is sent again, so a fault in it is a new error.
    eng.asked = false;
    int16_t r = send_pair(ctl_dle, bplus.packet_no);
    return r < 0 ? r : 0;
}

int16_t run_send_enq(int) {
    bplus.rx_state = rx_wait_dle;
    eng.stray = 0;
    // A line that never acknowledges again would otherwise be asked forever.
    if (++bplus.enq_count > enq_limit) return code_too_many_naks;
    int16_t r = send_pair(ctl_enq, ctl_enq);
    if (r < 0) return r;
    eng.enq_replies = 2;
    eng.naks_taken = 0;
    return 0;
}

// The engine run ends with the resend like with an acknowledgement: the
// window wait looks again at what stands (acknowledgements during the run
// may have covered everything, with nothing more to come), or, when the
// host's next packet arrived meanwhile, like with that packet.
int16_t run_resend(int) {
    int16_t r = s_resend_packet();
    if (r < 0) return r;
    bplus.rx_state = r == 1 ? rx_verify_packet : rx_wait_dle;
    return code_event;
}

using state_fn = int16_t (*)(int mode);

// Indexed by rx_state - 1.
constexpr state_fn states[] = {
    run_wait_dle,    run_dle_seen, run_dle_b,  run_get_data,      run_get_check,
    run_get_crc_low, run_verify,   run_verify, run_verify_packet, run_send_nak,
    run_send_ack,    run_send_enq, run_resend,
};
constexpr int state_count = sizeof states / sizeof states[0];

}  // namespace

// ---- the pool ---------------------------------------------------------------

int packet_pool_init() {
    if (bplus.packet_pool == nullptr) {
        bplus.packet_pool =
            static_cast<packet_buffer*>(std::calloc(packet_pool_size, sizeof(packet_buffer)));
        if (bplus.packet_pool == nullptr) return -1;
    }
    free_all_buffers();
    bplus.enq_count = 0;
    eng.resend_depth = 0;
    eng.stray = 0;
    eng.asked = false;
    eng.silence = false;
    return 0;
}

void packet_pool_release() {
    std::free(bplus.packet_pool);
    bplus.packet_pool = nullptr;
    bplus.current_packet = nullptr;
}

int get_free_buffer() {
    bplus.current_packet = nullptr;
    if (bplus.packet_pool == nullptr) return -1;
    for (int i = 0; i < packet_pool_size; ++i) {
        if (!in_use(bplus.packet_pool[i])) {
            bplus.current_packet = &bplus.packet_pool[i];
            return 0;
        }
    }
    return -1;
}

void free_all_buffers() {
    if (bplus.packet_pool != nullptr)
        for (int i = 0; i < packet_pool_size; ++i) bplus.packet_pool[i].sequence = 0;
    bplus.current_packet = nullptr;
}

// ---- sending ----------------------------------------------------------------

int16_t send_ack(packet_buffer* buffer) {
    uint8_t digit = static_cast<uint8_t>(buffer->sequence);
    int16_t r = send_pair(ctl_dle, digit);
    bplus.packet_ack = digit;
    buffer->sequence = 0;
    return r < 0 ? r : 0;
}

int16_t send_current(int length) {
    if (bplus.current_packet == nullptr || length < 0 || length > packet_data_size)
        return code_failed;
    bplus.current_packet->sequence = seq_unnumbered;
    bplus.current_packet->length = static_cast<uint16_t>(length);
    return send_windowed(bplus.current_packet);
}

int16_t send_windowed(packet_buffer* buffer) {
    int limit = bplus.send_ahead < 0                ? 0
                : bplus.send_ahead > send_ahead_max ? send_ahead_max
                                                    : bplus.send_ahead;
    int16_t r = wait_ack(limit);
    if (r < 0) return r;
    return send_packet(buffer);
}

int16_t wait_ack(int limit) {
    int16_t r = 0;
    while (outstanding() > limit) {
        bplus.rx_state = rx_wait_dle;
        r = packet_engine(0);
        // A packet taken in ends the wait: it acknowledged all of ours and
        // waits in its buffer for receive_packet.
        if (r != 0) return r;
    }
    return r;
}

void ack_up_to(uint8_t digit) {
    uint8_t a = bplus.packet_ack;
    uint8_t n = bplus.packet_no;
    if (!is_digit(digit)) return;
    bool counts = a < n ? a < digit && digit <= n : n < a ? digit <= n || digit > a : false;
    if (!counts) return;
    free_digit(a);
    while (bplus.packet_ack != digit) {
        bplus.packet_ack = next_seq(bplus.packet_ack);
        free_digit(bplus.packet_ack);
    }
    bplus.enq_count = 0;  // the line moves
}

int16_t s_resend_packet() {
    bplus.rx_state = rx_wait_dle;
    bplus.error_score = static_cast<int16_t>(bplus.error_score + 3);
    if (bplus.error_score >= 12) bplus.send_ahead = 0;
    if (eng.resend_depth >= resend_depth_max) {
        // The runs below each wait for the acknowledgement of a packet they
        // sent again, which the host's answers say it lacks or holds
        // unacknowledged. Their waits would never send it again: the first
        // packet after packet_ack goes once more, without a wait that would
        // nest deeper. The host takes it or acknowledges it, and the waits
        // below move on; a dead line still meets the ENQ limit.
        packet_buffer* first = find_digit(next_seq(bplus.packet_ack));
        if (first != nullptr && outstanding() > 0) {
            const uint8_t last = bplus.packet_no;
            int16_t r = send_packet(first);
            bplus.packet_no = last;
            if (r < 0) return r;
        }
        return 0;
    }
    ++eng.resend_depth;
    // packet_no stays at the last packet sent, so that an acknowledgement
    // of any packet up to it counts while the run goes on, also one of a
    // packet not yet sent again.
    const uint8_t last = bplus.packet_no;
    int16_t r = 0;
    uint8_t d = bplus.packet_ack;
    uint8_t resent = bplus.packet_ack;  // the last digit sent again in this run
    while (d != last) {
        d = next_seq(d);
        // Acknowledged while the run waited: go on after the acknowledgement.
        if (!unacknowledged(d)) {
            d = bplus.packet_ack;
            continue;
        }
        packet_buffer* b = find_digit(d);
        if (b == nullptr) continue;
        // Room first: at most the window of the packets sent again may
        // stand unacknowledged when the next goes.
        for (;;) {
            int limit = bplus.send_ahead < 0                ? 0
                        : bplus.send_ahead > send_ahead_max ? send_ahead_max
                                                            : bplus.send_ahead;
            if (!unacknowledged(resent) || distance(bplus.packet_ack, resent) <= limit) break;
            bplus.rx_state = rx_wait_dle;
            r = packet_engine(0);
            if (r != 0) break;
        }
        if (r != 0 || bplus.packet_no != last) break;
        if (!unacknowledged(d)) {
            d = bplus.packet_ack;
            continue;
        }
        r = send_packet(b);
        bplus.packet_no = last;
        if (r < 0) break;
        resent = d;
    }
    --eng.resend_depth;
    bplus.rx_state = rx_wait_dle;  // the waits above ran the engine and moved it
    return r;
}

// ---- reception --------------------------------------------------------------

int16_t packet_engine(int mode) {
    eng.enq_replies = 0;
    for (;;) {
        int s = bplus.rx_state >= 1 && bplus.rx_state <= state_count ? bplus.rx_state : rx_wait_dle;
        // The states inside a packet need the buffer that rx_dle_b took.
        if (s >= rx_get_data && s <= rx_verify_packet && bplus.current_packet == nullptr)
            s = rx_wait_dle;
        int16_t r = states[s - 1](mode);
        if (r >= 0) continue;
        if (r == code_event) {
            r = bplus.rx_state == rx_verify_packet ? 1 : 0;
            bplus.rx_state = rx_wait_dle;  // a run that follows without a new start begins afresh
        }
        return r;
    }
}

packet_buffer* receive_packet(rx_step start_state) {
    bplus.rx_state = start_state;
    if (start_state == rx_dle_b) {
        // The caller read DLE B: the first frame of a new exchange, which
        // skips the wait for DLE that forgets the last frame's digit. A gap
        // asked about by an earlier run that ended is no longer waited on.
        eng.frame_digit = 0;
        eng.asked = false;
    }
    while (bplus.packet_ack == bplus.packet_no) {
        if (packet_engine(1) < 0) return nullptr;
    }
    return find_digit(next_seq(bplus.packet_ack));
}

void packet_reset() {
    packet_pool_release();
    bplus.packet_no = '0';
    bplus.packet_ack = '0';
    bplus.send_ahead = 0;
    bplus.error_score = 0;
    bplus.fail_state = fail_none;
    bplus.rx_state = rx_wait_dle;
    bplus.nak_count = 0;
    bplus.good_count = 0;
    bplus.enq_count = 0;
    bplus.parameter_reply = 0;
    eng = engine_vars{};
}
