// The ANSI terminal's state layer: cursor, modes and the control
// functions, over the character writer and the screen layer.
#include "screen/ansi_state.h"

#include <cstring>

#include "screen/ansi_charset.h"
#include "screen/ansi_print.h"
#include "screen/screen_settings.h"
#include "screen/text_bytes.h"
#include "screen/video.h"

namespace {

// The screen's width, and its last column.
int cols(const ansi_state* s) {
    return s->screen->cols;
}
int last_col(const ansi_state* s) {
    return s->screen->cols - 1;
}

// ---- the pen ----------------------------------------------------------------

void update_attr(ansi_state* s) {
    // Both attributes are worked out from the pen ahead of time, so every change to the pen or to
    // the default colours must be followed by this call, or text and erasing go on in the old
    // colours.
    s->attr = ansi_pen_attr(&s->pen);
    s->erase_attr = ansi_pen_erase_attr(&s->pen, s->default_fg);
}

void pen_reset(ansi_state* s) {
    // The default colours must already be set, as the pen is built from them.
    s->pen = ansi_pen_default(s->default_fg, s->default_bg);
    update_attr(s);
}

// ---- scrolling --------------------------------------------------------------

void reverse_index(ansi_state* s) {
    // At the region's top the text moves down and the cursor stays. Elsewhere the cursor goes up
    // one, also above or below the region, and at row 0 outside the region nothing happens.
    if (s->row == s->top)
        ansi_screen_scroll_down(s->screen, s->top, s->bottom, 1, s->erase_attr);
    else if (s->row > 0)
        --s->row;
}

// The parser's characters.
void on_text(void* user, const uint8_t* bytes, int len) {
    ansi_print_text(static_cast<ansi_state*>(user), bytes, len);
}

// ---- cursor -----------------------------------------------------------------

int clamp(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Absolute position, taking no notice of origin mode. Column moves pass the current row, so a
// large count ends at the edge: column 70 plus 50 gives 79 on 80 columns.
void move_to(ansi_state* s, int row, int col) {
    s->row = clamp(row, 0, s->screen->rows - 1);
    s->col = clamp(col, 0, last_col(s));
    s->wrap_pending = false;
}

// A row as the host numbers it (from 0), relative to the region in origin mode.
void move_to_row(ansi_state* s, int row) {
    if (s->origin)
        s->row = clamp(row + s->top, s->top, s->bottom);
    else
        s->row = clamp(row, 0, s->screen->rows - 1);
    s->wrap_pending = false;
}

// In origin mode this is the region's first row, else row 0.
void home(ansi_state* s) {
    move_to_row(s, 0);
    s->col = 0;
}

void cursor_up(ansi_state* s, int n) {
    // The region's top stops a cursor that starts at or below it; one already above it may go to
    // row 0. With the region on rows 5 to 10, going up 9 from row 7 ends at 5, and from row 3 at
    // 0.
    const int limit = s->row >= s->top ? s->top : 0;
    s->row = s->row - n < limit ? limit : s->row - n;
    s->wrap_pending = false;
}

void cursor_down(ansi_state* s, int n) {
    // The mirror of cursor_up: the region's bottom stops a cursor at or above it, and one below
    // goes on to the last row. Neither move scrolls.
    const int limit = s->row <= s->bottom ? s->bottom : s->screen->rows - 1;
    s->row = s->row + n > limit ? limit : s->row + n;
    s->wrap_pending = false;
}

void tab_forward(ansi_state* s, int n) {
    // Each step goes to the next stop, or to the last column when none is left: with the default
    // stops, 3 goes to 8 and 75 to 79 on 80 columns.
    for (int i = 0; i < n && s->col < last_col(s); ++i) {
        int c = s->col + 1;
        while (c < last_col(s) && !s->tabs[c]) ++c;
        s->col = c;
    }
    s->wrap_pending = false;
}

void tab_back(ansi_state* s, int n) {
    // Column 0 ends the search without being a stop itself: from column 10, one step gives 8 and
    // two give 0.
    for (int i = 0; i < n && s->col > 0; ++i) {
        int c = s->col - 1;
        while (c > 0 && !s->tabs[c]) --c;
        s->col = c;
    }
    s->wrap_pending = false;
}

void default_tabs(ansi_state* s) {
    for (int c = 0; c < cols(s); ++c) s->tabs[c] = c % 8 == 0 && c > 0;
}

// Slots follow the planes, 0 for the main screen and 1 for the alternate one, so a program on the
// alternate screen using ESC 7 leaves the main screen's save alone.
void save_cursor(ansi_state* s, int slot) {
    s->saved[slot] = {s->row, s->col,    s->pen,         {s->g[0], s->g[1]},
                      s->gl,  s->origin, s->wrap_pending};
}

void restore_cursor(ansi_state* s, int slot) {
    const ansi_saved_cursor& c = s->saved[slot];
    // The origin mode comes back first, because it decides which limits the row is held to.
    s->origin = c.origin;
    // The region may have moved since the save: in origin mode the cursor
    // comes back inside it.
    if (s->origin)
        s->row = clamp(c.row, s->top, s->bottom);
    else
        s->row = clamp(c.row, 0, s->screen->rows - 1);
    s->col = clamp(c.col, 0, last_col(s));
    s->pen = c.pen;
    s->g[0] = c.g[0];
    s->g[1] = c.g[1];
    s->gl = c.gl;
    // A wrap that was waiting at the save is dropped if autowrap has been turned off since.
    s->wrap_pending = c.wrap_pending && s->autowrap;
    update_attr(s);
}

// What a restore gives when nothing was saved since the reset: the top left corner, the default
// pen and ASCII in both sets.
ansi_saved_cursor start_cursor(const ansi_state* s) {
    return {0,     0,    ansi_pen_default(s->default_fg, s->default_bg), {cs_ascii, cs_ascii}, 0,
            false, false};
}

// ---- screens and modes ------------------------------------------------------

// Every mode as at start; the screen itself is left to the caller.
void modes_at_start(ansi_state* s) {
    // The low three bits are the text colour and the high four the background, so 0x17 gives 7 on
    // 1. They are read here and not in soft_reset, so a changed setting takes effect at a full
    // reset.
    s->default_fg = screen_settings.color1 & 7;
    s->default_bg = screen_settings.color1 >> 4;
    // Needs the two defaults above, and start_cursor further down needs them too.
    pen_reset(s);
    s->g[0] = s->g[1] = cs_ascii;
    s->gl = 0;
    s->autowrap = true;
    s->origin = false;
    s->insert = false;
    s->newline_mode = false;
    s->app_cursor = false;
    s->app_keypad = false;
    s->cursor_shown = true;
    s->top = 0;
    s->bottom = s->screen->rows - 1;
    s->saved[0] = s->saved[1] = start_cursor(s);
    s->wrap_pending = false;
}

void full_reset(ansi_state* s) {
    s->ambiguous_width = ansi_print_ambiguous_width();
    // Before the clear, which fills with the erase_attr this sets; the other order would clear in
    // the old background.
    modes_at_start(s);
    default_tabs(s);
    ansi_screen_clear(s->screen, s->erase_attr);
    s->row = s->col = 0;
    s->last_width = 0;
}

// Less than full_reset: the cells, the plane shown, the cursor's position, the tab stops and
// newline_mode stay, and the default colours are not read again.
void soft_reset(ansi_state* s) {
    s->insert = false;
    s->origin = false;
    s->autowrap = true;
    s->app_cursor = false;
    s->app_keypad = false;
    s->cursor_shown = true;
    s->top = 0;
    s->bottom = s->screen->rows - 1;
    s->g[0] = s->g[1] = cs_ascii;
    s->gl = 0;
    pen_reset(s);
    s->saved[0] = s->saved[1] = start_cursor(s);
    s->wrap_pending = false;
}

void screen_alignment(ansi_state* s) {
    // The region and origin mode go back to the full screen, so later moves are not held to an old
    // region. The pattern takes the default colours and not the pen's, and the pen stays as it is.
    s->top = 0;
    s->bottom = s->screen->rows - 1;
    s->origin = false;
    ansi_screen_fill(s->screen, 'E', static_cast<uint8_t>(s->default_bg << 4 | s->default_fg));
    move_to(s, 0, 0);
}

void set_dec_mode(ansi_state* s, int mode, bool on) {
    ansi_screen* sc = s->screen;
    switch (mode) {
        case 1:
            s->app_cursor = on;
            break;
        case 6:
            // Changing the mode in either direction moves the cursor home, and home must see the
            // new value to choose between the region's top and row 0.
            s->origin = on;
            home(s);
            break;
        case 7:
            s->autowrap = on;
            // A wrap left waiting would still move the next character to a new row although
            // autowrap is off.
            if (!on) s->wrap_pending = false;
            break;
        case 25:
            s->cursor_shown = on;
            break;
        case 47:
            // Just the plane changes; its cells and the cursor stay as they were.
            ansi_screen_use_plane(sc, on ? 1 : 0);
            break;
        case 1047:
            // The alternate screen is blanked on the way out, while it is still known to be the
            // active one, so that its next use starts empty.
            if (!on && sc->active == 1) ansi_screen_blank_plane(sc, 1, s->erase_attr);
            ansi_screen_use_plane(sc, on ? 1 : 0);
            break;
        case 1048:
            if (on)
                save_cursor(s, 0);
            else
                restore_cursor(s, 0);
            break;
        case 1049:
            if (on) {
                // A second request while the alternate screen is up must not save again, or the
                // main screen's cursor would be lost to the alternate one's.
                if (sc->active == 1) break;
                // Saved before the switch, in the main plane's slot, where leaving the mode looks
                // for it. The alternate plane is blanked on entry here, where mode 1047 does it on
                // leaving.
                save_cursor(s, 0);
                ansi_screen_use_plane(sc, 1);
                ansi_screen_blank_plane(sc, 1, s->erase_attr);
            } else {
                // Without this test, leaving twice would move the cursor back to an old save while
                // the main screen is in use.
                if (sc->active == 0) break;
                ansi_screen_use_plane(sc, 0);
                restore_cursor(s, 0);
            }
            break;
        default:
            break;  // every other private mode is ignored
    }
}

// Insert mode is 4 and newline mode 20; other numbers change nothing.
void set_ansi_mode(ansi_state* s, int mode, bool on) {
    if (mode == 4) s->insert = on;
    if (mode == 20) s->newline_mode = on;
}

// ---- control functions ------------------------------------------------------

void line_feed(ansi_state* s) {
    // The column stays unless newline mode is on, so a host with that mode off has to send a
    // carriage return as well.
    ansi_print_index_down(s);
    if (s->newline_mode) s->col = 0;
    s->wrap_pending = false;
}

void on_control(void* user, uint8_t b) {
    auto* s = static_cast<ansi_state*>(user);
    switch (b) {
        case 0x07:
            ansi_screen_bell(s->row, s->col);
            break;
        case 0x08:
            // With a wrap waiting, the cursor is still on the last column, so a backspace goes to
            // the one before it: 79 to 78. At column 0 it stays and does not go up a row.
            if (s->col > 0) --s->col;
            s->wrap_pending = false;
            break;
        case 0x09:
            tab_forward(s, 1);
            break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
            line_feed(s);
            break;
        case 0x0D:
            s->col = 0;
            s->wrap_pending = false;
            break;
        case 0x0E:
            // Shift out and shift in choose which of the two character sets, g[1] or g[0], is in
            // use; ESC ( and ESC ) decide what those sets are.
            s->gl = 1;
            break;
        case 0x0F:
            s->gl = 0;
            break;
        default:
            break;  // NUL and the rest do nothing
    }
}

void device_attributes(ansi_state* s) {
    // The identity of a VT100 with advanced video. Like every answer, it may be dropped by the
    // reply queue when it is full or past its pace.
    ansi_reply(s->replies, "\x1b[?1;2c");
}

void on_escape(void* user, const ansi_sequence* seq, uint8_t final_byte) {
    auto* s = static_cast<ansi_state*>(user);
    if (seq->inter_count == 1) {
        // The comparison serves as the index: '(' sets g[0] and ')' sets g[1]. A final byte of '0'
        // picks the line graphics, and any other falls back to ASCII.
        if (seq->inter == '(' || seq->inter == ')')
            s->g[seq->inter == ')'] = final_byte == '0' ? cs_graphics : cs_ascii;
        else if (seq->inter == '#' && final_byte == '8')
            screen_alignment(s);
        // Sequences with an intermediate byte end here, or ESC ( 8 would go on to the switch and
        // restore the cursor.
        return;
    }
    if (seq->inter_count != 0) return;
    switch (final_byte) {
        case '7':
            // The slot is that of the plane shown; CSI s and CSI u use the same slots.
            save_cursor(s, s->screen->active);
            break;
        case '8':
            restore_cursor(s, s->screen->active);
            break;
        case 'D':
            ansi_print_index_down(s);
            s->wrap_pending = false;
            break;
        case 'E':
            ansi_print_index_down(s);
            s->col = 0;
            s->wrap_pending = false;
            break;
        case 'M':
            reverse_index(s);
            s->wrap_pending = false;
            break;
        case 'H':
            s->tabs[s->col] = true;
            break;
        case 'Z':
            device_attributes(s);
            break;
        case 'c':
            full_reset(s);
            break;
        case '=':
            s->app_keypad = true;
            break;
        case '>':
            s->app_keypad = false;
            break;
        default:
            break;  // ST and the unknown
    }
}

// A missing parameter and an explicit 0 mean the same: CSI A, CSI 0 A and CSI 1 A all go up one
// row.
int param_or(const ansi_sequence* seq, int i, int fallback) {
    return i < seq->count && seq->params[i] != 0 ? seq->params[i] : fallback;
}

// The attribute requests ask with no parameter or a single 0; anything more
// (a terminal's own answer echoed back, say) asks nothing.
bool is_query(const ansi_sequence* seq) {
    return seq->count == 0 || (seq->count == 1 && seq->params[0] == 0);
}

// decimal_text writes at *p and gives the number of characters, which moves the caller's pointer
// past them.
void put_decimal(char** p, int v) {
    *p += decimal_text(static_cast<uint32_t>(v), *p);
}

// A status request has its one parameter, 5 or 6.
void report_status(ansi_state* s, const ansi_sequence* seq) {
    // As with is_query, a sequence of another shape gets no answer, which helps to keep an echoed
    // report from starting a loop.
    if (seq->count != 1) return;
    if (seq->params[0] == 5) {
        ansi_reply(s->replies, "\x1b[0n");
    } else if (seq->params[0] == 6) {
        char text[16];
        char* p = text;
        *p++ = '\x1b';
        *p++ = '[';
        // Every cursor move keeps the cursor inside the region in origin
        // mode; the clamps keep the report well-formed whatever came before.
        put_decimal(&p, clamp(s->row - (s->origin ? s->top : 0) + 1, 1, s->screen->rows));
        *p++ = ';';
        // Rows and columns go out counted from 1, the row from the region's top in origin mode:
        // with top 4, row 6 and column 9, the host reads 3;10.
        put_decimal(&p, clamp(s->col + 1, 1, cols(s)));
        *p++ = 'R';
        ansi_reply(s->replies, text, static_cast<int>(p - text));
    }
}

void erase_display(ansi_state* s, int how) {
    ansi_screen* sc = s->screen;
    switch (how) {
        case 0:
            // The cursor's own cell is erased in both partial forms, here and in case 1. With the
            // cursor on the last row, the range of rows below is empty and nothing more is
            // blanked.
            ansi_screen_blank(sc, s->row, s->col, last_col(s), s->erase_attr);
            ansi_screen_blank_rows(sc, s->row + 1, sc->rows - 1, s->erase_attr);
            break;
        case 1:
            ansi_screen_blank_rows(sc, 0, s->row - 1, s->erase_attr);
            ansi_screen_blank(sc, s->row, 0, s->col, s->erase_attr);
            break;
        case 2:
            ansi_screen_blank_rows(sc, 0, sc->rows - 1, s->erase_attr);
            break;
        default:
            break;  // 3, the saved lines: the backlog stays
    }
}

void erase_line(ansi_state* s, int how) {
    // Values other than 0, 1 and 2 erase nothing. The cursor does not move.
    if (how == 0) ansi_screen_blank(s->screen, s->row, s->col, last_col(s), s->erase_attr);
    if (how == 1) ansi_screen_blank(s->screen, s->row, 0, s->col, s->erase_attr);
    if (how == 2) ansi_screen_blank(s->screen, s->row, 0, last_col(s), s->erase_attr);
}

void set_region(ansi_state* s, const ansi_sequence* seq) {
    const int rows = s->screen->rows;
    // The host counts from 1 and the state from 0: on 24 rows, CSI 5;10 r gives rows 4 to 9, and
    // CSI r alone gives 0 to 23.
    const int top = param_or(seq, 0, 1) - 1;
    int bottom = param_or(seq, 1, rows) - 1;
    if (bottom > rows - 1) bottom = rows - 1;
    // A region needs two rows at least; otherwise the old one stays and the cursor does not move.
    // As bottom has been cut to the screen, this also turns away a top beyond it.
    if (top >= bottom) return;
    s->top = top;
    s->bottom = bottom;
    // Comes after the new bounds, which home uses in origin mode.
    home(s);
}

void csi_plain(ansi_state* s, const ansi_sequence* seq, uint8_t final_byte) {
    ansi_screen* sc = s->screen;
    // The count most functions take, 1 when missing or 0. Those for which 0 has a meaning of its
    // own, such as the erases and the tab clear, read params[0] directly and count on it being 0
    // when none was given.
    const int n = param_or(seq, 0, 1);
    switch (final_byte) {
        case '@':
            ansi_screen_insert(sc, s->row, s->col, n, s->erase_attr);
            s->wrap_pending = false;
            break;
        case 'A':
            cursor_up(s, n);
            break;
        case 'B':
        case 'e':
            cursor_down(s, n);
            break;
        case 'C':
        case 'a':
            // Held to the row: moving past the edge stops at the last column and does not wrap.
            move_to(s, s->row, s->col + n);
            break;
        case 'D':
            move_to(s, s->row, s->col - n);
            break;
        case 'E':
            cursor_down(s, n);
            s->col = 0;
            break;
        case 'F':
            cursor_up(s, n);
            s->col = 0;
            break;
        case 'G':
        case '`':
            move_to(s, s->row, n - 1);
            break;
        case 'H':
        case 'f':
            // move_to_row applies origin mode and drops a waiting wrap. CSI 5;10 H goes to row 4,
            // column 9, or to row 7 in origin mode with the region's top at 3.
            move_to_row(s, param_or(seq, 0, 1) - 1);
            s->col = clamp(param_or(seq, 1, 1) - 1, 0, last_col(s));
            break;
        case 'I':
            // Each step moves at least one column, so more steps than the screen is wide could not
            // reach further.
            tab_forward(s, n > cols(s) ? cols(s) : n);
            break;
        case 'J':
            erase_display(s, seq->params[0]);
            break;
        case 'K':
            erase_line(s, seq->params[0]);
            break;
        case 'L':
            // Inserting lines is a scroll of the part from the cursor's row to the region's
            // bottom; outside the region the request does nothing.
            if (s->row >= s->top && s->row <= s->bottom) {
                ansi_screen_scroll_down(sc, s->row, s->bottom, n, s->erase_attr);
                s->col = 0;
                s->wrap_pending = false;
            }
            break;
        case 'M':
            if (s->row >= s->top && s->row <= s->bottom) {
                // Deleted lines are not pushed to the backlog, even when the cursor is on row 0,
                // since the host removed them and they did not scroll off.
                ansi_screen_scroll_up(sc, s->row, s->bottom, n, false, s->erase_attr);
                s->col = 0;
                s->wrap_pending = false;
            }
            break;
        case 'P':
            ansi_screen_delete(sc, s->row, s->col, n, s->erase_attr);
            s->wrap_pending = false;
            break;
        case 'S':
            // Here the lines do scroll off, so they are offered to the backlog; the screen layer
            // takes them if the region starts at row 0 of the main screen. The cursor stays where
            // it is.
            ansi_screen_scroll_up(sc, s->top, s->bottom, n, true, s->erase_attr);
            break;
        case 'T':
            ansi_screen_scroll_down(sc, s->top, s->bottom, n, s->erase_attr);
            break;
        case 'X':
            // Erases in place and shifts nothing, the end being held to the row: at column 75 of
            // 80, a count of 10 blanks 75 to 79.
            ansi_screen_blank(sc, s->row, s->col,
                              s->col + n - 1 > last_col(s) ? last_col(s) : s->col + n - 1,
                              s->erase_attr);
            s->wrap_pending = false;
            break;
        case 'Z':
            tab_back(s, n > cols(s) ? cols(s) : n);
            break;
        case 'b':
            ansi_print_repeat(s, n);
            break;
        case 'c':
            if (is_query(seq)) device_attributes(s);
            break;
        case 'd':
            // Follows origin mode, unlike the column moves, which leave the row as it is.
            move_to_row(s, n - 1);
            break;
        case 'g':
            // 0 clears the stop at the cursor's column and 3 clears them all, including those past
            // the present width; other values do nothing.
            if (seq->params[0] == 0) s->tabs[s->col] = false;
            if (seq->params[0] == 3) std::memset(s->tabs, 0, sizeof s->tabs);
            break;
        case 'h':
        case 'l':
            // One sequence may set or reset several modes, taken in the order given.
            for (int i = 0; i < seq->count; ++i)
                set_ansi_mode(s, seq->params[i], final_byte == 'h');
            break;
        case 'm':
            ansi_pen_select(&s->pen, seq, s->default_fg, s->default_bg);
            // The pen was changed directly, so the attributes made from it have to be brought up
            // to date.
            update_attr(s);
            break;
        case 'n':
            report_status(s, seq);
            break;
        case 'r':
            set_region(s, seq);
            break;
        case 's':
            save_cursor(s, sc->active);
            break;
        case 'u':
            restore_cursor(s, sc->active);
            break;
        default:
            break;  // the unknown: ignored
    }
}

void on_csi(void* user, const ansi_sequence* seq, uint8_t final_byte) {
    auto* s = static_cast<ansi_state*>(user);
    if (seq->inter_count > 1) return;
    if (seq->inter_count == 1) {
        // CSI ! p is the one sequence with an intermediate byte that is obeyed. The rest are
        // dropped, so that their final byte is not taken for a plain function.
        if (seq->inter == '!' && final_byte == 'p' && seq->private_marker == 0) soft_reset(s);
        return;
    }
    // The same final byte means different things under each marker: CSI 4 h is insert mode, while
    // CSI ? 4 h goes to set_dec_mode and is ignored.
    switch (seq->private_marker) {
        case 0:
            csi_plain(s, seq, final_byte);
            break;
        case '?':
            if (final_byte == 'h' || final_byte == 'l')
                for (int i = 0; i < seq->count; ++i)
                    set_dec_mode(s, seq->params[i], final_byte == 'h');
            // The selective erases: no cell is protected, so they erase.
            if (final_byte == 'J') erase_display(s, seq->params[0]);
            if (final_byte == 'K') erase_line(s, seq->params[0]);
            break;
        case '>':
            // The secondary attributes, asked for with CSI > c and answered in the same form.
            if (final_byte == 'c' && is_query(seq)) ansi_reply(s->replies, "\x1b[>0;0;0c");
            break;
        default:
            break;
    }
}

// Strings (titles, device control) ask nothing of this terminal.
void on_string(void*, uint8_t, const uint8_t*, int, bool) {}

}  // namespace

// The parser hands its user pointer back to these functions, which cast it to ansi_state, so it
// must be registered with a pointer to the state itself.
const ansi_parser_callbacks ansi_state_callbacks = {on_text, on_control, on_escape, on_csi,
                                                    on_string};

void ansi_state_start(ansi_state* s, ansi_screen* screen, ansi_replies* replies) {
    *s = ansi_state{};
    // Both pointers must be in place before full_reset, which reads the screen's size and clears
    // its cells; the screen must therefore already be allocated. The state keeps the pointers
    // without owning what they point to.
    s->screen = screen;
    s->replies = replies;
    full_reset(s);
}

int ansi_state_resize(ansi_state* s, int new_cols, int new_rows) {
    // Read before the resize, which changes the width that cols gives.
    const int old_cols = cols(s);
    // Just enough rows leave the top to keep the cursor's line on the screen: from 25 rows to 20
    // with the cursor on row 24, shift is 5 and the cursor ends on row 19. On row 10 it would be
    // 0, and the rows cut are those at the foot.
    const int shift = s->row >= new_rows ? s->row - new_rows + 1 : 0;
    // Nothing in the state has changed up to here, so on failure the old size and the old state
    // still agree.
    if (ansi_screen_resize(s->screen, new_cols, new_rows, shift, s->erase_attr) < 0) return -1;
    // New columns get the default stops, while those the host set in the old ones stay. Column 0
    // cannot come up, as the old width is at least 1.
    for (int c = old_cols; c < new_cols; ++c) s->tabs[c] = c % 8 == 0;
    s->row -= shift;
    s->col = clamp(s->col, 0, new_cols - 1);
    for (ansi_saved_cursor& c : s->saved) {
        // Saved positions follow their text by the same shift; one whose row left the top ends on
        // row 0.
        c.row = clamp(c.row - shift, 0, new_rows - 1);
        c.col = clamp(c.col, 0, new_cols - 1);
        c.wrap_pending = false;
    }
    // The old region's bounds may lie outside the new size, so it becomes the whole screen.
    s->top = 0;
    s->bottom = new_rows - 1;
    // The cursor may no longer be on the last column, where a waiting wrap has its meaning.
    s->wrap_pending = false;
    return 0;
}
