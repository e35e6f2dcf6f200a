// The configuration file: keys, values, ranges, and the reports of bad lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/config.h"
#include "platform/common/machine_internal.h"
#include "core/console.h"
#include "core/line_maps.h"
#include "platform/dos.h"
#include "platform/fake/fake.h"
#include "platform/hostcode.h"
#include "program_reset.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "tsubame_core_texts.h"

namespace {

namespace fs = std::filesystem;

// Opens the report of a bad line. The report of a file that cannot be opened does not start with
// it, so its presence also tells the two kinds of report apart.
const std::string clear_screen = "\x1b[2J";
// Kept as raw Shift-JIS bytes, since the reports are compared byte for byte in the encoding they
// go out in.
const std::string line_error =
    "\x82\xCC\x8E\x9F\x82\xCC\x8D\x73\x82\xAA\x83\x47\x83\x89\x81\x5B\x82\xC5\x82\xB7";
const std::string open_failed =
    "\x82\xCD\x83\x49\x81\x5B\x83\x76\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1";
// Built from pointer and length, so the comparison takes exactly the bytes the program counts and
// does not lean on a terminating NUL.
const std::string line_number(config_line_number, config_line_number_len);
// The reports that use this put config_sample_path() and a newline right after it, hence the blank
// at its end.
const std::string sample_hint =
    "\x90\xDD\x92\xE8\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x8C\xA9\x96\x7B\x3A\x20";

// Lets expected texts be written as readable UTF-8 in this source and still be compared with the
// Shift-JIS the program writes.
std::string sjis(const std::string& utf8) {
    return utf8_to_sjis(utf8.data(), utf8.size());
}

// Gives each test a reset program on an 80x25 screen and a directory of its own. The settings, the
// log and the fake console are globals, so a test that reads several files has to call
// config_reset() and fake_take_console() between them itself.
class ConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_program_for_tests(80, 25);
        // The random number keeps test processes that run at the same time out of each other's
        // directory, which TearDown deletes whole.
        dir = fs::temp_directory_path() /
              ("tsubame_config_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        name = (dir / "TSUBAME.CNF").string();
    }
    void TearDown() override {
        // Comes before the removal because it closes a log the test may have left open in the
        // directory.
        config_reset();
        fs::remove_all(dir);
    }

    // Replaces the file's whole content and reads it, returning 0 or -1 as config_read does. It
    // does not reset any settings first, so a second call in a test starts from what the first one
    // left.
    int read(const std::string& content) {
        // The stream is a temporary that dies at the end of this statement. That flushes and
        // closes the file before config_read opens it; a named stream could still hold the text in
        // its buffer.
        std::ofstream(name, std::ios::binary) << content;
        return config_read(name.c_str());
    }

    fs::path dir;
    std::string name;
};

using getter = int32_t (*)();

// One row: the file's content, the result of reading it, and one setting afterwards. A row checks
// a single getter, so content that affects two settings takes two rows, as COLOR1 31 does. With
// result -1, want is what remains after the refusal: the built-in value or one from an earlier
// line.
struct config_case {
    const char* name;
    std::string content;
    int result;
    getter get;
    int32_t want;
};

// This and the functions down to com1_length give every setting the same signature, so a table row
// can name its setting by a plain function pointer. They are called after the file was read and so
// see the stored value.
int32_t port() {
    return comm_settings.port;
}
int32_t baud() {
    return comm_settings.baud;
}
int32_t parity() {
    return comm_settings.parity;
}
int32_t stop() {
    return comm_settings.stop_bits;
}
int32_t data() {
    return comm_settings.data_bits;
}
int32_t xflow() {
    return comm_settings.xflow;
}
int32_t ctsrts() {
    return comm_settings.ctsrts;
}
int32_t buffersize() {
    return screen_settings.backlog_lines;
}
// BACKLOGWIDTH is stored here as a number of lines. It is clamped, not refused: on the 25-row test
// screen 15 stays 15, 16 and anything larger become 14, and 0 or a negative number becomes 1.
int32_t width() {
    return screen_settings.view_lines;
}
int32_t c1() {
    return screen_settings.color1;
}
// Derived from the same COLOR1 line as color1 by keeping the high four bits: 31 is 0x1F, which
// gives 0x10 here. COLOR2 works alike, 33 being 0x21 and giving 0x20.
int32_t c1_back() {
    return screen_settings.color1_back;
}
int32_t c2() {
    return screen_settings.color2;
}
int32_t c2_back() {
    return screen_settings.color2_back;
}
int32_t c3() {
    return screen_settings.color3;
}
int32_t c4() {
    return screen_settings.color4;
}
// Keeps the low 16 bits of the number: 65538 is 65536 + 2 and is stored as 2. Reading stops at the
// first character that is no digit, so 0x1F counts as 0.
int32_t lfwait() {
    return core.lf_wait;
}
int32_t ansi() {
    return screen_settings.ansi;
}
int32_t host_code() {
    return screen_settings.host_code;
}
int32_t logappend() {
    return core.log_append;
}
// Holds the opposite of the key: DTR 0 sets it to 1 and DTR 1 sets it back to 0. RTS and rts_off
// are paired the same way, so the want column of those rows looks inverted.
int32_t dtr_off() {
    return comm_settings.dtr_off;
}
int32_t rts_off() {
    return comm_settings.rts_off;
}
int32_t pulsems() {
    return core.pulse_ms;
}
// 0 stands for "not set" and cannot be asked for in the file: AMBIWIDTH 0 is refused like 3, and
// only 1 and 2 are taken.
int32_t ambiwidth() {
    return screen_settings.ambiwidth;
}
// BACKSPACE BS gives 1 and DEL gives 0, in either letter case. The DEL row sets BS first, since 0
// is also the value without any line.
int32_t backspace() {
    return screen_settings.backspace;
}
// The cast lets a row compare the format as a number; 0 is the value both for TIMESTAMP off and
// for no line at all.
int32_t stamps() {
    return static_cast<int32_t>(console_settings.stamps);
}
// A set of bits, one per name in the comma-separated list, so a row wants the names joined with |.
// One name that does not belong refuses the line and leaves 0.
int32_t imap() {
    return console_settings.imap;
}
int32_t omap() {
    return console_settings.omap;
}
int32_t echo() {
    return console_settings.echo;
}
// Unlike LFWAIT, text that is not wholly a number is refused here: after CHARDELAY 5, the line
// CHARDELAY fast leaves 5 and does not store 0.
int32_t char_delay() {
    return console_settings.char_delay;
}
int32_t line_delay() {
    return console_settings.line_delay;
}
// Gives the length of the COM1 value, which is enough to show that a long one was not cut. No
// value gives a null pointer, which strlen must not get, so it counts as 0.
int32_t com1_length() {
    const char* line = config_com_line(0);
    return line ? static_cast<int32_t>(std::strlen(line)) : 0;
}

