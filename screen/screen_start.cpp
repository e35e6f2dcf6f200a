// The screen module's state defined, the screen's start and the one reset
// of all its state: above every other unit of the module, as they reach
// them all.
#include "platform/dos.h"
#include "screen/ansi.h"
#include "screen/backlog.h"
#include "screen/hexview.h"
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

namespace {

// The title bar across row 0; the rule runs on to the right edge, whatever
// the width.
void draw_title_bar() {
    screen_pos home = {0, 0};
    vid_set_cursor(&home);
    vid_puts(screen_settings.color4, &home, title_text_len, title_text);
    const screen_cell rule = {box_horizontal, screen_settings.color4};
    for (int col = title_text_len; col < scr.screen_cols; ++col) {
        screen_pos at = {static_cast<uint8_t>(col), 0};
        vid_set_cursor(&at);
        vid_fill_cell(&rule, 1);
    }
}

int clamp_side(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

int screen_setup() {
    if (backlog_init() < 0) return -1;

    uint8_t right = static_cast<uint8_t>(scr.screen_cols - 1);
    scr.term_cursor = {0, 1};
    scr.term_region = {0, 1, right, static_cast<uint8_t>(scr.screen_rows - 2)};

    screen_rect whole = {0, 0, right, static_cast<uint8_t>(scr.screen_rows - 1)};
    vid_scroll_up(0, &whole, screen_settings.color1_back);
    draw_title_bar();

    scr.viewer_open = false;
    vid_set_cursor(&scr.term_cursor);
    // The ANSI terminal keeps a screen of its own below the title bar.
    if (screen_settings.ansi && ansi_start() < 0) return -1;
    return 0;
}

bool screen_follow_window() {
    // The plain terminal keeps its frame; a viewer, a hex view or a pop-up
    // holds rows laid out for the old size, so the new one waits for them.
    if (!ansi_active() || scr.viewer_open || hexview_active() || windows_open()) return false;
    int cols = 0;
    int rows = 0;
    bios_window_size(&cols, &rows);
    cols = clamp_side(cols, screen_min_cols, screen_max_side);
    rows = clamp_side(rows, screen_min_rows, screen_max_side);
    if (cols == scr.screen_cols && rows == scr.screen_rows) return false;
    const uint16_t old_cols = scr.screen_cols;
    const uint16_t old_rows = scr.screen_rows;
    scr.screen_cols = static_cast<uint16_t>(cols);
    scr.screen_rows = static_cast<uint16_t>(rows);
    if (ansi_resize() < 0) {
        scr.screen_cols = old_cols;
        scr.screen_rows = old_rows;
        return false;
    }
    bios_set_video_size(cols, rows);
    scr.term_region = {0, 1, static_cast<uint8_t>(cols - 1), static_cast<uint8_t>(rows - 2)};
    // Every cell of the region is the ANSI terminal's to draw again; the
    // title bar takes the new width.
    draw_title_bar();
    ansi_flush();
    return true;
}
