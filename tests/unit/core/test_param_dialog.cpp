// The line-parameter dialog over the fake machine: what each choice does to
// the line and the settings, what the menus show, and the fall-back when a
// port cannot be opened.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/console.h"
#include "core/options.h"
#include "core/param_dialog.h"
#include "core/status.h"
#include "platform/common/machine_internal.h"
#include "platform/fake/fake.h"
#include "platform/hostcode.h"
#include "program_reset.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/window.h"
#include "serial/com.h"
#include "serial/com_record.h"

namespace {

constexpr uint8_t vector_user_tick = pc_vector_user_tick;
constexpr uint8_t attr_chosen = 0xF0;
constexpr int field_row = 2;   // the field menu's first item
constexpr int label_col = 23;  // the field menu's labels
constexpr int value_col = 44;  // a value menu's labels
constexpr int box_text_row = 12;

const char* const field_names[] = {" ポート   > ", " 速度     > ", " データ   > ", " ストップ > ",
                                   " パリティ > ", " フロー   > ", " 時刻印   > ", " エコー   > "};
const char field_keys[] = "CBDSPFTE";
constexpr int field_count = 8;

struct screen_shot {
    std::vector<screen_cell> cells;
    int cols = 0;

    // len bytes from (col, row), as UTF-8.
    std::string text(int col, int row, int len) const {
        std::string sjis;
        for (int i = 0; i < len; ++i) sjis += static_cast<char>(cells[row * cols + col + i].ch);
        return sjis_to_utf8(sjis.data(), sjis.size());
    }
    uint8_t attr(int col, int row) const { return cells[row * cols + col].attr; }
    std::string field_label(int f) const { return text(label_col, field_row + f, 18); }
    // The field menu's highlighted item, or -1.
    int chosen_field() const {
        for (int f = 0; f < field_count; ++f) {
            if (attr(label_col, field_row + f) == attr_chosen) return f;
        }
        return -1;
    }
};

screen_shot take_shot() {
    screen_shot s;
    s.cols = scr.screen_cols;
    for (int row = 0; row < scr.screen_rows; ++row) {
        for (int col = 0; col < scr.screen_cols; ++col)
            s.cells.push_back(fake_screen_cell(col, row));
    }
    return s;
}

// Keys are fed one chunk at a time: each time the program waits for a key
// with the previous chunk used up, the screen is recorded and the next chunk
// is queued. The hook sits under the driver's tick handler, which chains to it.
std::deque<std::string> script;
std::vector<screen_shot> shots;

void feed_when_idle() {
    if (script.empty() || fake_keys_pending() != 0) return;
    shots.push_back(take_shot());
    fake_keys(script.front());
    script.pop_front();
}

class ParamDialog : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_program_for_tests();
        ASSERT_EQ(screen_setup(), 0);
        script.clear();
        shots.clear();
        set_vector(vector_user_tick, feed_when_idle);
        ASSERT_EQ(com_open(&comm_settings), 0);
    }
    void TearDown() override {
        com_close();
        set_vector(vector_user_tick, nullptr);
        test_program_reset();
    }

    // Runs the dialog over the chunks of keys ("\x1b" is Esc); shots[i] is
    // the screen before chunk i. The screen must come back as it was.
    void run(std::deque<std::string> chunks) {
        screen_shot before = take_shot();
        script = std::move(chunks);
        param_dialog();
        EXPECT_TRUE(script.empty()) << "the dialog ended early";
        EXPECT_EQ(fake_keys_pending(), 0u) << "the dialog ended before its keys were used";
        screen_shot after = take_shot();
        for (int row = 0; row < scr.screen_rows; ++row) {
            EXPECT_EQ(after.text(0, row, scr.screen_cols), before.text(0, row, scr.screen_cols))
                << "row " << row;
        }
    }

    // The host's bytes, taken into the ring until nothing moves.
    void receive(int port, const std::string& bytes) {
        fake_line_push(port, bytes);
        for (int i = 0; i < 100000; ++i) {
            size_t pending = fake_line_pending(port);
            uint16_t count = com_pending();
            fake_deliver();
            if (fake_line_pending(port) == pending && com_pending() == count) return;
        }
    }
};

// ---- what each choice does ------------------------------------------------

struct choice_case {
    const char* keys;   // typed in the field menu
    int field;          // the field the menu comes back on
    const char* shown;  // that field's value label then
    int port;
    uint32_t bps;
    uint8_t lcr;
    uint16_t ctsrts;
    uint16_t xflow;
    bool reopened;  // the ring's bytes are gone
};

