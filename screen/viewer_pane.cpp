// The backlog viewer's pane. While the pane is open view_top stays within
// the lines held and the pane's last row shows line -1 at the newest; the
// terminals' new lines keep it there.
#include "screen/viewer_pane.h"

#include <algorithm>

#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/video.h"

namespace {

constexpr char bar_text[] = " BACK LOG ";
constexpr int bar_text_len = sizeof bar_text - 1;

// The codes the video BIOS carries out instead of showing them: drawn, one
// would ring the bell or move the rest of its line over other cells, the
// bar or the terminal's rows. The terminals never show one as a character.
bool bios_command(uint8_t b) {
    return b == 0x07 || b == 0x08 || b == 0x0A || b == 0x0D;
}

// The pane's line rows, the bar left out.
screen_rect pane_lines(int h) {
    return {0, 1, static_cast<uint8_t>(scr.screen_cols - 1), static_cast<uint8_t>(h)};
}

void redraw_pane(int h) {
    screen_rect rows = pane_lines(h);
    vid_scroll_up(0, &rows, screen_settings.color2_back);
    for (int i = 0; i < h; ++i) viewer_draw_line(scr.view_top + i, i, screen_settings.color2);
}

}  // namespace

// A screen made smaller since the setting was checked fits the pane as the
// configuration would have: above rows - 10 it becomes rows - 11.
int viewer_pane_height() {
    const int h = screen_settings.view_lines;
    if (h <= scr.screen_rows - 10) return h;
    return std::max(1, scr.screen_rows - 11);
}

// Each byte goes to its own column: the runs between BIOS commands are
// written, the commands' cells left as they are. A line with code points
// goes as cells beside them, as the ANSI terminal drew it.
void viewer_draw_line(int relative, int i, uint8_t attr) {
    if (relative < -backlog_held() || relative > -1)
        return;  // not held: its slot is someone else's
    const uint8_t* text = backlog_text(relative);
    // A line kept from a wider screen is cut at this one's edge.
    const int len = std::min(backlog_length(relative), static_cast<int>(scr.screen_cols));
    screen_pos at = {0, static_cast<uint8_t>(scr.viewer_pane.top + i)};
    uint32_t codes[backlog_line_max];
    if (backlog_codes(relative, codes)) {
        screen_cell cells[backlog_line_max];
        for (int c = 0; c < len; ++c)
            cells[c] = {bios_command(text[c]) ? static_cast<uint8_t>(' ') : text[c], attr};
        vid_write_row_unicode(&at, len, cells, codes);
        return;
    }
    int start = 0;
    for (int c = 0; c <= len; ++c) {
        if (c < len && !bios_command(text[c])) continue;
        if (c > start) {
            at.col = static_cast<uint8_t>(start);
            vid_puts(attr, &at, c - start, reinterpret_cast<const char*>(text + start));
        }
        start = c + 1;
    }
}

void viewer_draw_bar(int h) {
    screen_pos at = {0, static_cast<uint8_t>(h + 1)};
    vid_puts(screen_settings.color3, &at, bar_text_len, bar_text);
    const char rule = static_cast<char>(box_horizontal);
    for (int col = bar_text_len; col < scr.screen_cols; ++col) {
        at.col = static_cast<uint8_t>(col);
        vid_puts(screen_settings.color3, &at, 1, &rule);
    }
}

int viewer_line_back() {
    if (!scr.viewer_open || scr.view_top - 1 < -backlog_held()) return -1;
    screen_rect rows = pane_lines(viewer_pane_height());
    vid_scroll_down(1, &rows, screen_settings.color2_back);
    scr.view_top = static_cast<int16_t>(scr.view_top - 1);
    viewer_draw_line(scr.view_top, 0, screen_settings.color2);
    return 0;
}

int viewer_line_forward() {
    int h = viewer_pane_height();
    if (!scr.viewer_open || scr.view_top + 1 + h > 0) return -1;
    screen_rect rows = pane_lines(h);
    vid_scroll_up(1, &rows, screen_settings.color2_back);
    scr.view_top = static_cast<int16_t>(scr.view_top + 1);
    viewer_draw_line(scr.view_top + h - 1, h - 1, screen_settings.color2);
    return 0;
}

void viewer_page_back() {
    if (!scr.viewer_open) return;
    int h = viewer_pane_height();
    scr.view_top = static_cast<int16_t>(std::max(scr.view_top - h, -backlog_held()));
    redraw_pane(h);
}

void viewer_page_forward() {
    if (!scr.viewer_open) return;
    int h = viewer_pane_height();
    // Paging stops with line -2 at the bottom, as at opening; only a line
    // step brings line -1 in.
    if (scr.view_top + 2 * h + 1 > 0)
        scr.view_top = static_cast<int16_t>(-h - 1);
    else
        scr.view_top = static_cast<int16_t>(scr.view_top + h);
    redraw_pane(h);
}

void viewer_follow_new_line() {
    scr.view_top = static_cast<int16_t>(scr.view_top - 1);
    if (scr.view_top < -backlog_held()) viewer_line_forward();
}
