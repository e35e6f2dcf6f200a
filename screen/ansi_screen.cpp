// The ANSI terminal's screen layer: cells, the row map, scrolling, the
// backlog push, a new size and the flush.
#include "screen/ansi_screen.h"

#include <cstdlib>
#include <cstring>

#include "platform/hostcode.h"
#include "screen/ansi_charset.h"
#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/viewer_pane.h"

namespace {

int last_col(const ansi_screen* s) {
    return s->cols - 1;
}

// One cell blank, keeping its colour: the orphaned half of a cut pair.
void blank_keep(ansi_screen* s, int r, int c) {
    // The attribute stays, since the write that cuts the pair owns the other half; this cell just
    // loses its character. The kind and code go with it, or the row would still hold half a pair
    // with nothing beside it. The row is not marked dirty here, so the caller does that.
    ansi_row_cells(s, r)[c].ch = ' ';
    ansi_row_kinds(s, r)[c] = kind_single;
    ansi_row_codes(s, r)[c] = 0;
}

// The flush hands the codes to the video along with the cells, so a code left behind would go on
// standing for a character that has been overwritten.
void clear_codes(ansi_screen* s, int r, int c, int n) {
    std::memset(ansi_row_codes(s, r) + c, 0, sizeof(uint32_t) * static_cast<size_t>(n));
}

// Takes screen rows, both ends inclusive; the flags are not reached through the row map, so they
// belong to a place on the screen and not to a stored row.
void mark_dirty(ansi_screen* s, int a, int b) {
    for (int r = a; r <= b; ++r) s->dirty[r] = true;
}

// The backlog keeps text: the box pieces become ASCII, trailing blanks go;
// the code points go with it. A UTF-8 host's box pieces keep the lines they
// show as among the code points too, which its lines are saved with; every
// other host's are saved as their look-alikes.
void push_to_backlog(const ansi_screen* s, int r) {
    // The buffers are sized for the widest row, which is why cols must not pass ansi_max_cols.
    uint8_t text[ansi_max_cols];
    uint32_t with_pieces[ansi_max_cols];
    const screen_cell* c = ansi_row_cells(s, r);
    const uint32_t* codes = ansi_row_codes(s, r);
    const bool utf8 = screen_settings.host_code == host_code_utf8;
    int len = 0;
    for (int i = 0; i < s->cols; ++i) {
        uint8_t ch = c[i].ch;
        // A cell that already has a code point keeps it; the lookup is for cells whose byte alone
        // says what they show.
        const uint32_t piece = utf8 && codes[i] == 0 ? ansi_charset_piece_code(ch) : 0;
        if (piece != 0) {
            // The row's own codes are const here, so the first piece found copies all of them into
            // the local array and codes points there from then on. A row without pieces is passed
            // on uncopied.
            if (codes != with_pieces) {
                std::memcpy(with_pieces, codes, sizeof(uint32_t) * static_cast<size_t>(s->cols));
                codes = with_pieces;
            }
            with_pieces[i] = piece;
        }
        switch (ch) {
            case box_horizontal:
                ch = '-';
                break;
            case box_vertical:
                ch = '|';
                break;
            case box_top_left:
            case box_top_right:
            case box_bottom_left:
            case box_bottom_right:
            case box_left_tee:
            case box_right_tee:
            case box_bottom_tee:
            case box_top_tee:
            case box_cross:
                ch = '+';
                break;
            default:
                break;
        }
        text[i] = ch;
        // Ends up one past the last cell worth keeping: "ab" followed by 78 blanks gives 2, and an
        // empty row gives 0. A space byte with a code point behind it still counts as text.
        if (ch != ' ' || codes[i] != 0) len = i + 1;
    }
    if (backlog_push_line(text, len, codes) == 0) viewer_follow_new_line();
}

}  // namespace

