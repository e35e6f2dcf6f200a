// Fuzzes the configuration file's parser over the fake machine.
//
// The first byte chooses the screen's rows (16 to 79), which the viewer's
// height is fitted to; the rest is the file. DOS files are real files, so
// the file lies in a directory of this process's own, and LOGFILE lines
// create their logs in a second one, the current directory while the file
// is read; "/" and "\" in the input become "_" so that no log name reaches
// outside it.
//
// Checked after each read: the result is 0 or -1; a read that gives 0
// reported nothing, one that gives -1 reported one line of the file as it
// was read (CR bytes dropped, up to a 1Ah) in the report's form, whole (a
// line of at most 4096 bytes) or, for a longer one, its start with "...",
// its bytes that make no character but a tab and the final LF written as
// \xNN as the console shows them; every
// setting is inside its range whatever the file held, the clear colours
// follow their colours, after a whole read the viewer's height fits
// the screen, and a read that failed opened no log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/config.h"
#include "core/console.h"
#include "core/program.h"
#include "platform/fake/fake.h"
#include "platform/hostcode.h"
#include "platform/sjis_class.h"
#include "screen/screen_state.h"
#include "tests/fuzz/fuzz_support.h"
#include "tsubame_core_texts.h"
#include "xproto/xproto.h"

