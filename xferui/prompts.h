// Questions asked during a transfer and the conversion of names to DOS
// 8.3 names. Both question windows keep the link alive (DLE ";" about every
// 8 seconds) while the user thinks.
//
// Name conversion: every path component becomes at most 8 bytes of base
// and 3 of extension; the rest of a part is dropped, a blank ends a part,
// and a Shift-JIS character is kept whole or dropped whole. "\" and "/" both
// separate components. A name that cannot be made into such a path (empty,
// ending in a separator, a leading ".", two dots in one component, a
// truncated double-byte character, more than 256 bytes) is replaced by a
// fresh temporary name in the current directory.
#pragma once

constexpr int local_name_size = 257;  // the conversion's buffer, NUL included

// Sets local_file_name (services.h; a malloc'ed block) from a host's or
// typed name: 0, or -1 without memory or when no temporary name can be
// made (local_file_name is then left as it was). A host's name reaches it
// already confined to the current directory (set_t_filename does that);
// names the user types are taken as typed.
int make_local_name(const char* name);
// Converts text (after any drive or leading separator) into buffer
// (local_name_size bytes) from position on, NUL-terminated: 0, 1 when it
// did not fit, -1 when it cannot be made into a DOS path.
int convert_name(const char* text, char* buffer, int position);
// Leaves only the name's last component (after the last "\" or "/"; a
// Shift-JIS trail byte is no separator) without any drive prefix ("X:"), so
// that a host's name can only name a file in the current directory. In
// place. 0, or -1 when nothing usable is left: the name is then empty
// (also for "." and ".."), which make_local_name turns into a temporary
// name.
int confine_host_name(char* name);
// Whether local_file_name may be created or replaced: 0 when it does not
// exist or the user agrees to replace it, or after the user named a file
// instead (local_file_name then names that); -1 when the user gives up.
int check_existing_file();
// 1 for Y, 0 for N (either case; other keys are ignored). 0 at once, with
// no key taken, when the question's window cannot be opened.
int ask_yes_no(const char* question);
// 0 with a non-empty name in buffer (51 bytes), -1 when empty or cancelled.
int ask_file_name(char* buffer);
void cut_line_end(char* text);  // ends it at its first CR or LF
