// The hex send: the parser of the digits, and the prompt that sends them.
#include "core/hex_send.h"

#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/session.h"
#include "platform/sjis_class.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/window.h"
#include "tsubame_core_menu_texts.h"

namespace {

constexpr int prompt_col = 20;
constexpr int prompt_row = 10;  // the row of the menu's item
constexpr int text_max = 200;

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The box for a fault at text[bad]: the character (a Shift-JIS one whole)
// and which character of the text it is.
void show_fault(const char* text, int bad, int error) {
    int number = 1;
    for (int i = 0; i < bad; ++i, ++number)
        if (sjis_lead_byte(static_cast<uint8_t>(text[i])) && text[i + 1] != '\0') ++i;
    int len = sjis_lead_byte(static_cast<uint8_t>(text[bad])) && text[bad + 1] != '\0' ? 2 : 1;
    char box[120];
    std::snprintf(box, sizeof box, "%s\"%.*s\" (%d%s) ",
                  error == hex_lone_digit ? hex_lone_digit_box : hex_bad_digit_box, len, text + bad,
                  number, hex_fault_place);
    message_box(box);
}

}  // namespace

int hex_parse(const char* text, uint8_t* out, int out_size, int* bad) {
    int count = 0;
    for (int i = 0; text[i] != '\0';) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        int high = digit_value(text[i]);
        if (high < 0) {
            *bad = i;
            return hex_bad_digit;
        }
        int low = text[i + 1] == '\0' ? -1 : digit_value(text[i + 1]);
        if (low < 0) {
            // A blank or the end after the first digit: a lone one; anything
            // else is a bad character in its own right.
            bool lone = text[i + 1] == '\0' || is_blank(text[i + 1]);
            *bad = lone ? i : i + 1;
            return lone ? hex_lone_digit : hex_bad_digit;
        }
        if (count < out_size) out[count] = static_cast<uint8_t>(high << 4 | low);
        ++count;
        i += 2;
    }
    return count < out_size ? count : out_size;
}

void hex_send() {
    char text[text_max + 1] = "";
    int room = scr.screen_cols - prompt_col - 3;
    int max_len = room < text_max ? room : text_max;
    for (;;) {
        if (input_line(hex_send_title, screen_pos{prompt_col, prompt_row}, text, max_len,
                       read_key_ascii) <= 0)
            return;
        uint8_t bytes[text_max / 2];
        int bad = 0;
        int n = hex_parse(text, bytes, static_cast<int>(sizeof bytes), &bad);
        if (n >= 0) {
            console_send_raw(bytes, n);
            return;
        }
        show_fault(text, bad, n);
    }
}
