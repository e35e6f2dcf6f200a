// The device-console options: the line-end maps, the time stamps of lines cut
// anywhere between reads, the hex view's rows, the hex send's parser, and
// the terminal loop with them on over the fake machine (what the host gets
// and when, what the screen and the log show).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/actions.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/console.h"
#include "core/hex_send.h"
#include "core/line_maps.h"
#include "core/program.h"
#include "core/stamps.h"
#include "core/startup.h"
#include "platform/common/machine_internal.h"
#include "platform/keycodes.h"
#include "screen/ansi.h"
#include "screen/hexview.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "serial/com.h"
#include "session_fixture.h"
#include "tsubame_core_menu_texts.h"

namespace {

std::string bytes_of(const uint8_t* p, int n) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// ---- maps -------------------------------------------------------------------

TEST(LineMaps, ReceivedRunsCutAnywhere) {
    struct row {
        const char* list;
        std::string in;
        std::string out;
    } rows[] = {
        {"", "a\rb\nc\r\n\x7f", "a\rb\nc\r\n\x7f"},
        {"lfcrlf", "a\nb\r\nc\n\n", "a\r\nb\r\nc\r\n\r\n"},
        {"crlf", "a\rb\r\n", "a\r\nb\r\n\n"},
        {"igncr", "a\r\nb\r", "a\nb"},
        {"ignlf", "a\r\nb\n", "a\rb"},
        {"delbs", "ab\x7f\x7f", "ab\b\b"},
        // A CR dropped still keeps its LF from being bare.
        {"igncr,lfcrlf", "a\r\nb\n", "a\nb\r\n"},
        {"ignlf,crlf", "a\r\n", "a\r\n"},
    };
    for (const row& r : rows) {
        uint8_t maps = 0xFF;
        ASSERT_EQ(imap_parse(r.list, &maps), 0) << r.list;
        // Whole, and cut at every place: the CR before a cut still counts.
        for (size_t cut = 0; cut <= r.in.size(); ++cut) {
            imap_state state = {};
            uint8_t out[64];
            const auto* in = reinterpret_cast<const uint8_t*>(r.in.data());
            int n = imap_apply(maps, &state, in, static_cast<int>(cut), out);
            n += imap_apply(maps, &state, in + cut, static_cast<int>(r.in.size() - cut), out + n);
            EXPECT_EQ(bytes_of(out, n), r.out) << r.list << " cut at " << cut;
        }
    }
}

TEST(LineMaps, SentBytes) {
    struct row {
        const char* list;
        uint8_t in;
        std::string out;
    } rows[] = {
        {"", '\r', "\r"},         {"crlf", '\r', "\r\n"},        {"crcrlf", '\r', "\r\n"},
        {"lf", '\r', "\n"},       {"crlf,lf", '\r', "\r\n"},     {"delbs", 0x7F, "\b"},
        {"bsdel", '\b', "\x7f"},  {"bsdel,delbs", '\b', "\x7f"}, {"crlf", '\n', "\n"},
        {"crlf,bsdel", 'A', "A"},
    };
    for (const row& r : rows) {
        uint8_t maps = 0xFF;
        ASSERT_EQ(omap_parse(r.list, &maps), 0) << r.list;
        uint8_t out[2];
        int n = omap_byte(maps, r.in, out);
        EXPECT_EQ(bytes_of(out, n), r.out) << r.list << " " << int(r.in);
    }
}

TEST(LineMaps, ListsWithAFaultChangeNothing) {
    for (const char* list : {"lf crlf", "crlf,", ",crlf", "crlf,,igncr", "CRLF", "bsdel", "x"}) {
        uint8_t maps = 0x5A;
        EXPECT_EQ(imap_parse(list, &maps), -1) << list;
        EXPECT_EQ(maps, 0x5A);
    }
    for (const char* list : {"igncr", "crlf,lfcrlf", "cr"}) {
        uint8_t maps = 0x5A;
        EXPECT_EQ(omap_parse(list, &maps), -1) << list;
        EXPECT_EQ(maps, 0x5A);
    }
}

// ---- stamps -----------------------------------------------------------------

stamp_moment moment_at(uint32_t ms_of_day, uint64_t mono_ms) {
    return {{{2024, 2, 29}, ms_of_day}, mono_ms};
}

// Runs of text, each with the monotonic ms it was read at, through one
// tracker; the wall clock runs with the monotonic one from 11:59:59.000.
std::string stamped(stamp_format f, const std::vector<std::pair<std::string, uint64_t>>& runs,
                    int out_size = 256) {
    stamp_tracker t = {};
    std::string all;
    for (const auto& [text, ms] : runs) {
        const auto* in = reinterpret_cast<const uint8_t*>(text.data());
        int n = static_cast<int>(text.size());
        while (n > 0) {
            uint8_t out[256];
            int used = 0;
            int k = stamps_apply(f, &t, moment_at(43199000 + static_cast<uint32_t>(ms), ms), in, n,
                                 out, out_size, &used);
            EXPECT_GT(used, 0);
            all += bytes_of(out, k);
            in += used;
            n -= used;
        }
    }
    return all;
}

TEST(Stamps, EachLineTheMomentOfItsFirstByte) {
    // A line starts with the byte after its end, in whichever read it comes;
    // the LF of a CR LF cut between reads ends the line the CR ended.
    EXPECT_EQ(stamped(stamp_format::time, {{"one\r", 0}, {"\ntw", 250}, {"o\r\nthree", 600}}),
              "11:59:59.000 one\r\n11:59:59.250 two\r\n11:59:59.600 three");
    EXPECT_EQ(stamped(stamp_format::time, {{"a\r", 0}, {"", 5}, {"\n", 10}, {"b", 999}}),
              "11:59:59.000 a\r\n11:59:59.999 b");
    // A bare LF ends a line, and so does a CR alone; CR CR LF is a blank line.
    EXPECT_EQ(stamped(stamp_format::time, {{"a\nb\rc\r\r\nd", 7}}),
              "11:59:59.007 a\n11:59:59.007 b\r11:59:59.007 c\r11:59:59.007 \r\n11:59:59.007 d");
    // Nothing comes of an end with no line after it yet.
    EXPECT_EQ(stamped(stamp_format::time, {{"a\r\n", 0}}), "11:59:59.000 a\r\n");
    EXPECT_EQ(stamped(stamp_format::off, {{"a\r\nb", 0}}), "a\r\nb");
}

TEST(Stamps, IsoAndDelta) {
    EXPECT_EQ(stamped(stamp_format::iso, {{"x\r\n", 0}, {"y", 1001}}),
              "2024-02-29T11:59:59.000 x\r\n2024-02-29T12:00:00.001 y");
    // Each line from the first byte of the line before it.
    EXPECT_EQ(stamped(stamp_format::delta, {{"a\r\n", 100}, {"b\r\n", 350}, {"c", 62350}}),
              "+0.000 a\r\n+0.250 b\r\n+62.000 c");
}

TEST(Stamps, AStampAndItsByteGoWholeIntoASmallBuffer) {
    // 13 bytes of stamp and the byte after it: 14 at least, else nothing.
    stamp_tracker t = {};
    uint8_t out[20];
    int used = -1;
    const auto* in = reinterpret_cast<const uint8_t*>("ab\rc");
    EXPECT_EQ(stamps_apply(stamp_format::time, &t, moment_at(0, 0), in, 4, out, 13, &used), 0);
    EXPECT_EQ(used, 0);
    for (int size = 14; size <= 20; ++size) {
        stamp_tracker fresh = {};
        std::string all;
        const uint8_t* p = in;
        int n = 4;
        while (n > 0) {
            int k =
                stamps_apply(stamp_format::time, &fresh, moment_at(0, 0), p, n, out, size, &used);
            ASSERT_GT(used, 0) << size;
            all += bytes_of(out, k);
            p += used;
            n -= used;
        }
        EXPECT_EQ(all, "00:00:00.000 ab\r00:00:00.000 c") << size;
    }
}

TEST(Stamps, FormatNames) {
    stamp_format f = stamp_format::time;
    EXPECT_EQ(stamp_format_parse("delta", &f), 0);
    EXPECT_EQ(f, stamp_format::delta);
    for (const char* bad : {"", "TIME", "times", "iso8601"}) {
        EXPECT_EQ(stamp_format_parse(bad, &f), -1) << bad;
        EXPECT_EQ(f, stamp_format::delta);
    }
}

// ---- the hex send's parser ------------------------------------------------

TEST(HexParse, BytesAndFaults) {
    struct row {
        const char* text;
        int result;  // the count, or the error
        std::string bytes;
        int bad;
    } rows[] = {
        {"", 0, "", 0},
        {"  ", 0, "", 0},
        {"41", 1, "A", 0},
        {"4142 0d0A", 4, "AB\r\n", 0},
        {" 00 ff\tFe ", 3, std::string("\0\xff\xfe", 3), 0},
        {"4", hex_lone_digit, "", 0},
        {"41 4 42", hex_lone_digit, "", 3},
        {"414", hex_lone_digit, "", 2},
        {"4g", hex_bad_digit, "", 1},
        {"41 x2", hex_bad_digit, "", 3},
        {"0x41", hex_bad_digit, "", 1},
        {"41,42", hex_bad_digit, "", 2},
        {"\x82\xa0", hex_bad_digit, "", 0},  // a Shift-JIS character
    };
    for (const row& r : rows) {
        uint8_t out[16];
        int bad = -1;
        int n = hex_parse(r.text, out, static_cast<int>(sizeof out), &bad);
        EXPECT_EQ(n, r.result) << r.text;
        if (n >= 0) {
            EXPECT_EQ(bytes_of(out, n), r.bytes) << r.text;
        } else {
            EXPECT_EQ(bad, r.bad) << r.text;
        }
    }
}

// ---- the hex view's rows --------------------------------------------------

TEST(HexViewRows, PairsBlanksAndAscii) {
    char row[hexview_row_chars];
    const uint8_t full[16] = {'H', 'i', 0x00, 0x0D, 0x0A, 0x7F, 0x80, 0xFF,
                              ' ', '~', 0x1B, '0',  '1',  '2',  '3',  0x82};
    hexview_format_row(full, 16, row);
    EXPECT_EQ(std::string(row, hexview_row_chars),
              "48 69 00 0D 0A 7F 80 FF 20 7E 1B 30 31 32 33 82  Hi...... ~.0123.");
    hexview_format_row(full, 3, row);
    EXPECT_EQ(std::string(row, hexview_row_chars),
              "48 69 00" + std::string(39, ' ') + "  Hi." + std::string(13, ' '));
}

// ---- the loop with the options on -----------------------------------------

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each byte the UART was given, with the fake clock's ms when it went.
std::vector<std::pair<uint64_t, uint8_t>> sent_at;
void record_thr(uint16_t port, uint8_t value) {
    if (port == 0x3F8) sent_at.emplace_back(fake_now_ms(), value);
}

class ConsoleLoop : public SessionTest {
   protected:
    void SetUp() override {
        SessionTest::SetUp();
        queue[0] = -1;
        sent_at.clear();
    }
    void TearDown() override {
        machine_set_port_out_hook(nullptr);
        SessionTest::TearDown();
    }
    // One turn: what the line brought shown, the next key taken and queued.
    void turn() {
        uint16_t key = terminal_pump(queue);
        main_loop_turn(key, queue);
    }
    void receive(const std::string& bytes) {
        fake_line_push(0, bytes);
        fake_deliver();
        turn();
    }
    void open_log() {
        core.log_file = dos_open("LOG", "w+b");
        ASSERT_NE(core.log_file, nullptr);
    }
    std::string log_text() {
        log_catch_up();
        return read_file("LOG");
    }
    int16_t queue[key_queue_size];
};

TEST_F(ConsoleLoop, NoneSetSendsAndShowsAsAlways) {
    EXPECT_FALSE(console_shapes_received());
    open_log();
    fake_keys("a\r");
    turn();
    turn();
    turn();
    EXPECT_EQ(fake_line_take_sent(0), "a\r");
    receive("x\ny\r\nz");
    EXPECT_EQ(fake_screen_row(1).substr(0, 3), "xy ");
    EXPECT_EQ(fake_screen_row(2).substr(0, 2), "z ");
    EXPECT_EQ(log_text(), "x\ny\r\nz");
}

TEST_F(ConsoleLoop, StampsInThePlainTerminalTheBacklogAndTheLog) {
    console_settings.stamps = stamp_format::time;
    open_log();
    receive("first\r");
    fake_advance_ms(1234);
    receive("\nsecond");
    // 13:45:30 is the fake's clock at power-on; the line's stamp is its
    // first byte's, the LF after the cut belongs to the line before.
    EXPECT_EQ(fake_screen_row(1).substr(0, 19), "13:45:30.000 first ");
    EXPECT_EQ(fake_screen_row(2).substr(0, 20), "13:45:31.234 second ");
    EXPECT_EQ(log_text(), "13:45:30.000 first\r\n13:45:31.234 second");
    ASSERT_GE(backlog_held(), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(backlog_text(-1)), backlog_length(-1)),
              "13:45:30.000 first");
}

