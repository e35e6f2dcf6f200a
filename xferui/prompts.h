// Questions asked during a transfer. Both question windows keep the link
// alive (DLE ";" about every 8 seconds) while the user thinks.
#pragma once

#include <cstdint>

// Tells the user, in a message box, that the file ended with fewer or more
// bytes than its file information announced; it is kept as it is. Nothing
// when the two agree.
void tell_size_differs(uint32_t received, uint32_t announced);
// 1 for Y, 0 for N (either case; other keys are ignored). 0 at once, with
// no key taken, when the question's window cannot be opened.
int ask_yes_no(const char* question);
// 0 with a non-empty name in buffer (51 bytes), -1 when empty or cancelled.
int ask_file_name(char* buffer);
void cut_line_end(char* text);  // ends it at its first CR or LF
