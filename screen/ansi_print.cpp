// The ANSI terminal's characters: ASCII through the character sets, kana,
// Shift-JIS pairs and what Shift-JIS lacks, as wide as the host counts them,
// written through the screen layer with wrap, insert and REP.
#include "screen/ansi_print.h"

#include "platform/hostcode.h"
#include "platform/unicode.h"
#include "screen/ansi_charset.h"
#include "screen/ansi_screen.h"
#include "screen/screen_settings.h"
#include "screen/text_bytes.h"

namespace {

// The screen's width, and its last column.
int cols(const ansi_state* s) {
    return s->screen->cols;
}
int last_col(const ansi_state* s) {
    return s->screen->cols - 1;
}

void wrap_line(ansi_state* s) {
    s->wrap_pending = false;
    s->col = 0;
    ansi_print_index_down(s);
}

void advance(ansi_state* s, int width) {
    if (s->col + width <= last_col(s)) {
        s->col += width;
    } else {
        s->col = last_col(s);
        if (s->autowrap) s->wrap_pending = true;
    }
}

// Room for a character of width columns at the cursor: a pending wrap
// taken, a wide one moved off the last column (half a character never
// stands at the edge), the row opened in insert mode. False when it has no
// place: a wide one at the edge without autowrap.
bool make_room(ansi_state* s, int width) {
    if (s->wrap_pending && s->autowrap) wrap_line(s);
    s->wrap_pending = false;
    if (width == 2 && s->col == last_col(s)) {
        if (!s->autowrap) return false;
        wrap_line(s);
    }
    if (s->insert) ansi_screen_insert(s->screen, s->row, s->col, width, s->erase_attr);
    return true;
}

void print_single(ansi_state* s, uint8_t ch) {
    make_room(s, 1);
    ansi_screen_put(s->screen, s->row, s->col, ch, s->attr);
    s->last_ch[0] = ch;
    s->last_code = 0;
    s->last_width = 1;
    advance(s, 1);
}

void print_pair(ansi_state* s, uint8_t lead, uint8_t trail) {
    if (!make_room(s, 2)) return;
    ansi_screen_put_pair(s->screen, s->row, s->col, lead, trail, s->attr);
    s->last_ch[0] = lead;
    s->last_ch[1] = trail;
    s->last_code = 0;
    s->last_width = 2;
    advance(s, 2);
}

}  // namespace

int ansi_print_ambiguous_width() {
    if (screen_settings.ambiwidth == 1 || screen_settings.ambiwidth == 2)
        return screen_settings.ambiwidth;
    return screen_settings.host_code == host_code_utf8 ? 1 : 2;
}

