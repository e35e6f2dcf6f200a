// The link primitives over the fake machine: masking both ways, timed reads
// on the DOS clock, the keys live during a wait, the keep-alive signal, the
// running clock and sends held by flow control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bplus/codes.h"
#include "bplus/link.h"
#include "bplus/quote.h"
#include "bplus/state.h"
#include "line_settings.h"
#include "platform/dos.h"
#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "program_reset.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "serial/com.h"
#include "serial/com_record.h"
#include "serial/comm_settings.h"

namespace {

constexpr uint8_t vector_user_tick = 0x1C;

constexpr uint16_t key_a = 0x1E61, key_y = 0x1579;

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

class LinkTest : public ::testing::Test {
   protected:
    inline static isr_fn driver_tick = nullptr;
    inline static void (*on_tick)() = nullptr;  // runs after the driver's tick
    inline static uint64_t started_ms = 0;

    static void test_tick() {
        if (driver_tick) driver_tick();
        if (on_tick) on_tick();
    }
    static uint64_t since_start() { return fake_now_ms() - started_ms; }

    void SetUp() override {
        reset_program_for_tests();
        ASSERT_EQ(screen_setup(), 0);
        open_line(0);
        on_tick = nullptr;
        started_ms = 0;
    }

    void TearDown() override {
        com_close();
        test_program_reset();
    }

    void open_line(int16_t xflow) {
        settings = default_line_settings();
        settings.xflow = xflow;
        settings.ctsrts = 0;
        ASSERT_EQ(com_open(&settings), 0);
        driver_tick = get_vector(vector_user_tick);
        set_vector(vector_user_tick, test_tick);
        fake_line_take_sent(0);
    }

    // The host's bytes, all of them in the receive ring.
    static void receive(const std::string& b) {
        fake_line_push(0, b);
        for (int i = 0; i < 1000 && fake_line_pending(0) > 0; ++i) fake_deliver();
        ASSERT_EQ(fake_line_pending(0), 0u);
    }

    // Finished lines in the backlog, enough for the viewer.
    static void receive_lines(int count) {
        for (int i = 0; i < count; ++i) {
            for (char c : "line " + std::to_string(i)) term_putc(static_cast<uint8_t>(c));
            term_putc('\r');
        }
    }

