// Fuzzes the host-code conversion: the host's bytes to Shift-JIS and typed
// Shift-JIS to the host's code, for every code, in runs cut anywhere.
//
// Byte 0 chooses the code (its low two bits; 3 is no code, which gives
// Shift-JIS). Then come records: an operation, a count and that many bytes,
// converted in one call. The operation's bit 0 chooses the direction (set:
// typed keys to the host), bit 1 chooses the code again first (both
// directions start afresh), bit 2 gives the call a small output buffer (the
// operation's high bits its size) instead of one with room to spare.
//
// Typed records go through the whole-text conversion too, checked for its
// bound and whole characters.
//
// Checked after every call: it writes no more than its buffer, and with
// room to spare no more than the header's bound (2 * len + 8 to Shift-JIS,
// 3 * len + 8 to the host). A Shift-JIS host's bytes come out as they went
// in. Otherwise the output holds whole characters only: to Shift-JIS a lead
// byte is followed by its trail byte in the same output, to the host every
// UTF-8 or EUC-JP character is complete. Since each direction last started
// with no call cut short: the control bytes (00h-1Fh, 7Fh) out are the
// control bytes in, in order, none held back; and every byte below 80h
// that went in (a Shift-JIS pair's trail byte counts as part of its
// character, and so do a typed mark's bytes for a UTF-8 host) has come out, in order, with nothing
// between but "?" (what the other code lacks) and the "\" and "~" that stand for the yen sign and
// the overline in Shift-JIS's Roman half.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hostcode.h"
#include "platform/sjis_class.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// What one direction has taken in and given out since it last started.
struct stream {
    bool exact;                   // no call was cut short by its buffer
    bool lead_waiting;            // the input so far ends in a Shift-JIS lead byte (typed keys)
    int mark_left;                // bytes of a typed mark still to come (a UTF-8 host)
    std::string in_ctl, out_ctl;  // control bytes
    std::string in_low;           // bytes below 80h but "?", trail bytes left out
    size_t low_matched;           // how many of in_low have come out
    bool low_ok;                  // nothing else came out between them
};

void start(stream* s) {
    *s = stream{true, false, 0, {}, {}, {}, 0, true};
}

bool is_control(uint8_t b) {
    return b < 0x20 || b == 0x7F;
}

void note_in_low(stream* s, uint8_t b) {
    if (is_control(b)) s->in_ctl += static_cast<char>(b);
    if (b != '?') s->in_low += static_cast<char>(b);
}

// A byte below 80h out: the next one that went in, or one that may stand
// for a character of more bytes.
void note_out_low(stream* s, uint8_t b) {
    if (is_control(b)) s->out_ctl += static_cast<char>(b);
    if (b == '?') return;
    if (s->low_matched < s->in_low.size() && s->in_low[s->low_matched] == static_cast<char>(b))
        ++s->low_matched;
    else if (b != '\\' && b != '~')
        s->low_ok = false;
}

// The host's bytes: in UTF-8 and EUC-JP no byte below 80h is part of a
// character of more bytes.
void note_host_input(stream* s, const uint8_t* in, int len) {
    for (int i = 0; i < len; ++i)
        if (in[i] < 0x80) note_in_low(s, in[i]);
}

// Typed Shift-JIS: a lead byte takes the next byte as its trail when it is
// one, across calls; for a UTF-8 host FFh and up to three bytes from 80h
// after it are a mark, one character.
void note_typed_input(stream* s, uint8_t code, const uint8_t* in, int len) {
    for (int i = 0; i < len; ++i) {
        const uint8_t b = in[i];
        if (s->mark_left > 0) {
            --s->mark_left;
            if (b >= 0x80) continue;
            s->mark_left = 0;
        }
        if (s->lead_waiting) {
            s->lead_waiting = false;
            if (sjis_trail_byte(b)) continue;
        }
        if (b == 0xFF && code == host_code_utf8) {
            s->mark_left = 3;
            continue;
        }
        if (sjis_lead_byte(b))
            s->lead_waiting = true;
        else if (b < 0x80)
            note_in_low(s, b);
    }
}

// Shift-JIS out: whole pairs, and the bytes below 80h that are no trail byte.
void check_sjis_output(stream* s, const uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        const uint8_t b = out[i];
        if (sjis_lead_byte(b)) {
            fuzz_check(i + 1 < n && sjis_trail_byte(out[i + 1]),
                       "a Shift-JIS lead byte out is followed by its trail byte");
            ++i;
        } else if (b < 0x80) {
            note_out_low(s, b);
        }
    }
}

