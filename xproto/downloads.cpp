// A helper's downloads out of the quarantine: each regular file under a
// host's name's rules into the download directory, created new, and the
// quarantine removed after.
#include <cstdio>
#include <cstring>

#include "bplus/bplus.h"
#include "platform/dos.h"
#include "platform/helper.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/window.h"
#include "tsubame_bplus_texts.h"
#include "tsubame_xproto_texts.h"
#include "xproto/xproto.h"
#include "xproto/xproto_inside.h"

namespace {

constexpr int path_max = xproto_dir_size + 300;
constexpr int typed_max = 50;

int key_ascii() {
    return kbd_read() & 0xFF;
}

// "DIR/NAME", or NAME alone for the current directory.
void join(char* out, const char* dir, const char* name) {
    if (dir == nullptr || dir[0] == '\0')
        std::snprintf(out, path_max, "%s", name);
    else
        std::snprintf(out, path_max, "%s/%s", dir, name);
}

// The first free "NAME.1", "NAME.2" ... in dir.
void free_name(char* out, const char* dir, const char* name) {
    for (int i = 1; i < 10000; ++i) {
        char with[300];
        std::snprintf(with, sizeof with, "%s.%d", name, i);
        join(out, dir, with);
        if (dos_get_attributes(out) < 0) return;
    }
}

}  // namespace

int xproto_ask_yes_no(const char* question) {
    const int len = static_cast<int>(std::strlen(question)) + 6;
    const int top = scr.screen_rows / 2 - 1;
    const screen_rect rect = {2, static_cast<uint8_t>(top), static_cast<uint8_t>(len + 4),
                              static_cast<uint8_t>(top + 2)};
    if (win_open(nullptr, &rect) < 0) return 0;
    const screen_pos pos = {1, 0};
    win_puts(0x0F, &pos, question);
    win_puts(0x0F, nullptr, "(Y/N)");
    int answer = -1;
    while (answer < 0) {
        const int c = key_ascii();
        if (c == 'y' || c == 'Y') answer = 1;
        if (c == 'n' || c == 'N' || c == 0x1B) answer = 0;
    }
    win_close();
    return answer;
}

void xproto_clean_name(char* name) {
    name[255] = '\0';
    if (confine_host_name(name) != 0) std::strcpy(name, "download");
    clean_host_name(name, static_cast<int>(std::strlen(name)));
    // No hidden file of the host's choosing (.profile and the like).
    if (name[0] == '.') name[0] = '_';
}

int xproto_move_out(const char* quarantine, const char* dir) {
    int moved = 0;
    void* cursor = nullptr;
    quarantine_entry e;
    while (quarantine_list(quarantine, &cursor, &e) == 0) {
        if (!e.regular) continue;
        char from[path_max];
        char to[path_max];
        join(from, quarantine, e.name);
        char name[256];
        std::memcpy(name, e.name, sizeof name);
        xproto_clean_name(name);
        join(to, dir, name);
        bool typed_name = false;
        for (;;) {
            int r = quarantine_move(from, to);
            if (r == 0) {
                ++moved;
                break;
            }
            if (r == -2 && typed_name) {
                // A typed name that cannot be made: the file keeps its own.
                typed_name = false;
                free_name(to, dir, name);
                continue;
            }
            if (r == -2) break;  // no file to move: removed with the quarantine
            // The name is taken: the B Plus download's question.
            if (xproto_ask_yes_no(question_file_exists) == 1) {
                if (dos_delete(to) == 0) continue;
                free_name(to, dir, name);
                continue;
            }
            char typed[typed_max + 1] = "";
            if (input_line(rename_prompt_title, screen_pos{10, 6}, typed, typed_max, key_ascii) >
                    0 &&
                typed[0] != '\0') {
                std::snprintf(to, path_max, "%s", typed);  // a typed name is taken as typed
                typed_name = true;
                continue;
            }
            free_name(to, dir, name);
        }
    }
    quarantine_list_end(&cursor);
    quarantine_remove(quarantine);
    return moved;
}
