// The terminal as the host meets it: the host's code, the Backspace byte,
// the terminal described to the line.
#include "core/terminal_choice.h"

#include <cstring>

#include "core/config.h"
#include "core/options.h"
#include "platform/hostcode.h"
#include "platform/pc.h"
#include "screen/ansi.h"
#include "screen/screen_state.h"

void select_host_code() {
    if (options_host_code_override() >= 0) {
        screen_settings.host_code = static_cast<uint8_t>(options_host_code_override());
    } else if (!config_host_code_set()) {
        // A command on this machine speaks the user's locale; a device or a
        // connection reaches a host of its own, which speaks Shift-JIS
        // unless told otherwise.
        const int local = hostcode_of_locale();
        const bool exec = std::strncmp(bios_com_line_name(comm_settings.port), "exec:", 5) == 0;
        screen_settings.host_code =
            static_cast<uint8_t>(exec && local >= 0 ? local : host_code_sjis);
    }
    hostcode_select(screen_settings.host_code);
    // The ANSI terminal shows the characters Shift-JIS lacks.
    hostcode_keep_unicode(screen_settings.ansi != 0);
    ansi_host_code_changed();
}

uint8_t backspace_byte() {
    return screen_settings.ansi && screen_settings.backspace == 0 ? 0x7F : 0x08;
}

void describe_terminal() {
    const char* type = screen_settings.ansi ? "VT100" : "DUMB";
    // The ANSI terminal's region is the screen below the title bar; the
    // plain terminal writes 80 columns, however wide the screen.
    const int cols = ansi_active() ? ansi_cols() : term_columns;
    bios_com_set_terminal(type, cols, scr.screen_rows - 1);
    bios_com_set_erase(backspace_byte());
}
