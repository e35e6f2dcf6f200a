// The far ends of the COM ports in the POSIX machine: a serial device (or a
// pty slave), a command on a pty of its own (exec:COMMAND), a raw TCP
// connection (tcp:HOST:PORT) or a telnet one (telnet:HOST:PORT). Each is a
// line_ops over one non-blocking descriptor.
//
// A line without modem-control wiring (pty, exec, tcp, telnet) reads CTS,
// DSR and DCD on while its peer is there. Once the peer hangs up (end of file
// or an error on the descriptor) the line is lost: it stops reading, DSR and
// DCD drop, CTS stays on, and bytes sent to it are dropped, as a modem that
// has lost its carrier keeps taking them. An exec:, tcp: or telnet: line
// stays so until its port is opened again, which dials it anew.
//
// A device that goes away (a USB adapter unplugged: end of file, EIO,
// ENXIO or ENODEV on a read, a write or the modem lines) is lost the same
// way, with its descriptor closed and its locks given up; every second its
// path is tried again, and once it opens it is taken as before (lock file,
// flock, exclusive mode) and given the speed, framing, modem lines and
// break the program last set.
//
// A device is taken exclusively: a UUCP lock file LCK..NAME in the lock
// directory ($TSUBAME_LOCK_DIR, else /var/lock) holding our process id as
// ten right-aligned digits and a newline, flock on the device, and TIOCEXCL.
// NAME is the device's path below /dev with "/" as "_" (LCK..ttyUSB0,
// LCK..pts_2), as other serial programs name it, so each sees the other's
// lock. All three are given up on every close and at the program's end,
// the exclusive mode too: it outlives the descriptor, and would keep every
// user but root off the device.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

constexpr uint64_t modem_refresh_ms = 50;
constexpr uint64_t device_retry_ms = 1000;
constexpr int tcp_connect_timeout_ms = 5000;
constexpr int exec_hangup_grace_ms = 1000;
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
    bool gone;              // the peer hung up, or the device went: no descriptor to read
    std::string lock_path;  // device: the lock file we made, empty for none
    uint64_t modem_checked_ms;
    pid_t child;           // exec: the command, -1 once reaped
    telnet_state* telnet;  // telnet: the protocol's state, else null
    device_settings set;   // device: as the program left them
};

// Module state: the lines open now, for the clean-up at exit.
struct lines_state {
    std::vector<line*> open;
};
lines_state lines;

// What a signal's last resort (posix_lines_rescue) gives up without the
// program's help: each device's descriptor and lock file, in plain memory
// that a signal handler may read. A slot is filled before its fd is set and
// emptied by clearing the fd first, so a handler never sees half a slot.
constexpr int rescue_slots = 8;
constexpr size_t rescue_path_max = 512;
struct rescue_slot {
    volatile sig_atomic_t fd;    // -1: free
    char lock[rescue_path_max];  // empty: no lock file
};
rescue_slot rescue[rescue_slots] = {
    {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""},
};

void rescue_add(int fd, const std::string& lock) {
    for (rescue_slot& r : rescue) {
        if (r.fd >= 0) continue;
        bool fits = lock.size() < rescue_path_max;
        memcpy(r.lock, lock.c_str(), fits ? lock.size() + 1 : 1);
        if (!fits) r.lock[0] = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r.fd = fd;
        return;
    }
}

void rescue_remove(int fd) {
    for (rescue_slot& r : rescue) {
        if (r.fd != fd) continue;
        r.fd = -1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r.lock[0] = 0;
    }
}

posix_line* impl_of(line* l) {
    return static_cast<posix_line*>(l->impl);
}

std::string failure(const std::string& name, const char* why) {
    return name + ": " + why;
}

line* line_new(const std::string& name, const line_ops* ops, line_kind kind, int fd) {
    line* l = new line{};
    l->ops = ops;
    l->name = name;
    l->impl = new posix_line{kind, fd, false, std::string(), 0, -1, nullptr, device_settings{}};
    l->wait_fd = fd;
    l->wait_writable = false;
    l->modem_wired = false;
    l->modem_in = modem_unwired;
    lines.open.push_back(l);
    return l;
}

void line_free(line* l) {
    for (size_t i = 0; i < lines.open.size(); ++i) {
        if (lines.open[i] == l) {
            lines.open.erase(lines.open.begin() + static_cast<long>(i));
            break;
        }
    }
    delete impl_of(l);
    delete l;
}

void device_release(posix_line* p);
void lock_drop(posix_line* p);

