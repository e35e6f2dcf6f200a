// The B Plus tests' program: the transfers with the tests' own user
// interface (fake_ui.h), the line, the screen.
#include "bplus/bplus.h"
#include "fake_ui.h"
#include "platform/hostcode.h"
#include "program_reset.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "serial/com.h"
#include "serial/comm_settings.h"

void test_program_reset() {
    comm_settings = comm_defaults;
    screen_settings = screen_defaults;
    bplus_reset();
    fake_ui_install();
    com_reset_for_tests();
    screen_state_reset();
    hostcode_select(host_code_sjis);
    screen_measure();
}
