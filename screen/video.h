// The screen and keyboard primitives, the bottom of the screen module.
//
// Every screen operation is one video BIOS call; every key comes from the
// keyboard BIOS. Positions are whole-screen cells, rectangles are inclusive,
// saved cells are {character, attribute} pairs row after row, a Shift-JIS
// double-byte character is two bytes and two cells.
#pragma once

#include <cstdint>

#include "platform/pc.h"

// Fixed attributes.
constexpr uint8_t attr_window = 0x07;     // a new window's interior, lines scrolled into it
constexpr uint8_t attr_frame = 0x3B;      // default window frame
constexpr uint8_t attr_bright = 0x0F;     // menu items, typed text, plain received characters
constexpr uint8_t attr_highlight = 0xF0;  // the chosen menu item
constexpr uint8_t attr_alert_frame = 0xC0;
constexpr uint8_t attr_alert_text = 0xCF;

// Box pieces of the screen font.
constexpr uint8_t box_top_left = 0x01;
constexpr uint8_t box_top_right = 0x02;
constexpr uint8_t box_bottom_left = 0x03;
constexpr uint8_t box_bottom_right = 0x04;
constexpr uint8_t box_vertical = 0x05;
constexpr uint8_t box_horizontal = 0x06;
// The tees and the cross, which the line-drawing set of a VT terminal needs
// beside the corners and lines above.
constexpr uint8_t box_left_tee = 0x10;    // the vertical line with a stroke to the right
constexpr uint8_t box_right_tee = 0x11;   // ... to the left
constexpr uint8_t box_bottom_tee = 0x12;  // the horizontal line with a stroke up
constexpr uint8_t box_top_tee = 0x13;     // ... down
constexpr uint8_t box_cross = 0x14;

// The first word of the double-byte lead-byte table; 0 when not in Japanese mode.
uint16_t dbcs_first_range();

void vid_puts(uint8_t attr, const screen_pos* pos, int len, const char* text);
void vid_puts_move(uint8_t attr, const screen_pos* pos, int len, const char* text);
void vid_scroll_up(int count, const screen_rect* rect, uint8_t fill_attr);
void vid_scroll_down(int count, const screen_rect* rect, uint8_t fill_attr);
void vid_get_cursor(screen_pos* pos);
void vid_set_cursor(const screen_pos* pos);
// Shows or hides the cursor (a host may ask for either).
void vid_show_cursor(bool shown);
void vid_fill_cell(const screen_cell* cell, int count);
// A buffer for a rectangle holds (right-left+1) * (bottom-top+1) cells.
void vid_save_rect(const screen_rect* rect, screen_cell* buffer);
void vid_restore_rect(const screen_rect* rect, const screen_cell* buffer);
// As those, with the code points beside the cells (as many as the cells), so
// that what a UTF-8 host showed comes back as it was.
void vid_save_rect_unicode(const screen_rect* rect, screen_cell* buffer, uint32_t* codes);
void vid_restore_rect_unicode(const screen_rect* rect, const screen_cell* buffer,
                              const uint32_t* codes);
// count cells from pos with the code points of the characters their bytes
// cannot say (0 where the byte stands); see bios_write_cells_unicode.
void vid_write_row_unicode(const screen_pos* pos, int count, const screen_cell* cells,
                           const uint32_t* codes);

uint16_t kbd_peek();                    // the waiting key (left waiting), or 0
uint16_t kbd_read();                    // waits for a key and takes it
void kbd_set_keypad(bool application);  // the keypad's keys told apart from the top row's
