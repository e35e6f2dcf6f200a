// The host's text code and Shift-JIS, through iconv, in runs: one iconv call
// takes a whole run, and only a byte it refuses is looked at on its own.
// Both directions keep the few bytes of a character cut at the end of a run
// and put them before the next run, so a character is never split.
#include "platform/hostcode.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/sjis_class.h"
#include "platform/unicode.h"

namespace {

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

// The most bytes a character of any code here has (UTF-8).
constexpr int cut_max = 4;

struct direction {
    iconv_t cd;
    uint8_t cut[cut_max];  // a character's first bytes, from the end of a run
    int cut_len;
};

struct hostcode_state {
    uint8_t selected;
    bool keep_unicode;    // characters Shift-JIS lacks come out as marks
    direction to_sjis;    // the host's bytes, as they arrive
    direction from_sjis;  // the keys, as they are typed
    direction text;       // whole texts to the host's code, no cut kept
};

hostcode_state hc = {
    host_code_sjis, false, {no_converter, {}, 0}, {no_converter, {}, 0}, {no_converter, {}, 0}};

// Shift-JIS 〓, what the screen shows for a wide character it lacks.
constexpr uint8_t sjis_geta[] = {0x81, 0xAC};

// The vendor code pages first (the MS variant of EUC-JP agrees with the
// code page on the characters both have), the plain codes where the C
// library lacks them.
iconv_t open_pair(const char* to, const char* to_else, const char* from, const char* from_else) {
    iconv_t cd = iconv_open(to, from);
    if (cd == no_converter) cd = iconv_open(to_else, from);
    if (cd == no_converter) cd = iconv_open(to, from_else);
    if (cd == no_converter) cd = iconv_open(to_else, from_else);
    return cd;
}

void close_direction(direction* d) {
    if (d->cd != no_converter) iconv_close(d->cd);
    d->cd = no_converter;
    d->cut_len = 0;
}

bool euc_byte(uint8_t b) {
    return b >= 0xA1 && b <= 0xFE;
}

// ---- the host's bytes to Shift-JIS ------------------------------------------

// A broken UTF-8 sequence is one character for the host: a lead byte and
// the continuation bytes after it, up to the length it announces.
size_t utf8_broken_length(const uint8_t* s, size_t left) {
    size_t len = static_cast<size_t>(unicode_utf8_length(s[0]));
    if (len == 0) len = 1;
    size_t n = 1;
    while (n < len && n < left && (s[n] & 0xC0) == 0x80) ++n;
    return n;
}

// Bytes of the character at s that Shift-JIS lacks (or of the malformed
// byte), and what stands for it on the screen, as wide as the host
// takes it to be: its mark (when kept), 〓, "?", or nothing for a mark that
// takes no column.
size_t host_bad_char(const uint8_t* s, size_t left, const uint8_t** shown, size_t* shown_len) {
    static const uint8_t question = '?';
    static uint8_t marked[unicode_mark_len];
    *shown = &question;
    *shown_len = 1;
    if (hc.selected == host_code_utf8) {
        size_t n;
        int32_t cp = unicode_from_utf8(s, left, &n);
        if (cp < 0) return utf8_broken_length(s, left);
        const int width = unicode_width(static_cast<uint32_t>(cp), 1);
        if (width == 0) {
            *shown_len = 0;
        } else if (width > 0 && hc.keep_unicode) {
            unicode_mark_put(static_cast<uint32_t>(cp), marked);
            *shown = marked;
            *shown_len = unicode_mark_len;
        } else if (width == 2) {
            *shown = sjis_geta;
            *shown_len = 2;
        }
        return n;
    }
    // EUC-JP: a three-byte JIS X 0212 character, a two-byte one, a kana.
    if (s[0] == 0x8F && left >= 3 && euc_byte(s[1]) && euc_byte(s[2])) {
        *shown = sjis_geta;
        *shown_len = 2;
        return 3;
    }
    if (euc_byte(s[0]) && left >= 2 && euc_byte(s[1])) {
        *shown = sjis_geta;
        *shown_len = 2;
        return 2;
    }
    if (s[0] == 0x8E && left >= 2 && sjis_kana_byte(s[1])) return 2;
    return 1;
}

// What a key that the host's code lacks is sent as: the host's 〓 for a
// whole Shift-JIS pair, "?" for a byte that is no character.
size_t sjis_bad_char(const uint8_t* s, size_t left, const uint8_t** shown, size_t* shown_len) {
    static const uint8_t question = '?';
    static const uint8_t euc_geta[] = {0xA2, 0xAE};
    static const uint8_t utf8_geta[] = {0xE3, 0x80, 0x93};
    static uint8_t encoded[4];
    *shown = &question;
    *shown_len = 1;
    if (s[0] == unicode_mark && hc.selected == host_code_utf8) {
        // A typed character Shift-JIS lacks: itself to a UTF-8 host.
        size_t n = 1;
        while (n < unicode_mark_len && n < left && unicode_mark_byte(s[n])) ++n;
        if (n < unicode_mark_len) return n;
        // Only a character beyond ASCII to show: no control byte or
        // letter hides in a mark.
        const uint32_t cp = unicode_mark_get(s);
        const int len = cp >= 0xA0 && unicode_width(cp, 1) > 0 ? unicode_to_utf8(cp, encoded) : 0;
        if (len > 0) {
            *shown = encoded;
            *shown_len = static_cast<size_t>(len);
        }
        return n;
    }
    if (left >= 2 && sjis_lead_byte(s[0]) && sjis_trail_byte(s[1])) {
        bool utf8 = hc.selected == host_code_utf8;
        *shown = utf8 ? utf8_geta : euc_geta;
        *shown_len = utf8 ? sizeof utf8_geta : sizeof euc_geta;
        return 2;
    }
    return 1;
}

// The first bytes of a mark, at the end of a run: the rest comes with the
// next one (a key at a time).
bool cut_of_mark(const uint8_t* s, size_t left) {
    if (s[0] != unicode_mark || left >= static_cast<size_t>(unicode_mark_len) ||
        hc.selected != host_code_utf8)
        return false;
    for (size_t i = 1; i < left; ++i)
        if (!unicode_mark_byte(s[i])) return false;
    return true;
}

using bad_char_fn = size_t (*)(const uint8_t*, size_t, const uint8_t**, size_t*);

// Converts in[0..len) into out; a character cut at the end goes to d->cut
// (when `keep_cut`, else it is a bad byte like any other). Gives the bytes
// written; what does not fit in out is dropped.
int convert_run(direction* d, const uint8_t* in, size_t len, uint8_t* out, size_t out_size,
                bad_char_fn bad_char, bool keep_cut) {
    char* src = const_cast<char*>(reinterpret_cast<const char*>(in));
    size_t src_left = len;
    char* dst = reinterpret_cast<char*>(out);
    size_t dst_left = out_size;
    while (src_left > 0) {
        if (iconv(d->cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) break;
        const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
        if (keep_cut && bad_char == sjis_bad_char && cut_of_mark(s, src_left)) {
            std::memcpy(d->cut, s, src_left);
            d->cut_len = static_cast<int>(src_left);
            break;
        }
        if (errno == EINVAL && keep_cut && src_left <= static_cast<size_t>(cut_max)) {
            std::memcpy(d->cut, s, src_left);
            d->cut_len = static_cast<int>(src_left);
            break;
        }
        const uint8_t* shown;
        size_t shown_len;
        size_t skip = bad_char(s, src_left, &shown, &shown_len);
        if (skip > src_left) skip = src_left;
        if (shown_len > dst_left) break;
        std::memcpy(dst, shown, shown_len);
        dst += shown_len;
        dst_left -= shown_len;
        src += skip;
        src_left -= skip;
        iconv(d->cd, nullptr, nullptr, nullptr, nullptr);
    }
    return static_cast<int>(dst - reinterpret_cast<char*>(out));
}

// A run in one direction: first the bytes cut from the last run completed
// from this one's first few, then the rest in one piece.
int convert(direction* d, const uint8_t* in, int len, uint8_t* out, int out_size,
            bad_char_fn bad_char) {
    if (len <= 0 || out_size <= 0) return 0;
    if (d->cd == no_converter) {
        // Without a converter only ASCII survives.
        int n = len < out_size ? len : out_size;
        for (int i = 0; i < n; ++i) out[i] = in[i] < 0x80 ? in[i] : '?';
        return n;
    }
    size_t done = 0;
    size_t used = 0;
    size_t total = static_cast<size_t>(len);
    size_t room = static_cast<size_t>(out_size);
    while (d->cut_len > 0 && used < total) {
        uint8_t joined[2 * cut_max];
        size_t joined_len = static_cast<size_t>(d->cut_len);
        std::memcpy(joined, d->cut, joined_len);
        size_t take = total - used < static_cast<size_t>(cut_max) ? total - used : cut_max;
        std::memcpy(joined + joined_len, in + used, take);
        joined_len += take;
        used += take;
        d->cut_len = 0;
        done += static_cast<size_t>(
            convert_run(d, joined, joined_len, out + done, room - done, bad_char, true));
    }
    if (used < total)
        done += static_cast<size_t>(
            convert_run(d, in + used, total - used, out + done, room - done, bad_char, true));
    return static_cast<int>(done);
}

}  // namespace

void hostcode_select(uint8_t code) {
    close_direction(&hc.to_sjis);
    close_direction(&hc.from_sjis);
    close_direction(&hc.text);
    hc.selected = host_code_sjis;
    if (code == host_code_eucjp || code == host_code_utf8) hc.selected = code;
    if (hc.selected == host_code_eucjp) {
        hc.to_sjis.cd = open_pair("CP932", "SHIFT_JIS", "EUC-JP-MS", "EUC-JP");
        hc.from_sjis.cd = open_pair("EUC-JP-MS", "EUC-JP", "CP932", "SHIFT_JIS");
        hc.text.cd = open_pair("EUC-JP-MS", "EUC-JP", "CP932", "SHIFT_JIS");
    } else if (hc.selected == host_code_utf8) {
        hc.to_sjis.cd = open_pair("CP932", "SHIFT_JIS", "UTF-8", "UTF-8");
        hc.from_sjis.cd = open_pair("UTF-8", "UTF-8", "CP932", "SHIFT_JIS");
        hc.text.cd = open_pair("UTF-8", "UTF-8", "CP932", "SHIFT_JIS");
    }
}

int hostcode_by_name(const char* name) {
    struct code_name {
        const char* name;
        uint8_t code;
    };
    static constexpr code_name names[] = {
        {"SJIS", host_code_sjis},    {"SHIFT_JIS", host_code_sjis}, {"SHIFT-JIS", host_code_sjis},
        {"CP932", host_code_sjis},   {"EUC-JP", host_code_eucjp},   {"EUCJP", host_code_eucjp},
        {"EUC_JP", host_code_eucjp}, {"UTF-8", host_code_utf8},     {"UTF8", host_code_utf8},
    };
    for (const code_name& n : names) {
        size_t i = 0;
        for (; n.name[i] != 0 && name[i] != 0; ++i) {
            char c =
                name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
            if (c != n.name[i]) break;
        }
        if (n.name[i] == 0 && name[i] == 0) return n.code;
    }
    return -1;
}

uint8_t hostcode_selected() {
    return hc.selected;
}

namespace {

// Shift-JIS both sides: the bytes as they are, as many as fit.
int copy_through(const uint8_t* in, int len, uint8_t* out, int out_size) {
    int n = len < out_size ? len : out_size;
    if (n <= 0) return 0;
    std::memcpy(out, in, static_cast<size_t>(n));
    return n;
}

// U+00A5 in UTF-8. Code page 932 takes it for 5Ch, the backslash.
constexpr uint8_t yen_first = 0xC2;
constexpr uint8_t yen_second = 0xA5;

// A UTF-8 host's run with marks kept: the yen signs, which the converter
// would make backslashes, go as marks; the rest through the converter.
int utf8_marked_to_sjis(const uint8_t* in, int len, uint8_t* out, int out_size) {
    int done = 0;
    int i = 0;
    direction* d = &hc.to_sjis;
    if (d->cut_len == 1 && d->cut[0] == yen_first && len > 0 && in[0] == yen_second) {
        d->cut_len = 0;
        if (out_size < unicode_mark_len) return 0;
        unicode_mark_put(0xA5, out);
        done = unicode_mark_len;
        i = 1;
    }
    // Looked for by its first byte, C2h, which Japanese text seldom holds
    // (its second, A5h, ends many a kana and kanji).
    while (i < len) {
        const void* at = std::memchr(in + i, yen_first, static_cast<size_t>(len - i));
        if (at == nullptr) {
            done += convert(d, in + i, len - i, out + done, out_size - done, host_bad_char);
            break;
        }
        const int stop = static_cast<int>(static_cast<const uint8_t*>(at) - in);
        if (stop + 1 >= len) {
            // The run ends on C2h: the next run tells what it starts.
            done += convert(d, in + i, len - i, out + done, out_size - done, host_bad_char);
            break;
        }
        if (in[stop + 1] != yen_second) {
            // Another character of C2h, whole.
            done += convert(d, in + i, stop + 2 - i, out + done, out_size - done, host_bad_char);
            i = stop + 2;
            continue;
        }
        done += convert(d, in + i, stop - i, out + done, out_size - done, host_bad_char);
        if (out_size - done < unicode_mark_len) return done;
        unicode_mark_put(0xA5, out + done);
        done += unicode_mark_len;
        i = stop + 2;
    }
    return done;
}

}  // namespace

void hostcode_keep_unicode(bool on) {
    hc.keep_unicode = on;
}

int hostcode_to_sjis(const uint8_t* in, int len, uint8_t* out, int out_size) {
    if (hc.selected == host_code_sjis) return copy_through(in, len, out, out_size);
    if (hc.keep_unicode && hc.selected == host_code_utf8)
        return utf8_marked_to_sjis(in, len, out, out_size);
    return convert(&hc.to_sjis, in, len, out, out_size, host_bad_char);
}

int hostcode_from_sjis(const uint8_t* in, int len, uint8_t* out, int out_size) {
    if (hc.selected == host_code_sjis) return copy_through(in, len, out, out_size);
    return convert(&hc.from_sjis, in, len, out, out_size, sjis_bad_char);
}

int hostcode_text_from_sjis(const uint8_t* in, int len, uint8_t* out, int out_size) {
    if (hc.selected == host_code_sjis) return copy_through(in, len, out, out_size);
    direction* d = &hc.text;
    if (len <= 0 || out_size <= 0 || d->cd == no_converter)
        return convert(d, in, len, out, out_size, sjis_bad_char);
    iconv(d->cd, nullptr, nullptr, nullptr, nullptr);
    return convert_run(d, in, static_cast<size_t>(len), out, static_cast<size_t>(out_size),
                       sjis_bad_char, false);
}
