// Shift-JIS <-> UTF-8 through iconv. The code page with the vendor
// extensions is preferred: its 5Ch and 7Eh are the ASCII backslash and tilde,
// which paths depend on. A byte or character without a counterpart becomes
// "?" and the conversion goes on. Control bytes (the box pieces 01h-06h
// among them) pass through unchanged.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/common/machine_internal.h"
#include "platform/sjis_class.h"
#include "platform/unicode.h"

namespace {

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

struct conv_state {
    bool opened;
    iconv_t to_utf8;
    iconv_t to_sjis;
};

conv_state conv = {false, no_converter, no_converter};

// The vendor code page where the C library has it, plain Shift-JIS else.
iconv_t open_converter(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == no_converter) {
        bool to_sjis = std::strcmp(to, "CP932") == 0;
        cd = to_sjis ? iconv_open("SHIFT_JIS", from) : iconv_open(to, "SHIFT_JIS");
    }
    return cd;
}

void open_converters() {
    if (conv.opened) return;
    conv.opened = true;
    conv.to_utf8 = open_converter("UTF-8", "CP932");
    conv.to_sjis = open_converter("CP932", "UTF-8");
}

// Bytes of the unconvertible Shift-JIS character at s: a lead byte with a
// proper trail byte is one character, anything else one byte.
size_t sjis_bad_length(const uint8_t* s, size_t left) {
    return left >= 2 && sjis_lead_byte(s[0]) && sjis_trail_byte(s[1]) ? 2 : 1;
}

// Bytes of the unconvertible UTF-8 sequence at s: a well-formed sequence as
// a whole, else one byte.
size_t utf8_bad_length(const uint8_t* s, size_t left) {
    const size_t n = static_cast<size_t>(unicode_utf8_length(s[0]));
    if (n == 0 || n > left) return 1;
    for (size_t i = 1; i < n; ++i)
        if ((s[i] & 0xC0) != 0x80) return 1;
    return n;
}

// Without a converter only ASCII survives.
std::string ascii_only(const char* text, size_t len) {
    std::string out(text, len);
    for (char& c : out)
        if (static_cast<uint8_t>(c) >= 0x80) c = '?';
    return out;
}

std::string convert(iconv_t cd, const char* text, size_t len,
                    size_t (*bad_length)(const uint8_t*, size_t)) {
    if (cd == no_converter) return ascii_only(text, len);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.reserve(len * 3 + 4);
    char* in = const_cast<char*>(text);
    size_t in_left = len;
    char chunk[1024];
    while (in_left > 0) {
        char* dst = chunk;
        size_t dst_left = sizeof chunk;
        size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(chunk, static_cast<size_t>(dst - chunk));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (no counterpart, malformed) or EINVAL (cut short at the end).
        size_t skip = bad_length(reinterpret_cast<const uint8_t*>(in), in_left);
        if (errno == EINVAL) skip = in_left;
        out.push_back('?');
        in += skip;
        in_left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace

// A mark (FFh, no Shift-JIS byte, and three bytes of the code point: a
// typed character Shift-JIS lacks) becomes that character, so that a name
// typed with one reaches the file system and the helpers as typed.
std::string sjis_to_utf8(const char* sjis, size_t len) {
    open_converters();
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i + unicode_mark_len <= len;) {
        const auto* p = reinterpret_cast<const uint8_t*>(sjis + i);
        if (p[0] != unicode_mark || !unicode_mark_byte(p[1]) || !unicode_mark_byte(p[2]) ||
            !unicode_mark_byte(p[3])) {
            ++i;
            continue;
        }
        out += convert(conv.to_utf8, sjis + from, i - from, sjis_bad_length);
        uint8_t utf8[4];
        const int n = unicode_to_utf8(unicode_mark_get(p), utf8);
        if (n > 0)
            out.append(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
        else
            out.push_back('?');
        i += unicode_mark_len;
        from = i;
    }
    out += convert(conv.to_utf8, sjis + from, len - from, sjis_bad_length);
    return out;
}

std::string utf8_to_sjis(const char* utf8, size_t len) {
    open_converters();
    return convert(conv.to_sjis, utf8, len, utf8_bad_length);
}
