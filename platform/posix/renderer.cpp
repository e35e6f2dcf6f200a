// The user's terminal: the renderer that shows the video screen of cells
// through ncursesw, the terminal's modes, and the console streams.
//
// The terminal is in one of three states: the screen is shown (curses has
// it); the console has it (the terminal's normal screen, keys still raw),
// which is also the state before the first draw, where the keyboard stays
// as the user had it until the screen or the console is first used; or a
// child process has it. Only the cells ever reach the terminal, never the
// bytes a host sent.
//
// The screen keeps the size the program gave it (power-on's, until the
// program follows the terminal through bios_window_size), whatever the
// terminal does: a resize (SIGWINCH) redraws it at once, in the top-left
// corner of a larger terminal; a terminal smaller than the screen shows a
// notice of the size it needs instead, and the screen again once it is
// large enough. Only the drawing changes: the program goes on writing to
// the screen.
#include <curses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>
#include <vector>

// term.h last: its capability macros (lines, columns ...) would clash.
#include <term.h>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/posix/codeset.h"
#include "platform/posix/keys.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/renderer.h"
#include "platform/posix/renderer_map.h"
#include "platform/sjis_class.h"
#include "platform/text_escape.h"

// What one column of the screen shows, as a key: the kind of unit that
// starts there (or goes on there), its bytes and its attribute; drawing a
// unit depends on nothing else.
enum : uint64_t {
    tty_unit_unknown = 0,  // not drawn since the screen was cleared
    tty_unit_single = 1,   // one byte
    tty_unit_pair = 2,     // a Shift-JIS pair, two columns
    tty_unit_pair_rest = 3,
    tty_unit_cut = 4,        // a pair the terminal's edge cuts: a blank
    tty_unit_code = 5,       // a character of its code point in one column (its byte in reserve)
    tty_unit_wide_code = 6,  // ... in two
    tty_unit_wide_code_rest = 7,
};

