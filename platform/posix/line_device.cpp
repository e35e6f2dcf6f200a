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
// user but root off the device. The lock directory is open to every user:
// what sits under a lock's name is looked at without following a link or
// blocking, and only what was looked at is ever replaced (lock_take). A
// lock file is stale when it is empty or names a process that is gone; one
// that cannot be read or holds anything but a process id may be another
// user's or another program's, and refuses.
//
// The user's own terminal (/dev/tty, or the terminal under its own name or
// a link) and a pty's master side are never taken as a line, at the start
// or when a lost device is looked for: its keys would go to the line, and
// its raw mode would leave no way to quit.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// The longest lock file that can hold a process id: ten digits in the
// ASCII form and a newline, with room for more spaces; anything longer is
// no lock this program knows.
constexpr size_t lock_text_max = 31;

// The process id in a lock file's text: the ASCII form (spaces, up to ten
// digits, spaces, a newline), or the old four-byte binary one. 0 for an
// empty file, which many programs leave behind and count as stale; -1 when
// the text is neither form: another program's lock, which is not ours to
// judge.
long lock_text_pid(const char* buf, size_t n) {
    if (n == 0) return 0;
    size_t i = strspn(buf, " ");
    size_t digits = strspn(buf + i, "0123456789");
    size_t end = i + digits + strspn(buf + i + digits, " ");
    if (end < n && buf[end] == '\n') ++end;
    if (digits > 0 && digits <= 10 && end == n) {
        long pid = strtol(buf + i, nullptr, 10);
        return pid > 0 && pid <= INT32_MAX ? pid : -1;
    }
    // Four bytes of text ("junk") read as a number far past the largest
    // process id the kernel gives (PID_MAX_LIMIT): no binary lock.
    constexpr int32_t pid_limit = 4194304;
    if (n == sizeof(int32_t)) {
        int32_t binary;
        memcpy(&binary, buf, sizeof binary);
        if (binary > 0 && binary <= pid_limit) return binary;
    }
    return -1;
}

// Whether the process of a lock is still there. A process that has ended
// but whose parent has not collected it yet (a zombie: the terminal closed
// and took its shell along, and the system's init collects late) holds
// nothing any more.
bool lock_holder_alive(long pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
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

// What sits under a lock file's name, as lock_look saw it.
enum class lock_kind {
    none,     // nothing: the name is free
    changed,  // it changed while it was looked at: look again
    holder,   // a lock file of a live process
    stale,    // a lock file of no live process, or an empty one
    unknown,  // a file that holds no process id: not ours to judge
    unread,   // a file that cannot be read (errno in err)
    foreign,  // a link, FIFO, socket or device: no lock file, and no one's
    directory,
    hidden,  // the name cannot be looked up (errno in err)
};

struct lock_seen {
    lock_kind kind;
    // What was looked at, held open so that its inode number cannot go to
    // a file made since (a file system gives a freed number to the next
    // file at once); -1 for none.
    int pin;
    dev_t dev;
    ino_t ino;
    long pid;
    const char* what;  // for a foreign one: what it is
    int err;
};

const char* node_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "a device";
}

// Looks at what the lock file's name holds without ever blocking or
// following a link: the name itself is held (O_PATH, which opens neither a
// device, whose open may act or block, nor a FIFO, whose open blocks), only
// an ordinary file is read, and only as much of it as a process id needs.
lock_seen lock_look(const std::string& path) {
    lock_seen seen{lock_kind::changed, -1, 0, 0, 0, "", 0};
    struct stat st;
#ifdef O_PATH
    seen.pin = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    bool looked = seen.pin >= 0 && fstat(seen.pin, &st) == 0;
#else
    bool looked = lstat(path.c_str(), &st) == 0;
#endif
    if (!looked) {
        seen.err = errno;
        seen.kind = errno == ENOENT ? lock_kind::none : lock_kind::hidden;
        return seen;
    }
    seen.dev = st.st_dev;
    seen.ino = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
        seen.kind = lock_kind::directory;
        return seen;
    }
    if (!S_ISREG(st.st_mode)) {
        seen.kind = lock_kind::foreign;
        seen.what = node_kind(st.st_mode);
        return seen;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Gone or swapped for a link since: look again. One we may not read
        // may be another user's live lock.
        if (errno != ENOENT && errno != ELOOP) {
            seen.err = errno;
            seen.kind = lock_kind::unread;
        }
        return seen;
    }
    struct stat now;
    char buf[lock_text_max + 1];
    ssize_t n = -1;
    bool same = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
                now.st_ino == st.st_ino;
    if (same && now.st_size > static_cast<off_t>(lock_text_max)) {
        close(fd);
        seen.kind = lock_kind::unknown;  // far more than a process id
        return seen;
    }
    if (same && (n = read(fd, buf, lock_text_max)) < 0) {
        seen.err = errno;
        seen.kind = lock_kind::unread;
    }
    close(fd);
    if (n < 0) return seen;  // unread, or another file under the name since the look
    buf[n] = 0;
    seen.pid = lock_text_pid(buf, static_cast<size_t>(n));
    seen.kind = seen.pid < 0                  ? lock_kind::unknown
                : lock_holder_alive(seen.pid) ? lock_kind::holder
                                              : lock_kind::stale;
    return seen;
}

