// What the transfers ask of the user interface, served by the transfer
// window, the questions and the keys that stay live while a transfer waits.
#include <cstdint>

#include "bplus/ui_ops.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "xferui/prompts.h"
#include "xferui/transfer_window.h"

namespace {

constexpr char backlog_save_name[] = "TSUBAME.TMP";

using key_action = void (*)();

struct transfer_key {
    uint8_t scan;
    key_action when_open;    // the viewer is shown
    key_action when_closed;  // it is not
};

void save_backlog() {
    backlog_save(backlog_save_name);
}
void enter_viewer() {
    viewer_enter();
}
void line_back() {
    viewer_line_back();
}
void line_forward() {
    viewer_line_forward();
}

const transfer_key transfer_keys[] = {
    {0x11, save_backlog, save_backlog},      // Alt-W
    {0x2C, viewer_leave, nullptr},           // Alt-Z
    {0x4F, viewer_leave, nullptr},           // End
    {0x47, nullptr, enter_viewer},           // Home
    {0x2E, viewer_page_forward, nullptr},    // Alt-C
    {0x51, viewer_page_forward, nullptr},    // PgDn
    {0x4D, viewer_page_forward, nullptr},    // Right
    {0x13, viewer_page_back, enter_viewer},  // Alt-R
    {0x49, viewer_page_back, enter_viewer},  // PgUp
    {0x4B, viewer_page_back, enter_viewer},  // Left
    {0x2D, line_forward, nullptr},           // Alt-X
    {0x50, line_forward, nullptr},           // Down
    {0x12, line_back, enter_viewer},         // Alt-E
    {0x48, line_back, enter_viewer},         // Up
};

bool is_extended(uint16_t key) {
    return key != 0 && (key & 0xFF) == 0;
}

void serve_transfer_keys() {
    uint16_t key = kbd_peek();
    if (!is_extended(key)) return;
    uint8_t scan = static_cast<uint8_t>(key >> 8);
    for (const transfer_key& k : transfer_keys) {
        if (k.scan != scan) continue;
        key_action action = scr.viewer_open ? k.when_open : k.when_closed;
        if (action != nullptr) action();
        break;
    }
    // Every extended key is taken, so that none blocks the characters behind it.
    kbd_read();
}

void no_line_status() {}

bplus_ui_ops transfer_ui = {
    serve_transfer_keys, no_line_status,  show_file_name, show_file_size, show_progress,
    show_retry,          tell_short_file, ask_yes_no,     ask_file_name,
};

}  // namespace

void transfer_ui_install(void (*line_status)()) {
    transfer_ui.line_status = line_status != nullptr ? line_status : no_line_status;
    bplus_set_ui(&transfer_ui);
}
