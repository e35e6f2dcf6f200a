// The byte service under the packet layer: timed reads, retried sends, the
// DLE masking, the keys that stay live while a transfer waits, the
// keep-alive wait and the clocks.
#include "bplus/link.h"

#include <cstring>

#include "bplus/quote.h"
#include "bplus/state.h"
#include "bplus/ui_ops.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "serial/com.h"

namespace {

constexpr int get_byte_seconds = 16;
// A send waits for the line as long as a read waits for the host.
constexpr int send_seconds = get_byte_seconds;
constexpr uint8_t msr_dcd = 0x80;      // carrier detect
constexpr int keep_alive_seconds = 7;  // DLE ";" once more than this has passed
constexpr char keep_alive_signal[] = {static_cast<char>(ctl_dle), ';', 0};

// Bytes taken from the receive ring in one run, for a packet's data.
constexpr int block_size = 4096;

struct link_module {
    // Read from the ring ahead of need and not yet given: block[block_pos,
    // block_len). Every reader takes these first, in order.
    uint8_t block[block_size];
    int block_pos;
    int block_len;
    int keep_alive_mark;   // second of the minute of the last start or signal
    uint16_t hour_offset;  // 24 for each midnight clock_seconds has seen
    int32_t last_seconds;  // clock_seconds' last answer
    bool carrier_seen;     // the line's carrier was on during this session
    int16_t send_failure;  // 0, or why a send of this session gave up on the line
};

link_module lk;

// Whole seconds from start to now on the second-of-minute clock.
int seconds_since(int start) {
    int elapsed = second_of_minute() - start;
    return elapsed < 0 ? elapsed + 60 : elapsed;
}

// The line has hung up: there is no port, or its carrier, on at some time in
// this session, has dropped. A line whose carrier was never on (a cable
// without the wire) is not taken for lost.
bool line_lost() {
    if (!com_is_open()) return true;
    bool carrier = (com_modem_status() & msr_dcd) != 0;
    if (carrier) lk.carrier_seen = true;
    return lk.carrier_seen && !carrier;
}

}  // namespace

// Its low five bits are the value, in 80h-9Fh when it is 60h or more; for
// 40h-7Fh that is the peer's encoding undone, and any other byte still reads
// as a byte, never as a key or control code.
uint8_t dle_decode(uint8_t d) {
    return static_cast<uint8_t>((d & 0x1F) | (d >= 0x60 ? 0x80 : 0));
}

void link_reset() {
    for (uint8_t& entry : bplus.quote_table) entry = 0;
    lk = link_module{};
}

void link_session_start() {
    // Bytes an earlier session left are not this one's.
    lk.block_pos = lk.block_len = 0;
    lk.carrier_seen = false;
    lk.send_failure = 0;
    line_lost();  // notes a carrier that is on now
}

int16_t link_failure() {
    return lk.send_failure;
}

// ---- reading --------------------------------------------------------------

int16_t get_byte_timed(int seconds) {
    // Whatever would be read now could never be answered.
    if (lk.send_failure != 0) return lk.send_failure;
    if (lk.block_pos < lk.block_len) return lk.block[lk.block_pos++];
    int start = -1;
    for (;;) {
        // One byte at a time here: what follows may be the terminal's, once
        // the session has ended.
        if (com_pending() > 0) {
            bplus_ui().line_status();
            int c = com_getc();
            if (c >= 0) return static_cast<int16_t>(c);
        }
        int16_t key = transfer_getkey();
        if (key == cancel_key) return static_cast<int16_t>(key - 256);
        // Any other character is taken and ignored.
        // What the host sent before it hung up has been read by now.
        if (line_lost()) return code_line_lost;
        if (start < 0) start = second_of_minute();
        if (seconds_since(start) >= seconds) return code_timeout;
        if (key == -1) cpu_halt();
    }
}

int16_t get_byte() {
    return get_byte_timed(get_byte_seconds);
}

int link_run(const uint8_t** run) {
    if (lk.block_pos >= lk.block_len) {
        lk.block_pos = lk.block_len = 0;
        if (lk.send_failure != 0 || com_pending() == 0) return 0;
        bplus_ui().line_status();
        lk.block_len = com_read(lk.block, block_size);
        if (lk.block_len < 0) lk.block_len = 0;
    }
    *run = lk.block + lk.block_pos;
    return lk.block_len - lk.block_pos;
}

