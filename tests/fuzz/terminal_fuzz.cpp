// Fuzzes term_putc, term_write, the backlog ring and the backlog viewer
// over the fake screen.
//
// Byte 0 chooses the screen: bits 0-1 the width (80, 81, 96 or 132), the
// rest the rows (16 to 79). Byte 1 chooses the backlog's lines (BUFFERSIZE:
// 0 to 23 mostly, up to 800), byte 2 the viewer's height (BACKLOGWIDTH, as
// a signed byte, fitted to the screen as the configuration file does) and
// byte 3 COLOR1. Then come records: a viewer operation (bits 0-2 of the
// first byte: nothing, open, close, line back, line forward, page back,
// page forward), a count and that many host bytes.
//
// Checked after every host byte: the cursor's column is 0-79, and at most
// 78 while a lead byte waits for its trail byte; its row lies in the
// terminal region, above the region's bottom row; the ring's counters stay
// inside the ring; the cells just written hold what the slot holds. After
// every record and viewer operation: the whole line in progress is on the
// screen as its slot holds it; the title bar and the last row are
// untouched; nothing stands right of column 79 below the title bar; the
// viewer opens exactly when H + 2 lines are held; the open pane shows held
// lines only, each as its slot holds it, above its whole bar; line and page
// steps write nothing from the bar down, closing nothing below the bar, and
// closing shows the lines before the terminal's again. At the end: every
// length byte is at most 80 and the block's slot beyond the ring was never
// written. Every input runs twice, the second time with each record's bytes
// through term_write (in pieces of bits 3-7 of its first byte, 0 for one
// write), and after every record both runs must leave the same cells,
// cursors, backlog and viewer.
//
// Trail bytes 07h, 08h, 0Ah and 0Dh are carried out by the video BIOS
// instead of shown, so their cells are not compared; every other byte of a
// line must stand in its own column, in the terminal as in the pane.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/program.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int widths[] = {80, 81, 96, 132};
constexpr char bar_text[] = " BACK LOG ";
constexpr int bar_text_len = sizeof bar_text - 1;

std::vector<screen_cell> title_row;

bool teletype(uint8_t b) {
    return b == 0x07 || b == 0x08 || b == 0x0A || b == 0x0D;
}

const uint8_t* slot_of(int relative) {
    return scr.backlog.lines + backlog_slot(static_cast<int16_t>(relative)) * backlog_slot_size;
}

int ring_top() {
    return std::max<int>(scr.backlog.last_index, 0);
}

// Rows first to last of the screen, row after row, into cells (kept from
// call to call: only the first read of a size allocates).
void read_rows(int first, int last, std::vector<screen_cell>* cells) {
    cells->resize(static_cast<size_t>(scr.screen_cols) * (last - first + 1));
    const screen_rect rect = {0, static_cast<uint8_t>(first),
                              static_cast<uint8_t>(scr.screen_cols - 1),
                              static_cast<uint8_t>(last)};
    vid_save_rect(&rect, cells->data());
}

std::vector<screen_cell> shot;  // the whole screen as take_shot read it

void take_shot() {
    read_rows(0, scr.screen_rows - 1, &shot);
}

bool cell_is(int col, int row, uint8_t ch) {
    return shot[static_cast<size_t>(row) * scr.screen_cols + col].ch == ch;
}

// Finished line r drawn at a screen row (in the shot): each byte in its
// own column.
bool row_shows_line(int row, int r) {
    const uint8_t* slot = slot_of(r);
    const int len = std::min<int>(slot[0], term_columns);
    for (int c = 0; c < len; ++c)
        if (!teletype(slot[1 + c]) && !cell_is(c, row, slot[1 + c])) return false;
    return true;
}

// The rows from first on, to compare after an operation that must not
// write there.
void rows_from(int first, std::vector<screen_cell>* cells) {
    read_rows(first, scr.screen_rows - 1, cells);
}

bool same_cells(const std::vector<screen_cell>& a, const std::vector<screen_cell>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ch != b[i].ch || a[i].attr != b[i].attr) return false;
    return true;
}

// The line in progress on the screen as its slot holds it, from column
// first to the cursor's - 1.
void check_line(int first) {
    if (first >= scr.term_cursor.col) return;
    const uint8_t* slot = slot_of(0);
    static std::vector<screen_cell> row;
    read_rows(scr.term_cursor.row, scr.term_cursor.row, &row);
    for (int c = first; c < scr.term_cursor.col; ++c)
        fuzz_check(teletype(slot[1 + c]) || row[c].ch == slot[1 + c],
                   "the line in progress is on the screen as its slot holds it");
}

