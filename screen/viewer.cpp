// The backlog viewer and the backlog save.
//
// The pane's height is view_lines, read afresh by every operation. While
// the pane is open view_top stays within the lines held and the pane's last
// row shows line -1 at the newest; the terminal's new lines keep it there.
#include "screen/viewer.h"

#include <algorithm>

#include "platform/dos.h"
#include "platform/keycodes.h"
#include "screen/ansi.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"

namespace {

constexpr char bar_text[] = " BACK LOG ";
constexpr int bar_text_len = sizeof bar_text - 1;

int pane_height() {
    return screen_settings.view_lines;
}

const uint8_t* slot_of(int relative) {
    return scr.backlog.lines + backlog_slot(static_cast<int16_t>(relative)) * backlog_slot_size;
}

// The codes the video BIOS carries out instead of showing them. In a line
// they can only be the trail byte of a malformed pair, which the terminal
// never showed either.
bool bios_command(uint8_t b) {
    return b == 0x07 || b == 0x08 || b == 0x0A || b == 0x0D;
}

// Writes finished line r at pane row i; the cells right of it are left as
// they are, so callers blank the row first. Each byte goes to its own
// column: the runs between BIOS commands are written, the commands' cells
// left as they are, so a host's malformed pair never rings the bell or moves
// the rest of its line over other cells, the bar or the terminal's rows.
void draw_line(int r, int i, uint8_t attr) {
    if (r < -scr.backlog.line_count || r > -1) return;  // not held: its slot is someone else's
    const uint8_t* slot = slot_of(r);
    int len = std::min<int>(slot[0], term_columns);
    screen_pos at = {0, static_cast<uint8_t>(scr.viewer_pane.top + i)};
    int start = 0;
    for (int c = 0; c <= len; ++c) {
        if (c < len && !bios_command(slot[1 + c])) continue;
        if (c > start) {
            at.col = static_cast<uint8_t>(start);
            vid_puts_far(attr, &at, c - start, slot + 1 + start);
        }
        start = c + 1;
    }
}

void draw_bar(int h) {
    screen_pos at = {0, static_cast<uint8_t>(h + 1)};
    vid_puts(screen_settings.color3, &at, bar_text_len, bar_text);
    const char rule = static_cast<char>(box_horizontal);
    for (int col = bar_text_len; col < scr.screen_cols; ++col) {
        at.col = static_cast<uint8_t>(col);
        vid_puts(screen_settings.color3, &at, 1, &rule);
    }
}

// The pane's line rows, the bar left out.
screen_rect pane_lines(int h) {
    return {0, 1, static_cast<uint8_t>(scr.screen_cols - 1), static_cast<uint8_t>(h)};
}

void redraw_pane(int h) {
    screen_rect rows = pane_lines(h);
    vid_scroll_up(0, &rows, screen_settings.color2_back);
    for (int i = 0; i < h; ++i) draw_line(scr.view_top + i, i, screen_settings.color2);
}

}  // namespace

void viewer_reset() {
    scr.viewer_open = false;
    scr.view_top = 0;
    scr.viewer_pane = {0, 0, 0, 0};
}

int viewer_enter() {
    int h = pane_height();
    if (h + 2 > scr.backlog.line_count || scr.viewer_open) return -1;
    scr.viewer_open = true;

    // The terminal's text moves down with the cursor, so the current line
    // stays under it, just below the bar. The ANSI terminal's screen stays
    // where the host put it: the pane covers its top rows until it closes.
    bool ansi = ansi_active();
    if (!ansi && scr.term_cursor.row < h + 2) {
        int down = h + 2 - scr.term_cursor.row;
        vid_scroll_down(down, &scr.term_region, screen_settings.color1_back);
        scr.term_cursor.row = static_cast<uint8_t>(h + 2);
    }
    scr.viewer_pane = {0, 1, static_cast<uint8_t>(scr.screen_cols - 1),
                       static_cast<uint8_t>(h + 1)};
    if (!ansi) scr.term_region.top = static_cast<uint8_t>(h + 2);
    vid_scroll_up(0, &scr.viewer_pane, screen_settings.color2_back);

    // The newest finished line stays out of the pane at first.
    scr.view_top =
        static_cast<int16_t>(std::max(-h - 1, -static_cast<int>(scr.backlog.line_count)));
    for (int i = 0; i < h && scr.view_top + i < 0; ++i)
        draw_line(scr.view_top + i, i, screen_settings.color2);
    draw_bar(h);
    if (ansi)
        ansi_flush();  // the cursor hides while it is under the pane
    else
        vid_set_cursor(&scr.term_cursor);
    return 0;
}