namespace {

constexpr uint64_t frame_ms = 16;
// A screen that was quiet draws its next few changes at once (start-up's
// frames and the first host byte after them, a key's echo); the limit of one
// frame a frame_ms holds back only a busy screen's.
constexpr uint64_t frame_burst = 4;
constexpr int pair_slots = 256;  // 16 foregrounds x 16 backgrounds
constexpr uint8_t blank_attr = 0x07;
constexpr int video_max = 255;    // the video screen's largest side
constexpr int lead_slots = 60;    // 81h-9Fh and E0h-FCh
constexpr int trail_slots = 189;  // 40h-FCh
constexpr int kana_slots = 63;    // A1h-DFh

// A character as the terminal shows it; width -1 until looked up.
struct glyph {
    wchar_t wc;
    int8_t width;
};

// An attribute as curses video attributes and a colour pair.
struct look {
    bool known;
    attr_t attrs;
    short pair;
};

struct renderer_state {
    SCREEN* screen;         // made at the first draw
    bool shown;             // curses has the terminal
    bool released;          // a child process has it
    bool shown_at_release;  // bring the screen back with the terminal
    bool raw_at_release;    // and the keyboard's mode
    bool restart_pending;   // show the screen at the next draw, changed or not
    bool no_screen;         // standard output cannot show it
    bool terminfo_loaded;   // for the console's clear before any screen
    bool modes_saved;       // user_modes holds standard input's modes
    bool stdin_not_tty;     // standard input has no modes to set
    bool keyboard_mode;     // standard input is raw
    termios user_modes;     // as the user had them
    bool notice_shown;      // the terminal is too small: the notice stands for the screen
    bool cursor_on;         // what curs_set was last told
    bool keypad_on;         // the terminal asked for its keypad's own sequences
    // When the frames drawn so far would have ended, one a frame_ms: up to
    // frame_burst of them may run ahead of the clock.
    uint64_t frames_until_ms;
    int term_cols;  // the size the screen was last drawn for
    int term_rows;
    uint64_t notice_hold_until_ms;  // a fresh notice waits until then
    bool full_held;                 // a full draw waits with it
    int colours;                    // 0 without colour
    short pair_of[pair_slots];      // 0 not made yet, -1 none to be had
    int next_pair;
    tty_codeset codeset;
    // Filled as met; the codeset and the colours are the screen's.
    look looks[256];
    glyph pair_glyphs[lead_slots * trail_slots];
    glyph kana_glyphs[kana_slots];
    // What each cell of stdscr shows, as tty_changed_units keys, row after
    // row of the video screen drawn_cols wide.
    uint64_t drawn[video_max * video_max];
    int drawn_cols;
    int drawn_rows;
};

renderer_state rs = {};
volatile sig_atomic_t size_signalled = 1;  // the terminal's size may have changed
// The same news for the program's question (tty_window_size), apart from
// the drawing's, and the answer it last got.
volatile sig_atomic_t window_signalled = 1;
struct window_size {
    bool known;
    int cols;
    int rows;
};
window_size window = {};

// ---- modes of standard input ----------------------------------------------

void save_user_modes() {
    if (rs.modes_saved || rs.stdin_not_tty) return;
    if (tcgetattr(STDIN_FILENO, &rs.user_modes) == 0)
        rs.modes_saved = true;
    else
        rs.stdin_not_tty = true;
}

void restore_user_modes() {
    if (rs.modes_saved) tcsetattr(STDIN_FILENO, TCSADRAIN, &rs.user_modes);
    rs.keyboard_mode = false;
}

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the terminal is gone: nothing to tell it
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// ---- drawing ----------------------------------------------------------------

short pair_for(int fg, int bg) {
    short& slot = rs.pair_of[fg * 16 + bg];
    if (slot != 0) return slot < 0 ? 0 : slot;
    if (rs.next_pair < COLOR_PAIRS && rs.next_pair <= pair_slots &&
        init_pair(static_cast<short>(rs.next_pair), static_cast<short>(fg),
                  static_cast<short>(bg)) == OK) {
        slot = static_cast<short>(rs.next_pair++);
        return slot;
    }
    slot = -1;
    return 0;
}

void attr_look(uint8_t attr, attr_t* look, short* pair) {
    tty_colours m = tty_map_attr(attr, rs.colours);
    *look = A_NORMAL;
    if (m.bold) *look |= A_BOLD;
    if (m.reverse) *look |= A_REVERSE;
    *pair = rs.colours > 0 ? pair_for(m.fg, m.bg) : 0;
}

// Cells side by side go into the window as one run, copied as they are
// (a wide character takes its two columns).
struct cell_run {
    int row;
    int col;       // where the run starts
    int next_col;  // where its next cell would go
    int n;
    cchar_t cells[video_max];
    // What the run's last cell was made of (last_wc 0: not one character).
    wchar_t last_wc;
    attr_t last_attrs;
    short last_pair;
};
cell_run run;

void flush_run() {
    if (run.n > 0) mvwadd_wchnstr(stdscr, run.row, run.col, run.cells, run.n);
    run.n = 0;
}

void put_cchar(int row, int col, const wchar_t* text, attr_t extra, uint8_t attr, int width = 1) {
    look& l = rs.looks[attr];
    if (!l.known) {
        attr_look(attr, &l.attrs, &l.pair);
        l.known = true;
    }
    if (run.n > 0 && (row != run.row || col != run.next_col)) flush_run();
    if (run.n == 0) {
        run.row = row;
        run.col = col;
    }
    // A row is mostly one look and one character repeated (blanks above
    // all): the cell before is copied rather than made again.
    attr_t attrs = l.attrs | extra;
    cchar_t& cell = run.cells[run.n];
    if (run.n > 0 && text[0] == run.last_wc && text[1] == 0 && attrs == run.last_attrs &&
        l.pair == run.last_pair) {
        cell = run.cells[run.n - 1];
    } else {
        setcchar(&cell, text, attrs, l.pair, nullptr);
        run.last_wc = text[1] == 0 ? text[0] : 0;
        run.last_attrs = attrs;
        run.last_pair = l.pair;
    }
    ++run.n;
    run.next_col = col + width;
}

void put_wchar(int row, int col, wchar_t wc, uint8_t attr, int width = 1) {
    wchar_t text[2] = {wc, 0};
    put_cchar(row, col, text, A_NORMAL, attr, width);
}

bool line_piece(uint8_t b) {
    return (b >= 0x01 && b <= 0x06) || (b >= 0x10 && b <= 0x14);
}

// The box pieces 01h-06h and 10h-14h.
void put_line_piece(int row, int col, uint8_t piece, uint8_t attr) {
    const cchar_t* glyph = WACS_HLINE;
    switch (piece) {
        case 0x01:
            glyph = WACS_ULCORNER;
            break;
        case 0x02:
            glyph = WACS_URCORNER;
            break;
        case 0x03:
            glyph = WACS_LLCORNER;
            break;
        case 0x04:
            glyph = WACS_LRCORNER;
            break;
        case 0x05:
            glyph = WACS_VLINE;
            break;
        case 0x10:
            glyph = WACS_LTEE;
            break;
        case 0x11:
            glyph = WACS_RTEE;
            break;
        case 0x12:
            glyph = WACS_BTEE;
            break;
        case 0x13:
            glyph = WACS_TTEE;
            break;
        case 0x14:
            glyph = WACS_PLUS;
            break;
        default:
            break;
    }
    wchar_t text[CCHARW_MAX + 1] = {};
    attr_t look = A_NORMAL;
    short unused_pair = 0;
    getcchar(glyph, text, &look, &unused_pair, nullptr);
    put_cchar(row, col, text, look, attr);
}

// The terminal's character for one Shift-JIS character, and its width in
// cells; 0 when the terminal has none.
int terminal_char(const uint8_t* sjis, size_t len, wchar_t* wc) {
    std::string bytes = tty_encode_char(sjis, len, rs.codeset);
    if (bytes == "?") return 0;
    mbstate_t state{};
    size_t used = mbrtowc(wc, bytes.data(), bytes.size(), &state);
    if (used != bytes.size()) return 0;
    int width = wcwidth(*wc);
    return width < 0 ? 0 : width;
}

// terminal_char through the glyph tables, which fill as characters are met.
const glyph& pair_glyph(uint8_t lead, uint8_t trail) {
    int lead_slot = lead <= 0x9F ? lead - 0x81 : lead - 0xE0 + 0x1F;
    glyph& g = rs.pair_glyphs[lead_slot * trail_slots + (trail - 0x40)];
    if (g.width < 0) {
        uint8_t pair[2] = {lead, trail};
        wchar_t wc = 0;
        g.width = static_cast<int8_t>(terminal_char(pair, 2, &wc));
        g.wc = wc;
    }
    return g;
}

const glyph& kana_glyph(uint8_t b) {
    glyph& g = rs.kana_glyphs[b - 0xA1];
    if (g.width < 0) {
        wchar_t wc = 0;
        g.width = static_cast<int8_t>(terminal_char(&b, 1, &wc));
        g.wc = wc;
    }
    return g;
}

void put_pair(int row, int col, uint8_t lead, uint8_t trail, uint8_t attr) {
    const glyph& g = pair_glyph(lead, trail);
    switch (g.width) {
        case 2:
            put_wchar(row, col, g.wc, attr, 2);
            break;
        case 1:  // the terminal shows it narrow: keep the columns in step
            put_wchar(row, col, g.wc, attr);
            put_wchar(row, col + 1, L' ', attr);
            break;
        default:
            put_wchar(row, col, L'?', attr);
            put_wchar(row, col + 1, L' ', attr);
            break;
    }
}

void put_single(int row, int col, uint8_t b, uint8_t attr) {
    if (line_piece(b)) {
        put_line_piece(row, col, b, attr);
    } else if (b < 0x20 || b == 0x7F) {
        put_wchar(row, col, L' ', attr);  // control bytes are never sent
    } else if (b < 0x7F) {
        put_wchar(row, col, static_cast<wchar_t>(b), attr);
    } else {
        // Half-width katakana; a lead byte without its trail byte, or a byte
        // Shift-JIS does not use, shows as "?".
        bool kana = sjis_kana_byte(b);
        const glyph* g = kana ? &kana_glyph(b) : nullptr;
        put_wchar(row, col, g != nullptr && g->width == 1 ? g->wc : L'?', attr);
    }
}

// A character of its code point, as wide as the screen gives it (width 1
// or 2): where the terminal shows it otherwise or not at all, the bytes
// that stand for it.
void put_code(int row, int col, uint32_t cp, int width, uint8_t b0, uint8_t b1, uint8_t attr) {
    const auto wc = static_cast<wchar_t>(cp);
    const int shown = wcwidth(wc);
    if (shown == width) {
        put_wchar(row, col, wc, attr, width);
    } else if (width == 2 && shown == 1) {
        put_wchar(row, col, wc, attr);
        put_wchar(row, col + 1, L' ', attr);
    } else if (width == 2) {
        put_pair(row, col, b0, b1, attr);
    } else {
        put_single(row, col, b0, attr);
    }
}

// Draws the unit a column's key describes.
void put_unit(int row, int col, uint64_t key) {
    uint8_t b0 = static_cast<uint8_t>(key >> 16);
    uint8_t b1 = static_cast<uint8_t>(key >> 8);
    uint8_t attr = static_cast<uint8_t>(key);
    switch (key >> 56) {
        case tty_unit_pair:
            put_pair(row, col, b0, b1, attr);
            break;
        case tty_unit_code:
        case tty_unit_wide_code:
            put_code(row, col, static_cast<uint32_t>(key >> 24) & 0x1FFFFF,
                     key >> 56 == tty_unit_code ? 1 : 2, b0, b1, attr);
            break;
        case tty_unit_cut:
            put_wchar(row, col, L' ', attr);  // cut by a narrower terminal
            break;
        default:
            put_single(row, col, b0, attr);
            break;
    }
}

void draw_row(int row, int width) {
    const int cols = video_cols();
    uint8_t changed[video_max];
    uint64_t* drawn = rs.drawn + row * cols;
    const uint32_t* codes = video_row_has_codes(row) ? video_codes() + row * cols : nullptr;
    int n = tty_changed_units(video_cells() + row * cols, codes, cols, width, drawn, changed);
    for (int i = 0; i < n; ++i) put_unit(row, changed[i], drawn[changed[i]]);
    flush_run();
}

void forget_drawn() {
    std::fill(rs.drawn, rs.drawn + video_cols() * video_rows(), tty_unit_unknown);
}

void on_size_signal(int) {
    size_signalled = 1;
    window_signalled = 1;
    host_wake_from_signal();  // the halt under way draws the new size at once
}

// Follows the terminal's size; true when it changed since the last draw.
// The size is asked for only after a SIGWINCH (or when the screen comes up).
bool follow_size() {
    if (!size_signalled) return false;
    size_signalled = 0;
    winsize ws{};
    int cols = COLS;
    int rows = LINES;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        cols = ws.ws_col;
        rows = ws.ws_row;
    }
    if (cols != COLS || rows != LINES) resizeterm(rows, cols);
    if (cols == rs.term_cols && rows == rs.term_rows) return false;
    rs.term_cols = cols;
    rs.term_rows = rows;
    return true;
}

