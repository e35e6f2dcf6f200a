// The video BIOS: a screen of {character byte, attribute} cells that the
// renderer shows. Positions are bytes, so the screen holds at most 255 x 255
// cells; the storage is fixed, nothing is allocated after power-on.
//
// Writing runs through the screen row after row: past the end of a row it
// goes on at the start of the next, and it stops at the screen's last cell.
// The teletype codes never scroll; a line feed on the last row stays there.
#include <algorithm>
#include <cstring>

#include "platform/common/machine_internal.h"

namespace {

constexpr int video_max = 255;
constexpr uint8_t teletype_bell = 0x07;
constexpr uint8_t teletype_back = 0x08;
constexpr uint8_t teletype_line_down = 0x0A;
constexpr uint8_t teletype_return = 0x0D;
constexpr screen_cell blank_cell = {' ', 0x07};
constexpr int bells_kept = 255;  // a host's flood of bells rings a bounded while

struct video_state {
    int cols;
    int rows;
    screen_cell cells[video_max * video_max];
    // Beside each cell, the character it shows where its byte cannot say
    // (one Shift-JIS lacks, or one narrower than its Shift-JIS form); 0:
    // the byte stands. Only rows with one are ever cleared.
    uint32_t codes[video_max * video_max];
    bool row_codes[video_max];
    bool row_dirty[video_max];
    bool any_dirty;  // some row is dirty
    screen_pos cursor;
    bool cursor_moved;  // or shown, or hidden
    bool cursor_shown;
    int bells;  // bells written and not yet taken
};

video_state video = {80, 25, {}, {}, {}, {}, false, {0, 0}, false, true, 0};
bool video_ready = false;  // video_reset has run

void ensure_ready() {
    if (!video_ready) video_reset(video.cols, video.rows);
}

int total_cells() {
    return video.cols * video.rows;
}

// A position as an index into the cells; positions beyond the end of a row
// run on into the next rows, as writing does. Past the last cell: the total.
int cell_index(screen_pos pos) {
    int at = pos.row * video.cols + pos.col;
    return std::min(at, total_cells());
}

// Cells written without code points lose theirs.
void clear_codes(int first_cell, int count) {
    if (count <= 0) return;
    int first = first_cell / video.cols;
    int last = (first_cell + count - 1) / video.cols;
    for (int row = first; row <= last; ++row) {
        if (!video.row_codes[row]) continue;
        int a = std::max(first_cell, row * video.cols);
        int b = std::min(first_cell + count, (row + 1) * video.cols);
        std::fill(video.codes + a, video.codes + b, 0u);
    }
}

void mark_rows(int first_cell, int count) {
    if (count <= 0) return;
    int first = first_cell / video.cols;
    int last = (first_cell + count - 1) / video.cols;
    for (int row = first; row <= last; ++row) video.row_dirty[row] = true;
    video.any_dirty = true;
}

void put_cursor(int col, int row) {
    uint8_t c = static_cast<uint8_t>(std::clamp(col, 0, video.cols - 1));
    uint8_t r = static_cast<uint8_t>(std::clamp(row, 0, video.rows - 1));
    if (c != video.cursor.col || r != video.cursor.row) {
        video.cursor = {c, r};
        video.cursor_moved = true;
    }
}

// The rectangle cut to the screen; false when nothing of it is on the screen.
bool clip_rect(screen_rect rect, int* left, int* top, int* right, int* bottom) {
    *left = rect.left;
    *top = rect.top;
    *right = std::min<int>(rect.right, video.cols - 1);
    *bottom = std::min<int>(rect.bottom, video.rows - 1);
    return *left <= *right && *top <= *bottom;
}

void blank_rows(int left, int right, int first, int last, uint8_t attr) {
    for (int row = first; row <= last; ++row) {
        screen_cell* line = &video.cells[row * video.cols];
        for (int col = left; col <= right; ++col) line[col] = {' ', attr};
        clear_codes(row * video.cols + left, right - left + 1);
        video.row_dirty[row] = true;
    }
    if (first <= last) video.any_dirty = true;
}

void copy_row(int to_row, int from_row, int left, int right) {
    std::memmove(&video.cells[to_row * video.cols + left],
                 &video.cells[from_row * video.cols + left],
                 static_cast<size_t>(right - left + 1) * sizeof(screen_cell));
    if (video.row_codes[from_row] || video.row_codes[to_row]) {
        std::memmove(&video.codes[to_row * video.cols + left],
                     &video.codes[from_row * video.cols + left],
                     static_cast<size_t>(right - left + 1) * sizeof(uint32_t));
        video.row_codes[to_row] = true;
    }
    video.row_dirty[to_row] = true;
}

// Scrolls by count rows: up when up, else down. Count 0, or as many rows as
// the rectangle has, blanks it.
void scroll(int count, screen_rect rect, uint8_t attr, bool up) {
    ensure_ready();
    int left, top, right, bottom;
    if (count < 0 || !clip_rect(rect, &left, &top, &right, &bottom)) return;
    int height = bottom - top + 1;
    if (count == 0 || count >= height) {
        blank_rows(left, right, top, bottom, attr);
        return;
    }
    if (up) {
        for (int row = top; row + count <= bottom; ++row) copy_row(row, row + count, left, right);
        blank_rows(left, right, bottom - count + 1, bottom, attr);
    } else {
        for (int row = bottom; row - count >= top; --row) copy_row(row, row - count, left, right);
        blank_rows(left, right, top, top + count - 1, attr);
    }
    video.any_dirty = true;
}

bool is_teletype(uint8_t ch) {
    return ch == teletype_bell || ch == teletype_back || ch == teletype_line_down ||
           ch == teletype_return;
}

}  // namespace

