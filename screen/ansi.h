// The ANSI/VT terminal: an option beside the plain terminal (ANSI 1 in the
// configuration file). It takes the host's bytes (Shift-JIS text and the
// control functions of a VT100-class terminal), keeps its own screen as wide
// as the video's (term_columns at least) by the rows below the title bar
// (following the screen when it takes a new size), and brings the
// video up to date in ansi_flush: the rows that changed, then the cursor.
// Rows under an open backlog viewer are left to the viewer; closing it
// draws them again. Lines that scroll off the top of the main screen go to
// the backlog.
#pragma once

#include <cstdint>

// The emulation is on (the setting) and its screen is set up.
bool ansi_active();
// Sizes the screen to the terminal's rows and blanks it, every mode at its
// start; called by screen_setup when the setting is on. -1 without memory.
int ansi_start();
// The screen follows the video's new size (scr.screen_cols and rows), as
// ansi_state_resize tells; -1 when it is not set up or without memory
// (it keeps its size then).
int ansi_resize();
// The screen's columns (term_columns when it is not set up).
int ansi_cols();
// The host's code chosen again (another port): only a UTF-8 host's
// conversion writes marks of characters beyond Shift-JIS, so only then are
// they taken as characters.
void ansi_host_code_changed();
// Takes bytes from the host, in order; a sequence may be cut anywhere.
void ansi_write(const uint8_t* bytes, int len);
// Whatever the host left unfinished ends here: a control sequence or
// string is dropped and a lead byte waiting for its trail shows as "?", so
// that the program's own text that follows is shown as text.
void ansi_end_sequence();
// Writes the changed rows to the video and places the cursor.
void ansi_flush();
// Every row is drawn again at the next flush (something drew over them).
void ansi_touch_all();
// The answers the host asked for (device status, attributes), oldest first:
// copies up to size bytes into out and gives their count.
int ansi_take_replies(char* out, int size);
// What a VT terminal sends for an extended key (cursor and editing keys,
// F2-F12, with Shift, Ctrl or Alt in xterm's form; Shift-Tab, NUL), in out (room for
// ansi_key_bytes_max bytes); 0 for a key that stays TSUBAME's.
constexpr int ansi_key_bytes_max = 8;
int ansi_key_bytes(uint16_t key, char* out);
// What a keypad key (the PC's keypad codes) sends while the host has the
// keypad in application mode (ESC =): ESC O and its key, in out (room for
// ansi_key_bytes_max bytes); 0 in numeric mode, or for any other key.
int ansi_keypad_bytes(uint16_t key, char* out);

// Everything freed and back to the start. For tests.
void ansi_reset();
