// Windows, menus and message boxes over the terminal screen.
//
// Each pop-up keeps a heap copy of the full-width rows it covers and writes
// it back when it closes. Every write of this module is cut at the screen's
// edges, so a caller's rectangle can never make the screen BIOS wrap text
// onto rows that no pop-up saved.
#include "screen/window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/keycodes.h"
#include "screen/screen_state.h"
#include "screen/text_bytes.h"
#include "screen/video.h"

namespace {

constexpr uint8_t intensity_bit = 0x08;
constexpr uint8_t scan_esc = key_scan(key_esc);
constexpr uint8_t scan_up = key_scan(key_up);
constexpr uint8_t scan_down = key_scan(key_down);
constexpr uint8_t char_enter = 0x0D;

// Positions are kept as ints: a position past the inside stays past it
// instead of wrapping round to a cell inside.
struct window_pos {
    int col;
    int row;
};

struct window_slot {
    screen_cell* save_buf;
    screen_rect saved_rows;
    screen_rect inner;
    window_pos win_cursor;
};

struct menu_entry {
    menu_def def;
    screen_rect frame;
    screen_cell* save_buf;
};

struct window_state {
    window_slot windows[win_stack_size];
    int win_depth;        // the top slot, -1 with none open
    uint8_t win_pending;  // a lead byte waiting for its trail byte, in whichever window
    menu_entry menus[menu_stack_size];
    int menu_depth;  // the top entry (the handle), -1 with none open
};

window_state ws = {{}, -1, 0, {}, -1};

// Writes len bytes at (col, row), cut at the screen's right edge; nothing
// when the position is off the screen.
void put_clipped(uint8_t attr, int col, int row, int len, const char* text) {
    if (col < 0 || row < 0 || col >= scr.screen_cols || row >= scr.screen_rows) return;
    len = std::min(len, scr.screen_cols - col);
    if (len <= 0) return;
    screen_pos at = {static_cast<uint8_t>(col), static_cast<uint8_t>(row)};
    vid_puts(attr, &at, len, text);
}

screen_rect band_rows(int top, int bottom) {
    return {0, static_cast<uint8_t>(top), static_cast<uint8_t>(scr.screen_cols - 1),
            static_cast<uint8_t>(bottom)};
}

// Where the code points start after a band's cells: aligned for them.
size_t codes_offset(size_t cells) {
    return (cells * sizeof(screen_cell) + alignof(uint32_t) - 1) / alignof(uint32_t) *
           alignof(uint32_t);
}

uint32_t* band_codes(screen_cell* buf, size_t cells) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(buf) + codes_offset(cells));
}

size_t band_cells(const screen_rect* band) {
    return static_cast<size_t>(band->bottom - band->top + 1) * scr.screen_cols;
}

// A heap copy of the band's cells, their code points after them (what a
// UTF-8 host showed beyond Shift-JIS); null without memory.
screen_cell* save_band(const screen_rect* band) {
    const size_t cells = band_cells(band);
    auto* buf =
        static_cast<screen_cell*>(std::malloc(codes_offset(cells) + cells * sizeof(uint32_t)));
    if (buf != nullptr) vid_save_rect_unicode(band, buf, band_codes(buf, cells));
    return buf;
}

void restore_band(const screen_rect* band, screen_cell* buf) {
    vid_restore_rect_unicode(band, buf, band_codes(buf, band_cells(band)));
    std::free(buf);
}

// A box drawn over one half of a double-byte character would leave the
// other half standing alone, where it shows as some other character: that
// half is blanked too (the saved band brings it back on closing).
void blank_split_halves(const screen_rect* box, const screen_cell* saved) {
    for (int row = box->top; row <= box->bottom; ++row) {
        const screen_cell* cells = saved + static_cast<size_t>(row - box->top) * scr.screen_cols;
        for (int col = 0; col + 1 < scr.screen_cols; ++col) {
            if (!sjis_lead_byte(cells[col].ch) || !sjis_trail_byte(cells[col + 1].ch)) continue;
            int lone = col + 1 == box->left ? col : col == box->right ? col + 1 : -1;
            if (lone >= 0) put_clipped(cells[lone].attr, lone, row, 1, " ");
            ++col;
        }
    }
}

window_slot* top_window() {
    return ws.win_depth >= 0 ? &ws.windows[ws.win_depth] : nullptr;
}

// Draws only when all len cells lie inside the window, so a position set
// past the inside, or a double-byte character in a one-column window, never
// lands on the frame or outside the saved band.
void put_inside(const window_slot* w, uint8_t attr, int len, const char* text) {
    const window_pos& at = w->win_cursor;
    if (at.row < w->inner.top || at.row > w->inner.bottom) return;
    if (at.col < w->inner.left || at.col + len - 1 > w->inner.right) return;
    put_clipped(attr, at.col, at.row, len, text);
}

void new_row(window_slot* w) {
    win_linefeed();
    w->win_cursor.col = w->inner.left;
}