void viewer_leave() {
    if (!scr.viewer_open) return;
    if (ansi_active()) {
        scr.viewer_open = false;
        ansi_touch_all();
        ansi_flush();
        return;
    }
    int h = pane_height();
    vid_scroll_up(0, &scr.viewer_pane, screen_settings.color1_back);

    // Rows from the region's top down to the cursor: the row just above the
    // region shows line -k again, row 1 line -k - h.
    int k = scr.term_cursor.row - scr.term_region.top + 1;
    if (k + h <= scr.backlog.line_count)
        for (int i = 0; i <= h; ++i) draw_line(-h - k + i, i, screen_settings.color1);

    scr.term_region.top = 1;
    vid_set_cursor(&scr.term_cursor);
    scr.viewer_open = false;
}

int viewer_line_back() {
    if (!scr.viewer_open || scr.view_top - 1 < -scr.backlog.line_count) return -1;
    screen_rect rows = pane_lines(pane_height());
    vid_scroll_down(1, &rows, screen_settings.color2_back);
    scr.view_top = static_cast<int16_t>(scr.view_top - 1);
    draw_line(scr.view_top, 0, screen_settings.color2);
    return 0;
}

int viewer_line_forward() {
    int h = pane_height();
    if (!scr.viewer_open || scr.view_top + 1 + h > 0) return -1;
    screen_rect rows = pane_lines(h);
    vid_scroll_up(1, &rows, screen_settings.color2_back);
    scr.view_top = static_cast<int16_t>(scr.view_top + 1);
    draw_line(scr.view_top + h - 1, h - 1, screen_settings.color2);
    return 0;
}

void viewer_page_back() {
    if (!scr.viewer_open) return;
    int h = pane_height();
    scr.view_top =
        static_cast<int16_t>(std::max(scr.view_top - h, -static_cast<int>(scr.backlog.line_count)));
    redraw_pane(h);
}

void viewer_page_forward() {
    if (!scr.viewer_open) return;
    int h = pane_height();
    // Paging stops with line -2 at the bottom, as at opening; only a line
    // step brings line -1 in.
    if (scr.view_top + 2 * h + 1 > 0)
        scr.view_top = static_cast<int16_t>(-h - 1);
    else
        scr.view_top = static_cast<int16_t>(scr.view_top + h);
    redraw_pane(h);
}

int backlog_save(const char* name) {
    dos_file* f = dos_open(name, "ab");
    if (f == nullptr) return -1;

    // The line in progress is current only up to the cursor: its length
    // byte still counts the slot's previous line. After a failed write the
    // rest is dropped, so a full disk is reported once.
    bool ok = true;
    // The ANSI terminal's lines reach the backlog whole, as they scroll off.
    int last = ansi_active() ? -1 : 0;
    for (int r = -scr.backlog.line_count; r <= last && ok; ++r) {
        const uint8_t* slot = slot_of(r);
        int len = std::min<int>(r == 0 ? scr.term_cursor.col : slot[0], term_columns);
        ok = dos_write(f, slot + 1, len) == len && dos_write(f, "\r\n", 2) == 2;
    }
    if (dos_close(f) != 0) ok = false;
    return ok ? 0 : -1;
}

namespace {

using viewer_action = void (*)();

void save_key() {
    backlog_save(backlog_save_name);
}
void enter_key() {
    viewer_enter();
}
void line_back_key() {
    viewer_line_back();
}
void line_forward_key() {
    viewer_line_forward();
}

// The cursor keys never reach the host: towards older text they open the
// viewer, towards newer text they do nothing while it is closed.
struct viewer_key_row {
    uint16_t key;               // an extended key; its scan code decides
    viewer_action when_closed;  // null: nothing
    viewer_action when_open;
};

constexpr viewer_key_row viewer_keys[] = {
    {key_alt_w, save_key, save_key},
    {key_alt_e, enter_key, line_back_key},
    {key_up, enter_key, line_back_key},
    {key_alt_r, enter_key, viewer_page_back},
    {key_page_up, enter_key, viewer_page_back},
    {key_shift_page_up, enter_key, viewer_page_back},
    {key_left, enter_key, viewer_page_back},
    {key_home, enter_key, nullptr},
    {key_alt_z, nullptr, viewer_leave},
    {key_end, nullptr, viewer_leave},
    {key_alt_x, nullptr, line_forward_key},
    {key_down, nullptr, line_forward_key},
    {key_alt_c, nullptr, viewer_page_forward},
    {key_page_down, nullptr, viewer_page_forward},
    {key_shift_page_down, nullptr, viewer_page_forward},
    {key_right, nullptr, viewer_page_forward},
};

}  // namespace

bool viewer_key(uint8_t scan) {
    for (const viewer_key_row& row : viewer_keys) {
        if (key_scan(row.key) != scan) continue;
        viewer_action action = scr.viewer_open ? row.when_open : row.when_closed;
        if (action != nullptr) action();
        return true;
    }
    return false;
}
