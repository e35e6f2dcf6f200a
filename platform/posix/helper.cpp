// The helper program on three pipes: started with fork and exec in a session
// of its own, read and written without blocking, polled by the halt only
// where a read found nothing or a write found no room, ended by its group.
#include "platform/helper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/posix/posix_internal.h"

namespace {

// How long an ended helper has after SIGTERM before SIGKILL.
constexpr int stop_grace_ms = 500;
constexpr int stop_step_ms = 10;
constexpr int helper_args_max = 128;

struct helper_state {
    pid_t pid;     // 0 when none runs
    int in_fd;     // its standard input, -1 once closed
    int out_fd;    // its standard output, -1 once at its end
    int err_fd;    // its standard error, -1 once at its end
    bool out_dry;  // the last read of out_fd found nothing: the halt polls it
    bool err_dry;
    bool in_full;  // the last write found no room: the halt polls for room
    int status;    // the exit status once reaped, -1 before
};

helper_state helper = {0, -1, -1, -1, false, false, false, -1};

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool runnable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Reaps the helper when it has ended; with wait, waits for it.
void reap(bool wait) {
    if (helper.pid <= 0) return;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(helper.pid, &st, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == helper.pid || (r < 0 && errno == ECHILD)) {
        helper.status =
            r == helper.pid ? (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st)) : 255;
        helper.pid = 0;
    }
}

// A pipe the last read emptied is read again only once a poll has seen
// something on it (the halt's, or the lines' glance at each delivery pass):
// a busy relay would otherwise spend a failed read on each pipe every turn.
int read_pipe(int* fd, bool* dry, uint8_t* buf, int n) {
    if (*fd < 0) return -1;
    if (n <= 0 || *dry) return 0;
    ssize_t got = read(*fd, buf, static_cast<size_t>(n));
    if (got > 0) {
        // A short read emptied the pipe: the next read waits for the poll.
        *dry = got < n;
        return static_cast<int>(got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        *dry = true;
        return 0;
    }
    close_fd(fd);  // its end, or an error that ends it as well
    *dry = false;
    return -1;
}

void sleep_ms(int ms) {
    timespec ts = {0, static_cast<long>(ms) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

bool helper_exists(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return false;
    if (std::strchr(argv0, '/') != nullptr) return runnable(argv0);
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        if (runnable(dir + "/" + argv0)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

int helper_start(const char* dir, const char* const* argv) {
    helper_stop();
    if (argv == nullptr || argv[0] == nullptr) return helper_failed;
    if (!helper_exists(argv[0])) return helper_missing;
    std::string where = native_path(dir);
    // The arguments are Shift-JIS as the program builds them; the helper
    // takes the file system's names.
    std::string args[helper_args_max];
    const char* native_argv[helper_args_max + 1];
    int argc = 0;
    for (; argv[argc] != nullptr && argc < helper_args_max; ++argc) {
        args[argc] = sjis_to_utf8(argv[argc], std::strlen(argv[argc]));
        native_argv[argc] = args[argc].c_str();
    }
    native_argv[argc] = nullptr;
    int in[2], out[2], err[2], report[2];
    if (pipe2(in, O_CLOEXEC) != 0) return helper_failed;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return helper_failed;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return helper_failed;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
        return helper_failed;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own: no terminal of ours, a group that ends whole.
        // It ends with us too, however we end (a SIGKILL leaves no exit path
        // to stop it), and not at all when we were gone before it was told.
        setsid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGCHLD, SIGWINCH})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int e = 0;
        if (!where.empty() && chdir(where.c_str()) != 0) e = errno;
        if (e == 0) {
            execvp(native_argv[0], const_cast<char* const*>(native_argv));
            e = errno;
        }
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    close(in[0]), close(out[1]), close(err[1]), close(report[1]);
    if (pid < 0) {
        close(in[1]), close(out[0]), close(err[0]), close(report[0]);
        return helper_failed;
    }
    // The exec's failure comes back on the report pipe; its success closes it.
    int e = 0;
    ssize_t got;
    do {
        got = read(report[0], &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    helper = helper_state{pid, in[1], out[0], err[0], false, false, false, -1};
    for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof e)) {
        helper_stop();
        return e == ENOENT ? helper_missing : helper_failed;
    }
    return helper_started;
}

int helper_read(uint8_t* buf, int n) {
    return read_pipe(&helper.out_fd, &helper.out_dry, buf, n);
}

int helper_read_err(uint8_t* buf, int n) {
    return read_pipe(&helper.err_fd, &helper.err_dry, buf, n);
}

int helper_write(const uint8_t* buf, int n) {
    if (helper.in_fd < 0) return -1;
    if (n <= 0) return 0;
    ssize_t put = write(helper.in_fd, buf, static_cast<size_t>(n));
    if (put < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            helper.in_full = true;
            return 0;
        }
        close_fd(&helper.in_fd);  // EPIPE: it reads no more
        helper.in_full = false;
        return -1;
    }
    helper.in_full = put < n;
    return static_cast<int>(put);
}

void helper_close_input() {
    close_fd(&helper.in_fd);
    helper.in_full = false;
}

bool helper_running() {
    return helper.pid > 0;
}

int helper_status() {
    if (helper.pid > 0 && helper.out_fd < 0 && helper.err_fd < 0) reap(false);
    return helper.pid > 0 ? -1 : helper.status;
}

void helper_stop() {
    // The signal before the pipes close: a receiver that saw its input end
    // first would take it for a broken transfer and remove its partial file
    // before the signal came.
    pid_t group = helper.pid;
    if (group > 0) kill(-group, SIGTERM);
    close_fd(&helper.in_fd);
    close_fd(&helper.out_fd);
    close_fd(&helper.err_fd);
    helper.in_full = helper.out_dry = helper.err_dry = false;
    if (helper.pid <= 0) return;
    for (int waited = 0; waited < stop_grace_ms && helper.pid > 0; waited += stop_step_ms) {
        reap(false);
        if (helper.pid > 0) sleep_ms(stop_step_ms);
    }
    // What it started goes too: the group's id is not reused while any of
    // them is left.
    kill(-group, SIGKILL);
    reap(true);
}

int posix_helper_poll_fds(pollfd* fds) {
    int n = 0;
    if (helper.out_fd >= 0 && helper.out_dry) fds[n++] = pollfd{helper.out_fd, POLLIN, 0};
    if (helper.err_fd >= 0 && helper.err_dry) fds[n++] = pollfd{helper.err_fd, POLLIN, 0};
    if (helper.in_fd >= 0 && helper.in_full) fds[n++] = pollfd{helper.in_fd, POLLOUT, 0};
    return n;
}

void posix_helper_polled(const pollfd* fds, int n) {
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == helper.out_fd) helper.out_dry = false;
        if (fds[i].fd == helper.err_fd) helper.err_dry = false;
        if (fds[i].fd == helper.in_fd) helper.in_full = false;
    }
}

void posix_helper_at_exit() {
    if (helper.pid > 0) kill(-helper.pid, SIGKILL);
    close_fd(&helper.in_fd);
    close_fd(&helper.out_fd);
    close_fd(&helper.err_fd);
    if (helper.pid > 0) reap(true);
}

void posix_helper_rescue() {
    if (helper.pid > 0) kill(-helper.pid, SIGKILL);
}