// After one host byte; the line's cells from the column before it on, the
// rest after each record.
void check_byte(int col_before) {
    const screen_pos at = scr.term_cursor;
    fuzz_check(at.col <= term_columns - 1, "the column is 0-79");
    fuzz_check(scr.backlog.pending_lead == 0 || at.col <= term_columns - 2,
               "a double-byte character never starts in column 79");
    fuzz_check(at.row >= scr.term_region.top && at.row <= scr.screen_rows - 3,
               "the cursor's row lies in the region, above its bottom row");
    fuzz_check(scr.backlog.last_index == screen_settings.backlog_lines - 1,
               "the ring has BUFFERSIZE slots");
    fuzz_check(scr.backlog.cur_line >= 0 && scr.backlog.cur_line <= ring_top(),
               "cur_line in the ring");
    fuzz_check(scr.backlog.line_count >= 0 && scr.backlog.line_count <= ring_top(),
               "line_count within the ring");
    fuzz_check(!scr.viewer_open || (scr.view_top >= -scr.backlog.line_count &&
                                    scr.view_top <= -screen_settings.view_lines),
               "the open pane shows held lines only");
    check_line(std::min<int>(col_before, at.col));
}

void check_frame() {
    take_shot();
    for (int c = 0; c < scr.screen_cols; ++c) {
        const screen_cell cell = shot[c];
        fuzz_check(cell.ch == title_row[c].ch && cell.attr == title_row[c].attr,
                   "the title bar stays");
        fuzz_check(cell_is(c, scr.screen_rows - 1, ' '), "the last row stays blank");
    }
    const int bar_row = scr.viewer_open ? screen_settings.view_lines + 1 : -1;
    for (int row = 1; row < scr.screen_rows; ++row) {
        if (row == bar_row) continue;
        for (int c = term_columns; c < scr.screen_cols; ++c)
            fuzz_check(cell_is(c, row, ' '), "nothing right of column 79 below the title");
    }
    if (!scr.viewer_open) return;
    const int h = screen_settings.view_lines;
    fuzz_check(scr.term_region.top == h + 2 && scr.viewer_pane.bottom == h + 1,
               "the region starts under the bar");
    for (int c = 0; c < bar_text_len; ++c)
        fuzz_check(cell_is(c, h + 1, static_cast<uint8_t>(bar_text[c])), "the bar's text stays");
    for (int c = bar_text_len; c < scr.screen_cols; ++c)
        fuzz_check(cell_is(c, h + 1, box_horizontal), "the bar's rule stays");
    for (int i = 0; i < h; ++i) {
        const int r = scr.view_top + i;
        fuzz_check(r >= -scr.backlog.line_count && r <= -1, "the pane shows held lines only");
        fuzz_check(row_shows_line(1 + i, r), "each pane row shows its line as its slot holds it");
    }
}

void viewer_step(uint8_t op) {
    const int h = screen_settings.view_lines;
    const bool was_open = scr.viewer_open;
    // Line and page steps write the pane's lines, closing the bar's row too.
    const int below = h + ((op & 7) == 2 ? 2 : 1);
    static std::vector<screen_cell> before, after;
    if (was_open) rows_from(below, &before);
    switch (op & 7) {
        case 1: {
            const bool may_open = !scr.viewer_open && h + 2 <= scr.backlog.line_count;
            const int r = viewer_enter();
            fuzz_check((r == 0) == may_open, "the viewer opens when H + 2 lines are held");
            fuzz_check(r != 0 || scr.view_top == -h - 1, "the pane opens on lines -H-1 to -2");
            break;
        }
        case 2: {
            if (!scr.viewer_open) {
                viewer_leave();
                break;
            }
            const int k = scr.term_cursor.row - scr.term_region.top + 1;
            viewer_leave();
            take_shot();
            fuzz_check(!scr.viewer_open && scr.term_region.top == 1, "closing gives the rows back");
            if (k + h <= scr.backlog.line_count)
                for (int i = 0; i <= h; ++i)
                    fuzz_check(row_shows_line(1 + i, -h - k + i),
                               "closing shows the lines before the terminal's again");
            break;
        }
        case 3:
            viewer_line_back();
            break;
        case 4:
            viewer_line_forward();
            break;
        case 5:
            viewer_page_back();
            break;
        case 6:
            viewer_page_forward();
            break;
        default:
            break;
    }
    if (was_open && (op & 7) >= 2 && (op & 7) <= 6) {
        rows_from(below, &after);
        fuzz_check(same_cells(after, before), "the viewer writes only its own rows");
    }
}

