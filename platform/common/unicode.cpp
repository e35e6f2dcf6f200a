// Characters beyond Shift-JIS, from the tables tools/gen_unicode_width.py
// made of the Unicode data.
#include "platform/unicode.h"

#include <cstddef>

#include "platform/common/unicode_width_table.h"

namespace {

// Binary search over inclusive ranges, which must be ascending and must not overlap, or a code
// point that is listed can be missed.
template <size_t n>
bool in_ranges(const unicode_range (&ranges)[n], uint32_t cp) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cp < ranges[mid].first)
            hi = mid;
        else if (cp > ranges[mid].last)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

}  // namespace

int unicode_width(uint32_t cp, int ambiguous_width) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return -1;
    // Below 0x300 only the ambiguous table counts; an entry there in the zero or wide table has no
    // effect.
    if (cp < 0x300) return cp >= 0xA1 && in_ranges(unicode_ambiguous, cp) ? ambiguous_width : 1;
    // The order decides for a code point in several tables: zero width beats wide, and wide beats
    // ambiguous.
    if (in_ranges(unicode_zero, cp)) return 0;
    if (in_ranges(unicode_wide, cp)) return 2;
    if (in_ranges(unicode_ambiguous, cp)) return ambiguous_width;
    return 1;
}

// Searches on the two bytes as one number, 0x81 0x5C as 0x815C, so the table must ascend by sjis.
// 0 means no entry.
uint32_t unicode_of_narrow_sjis(uint8_t lead, uint8_t trail) {
    const uint16_t key = static_cast<uint16_t>(lead << 8 | trail);
    size_t lo = 0, hi = sizeof sjis_not_wide / sizeof sjis_not_wide[0];
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (key < sjis_not_wide[mid].sjis)
            hi = mid;
        else if (key > sjis_not_wide[mid].sjis)
            lo = mid + 1;
        else
            return sjis_not_wide[mid].code_point;
    }
    return 0;
}

// Always writes four bytes. The low 21 bits go out seven at a time with the top bit set, so none
// of the three falls in the ASCII range: 0x1F600 gives 0x87 0xEC 0x80.
void unicode_mark_put(uint32_t cp, uint8_t* out) {
    out[0] = unicode_mark;
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 14) & 0x7F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 7) & 0x7F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x7F));
}

int unicode_to_utf8(uint32_t cp, uint8_t* out) {
    if (cp < 0x80) {
        out[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    // Nothing is written for these, so the caller must take 0 as no output.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

// Reads s[0] before looking at left, so left must be at least 1. On failure *n stays 1, letting a
// caller step over one byte and try again.
int32_t unicode_from_utf8(const uint8_t* s, size_t left, size_t* n) {
    *n = 1;
    const size_t len = static_cast<size_t>(unicode_utf8_length(s[0]));
    if (len == 0 || len > left) return -1;
    int32_t cp = s[0] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms: E0 80 AF decodes to 0x2F, which needs no three bytes.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *n = len;
    return cp;
}
