// The ANSI/VT terminal: a screen model of its own and the DEC-style parser
// that drives it.
//
// The screen is term_columns cells by the rows below the title bar, held as
// {character, attribute} cells (the video's own layout, so a dirty row goes
// out in one call) with a kind per cell for the halves of a Shift-JIS pair.
// Rows are reached through a row map, so that scrolling a region rotates
// row numbers instead of moving cells. Two planes: the main screen and the
// alternate one.
//
// The parser follows the DEC terminals' state machine (states x byte
// classes, parameters and intermediates collected, one dispatch at the
// final byte), except that bytes 80h-FFh are never C1 controls: in text
// they are Shift-JIS, inside a control sequence they make it malformed, and
// a malformed sequence is swallowed up to its final byte.
#include "screen/ansi.h"

#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"

namespace {

constexpr int cols = term_columns;
constexpr int last_col = cols - 1;
constexpr int max_rows = 255;  // the row map holds row numbers in a byte
constexpr int max_params = 16;
constexpr int max_param_value = 9999;
constexpr int reply_capacity = 256;
// Replies are paced: a host that takes its own echo for a new question
// (a line that echoes, a command that copies its input back) would keep
// the line busy for ever. reply_burst at once, then one each reply_gap_cs.
constexpr int reply_burst = 4;
constexpr int32_t reply_gap_cs = 25;
constexpr int32_t day_cs = 24 * 60 * 60 * 100;

enum cell_kind : uint8_t {
    kind_single = 0,
    kind_lead = 1,   // the left half of a double-byte character
    kind_trail = 2,  // its right half
};

enum parse_state : uint8_t {
    st_ground,
    st_escape,
    st_escape_inter,
    st_csi_entry,
    st_csi_param,
    st_csi_inter,
    st_csi_ignore,
    st_dcs_entry,
    st_dcs_param,
    st_dcs_inter,
    st_dcs_pass,
    st_dcs_ignore,
    st_osc,
    st_sos,  // SOS, PM and APC strings
};

enum charset : uint8_t { cs_ascii = 0, cs_graphics = 1 };

struct plane {
    screen_cell* cells;  // rows x cols, reached through map
    uint8_t* kinds;
    uint8_t* map;  // screen row -> stored row
};

struct pen_state {
    uint8_t fg, bg;  // PC colour numbers 0-15
    bool bold, reverse, hidden;
};

struct saved_cursor {
    int row, col;
    pen_state pen;
    uint8_t g[2];
    uint8_t gl;
    bool origin;
    bool wrap_pending;
};

struct ansi_state {
    uint8_t* block = nullptr;  // both planes, their maps and the dirty flags
    int rows = 0;
    plane planes[2] = {};
    int active = 0;  // 0 the main screen, 1 the alternate one
    bool* dirty = nullptr;

    int row = 0, col = 0;
    bool wrap_pending = false;
    pen_state pen = {};
    uint8_t attr = 0;        // what the pen writes
    uint8_t erase_attr = 0;  // what erasing fills with: the pen's background
    uint8_t default_fg = 7, default_bg = 0;
    uint8_t g[2] = {cs_ascii, cs_ascii};
    uint8_t gl = 0;
    bool autowrap = true, origin = false, insert = false, newline_mode = false;
    bool app_cursor = false, cursor_shown = true;
    int top = 0, bottom = 0;  // the scroll region, inclusive
    bool tabs[cols] = {};
    saved_cursor saved[2] = {};  // one per plane

    parse_state state = st_ground;
    int params[max_params] = {};
    bool colon[max_params] = {};  // the parameter followed a colon (a sub-parameter)
    int param_index = 0;          // the parameter being collected
    bool any_param = false;
    uint8_t private_marker = 0;
    uint8_t inter = 0;
    int inter_count = 0;
    uint8_t lead = 0;  // a Shift-JIS lead byte waiting for its trail

    uint8_t last_ch[2] = {0, 0};  // the last graphic character, for REP
    int last_width = 0;

