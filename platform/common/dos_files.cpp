// DOS files and directory search over POSIX file calls.
//
// A DOS path loses its drive (the drive's root is /), its "\" become "/"
// (a "\" that is the second byte of a Shift-JIS character stays), and its
// Shift-JIS bytes become UTF-8. Files are buffered here, not by stdio, so
// that text-mode reading, the file time and the faults are ours to handle.
//
// Wildcards (matched against the Shift-JIS name, a double-byte character
// counting as one character, ASCII letters without regard to case):
//   "*"  any run of characters, dots included; "?" exactly one character;
//   a pattern ending in ".*" also matches the name without that part, so
//   "*.*" and "*" match every name, "AB*.*" and "AB*" every name beginning
//   with AB, "X.*" both "X" and "X.TXT"; "*.TXT" names ending in ".TXT".
//
// Device faults (read-only file system, no medium, I/O error, disk full ...)
// go to the critical-error hook with their DOS code before the call fails;
// ordinary failures (no such file, no permission, exists) just fail.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/sjis_class.h"

namespace {

// ---- device faults ---------------------------------------------------------

constexpr uint8_t crit_write_protected = 0x00;
constexpr uint8_t crit_unknown_unit = 0x01;
constexpr uint8_t crit_not_ready = 0x02;
constexpr uint8_t crit_unknown_media = 0x07;
constexpr uint8_t crit_write_fault = 0x0A;
constexpr uint8_t crit_read_fault = 0x0B;
constexpr uint8_t crit_general_failure = 0x0C;

enum fault_kind { fault_read, fault_write };

struct fault_entry {
    int err;
    uint8_t on_read;   // the code when reading (or opening to read, searching)
    uint8_t on_write;  // the code when writing, creating, deleting, setting times
};

// The one mapping from the system's errors to DOS critical-error codes. An
// errno not listed is an ordinary failure and raises nothing.
constexpr fault_entry fault_table[] = {
    {EROFS, crit_write_protected, crit_write_protected},
    {ENODEV, crit_unknown_unit, crit_unknown_unit},
    {ENXIO, crit_unknown_unit, crit_unknown_unit},
    {ENOMEDIUM, crit_not_ready, crit_not_ready},
    {ESTALE, crit_not_ready, crit_not_ready},  // a network drive that went away
    {EMEDIUMTYPE, crit_unknown_media, crit_unknown_media},
    {EIO, crit_read_fault, crit_write_fault},
    {ENOSPC, crit_write_fault, crit_write_fault},
    {EDQUOT, crit_write_fault, crit_write_fault},
    {EUCLEAN, crit_general_failure, crit_general_failure},  // a damaged file system
    {EREMOTEIO, crit_general_failure, crit_general_failure},
};

constexpr size_t file_buffer_size = 4096;
constexpr int find_slot_count = 4;

struct find_search {
    dos_find_block* owner;
    DIR* dir;  // null while the slot is free
    std::string pattern;
    uint32_t last_use;
};

}  // namespace

struct dos_file {
    int fd;
    bool text;  // "r": CR bytes dropped, 1Ah ends the file
    bool can_read;
    bool can_write;
    bool at_eof;      // a read met the end
    bool text_ended;  // text mode met the 1Ah
    bool time_set;    // dos_set_file_time was called: the time outlives later writes
    timespec set_time;
    size_t read_pos;  // read-ahead: buf[read_pos, read_len)
    size_t read_len;
    size_t write_len;  // bytes waiting in buf to be written
    dos_file* next;    // the open files, flushed at exit
    uint8_t buf[file_buffer_size];
};

