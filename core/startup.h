// Start-up and the terminal loop (startup.cpp).
#pragma once

#include <cstdint>

struct dos_file;

constexpr int key_buffer_size = 51;
// Room for a key string in the host's code (a Shift-JIS byte may become three).
constexpr int key_queue_size = 3 * key_buffer_size + 8;
constexpr uint32_t type_ahead_max = 1u << 22;  // characters kept while a send waits

// The program: start-up, then the terminal loop until quit_program. Gives the
// exit status of a start-up that failed.
int tsubame_main(int argc, char** argv);

// The configuration file's name for the program path and the first argument
// (null when none), into out of size bytes.
constexpr int config_name_formed = 0;
constexpr int config_name_too_long = -1;     // it does not fit in out
constexpr int config_name_without_exe = -2;  // no argument, and no EXE in the program's name
int make_config_name(const char* program_path, const char* argument, char* out, int size);

// Chooses the host's code for the configured port's line, both directions
// afresh: -c's, else the configuration's HOSTCODE; with neither, an exec:
// line speaks the user's locale's code (when it is one of the host codes)
// and any other line Shift-JIS.
void select_host_code();

// Sends every code of list up to the first negative entry, drains the receive
// ring into the terminal and the log, refreshes the status cells, and gives
// the next key: the oldest one typed while a send waited, else a waiting
// key, else 0.
uint16_t terminal_pump(const int16_t* list);
// Gives 0 once the UART took the byte; waits without limit while the line
// refuses it. Meanwhile command keys run (Alt-Q quits) and characters are
// kept, up to type_ahead_max, for terminal_pump to give after this list.
int send_code(uint8_t byte);
// Waits until pc_clock_ms reaches deadline_ms, the keys live as while a send
// is held (Alt-Q quits at once).
void send_wait_until(uint64_t deadline_ms);
uint32_t type_ahead_waiting();  // characters kept so far
void terminal_loop_reset();     // the kept characters dropped. For tests.
uint16_t poll_key();
int read_key_ascii();
// One turn of the main loop after terminal_pump gave key: fills key_queue.
// Gives true when the turn queued something or read auto-type.
bool main_loop_turn(uint16_t key, int16_t* key_queue);
[[noreturn]] void quit_program();
