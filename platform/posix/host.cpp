// The POSIX machine's environment: the clock, the loop that serves the lines
// and the user's terminal (a non-blocking poll and the blocking wait of a
// halt), the choice of each COM port's line, the signals that end the
// program, and the power switch.
//
// SIGHUP (the terminal closed), SIGINT, SIGQUIT and SIGTERM end the program
// in order: the handler only notes the signal and wakes the halt; the next
// entry point (host_poll, host_wait) gives the lines up, then exits with
// 128 + the signal, which flushes the DOS files (the log) and gives the
// terminal back. The terminal's input coming to an end counts as SIGHUP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/posix/dos_system.h"
#include "platform/posix/keys.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/renderer.h"

namespace {

constexpr int port_count = 4;
constexpr int min_cols = 80;
constexpr int min_rows = 16;
// Screen positions are bytes: a bigger terminal shows the screen in its corner.
constexpr int max_cols = 255;
constexpr int max_rows = 255;

// When the last wait ended: the poll that follows it at once (every wait is
// followed by a delivery pass that polls) finds the lines and the keys
// served already.
struct wait_state {
    bool fresh;
    uint64_t ended_ms;
};

wait_state last_wait = {};

// A program that never halts (a burst the host sends faster than it is
// shown) still looks at the keyboard this often; one that halts has the
// halt look.
constexpr uint64_t key_look_ms = 16;

// The keyboard as the last look left it: owed when input may be waiting
// that was not read (the decoder had no room, or the look found some).
struct key_look_state {
    bool owed;
    uint64_t looked_ms;
};

key_look_state key_look = {};

// The program was switched on (not a test driving the machine), and whether
// its first wait looked at the keyboard yet.
struct power_state {
    bool on;
    bool input_checked;
};

power_state power = {};

// ---- signals that end the program -----------------------------------------

constexpr int exit_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// How long the orderly exit may take before the handler ends the program
// itself: only a terminal that takes no output holds it up that long.
constexpr unsigned exit_grace_s = 2;

struct signal_state {
    volatile sig_atomic_t caught;  // the first of exit_signals to arrive, 0 for none
    // The terminal's input was seen to end before its SIGHUP came: a hang-up
    // stops the reads first and signals after, so that SIGHUP is the same
    // news, not a second ending.
    volatile sig_atomic_t hang_up_seen_first;
    int wake[2];   // a byte in this pipe ends a halt
    bool exiting;  // the orderly exit has begun
};

signal_state signals = {0, 0, {-1, -1}, false};

// The terminal went away before any signal said so: SIGHUP stands for it.
void take_hang_up_as_sighup() {
    signals.hang_up_seen_first = 1;
    signals.caught = SIGHUP;
}

// The lines' locks and exclusive mode and the terminal's modes go, then the
// program ends at once: a last resort, async-signal-safe.
[[noreturn]] void exit_now(int sig) {
    posix_helper_rescue();
    posix_lines_rescue();
    tty_rescue_modes();
    _exit(128 + sig);
}

void on_exit_signal(int sig) {
    int saved_errno = errno;
    if (signals.caught != 0) {
        if (sig == SIGHUP && signals.hang_up_seen_first) {
            signals.hang_up_seen_first = 0;  // the hang-up's own signal, late
            errno = saved_errno;
            return;
        }
        exit_now(signals.caught);  // a second one: no more waiting
    }
    signals.caught = sig;
    if (signals.wake[1] >= 0) {
        ssize_t ignored = write(signals.wake[1], "", 1);
        (void)ignored;
    }
    alarm(exit_grace_s);
    errno = saved_errno;
}

void on_exit_grace_over(int) {
    exit_now(signals.caught != 0 ? signals.caught : SIGALRM);
}

void install_exit_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (pipe2(signals.wake, O_CLOEXEC | O_NONBLOCK) != 0) signals.wake[0] = signals.wake[1] = -1;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int sig : exit_signals) sigaddset(&action.sa_mask, sig);
    // No SA_RESTART: a call blocked on the terminal or a line comes back at
    // once, and the program reaches its next entry point.
    action.sa_flags = 0;
    action.sa_handler = on_exit_signal;
    for (int sig : exit_signals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // Whoever started us ignoring it (nohup, a background job) meant it.
        if (old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    action.sa_handler = on_exit_grace_over;
    sigaction(SIGALRM, &action, nullptr);
}

void act_on_exit_signal();

// Without a terminal on standard input nothing could ever reach TSUBAME but
// a signal: it says so at its first wait instead of running headless. A
// terminal that has hung up already ends it as the hang-up would.
void check_keyboard() {
    if (!power.on || power.input_checked) return;
    power.input_checked = true;
    if (isatty(STDIN_FILENO)) return;
    if (errno == EIO) {
        if (signals.caught == 0) take_hang_up_as_sighup();
        act_on_exit_signal();
    }
    fputs("tsubame: standard input is not a terminal; TSUBAME reads its keys from one\n", stderr);
    exit(1);
}

// Ends the program for a signal that arrived, or for the terminal that went
// away; nothing when neither happened.
void act_on_exit_signal() {
    if (!power.on || signals.exiting) return;
    if (signals.caught == 0) {
        // The terminal's input ended (it hung up, whatever SIGHUP does).
        if (tty_input_fd() >= 0 || tty_released() || !power.input_checked) return;
        take_hang_up_as_sighup();
        alarm(exit_grace_s);
    }
    signals.exiting = true;
    posix_helper_at_exit();
    // The port first: nothing after this may wait on the terminal before it
    // is free for the next program.
    posix_lines_at_exit();
    exit(128 + signals.caught);
}

// The terminal's input, read when it holds bytes or a lone Esc fell due.
void read_keys(int fd, bool ready) {
    if (fd < 0) return;
    if (ready || tty_input_deadline() <= host_now_ms()) tty_read_input();
}

// The machine's cheap clock: it reads no hardware counter and steps every
// few milliseconds, enough for a delivery pass to notice that time moved.
uint64_t coarse_clock() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void at_exit() {
    posix_helper_at_exit();
    host_shutdown();
    posix_lines_at_exit();
}

// The non-blocking pass over the lines and the keyboard. A line whose last
// read drained the kernel is left to one poll, together with the keyboard
// when that is due, and read only if the poll finds bytes: a read that finds
// nothing costs the kernel as much as one that finds something.
void serve_lines_and_keys(uint64_t now) {
    pollfd fds[port_count + 4];
    line* polled[port_count];
    int lines_polled = 0;
    for (int port = 0; port < port_count; ++port) {
        line* l = machine_line(port);
        if (!l) continue;
        if (!posix_line_drained(l)) {
            l->ops->pump(l);
            continue;
        }
        polled[lines_polled] = l;
        fds[lines_polled++] = pollfd{l->wait_fd, posix_line_poll_events(l), 0};
    }
    int n = lines_polled;
    int fd = tty_input_fd();
    int tty_slot = -1;
    if (fd >= 0 && tty_input_room() && (key_look.owed || now - key_look.looked_ms >= key_look_ms)) {
        tty_slot = n;
        fds[n++] = pollfd{fd, POLLIN, 0};
    }
    const int helper_slot = n;
    const int helper_fds = posix_helper_poll_fds(fds + n);
    n += helper_fds;
    int ready = n > 0 ? poll(fds, static_cast<nfds_t>(n), 0) : 0;
    if (ready > 0) posix_helper_polled(fds + helper_slot, helper_fds);
    for (int i = 0; i < lines_polled; ++i) {
        if (ready < 0)
            polled[i]->ops->pump(polled[i]);
        else
            posix_line_pump_polled(polled[i], fds[i].revents);
    }
    bool keys_ready = ready > 0 && tty_slot >= 0 && fds[tty_slot].revents != 0;
    if (tty_slot >= 0) {
        key_look.looked_ms = now;
        key_look.owed = keys_ready;
    }
    read_keys(fd, keys_ready);
}

}  // namespace

