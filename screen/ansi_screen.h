// The ANSI terminal's screen layer: the cells of its two planes (the main
// screen and the alternate one), the row map, scrolling, the lines pushed to
// the backlog, and the flush that brings the video up to date.
//
// Cells are {character, attribute} pairs, the video's own layout, so a
// dirty row goes out in one call; a kind per cell marks the halves of a
// Shift-JIS pair, and every change that would cut a pair blanks its other
// half. Rows are reached through a row map, so that scrolling a region
// rotates row numbers instead of moving cells. Rows and columns count from
// 0 below the title bar; the caller keeps every position on the screen.
// Blanking fills with the attribute it is given.
#pragma once

#include <cstdint>

#include "platform/pc.h"
#include "screen/ansi_internal.h"

struct ansi_plane {
    screen_cell* cells;  // rows x cols, reached through map
    uint32_t* codes;     // the character a cell's byte cannot say, or 0 (bios_write_cells_unicode)
    uint8_t* kinds;      // an ansi_cell_kind per cell, beside the cells
    uint8_t* map;        // screen row -> stored row
};

struct ansi_screen {
    uint8_t* block = nullptr;  // both planes, their maps and the dirty flags
    int rows = 0;
    int cols = 0;
    ansi_plane planes[2] = {};
    int active = 0;  // 0 the main screen, 1 the alternate one
    bool* dirty = nullptr;
    bool video_cursor_shown = true;  // as the video was left
};

// A new block for cols x rows (1 to ansi_max_cols, 1 to ansi_max_rows) in
// place of the old one, its cells to be set by ansi_screen_clear: 0, or -1
// without memory (nothing changes then). video_cursor_shown is kept.
int ansi_screen_alloc(ansi_screen* s, int cols, int rows);
// A new size for both planes with their text kept: the screen's first
// `shift` rows leave its top (the main plane's go to the backlog), the rest
// keep their columns, clipped on the right and at the foot, and the new
// cells are blanks in fill; a pair the new edge cuts goes whole. Every row
// is drawn again. 0, or -1 without memory (nothing changes then).
int ansi_screen_resize(ansi_screen* s, int cols, int rows, int shift, uint8_t fill);
// Frees the block; everything but video_cursor_shown back to the start.
void ansi_screen_free(ansi_screen* s);
// Both planes blank and unrotated, the main one shown, every row dirty.
void ansi_screen_clear(ansi_screen* s, uint8_t fill);

inline screen_cell* ansi_row_cells(const ansi_screen* s, int r) {
    const ansi_plane& p = s->planes[s->active];
    return p.cells + p.map[r] * s->cols;
}
inline uint32_t* ansi_row_codes(const ansi_screen* s, int r) {
    const ansi_plane& p = s->planes[s->active];
    return p.codes + p.map[r] * s->cols;
}
inline uint8_t* ansi_row_kinds(const ansi_screen* s, int r) {
    const ansi_plane& p = s->planes[s->active];
    return p.kinds + p.map[r] * s->cols;
}

// Columns a to b of row r blank (nothing when a > b).
void ansi_screen_blank(ansi_screen* s, int r, int a, int b, uint8_t fill);
void ansi_screen_blank_rows(ansi_screen* s, int top, int bottom, uint8_t fill);
// n blank cells at column c, the rest of the row moving right (what passes
// the edge is lost) or the rest moving left over them.
void ansi_screen_insert(ansi_screen* s, int r, int c, int n, uint8_t fill);
void ansi_screen_delete(ansi_screen* s, int r, int c, int n, uint8_t fill);
// Rows top to bottom move up (down) by n, the rows brought in blank; with
// push, the main screen's rows that leave its top row go to the backlog.
void ansi_screen_scroll_up(ansi_screen* s, int top, int bottom, int n, bool push, uint8_t fill);
void ansi_screen_scroll_down(ansi_screen* s, int top, int bottom, int n, uint8_t fill);

// One character of one cell, a pair of two cells from column c (c at most
// cols - 2), or n single-cell characters from column c (to the
// row's end at most); a pair they cut loses its other half.
void ansi_screen_put(ansi_screen* s, int r, int c, uint8_t ch, uint8_t attr);
void ansi_screen_put_pair(ansi_screen* s, int r, int c, uint8_t lead, uint8_t trail, uint8_t attr);
void ansi_screen_put_run(ansi_screen* s, int r, int c, const uint8_t* bytes, int n, uint8_t attr);
// A character the cell bytes cannot say: code point cp in one cell (its
// byte shown where code points are not read), or in two from column c (c
// at most cols - 2) over the bytes of "〓".
void ansi_screen_put_code(ansi_screen* s, int r, int c, uint32_t cp, uint8_t shown, uint8_t attr);
void ansi_screen_put_wide_code(ansi_screen* s, int r, int c, uint32_t cp, uint8_t attr);
// Every cell of the shown plane ch in attr (the alignment pattern).
void ansi_screen_fill(ansi_screen* s, uint8_t ch, uint8_t attr);

// Shows plane which (0 main, 1 alternate); every row is drawn again.
void ansi_screen_use_plane(ansi_screen* s, int which);
void ansi_screen_blank_plane(ansi_screen* s, int which, uint8_t fill);
void ansi_screen_touch_all(ansi_screen* s);

// Rings the bell at the cell.
void ansi_screen_bell(int row, int col);
// The dirty rows to the video, but those under an open backlog viewer,
// then the cursor to (row, col), shown when asked and not under the viewer.
void ansi_screen_flush(ansi_screen* s, int row, int col, bool cursor_shown);
