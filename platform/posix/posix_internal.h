// Inside the POSIX machine: what its files give one another. host.cpp runs
// the machine (the halt, the signals, the power switch); lines.cpp and the
// line kinds beside it are the far ends of the COM ports; renderer.cpp and
// keys.cpp are the user's terminal (tty.h). Tests of the machine include
// this header too; nothing outside platform/posix does otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "platform/common/machine_internal.h"

// ---- the lines (lines.cpp, line_device.cpp) --------------------------------

// Opens the line a name gives: a device path, exec:COMMAND, tcp:HOST:PORT or
// telnet:HOST:PORT. Null on failure with the reason in `reason` (the name
// and the system's error).
line* posix_line_open(const std::string& given, std::string* reason);
// The program ends with lines open: their devices and lock files are given
// up, their commands are hung up without waiting. Safe to run twice.
void posix_lines_at_exit();
// The last resort of a signal whose orderly exit did not finish: the
// devices' exclusive mode and lock files go, nothing else. Async-signal-safe.
void posix_lines_rescue();
// The lock file's name for a device path (already resolved): LCK..NAME.
std::string posix_lock_name(const std::string& device);
// The process id of the live holder of a device's lock file in the lock
// directory, looked at as the lines look at it (never blocking, no link
// followed); 0 when no live process holds one.
long posix_lock_holder(const std::string& device);
// Whether the line's last read found the kernel drained: the descriptor
// (l->wait_fd) is read again only once a poll finds it readable.
bool posix_line_drained(const line* l);
// What a poll of the line's descriptor asks: POLLIN while its buffer has
// room, POLLOUT while it holds bytes to send.
short posix_line_poll_events(const line* l);
// The line's pump after a poll of its descriptor gave revents: it reads only
// when the poll found bytes or an end, writes only when it may, and is left
// alone when there is nothing to do.
void posix_line_pump_polled(line* l, short revents);
// The system calls the lines made since the program started: reads of their
// descriptors and looks for an exec: command's end (waitpid).
struct posix_line_calls {
    uint64_t reads;
    uint64_t reaps;
};
posix_line_calls posix_lines_calls();

// ---- the helper program (helper.cpp) ----------------------------------------

struct pollfd;
// The helper's pipes a halt waits on (at most 3 into fds): those whose last
// read found nothing, and its input while a write found no room.
int posix_helper_poll_fds(pollfd* fds);
// After that poll: the pipes it found ready are read or written again.
void posix_helper_polled(const pollfd* fds, int n);
// The program ends: the helper's group is killed and reaped.
void posix_helper_at_exit();
// The last resort of a signal: the group killed, nothing else.
// Async-signal-safe.
void posix_helper_rescue();

// ---- the halt (host.cpp) --------------------------------------------------

// Ends the halt under way, or the next one (a byte in the wake pipe): for
// signal handlers other than the exit's (the terminal's size).
// Async-signal-safe.
void host_wake_from_signal();

// ---- the renderer (renderer.cpp) -------------------------------------------

// The units of one row of cols cells shown width columns wide, with the
// row's code points (nullptr for a row without any). Those whose key
// differs from drawn[] at their columns are what must be drawn: their
// first columns go to changed[] (the count is returned) and drawn[] takes
// their keys.
int tty_changed_units(const screen_cell* cells, const uint32_t* codes, int cols, int width,
                      uint64_t* drawn, uint8_t* changed);
// For tests: the renderer as the program starts, its screen (if any) ended
// and the keyboard's modes given back first. Nothing found out about the
// terminal (standard input no terminal, the modes saved) stays.
void tty_reset();

// For the key decoder:

// Whether the terminal belongs to a child process now.
bool tty_released();
// Puts standard input in the keyboard's mode (no echo, no line editing, no
// signal keys) when it is a terminal and not in that mode yet.
void tty_take_keyboard();
