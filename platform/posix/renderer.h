// The user's terminal in the POSIX machine: the renderer that shows the
// video BIOS's screen of cells through ncursesw, the terminal's modes, and
// the console streams. Key input is the decoder's (keys.h).
#pragma once

#include <cstdint>

// The terminal's size; false when standard output is not a terminal.
bool tty_size(int* cols, int* rows);
// The same, asked again only after a SIGWINCH: cheap enough for every turn
// of a loop. False when standard output is not a terminal.
bool tty_window_size(int* cols, int* rows);

// Brings the user's screen up to date with the video screen. Without force
// it draws at most about every 16 ms (busy paths call it often); with force
// it draws now if anything changed. The first draw starts the renderer
// (ncursesw, raw keyboard); nothing is drawn before the program has drawn.
// A resize of the terminal (SIGWINCH, which also ends the halt) redraws the
// whole screen, or, while the terminal is smaller than the screen, a notice
// of the size it needs.
// Gives the time (host_now_ms) when a draw held back by the 16 ms limit is
// due, or UINT64_MAX when nothing waits.
uint64_t tty_render(bool force);

// Gives the terminal back in its normal mode (a child process runs, or the
// program ends); tty_reacquire takes it again and redraws the whole screen.
void tty_release();
void tty_reacquire();
// Puts the keyboard's modes back as the user had them, and nothing else:
// async-signal-safe, for an exit that cannot wait for the terminal.
void tty_rescue_modes();

// The console streams: text already in the terminal's encoding. When the
// renderer is up it gives the terminal back first (normal mode, screen as
// the text leaves it); key input keeps working.
void tty_console_write(int stream, const char* text, int len);
// Clears the terminal (ESC "[2J" on a console stream).
void tty_console_clear(int stream);
