// The configuration file: one setting per line, read once at start-up.
#include "core/config.h"

#include <cstdint>
#include <cstring>

#include "core/console.h"
#include "core/line_maps.h"
#include "core/stamps.h"
#include "platform/dos.h"
#include "platform/hostcode.h"
#include "platform/sjis_class.h"
#include "screen/screen_state.h"
#include "screen/text_bytes.h"
#include "screen/video.h"
#include "serial/speeds.h"
#include "tsubame_core_texts.h"
#include "xproto/xproto.h"

namespace {

constexpr int32_t pulse_ms_max = 10000;

// The longest line, without its LF. Only a comment runs on beyond it; any
// other longer line is refused, never read in parts.
constexpr int line_max = 4096;

// A report shows this much of a line too long to be read, and names longer
// than name_shown_max are shown by their start and their end.
constexpr size_t too_long_shown = 60;
constexpr size_t name_shown_max = 160;
constexpr size_t name_head = 80;
constexpr size_t name_tail = 60;

constexpr int port_count = 4;

// What the COM1..COM4 keys made of each port (empty when no key named it),
// and whether a HOSTCODE line chose the host's code.
struct line_settings {
    char line[port_count][line_max + 1];
    bool host_code_set;
};

line_settings com_lines = {};

// The last LOGFILE line's name, opened once the whole file is read: LOGAPPEND
// may come after it, and an earlier LOGFILE line's file is left untouched.
char log_name[line_max + 1];
bool log_named = false;

}  // namespace

core_state core;

