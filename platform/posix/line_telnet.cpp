// A telnet connection (telnet:HOST:PORT) as a COM port's line.
//
// A TCP connection with the telnet a terminal of this kind needs: a 0xFF data
// byte goes out doubled, commands are taken out of what comes in. BINARY and
// SUPPRESS-GO-AHEAD are offered and accepted both ways; the server's ECHO is
// accepted (TSUBAME never echoes locally, so the server's echo is the only
// one); TERMINAL-TYPE is answered with the type the program described
// ("DUMB" unless told otherwise) and NAWS with its text region's size, sent
// again when it changes. Every other option is refused:
// among them TIMING-MARK (a WONT keeps the server in character mode),
// LINEMODE, STATUS, LFLOW and NEW-ENVIRON. While a direction is not binary,
// its CR travels as CR NUL (CR LF stays CR LF).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/lines_internal.h"

namespace {

constexpr uint8_t tn_iac = 255;
constexpr uint8_t tn_dont = 254;
constexpr uint8_t tn_do = 253;
constexpr uint8_t tn_wont = 252;
constexpr uint8_t tn_will = 251;
constexpr uint8_t tn_sb = 250;
constexpr uint8_t tn_se = 240;
constexpr uint8_t tn_binary = 0;
constexpr uint8_t tn_echo = 1;
constexpr uint8_t tn_sga = 3;
constexpr uint8_t tn_ttype = 24;
constexpr uint8_t tn_naws = 31;
constexpr uint8_t tn_ttype_is = 0;
constexpr uint8_t tn_ttype_send = 1;

// Options the peer may turn on at its side (its WILL), and at ours (its DO).
bool telnet_theirs_accepted(uint8_t opt) {
    return opt == tn_binary || opt == tn_sga || opt == tn_echo;
}
bool telnet_ours_accepted(uint8_t opt) {
    return opt == tn_binary || opt == tn_sga || opt == tn_ttype || opt == tn_naws;
}

constexpr size_t telnet_wire_capacity = 4096;
// Answers queue per option and side: [0] WILL/WONT, [1] DO/DONT, [2] a
// subnegotiation of ours (the terminal type, the window size).
constexpr int tn_side_sb = 2;
constexpr size_t telnet_answers_max = 3 * 256;
constexpr size_t telnet_sb_max = 8;  // what is kept of a subnegotiation: enough for SEND

enum class tn_rx : uint8_t { data, iac, option, sb, sb_iac };
enum class tn_opt : uint8_t { off, on, offered };  // offered: by us, not answered yet

}  // namespace

// The protocol's state of one line (posix_line::telnet).
struct telnet_state {
    tn_rx rx;            // where the decoder stands, across reads
    uint8_t verb;        // WILL/WONT/DO/DONT waiting for its option byte
    bool after_cr;       // the last data byte in was CR
    tn_opt ours[256];    // options of our side (WILL/WONT)
    tn_opt theirs[256];  // options of the peer's side (DO/DONT)
    // Answers not on the wire yet, in order. A later answer for the same
    // option and side replaces the queued one, so a peer that keeps asking
    // and never reads cannot make the queue grow.
    uint8_t answer[3][256];              // the verb (tn_sb for a report); 0 for none
    uint16_t queue[telnet_answers_max];  // side * 256 + option
    size_t queue_head;
    size_t queue_count;
    uint8_t wire[telnet_wire_capacity];  // encoded bytes the socket has not taken
    size_t wire_len;
    uint8_t sb[telnet_sb_max];  // the subnegotiation coming in, cut at telnet_sb_max
    size_t sb_len;
    uint16_t naws_cols;  // the window size last queued
    uint16_t naws_rows;
};