void video_reset(int cols, int rows) {
    video.cols = std::clamp(cols, 1, video_max);
    video.rows = std::clamp(rows, 1, video_max);
    std::fill(video.cells, video.cells + total_cells(), blank_cell);
    std::fill(video.codes, video.codes + total_cells(), 0u);
    std::fill(video.row_codes, video.row_codes + video_max, false);
    std::fill(video.row_dirty, video.row_dirty + video_max, true);
    video.any_dirty = true;
    video.cursor = {0, 0};
    video.cursor_moved = true;
    video.cursor_shown = true;
    video.bells = 0;
    video_ready = true;
}

// Row by row into the new layout, in the order that never overwrites a row
// not yet moved: from the last row when rows grow wider, from the first
// when they grow narrower.
void video_resize(int cols, int rows) {
    ensure_ready();
    cols = std::clamp(cols, 1, video_max);
    rows = std::clamp(rows, 1, video_max);
    const int old_cols = video.cols;
    const int kept_rows = std::min(rows, video.rows);
    const int kept_cols = std::min(cols, old_cols);
    auto move_row = [&](int row) {
        std::memmove(&video.cells[row * cols], &video.cells[row * old_cols],
                     static_cast<size_t>(kept_cols) * sizeof(screen_cell));
        std::memmove(&video.codes[row * cols], &video.codes[row * old_cols],
                     static_cast<size_t>(kept_cols) * sizeof(uint32_t));
        std::fill(&video.cells[row * cols + kept_cols], &video.cells[(row + 1) * cols], blank_cell);
        std::fill(&video.codes[row * cols + kept_cols], &video.codes[(row + 1) * cols], 0u);
    };
    if (cols > old_cols)
        for (int row = kept_rows - 1; row >= 0; --row) move_row(row);
    else
        for (int row = 0; row < kept_rows; ++row) move_row(row);
    std::fill(&video.cells[kept_rows * cols], &video.cells[rows * cols], blank_cell);
    std::fill(&video.codes[kept_rows * cols], &video.codes[rows * cols], 0u);
    std::fill(video.row_codes + kept_rows, video.row_codes + video_max, false);
    video.cols = cols;
    video.rows = rows;
    std::fill(video.row_dirty, video.row_dirty + video_max, true);
    video.any_dirty = true;
    put_cursor(video.cursor.col, video.cursor.row);
    video.cursor_moved = true;
}

void bios_write_string(uint8_t attr, screen_pos pos, int len, const uint8_t* text,
                       bool move_cursor) {
    ensure_ready();
    const int total = total_cells();
    int at = cell_index(pos);
    // The row and column of at, kept in step with it (past the last cell:
    // the row after the last, column 0).
    int row = at / video.cols;
    int col = at % video.cols;
    for (int i = 0; i < len; ++i) {
        uint8_t ch = text[i];
        switch (ch) {
            case teletype_bell:
                if (video.bells < bells_kept) ++video.bells;
                break;
            case teletype_back:
                if (at < total && col > 0) {
                    --at;
                    --col;
                }
                break;
            case teletype_line_down:
                row = std::min(row + 1, video.rows - 1);
                at = row * video.cols + col;
                break;
            case teletype_return:
                at = row * video.cols;
                col = 0;
                break;
            default: {
                if (at >= total) break;
                // The characters up to the next teletype code or the row's
                // end go in one stretch.
                int n = 1;
                while (i + n < len && col + n < video.cols && !is_teletype(text[i + n])) ++n;
                screen_cell* cell = &video.cells[at];
                for (int k = 0; k < n; ++k) cell[k] = {text[i + k], attr};
                clear_codes(at, n);
                video.row_dirty[row] = true;
                video.any_dirty = true;
                at += n;
                col += n;
                i += n - 1;
                if (col == video.cols) {
                    col = 0;
                    ++row;
                }
                break;
            }
        }
    }
    if (move_cursor) {
        if (at >= total)
            put_cursor(video.cols - 1, video.rows - 1);
        else
            put_cursor(col, row);
    }
}

