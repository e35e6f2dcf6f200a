// Pop-ups over the terminal screen: framed windows that other modules write
// into, keyboard-driven menus, and a one-line message box that waits for a
// key.
//
// Every pop-up saves the full-width screen rows it covers when it opens and
// writes them back when it closes, so whatever lies beneath (the terminal,
// the title bar, the backlog viewer, an older pop-up) reappears unchanged.
// Windows (16 at most) and menus (20 at most) live on two stacks and are
// closed in the reverse order of opening. Nothing is ever written outside
// the screen.
#pragma once

#include <cstdint>

#include "platform/pc.h"

constexpr int win_stack_size = 16;
constexpr int menu_stack_size = 20;

struct menu_def {
    const char* const* labels;  // item_count labels of at least label_len bytes each
    const char* hotkeys;        // one upper-case hot-key character per item
    int16_t label_len;          // bytes of each label shown
    int16_t item_count;
    int16_t selected;  // the item highlighted at opening (0-based)
    int16_t frame_x;   // the frame's left column
    int16_t frame_y;   // the frame's top row
};

// A frame on the rectangle's edges in attr (3Bh when attr is 0), with the
// title, when given, over the top edge from left + 1.
void draw_frame(const char* title, const screen_rect* rect, uint8_t attr);

// Opens a framed window with its inside blanked in 07h and the write
// position at the inside's top-left; the hardware cursor does not move.
// A rectangle reaching past the screen's right or bottom edge is cut there.
// >= 0, or -1 (nothing drawn) when the stack is full, there is no memory, or
// the rectangle leaves no inside on the screen.
int win_open(const char* title, const screen_rect* rect);
void win_close();  // the top window; nothing when none is open
// Relative to the inside of the top window, unbounded; what is written
// while the position is outside the inside is not drawn.
void win_locate(const screen_pos* pos);
// One byte at the write position of the top window: wraps past the inside's
// right column and scrolls on its last row; a double-byte character is drawn
// with its trail byte and never starts in the last column; 08h back one
// (nothing erased), 0Dh to the first column, 0Ah down and to the first
// column, other control codes ignored. A lead byte waits across calls and
// windows; one whose next byte is no trail byte shows as "?".
void win_putc(const screen_cell* cell);
void win_puts(uint8_t attr, const screen_pos* pos, const char* text);  // pos may be null
// Down one row, scrolling the inside up (07h) on its last row.
void win_linefeed();

// Shows the menu (frame from (frame_x, frame_y) to (frame_x + label_len + 3,
// frame_y + item_count + 1); each row the hot key, a vertical line and the
// label): its handle, or -1 with nothing drawn when there is no memory, 20
// menus are open, or the menu would not lie wholly on the screen or has its
// selected item outside its items.
int menu_open(const menu_def* def);
// Lets the user choose (arrows wrapping, Enter, hot keys in either case
// choosing at once): the item, which the open menu then highlights first on
// the next call, or -1 for Esc or a handle that is not open.
int menu_select(int handle);
// 0, or -1 (nothing done) unless handle is the top menu.
int menu_close(int handle);

// Shows the text in a box across the middle of the screen until a key is
// pressed. Nothing is shown, and no key taken, when it is longer than the
// screen's width less two.
void message_box(const char* text);

// A window or a menu is open (its save holds the screen as it was).
bool windows_open();

// Empties both stacks without drawing, freeing their saves. For tests.
void windows_reset();