// One block holds both planes and the dirty flags, so one free releases all of it. The rows all
// map to stored row 0 until ansi_screen_clear or ansi_screen_resize fills in the maps, so the
// cells must not be used before that.
int ansi_screen_alloc(ansi_screen* s, int cols, int rows) {
    const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    const size_t plane_bytes =
        cells * sizeof(uint32_t) + cells * sizeof(screen_cell) + cells + static_cast<size_t>(rows);
    // The extra rows bytes are the dirty flags. With two-byte cells, 80 x 25 takes 8000 + 4000 +
    // 2000 + 25 = 14025 bytes a plane, so 28075 in all.
    auto* block = static_cast<uint8_t*>(std::calloc(2 * plane_bytes + rows, 1));
    if (block == nullptr) return -1;
    // The old block goes after the new one is in hand, so a failure above leaves the screen as it
    // was. This also resets active to the main plane.
    ansi_screen_free(s);
    s->block = block;
    s->rows = rows;
    s->cols = cols;
    uint8_t* p = block;
    // The code points first, where the block's alignment holds for them.
    for (ansi_plane& pl : s->planes) {
        pl.codes = reinterpret_cast<uint32_t*>(p);
        p += cells * sizeof(uint32_t);
    }
    for (ansi_plane& pl : s->planes) {
        pl.cells = reinterpret_cast<screen_cell*>(p);
        p += cells * sizeof(screen_cell);
        pl.kinds = p;
        p += cells;
        pl.map = p;
        p += rows;
    }
    s->dirty = reinterpret_cast<bool*>(p);
    return 0;
}

int ansi_screen_resize(ansi_screen* s, int cols, int rows, int shift, uint8_t fill) {
    // A shallow copy: old shares its block with s and gives the row helpers a way to read the old
    // planes while fresh is filled.
    ansi_screen old = *s;
    ansi_screen fresh{};
    // Allocation comes before the backlog push, so a failure leaves neither the screen nor the
    // backlog changed.
    if (ansi_screen_alloc(&fresh, cols, rows) < 0) return -1;
    // The lines leaving the main plane's top are text the user may still
    // want: the backlog keeps them, as if they had scrolled off.
    old.active = 0;
    for (int r = 0; r < shift && r < old.rows; ++r) push_to_backlog(&old, r);
    fresh.video_cursor_shown = s->video_cursor_shown;
    const int kept_cols = cols < old.cols ? cols : old.cols;
    for (int which = 0; which < 2; ++which) {
        old.active = fresh.active = which;
        for (int r = 0; r < rows; ++r) {
            // The new rows start unrotated. The map entry must be set before the blanking below,
            // which finds its cells through it.
            fresh.planes[which].map[r] = static_cast<uint8_t>(r);
            ansi_screen_blank(&fresh, r, 0, cols - 1, fill);
            // With shift 5, new row 0 takes old row 5. Rows that would come from past the old foot
            // stay as the blanks just written.
            const int from = r + shift;
            if (from >= old.rows) continue;
            std::memcpy(ansi_row_cells(&fresh, r), ansi_row_cells(&old, from),
                        sizeof(screen_cell) * static_cast<size_t>(kept_cols));
            std::memcpy(ansi_row_kinds(&fresh, r), ansi_row_kinds(&old, from),
                        static_cast<size_t>(kept_cols));
            std::memcpy(ansi_row_codes(&fresh, r), ansi_row_codes(&old, from),
                        sizeof(uint32_t) * static_cast<size_t>(kept_cols));
            // The copy may have taken a lead whose trail lay beyond the new edge.
            if (ansi_row_kinds(&fresh, r)[cols - 1] == kind_lead) blank_keep(&fresh, r, cols - 1);
        }
    }
    // The loop left fresh on plane 1; the plane that was shown is shown again.
    fresh.active = s->active;
    // Both planes have been copied by now, and s takes over the new block through the plain
    // assignment, so fresh must not be freed.
    std::free(old.block);
    *s = fresh;
    ansi_screen_touch_all(s);
    return 0;
}

void ansi_screen_free(ansi_screen* s) {
    std::free(s->block);
    // The flag describes the video and not the block; losing it would make the flush skip or
    // repeat a cursor change.
    const bool shown = s->video_cursor_shown;
    *s = ansi_screen{};
    s->video_cursor_shown = shown;
}

