// Command keys: scan code → action, with the backlog viewer closed or open.
#include "core/commands.h"

#include "core/terminal_loop.h"
#include "screen/viewer.h"

namespace {

using action_fn = int (*)(char* buffer);

int act_quit(char*) { quit_program(); }

struct command_row {
    uint8_t scan;
    action_fn viewer_closed;  // null: nothing
    action_fn viewer_open;
};

constexpr command_row command_table[] = {
    {0x10, act_quit, act_quit},  // Alt-Q
};

}  // namespace

int command_key(uint8_t scan, char* buffer) {
    for (const command_row& row : command_table) {
        if (row.scan != scan) continue;
        action_fn action = viewer_open ? row.viewer_open : row.viewer_closed;
        if (action == nullptr) return 0;
        int n = action(buffer);
        return buffer ? n : 0;
    }
    return 0;
}
