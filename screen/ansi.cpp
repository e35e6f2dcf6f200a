// The ANSI/VT terminal. (Being built: for now the emulation is never on.)
#include "screen/ansi.h"

bool ansi_active() {
    return false;
}
int ansi_start() {
    return 0;
}
void ansi_write(const uint8_t*, int) {}
void ansi_flush() {}
void ansi_touch_all() {}
int ansi_take_replies(char*, int) {
    return 0;
}
int ansi_key_bytes(uint16_t, char*) {
    return 0;
}
void ansi_reset() {}