namespace {

// A character the cells' bytes cannot say, in one column.
void print_code(ansi_state* s, uint32_t cp, uint8_t shown) {
    make_room(s, 1);
    ansi_screen_put_code(s->screen, s->row, s->col, cp, shown, s->attr);
    s->last_ch[0] = shown;
    s->last_code = cp;
    s->last_width = 1;
    advance(s, 1);
}

// ... and in two.
void print_wide_code(ansi_state* s, uint32_t cp) {
    if (!make_room(s, 2)) return;
    ansi_screen_put_wide_code(s->screen, s->row, s->col, cp, s->attr);
    s->last_code = cp;
    s->last_width = 2;
    advance(s, 2);
}

// A character beyond Shift-JIS, as wide as the host counts it; "?" for
// what is no character to show.
void print_unicode(ansi_state* s, uint32_t cp) {
    s->ambiguous_width = ansi_print_ambiguous_width();
    switch (unicode_width(cp, s->ambiguous_width)) {
        case 0:
            break;  // a mark that joins the character before: the cell stays
        case 1:
            print_code(s, cp, '?');
            break;
        case 2:
            print_wide_code(s, cp);
            break;
        default:
            print_single(s, '?');
            break;
    }
}

// The lead bytes of the Shift-JIS pairs that may be narrow for a UTF-8
// host: symbols, Greek, Cyrillic, box drawing, the circled numbers.
bool narrow_lead(uint8_t lead) {
    return lead <= 0x87 || lead == 0xEE || lead == 0xFA;
}

void print_text_pair(ansi_state* s, uint8_t lead, uint8_t trail) {
    if (screen_settings.host_code == host_code_utf8 && narrow_lead(lead)) {
        s->ambiguous_width = ansi_print_ambiguous_width();
        if (s->ambiguous_width == 1) {
            const int box = ansi_charset_box(lead, trail);
            if (box >= 0) {
                print_single(s, static_cast<uint8_t>(box));
                return;
            }
        }
        const uint32_t cp = unicode_of_narrow_sjis(lead, trail);
        if (cp != 0 && unicode_width(cp, s->ambiguous_width) == 1) {
            print_code(s, cp, '?');
            return;
        }
    }
    print_pair(s, lead, trail);
}

void print_ascii(ansi_state* s, uint8_t b) {
    const uint8_t set = s->g[s->gl];
    const uint32_t cp = ansi_charset_code(set, b);
    if (cp != 0)
        print_code(s, cp, ansi_charset_map(set, b));
    else
        print_single(s, ansi_charset_map(set, b));
}

// Printable ASCII (20h-7Eh) at the start of bytes: how many.
int printable_run(const uint8_t* bytes, int len) {
    int n = 0;
    while (n < len && bytes[n] >= 0x20 && bytes[n] < 0x7F) ++n;
    return n;
}

// A run of printable ASCII as print_ascii would leave it, written to the
// end of the row at most; gives how many bytes it took.
int print_ascii_run(ansi_state* s, const uint8_t* bytes, int n) {
    if (s->insert || s->g[s->gl] == cs_graphics) {
        print_ascii(s, bytes[0]);
        return 1;
    }
    if (s->wrap_pending && s->autowrap) wrap_line(s);
    s->wrap_pending = false;
    const int c = s->col;
    const int m = n < last_col(s) - c + 1 ? n : last_col(s) - c + 1;
    ansi_screen_put_run(s->screen, s->row, c, bytes, m, s->attr);
    s->last_ch[0] = bytes[m - 1];
    s->last_code = 0;
    s->last_width = 1;
    s->col = c + m - 1;
    advance(s, 1);
    return m;
}

}  // namespace

void ansi_print_text(ansi_state* s, const uint8_t* bytes, int len) {
    int i = 0;
    while (i < len) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            const int n = printable_run(bytes + i, len - i);
            if (n > 1) {
                i += print_ascii_run(s, bytes + i, n);
            } else {
                print_ascii(s, b);
                ++i;
            }
        } else if (sjis_lead_byte(b)) {
            print_text_pair(s, b, bytes[i + 1]);
            i += 2;
        } else if (b == unicode_mark) {
            print_unicode(s, unicode_mark_get(bytes + i));
            i += unicode_mark_len;
        } else {
            print_single(s, b);  // half-width kana
            ++i;
        }
    }
}

void ansi_print_index_down(ansi_state* s) {
    if (s->row == s->bottom)
        ansi_screen_scroll_up(s->screen, s->top, s->bottom, 1, true, s->erase_attr);
    else if (s->row < s->screen->rows - 1)
        ++s->row;
}

void ansi_print_repeat(ansi_state* s, int n) {
    if (s->last_width == 0) return;
    const int most = s->screen->rows * cols(s);
    if (n > most) n = most;
    const uint8_t a = s->last_ch[0], b = s->last_ch[1];
    const uint32_t code = s->last_code;
    const int width = s->last_width;
    for (int i = 0; i < n; ++i) {
        if (code != 0 && width == 1)
            print_code(s, code, a);
        else if (code != 0)
            print_wide_code(s, code);
        else if (width == 1)
            print_single(s, a);
        else
            print_pair(s, a, b);
    }
}