void ansi_screen_clear(ansi_screen* s, uint8_t fill) {
    s->active = 0;
    // The maps must be in order before the blanking, which reaches the cells through them.
    for (ansi_plane& pl : s->planes)
        for (int r = 0; r < s->rows; ++r) pl.map[r] = static_cast<uint8_t>(r);
    ansi_screen_blank_plane(s, 1, fill);
    ansi_screen_blank_plane(s, 0, fill);
    ansi_screen_touch_all(s);
}

// A pair cut at either end loses its other half too.
void ansi_screen_blank(ansi_screen* s, int r, int a, int b, uint8_t fill) {
    if (a > b) return;
    uint8_t* k = ansi_row_kinds(s, r);
    // Both ends are looked at before the kinds are overwritten, since afterwards nothing would
    // show that a pair had been cut. Blanking columns 4 to 6 when 3 and 4 hold a pair also blanks
    // column 3, which keeps its own colour.
    if (k[a] == kind_trail && a > 0) blank_keep(s, r, a - 1);
    if (k[b] == kind_lead && b < last_col(s)) blank_keep(s, r, b + 1);
    screen_cell* c = ansi_row_cells(s, r);
    const screen_cell blank = {' ', fill};
    for (int i = a; i <= b; ++i) c[i] = blank;
    std::memset(k + a, kind_single, static_cast<size_t>(b - a + 1));
    clear_codes(s, r, a, b - a + 1);
    s->dirty[r] = true;
}

void ansi_screen_blank_rows(ansi_screen* s, int top, int bottom, uint8_t fill) {
    for (int r = top; r <= bottom; ++r) ansi_screen_blank(s, r, 0, last_col(s), fill);
}

void ansi_screen_insert(ansi_screen* s, int r, int c, int n, uint8_t fill) {
    // n is cut to the cells from c to the edge: at column 75 of 80, an insert of 10 becomes 5,
    // nothing is left to move and the tail is all blank.
    if (n > s->cols - c) n = s->cols - c;
    if (n <= 0) return;
    uint8_t* k = ansi_row_kinds(s, r);
    screen_cell* cells = ansi_row_cells(s, r);
    // The new blanks would part the two halves, so both are blanked before the move carries the
    // trail away.
    if (k[c] == kind_trail) {
        blank_keep(s, r, c - 1);
        blank_keep(s, r, c);
    }
    // Cells, kinds and codes move by the same distance; memmove is needed because source and
    // destination overlap.
    std::memmove(cells + c + n, cells + c,
                 sizeof(screen_cell) * static_cast<size_t>(s->cols - c - n));
    std::memmove(k + c + n, k + c, static_cast<size_t>(s->cols - c - n));
    uint32_t* codes = ansi_row_codes(s, r);
    std::memmove(codes + c + n, codes + c, sizeof(uint32_t) * static_cast<size_t>(s->cols - c - n));
    // A pair pushed half off the edge goes whole.
    if (k[last_col(s)] == kind_lead) blank_keep(s, r, last_col(s));
    const screen_cell blank = {' ', fill};
    for (int i = c; i < c + n; ++i) cells[i] = blank;
    std::memset(k + c, kind_single, static_cast<size_t>(n));
    clear_codes(s, r, c, n);
    s->dirty[r] = true;
}

void ansi_screen_delete(ansi_screen* s, int r, int c, int n, uint8_t fill) {
    if (n > s->cols - c) n = s->cols - c;
    if (n <= 0) return;
    uint8_t* k = ansi_row_kinds(s, r);
    screen_cell* cells = ansi_row_cells(s, r);
    // The deleted span can cut a pair at each end: its first cell may be the trail of a pair
    // before it, and the first cell kept may be the trail of a lead being deleted.
    if (k[c] == kind_trail) blank_keep(s, r, c - 1);
    if (c + n <= last_col(s) && k[c + n] == kind_trail) blank_keep(s, r, c + n);
    std::memmove(cells + c, cells + c + n,
                 sizeof(screen_cell) * static_cast<size_t>(s->cols - c - n));
    std::memmove(k + c, k + c + n, static_cast<size_t>(s->cols - c - n));
    uint32_t* codes = ansi_row_codes(s, r);
    std::memmove(codes + c, codes + c + n, sizeof(uint32_t) * static_cast<size_t>(s->cols - c - n));
    const screen_cell blank = {' ', fill};
    // The row has moved left by n, so its last n cells still hold old copies and are blanked.
    for (int i = s->cols - n; i < s->cols; ++i) cells[i] = blank;
    std::memset(k + s->cols - n, kind_single, static_cast<size_t>(n));
    clear_codes(s, r, s->cols - n, n);
    s->dirty[r] = true;
}