// The keypad's sequences (ESC O q ...) only while the program wants the
// keypad told apart: otherwise it types digits like the top row.
void set_keypad_on(bool on) {
    if (on == rs.keypad_on) return;
    keypad(stdscr, on ? TRUE : FALSE);
    rs.keypad_on = on;
}

bool keypad_changed() {
    return kbd_keypad_application() != rs.keypad_on;
}

void set_cursor_on(bool on) {
    if (on == rs.cursor_on) return;
    curs_set(on ? 1 : 0);
    rs.cursor_on = on;
}

// The notice in the middle of the terminal, the rest blank.
void draw_notice() {
    werase(stdscr);
    clearok(curscr, TRUE);
    std::vector<std::string> notice =
        tty_size_notice(rs.term_cols, rs.term_rows, video_cols(), video_rows());
    int n = static_cast<int>(notice.size());
    int top = std::max(0, (rs.term_rows - n) / 2);
    int end_row = 0;
    int end_col = 0;
    for (int i = 0; i < n; ++i) {
        int len = static_cast<int>(notice[i].size());
        int col = std::max(0, (rs.term_cols - len) / 2);
        mvwaddnstr(stdscr, top + i, col, notice[i].c_str(), len);
        end_row = top + i;
        end_col = std::min(col + len, rs.term_cols - 1);
    }
    // No cursor to show; where it cannot be hidden it waits after the text.
    set_cursor_on(false);
    wmove(stdscr, end_row, end_col);
    wnoutrefresh(stdscr);
    doupdate();
}