TEST_F(ConsoleLoop, TheAnsiTerminalsScreenIsTheHostsOnlyItsLogIsStamped) {
    com_close();
    program_reset();
    screen_settings.ansi = 1;
    screen_measure();
    ASSERT_EQ(screen_setup(), 0);
    ASSERT_EQ(com_open(&comm_settings), 0);
    console_settings.stamps = stamp_format::delta;
    open_log();
    receive("\x1b[1mA\x1b[m\r\n");
    fake_advance_ms(40);
    receive("B");
    EXPECT_EQ(fake_screen_row(1).substr(0, 2), "A ");
    EXPECT_EQ(fake_screen_row(2).substr(0, 2), "B ");
    EXPECT_EQ(log_text(), "+0.000 \x1b[1mA\x1b[m\r\n+0.040 B");
}

TEST_F(ConsoleLoop, MapsOnTheirOwnPathsOnly) {
    console_settings.imap = imap_lfcrlf;
    console_settings.omap = omap_crlf | omap_bsdel;
    open_log();
    receive("one\ntwo");
    EXPECT_EQ(fake_screen_row(1).substr(0, 4), "one ");
    EXPECT_EQ(fake_screen_row(2).substr(0, 4), "two ");
    EXPECT_EQ(log_text(), "one\r\ntwo");
    fake_keys("a\b\r");
    for (int i = 0; i < 4; ++i) turn();
    EXPECT_EQ(fake_line_take_sent(0), "a\x7f\r\n");
}