    char replies[reply_capacity] = {};
    int reply_len = 0;
    int reply_credit = reply_burst;  // replies that may go now
    int32_t reply_clock = 0;         // when the credit last grew (hundredths of the day)
    bool video_cursor_shown = true;  // as the video was left
};

ansi_state st;

// ---- cells ----------------------------------------------------------------

screen_cell* row_cells(int r) {
    const plane& p = st.planes[st.active];
    return p.cells + p.map[r] * cols;
}
uint8_t* row_kinds(int r) {
    const plane& p = st.planes[st.active];
    return p.kinds + p.map[r] * cols;
}

// One cell blank, keeping its colour: the orphaned half of a cut pair.
void blank_keep(int r, int c) {
    row_cells(r)[c].ch = ' ';
    row_kinds(r)[c] = kind_single;
}

// Columns a to b of a row blank in the erase colour; a pair cut at either
// end loses its other half too.
void blank_range(int r, int a, int b) {
    if (a > b) return;
    uint8_t* k = row_kinds(r);
    if (k[a] == kind_trail && a > 0) blank_keep(r, a - 1);
    if (k[b] == kind_lead && b < last_col) blank_keep(r, b + 1);
    screen_cell* c = row_cells(r);
    const screen_cell blank = {' ', st.erase_attr};
    for (int i = a; i <= b; ++i) c[i] = blank;
    std::memset(k + a, kind_single, static_cast<size_t>(b - a + 1));
    st.dirty[r] = true;
}

void blank_row(int r) {
    blank_range(r, 0, last_col);
}

void mark_dirty(int a, int b) {
    for (int r = a; r <= b; ++r) st.dirty[r] = true;
}

void insert_cells(int r, int c, int n) {
    if (n > cols - c) n = cols - c;
    if (n <= 0) return;
    uint8_t* k = row_kinds(r);
    screen_cell* cells = row_cells(r);
    if (k[c] == kind_trail) {
        blank_keep(r, c - 1);
        blank_keep(r, c);
    }
    std::memmove(cells + c + n, cells + c, sizeof(screen_cell) * static_cast<size_t>(cols - c - n));
    std::memmove(k + c + n, k + c, static_cast<size_t>(cols - c - n));
    // A pair pushed half off the edge goes whole.
    if (k[last_col] == kind_lead) blank_keep(r, last_col);
    const screen_cell blank = {' ', st.erase_attr};
    for (int i = c; i < c + n; ++i) cells[i] = blank;
    std::memset(k + c, kind_single, static_cast<size_t>(n));
    st.dirty[r] = true;
}

void delete_cells(int r, int c, int n) {
    if (n > cols - c) n = cols - c;
    if (n <= 0) return;
    uint8_t* k = row_kinds(r);
    screen_cell* cells = row_cells(r);
    if (k[c] == kind_trail) blank_keep(r, c - 1);
    if (c + n <= last_col && k[c + n] == kind_trail) blank_keep(r, c + n);
    std::memmove(cells + c, cells + c + n, sizeof(screen_cell) * static_cast<size_t>(cols - c - n));
    std::memmove(k + c, k + c + n, static_cast<size_t>(cols - c - n));
    const screen_cell blank = {' ', st.erase_attr};
    for (int i = cols - n; i < cols; ++i) cells[i] = blank;
    std::memset(k + cols - n, kind_single, static_cast<size_t>(n));
    st.dirty[r] = true;
}

// ---- scrolling and the backlog -----------------------------------------------

// The backlog keeps text: the box pieces become ASCII, trailing blanks go.
void push_to_backlog(int r) {
    uint8_t text[cols];
    const screen_cell* c = row_cells(r);
    int len = 0;
    for (int i = 0; i < cols; ++i) {
        uint8_t ch = c[i].ch;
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
        if (ch != ' ') len = i + 1;
    }
    backlog_push_line(text, len);
}

// Rows top to bottom move up by n; only the main screen's lines leaving
// its top row reach the backlog, and only when push is asked.
void scroll_up(int top, int bottom, int n, bool push) {
    const int height = bottom - top + 1;
    if (n > height) n = height;
    if (n <= 0) return;
    if (push && st.active == 0 && top == 0)
        for (int i = 0; i < n; ++i) push_to_backlog(top + i);
    uint8_t* map = st.planes[st.active].map;
    uint8_t moved[max_rows];
    std::memcpy(moved, map + top, static_cast<size_t>(n));
    std::memmove(map + top, map + top + n, static_cast<size_t>(height - n));
    std::memcpy(map + bottom - n + 1, moved, static_cast<size_t>(n));
    for (int r = bottom - n + 1; r <= bottom; ++r) blank_row(r);
    mark_dirty(top, bottom);
}

void scroll_down(int top, int bottom, int n) {
    const int height = bottom - top + 1;
    if (n > height) n = height;
    if (n <= 0) return;
    uint8_t* map = st.planes[st.active].map;
    uint8_t moved[max_rows];
    std::memcpy(moved, map + bottom - n + 1, static_cast<size_t>(n));
    std::memmove(map + top + n, map + top, static_cast<size_t>(height - n));
    std::memcpy(map + top, moved, static_cast<size_t>(n));
    for (int r = top; r < top + n; ++r) blank_row(r);
    mark_dirty(top, bottom);
}

void index_down() {
    if (st.row == st.bottom)
        scroll_up(st.top, st.bottom, 1, true);
    else if (st.row < st.rows - 1)
        ++st.row;
}

void reverse_index() {
    if (st.row == st.top)
        scroll_down(st.top, st.bottom, 1);
    else if (st.row > 0)
        --st.row;
}

// ---- the pen ----------------------------------------------------------------

void update_attr() {
    uint8_t fg = st.pen.fg;
    if (st.pen.bold) fg |= 8;
    uint8_t bg = st.pen.bg;
    if (st.pen.reverse) {
        const uint8_t t = fg;
        fg = bg;
        bg = t;
    }
    if (st.pen.hidden) fg = bg;
    st.attr = static_cast<uint8_t>((bg & 0x0F) << 4 | (fg & 0x0F));
    st.erase_attr = static_cast<uint8_t>((st.pen.bg & 0x0F) << 4 | st.default_fg);
}

void pen_reset() {
    st.pen = {st.default_fg, st.default_bg, false, false, false};
    update_attr();
}

// ANSI colour order (black red green yellow blue magenta cyan white) to the PC's.
constexpr uint8_t ansi_to_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct rgb {
    int r, g, b;
};
constexpr rgb pc_palette[16] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

uint8_t nearest_pc(int r, int g, int b) {
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < 16; ++i) {
        const long dr = r - pc_palette[i].r, dg = g - pc_palette[i].g, db = b - pc_palette[i].b;
        const long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

uint8_t from_256(int n) {
    if (n < 8) return ansi_to_pc[n];
    if (n < 16) return static_cast<uint8_t>(ansi_to_pc[n - 8] + 8);
    if (n < 232) {
        static constexpr int level[6] = {0, 95, 135, 175, 215, 255};
        n -= 16;
        return nearest_pc(level[n / 36], level[n / 6 % 6], level[n % 6]);
    }
    const int grey = 8 + 10 * (n - 232);
    return nearest_pc(grey, grey, grey);
}

int clamp_byte(int v) {
    return v > 255 ? 255 : v;
}

// An extended colour (38/48) from parameter i on; sets *out and gives the
// index of its last parameter. A colour it cannot read leaves *out.
int extended_colour(int i, int count, uint8_t* out) {
    int vals[5] = {0, 0, 0, 0, 0};
    int n = 0;
    int end = i;
    if (i + 1 < count && st.colon[i + 1]) {
        // The colon form: its sub-parameters, whatever their count.
        int j = i + 1;
        while (j < count && st.colon[j]) {
            if (n < 5) vals[n++] = st.params[j];
            end = j++;
        }
        if (n >= 2 && vals[0] == 5) *out = from_256(clamp_byte(vals[1]));
        // 38:2:r:g:b or 38:2:space:r:g:b
        if (vals[0] == 2 && n >= 4) {
            const int o = n >= 5 ? 2 : 1;
            *out =
                nearest_pc(clamp_byte(vals[o]), clamp_byte(vals[o + 1]), clamp_byte(vals[o + 2]));
        }
        return end;
    }
    if (i + 1 >= count) return i;
    const int kind = st.params[i + 1];
    if (kind == 5) {
        if (i + 2 < count) *out = from_256(clamp_byte(st.params[i + 2]));
        return i + 2 < count ? i + 2 : count - 1;
    }
    if (kind == 2) {
        if (i + 4 < count)
            *out = nearest_pc(clamp_byte(st.params[i + 2]), clamp_byte(st.params[i + 3]),
                              clamp_byte(st.params[i + 4]));
        return i + 4 < count ? i + 4 : count - 1;
    }
    return i + 1;
}

void select_graphic_rendition(int count) {
    if (count == 0) count = 1;
    for (int i = 0; i < count; ++i) {
        const int p = st.params[i];
        if (p >= 30 && p <= 37) {
            st.pen.fg = ansi_to_pc[p - 30];
        } else if (p >= 40 && p <= 47) {
            st.pen.bg = ansi_to_pc[p - 40];
        } else if (p >= 90 && p <= 97) {
            st.pen.fg = static_cast<uint8_t>(ansi_to_pc[p - 90] + 8);
        } else if (p >= 100 && p <= 107) {
            st.pen.bg = static_cast<uint8_t>(ansi_to_pc[p - 100] + 8);
        } else {
            switch (p) {
                case 0:
                    st.pen = {st.default_fg, st.default_bg, false, false, false};
                    break;
                case 1:
                    st.pen.bold = true;
                    break;
                case 22:
                    st.pen.bold = false;
                    break;
                case 7:
                    st.pen.reverse = true;
                    break;
                case 27:
                    st.pen.reverse = false;
                    break;
                case 8:
                    st.pen.hidden = true;
                    break;
                case 28:
                    st.pen.hidden = false;
                    break;
                case 38:
                    i = extended_colour(i, count, &st.pen.fg);
                    continue;
                case 48:
                    i = extended_colour(i, count, &st.pen.bg);
                    continue;
                case 39:
                    st.pen.fg = st.default_fg;
                    break;
                case 49:
                    st.pen.bg = st.default_bg;
                    break;
                default:
                    break;  // underline, blink and the rest: the cells cannot show them
            }
        }
        // Sub-parameters of anything else (4:3, a curly underline) are skipped.
        while (i + 1 < count && st.colon[i + 1]) ++i;
    }
    update_attr();
}

// ---- replies ----------------------------------------------------------------

int32_t hundredths_of_day() {
    const dos_time_of_day t = dos_get_time();
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

// Whether a reply may go now: it spends one of the credit, which comes
// back one each reply_gap_cs up to reply_burst.
bool reply_allowed() {
    const int32_t now = hundredths_of_day();
    if (st.reply_credit < reply_burst) {
        int32_t gap = now - st.reply_clock;
        if (gap < 0) gap += day_cs;  // past midnight
        const int32_t earned = gap / reply_gap_cs;
        if (earned >= reply_burst - st.reply_credit) {
            st.reply_credit = reply_burst;
        } else {
            st.reply_credit += static_cast<int>(earned);
            st.reply_clock = (st.reply_clock + earned * reply_gap_cs) % day_cs;
        }
    }
    if (st.reply_credit == reply_burst) st.reply_clock = now;  // time while full earns nothing
    if (st.reply_credit == 0) return false;
    --st.reply_credit;
    return true;
}

// A reply goes in whole or not at all: past the pace, or with the queue
// full, it is dropped.
void queue_reply(const char* text, int len) {
    if (st.reply_len + len > reply_capacity) return;
    if (!reply_allowed()) return;
    std::memcpy(st.replies + st.reply_len, text, static_cast<size_t>(len));
    st.reply_len += len;
}

void queue_reply(const char* text) {
    queue_reply(text, static_cast<int>(std::strlen(text)));
}

void put_decimal(char** p, int v) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 8);
    while (n > 0) *(*p)++ = digits[--n];
}

// ---- text -------------------------------------------------------------------

// The DEC special graphics from 5Fh to 7Eh: the lines and corners as the
// font's box pieces, the rest as one-cell look-alikes.
constexpr uint8_t dec_graphics[32] = {
    ' ',               // _ blank
    '*',               // ` diamond
    '#',               // a checkerboard
    'H',               // b HT
    'F',               // c FF
    'C',               // d CR
    'L',               // e LF
    'o',               // f degree
    '+',               // g plus/minus
    'N',               // h NL
    'V',               // i VT
    box_bottom_right,  // j
    box_top_right,     // k
    box_top_left,      // l
    box_bottom_left,   // m
    box_cross,         // n
    '-',               // o scan line 1
    '-',               // p scan line 3
    box_horizontal,    // q
    '-',               // r scan line 7
    '-',               // s scan line 9
    box_left_tee,      // t
    box_right_tee,     // u
    box_bottom_tee,    // v
    box_top_tee,       // w
    box_vertical,      // x
    '<',               // y less or equal
    '>',               // z greater or equal
    'p',               // { pi
    '!',               // | not equal
    'L',               // } pound
    '.',               // ~ centred dot
};

// The Shift-JIS box drawing 849Fh-84BEh, which a UTF-8 host counts as one
// column each: light then heavy lines, corners, tees and crosses.
constexpr uint8_t sjis_box[32] = {
    box_horizontal,   box_vertical,    box_top_left, box_top_right, box_bottom_right,
    box_bottom_left,  box_left_tee,    box_top_tee,  box_right_tee, box_bottom_tee,
    box_cross,        box_horizontal,  box_vertical, box_top_left,  box_top_right,
    box_bottom_right, box_bottom_left, box_left_tee, box_top_tee,   box_right_tee,
    box_bottom_tee,   box_cross,       box_left_tee, box_top_tee,   box_right_tee,
    box_bottom_tee,   box_cross,       box_left_tee, box_top_tee,   box_right_tee,
    box_bottom_tee,   box_cross,
};

void wrap_line() {
    st.wrap_pending = false;
    st.col = 0;
    index_down();
}

void advance(int width) {
    if (st.col + width <= last_col) {
        st.col += width;
    } else {
        st.col = last_col;
        if (st.autowrap) st.wrap_pending = true;
    }
}

void print_single(uint8_t ch) {
    if (st.wrap_pending && st.autowrap) wrap_line();
    st.wrap_pending = false;
    const int r = st.row, c = st.col;
    if (st.insert) insert_cells(r, c, 1);
    uint8_t* k = row_kinds(r);
    if (k[c] == kind_lead)
        blank_keep(r, c + 1);
    else if (k[c] == kind_trail)
        blank_keep(r, c - 1);
    row_cells(r)[c] = {ch, st.attr};
    k[c] = kind_single;
    st.dirty[r] = true;
    st.last_ch[0] = ch;
    st.last_width = 1;
    advance(1);
}

void print_pair(uint8_t lead, uint8_t trail) {
    if (st.wrap_pending && st.autowrap) wrap_line();
    st.wrap_pending = false;
    if (st.col == last_col) {
        // Half a character never stands at the edge.
        if (!st.autowrap) return;
        wrap_line();
    }
    const int r = st.row, c = st.col;
    if (st.insert) insert_cells(r, c, 2);
    uint8_t* k = row_kinds(r);
    if (k[c] == kind_trail) blank_keep(r, c - 1);
    if (k[c + 1] == kind_lead) blank_keep(r, c + 2);
    screen_cell* cells = row_cells(r);
    cells[c] = {lead, st.attr};
    cells[c + 1] = {trail, st.attr};
    k[c] = kind_lead;
    k[c + 1] = kind_trail;
    st.dirty[r] = true;
    st.last_ch[0] = lead;
    st.last_ch[1] = trail;
    st.last_width = 2;
    advance(2);
}

void print_text_pair(uint8_t lead, uint8_t trail) {
    if (lead == 0x84 && trail >= 0x9F && trail <= 0xBE &&
        screen_settings.host_code == host_code_utf8) {
        print_single(sjis_box[trail - 0x9F]);
        return;
    }
    print_pair(lead, trail);
}

void print_ascii(uint8_t b) {
    if (st.g[st.gl] == cs_graphics && b >= 0x5F) b = dec_graphics[b - 0x5F];
    print_single(b);
}

// Printable ASCII (20h-7Eh) at the start of bytes: how many.
int printable_run(const uint8_t* bytes, int len) {
    int n = 0;
    while (n < len && bytes[n] >= 0x20 && bytes[n] < 0x7F) ++n;
    return n;
}

// A run of printable ASCII as print_ascii would leave it, written to the
// end of the row at most; gives how many bytes it took. Only the cells at
// the run's two ends can cut a pair that stands partly outside it.
int print_ascii_run(const uint8_t* bytes, int n) {
    if (st.insert || st.g[st.gl] == cs_graphics) {
        print_ascii(bytes[0]);
        return 1;
    }
    if (st.wrap_pending && st.autowrap) wrap_line();
    st.wrap_pending = false;
    const int r = st.row, c = st.col;
    const int m = n < last_col - c + 1 ? n : last_col - c + 1;
    const int e = c + m - 1;
    uint8_t* k = row_kinds(r);
    if (k[c] == kind_trail) blank_keep(r, c - 1);
    if (k[e] == kind_lead) blank_keep(r, e + 1);
    screen_cell* cells = row_cells(r);
    for (int i = 0; i < m; ++i) cells[c + i] = {bytes[i], st.attr};
    std::memset(k + c, kind_single, static_cast<size_t>(m));
    st.dirty[r] = true;
    st.last_ch[0] = bytes[m - 1];
    st.last_width = 1;
    st.col = e;
    advance(1);
    return m;
}

// ---- cursor -----------------------------------------------------------------

int clamp(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

void move_to(int row, int col) {
    st.row = clamp(row, 0, st.rows - 1);
    st.col = clamp(col, 0, last_col);
    st.wrap_pending = false;
}

// A row as the host numbers it (from 0), relative to the region in origin mode.
void move_to_row(int row) {
    if (st.origin)
        st.row = clamp(row + st.top, st.top, st.bottom);
    else
        st.row = clamp(row, 0, st.rows - 1);
    st.wrap_pending = false;
}

void home() {
    move_to_row(0);
    st.col = 0;
}

void cursor_up(int n) {
    const int limit = st.row >= st.top ? st.top : 0;
    st.row = st.row - n < limit ? limit : st.row - n;
    st.wrap_pending = false;
}

void cursor_down(int n) {
    const int limit = st.row <= st.bottom ? st.bottom : st.rows - 1;
    st.row = st.row + n > limit ? limit : st.row + n;
    st.wrap_pending = false;
}

void tab_forward(int n) {
    for (int i = 0; i < n && st.col < last_col; ++i) {
        int c = st.col + 1;
        while (c < last_col && !st.tabs[c]) ++c;
        st.col = c;
    }
    st.wrap_pending = false;
}

void tab_back(int n) {
    for (int i = 0; i < n && st.col > 0; ++i) {
        int c = st.col - 1;
        while (c > 0 && !st.tabs[c]) --c;
        st.col = c;
    }
    st.wrap_pending = false;
}

void default_tabs() {
    for (int c = 0; c < cols; ++c) st.tabs[c] = c % 8 == 0 && c > 0;
}

void save_cursor(int slot) {
    st.saved[slot] = {st.row, st.col,    st.pen,         {st.g[0], st.g[1]},
                      st.gl,  st.origin, st.wrap_pending};
}

void restore_cursor(int slot) {
    const saved_cursor& s = st.saved[slot];
    st.origin = s.origin;
    // The region may have moved since the save: in origin mode the cursor
    // comes back inside it.
    if (st.origin)
        st.row = clamp(s.row, st.top, st.bottom);
    else
        st.row = clamp(s.row, 0, st.rows - 1);
    st.col = clamp(s.col, 0, last_col);
    st.pen = s.pen;
    st.g[0] = s.g[0];
    st.g[1] = s.g[1];
    st.gl = s.gl;
    st.wrap_pending = s.wrap_pending && st.autowrap;
    update_attr();
}

saved_cursor start_cursor() {
    return {
        0,     0,    {st.default_fg, st.default_bg, false, false, false}, {cs_ascii, cs_ascii}, 0,
        false, false};
}

// ---- screens and modes ---------------------------------------------------

void blank_plane(int which) {
    const int was = st.active;
    st.active = which;
    for (int r = 0; r < st.rows; ++r) blank_row(r);
    st.active = was;
}

void touch_all() {
    mark_dirty(0, st.rows - 1);
}

void use_plane(int which) {
    if (st.active == which) return;
    st.active = which;
    touch_all();
}

// Every mode as at start; the screen itself is left to the caller.
void modes_at_start() {
    st.default_fg = screen_settings.color1 & 7;
    st.default_bg = screen_settings.color1 >> 4;
    pen_reset();
    st.g[0] = st.g[1] = cs_ascii;
    st.gl = 0;
    st.autowrap = true;
    st.origin = false;
    st.insert = false;
    st.newline_mode = false;
    st.app_cursor = false;
    st.cursor_shown = true;
    st.top = 0;
    st.bottom = st.rows - 1;
    st.saved[0] = st.saved[1] = start_cursor();
    st.wrap_pending = false;
}

void full_reset() {
    modes_at_start();
    default_tabs();
    st.active = 0;
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < st.rows; ++r) st.planes[p].map[r] = static_cast<uint8_t>(r);
    blank_plane(1);
    blank_plane(0);
    st.row = st.col = 0;
    st.state = st_ground;
    st.lead = 0;
    st.last_width = 0;
    touch_all();
}

void soft_reset() {
    st.insert = false;
    st.origin = false;
    st.autowrap = true;
    st.app_cursor = false;
    st.cursor_shown = true;
    st.top = 0;
    st.bottom = st.rows - 1;
    st.g[0] = st.g[1] = cs_ascii;
    st.gl = 0;
    pen_reset();
    st.saved[0] = st.saved[1] = start_cursor();
    st.wrap_pending = false;
}

void screen_alignment() {
    st.top = 0;
    st.bottom = st.rows - 1;
    st.origin = false;
    const uint8_t fill = static_cast<uint8_t>(st.default_bg << 4 | st.default_fg);
    for (int r = 0; r < st.rows; ++r) {
        screen_cell* c = row_cells(r);
        for (int i = 0; i < cols; ++i) c[i] = {'E', fill};
        std::memset(row_kinds(r), kind_single, cols);
    }
    touch_all();
    move_to(0, 0);
}

void set_dec_mode(int mode, bool on) {
    switch (mode) {
        case 1:
            st.app_cursor = on;
            break;
        case 6:
            st.origin = on;
            home();
            break;
        case 7:
            st.autowrap = on;
            if (!on) st.wrap_pending = false;
            break;
        case 25:
            st.cursor_shown = on;
            break;
        case 47:
            use_plane(on ? 1 : 0);
            break;
        case 1047:
            if (!on && st.active == 1) blank_plane(1);
            use_plane(on ? 1 : 0);
            break;
        case 1048:
            if (on)
                save_cursor(0);
            else
                restore_cursor(0);
            break;
        case 1049:
            if (on) {
                if (st.active == 1) break;
                save_cursor(0);
                use_plane(1);
                blank_plane(1);
            } else {
                if (st.active == 0) break;
                use_plane(0);
                restore_cursor(0);
            }
            break;
        default:
            break;  // every other private mode is ignored
    }
}

void set_ansi_mode(int mode, bool on) {
    if (mode == 4) st.insert = on;
    if (mode == 20) st.newline_mode = on;
}

// ---- control functions --------------------------------------------------

void line_feed() {
    index_down();
    if (st.newline_mode) st.col = 0;
    st.wrap_pending = false;
}

void execute_c0(uint8_t b) {
    switch (b) {
        case 0x07: {
            const screen_pos at = {static_cast<uint8_t>(st.col), static_cast<uint8_t>(st.row + 1)};
            vid_puts(screen_settings.color1, &at, 1, "\x07");
            break;
        }
        case 0x08:
            if (st.col > 0) --st.col;
            st.wrap_pending = false;
            break;
        case 0x09:
            tab_forward(1);
            break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
            line_feed();
            break;
        case 0x0D:
            st.col = 0;
            st.wrap_pending = false;
            break;
        case 0x0E:
            st.gl = 1;
            break;
        case 0x0F:
            st.gl = 0;
            break;
        default:
            break;  // NUL and the rest do nothing
    }
}

void device_attributes() {
    queue_reply("\x1b[?1;2c");
}

void escape_dispatch(uint8_t final_byte) {
    if (st.inter_count == 1) {
        if (st.inter == '(' || st.inter == ')')
            st.g[st.inter == ')'] = final_byte == '0' ? cs_graphics : cs_ascii;
        else if (st.inter == '#' && final_byte == '8')
            screen_alignment();
        return;
    }
    if (st.inter_count != 0) return;
    switch (final_byte) {
        case '7':
            save_cursor(st.active);
            break;
        case '8':
            restore_cursor(st.active);
            break;
        case 'D':
            index_down();
            st.wrap_pending = false;
            break;
        case 'E':
            index_down();
            st.col = 0;
            st.wrap_pending = false;
            break;
        case 'M':
            reverse_index();
            st.wrap_pending = false;
            break;
        case 'H':
            st.tabs[st.col] = true;
            break;
        case 'Z':
            device_attributes();
            break;
        case 'c':
            full_reset();
            break;
        default:
            break;  // ESC =, ESC >, ST and the unknown
    }
}

int nparams() {
    if (!st.any_param) return 0;
    return st.param_index + 1 > max_params ? max_params : st.param_index + 1;
}

int param_or(int i, int fallback) {
    return i < nparams() && st.params[i] != 0 ? st.params[i] : fallback;
}

int count_param() {
    return param_or(0, 1);
}

// The attribute requests ask with no parameter or a single 0; anything more
// (a terminal's own answer echoed back, say) asks nothing.
bool is_query() {
    return nparams() == 0 || (nparams() == 1 && st.params[0] == 0);
}

// A status request has its one parameter, 5 or 6.
void report_status() {
    if (nparams() != 1) return;
    if (st.params[0] == 5) {
        queue_reply("\x1b[0n");
    } else if (st.params[0] == 6) {
        char text[16];
        char* p = text;
        *p++ = '\x1b';
        *p++ = '[';
        // Every cursor move keeps the cursor inside the region in origin
        // mode; the clamps keep the report well-formed whatever came before.
        put_decimal(&p, clamp(st.row - (st.origin ? st.top : 0) + 1, 1, st.rows));
        *p++ = ';';
        put_decimal(&p, clamp(st.col + 1, 1, cols));
        *p++ = 'R';
        queue_reply(text, static_cast<int>(p - text));
    }
}

void erase_display(int how) {
    switch (how) {
        case 0:
            blank_range(st.row, st.col, last_col);
            for (int r = st.row + 1; r < st.rows; ++r) blank_row(r);
            break;
        case 1:
            for (int r = 0; r < st.row; ++r) blank_row(r);
            blank_range(st.row, 0, st.col);
            break;
        case 2:
            for (int r = 0; r < st.rows; ++r) blank_row(r);
            break;
        default:
            break;  // 3, the saved lines: the backlog stays
    }
}

void erase_line(int how) {
    if (how == 0) blank_range(st.row, st.col, last_col);
    if (how == 1) blank_range(st.row, 0, st.col);
    if (how == 2) blank_row(st.row);
}

void set_region() {
    const int top = param_or(0, 1) - 1;
    int bottom = param_or(1, st.rows) - 1;
    if (bottom > st.rows - 1) bottom = st.rows - 1;
    if (top >= bottom) return;
    st.top = top;
    st.bottom = bottom;
    home();
}

void repeat_last() {
    if (st.last_width == 0) return;
    int n = count_param();
    const int most = st.rows * cols;
    if (n > most) n = most;
    const uint8_t a = st.last_ch[0], b = st.last_ch[1];
    const int width = st.last_width;
    for (int i = 0; i < n; ++i) {
        if (width == 1)
            print_single(a);
        else
            print_pair(a, b);
    }
}

void csi_plain(uint8_t final_byte) {
    const int n = count_param();
    switch (final_byte) {
        case '@':
            insert_cells(st.row, st.col, n);
            st.wrap_pending = false;
            break;
        case 'A':
            cursor_up(n);
            break;
        case 'B':
        case 'e':
            cursor_down(n);
            break;
        case 'C':
        case 'a':
            move_to(st.row, st.col + n);
            break;
        case 'D':
            move_to(st.row, st.col - n);
            break;
        case 'E':
            cursor_down(n);
            st.col = 0;
            break;
        case 'F':
            cursor_up(n);
            st.col = 0;
            break;
        case 'G':
        case '`':
            move_to(st.row, n - 1);
            break;
        case 'H':
        case 'f':
            move_to_row(param_or(0, 1) - 1);
            st.col = clamp(param_or(1, 1) - 1, 0, last_col);
            break;
        case 'I':
            tab_forward(n > cols ? cols : n);
            break;
        case 'J':
            erase_display(st.params[0]);
            break;
        case 'K':
            erase_line(st.params[0]);
            break;
        case 'L':
            if (st.row >= st.top && st.row <= st.bottom) {
                scroll_down(st.row, st.bottom, n);
                st.col = 0;
                st.wrap_pending = false;
            }
            break;
        case 'M':
            if (st.row >= st.top && st.row <= st.bottom) {
                scroll_up(st.row, st.bottom, n, false);
                st.col = 0;
                st.wrap_pending = false;
            }
            break;
        case 'P':
            delete_cells(st.row, st.col, n);
            st.wrap_pending = false;
            break;
        case 'S':
            scroll_up(st.top, st.bottom, n, true);
            break;
        case 'T':
            scroll_down(st.top, st.bottom, n);
            break;
        case 'X':
            blank_range(st.row, st.col, st.col + n - 1 > last_col ? last_col : st.col + n - 1);
            st.wrap_pending = false;
            break;
        case 'Z':
            tab_back(n > cols ? cols : n);
            break;
        case 'b':
            repeat_last();
            break;
        case 'c':
            if (is_query()) device_attributes();
            break;
        case 'd':
            move_to_row(n - 1);
            break;
        case 'g':
            if (st.params[0] == 0) st.tabs[st.col] = false;
            if (st.params[0] == 3) std::memset(st.tabs, 0, sizeof st.tabs);
            break;
        case 'h':
        case 'l':
            for (int i = 0; i < nparams(); ++i) set_ansi_mode(st.params[i], final_byte == 'h');
            break;
        case 'm':
            select_graphic_rendition(nparams());
            break;
        case 'n':
            report_status();
            break;
        case 'r':
            set_region();
            break;
        case 's':
            save_cursor(st.active);
            break;
        case 'u':
            restore_cursor(st.active);
            break;
        default:
            break;  // the unknown: ignored
    }
}

void csi_dispatch(uint8_t final_byte) {
    if (st.inter_count > 1) return;
    if (st.inter_count == 1) {
        if (st.inter == '!' && final_byte == 'p' && st.private_marker == 0) soft_reset();
        return;
    }
    switch (st.private_marker) {
        case 0:
            csi_plain(final_byte);
            break;
        case '?':
            if (final_byte == 'h' || final_byte == 'l')
                for (int i = 0; i < nparams(); ++i) set_dec_mode(st.params[i], final_byte == 'h');
            // The selective erases: no cell is protected, so they erase.
            if (final_byte == 'J') erase_display(st.params[0]);
            if (final_byte == 'K') erase_line(st.params[0]);
            break;
        case '>':
            if (final_byte == 'c' && is_query()) queue_reply("\x1b[>0;0;0c");
            break;
        default:
            break;
    }
}

// ---- the parser ---------------------------------------------------------

void clear_sequence() {
    std::memset(st.params, 0, sizeof st.params);
    std::memset(st.colon, 0, sizeof st.colon);
    st.param_index = 0;
    st.any_param = false;
    st.private_marker = 0;
    st.inter = 0;
    st.inter_count = 0;
}

void enter_escape() {
    clear_sequence();
    st.state = st_escape;
}

void collect(uint8_t b) {
    if (st.inter_count == 0) st.inter = b;
    if (st.inter_count < 2) ++st.inter_count;
}

void param_byte(uint8_t b) {
    st.any_param = true;
    if (b == ';' || b == ':') {
        // Past the last kept parameter the rest are dropped.
        if (st.param_index < max_params) ++st.param_index;
        if (st.param_index < max_params) st.colon[st.param_index] = b == ':';
        return;
    }
    if (st.param_index >= max_params) return;
    int& v = st.params[st.param_index];
    v = v * 10 + (b - '0');
    if (v > max_param_value) v = max_param_value;
}

bool is_trail(uint8_t b) {
    return sjis_trail_byte(b);
}

void ground(uint8_t b) {
    if (st.lead != 0) {
        const uint8_t lead = st.lead;
        st.lead = 0;
        if (is_trail(b)) {
            print_text_pair(lead, b);
            return;
        }
        print_single('?');  // and the byte is itself
    }
    if (b >= 0x20 && b < 0x7F) {
        print_ascii(b);
    } else if (b < 0x20) {
        if (b == 0x1B)
            enter_escape();
        else
            execute_c0(b);
    } else if (b == 0x7F) {
        // DEL does nothing
    } else if (is_sjis_lead(b)) {
        st.lead = b;
    } else if (sjis_kana_byte(b)) {
        print_single(b);
    } else {
        print_single('?');  // 80h, A0h, FDh-FFh
    }
}

// Bytes 80h-FFh inside a control sequence: it is malformed, so everything
// up to its final byte goes.
bool malformed(uint8_t b) {
    if (b < 0x80) return false;
    st.state = st_csi_ignore;
    return true;
}

void step(uint8_t b) {
    if (st.state == st_ground) {
        ground(b);
        return;
    }
    if (b == 0x18 || b == 0x1A) {
        st.state = st_ground;
        return;
    }
    if (b == 0x1B) {
        enter_escape();  // restarts a sequence, and ends a string (ESC \)
        return;
    }
    switch (st.state) {
        case st_escape:
        case st_escape_inter:
            if (malformed(b)) return;
            if (b < 0x20) {
                execute_c0(b);
            } else if (b < 0x30) {
                collect(b);
                st.state = st_escape_inter;
            } else if (b == 0x7F) {
                // ignored
            } else if (st.state == st_escape && b == '[') {
                st.state = st_csi_entry;
            } else if (st.state == st_escape && b == ']') {
                st.state = st_osc;
            } else if (st.state == st_escape && b == 'P') {
                st.state = st_dcs_entry;
            } else if (st.state == st_escape && (b == 'X' || b == '^' || b == '_')) {
                st.state = st_sos;
            } else {
                st.state = st_ground;
                escape_dispatch(b);
            }
            return;
        case st_csi_entry:
        case st_csi_param:
            if (malformed(b)) return;
            if (b < 0x20) {
                execute_c0(b);
            } else if (b < 0x30) {
                collect(b);
                st.state = st_csi_inter;
            } else if (b <= 0x3B) {
                param_byte(b);
                st.state = st_csi_param;
            } else if (b <= 0x3F) {
                if (st.state == st_csi_entry) {
                    st.private_marker = b;
                    st.state = st_csi_param;
                } else {
                    st.state = st_csi_ignore;
                }
            } else if (b < 0x7F) {
                st.state = st_ground;
                csi_dispatch(b);
            }
            return;
        case st_csi_inter:
            if (malformed(b)) return;
            if (b < 0x20) {
                execute_c0(b);
            } else if (b < 0x30) {
                collect(b);
            } else if (b < 0x40) {
                st.state = st_csi_ignore;
            } else if (b < 0x7F) {
                st.state = st_ground;
                csi_dispatch(b);
            }
            return;
        case st_csi_ignore:
            if (b < 0x20)
                execute_c0(b);
            else if (b >= 0x40 && b < 0x7F)
                st.state = st_ground;
            return;
        case st_dcs_entry:
        case st_dcs_param:
        case st_dcs_inter:
            if (b >= 0x80) {
                st.state = st_dcs_ignore;
            } else if (b < 0x20 || b == 0x7F) {
                // ignored
            } else if (b < 0x30) {
                st.state = st_dcs_inter;
            } else if (b < 0x40) {
                const bool starts = st.state == st_dcs_entry;
                if (st.state == st_dcs_inter || (!starts && b >= 0x3C))
                    st.state = st_dcs_ignore;
                else
                    st.state = st_dcs_param;
            } else {
                st.state = st_dcs_pass;
            }
            return;
        case st_osc:
            if (b == 0x07) st.state = st_ground;
            return;
        case st_dcs_pass:
        case st_dcs_ignore:
        case st_sos:
        case st_ground:
            return;  // consumed, never stored
    }
}

void free_block() {
    std::free(st.block);
    st.block = nullptr;
}

}  // namespace

