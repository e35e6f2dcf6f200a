// The ANSI/VT terminal as the rest of the program calls it: the owner of
// its layers. The parser hands what it recognises to the state layer
// (ansi_state_callbacks), which writes through the screen layer and
// answers through the reply queue; none of the four knows the records of
// the others, which live here.
#include "screen/ansi.h"

#include <cstring>

#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "screen/ansi_internal.h"
#include "screen/ansi_parser.h"
#include "screen/ansi_replies.h"
#include "screen/ansi_screen.h"
#include "screen/ansi_state.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/video.h"

namespace {

ansi_parser parser;
ansi_state state;
ansi_screen cells;
ansi_replies replies;

// A null application string means that the key sends the same bytes in both modes.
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
    {key_back_tab, "\x1b[Z", nullptr},
};

}  // namespace

bool ansi_active() {
    return screen_settings.ansi != 0 && cells.block != nullptr;
}

namespace {

int clamp_side(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The screen's columns and its rows below the title bar.
int region_cols() {
    return clamp_side(scr.screen_cols, ansi_min_cols, ansi_max_cols);
}
int region_rows() {
    return clamp_side(scr.screen_rows - 1, 1, ansi_max_rows);
}

}  // namespace

int ansi_start() {
    if (ansi_screen_alloc(&cells, region_cols(), region_rows()) < 0) return -1;
    replies = ansi_replies{};
    // Only the conversion from a UTF-8 host writes marks: from any other
    // host FFh is a byte like any that is no character.
    ansi_parser_init(&parser, &ansi_state_callbacks, &state,
                     screen_settings.host_code == host_code_utf8);
    ansi_state_start(&state, &cells, &replies);
    return 0;
}

int ansi_resize() {
    if (cells.block == nullptr) return -1;
    return ansi_state_resize(&state, region_cols(), region_rows());
}

int ansi_cols() {
    return cells.block != nullptr ? cells.cols : term_columns;
}

void ansi_host_code_changed() {
    parser.marks = screen_settings.host_code == host_code_utf8;
}

void ansi_write(const uint8_t* bytes, int len) {
    if (cells.block == nullptr) return;
    ansi_parser_write(&parser, bytes, len);
}

void ansi_end_sequence() {
    if (cells.block == nullptr) return;
    ansi_parser_end(&parser);
}

void ansi_flush() {
    if (cells.block == nullptr) return;
    kbd_set_keypad(state.app_keypad);
    ansi_screen_flush(&cells, state.row, state.col, state.cursor_shown);
}

void ansi_touch_all() {
    if (cells.block != nullptr) ansi_screen_touch_all(&cells);
}

int ansi_take_replies(char* out, int size) {
    return ansi_replies_take(&replies, out, size);
}

namespace {

// A modified key in xterm's form: the plain key's sequence with the modifier
// as a parameter (1 + Shift 1, Alt 2, Ctrl 4): ESC [ 1 ; 5 D, ESC [ 15 ; 2 ~,
// ESC [ 1 ; 2 Q for the keys whose plain form is ESC O Q; Home and End as
// ESC [ 1 ; m H and F. Shift-PgUp and Shift-PgDn stay the scroll-back's.
int modified_key_bytes(uint16_t key, char* out) {
    uint8_t mods = 0;
    const uint16_t plain = key_without_modifiers(key, &mods);
    if (mods == 0 || key == key_shift_page_up || key == key_shift_page_down) return 0;
    const char* form = nullptr;
    for (const key_bytes& k : key_table)
        if (k.key == plain) form = k.normal;
    if (form == nullptr) return 0;
    const size_t len = std::strlen(form);
    char final_byte = form[len - 1];
    if (plain == key_home) final_byte = 'H';
    if (plain == key_end) final_byte = 'F';
    // ESC [, the key's number (1 but for the ~ forms), ';', the modifier, the final.
    int n = 0;
    out[n++] = '\x1b';
    out[n++] = '[';
    if (final_byte == '~')
        for (size_t i = 2; i + 1 < len; ++i) out[n++] = form[i];
    else
        out[n++] = '1';
    out[n++] = ';';
    out[n++] = static_cast<char>('1' + mods);
    out[n++] = final_byte;
    return n;
}

}  // namespace

int ansi_key_bytes(uint16_t key, char* out) {
    if (key == key_ctrl_2) {
        out[0] = '\0';  // Ctrl-Space and Ctrl-2: NUL
        return 1;
    }
    const int modified = modified_key_bytes(key, out);
    if (modified > 0) return modified;
    for (const key_bytes& k : key_table) {
        if (k.key != key) continue;
        const char* s = state.app_cursor && k.application != nullptr ? k.application : k.normal;
        const int n = static_cast<int>(std::strlen(s));
        std::memcpy(out, s, static_cast<size_t>(n));
        return n;
    }
    return 0;
}

int ansi_keypad_bytes(uint16_t key, char* out) {
    if (cells.block == nullptr || !state.app_keypad) return 0;
    for (const key_pad_row& r : key_pad_rows) {
        if (r.code != key) continue;
        out[0] = '\x1b';
        out[1] = 'O';
        out[2] = r.final_byte;
        return 3;
    }
    return 0;
}

void ansi_reset() {
    kbd_set_keypad(false);
    ansi_screen_free(&cells);
    cells = ansi_screen{};
    state = ansi_state{};
    replies = ansi_replies{};
    ansi_parser_init(&parser, &ansi_state_callbacks, &state);
}
