// Inside the POSIX lines: what lines.cpp and the line kinds beside it
// (line_device.cpp, line_exec.cpp, line_tcp.cpp, line_telnet.cpp) share.
// Each kind is a line_ops over one non-blocking descriptor, with a
// posix_line as the line's impl.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/posix/posix_internal.h"

// A lost device is looked for again this long after its loss, and after
// each look that did not find it.
constexpr uint64_t device_retry_ms = 1000;
// What a line without modem-control wiring reads while its peer is there.
constexpr uint8_t modem_unwired = line_cts | line_dsr | line_dcd;

enum class line_kind { device, exec, tcp, telnet };

struct telnet_state;

// What the program last set on a device, for taking it again after a loss.
struct device_settings {
    bool params_set;
    uint32_t bps;  // 0: the device's own speed
    uint8_t lcr;
    bool mcr_set;
    uint8_t mcr;
    bool break_on;
};

struct posix_line {
    line_kind kind;
    int fd;
    bool gone;  // the peer hung up, or the device went: no descriptor to read
    // The last read came back short: the kernel holds nothing more now, so
    // the descriptor is read again only once a poll finds it readable.
    bool drained;
    bool read_held;         // this pump writes and looks at the modem, but does not read
    std::string lock_path;  // device: the lock file we made, empty for none
    uint64_t modem_checked_ms;
    pid_t child;               // exec: the command, -1 once reaped
    uint32_t child_ends_seen;  // exec: the count of SIGCHLDs when it last looked
    int pty_cols, pty_rows;    // exec: the size its pty was last given
    telnet_state* telnet;      // telnet: the protocol's state, else null
    device_settings set;       // device: as the program left them
    dev_t device;              // device: the number of the one first taken
};

inline posix_line* impl_of(line* l) {
    return static_cast<posix_line*>(l->impl);
}

// A reason for a failure: the line's name and what went wrong.
inline std::string line_failure(const std::string& name, const char* why) {
    return name + ": " + why;
}

// The operations of a line that has no speed, framing, modem lines or break.
inline void line_no_params(line*, uint32_t, uint8_t) {}
inline void line_no_mcr(line*, uint8_t) {}
inline void line_no_break(line*, bool) {}

// ---- every kind (lines.cpp) -----------------------------------------------

// A new open line over fd, modem lines as without wiring; it is among the
// lines the program's end gives up.
line* line_new(const std::string& name, const line_ops* ops, line_kind kind, int fd);
// Frees the line and its posix_line (the kind has closed what it holds).
void line_free(line* l);
// The far end is gone: the line reads as hung up from now on. A device is
// given up (its descriptor and locks) and looked for again a second later.
void line_hang_up(line* l);
// Reads what the kernel holds as far as the line's buffer has room, writes
// what it holds; an end of file or an error hangs the line up.
void line_pump_io(line* l);
// Reads while the line's buffer has room, each chunk handed to take (which
// puts what it makes of it into the buffer, never more than it read), and
// stops after a read that came back short (the line is drained); false
// once the line hung up.
bool line_read_in(line* l, void (*take)(line* l, const uint8_t* bytes, size_t n));
// Counts a system call made for the line's sake (posix_lines_calls).
void line_count_read();
void line_count_reap();

// ---- the kinds -------------------------------------------------------------

// Each opens the line `given` names; null with the reason on failure.
line* device_open(const std::string& path, std::string* reason);   // line_device.cpp
line* exec_open(const std::string& given, std::string* reason);    // line_exec.cpp
line* tcp_open(const std::string& given, std::string* reason);     // line_tcp.cpp
line* telnet_open(const std::string& given, std::string* reason);  // line_telnet.cpp

// A device's descriptor given up: the exclusive mode, the flock, the
// descriptor, in that order, so that the next program to open it never
// finds it exclusive. Its lock file is device_lock_drop's.
void device_release(posix_line* p);
void device_lock_drop(posix_line* p);
// A SIGCHLD came since the command's line last looked: it may have ended.
bool exec_end_unseen(const posix_line* p);
// The terminal's size changed since the command's pty was given it.
bool exec_size_unseen(const posix_line* p);
// Hangs the command up: closes the pty, sends its group SIGHUP and, with
// wait_for_it, waits about a second for it, then kills the group.
void exec_hang_up(posix_line* p, bool wait_for_it);
// The connected socket of HOST:PORT (or [V6ADDRESS]:PORT) after the first
// `prefix` characters of `given`; -1 with the reason.
int tcp_dial(const std::string& given, size_t prefix, std::string* reason);
