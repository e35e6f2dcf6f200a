// Fuzzes the ANSI/VT terminal over the fake screen: any host bytes, cut
// into writes of any length, and the window resized between them.
//
// Byte 0 chooses the screen: bit 0 the width (80 or 96), the rest the rows
// (16 to 79). Byte 1 the host's code (a
// UTF-8 host draws box drawing in one cell), byte 2 COLOR1. Then come
// records: an operation (bit 0 open or close a viewer pane over the top
// rows, bit 1 draw everything again, bit 2 take the replies, bit 3 let a
// quarter of a second pass, which lets more replies go; bit 4 press the
// extended key whose scan code is the count, and every keypad key; bit 5
// resize the window to a size the count gives, 60-255 by 10-255, before the
// write), a count and that many host bytes, written in one call.
//
// Checked after every record's flush: the terminal is as wide as the
// screen, the cursor stands in it below the title bar, hidden while under
// the pane; every cell there holds text, a box piece or a whole Shift-JIS
// pair, never a control byte or half a pair; the title bar stays (until a
// resize draws it anew); the replies never pass their bound, and each is one of the
// answers, whole, a cursor report's row and column inside the screen; what
// a key sends fits its bound and is an ESC sequence or a NUL. At
// the end: the same
// records written a byte at a time leave the same screen, cursor and
// replies, and the backlog's lines, code points and all, are drawn in a
// pane and saved without a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/program.h"
#include "platform/fake/fake.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "screen/ansi.h"
#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "screen/viewer_pane.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr int reply_bound = 256;

std::vector<screen_cell> title_row;
std::vector<screen_cell> row_cells;
// The largest the terminal was since the replies were last taken: a report
// queued before a resize holds the size of then.
int report_cols = 0;
int report_rows = 0;

void note_report_bounds(bool taken) {
    const int cols = scr.screen_cols;
    const int rows = scr.screen_rows - 1;
    report_cols = taken || cols > report_cols ? cols : report_cols;
    report_rows = taken || rows > report_rows ? rows : report_rows;
}

void read_row(int row, std::vector<screen_cell>* cells) {
    cells->resize(scr.screen_cols);
    const screen_rect rect = {0, static_cast<uint8_t>(row),
                              static_cast<uint8_t>(scr.screen_cols - 1), static_cast<uint8_t>(row)};
    vid_save_rect(&rect, cells->data());
}

bool is_box_piece(uint8_t ch) {
    return (ch >= box_top_left && ch <= box_horizontal) || (ch >= box_left_tee && ch <= box_cross);
}

void check_row(int row) {
    read_row(row, &row_cells);
    for (int c = 0; c < scr.screen_cols; ++c) {
        const uint8_t ch = row_cells[c].ch;
        if (ch < 0x20 || ch == 0x7F) {
            fuzz_check(is_box_piece(ch), "no control byte in a cell but the box pieces");
        } else if (sjis_lead_byte(ch)) {
            fuzz_check(c + 1 < scr.screen_cols && sjis_trail_byte(row_cells[c + 1].ch),
                       "a lead byte stands before its trail byte, inside the screen");
            ++c;
        } else if (ch >= 0x80) {
            fuzz_check(sjis_kana_byte(ch), "a high byte alone is a half-width katakana");
        }
    }
}

void check_screen() {
    fuzz_check(ansi_cols() == scr.screen_cols, "the terminal is as wide as the screen");
    const screen_pos at = fake_cursor();
    fuzz_check(at.col < scr.screen_cols, "the cursor's column is inside the screen");
    fuzz_check(at.row >= 1 && at.row <= scr.screen_rows - 1, "the cursor's row is below the title");
    const bool under_pane = scr.viewer_open && at.row <= scr.viewer_pane.bottom;
    if (under_pane) fuzz_check(!fake_cursor_shown(), "the cursor hides under the pane");
    read_row(0, &row_cells);
    for (int c = 0; c < scr.screen_cols; ++c)
        fuzz_check(row_cells[c].ch == title_row[c].ch && row_cells[c].attr == title_row[c].attr,
                   "the title bar stays");
    for (int r = 1; r < scr.screen_rows; ++r) check_row(r);
}

// What a key sends: room left for the NUL the caller ends it with, and an
// ESC sequence or the NUL key itself.
void check_key(const char* bytes, int n) {
    fuzz_check(n >= 0 && n < ansi_key_bytes_max, "a key's bytes fit their bound");
    if (n > 0) fuzz_check(bytes[0] == '\x1b' || (n == 1 && bytes[0] == 0), "a key's bytes");
}

// The replies taken: each a status, an attribute answer or a cursor report.
void check_replies(const char* r, int n) {
    const std::string all(r, static_cast<size_t>(n > 0 ? n : 0));
    size_t i = 0;
    while (i < all.size()) {
        bool known = false;
        for (const char* answer : {"\x1b[0n", "\x1b[?1;2c", "\x1b[>0;0;0c"}) {
            const std::string a = answer;
            if (all.compare(i, a.size(), a) == 0) {
                i += a.size();
                known = true;
                break;
            }
        }
        if (known) continue;
        fuzz_check(all.compare(i, 2, "\x1b[") == 0, "a reply starts with CSI");
        i += 2;
        int number[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            size_t digits = 0;
            while (i < all.size() && all[i] >= '0' && all[i] <= '9' && digits < 4) {
                number[k] = number[k] * 10 + (all[i++] - '0');
                ++digits;
            }
            fuzz_check(digits > 0 && i < all.size() && all[i] == (k == 0 ? ';' : 'R'),
                       "a cursor report is CSI row ; column R");
            ++i;
        }
        fuzz_check(number[0] >= 1 && number[0] <= report_rows,
                   "a cursor report's row is inside the terminal");
        fuzz_check(number[1] >= 1 && number[1] <= report_cols,
                   "a cursor report's column is inside the terminal");
    }
}

