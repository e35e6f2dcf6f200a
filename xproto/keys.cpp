// The transfers' keys: Alt-G and Alt-O with their protocol menu and names
// asked, and the answer to a host's ready receiver.
#include <cstring>

#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/window.h"
#include "tsubame_xproto_texts.h"
#include "xproto/xproto.h"
#include "xproto/xproto_inside.h"

namespace {

constexpr int names_max = 200;
constexpr int name_max = 50;

char typed[names_max + 1];

int key_ascii() {
    return kbd_read() & 0xFF;
}

const char* const menu_labels[] = {menu_zmodem, menu_ymodem, menu_xmodem, menu_kermit};

// The protocol chosen, or -1 for Esc.
int choose_protocol() {
    const menu_def def = {menu_labels, "ZYXK", menu_zmodem_len, 4, 0, 20, 4};
    int handle = menu_open(&def);
    if (handle < 0) return -1;
    int item = menu_select(handle);
    menu_close(handle);
    return item;
}

// The names to send, asked: 0, or -1 for Esc or nothing typed.
int ask_names(char* buffer, int max) {
    buffer[0] = '\0';
    const int fit = scr.screen_cols - 8;
    int r =
        input_line(send_prompt_title, screen_pos{2, 5}, buffer, max < fit ? max : fit, key_ascii);
    return r > 0 && buffer[0] != '\0' ? 0 : -1;
}

}  // namespace

int xproto_receive_key() {
    int protocol = choose_protocol();
    if (protocol < 0) return xproto_refused;
    if (protocol == xproto_xmodem) {
        // XMODEM carries no name: the user gives it.
        typed[0] = '\0';
        if (input_line(receive_prompt_title, screen_pos{10, 5}, typed, name_max, key_ascii) <= 0 ||
            typed[0] == '\0')
            return xproto_refused;
        return xproto_receive(protocol, nullptr, 0, typed);
    }
    return xproto_receive(protocol, nullptr, 0, nullptr);
}

int xproto_send_key() {
    int protocol = choose_protocol();
    if (protocol < 0) return xproto_refused;
    if (ask_names(typed, names_max) != 0) return xproto_refused;
    return xproto_send(protocol, typed, nullptr, 0);
}

int xproto_answer_receiver(const uint8_t* first, int len) {
    if (ask_names(typed, names_max) != 0) {
        // Refused: the host's rz is told to stop, so it ends.
        xproto_cancel_host(xproto_zmodem);
        return xproto_refused;
    }
    return xproto_send(xproto_zmodem, typed, first, len);
}