// Keys as typed, Esc spelled out.
std::string shown_keys(const std::string& keys) {
    std::string s;
    for (char c : keys) s += c == '\x1b' ? std::string("<Esc>") : std::string(1, c);
    return s;
}

void PrintTo(const choice_case& c, std::ostream* os) {
    *os << shown_keys(c.keys);
}

class ParamChoice : public ParamDialog, public ::testing::WithParamInterface<choice_case> {};

TEST_P(ParamChoice, ReachesTheLineAndTheSettings) {
    const choice_case& c = GetParam();
    receive(0, "abc");
    ASSERT_EQ(com_pending(), 3);

    run({c.keys, "\x1b"});

    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[1].field_label(c.field), std::string(field_names[c.field]) + c.shown);
    EXPECT_EQ(shots[1].chosen_field(), c.field);

    ASSERT_TRUE(com_is_open());
    EXPECT_EQ(comm_settings.port, c.port);
    EXPECT_EQ(comm_settings.baud, static_cast<int32_t>(c.bps));
    EXPECT_TRUE(fake_line_open(c.port));
    if (c.port != 0) {
        EXPECT_FALSE(fake_line_open(0));
    }
    EXPECT_EQ(fake_line_bps(c.port), c.bps);
    EXPECT_EQ(fake_line_lcr(c.port), c.lcr);
    EXPECT_EQ(com_record_for_tests()->lcr, c.lcr);
    EXPECT_EQ(fake_line_mcr(c.port) & 0x03, 0x03) << "DTR and RTS stay raised";
    EXPECT_EQ(com_record_for_tests()->ctsrts, c.ctsrts);
    EXPECT_EQ(com_record_for_tests()->xflow, c.xflow);
    EXPECT_EQ(com_pending(), c.reopened ? 0 : 3);

    // The settings hold every choice: a later opening programs the same line.
    com_close();
    ASSERT_EQ(com_open(&comm_settings), 0);
    EXPECT_EQ(fake_line_bps(c.port), c.bps);
    EXPECT_EQ(fake_line_lcr(c.port), c.lcr);
    EXPECT_EQ(com_record_for_tests()->ctsrts, c.ctsrts);
    EXPECT_EQ(com_record_for_tests()->xflow, c.xflow);
}

// Defaults: port 0, 9600, 8 data bits, 1 stop bit, no parity, CTS/RTS.
INSTANTIATE_TEST_SUITE_P(
    Choices, ParamChoice,
    ::testing::Values(choice_case{"P1", 4, " 偶数 ", 0, 9600, 0x1B, 1, 0, true},
                      choice_case{"P0", 4, " 奇数 ", 0, 9600, 0x0B, 1, 0, true},
                      choice_case{"P2", 4, " なし ", 0, 9600, 0x03, 1, 0, true},
                      choice_case{"D7", 2, "  ７  ", 0, 9600, 0x02, 1, 0, true},
                      choice_case{"S2", 3, "  ２  ", 0, 9600, 0x07, 1, 0, true},
                      choice_case{"C1", 0, "  １  ", 1, 9600, 0x03, 1, 0, true},
                      choice_case{"B5", 1, " 19200", 0, 19200, 0x03, 1, 0, false},
                      choice_case{"B0", 1, "   300", 0, 300, 0x03, 1, 0, false},
                      choice_case{"B6", 1, " 38400", 0, 38400, 0x03, 1, 0, false},
                      choice_case{"B7", 1, " 57600", 0, 57600, 0x03, 1, 0, false},
                      choice_case{"B8", 1, "115200", 0, 115200, 0x03, 1, 0, false},
                      choice_case{"FS", 5, "ソフト", 0, 9600, 0x03, 0, 1, false},
                      choice_case{"FN", 5, " なし ", 0, 9600, 0x03, 0, 0, false},
                      choice_case{"FB", 5, " 両方 ", 0, 9600, 0x03, 1, 1, false},
                      // a flow choice survives a later reopening
                      choice_case{"FSC0", 0, "  ０  ", 0, 9600, 0x03, 0, 1, true},
                      // Esc in a value list: the reopening fields still reopen
                      choice_case{"C\x1b", 0, "  ０  ", 0, 9600, 0x03, 1, 0, true},
                      choice_case{"D\x1b", 2, "  ８  ", 0, 9600, 0x03, 1, 0, true},
                      choice_case{"B\x1b", 1, "  9600", 0, 9600, 0x03, 1, 0, false},
                      choice_case{"F\x1b", 5, "ハード", 0, 9600, 0x03, 1, 0, false},
                      // the stamps and the echo need no reopening
                      choice_case{"TI", 6, " 日時 ", 0, 9600, 0x03, 1, 0, false},
                      choice_case{"EE", 7, " あり ", 0, 9600, 0x03, 1, 0, false}));

