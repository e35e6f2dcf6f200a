// The small session actions that the command keys and the main menu start:
// the log file, auto-type, the key string, the shell escape and the break;
// and the handler of device errors in file operations.
//
// The prompts read keys straight from the keyboard; the terminal is not
// serviced while one is open.
#pragma once

#include <cstdint>

// Closes the log, or asks for a name and opens that file from empty (with
// LOGAPPEND 1, for appending: what it held stays). A name
// that cannot be opened shows a box and is asked for again; Esc gives up.
void log_toggle();
// Writes a received byte to the open log (none open: nothing). A log that
// cannot be written (a full disk) is closed at its first failure, after one
// message box: the device error's, or the write fault's when the failure
// raised none. Buffered bytes then are lost, as on DOS.
void log_write_byte(uint8_t byte);
// Writes n received bytes to the open log as log_write_byte would, less
// every 00h and FFh, with one buffered write for the run.
void log_write(const uint8_t* bytes, int n);
// Writes what the log holds back, with the same answer to a failure.
void log_catch_up();
// Stops auto-type, or asks for a file to type (as log_toggle does). Either
// way no wait for a LF is left pending.
void autotype_toggle();
// Asks for a line to send as keystrokes, in a window near the cursor: the
// number of characters typed (1 for an empty line), 0 when the prompt was
// left with Esc. buffer holds at least 51 bytes.
int key_string_input(char* buffer);
// Asks for a command and runs it through the user's command interpreter
// (interactively for an empty command), then waits for a key and puts the
// screen back. Esc, or no memory for the screen copy: nothing happens.
void shell_escape();
// Starts a break on the line; one already running is left alone.
void send_break();
// Shows the message of a DOS critical-error code (the general failure's for
// an unknown code) until a key is pressed; the failing file operation then
// fails.
void critical_error_handler(int code);
