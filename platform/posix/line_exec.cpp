// A command on a pty of its own (exec:COMMAND) as a COM port's line: the
// command runs under /bin/sh -c in a session of its own, the pty as large as
// the terminal's text region and TERM naming that terminal (in lower case):
// in raw mode for the dumb terminal, in a login's modes for any other;
// closing the line hangs it up.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/lines_internal.h"

namespace {

constexpr int exec_hangup_grace_ms = 1000;

// A command's end is learnt from SIGCHLD: the handler counts it and ends
// the halt, and the next pump of each exec: line asks waitpid once, instead
// of every pump asking.
volatile sig_atomic_t child_ends = 0;

void on_child_end(int) {
    child_ends = child_ends + 1;
    host_wake_from_signal();
}

void install_child_end() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a write to the terminal or a file is not cut short by a
    // command ending; the halt's poll still comes back, as the wake pipe
    // ends it anyway.
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_child_end;
    sigaction(SIGCHLD, &action, nullptr);
}

void sleep_ms(int ms) {
    timespec ts{0, ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool child_reaped(posix_line* p) {
    if (p->child <= 0) return true;
    int status;
    line_count_reap();
    pid_t r = waitpid(p->child, &status, WNOHANG);
    if (r == p->child || (r < 0 && errno == ECHILD)) p->child = -1;
    return p->child <= 0;
}

// The pty as large as the terminal's region: the kernel sends the
// command's foreground group SIGWINCH when the size changes.
void give_pty_size(posix_line* p, int fd) {
    int cols, rows;
    machine_terminal_size(&cols, &rows);
    winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    // Tried once for each size: a pty that refuses is not asked again.
    ioctl(fd, TIOCSWINSZ, &ws);
    p->pty_cols = cols;
    p->pty_rows = rows;
}

void exec_pump(line* l) {
    posix_line* p = impl_of(l);
    // Before the bytes: what the command reads after them finds the new size.
    if (p->fd >= 0 && exec_size_unseen(p)) give_pty_size(p, p->fd);
    line_pump_io(l);
    // Read before the wait: an end after it counts again for the next pump.
    if (exec_end_unseen(p)) {
        p->child_ends_seen = static_cast<uint32_t>(child_ends);
        child_reaped(p);
    }
}

void exec_close(line* l) {
    exec_hang_up(impl_of(l), true);
    line_free(l);
}

constexpr line_ops exec_ops = {exec_pump, line_no_params, line_no_mcr, line_no_break, exec_close};

[[noreturn]] void exec_child(int slave, const char* command, const char* term) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) {
        if (slave == fd)
            fcntl(fd, F_SETFD, 0);
        else
            dup2(slave, fd);
    }
    // Ignored signals and the mask survive exec; the command gets defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The user's own TERM describes the terminal TSUBAME runs in, not this one.
    setenv("TERM", term, 1);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
}

}  // namespace

bool exec_end_unseen(const posix_line* p) {
    return p->child > 0 && static_cast<uint32_t>(child_ends) != p->child_ends_seen;
}

bool exec_size_unseen(const posix_line* p) {
    int cols, rows;
    machine_terminal_size(&cols, &rows);
    return cols != p->pty_cols || rows != p->pty_rows;
}

// Hangs the command up; waits about a second for it, then kills its group.
void exec_hang_up(posix_line* p, bool wait_for_it) {
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
    if (child_reaped(p)) return;
    kill(-p->child, SIGHUP);  // setsid made the command its group's leader
    if (!wait_for_it) return;
    for (int waited = 0; waited < exec_hangup_grace_ms; waited += 10) {
        if (child_reaped(p)) return;
        sleep_ms(10);
    }
    kill(-p->child, SIGKILL);
    for (int waited = 0; waited < exec_hangup_grace_ms; waited += 10) {
        if (child_reaped(p)) return;
        sleep_ms(10);
    }
}

line* exec_open(const std::string& given, std::string* reason) {
    std::string command = given.substr(5);
    if (command.empty()) {
        *reason = line_failure(given, strerror(EINVAL));
        return nullptr;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int slave = -1;
    auto fail = [&](int err) {
        *reason = line_failure(given, strerror(err));
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
        return nullptr;
    };
    if (master < 0) return fail(errno);
    if (grantpt(master) != 0 || unlockpt(master) != 0) return fail(errno);
    const char* slave_name = ptsname(master);
    if (!slave_name) return fail(errno);
    // Opened here, before the fork, so that the master never sees a slave
    // that is not open yet as a hang-up.
    slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return fail(errno);
    // Made before the fork: the child only sets it.
    std::string term = machine_terminal_type();
    for (char& c : term)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        if (term == "dumb") {
            cfmakeraw(&t);  // the command speaks bytes to a terminal that shows them
        } else {
            // A terminal that carries out LF as a line feed and sends CR for
            // Enter: the modes of a login, as a board's console has them.
            // Full-screen and transfer programs set their own.
            t.c_iflag |= ICRNL;
            t.c_oflag |= OPOST | ONLCR;
            t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
            // Backspace erases: the erase character is what TSUBAME sends for it.
            t.c_cc[VERASE] = machine_terminal_erase();
        }
        tcsetattr(slave, TCSANOW, &t);
    }
    posix_line sized{};
    give_pty_size(&sized, slave);
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return fail(errno);

    // Before the fork: a command that ends at once is still noticed.
    install_child_end();
    uint32_t ends_before = static_cast<uint32_t>(child_ends);
    pid_t pid = fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) exec_child(slave, command.c_str(), term.c_str());
    close(slave);

    line* l = line_new(given, &exec_ops, line_kind::exec, master);
    impl_of(l)->child = pid;
    impl_of(l)->child_ends_seen = ends_before;
    impl_of(l)->pty_cols = sized.pty_cols;
    impl_of(l)->pty_rows = sized.pty_rows;
    return l;
}
