// Command keys: scan code → action, after the backlog viewer's keys; and the
// main menu.
#include "core/commands.h"

#include "core/actions.h"
#include "core/console.h"
#include "core/core_state.h"
#include "core/hex_send.h"
#include "core/modem_menu.h"
#include "core/param_dialog.h"
#include "core/session.h"
#include "platform/keycodes.h"
#include "screen/ansi.h"
#include "screen/hexview.h"
#include "screen/screen_state.h"
#include "screen/viewer.h"
#include "screen/window.h"
#include "tsubame_core_menu_texts.h"
#include "xferui/transfer_window.h"
#include "xproto/xproto.h"

namespace {

// An action gives the key-string count (Alt-F) or 0. Results of the actions
// themselves (a movement that cannot be made, a break already on) are
// dropped here.
using action_fn = int (*)(char* buffer);

int act_quit(char*) {
    quit_program();
}
int act_autotype(char*) {
    autotype_toggle();
    return 0;
}
int act_log(char*) {
    log_toggle();
    return 0;
}
int act_params(char*) {
    param_dialog();
    return 0;
}
int act_shell(char*) {
    shell_escape();
    return 0;
}
// Without a buffer a send is waiting for the line: no prompt then.
int act_key_string(char* buffer) {
    return buffer ? key_string_input(buffer) : 0;
}
int act_break(char*) {
    send_break();
    return 0;
}
int act_transfer(char*) {
    transfer_window(xproto_settings.download_dir);
    return 0;
}
// ZMODEM, YMODEM, XMODEM or Kermit; Alt-Q during one ends the program.
void external_receive() {
    if (xproto_receive_key() == xproto_quit) quit_program();
}
void external_send() {
    if (xproto_send_key() == xproto_quit) quit_program();
}
int act_receive(char*) {
    external_receive();
    return 0;
}
int act_send(char*) {
    external_send();
    return 0;
}
int act_hexview(char*) {
    console_toggle_hexview();
    return 0;
}
// As the key string: no prompt while a send waits.
int act_hex_send(char* buffer) {
    if (buffer) hex_send();
    return 0;
}
int act_menu(char*) {
    main_menu();
    return 0;
}
int act_modem(char*) {
    modem_menu();
    return 0;
}

struct command_row {
    uint16_t key;  // an extended key; its scan code decides
    action_fn action;
};

// The same with the viewer open or closed; the backlog's own keys are the
// viewer's.
constexpr command_row command_table[] = {
    {key_alt_q, act_quit},       {key_alt_t, act_autotype}, {key_alt_u, act_transfer},
    {key_alt_d, act_transfer},   {key_alt_p, act_params},   {key_alt_s, act_shell},
    {key_alt_f, act_key_string}, {key_alt_l, act_log},      {key_alt_b, act_break},
    {key_f1, act_menu},          {key_alt_1, act_menu},     {key_alt_g, act_receive},
    {key_alt_o, act_send},       {key_alt_m, act_modem},    {key_alt_h, act_hexview},
    {key_alt_n, act_hex_send},
};

// The main menu's items; the log and auto-type labels follow their state
// each time the menu opens.
constexpr int menu_item_log = 1;
constexpr int menu_item_autotype = 2;
constexpr int menu_item_hexview = 7;
const char* menu_labels[] = {
    menu_label_params,   menu_label_log_open, menu_label_autotype_start, menu_label_bplus,
    menu_label_receive,  menu_label_send,     menu_label_shell,          menu_label_hexview_on,
    menu_label_hex_send, menu_label_modem,    menu_label_quit,
};
constexpr int16_t menu_items = sizeof(menu_labels) / sizeof(menu_labels[0]);
constexpr int16_t menu_label_bytes = menu_label_params_len;

// What each item runs with the menu still on the screen (their windows sit
// beside it); the menu closes after. Null: only the menu closes.
using menu_action = void (*)();
// The hex view changes the region beneath the menu: it runs once the menu is closed.
constexpr menu_action menu_actions[menu_items] = {
    param_dialog, log_toggle, autotype_toggle, nullptr,    nullptr,      nullptr,
    shell_escape, nullptr,    hex_send,        modem_menu, quit_program,
};
// The transfers are no dialogs beside the menu: the menu closes before they run.
constexpr int menu_item_transfer = 3;
constexpr int menu_item_receive = 4;
constexpr int menu_item_send = 5;

// The extended key of a scan code: no character code.
uint16_t key_of_scan(uint8_t scan) {
    return static_cast<uint16_t>(scan << 8);
}

}  // namespace

bool command_key_goes_to_host(uint8_t scan) {
    char bytes[ansi_key_bytes_max];
    return ansi_active() && !scr.viewer_open && ansi_key_bytes(key_of_scan(scan), bytes) > 0;
}

int command_key(uint8_t scan, char* buffer) {
    // With the ANSI terminal the cursor and editing keys are the host's
    // while the viewer is closed; an open viewer keeps them.
    if (command_key_goes_to_host(scan)) {
        if (buffer == nullptr) return 0;
        int n = ansi_key_bytes(key_of_scan(scan), buffer);
        buffer[n] = '\0';
        return n;
    }
    if (viewer_key(scan)) return 0;
    for (const command_row& row : command_table) {
        if (key_scan(row.key) != scan) continue;
        return row.action(buffer);
    }
    return 0;
}

void main_menu() {
    menu_labels[menu_item_log] = core.log_file ? menu_label_log_close : menu_label_log_open;
    menu_labels[menu_item_autotype] =
        core.autotype_file ? menu_label_autotype_stop : menu_label_autotype_start;
    menu_labels[menu_item_hexview] =
        hexview_active() ? menu_label_hexview_off : menu_label_hexview_on;
    const menu_def def = {menu_labels, "PLTBGOSHNMQ", menu_label_bytes, menu_items, 0, 0, 1};
    int handle = menu_open(&def);
    // Without memory for the screen under it the menu cannot be shown at all.
    if (handle < 0) return;
    int item = menu_select(handle);
    if (item == menu_item_transfer || item == menu_item_receive || item == menu_item_send) {
        menu_close(handle);
        if (item == menu_item_transfer) transfer_window(xproto_settings.download_dir);
        if (item == menu_item_receive) external_receive();
        if (item == menu_item_send) external_send();
        return;
    }
    if (item >= 0 && item < menu_items && menu_actions[item]) menu_actions[item]();
    menu_close(handle);
    if (item == menu_item_hexview) console_toggle_hexview();
}
