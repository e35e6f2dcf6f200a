// The small session actions: the log and auto-type switches, the key string,
// the shell escape, the break, and the critical-error handler.
#include "core/actions.h"

#include <cstdlib>
#include <cstring>

#include "core/core_state.h"
#include "core/session.h"
#include "platform/dos.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tsubame_core_menu_texts.h"
#include "tsubame_core_messages.h"

namespace {

constexpr int prompt_max = 50;

// The text typed into the last prompt.
char prompt_text[prompt_max + 1];

// Indexed by the DOS critical-error code; the last one is the general failure.
constexpr const char* critical_texts[] = {
    critical_text_0,  critical_text_1,  critical_text_2,  critical_text_3, critical_text_4,
    critical_text_5,  critical_text_6,  critical_text_7,  critical_text_8, critical_text_9,
    critical_text_10, critical_text_11, critical_text_12,
};
constexpr int critical_general_failure = 12;
constexpr int critical_write_fault = 10;

// Message boxes the critical-error handler has shown, so that a failure
// that showed one is not told twice.
int critical_boxes = 0;

// Asks for file names until one opens in mode: the file, or null once the
// prompt is left with Esc.
dos_file* open_asked_file(const char* title, screen_pos corner, const char* mode) {
    for (;;) {
        if (input_line(title, corner, prompt_text, prompt_max, read_key_ascii) <= 0) return nullptr;
        if (dos_file* f = dos_open(prompt_text, mode)) return f;
        message_box(open_failed_box);
    }
}

}  // namespace

void log_toggle() {
    if (core.log_file) {
        dos_close(core.log_file);
        core.log_file = nullptr;
        return;
    }
    core.log_file =
        open_asked_file(log_prompt_title, screen_pos{20, 2}, core.log_append ? "ab" : "w+b");
}

namespace {

// A log write failed: one box, and the log is closed, so that every later
// buffer of it does not fail again. The failed buffer is gone already, so
// closing writes nothing and cannot fail anew.
void log_failed(int boxes_before) {
    if (critical_boxes == boxes_before) message_box(critical_texts[critical_write_fault]);
    dos_close(core.log_file);
    core.log_file = nullptr;
}

}  // namespace

void log_write_byte(uint8_t byte) {
    if (!core.log_file) return;
    int boxes = critical_boxes;
    if (dos_write(core.log_file, &byte, 1) != 1) log_failed(boxes);
}

void log_write(const uint8_t* bytes, int n) {
    if (!core.log_file || n <= 0) return;
    // Text as most hosts send it has neither byte: it goes as it is.
    const auto size = static_cast<size_t>(n);
    if (std::memchr(bytes, 0x00, size) == nullptr && std::memchr(bytes, 0xFF, size) == nullptr) {
        int boxes = critical_boxes;
        if (dos_write(core.log_file, bytes, n) != n) log_failed(boxes);
        return;
    }
    // The kept bytes gather here, so that a run costs one write however
    // many padding bytes the host put into it.
    uint8_t kept[512];
    while (n > 0) {
        int part = n < static_cast<int>(sizeof kept) ? n : static_cast<int>(sizeof kept);
        int count = 0;
        for (int i = 0; i < part; ++i) {
            uint8_t b = bytes[i];
            kept[count] = b;
            // One more wraps FFh to 0 and takes 00h to 1: the two left out.
            count += static_cast<uint8_t>(b + 1) > 1 ? 1 : 0;
        }
        bytes += part;
        n -= part;
        if (count == 0) continue;
        int boxes = critical_boxes;
        if (dos_write(core.log_file, kept, count) != count) {
            log_failed(boxes);
            return;
        }
    }
}

void log_catch_up() {
    if (!core.log_file) return;
    int boxes = critical_boxes;
    if (dos_flush(core.log_file) != 0) log_failed(boxes);
}

void autotype_toggle() {
    // A wait for a LF belongs to the file that started it: neither a stopped
    // nor a new auto-type may wait for it.
    if (core.autotype_file) {
        dos_close(core.autotype_file);
        core.autotype_file = nullptr;
        core.lf_wait_pending = 0;
        return;
    }
    core.autotype_file = open_asked_file(autotype_prompt_title, screen_pos{20, 3}, "rb");
    if (core.autotype_file) core.lf_wait_pending = 0;
}

int key_string_input(char* buffer) {
    screen_pos cursor;
    vid_get_cursor(&cursor);
    // Near the cursor, but the whole window on the screen.
    int last_col = scr.screen_cols - (prompt_max + 3);
    screen_pos corner;
    corner.col = static_cast<uint8_t>(cursor.col < last_col ? cursor.col : last_col);
    corner.row = static_cast<uint8_t>(cursor.row < 3 ? cursor.row : cursor.row - 2);
    int r = input_line(key_string_prompt_title, corner, buffer, prompt_max, read_key_ascii);
    return r < 0 ? 0 : r;
}

void shell_escape() {
    if (input_line(shell_prompt_title, screen_pos{20, 5}, prompt_text, prompt_max, read_key_ascii) <
        0) {
        return;
    }
    // The title bar and the rows the terminal writes on; the two rows below
    // them stay blank.
    screen_rect rows = {0, 0, static_cast<uint8_t>(scr.screen_cols - 1),
                        static_cast<uint8_t>(scr.screen_rows - 3)};
    size_t cells = static_cast<size_t>(scr.screen_cols) * static_cast<size_t>(scr.screen_rows - 2);
    auto* saved = static_cast<screen_cell*>(std::malloc(cells * sizeof(screen_cell)));
    auto* codes = static_cast<uint32_t*>(std::malloc(cells * sizeof(uint32_t)));
    if (saved == nullptr || codes == nullptr) {
        std::free(saved);
        std::free(codes);
        return;
    }
    vid_save_rect_unicode(&rows, saved, codes);
    screen_pos cursor;
    vid_get_cursor(&cursor);

    con_clear(1);
    con_write(1, shell_exit_hint, shell_exit_hint_len);

    const char* shell = dos_getenv("COMSPEC");
    if (shell == nullptr) shell = "COMMAND";
    const char run_switch[] = {dos_switch_char(), 'c', '\0'};
    const char* const interactive[] = {"COMMAND", nullptr};
    const char* const with_command[] = {"COMMAND", run_switch, prompt_text, nullptr};
    // A command that cannot be run gets no message of its own: the user sees
    // the interpreter's, or nothing, and comes back with a key as always.
    dos_exec(shell, prompt_text[0] ? with_command : interactive);

    con_write(1, shell_key_hint, shell_key_hint_len);
    kbd_read();
    con_clear(1);
    vid_restore_rect_unicode(&rows, saved, codes);
    std::free(saved);
    std::free(codes);
    vid_set_cursor(&cursor);
}

void send_break() {
    // A break already on the line is left to run its course.
    com_send_break();
}

void critical_error_handler(int code) {
    if (code < 0 || code > critical_general_failure) code = critical_general_failure;
    ++critical_boxes;
    message_box(critical_texts[code]);
}