bool ansi_active() {
    return screen_settings.ansi != 0 && st.block != nullptr;
}

int ansi_start() {
    int rows = scr.screen_rows - 1;
    if (rows < 1) rows = 1;
    if (rows > max_rows) rows = max_rows;
    const size_t cells = static_cast<size_t>(rows) * cols;
    const size_t plane_bytes = cells * sizeof(screen_cell) + cells + static_cast<size_t>(rows);
    auto* block = static_cast<uint8_t*>(std::calloc(2 * plane_bytes + rows, 1));
    if (block == nullptr) return -1;
    free_block();
    const bool shown = st.video_cursor_shown;
    st = ansi_state{};
    st.video_cursor_shown = shown;
    st.block = block;
    st.rows = rows;
    uint8_t* p = block;
    for (plane& pl : st.planes) {
        pl.cells = reinterpret_cast<screen_cell*>(p);
        p += cells * sizeof(screen_cell);
        pl.kinds = p;
        p += cells;
        pl.map = p;
        p += rows;
    }
    st.dirty = reinterpret_cast<bool*>(p);
    full_reset();
    return 0;
}

void ansi_write(const uint8_t* bytes, int len) {
    if (st.block == nullptr) return;
    int i = 0;
    while (i < len) {
        if (st.state == st_ground && st.lead == 0) {
            const int n = printable_run(bytes + i, len - i);
            if (n > 1) {
                i += print_ascii_run(bytes + i, n);
                continue;
            }
        }
        step(bytes[i++]);
    }
}

