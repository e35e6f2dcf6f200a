// The hex send (Alt-N): bytes typed as pairs of hex digits, sent as they
// are, with no CR after them and no map.
#pragma once

#include <cstdint>

// What went wrong in a text, at *bad (a byte offset into it).
constexpr int hex_bad_digit = -1;   // a character that is neither a hex digit nor a blank
constexpr int hex_lone_digit = -2;  // a digit without the second of its pair

// Pairs of hex digits (either case), blanks optional between the pairs, into
// out (room for out_size bytes; a text has at most half its length): the
// bytes' count, or one of the errors above with *bad set.
int hex_parse(const char* text, uint8_t* out, int out_size, int* bad);

// Asks for the digits ("16進で送信") and sends them; a text with a fault
// shows it in a box and sends nothing, and the prompt comes back.
void hex_send();
