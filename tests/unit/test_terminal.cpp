// term_putc over the fake screen: what it draws, where the cursor goes, and
// what it stores in the backlog ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "program_reset.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"

namespace {

constexpr uint8_t text_attr = 0x1E;     // color1 of these tests
constexpr uint8_t back_attr = 0x10;     // its clear colour
constexpr uint8_t control_attr = 0xCE;  // color1's foreground on background C
constexpr uint8_t plain_attr = 0x0F;

// The tests compare two records of the same bytes: the cells and cursor the fake machine shows,
// and the slots and counters in scr.backlog. Every test begins with a ring of 800 lines, and those
// that need another size call start() again.
class TerminalTest : public ::testing::Test {
   protected:
    void SetUp() override { start(800); }
    void TearDown() override { program_reset(); }

    // The settings go in after the reset and before screen_setup(), so that the screen and the
    // ring are set up with them.
    void start(int16_t lines) {
        reset_program_for_tests(80, 25);
        screen_settings.backlog_lines = lines;
        screen_settings.color1 = text_attr;
        screen_settings.color1_back = back_attr;
        ASSERT_EQ(screen_setup(), 0);
    }

    static void put(const std::string& bytes) {
        for (char c : bytes) term_putc(static_cast<uint8_t>(c));
    }

    static std::string row_text(int row) {
        std::string s = fake_screen_row(row);
        // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // string is erased and the result is empty.
        return s.erase(s.find_last_not_of(' ') + 1);
    }

