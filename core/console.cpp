// The device-console options on the terminal loop's paths.
//
// Received: the line's bytes go into the hex view as they came; the text is
// mapped (IMAP), stamped at each line's start, logged with its stamps, and
// shown in the host's code converted, stamped in the plain terminal (the
// ANSI terminal's screen is the host's: only its log is stamped).
//
// Sent: each code is mapped (OMAP), each byte waits for its pace (CHARDELAY
// after the byte before, LINEDELAY more after a CR) with the keys live, and
// the mapped bytes are echoed (ECHO) through the received path, as if the
// host had sent them back: logged, stamped, in the hex view too.
#include "core/console.h"

#include <cstring>

#include "core/actions.h"
#include "core/line_maps.h"
#include "core/session.h"
#include "platform/dos.h"
#include "platform/hostcode.h"
#include "platform/pc.h"
#include "screen/ansi.h"
#include "screen/hexview.h"
#include "screen/terminal.h"

console_settings_t console_settings = console_defaults;

namespace {

constexpr uint8_t cr = 0x0D;

// Runs are taken this far at a time: the maps may double them, the stamps
// add to each line.
constexpr int piece = 512;
constexpr int stamped_size = 4 * piece;

struct console_state {
    imap_state imap;
    stamp_tracker stamps;
    uint64_t next_send_ms;  // the next byte goes no sooner; 0: at once
};

console_state cs = {};

// Drawn as the plain way draws: converted from the host's code.
void draw(const uint8_t* text, int n) {
    hexview_cover_begin();
    if (hostcode_selected() == host_code_sjis) {
        term_write(text, n);
    } else {
        static uint8_t shown[2 * stamped_size + 8];
        int k = hostcode_to_sjis(text, n, shown, static_cast<int>(sizeof shown));
        term_write(shown, k);
    }
    hexview_cover_end();
}

void show_piece(const uint8_t* run, int len) {
    uint8_t mapped[2 * piece];
    int n = imap_apply(console_settings.imap, &cs.imap, run, len, mapped);
    if (console_settings.stamps == stamp_format::off) {
        log_write(mapped, n);
        draw(mapped, n);
        return;
    }
    const stamp_moment now = {dos_get_clock_ms(), pc_clock_ms()};
    const bool screen_stamped = !ansi_active();
    static uint8_t stamped[stamped_size];
    for (int at = 0; at < n;) {
        int used = 0;
        int k = stamps_apply(console_settings.stamps, &cs.stamps, now, mapped + at, n - at, stamped,
                             stamped_size, &used);
        log_write(stamped, k);
        if (screen_stamped) draw(stamped, k);
        at += used;
    }
    if (!screen_stamped) draw(mapped, n);
}

// The byte goes once its pace allows, then sets the next one's.
void send_paced(uint8_t b, bool line_end) {
    if (cs.next_send_ms != 0) send_wait_until(cs.next_send_ms);
    send_code(b);
    uint32_t gap = console_settings.char_delay + (line_end ? console_settings.line_delay : 0u);
    cs.next_send_ms = gap != 0 ? pc_clock_ms() + gap : 0;
}

}  // namespace

int32_t console_delay_of(const char* text) {
    if (*text == '\0') return -1;
    int32_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        if (v > console_delay_max) return -1;
    }
    return v;
}

bool console_shapes_received() {
    return console_settings.stamps != stamp_format::off || console_settings.imap != 0 ||
           hexview_active();
}

void console_show_received(const uint8_t* run, int len) {
    hexview_write(run, len);
    for (int at = 0; at < len; at += piece)
        show_piece(run + at, len - at < piece ? len - at : piece);
}

void console_show_notice(const char* text, int len) {
    hexview_cover_begin();
    term_show_notice(text, len);
    hexview_cover_end();
    stamps_line_ended(&cs.stamps);
}

void console_send_list(const int16_t* list) {
    for (const int16_t* code = list; *code >= 0; ++code) {
        uint8_t out[2];
        int n = omap_byte(console_settings.omap, static_cast<uint8_t>(*code), out);
        for (int i = 0; i < n; ++i) send_paced(out[i], *code == cr && i == n - 1);
        if (console_settings.echo) console_show_received(out, n);
    }
}

void console_send_raw(const uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i) send_paced(bytes[i], bytes[i] == cr);
}

void console_toggle_hexview() {
    if (hexview_active())
        hexview_close();
    else
        hexview_open();
}

void console_reset() {
    console_settings = console_defaults;
    cs = console_state{};
    hexview_reset();
}
