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

void serve_transfer_keys() {
    uint16_t key = kbd_peek();
    if (!key_is_extended(key)) return;
    viewer_key(key_scan(key));
    // Every extended key is taken, so that none blocks the characters behind it.
    kbd_read();
}

int16_t read_transfer_char() {
    uint16_t key = kbd_peek();
    if (key == 0 || (key & 0xFF) == 0) return -1;
    kbd_read();
    return static_cast<int16_t>(key & 0xFF);
}

void no_line_status() {}

bplus_ui_ops transfer_ui = {
    serve_transfer_keys, read_transfer_char, no_line_status, show_file_name,
    show_file_size,      show_progress,      show_retry,     show_check,
    tell_size_differs,   ask_yes_no,         ask_file_name,
};

}  // namespace

void transfer_ui_install(void (*line_status)()) {
    transfer_ui.line_status = line_status != nullptr ? line_status : no_line_status;
    bplus_set_ui(&transfer_ui);
}
