// bplus-host's frames: the check and the masking of what it sends, and
// the reader that takes the peer's bytes one by one, unmasks and checks
// its packets and hands packets, acknowledgements and signals to the link.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

namespace {

// The bytes that end a run of packet data: the controls and what the peer
// masks (which, met bare, is a damaged byte).
struct run_stops {
    bool stop[256];
    void set() {
        for (int c = 0; c < 256; ++c)
            stop[c] = c == dle || c == etx || c == enq || c == nak || host.quote_table[c] != 0;
    }
};

run_stops stops = [] {
    run_stops s = {};
    for (uint8_t c : {dle, etx, enq, nak}) s.stop[c] = true;
    return s;
}();

}  // namespace

void use_quote_bitmap(const uint8_t bitmap[8]) {
    quote_table_of(bitmap, host.quote_table);
    stops.set();
}

namespace {

uint8_t* put_masked(uint8_t* out, uint8_t b) {
    if (host.quote_table[b]) {
        *out++ = dle;
        *out++ = host.quote_table[b];
    } else {
        *out++ = b;
    }
    return out;
}

}  // namespace

std::vector<uint8_t> build_frame(uint8_t digit, const std::vector<uint8_t>& data) {
    // Every byte masked at most doubles: room for all of it at once.
    std::vector<uint8_t> out(3 + 2 * data.size() + 1 + 4);
    uint8_t* p = out.data();
    *p++ = dle;
    *p++ = 'B';
    *p++ = digit;
    for (uint8_t b : data) p = put_masked(p, b);
    *p++ = etx;
    uint16_t check = frame_check(digit, data, host.crc);
    if (host.crc) {
        p = put_masked(p, static_cast<uint8_t>(check >> 8));
        p = put_masked(p, static_cast<uint8_t>(check));
    } else {
        p = put_masked(p, static_cast<uint8_t>(check));
    }
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

// How many digits d lies before `later` (1-9), 0 when equal.
int digits_before(uint8_t d, uint8_t later) {
    return (later - d + 10) % 10;
}

void frame_abort(const char* why) {
    ++host.counters.bad_frames;
    host.conn.phase = p_idle;
    nak_bad_packet(why);
}

namespace {

// Unmasking: DLE and 40h-5Fh give 00h-1Fh, DLE and 60h-7Fh give 80h-9Fh.
int unmask(uint8_t d) {
    if (d >= 0x40 && d < 0x60) return d - 0x40;
    if (d >= 0x60 && d < 0x80) return d + 0x20;
    return -1;
}

void frame_end() {
    host.conn.phase = p_idle;
    uint16_t check = frame_check(host.conn.digit, host.conn.data, host.crc);
    if (host.conn.bad || check != host.conn.check_value || host.conn.data.empty()) {
        ++host.counters.bad_frames;
        trace("bad packet %c (%s)", host.conn.digit,
              host.conn.bad            ? "damaged data"
              : host.conn.data.empty() ? "empty"
                                       : "check");
        nak_bad_packet("bad packet");
        return;
    }
    on_packet(host.conn.digit, host.conn.data);
}

void check_byte(uint8_t b) {
    host.conn.check_value = static_cast<uint16_t>(host.conn.check_value << 8 | b);
    if (--host.conn.check_left == 0)
        frame_end();
    else
        host.conn.phase = p_check;
}

// A bare byte the masking would have hidden, met inside a frame.
bool frame_control(uint8_t c) {
    if (c == enq) {
        host.conn.phase = p_idle;
        ++host.counters.bad_frames;
        trace("ENQ inside a packet");
        on_enq();
        return true;
    }
    if (c == nak) {
        host.conn.phase = p_idle;
        ++host.counters.bad_frames;
        trace("NAK inside a packet");
        on_nak();
        return true;
    }
    return false;
}

}  // namespace

void parse_byte(uint8_t c) {
    switch (host.conn.phase) {
        case p_idle:
            if (c == dle)
                host.conn.phase = p_dle;
            else if (c == nak)
                on_nak();
            else if (c == enq)
                on_enq();
            else if (c == etx && host.conn.expecting)
                nak_bad_packet("stray ETX");  // the end of a packet whose start was lost
            return;
        case p_dle:
            host.conn.phase = p_idle;
            if (c == 'B')
                host.conn.phase = p_digit;
            else if (is_digit(c))
                on_ack(c);
            else if (c == ';')
                on_wait_signal();
            else if (c == enq)
                on_enq();
            else if (c == nak)
                on_nak();
            else if (c == dle)
                host.conn.phase = p_dle;
            return;
        case p_digit:
            if (is_digit(c)) {
                host.conn.digit = c;
                host.conn.data.clear();
                host.conn.bad = false;
                host.conn.phase = p_data;
                host.conn.frame_start = now_s();
            } else if (!frame_control(c)) {
                frame_abort("no digit after DLE B");
            }
            return;
        case p_data:
            if (c == dle) {
                host.conn.phase = p_data_dle;
            } else if (c == etx) {
                host.conn.check_left = host.crc ? 2 : 1;
                host.conn.check_value = 0;
                host.conn.phase = p_check;
            } else if (frame_control(c)) {
            } else {
                if (host.quote_table[c]) host.conn.bad = true;  // the peer masks it: a damaged byte
                if (host.conn.data.size() < static_cast<size_t>(max_frame_data))
                    host.conn.data.push_back(c);
                else
                    host.conn.bad = true;
            }
            return;
        case p_data_dle: {
            host.conn.phase = p_data;
            int v = unmask(c);
            if (v < 0) {
                host.conn.bad = true;
                if (c == etx || c == enq || c == nak) parse_byte(c);  // the frame goes on from it
                return;
            }
            if (host.conn.data.size() < static_cast<size_t>(max_frame_data))
                host.conn.data.push_back(static_cast<uint8_t>(v));
            else
                host.conn.bad = true;
            return;
        }
        case p_check:
            if (c == dle) {
                host.conn.phase = p_check_dle;
            } else if (frame_control(c)) {
            } else if (host.quote_table[c] || c == etx) {
                frame_abort("control byte in the check");
            } else {
                check_byte(c);
            }
            return;
        case p_check_dle: {
            int v = unmask(c);
            if (v < 0) {
                if (!frame_control(c)) frame_abort("bad escape in the check");
                return;
            }
            check_byte(static_cast<uint8_t>(v));
            return;
        }
    }
}

// Inside a packet's data the bytes that need no step of their own (not
// DLE, ETX, ENQ or NAK, and not one the peer masks) are taken as a run.
size_t parse_run(const uint8_t* bytes, size_t n) {
    bool known = host.result_known;
    size_t i = 0;
    while (i < n && host.result_known == known) {
        if (host.conn.phase == p_data) {
            size_t j = i;
            while (j < n && !stops.stop[bytes[j]]) ++j;
            if (j > i) {
                size_t room = static_cast<size_t>(max_frame_data) - host.conn.data.size();
                size_t take = j - i < room ? j - i : room;
                host.conn.data.insert(host.conn.data.end(), bytes + i, bytes + i + take);
                if (take < j - i) host.conn.bad = true;  // longer than any packet
                i = j;
                continue;
            }
        }
        parse_byte(bytes[i++]);
    }
    return i;
}

}  // namespace bplus_host
