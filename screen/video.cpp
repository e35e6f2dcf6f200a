// The screen and keyboard primitives over the video and keyboard BIOS.
#include "screen/video.h"

#include "platform/dos.h"

uint16_t dbcs_first_range() {
    return dos_dbcs_first_word();
}

// The false leaves the cursor out of the write; a caller that wants it moved sets it itself or
// uses vid_puts_move.
void vid_puts(uint8_t attr, const screen_pos* pos, int len, const char* text) {
    bios_write_string(attr, *pos, len, reinterpret_cast<const uint8_t*>(text), false);
}

// The true makes the cursor follow the text. put_shown and put_run in the terminal rely on this:
// they advance their own column without a vid_set_cursor, since pos is only read here.
void vid_puts_move(uint8_t attr, const screen_pos* pos, int len, const char* text) {
    bios_write_string(attr, *pos, len, reinterpret_cast<const uint8_t*>(text), true);
}

// A count of 0 blanks the whole rectangle with fill_attr, which is how screen_setup clears the
// screen.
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

// Takes no position: the cells go at the cursor, so it must be set first, as draw_title_bar does
// for each column.
void vid_fill_cell(const screen_cell* cell, int count) {
    bios_write_cell_repeat(*cell, count);
}

void vid_save_rect(const screen_rect* rect, screen_cell* buffer) {
    // Both edges are inclusive: columns 0 to 79 give 80, and rows 1 to 13 then need 13 * 80 = 1040
    // cells in buffer.
    int width = rect->right - rect->left + 1;
    // An int row can pass a bottom of 255 and end the loop; a byte would wrap to 0.
    for (int row = rect->top; row <= rect->bottom; ++row) {
        bios_read_cells({rect->left, static_cast<uint8_t>(row)}, width, buffer);
        buffer += width;
    }
}

// The buffer carries no shape, so rect must have the width and height it was saved with.
void vid_restore_rect(const screen_rect* rect, const screen_cell* buffer) {
    int width = rect->right - rect->left + 1;
    for (int row = rect->top; row <= rect->bottom; ++row) {
        bios_write_cells({rect->left, static_cast<uint8_t>(row)}, width, buffer);
        buffer += width;
    }
}

void vid_save_rect_unicode(const screen_rect* rect, screen_cell* buffer, uint32_t* codes) {
    vid_save_rect(rect, buffer);
    int width = rect->right - rect->left + 1;
    for (int row = rect->top; row <= rect->bottom; ++row) {
        // Codes are packed row by row like the cells, so one index serves both arrays.
        bios_read_codes({rect->left, static_cast<uint8_t>(row)}, width, codes);
        codes += width;
    }
}

void vid_restore_rect_unicode(const screen_rect* rect, const screen_cell* buffer,
                              const uint32_t* codes) {
    int width = rect->right - rect->left + 1;
    for (int row = rect->top; row <= rect->bottom; ++row) {
        bios_write_cells_unicode({rect->left, static_cast<uint8_t>(row)}, width, buffer, codes);
        buffer += width;
        codes += width;
    }
}

void vid_write_row_unicode(const screen_pos* pos, int count, const screen_cell* cells,
                           const uint32_t* codes) {
    bios_write_cells_unicode(*pos, count, cells, codes);
}

uint16_t kbd_peek() {
    return bios_kbd_peek();
}

uint16_t kbd_read() {
    return bios_kbd_read();
}

void kbd_set_keypad(bool application) {
    bios_kbd_set_keypad(application);
}
