// The one-line entry field and the file-name completion behind Ctrl-W.
//
// The text is Shift-JIS: a lead byte waits, unshown, until its trail byte
// comes, so a double-byte character is always drawn whole. The text never
// ends in a lone lead byte: a lead byte is taken only when its trail byte
// will fit too, and one still waiting when the text is used is dropped.
// A typed character Shift-JIS lacks comes as its mark (four bytes, the way
// a UTF-8 host is sent it), kept whole: shown as itself, erased as one.
#include "screen/input.h"

#include <cstring>

#include "platform/dos.h"
#include "platform/keycodes.h"
#include "platform/unicode.h"
#include "screen/screen_state.h"
#include "screen/text_bytes.h"
#include "screen/video.h"
#include "screen/window.h"

namespace {

constexpr uint8_t char_ctrl_w = 0x17;

constexpr int pattern_size = 80;     // the longest search pattern DOS takes
constexpr uint8_t geta_lead = 0x81;  // "〓", the bytes under a wide character Shift-JIS lacks
constexpr uint8_t geta_trail = 0xA6;

struct input_state {
    uint8_t input_pending;           // a typed lead byte whose trail has not come, or 0
    uint8_t mark[unicode_mark_len];  // a typed mark's bytes so far
    int mark_len;
    char select_pattern[pattern_size + 1];  // the text a Ctrl-W cycle started from
    dos_find_block find_block;              // the search a Ctrl-W cycle continues
};

input_state input = {};

bool mark_at(const char* text, int i) {
    return static_cast<uint8_t>(text[i]) == unicode_mark;
}

// The bytes of the character at text[i]: 2 for a lead byte with a byte after
// it, a mark's length for a mark (the field only ever holds whole ones).
int char_len(const char* text, int i) {
    if (mark_at(text, i)) return unicode_mark_len;
    return sjis_lead_byte(static_cast<uint8_t>(text[i])) && text[i + 1] != '\0' ? 2 : 1;
}

// The columns a mark's character takes: 1, or 2 for a wide one; 0 for one
// that is no character to show.
int mark_cols(const uint8_t* mark) {
    const int w = unicode_width(unicode_mark_get(mark), 1);
    return w < 1 ? 0 : w;
}

// The length of the directory part: up to and including the last "\" or "/"
// (DOS takes both), 0 without one, so a bare drive "A:" is not kept.
int dir_part_len(const char* text) {
    int keep = 0;
    for (int i = 0; text[i] != '\0'; i += char_len(text, i))
        if (text[i] == '\\' || text[i] == '/') keep = i + 1;
    return keep;
}

bool contains_dot(const char* text) {
    for (int i = 0; text[i] != '\0'; i += char_len(text, i))
        if (text[i] == '.') return true;
    return false;
}

// Whether the field can show a found name as the user could have typed it:
// no control codes (which the screen would carry out) and no lone lead byte.
bool showable(const char* name) {
    for (int i = 0; name[i] != '\0'; i += char_len(name, i)) {
        uint8_t b = static_cast<uint8_t>(name[i]);
        if (is_control(b)) return false;
        if (sjis_lead_byte(b) && name[i + 1] == '\0') return false;
    }
    return true;
}

void put_blanks(const screen_pos* pos, int count) {
    static const char blanks[] = "                ";
    screen_pos at = *pos;
    while (count > 0) {
        int len = count < 16 ? count : 16;
        vid_puts(attr_bright, &at, len, blanks);
        at.col = static_cast<uint8_t>(at.col + len);
        count -= len;
    }
}

// One Ctrl-W: the text completed into the next matching name, or back to the
// text the cycle started from when the names have run out. Gives the new
// cycle flag.
bool complete_name(char* buffer, int max_len, int* n, bool cycling, const screen_pos* field) {
    buffer[*n] = '\0';
    put_blanks(field, *n);
    if (!cycling) {
        // A longer text makes no pattern, so it is never put back.
        std::strncpy(input.select_pattern, buffer, pattern_size);
        input.select_pattern[pattern_size] = '\0';
    }
    bool found = file_select(buffer, max_len, cycling ? 1 : 0) == 0;
    if (!found && cycling) std::strcpy(buffer, input.select_pattern);
    *n = static_cast<int>(std::strlen(buffer));
    vid_puts(attr_bright, field, *n, buffer);
    screen_pos cursor = {static_cast<uint8_t>(field->col + *n), field->row};
    vid_set_cursor(&cursor);
    return found;
}

// Backspace: a waiting lead byte goes unseen; otherwise the last character,
// found by walking from the start, goes with its cells.
void erase_last(const char* buffer, int* n, screen_pos* edit) {
    if (input.input_pending != 0) {
        --*n;
        input.input_pending = 0;
        return;
    }
    if (*n == 0) return;
    int last = 0;
    for (int i = 0; i < *n; i += char_len(buffer, i)) last = i;
    const int width = mark_at(buffer, last)
                          ? mark_cols(reinterpret_cast<const uint8_t*>(buffer + last))
                          : *n - last;
    *n = last;
    edit->col = static_cast<uint8_t>(edit->col - width);
    put_blanks(edit, width);
    vid_set_cursor(edit);
}

void take_byte(char* buffer, int max_len, int* n, uint8_t b, screen_pos* edit) {
    if (is_control(b) || *n + 1 > max_len) return;
    // A lead byte is taken only when its trail byte will fit as well.
    if (input.input_pending == 0 && sjis_lead_byte(b) && *n + 2 > max_len) return;
    const uint8_t lead = input.input_pending;
    switch (sjis_latch(&input.input_pending, b)) {
        case sjis_pair: {
            buffer[(*n)++] = static_cast<char>(b);
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(b)};
            vid_puts_move(attr_bright, edit, 2, pair);
            edit->col = static_cast<uint8_t>(edit->col + 2);
            return;
        }
        case sjis_held:
            buffer[(*n)++] = static_cast<char>(b);
            return;
        case sjis_broken:
            // The lead byte becomes "?", shown, and b is itself.
            buffer[*n - 1] = '?';
            vid_puts_move(attr_bright, edit, 1, "?");
            edit->col = static_cast<uint8_t>(edit->col + 1);
            take_byte(buffer, max_len, n, b, edit);
            return;
        case sjis_single:
            break;
    }
    const char c = static_cast<char>(b);
    vid_puts_move(attr_bright, edit, 1, &c);
    edit->col = static_cast<uint8_t>(edit->col + 1);
    buffer[(*n)++] = c;
}

