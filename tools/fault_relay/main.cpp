// fault-relay's entry: the options, the child on two pipes, the loop that
// carries both directions through their faults, and the ends: either side's
// end is passed on to the other, the child is waited for (and hung up if it
// lingers), and the summary line goes to --report.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/fault_relay/fault_relay.h"

using namespace fault_relay;

namespace {

// Two direction records, up and down, each join an input fd, a fault stream and a queue: read_side
// passes fresh bytes through the faults into the queue, and write_side sends out what writable
// allows. One poll loop in main drives both and keeps the flags for ended and closed sides. Signal
// handlers only set signal_seen and write a byte to wake_pipe, which wakes that loop and later
// reap. The wake pipe must exist before the handlers are installed, and the handlers before the
// fork.
const char usage_text[] =
    "usage: fault-relay [--seed N] [--flip R] [--drop R] [--insert R] [--burst R,LEN]\n"
    "                   [--stall R,MS] [--dir both|up|down] [--report FILE] -- COMMAND ARGS...\n"
    "\n"
    "Runs COMMAND on two pipes and carries bytes between its own standard input and\n"
    "output and COMMAND's, with seeded faults in each direction: up is what comes in\n"
    "on standard input (to COMMAND), down what COMMAND writes (to standard output).\n"
    "Rates are probabilities per byte (they add up to at most 1):\n"
    "  --flip R         one bit of the byte inverted\n"
    "  --drop R         the byte lost\n"
    "  --insert R       a random byte put in before it\n"
    "  --burst R,LEN    the byte and the LEN-1 after it damaged (LEN 1-4096, default 8)\n"
    "  --stall R,MS     the direction holds its bytes from this one on for MS ms\n"
    "                   (0-600000, default 500)\n"
    "  --dir D          the directions with faults: both (default), up or down\n"
    "  --seed N         seed of the faults (default 1): the same bytes in give the\n"
    "                   same faults\n"
    "  --report FILE    a summary line at the end: seed, the counts of each kind and\n"
    "                   direction, how the relay ended and COMMAND's status\n"
    "The end of standard input closes COMMAND's; the end of COMMAND's output (once\n"
    "what is held has gone out) ends the relay, which waits for COMMAND (hanging it\n"
    "up after 3 s) and exits with its status (128+N for signal N). Standard input, a\n"
    "terminal, is put in raw mode. Exit status 2: bad usage; 127: COMMAND cannot\n"
    "be run.\n"
    "Example: TSUBAME_COM1=\"exec:exec fault-relay --seed 3 --flip 0.0002 --stall\n"
    "  0.00001,800 -- bplus-host --mode download FILE --report r\"\n";

constexpr size_t io_block = 65536;
// Checked before a read, not after it, so one read can carry a queue past this mark.
constexpr size_t queue_cap = 1 << 20;  // held bytes past which a side is not read
constexpr int child_grace_ms = 3000;

struct relay_options {
    uint64_t seed = 1;
    fault_rates rates;
    bool up = true;
    bool down = true;
    std::string report;
    char** command = nullptr;
};

bool parse_rate(const char* text, double* r) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // The range test is written as a negation so that NaN, which strtod accepts as text, fails it
    // too. An empty string stops at end == text, and trailing characters as in "0.5x" at *end.
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0 && v <= 1)) return false;
    *r = v;
    return true;
}

bool parse_int(const char* text, long low, long high, long* v) {
    char* end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high) return false;
    *v = n;
    return true;
}

// "R" or "R,N".
bool parse_rate_size(const char* text, double* r, int* size, long low, long high) {
    std::string s = text;
    size_t comma = s.find(',');
    // Without a comma find gives npos and substr returns the whole text, so "0.01" sets the rate
    // and leaves *size at its default. "0.00001,800" gives the rate 0.00001 and the size 800.
    if (!parse_rate(s.substr(0, comma).c_str(), r)) return false;
    if (comma == std::string::npos) return true;
    long n;
    if (!parse_int(s.substr(comma + 1).c_str(), low, high, &n)) return false;
    *size = static_cast<int>(n);
    return true;
}

