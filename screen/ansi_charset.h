// The ANSI terminal's character sets: what a byte shows as in the set the
// host chose (ASCII, or the DEC special graphics with their lines and
// corners), and the Shift-JIS box drawing that a UTF-8 host counts as one
// column each.
#pragma once

#include <cstdint>

enum ansi_charset : uint8_t { cs_ascii = 0, cs_graphics = 1 };

// The character printable ASCII b shows as in charset.
uint8_t ansi_charset_map(uint8_t charset, uint8_t b);
// The character a DEC special graphic (5Fh-7Eh, in the graphics set) is
// beyond the font's box pieces: a one-column Unicode character, or 0 for a
// box piece and for ASCII.
uint32_t ansi_charset_code(uint8_t charset, uint8_t b);
// The one-cell box piece of a Shift-JIS box-drawing pair (849Fh-84BEh), or
// -1 for any other pair.
int ansi_charset_box(uint8_t lead, uint8_t trail);
// The character one of the font's box pieces shows as (its light line or
// corner), or 0 for any other byte.
uint32_t ansi_charset_piece_code(uint8_t piece);
