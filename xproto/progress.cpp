// The helper's progress as lrzsz writes it with -vv ("Receiving: NAME",
// "Bytes received: DONE/ SIZE", "Retry ..."), and its last line, with
// nothing in either that could act on a terminal.
#include <cstdlib>
#include <cstring>

#include "xproto/xproto.h"

namespace {

// Printable ASCII only: a helper's UTF-8 or control bytes never reach the
// screen as they are.
void clean_copy(char* out, const char* in, int n) {
    int k = 0;
    for (int i = 0; i < n && k < xproto_text_max; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        out[k++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    while (k > 0 && out[k - 1] == ' ') --k;
    out[k] = '\0';
}

bool starts(const char* line, const char* word) {
    return std::strncmp(line, word, std::strlen(word)) == 0;
}

// "DONE/ SIZE" after a label.
void take_counts(xproto_progress* p, const char* s) {
    char* rest = nullptr;
    unsigned long done = std::strtoul(s, &rest, 10);
    if (rest == s) return;
    p->done = static_cast<uint32_t>(done);
    p->have_done = true;
    if (*rest == '/') {
        unsigned long size = std::strtoul(rest + 1, nullptr, 10);
        if (size > 0) p->size = static_cast<uint32_t>(size);
    }
}

bool take_line(xproto_progress* p) {
    p->line[p->line_len] = '\0';
    const char* s = p->line;
    while (*s == ' ') ++s;
    const int n = static_cast<int>(std::strlen(s));
    p->line_len = 0;
    if (n == 0) return false;
    clean_copy(p->message, s, n);
    static const char* const name_labels[] = {"Receiving: ", "Sending: "};
    for (const char* label : name_labels) {
        if (!starts(s, label)) continue;
        const int at = static_cast<int>(std::strlen(label));
        clean_copy(p->name, s + at, n - at);
        p->size = 0;
        p->done = 0;
        p->have_done = false;
    }
    static const char* const count_labels[] = {"Bytes received:", "Bytes Sent:"};
    for (const char* label : count_labels)
        if (starts(s, label)) take_counts(p, s + std::strlen(label));
    if (starts(s, "Retry") || std::strstr(s, "rror") != nullptr || starts(s, "Garbage"))
        ++p->errors;
    return true;
}

}  // namespace

void xproto_progress_reset(xproto_progress* p) {
    std::memset(p, 0, sizeof *p);
}

bool xproto_progress_take(xproto_progress* p, const uint8_t* bytes, int n) {
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            changed |= take_line(p);
            continue;
        }
        if (p->line_len < static_cast<int>(sizeof p->line) - 1) p->line[p->line_len++] = c;
    }
    return changed;
}