TEST_F(ConsoleLoop, EchoShowsWhatWentOutAfterItsMap) {
    console_settings.echo = 1;
    console_settings.omap = omap_crlf;
    open_log();
    fake_keys("hi\r");
    for (int i = 0; i < 4; ++i) turn();
    EXPECT_EQ(fake_line_take_sent(0), "hi\r\n");
    EXPECT_EQ(fake_screen_row(1).substr(0, 3), "hi ");
    EXPECT_EQ(fake_cursor().row, 2);
    EXPECT_EQ(log_text(), "hi\r\n");
}

TEST_F(ConsoleLoop, EchoedLineFeedIsNoLineFeedFromTheHost) {
    // Auto-type waits for the host's LF: the echo of its own CR LF must not
    // end the wait.
    console_settings.echo = 1;
    console_settings.omap = omap_crlf;
    std::ofstream("AUTO", std::ios::binary) << "a\rb";
    core.autotype_file = dos_open("AUTO", "rb");
    for (int i = 0; i < 6; ++i) turn();
    EXPECT_EQ(fake_line_take_sent(0), "a\r\n");
    receive("\n");
    turn();
    turn();
    EXPECT_EQ(fake_line_take_sent(0), "b");
}

TEST_F(ConsoleLoop, PacingBetweenBytesAndAfterEachCr) {
    console_settings.char_delay = 30;
    console_settings.line_delay = 200;
    console_settings.omap = omap_crlf;
    machine_set_port_out_hook(record_thr);
    const int16_t list[] = {'a', 'b', '\r', 'c', -1};
    const uint64_t start = fake_now_ms();
    terminal_pump(list);
    ASSERT_EQ(sent_at.size(), 5u);
    const std::string order = {
        static_cast<char>(sent_at[0].second), static_cast<char>(sent_at[1].second),
        static_cast<char>(sent_at[2].second), static_cast<char>(sent_at[3].second),
        static_cast<char>(sent_at[4].second)};
    EXPECT_EQ(order, "ab\r\nc");
    EXPECT_EQ(sent_at[0].first, start);
    // A CR LF is the end of one CR: the line delay follows its LF.
    const uint64_t gaps[] = {30, 30, 30, 230};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sent_at[i + 1].first - sent_at[i].first, gaps[i]) << "after byte " << i;
    // A slow typist waits for nothing: the pace counts from the byte before.
    fake_advance_ms(500);
    sent_at.clear();
    const int16_t one[] = {'d', -1};
    const uint64_t later = fake_now_ms();
    terminal_pump(one);
    ASSERT_EQ(sent_at.size(), 1u);
    EXPECT_EQ(sent_at[0].first, later);
}

