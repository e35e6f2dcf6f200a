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

// Sends every code of list up to the first negative entry, drains the receive
// ring into the terminal and the log, refreshes the status cells, and gives
// the next key: the oldest one typed while a send waited, else a waiting
// key, else 0.
uint16_t terminal_pump(const int16_t* list);
// What a send held by the line (send_code, send_wait_until) does with the
// keys typed meanwhile: command keys run (Alt-Q quits) and characters are
// kept, up to type_ahead_max, for terminal_pump to give after its list.
// The start-up hands it to the held send (session_set_held_keys).
void keys_while_held();
uint32_t type_ahead_waiting();  // characters kept so far
void terminal_loop_reset();     // the kept characters dropped. For tests.
// One turn of the main loop after terminal_pump gave key: fills key_queue.
// Gives true when the turn queued something or read auto-type.
bool main_loop_turn(uint16_t key, int16_t* key_queue);