bool in_range(uint8_t b, uint8_t low, uint8_t high) {
    return b >= low && b <= high;
}

// The host's code out: every character complete within the output.
void check_host_output(stream* s, uint8_t code, const uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        const uint8_t b = out[i];
        if (b < 0x80) {
            note_out_low(s, b);
            continue;
        }
        int more = 0;
        bool ok = false;
        if (code == host_code_utf8) {
            if (in_range(b, 0xC2, 0xDF)) more = 1;
            if (in_range(b, 0xE0, 0xEF)) more = 2;
            if (in_range(b, 0xF0, 0xF4)) more = 3;
            ok = more > 0 && i + more < n;
            for (int k = 1; ok && k <= more; ++k) ok = in_range(out[i + k], 0x80, 0xBF);
        } else {
            if (b == 0x8E) {
                more = 1;
                ok = i + 1 < n && sjis_kana_byte(out[i + 1]);
            } else {
                more = b == 0x8F ? 2 : 1;
                ok = (b == 0x8F || in_range(b, 0xA1, 0xFE)) && i + more < n;
                for (int k = 1; ok && k <= more; ++k) ok = in_range(out[i + k], 0xA1, 0xFE);
            }
        }
        fuzz_check(ok, "a character out in the host's code is complete and well-formed");
        i += more;
    }
}

void check_kept(const stream& s) {
    if (!s.exact) return;
    fuzz_check(s.out_ctl == s.in_ctl, "the control bytes come out as they went in, at once");
    fuzz_check(s.low_ok && s.low_matched == s.in_low.size(),
               "the bytes below 80h come out as they went in, at once");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_arguments(argc, argv, "hostcode_fuzz", false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    hostcode_select(data[0] & 3);
    const uint8_t code = hostcode_selected();
    fuzz_check(code == (data[0] & 3) % 3 || (data[0] & 3) == 3, "the code chosen is the one asked");
    stream to_sjis, from_sjis;
    start(&to_sjis);
    start(&from_sjis);
    std::vector<uint8_t> out;
    size_t i = 1;
    while (i < size) {
        const uint8_t op = data[i++];
        const size_t n = i < size ? data[i++] : 0;
        const int len = static_cast<int>(n < size - i ? n : size - i);
        const uint8_t* in = data + i;
        i += static_cast<size_t>(len);
        if (op & 2) {
            hostcode_select(code);
            start(&to_sjis);
            start(&from_sjis);
        }
        const bool typed = (op & 1) != 0;
        const int bound = typed ? 3 * len + 8 : 2 * len + 8;
        const bool small = (op & 4) != 0;
        // Exactly the buffer's size, so that a byte written past it is caught.
        out.assign(small ? static_cast<size_t>(op >> 3) : static_cast<size_t>(4 * bound), 0);
        const int out_size = static_cast<int>(out.size());
        const int got = typed ? hostcode_from_sjis(in, len, out.data(), out_size)
                              : hostcode_to_sjis(in, len, out.data(), out_size);
        fuzz_check(got >= 0 && got <= out_size, "no more out than the buffer holds");
        if (!small) fuzz_check(got <= bound, "no more out than the header's bound");
        if (typed) {
            // The same bytes as a whole text (the backlog's save): a
            // state of its own, the same bound, whole characters.
            std::vector<uint8_t> text(static_cast<size_t>(bound));
            const int t = hostcode_text_from_sjis(in, len, text.data(), bound);
            fuzz_check(t >= 0 && t <= bound, "a whole text fits the header's bound");
            stream scratch;
            start(&scratch);
            if (code != host_code_sjis) check_host_output(&scratch, code, text.data(), t);
        }
        stream* s = typed ? &from_sjis : &to_sjis;
        if (small && out_size < bound) s->exact = false;  // it may have been cut short
        if (code == host_code_sjis) {
            fuzz_check(
                got == (len < out_size ? len : out_size) && std::equal(in, in + got, out.data()),
                "a Shift-JIS host's bytes come out as they are");
            continue;
        }
        if (typed) {
            note_typed_input(s, code, in, len);
            check_host_output(s, code, out.data(), got);
        } else {
            note_host_input(s, in, len);
            check_sjis_output(s, out.data(), got);
        }
        check_kept(*s);
    }
    hostcode_select(host_code_sjis);
    return 0;
}