TEST_F(ConsoleLoop, PacingHaltsWithTheKeysLive) {
    console_settings.char_delay = 5000;
    const int16_t list[] = {'a', 'b', -1};
    fake_keys("x");
    fake_key(key_alt_q);
    try {
        terminal_pump(list);
        FAIL() << "Alt-Q did not quit during the wait";
    } catch (const fake_exit& e) {
        EXPECT_EQ(e.status, 0);
    }
    // Quit within a tick of the wait's start, with only the first byte out.
    EXPECT_LT(fake_now_ms(), 100u);
    EXPECT_EQ(fake_line_take_sent(0), "a");
}

TEST_F(ConsoleLoop, HexSendSendsExactlyTheBytes) {
    console_settings.omap = omap_crlf;
    console_settings.echo = 1;
    answers = {"41 42 0d 00\r"};
    char buffer[key_buffer_size] = {};
    EXPECT_EQ(command_key(key_scan(key_alt_n), buffer), 0);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_TRUE(shows(screens[0], 21, 10, hex_send_title));
    EXPECT_EQ(fake_line_take_sent(0), std::string("AB\r\0", 4));
    EXPECT_EQ(fake_screen_row(1).substr(0, 2), "  ") << "hex send is not echoed";
}

TEST_F(ConsoleLoop, HexSendShowsAFaultAndSendsNothing) {
    answers = {"41 4G\r", " ", "\x1b"};
    char buffer[key_buffer_size] = {};
    command_key(key_scan(key_alt_n), buffer);
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_TRUE(shows_anywhere(screens[1], "\"G\" (5")) << screens[1][12];
    EXPECT_TRUE(shows(screens[2], 21, 10, hex_send_title)) << "the prompt comes back";
    EXPECT_EQ(fake_line_take_sent(0), "");
    // While a send waits there is no prompt at all.
    fake_keys("41\r");
    EXPECT_EQ(command_key(key_scan(key_alt_n), nullptr), 0);
    EXPECT_EQ(fake_keys_pending(), 3u);
}