int link_take_leftover(uint8_t* buf, int n) {
    int left = lk.block_len - lk.block_pos;
    int taken = n < left ? n : left;
    if (taken <= 0) return 0;
    std::memcpy(buf, lk.block + lk.block_pos, static_cast<size_t>(taken));
    lk.block_pos += taken;
    if (lk.block_pos >= lk.block_len) lk.block_pos = lk.block_len = 0;
    return taken;
}

void link_take(int count) {
    if (count > 0)
        lk.block_pos += count < lk.block_len - lk.block_pos ? count : lk.block_len - lk.block_pos;
}

int16_t get_unmasked_byte() {
    int16_t c = get_byte();
    if (c < 0) return c;
    if (c == ctl_dle) {
        int16_t d = get_byte();
        return d < 0 ? d : dle_decode(static_cast<uint8_t>(d));
    }
    // A byte the peer would have masked arrived bare: a control character.
    if (bplus.quote_table[c] != 0) return static_cast<int16_t>(c + 256);
    return c;
}

// ---- sending --------------------------------------------------------------

int16_t send_bytes(const uint8_t* bytes, int n) {
    if (lk.send_failure != 0) return lk.send_failure;
    int start = -1;
    // Tried a tick at a time: the keys stay live on a line that is slow too.
    while (n > 0) {
        int sent = com_write(bytes, n);
        if (sent > 0) {
            // The line moves: the wait starts again for what is left, as it
            // would for each byte sent on its own.
            bytes += sent;
            n -= sent;
            start = -1;
            continue;
        }
        // The line takes nothing (a peer that stopped reading, a hold that
        // does not end): the keys stay live, and the wait is as long as a
        // read's. Once a send has given up, every later one of the session
        // does at once, so that nothing more waits for this line.
        int16_t key = transfer_getkey();
        bplus_ui().line_status();
        int16_t failure = 0;
        if (key == cancel_key) {
            failure = code_cancel;
        } else if (line_lost()) {
            failure = code_line_lost;
        } else {
            if (start < 0) start = second_of_minute();
            if (seconds_since(start) >= send_seconds) failure = code_line_stuck;
        }
        if (failure != 0) {
            lk.send_failure = failure == code_line_lost ? code_line_lost : code_line_stuck;
            return failure;
        }
        cpu_halt();
    }
    return 0;
}

int16_t send_byte(uint8_t byte) {
    return send_bytes(&byte, 1);
}

int16_t send_masked_byte(int byte) {
    uint8_t b = static_cast<uint8_t>(byte & 0xFF);
    uint8_t replacement = bplus.quote_table[b];
    if (replacement == 0) return send_byte(b);
    int16_t r = send_byte(ctl_dle);
    return r < 0 ? r : send_byte(replacement);
}

int16_t send_string(const char* text) {
    return send_bytes(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
}

void set_quote_set(const uint8_t bitmap[8]) {
    quote_table_from_bitmap(bitmap, bplus.quote_table);
}

void select_quote_set(int index) {
    if (index >= 0 && index < 4) set_quote_set(quote_sets[index]);
}

// ---- keys -----------------------------------------------------------------

void transfer_key_check() {
    bplus_ui().serve_keys();
}

int16_t transfer_getkey() {
    transfer_key_check();
    return bplus_ui().read_char();
}

int16_t keep_alive_getkey(int flag) {
    if (flag != 0) {
        lk.keep_alive_mark = second_of_minute();
        return 0;
    }
    for (;;) {
        int16_t key = transfer_getkey();
        if (key != -1) return key;
        if (seconds_since(lk.keep_alive_mark) > keep_alive_seconds) {
            send_string(keep_alive_signal);
            lk.keep_alive_mark = second_of_minute();
        }
        cpu_halt();
    }
}

// ---- clocks ---------------------------------------------------------------

int second_of_minute() {
    return dos_get_time().second;
}

void get_dos_time(uint8_t hms[3]) {
    dos_time_of_day t = dos_get_time();
    hms[0] = t.hour;
    hms[1] = t.minute;
    hms[2] = t.second;
}

int32_t clock_seconds() {
    uint8_t hms[3];
    get_dos_time(hms);
    int32_t t = (static_cast<int32_t>(hms[0]) + lk.hour_offset) * 3600 + hms[1] * 60 + hms[2];
    if (t < lk.last_seconds) {
        // The clock went past midnight.
        t += 86400;
        lk.hour_offset = static_cast<uint16_t>(lk.hour_offset + 24);
    }
    lk.last_seconds = t;
    return t;
}
