// The questions asked while the host waits.
#include "xferui/prompts.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bplus/bplus.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/window.h"
#include "tsubame_xferui_texts.h"
#include "xferui/transfer_window.h"

namespace {

// Puts messages and questions over the transfer window and returns the answers. Each window is
// bracketed by transfer_window_covered(1) and (0), which keep a count, so every path that makes
// the first call must make the second or the transfer window stays undrawn. Keys come through
// keep_alive_getkey, called with 1 before the first key and with 0 for each one.
constexpr uint8_t question_attr = 0x0E;
constexpr int answer_max = 50;

int next_key() {
    return keep_alive_getkey(0);
}

}  // namespace

void tell_size_differs(uint32_t received, uint32_t announced) {
    if (received == announced) return;
    const bool is_short = received < announced;
    const char* what = is_short ? short_file_text : long_file_text;
    const size_t what_len = is_short ? short_file_text_len : long_file_text_len;
    // The text, the two numbers and the unit: well within a screen's width.
    char text[std::max(sizeof short_file_text, sizeof long_file_text) + 2 * 11 + sizeof unit_bytes];
    // Each number takes at most 10 digits, as in 4294967295, which with the slash explains the 11
    // per number.
    char* at = text;
    std::memcpy(at, what, what_len);
    at += what_len;
    at = format_decimal(received, at);
    *at++ = '/';
    at = format_decimal(announced, at);
    // sizeof takes in the closing zero, which ends the whole text.
    std::memcpy(at, unit_bytes, sizeof unit_bytes);
    transfer_window_covered(1);
    message_box(text);
    transfer_window_covered(0);
}

int ask_yes_no(const char* question) {
    if (question == nullptr) return 0;
    const int n = static_cast<int>(std::strlen(question));
    // Centred, two columns wider than the question and "(Y/N)".
    const int left = (scr.screen_cols - n - 5) / 2 - 1;
    const int top = scr.screen_rows - 5;
    if (scr.screen_cols - n - 5 < 0 || left < 0 || top < 0) return 0;
    int right = scr.screen_cols - left + 1;
    // A left edge of 0 or 1 would put the right one past the last column.
    if (right > scr.screen_cols - 1) right = scr.screen_cols - 1;
    const screen_rect rect = {static_cast<uint8_t>(left), static_cast<uint8_t>(top),
                              static_cast<uint8_t>(right),
                              static_cast<uint8_t>(scr.screen_rows - 3)};
    // Without its window the question is not asked: no is the answer that
    // deletes nothing.
    // Told first: the transfer window still on top draws what it holds back.
    transfer_window_covered(1);
    if (win_open(nullptr, &rect) < 0) {
        transfer_window_covered(0);
        return 0;
    }
    win_puts(question_attr, nullptr, question);
    win_puts(question_attr, nullptr, yes_no_suffix);

    keep_alive_getkey(1);
    int answer;
    for (;;) {
        const int16_t k = keep_alive_getkey(0);
        if (k == 'Y' || k == 'y') {
            answer = 1;
            break;
        }
        if (k == 'N' || k == 'n') {
            answer = 0;
            break;
        }
    }
    // Closed before the uncovering, which may draw the pending progress row into the window then
    // on top.
    win_close();
    transfer_window_covered(0);
    return answer;
}

int ask_file_name(char* buffer) {
    if (buffer == nullptr) return -1;
    // Emptied first, so a refusal for lack of room also leaves a valid string.
    buffer[0] = '\0';
    if (scr.screen_cols < 52 || scr.screen_rows < 6) return -1;
    const screen_pos at = {static_cast<uint8_t>((scr.screen_cols - 52) / 2),
                           static_cast<uint8_t>(scr.screen_rows - 6)};
    keep_alive_getkey(1);
    transfer_window_covered(1);
    const int r = input_line(file_name_title, at, buffer, answer_max, next_key);
    transfer_window_covered(0);
    if (r < 0) {
        buffer[0] = '\0';
        return -1;
    }
    cut_line_end(buffer);
    // Tested after the cut, so a line holding only CR or LF counts as empty.
    return buffer[0] == '\0' ? -1 : 0;
}

void cut_line_end(char* text) {
    if (text == nullptr) return;
    // Without a CR or LF, strcspn gives the full length and the zero lands on the existing one.
    text[std::strcspn(text, "\r\n")] = '\0';
}
