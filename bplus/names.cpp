// The local names of a transfer's files: conversion to DOS names, the
// confinement of a host's name, and the question about an existing file.
#include "bplus/names.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bplus/state.h"
#include "bplus/ui_ops.h"
#include "platform/dos.h"
#include "platform/sjis_class.h"
#include "tsubame_bplus_texts.h"

namespace {

constexpr int name_limit = local_name_size - 1;  // bytes a converted path may hold
constexpr int answer_max = 50;                   // the bytes a typed name may have

// Component positions: 1-8 base bytes, 9 right after the dot, 10-12
// extension bytes.
constexpr int base_full = 8;
constexpr int after_dot = 9;
constexpr int extension_full = 12;

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

struct name_writer {
    char* buffer;
    int position;
    int overflow;

    void put(char c) {
        if (position < name_limit)
            buffer[position++] = c;
        else
            overflow = 1;
    }
};

const char* skip_separators(const char* s) {
    while (is_separator(*s)) ++s;
    return s;
}

// Bytes a local name must not carry: what would reach the user's terminal
// as a control, or mean a wildcard or a redirection to a DOS program.
bool unsafe_name_byte(uint8_t b) {
    return b < 0x20 || b == 0x7F || std::strchr("*?|<>\"", b) != nullptr;
}

// Whether something already has the name: for the host's name any entry
// at all, looked at without opening it; a typed name as before, by opening
// it to read.
bool name_taken(const char* name) {
    if (bplus.local_name_from_host) return dos_get_attributes(name) >= 0;
    dos_file* f = dos_open(name, "rb");
    if (f == nullptr) return false;
    dos_close(f);
    return true;
}

}  // namespace

int convert_name(const char* text, char* buffer, int position) {
    name_writer w = {buffer, position, 0};
    int p = 0;
    const char* s = text;
    while (*s != '\0') {
        const uint8_t c = static_cast<uint8_t>(*s);
        if (is_separator(*s)) {
            s = skip_separators(s);
            w.put('\\');
            p = 0;
            continue;
        }
        if (c == '.' && p == 0) {
            if (is_separator(s[1])) {
                // A step into the current directory.
                s = skip_separators(s + 2);
                continue;
            }
            if (s[1] == '.' && is_separator(s[2])) {
                w.put('.');
                w.put('.');
                w.put('\\');
                s = skip_separators(s + 3);
                continue;
            }
            return -1;  // names may not start with a dot
        }
        if (c == '.') {
            if (p >= after_dot) return -1;  // a second dot
            w.put('.');
            p = after_dot;
            ++s;
            continue;
        }
        if (c == ' ') {
            // A blank ends the base or the extension.
            if (p > 0) p = p < after_dot ? base_full : extension_full;
            ++s;
            continue;
        }
        if (sjis_lead_byte(c)) {
            if (s[1] == '\0') return -1;
            if (p == base_full - 1 || p == base_full) {
                p = base_full;
            } else if (p >= extension_full - 1) {
                p = extension_full;
            } else {
                w.put(s[0]);
                w.put(s[1]);
                p += 2;
            }
            s += 2;
            continue;
        }
        if (p < base_full || (p >= after_dot && p < extension_full)) {
            w.put(*s);
            ++p;
        }
        ++s;
    }
    if (p == 0) return -1;  // empty, or ending in a separator
    buffer[w.position] = '\0';
    return w.overflow;
}

int make_local_name(const char* name) {
    if (name == nullptr) return -1;
    char* buffer = static_cast<char*>(std::malloc(local_name_size));
    if (buffer == nullptr) return -1;

    int position = 0;
    const char* rest = name;
    if (name[0] != '\0' && name[1] == ':') {
        buffer[position++] = name[0];
        buffer[position++] = ':';
        rest = name + 2;
    } else if (is_separator(name[0])) {
        buffer[position++] = '\\';
        rest = skip_separators(name);
    } else if (name[0] == '.' && is_separator(name[1])) {
        // Further separators would make the rest start at the root.
        rest = skip_separators(name + 2);
    }
    buffer[position] = '\0';

    if (convert_name(rest, buffer, position) != 0 &&
        dos_temp_name(nullptr, buffer, local_name_size) != 0) {
        std::free(buffer);
        return -1;
    }
    const size_t len = std::strlen(buffer);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy != nullptr) std::memcpy(copy, buffer, len + 1);
    std::free(buffer);
    if (copy == nullptr) return -1;
    std::free(bplus.local_file_name);
    bplus.local_file_name = copy;
    bplus.local_name_from_host = 0;
    return 0;
}