void bios_write_cells(screen_pos pos, int count, const screen_cell* cells) {
    ensure_ready();
    int at = cell_index(pos);
    int n = std::min(count, total_cells() - at);
    if (n <= 0) return;
    std::memcpy(&video.cells[at], cells, static_cast<size_t>(n) * sizeof(screen_cell));
    clear_codes(at, n);
    mark_rows(at, n);
}

void bios_write_cells_unicode(screen_pos pos, int count, const screen_cell* cells,
                              const uint32_t* codes) {
    ensure_ready();
    int at = cell_index(pos);
    int n = std::min(count, total_cells() - at);
    if (n <= 0) return;
    std::memcpy(&video.cells[at], cells, static_cast<size_t>(n) * sizeof(screen_cell));
    for (int i = 0; i < n;) {
        const int row = (at + i) / video.cols;
        const int end = std::min(n, (row + 1) * video.cols - at);
        bool any = false;
        for (int k = i; k < end; ++k) any |= codes[k] != 0;
        if (any || video.row_codes[row]) {
            std::memcpy(&video.codes[at + i], codes + i, static_cast<size_t>(end - i) * 4);
            if (any) video.row_codes[row] = true;
        }
        i = end;
    }
    mark_rows(at, n);
}

void bios_read_cells(screen_pos pos, int count, screen_cell* cells) {
    ensure_ready();
    int at = cell_index(pos);
    int n = std::clamp(total_cells() - at, 0, std::max(count, 0));
    if (n > 0) std::memcpy(cells, &video.cells[at], static_cast<size_t>(n) * sizeof(screen_cell));
    // Beyond the screen's end the reader gets blanks, never stale memory.
    for (int i = n; i < count; ++i) cells[i] = blank_cell;
}

void bios_read_codes(screen_pos pos, int count, uint32_t* codes) {
    ensure_ready();
    int at = cell_index(pos);
    int n = std::clamp(total_cells() - at, 0, std::max(count, 0));
    // A row that never had a code point may hold stale ones: it reads 0.
    for (int i = 0; i < n; ++i)
        codes[i] = video.row_codes[(at + i) / video.cols] ? video.codes[at + i] : 0;
    for (int i = n; i < count; ++i) codes[i] = 0;
}

void bios_scroll_up(int count, screen_rect rect, uint8_t attr) {
    scroll(count, rect, attr, true);
}

void bios_scroll_down(int count, screen_rect rect, uint8_t attr) {
    scroll(count, rect, attr, false);
}

screen_pos bios_get_cursor() {
    ensure_ready();
    return video.cursor;
}

void bios_set_cursor(screen_pos pos) {
    ensure_ready();
    put_cursor(pos.col, pos.row);
}

void bios_show_cursor(bool shown) {
    ensure_ready();
    if (shown == video.cursor_shown) return;
    video.cursor_shown = shown;
    video.cursor_moved = true;  // the renderer has it to show or hide
}

void bios_write_cell_repeat(screen_cell cell, int count) {
    ensure_ready();
    int at = cell_index(video.cursor);
    int n = std::min(count, total_cells() - at);
    if (n <= 0) return;
    std::fill(&video.cells[at], &video.cells[at + n], cell);
    clear_codes(at, n);
    mark_rows(at, n);
}

int video_cols() {
    ensure_ready();
    return video.cols;
}

int video_rows() {
    ensure_ready();
    return video.rows;
}

const screen_cell* video_cells() {
    ensure_ready();
    return video.cells;
}

const uint32_t* video_codes() {
    ensure_ready();
    return video.codes;
}

bool video_row_has_codes(int row) {
    ensure_ready();
    return row >= 0 && row < video.rows && video.row_codes[row];
}

bool video_row_dirty(int row) {
    ensure_ready();
    return row >= 0 && row < video.rows && video.row_dirty[row];
}

void video_clear_dirty() {
    std::fill(video.row_dirty, video.row_dirty + video_max, false);
    video.any_dirty = false;
    video.cursor_moved = false;
}

bool video_any_dirty() {
    ensure_ready();
    return video.any_dirty || video.cursor_moved;
}

bool video_cursor_moved() {
    ensure_ready();
    return video.cursor_moved;
}

screen_pos video_cursor() {
    ensure_ready();
    return video.cursor;
}

bool video_cursor_shown() {
    ensure_ready();
    return video.cursor_shown;
}

bool video_bell_pending() {
    return video.bells != 0;
}

bool video_take_bell() {
    if (video.bells == 0) return false;
    --video.bells;
    return true;
}
