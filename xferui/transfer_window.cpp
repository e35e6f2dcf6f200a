// The transfer status window and its speed and finish estimate.
#include "xferui/transfer_window.h"

#include "bplus/bplus.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "platform/sjis_class.h"
#include "screen/screen_state.h"
#include "screen/text_bytes.h"
#include "screen/video.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tsubame_xferui_texts.h"

namespace {

constexpr uint8_t text_attr = attr_bright;
constexpr int window_right = 48;
constexpr int value_col = 17;
// Values end one column short of the inside's right edge: a byte written
// there would move the write position on, and on the last row scroll the
// window.
constexpr int value_width = 29;
constexpr int name_shown = 28;

enum row_index : uint8_t {
    row_file_name,
    row_file_size,
    row_processed,
    row_speed,
    row_retries,
    row_finish,
};

const char* const row_labels[] = {
    label_file_name, label_file_size, label_processed, label_speed, label_retries, label_finish,
};

// The processed row is drawn every draw_every packets, the count adapted
// from the gap between two draws on the hundredths clock: doubled while
// draws come closer than about 16 ms, halved while they are further apart
// than a quarter second. On a slow line that is every packet.
constexpr int32_t draw_close_cs = 2;
constexpr int32_t draw_far_cs = 25;
constexpr uint16_t draw_every_max = 4096;
constexpr int32_t day_cs = 24 * 60 * 60 * 100;

struct transfer_window_state {
    bool open;       // transfer_window's window is on the stack
    uint8_t top;     // its top edge's screen row
    int covered;     // question windows over it
    bool have_base;  // the estimate's base was taken in this transfer
    uint16_t interval_count;
    uint32_t base_bytes;
    int32_t base_time;
    int16_t retry_count;  // retries since the program started: transfers do not clear it
    // The processed row: the last figure, and whether the screen lacks it.
    uint32_t progress_done;
    bool progress_pending;
    uint16_t draw_every;  // packets between two draws of the row
    uint16_t since_draw;  // packets since the last draw
    bool have_draw_time;
    int32_t draw_time;  // hundredths of the day at the last draw
};

transfer_window_state tw = {};

bool on_top() {
    return tw.open && tw.covered == 0;
}

int put_text(const char* text) {
    win_puts(text_attr, nullptr, text);
    int n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

void locate_value(uint8_t row) {
    const screen_pos pos = {value_col, row};
    win_locate(&pos);
}

// Blanks the rest of the value field after `used` bytes, so that a shorter
// value leaves nothing of a longer one.
void blank_tail(int used) {
    char blanks[value_width + 1];
    int n = 0;
    for (; used + n < value_width; ++n) blanks[n] = ' ';
    blanks[n] = '\0';
    if (n > 0) win_puts(text_attr, nullptr, blanks);
}

int put_two_digits(uint32_t value) {
    int n = value < 10 ? put_text("0") : 0;
    return n + put_decimal(value);
}

void show_number_row(uint8_t row, uint32_t value, const char* unit) {
    if (!on_top()) return;
    locate_value(row);
    int n = put_decimal(value);
    n += put_text(unit);
    blank_tail(n);
}

int32_t hundredths_of_day() {
    const dos_time_of_day t = dos_get_time();
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
}

// The processed row with its last figure, when the window shows; the draw
// count adapts to the time since the last draw.
void draw_progress() {
    tw.since_draw = 0;
    if (!on_top()) return;
    show_number_row(row_processed, tw.progress_done, unit_bytes);
    tw.progress_pending = false;
    const int32_t now = hundredths_of_day();
    if (tw.have_draw_time) {
        int32_t gap = now - tw.draw_time;
        if (gap < 0) gap += day_cs;  // past midnight
        if (gap < draw_close_cs && tw.draw_every < draw_every_max)
            tw.draw_every = static_cast<uint16_t>(tw.draw_every * 2);
        else if (gap > draw_far_cs && tw.draw_every > 1)
            tw.draw_every = static_cast<uint16_t>(tw.draw_every / 2);
    }
    tw.draw_time = now;
    tw.have_draw_time = true;
}

}  // namespace

int put_decimal(uint32_t value) {
    if (!on_top()) return 0;
    char digits[11];
    int n = decimal_text(value, digits);
    win_puts(text_attr, nullptr, digits);
    return n;
}

int put_int(int16_t value) {
    if (!on_top()) return 0;
    int n = 0;
    int32_t v = value;
    if (v < 0) {
        n = put_text("-");
        v = -v;
    }
    return n + put_decimal(static_cast<uint32_t>(v));
}

int put_hms(uint32_t seconds) {
    if (!on_top()) return 0;
    // Hours are written unsigned: a huge estimate must not wrap to a
    // negative 16-bit figure.
    int n = put_two_digits(seconds / 3600);
    n += put_text(":");
    n += put_two_digits(seconds % 3600 / 60);
    n += put_text(":");
    return n + put_two_digits(seconds % 3600 % 60);
}

int16_t transfer_window(const char* download_dir) {
    // XON/XOFF off for the session (an XOFF of ours still holding the host
    // is lifted), and back afterwards on the same line.
    const int saved_flow = com_flow();
    if (saved_flow >= 0) com_set_flow(saved_flow & ~com_flow_xon_xoff);

    transfer_window_open();
    session_options options = default_session_options;
    options.download_dir = download_dir;
    int16_t result = bplus_session(&options);
    transfer_window_close();

    if (saved_flow >= 0 && com_is_open())
        com_set_flow((com_flow() & ~com_flow_xon_xoff) | (saved_flow & com_flow_xon_xoff));
    return result;
}

int transfer_window_open() {
    tw.open = false;
    tw.covered = 0;
    tw.have_base = false;
    tw.progress_pending = false;
    tw.draw_every = 1;
    tw.since_draw = 0;
    tw.have_draw_time = false;
    const int top = scr.screen_rows - 9;
    if (top < 0) return -1;
    const screen_rect rect = {0, static_cast<uint8_t>(top), window_right,
                              static_cast<uint8_t>(scr.screen_rows - 2)};
    if (win_open(window_title, &rect) < 0) return -1;
    tw.open = true;
    tw.top = static_cast<uint8_t>(top);
    for (uint8_t row = 0; row < 6; ++row) {
        const screen_pos pos = {0, row};
        win_puts(text_attr, &pos, row_labels[row]);
    }
    return 0;
}

void transfer_window_close() {
    if (tw.open) win_close();
    tw.open = false;
    tw.covered = 0;
}

void show_file_name(const char* name) {
    if (!on_top() || name == nullptr) return;
    char shown[name_shown + 2];
    int n = 0;
    for (int i = 0; name[i] != '\0';) {
        const uint8_t b = static_cast<uint8_t>(name[i]);
        if (sjis_lead_byte(b)) {
            // A character that does not fit whole is left out.
            if (name[i + 1] == '\0' || n + 2 > name_shown) break;
            shown[n++] = name[i++];
            shown[n++] = name[i++];
            continue;
        }
        if (n + 1 > name_shown) break;
        // A control byte would move the write position off the row.
        shown[n++] = (b < 0x20 || b == 0x7F) ? '?' : name[i];
        ++i;
    }
    shown[n] = '\0';
    locate_value(row_file_name);
    blank_tail(put_text(shown));
}

void show_file_size(uint32_t size) {
    show_number_row(row_file_size, size, unit_bytes);
}

void show_progress(uint32_t size, uint32_t done, uint16_t packets) {
    tw.progress_done = done;
    tw.progress_pending = true;
    if (tw.draw_every == 0) tw.draw_every = 1;
    // The whole file is always shown at once.
    const bool draw = ++tw.since_draw >= tw.draw_every || (size > 0 && done >= size);
    if (draw) draw_progress();
    // The estimate goes with the row's draws; its base is the second packet.
    if (size > 0 && (draw || packets == 2)) update_estimate(size, done, packets);
}

void show_retry() {
    ++tw.retry_count;
    if (!on_top()) return;
    locate_value(row_retries);
    blank_tail(put_int(tw.retry_count));
}

void show_check(int crc) {
    if (!on_top()) return;
    // Ends one column short of the corner; the edge is drawn again first
    // where the longer mark stood.
    constexpr int widest =
        check_mark_checksum_len > check_mark_crc_len ? check_mark_checksum_len : check_mark_crc_len;
    char edge[widest];
    for (char& c : edge) c = static_cast<char>(box_horizontal);
    const screen_pos edge_at = {static_cast<uint8_t>(window_right - 1 - widest), tw.top};
    vid_puts(attr_frame, &edge_at, widest, edge);
    const char* mark = crc ? check_mark_crc : check_mark_checksum;
    const int length = crc ? check_mark_crc_len : check_mark_checksum_len;
    const screen_pos at = {static_cast<uint8_t>(window_right - 1 - length), tw.top};
    vid_puts(attr_frame, &at, length, mark);
}

void update_estimate(uint32_t size, uint32_t done, uint16_t packets) {
    const int n = packets - 2;
    if (n < 0) return;
    // The clock is read only where the estimate uses it, not per packet.
    if (n == 0) {
        tw.interval_count = 0;
        tw.base_bytes = done;
        tw.base_time = clock_seconds();
        tw.have_base = true;
        return;
    }
    // Without a base of this transfer there is nothing to measure against.
    if (!tw.have_base) return;
    if (++tw.interval_count < estimate_interval) return;
    tw.interval_count = 0;
    const uint32_t bytes = done - tw.base_bytes;
    const uint32_t seconds = static_cast<uint32_t>(clock_seconds() - tw.base_time);
    if (seconds == 0) return;
    const uint32_t speed = bytes / seconds;
    if (speed == 0) return;
    show_estimate((size - done) / speed, speed);
}

void show_estimate(uint32_t seconds_left, uint32_t bytes_per_second) {
    if (seconds_left == 0 || !on_top()) return;
    show_number_row(row_speed, bytes_per_second, unit_bytes_per_second);
    locate_value(row_finish);
    blank_tail(put_hms(seconds_left));
}

void transfer_window_covered(int covered) {
    // What a question or message finds on the screen is the last figure.
    if (covered && tw.progress_pending) draw_progress();
    if (covered)
        ++tw.covered;
    else if (tw.covered > 0)
        --tw.covered;
    if (!covered && tw.progress_pending) draw_progress();
}

int16_t transfer_retries() {
    return tw.retry_count;
}

void transfer_window_reset() {
    tw = transfer_window_state{};
}
