// The tests' stand-in for the transfer window's table of operations.
#include "fake_ui.h"

#include <cstdint>

#include "bplus/ui_ops.h"
#include "platform/keycodes.h"
#include "screen/video.h"
#include "screen/viewer.h"

namespace {

int retries = 0;

// Peeks before taking, so a plain character stays in the queue for read_char; an extended key goes
// to the viewer by its scan code and is then removed.
void serve_keys() {
    uint16_t key = kbd_peek();
    if (!key_is_extended(key)) return;
    viewer_key(key_scan(key));
    kbd_read();
}

int16_t read_char() {
    uint16_t key = kbd_peek();
    // A zero low byte marks an extended key, left waiting for serve_keys; 1E61h passes and gives
    // 61h.
    if (key == 0 || (key & 0xFF) == 0) return -1;
    kbd_read();
    return static_cast<int16_t>(key & 0xFF);
}

void quiet() {}
void quiet_name(const char*) {}
void quiet_size(uint32_t) {}
void quiet_progress(uint32_t, uint32_t, uint16_t) {}
void count_retry() {
    ++retries;
}
void quiet_check(int) {}
void quiet_sizes(uint32_t, uint32_t) {}
int answer_no(const char*) {
    return 0;
}
int no_name(char* buffer) {
    buffer[0] = '\0';
    return -1;
}

// Filled by position, so the order must follow the struct's members: serve_keys, quiet and
// count_retry share a signature, and swapping them would still compile.
const bplus_ui_ops fake_ui = {serve_keys,  read_char,      quiet,       quiet_name,
                              quiet_size,  quiet_progress, count_retry, quiet_check,
                              quiet_sizes, answer_no,      no_name};

}  // namespace

void fake_ui_install() {
    retries = 0;
    bplus_set_ui(&fake_ui);
}

int fake_ui_retries() {
    return retries;
}
