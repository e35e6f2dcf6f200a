// Packet text and file services of the transfer layer.
#include "bplus/services.h"

#include <cstring>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/names.h"
#include "bplus/state.h"
#include "platform/dos.h"
#include "screen/text_bytes.h"

namespace {

// resume_setup reads this much at once into a packet buffer's data, so it must not exceed
// packet_data_size.
constexpr int resume_chunk = 1024;
constexpr int32_t resume_quiet_seconds = 8;  // past this the host hears the wait signal
constexpr char wait_signal[] = {static_cast<char>(ctl_dle), ';', '\0'};

// One reader and one decimal cursor serve the whole program: a new parse_begin drops the reading
// position before it. The pointers go straight into the packet's buffer and the caller's text, so
// both must stay in place while they are used.
struct services_state {
    const uint8_t* data;  // packet-text reader: the packet's data, the next byte, its end
    const uint8_t* cursor;
    const uint8_t* end;
    char* decimal_cursor;  // where a write without a destination goes
};

services_state state = {};

// Signed, for the numbers of a TI packet: a minus and the magnitude.
char* format_signed_sp(int32_t value, char* dest) {
    if (value < 0) {
        *dest++ = '-';
        // Negating in unsigned arithmetic keeps the lowest value right: -2147483648 gives the
        // magnitude 2147483648, which int32_t cannot hold.
        return format_decimal_sp(0u - static_cast<uint32_t>(value), dest);
    }
    return format_decimal_sp(static_cast<uint32_t>(value), dest);
}

// Within the DOS years the century rule matters twice: 2000 is a leap year, 2100 is not.
bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The DOS date word for YYYYMMDD, false for no real date within the words'
// years (1980-2107).
bool dos_date_from(int32_t v, uint16_t* date) {
    static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 20240229 splits into day 29, month 2, year 2024, and packs to 29 + 2 * 32 + 44 * 512 =
    // 22621.
    int32_t day = v % 100;
    int32_t month = (v / 100) % 100;
    int32_t year = v / 10000;
    // A negative number fails here too, since its year comes out as 0 or less.
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1) return false;
    int last = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > last) return false;
    *date = static_cast<uint16_t>(day + month * 32 + (year - 1980) * 512);
    return true;
}

// The DOS time word for seconds after midnight, false outside a day.
bool dos_time_from(int32_t t, uint16_t* time) {
    // 45296 (12:34:56) packs to 28 + 34 * 32 + 12 * 2048 = 25692; an odd second is rounded down.
    if (t < 0 || t >= 24 * 3600) return false;
    *time = static_cast<uint16_t>((t % 60) / 2 + ((t / 60) % 60) * 32 + (t / 3600) * 2048);
    return true;
}

}  // namespace

void services_reset() {
    state = {};
    bplus.parse_error = 0;
    bplus.file_info = {};
    bplus.local_file_name = nullptr;
    bplus.local_name_from_host = 0;
}

// ---- packets ----------------------------------------------------------------

int16_t send_t_packet(const char* text) {
    size_t length = std::strlen(text);
    // The terminating NUL is not sent, so a text of exactly packet_data_size bytes still fits.
    if (length > static_cast<size_t>(packet_data_size)) return -1;
    if (get_free_buffer() < 0) return -1;
    std::memcpy(bplus.current_packet->data, text, length);
    return send_current(static_cast<int>(length));
}

void send_FP(const char* text) {
    // This also keeps us silent after the host's own failure packet, which sets fail_received.
    if (bplus.fail_state != fail_none) return;
    size_t length = std::strlen(text);
    // One data byte goes to the "F", so a longer text is cut to packet_data_size - 1 bytes.
    if (length + 1 > static_cast<size_t>(packet_data_size)) length = packet_data_size - 1;
    // The transfer is over: what stands unacknowledged either way no longer
    // holds the window, so the failure packet goes out at once.
    free_all_buffers();
    bplus.packet_ack = bplus.packet_no;
    if (get_free_buffer() < 0) return;  // no session, no pool
    // Set before the send, so a further call made while this packet is going out returns at the
    // top. Without a buffer it stays fail_none, and a later call can try again.
    bplus.fail_state = fail_sent;
    bplus.current_packet->data[0] = 'F';
    std::memcpy(bplus.current_packet->data + 1, text, length);
    send_current(static_cast<int>(length + 1));
}

