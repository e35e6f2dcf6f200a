// Command keys: keys without a character code run one of TSUBAME's actions.
#pragma once

#include <cstdint>

// Runs the action of the scan code (codes not in the table do nothing).
// buffer is the 51-byte key-string buffer, or null while a send waits.
// Gives the number of key-string characters left in the buffer, else 0.
int command_key(uint8_t scan, char* buffer);

// The main menu (F1): the line parameters, the log, auto-type, B Plus, the
// shell and quitting.
void main_menu();