// Only the main screen's lines leaving its top row reach the backlog.
void ansi_screen_scroll_up(ansi_screen* s, int top, int bottom, int n, bool push, uint8_t fill) {
    const int height = bottom - top + 1;
    // A count past the region's height just clears it, and the clamp also keeps moved within
    // ansi_max_rows.
    if (n > height) n = height;
    if (n <= 0) return;
    // The push comes before the rotation and the blanking, while the rows still have their text,
    // and goes from the top down so that the backlog gets them in reading order.
    if (push && s->active == 0 && top == 0)
        for (int i = 0; i < n; ++i) push_to_backlog(s, top + i);
    uint8_t* map = s->planes[s->active].map;
    uint8_t moved[ansi_max_rows];
    // The stored rows that leave are used again for the ones brought in. With top 0, bottom 4 and
    // n 2, a map of 0 1 2 3 4 becomes 2 3 4 0 1, and the last two screen rows are then blanked.
    std::memcpy(moved, map + top, static_cast<size_t>(n));
    std::memmove(map + top, map + top + n, static_cast<size_t>(height - n));
    std::memcpy(map + bottom - n + 1, moved, static_cast<size_t>(n));
    ansi_screen_blank_rows(s, bottom - n + 1, bottom, fill);
    mark_dirty(s, top, bottom);
}

void ansi_screen_scroll_down(ansi_screen* s, int top, int bottom, int n, uint8_t fill) {
    const int height = bottom - top + 1;
    if (n > height) n = height;
    if (n <= 0) return;
    uint8_t* map = s->planes[s->active].map;
    uint8_t moved[ansi_max_rows];
    // The same rotation the other way: with top 0, bottom 4 and n 2, the map 0 1 2 3 4 becomes 3 4
    // 0 1 2, and the first two rows are blanked.
    std::memcpy(moved, map + bottom - n + 1, static_cast<size_t>(n));
    std::memmove(map + top + n, map + top, static_cast<size_t>(height - n));
    std::memcpy(map + top, moved, static_cast<size_t>(n));
    ansi_screen_blank_rows(s, top, top + n - 1, fill);
    mark_dirty(s, top, bottom);
}

void ansi_screen_put(ansi_screen* s, int r, int c, uint8_t ch, uint8_t attr) {
    uint8_t* k = ansi_row_kinds(s, r);
    // The cell may be either half of a pair; the half that is not overwritten has to go.
    if (k[c] == kind_lead)
        blank_keep(s, r, c + 1);
    else if (k[c] == kind_trail)
        blank_keep(s, r, c - 1);
    ansi_row_cells(s, r)[c] = {ch, attr};
    k[c] = kind_single;
    ansi_row_codes(s, r)[c] = 0;
    s->dirty[r] = true;
}

void ansi_screen_put_code(ansi_screen* s, int r, int c, uint32_t cp, uint8_t shown, uint8_t attr) {
    // The put clears the cell's code, so cp must be stored after it.
    ansi_screen_put(s, r, c, shown, attr);
    ansi_row_codes(s, r)[c] = cp;
}

void ansi_screen_put_wide_code(ansi_screen* s, int r, int c, uint32_t cp, uint8_t attr) {
    ansi_screen_put_pair(s, r, c, 0x81, 0xAC, attr);
    uint32_t* codes = ansi_row_codes(s, r);
    // Both halves carry the code point, so neither falls back to its byte; they are set after
    // put_pair, which zeroes them.
    codes[c] = cp;
    codes[c + 1] = cp;
}