// A typed mark's byte: once whole the character is taken, as wide as it
// shows, and drawn as itself ("?" or 〓 in the cells, its code point beside
// them); one the field has no room for, or no character to show, is dropped.
void take_mark_byte(char* buffer, int max_len, int* n, uint8_t b, screen_pos* edit) {
    input.mark[input.mark_len++] = b;
    if (input.mark_len < unicode_mark_len) return;
    input.mark_len = 0;
    const int cols = mark_cols(input.mark);
    if (cols == 0 || *n + unicode_mark_len > max_len) return;
    std::memcpy(buffer + *n, input.mark, unicode_mark_len);
    *n += unicode_mark_len;
    const uint32_t cp = unicode_mark_get(input.mark);
    const screen_cell cells[2] = {{cols == 2 ? geta_lead : static_cast<uint8_t>('?'), attr_bright},
                                  {geta_trail, attr_bright}};
    const uint32_t codes[2] = {cp, cp};
    vid_write_row_unicode(edit, cols, cells, codes);
    edit->col = static_cast<uint8_t>(edit->col + cols);
    vid_set_cursor(edit);
}

// A lead byte still waiting is no character: it leaves the text.
void drop_pending(int* n) {
    if (input.input_pending == 0) return;
    --*n;
    input.input_pending = 0;
}

}  // namespace

void input_reset() {
    dos_find_close(&input.find_block);
    input = {};
}

int input_line(const char* title, screen_pos top_left, char* buffer, int max_len,
               key_getter get_key) {
    if (get_key == nullptr || buffer == nullptr || max_len < 0) return -1;
    // The field must lie on the screen: nothing may be drawn outside the band
    // the window saves.
    if (max_len >= scr.screen_cols || top_left.col + max_len + 2 >= scr.screen_cols ||
        top_left.row + 2 >= scr.screen_rows)
        return -1;
    const screen_rect rect = {top_left.col, top_left.row,
                              static_cast<uint8_t>(top_left.col + max_len + 2),
                              static_cast<uint8_t>(top_left.row + 2)};
    if (win_open(title, &rect) < 0) return -1;

    const screen_pos field = {static_cast<uint8_t>(top_left.col + 1),
                              static_cast<uint8_t>(top_left.row + 1)};
    screen_pos edit = field;
    int n = 0;
    bool cycling = false;
    input.input_pending = 0;
    input.mark_len = 0;
    screen_pos saved_cursor;
    vid_get_cursor(&saved_cursor);
    vid_set_cursor(&edit);

    int result = 0;
    for (bool done = false; !done;) {
        const uint8_t key = static_cast<uint8_t>(get_key());
        if (input.mark_len > 0 && unicode_mark_byte(key)) {
            take_mark_byte(buffer, max_len, &n, key, &edit);
            continue;
        }
        input.mark_len = 0;  // a mark cut short is no character
        if (key == unicode_mark) {
            cycling = false;
            drop_pending(&n);
            input.mark[0] = key;
            input.mark_len = 1;
            continue;
        }
        switch (key) {
            case char_ctrl_w:
                drop_pending(&n);
                cycling = complete_name(buffer, max_len, &n, cycling, &field);
                edit.col = static_cast<uint8_t>(field.col + n);
                break;
            case key_char(key_enter):
                drop_pending(&n);
                buffer[n] = '\0';
                result = n == 0 ? 1 : n;
                done = true;
                break;
            case key_char(key_esc):
                input.input_pending = 0;
                buffer[0] = '\0';
                result = -1;
                done = true;
                break;
            case key_char(key_backspace):
                cycling = false;
                erase_last(buffer, &n, &edit);
                break;
            default:
                cycling = false;
                take_byte(buffer, max_len, &n, key, &edit);
                break;
        }
    }

    // No later call continues this search.
    dos_find_close(&input.find_block);
    win_close();
    vid_set_cursor(&saved_cursor);
    return result;
}

int file_select(char* text, int max_len, int next) {
    dos_find_block* block = &input.find_block;
    int found;
    if (next == 0) {
        const char* suffix = contains_dot(text) ? "*" : "*.*";
        size_t len = std::strlen(text);
        if (len + std::strlen(suffix) > pattern_size) {
            dos_find_close(block);
            return -1;
        }
        char pattern[pattern_size + 1];
        std::memcpy(pattern, text, len);
        std::strcpy(pattern + len, suffix);
        found = dos_find_first(pattern, block);
    } else {
        found = dos_find_next(block);
    }
    // A name that would not fit the field, or that it could not show, is
    // passed over for the next one.
    const int keep = dir_part_len(text);
    for (; found == 0; found = dos_find_next(block)) {
        int name_len = static_cast<int>(std::strlen(block->name));
        if (keep + name_len > max_len || !showable(block->name)) continue;
        std::memcpy(text + keep, block->name, static_cast<size_t>(name_len) + 1);
        return 0;
    }
    return -1;
}