int make_host_local_name(const char* name) {
    if (make_local_name(name) != 0) return -1;
    bplus.local_name_from_host = 1;
    return 0;
}

// The host's name (confined already) inside the download directory: the
// directory as the user gave it ("/" or "\\" between its parts), then the
// name's DOS form, or a fresh temporary name when it has none.
int download_dir_prefix(char* buffer) {
    buffer[0] = '\0';
    if (bplus.download_dir == nullptr) return 0;
    const size_t dir_len = std::strlen(bplus.download_dir);
    if (dir_len + 14 >= static_cast<size_t>(local_name_size)) return -1;
    int position = 0;
    bool ends_in_separator = false;  // a trail byte 5Ch is no separator
    for (size_t i = 0; i < dir_len; ++i) {
        const uint8_t b = static_cast<uint8_t>(bplus.download_dir[i]);
        if (sjis_lead_byte(b) && i + 1 < dir_len) {
            buffer[position++] = static_cast<char>(b);
            buffer[position++] = bplus.download_dir[++i];
            ends_in_separator = false;
            continue;
        }
        ends_in_separator = b == '/' || b == '\\';
        buffer[position++] = b == '/' ? '\\' : static_cast<char>(b);
    }
    if (!ends_in_separator) buffer[position++] = '\\';
    buffer[position] = '\0';
    return position;
}

int make_download_name(const char* name) {
    if (bplus.download_dir == nullptr) return make_host_local_name(name);
    if (name == nullptr) return -1;
    char* buffer = static_cast<char*>(std::malloc(local_name_size));
    if (buffer == nullptr) return -1;
    const int position = download_dir_prefix(buffer);
    if (position < 0) {
        std::free(buffer);
        return -1;
    }
    if (convert_name(name, buffer, position) != 0) {
        // Free in the directory it is made in, not the current one.
        char temp[13];
        if (dos_temp_name(buffer, temp, static_cast<int>(sizeof temp)) != 0) {
            std::free(buffer);
            return -1;
        }
        std::memcpy(buffer + position, temp, sizeof temp);
    }
    std::free(bplus.local_file_name);
    bplus.local_file_name = buffer;
    bplus.local_name_from_host = 1;
    return 0;
}

const char* local_file_mode(const char* mode) {
    if (!bplus.local_name_from_host) return mode;
    if (std::strcmp(mode, "rb") == 0) return "rbpn";
    if (std::strcmp(mode, "wb") == 0) return "wbx";
    return mode;
}

void clean_host_name(char* name, int n) {
    if (name == nullptr) return;
    for (int i = 0; i < n;) {
        const uint8_t b = static_cast<uint8_t>(name[i]);
        if (sjis_lead_byte(b) && i + 1 < n && sjis_trail_byte(static_cast<uint8_t>(name[i + 1]))) {
            i += 2;
            continue;
        }
        if (unsafe_name_byte(b)) name[i] = '_';
        ++i;
    }
}

int confine_host_name(char* name) {
    if (name == nullptr) return -1;
    // The last component, walking by characters: a trail byte 5Ch is part
    // of its character, but a byte that cannot be a trail byte ("/" among
    // them) is a byte of its own.
    size_t start = 0;
    for (size_t i = 0; name[i] != '\0';) {
        const uint8_t b = static_cast<uint8_t>(name[i]);
        if (sjis_lead_byte(b) && sjis_trail_byte(static_cast<uint8_t>(name[i + 1]))) {
            i += 2;
            continue;
        }
        ++i;
        if (is_separator(static_cast<char>(b))) start = i;
    }
    std::memmove(name, name + start, std::strlen(name + start) + 1);
    while (name[0] != '\0' && name[1] == ':')
        std::memmove(name, name + 2, std::strlen(name + 2) + 1);
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        name[0] = '\0';
        return -1;
    }
    return 0;
}

int check_existing_file() {
    for (;;) {
        if (bplus.local_file_name == nullptr) return -1;
        if (!name_taken(bplus.local_file_name)) return 0;
        if (bplus_ui().ask_yes_no(question_file_exists) == 1) return 0;
        char typed[answer_max + 1];
        do {
            if (bplus_ui().ask_file_name(typed) != 0) return -1;
        } while (make_local_name(typed) != 0);
    }
}