    comm_settings_t settings{};
};

// ---- masking ----------------------------------------------------------------

// The values each predefined set masks, written out independently of the bitmaps.
bool masked_by(int set, int v) {
    static const std::vector<int> set0 = {0x00, 0x03, 0x05, 0x10, 0x11, 0x13, 0x15};
    const std::vector<int> control(set0.begin() + 1, set0.end());
    switch (set) {
        case 0:
            return std::find(set0.begin(), set0.end(), v) != set0.end();
        case 1:
            return std::find(control.begin(), control.end(), v) != control.end();
        case 2:
            return masked_by(1, v) || v == 0x91 || v == 0x93;
        default:
            return v < 0x20 || (v >= 0x80 && v < 0xA0);
    }
}

TEST_F(LinkTest, EveryByteSurvivesMaskingInEachSet) {
    for (int set = 0; set < 4; ++set) {
        select_quote_set(set);
        for (int b = 0; b < 256; ++b) {
            SCOPED_TRACE("set " + std::to_string(set) + " byte " + std::to_string(b));
            ASSERT_EQ(send_masked_byte(b), 0);
            std::string wire = fake_line_take_sent(0);
            std::string expected =
                masked_by(set, b) ? bytes({ctl_dle, b < 0x20 ? b + 0x40 : b - 0x20}) : bytes({b});
            ASSERT_EQ(wire, expected);
            receive(wire);
            ASSERT_EQ(get_unmasked_byte(), b);
        }
    }
}

TEST_F(LinkTest, WhatSetOneSendsOnTheWire) {
    select_quote_set(1);
    const std::pair<int, std::string> cases[] = {
        {0x03,
         "\x10"
         "C"},
        {0x10,
         "\x10"
         "P"},
        {0x11,
         "\x10"
         "Q"},
        {0x13,
         "\x10"
         "S"},
        {0x91, "\x91"},
        {0x00, bytes({0})},
        {0x141, "A"},  // only the low 8 bits count
    };
    for (const auto& [b, wire] : cases) {
        send_masked_byte(b);
        EXPECT_EQ(fake_line_take_sent(0), wire) << "byte " << b;
    }
    send_string("\x03\x10;");
    EXPECT_EQ(fake_line_take_sent(0), "\x03\x10;") << "send_string does not mask";
}

struct unmask_case {
    const char* name;
    int set;  // -1: the empty table
    std::string wire;
    uint16_t key;  // waiting after the bytes, or 0
    int expected;
};

TEST_F(LinkTest, ReadingUndoesMasking) {
    const unmask_case cases[] = {
        {"DLE C", 1,
         "\x10"
         "C",
         0, 0x03},
        {"DLE q", 1, "\x10q", 0, 0x91},
        {"DLE with an empty table", -1,
         "\x10"
         "C",
         0, 0x03},
        {"bare ETX in the set", 1, "\x03", 0, 259},
        {"bare ENQ in the set", 1, "\x05", 0, 261},
        {"bare ETX, empty table", -1, "\x03", 0, 0x03},
        {"91h bare, set 1", 1, "\x91", 0, 0x91},
        {"91h bare, set 2", 2, "\x91", 0, 0x191},
        // After DLE, bytes outside 40h-7Fh still read as bytes.
        {"DLE 20h", 1, bytes({0x10, 0x20}), 0, 0x00},
        {"DLE 3Fh", 1, bytes({0x10, 0x3F}), 0, 0x1F},
        {"DLE DLE", 1, bytes({0x10, 0x10}), 0, 0x10},
        {"DLE 00h", 1, bytes({0x10, 0x00}), 0, 0x00},
        {"DLE 80h", 1, bytes({0x10, 0x80}), 0, 0x80},
        {"DLE 9Fh", 1, bytes({0x10, 0x9F}), 0, 0x9F},
        {"DLE E0h", 1, bytes({0x10, 0xE0}), 0, 0x80},
        {"DLE FFh", 1, bytes({0x10, 0xFF}), 0, 0x9F},
        {"cancel after DLE", 1, "\x10", key_space, code_cancel},
    };
    for (const unmask_case& c : cases) {
        SCOPED_TRACE(c.name);
        link_reset();
        if (c.set >= 0) select_quote_set(c.set);
        receive(c.wire);
        if (c.key != 0) fake_key(c.key);
        EXPECT_EQ(get_unmasked_byte(), c.expected);
        EXPECT_EQ(com_pending(), 0);
    }
}

TEST_F(LinkTest, DleThenSilenceTimesOut) {
    select_quote_set(1);
    receive("\x10");
    EXPECT_EQ(get_unmasked_byte(), code_timeout);
}

TEST_F(LinkTest, SelectQuoteSetIgnoresAnUnknownIndex) {
    select_quote_set(2);
    std::vector<uint8_t> before(std::begin(bplus.quote_table), std::end(bplus.quote_table));
    select_quote_set(4);
    select_quote_set(-1);
    EXPECT_EQ(std::vector<uint8_t>(std::begin(bplus.quote_table), std::end(bplus.quote_table)),
              before);
}

// ---- timed reads ----------------------------------------------------------------

struct timeout_case {
    uint8_t second;    // the DOS clock's second at the start
    uint64_t into_ms;  // and how far into it
    int seconds;       // the time-out
};

TEST_F(LinkTest, GetByteTimedCountsSecondsOfTheDosClock) {
    // Only halts move the fake clock: a read that spun would never return.
    const timeout_case cases[] = {{58, 0, 4}, {58, 600, 4}, {0, 0, 59}, {10, 990, 1}, {30, 0, 16}};
    for (const timeout_case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.second) + "." + std::to_string(c.into_ms) +
                     " for " + std::to_string(c.seconds));
        fake_set_time(12, 0, c.second);
        fake_advance_ms(c.into_ms);
        uint64_t start = fake_now_ms();
        int16_t got = c.seconds == 16 ? get_byte() : get_byte_timed(c.seconds);
        uint64_t took = fake_now_ms() - start;
        EXPECT_EQ(got, code_timeout);
        EXPECT_EQ(second_of_minute(), (c.second + c.seconds) % 60);
        EXPECT_GE(took + 55, static_cast<uint64_t>(c.seconds - 1) * 1000);
        EXPECT_LE(took, static_cast<uint64_t>(c.seconds) * 1000 + 55);
    }
}