int16_t send_ti_packet() {
    if (get_free_buffer() < 0) return -1;
    uint8_t* data = bplus.current_packet->data;
    data[0] = 'T';
    data[1] = 'I';
    data[2] = bplus.file_info.data_type;
    data[3] = bplus.file_info.compression;
    // Six numbers of at most 12 bytes each and a name of at most 256 fit.
    char* at = reinterpret_cast<char*>(data + 4);
    // Each number ends in a space and a NUL; the next number overwrites that NUL, and the name's
    // length byte overwrites the last one.
    for (int32_t number : bplus.file_info.numbers) at = format_signed_sp(number, at);
    uint8_t* name = reinterpret_cast<uint8_t*>(at);
    uint8_t name_length = bplus.file_info.name[0];
    name[0] = name_length;
    std::memcpy(name + 1, bplus.file_info.name + 1, name_length);
    return send_current(static_cast<int>(name + 1 + name_length - data));
}

// ---- packet text --------------------------------------------------------------

void parse_begin(const packet_buffer* buffer, int offset) {
    bplus.parse_error = 0;
    // Without a buffer the reader is empty: parse_byte reports an error, parse_number returns 0
    // without one.
    if (buffer == nullptr) {
        state.data = state.cursor = state.end = nullptr;
        return;
    }
    int length = buffer->length < packet_data_size ? buffer->length : packet_data_size;
    if (offset < 0) offset = 0;
    if (offset > length) offset = length;
    state.data = buffer->data;
    state.cursor = buffer->data + offset;
    state.end = buffer->data + length;
}

uint8_t parse_byte() {
    if (state.cursor >= state.end) {
        // The flag stays set until the next parse_begin, so a caller can read several fields and
        // test it once at the end.
        bplus.parse_error = 1;
        return 0;
    }
    return *state.cursor++;
}

int32_t parse_number() {
    // The phase is what the field has shown so far. In "  -540 12" the blanks are skipped, the
    // minus and digits give -540, and the blank after them ends the field with the reader on the
    // "1".
    enum { nothing, sign, digits } phase = nothing;
    uint32_t number = 0;  // unsigned: a long field wraps instead of overflowing
    bool negative = false;
    while (state.cursor < state.end) {
        uint8_t c = *state.cursor++;
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            phase = digits;
        } else if (c == '-') {
            // A minus counts only at the start of a field: "--5" and "5-3" are errors. The
            // offending byte has been taken, and the value read up to it is still returned.
            if (phase != nothing) {
                bplus.parse_error = 1;
                break;
            }
            negative = true;
            phase = sign;
        } else if (c == ' ') {
            if (phase == sign) {
                bplus.parse_error = 1;
                break;
            }
            // One blank ends a field: what follows it may be a byte of 20h
            // (a TI name's length byte).
            if (phase == digits) break;
            skip_blanks();
        } else {
            bplus.parse_error = 1;
            break;
        }
    }
    return static_cast<int32_t>(negative ? 0u - number : number);
}

void skip_blanks() {
    while (state.cursor < state.end && *state.cursor == ' ') state.cursor++;
}

// Counted from the packet's first data byte, not from the offset given to parse_begin.
int parse_position() {
    return static_cast<int>(state.cursor - state.data);
}

// ---- files --------------------------------------------------------------------