// 0 ok, 1 --help answered, -1 bad usage (said on standard error).
int parse_options(int argc, char** argv, relay_options* o) {
    auto bad = [](const char* what, const char* value) {
        fprintf(stderr, "fault-relay: bad %s%s%s (see --help)\n", what, value ? ": " : "",
                value ? value : "");
        return -1;
    };
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 1;
        }
        // Past --help and "--", each option takes a value, so the next argument is fetched before
        // the name is looked at. A lone unknown word at the end is therefore reported as lacking a
        // value.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return bad(argv[i], "a value must follow");
        ++i;
        fault_rates& r = o->rates;
        if (a == "--seed") {
            char* end = nullptr;
            errno = 0;
            // Base 0 also accepts hexadecimal with 0x and octal with a leading 0, so "010" is 8.
            // strtoull would turn "-1" into the largest value without an error, hence the test for
            // a minus sign.
            unsigned long long s = strtoull(v, &end, 0);
            if (errno != 0 || end == v || *end != '\0' || *v == '-') return bad("--seed", v);
            o->seed = s;
        } else if (a == "--flip") {
            if (!parse_rate(v, &r.flip)) return bad("--flip", v);
        } else if (a == "--drop") {
            if (!parse_rate(v, &r.drop)) return bad("--drop", v);
        } else if (a == "--insert") {
            if (!parse_rate(v, &r.insert)) return bad("--insert", v);
        } else if (a == "--burst") {
            if (!parse_rate_size(v, &r.burst, &r.burst_len, 1, 4096)) return bad("--burst", v);
        } else if (a == "--stall") {
            if (!parse_rate_size(v, &r.stall, &r.stall_ms, 0, 600000)) return bad("--stall", v);
        } else if (a == "--dir") {
            // Each choice sets both flags, so a later --dir fully replaces an earlier one. The
            // nested assignments clear one flag and set the other to its opposite.
            if (strcmp(v, "both") == 0)
                o->up = o->down = true;
            else if (strcmp(v, "up") == 0)
                o->up = !(o->down = false);
            else if (strcmp(v, "down") == 0)
                o->down = !(o->up = false);
            else
                return bad("--dir", v);
        } else if (a == "--report") {
            o->report = v;
        } else {
            return bad("option", argv[i - 1]);
        }
    }
    const fault_rates& r = o->rates;
    // Checked after the loop because the sum depends on all the options together: 0.5 and 0.6 are
    // each valid but make 1.1.
    if (r.flip + r.drop + r.insert + r.burst + r.stall > 1)
        return bad("rates", "they add up to more than 1");
    // True both when "--" never came and when nothing follows it. Otherwise command points into
    // argv, whose closing null pointer also ends the list that execvp needs.
    if (i >= argc) return bad("usage", "the command is missing after --");
    o->command = argv + i;
    return 0;
}

volatile sig_atomic_t signal_seen = 0;  // the last of SIGHUP, SIGTERM, SIGINT
int wake_pipe[2] = {-1, -1};