TEST_F(LinkTest, ByteWaitingComesFirst) {
    receive("x");
    fake_key(key_space);
    EXPECT_EQ(get_byte_timed(1), 'x');
    EXPECT_EQ(get_byte_timed(1), code_cancel);
}

TEST_F(LinkTest, SpaceCancelsAndOtherCharactersAreIgnored) {
    fake_key(key_a);
    fake_key(key_space);
    EXPECT_EQ(get_byte_timed(5), code_cancel);
    EXPECT_EQ(fake_keys_pending(), 0u);
    EXPECT_EQ(kbd_peek(), 0);

    fake_key(key_a);
    EXPECT_EQ(get_byte_timed(2), code_timeout);
    EXPECT_EQ(kbd_peek(), 0) << "the character was taken";
}

// ---- keys during a wait ---------------------------------------------------------

struct key_case {
    const char* name;
    std::vector<uint16_t> keys;
    bool open;
    int16_t top;  // when open; H = 12
};

TEST_F(LinkTest, ViewerKeysDuringAWait) {
    const key_case cases[] = {
        {"Home opens", {key_home}, true, -13},
        {"Home opens once", {key_home, key_home}, true, -13},
        {"Up after Home scrolls", {key_home, key_up}, true, -14},
        {"Up opens", {key_up}, true, -13},
        {"Alt-E opens, then goes back", {key_alt_e, key_alt_e}, true, -14},
        {"PgUp opens, then pages", {key_page_up, key_page_up}, true, -25},
        {"PgDn after PgUp", {key_page_up, key_page_up, key_page_down}, true, -13},
        {"Down after Home", {key_home, key_down}, true, -12},
        {"Down while closed", {key_down}, false, 0},
        {"End closes", {key_home, key_end}, false, 0},
        {"Alt-Z closes", {key_home, key_alt_z}, false, 0},
        {"another extended key is taken", {key_f1, key_home}, true, -13},
        {"a character is ignored", {key_a, key_home}, true, -13},
    };
    receive_lines(30);
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        viewer_leave();
        for (uint16_t k : c.keys) fake_key(k);
        EXPECT_EQ(get_byte_timed(1), code_timeout);
        EXPECT_EQ(scr.viewer_open, c.open);
        if (c.open) {
            EXPECT_EQ(scr.view_top, c.top);
        }
        EXPECT_EQ(fake_keys_pending(), 0u);
        EXPECT_EQ(kbd_peek(), 0);
    }
}

TEST_F(LinkTest, PlainCharactersWaitForTransferGetkey) {
    EXPECT_EQ(transfer_getkey(), -1);
    fake_keys("x");
    transfer_key_check();
    EXPECT_EQ(kbd_peek(), 0x2D78) << "left waiting";
    EXPECT_EQ(transfer_getkey(), 'x');
    EXPECT_EQ(transfer_getkey(), -1);

    fake_key(key_f1);
    fake_keys("q");
    EXPECT_EQ(transfer_getkey(), 'q') << "the extended key before it is taken";
}

TEST_F(LinkTest, AltWSavesTheBacklog) {
    std::filesystem::path home = std::filesystem::current_path();
    char tmpl[] = "/tmp/tsubame-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::current_path(tmpl);
    receive_lines(3);
    fake_key(key_alt_w);
    EXPECT_EQ(get_byte_timed(1), code_timeout);
    std::ifstream f("TSUBAME.TMP", std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::current_path(home);
    std::filesystem::remove_all(tmpl);
    EXPECT_EQ(saved, "line 0\r\nline 1\r\nline 2\r\n\r\n");
    EXPECT_FALSE(scr.viewer_open);
}

// ---- keep-alive ---------------------------------------------------------------

struct sent_at {
    uint64_t ms;
    std::string bytes;
};
std::vector<sent_at> sends;

TEST_F(LinkTest, KeepAliveSendsDleSemicolonEveryEightSeconds) {
    sends.clear();
    on_tick = [] {
        std::string b = fake_line_take_sent(0);
        if (!b.empty()) sends.push_back({since_start(), b});
        if (since_start() >= 30000 && fake_keys_pending() == 0 && kbd_peek() == 0) fake_key(key_y);
    };
    fake_set_time(9, 59, 55);  // across the minute
    started_ms = fake_now_ms();
    EXPECT_EQ(keep_alive_getkey(1), 0);
    EXPECT_EQ(keep_alive_getkey(0), 'y');
    on_tick = nullptr;

    ASSERT_EQ(sends.size(), 3u);
    for (size_t i = 0; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sends[i].bytes, "\x10;");
        EXPECT_GE(sends[i].ms, 8000 * (i + 1));
        EXPECT_LE(sends[i].ms, 8000 * (i + 1) + 200);
    }
    EXPECT_EQ(fake_line_take_sent(0), "");
}

