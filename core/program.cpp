// One reset for the whole program.
#include "core/program.h"

#include "bplus/bplus.h"
#include "core/config.h"
#include "core/console.h"
#include "core/param_dialog.h"
#include "core/session.h"
#include "core/startup.h"
#include "core/status.h"
#include "platform/dos.h"
#include "platform/hostcode.h"
#include "screen/screen_state.h"
#include "serial/com.h"
#include "xferui/transfer_window.h"

// Puts each module's state back in turn, then reinstalls the hooks that join them: the session's
// held-key handler and the transfers' status refresh.
void program_reset() {
    config_reset();
    console_reset();
    // Closed before the next line overwrites core, which holds the handle; afterwards nothing here
    // could reach the file to close it.
    if (core.autotype_file != nullptr) dos_close(core.autotype_file);
    core = core_state{};
    terminal_loop_reset();
    session_set_held_keys(keys_while_held);
    status_reset();
    param_dialog_reset();
    transfer_window_reset();
    transfer_ui_install(status_refresh);
    bplus_reset();
    com_reset_for_tests();
    screen_state_reset();
    hostcode_select(host_code_sjis);
    hostcode_keep_unicode(false);
}