bool same_node(const std::string& path, const lock_seen& seen) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_dev == seen.dev && st.st_ino == seen.ino;
}

// Puts our lock file `ours` (complete, in the lock directory) in the place
// of the stale or foreign `path` that lock_look saw, and of nothing else: a
// live lock that another program made there since the look must survive.
// The two names are swapped in one step (RENAME_EXCHANGE), so that the name
// is never empty for a third program to take; what comes out under our
// temporary name is then compared with what was looked at, and swapped back
// when it is another file (the look holds what it saw open, so a file made
// since cannot have its inode number). Where the file system cannot swap,
// the name is looked at again just before our file is renamed over it,
// which leaves a window of a few instructions. 1 when ours is in place, the
// stale one under our temporary name; 2 when ours is in place by rename; 0
// when the name changed (look again); 3 when the other lock is back under
// its name by a rename over ours, our temporary name gone; -1 with errno
// when the stale lock cannot be removed; -2 with errno when the other lock
// cannot be put back and sits under our temporary name.
int lock_replace(const std::string& ours, const std::string& path, const lock_seen& seen) {
#ifdef RENAME_EXCHANGE
    if (renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        if (same_node(ours, seen)) return 1;  // our name now holds the stale one
        // A lock made since the look: it goes back under its name, as it was.
        if (renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
            return 0;
        // Else over ours, which then is gone.
        if (rename(ours.c_str(), path.c_str()) == 0) return 3;
        return -2;
    }
    if (errno == ENOENT) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
    if (!same_node(path, seen)) return 0;
    if (rename(ours.c_str(), path.c_str()) == 0) return 2;
    return errno == ENOENT ? 0 : -1;
}

// Makes the lock file of the device, taking over a stale one. 0 (with
// *made empty when the lock directory cannot be written), -1 with *why when
// a live process holds the port or the name cannot be made ours.
//
// Our lock is written whole to a temporary file in the lock directory first
// and then given the lock's name: by link(), which fails on any name taken,
// when the name is free; by lock_replace when a stale lock (or something
// that is no lock: a FIFO, a link) holds it. So no program ever reads our
// lock half written, no link is followed, nothing we open blocks, and only
// what was looked at is ever removed.
int lock_take(const std::string& device, std::string* made, std::string* why) {
    made->clear();
    std::string dir = lock_dir();
    if (access(dir.c_str(), W_OK) != 0) return 0;
    // One name for one device, however the user spelled its path.
    char* real = realpath(device.c_str(), nullptr);
    std::string resolved = real ? real : device;
    free(real);
    std::string path = dir + "/" + posix_lock_name(resolved);

    std::string ours = dir + "/LTMP.XXXXXX";
    int fd = mkostemp(&ours[0], O_CLOEXEC);
    if (fd < 0) return 0;  // a directory we may not create in
    char text[16];
    int len = snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    struct stat mine;
    bool written = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(len)) == len &&
                   fstat(fd, &mine) == 0;
    close(fd);
    int result = written ? -1 : 0;
    *why = "port in use";
    for (int attempt = 0; written && attempt < 4; ++attempt) {
        if (link(ours.c_str(), path.c_str()) == 0) {
            *made = path;
            result = 0;
            break;
        }
        if (errno != EEXIST) {  // a file system without links: go without
            result = 0;
            break;
        }
        lock_seen seen = lock_look(path);
        bool replaceable = seen.kind == lock_kind::stale || seen.kind == lock_kind::foreign;
        int replaced = replaceable ? lock_replace(ours, path, seen) : 0;
        int err = replaced < 0 ? errno : seen.err;
        if (seen.pin >= 0) close(seen.pin);
        // Gone, or another file there since the look: look again.
        if (seen.kind == lock_kind::none || seen.kind == lock_kind::changed ||
            (replaceable && replaced == 0))
            continue;
        if (seen.kind == lock_kind::holder) {
            *why = "port in use by process " + std::to_string(seen.pid);
            break;
        }
        if (seen.kind == lock_kind::directory) {
            *why = "the lock file " + path + " is a directory, not a lock file";
            break;
        }
        if (seen.kind == lock_kind::hidden) {
            *why = "the lock file " + path + " cannot be looked at: " + strerror(err);
            break;
        }
        if (seen.kind == lock_kind::unread) {
            *why = "the lock file " + path + " cannot be read: " + strerror(err) +
                   "; it may be another user's";
            break;
        }
        if (seen.kind == lock_kind::unknown) {
            *why = "the lock file " + path +
                   " holds no process id; remove it if no program uses the port";
            break;
        }
        if (replaced == 3) {
            // Our temporary name went with the rename: name the lock's holder.
            lock_seen now = lock_look(path);
            if (now.pin >= 0) close(now.pin);
            if (now.kind == lock_kind::holder)
                *why = "port in use by process " + std::to_string(now.pid);
            return -1;
        }
        if (replaced == -2) {
            // The other program's lock sits under our temporary name: it
            // stays there, and ours leaves its name.
            struct stat at;
            if (lstat(path.c_str(), &at) == 0 && at.st_dev == mine.st_dev &&
                at.st_ino == mine.st_ino)
                unlink(path.c_str());
            *why = "the lock file " + path +
                   ", made by another program while a stale one was replaced, cannot be put "
                   "back and is now " +
                   ours + ": " + strerror(err);
            return -1;
        }
        if (replaced < 0) {
            std::string holder =
                seen.kind == lock_kind::foreign ? std::string(", ") + seen.what + ","
                : seen.pid > 0 ? " of process " + std::to_string(seen.pid) + ", which has ended,"
                               : " naming no process";
            *why = "the stale lock " + path + holder + " cannot be removed: " + strerror(err);
            break;
        }
        *made = path;
        result = 0;
        if (replaced == 2) return 0;  // renamed: no temporary name is left
        break;
    }
    unlink(ours.c_str());
    return result;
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

// The device number of a terminal behind fd: the real one for an alias
// such as /dev/tty or /dev/console (TIOCGDEV), else the node's own.
dev_t terminal_number(int fd, const struct stat& st) {
#ifdef TIOCGDEV
    unsigned int real = 0;
    if (ioctl(fd, TIOCGDEV, &real) == 0) return static_cast<dev_t>(real);
#endif
    (void)fd;
    return st.st_rdev;
}

// Whether the terminal numbered dev is the user's: TSUBAME's standard
// input, output or error, or its controlling terminal. Such a line would
// take the keys meant for TSUBAME, and its raw mode would leave the user no
// way to quit.
bool users_terminal(dev_t dev) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat st;
        if (isatty(fd) && fstat(fd, &st) == 0 && terminal_number(fd, st) == dev) return true;
    }
    int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty < 0) return false;
    struct stat st;
    bool own = fstat(tty, &st) == 0 && terminal_number(tty, st) == dev;
    close(tty);
    return own;
}