// The screen as the records left it: every cell, the cursor, the replies.
struct outcome {
    std::vector<screen_cell> cells;
    screen_pos cursor;
    bool cursor_shown;
    std::string replies;
};

bool same_outcome(const outcome& a, const outcome& b) {
    if (a.cells.size() != b.cells.size() || a.cursor.col != b.cursor.col ||
        a.cursor.row != b.cursor.row || a.cursor_shown != b.cursor_shown || a.replies != b.replies)
        return false;
    for (size_t i = 0; i < a.cells.size(); ++i)
        if (a.cells[i].ch != b.cells[i].ch || a.cells[i].attr != b.cells[i].attr) return false;
    return true;
}

// Runs the input's records; each record's bytes in one write, or a byte at
// a time.
outcome run_records(const uint8_t* data, size_t size, bool byte_at_a_time) {
    const int cols = (data[0] & 1) ? 96 : 80;
    const int rows = 16 + (data[0] >> 1) % 64;
    fake_reset(cols, rows);
    program_reset();
    screen_measure();
    screen_settings.ansi = 1;
    screen_settings.host_code = (data[1] & 1) ? host_code_utf8 : host_code_sjis;
    screen_settings.color1 = data[2];
    screen_settings.color1_back = data[2] & 0xF0;
    fuzz_check(screen_setup() == 0, "the screen is set up");
    fuzz_check(ansi_active(), "the emulation is on");
    read_row(0, &title_row);
    note_report_bounds(true);

    size_t i = 3;
    char replies[2 * reply_bound];
    outcome out;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op & 1) {
            if (scr.viewer_open) {
                scr.viewer_open = false;
                ansi_touch_all();
            } else {
                scr.viewer_open = true;
                scr.viewer_pane = {0, 1, static_cast<uint8_t>(scr.screen_cols - 1),
                                   static_cast<uint8_t>(1 + op % (scr.screen_rows - 2))};
            }
        }
        if (op & 2) ansi_touch_all();
        if (op & 8) fake_advance_ms(250);
        const size_t n = i < size ? data[i++] : 0;
        if (op & 32) {
            fake_window_size(60 + static_cast<int>(n * 3 % 196),
                             10 + static_cast<int>(n * 7 % 246));
            // The viewer's pane holds the resize back.
            if (screen_follow_window()) read_row(0, &title_row);
            note_report_bounds(false);
        }
        const size_t len = n < size - i ? n : size - i;
        if (byte_at_a_time) {
            for (size_t k = 0; k < len; ++k) ansi_write(data + i + k, 1);
        } else {
            ansi_write(data + i, static_cast<int>(len));
        }
        i += len;
        ansi_flush();
        check_screen();
        if (op & 16) {
            char sent[ansi_key_bytes_max];
            const int k = ansi_key_bytes(static_cast<uint16_t>(n << 8), sent);
            check_key(sent, k);
            out.replies.append(sent, static_cast<size_t>(k));
            for (const key_pad_row& r : key_pad_rows) {
                const int p = ansi_keypad_bytes(r.code, sent);
                check_key(sent, p);
                out.replies.append(sent, static_cast<size_t>(p));
            }
        }
        if (op & 4) {
            const int got = ansi_take_replies(replies, sizeof replies);
            fuzz_check(got >= 0 && got <= reply_bound, "the replies stay bounded");
            check_replies(replies, got);
            note_report_bounds(true);
            out.replies.append(replies, static_cast<size_t>(got > 0 ? got : 0));
        }
    }
    scr.viewer_open = false;
    ansi_touch_all();
    ansi_flush();
    check_screen();
    const int got = ansi_take_replies(replies, sizeof replies);
    fuzz_check(got <= reply_bound, "the replies stay bounded");
    check_replies(replies, got);
    out.replies.append(replies, static_cast<size_t>(got > 0 ? got : 0));
    for (int r = 0; r < scr.screen_rows; ++r) {
        read_row(r, &row_cells);
        out.cells.insert(out.cells.end(), row_cells.begin(), row_cells.end());
    }
    out.cursor = fake_cursor();
    out.cursor_shown = fake_cursor_shown();
    // The backlog's lines, code points and all, drawn in a pane and saved.
    hostcode_select(screen_settings.host_code);
    scr.viewer_pane = {0, 1, static_cast<uint8_t>(cols - 1), 2};
    for (int r = -backlog_held(); r < 0; ++r) viewer_draw_line(r, 0, 0x07);
    fuzz_check(backlog_save("/dev/null") == 0, "the backlog is saved");
    program_reset();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_arguments(argc, argv, "ansi_fuzz", false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const outcome whole = run_records(data, size, false);
    const outcome bytes = run_records(data, size, true);
    fuzz_check(same_outcome(whole, bytes), "a byte at a time leaves what one write leaves");
    return 0;
}
