// The menu of the modem-control lines: DTR and RTS raised, dropped or pulsed.
#include "core/modem_menu.h"

#include <cstdint>

#include "core/core_state.h"
#include "core/status.h"
#include "platform/pc.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tsubame_core_modem_texts.h"

namespace {

enum modem_item { item_dtr, item_rts, item_dtr_pulse, item_rts_pulse, item_count };

constexpr int16_t label_bytes = modem_dtr_drop_len;
static_assert(modem_dtr_raise_len == label_bytes && modem_rts_drop_len == label_bytes &&
              modem_rts_raise_len == label_bytes && modem_dtr_pulse_len == label_bytes &&
              modem_rts_pulse_len == label_bytes && modem_dtr_na_len == label_bytes &&
              modem_rts_na_len == label_bytes && modem_dtr_pulse_na_len == label_bytes &&
              modem_rts_pulse_na_len == label_bytes);

constexpr int16_t menu_x = 20;
constexpr int16_t menu_y = 1;

// The settings hold what the user chose, so that a reopening of the port
// (the parameter dialog) keeps it; a pulse ends with its line raised.
void act(int item) {
    switch (item) {
        case item_dtr:
            comm_settings.dtr_off = comm_settings.dtr_off ? 0 : 1;
            break;
        case item_rts:
            comm_settings.rts_off = comm_settings.rts_off ? 0 : 1;
            break;
        case item_dtr_pulse:
            if (com_pulse_modem_lines(com_mcr_dtr, core.pulse_ms) == 0) comm_settings.dtr_off = 0;
            return;
        case item_rts_pulse:
            if (com_pulse_modem_lines(com_mcr_rts, core.pulse_ms) == 0) comm_settings.rts_off = 0;
            return;
        default:
            return;
    }
    com_set_modem_lines(comm_settings.dtr_off == 0, comm_settings.rts_off == 0);
}

}  // namespace

void modem_menu() {
    const bool wired = bios_com_modem_wired(comm_settings.port);
    const char* labels[item_count];
    if (wired) {
        labels[item_dtr] = comm_settings.dtr_off ? modem_dtr_raise : modem_dtr_drop;
        labels[item_rts] = comm_settings.rts_off ? modem_rts_raise : modem_rts_drop;
        labels[item_dtr_pulse] = modem_dtr_pulse;
        labels[item_rts_pulse] = modem_rts_pulse;
    } else {
        labels[item_dtr] = modem_dtr_na;
        labels[item_rts] = modem_rts_na;
        labels[item_dtr_pulse] = modem_dtr_pulse_na;
        labels[item_rts_pulse] = modem_rts_pulse_na;
    }
    const menu_def def = {labels, "DRPS", label_bytes, item_count, 0, menu_x, menu_y};
    int handle = menu_open(&def);
    // Without memory for the screen under it the menu cannot be shown at all.
    if (handle < 0) return;
    int item = menu_select(handle);
    menu_close(handle);
    if (!wired || item < 0) return;
    act(item);
    status_refresh();
}
