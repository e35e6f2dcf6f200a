// bplus-host's link: packets out within the window and their
// acknowledgements, ENQ ENQ and the resend when answers agree, NAKs, the
// retry and time-out timers, and the packet calls that the flows use.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/bplus_host/bplus_host.h"

namespace bplus_host {

// Runs one end of a packet link from the shared host state in a single loop: the packet calls
// repeat step(), which either parses the bytes that came in or runs the timers and waits on the
// line. Events from the peer arrive through the on_ functions, which trim the outstanding list,
// fill the inbox or send an answer. A received packet moves from inbox to taken in receive_packet,
// and ack_packet acknowledges it later, in the order taken. progress() marks a real advance: it
// restarts the time-out clock and brings the retry interval back to its shortest.
void progress() {
    host.conn.last_progress = now_s();
    host.conn.retry_level = 0;
}

namespace {

// Doubles with each level: a retry of 1 second gives 1, 2, 4, 8 and 16 seconds for levels 0 to 4,
// and bump_retry_level stops there.
double retry_interval() {
    return host.opt.retry * static_cast<double>(1 << host.conn.retry_level);
}

void bump_retry_level() {
    if (host.conn.retry_level < 4) ++host.conn.retry_level;
}

}  // namespace

void send_ack_digit(uint8_t digit, const char* why) {
    // A dropped acknowledgement returns before peer_base moves, so the record matches what the
    // peer was really sent.
    if (fault_for_frame(&host.tx_faults, fault_ack)) {
        ++host.counters.faults;
        trace("fault tx: ack %c dropped (%s)", digit, why);
        return;
    }
    tx_frame_faults();
    trace("send ack %c (%s)", digit, why);
    send_raw({dle, digit});
    // Moves peer_base forward but not back: an older digit counts as more than five steps ahead
    // round the cycle and leaves it alone.
    if (digits_before(host.conn.peer_base, digit) <= 5) host.conn.peer_base = digit;
}

void send_nak(const char* why, bool counts) {
    ++host.counters.naks_sent;
    trace("send NAK (%s)", why);
    send_raw({nak});
    if (!counts) return;
    if (++host.conn.naks_in_row > host.opt.max_naks && !host.result_known) {
        fail("too many naks");
        // The peer learns it from a failure packet; its acknowledgement is not awaited.
        std::vector<uint8_t> data = {'F', 'A'};
        for (const char* p = "Too many errors"; *p; ++p) data.push_back(static_cast<uint8_t>(*p));
        std::vector<uint8_t> frame = build_frame(next_digit(host.conn.seq_no), data);
        send_raw(frame.data(), frame.size());
    }
}

// A bad or missing packet: one NAK for the gap. The peer's packets that
// follow it before the peer asks (ENQ) or resends the missing one are out of
// order for the same reason and are dropped quietly; a NAK and an error for
// each would make every window wider than one fatal after a few faults.
void nak_bad_packet(const char* why) {
    if (host.conn.gap) {
        ++host.counters.gap_drops;
        trace("%s: dropped quietly, the gap has its NAK", why);
        return;
    }
    host.conn.gap = true;
    send_nak(why, true);
}

namespace {

void send_frame(const out_packet& p) {
    tx_frame_faults();
    std::vector<uint8_t> frame = build_frame(p.digit, p.data);
    trace("send packet %c type %c, %zu data bytes, %zu on the wire", p.digit,
          p.data.empty() ? '-' : p.data[0], p.data.size(), frame.size());
    send_raw(frame.data(), frame.size());
}

void start_resync(const char* why) {
    host.conn.resyncing = true;
    // Answers from an earlier round must go, or one of them could pair up with the first new
    // answer and start a resend too early.
    host.conn.replies.clear();
    host.conn.sender_mark = now_s();
    host.counters.enqs_sent += 2;
    trace("send ENQ ENQ (%s)", why);
    send_raw({enq, enq});
}

void resend_outstanding() {
    for (const out_packet& p : host.conn.outstanding) {
        ++host.counters.resent;
        send_frame(p);
    }
}

// An acknowledgement: it covers every outstanding packet up to its digit.
void take_ack(uint8_t d) {
    // With 3, 4 and 5 outstanding, an acknowledgement of 4 matches at i = 1 and erases two
    // entries, leaving 5. A digit that is not in the list changes nothing and restarts no timer.
    for (size_t i = 0; i < host.conn.outstanding.size(); ++i) {
        if (host.conn.outstanding[i].digit != d) continue;
        host.conn.outstanding.erase(host.conn.outstanding.begin(),
                                    host.conn.outstanding.begin() + i + 1);
        host.conn.sender_mark = now_s();
        host.conn.naks_in_row = 0;
        progress();
        trace("ack %c: %zu outstanding", d, host.conn.outstanding.size());
        if (host.conn.outstanding.empty()) host.conn.resyncing = false;
        return;
    }
    trace("ack %c: not outstanding", d);
}

}  // namespace

void on_ack(uint8_t d) {
    if (fault_for_frame(&host.rx_faults, fault_ack)) {
        ++host.counters.faults;
        trace("fault rx: ack %c dropped", d);
        return;
    }
    // Must come before the answers are compared, so that a resend covers just what follows the
    // agreed digit. If it empties the list, the resync is over and nothing is resent.
    take_ack(d);
    if (!host.conn.resyncing) return;
    host.conn.replies.push_back(d);
    size_t n = host.conn.replies.size();
    // One answer is not enough, since a late acknowledgement looks the same as a reply to ENQ.
    // With 4 and 5 outstanding, answers 3, 3 match no entry and resend both; answers 3, 4 remove
    // packet 4 and wait for one more.
    if (n >= 2 && host.conn.replies[n - 1] == host.conn.replies[n - 2]) {
        host.conn.resyncing = false;
        trace("answers agree on %c: resending %zu", d, host.conn.outstanding.size());
        resend_outstanding();
        host.conn.sender_mark = now_s();
    }
}

void on_nak() {
    ++host.counters.naks_received;
    // Asking again during a resync would clear the answers collected so far.
    if (!host.conn.outstanding.empty() && !host.conn.resyncing) {
        start_resync("NAK");
    } else {
        trace("NAK ignored (%s)", host.conn.resyncing ? "asking already" : "nothing outstanding");
    }
}

void on_enq() {
    ++host.counters.enqs_answered;
    host.conn.gap = false;  // what follows is the peer's resend
    send_ack_digit(host.conn.seq_no, "ENQ");
}

void on_wait_signal() {
    trace("wait signal");
    host.conn.wait_until = now_s() + wait_signal_s;
    progress();
}

void on_packet(uint8_t d, const std::vector<uint8_t>& data) {
    if (!data.empty() && data[0] == 'F') {
        std::string text(data.begin() + 1, data.end());
        trace("failure packet %c: %s", d, text.c_str());
        send_ack_digit(d, "failure packet");
        host.conn.outstanding.clear();
        host.conn.resyncing = false;
        progress();
        fail(text == "r" ? "resume refused" : "failure packet " + text);
        return;
    }
    uint8_t expected = next_digit(host.conn.seq_no);
    if (d == expected) {
        // Numbered after ours: everything we sent was taken.
        if (!host.conn.outstanding.empty()) trace("packet %c covers our outstanding ones", d);
        host.conn.outstanding.clear();
        host.conn.resyncing = false;
        host.conn.seq_no = d;
        host.conn.ack_dropped = false;
        host.conn.gap = false;
        int ahead = digits_before(host.conn.peer_base, d);
        if (ahead > host.counters.peer_ahead) host.counters.peer_ahead = ahead;
        ++host.counters.received;
        host.conn.naks_in_row = 0;
        progress();
        trace("accept packet %c type %c, %zu bytes", d, data.empty() ? '-' : data[0], data.size());
        host.conn.inbox.emplace_back(d, data);
        return;
    }
    int back = digits_before(d, expected);
    if (back >= 1 && back <= 5) {
        trace("packet %c again", d);
        ++host.counters.repeats;
        send_ack_digit(host.conn.seq_no, "repeated packet");
    } else {
        nak_bad_packet("packet out of order");
    }
}

namespace {

// The timers of the link; gives the time at which the next one falls due.
double link_timers() {
    double now = now_s();
    double due = now + 1;
    if (now - host.conn.last_progress > host.opt.timeout) {
        fail("timeout " + host.state_name);
        return now;
    }
    double hold = host.conn.wait_until > now ? host.conn.wait_until : 0;
    // A frame that stopped arriving.
    if (host.conn.phase != p_idle) {
        double t = host.io.last_rx + host.opt.retry;
        if (now >= t) {
            trace("packet cut short");
            frame_abort("packet cut short");
        } else if (t < due) {
            due = t;
        }
    }
    if (!host.conn.outstanding.empty() && host.io.tx.empty()) {
        // Silence counts from the later of the sender's mark and the moment the output drained, so
        // a slow line does not bring on early retries; a wait signal pushes it later still. With
        // marks 10 and 12, a retry of 1 and level 1, the retry falls due at 14.
        double base = host.conn.sender_mark > host.io.tx_idle_since ? host.conn.sender_mark
                                                                    : host.io.tx_idle_since;
        if (hold > base) base = hold;
        double t = base + retry_interval();
        if (now >= t) {
            ++host.counters.silences;
            bump_retry_level();
            start_resync(host.conn.resyncing ? "answers incomplete" : "no acknowledgement");
        } else if (t < due) {
            due = t;
        }
    } else if (host.conn.expecting && host.conn.outstanding.empty() && host.conn.phase == p_idle &&
               host.io.tx.empty() && host.io.rx.empty()) {
        double base =
            host.io.last_rx > host.conn.receiver_mark ? host.io.last_rx : host.conn.receiver_mark;
        if (hold > base) base = hold;
        if (host.io.tx_idle_since > base) base = host.io.tx_idle_since;
        double t = base + retry_interval();
        if (now >= t) {
            ++host.counters.silences;
            bump_retry_level();
            // Starts a new silence, or the same NAK would go out again on the next turn.
            host.conn.receiver_mark = now;
            send_nak("silence", false);
        } else if (t < due) {
            due = t;
        }
    } else if (host.conn.lingering && host.conn.reacks_left > 0 && host.io.tx.empty() &&
               !host.conn.ack_dropped) {
        // Our last acknowledgement may have been lost: say it again.
        double base =
            host.io.last_rx > host.conn.receiver_mark ? host.io.last_rx : host.conn.receiver_mark;
        double t = base + 2 * host.opt.retry;
        if (now >= t) {
            --host.conn.reacks_left;
            host.conn.receiver_mark = now;
            send_ack_digit(host.conn.seq_no, "linger");
        } else if (t < due) {
            due = t;
        }
    }
    return due;
}

}  // namespace

// One turn: the bytes that came in, the timers, one wait of the line.
void step() {
    if (!host.io.rx.empty()) {
        // The caller looks at what they brought before anything waits; a
        // result that falls stops the parsing until the caller has seen it.
        host.io.rx.consume(parse_run(host.io.rx.data(), host.io.rx.size()));
        // Lets queued answers start to leave without holding up the caller, since the deadline
        // given is the present moment.
        if (!host.io.tx.empty()) line_wait(now_s());
        return;
    }
    double due = link_timers();
    if (host.io.closed) return;
    line_wait(due);
    if (host.io.closed && !host.result_known) fail("hangup " + host.state_name);
}

bool stopped() {
    return host.result_known || host.io.closed;
}

// Sends a packet once the window has room; false when the run stopped.
bool send_packet(const std::vector<uint8_t>& data) {
    while (!stopped() && (host.conn.resyncing ||
                          host.conn.outstanding.size() > static_cast<size_t>(host.conn.window)))
        step();
    if (stopped()) return false;
    out_packet p{next_digit(host.conn.seq_no), data};
    host.conn.seq_no = p.digit;
    host.conn.peer_base = p.digit;
    host.conn.ack_dropped = false;
    host.conn.outstanding.push_back(p);
    if (host.conn.outstanding.size() == 1) host.conn.sender_mark = now_s();
    ++host.counters.sent;
    send_frame(p);
    return true;
}

bool wait_all_acked() {
    while (!stopped() && !host.conn.outstanding.empty()) step();
    return !stopped();
}

bool receive_packet(std::vector<uint8_t>* data) {
    host.conn.expecting = true;
    host.conn.receiver_mark = now_s();
    while (!stopped() && host.conn.inbox.empty()) step();
    host.conn.expecting = false;
    // Tests the inbox and not stopped(), so a packet that arrived before the run stopped is still
    // handed over.
    if (host.conn.inbox.empty()) return false;
    host.conn.taken.push_back(host.conn.inbox.front().first);
    host.conn.taken_index.push_back(host.conn.taken_count++);
    *data = std::move(host.conn.inbox.front().second);
    host.conn.inbox.pop_front();
    return true;
}

// Acknowledges the oldest packet taken with receive_packet, unless
// --drop-acks leaves it out.
void ack_packet() {
    if (host.conn.taken.empty()) return;
    uint8_t digit = host.conn.taken.front();
    long index = host.conn.taken_index.front();
    host.conn.taken.pop_front();
    host.conn.taken_index.pop_front();
    // Starting at 3 with a count of 2, this leaves out indexes 3 and 4. The flag then keeps the
    // linger timer from sending the omitted digit after all.
    if (index >= host.opt.drop_acks_from &&
        index < host.opt.drop_acks_from + host.opt.drop_acks_count) {
        trace("packet %ld (%c) left unacknowledged", index, digit);
        host.conn.ack_dropped = true;
        return;
    }
    host.conn.ack_dropped = false;
    send_ack_digit(digit, "packet");
}

// After the result: answer the line until it has been quiet for a while.
void linger() {
    host.conn.lingering = true;
    host.conn.reacks_left = 2;
    host.conn.receiver_mark = now_s();
    host.state_name = "lingering";
    while (!host.io.closed) {
        double now = now_s();
        double quiet_since =
            host.io.last_rx > host.conn.receiver_mark ? host.io.last_rx : host.conn.receiver_mark;
        if (now - quiet_since > host.opt.linger && host.io.tx.empty()) break;
        // Ends the linger even when the peer keeps talking but nothing moves forward.
        if (now - host.conn.last_progress > host.opt.timeout + host.opt.linger) break;
        // Late packets are acknowledged but their contents are discarded; they still use up
        // indexes, so --drop-acks applies to them too.
        while (!host.conn.inbox.empty()) {
            host.conn.taken.push_back(host.conn.inbox.front().first);
            host.conn.taken_index.push_back(host.conn.taken_count++);
            host.conn.inbox.pop_front();
        }
        while (!host.conn.taken.empty()) ack_packet();
        step();
    }
    // What is still queued goes out before the exit.
    double end = now_s() + 2;
    while (!host.io.closed && !host.io.tx.empty() && now_s() < end) line_wait(end);
}

}  // namespace bplus_host