bool too_small() {
    return rs.term_cols < video_cols() || rs.term_rows < video_rows();
}

void draw(bool full) {
    if (too_small()) {
        // What the program writes meanwhile waits in the cells for the full
        // draw that ends the notice. A screen that took a new size asks for
        // that size.
        const bool resized = rs.drawn_cols != video_cols() || rs.drawn_rows != video_rows();
        if (full || !rs.notice_shown || resized) draw_notice();
        rs.drawn_cols = video_cols();
        rs.drawn_rows = video_rows();
        rs.notice_shown = true;
        video_clear_dirty();
        return;
    }
    if (rs.notice_shown) {
        rs.notice_shown = false;
        full = true;
    }
    set_cursor_on(video_cursor_shown());
    set_keypad_on(kbd_keypad_application());
    if (rs.drawn_cols != video_cols() || rs.drawn_rows != video_rows()) full = true;
    if (full) {
        werase(stdscr);
        clearok(curscr, TRUE);
        forget_drawn();
        rs.drawn_cols = video_cols();
        rs.drawn_rows = video_rows();
    }
    int rows = std::min(video_rows(), rs.term_rows);
    int cols = std::min(video_cols(), rs.term_cols);
    for (int row = 0; row < rows; ++row)
        if (full || video_row_dirty(row)) draw_row(row, cols);
    screen_pos cursor = video_cursor();
    wmove(stdscr, std::min<int>(cursor.row, rows - 1), std::min<int>(cursor.col, cols - 1));
    video_clear_dirty();
    wnoutrefresh(stdscr);
    doupdate();
}

