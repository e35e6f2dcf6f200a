// The configuration file and the settings it fills.
//
// The file is read once, at start-up, before the port is opened and the
// screen is set up; nothing is written back. It fills the line's settings
// (comm_settings, the serial driver's), the screen's (screen_settings) and
// the terminal loop's own below.
#pragma once

#include <cstdint>

#include "core/core_state.h"
#include "screen/screen_settings.h"
#include "serial/comm_settings.h"

struct dos_file;

// Reads and applies the file. One setting per line: a key in upper case
// (a whole word: a letter, digit or "_" right after it makes another, unknown
// key), separators (blanks, "="), a value (quoted, or up to a blank or "#").
// A line holds at most 4096 bytes before its LF; only a comment, of a whole
// line or after a value, runs on beyond that. The viewer's height is kept
// between 1 and rows - 11 when it would not fit above rows - 10; the last
// LOGFILE line names the log, which opens once the whole file is read
// (emptied, or appended to with LOGAPPEND 1). 0 when the whole file was
// read; -1 after the failure was reported on the standard error stream (the
// file name with "はオープンできません" and a line naming the installed
// sample configuration, or the offending line after "の次の行がエラーです").
// Settings stored from lines before a bad one stay stored; a file with a bad
// line opens no log.
int config_read(const char* name);
// What the COM1..COM4 key made of a port (0-3): a device path, exec:COMMAND,
// tcp:HOST:PORT or telnet:HOST:PORT; null when no key named the port.
const char* config_com_line(int port);
// Writes the report for a bad line (the line as it stands in the read buffer).
void config_error(const char* line, const char* name);
// Writes the report for a file that cannot be opened: its name (a long one
// shortened to its start and end), "はオープンできません", and the place of
// the installed sample.
void config_open_failed(const char* name);

// Back to the built-in settings (closes a log the file opened). For tests.
void config_reset();