int32_t resume_setup(int32_t count) {
    int32_t start = clock_seconds();
    // The free buffer serves only as read space here; no packet is sent from it.
    if (get_free_buffer() < 0 || bplus.local_file_name == nullptr) return -1;
    dos_file* f = dos_open(bplus.local_file_name, local_file_mode("rb"));
    if (f == nullptr) return -1;

    uint8_t* buf = bplus.current_packet->data;
    int32_t got = dos_read(f, buf, 1);
    if (got < 1) {
        dos_close(f);
        return got < 0 ? -1 : 0;
    }
    // The first byte enters the check with check_start and the others follow in file order, so the
    // check covers exactly the bytes counted in total.
    block_check(check_start, buf[0]);
    int32_t total = 1;
    bool failed = false;
    for (;;) {
        // A count of 3000 is read as 1, 1024, 1024 and 951 bytes; a count of 1 or less stops here
        // with total 1. The 64-bit difference cannot overflow, even for the lowest count.
        int64_t left = static_cast<int64_t>(count) - total;
        if (left <= 0) break;
        int32_t chunk = left < resume_chunk ? static_cast<int32_t>(left) : resume_chunk;
        got = dos_read(f, buf, chunk);
        // A file shorter than count is no failure: a read of 0 bytes ends the loop, and the
        // smaller total tells the caller.
        if (got < 1) {
            failed = got < 0;
            break;
        }
        block_check_bytes(buf, got);
        total += got;
        if (clock_seconds() - start > resume_quiet_seconds) send_string(wait_signal);
    }
    dos_close(f);
    return failed ? -1 : total;
}

int get_file_info(const char* name, int32_t numbers[6]) {
    dos_file* f = dos_open(name, local_file_mode("rb"));
    if (f == nullptr) return -1;
    int32_t size = dos_seek(f, 0, 2);
    uint16_t date = 0, time = 0;
    // A failed seek skips the time query but still passes through dos_close, so the file is not
    // left open.
    int asked = size < 0 ? -1 : dos_get_file_time(f, &date, &time);
    dos_close(f);
    if (asked != 0) return -1;

    int32_t day = date & 0x1F;
    int32_t month = (date >> 5) & 0x0F;
    int32_t year = (date >> 9) + 1980;
    int32_t seconds = (time & 0x1F) * 2;
    int32_t minutes = (time >> 5) & 0x3F;
    int32_t hours = time >> 11;
    numbers[0] = size;
    numbers[1] = file_time_zone;
    // The file gives one date and time, so both pairs get the same values: 29 February 2024,
    // 12:34:56 becomes 20240229 and 45296.
    numbers[2] = numbers[4] = year * 10000 + month * 100 + day;
    numbers[3] = numbers[5] = hours * 3600 + minutes * 60 + seconds;
    return 0;
}

int set_file_time_from(const char* name, const int32_t numbers[6]) {
    uint16_t date, time;
    // Only the first pair, at indexes 2 and 3, is used; the one at 4 and 5 is ignored.
    if (!dos_date_from(numbers[2], &date) || !dos_time_from(numbers[3], &time)) return -1;
    dos_file* f = dos_open(name, local_file_mode("rb"));
    if (f == nullptr) return -1;
    int set = dos_set_file_time(f, date, time);
    dos_close(f);
    return set == 0 ? 0 : -1;
}

// ---- decimal text ---------------------------------------------------------------

char* format_decimal(uint32_t value, char* dest) {
    // A null dest continues where the last write ended: 12 into a buffer, then 7 with null, leaves
    // "127" there. Before any destination was given the result is null.
    if (dest != nullptr) state.decimal_cursor = dest;
    char* at = state.decimal_cursor;
    if (at == nullptr) return nullptr;
    at += decimal_text(value, at);
    state.decimal_cursor = at;
    return at;
}

char* format_decimal_sp(uint32_t value, char* dest) {
    char* at = format_decimal(value, dest);
    if (at == nullptr) return nullptr;
    *at++ = ' ';
    *at = '\0';
    // The cursor must move past the space, or the next write without a destination would overwrite
    // it. It rests on the NUL, which that write replaces.
    state.decimal_cursor = at;
    return at;
}
