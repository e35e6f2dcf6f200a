// The user's terminal's codeset, and Shift-JIS text in it, as plain
// functions: the renderer draws with them, the key decoder reads with them.
// No terminal is touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
