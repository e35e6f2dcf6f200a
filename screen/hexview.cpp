// The hex view: row text, the rows on the screen, and the text kept beneath.
#include "screen/hexview.h"

#include <cstdlib>
#include <cstring>

#include "screen/ansi.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/video.h"

namespace {

struct hexview_state {
    bool open;
    uint8_t row_bytes[hexview_row_bytes];
    int count;           // bytes of the row being filled
    uint8_t row;         // its screen row
    screen_cell* text;   // the plain terminal's region while the view covers it
    screen_cell* view;   // the view's region while the text is drawn
    screen_rect region;  // the rows the view scrolls: the terminal region
    uint8_t last_row;    // the lowest row a row of the view is drawn on
};

hexview_state hv = {};

size_t region_cells() {
    return static_cast<size_t>(hv.region.right - hv.region.left + 1) *
           static_cast<size_t>(hv.region.bottom - hv.region.top + 1);
}

void draw_row() {
    char text[hexview_row_chars];
    hexview_format_row(hv.row_bytes, hv.count, text);
    screen_pos at = {0, hv.row};
    vid_puts(screen_settings.color1, &at, hexview_row_chars, text);
    screen_pos cursor = {static_cast<uint8_t>(3 * hv.count < hexview_row_chars ? 3 * hv.count : 0),
                         hv.row};
    vid_set_cursor(&cursor);
}

// Below the last row, scrolling at the region's foot as the terminal does.
void next_row() {
    hv.count = 0;
    if (hv.row >= hv.last_row)
        vid_scroll_up(1, &hv.region, screen_settings.color1_back);
    else
        ++hv.row;
}

}  // namespace

void hexview_format_row(const uint8_t* bytes, int n, char* out) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::memset(out, ' ', hexview_row_chars);
    char* ascii = out + 3 * hexview_row_bytes + 1;
    for (int i = 0; i < n && i < hexview_row_bytes; ++i) {
        out[3 * i] = hex[bytes[i] >> 4];
        out[3 * i + 1] = hex[bytes[i] & 0x0F];
        ascii[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
}

bool hexview_active() {
    return hv.open;
}

int hexview_open() {
    if (hv.open) return 0;
    hv.region = scr.term_region;
    hv.last_row = static_cast<uint8_t>(scr.screen_rows - 3);
    if (!ansi_active()) {
        // The plain terminal draws straight on the screen: its region is kept
        // aside for it while the view is shown.
        hv.text = static_cast<screen_cell*>(std::malloc(region_cells() * sizeof(screen_cell)));
        hv.view = static_cast<screen_cell*>(std::malloc(region_cells() * sizeof(screen_cell)));
        if (hv.text == nullptr || hv.view == nullptr) {
            hexview_reset();
            return -1;
        }
        vid_save_rect(&hv.region, hv.text);
    }
    // The ANSI terminal's last row too: every row below the title bar.
    screen_rect below = {hv.region.left, hv.region.top, hv.region.right,
                         static_cast<uint8_t>(scr.screen_rows - 1)};
    vid_scroll_up(0, &below, screen_settings.color1_back);
    hv.open = true;
    hv.count = 0;
    hv.row = hv.region.top;
    draw_row();
    return 0;
}

void hexview_close() {
    if (!hv.open) return;
    if (ansi_active()) {
        ansi_touch_all();
        ansi_flush();
    } else {
        vid_restore_rect(&hv.region, hv.text);
        vid_set_cursor(&scr.term_cursor);
    }
    hexview_reset();
}

void hexview_write(const uint8_t* bytes, int n) {
    if (!hv.open || n <= 0) return;
    for (int i = 0; i < n; ++i) {
        if (hv.count == hexview_row_bytes) {
            next_row();
        }
        hv.row_bytes[hv.count++] = bytes[i];
        // A row is drawn once it is full, and the one left unfinished at the end.
        if (hv.count == hexview_row_bytes) draw_row();
    }
    if (hv.count < hexview_row_bytes) draw_row();
}

void hexview_cover_begin() {
    if (!hv.open || hv.text == nullptr) return;
    vid_save_rect(&hv.region, hv.view);
    vid_restore_rect(&hv.region, hv.text);
    vid_set_cursor(&scr.term_cursor);
}

void hexview_cover_end() {
    if (!hv.open || hv.text == nullptr) return;
    vid_save_rect(&hv.region, hv.text);
    vid_restore_rect(&hv.region, hv.view);
    screen_pos cursor = {static_cast<uint8_t>(3 * hv.count < hexview_row_chars ? 3 * hv.count : 0),
                         hv.row};
    vid_set_cursor(&cursor);
}

void hexview_reset() {
    std::free(hv.text);
    std::free(hv.view);
    hv = hexview_state{};
}