void advance(window_slot* w, int cells) {
    w->win_cursor.col += cells;
    if (w->win_cursor.col > w->inner.right) new_row(w);
}

void draw_item(const menu_entry* m, int i, uint8_t attr) {
    const uint8_t dim = attr & ~intensity_bit;
    const int col = m->def.frame_x;
    const int row = m->def.frame_y + 1 + i;
    put_clipped(dim, col + 1, row, 1, &m->def.hotkeys[i]);
    put_clipped(dim, col + 2, row, 1, "\x05");
    put_clipped(attr, col + 3, row, m->def.label_len, m->def.labels[i]);
}

}  // namespace

void draw_frame(const char* title, const screen_rect* rect, uint8_t attr) {
    if (rect == nullptr) return;
    if (attr == 0) attr = attr_frame;
    const int left = rect->left, top = rect->top, right = rect->right, bottom = rect->bottom;

    char line[256];
    const int run = std::clamp(right - left - 1, 0, static_cast<int>(sizeof line));
    std::memset(line, box_horizontal, static_cast<size_t>(run));
    put_clipped(attr, left + 1, top, run, line);
    put_clipped(attr, left + 1, bottom, run, line);
    for (int row = top + 1; row < bottom; ++row) {
        put_clipped(attr, left, row, 1, "\x05");
        put_clipped(attr, right, row, 1, "\x05");
    }
    put_clipped(attr, left, top, 1, "\x01");
    put_clipped(attr, right, top, 1, "\x02");
    put_clipped(attr, left, bottom, 1, "\x03");
    put_clipped(attr, right, bottom, 1, "\x04");

    if (title != nullptr)
        put_clipped(attr, left + 1, top, static_cast<int>(std::strlen(title)), title);
}

int win_open(const char* title, const screen_rect* rect) {
    if (rect == nullptr || ws.win_depth + 1 >= win_stack_size) return -1;

    // A window reaching past the screen is cut at its right and bottom edges
    // and framed there; one with no inside left is refused.
    const int left = rect->left, top = rect->top;
    const int right = std::min<int>(rect->right, scr.screen_cols - 1);
    const int bottom = std::min<int>(rect->bottom, scr.screen_rows - 1);
    if (right < left + 2 || bottom < top + 2) return -1;
    const screen_rect shown = {rect->left, rect->top, static_cast<uint8_t>(right),
                               static_cast<uint8_t>(bottom)};

    const screen_rect band = band_rows(top, bottom);
    screen_cell* buf = save_band(&band);
    if (buf == nullptr) return -1;

    window_slot& w = ws.windows[++ws.win_depth];
    w.save_buf = buf;
    w.saved_rows = band;
    vid_scroll_up(0, &shown, attr_window);
    w.inner = {static_cast<uint8_t>(left + 1), static_cast<uint8_t>(top + 1),
               static_cast<uint8_t>(right - 1), static_cast<uint8_t>(bottom - 1)};
    draw_frame(title, &shown, 0);
    blank_split_halves(&shown, buf);
    w.win_cursor = {w.inner.left, w.inner.top};
    return ws.win_depth;
}

void win_close() {
    window_slot* w = top_window();
    if (w == nullptr) return;
    restore_band(&w->saved_rows, w->save_buf);
    *w = window_slot{};
    --ws.win_depth;
}

void win_locate(const screen_pos* pos) {
    window_slot* w = top_window();
    if (w == nullptr || pos == nullptr) return;
    w->win_cursor = {w->inner.left + pos->col, w->inner.top + pos->row};
}

void win_putc(const screen_cell* cell) {
    window_slot* w = top_window();
    if (w == nullptr || cell == nullptr) return;
    const uint8_t b = cell->ch;

    const uint8_t lead = ws.win_pending;
    switch (sjis_latch(&ws.win_pending, b)) {
        case sjis_pair: {
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(b)};
            put_inside(w, cell->attr, 2, pair);
            advance(w, 2);
            return;
        }
        case sjis_held:
            // A double-byte character never starts in the last column.
            if (w->win_cursor.col == w->inner.right) new_row(w);
            return;
        case sjis_broken:
            // The lead byte shows as "?", and b is itself.
            put_inside(w, cell->attr, 1, "?");
            advance(w, 1);
            win_putc(cell);
            return;
        case sjis_single:
            break;
    }
    switch (b) {
        case 0x08:
            if (w->win_cursor.col != w->inner.left) --w->win_cursor.col;
            return;
        case 0x0D:
            w->win_cursor.col = w->inner.left;
            return;
        case 0x0A:
            new_row(w);
            return;
        default:
            break;
    }
    if (is_control(b)) return;
    const char c = static_cast<char>(b);
    put_inside(w, cell->attr, 1, &c);
    advance(w, 1);
}

