// The keyboard BIOS: a 16-entry buffer of key codes that the environment
// fills (host_poll) and the program empties.
#include "platform/common/machine_internal.h"
#include "platform/keycodes.h"

namespace {

constexpr int kbd_size = 16;

struct kbd_state {
    uint16_t codes[kbd_size];
    int head;  // the oldest key
    int count;
    // A key came since the program last looked at the buffer: a halt must
    // not sleep on it. Keys it has looked at and left wait for it without
    // keeping it awake.
    bool unseen;
    bool keypad_application;  // the keypad's keys wanted apart from the top row's
};

kbd_state kbd;

// The US PC keyboard's characters by scan code, unshifted and shifted.
constexpr char keys_plain[] =
    "\0\x1b"
    "1234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./";
constexpr char keys_shifted[] =
    "\0\0"
    "!@#$%^&*()_+\0\0QWERTYUIOP{}\0\0ASDFGHJKL:\"~\0|ZXCVBNM<>?";
static_assert(sizeof keys_plain == 55 && sizeof keys_shifted == 55, "scan codes 0-53");
constexpr uint8_t scan_space = key_scan(key_space);

uint8_t scan_of(uint8_t c) {
    if (c == ' ') return scan_space;
    for (uint8_t scan = 1; scan < 54; ++scan) {
        if (c != 0 && (keys_plain[scan] == static_cast<char>(c) ||
                       keys_shifted[scan] == static_cast<char>(c)))
            return scan;
    }
    return 0;
}

}  // namespace

uint16_t pc_key_of_ascii(uint8_t c) {
    if (uint8_t scan = scan_of(c)) return static_cast<uint16_t>(scan << 8 | c);
    switch (c) {
        case 0x00:
            return key_ctrl_2;
        case 0x0A:
            return key_ctrl_enter;
        case 0x1C:
            return key_ctrl_backslash;
        case 0x1D:
            return key_ctrl_rbracket;
        case 0x1E:
            return key_ctrl_6;
        case 0x1F:
            return key_ctrl_minus;
        case 0x7F:
            return key_ctrl_backspace;
    }
    if (c <= 0x1A)
        return static_cast<uint16_t>(scan_of(static_cast<uint8_t>('a' + c - 1)) << 8 | c);
    return c;  // no key of its own: the character alone, as an input method gives it
}

void kbd_buffer_reset() {
    kbd = kbd_state{};
}

bool kbd_buffer_put(uint16_t code) {
    // 0 means "no key" to the program, so no key may have it.
    if (code == 0 || kbd.count == kbd_size) return false;
    kbd.codes[(kbd.head + kbd.count) % kbd_size] = code;
    ++kbd.count;
    kbd.unseen = true;
    return true;
}

int kbd_buffer_count() {
    return kbd.count;
}

bool kbd_buffer_unseen() {
    return kbd.unseen;
}

void bios_kbd_set_keypad(bool application) {
    kbd.keypad_application = application;
}

bool kbd_keypad_application() {
    return kbd.keypad_application;
}

uint16_t bios_kbd_peek() {
    machine_deliver();
    kbd.unseen = false;
    return kbd.count > 0 ? kbd.codes[kbd.head] : 0;
}

uint16_t bios_kbd_read() {
    machine_deliver();
    while (kbd.count == 0) cpu_halt();
    kbd.unseen = false;
    uint16_t code = kbd.codes[kbd.head];
    kbd.head = (kbd.head + 1) % kbd_size;
    --kbd.count;
    return code;
}
