// The external transfers' tests' program: their settings, the B Plus rules
// they share, the line, the screen.
#include "bplus/bplus.h"
#include "platform/hostcode.h"
#include "program_reset.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "serial/com.h"
#include "serial/comm_settings.h"
#include "xproto/xproto.h"

void test_program_reset() {
    comm_settings = comm_defaults;
    screen_settings = screen_defaults;
    xproto_settings = xproto_defaults;
    bplus_reset();
    com_reset_for_tests();
    screen_state_reset();
    hostcode_select(host_code_sjis);
    screen_measure();
}