namespace {

bool in_range(int32_t v, int32_t low, int32_t high) {
    return v >= low && v <= high;
}

// The pane must fit above the terminal's rows: above rows - 10 it becomes
// rows - 11; a pane needs at least one line.
int16_t fit_view_lines(int32_t v) {
    int32_t rows = scr.screen_rows;
    if (v > rows - 10) v = rows - 11;
    if (v < 1) v = 1;
    return static_cast<int16_t>(v);
}

// Each applies a value; false when it is out of range (nothing is stored).
using apply_fn = bool (*)(int32_t value, const char* text);

bool set_port(int32_t v, const char*) {
    if (!in_range(v, 0, 3)) return false;
    comm_settings.port = static_cast<int16_t>(v);
    return true;
}

bool set_baud(int32_t v, const char*) {
    if (!com_speed_valid(v)) return false;
    comm_settings.baud = v;
    return true;
}

// COM1..COM4: what the port is, as TSUBAME_COM1..4 say it. An empty value
// is a mistake, not "no line".
template <int port>
bool set_com_line(int32_t, const char* text) {
    if (*text == '\0') return false;
    std::strcpy(com_lines.line[port], text);
    return true;
}

bool set_parity(int32_t v, const char*) {
    if (v != 0 && v != 1 && v != 3) return false;
    comm_settings.parity = static_cast<int16_t>(v);
    return true;
}

bool set_stop(int32_t v, const char*) {
    if (!in_range(v, 1, 2)) return false;
    comm_settings.stop_bits = static_cast<int16_t>(v);
    return true;
}

bool set_data(int32_t v, const char*) {
    if (!in_range(v, 7, 8)) return false;
    comm_settings.data_bits = static_cast<int16_t>(v);
    return true;
}

bool set_xflow(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    comm_settings.xflow = static_cast<int16_t>(v);
    return true;
}

bool set_ctsrts(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    comm_settings.ctsrts = static_cast<int16_t>(v);
    return true;
}

bool set_buffersize(int32_t v, const char*) {
    if (!in_range(v, 0, 800)) return false;
    screen_settings.backlog_lines = static_cast<int16_t>(v);
    return true;
}

bool set_backlogwidth(int32_t v, const char*) {
    screen_settings.view_lines = fit_view_lines(v);
    return true;
}

// The last LOGFILE line decides; the file opens after the read.
bool set_logfile(int32_t, const char* text) {
    std::strcpy(log_name, text);
    log_named = true;
    return true;
}

bool set_logappend(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    core.log_append = static_cast<uint16_t>(v);
    return true;
}

// Colours take the value's low byte.
bool set_color1(int32_t v, const char*) {
    if (v > 255) return false;
    screen_settings.color1 = static_cast<uint8_t>(v);
    screen_settings.color1_back = screen_settings.color1 & 0xF0;
    return true;
}

bool set_color2(int32_t v, const char*) {
    if (v > 255) return false;
    screen_settings.color2 = static_cast<uint8_t>(v);
    screen_settings.color2_back = screen_settings.color2 & 0xF0;
    return true;
}

bool set_color3(int32_t v, const char*) {
    if (v > 255) return false;
    screen_settings.color3 = static_cast<uint8_t>(v);
    return true;
}

bool set_color4(int32_t v, const char*) {
    if (v > 255) return false;
    screen_settings.color4 = static_cast<uint8_t>(v);
    return true;
}

bool set_lfwait(int32_t v, const char*) {
    core.lf_wait = static_cast<uint16_t>(v);
    return true;
}

bool set_ansi(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    screen_settings.ansi = static_cast<uint8_t>(v);
    return true;
}

bool set_hostcode(int32_t, const char* text) {
    int code = hostcode_by_name(text);
    if (code < 0) return false;
    screen_settings.host_code = static_cast<uint8_t>(code);
    com_lines.host_code_set = true;
    return true;
}

bool set_autostart(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    xproto_settings.autostart = static_cast<uint8_t>(v);
    return true;
}

// Where downloads land, every protocol's; a name too long for a path is
// refused rather than cut.
bool set_downloaddir(int32_t, const char* text) {
    if (*text == '\0' || std::strlen(text) >= sizeof xproto_settings.download_dir - 300)
        return false;
    std::strcpy(xproto_settings.download_dir, text);
    return true;
}

bool set_dtr(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    comm_settings.dtr_off = static_cast<int16_t>(1 - v);
    return true;
}

bool set_rts(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    comm_settings.rts_off = static_cast<int16_t>(1 - v);
    return true;
}

bool set_pulsems(int32_t v, const char*) {
    if (!in_range(v, 1, pulse_ms_max)) return false;
    core.pulse_ms = static_cast<uint16_t>(v);
    return true;
}

bool set_ambiwidth(int32_t v, const char*) {
    if (!in_range(v, 1, 2)) return false;
    screen_settings.ambiwidth = static_cast<uint8_t>(v);
    return true;
}

bool set_backspace(int32_t, const char* text) {
    auto is = [text](const char* word) {
        size_t i = 0;
        for (; word[i] != 0; ++i)
            if ((text[i] & ~0x20) != word[i]) return false;
        return text[i] == 0 || text[i] == ' ' || text[i] == '\t';
    };
    if (is("BS"))
        screen_settings.backspace = 1;
    else if (is("DEL"))
        screen_settings.backspace = 0;
    else
        return false;
    return true;
}

bool set_timestamp(int32_t, const char* text) {
    return stamp_format_parse(text, &console_settings.stamps) == 0;
}

bool set_imap(int32_t, const char* text) {
    return *text != '\0' && imap_parse(text, &console_settings.imap) == 0;
}

bool set_omap(int32_t, const char* text) {
    return *text != '\0' && omap_parse(text, &console_settings.omap) == 0;
}

bool set_echo(int32_t v, const char*) {
    if (!in_range(v, 0, 1)) return false;
    console_settings.echo = static_cast<uint8_t>(v);
    return true;
}

// Digits only: "CHARDELAY fast" is no 0.
bool set_chardelay(int32_t, const char* text) {
    const int32_t ms = console_delay_of(text);
    if (ms < 0) return false;
    console_settings.char_delay = static_cast<uint16_t>(ms);
    return true;
}

bool set_linedelay(int32_t, const char* text) {
    const int32_t ms = console_delay_of(text);
    if (ms < 0) return false;
    console_settings.line_delay = static_cast<uint16_t>(ms);
    return true;
}

struct config_key {
    const char* name;
    apply_fn apply;
    const char* allowed;  // the values it takes, for the report of a bad one
};

// Compared as prefixes in this order; the first match wins.
constexpr config_key keys[] = {
    {"PORT", set_port, "0-3"},
    {"BAUD", set_baud, "115200 57600 38400 19200 9600 4800 2400 1200 300"},
    {"PARITY", set_parity, config_values_parity},
    {"STOP", set_stop, "1 2"},
    {"DATA", set_data, "7 8"},
    {"XFLOW", set_xflow, "0 1"},
    {"CTSRTS", set_ctsrts, "0 1"},
    {"BUFFERSIZE", set_buffersize, "0-800"},
    {"BACKLOGWIDTH", set_backlogwidth, ""},
    {"LOGFILE", set_logfile, ""},
    {"COLOR1", set_color1, config_values_colour},
    {"COLOR2", set_color2, config_values_colour},
    {"COLOR3", set_color3, config_values_colour},
    {"COLOR4", set_color4, config_values_colour},
    {"LFWAIT", set_lfwait, ""},
    {"COM1", set_com_line<0>, config_values_line},
    {"COM2", set_com_line<1>, config_values_line},
    {"COM3", set_com_line<2>, config_values_line},
    {"COM4", set_com_line<3>, config_values_line},
    {"ANSI", set_ansi, config_values_ansi},
    {"HOSTCODE", set_hostcode, "SJIS EUC-JP UTF-8"},
    {"AUTOSTART", set_autostart, "0 1"},
    {"DOWNLOADDIR", set_downloaddir, "a directory"},
    {"LOGAPPEND", set_logappend, "0 (the log is emptied first), 1 (appended to)"},
    {"DTR", set_dtr, "0 (dropped at open), 1 (raised)"},
    {"RTS", set_rts, "0 (dropped at open), 1 (raised)"},
    {"PULSEMS", set_pulsems, "1-10000 (milliseconds)"},
    {"AMBIWIDTH", set_ambiwidth, "1 2"},
    {"BACKSPACE", set_backspace, "BS DEL"},
    {"TIMESTAMP", set_timestamp, stamp_format_names},
    {"IMAP", set_imap, imap_names},
    {"OMAP", set_omap, omap_names},
    {"ECHO", set_echo, "0 1"},
    {"CHARDELAY", set_chardelay, "0-10000 (ms)"},
    {"LINEDELAY", set_linedelay, "0-10000 (ms)"},
};

// The report of an unknown key lists the keys (core/texts.txt keeps it by
// hand, in the order a user reads them): after its last non-ASCII byte, names
// apart by spaces, "COLOR1-4" for COLOR1 to COLOR4. The build holds it to
// the table both ways.
constexpr bool same_name(const char* a, size_t a_len, const char* b) {
    size_t i = 0;
    for (; i < a_len; ++i)
        if (b[i] != a[i]) return false;
    return b[i] == '\0';
}

constexpr bool is_key(const char* name, size_t len) {
    for (const config_key& k : keys)
        if (same_name(name, len, k.name)) return true;
    return false;
}

// Calls take(word, length) for each name the report lists, until one
// gives false.
template <typename F>
constexpr bool each_listed(F take) {
    const char* list = config_unknown_key;
    size_t at = 0;
    for (size_t i = 0; i < static_cast<size_t>(config_unknown_key_len); ++i)
        if (static_cast<uint8_t>(list[i]) >= 0x80) at = i + 1;
    while (at < static_cast<size_t>(config_unknown_key_len)) {
        if (list[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < static_cast<size_t>(config_unknown_key_len) && list[end] != ' ') ++end;
        if (!take(list + at, end - at)) return false;
        at = end;
    }
    return true;
}

// A listed name as the keys it stands for: itself, or "COLOR1-4"'s four.
template <typename F>
constexpr bool each_key_of(const char* word, size_t len, F take) {
    if (len > 3 && word[len - 3] == '1' && word[len - 2] == '-' && word[len - 1] == '4') {
        char name[32] = {};
        if (len - 2 > sizeof name) return false;
        for (size_t i = 0; i + 3 < len; ++i) name[i] = word[i];
        for (char d = '1'; d <= '4'; ++d) {
            name[len - 3] = d;
            if (!take(name, len - 2)) return false;
        }
        return true;
    }
    return take(word, len);
}

constexpr bool listed(const char* key) {
    return !each_listed([key](const char* word, size_t len) {
        return each_key_of(word, len,
                           [key](const char* name, size_t n) { return !same_name(name, n, key); });
    });
}

constexpr bool report_lists_the_keys() {
    for (const config_key& k : keys)
        if (!listed(k.name)) return false;
    return each_listed([](const char* word, size_t len) {
        return each_key_of(word, len, [](const char* name, size_t n) { return is_key(name, n); });
    });
}

static_assert(report_lists_the_keys(),
              "config_unknown_key (core/texts.txt) must list every key of the table, and no other");

}  // namespace

const char* config_key_name(int i) {
    constexpr int count = static_cast<int>(sizeof keys / sizeof keys[0]);
    return i >= 0 && i < count ? keys[i].name : nullptr;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Decimal with an optional sign, up to the first non-digit; no digits give
// 0. Values beyond 32 bits saturate rather than wrap into range.
int32_t config_number(const char* s) {
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v <= INT32_MAX) v = v * 10 + (*s - '0');
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A letter, digit or "_" right after a key makes it another word: PORTABLE
// is no PORT, COM1X no COM1.
bool continues_word(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Bytes of the character at s[i] in a text of n bytes: 2 for a Shift-JIS
// lead byte with its trail.
size_t char_len(const char* s, size_t i, size_t n) {
    return sjis_lead_byte(static_cast<uint8_t>(s[i])) && i + 1 < n &&
                   sjis_trail_byte(static_cast<uint8_t>(s[i + 1]))
               ? 2
               : 1;
}

// The longest start of text[0..n) of at most limit bytes that ends between
// two characters.
size_t char_cut(const char* text, size_t n, size_t limit) {
    size_t at = 0;
    while (at < n) {
        size_t next = at + char_len(text, at, n);
        if (next > limit) break;
        at = next;
    }
    return at;
}

// One line as the text stream gives it, up to and including its LF, in a
// buffer of line_max + 2 bytes: its length, 0 at the end of the file. A line
// with more than line_max bytes before its LF stops at line_max + 1 bytes
// (*overlong); the rest of it stays unread.
int read_line(dos_file* f, char* buf, bool* overlong) {
    int n = 0;
    while (n <= line_max) {
        int c = dos_getc(f);
        if (c < 0) break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = '\0';
    *overlong = n > line_max && buf[n - 1] != '\n';
    return n;
}

// Reads on past the end of the current line.
void skip_line(dos_file* f) {
    for (int c = dos_getc(f); c >= 0 && c != '\n'; c = dos_getc(f)) {
    }
}

// A line taken apart: its key, its value, and whether a comment runs to
// the line's end (the whole line is one, or a "#" follows the value).
struct line_parts {
    bool setting;           // false: a comment or an empty line
    const config_key* key;  // null: no known key
    char* value;
    char* value_end;
    bool comment;
};

line_parts split_line(char* line) {
    line_parts parts = {};
    char* p = line;
    while (is_blank(*p)) ++p;
    parts.comment = *p == '#';
    if (*p == '#' || *p == '\n') return parts;
    parts.setting = true;

    for (const config_key& k : keys) {
        const size_t len = std::strlen(k.name);
        if (std::strncmp(p, k.name, len) == 0 && !continues_word(p[len])) {
            parts.key = &k;
            p += len;
            break;
        }
    }
    if (parts.key == nullptr) return parts;
    while (is_blank(*p) || *p == '=') ++p;

    if (*p == '"') {
        parts.value = ++p;
        while (*p != '\0' && *p != '"' && *p != '#' && *p != '\n') ++p;
    } else {
        parts.value = p;
        while (*p != '\0' && !is_blank(*p) && *p != '#' && *p != '\n') ++p;
    }
    parts.value_end = p;
    parts.comment = std::strchr(p, '#') != nullptr;
    return parts;
}

// A name as a message shows it: a long one by its start and its end.
void put_name(const char* name) {
    const size_t n = std::strlen(name);
    if (n <= name_shown_max) {
        con_puts(2, name);
        return;
    }
    con_write(2, name, static_cast<int>(char_cut(name, n, name_head)));
    con_write(2, "...", 3);
    // From the first character that leaves at most name_tail bytes.
    size_t from = 0;
    while (n - from > name_tail) from += char_len(name, from, n);
    con_write(2, name + from, static_cast<int>(n - from));
}

// The line after the report: which key is unknown, or what a key takes.
void report_reason(const config_key* key) {
    if (key == nullptr) {
        con_write(2, config_unknown_key, config_unknown_key_len);
    } else {
        con_puts(2, key->name);
        con_write(2, config_bad_value, config_bad_value_len);
        con_puts(2, key->allowed);
    }
    con_write(2, "\n", 1);
}

// Whether a path names an ordinary file (a link to one included).
bool is_file(const char* path) {
    dos_file* f = dos_open(path, "rp");
    if (f == nullptr) return false;
    dos_close(f);
    return true;
}

}  // namespace

const char* config_sample_path() {
#ifdef TSUBAME_SOURCE_SAMPLE_CONFIG
    // Not installed (yet): the build's own source tree has it.
    if (!is_file(TSUBAME_SAMPLE_CONFIG) && is_file(TSUBAME_SOURCE_SAMPLE_CONFIG))
        return TSUBAME_SOURCE_SAMPLE_CONFIG;
#endif
    return TSUBAME_SAMPLE_CONFIG;
}

bool config_host_code_set() {
    return com_lines.host_code_set;
}

const char* config_com_line(int port) {
    if (port < 0 || port >= port_count || com_lines.line[port][0] == '\0') return nullptr;
    return com_lines.line[port];
}

void config_reset() {
    com_lines = line_settings{};
    log_named = false;
    core.log_append = 0;
    if (core.log_file != nullptr) dos_close(core.log_file);
    core.log_file = nullptr;
    comm_settings = comm_defaults;
    screen_settings = screen_defaults;
    core.lf_wait = lf_wait_default;
    xproto_settings = xproto_defaults;
    core.pulse_ms = pulse_ms_default;
    console_settings = console_defaults;
}

void config_error(const char* line, int32_t number, const char* name) {
    con_clear(2);
    put_name(name);
    con_write(2, config_line_error, config_line_error_len);
    con_write(2, "\n", 1);
    char digits[11];
    con_write(2, digits, decimal_text(number > 0 ? static_cast<uint32_t>(number) : 0, digits));
    con_write(2, config_line_number, config_line_number_len);
    // Without its own LF, so that the reason follows on the next line; the
    // console shows its control bytes as \xNN.
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') --len;
    con_write(2, line, static_cast<int>(len));
    con_write(2, "\n", 1);
}

void config_open_failed(const char* name) {
    put_name(name);
    con_write(2, config_open_failed_text, config_open_failed_text_len);
    con_write(2, "\n", 1);
    // Mostly a first run: say where a file to start from is.
    con_write(2, config_sample_hint, config_sample_hint_len);
    con_puts(2, config_sample_path());
    con_write(2, "\n", 1);
}

namespace {

// The built-in height must fit a small screen too.
void fit_pane() {
    if (screen_settings.view_lines > scr.screen_rows - 10)
        screen_settings.view_lines = fit_view_lines(screen_settings.view_lines);
}

}  // namespace

int config_read_if_there(const char* name) {
    // Nothing of the name: no link, dangling or not, and nothing that
    // cannot be opened, which stays an error.
    if (dos_get_attributes(name) < 0) {
        fit_pane();
        return 0;
    }
    return config_read(name);
}

int config_read(const char* name) {
    // An ordinary file only: a FIFO or device would hold start-up with
    // nothing on the screen.
    dos_file* f = dos_open(name, "rp");
    if (f == nullptr) {
        config_open_failed(name);
        return -1;
    }
    char line[line_max + 2];
    bool overlong = false;
    int32_t number = 0;
    while (read_line(f, line, &overlong) > 0) {
        ++number;
        line_parts parts = split_line(line);
        if (overlong) {
            if (!parts.comment) {
                // Shown by its start (up to a NUL, as every line): the line
                // may be any length.
                const size_t shown = char_cut(line, std::strlen(line), too_long_shown);
                std::memcpy(line + shown, "...", 4);
                config_error(line, number, name);
                con_write(2, config_line_too_long, config_line_too_long_len);
                con_write(2, "\n", 1);
                dos_close(f);
                return -1;
            }
            skip_line(f);  // the rest of its comment
        }
        if (!parts.setting) continue;
        bool applied = false;
        if (parts.key != nullptr) {
            // The value's end is cut in the buffer, so a bad value's line
            // reads up to its value when it is reported.
            *parts.value_end = '\0';
            applied = parts.key->apply(config_number(parts.value), parts.value);
        }
        if (!applied) {
            config_error(line, number, name);
            report_reason(parts.key);
            dos_close(f);
            return -1;
        }
    }
    dos_close(f);
    // A log opened before may be replaced (a test reads twice): closed, not
    // left open unwritten. One that cannot be created means no log, silently.
    if (log_named) {
        if (core.log_file != nullptr) dos_close(core.log_file);
        core.log_file = dos_open(log_name, core.log_append ? "ab" : "w+b");
        log_named = false;
    }
    fit_pane();
    return 0;
}
