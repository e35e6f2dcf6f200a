// The screen tests' program: the screen's settings and state, the host's
// code, the screen measured.
#include "platform/hostcode.h"
#include "program_reset.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"

void test_program_reset() {
    screen_settings = screen_defaults;
    screen_state_reset();
    hostcode_select(host_code_sjis);
    screen_measure();
}