uint64_t host_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void host_poll() {
    act_on_exit_signal();
    uint64_t now = host_now_ms();
    bool served = last_wait.fresh && now == last_wait.ended_ms;
    last_wait.fresh = false;
    if (!served) serve_lines_and_keys(now);
    tty_render(false);
}

void host_wait(uint64_t deadline_ms) {
    check_keyboard();
    act_on_exit_signal();
    // A busy line waits often and briefly: drawing at every wait would redraw
    // the screen for each packet. A draw held back ends the wait when due.
    uint64_t render_due = tty_render(false);
    if (render_due < deadline_ms) deadline_ms = render_due;

    pollfd fds[port_count + 5];
    int slot_of[port_count];
    int n = 0;
    for (int port = 0; port < port_count; ++port) {
        slot_of[port] = -1;
        line* l = machine_line(port);
        if (!l) continue;
        // A lost line wakes the halt for its next look, and drops what is
        // sent to it at once rather than at the next tick.
        if (l->wake_ms != 0 && l->wake_ms < deadline_ms) deadline_ms = l->wake_ms;
        if (l->lost && l->out_len > 0) deadline_ms = 0;
        if (l->wait_fd < 0) continue;
        slot_of[port] = n;
        fds[n++] = pollfd{l->wait_fd, posix_line_poll_events(l), 0};
    }
    int tty_fd = tty_input_fd();
    int tty_slot = -1;
    uint64_t due = deadline_ms;
    if (tty_fd >= 0) {
        // Keys the decoder has no room for wait in the kernel; the next pass
        // that finds room looks at once.
        if (tty_input_room()) {
            tty_slot = n;
            fds[n++] = pollfd{tty_fd, POLLIN, 0};
        }
        uint64_t key_due = tty_input_deadline();
        if (key_due < due) due = key_due;
    }

    int helper_slot = n;
    int helper_fds = posix_helper_poll_fds(fds + n);
    n += helper_fds;

    int wake_slot = -1;
    if (power.on && signals.wake[0] >= 0) {
        wake_slot = n;
        fds[n++] = pollfd{signals.wake[0], POLLIN, 0};
    }

    int timeout = -1;
    if (due != UINT64_MAX) {
        uint64_t now = host_now_ms();
        // The clock counts whole milliseconds, so the wait never ends early.
        timeout = due <= now ? 0 : due - now > INT_MAX ? INT_MAX : static_cast<int>(due - now);
    }
    int ready = poll(fds, static_cast<nfds_t>(n), timeout);  // EINTR: as a time-out
    // The wakes are spent: a byte left in the pipe would end every later halt.
    if (ready > 0 && wake_slot >= 0 && fds[wake_slot].revents != 0) {
        char spent[64];
        while (read(signals.wake[0], spent, sizeof spent) > 0) {
        }
    }

    if (ready > 0) posix_helper_polled(fds + helper_slot, helper_fds);
    // A line the poll found quiet has nothing to read; one with modem-control
    // wiring is pumped all the same, for its modem lines.
    for (int port = 0; port < port_count; ++port) {
        line* l = machine_line(port);
        if (!l) continue;
        int slot = slot_of[port];
        if (ready >= 0 && slot >= 0)
            posix_line_pump_polled(l, fds[slot].revents);
        else
            l->ops->pump(l);
    }
    bool keys_ready = ready > 0 && tty_slot >= 0 && fds[tty_slot].revents != 0;
    read_keys(tty_fd, keys_ready);
    last_wait.fresh = true;
    last_wait.ended_ms = host_now_ms();
    if (tty_fd >= 0) {
        key_look.looked_ms = last_wait.ended_ms;
        key_look.owed = keys_ready || tty_slot < 0;
    }
    act_on_exit_signal();
}

