// Terminal output: the plain terminal, and the hand-over to the ANSI one.
//
// The cursor column is also the fill position in the current slot: column c
// is slot byte 1 + c. The terminal always has 80 text columns, however wide
// the screen is.
#include "screen/terminal.h"

#include "screen/ansi.h"
#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/text_bytes.h"
#include "screen/video.h"
#include "screen/viewer_pane.h"

namespace {

constexpr int last_column = term_columns - 1;
constexpr uint8_t attr_control_back = 0xC0;  // background of control codes shown as letters
constexpr uint8_t control_shown_offset = 0x40;

void store_at_column(uint8_t b) {
    backlog_store_byte(scr.term_cursor.col, b);
}

// Draws one byte at the cursor, stores it and moves on, ending the line
// after column 79.
void put_shown(uint8_t attr, uint8_t b) {
    char c = static_cast<char>(b);
    vid_puts_move(attr, &scr.term_cursor, 1, &c);
    store_at_column(b);
    ++scr.term_cursor.col;
    if (scr.term_cursor.col > last_column) term_newline();
}

void tab() {
    int stop = scr.term_cursor.col + 8 - scr.term_cursor.col % 8;
    if (stop > last_column) {
        term_newline();
        return;
    }
    while (scr.term_cursor.col < stop) {
        vid_puts_move(screen_settings.color1, &scr.term_cursor, 1, " ");
        store_at_column(' ');
        ++scr.term_cursor.col;
    }
}

void home_to_region_top() {
    term_newline();
    scr.term_cursor.row = scr.term_region.top;
    vid_set_cursor(&scr.term_cursor);
}

// The codes with an action of their own; false for every other byte.
bool control_action(uint8_t b) {
    switch (b) {
        case 0x00:
        case 0x0A:
        case 0x0B:
        case 0xFF:
            return true;
        case 0x07:
            vid_puts(screen_settings.color1, &scr.term_cursor, 1, "\x07");
            return true;
        case 0x08:
            if (scr.term_cursor.col > 0) {
                --scr.term_cursor.col;
                vid_set_cursor(&scr.term_cursor);
            }
            return true;
        case 0x09:
            tab();
            return true;
        case 0x0D:
            term_newline();
            return true;
        case 0x1A:
            vid_scroll_up(0, &scr.term_region, screen_settings.color1_back);
            home_to_region_top();
            return true;
        case 0x1E:
            home_to_region_top();
            return true;
        default:
            return false;
    }
}

// The bytes drawn as themselves in one cell, with no action of their own:
// a table, as a burst asks this of every byte.
struct plain_table {
    bool plain[256];
    constexpr plain_table() : plain() {
        for (int b = 0; b < 256; ++b) {
            auto c = static_cast<uint8_t>(b);
            plain[b] = c >= 0x20 && c != 0x7F && c != 0xFF && !sjis_lead_byte(c);
        }
    }
};
constexpr plain_table plain_bytes;

bool is_plain(uint8_t b) {
    return plain_bytes.plain[b];
}

// Draws n bytes that fit on the line with one write and one copy into the
// slot, ending the line after column 79; gives n.
int put_run(uint8_t attr, const uint8_t* run, int n) {
    if (n == 0) return 0;
    vid_puts_move(attr, &scr.term_cursor, n, reinterpret_cast<const char*>(run));
    backlog_store_bytes(scr.term_cursor.col, run, n);
    scr.term_cursor.col = static_cast<uint8_t>(scr.term_cursor.col + n);
    if (scr.term_cursor.col > last_column) term_newline();
    return n;
}

// Draws the plain bytes that start run, up to the end of the line, with one
// write and one copy into the slot; how many it took (0 when the first byte
// is not plain).
int put_plain_run(const uint8_t* run, int len) {
    int room = term_columns - scr.term_cursor.col;
    if (len > room) len = room;
    int n = 0;
    while (n < len && is_plain(run[n])) ++n;
    return put_run(attr_bright, run, n);
}

// The same for the whole Shift-JIS pairs that start run, up to the last
// pair that ends by column 79, in the pairs' colour. A pair whose trail the
// video BIOS would carry out (a teletype code) is left to term_putc.
int put_pair_run(const uint8_t* run, int len) {
    int room = term_columns - scr.term_cursor.col;
    if (len > room) len = room;
    int n = 0;
    while (n + 1 < len && sjis_lead_byte(run[n]) && sjis_trail_byte(run[n + 1])) n += 2;
    return put_run(screen_settings.color1, run, n);
}

}  // namespace

void term_newline() {
    if (ansi_active()) {
        ansi_write(reinterpret_cast<const uint8_t*>("\r\n"), 2);
        return;
    }
    backlog_finish_line(scr.term_cursor.col);
    scr.term_cursor.col = 0;

    if (scr.term_cursor.row + 1 == scr.screen_rows - 2)
        vid_scroll_up(1, &scr.term_region, screen_settings.color1_back);
    else
        ++scr.term_cursor.row;
    vid_set_cursor(&scr.term_cursor);
    viewer_follow_new_line();
}

void term_show_notice(const char* text, int len) {
    if (ansi_active()) {
        // What the host left unfinished (a sequence, a lead byte) ends first.
        ansi_end_sequence();
        ansi_write(reinterpret_cast<const uint8_t*>("\r\n"), 2);
        ansi_write(reinterpret_cast<const uint8_t*>(text), len);
        ansi_write(reinterpret_cast<const uint8_t*>("\r\n"), 2);
        return;
    }
    // A lead byte the host left without its trail must not take the
    // notice's first byte as one.
    scr.backlog.pending_lead = 0;
    if (scr.term_cursor.col != 0) term_newline();
    term_write(reinterpret_cast<const uint8_t*>(text), len);
    term_newline();
}

void term_putc(uint8_t b) {
    if (ansi_active()) {
        ansi_write(&b, 1);
        return;
    }
    const uint8_t lead = scr.backlog.pending_lead;
    switch (sjis_latch(&scr.backlog.pending_lead, b)) {
        case sjis_pair: {
            // The lead byte was stored on arrival.
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(b)};
            vid_puts_move(screen_settings.color1, &scr.term_cursor, 2, pair);
            ++scr.term_cursor.col;
            store_at_column(b);
            ++scr.term_cursor.col;
            if (scr.term_cursor.col > last_column) term_newline();
            return;
        }
        case sjis_held:
            // A double-byte character never starts in the last column.
            if (scr.term_cursor.col == last_column) term_newline();
            store_at_column(b);
            return;
        case sjis_broken:
            // The lead byte shows as "?" in its cell, and b is itself.
            put_shown(attr_bright, '?');
            term_putc(b);
            return;
        case sjis_single:
            break;
    }
    if (control_action(b)) return;
    if (is_control(b)) {
        put_shown(static_cast<uint8_t>((screen_settings.color1 & 0x0F) | attr_control_back),
                  static_cast<uint8_t>(b + control_shown_offset));
        return;
    }
    put_shown(attr_bright, b);
}

void term_write(const uint8_t* bytes, int len) {
    if (ansi_active()) {
        ansi_write(bytes, len);
        return;
    }
    int i = 0;
    while (i < len) {
        // A waiting lead byte goes byte by byte through term_putc.
        int n = 0;
        if (scr.backlog.pending_lead == 0) {
            n = put_plain_run(bytes + i, len - i);
            if (n == 0) n = put_pair_run(bytes + i, len - i);
        }
        if (n == 0) {
            term_putc(bytes[i]);
            n = 1;
        }
        i += n;
    }
}