TEST_F(ParamDialog, StampsAndEchoTakeEffectAtOnce) {
    run({"TD", "EE", "\x1b"});
    EXPECT_EQ(console_settings.stamps, stamp_format::delta);
    EXPECT_EQ(console_settings.echo, 1);
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[1].field_label(6), " 時刻印   >  間隔 ");
    run({"TN", "\x1b"});
    EXPECT_EQ(console_settings.stamps, stamp_format::off);
}

TEST_F(ParamDialog, SpeedRewritesTheDivisorOnly) {
    fake_take_trace();
    run({"B5", "\x1b"});
    // DLAB on, divisor 6 (high byte 0), DLAB off; nothing else reaches the UART.
    std::vector<std::string> expected = {"out 3FB 83", "out 3F9 00", "out 3F8 06", "out 3FB 03"};
    EXPECT_EQ(fake_take_trace(), expected);
}

TEST_F(ParamDialog, EscInTheFieldMenuLeavesWithNothingChanged) {
    receive(0, "abc");
    fake_take_trace();
    comm_settings_t settings = comm_settings;
    run({"\x1b"});
    EXPECT_TRUE(fake_take_trace().empty());
    EXPECT_EQ(com_pending(), 3);
    EXPECT_EQ(comm_settings.baud, settings.baud);
    EXPECT_EQ(comm_settings.port, settings.port);
}

// ---- the line underneath a reopening --------------------------------------

struct reopen_case {
    std::vector<std::string> chunks;  // keys, one chunk per wait
    int port;                         // in use afterwards
    bool line_kept;                   // port 0's line was never hung up
};

TEST_F(ParamDialog, ReopeningTheSamePortKeepsItsLineOnlyAnotherPortClosesIt) {
    const reopen_case cases[] = {
        {{"C\x1b", "\x1b"}, 0, true},  // Esc in the port list: the same port again
        {{"C0", "\x1b"}, 0, true},
        {{"P1", "\x1b"}, 0, true},       // new framing: the chip is reprogrammed, the line stays
        {{"C3", " ", "\x1b"}, 0, true},  // the new port fails: the old line is taken up again
        {{"C1", "\x1b"}, 1, false},
    };
    fake_line_present(3, false);
    for (const reopen_case& c : cases) {
        SCOPED_TRACE(shown_keys(c.chunks[0]));
        com_close();
        config_reset();
        fake_line_present(0, true);
        ASSERT_EQ(com_open(&comm_settings), 0);
        // Bytes on their way to the host when the dialog opens.
        fake_line_take_sent(0);
        fake_line_tx_blocked(0, true);
        ASSERT_EQ(com_putc('h'), 0);
        ASSERT_EQ(com_putc('i'), 0);

        run(std::deque<std::string>(c.chunks.begin(), c.chunks.end()));

        ASSERT_TRUE(com_is_open());
        EXPECT_EQ(comm_settings.port, c.port);
        EXPECT_EQ(fake_line_open(0), c.line_kept);
        EXPECT_EQ(fake_line_mcr(c.port) & 0x03, 0x03) << "DTR and RTS stay raised";
        fake_line_tx_blocked(0, false);
        fake_deliver();
        EXPECT_EQ(fake_line_take_sent(0), c.line_kept ? "hi" : "");
    }
}

// ---- what the menus show --------------------------------------------------

TEST_F(ParamDialog, FieldMenuShowsTheDefaults) {
    run({"\x1b"});
    const char* const expected[] = {
        " ポート   >   ０  ", " 速度     >   9600", " データ   >   ８  ", " ストップ >   １  ",
        " パリティ >  なし ", " フロー   > ハード", " 時刻印   >  なし ", " エコー   >  なし "};
    for (int f = 0; f < field_count; ++f) {
        EXPECT_EQ(shots[0].field_label(f), expected[f]);
        EXPECT_EQ(shots[0].text(21, field_row + f, 1), std::string(1, field_keys[f]));
    }
    EXPECT_EQ(shots[0].chosen_field(), 0);
}