namespace {

void telnet_put(telnet_state* t, uint8_t a, uint8_t b, uint8_t c) {
    t->wire[t->wire_len++] = a;
    t->wire[t->wire_len++] = b;
    t->wire[t->wire_len++] = c;
}

void telnet_queue_answer(telnet_state* t, uint8_t verb, uint8_t opt) {
    int side = verb == tn_sb ? tn_side_sb : verb == tn_do || verb == tn_dont;
    if (t->answer[side][opt] == 0) {
        t->queue[(t->queue_head + t->queue_count) % telnet_answers_max] =
            static_cast<uint16_t>(side * 256 + opt);
        ++t->queue_count;
    }
    t->answer[side][opt] = verb;
}

// The size of the region the terminal writes in, as the program described it.
void telnet_region_size(uint16_t* cols, uint16_t* rows) {
    int c, r;
    machine_terminal_size(&c, &r);
    *cols = static_cast<uint16_t>(c);
    *rows = static_cast<uint16_t>(r);
}

// The window size goes out with the agreement, and again when it changes.
void telnet_queue_naws(telnet_state* t) {
    telnet_region_size(&t->naws_cols, &t->naws_rows);
    telnet_queue_answer(t, tn_sb, tn_naws);
}

void telnet_watch_size(telnet_state* t) {
    if (t->ours[tn_naws] != tn_opt::on) return;
    uint16_t cols, rows;
    telnet_region_size(&cols, &rows);
    if (cols != t->naws_cols || rows != t->naws_rows) telnet_queue_naws(t);
}

// The peer's WILL, WONT, DO or DONT. Only a change of state is answered, so
// an acknowledgement never draws another one.
void telnet_option(telnet_state* t, uint8_t verb, uint8_t opt) {
    bool theirs = verb == tn_will || verb == tn_wont;
    bool enable = verb == tn_will || verb == tn_do;
    tn_opt& state = theirs ? t->theirs[opt] : t->ours[opt];
    uint8_t yes = theirs ? tn_do : tn_will;
    uint8_t no = theirs ? tn_dont : tn_wont;
    if (enable) {
        if (state == tn_opt::off) {
            if (!(theirs ? telnet_theirs_accepted(opt) : telnet_ours_accepted(opt))) {
                telnet_queue_answer(t, no, opt);
                return;
            }
            telnet_queue_answer(t, yes, opt);
        }
        // The window size goes with every agreement, even one we offered.
        bool agreed_now = state != tn_opt::on;
        state = tn_opt::on;
        if (!theirs && opt == tn_naws && agreed_now) telnet_queue_naws(t);
    } else {
        // Refusing our offer needs no answer; leaving an agreed one does.
        if (state == tn_opt::on) telnet_queue_answer(t, no, opt);
        state = tn_opt::off;
    }
}

// The byte after an IAC; true when it is a data byte (the doubled 0xFF).
bool telnet_command(telnet_state* t, uint8_t b) {
    t->rx = tn_rx::data;
    if (b == tn_iac) return true;
    if (b >= tn_will) {
        t->verb = b;
        t->rx = tn_rx::option;
    } else if (b == tn_sb) {
        t->rx = tn_rx::sb;
        t->sb_len = 0;
    }
    // NOP, GA, AYT, a stray SE and the rest mean nothing to a terminal.
    return false;
}

void telnet_sb_byte(telnet_state* t, uint8_t b) {
    if (t->sb_len < telnet_sb_max) t->sb[t->sb_len++] = b;
}

// A whole subnegotiation came in. The only one asked of us is the terminal
// type, and only once we agreed to tell it.
void telnet_subnegotiation(telnet_state* t) {
    if (t->sb_len >= 2 && t->sb[0] == tn_ttype && t->sb[1] == tn_ttype_send &&
        t->ours[tn_ttype] == tn_opt::on)
        telnet_queue_answer(t, tn_sb, tn_ttype);
}

// Appends a subnegotiation, its 0xFF bytes doubled; false when it does not
// fit the wire now.
bool telnet_put_sb(telnet_state* t, uint8_t opt, const uint8_t* body, size_t n) {
    uint8_t frame[64];
    size_t len = 0;
    frame[len++] = tn_iac;
    frame[len++] = tn_sb;
    frame[len++] = opt;
    for (size_t i = 0; i < n; ++i) {
        frame[len++] = body[i];
        if (body[i] == tn_iac) frame[len++] = tn_iac;
    }
    frame[len++] = tn_iac;
    frame[len++] = tn_se;
    if (telnet_wire_capacity - t->wire_len < len) return false;
    memcpy(t->wire + t->wire_len, frame, len);
    t->wire_len += len;
    return true;
}

// Our terminal type or window size; false when it does not fit the wire now.
bool telnet_put_report(telnet_state* t, uint8_t opt) {
    if (opt == tn_naws) {
        const uint8_t body[] = {
            static_cast<uint8_t>(t->naws_cols >> 8), static_cast<uint8_t>(t->naws_cols),
            static_cast<uint8_t>(t->naws_rows >> 8), static_cast<uint8_t>(t->naws_rows)};
        return telnet_put_sb(t, tn_naws, body, sizeof body);
    }
    // The machine keeps the name short and printable: it fits the frame.
    const char* type = machine_terminal_type();
    size_t len = std::min<size_t>(strlen(type), 48);
    uint8_t body[1 + 48];
    body[0] = tn_ttype_is;
    memcpy(body + 1, type, len);
    return telnet_put_sb(t, tn_ttype, body, 1 + len);
}

// Bytes from the socket: the commands go, the data goes to the line.
void telnet_receive(line* l, telnet_state* t, const uint8_t* raw, size_t n) {
    uint8_t data[line_in_capacity];  // n is at most this
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = raw[i];
        bool is_data = false;
        switch (t->rx) {
            case tn_rx::data:
                if (b == tn_iac) {
                    t->rx = tn_rx::iac;
                } else if (b == 0 && t->after_cr && t->theirs[tn_binary] != tn_opt::on) {
                    t->after_cr = false;  // CR NUL is a CR
                } else {
                    is_data = true;
                }
                break;
            case tn_rx::iac:
                is_data = telnet_command(t, b);
                break;
            case tn_rx::option:
                telnet_option(t, t->verb, b);
                t->rx = tn_rx::data;
                break;
            case tn_rx::sb:
                if (b == tn_iac)
                    t->rx = tn_rx::sb_iac;
                else
                    telnet_sb_byte(t, b);
                break;
            case tn_rx::sb_iac:
                if (b == tn_se) {
                    t->rx = tn_rx::data;
                    telnet_subnegotiation(t);
                } else if (b == tn_iac) {
                    t->rx = tn_rx::sb;  // a doubled 0xFF inside it
                    telnet_sb_byte(t, b);
                } else {
                    telnet_command(t, b);  // cut short by another command
                }
                break;
        }
        if (is_data) {
            data[len++] = b;
            t->after_cr = b == '\r';
        }
    }
    line_in_put(l, data, len);
}

