// Everything back to program start for a test that runs the program's
// layers together: the fake machine, each module's state, the measured
// screen. The fixture then sets the screen up and opens its port.
#pragma once

#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/session.h"
#include "bplus/transfer.h"
#include "core/config.h"
#include "core/param_dialog.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "screen/input.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "screen/window.h"
#include "serial/com.h"
#include "xferui/transfer_window.h"

inline void reset_program_for_tests() {
    fake_reset();
    config_reset();
    backlog_reset();
    status_reset();
    viewer_reset();
    windows_reset();
    input_reset();
    param_dialog_reset();
    com_reset_for_tests();
    link_reset();
    packet_reset();
    services_reset();
    session_reset();
    transfer_reset();
    transfer_window_reset();
    screen_measure();
}