namespace {

namespace fs = std::filesystem;

fs::path file_dir;  // holds the configuration file
fs::path log_dir;   // the current directory while the file is read
fs::path start_dir;
std::string file_name;

void remove_dirs() {
    std::error_code ec;
    fs::remove_all(file_dir.parent_path(), ec);
}

bool in_range(int32_t v, int32_t low, int32_t high) {
    return v >= low && v <= high;
}

void check_settings(int rows, int result) {
    const comm_settings_t& c = comm_settings;
    fuzz_check(in_range(c.port, 0, 3), "PORT 0-3");
    bool known_speed = false;
    for (int32_t s : {115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300})
        if (c.baud == s) known_speed = true;
    fuzz_check(known_speed, "BAUD one of the nine speeds");
    fuzz_check(in_range(c.data_bits, 7, 8) && in_range(c.stop_bits, 1, 2), "DATA 7-8, STOP 1-2");
    fuzz_check(c.parity == 0 || c.parity == 1 || c.parity == 3, "PARITY 0, 1 or 3");
    fuzz_check(in_range(c.xflow, 0, 1) && in_range(c.ctsrts, 0, 1), "XFLOW and CTSRTS 0-1");
    fuzz_check(in_range(screen_settings.backlog_lines, 0, 800), "BUFFERSIZE 0-800");
    fuzz_check(in_range(c.dtr_off, 0, 1) && in_range(c.rts_off, 0, 1), "DTR and RTS 0-1");
    fuzz_check(in_range(core.log_append, 0, 1) && in_range(core.pulse_ms, 1, 10000),
               "LOGAPPEND 0-1, PULSEMS 1-10000");
    fuzz_check(result == 0 || core.log_file == nullptr, "a file with a bad line opens no log");
    fuzz_check(screen_settings.ansi <= 1 && screen_settings.host_code <= host_code_utf8,
               "ANSI 0-1 and HOSTCODE one of the three codes");
    fuzz_check(xproto_settings.autostart <= 1, "AUTOSTART 0-1");
    fuzz_check(std::memchr(xproto_settings.download_dir, 0, sizeof xproto_settings.download_dir) !=
                   nullptr,
               "DOWNLOADDIR ends within its buffer");
    fuzz_check(screen_settings.ambiwidth <= 2 && screen_settings.backspace <= 1,
               "AMBIWIDTH 1-2 (0 unset) and BACKSPACE DEL or BS");
    const console_settings_t& d = console_settings;
    fuzz_check(d.stamps <= stamp_format::delta && d.imap < 0x20 && d.omap < 0x10 && d.echo <= 1,
               "TIMESTAMP one of the four, IMAP and OMAP sets of their maps, ECHO 0-1");
    fuzz_check(d.char_delay <= console_delay_max && d.line_delay <= console_delay_max,
               "CHARDELAY and LINEDELAY 0-10000");
    fuzz_check(screen_settings.color1_back == (screen_settings.color1 & 0xF0) &&
                   screen_settings.color2_back == (screen_settings.color2 & 0xF0),
               "the clear colours follow COLOR1 and COLOR2");
    fuzz_check(result != 0 || in_range(screen_settings.view_lines, 1, rows - 10),
               "after a whole read the viewer's height fits the screen");
}

// The file as the parser reads it: text mode drops CR and ends at 1Ah.
std::string as_read(const std::string& content) {
    std::string out;
    for (char c : content) {
        if (c == '\x1a') break;
        if (c != '\r') out.push_back(c);
    }
    return out;
}

// The text as the console shows it: printable ASCII, a tab, a LF (which
// only ever ends a line) and Shift-JIS characters as they are, every other
// byte as \xNN.
std::string as_shown(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || sjis_kana_byte(b)) {
            out += text[i];
        } else if (sjis_lead_byte(b) && i + 1 < text.size() &&
                   sjis_trail_byte(static_cast<unsigned char>(text[i + 1]))) {
            out += text.substr(i++, 2);
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

void check_report(const std::string& content, int result) {
    const std::string report = fake_take_console(2);
    if (result == 0) {
        fuzz_check(report.empty(), "a whole read reports nothing");
        return;
    }
    const std::string head =
        "\x1b[2J" + file_name + std::string(config_line_error, config_line_error_len) + "\n";
    fuzz_check(report.size() > head.size() && report.compare(0, head.size(), head) == 0 &&
                   report.back() == '\n',
               "a failed read reports a bad line in the report's form");
    // The last line says what is wrong: an unknown key, or what the key takes.
    const size_t reason_at = report.rfind('\n', report.size() - 2);
    fuzz_check(reason_at != std::string::npos && reason_at >= head.size(),
               "a failed read says what is wrong after the line");
    const std::string reason = report.substr(reason_at + 1);
    const std::string unknown(config_unknown_key, config_unknown_key_len);
    const std::string bad_value(config_bad_value, config_bad_value_len);
    const std::string too_long(config_line_too_long, config_line_too_long_len);
    fuzz_check(reason == unknown + "\n" || reason == too_long + "\n" ||
                   reason.find(bad_value) != std::string::npos,
               "the reason is an unknown key, a bad value or a line too long");
    // The line's number, then the line as it stood in the read buffer, a
    // line of the file without its LF; a line too long, by its start.
    std::string line = report.substr(head.size(), reason_at - head.size());
    const std::string number_text(config_line_number, config_line_number_len);
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    fuzz_check(
        digits > 0 && line[0] != '0' && line.compare(digits, number_text.size(), number_text) == 0,
        "the line is told by its number");
    const std::string as_text = as_read(content);
    fuzz_check(digits <= 6 &&
                   std::stoul(line.substr(0, digits)) <=
                       1 + static_cast<size_t>(std::count(as_text.begin(), as_text.end(), '\n')),
               "the line's number is one of the file's lines");
    line = line.substr(digits + number_text.size());
    if (reason == too_long + "\n") {
        fuzz_check(line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0 &&
                       line.size() <= 4 * 60 + 3,
                   "a line too long is shown by its start");
        line.resize(line.size() - 3);
        // Where it came from: a run of the file's bytes without a LF, more
        // than 4096 of them.
        const std::string text = as_read(content);
        size_t at = 0, longest = 0;
        for (size_t lf; at <= text.size(); at = lf + 1) {
            lf = text.find('\n', at);
            if (lf == std::string::npos) lf = text.size();
            longest = std::max(longest, lf - at);
        }
        fuzz_check(longest > 4096, "only a line over 4096 bytes is too long");
    }
    fuzz_check(line.size() <= 4 * 4097, "the reported line is one line");
    fuzz_check(line.find('\n') == std::string::npos, "the line is shown without its LF");
    fuzz_check(line.find('\x1b') == std::string::npos && line.find('\x07') == std::string::npos,
               "the reported line carries no raw control byte");
    fuzz_check(as_shown(as_read(content)).find(line) != std::string::npos,
               "the reported line is the file's text as read");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_arguments(argc, argv, "config_fuzz", true);
    const fs::path base = fs::temp_directory_path() /
                          ("tsubame_config_fuzz_" + std::to_string(std::random_device{}()));
    file_dir = base / "file";
    log_dir = base / "logs";
    fs::create_directories(file_dir);
    fs::create_directories(log_dir);
    start_dir = fs::current_path();
    file_name = (file_dir / "TSUBAME.CNF").string();
    std::atexit(remove_dirs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int rows = 16 + data[0] % 64;
    std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
    for (char& c : content)
        if (c == '/' || c == '\\') c = '_';
    std::ofstream(file_name, std::ios::binary | std::ios::trunc) << content;

    fake_reset(80, rows);
    program_reset();
    screen_measure();

    fs::current_path(log_dir);
    const int result = config_read(file_name.c_str());
    fs::current_path(start_dir);

    fuzz_check(result == 0 || result == -1, "config_read gives 0 or -1");
    check_report(content, result);
    check_settings(rows, result);
    config_reset();  // closes the log

    if (content.find("LOGFILE") != std::string::npos) {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(log_dir, ec))
            fs::remove_all(e.path(), ec);
    }
    return 0;
}