// Moves queued answers, then the line's bytes, into the wire as far as they
// fit; a byte leaves out_buf only once its encoding is in the wire.
void telnet_fill_wire(line* l, telnet_state* t) {
    telnet_watch_size(t);
    while (t->queue_count > 0 && telnet_wire_capacity - t->wire_len >= 3) {
        uint16_t entry = t->queue[t->queue_head];
        uint8_t& verb = t->answer[entry / 256][entry % 256];
        uint8_t opt = static_cast<uint8_t>(entry % 256);
        if (verb != tn_sb) {
            telnet_put(t, tn_iac, verb, opt);
        } else if (!telnet_put_report(t, opt)) {
            break;  // it waits for room in the wire
        }
        t->queue_head = (t->queue_head + 1) % telnet_answers_max;
        --t->queue_count;
        verb = 0;
    }
    if (t->queue_count > 0) return;
    bool binary = t->ours[tn_binary] == tn_opt::on;
    size_t taken = 0;
    while (taken < l->out_len && telnet_wire_capacity - t->wire_len >= 2) {
        uint8_t b = l->out_buf[taken++];
        t->wire[t->wire_len++] = b;
        if (b == tn_iac) {
            t->wire[t->wire_len++] = tn_iac;
        } else if (b == '\r' && !binary && (taken == l->out_len || l->out_buf[taken] != '\n')) {
            // A CR at the end goes now; an LF after it later still reads as one.
            t->wire[t->wire_len++] = 0;
        }
    }
    line_out_consumed(l, taken);
}

void telnet_take(line* l, const uint8_t* raw, size_t n) {
    telnet_receive(l, impl_of(l)->telnet, raw, n);
}

void telnet_pump(line* l) {
    posix_line* p = impl_of(l);
    telnet_state* t = p->telnet;
    if (p->gone) {
        line_out_consumed(l, l->out_len);
        return;
    }
    // Data never grows on the way in, so what is read fits the buffer.
    if (!line_read_in(l, telnet_take)) return;
    for (;;) {
        telnet_fill_wire(l, t);
        if (t->wire_len == 0) break;
        ssize_t n = send(p->fd, t->wire, t->wire_len, MSG_NOSIGNAL);
        if (n > 0) {
            size_t sent = static_cast<size_t>(n);
            memmove(t->wire, t->wire + sent, t->wire_len - sent);
            t->wire_len -= sent;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
        line_hang_up(l);
        return;
    }
    l->wait_writable = t->wire_len > 0;
}

void telnet_close(line* l) {
    posix_line* p = impl_of(l);
    close(p->fd);
    delete p->telnet;
    line_free(l);
}

constexpr line_ops telnet_ops = {telnet_pump, line_no_params, line_no_mcr, line_no_break,
                                 telnet_close};

}  // namespace

line* telnet_open(const std::string& given, std::string* reason) {
    int fd = tcp_dial(given, 7, reason);
    if (fd < 0) return nullptr;
    line* l = line_new(given, &telnet_ops, line_kind::telnet, fd);
    telnet_state* t = new telnet_state{};
    impl_of(l)->telnet = t;
    for (uint8_t opt : {tn_binary, tn_sga}) {
        t->ours[opt] = tn_opt::offered;
        t->theirs[opt] = tn_opt::offered;
        telnet_put(t, tn_iac, tn_will, opt);
        telnet_put(t, tn_iac, tn_do, opt);
    }
    l->wait_writable = true;  // the offers go with the first pump
    return l;
}