TEST_F(LinkTest, KeepAliveGivesAWaitingKeyAtOnce) {
    keep_alive_getkey(1);
    fake_keys("n");
    uint64_t start = fake_now_ms();
    EXPECT_EQ(keep_alive_getkey(0), 'n');
    EXPECT_EQ(fake_now_ms(), start);
    EXPECT_EQ(fake_line_take_sent(0), "");
}

// ---- clocks -------------------------------------------------------------------

TEST_F(LinkTest, ClockSecondsRisesAcrossMidnight) {
    fake_set_time(23, 59, 59);
    int32_t before = clock_seconds();
    EXPECT_EQ(before, 86399);
    fake_set_time(0, 0, 1);
    EXPECT_EQ(clock_seconds() - before, 2);
    fake_set_time(23, 59, 58);
    EXPECT_EQ(clock_seconds() - before, 86399);
    fake_advance_ms(3000);  // the fake's own clock past the second midnight
    EXPECT_EQ(clock_seconds() - before, 86402);

    uint8_t hms[3];
    fake_set_time(7, 8, 9);
    get_dos_time(hms);
    EXPECT_EQ(std::vector<int>(hms, hms + 3), (std::vector<int>{7, 8, 9}));
}

// ---- sending under flow control -----------------------------------------------

TEST_F(LinkTest, SendByteWaitsForXon) {
    com_close();
    open_line(1);
    receive_lines(30);
    receive("\x13");
    ASSERT_NE(com_record_for_tests()->xoff_received, 0);
    fake_key(key_home);  // served while the byte waits

    static std::string sent_during_hold;
    sent_during_hold = "?";
    on_tick = [] {
        if (since_start() >= 2000 && sent_during_hold == "?") {
            sent_during_hold = fake_line_take_sent(0);
            fake_line_push(0, "\x11");
        }
    };
    started_ms = fake_now_ms();
    EXPECT_EQ(send_byte('A'), 0);
    on_tick = nullptr;

    EXPECT_GE(since_start(), 2000u);
    EXPECT_LE(since_start(), 2200u);
    EXPECT_EQ(sent_during_hold, "");
    EXPECT_EQ(fake_line_take_sent(0), "A");
    EXPECT_TRUE(scr.viewer_open);
}

// A run goes in pieces as the line takes them, and the wait for the line
// starts again whenever a piece went, as it does for each byte sent alone:
// a reader that takes 50 bytes at 10 s puts the give-up at 26 s, not 16.
TEST_F(LinkTest, SendBytesGoesInPiecesAndItsWaitStartsAgainWhenSomeGo) {
    link_session_start();
    fake_line_tx_blocked(0, true);
    std::string run;
    for (int i = 0; i < 5000; ++i) run += static_cast<char>(i % 256);
    on_tick = [] {
        static bool taken;
        if (since_start() < 10000) taken = false;
        if (since_start() >= 10000 && !taken) {
            taken = true;
            fake_line_tx_take(0, 50);
        }
    };
    started_ms = fake_now_ms();
    EXPECT_EQ(
        send_bytes(reinterpret_cast<const uint8_t*>(run.data()), static_cast<int>(run.size())),
        code_line_stuck);
    on_tick = nullptr;
    EXPECT_GE(since_start(), 25000u);
    EXPECT_LE(since_start(), 27300u);
    fake_line_tx_blocked(0, false);
    // What went is the run's start, in order: the line's buffer and the 50.
    std::string went = fake_line_take_sent(0);
    EXPECT_GT(went.size(), 50u);
    EXPECT_LT(went.size(), run.size());
    EXPECT_EQ(went, run.substr(0, went.size()));
}

