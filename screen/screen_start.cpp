// The screen module's state defined, the screen's start and the one reset
// of all its state: above every other unit of the module, as they reach
// them all.
#include "platform/dos.h"
#include "screen/ansi.h"
#include "screen/backlog.h"
#include "screen/input.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "screen/window.h"
#include "tsubame_screen_texts.h"

screen_settings_t screen_settings = screen_defaults;

screen_state scr;

void screen_reset() {
    scr.screen_cols = 0;
    scr.screen_rows = 0;
    scr.term_cursor = {0, 0};
    scr.term_region = {0, 0, 0, 0};
}

void screen_state_reset() {
    backlog_reset();
    ansi_reset();
    viewer_reset();
    windows_reset();
    input_reset();
    screen_reset();
}

void screen_measure() {
    scr.screen_rows = static_cast<uint16_t>(bios_data_byte(bda_last_row) + 1);
    scr.screen_cols = bios_data_word(bda_screen_cols);
}

int screen_setup() {
    if (backlog_init() < 0) return -1;

    uint8_t right = static_cast<uint8_t>(scr.screen_cols - 1);
    scr.term_cursor = {0, 1};
    scr.term_region = {0, 1, right, static_cast<uint8_t>(scr.screen_rows - 2)};

    screen_rect whole = {0, 0, right, static_cast<uint8_t>(scr.screen_rows - 1)};
    vid_scroll_up(0, &whole, screen_settings.color1_back);

    screen_pos home = {0, 0};
    vid_set_cursor(&home);
    vid_puts(screen_settings.color4, &home, title_text_len, title_text);

    // The rule runs on to the right edge, whatever the width.
    const screen_cell rule = {box_horizontal, screen_settings.color4};
    for (int col = title_text_len; col < scr.screen_cols; ++col) {
        screen_pos at = {static_cast<uint8_t>(col), 0};
        vid_set_cursor(&at);
        vid_fill_cell(&rule, 1);
    }

    scr.viewer_open = false;
    vid_set_cursor(&scr.term_cursor);
    // The ANSI terminal keeps a screen of its own below the title bar.
    if (screen_settings.ansi && ansi_start() < 0) return -1;
    return 0;
}