// The far end is gone: the line reads as hung up from now on. A device is
// given up (its descriptor and locks) and looked for again a second later.
void line_hang_up(line* l) {
    posix_line* p = impl_of(l);
    p->gone = true;
    l->wait_fd = -1;
    l->wait_writable = false;
    l->modem_in = line_cts;
    line_out_consumed(l, l->out_len);
    l->lost = true;
    ++l->losses;
    if (p->kind == line_kind::device) {
        device_release(p);
        lock_drop(p);
        l->seeks = true;
        l->wake_ms = host_now_ms() + device_retry_ms;
    }
}

// Reads while the line's buffer has room, writes what it holds.
void line_pump_io(line* l) {
    posix_line* p = impl_of(l);
    if (p->gone) {
        line_out_consumed(l, l->out_len);
        return;
    }
    uint8_t chunk[line_in_capacity];
    for (;;) {
        size_t room = line_in_room(l);
        if (room == 0) break;
        if (room > sizeof chunk) room = sizeof chunk;
        ssize_t n = read(p->fd, chunk, room);
        if (n > 0) {
            line_in_put(l, chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        line_hang_up(l);  // end of file, EIO from a pty, a reset connection
        return;
    }
    while (l->out_len > 0) {
        ssize_t n = p->kind == line_kind::tcp ? send(p->fd, l->out_buf, l->out_len, MSG_NOSIGNAL)
                                              : write(p->fd, l->out_buf, l->out_len);
        if (n > 0) {
            line_out_consumed(l, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
        line_hang_up(l);
        return;
    }
    l->wait_writable = l->out_len > 0;
}

void no_params(line*, uint32_t, uint8_t) {}
void no_mcr(line*, uint8_t) {}
void no_break(line*, bool) {}

// ---- device ---------------------------------------------------------------

// Gives the device up: the exclusive mode, the flock, the descriptor, in
// that order, so that the next program to open it never finds it exclusive.
void device_release(posix_line* p) {
    if (p->fd < 0) return;
    rescue_remove(p->fd);
    ioctl(p->fd, TIOCNXCL);
    flock(p->fd, LOCK_UN);
    close(p->fd);  // HUPCL is off: DTR stays as it is
    p->fd = -1;
}

std::string lock_dir() {
    const char* dir = getenv("TSUBAME_LOCK_DIR");
    return dir && *dir ? dir : "/var/lock";
}

// The process id in a lock file: the ASCII form, or the old binary one.
// 0 when it holds neither.
long lock_file_pid(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // ASCII: spaces, digits, a newline.
    size_t i = strspn(buf, " ");
    size_t digits = strspn(buf + i, "0123456789");
    if (digits > 0 && digits <= 10 &&
        strspn(buf + i + digits, "\n") == static_cast<size_t>(n) - i - digits)
        return strtol(buf + i, nullptr, 10);
    if (n == sizeof(int32_t)) {
        int32_t binary;
        memcpy(&binary, buf, sizeof binary);
        if (binary > 0) return binary;
    }
    return 0;
}

// Whether the process of a lock is still there. A process that has ended
// but whose parent has not collected it yet (a zombie: the terminal closed
// and took its shell along, and the system's init collects late) holds
// nothing any more.
bool lock_holder_alive(long pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return true;
    buf[n] = 0;
    // "pid (command) state ...": the command may hold anything, so the
    // state follows the last ")".
    const char* end = strrchr(buf, ')');
    return !(end && end[1] == ' ' && (end[2] == 'Z' || end[2] == 'X'));
}

// Makes the lock file of the device, taking over a stale one. 0 (with
// *made empty when the lock directory cannot be written), -1 with *why when
// a live process holds the port or a stale lock cannot be removed.
int lock_take(const std::string& device, std::string* made, std::string* why) {
    made->clear();
    std::string dir = lock_dir();
    if (access(dir.c_str(), W_OK) != 0) return 0;
    // One name for one device, however the user spelled its path.
    char* real = realpath(device.c_str(), nullptr);
    std::string resolved = real ? real : device;
    free(real);
    std::string path = dir + "/" + posix_lock_name(resolved);

    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            int len = snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
            bool ok = write(fd, text, static_cast<size_t>(len)) == len;
            close(fd);
            if (!ok) {
                unlink(path.c_str());
                return 0;
            }
            *made = path;
            return 0;
        }
        if (errno != EEXIST) return 0;  // a directory we may not create in
        long pid = lock_file_pid(path);
        // An unreadable lock counts as stale: flock still guards the device.
        if (lock_holder_alive(pid)) {
            *why = "port in use by process " + std::to_string(pid);
            return -1;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::string holder = pid > 0
                                     ? "of process " + std::to_string(pid) + ", which has ended,"
                                     : "naming no process";
            *why =
                "the stale lock " + path + " " + holder + " cannot be removed: " + strerror(errno);
            return -1;
        }
    }
    *why = "port in use";
    return -1;
}

void lock_drop(posix_line* p) {
    if (!p->lock_path.empty()) unlink(p->lock_path.c_str());
    p->lock_path.clear();
}

struct speed_entry {
    uint32_t bps;
    speed_t code;
};
constexpr speed_entry speeds[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

speed_t nearest_speed(uint32_t bps) {
    const speed_entry* best = &speeds[0];
    for (const speed_entry& s : speeds) {
        uint32_t d = s.bps > bps ? s.bps - bps : bps - s.bps;
        uint32_t best_d = best->bps > bps ? best->bps - bps : bps - best->bps;
        if (d < best_d) best = &s;
    }
    return best->code;
}

// LCR bits: 0-1 word length - 5, 2 two stop bits, 3 parity on, 4 even, 5 stick.
constexpr uint8_t lcr_word_mask = 0x03;
constexpr uint8_t lcr_two_stop = 0x04;
constexpr uint8_t lcr_parity = 0x08;
constexpr uint8_t lcr_even = 0x10;
constexpr uint8_t lcr_stick = 0x20;

void program_params(int fd, uint32_t bps, uint8_t lcr) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    if (bps != 0) {  // never B0: that would drop DTR
        cfsetispeed(&t, nearest_speed(bps));
        cfsetospeed(&t, nearest_speed(bps));
    }
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    t.c_cflag |= sizes[lcr & lcr_word_mask];
    if (lcr & lcr_two_stop) t.c_cflag |= CSTOPB;
    if (lcr & lcr_parity) {
        t.c_cflag |= PARENB;
        if (!(lcr & lcr_even)) t.c_cflag |= PARODD;
    }
#ifdef CMSPAR
    t.c_cflag &= ~CMSPAR;
    if ((lcr & lcr_parity) && (lcr & lcr_stick))
        t.c_cflag |= CMSPAR;  // mark when odd, space when even
#endif
    tcsetattr(fd, TCSANOW, &t);
}

void program_mcr(int fd, uint8_t mcr) {
    int on = ((mcr & 0x01) ? TIOCM_DTR : 0) | ((mcr & 0x02) ? TIOCM_RTS : 0);
    int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
    // A pty has no modem lines; its refusal does not matter.
    if (on) ioctl(fd, TIOCMBIS, &on);
    if (off) ioctl(fd, TIOCMBIC, &off);
}

// Each setting is kept for a device found again, and reaches the device
// while it is there.
void device_set_params(line* l, uint32_t bps, uint8_t lcr) {
    posix_line* p = impl_of(l);
    p->set.params_set = true;
    if (bps != 0) p->set.bps = bps;
    p->set.lcr = lcr;
    if (p->fd >= 0) program_params(p->fd, bps, lcr);
}

void device_set_mcr(line* l, uint8_t mcr) {
    posix_line* p = impl_of(l);
    p->set.mcr_set = true;
    p->set.mcr = mcr;
    if (p->fd >= 0) program_mcr(p->fd, mcr);
}

void device_set_break(line* l, bool on) {
    posix_line* p = impl_of(l);
    p->set.break_on = on;
    if (p->fd >= 0) ioctl(p->fd, on ? TIOCSBRK : TIOCCBRK);
}

bool modem_read(int fd, uint8_t* msr) {
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return false;
    *msr = static_cast<uint8_t>(
        ((bits & TIOCM_CTS) ? line_cts : 0) | ((bits & TIOCM_DSR) ? line_dsr : 0) |
        ((bits & TIOCM_RNG) ? line_ri : 0) | ((bits & TIOCM_CAR) ? line_dcd : 0));
    return true;
}

// Takes the device at path for us alone, in raw mode with the kernel's flow
// control off: its descriptor, with the lock file made in *lock; -1 with the
// reason.
int device_take(const std::string& path, std::string* lock, std::string* reason) {
    std::string why;
    if (lock_take(path, lock, &why) != 0) {
        *reason = failure(path, why.c_str());
        return -1;
    }
    auto fail = [&](int fd, const char* text) {
        *reason = failure(path, text);
        if (fd >= 0) close(fd);
        if (!lock->empty()) unlink(lock->c_str());
        lock->clear();
        return -1;
    };
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(-1, errno == EBUSY ? "port in use" : strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail(fd, "port in use");
    termios t;
    if (tcgetattr(fd, &t) != 0) return fail(fd, strerror(errno));
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CRTSCTS | HUPCL);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(fd, strerror(errno));
    // Last, once nothing can fail: a failure would leave the device exclusive.
    ioctl(fd, TIOCEXCL);
    rescue_add(fd, *lock);
    return fd;
}

// The device's descriptor becomes the line's, with its modem lines read.
void device_attach(line* l, int fd, const std::string& lock) {
    posix_line* p = impl_of(l);
    p->fd = fd;
    p->gone = false;
    p->lock_path = lock;
    l->wait_fd = fd;
    l->modem_wired = modem_read(fd, &l->modem_in);
    if (!l->modem_wired) l->modem_in = modem_unwired;
    p->modem_checked_ms = host_now_ms();
}

// A lost device is looked for at its path once its time has come; found, it
// gets what the program had set, and the line is there again.
void device_seek(line* l) {
    uint64_t now = host_now_ms();
    if (now < l->wake_ms) return;
    l->wake_ms = now + device_retry_ms;
    // Not there yet: no lock file is made and removed for nothing.
    if (access(l->name.c_str(), F_OK) != 0) return;
    std::string lock;
    std::string reason;
    int fd = device_take(l->name, &lock, &reason);
    if (fd < 0) return;
    posix_line* p = impl_of(l);
    if (p->set.params_set) program_params(fd, p->set.bps, p->set.lcr);
    if (p->set.mcr_set) program_mcr(fd, p->set.mcr);
    if (p->set.break_on) ioctl(fd, TIOCSBRK);
    device_attach(l, fd, lock);
    l->lost = false;
    l->wake_ms = 0;
}

// Errors that say the device itself is gone.
bool device_vanished(int err) {
    return err == EIO || err == ENXIO || err == ENODEV;
}

void device_pump(line* l) {
    posix_line* p = impl_of(l);
    if (p->gone) {
        line_out_consumed(l, l->out_len);
        device_seek(l);
        if (p->gone) return;
    }
    line_pump_io(l);
    if (!l->modem_wired || p->gone) return;
    uint64_t now = host_now_ms();
    if (now - p->modem_checked_ms < modem_refresh_ms) return;
    p->modem_checked_ms = now;
    uint8_t msr = 0;
    if (modem_read(p->fd, &msr))
        l->modem_in = msr;
    else if (device_vanished(errno))
        line_hang_up(l);
}

void device_close(line* l) {
    posix_line* p = impl_of(l);
    device_release(p);
    lock_drop(p);
    line_free(l);
}

constexpr line_ops device_ops = {device_pump, device_set_params, device_set_mcr, device_set_break,
                                 device_close};

line* device_open(const std::string& path, std::string* reason) {
    std::string lock;
    int fd = device_take(path, &lock, reason);
    if (fd < 0) return nullptr;
    line* l = line_new(path, &device_ops, line_kind::device, fd);
    device_attach(l, fd, lock);
    return l;
}

// ---- exec:COMMAND ---------------------------------------------------------

void sleep_ms(int ms) {
    timespec ts{0, ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool child_reaped(posix_line* p) {
    if (p->child <= 0) return true;
    int status;
    pid_t r = waitpid(p->child, &status, WNOHANG);
    if (r == p->child || (r < 0 && errno == ECHILD)) p->child = -1;
    return p->child <= 0;
}

void exec_pump(line* l) {
    line_pump_io(l);
    child_reaped(impl_of(l));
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

void exec_close(line* l) {
    exec_hang_up(impl_of(l), true);
    line_free(l);
}

constexpr line_ops exec_ops = {exec_pump, no_params, no_mcr, no_break, exec_close};

[[noreturn]] void exec_child(int slave, const char* command) {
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
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
}

line* exec_open(const std::string& given, std::string* reason) {
    std::string command = given.substr(5);
    if (command.empty()) {
        *reason = failure(given, strerror(EINVAL));
        return nullptr;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    int slave = -1;
    auto fail = [&](int err) {
        *reason = failure(given, strerror(err));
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
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);  // the command speaks bytes
        tcsetattr(slave, TCSANOW, &t);
    }
    winsize ws{25, 80, 0, 0};
    ioctl(slave, TIOCSWINSZ, &ws);
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return fail(errno);

    pid_t pid = fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) exec_child(slave, command.c_str());
    close(slave);

    line* l = line_new(given, &exec_ops, line_kind::exec, master);
    impl_of(l)->child = pid;
    return l;
}

// ---- tcp:HOST:PORT --------------------------------------------------------

void tcp_close(line* l) {
    close(impl_of(l)->fd);
    line_free(l);
}

constexpr line_ops tcp_ops = {line_pump_io, no_params, no_mcr, no_break, tcp_close};

// A connected non-blocking socket, or -1 with errno.
int tcp_connect(const addrinfo* ai) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            pollfd pfd{fd, POLLOUT, 0};
            int r;
            do {
                r = poll(&pfd, 1, tcp_connect_timeout_ms);
            } while (r < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            if (r == 0)
                err = ETIMEDOUT;
            else if (r < 0)
                err = errno;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The connected socket of HOST:PORT (or [V6ADDRESS]:PORT) after the first
// `prefix` characters of `given`; -1 with the reason.
int tcp_dial(const std::string& given, size_t prefix, std::string* reason) {
    std::string rest = given.substr(prefix);
    std::string host;
    std::string port;
    size_t colon = rest.rfind(':');
    if (!rest.empty() && rest[0] == '[') {
        size_t close_bracket = rest.find(']');
        if (close_bracket != std::string::npos && close_bracket + 1 == colon) {
            host = rest.substr(1, close_bracket - 1);
            port = rest.substr(colon + 1);
        }
    } else if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || port.empty()) {
        *reason = failure(given, strerror(EINVAL));
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        *reason = failure(given, gai == EAI_SYSTEM ? strerror(errno) : gai_strerror(gai));
        return -1;
    }
    int fd = -1;
    int err = ECONNREFUSED;
    for (const addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = tcp_connect(ai);
        if (fd < 0) err = errno;
    }
    freeaddrinfo(found);
    if (fd < 0) *reason = failure(given, strerror(err));
    return fd;
}

line* tcp_open(const std::string& given, std::string* reason) {
    int fd = tcp_dial(given, 4, reason);
    return fd < 0 ? nullptr : line_new(given, &tcp_ops, line_kind::tcp, fd);
}

// ---- telnet:HOST:PORT -----------------------------------------------------
//
// A TCP connection with the telnet a terminal of this kind needs: a 0xFF data
// byte goes out doubled, commands are taken out of what comes in. BINARY and
// SUPPRESS-GO-AHEAD are offered and accepted both ways; the server's ECHO is
// accepted (TSUBAME never echoes locally, so the server's echo is the only
// one); TERMINAL-TYPE is answered with "DUMB" and NAWS with the terminal
// region's size, sent again when it changes. Every other option is refused:
// among them TIMING-MARK (a WONT keeps the server in character mode),
// LINEMODE, STATUS, LFLOW and NEW-ENVIRON. While a direction is not binary,
// its CR travels as CR NUL (CR LF stays CR LF).

constexpr uint8_t tn_iac = 255;
constexpr uint8_t tn_dont = 254;
constexpr uint8_t tn_do = 253;
constexpr uint8_t tn_wont = 252;
constexpr uint8_t tn_will = 251;
constexpr uint8_t tn_sb = 250;
constexpr uint8_t tn_se = 240;
constexpr uint8_t tn_binary = 0;
constexpr uint8_t tn_echo = 1;
constexpr uint8_t tn_sga = 3;
constexpr uint8_t tn_ttype = 24;
constexpr uint8_t tn_naws = 31;
constexpr uint8_t tn_ttype_is = 0;
constexpr uint8_t tn_ttype_send = 1;

constexpr char telnet_terminal_type[] = "DUMB";

// Options the peer may turn on at its side (its WILL), and at ours (its DO).
bool telnet_theirs_accepted(uint8_t opt) {
    return opt == tn_binary || opt == tn_sga || opt == tn_echo;
}
bool telnet_ours_accepted(uint8_t opt) {
    return opt == tn_binary || opt == tn_sga || opt == tn_ttype || opt == tn_naws;
}

constexpr size_t telnet_wire_capacity = 4096;
// Answers queue per option and side: [0] WILL/WONT, [1] DO/DONT, [2] a
// subnegotiation of ours (the terminal type, the window size).
constexpr int tn_side_sb = 2;
constexpr size_t telnet_answers_max = 3 * 256;
constexpr size_t telnet_sb_max = 8;  // what is kept of a subnegotiation: enough for SEND

enum class tn_rx : uint8_t { data, iac, option, sb, sb_iac };
enum class tn_opt : uint8_t { off, on, offered };  // offered: by us, not answered yet

struct telnet_state {
    tn_rx rx;            // where the decoder stands, across reads
    uint8_t verb;        // WILL/WONT/DO/DONT waiting for its option byte
    bool after_cr;       // the last data byte in was CR
    tn_opt ours[256];    // options of our side (WILL/WONT)
    tn_opt theirs[256];  // options of the peer's side (DO/DONT)
    // Answers not on the wire yet, in order. A later answer for the same
    // option and side replaces the queued one, so a peer that keeps asking
    // and never reads cannot make the queue grow.
    uint8_t answer[3][256];              // the verb (tn_sb for a report); 0 for none
    uint16_t queue[telnet_answers_max];  // side * 256 + option
    size_t queue_head;
    size_t queue_count;
    uint8_t wire[telnet_wire_capacity];  // encoded bytes the socket has not taken
    size_t wire_len;
    uint8_t sb[telnet_sb_max];  // the subnegotiation coming in, cut at telnet_sb_max
    size_t sb_len;
    uint16_t naws_cols;  // the window size last queued
    uint16_t naws_rows;
};

void telnet_put(telnet_state* t, uint8_t a, uint8_t b, uint8_t c) {
    t->wire[t->wire_len++] = a;
    t->wire[t->wire_len++] = b;
    t->wire[t->wire_len++] = c;
}

void telnet_queue_answer(telnet_state* t, uint8_t verb, uint8_t opt) {
    int side = verb == tn_sb ? tn_side_sb : verb == tn_do || verb == tn_dont;
    if (t->answer[side][opt] == 0) {
        t->queue[(t->queue_head + t->queue_count) % telnet_answers_max] =
            static_cast<uint16_t>(side * 256 + opt);
        ++t->queue_count;
    }
    t->answer[side][opt] = verb;
}

// The terminal region: the screen below the title row.
void telnet_region_size(uint16_t* cols, uint16_t* rows) {
    *cols = static_cast<uint16_t>(video_cols());
    *rows = static_cast<uint16_t>(video_rows() > 1 ? video_rows() - 1 : 1);
}

// The window size goes out with the agreement, and again when it changes.
void telnet_queue_naws(telnet_state* t) {
    telnet_region_size(&t->naws_cols, &t->naws_rows);
    telnet_queue_answer(t, tn_sb, tn_naws);
}

void telnet_watch_size(telnet_state* t) {
    if (t->ours[tn_naws] != tn_opt::on) return;
    uint16_t cols, rows;
    telnet_region_size(&cols, &rows);
    if (cols != t->naws_cols || rows != t->naws_rows) telnet_queue_naws(t);
}

// The peer's WILL, WONT, DO or DONT. Only a change of state is answered, so
// an acknowledgement never draws another one.
void telnet_option(telnet_state* t, uint8_t verb, uint8_t opt) {
    bool theirs = verb == tn_will || verb == tn_wont;
    bool enable = verb == tn_will || verb == tn_do;
    tn_opt& state = theirs ? t->theirs[opt] : t->ours[opt];
    uint8_t yes = theirs ? tn_do : tn_will;
    uint8_t no = theirs ? tn_dont : tn_wont;
    if (enable) {
        if (state == tn_opt::off) {
            if (!(theirs ? telnet_theirs_accepted(opt) : telnet_ours_accepted(opt))) {
                telnet_queue_answer(t, no, opt);
                return;
            }
            telnet_queue_answer(t, yes, opt);
        }
        // The window size goes with every agreement, even one we offered.
        bool agreed_now = state != tn_opt::on;
        state = tn_opt::on;
        if (!theirs && opt == tn_naws && agreed_now) telnet_queue_naws(t);
    } else {
        // Refusing our offer needs no answer; leaving an agreed one does.
        if (state == tn_opt::on) telnet_queue_answer(t, no, opt);
        state = tn_opt::off;
    }
}

// The byte after an IAC; true when it is a data byte (the doubled 0xFF).
bool telnet_command(telnet_state* t, uint8_t b) {
    t->rx = tn_rx::data;
    if (b == tn_iac) return true;
    if (b >= tn_will) {
        t->verb = b;
        t->rx = tn_rx::option;
    } else if (b == tn_sb) {
        t->rx = tn_rx::sb;
        t->sb_len = 0;
    }
    // NOP, GA, AYT, a stray SE and the rest mean nothing to a terminal.
    return false;
}

void telnet_sb_byte(telnet_state* t, uint8_t b) {
    if (t->sb_len < telnet_sb_max) t->sb[t->sb_len++] = b;
}

// A whole subnegotiation came in. The only one asked of us is the terminal
// type, and only once we agreed to tell it.
void telnet_subnegotiation(telnet_state* t) {
    if (t->sb_len >= 2 && t->sb[0] == tn_ttype && t->sb[1] == tn_ttype_send &&
        t->ours[tn_ttype] == tn_opt::on)
        telnet_queue_answer(t, tn_sb, tn_ttype);
}

// Appends a subnegotiation, its 0xFF bytes doubled; false when it does not
// fit the wire now.
bool telnet_put_sb(telnet_state* t, uint8_t opt, const uint8_t* body, size_t n) {
    uint8_t frame[64];
    size_t len = 0;
    frame[len++] = tn_iac;
    frame[len++] = tn_sb;
    frame[len++] = opt;
    for (size_t i = 0; i < n; ++i) {
        frame[len++] = body[i];
        if (body[i] == tn_iac) frame[len++] = tn_iac;
    }
    frame[len++] = tn_iac;
    frame[len++] = tn_se;
    if (telnet_wire_capacity - t->wire_len < len) return false;
    memcpy(t->wire + t->wire_len, frame, len);
    t->wire_len += len;
    return true;
}

// Our terminal type or window size; false when it does not fit the wire now.
bool telnet_put_report(telnet_state* t, uint8_t opt) {
    if (opt == tn_naws) {
        const uint8_t body[] = {
            static_cast<uint8_t>(t->naws_cols >> 8), static_cast<uint8_t>(t->naws_cols),
            static_cast<uint8_t>(t->naws_rows >> 8), static_cast<uint8_t>(t->naws_rows)};
        return telnet_put_sb(t, tn_naws, body, sizeof body);
    }
    uint8_t body[sizeof telnet_terminal_type];
    body[0] = tn_ttype_is;
    memcpy(body + 1, telnet_terminal_type, sizeof telnet_terminal_type - 1);
    return telnet_put_sb(t, tn_ttype, body, sizeof body);
}

// Bytes from the socket: the commands go, the data goes to the line.
void telnet_receive(line* l, telnet_state* t, const uint8_t* raw, size_t n) {
    uint8_t data[line_in_capacity];  // n is at most this
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = raw[i];
        bool is_data = false;
        switch (t->rx) {
            case tn_rx::data:
                if (b == tn_iac) {
                    t->rx = tn_rx::iac;
                } else if (b == 0 && t->after_cr && t->theirs[tn_binary] != tn_opt::on) {
                    t->after_cr = false;  // CR NUL is a CR
                } else {
                    is_data = true;
                }
                break;
            case tn_rx::iac:
                is_data = telnet_command(t, b);
                break;
            case tn_rx::option:
                telnet_option(t, t->verb, b);
                t->rx = tn_rx::data;
                break;
            case tn_rx::sb:
                if (b == tn_iac)
                    t->rx = tn_rx::sb_iac;
                else
                    telnet_sb_byte(t, b);
                break;
            case tn_rx::sb_iac:
                if (b == tn_se) {
                    t->rx = tn_rx::data;
                    telnet_subnegotiation(t);
                } else if (b == tn_iac) {
                    t->rx = tn_rx::sb;  // a doubled 0xFF inside it
                    telnet_sb_byte(t, b);
                } else {
                    telnet_command(t, b);  // cut short by another command
                }
                break;
        }
        if (is_data) {
            data[len++] = b;
            t->after_cr = b == '\r';
        }
    }
    line_in_put(l, data, len);
}

// Moves queued answers, then the line's bytes, into the wire as far as they
// fit; a byte leaves out_buf only once its encoding is in the wire.
void telnet_fill_wire(line* l, telnet_state* t) {
    telnet_watch_size(t);
    while (t->queue_count > 0 && telnet_wire_capacity - t->wire_len >= 3) {
        uint16_t entry = t->queue[t->queue_head];
        uint8_t& verb = t->answer[entry / 256][entry % 256];
        uint8_t opt = static_cast<uint8_t>(entry % 256);
        if (verb != tn_sb) {
            telnet_put(t, tn_iac, verb, opt);
        } else if (!telnet_put_report(t, opt)) {
            break;  // it waits for room in the wire
        }
        t->queue_head = (t->queue_head + 1) % telnet_answers_max;
        --t->queue_count;
        verb = 0;
    }
    if (t->queue_count > 0) return;
    bool binary = t->ours[tn_binary] == tn_opt::on;
    size_t taken = 0;
    while (taken < l->out_len && telnet_wire_capacity - t->wire_len >= 2) {
        uint8_t b = l->out_buf[taken++];
        t->wire[t->wire_len++] = b;
        if (b == tn_iac) {
            t->wire[t->wire_len++] = tn_iac;
        } else if (b == '\r' && !binary && (taken == l->out_len || l->out_buf[taken] != '\n')) {
            // A CR at the end goes now; an LF after it later still reads as one.
            t->wire[t->wire_len++] = 0;
        }
    }
    line_out_consumed(l, taken);
}

void telnet_pump(line* l) {
    posix_line* p = impl_of(l);
    telnet_state* t = p->telnet;
    if (p->gone) {
        line_out_consumed(l, l->out_len);
        return;
    }
    uint8_t chunk[line_in_capacity];
    for (;;) {
        // Data never grows on the way in, so what is read fits the buffer.
        size_t room = line_in_room(l);
        if (room == 0) break;
        ssize_t n = read(p->fd, chunk, room);
        if (n > 0) {
            telnet_receive(l, t, chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        line_hang_up(l);
        return;
    }
    for (;;) {
        telnet_fill_wire(l, t);
        if (t->wire_len == 0) break;
        ssize_t n = send(p->fd, t->wire, t->wire_len, MSG_NOSIGNAL);
        if (n > 0) {
            size_t sent = static_cast<size_t>(n);
            memmove(t->wire, t->wire + sent, t->wire_len - sent);
            t->wire_len -= sent;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
        line_hang_up(l);
        return;
    }
    l->wait_writable = t->wire_len > 0;
}

void telnet_close(line* l) {
    posix_line* p = impl_of(l);
    close(p->fd);
    delete p->telnet;
    line_free(l);
}

constexpr line_ops telnet_ops = {telnet_pump, no_params, no_mcr, no_break, telnet_close};

line* telnet_open(const std::string& given, std::string* reason) {
    int fd = tcp_dial(given, 7, reason);
    if (fd < 0) return nullptr;
    line* l = line_new(given, &telnet_ops, line_kind::telnet, fd);
    telnet_state* t = new telnet_state{};
    impl_of(l)->telnet = t;
    for (uint8_t opt : {tn_binary, tn_sga}) {
        t->ours[opt] = tn_opt::offered;
        t->theirs[opt] = tn_opt::offered;
        telnet_put(t, tn_iac, tn_will, opt);
        telnet_put(t, tn_iac, tn_do, opt);
    }
    l->wait_writable = true;  // the offers go with the first pump
    return l;
}

}  // namespace

line* posix_line_open(const std::string& given, std::string* reason) {
    if (given.compare(0, 5, "exec:") == 0) return exec_open(given, reason);
    if (given.compare(0, 4, "tcp:") == 0) return tcp_open(given, reason);
    if (given.compare(0, 7, "telnet:") == 0) return telnet_open(given, reason);
    return device_open(given, reason);
}

std::string posix_lock_name(const std::string& device) {
    static const char dev[] = "/dev/";
    std::string name;
    if (device.compare(0, sizeof dev - 1, dev) == 0)
        name = device.substr(sizeof dev - 1);
    else
        name = !device.empty() && device[0] == '/' ? device.substr(1) : device;
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

// The program ends with lines open: their devices and lock files are given
// up, their commands are hung up (without waiting: an ending program must
// end at once). Nothing is freed; the process is ending. Safe to run twice.
void posix_lines_at_exit() {
    for (line* l : lines.open) {
        posix_line* p = impl_of(l);
        if (p->kind == line_kind::device) {
            device_release(p);
            lock_drop(p);
        }
        if (p->kind == line_kind::exec && p->fd >= 0) exec_hang_up(p, false);
    }
}

// The last resort of a signal whose orderly exit did not finish (the user's
// terminal stopped taking output): the devices' exclusive mode and lock
// files go. Async-signal-safe.
void posix_lines_rescue() {
    for (rescue_slot& r : rescue) {
        int fd = r.fd;
        if (fd < 0) continue;
        ioctl(fd, TIOCNXCL);
        if (r.lock[0] != 0) unlink(r.lock);
    }
}