// Before the first draw the screen is as power-on left it: nothing to show.
bool untouched_since_power_on() {
    screen_pos cursor = video_cursor();
    if (cursor.col != 0 || cursor.row != 0) return false;
    const screen_cell* cells = video_cells();
    int count = video_cols() * video_rows();
    for (int i = 0; i < count; ++i)
        if (cells[i].ch != ' ' || cells[i].attr != blank_attr) return false;
    return true;
}

void make_screen() {
    save_user_modes();
    rs.codeset = tty_locale_codeset();
    for (look& l : rs.looks) l.known = false;
    for (glyph& g : rs.pair_glyphs) g.width = -1;
    for (glyph& g : rs.kana_glyphs) g.width = -1;
    // Installed before curses starts, which then leaves SIGWINCH to us: the
    // size is asked for only when it has changed.
    struct sigaction winch {};
    winch.sa_handler = on_size_signal;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, nullptr);
    rs.screen = newterm(nullptr, stdout, stdin);
    if (!rs.screen) {
        rs.no_screen = true;
        const char* type = getenv("TERM");
        if (type == nullptr) type = "";
        // Written as it is, unconverted: only printable ASCII, which type
        // names are, goes out raw.
        const size_t len = strlen(type);
        std::string shown(4 * len + 1, '\0');
        shown.resize(text_escape(&shown[0], shown.size(), type, len, text_ascii_shown));
        fprintf(stderr, "tsubame: cannot use the terminal type \"%s\"\n", shown.c_str());
        dos_exit(1);
    }
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, FALSE);  // the key decoder reads the bytes itself
    rs.keypad_on = false;
    // 8-bit meta keys only where they cannot be mistaken for UTF-8 text;
    // otherwise ask for Alt as an ESC prefix.
    meta(stdscr, rs.codeset == tty_codeset_utf8 ? FALSE : TRUE);
    typeahead(-1);  // never cut a draw short because keys are waiting
    idlok(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    rs.colours = 0;
    if (has_colors() && start_color() == OK) {
        rs.colours = COLORS;
        // Every cell has colours of its own; with pair 0 as the terminal's
        // own colours a full draw starts from one clear instead of painting
        // the screen white on black first.
        use_default_colors();
    }
    rs.next_pair = 1;
    curs_set(1);
    rs.cursor_on = true;  // the first draw hides it if the program has
    // All eight bits of each byte, and Enter as CR.
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
        t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP | ICRNL | INLCR | IGNCR | IXON | IXOFF);
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
        def_prog_mode();
    }
}

