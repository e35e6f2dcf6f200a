// The backlog viewer's opening and closing, its keys and the backlog save.
// The pane's height is view_lines, read afresh by every operation.
#include "screen/viewer.h"

#include <algorithm>

#include "platform/dos.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "platform/sjis_class.h"
#include "platform/unicode.h"
#include "screen/ansi.h"
#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/video.h"

void viewer_reset() {
    scr.viewer_open = false;
    scr.view_top = 0;
    scr.viewer_pane = {0, 0, 0, 0};
}

int viewer_enter() {
    int h = viewer_pane_height();
    if (h + 2 > backlog_held() || scr.viewer_open) return -1;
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
    scr.view_top = static_cast<int16_t>(std::max(-h - 1, -backlog_held()));
    for (int i = 0; i < h && scr.view_top + i < 0; ++i)
        viewer_draw_line(scr.view_top + i, i, screen_settings.color2);
    viewer_draw_bar(h);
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
    int h = viewer_pane_height();
    vid_scroll_up(0, &scr.viewer_pane, screen_settings.color1_back);

    // Rows from the region's top down to the cursor: the row just above the
    // region shows line -k again, row 1 line -k - h.
    int k = scr.term_cursor.row - scr.term_region.top + 1;
    if (k + h <= backlog_held())
        for (int i = 0; i <= h; ++i) viewer_draw_line(-h - k + i, i, screen_settings.color1);

    scr.term_region.top = 1;
    vid_set_cursor(&scr.term_cursor);
    scr.viewer_open = false;
}

namespace {

// A line of the ANSI terminal for a UTF-8 host, as that host would have
// written it: its Shift-JIS in UTF-8, each cell with a code point as that
// character (a wide one once, over its pair).
int utf8_line(int relative, int len, uint8_t* out, int out_size) {
    const uint8_t* text = backlog_text(relative);
    uint32_t codes[backlog_line_max];
    backlog_codes(relative, codes);
    uint8_t marked[backlog_line_max * unicode_mark_len];
    int n = 0;
    for (int c = 0; c < len; ++c) {
        if (codes[c] == 0) {
            marked[n++] = text[c];
            continue;
        }
        unicode_mark_put(codes[c], marked + n);
        n += unicode_mark_len;
        if (c + 1 < len && codes[c + 1] == codes[c] && sjis_lead_byte(text[c]) &&
            sjis_trail_byte(text[c + 1]))
            ++c;
    }
    return hostcode_text_from_sjis(marked, n, out, out_size);
}

}  // namespace

int backlog_save(const char* name) {
    dos_file* f = dos_open(name, "ab");
    if (f == nullptr) return -1;

    // The line in progress is current only up to the cursor: its length
    // byte still counts the slot's previous line. After a failed write the
    // rest is dropped, so a full disk is reported once.
    bool ok = true;
    // The ANSI terminal's lines reach the backlog whole, as they scroll off;
    // for a UTF-8 host they are saved in UTF-8, with the characters
    // Shift-JIS lacks. Every other text is saved in Shift-JIS, as shown.
    int last = ansi_active() ? -1 : 0;
    const bool utf8 = ansi_active() && hostcode_selected() == host_code_utf8;
    for (int r = -backlog_held(); r <= last && ok; ++r) {
        const int len =
            r == 0 ? std::min<int>(scr.term_cursor.col, term_columns) : backlog_length(r);
        if (utf8) {
            uint8_t line[3 * backlog_line_max * unicode_mark_len + 8];
            const int n = utf8_line(r, len, line, static_cast<int>(sizeof line));
            ok = dos_write(f, line, n) == n;
        } else {
            ok = dos_write(f, backlog_text(r), len) == len;
        }
        ok = ok && dos_write(f, "\r\n", 2) == 2;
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
    // A modified cursor key moves as the plain one.
    const uint8_t plain = key_scan(key_unmodified(static_cast<uint16_t>(scan << 8)));
    for (const viewer_key_row& row : viewer_keys) {
        if (key_scan(row.key) != plain) continue;
        viewer_action action = scr.viewer_open ? row.when_open : row.when_closed;
        if (action != nullptr) action();
        return true;
    }
    return false;
}