struct shown_case {
    void (*set)();
    int field;
    const char* shown;  // the field's value label
    int position;       // the value highlighted when its list opens
};

void PrintTo(const shown_case& c, std::ostream* os) {
    *os << "field " << c.field << " " << c.shown;
}

class ParamShown : public ParamDialog, public ::testing::WithParamInterface<shown_case> {};

TEST_P(ParamShown, FieldAndListShowTheCurrentValue) {
    const shown_case& c = GetParam();
    c.set();
    run({std::string(1, field_keys[c.field]), "\x1b\x1b"});

    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[0].field_label(c.field), std::string(field_names[c.field]) + c.shown);
    // The list's first entry stands on the field's row.
    int row = field_row + c.field + c.position;
    EXPECT_EQ(shots[1].text(value_col, row, 6), c.shown);
    EXPECT_EQ(shots[1].attr(value_col, row), attr_chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Shown, ParamShown,
    ::testing::Values(shown_case{[] { comm_settings.parity = 1; }, 4, " 奇数 ", 2},
                      shown_case{[] { comm_settings.parity = 3; }, 4, " 偶数 ", 1},
                      shown_case{[] { comm_settings.baud = 1200; }, 1, "  1200", 7},
                      shown_case{[] { comm_settings.baud = 300; }, 1, "   300", 8},
                      shown_case{[] { comm_settings.baud = 57600; }, 1, " 57600", 1},
                      // a speed outside the table shows as the first
                      shown_case{[] { comm_settings.baud = 12345; }, 1, "115200", 0},
                      shown_case{[] { comm_settings.data_bits = 7; }, 2, "  ７  ", 0},
                      shown_case{[] { comm_settings.stop_bits = 2; }, 3, "  ２  ", 1},
                      // flow comes from the open line, not the settings
                      shown_case{[] { com_record_for_tests()->xflow = 1; }, 5, " 両方 ", 3},
                      shown_case{[] { com_record_for_tests()->ctsrts = 0; }, 5, " なし ", 0},
                      shown_case{[] { comm_settings.xflow = 1; }, 5, "ハード", 1}));

// Each port's line beside its number, cut to the room right of the field
// menu, with nothing in it that could act on the screen.
TEST_F(ParamDialog, PortListShowsWhatEachPortIs) {
    bios_com_set_line(1, "exec:demo-host --pace 0");
    bios_com_set_line(2, "telnet:bbs.example.org:23 and a long tail");
    bios_com_set_line(3, "/dev/x\x1b]0;t\x07\x82\xa0");
    run({"C", "\x1b\x1b"});
    ASSERT_EQ(shots.size(), 2u);
    const char* const shown[] = {
        "  ０   fake:COM1                   ", "  １   exec:demo-host --pace 0     ",
        "  ２   telnet:bbs.example.org:23...", "  ３   /dev/x?]0;t???              "};
    for (int port = 0; port < 4; ++port)
        EXPECT_EQ(shots[1].text(value_col, field_row + port, 35), shown[port]);
    EXPECT_EQ(shots[1].attr(value_col, field_row), attr_chosen);
    // The frame's right edge on the screen's last column.
    EXPECT_NE(shots[1].text(value_col + 35, field_row, 1), " ");

    // Short lines make a narrow list.
    bios_com_set_line(2, "tcp:h:1");
    bios_com_set_line(3, "COM4");
    bios_com_set_line(1, nullptr);
    shots.clear();
    run({"C", "\x1b\x1b"});
    EXPECT_EQ(shots[1].text(value_col, field_row + 1, 16), "  １   fake:COM2");
    EXPECT_NE(shots[1].text(value_col + 16, field_row + 1, 1), " ");
}

// Another port's line may speak another code: an exec: line the locale's,
// unless the code was chosen.
TEST_F(ParamDialog, HostCodeFollowsThePortsLine) {
    fake_set_locale_code(host_code_eucjp);
    bios_com_set_line(1, "exec:sh");
    run({"C1", "\x1b"});
    EXPECT_EQ(comm_settings.port, 1);
    EXPECT_EQ(hostcode_selected(), host_code_eucjp);
    EXPECT_EQ(screen_settings.host_code, host_code_eucjp);
    run({"C0", "\x1b"});
    EXPECT_EQ(hostcode_selected(), host_code_sjis);

    options_set_terminal_overrides(-1, host_code_utf8);
    run({"C1", "\x1b"});
    options_set_terminal_overrides(-1, -1);
    EXPECT_EQ(comm_settings.port, 1);
    EXPECT_EQ(hostcode_selected(), host_code_utf8);
}