int16_t backlog_size(uint8_t b) {
    if (b < 192) return static_cast<int16_t>(b % 24);
    if (b == 255) return 800;
    return static_cast<int16_t>(24 + (b - 192) * 12);
}

// BACKLOGWIDTH as the configuration file leaves it.
int16_t pane_size(uint8_t b, int rows) {
    int v = static_cast<int8_t>(b);
    if (v > rows - 10) v = rows - 11;
    if (v < 1) v = 1;
    return static_cast<int16_t>(v);
}

// Everything the bytes leave behind, as one number: every cell, both
// cursors, the backlog block and its counters, the viewer and the bells.
uint64_t state_hash() {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    };
    take_shot();
    for (const screen_cell& c : shot) mix(&c, sizeof c);
    const screen_pos video = fake_cursor();
    const int values[] = {scr.term_cursor.col,
                          scr.term_cursor.row,
                          video.col,
                          video.row,
                          scr.backlog.cur_line,
                          scr.backlog.line_count,
                          scr.backlog.pending_lead,
                          scr.view_top,
                          scr.viewer_open ? 1 : 0,
                          scr.term_region.top,
                          fake_bells()};
    mix(values, sizeof values);
    mix(scr.backlog.lines,
        static_cast<size_t>(screen_settings.backlog_lines + 1) * backlog_slot_size);
    return h;
}

void set_up(const uint8_t* data) {
    const int cols = widths[data[0] & 3];
    const int rows = 16 + (data[0] >> 2);
    fake_reset(cols, rows);
    program_reset();
    screen_measure();
    screen_settings.backlog_lines = backlog_size(data[1]);
    screen_settings.view_lines = pane_size(data[2], rows);
    screen_settings.color1 = data[3];
    screen_settings.color1_back = screen_settings.color1 & 0xF0;
    fuzz_check(screen_setup() == 0, "the screen is set up");
    read_rows(0, 0, &title_row);
    check_frame();
}

// The records from byte 4 on, each record's bytes through term_putc one by
// one, or through term_write in pieces of bits 3-7 of its first byte (0:
// one write); the state after each record goes into trace.
void run_records(const uint8_t* data, size_t size, bool written, std::vector<uint64_t>* trace) {
    size_t i = 4;
    while (i < size) {
        const uint8_t op = data[i++];
        viewer_step(op);
        check_line(0);
        check_frame();
        const size_t n = i < size ? data[i++] : 0;
        const size_t end = std::min(size, i + n);
        if (written) {
            const size_t piece = (op >> 3) != 0 ? (op >> 3) : n;
            for (; i < end; i += std::min(piece, end - i))
                term_write(data + i, static_cast<int>(std::min(piece, end - i)));
        } else {
            for (; i < end; ++i) {
                const int col = scr.term_cursor.col;
                term_putc(data[i]);
                check_byte(col);
            }
        }
        check_line(0);
        check_frame();
        trace->push_back(state_hash());
    }
}

void check_end() {
    for (int s = 0; s <= ring_top(); ++s)
        fuzz_check(scr.backlog.lines[s * backlog_slot_size] <= term_columns, "lengths are 0-80");
    if (screen_settings.backlog_lines > 0) {
        const uint8_t* beyond =
            scr.backlog.lines + screen_settings.backlog_lines * backlog_slot_size;
        for (int b = 0; b < backlog_slot_size; ++b)
            fuzz_check(beyond[b] == 0, "the slot beyond the ring is never written");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_arguments(argc, argv, "terminal_fuzz", false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static std::vector<uint64_t> by_byte, by_write;
    by_byte.clear();
    by_write.clear();
    set_up(data);
    run_records(data, size, false, &by_byte);
    check_end();
    set_up(data);
    run_records(data, size, true, &by_write);
    check_end();
    for (size_t r = 0; r < by_byte.size(); ++r)
        fuzz_check(by_write[r] == by_byte[r],
                   "term_write leaves what term_putc byte by byte leaves");
    program_reset();
    return 0;
}