TEST_F(ConsoleLoop, HexViewRowsAcrossRunsAndTheTextBeneath) {
    open_log();
    receive("before\r");
    const std::string text_row = fake_screen_row(1);
    command_key(key_scan(key_alt_h), nullptr);
    ASSERT_TRUE(hexview_active());
    EXPECT_EQ(fake_screen_row(1), std::string(80, ' '));
    receive("0123456");
    receive("789abcdef\r\nXY");
    EXPECT_EQ(fake_screen_row(1).substr(0, hexview_row_chars),
              "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef");
    EXPECT_EQ(fake_screen_row(2).substr(0, 12), "0D 0A 58 59 ");
    EXPECT_EQ(fake_screen_row(2).substr(49, 4), "..XY");
    EXPECT_EQ(fake_cursor().row, 2);
    EXPECT_EQ(fake_cursor().col, 12);
    // The log and the backlog have the text as always.
    EXPECT_EQ(log_text(), "before\r0123456789abcdef\r\nXY");
    command_key(key_scan(key_alt_h), nullptr);
    EXPECT_FALSE(hexview_active());
    EXPECT_EQ(fake_screen_row(1), text_row);
    EXPECT_EQ(fake_screen_row(2).substr(0, 17), "0123456789abcdef ");
    EXPECT_EQ(fake_screen_row(3).substr(0, 3), "XY ");
    EXPECT_EQ(fake_cursor().row, 3);
    EXPECT_EQ(fake_cursor().col, 2);
}

