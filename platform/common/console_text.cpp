// What the console streams show of a text: its Shift-JIS characters as they
// are, and every other byte that could act on the user's terminal written
// out as \xNN. The names a message holds (a line's, a file's) come from the
// user's environment, files and command line; none of them may set the
// terminal's title or move its cursor.
#include <cstring>

#include "platform/common/machine_internal.h"
#include "platform/sjis_class.h"
#include "platform/text_escape.h"

size_t text_escape(char* out, size_t size, const char* text, size_t len, text_shown_fn shown) {
    static constexpr char hex[] = "0123456789abcdef";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        const size_t n = shown(p + i, len - i);
        if (at + (n > 0 ? n : 4) >= size) break;
        if (n > 0) {
            std::memcpy(out + at, text + i, n);
            at += n;
            i += n;
            continue;
        }
        out[at++] = '\\';
        out[at++] = 'x';
        out[at++] = hex[p[i] >> 4];
        out[at++] = hex[p[i] & 0x0F];
        ++i;
    }
    out[at] = '\0';
    return at;
}

size_t text_ascii_shown(const uint8_t* p, size_t) {
    return p[0] >= 0x20 && p[0] < 0x7F ? 1 : 0;
}

namespace {

// Printable ASCII, TAB, LF and the Shift-JIS characters. Not a control byte
// (ESC, BEL, CR...), DEL, an 8-bit control (9Bh is a CSI to some terminals)
// or a lead byte without its trail.
size_t console_shown(const uint8_t* p, size_t left) {
    const uint8_t b = p[0];
    if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || sjis_kana_byte(b)) return 1;
    return sjis_lead_byte(b) && left > 1 && sjis_trail_byte(p[1]) ? 2 : 0;
}

}  // namespace

std::string console_text(const char* text, size_t len) {
    // No byte takes more than four.
    std::string out(4 * len + 1, '\0');
    out.resize(text_escape(&out[0], out.size(), text, len, console_shown));
    return out;
}