void host_wake_from_signal() {
    int saved_errno = errno;
    if (signals.wake[1] >= 0) {
        ssize_t ignored = write(signals.wake[1], "", 1);
        (void)ignored;
    }
    errno = saved_errno;
}

// The program's name for the line (its command line or configuration file),
// else the environment's, else the port's serial device.
std::string host_line_name(int port) {
    std::string var = "TSUBAME_COM" + std::to_string(port + 1);
    const char* given = machine_port_line(port);
    if (given == nullptr) given = getenv(var.c_str());
    return given && *given ? given : "/dev/ttyS" + std::to_string(port);
}

line* host_open_line(int port, std::string* reason) {
    if (port < 0 || port >= port_count) {
        *reason = "COM" + std::to_string(port + 1) + ": no such port";
        return nullptr;
    }
    return posix_line_open(host_line_name(port), reason);
}

void host_window_size(int* cols, int* rows) {
    if (!tty_window_size(cols, rows)) {
        *cols = video_cols();
        *rows = video_rows();
    }
}

void host_shutdown() {
    // A quit hangs up the line it released, as closing it does; an exit for
    // a signal has given the lines up already and waits for no command.
    if (!signals.exiting) machine_close_released_lines();
    tty_release();
}

void pc_power_on() {
    dos_take_user_locale();
    // A peer gone away shows as an error on the line, not as a signal. A
    // command on a line lives in a session of its own, so its hang-up never
    // reaches us; the user's terminal hanging up still ends the program.
    signal(SIGPIPE, SIG_IGN);
    // Before the renderer starts: curses then leaves these signals to us.
    install_exit_signals();

    int cols = 80;  // standard output is not a terminal
    int rows = 25;
    int term_cols = 0;
    int term_rows = 0;
    if (tty_size(&term_cols, &term_rows)) {
        if (term_cols < min_cols || term_rows < min_rows) {
            fprintf(stderr,
                    "tsubame: the terminal is %dx%d; TSUBAME needs at least 80 columns and 16 "
                    "rows\n",
                    term_cols, term_rows);
            exit(1);
        }
        cols = term_cols < max_cols ? term_cols : max_cols;
        rows = term_rows < max_rows ? term_rows : max_rows;
    }
    machine_reset(cols, rows);
    machine_set_cheap_clock(coarse_clock);

    power.on = true;
    static bool registered = false;
    if (!registered) atexit(at_exit);
    registered = true;
}