// ---- ports that cannot be opened ------------------------------------------

TEST_F(ParamDialog, PortThatCannotOpenFallsBackToThePreviousOne) {
    fake_line_present(3, false);
    run({"C3", " ", "\x1b"});

    ASSERT_EQ(shots.size(), 3u);
    EXPECT_NE(shots[1].text(0, box_text_row, scr.screen_cols).find("ポートを初期化できません"),
              std::string::npos);
    EXPECT_EQ(shots[2].field_label(0), " ポート   >   ０  ");
    EXPECT_EQ(shots[2].chosen_field(), 0);

    ASSERT_TRUE(com_is_open());
    EXPECT_EQ(comm_settings.port, 0);
    EXPECT_TRUE(fake_line_open(0));
    EXPECT_EQ(fake_line_lcr(0), 0x03);
    receive(0, "xy");
    EXPECT_EQ(com_getc(), 'x');
    EXPECT_EQ(com_getc(), 'y');
}

// The same port chosen again dials a peer that ended anew; while the peer
// does not answer, the box says so and the ended line is taken up again.
TEST_F(ParamDialog, EndedLineIsDialledAnewAndAFailedDialFallsBackOnIt) {
    fake_line_hang_up(0);
    fake_line_present(0, false);
    run({"C\r", " ", "\x1b"});
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_NE(shots[1].text(0, box_text_row, scr.screen_cols).find("ポートを初期化できません"),
              std::string::npos);
    ASSERT_TRUE(com_is_open());
    EXPECT_TRUE(machine_line(0)->lost);

    fake_line_present(0, true);
    run({"C\r", "\x1b"});
    ASSERT_TRUE(com_is_open());
    EXPECT_EQ(comm_settings.port, 0);
    EXPECT_FALSE(machine_line(0)->lost);
    receive(0, "xy");
    EXPECT_EQ(com_getc(), 'x');
    EXPECT_EQ(com_getc(), 'y');
}

TEST_F(ParamDialog, WithNoLineAtAllTheDialogStillWorks) {
    // Neither the new port nor the old one opens: no line until one does.
    fake_line_present(3, false);
    fake_line_present(0, false);
    run({"C3", " ", "FS", "B5", "C1", "\x1b"});

    ASSERT_EQ(shots.size(), 6u);
    EXPECT_EQ(shots[2].field_label(5), " フロー   > ハード");  // one box only
    EXPECT_EQ(shots[3].field_label(5), " フロー   > ソフト");
    EXPECT_EQ(shots[4].field_label(1), " 速度     >  19200");

    ASSERT_TRUE(com_is_open());
    EXPECT_EQ(comm_settings.port, 1);
    EXPECT_EQ(fake_line_bps(1), 19200u);
    EXPECT_EQ(com_record_for_tests()->xflow, 1);
    EXPECT_EQ(com_record_for_tests()->ctsrts, 0);
}

// ---- switching flow control off releases a throttled peer ----------------

struct release_case {
    const char* keys;
    bool rts_raised;
    bool xon_sent;
};

TEST_F(ParamDialog, SwitchingFlowControlOffReleasesAThrottledPeer) {
    const release_case cases[] = {{"FN", true, true}, {"FH", false, true}, {"FS", true, false}};
    for (const release_case& c : cases) {
        SCOPED_TRACE(c.keys);
        com_close();
        comm_settings.ctsrts = 1;
        comm_settings.xflow = 1;
        ASSERT_EQ(com_open(&comm_settings), 0);
        receive(0, std::string(com_high_water, 'a'));
        ASSERT_EQ(fake_line_mcr(0) & 0x02, 0);
        ASSERT_EQ(com_record_for_tests()->xoff_sent, 1);
        fake_line_take_sent(0);

        run({c.keys, "\x1b"});
        EXPECT_EQ((fake_line_mcr(0) & 0x02) != 0, c.rts_raised);
        EXPECT_EQ(fake_line_take_sent(0), c.xon_sent ? "\x11" : "");
        EXPECT_EQ(com_record_for_tests()->xoff_sent, c.xon_sent ? 0 : 1);
        EXPECT_EQ(com_pending(), com_high_water);
    }
}

}  // namespace
