// The session's small services below every other unit: the keyboard read
// straight, a byte sent while the line may hold it, and quitting.
#pragma once

#include <cstdint>

uint16_t poll_key();   // a waiting key, else 0
int read_key_ascii();  // the next key's character code, waiting for one

// What a held send does with the keys typed meanwhile, each time it halted:
// the terminal loop installs its own (command keys run, Alt-Q quits, and
// characters are kept for later). Null: the keys wait in the keyboard.
void session_set_held_keys(void (*take_keys)());

// Gives 0 once the UART took the byte; waits without limit while the line
// refuses it, the status cells kept true and the held keys taken.
int send_code(uint8_t byte);
// Waits until pc_clock_ms reaches deadline_ms, the keys live as while a send
// is held (Alt-Q quits at once).
void send_wait_until(uint64_t deadline_ms);

// The screen cleared, the line closed, the program ended with status 0.
[[noreturn]] void quit_program();
