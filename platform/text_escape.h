// Text written where its bytes could act on the user's terminal (the
// console streams, a usage error, the port list): what the caller takes for
// a character goes as it is, every other byte as \xNN, so that no name or
// argument can set the terminal's title or move its cursor.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of the character at p (left > 0 bytes there) that go as they
// are; 0 for a byte to be written as \xNN.
using text_shown_fn = size_t (*)(const uint8_t* p, size_t left);

// text (len bytes) into out (size > 0 bytes, NUL-terminated), every byte
// shown refuses as \xNN. It ends before the first character or \xNN that
// does not fit, never inside one. Gives the bytes written before the NUL.
size_t text_escape(char* out, size_t size, const char* text, size_t len, text_shown_fn shown);
// Printable ASCII alone (a terminal type, a device's name).
size_t text_ascii_shown(const uint8_t* p, size_t left);
