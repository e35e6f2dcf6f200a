// The command line: tsubame [-l LINE] [-b BAUD] [CONFIG], with --line=LINE and
// --baud=BAUD as long forms, and --help and --version alone.
//
// LINE is what a COM port is (a device path, exec:COMMAND, tcp:HOST:PORT or
// telnet:HOST:PORT) and BAUD a line speed; both are for the configured port
// and win over the configuration file and the environment. CONFIG is the
// configuration file: a name in TSUBAME's home, or, when it holds a "/", a
// path as given.
#pragma once

#include <cstdint>

enum class options_action : uint8_t { run, help, version, usage_error };

struct command_options {
    options_action action;
    const char* config;  // null: TSUBAME.CNF
    const char* line;    // null: the configuration's or the environment's
    int32_t baud;        // 0: the configuration's
    char error[160];     // for usage_error: what was wrong, one line
};

// Reads argv[1..argc-1]; the strings stay argv's. Never fails: a wrong
// command line gives usage_error with the reason.
command_options options_parse(int argc, char** argv);

// The usage text, for --help; the synopsis alone follows a usage error on
// the standard error stream.
extern const char options_usage[];
extern const char options_synopsis[];

// What the command line chose, for the start-up: set once by the program's
// entry before tsubame_main.
void options_set_overrides(const char* line, int32_t baud);
const char* options_line_override();  // null for none
int32_t options_baud_override();      // 0 for none