TEST_F(ConsoleLoop, HexViewOverTheAnsiTerminalWhichGoesOnUnseen) {
    com_close();
    program_reset();
    screen_settings.ansi = 1;
    screen_measure();
    ASSERT_EQ(screen_setup(), 0);
    ASSERT_EQ(com_open(&comm_settings), 0);
    receive("top\r\n");
    command_key(key_scan(key_alt_h), nullptr);
    receive("\x1b[5;3Hthere");
    EXPECT_EQ(fake_screen_row(1).substr(0, 14), "1B 5B 35 3B 33");
    EXPECT_EQ(fake_screen_row(5).substr(0, 10), std::string(10, ' '));
    command_key(key_scan(key_alt_h), nullptr);
    EXPECT_EQ(fake_screen_row(1).substr(0, 4), "top ");
    EXPECT_EQ(fake_screen_row(5).substr(0, 8), "  there ");
    EXPECT_EQ(fake_cursor().row, 5);
    EXPECT_EQ(fake_cursor().col, 7);
}

TEST_F(ConsoleLoop, LineNewsGoesBeneathTheHexViewAndStartsAStampedLine) {
    console_settings.stamps = stamp_format::time;
    receive("half");
    command_key(key_scan(key_alt_h), nullptr);
    fake_line_lose(0);
    turn();
    const std::string hex_row = fake_screen_row(1);
    EXPECT_EQ(hex_row, std::string(80, ' '));
    command_key(key_scan(key_alt_h), nullptr);
    fake_line_back(0);
    turn();
    receive("next");
    EXPECT_EQ(fake_screen_row(1).substr(0, 17), "13:45:30.000 half");
    EXPECT_EQ(fake_screen_row(4).substr(0, 17), "13:45:30.000 next");
}

TEST_F(ConsoleLoop, HexViewScrollsAtTheRegionsFoot) {
    command_key(key_scan(key_alt_h), nullptr);
    // 23 rows of 16 fill rows 1 to 22; the 24th row scrolls the region.
    std::string bytes;
    for (int row = 0; row < 24; ++row) bytes += std::string(16, static_cast<char>('A' + row));
    receive(bytes);
    EXPECT_EQ(fake_screen_row(1).substr(0, 2), "43");
    EXPECT_EQ(fake_screen_row(22).substr(0, 2), "58");
    EXPECT_EQ(fake_screen_row(23), std::string(80, ' '));
    EXPECT_EQ(fake_screen_row(0).substr(0, 8), " TSUBAME");
}

}  // namespace