void ansi_end_sequence() {
    if (st.block == nullptr) return;
    if (st.lead != 0) {
        st.lead = 0;
        print_single('?');
    }
    st.state = st_ground;
}

void ansi_flush() {
    if (st.block == nullptr) return;
    const int covered = scr.viewer_open ? scr.viewer_pane.bottom : 0;  // screen rows 1..covered
    for (int r = 0; r < st.rows; ++r) {
        if (!st.dirty[r] || r + 1 <= covered) continue;
        const screen_rect line = {0, static_cast<uint8_t>(r + 1), last_col,
                                  static_cast<uint8_t>(r + 1)};
        vid_restore_rect(&line, row_cells(r));
        st.dirty[r] = false;
    }
    const screen_pos at = {static_cast<uint8_t>(st.col), static_cast<uint8_t>(st.row + 1)};
    vid_set_cursor(&at);
    scr.term_cursor = at;
    const bool want = st.cursor_shown && at.row > covered;
    if (want != st.video_cursor_shown) {
        vid_show_cursor(want);
        st.video_cursor_shown = want;
    }
}

void ansi_touch_all() {
    if (st.block != nullptr) touch_all();
}

int ansi_take_replies(char* out, int size) {
    int n = st.reply_len < size ? st.reply_len : size;
    if (n <= 0) return 0;
    std::memcpy(out, st.replies, static_cast<size_t>(n));
    std::memmove(st.replies, st.replies + n, static_cast<size_t>(st.reply_len - n));
    st.reply_len -= n;
    return n;
}