void win_puts(uint8_t attr, const screen_pos* pos, const char* text) {
    if (top_window() == nullptr || text == nullptr) return;
    if (pos != nullptr) win_locate(pos);
    for (const char* p = text; *p != '\0'; ++p) {
        const screen_cell cell = {static_cast<uint8_t>(*p), attr};
        win_putc(&cell);
    }
}

void win_linefeed() {
    window_slot* w = top_window();
    if (w == nullptr) return;
    if (w->win_cursor.row + 1 > w->inner.bottom)
        vid_scroll_up(1, &w->inner, attr_window);
    else
        ++w->win_cursor.row;
}

int menu_open(const menu_def* def) {
    if (def == nullptr || ws.menu_depth + 1 >= menu_stack_size) return -1;

    // Only a menu that lies wholly on the screen, with its highlighted item
    // among its items, is shown.
    const int left = def->frame_x, top = def->frame_y;
    const int right = left + def->label_len + 3;
    const int bottom = top + def->item_count + 1;
    if (def->item_count < 1 || def->label_len < 0) return -1;
    if (def->selected < 0 || def->selected >= def->item_count) return -1;
    if (left < 0 || top < 0 || right >= scr.screen_cols || bottom >= scr.screen_rows) return -1;

    const screen_rect band = band_rows(top, bottom);
    screen_cell* buf = save_band(&band);
    if (buf == nullptr) return -1;

    menu_entry& m = ws.menus[++ws.menu_depth];
    m.def = *def;
    m.frame = {static_cast<uint8_t>(left), static_cast<uint8_t>(top), static_cast<uint8_t>(right),
               static_cast<uint8_t>(bottom)};
    m.save_buf = buf;
    draw_frame(nullptr, &m.frame, 0);
    blank_split_halves(&m.frame, buf);
    for (int i = 0; i < def->item_count; ++i) draw_item(&m, i, attr_bright);
    draw_item(&m, def->selected, attr_highlight);
    return ws.menu_depth;
}

int menu_select(int handle) {
    if (handle < 0 || handle > ws.menu_depth) return -1;
    menu_entry* m = &ws.menus[handle];
    const int last = m->def.item_count - 1;
    int k = m->def.selected;

    for (;;) {
        const uint16_t key = kbd_read();
        // A modified cursor key moves as the plain one.
        const uint8_t scan = key_scan(key_unmodified(key));
        uint8_t ch = static_cast<uint8_t>(key & 0xFF);
        if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 'a' + 'A');
        if (scan == scan_esc) return -1;

        draw_item(m, k, attr_bright);
        if (scan == scan_down) {
            k = k == last ? 0 : k + 1;
        } else if (scan == scan_up) {
            k = k == 0 ? last : k - 1;
        } else {
            for (int i = 0; i <= last; ++i) {
                if (static_cast<uint8_t>(m->def.hotkeys[i]) == ch) {
                    k = i;
                    ch = char_enter;  // a hot key chooses at once
                    break;
                }
            }
        }
        draw_item(m, k, attr_highlight);
        if (ch == char_enter) break;
    }
    m->def.selected = static_cast<int16_t>(k);
    return k;
}

int menu_close(int handle) {
    if (handle < 0 || handle != ws.menu_depth) return -1;
    menu_entry& m = ws.menus[handle];
    const screen_rect band = band_rows(m.frame.top, m.frame.bottom);
    restore_band(&band, m.save_buf);
    m = menu_entry{};
    --ws.menu_depth;
    return 0;
}

void message_box(const char* text) {
    if (text == nullptr || scr.screen_rows < 3) return;
    const int room = scr.screen_cols - 2;
    const size_t len = std::strlen(text);
    if (room < 0 || len > static_cast<size_t>(room)) return;
    const int n = static_cast<int>(len);

    const int top = (scr.screen_rows - 3) / 2;
    // The widest message would put the right edge one column past the
    // screen; the box then starts at column 0 and ends on the last column.
    const int left = std::min((scr.screen_cols - n) / 2, scr.screen_cols - n - 2);
    const screen_rect frame = {static_cast<uint8_t>(left), static_cast<uint8_t>(top),
                               static_cast<uint8_t>(left + n + 1), static_cast<uint8_t>(top + 2)};

    const screen_rect band = band_rows(top, top + 2);
    screen_cell* buf = save_band(&band);
    if (buf == nullptr) return;
    draw_frame(nullptr, &frame, attr_alert_frame);
    blank_split_halves(&frame, buf);
    put_clipped(attr_alert_text, left + 1, top + 1, n, text);
    kbd_read();
    restore_band(&band, buf);
}

bool windows_open() {
    return ws.win_depth >= 0 || ws.menu_depth >= 0;
}

void windows_reset() {
    for (int i = 0; i <= ws.win_depth; ++i) std::free(ws.windows[i].save_buf);
    for (int i = 0; i <= ws.menu_depth; ++i) std::free(ws.menus[i].save_buf);
    ws = window_state{{}, -1, 0, {}, -1};
}
