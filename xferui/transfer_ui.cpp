// What the transfers ask of the user interface, served by the transfer
// window, the questions and the keys that stay live while a transfer waits.
#include <cstdint>

#include "bplus/ui_ops.h"
#include "platform/keycodes.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "xferui/prompts.h"
#include "xferui/transfer_window.h"

namespace {

using key_action = void (*)();

struct transfer_key {
    uint16_t key;            // an extended key; its scan code decides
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
    {key_alt_w, save_backlog, save_backlog},
    {key_alt_z, viewer_leave, nullptr},
    {key_end, viewer_leave, nullptr},
    {key_home, nullptr, enter_viewer},
    {key_alt_c, viewer_page_forward, nullptr},
    {key_page_down, viewer_page_forward, nullptr},
    {key_right, viewer_page_forward, nullptr},
    {key_alt_r, viewer_page_back, enter_viewer},
    {key_page_up, viewer_page_back, enter_viewer},
    {key_left, viewer_page_back, enter_viewer},
    {key_alt_x, line_forward, nullptr},
    {key_down, line_forward, nullptr},
    {key_alt_e, line_back, enter_viewer},
    {key_up, line_back, enter_viewer},
};

void serve_transfer_keys() {
    uint16_t key = kbd_peek();
    if (!key_is_extended(key)) return;
    uint8_t scan = key_scan(key);
    for (const transfer_key& k : transfer_keys) {
        if (key_scan(k.key) != scan) continue;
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
