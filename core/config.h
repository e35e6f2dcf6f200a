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
// As config_read, but when nothing has the name (not even a link) the
// built-in settings hold: 0, and nothing is reported.
int config_read_if_there(const char* name);
// What the COM1..COM4 key made of a port (0-3): a device path, exec:COMMAND,
// tcp:HOST:PORT or telnet:HOST:PORT; null when no key named the port.
const char* config_com_line(int port);
// Whether a HOSTCODE line chose the host's code (else it is the built-in one).
bool config_host_code_set();
// Writes the report for a bad line: the file's name with "の次の行がエラーです",
// then the line's number (1 for the first) with "行目: " and the line as it
// stands in the read buffer, without its LF.
void config_error(const char* line, int32_t number, const char* name);
// Writes the report for a file that cannot be opened: its name (a long one
// shortened to its start and end), "はオープンできません", and where the
// sample configuration is.
void config_open_failed(const char* name);
// The sample configuration: where the installation put it, else, while it
// is not there, the source tree's that this program was built from (when
// that is there still).
const char* config_sample_path();

// The keys the file takes, in the order they are looked for: the i-th
// key's name, null past the last (the help is checked against them).
const char* config_key_name(int i);

// Back to the built-in settings (closes a log the file opened). For tests.
void config_reset();