namespace {

struct files_state {
    dos_file* open_files;
    bool exit_hooked;
    bool exiting;  // no critical-error handler once the program is ending
    uint32_t temp_serial;
    find_search searches[find_slot_count];
    uint32_t find_clock;
};

files_state files = {};

// Raises the critical error that errno err means, if any; gives -1 with
// errno kept, for `return fail(...)`.
int fail(int err, fault_kind kind) {
    if (!files.exiting) {
        for (const fault_entry& e : fault_table) {
            if (e.err != err) continue;
            dos_critical_error(kind == fault_read ? e.on_read : e.on_write);
            break;
        }
    }
    errno = err;
    return -1;
}

// Bytes of the character at s[i]: 2 for a lead byte with a byte after it.
size_t char_len(const char* s, size_t i, size_t n) {
    return sjis_lead_byte(static_cast<uint8_t>(s[i])) && i + 1 < n ? 2 : 1;
}

// The DOS path without its drive.
const char* skip_drive(const char* path) {
    bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    return letter && path[1] == ':' ? path + 2 : path;
}

// ---- DOS date and time words ------------------------------------------------

void dos_words_from(time_t t, uint16_t* date, uint16_t* time) {
    tm local = {};
    if (localtime_r(&t, &local) == nullptr || local.tm_year + 1900 < 1980) {
        *date = (1 << 5) | 1;  // the earliest DOS date, 1 January 1980
        *time = 0;
        return;
    }
    if (local.tm_year + 1900 > 2107) {
        *date = (127 << 9) | (12 << 5) | 31;
        *time = (23 << 11) | (59 << 5) | 29;
        return;
    }
    int seconds = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    *date = static_cast<uint16_t>(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                  local.tm_mday);
    *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (seconds / 2));
}

// False for words that name no real moment (month 13, 30 February ...).
bool time_from_dos_words(uint16_t date, uint16_t time, time_t* out) {
    tm local = {};
    local.tm_mday = date & 0x1F;
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_year = (date >> 9) + 1980 - 1900;
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_hour = time >> 11;
    local.tm_isdst = -1;
    if (local.tm_mday < 1 || local.tm_mon < 0 || local.tm_mon > 11 || local.tm_hour > 23 ||
        local.tm_min > 59 || local.tm_sec > 59)
        return false;
    int mday = local.tm_mday;
    int mon = local.tm_mon;
    time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1) || local.tm_mday != mday || local.tm_mon != mon) return false;
    *out = t;
    return true;
}

// ---- buffered files ---------------------------------------------------------

int write_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int apply_time(dos_file* f) {
    timespec times[2] = {{0, UTIME_OMIT}, f->set_time};
    return futimens(f->fd, times) == 0 ? 0 : fail(errno, fault_write);
}

// Writes what waits in the buffer. A time set on the file is put back, since
// the write moved it.
int flush_writes(dos_file* f) {
    if (f->write_len == 0) return 0;
    int r = write_all(f->fd, f->buf, f->write_len);
    int err = errno;
    f->write_len = 0;
    if (f->time_set) apply_time(f);
    return r < 0 ? fail(err, fault_write) : 0;
}

// Gives the read-ahead back, so that the descriptor's position is the
// caller's again.
void drop_read_ahead(dos_file* f) {
    if (f->read_len > f->read_pos)
        lseek(f->fd, -static_cast<off_t>(f->read_len - f->read_pos), SEEK_CUR);
    f->read_pos = f->read_len = 0;
}