void show_screen() {
    if (!rs.screen) make_screen();
    rs.shown = true;     // the next doupdate takes the terminal (again)
    size_signalled = 1;  // it may have changed while the screen was away
    rs.keyboard_mode = true;
    rs.restart_pending = false;
}

void leave_screen() {
    if (!rs.shown) return;
    endwin();  // back to the modes curses found
    rs.shown = false;
    rs.keyboard_mode = false;
}

void console_bell() {
    if (isatty(STDOUT_FILENO)) write_all(STDOUT_FILENO, "\a", 1);
}

// The console takes the terminal: the screen goes, and it comes back only
// when the program draws again.
void enter_console() {
    if (rs.released) return;
    leave_screen();
    tty_take_keyboard();
    rs.restart_pending = false;
    video_clear_dirty();
}

std::string clear_bytes;

int collect_clear_byte(int c) {
    clear_bytes.push_back(static_cast<char>(c));
    return c;
}

void put_text(int stream, const char* sjis, int len, tty_codeset cs) {
    if (len <= 0) return;
    std::string text = tty_encode_text(sjis, static_cast<size_t>(len), cs);
    tty_console_write(stream, text.data(), static_cast<int>(text.size()));
}

const uint8_t ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

// ---- colours and the size notice -------------------------------------------

tty_colours tty_map_attr(uint8_t attr, int colours) {
    int fg = attr & 0x0F;
    int bg = attr >> 4;
    tty_colours m = {7, 0, false, false};
    if (colours < 8) {
        m.bold = (fg & 8) != 0;
        m.reverse = bg != 0;
        return m;
    }
    m.fg = ansi_of_pc[fg & 7];
    m.bg = ansi_of_pc[bg & 7];
    if (colours >= 16) {
        if (fg & 8) m.fg += 8;
        if (bg & 8) m.bg += 8;
    } else {
        m.bold = (fg & 8) != 0;  // bright backgrounds fall back to the dark colour
    }
    return m;
}

std::vector<std::string> tty_size_notice(int cols, int rows, int need_cols, int need_rows) {
    const std::string paragraphs[] = {
        "The terminal is " + std::to_string(cols) + "x" + std::to_string(rows) + ";",
        "TSUBAME needs at least " + std::to_string(need_cols) + " columns and " +
            std::to_string(need_rows) + " rows.",
        "Make the window larger.",
    };
    std::vector<std::string> out;
    if (cols <= 0 || rows <= 0) return out;
    const size_t width = static_cast<size_t>(cols);
    for (const std::string& text : paragraphs) {
        std::string line;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find(' ', at);
            if (end == std::string::npos) end = text.size();
            std::string word = text.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                out.push_back(line);
                line.clear();
            }
            if (!line.empty()) line += ' ';
            line += word;
            while (line.size() > width) {
                out.push_back(line.substr(0, width));
                line.erase(0, width);
            }
        }
        if (!line.empty()) out.push_back(line);
    }
    if (out.size() > static_cast<size_t>(rows)) out.resize(static_cast<size_t>(rows));
    return out;
}

