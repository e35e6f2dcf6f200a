// The quarantine of a helper's downloads over POSIX file calls: a private
// directory made fresh, its entries listed as they are (links as links),
// its files moved out without replacing anything, and its removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/helper.h"

namespace {

struct listing {
    DIR* dir;
    int fd;
};

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

int quarantine_make(const char* dir, char* buf, int size) {
    std::string base = native_path(dir);
    if (base.empty()) base = ".";
    mkdir(base.c_str(), 0777);  // a download directory not there yet
    std::string tmpl = base + "/.tsubame-rx-XXXXXX";
    std::string made = tmpl;
    if (mkdtemp(made.data()) == nullptr) return -1;
    // mkdtemp's 0700 goes through the umask: one that takes the owner's
    // bits would leave a directory the helper cannot write into.
    chmod(made.c_str(), 0700);
    std::string sjis = utf8_to_sjis(made.data(), made.size());
    if (static_cast<int>(sjis.size()) + 1 > size) {
        rmdir(made.c_str());
        return -1;
    }
    std::memcpy(buf, sjis.c_str(), sjis.size() + 1);
    return 0;
}

int quarantine_list(const char* dir, void** cursor, quarantine_entry* entry) {
    listing* l = static_cast<listing*>(*cursor);
    if (l == nullptr) {
        std::string native = native_path(dir);
        int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            return -1;
        }
        l = new listing{d, fd};
        *cursor = l;
    }
    for (;;) {
        dirent* e = readdir(l->dir);
        if (e == nullptr) {
            quarantine_list_end(cursor);
            return -1;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string native = e->d_name;
        std::string sjis = utf8_to_sjis(native.data(), native.size());
        // A name Shift-JIS cannot spell (or too long for the entry) would
        // lead the move to no file, and the file would go with the
        // quarantine: it gets a name of ours first, inside the quarantine.
        if (sjis.size() >= sizeof entry->name || sjis_to_utf8(sjis.data(), sjis.size()) != native) {
            // Named after its inode: no other file of the download
            // directory's file system has it now.
            struct stat own {};
            if (fstatat(l->fd, native.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
                const std::string ours = "download-" + std::to_string(own.st_ino);
                if (renameat2(l->fd, native.c_str(), l->fd, ours.c_str(), RENAME_NOREPLACE) == 0)
                    native = sjis = ours;
            }
        }
        if (sjis.size() >= sizeof entry->name) sjis.resize(sizeof entry->name - 1);
        std::memcpy(entry->name, sjis.c_str(), sjis.size() + 1);
        struct stat st {};
        bool ok = fstatat(l->fd, native.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        entry->regular = ok && S_ISREG(st.st_mode);
        return 0;
    }
}

void quarantine_list_end(void** cursor) {
    listing* l = static_cast<listing*>(*cursor);
    if (l == nullptr) return;
    closedir(l->dir);
    delete l;
    *cursor = nullptr;
}

int quarantine_move(const char* from, const char* to) {
    std::string src = native_path(from);
    std::string dst = native_path(to);
    int fd = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -2;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -2;
    }
    // Readable and writable as the umask allows, and nothing more.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    // A new name only: renameat2 replaces nothing, and a link at the new
    // name is an entry that exists, never followed.
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) return -1;
    if (errno != EINVAL && errno != ENOSYS) return -2;
    // A file system without it: a hard link fails on any existing entry too.
    if (link(src.c_str(), dst.c_str()) != 0) return errno == EEXIST ? -1 : -2;
    unlink(src.c_str());
    return 0;
}

int quarantine_remove(const char* dir) {
    std::string native = native_path(dir);
    if (native.empty()) return -1;
    return nftw(native.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}