void ansi_screen_put_pair(ansi_screen* s, int r, int c, uint8_t lead, uint8_t trail, uint8_t attr) {
    uint8_t* k = ansi_row_kinds(s, r);
    // A pair that starts at c, or ends at c + 1, needs nothing but the overwriting unless its
    // other half lies outside the two cells.
    if (k[c] == kind_trail) blank_keep(s, r, c - 1);
    if (k[c + 1] == kind_lead) blank_keep(s, r, c + 2);
    screen_cell* cells = ansi_row_cells(s, r);
    cells[c] = {lead, attr};
    cells[c + 1] = {trail, attr};
    k[c] = kind_lead;
    k[c + 1] = kind_trail;
    uint32_t* codes = ansi_row_codes(s, r);
    codes[c] = 0;
    codes[c + 1] = 0;
    s->dirty[r] = true;
}

// Only the cells at the run's two ends can cut a pair that stands partly
// outside it.
void ansi_screen_put_run(ansi_screen* s, int r, int c, const uint8_t* bytes, int n, uint8_t attr) {
    // The last cell of the run, so n must be at least 1.
    const int e = c + n - 1;
    uint8_t* k = ansi_row_kinds(s, r);
    if (k[c] == kind_trail) blank_keep(s, r, c - 1);
    if (k[e] == kind_lead) blank_keep(s, r, e + 1);
    screen_cell* cells = ansi_row_cells(s, r);
    for (int i = 0; i < n; ++i) cells[c + i] = {bytes[i], attr};
    std::memset(k + c, kind_single, static_cast<size_t>(n));
    clear_codes(s, r, c, n);
    s->dirty[r] = true;
}

void ansi_screen_fill(ansi_screen* s, uint8_t ch, uint8_t attr) {
    for (int r = 0; r < s->rows; ++r) {
        screen_cell* c = ansi_row_cells(s, r);
        for (int i = 0; i < s->cols; ++i) c[i] = {ch, attr};
        // The whole row is overwritten, so no pair can be left cut and the ends need no check.
        std::memset(ansi_row_kinds(s, r), kind_single, s->cols);
        clear_codes(s, r, 0, s->cols);
    }
    ansi_screen_touch_all(s);
}

void ansi_screen_use_plane(ansi_screen* s, int which) {
    // Asking for the plane already shown costs no redraw.
    if (s->active == which) return;
    s->active = which;
    ansi_screen_touch_all(s);
}

void ansi_screen_blank_plane(ansi_screen* s, int which, uint8_t fill) {
    // The row helpers work on the active plane, so it is switched for the moment and put back. The
    // dirty flags are shared by both planes, so blanking the hidden one also causes a redraw.
    const int was = s->active;
    s->active = which;
    ansi_screen_blank_rows(s, 0, s->rows - 1, fill);
    s->active = was;
}

void ansi_screen_touch_all(ansi_screen* s) {
    mark_dirty(s, 0, s->rows - 1);
}

void ansi_screen_bell(int row, int col) {
    // The video counts the title bar as row 0, so the terminal's row 0 is its row 1.
    const screen_pos at = {static_cast<uint8_t>(col), static_cast<uint8_t>(row + 1)};
    vid_puts(screen_settings.color1, &at, 1, "\x07");
}

void ansi_screen_flush(ansi_screen* s, int row, int col, bool cursor_shown) {
    const int covered = scr.viewer_open ? scr.viewer_pane.bottom : 0;  // screen rows 1..covered
    for (int r = 0; r < s->rows; ++r) {
        // A covered row keeps its dirty flag, so what changed under the viewer is drawn by a later
        // flush once the viewer no longer covers it.
        if (!s->dirty[r] || r + 1 <= covered) continue;
        const screen_pos line = {0, static_cast<uint8_t>(r + 1)};
        vid_write_row_unicode(&line, s->cols, ansi_row_cells(s, r), ansi_row_codes(s, r));
        s->dirty[r] = false;
    }
    const screen_pos at = {static_cast<uint8_t>(col), static_cast<uint8_t>(row + 1)};
    vid_set_cursor(&at);
    scr.term_cursor = at;
    const bool want = cursor_shown && at.row > covered;
    // The video is told just of changes, so video_cursor_shown must keep matching what it was last
    // told.
    if (want != s->video_cursor_shown) {
        vid_show_cursor(want);
        s->video_cursor_shown = want;
    }
}