// The byte in the pipe stays readable, so a signal that lands between the loop's check of
// signal_seen and its poll still ends that poll. The write end is non-blocking, so a full pipe
// cannot stall the handler. errno is put back because the interrupted code may be about to read
// it.
void on_signal(int sig) {
    if (sig != SIGCHLD) signal_seen = sig;
    int saved = errno;
    char c = 0;
    ssize_t ignored = write(wake_pipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// Monotonic, so that setting the system clock neither stretches nor cuts short a stall or a
// deadline.
double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One direction: the fd it reads, the fd it writes, its faults and what it holds.
struct direction {
    const char* name;
    int in;
    int out;
    fault_stream faults;
    relay_queue q;
    double hold_until = 0;  // a stall reached: nothing goes out before this
    bool in_ended = false;
};

// How many held bytes may go out now (0 while a stall holds); starts the
// stall that the next byte reaches.
size_t writable(direction* d, double now) {
    // Stall entries hold a position in the outgoing bytes and a length in ms. With 100 bytes
    // written, 80 held and a stall of 800 ms at 150, 50 bytes may go. Once 150 are written, the
    // next call sets hold_until 800 ms ahead and returns 0.
    if (now < d->hold_until) return 0;
    size_t n = d->q.size();
    while (!d->q.stalls.empty() && d->q.stalls.front().first <= d->q.written) {
        d->hold_until = now + d->q.stalls.front().second;
        // The entry goes as soon as its stall starts, leaving hold_until alone to carry it; kept,
        // it would start again when the time ran out. A stall of 0 ms holds nothing, and the loop
        // moves on to the next entry.
        d->q.stalls.erase(d->q.stalls.begin());
        if (now < d->hold_until) return 0;
    }
    if (!d->q.stalls.empty()) {
        uint64_t before = d->q.stalls.front().first - d->q.written;
        if (before < n) n = static_cast<size_t>(before);
    }
    return n;
}

// Reads what the direction's input has; false once it has ended.
bool read_side(direction* d) {
    // Both directions share this buffer: its bytes are handed to fault_apply before the call
    // returns, and the relay runs in one thread.
    static uint8_t chunk[io_block];
    ssize_t r = read(d->in, chunk, sizeof chunk);
    if (r > 0) {
        fault_apply(&d->faults, chunk, static_cast<size_t>(r), &d->q);
        return true;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of file, or EIO from a pty whose other side closed
}

// Writes what may go out; false when the output is gone.
bool write_side(direction* d, double now) {
    size_t n = writable(d, now);
    // Nothing allowed out is not a failure: a false here would make main close or abandon the
    // output.
    if (n == 0) return true;
    if (n > io_block) n = io_block;
    ssize_t w = write(d->out, d->q.data(), n);
    if (w > 0) d->q.consume(static_cast<size_t>(w));
    // SIGPIPE is ignored in main, so a reader that has gone shows up here as EPIPE and gives
    // false. A full pipe gives EAGAIN and the bytes stay queued.
    return w >= 0 || errno == EAGAIN || errno == EINTR;
}

// Waits for the child's end, hanging it up after the grace; its status.
int reap(pid_t child) {
    double give_up = now_ms() + child_grace_ms;
    bool hung_up = false;
    for (;;) {
        int status;
        pid_t r = waitpid(child, &status, WNOHANG);
        // A normal exit passes its own code on; a child ended by signal 15 gives 143.
        if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return 1;
        double now = now_ms();
        if (now >= give_up) {
            // SIGHUP goes out after 3 s, SIGKILL at 6 s and again every 3 s until waitpid has the
            // child.
            kill(child, hung_up ? SIGKILL : SIGHUP);
            hung_up = true;
            give_up = now + child_grace_ms;
        }
        pollfd p{wake_pipe[0], POLLIN, 0};
        // The added 1 makes up for the fraction lost in the cast, so poll does not return just
        // short of the deadline and spin.
        poll(&p, 1, static_cast<int>(give_up - now) + 1);  // SIGCHLD ends it
        char drain[64];
        // Emptied before the next waitpid, so a SIGCHLD that comes after this leaves a new byte
        // and the next poll returns at once. The read end is non-blocking, which is what ends the
        // loop.
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
}

void write_report(const relay_options& o, const direction& up, const direction& down,
                  const char* end, int status) {
    if (o.report.empty()) return;
    std::string line =
        "seed=" + std::to_string(o.seed) + " faults=" +
        std::to_string(fault_total(up.faults.counts) + fault_total(down.faults.counts)) + " " +
        fault_summary("up", up.faults.counts) + " " + fault_summary("down", down.faults.counts) +
        " end=" + end + " status=" + std::to_string(status) + "\n";
    // Written beside the target and renamed over it only after fclose succeeds, so a reader finds
    // the old report or the complete new line. A failure here leaves the exit status as it is.
    std::string temp = o.report + ".tmp";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return;
    fputs(line.c_str(), f);
    if (fclose(f) == 0) rename(temp.c_str(), o.report.c_str());  // never half a line
}

termios saved_tty;
bool tty_saved = false;

void restore_tty() {
    if (tty_saved) tcsetattr(0, TCSANOW, &saved_tty);
}

}  // namespace

int main(int argc, char** argv) {
    relay_options o;
    int parsed = parse_options(argc, argv, &o);
    if (parsed != 0) return parsed > 0 ? 0 : 2;

    int to_child[2], from_child[2];
    if (pipe(wake_pipe) != 0 || pipe(to_child) != 0 || pipe(from_child) != 0) {
        perror("fault-relay: pipe");
        return 2;
    }
    // Only the relay's own ends are made non-blocking and closed on exec. COMMAND's two ends are
    // left alone, so it gets ordinary blocking pipes.
    for (int fd : {wake_pipe[0], wake_pipe[1], to_child[1], from_child[0]}) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        set_nonblocking(fd);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // In place before the fork, so that even a child that ends at once leaves its SIGCHLD byte in
    // the wake pipe.
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGCHLD}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pid_t child = fork();
    if (child < 0) {
        perror("fault-relay: fork");
        return 2;
    }
    if (child == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        // An ignored signal stays ignored across exec, so without this COMMAND would inherit the
        // ignored SIGPIPE.
        for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) signal(sig, SIG_DFL);
        execvp(o.command[0], o.command);
        fprintf(stderr, "fault-relay: cannot run %s: %s\n", o.command[0], strerror(errno));
        // _exit skips the exit handlers and the flushing of stdio buffers that the child copied
        // from the relay.
        _exit(127);
    }
    // The relay must drop its copies of the child's ends. With from_child[1] still open here, the
    // child's output would never reach its end; with to_child[0] open, writing to a child that has
    // gone would fill the pipe instead of failing.
    close(to_child[0]);
    close(from_child[1]);

    if (isatty(0) && tcgetattr(0, &saved_tty) == 0) {
        termios raw = saved_tty;
        // Raw mode also turns off the terminal's signal keys, so Ctrl-C travels up to COMMAND as a
        // byte.
        cfmakeraw(&raw);
        tty_saved = tcsetattr(0, TCSANOW, &raw) == 0;
    }
    // O_NONBLOCK belongs to the open file, which the calling shell may share, so the flags are put
    // back at the end. Both are read before either is changed: on a terminal 0 and 1 are often the
    // same open file, and the second read would otherwise save the flag just set.
    int saved_flags[2] = {fcntl(0, F_GETFL), fcntl(1, F_GETFL)};
    set_nonblocking(0);
    set_nonblocking(1);

    direction up{"up", 0, to_child[1], {}, {}};
    direction down{"down", from_child[0], 1, {}, {}};
    fault_seed(&up.faults, o.seed, 0x7570000000000000ull);
    fault_seed(&down.faults, o.seed, 0x646F776E00000000ull);
    up.faults.rates = down.faults.rates = o.rates;
    up.faults.on = o.up;
    down.faults.on = o.down;

    // Stands unless a signal, the end of standard input or the loss of standard output comes
    // first.
    const char* end = "host-ended";
    bool up_out_open = true;    // the child's standard input
    bool down_out_open = true;  // our standard output
    double drain_until = 0;     // once a side ended: how long what it left may take
    double up_ended_at = 0;
    for (;;) {
        double now = now_ms();
        if (signal_seen && !up.in_ended) {
            kill(child, signal_seen);
            end = "signal";
            // Treated as the end of input, which also keeps the next pass from sending the signal
            // again.
            up.in_ended = true;
        }
        // An ended input: what is held goes out (stalls no longer hold it,
        // within a bound), then the far side is told by a close.
        for (direction* d : {&up, &down}) {
            if (!d->in_ended) continue;
            if (drain_until == 0) drain_until = now + 2000;
            d->hold_until = 0;
            d->q.stalls.clear();
        }
        // up_out_open keeps the descriptor from being closed twice; this close is what the child
        // sees as the end of its input.
        if (up.in_ended && up_out_open && (up.q.size() == 0 || now >= drain_until)) {
            close(up.out);
            up_out_open = false;
        }
        if (down.in_ended && (down.q.size() == 0 || now >= drain_until || !down_out_open)) break;
        // With the child's input closed, its output is still read (and
        // dropped if ours is gone) until the child ends it, or the grace ends.
        if (up.in_ended && up_ended_at == 0) up_ended_at = now;
        if (up_ended_at > 0 && now >= up_ended_at + child_grace_ms) break;

        pollfd fds[5];
        int n = 0;
        // The poll list holds only the sides that matter in this pass, so positions in it shift;
        // slot gives each source its index, or -1 when it is left out.
        int slot[5] = {-1, -1, -1, -1, -1};  // wake, up in, down in, up out, down out
        fds[n] = {wake_pipe[0], POLLIN, 0};
        slot[0] = n++;
        // A full queue stops the reading, so the sender is held back by its own pipe or line. An
        // ended input is left out because it would report ready on every pass.
        if (!up.in_ended && up.q.size() < queue_cap) {
            fds[n] = {up.in, POLLIN, 0};
            slot[1] = n++;
        }
        if (!down.in_ended && down.q.size() < queue_cap) {
            fds[n] = {down.in, POLLIN, 0};
            slot[2] = n++;
        }
        double due = now + 60000;
        for (direction* d : {&up, &down}) {
            bool open = d == &up ? up_out_open : down_out_open;
            if (!open || d->q.size() == 0) continue;
            // Output is polled only when bytes may go. An idle or stalled output would be ready at
            // once and turn the loop into a spin; for a stall, its end bounds the wait instead.
            if (writable(d, now) > 0) {
                fds[n] = {d->out, POLLOUT, 0};
                slot[d == &up ? 3 : 4] = n++;
            } else if (d->hold_until > now && d->hold_until < due) {
                due = d->hold_until;
            }
        }
        if (drain_until > 0 && drain_until < due) due = drain_until;
        if (up_ended_at > 0 && up_ended_at + child_grace_ms < due)
            due = up_ended_at + child_grace_ms;
        int timeout = static_cast<int>(due - now) + 1;
        if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
        now = now_ms();
        auto ready = [&](int s, short events) {
            // Errors and hang-ups count as ready, so that the read or write that follows runs into
            // the end and reports it.
            return slot[s] >= 0 && (fds[slot[s]].revents & (events | POLLERR | POLLHUP));
        };
        if (ready(3, POLLOUT) && !write_side(&up, now)) {
            up_out_open = false;  // the child no longer reads: its end follows
            close(up.out);
            up.q.consume(up.q.size());
        }
        if (ready(4, POLLOUT) && !write_side(&down, now)) {
            down_out_open = false;
            // The child's output is still read and thrown away after this, so that the child does
            // not block on a full pipe before it sees its input end.
            down.q.consume(down.q.size());
            if (!up.in_ended) {
                up.in_ended = true;  // our line is gone: as its end
                end = "line-ended";
            }
        }
        if (ready(1, POLLIN) && !read_side(&up)) {
            up.in_ended = true;
            end = "line-ended";
        }
        if (ready(2, POLLIN) && !read_side(&down)) down.in_ended = true;
        if (!down_out_open) down.q.consume(down.q.size());
    }
    // Both ends are closed before the wait: a child reading its input sees the end, and one still
    // writing gets SIGPIPE, so neither need last until the hang-up in reap.
    if (up_out_open) close(up.out);
    close(down.in);
    int status = reap(child);
    restore_tty();
    fcntl(0, F_SETFL, saved_flags[0]);
    fcntl(1, F_SETFL, saved_flags[1]);
    write_report(o, up, down, end, status);
    return status;
}