// A line of n bytes before its LF: the text, then blanks.
std::string line_of(const std::string& text, size_t n) {
    // n must be at least text.size(): the subtraction is unsigned, and a smaller n would wrap to a
    // huge count and make the string constructor throw. For "PORT 2" and 4096 it adds 4090 blanks.
    return text + std::string(n - text.size(), ' ');
}

// Many rows set a value first so that the line under test has something to change: in "PORT
// 3\nPORT\n" the final 0 can only come from the empty value. Reading stops at the first bad line
// and keeps what came before it, so PARITY 5 gives -1 while BAUD 1200 holds. A last line of blanks
// is accepted with its LF and refused without it. A 0x1A byte ends the file, which is why the bad
// line behind it goes unreported.
const config_case config_cases[] = {
    {"port", "PORT 2\n", 0, port, 2},
    {"port_equals", "PORT=3\n", 0, port, 3},
    {"port_separator_run", " \t PORT \t= =\t2\n", 0, port, 2},
    {"port_out_of_range", "PORT 4\n", -1, port, 0},
    {"port_empty_value_is_0", "PORT 3\nPORT\n", 0, port, 0},
    {"port_comment_after_value", "PORT 1 # modem\n", 0, port, 1},
    {"lower_case_key", "Port 1\n", -1, port, 0},
    {"port_plus_sign", "PORT +2\n", 0, port, 2},
    {"baud_equals", "BAUD=19200\n", 0, baud, 19200},
    {"baud_space", "BAUD 19200\n", 0, baud, 19200},
    {"baud_quoted", "BAUD \"19200\"\n", 0, baud, 19200},
    {"baud_quote_ends_at_hash", "BAUD \"1200#\"\n", 0, baud, 1200},
    {"baud_trailing_letters", "BAUD=2400bps\n", 0, baud, 2400},
    {"baud_115200", "BAUD 115200\n", 0, baud, 115200},
    {"baud_57600", "BAUD=57600\n", 0, baud, 57600},
    {"baud_230400_not_offered", "BAUD 230400\n", -1, baud, 9600},
    {"baud_not_a_speed", "BAUD 14400\n", -1, baud, 9600},
    {"baud_beyond_32_bits", "BAUD 4294977696\n", -1, baud, 9600},
    {"parity_even", "PARITY 3\n", 0, parity, 3},
    {"parity_2", "PARITY 2\n", -1, parity, 0},
    {"stop_2", "STOP 2\n", 0, stop, 2},
    {"stop_empty", "STOP\n", -1, stop, 1},
    {"data_7", "DATA 7\n", 0, data, 7},
    {"data_9", "DATA 9\n", -1, data, 8},
    {"xflow_1", "XFLOW 1\n", 0, xflow, 1},
    {"xflow_2", "XFLOW 2\n", -1, xflow, 0},
    {"ctsrts_0", "CTSRTS 0\n", 0, ctsrts, 0},
    {"ctsrts_negative", "CTSRTS -1\n", -1, ctsrts, 1},
    {"buffersize_0", "BUFFERSIZE 0\n", 0, buffersize, 0},
    {"buffersize_800", "BUFFERSIZE=800\n", 0, buffersize, 800},
    {"buffersize_801", "BUFFERSIZE 801\n", -1, buffersize, 800},
    {"backlogwidth_15_stays", "BACKLOGWIDTH 15\n", 0, width, 15},
    {"backlogwidth_16_becomes_14", "BACKLOGWIDTH 16\n", 0, width, 14},
    {"backlogwidth_huge", "BACKLOGWIDTH 99999999999\n", 0, width, 14},
    {"backlogwidth_0_becomes_1", "BACKLOGWIDTH 0\n", 0, width, 1},
    {"backlogwidth_negative_becomes_1", "BACKLOGWIDTH -3\n", 0, width, 1},
    {"color1", "COLOR1 31\n", 0, c1, 0x1F},
    {"color1_back", "COLOR1 31\n", 0, c1_back, 0x10},
    {"color1_256", "COLOR1 256\n", -1, c1, 0x0F},
    {"color1_negative_low_byte", "COLOR1 -1\n", 0, c1, 0xFF},
    {"color2", "COLOR2 33\n", 0, c2, 0x21},
    {"color2_back", "COLOR2 33\n", 0, c2_back, 0x20},
    {"color3", "COLOR3 7\n", 0, c3, 7},
    {"color4", "COLOR4=255\n", 0, c4, 255},
    {"color4_256", "COLOR4 256\n", -1, c4, 0xB0},
    {"lfwait_0", "LFWAIT 0\n", 0, lfwait, 0},
    {"lfwait_low_16_bits", "LFWAIT 65538\n", 0, lfwait, 2},
    {"lfwait_hex_is_0", "LFWAIT 0x1F\n", 0, lfwait, 0},
    {"only_comments_and_blank_lines", "# a\n\n   \n\t# PORT 3\n", 0, port, 0},
    {"empty_file", "", 0, baud, 9600},
    {"crlf_line_ends", "PORT 2\r\nBAUD 1200\r\n", 0, baud, 1200},
    {"1a_ends_the_file",
     "PORT 2\n\x1a"
     "Port 3\n",
     0, port, 2},
    {"last_line_without_lf", "PORT 3", 0, port, 3},
    {"blank_last_line_without_lf", "PORT 2\n   ", -1, port, 2},
    {"blank_last_line_with_lf", "PORT 2\n   \n", 0, port, 2},
    // A comment runs to its line's end, however many pieces that takes.
    {"long_comment_stays_a_comment", "#" + std::string(126, 'c') + "PORT 3\nPORT 2\n", 0, port, 2},
    {"long_comment_of_many_pieces", "  #" + std::string(400, 'c') + "\nBAUD 300\n", 0, baud, 300},
    {"comment_after_a_value_runs_long", "PORT 1 #" + std::string(300, 'c') + "PORT 3\n", 0, port,
     1},
    {"long_comment_ending_at_a_piece_end", "#" + std::string(126, 'c') + "\nPORT 3\n", 0, port, 3},
    {"error_keeps_earlier_lines", "PORT 2\nBAUD 1200\nDATA 7\nSTOP 2\nPARITY 5\nPORT 1\n", -1, baud,
     1200},
    {"ansi_on", "ANSI 1\n", 0, ansi, 1},
    {"ansi_last_line_decides", "ANSI=1\nANSI 0 # plain\n", 0, ansi, 0},
    {"ansi_2", "ANSI 2\n", -1, ansi, 0},
    {"ansi_negative", "ANSI -1\n", -1, ansi, 0},
    {"hostcode_utf8", "HOSTCODE UTF-8\n", 0, host_code, host_code_utf8},
    {"hostcode_utf8_lower_no_dash", "HOSTCODE=utf8 # a Linux board\n", 0, host_code,
     host_code_utf8},
    {"hostcode_eucjp_quoted", "HOSTCODE \"euc-jp\"\n", 0, host_code, host_code_eucjp},
    {"hostcode_eucjp_no_dash", "HOSTCODE EUCJP\n", 0, host_code, host_code_eucjp},
    {"hostcode_back_to_sjis", "HOSTCODE UTF-8\nHOSTCODE Shift_JIS\n", 0, host_code, host_code_sjis},
    {"hostcode_sjis", "HOSTCODE UTF-8\nHOSTCODE sjis\n", 0, host_code, host_code_sjis},
    {"hostcode_jis_not_offered", "HOSTCODE ISO-2022-JP\n", -1, host_code, host_code_sjis},
    {"hostcode_empty", "HOSTCODE\n", -1, host_code, host_code_sjis},
    {"hostcode_trailing_letters", "HOSTCODE UTF-8X\n", -1, host_code, host_code_sjis},
    {"hostcode_keeps_earlier", "HOSTCODE EUC-JP\nHOSTCODE UTF-16\n", -1, host_code,
     host_code_eucjp},
    {"logappend_1", "LOGAPPEND 1\n", 0, logappend, 1},
    {"logappend_2", "LOGAPPEND 2\n", -1, logappend, 0},
    {"dtr_raised_by_default", "", 0, dtr_off, 0},
    {"dtr_0", "DTR 0\n", 0, dtr_off, 1},
    {"dtr_1", "DTR 0\nDTR=1\n", 0, dtr_off, 0},
    {"dtr_2", "DTR 2\n", -1, dtr_off, 0},
    {"rts_0", "RTS 0\n", 0, rts_off, 1},
    {"rts_negative", "RTS -1\n", -1, rts_off, 0},
    {"rtsx_is_an_unknown_key", "RTSX 0\n", -1, rts_off, 0},
    {"pulsems_default", "", 0, pulsems, 100},
    {"pulsems_1", "PULSEMS 1\n", 0, pulsems, 1},
    {"pulsems_10000", "PULSEMS 10000\n", 0, pulsems, 10000},
    {"pulsems_0", "PULSEMS 0\n", -1, pulsems, 100},
    {"pulsems_10001", "PULSEMS 10001\n", -1, pulsems, 100},
    {"ambiwidth_unset_follows_the_host_code", "ANSI 1\n", 0, ambiwidth, 0},
    {"ambiwidth_one", "AMBIWIDTH 1\n", 0, ambiwidth, 1},
    {"ambiwidth_two", "AMBIWIDTH=2 # programs count double\n", 0, ambiwidth, 2},
    {"ambiwidth_three", "AMBIWIDTH 3\n", -1, ambiwidth, 0},
    {"ambiwidth_zero", "AMBIWIDTH 0\n", -1, ambiwidth, 0},
    {"backspace_bs", "BACKSPACE BS\n", 0, backspace, 1},
    {"backspace_del_any_case", "BACKSPACE bs\nBACKSPACE del\n", 0, backspace, 0},
    {"backspace_other", "BACKSPACE ^H\n", -1, backspace, 0},
    {"backspace_trailing_letters", "BACKSPACE BSX\n", -1, backspace, 0},
    // The device-console settings.
    {"timestamp_iso", "TIMESTAMP iso\n", 0, stamps, static_cast<int32_t>(stamp_format::iso)},
    {"timestamp_off_again", "TIMESTAMP delta\nTIMESTAMP off\n", 0, stamps, 0},
    {"timestamp_upper_case", "TIMESTAMP TIME\n", -1, stamps, 0},
    {"timestamp_empty", "TIMESTAMP\n", -1, stamps, 0},
    {"imap_list", "IMAP lfcrlf,delbs\n", 0, imap, imap_lfcrlf | imap_delbs},
    {"imap_sent_name", "IMAP bsdel\n", -1, imap, 0},
    {"imap_empty", "IMAP\n", -1, imap, 0},
    {"omap_list", "OMAP \"crcrlf,bsdel\"\n", 0, omap, omap_crlf | omap_bsdel},
    {"omap_blank_in_list", "OMAP crlf, lf\n", -1, omap, 0},
    {"echo_1", "ECHO 1\n", 0, echo, 1},
    {"echo_2", "ECHO 2\n", -1, echo, 0},
    {"chardelay", "CHARDELAY 15\n", 0, char_delay, 15},
    {"chardelay_max", "CHARDELAY 10000\n", 0, char_delay, 10000},
    {"chardelay_over", "CHARDELAY 10001\n", -1, char_delay, 0},
    {"chardelay_words_are_no_0", "CHARDELAY 5\nCHARDELAY fast\n", -1, char_delay, 5},
    {"chardelay_negative", "CHARDELAY -5\n", -1, char_delay, 0},
    {"linedelay", "LINEDELAY=250\n", 0, line_delay, 250},
    {"linedelay_unit", "LINEDELAY 250ms\n", -1, line_delay, 0},
};