// ---- the terminal -----------------------------------------------------------

int tty_changed_units(const screen_cell* cells, const uint32_t* codes, int cols, int width,
                      uint64_t* drawn, uint8_t* changed) {
    auto key = [](uint64_t kind, uint8_t b0, uint8_t b1, uint8_t attr, uint32_t cp = 0) {
        return kind << 56 | static_cast<uint64_t>(cp & 0x1FFFFF) << 24 |
               static_cast<uint64_t>(b0) << 16 | static_cast<uint64_t>(b1) << 8 | attr;
    };
    int n = 0;
    int col = 0;
    while (col < width) {
        uint8_t b = cells[col].ch;
        uint8_t attr = cells[col].attr;
        const uint32_t cp = codes != nullptr ? codes[col] : 0;
        if (sjis_lead_byte(b) && col + 1 < cols && sjis_trail_byte(cells[col + 1].ch)) {
            uint8_t trail = cells[col + 1].ch;
            if (col + 1 < width) {
                const bool coded = cp != 0 && codes[col + 1] == cp;
                uint64_t first =
                    key(coded ? tty_unit_wide_code : tty_unit_pair, b, trail, attr, coded ? cp : 0);
                uint64_t rest = key(coded ? tty_unit_wide_code_rest : tty_unit_pair_rest, b, trail,
                                    attr, coded ? cp : 0);
                if (drawn[col] != first || drawn[col + 1] != rest) {
                    drawn[col] = first;
                    drawn[col + 1] = rest;
                    changed[n++] = static_cast<uint8_t>(col);
                }
            } else {
                uint64_t cut = key(tty_unit_cut, b, trail, attr);
                if (drawn[col] != cut) {
                    drawn[col] = cut;
                    changed[n++] = static_cast<uint8_t>(col);
                }
            }
            col += 2;
            continue;
        }
        uint64_t single =
            cp != 0 ? key(tty_unit_code, b, 0, attr, cp) : key(tty_unit_single, b, 0, attr);
        if (drawn[col] != single) {
            drawn[col] = single;
            changed[n++] = static_cast<uint8_t>(col);
        }
        ++col;
    }
    return n;
}

