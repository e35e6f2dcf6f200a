// What the console streams show of a text: its Shift-JIS characters as they
// are, and every other byte that could act on the user's terminal written
// out as \xNN. The names a message holds (a line's, a file's) come from the
// user's environment, files and command line; none of them may set the
// terminal's title or move its cursor.
#include "platform/common/machine_internal.h"
#include "platform/sjis_class.h"

std::string console_text(const char* text, size_t len) {
    static constexpr char hex[] = "0123456789abcdef";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        const uint8_t b = p[i];
        size_t n = 0;  // the bytes of a character shown as it is
        if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || sjis_kana_byte(b))
            n = 1;
        else if (sjis_lead_byte(b) && i + 1 < len && sjis_trail_byte(p[i + 1]))
            n = 2;
        if (n > 0) {
            out.append(text + i, n);
            i += n;
            continue;
        }
        // A control byte (ESC, BEL, CR...), DEL, an 8-bit control (9Bh is a
        // CSI to some terminals) or a lead byte without its trail.
        const char escaped[4] = {'\\', 'x', hex[b >> 4], hex[b & 0x0F]};
        out.append(escaped, 4);
        ++i;
    }
    return out;
}
