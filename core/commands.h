// Command keys: keys without a character code run one of TSUBAME's actions.
#pragma once

#include <cstdint>

// Runs the action of the scan code (codes not in the table do nothing).
// buffer is the 51-byte key-string buffer, or null while a send waits.
// Gives the number of key-string characters left in the buffer, else 0.
// With the ANSI terminal on and the viewer closed, a cursor or editing key
// gives what a VT terminal sends for it (and runs nothing).
int command_key(uint8_t scan, char* buffer);
// Whether command_key gives the scan code's key to the host just now.
bool command_key_goes_to_host(uint8_t scan);

// The main menu (F1): the line parameters, the log, auto-type, B Plus, the
// shell, the modem-control lines and quitting.
void main_menu();
