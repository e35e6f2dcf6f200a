// The one-line text entry field, with Shift-JIS editing and file-name
// completion on Ctrl-W.
#pragma once

#include "platform/pc.h"

// Waits for a key and gives its character byte (00h for extended keys).
using key_getter = int (*)();

// Lets the user type a line of at most max_len bytes into buffer (max_len + 1
// bytes) in a framed window with the title. Enter: the text's length, 1 for
// an empty text. Esc: -1 and an empty text. -1 also without a key getter or
// when the window cannot be opened or would not lie on the screen. The text
// never ends in a lone Shift-JIS lead byte; a lead byte whose next byte is
// no trail byte becomes "?".
int input_line(const char* title, screen_pos top_left, char* buffer, int max_len,
               key_getter get_key);

// Completes text (at most max_len bytes) into the name of a matching file,
// keeping its directory part: a new search when next is 0, the next match
// otherwise. A name that would make the text longer than max_len is passed
// over. 0 when the text now names a file, -1 when there is no (further)
// match (the text unchanged).
int file_select(char* text, int max_len, int next);

void input_reset();  // forgets the search in progress. For tests.
