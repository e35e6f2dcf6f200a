// bplus-host's session opening: ENQ until the ready answer, the
// identification request and the "+" parameter exchange; and the hostile
// ends that a transfer can take (a hang-up, a line no longer read).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

namespace {

// Waits for DLE "+" "+" DLE "0", sending ENQ every few seconds (the first
// one at once with send_first); an answer counts only when whole after the
// last ENQ.
bool wait_ready(bool send_first) {
    static const uint8_t ready[] = {dle, '+', '+', dle, '0'};
    size_t matched = 0;
    double enq_every = 2;
    double next_enq = send_first ? now_s() : now_s() + enq_every;
    while (!host.io.closed) {
        double now = now_s();
        if (now - host.conn.last_progress > host.opt.timeout) {
            fail("timeout " + host.state_name);
            return false;
        }
        if (now >= next_enq) {
            trace("send ENQ (opening)");
            ++host.counters.enqs_sent;
            send_raw({enq});
            next_enq = now + enq_every;
            matched = 0;
        }
        int c = raw_byte(next_enq < now + 1 ? next_enq : now + 1);
        if (c < 0) continue;
        if (c == ready[matched]) {
            if (++matched == sizeof ready) {
                trace("ready answer");
                progress();
                return true;
            }
        } else {
            matched = c == ready[0] ? 1 : 0;
        }
    }
    fail("hangup " + host.state_name);
    return false;
}

// The identification's text up to its CR, "" when none came in time; false
// on a hangup.
bool read_ident_text(std::string* text) {
    double deadline = now_s() + (host.opt.retry * 4 > 3 ? host.opt.retry * 4 : 3);
    text->clear();
    bool started = false;
    for (;;) {
        int c = raw_byte(deadline);
        if (c == -2) return false;
        if (c < 0) {
            text->clear();
            return true;
        }
        // Before it: what is left of a ready answer, or of an earlier reply.
        if (c == '#') {
            text->clear();
            started = true;
        }
        if (!started) continue;
        if (c == '\r') return true;
        *text += static_cast<char>(c);
        if (text->size() > 80) return true;
    }
}

bool good_identification(const std::string& text) {
    size_t nul = text.find('\0');
    if (nul == std::string::npos || text.size() != nul + 5 || nul < 2 ||
        text.compare(nul - 2, 2, ",+") != 0)
        return false;
    unsigned sum = 0;
    for (size_t i = 0; i <= nul; ++i) sum += static_cast<uint8_t>(text[i]);
    char digits[8];
    snprintf(digits, sizeof digits, "%04u", sum % 10000);
    return text.compare(nul + 1, 4, digits) == 0;
}

// Asks up to three times: a request or a reply that the line damaged is
// asked again, while a peer that always answers wrong still fails.
bool read_identification() {
    host.state_name = "identification";
    std::string text;
    bool answered = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        trace("send ESC I");
        send_raw({esc, 'I'});
        if (!read_ident_text(&text)) {
            fail("hangup " + host.state_name);
            return false;
        }
        answered = answered || !text.empty();
        bool good = good_identification(text);
        trace("identification %s: %s",
              good           ? "good"
              : text.empty() ? "missing"
                             : "bad",
              text.c_str());
        if (good) {
            host.extra_report += " ident=" + text.substr(0, text.find('\0'));
            progress();
            return true;
        }
    }
    fail(answered ? "bad identification" : "timeout " + host.state_name);
    return false;
}

bool parameter_exchange() {
    host.state_name = "parameter exchange";
    uint8_t offer[17] = {};
    offer[0] = static_cast<uint8_t>(host.opt.window);
    offer[1] = static_cast<uint8_t>(host.opt.window);
    offer[2] = static_cast<uint8_t>(host.opt.block_size);
    offer[3] = static_cast<uint8_t>(host.opt.check);
    offer[4] = static_cast<uint8_t>(host.opt.quote_is_index ? host.opt.quote_index : 1);
    const uint8_t* bitmap =
        host.opt.quote_is_index ? quote_set_bitmaps[host.opt.quote_index] : host.opt.quote_bitmap;
    memcpy(offer + 6, bitmap, 8);
    offer[14] = 0;
    offer[15] = host.opt.resume >= 0 ? 1 : 0;
    offer[16] = host.opt.no_ti ? 0 : 1;
    std::vector<uint8_t> data(offer, offer + host.opt.short_offer);
    data.insert(data.begin(), '+');
    if (!send_packet(data) || !wait_all_acked()) return false;
    host.state_name = "the peer's parameters";
    std::vector<uint8_t> reply;
    if (!receive_packet(&reply)) return false;
    ack_packet();
    if (reply.size() != 18 || reply[0] != '+') {
        fail("bad parameter reply");
        return false;
    }
    const uint8_t* r = reply.data() + 1;
    bool is_short = host.opt.short_offer < 13;
    // The reply may lower what we offered and add to the quote set, no more.
    bool sound = true;
    for (int i : {0, 1, 2, 3})
        if (i < host.opt.short_offer && r[i] > offer[i == 0 ? 1 : i == 1 ? 0 : i]) sound = false;
    if (!is_short)
        for (int i = 0; i < 8; ++i)
            if ((r[6 + i] & offer[6 + i]) != offer[6 + i]) sound = false;
    if (!sound) {
        fail("parameter reply exceeds the offer");
        return false;
    }
    // The host sends ahead as far as the peer receives: the reply's second byte.
    host.agreed.window = r[1] > max_window ? max_window : r[1];
    host.agreed.block = r[2] == 0 ? 4 : r[2] > 8 ? 8 : r[2];
    host.agreed.check = r[3] != 0;
    host.crc = host.agreed.check != 0;
    if (is_short)
        use_quote_bitmap(quote_set_bitmaps[r[4] <= 3 ? r[4] : 1]);
    else
        use_quote_bitmap(r + 6);
    host.conn.window = host.agreed.window;
    char text[96];
    snprintf(text, sizeof text, " window=%d block=%d check=%s", host.agreed.window,
             host.agreed.block, host.agreed.check ? "crc" : "checksum");
    host.extra_report += text;
    trace("agreed:%s", text);
    return true;
}

}  // namespace

bool open_session() {
    // The B Plus defaults until the parameter exchange.
    host.crc = false;
    use_quote_bitmap(quote_set_bitmaps[1]);
    host.conn.window = 0;
    host.state_name = "ready answer";
    if (!wait_ready(false)) return false;
    host.state_name = "ready answer after ENQ";
    if (!wait_ready(true)) return false;
    host.conn.seq_no = '0';
    host.conn.peer_base = '0';
    if (!host.opt.no_ident && !read_identification()) return false;
    if (!host.opt.no_plus && !parameter_exchange()) return false;
    return true;
}

// --hang-up-after: what is queued goes out, then the host is gone.
[[noreturn]] void hang_up_now() {
    trace("hanging up");
    double end = now_s() + 2;
    while (!host.io.closed && !host.io.tx.empty() && now_s() < end) line_wait(end);
    fail("hung up " + host.state_name);
    _exit(1);
}

// --stop-reading-after: the line is not read any more, while every digit in
// turn is acknowledged, so that the peer's sending goes on until its line is
// full. Until the peer hangs up (or two minutes).
void stop_reading() {
    trace("stopping reading");
    host.io.deaf = true;
    uint8_t digit = '0';
    double end = now_s() + 120;
    while (!host.io.closed && !line_hangup_signalled() && now_s() < end) {
        send_raw({dle, digit});
        digit = next_digit(digit);
        line_wait(now_s() + 0.02);
    }
    fail("stopped reading " + host.state_name);
}

}  // namespace bplus_host
