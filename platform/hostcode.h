// The host's text code and Shift-JIS, both ways: the terminal draws
// Shift-JIS and the keyboard gives it, while a host may speak EUC-JP or
// UTF-8. Bytes below 80h pass unchanged (control functions included). A
// character that Shift-JIS lacks becomes "〓" (wide on the host) or "?";
// one the host's code lacks, its "〓" or "?". Never a broken pair.
#pragma once

#include <cstdint>

enum host_code : uint8_t {
    host_code_sjis = 0,  // the bytes as they are
    host_code_eucjp = 1,
    host_code_utf8 = 2,
};

// With on, a character Shift-JIS lacks from a UTF-8 host (the yen sign
// too) comes out of hostcode_to_sjis as its mark (platform/unicode.h), for
// a terminal that shows such characters; off (at the start), as "〓" or "?".
// Either way, a mark typed goes to a UTF-8 host as its character; to any
// other host FFh is a byte like any that is no character.
void hostcode_keep_unicode(bool on);
// Chooses the host's code and starts both directions afresh.
void hostcode_select(uint8_t code);
uint8_t hostcode_selected();
// The host's bytes in Shift-JIS. A character cut at the end of a run waits
// for the next call. out_size >= 2 * len + 8 always takes the whole run.
// Gives the bytes written.
int hostcode_to_sjis(const uint8_t* in, int len, uint8_t* out, int out_size);
// Shift-JIS (typed by the user) in the host's code. A lead byte waits for
// its trail byte across calls. out_size >= 3 * len + 8 always takes the
// whole run. Gives the bytes written.
int hostcode_from_sjis(const uint8_t* in, int len, uint8_t* out, int out_size);
// A whole text of Shift-JIS, marks included, in the host's code, apart from
// the typed keys: nothing waits from one call to the next, a character cut
// at the end is "?". out_size >= 3 * len + 8 always takes the whole text.
// Gives the bytes written.
int hostcode_text_from_sjis(const uint8_t* in, int len, uint8_t* out, int out_size);
// The code a name stands for, as configuration files and command lines
// spell it (SJIS, SHIFT_JIS, EUC-JP, EUCJP, UTF-8, UTF8, any case); -1 for
// a name that is none of them.
int hostcode_by_name(const char* name);
// The code a program of this machine speaks: the user's locale's character
// set as a host code (UTF-8, EUC-JP or Shift-JIS); -1 for any other.
int hostcode_of_locale();