ssize_t read_some(int fd, void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The next raw byte; -1 at the end, -2 on an error.
int next_raw(dos_file* f) {
    if (f->read_pos == f->read_len) {
        ssize_t r = read_some(f->fd, f->buf, sizeof f->buf);
        if (r < 0) {
            fail(errno, fault_read);
            return -2;
        }
        if (r == 0) {
            f->at_eof = true;
            return -1;
        }
        f->read_pos = 0;
        f->read_len = static_cast<size_t>(r);
    }
    return f->buf[f->read_pos++];
}

// The next byte as the mode shows it; -1 at the end, -2 on an error.
int next_byte(dos_file* f) {
    if (f->text_ended) {
        f->at_eof = true;
        return -1;
    }
    for (;;) {
        int b = next_raw(f);
        if (b < 0 || !f->text) return b;
        if (b == 0x0D) continue;
        if (b == 0x1A) {
            --f->read_pos;  // the end stays where it is
            f->text_ended = true;
            f->at_eof = true;
            return -1;
        }
        return b;
    }
}

bool start_reading(dos_file* f) {
    if (f == nullptr || !f->can_read) {
        errno = EBADF;
        return false;
    }
    return flush_writes(f) == 0;
}

// What a mode string asks for.
struct open_mode {
    int flags;
    bool text;
    bool can_read;
    bool can_write;
    bool ordinary_only;  // "p": no FIFO, device or directory, and no wait
    bool own_entry;      // "n": no link followed
};

bool parse_mode(const char* mode, open_mode* m) {
    bool plus = false, binary = false, create_new = false;
    m->ordinary_only = m->own_entry = false;
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        bool* seen = *c == '+'   ? &plus
                     : *c == 'b' ? &binary
                     : *c == 'x' ? &create_new
                     : *c == 'p' ? &m->ordinary_only
                     : *c == 'n' ? &m->own_entry
                                 : nullptr;
        if (seen == nullptr || *seen) return false;
        *seen = true;
    }
    switch (mode[0]) {
        case 'r':
            m->flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            m->flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | (create_new ? O_EXCL : O_TRUNC);
            break;
        case 'a':
            m->flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    if (create_new && mode[0] != 'w') return false;
    // Text translation exists for reading only.
    if (!binary && (mode[0] != 'r' || plus)) return false;
    // A file made new is an ordinary one, and O_EXCL follows no link.
    if (create_new) m->ordinary_only = m->own_entry = true;
    m->text = !binary;
    m->can_read = mode[0] == 'r' || plus;
    m->can_write = mode[0] != 'r' || plus;
    return true;
}

// The reason an entry that is no ordinary file is refused, or 0 for an
// ordinary one.
int refusal_of(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;  // FIFO, device, socket: not a device fault of ours
}

// Opens the native path as the mode says: -1 with errno set when it cannot.
// "p" and "n" look at the entry before opening, so that a FIFO or device is
// never opened at all; the open itself does not wait either, and what it
// opened is looked at again, for an entry that changed in between.
int open_native(const std::string& native, const open_mode& m) {
    const bool checked = m.ordinary_only || m.own_entry;
    struct stat st;
    if (checked && (m.own_entry ? lstat(native.c_str(), &st) : stat(native.c_str(), &st)) == 0) {
        int refusal = refusal_of(st.st_mode);
        // "n" alone refuses a link and nothing else.
        if (refusal != 0 && (m.ordinary_only || S_ISLNK(st.st_mode))) {
            errno = refusal;
            return -1;
        }
    }
    int flags = m.flags | O_CLOEXEC;
    if (m.own_entry) flags |= O_NOFOLLOW;
    if (m.ordinary_only) flags |= O_NONBLOCK;
    int fd;
    do {
        fd = ::open(native.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link, or a FIFO without a reader, put there since the look: a
        // refusal, not a device fault.
        if (checked && (errno == ELOOP || errno == ENXIO)) return -1;
        return fail(errno, m.can_write ? fault_write : fault_read);
    }
    int refusal = 0;
    if (fstat(fd, &st) != 0)
        refusal = errno;
    else if (m.ordinary_only)
        refusal = refusal_of(st.st_mode);
    else if (S_ISDIR(st.st_mode))
        refusal = EISDIR;
    if (refusal == 0 && m.ordinary_only) {
        // Reads and writes wait as usual from here on.
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) refusal = errno;
    }
    if (refusal != 0) {
        ::close(fd);
        errno = refusal;
        return -1;
    }
    return fd;
}

void flush_all_at_exit() {
    files.exiting = true;
    for (dos_file* f = files.open_files; f != nullptr; f = f->next) flush_writes(f);
}

// ---- directory search -------------------------------------------------------

bool same_char(const char* p, const char* s, size_t len) {
    if (len == 2) return p[0] == s[0] && p[1] == s[1];
    char a = p[0], b = s[0];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    return a == b;
}

// "*" any run of characters, "?" one character; backtracks to the last "*".
bool glob_match(const char* p, size_t pn, const char* s, size_t sn) {
    size_t pi = 0, si = 0;
    size_t star_p = std::string::npos, star_s = 0;
    while (si < sn) {
        if (pi < pn && p[pi] == '*') {
            star_p = ++pi;
            star_s = si;
            continue;
        }
        if (pi < pn) {
            size_t pl = char_len(p, pi, pn);
            size_t sl = char_len(s, si, sn);
            if (pl == 1 && p[pi] == '?') {
                ++pi;
                si += sl;
                continue;
            }
            if (pl == sl && same_char(p + pi, s + si, pl)) {
                pi += pl;
                si += sl;
                continue;
            }
        }
        if (star_p == std::string::npos) return false;
        star_s += char_len(s, star_s, sn);
        si = star_s;
        pi = star_p;
    }
    while (pi < pn && p[pi] == '*') ++pi;
    return pi == pn;
}

bool ends_in_dot_star(const std::string& p) {
    size_t i = 0;
    while (i + 2 < p.size()) i += char_len(p.data(), i, p.size());
    return i + 2 == p.size() && p[i] == '.' && p[i + 1] == '*';
}

bool dos_match(const std::string& pattern, const std::string& name) {
    if (glob_match(pattern.data(), pattern.size(), name.data(), name.size())) return true;
    return ends_in_dot_star(pattern) &&
           glob_match(pattern.data(), pattern.size() - 2, name.data(), name.size());
}

find_search* search_of(const dos_find_block* block) {
    for (find_search& s : files.searches)
        if (block->search == &s && s.dir != nullptr && s.owner == block) return &s;
    return nullptr;
}

void end_search(find_search* s) {
    closedir(s->dir);
    s->dir = nullptr;
    s->owner = nullptr;
    s->pattern.clear();
}

// A free slot, else the one used longest ago (its block's search ends).
find_search* take_slot() {
    find_search* oldest = &files.searches[0];
    for (find_search& s : files.searches) {
        if (s.dir == nullptr) return &s;
        if (s.last_use < oldest->last_use) oldest = &s;
    }
    end_search(oldest);
    return oldest;
}

// The next ordinary file that matches; false when there is none.
bool next_match(find_search* s, dos_find_block* block) {
    s->last_use = ++files.find_clock;
    for (;;) {
        errno = 0;
        dirent* e = readdir(s->dir);
        if (e == nullptr) {
            if (errno != 0) fail(errno, fault_read);
            return false;
        }
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd(s->dir), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        size_t native_len = std::strlen(e->d_name);
        std::string name = utf8_to_sjis(e->d_name, native_len);
        // A name Shift-JIS cannot spell would lead the program to another file.
        if (name.size() >= sizeof block->name ||
            sjis_to_utf8(name.data(), name.size()) != e->d_name)
            continue;
        if (!dos_match(s->pattern, name)) continue;
        std::memcpy(block->name, name.c_str(), name.size() + 1);
        block->size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        dos_words_from(st.st_mtime, &block->date, &block->time);
        return true;
    }
}

}  // namespace

