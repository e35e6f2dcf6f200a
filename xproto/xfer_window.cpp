// The external transfer's window.
#include "xproto/xfer_window.h"

#include <cstdio>
#include <cstring>

#include "platform/pc.h"
#include "screen/screen_state.h"
#include "screen/window.h"
#include "tsubame_xproto_texts.h"

namespace {

// Draws a bordered status window near the bottom of the screen and refreshes its figures while a
// transfer runs. Opening puts up six fixed labels once; each later update rewrites the values
// beside them, then a bar row and a message row at full width. The open flag links the three entry
// points: until an open succeeds, updating and closing do nothing.
constexpr uint8_t label_attr = 0x07;
constexpr uint8_t value_attr = 0x0F;
constexpr int window_right = 62;
constexpr int inside_cols = window_right - 1;
constexpr int value_col = 17;
constexpr int bar_cols = 40;
constexpr int rows = 8;

bool open = false;

const char* const labels[] = {xlabel_file_name, xlabel_file_size, xlabel_processed,
                              xlabel_speed,     xlabel_finish,    xlabel_errors};

// A value at its row, blanked to the window's edge.
void put_value(int row, int col, const char* text) {
    // Padding to a fixed width wipes what a longer earlier value left behind. From column 17 there
    // is room for 43 characters, from column 0 for 60; longer text is cut. col must not exceed 60,
    // or room goes negative.
    char line[inside_cols + 1];
    // The last column stays blank: a write that reached it would wrap.
    int room = inside_cols - 1 - col;
    int n = static_cast<int>(std::strlen(text));
    if (n > room) n = room;
    std::memcpy(line, text, static_cast<size_t>(n));
    std::memset(line + n, ' ', static_cast<size_t>(room - n));
    line[room] = '\0';
    const screen_pos pos = {static_cast<uint8_t>(col), static_cast<uint8_t>(row)};
    win_puts(value_attr, &pos, line);
}

}  // namespace

int xwin_open(const char* title) {
    open = false;
    // Eight rows plus two borders, with one screen row left below: 25 rows give top 14 and bottom
    // 23. Fewer than 11 rows cannot hold it.
    const int top = scr.screen_rows - rows - 3;
    if (top < 0) return -1;
    const screen_rect rect = {0, static_cast<uint8_t>(top), window_right,
                              static_cast<uint8_t>(top + rows + 1)};
    if (win_open(title, &rect) < 0) return -1;
    open = true;
    for (int row = 0; row < 6; ++row) {
        const screen_pos pos = {0, static_cast<uint8_t>(row)};
        win_puts(label_attr, &pos, labels[row]);
    }
    return 0;
}

void xwin_close() {
    if (open) win_close();
    open = false;
}

void xwin_show(const xproto_progress* p, uint32_t relayed, int32_t elapsed_s) {
    if (!open) return;
    char text[96];
    put_value(0, value_col, p->name);
    if (p->size > 0)
        std::snprintf(text, sizeof text, "%lu bytes", static_cast<unsigned long>(p->size));
    else
        text[0] = '\0';
    put_value(1, value_col, text);
    const uint32_t done = p->have_done ? p->done : relayed;
    std::snprintf(text, sizeof text, "%lu bytes", static_cast<unsigned long>(done));
    put_value(2, value_col, text);
    // The average since the start, in whole bytes; below 1 byte/s it is 0, which blanks both rate
    // and estimate.
    const uint32_t rate = elapsed_s > 0 ? done / static_cast<uint32_t>(elapsed_s) : 0;
    if (rate > 0)
        std::snprintf(text, sizeof text, "%lu bytes/s", static_cast<unsigned long>(rate));
    else
        text[0] = '\0';
    put_value(3, value_col, text);
    text[0] = '\0';
    // Requiring size above done keeps the unsigned subtraction from wrapping. With 40000 of 100000
    // bytes after 20 s, the rate is 2000 and 30 s remain: 0:00:30.
    if (rate > 0 && p->size > done) {
        uint32_t left = (p->size - done) / rate;
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", static_cast<unsigned long>(left / 3600),
                      static_cast<unsigned long>(left / 60 % 60),
                      static_cast<unsigned long>(left % 60));
    }
    put_value(4, value_col, text);
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(p->errors));
    put_value(5, value_col, text);
    // The bar, when the size is known.
    text[0] = '\0';
    if (p->size > 0) {
        // Widened to 64 bits because done * 40 overflows 32 bits past about 107 MB. 40000 of
        // 100000 fills 16 cells.
        const uint32_t part =
            done >= p->size
                ? bar_cols
                : static_cast<uint32_t>(static_cast<uint64_t>(done) * bar_cols / p->size);
        text[0] = ' ';
        text[1] = '[';
        for (int i = 0; i < bar_cols; ++i)
            text[2 + i] = static_cast<uint32_t>(i) < part ? '#' : '.';
        std::snprintf(text + 2 + bar_cols, sizeof text - 2 - bar_cols, "] %lu%%",
                      static_cast<unsigned long>(
                          done >= p->size ? 100 : static_cast<uint64_t>(done) * 100 / p->size));
    }
    put_value(6, 0, text);
    text[0] = ' ';
    std::snprintf(text + 1, sizeof text - 1, "%s", p->message);
    put_value(7, 0, text);
}
