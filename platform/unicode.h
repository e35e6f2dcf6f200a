// Characters beyond Shift-JIS: the columns a UTF-8 host's terminal gives a
// code point, the Shift-JIS pairs such a host counts as narrow, UTF-8 bytes
// both ways, and the mark that carries a code point through Shift-JIS text.
//
// The mark: FFh (no Shift-JIS byte) and three bytes of 80h + seven bits of
// the code point, most significant first. The host-code conversion writes it
// for a character Shift-JIS lacks where the terminal can show one, and the
// key decoder for a typed one; the ANSI terminal shows it, the conversion to
// the host's code sends it as that character.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t unicode_mark = 0xFF;
constexpr int unicode_mark_len = 4;

// Columns: 2 wide, 1, 0 for a mark that joins the character before, -1 for
// what is no character to show (controls, surrogates, beyond U+10FFFF).
// East Asian ambiguous characters take ambiguous_width (1 or 2).
int unicode_width(uint32_t cp, int ambiguous_width);
// The character of a Shift-JIS pair a UTF-8 host counts as narrow or
// ambiguous, or 0 for a wide one (and for bytes that are no pair).
uint32_t unicode_of_narrow_sjis(uint8_t lead, uint8_t trail);

// The mark for cp into out (unicode_mark_len bytes).
void unicode_mark_put(uint32_t cp, uint8_t* out);
// The code point of the mark at p (p[0] is unicode_mark, p[1..3] its bytes).
inline uint32_t unicode_mark_get(const uint8_t* p) {
    return static_cast<uint32_t>(p[1] & 0x7F) << 14 | static_cast<uint32_t>(p[2] & 0x7F) << 7 |
           static_cast<uint32_t>(p[3] & 0x7F);
}
// A byte that may follow unicode_mark.
constexpr bool unicode_mark_byte(uint8_t b) {
    return b >= 0x80;
}

// cp in UTF-8 into out (4 bytes of room); the bytes written, 0 for no
// character.
int unicode_to_utf8(uint32_t cp, uint8_t* out);

// The bytes of the UTF-8 sequence lead starts: 2 to 4, or 0 for a byte that
// starts none (ASCII, a continuation byte, C0h, C1h, F5h-FFh).
constexpr int unicode_utf8_length(uint8_t lead) {
    return lead >= 0xC2 && lead <= 0xDF   ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                          : 0;
}
// The code point of the well-formed multi-byte UTF-8 sequence at s (left
// bytes there), its length in *n; -1 (and *n = 1) for anything else: a
// broken or cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
int32_t unicode_from_utf8(const uint8_t* s, size_t left, size_t* n);
