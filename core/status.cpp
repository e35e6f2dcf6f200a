// The status cells: 16 cells on the title row, lit from the indicator word.
#include "core/status.h"

#include <cstring>

#include "core/core_state.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "serial/com.h"

namespace {

constexpr int status_cells = 16;
constexpr uint8_t attr_dark = 0x07;  // light grey on black
constexpr uint8_t attr_lit = 0x0E;   // yellow on black

struct status_module {
    screen_cell cells[status_cells];
    int loaded;  // 0 until a template is loaded, then 16
    // The four values last shown.
    uint8_t msr;
    uint8_t mcr;
    const dos_file* autotype;
    const dos_file* log;
};

status_module st;

}  // namespace

void status_reset() {
    st = status_module{};
}

void status_set_template(const char* text) {
    if (std::strlen(text) > status_cells) return;
    for (int i = 0; i < status_cells; ++i) {
        st.cells[i].ch = static_cast<uint8_t>(text[i]);
        st.cells[i].attr = attr_dark;
    }
    st.loaded = status_cells;
}

void status_refresh() {
    uint8_t msr = com_modem_status();
    uint8_t mcr = com_modem_control();
    if (msr == st.msr && mcr == st.mcr && core.autotype_file == st.autotype &&
        core.log_file == st.log)
        return;
    st.msr = msr;
    st.mcr = mcr;
    st.autotype = core.autotype_file;
    st.log = core.log_file;

    // Bit 15 auto-type, bit 14 log, bits 5-2 DCD RI DSR CTS, bits 1-0 RTS DTR.
    uint16_t word =
        static_cast<uint16_t>((core.autotype_file ? 0x8000 : 0) | (core.log_file ? 0x4000 : 0) |
                              ((msr & 0xF0) >> 2) | (mcr & 0x03));
    for (int i = 0; i < st.loaded; ++i) {
        st.cells[i].attr = (word >> (15 - i)) & 1 ? attr_lit : attr_dark;
    }
    status_draw();
}

void status_draw() {
    if (st.loaded == 0) return;
    int right = scr.screen_cols - 3;
    screen_rect rect{static_cast<uint8_t>(right - (status_cells - 1)), 0,
                     static_cast<uint8_t>(right), 0};
    vid_restore_rect(&rect, st.cells);
}
