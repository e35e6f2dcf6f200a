// The configuration file and the settings it fills.
//
// The file is read once, at start-up, before the port is opened and the
// screen is set up; nothing is written back. comm_settings is the line's
// record that the serial driver opens the port from; the session settings
// are read by the screen and the terminal loop.
#pragma once

#include <cstdint>

struct dos_file;

struct comm_settings_t {
    int16_t port;            // 0-3: COM1-COM4
    int32_t baud;            // 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200 or 300
    int16_t data_bits;       // 7 or 8
    int16_t stop_bits;       // 1 or 2
    int16_t parity;          // bits 3-5 of the line-control register: 0 none, 1 odd, 3 even
    int16_t xflow;           // 1: XON/XOFF flow control
    int16_t ctsrts;          // 1: CTS/RTS flow control
    int32_t break_ms;        // length of a break
    int32_t flow_timeout_s;  // longest flow-control hold
};

extern comm_settings_t comm_settings;

extern int16_t backlog_lines;  // lines the backlog keeps, 0-800
extern int16_t view_lines;     // height of the backlog viewer's pane
extern uint8_t color1;         // received text
extern uint8_t color1_back;    // color1 & F0h: clearing and scrolling the terminal
extern uint8_t color2;         // the viewer's lines
extern uint8_t color2_back;    // color2 & F0h: the viewer's pane
extern uint8_t color3;         // the " BACK LOG " bar
extern uint8_t color4;         // the title bar
extern uint16_t lf_wait;       // non-zero: auto-type waits for a LF after each CR
extern dos_file* log_file;     // the open log, or null

// Reads and applies the file. One setting per line: a key in upper case
// (compared as a prefix), separators (blanks, "="), a value (quoted, or up to
// a blank or "#"). The viewer's height is kept between 1 and rows - 11 when
// it would not fit above rows - 10; the last LOGFILE line decides the log
// (an earlier one is closed). 0 when the whole file was read; -1 after the
// failure was reported on the standard error stream (the file name with
// "はオープンできません" and a line naming the installed sample configuration,
// or the offending line after "の次の行がエラーです").
// Settings stored from lines before a bad one stay stored.
int config_read(const char* name);
// What the COM1..COM4 key made of a port (0-3): a device path, exec:COMMAND,
// tcp:HOST:PORT or telnet:HOST:PORT; null when no key named the port.
const char* config_com_line(int port);
// Writes the report for a bad line (the line as it stands in the read buffer).
void config_error(const char* line, const char* name);

// Back to the built-in settings (closes a log the file opened). For tests.
void config_reset();
