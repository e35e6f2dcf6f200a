// A serial device (or a pty slave) as a COM port's line, with the locks that
// keep it ours.
//
// A device that goes away (a USB adapter unplugged: end of file, EIO,
// ENXIO or ENODEV on a read, a write or the modem lines) is lost as a line
// whose peer hangs up is (lines.cpp), with its descriptor closed and its
// locks given up as well; every second its path is tried again, and once
// it opens it is taken as before (lock file, flock, exclusive mode) and
// given the speed, framing, modem lines and break the program last set.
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
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/lines_internal.h"

namespace {

constexpr uint64_t modem_refresh_ms = 50;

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
        *reason = line_failure(path, why.c_str());
        return -1;
    }
    auto fail = [&](int fd, const char* text) {
        *reason = line_failure(path, text);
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
    if (now - p->modem_checked_ms >= modem_refresh_ms) {
        p->modem_checked_ms = now;
        uint8_t msr = 0;
        if (modem_read(p->fd, &msr)) {
            l->modem_in = msr;
        } else if (device_vanished(errno)) {
            line_hang_up(l);
            return;
        }
    }
    // The modem lines change without a byte to wake anyone: a halt with
    // nothing else to wait for still ends for their next look.
    l->wake_ms = p->modem_checked_ms + modem_refresh_ms;
}

void device_close(line* l) {
    posix_line* p = impl_of(l);
    device_release(p);
    device_lock_drop(p);
    line_free(l);
}

constexpr line_ops device_ops = {device_pump, device_set_params, device_set_mcr, device_set_break,
                                 device_close};

}  // namespace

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

void device_lock_drop(posix_line* p) {
    if (!p->lock_path.empty()) unlink(p->lock_path.c_str());
    p->lock_path.clear();
}

line* device_open(const std::string& path, std::string* reason) {
    std::string lock;
    int fd = device_take(path, &lock, reason);
    if (fd < 0) return nullptr;
    line* l = line_new(path, &device_ops, line_kind::device, fd);
    device_attach(l, fd, lock);
    return l;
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