std::string native_path(const char* dos) {
    std::string sjis = skip_drive(dos ? dos : "");
    for (size_t i = 0; i < sjis.size(); i += char_len(sjis.data(), i, sjis.size()))
        if (sjis[i] == '\\') sjis[i] = '/';
    return sjis_to_utf8(sjis.data(), sjis.size());
}

// ---- files ----------------------------------------------------------------

dos_file* dos_open(const char* path, const char* mode) {
    open_mode m;
    if (path == nullptr || mode == nullptr || !parse_mode(mode, &m)) {
        errno = EINVAL;
        return nullptr;
    }
    std::string native = native_path(path);
    if (native.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = open_native(native, m);
    if (fd < 0) return nullptr;
    dos_file* f = new (std::nothrow) dos_file;
    if (f == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    f->fd = fd;
    f->text = m.text;
    f->can_read = m.can_read;
    f->can_write = m.can_write;
    f->at_eof = f->text_ended = f->time_set = false;
    f->set_time = {};
    f->read_pos = f->read_len = f->write_len = 0;
    f->next = files.open_files;
    files.open_files = f;
    if (!files.exit_hooked) {
        files.exit_hooked = true;
        std::atexit(flush_all_at_exit);
    }
    return f;
}

int dos_close(dos_file* f) {
    if (f == nullptr) return -1;
    int r = flush_writes(f);
    for (dos_file** p = &files.open_files; *p != nullptr; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    if (::close(f->fd) != 0 && errno != EINTR && r == 0) r = fail(errno, fault_write);
    delete f;
    return r;
}

int dos_flush(dos_file* f) {
    if (f == nullptr) return -1;
    return flush_writes(f);
}

int dos_getc(dos_file* f) {
    if (!start_reading(f)) return -1;
    int b = next_byte(f);
    return b < 0 ? -1 : b;
}

int32_t dos_read(dos_file* f, void* buf, int32_t n) {
    if (n < 0 || !start_reading(f)) return -1;
    uint8_t* out = static_cast<uint8_t*>(buf);
    int32_t total = 0;
    if (f->text) {
        while (total < n) {
            int b = next_byte(f);
            if (b == -2) return total > 0 ? total : -1;
            if (b < 0) break;
            out[total++] = static_cast<uint8_t>(b);
        }
        return total;
    }
    while (total < n) {
        size_t want = static_cast<size_t>(n - total);
        if (f->read_pos < f->read_len) {
            size_t k = std::min(want, f->read_len - f->read_pos);
            std::memcpy(out + total, f->buf + f->read_pos, k);
            f->read_pos += k;
            total += static_cast<int32_t>(k);
            continue;
        }
        // Large reads go straight to the caller.
        bool direct = want >= sizeof f->buf;
        ssize_t r =
            direct ? read_some(f->fd, out + total, want) : read_some(f->fd, f->buf, sizeof f->buf);
        if (r < 0) {
            fail(errno, fault_read);
            return total > 0 ? total : -1;
        }
        if (r == 0) {
            f->at_eof = true;
            break;
        }
        if (direct) {
            total += static_cast<int32_t>(r);
        } else {
            f->read_pos = 0;
            f->read_len = static_cast<size_t>(r);
        }
    }
    return total;
}

int32_t dos_write(dos_file* f, const void* buf, int32_t n) {
    if (f == nullptr || !f->can_write || n < 0) {
        errno = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    drop_read_ahead(f);
    size_t len = static_cast<size_t>(n);
    if (f->write_len + len > sizeof f->buf && flush_writes(f) != 0) return -1;
    if (len >= sizeof f->buf) {
        if (write_all(f->fd, static_cast<const uint8_t*>(buf), len) != 0) {
            int err = errno;
            if (f->time_set) apply_time(f);
            return fail(err, fault_write);
        }
        if (f->time_set && apply_time(f) != 0) return -1;
        return n;
    }
    std::memcpy(f->buf + f->write_len, buf, len);
    f->write_len += len;
    return n;
}

int32_t dos_seek(dos_file* f, int32_t offset, int whence) {
    if (f == nullptr || whence < 0 || whence > 2) {
        errno = EINVAL;
        return -1;
    }
    if (flush_writes(f) != 0) return -1;
    off_t target = offset;
    int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    if (whence == 1) {
        off_t here = lseek(f->fd, 0, SEEK_CUR);
        if (here < 0) return -1;
        target = here - static_cast<off_t>(f->read_len - f->read_pos) + offset;
        how = SEEK_SET;
    }
    off_t r = lseek(f->fd, target, how);
    if (r < 0) return -1;
    f->read_pos = f->read_len = 0;
    f->at_eof = false;
    f->text_ended = false;
    if (r > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(r);
}

int dos_eof(dos_file* f) {
    return f != nullptr && f->at_eof ? 1 : 0;
}

int dos_get_file_time(dos_file* f, uint16_t* date, uint16_t* time) {
    if (f == nullptr) return -1;
    if (flush_writes(f) != 0) return -1;
    struct stat st;
    if (fstat(f->fd, &st) != 0) return fail(errno, fault_read);
    dos_words_from(st.st_mtime, date, time);
    return 0;
}

int dos_set_file_time(dos_file* f, uint16_t date, uint16_t time) {
    if (f == nullptr) return -1;
    time_t t;
    if (!time_from_dos_words(date, time, &t)) {
        errno = EINVAL;
        return -1;
    }
    if (flush_writes(f) != 0) return -1;
    f->time_set = true;
    f->set_time = {t, 0};
    return apply_time(f);
}

int dos_get_attributes(const char* path) {
    if (path == nullptr) return -1;
    std::string native = native_path(path);
    struct stat st;
    if (native.empty() || lstat(native.c_str(), &st) != 0) {
        if (!native.empty()) fail(errno, fault_read);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return dos_attr_directory;
    return S_ISREG(st.st_mode) ? 0 : dos_attr_special;
}

int dos_delete(const char* path) {
    std::string native = native_path(path);
    if (::unlink(native.c_str()) != 0) return fail(errno, fault_write);
    return 0;
}

int dos_make_dir(const char* path) {
    std::string native = native_path(path);
    if (native.empty() || ::mkdir(native.c_str(), 0777) != 0)
        return native.empty() ? -1 : fail(errno, fault_write);
    return 0;
}

// As DOS does, an existing file of the new name is not replaced.
int dos_rename(const char* from, const char* to) {
    std::string old_name = native_path(from);
    std::string new_name = native_path(to);
    if (renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return fail(errno, fault_write);
    // A file system without the no-replace rename.
    struct stat st;
    if (lstat(new_name.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (::rename(old_name.c_str(), new_name.c_str()) != 0) return fail(errno, fault_write);
    return 0;
}

int dos_temp_name(const char* dir, char* buf, int size) {
    constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    constexpr uint32_t span = 36u * 36 * 36 * 36 * 36 * 36;
    if (buf == nullptr || size < 13) return -1;
    const std::string in = dir ? dir : "";  // before buf is written: they may overlap
    if (files.temp_serial == 0)
        files.temp_serial =
            static_cast<uint32_t>(getpid()) * 7919u + static_cast<uint32_t>(::time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t v = files.temp_serial++ % span;
        char name[13] = "TS000000.TMP";
        for (int i = 7; i >= 2; --i) {
            name[i] = digits[v % 36];
            v /= 36;
        }
        std::string path = native_path((in + name).c_str());
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return -1;
        std::memcpy(buf, name, sizeof name);
        return 0;
    }
    return -1;
}

// ---- directory search -----------------------------------------------------

int dos_find_first(const char* pattern, dos_find_block* block) {
    if (block == nullptr) return -1;
    if (find_search* old = search_of(block)) end_search(old);
    block->search = nullptr;
    if (pattern == nullptr) return -1;
    // The directory part ends at the last separator; the rest is the pattern.
    std::string text = skip_drive(pattern);
    size_t name_start = 0;
    for (size_t i = 0; i < text.size(); i += char_len(text.data(), i, text.size()))
        if (text[i] == '\\' || text[i] == '/') name_start = i + 1;
    std::string dir_part = text.substr(0, name_start);
    std::string dir = dir_part.empty() ? std::string(".") : native_path(dir_part.c_str());
    find_search* s = take_slot();
    s->dir = opendir(dir.c_str());
    if (s->dir == nullptr) {
        fail(errno, fault_read);
        return -1;
    }
    s->owner = block;
    s->pattern = text.substr(name_start);
    block->search = s;
    if (!s->pattern.empty() && next_match(s, block)) return 0;
    end_search(s);
    block->search = nullptr;
    return -1;
}

int dos_find_next(dos_find_block* block) {
    if (block == nullptr) return -1;
    find_search* s = search_of(block);
    if (s == nullptr) return -1;
    if (next_match(s, block)) return 0;
    end_search(s);
    block->search = nullptr;
    return -1;
}

void dos_find_close(dos_find_block* block) {
    if (block == nullptr) return;
    if (find_search* s = search_of(block)) end_search(s);
    block->search = nullptr;
}