namespace {

struct key_bytes {
    uint16_t key;
    const char* normal;
    const char* application;  // in application cursor-key mode
};

constexpr key_bytes key_table[] = {
    {key_up, "\x1b[A", "\x1bOA"},
    {key_down, "\x1b[B", "\x1bOB"},
    {key_right, "\x1b[C", "\x1bOC"},
    {key_left, "\x1b[D", "\x1bOD"},
    {key_home, "\x1b[1~", nullptr},
    {key_insert, "\x1b[2~", nullptr},
    {key_delete, "\x1b[3~", nullptr},
    {key_end, "\x1b[4~", nullptr},
    {key_page_up, "\x1b[5~", nullptr},
    {key_page_down, "\x1b[6~", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0100), "\x1bOQ", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0200), "\x1bOR", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0300), "\x1bOS", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0400), "\x1b[15~", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0500), "\x1b[17~", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0600), "\x1b[18~", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0700), "\x1b[19~", nullptr},
    {static_cast<uint16_t>(key_f1 + 0x0800), "\x1b[20~", nullptr},
    {key_f10, "\x1b[21~", nullptr},
    {key_f11, "\x1b[23~", nullptr},
    {key_f12, "\x1b[24~", nullptr},
};

}  // namespace

int ansi_key_bytes(uint16_t key, char* out) {
    for (const key_bytes& k : key_table) {
        if (k.key != key) continue;
        const char* s = st.app_cursor && k.application != nullptr ? k.application : k.normal;
        const int n = static_cast<int>(std::strlen(s));
        std::memcpy(out, s, static_cast<size_t>(n));
        return n;
    }
    return 0;
}

void ansi_reset() {
    free_block();
    st = ansi_state{};
}