// A line is read whole, however long; only a comment runs on past 4096
// bytes. A key is a whole word.
const config_case line_cases[] = {
    {"tail_of_a_long_line_is_no_line", "PORT 2" + std::string(121, ' ') + "BAUD 1200\n", 0, baud,
     9600},
    {"tail_of_a_long_line_is_no_bad_line", "PORT 2" + std::string(121, ' ') + "Port 1\n", 0, port,
     2},
    // A long exec: value followed by what would be a line of its own.
    {"long_exec_value_whole", "COM1 \"exec:" + std::string(200, 'x') + " ANSI 1\"\n", 0,
     com1_length, 5 + 200 + 7},
    {"long_exec_value_no_ansi", "COM1 \"exec:" + std::string(200, 'x') + " ANSI 1\"\n", 0, ansi, 0},
    {"line_of_4096_bytes", line_of("PORT 2", 4096) + "\nPORT 3\n", 0, port, 3},
    {"line_of_4096_bytes_at_the_end", line_of("PORT 2", 4096), 0, port, 2},
    {"line_of_4097_bytes_refused", line_of("PORT 2", 4097) + "\n", -1, port, 0},
    {"value_past_4096_bytes_refused", "LOGFILE " + std::string(5000, 'x') + "\n", -1, port, 0},
    {"comment_of_5000_bytes", "#" + std::string(5000, 'c') + "\nPORT 3\n", 0, port, 3},
    {"comment_after_a_value_of_5000_bytes", "PORT 1 #" + std::string(5000, 'c') + "PORT 3\n", 0,
     port, 1},
    {"comment_starting_past_4096_bytes", line_of("PORT 1", 4200) + "# c\n", -1, port, 0},
    {"portable_is_an_unknown_key", "PORT 2\nPORTABLE 1\n", -1, port, 2},
    {"com1x_is_an_unknown_key", "COM1X /dev/x\n", -1, com1_length, 0},
    {"baudx_is_an_unknown_key", "BAUDX 300\n", -1, baud, 9600},
    {"digit_after_a_key", "BAUD9600\n", -1, baud, 9600},
    {"color10_is_no_color1", "COLOR10\n", -1, c1, 0x0F},
    {"lower_case_after_a_key", "PORTa 1\n", -1, port, 0},
    {"underscore_after_a_key", "PORT_B 1\n", -1, port, 0},
    {"quote_right_after_a_key", "BAUD\"19200\"\n", 0, baud, 19200},
    {"equals_right_after_a_key", "PORT=2\n", 0, port, 2},
    {"tab_right_after_a_key", "PORT\t2\n", 0, port, 2},
    {"hash_right_after_a_key", "PORT 2\nPORT# none\n", 0, port, 0},
    {"sign_right_after_a_key", "PORT+3\n", 0, port, 3},
    {"key_at_the_end_of_the_file", "PORT 2\nPORT", 0, port, 0},
};

