// The screen and keyboard primitives over the video and keyboard BIOS, and
// the frame drawn once at start-up.
#include "screen/video.h"

#include "platform/dos.h"
#include "screen/ansi.h"
#include "screen/input.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/viewer.h"
#include "screen/window.h"
#include "tsubame_screen_texts.h"

// Thin wrappers pass screen and keyboard requests to the BIOS layer, and the start-up code uses
// them to lay out the first screen. The wrappers keep no state; sizes, cursor and region live in
// scr, which the terminal, viewer and window code read and change directly. screen_measure has to
// run before screen_setup, which derives its edges by subtracting from the sizes: a width of 0
// would give a right edge of 255.
screen_settings_t screen_settings = screen_defaults;

screen_state scr;

void screen_reset() {
    scr.screen_cols = 0;
    scr.screen_rows = 0;
    scr.term_cursor = {0, 0};
    scr.term_region = {0, 0, 0, 0};
}

// Saved window bands are freed here, not drawn back. The screen size goes to zero too, so
// screen_measure is needed again before screen_setup.
void screen_state_reset() {
    backlog_reset();
    ansi_reset();
    viewer_reset();
    windows_reset();
    input_reset();
    screen_reset();
}

uint16_t dbcs_first_range() {
    return dos_dbcs_first_word();
}

void vid_puts(uint8_t attr, const screen_pos* pos, int len, const char* text) {
    bios_write_string(attr, *pos, len, reinterpret_cast<const uint8_t*>(text), false);
}

// Differs from vid_puts only in the last argument, which makes the cursor follow the text.
void vid_puts_move(uint8_t attr, const screen_pos* pos, int len, const char* text) {
    bios_write_string(attr, *pos, len, reinterpret_cast<const uint8_t*>(text), true);
}

void vid_puts_far(uint8_t attr, const screen_pos* pos, int len, const uint8_t* text) {
    bios_write_string(attr, *pos, len, text, false);
}

void vid_scroll_up(int count, const screen_rect* rect, uint8_t fill_attr) {
    bios_scroll_up(count, *rect, fill_attr);
}

void vid_scroll_down(int count, const screen_rect* rect, uint8_t fill_attr) {
    bios_scroll_down(count, *rect, fill_attr);
}

void vid_get_cursor(screen_pos* pos) {
    *pos = bios_get_cursor();
}

void vid_set_cursor(const screen_pos* pos) {
    bios_set_cursor(*pos);
}

void vid_show_cursor(bool shown) {
    bios_show_cursor(shown);
}

void vid_fill_cell(const screen_cell* cell, int count) {
    bios_write_cell_repeat(*cell, count);
}

void vid_save_rect(const screen_rect* rect, screen_cell* buffer) {
    // Both edges are inclusive: columns 0 to 79 give 80 cells.
    int width = rect->right - rect->left + 1;
    for (int row = rect->top; row <= rect->bottom; ++row) {
        bios_read_cells({rect->left, static_cast<uint8_t>(row)}, width, buffer);
        buffer += width;
    }
}

// The buffer carries no dimensions, so the rectangle must have the width and height it was saved
// with.
void vid_restore_rect(const screen_rect* rect, const screen_cell* buffer) {
    int width = rect->right - rect->left + 1;
    for (int row = rect->top; row <= rect->bottom; ++row) {
        bios_write_cells({rect->left, static_cast<uint8_t>(row)}, width, buffer);
        buffer += width;
    }
}

uint16_t kbd_peek() {
    return bios_kbd_peek();
}

uint16_t kbd_read() {
    return bios_kbd_read();
}

void io_recovery() {}

void screen_measure() {
    // The BIOS stores the number of the last row, so 24 means 25 rows; the columns are stored as a
    // count.
    scr.screen_rows = static_cast<uint16_t>(bios_data_byte(bda_last_row) + 1);
    scr.screen_cols = bios_data_word(bda_screen_cols);
}

int screen_setup() {
    if (backlog_init() < 0) return -1;

    uint8_t right = static_cast<uint8_t>(scr.screen_cols - 1);
    scr.term_cursor = {0, 1};
    // On 80 by 25 this gives columns 0 to 79 and rows 1 to 23.
    scr.term_region = {0, 1, right, static_cast<uint8_t>(scr.screen_rows - 2)};

    screen_rect whole = {0, 0, right, static_cast<uint8_t>(scr.screen_rows - 1)};
    // A count of 0 blanks the whole rectangle instead of scrolling it.
    vid_scroll_up(0, &whole, screen_settings.color1_back);

    screen_pos home = {0, 0};
    vid_set_cursor(&home);
    vid_puts(screen_settings.color4, &home, title_text_len, title_text);

    // The rule runs on to the right edge, whatever the width.
    const screen_cell rule = {box_horizontal, screen_settings.color4};
    for (int col = title_text_len; col < scr.screen_cols; ++col) {
        screen_pos at = {static_cast<uint8_t>(col), 0};
        // vid_fill_cell takes no position and writes at the cursor, so the cursor is placed before
        // each cell.
        vid_set_cursor(&at);
        vid_fill_cell(&rule, 1);
    }

    scr.viewer_open = false;
    // Drawing the rule left the cursor in the title row.
    vid_set_cursor(&scr.term_cursor);
    // The ANSI terminal keeps a screen of its own below the title bar.
    if (screen_settings.ansi && ansi_start() < 0) return -1;
    return 0;
}
