// The keyboard BIOS: a 16-entry buffer of key codes that the environment
// fills (host_poll) and the program empties.
#include "platform/common/machine.h"

namespace {

constexpr int kbd_size = 16;

struct kbd_state {
    uint16_t codes[kbd_size];
    int head;  // the oldest key
    int count;
};

kbd_state kbd;

}  // namespace

void kbd_buffer_reset() {
    kbd = kbd_state{};
}

bool kbd_buffer_put(uint16_t code) {
    // 0 means "no key" to the program, so no key may have it.
    if (code == 0 || kbd.count == kbd_size) return false;
    kbd.codes[(kbd.head + kbd.count) % kbd_size] = code;
    ++kbd.count;
    return true;
}

int kbd_buffer_count() {
    return kbd.count;
}

uint16_t bios_kbd_peek() {
    machine_deliver();
    return kbd.count > 0 ? kbd.codes[kbd.head] : 0;
}

uint16_t bios_kbd_read() {
    machine_deliver();
    while (kbd.count == 0) cpu_halt();
    uint16_t code = kbd.codes[kbd.head];
    kbd.head = (kbd.head + 1) % kbd_size;
    --kbd.count;
    return code;
}
