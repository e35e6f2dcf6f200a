// The local names of a transfer's files: the conversion of names to DOS
// 8.3 names, and the confinement of a host's name to the current directory.
//
// Name conversion: every path component becomes at most 8 bytes of base
// and 3 of extension; the rest of a part is dropped, a blank ends a part,
// and a Shift-JIS character is kept whole or dropped whole. "\" and "/" both
// separate components. A name that cannot be made into such a path (empty,
// ending in a separator, a leading ".", two dots in one component, a
// truncated double-byte character, more than 256 bytes) is replaced by a
// fresh temporary name in the current directory.
#pragma once

#include <cstdint>

#include "bplus/bplus.h"

constexpr int local_name_size = 257;  // the conversion's buffer, NUL included

// While local_name_from_host (bplus/state.h) is set, local_file_name stands
// for the host's name, or a fresh temporary name made in its place; else it
// is a name the user typed. A host's name is only ever an ordinary file of
// its own (no link followed, never a FIFO, device or directory), created
// new, and never opened in a way that waits; a typed name is opened as typed.

// Sets local_file_name (state.h; a malloc'ed block) from a host's or
// typed name: 0, or -1 without memory or when no temporary name can be
// made (local_file_name is then left as it was); local_name_from_host is
// cleared. A host's name reaches it already confined to the current
// directory and cleaned (set_t_filename does that); names the user types
// are taken as typed.
int make_local_name(const char* name);
// make_local_name for the host's name: local_name_from_host set as well.
int make_host_local_name(const char* name);
// The same for a file the host sends, inside the session's download
// directory when it has one.
int make_download_name(const char* name);
// The download directory as the user gave it, in DOS form and ending in a
// separator, into buffer (local_name_size bytes; "" without one): its
// length, or -1 when it leaves no room for a name.
int download_dir_prefix(char* buffer);
// The mode to open local_file_name with: mode itself for a typed name; for
// the host's name "rb" becomes "rbpn" (an ordinary file of its own only)
// and "wb" becomes "wbx" (created new), as the DOS file layer spells them.
const char* local_file_mode(const char* mode);
// Converts text (after any drive or leading separator) into buffer
// (local_name_size bytes) from position on, NUL-terminated: 0, 1 when it
// did not fit, -1 when it cannot be made into a DOS path.
int convert_name(const char* text, char* buffer, int position);
// Whether local_file_name may be created or replaced: 0 when it does not
// exist or the user agrees to replace it, or after the user named a file
// instead (local_file_name then names that); -1 when the user gives up. For
// the host's name anything under it counts as existing (a link, dangling
// or not, a FIFO, a directory ...), and nothing is opened to find out.
int check_existing_file();
