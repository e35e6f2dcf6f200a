// File naming and the questions asked while the host waits.
#include "xferui/prompts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bplus/link.h"
#include "bplus/services.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "screen/input.h"
#include "screen/video.h"
#include "screen/window.h"
#include "tsubame_xferui_texts.h"
#include "xferui/transfer_window.h"

int local_name_from_host = 0;

namespace {

constexpr uint8_t question_attr = 0x0E;
constexpr int name_limit = local_name_size - 1;  // bytes a converted path may hold
constexpr int answer_max = 50;

// Component positions: 1-8 base bytes, 9 right after the dot, 10-12
// extension bytes.
constexpr int base_full = 8;
constexpr int after_dot = 9;
constexpr int extension_full = 12;

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool sjis_lead(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

bool sjis_trail(uint8_t b) {
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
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

int next_key() {
    return keep_alive_getkey(0);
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
    if (local_name_from_host) return dos_get_attributes(name) >= 0;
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
        if (sjis_lead(c)) {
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

    if (convert_name(rest, buffer, position) != 0 && dos_temp_name(buffer, local_name_size) != 0) {
        std::free(buffer);
        return -1;
    }
    const size_t len = std::strlen(buffer);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy != nullptr) std::memcpy(copy, buffer, len + 1);
    std::free(buffer);
    if (copy == nullptr) return -1;
    std::free(local_file_name);
    local_file_name = copy;
    local_name_from_host = 0;
    return 0;
}

int make_host_local_name(const char* name) {
    if (make_local_name(name) != 0) return -1;
    local_name_from_host = 1;
    return 0;
}

const char* local_file_mode(const char* mode) {
    if (!local_name_from_host) return mode;
    if (std::strcmp(mode, "rb") == 0) return "rbpn";
    if (std::strcmp(mode, "wb") == 0) return "wbx";
    return mode;
}

void clean_host_name(char* name, int n) {
    if (name == nullptr) return;
    for (int i = 0; i < n;) {
        const uint8_t b = static_cast<uint8_t>(name[i]);
        if (sjis_lead(b) && i + 1 < n && sjis_trail(static_cast<uint8_t>(name[i + 1]))) {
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
        if (sjis_lead(b) && sjis_trail(static_cast<uint8_t>(name[i + 1]))) {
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
        if (local_file_name == nullptr) return -1;
        if (!name_taken(local_file_name)) return 0;
        if (ask_yes_no(question_file_exists) == 1) return 0;
        char typed[answer_max + 1];
        do {
            if (ask_file_name(typed) != 0) return -1;
        } while (make_local_name(typed) != 0);
    }
}

void tell_short_file(uint32_t received, uint32_t announced) {
    // The text, the two numbers and the unit: well within a screen's width.
    char text[sizeof short_file_text + 2 * 11 + sizeof unit_bytes];
    char* at = text;
    std::memcpy(at, short_file_text, short_file_text_len);
    at += short_file_text_len;
    at = format_decimal(received, at);
    *at++ = '/';
    at = format_decimal(announced, at);
    std::memcpy(at, unit_bytes, sizeof unit_bytes);
    transfer_window_covered(1);
    message_box(text);
    transfer_window_covered(0);
}

int ask_yes_no(const char* question) {
    if (question == nullptr) return 0;
    const int n = static_cast<int>(std::strlen(question));
    // Centred, two columns wider than the question and "(Y/N)".
    const int left = (screen_cols - n - 5) / 2 - 1;
    const int top = screen_rows - 5;
    if (screen_cols - n - 5 < 0 || left < 0 || top < 0) return 0;
    int right = screen_cols - left + 1;
    if (right > screen_cols - 1) right = screen_cols - 1;
    const screen_rect rect = {static_cast<uint8_t>(left), static_cast<uint8_t>(top),
                              static_cast<uint8_t>(right), static_cast<uint8_t>(screen_rows - 3)};
    // Without its window the question is not asked: no is the answer that
    // deletes nothing.
    if (win_open(nullptr, &rect) < 0) return 0;
    transfer_window_covered(1);
    win_puts(question_attr, nullptr, question);
    win_puts(question_attr, nullptr, yes_no_suffix);

    keep_alive_getkey(1);
    int answer;
    for (;;) {
        const int16_t k = keep_alive_getkey(0);
        if (k == 'Y' || k == 'y') {
            answer = 1;
            break;
        }
        if (k == 'N' || k == 'n') {
            answer = 0;
            break;
        }
    }
    win_close();
    transfer_window_covered(0);
    return answer;
}

int ask_file_name(char* buffer) {
    if (buffer == nullptr) return -1;
    buffer[0] = '\0';
    if (screen_cols < 52 || screen_rows < 6) return -1;
    const screen_pos at = {static_cast<uint8_t>((screen_cols - 52) / 2),
                           static_cast<uint8_t>(screen_rows - 6)};
    keep_alive_getkey(1);
    transfer_window_covered(1);
    const int r = input_line(file_name_title, at, buffer, answer_max, next_key);
    transfer_window_covered(0);
    if (r < 0) {
        buffer[0] = '\0';
        return -1;
    }
    cut_line_end(buffer);
    return buffer[0] == '\0' ? -1 : 0;
}

void cut_line_end(char* text) {
    if (text == nullptr) return;
    text[std::strcspn(text, "\r\n")] = '\0';
}