bool tty_size(int* cols, int* rows) {
    winsize ws{};
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return false;
    if (ws.ws_col == 0 || ws.ws_row == 0) return false;
    *cols = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

bool tty_window_size(int* cols, int* rows) {
    if (window_signalled) {
        window_signalled = 0;
        int c = 0;
        int r = 0;
        if (tty_size(&c, &r)) window = {true, c, r};
    }
    if (!window.known) return false;
    *cols = window.cols;
    *rows = window.rows;
    return true;
}

uint64_t tty_render(bool force) {
    if (rs.released || rs.no_screen) return UINT64_MAX;
    uint64_t now = host_now_ms();
    uint64_t ahead = (frame_burst - 1) * frame_ms;
    if (!force && rs.frames_until_ms > now + ahead) {
        bool waiting = video_any_dirty() || video_bell_pending() ||
                       (rs.shown && (size_signalled || keypad_changed()));
        return waiting ? rs.frames_until_ms - ahead : UINT64_MAX;
    }
    bool ring = video_take_bell();
    bool full = false;
    if (!rs.shown) {
        bool wanted = rs.restart_pending || video_any_dirty();
        if (wanted && !rs.screen && untouched_since_power_on()) {
            video_clear_dirty();
            wanted = false;
        }
        if (wanted && !isatty(STDOUT_FILENO)) rs.no_screen = true;
        if (!wanted || rs.no_screen) {
            if (ring) console_bell();
            return UINT64_MAX;
        }
        show_screen();
        full = true;
    }
    if (follow_size()) {
        full = true;
        // A window made smaller than the screen: the program may be about to
        // follow it (the ANSI terminal does), so the notice waits a frame
        // for that rather than flash up at every step of a drag.
        if (!force && too_small()) rs.notice_hold_until_ms = now + frame_ms;
    }
    if (!force && too_small() && now < rs.notice_hold_until_ms) {
        rs.full_held = rs.full_held || full;
        if (ring) beep();
        return rs.notice_hold_until_ms;
    }
    full = full || rs.full_held;
    rs.full_held = false;
    // A change of the keypad's mode alone draws too: it goes out with a draw.
    if (full || video_any_dirty() || keypad_changed()) {
        draw(full);
        rs.frames_until_ms = (rs.frames_until_ms > now ? rs.frames_until_ms : now) + frame_ms;
    }
    if (ring) beep();
    return UINT64_MAX;
}

void tty_release() {
    if (rs.released) return;
    rs.shown_at_release = rs.shown || rs.restart_pending;
    rs.raw_at_release = rs.shown || rs.keyboard_mode;
    leave_screen();
    restore_user_modes();
    rs.released = true;
}

void tty_rescue_modes() {
    // user_modes is written once, before modes_saved is set, and never again.
    if (rs.modes_saved) tcsetattr(STDIN_FILENO, TCSANOW, &rs.user_modes);
}

void tty_reacquire() {
    if (!rs.released) return;
    rs.released = false;
    if (rs.raw_at_release) tty_take_keyboard();
    if (rs.shown_at_release) rs.restart_pending = true;
}

void tty_reset() {
    if (rs.screen) {
        leave_screen();
        delscreen(rs.screen);
    } else if (rs.terminfo_loaded && cur_term != nullptr) {
        del_curterm(cur_term);  // the console's clear loads it afresh
    }
    if (rs.keyboard_mode && rs.modes_saved) tcsetattr(STDIN_FILENO, TCSANOW, &rs.user_modes);
    static_assert(std::is_trivially_copyable<renderer_state>::value, "cleared as bytes");
    std::memset(&rs, 0, sizeof rs);  // too large for a temporary on the stack
    size_signalled = 1;
    window_signalled = 1;
    window = {};
    clear_bytes.clear();
}

bool tty_released() {
    return rs.released;
}

void tty_take_keyboard() {
    if (rs.released || rs.keyboard_mode) return;
    save_user_modes();
    if (!rs.modes_saved) return;
    termios t = rs.user_modes;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    t.c_iflag &=
        ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | BRKINT | PARMRK);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) rs.keyboard_mode = true;
}

void tty_console_write(int stream, const char* text, int len) {
    if (!text || len <= 0) return;
    enter_console();
    fflush(stdout);
    write_all(stream == 2 ? STDERR_FILENO : STDOUT_FILENO, text, static_cast<size_t>(len));
}

void tty_console_clear(int stream) {
    enter_console();
    int fd = stream == 2 ? STDERR_FILENO : STDOUT_FILENO;
    if (!isatty(fd)) return;  // a file or pipe gets no control sequences
    if (!rs.screen && !rs.terminfo_loaded) {
        int error = 0;
        if (setupterm(nullptr, fd, &error) != OK) return;
        rs.terminfo_loaded = true;
    }
    char* sequence = tigetstr("clear");
    if (!sequence || sequence == reinterpret_cast<char*>(-1)) return;
    clear_bytes.clear();
    tputs(sequence, 1, collect_clear_byte);
    fflush(stdout);
    write_all(fd, clear_bytes.data(), clear_bytes.size());
}

// ---- console streams --------------------------------------------------------

void con_clear(int stream) {
    tty_console_clear(stream);
}

void con_write(int stream, const char* text, int len) {
    if (!text || len <= 0) return;
    std::string shown = console_text(text, static_cast<size_t>(len));
    put_text(stream, shown.data(), static_cast<int>(shown.size()), tty_locale_codeset());
}

void con_puts(int stream, const char* text) {
    if (text) con_write(stream, text, static_cast<int>(strlen(text)));
}
