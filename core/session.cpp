// The session's small services: the keyboard, the held send, quitting.
#include "core/session.h"

#include "core/status.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "screen/video.h"
#include "serial/com.h"

namespace {

void (*held_keys)() = nullptr;

void take_held_keys() {
    if (held_keys != nullptr) held_keys();
}

}  // namespace

uint16_t poll_key() {
    return kbd_peek() ? kbd_read() : 0;
}

int read_key_ascii() {
    return kbd_read() & 0xFF;
}

void session_set_held_keys(void (*take_keys)()) {
    held_keys = take_keys;
}

int send_code(uint8_t byte) {
    // Tried a tick at a time, not with the driver's transmitter wait: a line
    // that takes a byte only now and then must not keep the keys waiting.
    while (com_try_putc(byte) < 0) {
        status_refresh();
        // The line is held (flow control, a break, a peer that stopped
        // reading): what releases it is an interrupt, so wait for the next
        // one. The keys it brought are taken before the line is tried again,
        // so that the keyboard has room while the try waits: a paste goes in
        // at the terminal's pace, and the Alt-Q behind it is soon seen.
        cpu_halt();
        take_held_keys();
    }
    return 0;
}

void send_wait_until(uint64_t deadline_ms) {
    // As a held send waits: the keys live, halting to the deadline.
    while (pc_clock_ms() < deadline_ms) {
        status_refresh();
        cpu_halt_until(deadline_ms);
        take_held_keys();
    }
}

void quit_program() {
    con_clear(1);
    com_close();
    dos_exit(0);
}