// Takes the fixture through ConfigTest and only the parameter through WithParamInterface, because
// TestWithParam would bring in a second testing::Test base. SetUp and TearDown run around every
// row, so rows cannot affect each other.
class ConfigCases : public ConfigTest, public ::testing::WithParamInterface<config_case> {};

TEST_P(ConfigCases, ReadsAndStores) {
    const config_case& c = GetParam();
    EXPECT_EQ(read(c.content), c.result);
    // Checked for refused files too, since a bad line must neither store its own value nor undo
    // the lines before it.
    EXPECT_EQ(c.get(), c.want);
    // Takes what was written to handle 2 and empties it, so the next call returns only newer
    // output.
    std::string err = fake_take_console(2);
    // An accepted file must be silent. For a refused one only the start of the report is checked
    // here; its exact text is compared in
    // ErrorLinesAreReportedAsTheyStandInTheBufferWithWhatIsWrong.
    if (c.result == 0)
        EXPECT_EQ(err, "");
    else
        EXPECT_EQ(err.substr(0, clear_screen.size()), clear_screen);
}

// The row's name becomes part of the test's name, so it must be unique within its table and hold
// only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigCases, ::testing::ValuesIn(config_cases),
                         [](const auto& row) { return std::string(row.param.name); });
// The first rows of this table put 127 bytes, "PORT 2" and 121 blanks, before text that looks like
// a line. Were that tail read as a line of its own, BAUD 1200 would change the 9600, and Port 1
// would turn the result into -1. The exec: row wants 5 + 200 + 7 = 212 bytes: the prefix, the x's
// and " ANSI 1".
INSTANTIATE_TEST_SUITE_P(WholeLines, ConfigCases, ::testing::ValuesIn(line_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The index of config_com_line is the digit of the key less one, so COM3 is read back with 2. Keys
// without a line give null, as does an index past COM4.
TEST_F(ConfigTest, ComKeysNameEachPortsLine) {
    EXPECT_EQ(read("COM1 /dev/ttyUSB0\n"
                   "COM3 \"exec:ssh bbs.example\"  # a program as the host\n"
                   "COM4=telnet:bbs.example:23\n"),
              0);
    EXPECT_STREQ(config_com_line(0), "/dev/ttyUSB0");
    EXPECT_EQ(config_com_line(1), nullptr);  // the environment's, or the default
    // The quotes are stripped and keep the blank inside the value; the comment after the closing
    // quote is dropped.
    EXPECT_STREQ(config_com_line(2), "exec:ssh bbs.example");
    EXPECT_STREQ(config_com_line(3), "telnet:bbs.example:23");
    EXPECT_EQ(config_com_line(4), nullptr);

    // Forgets the lines stored above, so the refusals below start from nothing.
    config_reset();
    EXPECT_EQ(config_com_line(0), nullptr);
    EXPECT_EQ(read("COM2\n"), -1);  // a key without a line is a bad line
    // The keys end at COM4, so this one is unknown.
    EXPECT_EQ(read("COM5 /dev/ttyS4\n"), -1);
}

TEST_F(ConfigTest, DefaultsHoldWithoutLines) {
    // A lone comment sets nothing, so everything below is a built-in value. ASSERT stops the test
    // here if the read fails, as the values would then prove nothing.
    ASSERT_EQ(read("# nothing\n"), 0);
    EXPECT_EQ(comm_settings.port, 0);
    EXPECT_EQ(comm_settings.baud, 9600);
    EXPECT_EQ(comm_settings.data_bits, 8);
    EXPECT_EQ(comm_settings.stop_bits, 1);
    EXPECT_EQ(comm_settings.parity, 0);
    EXPECT_EQ(comm_settings.xflow, 0);
    EXPECT_EQ(comm_settings.ctsrts, 1);
    EXPECT_EQ(comm_settings.break_ms, 220);
    EXPECT_EQ(comm_settings.flow_timeout_s, 180);
    EXPECT_EQ(screen_settings.backlog_lines, 800);
    EXPECT_EQ(screen_settings.view_lines, 12);
    EXPECT_EQ(screen_settings.color1, 0x0F);
    EXPECT_EQ(screen_settings.color1_back, 0x00);
    EXPECT_EQ(screen_settings.color2, 0x70);
    EXPECT_EQ(screen_settings.color2_back, 0x70);
    EXPECT_EQ(screen_settings.color3, 0xF0);
    EXPECT_EQ(screen_settings.color4, 0xB0);
    EXPECT_EQ(core.lf_wait, 1);
    EXPECT_EQ(core.log_file, nullptr);
    EXPECT_EQ(screen_settings.ansi, 0);
    EXPECT_EQ(screen_settings.host_code, host_code_sjis);
}

// The file names no BACKLOGWIDTH, so the built-in height applies: 12 lines on the 25-row screen of
// the other tests, but only 5 on these 16 rows.
TEST_F(ConfigTest, BuiltInPaneHeightFitsASmallScreen) {
    fake_reset(80, 16);
    // The program has measured the 80x25 screen in SetUp's place, so the new size must be measured
    // again before the file is read.
    screen_measure();
    ASSERT_EQ(read("PORT 1\n"), 0);
    EXPECT_EQ(screen_settings.view_lines, 5);
}

// Compares whole reports: the clear sequence, the file's name and the error text, then the line's
// number and the line as shown, then the reason. An unknown key has a fixed reason; a bad value is
// explained by the key, bad_value and what the key takes.
TEST_F(ConfigTest, ErrorLinesAreReportedAsTheyStandInTheBufferWithWhatIsWrong) {
    const std::string unknown(config_unknown_key, config_unknown_key_len);
    const std::string bad_value(config_bad_value, config_bad_value_len);
    const std::string too_long(config_line_too_long, config_line_too_long_len);
    const std::string baud =
        "BAUD" + bad_value + "115200 57600 38400 19200 9600 4800 2400 1200 300";
    // Each in Shift-JIS, in one language: what a key takes.
    const std::string colours =
        "COLOR2" + bad_value + "0-255 (" + sjis("背景色") + " \x81~ 16 + " + sjis("文字色") + ")";
    // The shown text of a bad value ends where the value ends, before a closing quote, so BAUD
    // "14400" appears without its second quote. Numbering counts every line: in the CR LF row BAUD
    // 7 comes after two comments, two empty lines and PORT 1, which makes it 6. In the long row 59
    // letters and a two-byte character make 61 bytes, over the limit of 60, so the character is
    // left out whole.
    struct {
        std::string content;
        int number;  // the line's, from 1
        std::string shown, reason;
    } cases[] = {
        {"PORT 1\nPort 1 # x\nPORT 2\n", 2, "Port 1 # x", unknown},  // no key: whole
        {"BAUD 14400 # modem\n", 1, "BAUD 14400", baud},             // cut after the value
        {"BAUD \"14400\" x\n", 1, "BAUD \"14400", baud},
        {"STOP\n", 1, "STOP", "STOP" + bad_value + "1 2"},
        {"COLOR2 300\n", 1, "COLOR2 300", colours},
        {"COM1 \"\"\n", 1, "COM1 \"",
         "COM1" + bad_value +
             sjis("デバイスのパス、exec:コマンド、tcp:ホスト:ポート、telnet:ホスト:ポート")},
        {"PARITY 2\n", 1, "PARITY 2", "PARITY" + bad_value + sjis("0 (なし)、1 (奇数)、3 (偶数)")},
        {"PORT 1\n  \t", 2, "  \t", unknown},
        // Comments, empty lines and CR LF ends count as lines.
        {"# one\r\n\r\n  # three\nPORT 1\n\nBAUD 7\n", 6, "BAUD 7", baud},
        // Control bytes are shown, not sent to the terminal as they are.
        {"\x1b]0;x\x07PORT\x01 1\x7f\n", 1, "\\x1b]0;x\\x07PORT\\x01 1\\x7f", unknown},
        {"BAUD 1\x1b[2J\n", 1, "BAUD 1\\x1b[2J", baud},
        // An 8-bit CSI and a lead byte without its trail; a Shift-JIS
        // character stays as it is.
        {"\x9b"
         "2J\x82\xa0\x82\n",
         1, "\\x9b2J\x82\xa0\\x82", unknown},
        // Too long: shown by its first 60 bytes, a character not cut; a long
        // comment before it is one line.
        {"#" + std::string(5000, 'c') + "\n" + std::string(59, 'P') + "\x82\xa0" +
             std::string(5000, 'x') + "\n",
         2, std::string(59, 'P') + "...", too_long},
        {"ANSI 2 # colour\n", 1, "ANSI 2",
         "ANSI" + bad_value + sjis("0 (ふつうの端末)、1 (ANSI/VT100 端末)")},
        {"HOSTCODE jis\n", 1, "HOSTCODE jis", "HOSTCODE" + bad_value + "SJIS EUC-JP UTF-8"},
    };
    for (const auto& c : cases) {
        // Shortened because some contents run past 5000 bytes and would bury the failure message.
        SCOPED_TRACE(c.content.substr(0, 80));
        // Drops what the case before stored, such as the PORT 1 of the first row.
        config_reset();
        EXPECT_EQ(read(c.content), -1);
        EXPECT_EQ(fake_take_console(2), clear_screen + name + line_error + "\n" +
                                            std::to_string(c.number) + line_number + c.shown +
                                            "\n" + c.reason + "\n");
    }
}

// A FIFO or a device in the file's place is refused as a file that cannot
// be opened, at once: neither is opened, so nothing waits for a writer.
TEST_F(ConfigTest, FifoOrDeviceIsRefusedLikeAMissingFile) {
    const std::string fifo = (dir / "FIFO.CNF").string();
    // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link_to_fifo = (dir / "LINK.CNF").string();
    // The refusal has to go by what the link leads to, not by the link itself, which the
    // TO_REAL.CNF case below shows to be allowed.
    fs::create_symlink(fifo, link_to_fifo);
    // /dev/zero opens without trouble but never reaches an end, so it has to be turned away by its
    // kind. The directory gets the same report.
    for (const std::string& bad : {fifo, link_to_fifo, std::string("/dev/zero"), dir.string()}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(config_read(bad.c_str()), -1);
        EXPECT_EQ(fake_take_console(2),
                  bad + open_failed + "\n" + sample_hint + config_sample_path() + "\n");
    }
    // A link to an ordinary file is followed: configurations are often kept elsewhere.
    std::ofstream(dir / "REAL.CNF") << "PORT 3\n";
    fs::create_symlink(dir / "REAL.CNF", dir / "TO_REAL.CNF");
    EXPECT_EQ(config_read((dir / "TO_REAL.CNF").string().c_str()), 0);
    EXPECT_EQ(comm_settings.port, 3);
}

// The sample named is one that is there: the installed one, else, before
// an install, this source tree's.
TEST_F(ConfigTest, MissingFileIsReportedWithTheSampleWhereItIs) {
    std::string missing = (dir / "NONE.CNF").string();
    EXPECT_EQ(config_read(missing.c_str()), -1);
    // The expected sample depends on the machine: the installed path if a regular file is there,
    // else the one found from this source file's own path.
    const std::string sample =
        fs::is_regular_file(TSUBAME_SAMPLE_CONFIG)
            ? TSUBAME_SAMPLE_CONFIG
            : fs::path(__FILE__).parent_path() / "../../../docs/TSUBAME.CNF.sample";
    ASSERT_TRUE(fs::is_regular_file(sample)) << sample;
    // Compared as files and not as text, since the path built here goes through "../" and may be
    // spelled differently from the program's.
    EXPECT_TRUE(fs::equivalent(config_sample_path(), sample)) << config_sample_path();
    EXPECT_EQ(fake_take_console(2),
              missing + open_failed + "\n" + sample_hint + config_sample_path() + "\n");
    // Both paths must be absolute, so that the hint holds whatever directory the program was
    // started in.
    EXPECT_EQ(std::string(TSUBAME_SAMPLE_CONFIG).front(), '/');
    EXPECT_EQ(std::string(config_sample_path()).front(), '/');
}

// Only nothing at all under the name means the built-in settings; whatever
// is there is read, and what cannot be read is reported.
TEST_F(ConfigTest, ReadIfThereTakesOnlyAMissingNameAsTheDefaults) {
    fake_reset(80, 16);
    screen_measure();
    // A missing name succeeds without a report, where config_read returns -1 and prints one.
    EXPECT_EQ(config_read_if_there((dir / "NONE.CNF").string().c_str()), 0);
    EXPECT_EQ(fake_take_console(2), "");
    EXPECT_EQ(comm_settings.port, 0);
    EXPECT_EQ(screen_settings.view_lines, 5);  // the pane still fits the screen

    std::ofstream(name) << "PORT 2\n";
    EXPECT_EQ(config_read_if_there(name.c_str()), 0);
    EXPECT_EQ(comm_settings.port, 2);

    const std::string dangling = (dir / "LINK.CNF").string();
    // The link's target does not exist, but the link does, so the name is taken. A check that
    // followed the link would take this for a missing file and silently use the defaults.
    fs::create_symlink(dir / "GONE.CNF", dangling);
    EXPECT_EQ(config_read_if_there(dangling.c_str()), -1);
    EXPECT_EQ(fake_take_console(2),
              dangling + open_failed + "\n" + sample_hint + config_sample_path() + "\n");
    EXPECT_EQ(config_read_if_there(dir.string().c_str()), -1);  // a directory
    // Discards the report about the directory; only its result matters here.
    fake_take_console(2);
    std::ofstream(name) << "PORT 1\nPort 2\n";
    EXPECT_EQ(config_read_if_there(name.c_str()), -1);
}

// A file's name comes from the environment (the home) or the command line:
// the reports show it with nothing in it that could act on the terminal.
TEST_F(ConfigTest, NamesAreShownEscaped) {
    // name is the file name in raw bytes and shown is how a report must print it. The 0x9b literal
    // is split before "2J" because a hex escape would otherwise swallow the 2 as another digit.
    const struct {
        std::string name, shown;
    } cases[] = {
        {"\x1b]0;pwned\x07.CNF", "\\x1b]0;pwned\\x07.CNF"},  // a title, ended by BEL
        {"\x1b]2;x\x1b\\.CNF", "\\x1b]2;x\\x1b\\.CNF"},      // ended by ST
        {"\x9b"
         "2J\x9b.CNF",
         "\\x9b2J\\x9b.CNF"},                                              // 8-bit CSIs
        {"\x83\x65\x83\x58\x83\x67.CNF", "\x83\x65\x83\x58\x83\x67.CNF"},  // Shift-JIS
    };
    for (const auto& c : cases) {
        const std::string missing = (dir / c.name).string();
        // The directory is put in unescaped, so this relies on the temporary path having no bytes
        // that the reports would escape.
        const std::string shown = dir.string() + "/" + c.shown;
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(config_read(missing.c_str()), -1);
        EXPECT_EQ(fake_take_console(2),
                  shown + open_failed + "\n" + sample_hint + config_sample_path() + "\n");
    }
    // The file exists this time, so the name is shown by the bad-line report, which must escape it
    // just as the cannot-open report does.
    const std::string titled = (dir / "\x1b]0;pwned\x07.CNF").string();
    std::ofstream(titled, std::ios::binary) << "Port 1\n";
    EXPECT_EQ(config_read(titled.c_str()), -1);
    EXPECT_EQ(fake_take_console(2), clear_screen + dir.string() + "/\\x1b]0;pwned\\x07.CNF" +
                                        line_error + "\n1" + line_number + "Port 1\n" +
                                        std::string(config_unknown_key, config_unknown_key_len) +
                                        "\n");
}

// A name too long to read in a message is shown by its start and its end.
TEST_F(ConfigTest, LongNamesAreShortened) {
    const std::string missing = (dir / (std::string(300, 'n') + "\x1b.CNF")).string();
    EXPECT_EQ(config_read(missing.c_str()), -1);
    // The last part of the name as it is shown, with the single ESC byte written as the four
    // characters \x1b.
    const std::string tail = std::string(300, 'n') + "\\x1b.CNF";
    // The cut counts bytes of the real name: the first 80, then the last 60. Those 60 are 55 n's,
    // ESC and ".CNF"; shown, ESC takes four characters instead of one, so the tail is 60 + 3 = 63
    // characters long.
    EXPECT_EQ(fake_take_console(2), missing.substr(0, 80) + "..." +
                                        tail.substr(tail.size() - 60 - 3) + open_failed + "\n" +
                                        sample_hint + config_sample_path() + "\n");
}

// The sample that is installed for users: every line is accepted, and it
// sets up a plain 9600 bit/s line without handshake wires or a log.
TEST_F(ConfigTest, InstalledSampleIsAccepted) {
    const fs::path sample = fs::path(__FILE__).parent_path() / "../../../docs/TSUBAME.CNF.sample";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    // The text after << is evaluated only if the assertion fails. It then names the refused line;
    // on success the console is left untouched for the next check.
    ASSERT_EQ(config_read(sample.string().c_str()), 0) << fake_take_console(2);
    EXPECT_EQ(fake_take_console(2), "");
    EXPECT_EQ(comm_settings.port, 0);
    EXPECT_EQ(comm_settings.baud, 9600);
    EXPECT_EQ(comm_settings.data_bits, 8);
    EXPECT_EQ(comm_settings.stop_bits, 1);
    EXPECT_EQ(comm_settings.parity, 0);
    EXPECT_EQ(comm_settings.xflow, 0);
    // The built-in value is 1, so this 0 shows that the sample's own line was read.
    EXPECT_EQ(comm_settings.ctsrts, 0);
    EXPECT_EQ(core.log_file, nullptr);
}

TEST_F(ConfigTest, LogFileNames) {
    std::string spaced = (dir / "A B.LOG").string();
    // Gives the log something to lose, so that the size of 0 below proves it was emptied and not
    // just created.
    std::ofstream(spaced) << "old contents";
    ASSERT_EQ(read("LOGFILE \"" + spaced + "\" # log\n"), 0);
    ASSERT_NE(core.log_file, nullptr);
    EXPECT_EQ(fs::file_size(spaced), 0u);  // an existing log is emptied

    // Closes the first log and clears core.log_file, so the pointer checked below comes from the
    // second read.
    config_reset();
    ASSERT_EQ(read("LOGFILE=" + spaced + "\n"), 0);
    EXPECT_NE(core.log_file, nullptr);
    EXPECT_TRUE(fs::exists(dir / "A"));  // unquoted, the name ends at the blank
}

TEST_F(ConfigTest, LogFileThatCannotBeCreatedMeansNoLog) {
    // The directory "no" does not exist, so the log cannot be created. This is not treated as a
    // bad line: the result is 0, nothing is printed, and the PORT line after it still counts.
    EXPECT_EQ(read("LOGFILE " + (dir / "no" / "x.log").string() + "\nPORT 1\n"), 0);
    EXPECT_EQ(core.log_file, nullptr);
    EXPECT_EQ(comm_settings.port, 1);
    EXPECT_EQ(fake_take_console(2), "");
}

// Descriptors this process has open.
int open_files() {
    int n = 0;
    // Walking the directory opens a descriptor that is counted as well. It is there in every call,
    // so only the difference between two results means anything.
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

TEST_F(ConfigTest, LaterLogFileLineReplacesTheEarlierLog) {
    std::string first = (dir / "1.LOG").string(), second = (dir / "2.LOG").string();
    std::ofstream(first) << "kept";
    // Taken before the read, so that a log opened for the first line and never closed would show
    // up as one descriptor too many.
    const int before = open_files();
    ASSERT_EQ(read("LOGFILE " + first + "\nLOGFILE " + second + "\n"), 0);
    ASSERT_NE(core.log_file, nullptr);
    EXPECT_EQ(open_files(), before + 1);  // one log open
    ASSERT_EQ(dos_write(core.log_file, "xyz", 3), 3);
    // Needed before the sizes are read: the 3 bytes of "xyz" are checked on the closed file.
    config_reset();                       // closes the log
    EXPECT_EQ(fs::file_size(first), 4u);  // the earlier line's file is left alone
    EXPECT_EQ(fs::file_size(second), 3u);

    // A later line naming a file that cannot be created leaves no log.
    ASSERT_EQ(read("LOGFILE " + first + "\nLOGFILE " + (dir / "no" / "x").string() + "\n"), 0);
    EXPECT_EQ(core.log_file, nullptr);
}

// LOGAPPEND decides however the lines are ordered; a file with a bad line
// opens no log at all.
TEST_F(ConfigTest, LogAppendKeepsWhatTheLogHeld) {
    struct append_case {
        const char* name;
        std::string lines;  // before and after the LOGFILE line
        int result;
        std::string after;  // the log's content once "new" was written, "-" for no log
    };
    const std::string log = (dir / "A.LOG").string();
    const std::string at = "LOGFILE " + log + "\n";
    for (const append_case& c : {
             append_case{"default empties", at, 0, "new"},
             append_case{"append before", "LOGAPPEND 1\n" + at, 0, "oldnew"},
             append_case{"append after", at + "LOGAPPEND=1 # keep\n", 0, "oldnew"},
             append_case{"append off again", "LOGAPPEND 1\n" + at + "LOGAPPEND 0\n", 0, "new"},
             append_case{"bad value", at + "LOGAPPEND 2\n", -1, "-"},
             append_case{"bad line after", "LOGAPPEND 1\n" + at + "PORT 9\n", -1, "-"},
         }) {
        SCOPED_TRACE(c.name);
        // Written anew for every row, because the rows before it emptied or extended the file.
        std::ofstream(log, std::ios::binary | std::ios::trunc) << "old";
        ASSERT_EQ(read(c.lines), c.result);
        fake_take_console(2);
        if (c.after == "-") {
            EXPECT_EQ(core.log_file, nullptr);
            // Still the 3 bytes of "old". In the "bad line after" row the bad line follows
            // LOGFILE, so the file must not be opened, let alone emptied, until all lines have
            // been read.
            EXPECT_EQ(fs::file_size(log), 3u);
        } else {
            ASSERT_NE(core.log_file, nullptr);
            ASSERT_EQ(dos_write(core.log_file, "new", 3), 3);
            // Closes the log first, so that the file read back next is complete: "old" and "new"
            // with appending, "new" alone without.
            config_reset();
            std::ifstream in(log, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after);
        }
        // Also covers the rows without a log, so that no LOGAPPEND 1 is carried over into the next
        // row.
        config_reset();
    }
}

}  // namespace
