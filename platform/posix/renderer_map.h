// What the user's terminal needs translated, as plain functions: the
// locale's codeset, Shift-JIS text in that codeset, PC attributes as the
// terminal's colours, and the notice of a terminal too small for the screen.
// No terminal is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- codesets -------------------------------------------------------------

enum tty_codeset {
    tty_codeset_utf8,
    tty_codeset_sjis,
    tty_codeset_eucjp,
    tty_codeset_other,  // cannot show Japanese
};

// The codeset of a locale's codeset name ("UTF-8", "SHIFT_JIS", "eucJP" ...).
tty_codeset tty_codeset_of(const char* name);
// The codeset of the user's locale. The first call takes LC_CTYPE from the
// environment when the program still runs in the "C" locale.
tty_codeset tty_locale_codeset();

// One Shift-JIS character (a lead and trail byte, or one byte) in the
// codeset's bytes; "?" when the codeset has no such character.
std::string tty_encode_char(const uint8_t* sjis, size_t len, tty_codeset cs);
// Shift-JIS text in the codeset. Bytes below 80h pass unchanged (control
// bytes included); a lead byte without its trail byte becomes "?".
std::string tty_encode_text(const char* sjis, size_t len, tty_codeset cs);

// One JIS X 0208 character between Shift-JIS and EUC-JP. false when the
// pair is not such a character (user-defined rows, broken bytes).
bool tty_sjis_to_euc(uint8_t lead, uint8_t trail, uint8_t* e1, uint8_t* e2);
bool tty_euc_to_sjis(uint8_t e1, uint8_t e2, uint8_t* lead, uint8_t* trail);

// ---- colours --------------------------------------------------------------

// How a PC attribute shows: curses colour numbers (ANSI order, 8-15 the
// bright ones) and the video attributes to add.
struct tty_colours {
    int fg;
    int bg;
    bool bold;     // a bright foreground where the terminal lacks colours 8-15
    bool reverse;  // a non-black background on a terminal without colours
};

// colours: the terminal's number of colours, 0 when it has none.
tty_colours tty_map_attr(uint8_t attr, int colours);

// ---- a terminal smaller than the screen ---------------------------------

// The notice shown instead of the screen while the terminal (cols x rows)
// is smaller than the screen (need_cols x need_rows): its lines, words
// wrapped to the terminal's width (a word wider than that is cut), at most
// rows lines (the last ones dropped).
std::vector<std::string> tty_size_notice(int cols, int rows, int need_cols, int need_rows);