// Bytes the block read ahead of need and the session left are handed back
// in order, in pieces of any size; a new session starts without them.
TEST_F(LinkTest, LeftoverBytesOfTheBlockAreHandedBack) {
    link_session_start();
    uint8_t buf[8];
    EXPECT_EQ(link_take_leftover(buf, sizeof buf), 0);
    receive("frame|text after it");
    const uint8_t* run = nullptr;
    ASSERT_EQ(link_run(&run), 19);
    link_take(6);  // the session read "frame|"
    std::string left;
    for (int got; (got = link_take_leftover(buf, 5)) > 0;)
        left.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
    EXPECT_EQ(left, "text after it");
    EXPECT_EQ(link_take_leftover(buf, sizeof buf), 0);
    EXPECT_EQ(link_run(&run), 0);  // the ring is empty and nothing is left over

    receive("stale");
    ASSERT_EQ(link_run(&run), 5);
    link_session_start();
    EXPECT_EQ(link_take_leftover(buf, sizeof buf), 0);
    EXPECT_EQ(link_run(&run), 0);
}

// ---- a dead line ends every wait ----------------------------------------------

// The peer stops reading: the line takes bytes until its buffer is full.
void fill_line() {
    fake_line_tx_blocked(0, true);
    while (com_putc('.') == 0) {
    }
}

struct dead_line_case {
    const char* name;
    void (*make)();          // the line as the case has it
    bool send;               // a send waits, else a read of 5 seconds
    std::string read_first;  // what the read gives before the code
    int16_t code;
    uint64_t min_ms, max_ms;  // when the code comes, from the start
};

TEST_F(LinkTest, DeadLineEndsEveryWait) {
    const dead_line_case cases[] = {
        // columns: name, make, send, read_first, code, min_ms, max_ms
        {"a peer that takes nothing", fill_line, true, "", code_line_stuck, 15000, 17300},
        {"the cancel key while a send waits",
         [] {
             fill_line();
             fake_key(key_space);
         },
         true, "", code_cancel, 0, 1300},
        // Flow-control holds are ended by the driver only after 180 seconds.
        {"an XOFF that outlasts the wait",
         [] {
             com_record_for_tests()->xflow = 1;
             receive("\x13");
         },
         true, "", code_line_stuck, 15000, 17300},
        {"a host that hung up, what it sent first read",
         [] {
             receive("ab");
             fake_line_hang_up(0);
         },
         false, "ab", code_line_lost, 0, 100},
        // A cable without the carrier's wire: silence is only silence.
        {"a carrier that was never on",
         [] {
             fake_line_modem(0, 0x10);
             fake_deliver();
             link_session_start();
         },
         false, "", code_timeout, 4000, 5100},
    };
    for (const dead_line_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        link_session_start();
        c.make();
        fake_deliver();
        std::string read;
        started_ms = fake_now_ms();
        int16_t r = 0;
        if (c.send) {
            r = send_byte('A');
        } else {
            while ((r = get_byte_timed(5)) >= 0) read += static_cast<char>(r);
        }
        EXPECT_EQ(r, c.code);
        EXPECT_EQ(read, c.read_first);
        EXPECT_GE(since_start(), c.min_ms);
        EXPECT_LE(since_start(), c.max_ms);
    }
}

TEST_F(LinkTest, AfterASendGaveUpTheSessionWaitsForNothing) {
    link_session_start();
    receive_lines(30);
    fill_line();
    fake_key(key_home);  // the viewer keys stay live in the wait
    ASSERT_EQ(send_byte('A'), code_line_stuck);
    EXPECT_TRUE(scr.viewer_open);

    // The line moves again, but this session has given up on it.
    fake_line_tx_blocked(0, false);
    receive("x");
    started_ms = fake_now_ms();
    EXPECT_EQ(send_string("BC"), code_line_stuck);
    EXPECT_EQ(send_masked_byte(0x03), code_line_stuck);
    EXPECT_EQ(get_byte_timed(5), code_line_stuck);
    EXPECT_EQ(link_failure(), code_line_stuck);
    EXPECT_EQ(since_start(), 0u);
    fake_line_take_sent(0);

    // The next session starts afresh.
    link_session_start();
    EXPECT_EQ(link_failure(), 0);
    EXPECT_EQ(send_string("BC"), 0);
    EXPECT_EQ(get_byte_timed(5), 'x');
    EXPECT_EQ(fake_line_take_sent(0), "BC");
}

}  // namespace
