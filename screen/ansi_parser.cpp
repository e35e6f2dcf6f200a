// The ANSI terminal's parser. Text is scanned in runs, so that a burst of
// characters costs one callback per run; the bytes of sequences go one at
// a time through the state machine; a string's data goes in pieces as long
// as each write holds.
#include "screen/ansi_parser.h"

#include "platform/sjis_class.h"
#include "platform/unicode.h"
#include "screen/text_bytes.h"

namespace {

enum parse_state : uint8_t {
    st_ground,
    st_escape,
    st_escape_inter,
    st_csi_entry,
    st_csi_param,
    st_csi_inter,
    st_csi_ignore,  // a malformed control sequence, swallowed up to its final byte
    st_string,      // OSC, DCS, SOS, PM and APC: their data up to the end
};

constexpr uint8_t can = 0x18;
constexpr uint8_t sub = 0x1A;
constexpr uint8_t esc = 0x1B;
constexpr uint8_t bel = 0x07;
constexpr uint8_t del = 0x7F;
constexpr uint8_t osc_kind = ']';

const uint8_t replacement[1] = {'?'};

// What a byte is in text: a character of its own (printable ASCII and
// half-width kana), a lead byte, or anything else. A table, as a burst asks
// this of every byte.
enum text_class : uint8_t { tc_other = 0, tc_char = 1, tc_lead = 2 };

struct text_classes {
    uint8_t of[256];
    constexpr text_classes() : of() {
        for (int b = 0; b < 256; ++b) {
            const auto c = static_cast<uint8_t>(b);
            if ((c >= 0x20 && c < del) || sjis_kana_byte(c))
                of[b] = tc_char;
            else if (sjis_lead_byte(c))
                of[b] = tc_lead;
        }
    }
};
constexpr text_classes text_class_of;

void text(ansi_parser* p, const uint8_t* bytes, int len) {
    if (len > 0) p->callbacks->text(p->user, bytes, len);
}

void clear_sequence(ansi_parser* p) {
    p->seq = ansi_sequence{};
    p->param_index = 0;
    p->any_param = false;
}

void enter_escape(ansi_parser* p) {
    clear_sequence(p);
    p->state = st_escape;
}

void enter_string(ansi_parser* p, uint8_t kind) {
    p->string_kind = kind;
    p->state = st_string;
}

void end_string(ansi_parser* p) {
    if (p->state != st_string) return;
    p->state = st_ground;
    p->callbacks->string(p->user, p->string_kind, nullptr, 0, true);
}

void collect(ansi_parser* p, uint8_t b) {
    if (p->seq.inter_count == 0) p->seq.inter = b;
    if (p->seq.inter_count < 2) ++p->seq.inter_count;
}

void param_byte(ansi_parser* p, uint8_t b) {
    p->any_param = true;
    if (b == ';' || b == ':') {
        // Past the last kept parameter the rest are dropped.
        if (p->param_index < ansi_max_params) ++p->param_index;
        if (p->param_index < ansi_max_params) p->seq.colon[p->param_index] = b == ':';
        return;
    }
    if (p->param_index >= ansi_max_params) return;
    int& v = p->seq.params[p->param_index];
    v = v * 10 + (b - '0');
    if (v > ansi_max_param_value) v = ansi_max_param_value;
}

void dispatch_escape(ansi_parser* p, uint8_t final_byte) {
    p->state = st_ground;
    p->callbacks->escape(p->user, &p->seq, final_byte);
}

void dispatch_csi(ansi_parser* p, uint8_t final_byte) {
    p->state = st_ground;
    if (p->any_param)
        p->seq.count = p->param_index + 1 > ansi_max_params ? ansi_max_params : p->param_index + 1;
    p->callbacks->csi(p->user, &p->seq, final_byte);
}

// Text from the start of bytes, up to the first byte that leaves it (ESC)
// or the end: the runs of characters handed on whole, controls executed.
// Gives the bytes taken.
// A mark's bytes from the start of bytes, after those held from the last
// write: the mark handed on whole, or held again while it stays cut, or
// "?" for a mark cut short (the byte that cut it is itself). Gives the
// bytes taken.
int finish_mark(ansi_parser* p, const uint8_t* bytes, int len) {
    int i = 0;
    while (p->mark_len < unicode_mark_len && i < len && unicode_mark_byte(bytes[i]))
        p->mark[p->mark_len++] = bytes[i++];
    if (p->mark_len == unicode_mark_len) {
        text(p, p->mark, unicode_mark_len);
        p->mark_len = 0;
    } else if (i < len) {
        text(p, replacement, 1);
        p->mark_len = 0;
    }
    return i;
}

int ground(ansi_parser* p, const uint8_t* bytes, int len) {
    int i = 0;
    if (p->mark_len != 0) {
        i = finish_mark(p, bytes, len);
        if (i == len) return len;
    }
    if (p->lead != 0) {
        const uint8_t lead = p->lead;
        if (sjis_latch(&p->lead, bytes[0]) == sjis_pair) {
            const uint8_t pair[2] = {lead, bytes[0]};
            text(p, pair, 2);
            i = 1;
        } else {
            text(p, replacement, 1);  // and the byte is itself
        }
    }
    int start = i;
    while (i < len) {
        const uint8_t b = bytes[i];
        const uint8_t cls = text_class_of.of[b];
        if (cls == tc_char) {
            ++i;
            continue;
        }
        if (cls == tc_lead) {
            if (i + 1 == len) {
                text(p, bytes + start, i - start);
                sjis_latch(&p->lead, b);  // held for the next write
                return len;
            }
            if (sjis_trail_byte(bytes[i + 1])) {
                i += 2;
                continue;
            }
            text(p, bytes + start, i - start);
            text(p, replacement, 1);
            start = ++i;
            continue;
        }
        if (b == unicode_mark && p->marks) {
            int n = 1;
            while (n < unicode_mark_len && i + n < len && unicode_mark_byte(bytes[i + n])) ++n;
            if (n == unicode_mark_len) {
                i += n;
                continue;
            }
            text(p, bytes + start, i - start);
            if (i + n == len) {
                // Cut at the end of the write: held for the next.
                for (int k = 0; k < n; ++k) p->mark[k] = bytes[i + k];
                p->mark_len = static_cast<uint8_t>(n);
                return len;
            }
            text(p, replacement, 1);
            i += n;  // the byte that cut it is itself
            start = i;
            continue;
        }
        text(p, bytes + start, i - start);
        ++i;
        if (b == esc) {
            enter_escape(p);
            return i;
        }
        if (b < 0x20)
            p->callbacks->control(p->user, b);
        else if (b != del)
            text(p, replacement, 1);  // 80h, A0h, FDh-FFh
        start = i;
    }
    text(p, bytes + start, i - start);
    return i;
}

// A string's data up to its end or the end of bytes, in one piece; the
// byte that ends it goes too. Gives the bytes taken.
int string_data(ansi_parser* p, const uint8_t* bytes, int len) {
    int n = 0;
    while (n < len) {
        const uint8_t b = bytes[n];
        if (b == can || b == sub || b == esc || (b == bel && p->string_kind == osc_kind)) break;
        ++n;
    }
    if (n > 0) p->callbacks->string(p->user, p->string_kind, bytes, n, false);
    if (n == len) return n;
    const uint8_t b = bytes[n];
    end_string(p);
    if (b == esc) enter_escape(p);  // ESC \ is the string terminator; any other ESC starts anew
    return n + 1;
}

// Bytes 80h-FFh inside a sequence: it is malformed, so everything up to
// its final byte goes.
bool malformed(ansi_parser* p, uint8_t b) {
    if (b < 0x80) return false;
    p->state = st_csi_ignore;
    return true;
}

// One byte of an escape or control sequence.
void step(ansi_parser* p, uint8_t b) {
    if (b == can || b == sub) {
        p->state = st_ground;
        return;
    }
    if (b == esc) {
        enter_escape(p);  // restarts a sequence
        return;
    }
    switch (p->state) {
        case st_escape:
        case st_escape_inter:
            if (malformed(p, b)) return;
            if (b < 0x20) {
                p->callbacks->control(p->user, b);
            } else if (b < 0x30) {
                collect(p, b);
                p->state = st_escape_inter;
            } else if (b == del) {
                // ignored
            } else if (p->state == st_escape && b == '[') {
                p->state = st_csi_entry;
            } else if (p->state == st_escape &&
                       (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_')) {
                enter_string(p, b);
            } else {
                dispatch_escape(p, b);
            }
            return;
        case st_csi_entry:
        case st_csi_param:
            if (malformed(p, b)) return;
            if (b < 0x20) {
                p->callbacks->control(p->user, b);
            } else if (b < 0x30) {
                collect(p, b);
                p->state = st_csi_inter;
            } else if (b <= 0x3B) {
                param_byte(p, b);
                p->state = st_csi_param;
            } else if (b <= 0x3F) {
                if (p->state == st_csi_entry) {
                    p->seq.private_marker = b;
                    p->state = st_csi_param;
                } else {
                    p->state = st_csi_ignore;
                }
            } else if (b < del) {
                dispatch_csi(p, b);
            }
            return;
        case st_csi_inter:
            if (malformed(p, b)) return;
            if (b < 0x20) {
                p->callbacks->control(p->user, b);
            } else if (b < 0x30) {
                collect(p, b);
            } else if (b < 0x40) {
                p->state = st_csi_ignore;
            } else if (b < del) {
                dispatch_csi(p, b);
            }
            return;
        case st_csi_ignore:
            if (b < 0x20)
                p->callbacks->control(p->user, b);
            else if (b >= 0x40 && b < del)
                p->state = st_ground;
            return;
        case st_string:
        case st_ground:
            return;  // taken by string_data and ground
    }
}

}  // namespace

void ansi_parser_init(ansi_parser* p, const ansi_parser_callbacks* callbacks, void* user,
                      bool marks) {
    *p = ansi_parser{};
    p->marks = marks;
    p->callbacks = callbacks;
    p->user = user;
    p->state = st_ground;
}

void ansi_parser_write(ansi_parser* p, const uint8_t* bytes, int len) {
    int i = 0;
    while (i < len) {
        if (p->state == st_ground)
            i += ground(p, bytes + i, len - i);
        else if (p->state == st_string)
            i += string_data(p, bytes + i, len - i);
        else
            step(p, bytes[i++]);
    }
}

void ansi_parser_end(ansi_parser* p) {
    if (p->mark_len != 0) {
        p->mark_len = 0;
        text(p, replacement, 1);
    }
    if (p->lead != 0) {
        p->lead = 0;
        text(p, replacement, 1);
    }
    end_string(p);
    p->state = st_ground;
}