bool same_rdev(const char* node, dev_t rdev) {
    struct stat st;
    return stat(node, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

// Why the character device st (open as fd, or -1 before the open) cannot
// be a line: the user's own terminal, or a pty's master side, which makes
// a new pty rather than reaching one. Null when it can.
const char* device_refusal(const struct stat& st, int fd) {
    if (!S_ISCHR(st.st_mode)) return nullptr;
    if (same_rdev("/dev/tty", st.st_rdev)) return "this is TSUBAME's own terminal";
    if (users_terminal(fd >= 0 ? terminal_number(fd, st) : st.st_rdev))
        return "this is TSUBAME's own terminal";
    if (same_rdev("/dev/ptmx", st.st_rdev) || same_rdev("/dev/pts/ptmx", st.st_rdev))
        return "this is a pty master, not a line";
#ifdef TIOCGPTN
    unsigned int n = 0;
    if (fd >= 0 && ioctl(fd, TIOCGPTN, &n) == 0) return "this is a pty master, not a line";
#endif
    return nullptr;
}

// Takes the device at path for us alone, in raw mode with the kernel's flow
// control off: its descriptor, with the lock file made in *lock and the
// device's number in *rdev; -1 with the reason. With `driver` set (a device
// found again) only a device of that major number is taken: a USB adapter
// may come back under another minor, its by-id link following it, but a
// path that now leads elsewhere (another kind of terminal, a console) is
// not the line that went away.
int device_take(const std::string& path, const dev_t* driver, std::string* lock, dev_t* rdev,
                std::string* reason) {
    // Looked at before the lock and the open, and again on what was opened.
    auto refusal = [&](const struct stat& st, int fd) {
        const char* refused = device_refusal(st, fd);
        if (!refused && driver && major(st.st_rdev) != major(*driver))
            refused = "another device than the one that went away";
        return refused;
    };
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (const char* refused = refusal(st, -1)) {
            *reason = line_failure(path, refused);
            return -1;
        }
    }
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
    // Before anything is set on it: the user's terminal keeps its modes.
    if (fstat(fd, &st) != 0) return fail(fd, strerror(errno));
    if (const char* refused = refusal(st, fd)) return fail(fd, refused);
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
    *rdev = st.st_rdev;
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
    posix_line* p = impl_of(l);
    std::string lock;
    std::string reason;
    dev_t rdev = 0;
    int fd = device_take(l->name, &p->device, &lock, &rdev, &reason);
    if (fd < 0) return;  // kept looked for: what went away may come back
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
    dev_t rdev = 0;
    int fd = device_take(path, nullptr, &lock, &rdev, reason);
    if (fd < 0) return nullptr;
    line* l = line_new(path, &device_ops, line_kind::device, fd);
    impl_of(l)->device = rdev;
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

long posix_lock_holder(const std::string& device) {
    lock_seen seen = lock_look(lock_dir() + "/" + posix_lock_name(device));
    if (seen.pin >= 0) close(seen.pin);
    return seen.kind == lock_kind::holder ? seen.pid : 0;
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
