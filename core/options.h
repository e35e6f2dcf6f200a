// The command line: tsubame [-l LINE] [-b BAUD] [-a] [-c CODE] [CONFIG], with
// --line=LINE, --baud=BAUD, --ansi and --hostcode=CODE as long forms,
// --no-ansi, and --help, --version and --list (the serial ports) alone.
//
// LINE is what a COM port is (a device path, exec:COMMAND, tcp:HOST:PORT or
// telnet:HOST:PORT) and BAUD a line speed; both are for the configured port
// and win over the configuration file and the environment. CONFIG is the
// configuration file: a name in TSUBAME's home, or, when it holds a "/", a
// path as given. -a (--ansi) turns the ANSI/VT100 terminal on and --no-ansi
// off, CODE is the host's text code; both win over the configuration file.
// So do the device-console options: -t FORMAT (--timestamps=FORMAT),
// --imap=LIST, --omap=LIST, --echo, --char-delay=MS and --line-delay=MS.
#pragma once

#include <cstdint>

enum class options_action : uint8_t { run, help, version, usage_error, list };

struct command_options {
    options_action action;
    const char* config;  // null: TSUBAME.CNF
    const char* line;    // null: the configuration's or the environment's
    int32_t baud;        // 0: the configuration's
    int8_t ansi;         // -1: the configuration's; 0 plain, 1 the ANSI terminal
    int8_t host_code;    // -1: the configuration's; else a host_code
    // The device-console options; -1 each: the configuration's.
    int8_t stamps;       // a stamp_format
    int8_t echo;         // 1
    int16_t imap;        // an imap_ set
    int16_t omap;        // an omap_ set
    int32_t char_delay;  // ms
    int32_t line_delay;  // ms
    char error[160];     // for usage_error: what was wrong, one line
};

// Reads argv[1..argc-1]; the strings stay argv's. Never fails: a wrong
// command line gives usage_error with the reason.
command_options options_parse(int argc, char** argv);

// The usage text, for --help, which ends naming the sample configuration
// (config_sample_path) on a line of its own after two blanks; the synopsis
// alone follows a usage error on the standard error stream.
extern const char options_usage[];
extern const char options_synopsis[];

// What the command line chose, for the start-up: set once by the program's
// entry before tsubame_main.
void options_set_overrides(const char* line, int32_t baud);
const char* options_line_override();  // null for none
int32_t options_baud_override();      // 0 for none
void options_set_terminal_overrides(int8_t ansi, int8_t host_code);
int8_t options_ansi_override();       // -1 for none
int8_t options_host_code_override();  // -1 for none
// The device-console options the command line chose (-t, --imap, --omap,
// --echo, --char-delay, --line-delay), laid over the configuration's.
struct console_settings_t;
void options_set_console_overrides(const command_options& o);
void options_apply_console(console_settings_t* settings);