    // The length byte and the bytes it counts.
    static std::string slot_text(int slot) {
        const uint8_t* p = scr.backlog.lines + slot * backlog_slot_size;
        return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
    }
    // The first n bytes of a slot, whatever its length byte says.
    static std::string slot_bytes(int slot, int n) {
        // Needed for the slot in progress, whose length byte is not written until the line ends.
        const uint8_t* p = scr.backlog.lines + slot * backlog_slot_size;
        return std::string(reinterpret_cast<const char*>(p + 1), n);
    }
};

struct putc_case {
    const char* name;
    std::string input;
    std::vector<std::string> rows;   // rows 1, 2, ... as drawn, trailing blanks cut
    std::vector<std::string> lines;  // finished lines in slots 0, 1, ...
    std::string current;             // the slot in progress up to the cursor
    int col, row;                    // the cursor afterwards
};

std::string n_of(int n, char c) {
    return std::string(n, c);
}

// Columns run from 0 to 79. In the first case the 80th "a" itself finishes slot 0 and moves to row
// 2, so the CR finishes an empty line in slot 1 and the cursor ends on row 3. A pair at column 79
// does not fit, so the line ends 79 bytes long. A tab at 71 stores one blank up to column 72; at
// 72 the next stop would be 80, so it only ends the line. Control codes are drawn as the code plus
// 40h: 01h as "A", 7Fh as BFh.
const putc_case putc_cases[] = {
    {"eighty_then_cr_lf",
     n_of(80, 'a') + "\r\n",
     {n_of(80, 'a'), ""},
     {n_of(80, 'a'), ""},
     "",
     0,
     3},
    {"wide_at_78_fills_the_line",
     n_of(78, 'a') + "\x82\xA0",
     {n_of(78, 'a') + "\x82\xA0", ""},
     {n_of(78, 'a') + "\x82\xA0"},
     "",
     0,
     2},
    {"wide_at_79_moves_to_next_line",
     n_of(79, 'a') + "\x82\xA0",
     {n_of(79, 'a'), "\x82\xA0"},
     {n_of(79, 'a')},
     "\x82\xA0",
     2,
     2},
    {"tab_at_0", "\tx", {"        x"}, {}, "        x", 9, 1},
    {"tab_at_71", n_of(71, 'a') + "\tx", {n_of(71, 'a') + " x"}, {}, n_of(71, 'a') + " x", 73, 1},
    {"tab_at_72_only_ends_the_line",
     n_of(72, 'a') + "\tx",
     {n_of(72, 'a'), "x"},
     {n_of(72, 'a')},
     "x",
     1,
     2},
    {"bs_at_0_does_nothing", "\bx", {"x"}, {}, "x", 1, 1},
    {"bs_overwrites_without_erasing", "abc\b\bX", {"aXc"}, {}, "aX", 2, 1},
    {"bell_draws_nothing",
     "a\x07"
     "b",
     {"ab"},
     {},
     "ab",
     2,
     1},
    {"ignored_codes", std::string("a\0\n\x0b\xff", 5) + "b", {"ab"}, {}, "ab", 2, 1},
    {"esc_bracket_2_j_is_four_cells", "\x1b[2J", {"[[2J"}, {}, "[[2J", 4, 1},
    {"control_codes_as_letters", "\x01\x06\x0c\x1f\x7f", {"AFL_\xBF"}, {}, "AFL_\xBF", 5, 1},
    {"cr_ends_line_lf_nothing", "ab\r\ncd\r\n", {"ab", "cd", ""}, {"ab", "cd"}, "", 0, 3},
    {"1a_blanks_region_and_homes", "one\rtwo\x1aZ", {"Z", ""}, {"one", "two"}, "Z", 1, 1},
    {"1e_homes_keeping_text",
     "one\rtwo\rthree\x1eZ",
     {"Zne", "two", "three"},
     {"one", "two", "three"},
     "Z",
     1,
     1},
    {"lead_then_lead", "\x88\x88x", {}, {}, "\x88\x88x", 3, 1},
};

class TerminalCases : public TerminalTest, public ::testing::WithParamInterface<putc_case> {};

TEST_P(TerminalCases, DrawsAndStores) {
    const putc_case& c = GetParam();
    put(c.input);
    for (size_t i = 0; i < c.rows.size(); ++i)
        EXPECT_EQ(row_text(static_cast<int>(i) + 1), c.rows[i]) << "row " << i + 1;
    for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(slot_text(static_cast<int>(i)), c.lines[i]) << "slot " << i;
    // Index and count agree only because no case finishes enough lines to wrap the ring of 800.
    EXPECT_EQ(scr.backlog.cur_line, static_cast<int16_t>(c.lines.size()));
    EXPECT_EQ(scr.backlog.line_count, static_cast<int16_t>(c.lines.size()));
    // The column serves as the byte count, since each cell takes one byte in the slot. After
    // "abc", two backspaces and "X" it is 2, so "aX" is compared and the leftover "c" is not.
    EXPECT_EQ(slot_bytes(scr.backlog.cur_line, c.col), c.current);
    EXPECT_EQ(scr.term_cursor.col, c.col);
    EXPECT_EQ(scr.term_cursor.row, c.row);
    EXPECT_EQ(fake_cursor().col, c.col);
    EXPECT_EQ(fake_cursor().row, c.row);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Bytes, TerminalCases, ::testing::ValuesIn(putc_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TerminalTest, Attributes) {
    // The literal is split after \x1b because a hex escape would take the following "b" as another
    // digit. The cells are "a" 0, ESC 1, "b" 2, the pair 3 and 4, the tab's blanks 5 to 7, and 7Fh
    // 8.
    put("a\x1b"
        "b\x82\xA0\t\x7f");
    EXPECT_EQ(fake_screen_cell(0, 1).attr, plain_attr);    // ordinary: fixed 0Fh
    EXPECT_EQ(fake_screen_cell(1, 1).attr, control_attr);  // ESC as "["
    EXPECT_EQ(fake_screen_cell(2, 1).attr, plain_attr);
    EXPECT_EQ(fake_screen_cell(3, 1).attr, text_attr);  // double-byte pair: color1
    EXPECT_EQ(fake_screen_cell(4, 1).attr, text_attr);
    for (int col = 5; col < 8; ++col) EXPECT_EQ(fake_screen_cell(col, 1).attr, text_attr);
    EXPECT_EQ(fake_screen_cell(8, 1).ch, 0xBF);
    EXPECT_EQ(fake_screen_cell(8, 1).attr, control_attr);
    EXPECT_EQ(fake_screen_cell(9, 1).attr, back_attr);  // never written
}

TEST_F(TerminalTest, PendingLeadTakesAControlCodeAsItsTrail) {
    // A lead byte is held back: nothing is drawn and the cursor stays until its trail arrives.
    put("\x88");
    EXPECT_EQ(scr.term_cursor.col, 0);
    EXPECT_EQ(scr.backlog.pending_lead, 0x88);
    put("\r");
    EXPECT_EQ(scr.backlog.pending_lead, 0);
    // The CR was used up as the trail byte, so it finished no line.
    EXPECT_EQ(scr.backlog.line_count, 0);
    EXPECT_EQ(scr.term_cursor.col, 2);
    EXPECT_EQ(slot_bytes(0, 2), "\x88\r");
    put("x");
    EXPECT_EQ(fake_screen_cell(2, 1).ch, 'x');
}

TEST_F(TerminalTest, BellRingsWithoutMovingOrStoring) {
    put("ab\x07");
    EXPECT_EQ(fake_bells(), 1);
    put("\x07");
    EXPECT_EQ(fake_bells(), 2);
    EXPECT_EQ(scr.term_cursor.col, 2);
    EXPECT_EQ(fake_cursor().col, 2);
    // Slot 0 has its length byte first, then "a" and "b"; index 3 is where a stored bell would
    // have gone.
    EXPECT_EQ(scr.backlog.lines[1 + 2], 0);
}

TEST_F(TerminalTest, ScrollsAtTheBottomKeepingTheRegionsLastRowBlank) {
    put("X");
    screen_pos last = {0, 24};
    vid_puts(0x07, &last, 4, "keep");
    // L0 to L20 fill rows 1 to 21 without scrolling. Each of the nine lines after them scrolls the
    // region once, which pushes out L0 to L8.
    for (int i = 0; i < 30; ++i) put("L" + std::to_string(i) + "\r");
    // Lines 9 to 29 stand on rows 1 to 21; the cursor row 22 is empty.
    EXPECT_EQ(row_text(1), "L9");
    EXPECT_EQ(row_text(21), "L29");
    EXPECT_EQ(row_text(22), "");
    EXPECT_EQ(fake_screen_cell(0, 22).attr, back_attr);
    EXPECT_EQ(row_text(23), "");
    EXPECT_EQ(row_text(24), "keep");  // outside the region
    EXPECT_EQ(scr.term_cursor.row, 22);
    EXPECT_EQ(fake_screen_cell(0, 0).attr, screen_settings.color4);  // the title bar stays
}

TEST_F(TerminalTest, RingKeepsTheNewestLinesAndWraps) {
    start(5);  // ring of slots 0-4; slot 5 beyond it
    EXPECT_EQ(scr.backlog.last_index, 4);
    // line0 to line4 fill slots 0 to 4, then line5 and line6 overwrite slots 0 and 1. Slot 2 is in
    // progress, so only four finished lines remain.
    for (int i = 0; i < 7; ++i) put("line" + std::to_string(i) + "\r");
    put("now");
    EXPECT_EQ(scr.backlog.cur_line, 2);
    EXPECT_EQ(scr.backlog.line_count, 4);
    EXPECT_EQ(scr.view_top, -7);
    EXPECT_EQ(backlog_slot(0), 2);
    EXPECT_EQ(backlog_slot(-1), 1);
    EXPECT_EQ(backlog_slot(-2), 0);
    // 2 - 4 is -2, which wraps by the five slots to 3.
    EXPECT_EQ(backlog_slot(-4), 3);  // the oldest: cur_line + 1
    EXPECT_EQ(slot_text(backlog_slot(-1)), "line6");
    EXPECT_EQ(slot_text(backlog_slot(-4)), "line3");
    // The slot in progress keeps its old length byte until its new line.
    EXPECT_EQ(slot_text(backlog_slot(0)), "nowe2");
    for (int i = 0; i < backlog_slot_size; ++i)
        EXPECT_EQ(scr.backlog.lines[5 * backlog_slot_size + i], 0);

    put("\r");
    EXPECT_EQ(scr.backlog.cur_line, 3);
    EXPECT_EQ(backlog_slot(-4), 4);
    EXPECT_EQ(backlog_slot(-1), 2);
    EXPECT_EQ(slot_text(2), "now");
}

TEST_F(TerminalTest, FullSizeRingUsesSlotsZeroTo799) {
    // The empty lines finish slots 0 to 798, leaving the last slot in progress and the count at
    // its limit, one less than the number of slots.
    for (int i = 0; i < 799; ++i) put("\r");
    EXPECT_EQ(scr.backlog.last_index, 799);
    EXPECT_EQ(scr.backlog.cur_line, 799);
    EXPECT_EQ(scr.backlog.line_count, 799);
    put("x\r");
    EXPECT_EQ(scr.backlog.cur_line, 0);
    EXPECT_EQ(scr.backlog.line_count, 799);
    EXPECT_EQ(slot_text(799), "x");
    for (int i = 0; i < backlog_slot_size; ++i)
        EXPECT_EQ(scr.backlog.lines[800 * backlog_slot_size + i], 0);
}

TEST_F(TerminalTest, NoRingReusesTheOneSlot) {
    start(0);
    EXPECT_EQ(scr.backlog.last_index, -1);
    put("abc\rde\r");
    // The first 80 z's finish a line on row 3 and the other five go to row 4, each line
    // overwriting slot 0.
    put(n_of(85, 'z') + "\r");
    EXPECT_EQ(scr.backlog.cur_line, 0);
    EXPECT_EQ(scr.backlog.line_count, 0);
    EXPECT_EQ(slot_text(0), "zzzzz");  // the 85 z's wrapped: the last line was 5 long
    EXPECT_EQ(backlog_slot(0), 0);
    EXPECT_EQ(backlog_slot(-1), 0);
    EXPECT_EQ(row_text(1), "abc");
    EXPECT_EQ(row_text(3), n_of(80, 'z'));
    EXPECT_EQ(row_text(4), "zzzzz");
}

}  // namespace
