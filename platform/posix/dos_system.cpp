// DOS system services on POSIX: the system clock, the lead-byte table from
// the terminal's encoding, the program's home as its DOS path, the user's
// shell as the command interpreter, child processes that get the terminal
// while the serial lines and the tick keep being served, the critical-error
// hook and the program's end.
#include "platform/posix/dos_system.h"

#include <fcntl.h>
#include <langinfo.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/posix/renderer.h"

namespace {

constexpr uint16_t sjis_first_range = 0x9F81;   // lead bytes 81h-9Fh
constexpr uint64_t child_poll_ms = pc_tick_ms;  // one tick

struct dos_system_state {
    bool locale_checked;  // the first lead-byte query has looked at the locale
    bool path_known;
    std::string program_path;  // DOS form, Shift-JIS
    critical_handler_fn critical_handler;
};

dos_system_state state;

bool env_set(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// The codeset's name without case, dashes or underscores: "UTF-8" -> "utf8".
std::string codeset_key(const char* codeset) {
    std::string key;
    for (const char* p = codeset; *p != '\0'; ++p) {
        if (*p == '-' || *p == '_') continue;
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return key;
}

bool codeset_shows_japanese(const char* codeset) {
    static const char* const japanese[] = {"utf8", "eucjp", "shiftjis", "sjis", "cp932"};
    std::string key = codeset_key(codeset);
    for (const char* name : japanese) {
        if (key == name) return true;
    }
    return false;
}

// path without its trailing slashes ("" for "/").
std::string without_trailing_slash(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// The home directory, native form, without a trailing slash.
std::string home_directory() {
    const char* value = std::getenv("TSUBAME_HOME");
    if (env_set(value)) return without_trailing_slash(value);
    value = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (env_set(value) && value[0] == '/') return without_trailing_slash(value) + "/tsubame";
    value = std::getenv("HOME");
    if (!env_set(value)) {
        const passwd* pw = getpwuid(getuid());
        value = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (!env_set(value)) return ".";
    return without_trailing_slash(value) + "/.config/tsubame";
}

// ---- child processes ------------------------------------------------------

void child_default_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child must not hold the serial lines or the terminal's other
// descriptors: a job it leaves behind would keep a port open.
void child_close_on_exec() {
    if (close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void run_child(const char* program, char* const* argv, int error_fd, bool own_group) {
    if (own_group) {
        // Still in the background until tcsetpgrp: SIGTTOU must not stop us.
        signal(SIGTTOU, SIG_IGN);
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
    }
    child_default_signals();
    child_close_on_exec();
    execvp(program, argv);
    int err = errno;
    ssize_t ignored = write(error_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Gives the terminal's foreground to the process group pgrp.
void set_foreground(pid_t pgrp) {
    struct sigaction ign {};
    struct sigaction old {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGTTOU, &ign, &old);
    tcsetpgrp(STDIN_FILENO, pgrp);
    sigaction(SIGTTOU, &old, nullptr);
}

// Waits for the child while the lines and the tick are served; the terminal
// is released, so no key is read. False when the child could not be waited
// for.
bool serve_until_exit(pid_t pid, bool own_group, int* status) {
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG | WUNTRACED);
        if (r == pid) {
            if (!WIFSTOPPED(*status)) return true;
            // Nobody here can resume a stopped child; waiting on would hang.
            if (own_group) set_foreground(pid);
            kill(own_group ? -pid : pid, SIGCONT);
            continue;
        }
        if (r < 0 && errno != EINTR) return false;
        machine_deliver();
        // The child's end shows at the latest with the next tick; a tick
        // held back by a clear interrupt flag must not make this spin.
        uint64_t now = host_now_ms();
        uint64_t due = machine_next_tick_ms();
        host_wait(due > now ? due : now + child_poll_ms);
        machine_poll_soon();
    }
}

}  // namespace

void dos_system_reset() {
    state.locale_checked = false;
    state.path_known = false;
    state.program_path.clear();
    state.critical_handler = nullptr;
}

// ---- clocks ---------------------------------------------------------------

namespace {

bool local_now(tm* out, long* nsec) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *nsec = ts.tv_nsec;
    return localtime_r(&ts.tv_sec, out) != nullptr;
}

}  // namespace

dos_time_of_day dos_get_time() {
    tm t{};
    long nsec = 0;
    if (!local_now(&t, &nsec)) return dos_time_of_day{};
    dos_time_of_day r;
    r.hour = static_cast<uint8_t>(t.tm_hour);
    r.minute = static_cast<uint8_t>(t.tm_min);
    r.second = static_cast<uint8_t>(t.tm_sec > 59 ? 59 : t.tm_sec);  // leap second
    r.hundredths = static_cast<uint8_t>(nsec / 10000000);
    return r;
}

dos_date dos_get_date() {
    tm t{};
    long nsec = 0;
    if (!local_now(&t, &nsec)) return dos_date{1980, 1, 1};
    dos_date r;
    r.year = static_cast<uint16_t>(t.tm_year + 1900);
    r.month = static_cast<uint8_t>(t.tm_mon + 1);
    r.day = static_cast<uint8_t>(t.tm_mday);
    return r;
}

dos_clock_ms dos_get_clock_ms() {
    tm t{};
    long nsec = 0;
    if (!local_now(&t, &nsec)) return dos_clock_ms{{1980, 1, 1}, 0};
    int second = t.tm_sec > 59 ? 59 : t.tm_sec;  // leap second
    dos_clock_ms r;
    r.date = {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
              static_cast<uint8_t>(t.tm_mday)};
    r.ms_of_day =
        static_cast<uint32_t>(((t.tm_hour * 60 + t.tm_min) * 60 + second) * 1000 + nsec / 1000000);
    return r;
}

// ---- system ---------------------------------------------------------------

void dos_take_user_locale() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
}

uint16_t dos_dbcs_first_word() {
    if (!state.locale_checked) {
        // Once only: a locale the program set later is its own business.
        state.locale_checked = true;
        const char* ctype = std::setlocale(LC_CTYPE, nullptr);
        if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0)
            dos_take_user_locale();
    }
    return codeset_shows_japanese(nl_langinfo(CODESET)) ? sjis_first_range : 0;
}

const char* dos_program_path() {
    if (!state.path_known) {
        std::string native = home_directory() + "/TSUBAME.EXE";
        // "/" separators stay: DOS takes them as well as "\\", and messages
        // that name the configuration file then show the path the user knows.
        state.program_path = utf8_to_sjis(native.data(), native.size());
        state.path_known = true;
    }
    return state.program_path.c_str();
}

char dos_switch_char() {
    return '-';
}

const char* dos_getenv(const char* name) {
    if (std::strcmp(name, "COMSPEC") == 0) {
        const char* shell = std::getenv("SHELL");
        return env_set(shell) ? shell : "/bin/sh";
    }
    return std::getenv(name);
}

int dos_exec(const char* program, const char* const* argv) {
    // Shells behave by their argv[0]; the DOS interpreter's name means nothing here.
    std::vector<char*> args;
    for (const char* const* a = argv; *a != nullptr; ++a) args.push_back(const_cast<char*>(*a));
    if (!args.empty() && std::strcmp(args[0], "COMMAND") == 0) args[0] = const_cast<char*>(program);
    if (args.empty()) args.push_back(const_cast<char*>(program));
    args.push_back(nullptr);

    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) return -1;

    tty_release();
    std::fflush(stdout);
    std::fflush(stderr);
    // The child gets its own foreground group so that Ctrl-C and Ctrl-Z from
    // the terminal reach it and not us; only when we hold the foreground.
    bool own_group = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();

    pid_t pid = fork();
    if (pid == 0) run_child(program, args.data(), error_pipe[1], own_group);
    close(error_pipe[1]);

    int result = -1;
    if (pid > 0) {
        if (own_group) {
            setpgid(pid, pid);  // also done by the child; whichever runs first
            set_foreground(pid);
        }
        int status = 0;
        bool waited = serve_until_exit(pid, own_group, &status);
        if (own_group) set_foreground(getpgrp());

        int exec_errno = 0;
        ssize_t n;
        do {
            n = read(error_pipe[0], &exec_errno, sizeof exec_errno);
        } while (n < 0 && errno == EINTR);
        bool exec_failed = n == static_cast<ssize_t>(sizeof exec_errno);

        if (waited && !exec_failed) {
            if (WIFEXITED(status))
                result = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                result = 128 + WTERMSIG(status);
        }
    }
    close(error_pipe[0]);
    tty_reacquire();
    return result;
}

void dos_set_critical_handler(critical_handler_fn handler) {
    state.critical_handler = handler;
}

void dos_critical_error(int code) {
    if (state.critical_handler != nullptr) state.critical_handler(code);
}

void dos_exit(int status) {
    host_shutdown();
    std::exit(status);
}
