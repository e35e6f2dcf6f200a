// term_putc and term_write over the fake screen: what they draw, where the
// cursor goes, and what they store in the backlog ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fake/fake.h"
#include "program_reset.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"

namespace {

constexpr uint8_t text_attr = 0x1E;     // color1 of these tests
constexpr uint8_t back_attr = 0x10;     // its clear colour
constexpr uint8_t control_attr = 0xCE;  // color1's foreground on background C
constexpr uint8_t plain_attr = 0x0F;

// Setup has already run when a test body begins: title on row 0, cursor at column 0 of row 1, slot
// 0 in progress. Tests needing another ring size call start again.
class TerminalTest : public ::testing::Test {
   protected:
    void SetUp() override { start(800); }
    void TearDown() override { test_program_reset(); }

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
        // On a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole row is
        // erased and the result is empty.
        return s.erase(s.find_last_not_of(' ') + 1);
    }

    // The length byte and the bytes it counts.
    static std::string slot_text(int slot) {
        // The length byte is written when a line ends. For a line in progress it is still the
        // slot's old one, and slot_bytes has to be used instead.
        const uint8_t* p = scr.backlog.lines + slot * backlog_slot_size;
        return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
    }
    // The first n bytes of a slot, whatever its length byte says.
    static std::string slot_bytes(int slot, int n) {
        const uint8_t* p = scr.backlog.lines + slot * backlog_slot_size;
        return std::string(reinterpret_cast<const char*>(p + 1), n);
    }
};

// Rows beyond the listed ones are not checked; an empty string in rows does check that its row is
// blank.
struct putc_case {
    const char* name;
    std::string input;
    std::vector<std::string> rows;   // rows 1, 2, ... as drawn, trailing blanks cut
    std::vector<std::string> lines;  // finished lines in slots 0, 1, ...
    // Compared over col bytes, since the cursor column is also the number of bytes stored for the
    // line, a waiting lead byte aside.
    std::string current;             // the slot in progress up to the cursor
    int col, row;                    // the cursor afterwards
};

void PrintTo(const putc_case& c, std::ostream* os) {
    *os << c.name;
}

std::string n_of(int n, char c) {
    return std::string(n, c);
}

// Tab stops are 8 apart: from 71 one blank leads to 72, while from 72 the next stop would be 80,
// so the line ends after 72 bytes with no blanks stored. The 80th byte ends its line at once, so a
// CR after it finishes a second, empty line and the cursor is on row 3. A pair is not split: at
// column 79 it moves down whole and the line stays 79 long. Codes 1Ah and 1Eh finish the line in
// progress before homing.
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
    // A lead byte whose next byte is no trail byte shows as "?" in plain
    // text's colour, and that byte is itself.
    {"lead_before_a_control", "ab\x88\rcd", {"ab?", "cd"}, {"ab?"}, "cd", 2, 2},
    {"lead_before_bytes_that_are_no_trail", "\x88 x\x88\xFFy", {"? x?y"}, {}, "? x?y", 5, 1},
    {"lead_before_del", "\x88\x7F", {"?\xBF"}, {}, "?\xBF", 2, 1},
    {"lead_waits_again_after_a_broken_one", "\x88\xFD\x82", {"?\xFD"}, {}, "?\xFD", 2, 1},
};

// The same cases shown byte by byte and in one write.
class TerminalCases : public TerminalTest,
                      public ::testing::WithParamInterface<std::tuple<putc_case, bool>> {};

TEST_P(TerminalCases, DrawsAndStores) {
    const putc_case& c = std::get<0>(GetParam());
    // The flag picks the path: true gives the whole input to term_write in one call, false feeds
    // term_putc a byte at a time.
    if (std::get<1>(GetParam()))
        term_write(reinterpret_cast<const uint8_t*>(c.input.data()),
                   static_cast<int>(c.input.size()));
    else
        put(c.input);
    for (size_t i = 0; i < c.rows.size(); ++i)
        EXPECT_EQ(row_text(static_cast<int>(i) + 1), c.rows[i]) << "row " << i + 1;
    for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(slot_text(static_cast<int>(i)), c.lines[i]) << "slot " << i;
    EXPECT_EQ(scr.backlog.cur_line, static_cast<int16_t>(c.lines.size()));
    EXPECT_EQ(scr.backlog.line_count, static_cast<int16_t>(c.lines.size()));
    EXPECT_EQ(slot_bytes(scr.backlog.cur_line, c.col), c.current);
    EXPECT_EQ(scr.term_cursor.col, c.col);
    EXPECT_EQ(scr.term_cursor.row, c.row);
    EXPECT_EQ(fake_cursor().col, c.col);
    EXPECT_EQ(fake_cursor().row, c.row);
}

INSTANTIATE_TEST_SUITE_P(Bytes, TerminalCases,
                         ::testing::Combine(::testing::ValuesIn(putc_cases), ::testing::Bool()),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_written" : "_put");
                         });

// Everything term_putc and term_write leave behind: every cell of the
// screen, both cursors, the whole backlog block and its counters, the bells.
struct term_snapshot {
    std::vector<uint8_t> cells;
    std::vector<uint8_t> block;
    int col, row, video_col, video_row;
    int cur_line, line_count, pending_lead, view_top, bells;

    // A field added to the snapshot has to be compared here too, or a difference in it goes
    // unnoticed.
    bool operator==(const term_snapshot& o) const {
        return cells == o.cells && block == o.block && col == o.col && row == o.row &&
               video_col == o.video_col && video_row == o.video_row && cur_line == o.cur_line &&
               line_count == o.line_count && pending_lead == o.pending_lead &&
               view_top == o.view_top && bells == o.bells;
    }
};

term_snapshot snapshot() {
    term_snapshot s{};
    for (int row = 0; row < scr.screen_rows; ++row)
        for (int col = 0; col < scr.screen_cols; ++col) {
            screen_cell c = fake_screen_cell(col, row);
            s.cells.push_back(c.ch);
            s.cells.push_back(c.attr);
        }
    // The store has one slot more than backlog_lines: the spare beyond the ring, or the one slot
    // in use when there is no ring.
    const int slots = screen_settings.backlog_lines + 1;
    s.block.assign(scr.backlog.lines, scr.backlog.lines + slots * backlog_slot_size);
    s.col = scr.term_cursor.col;
    s.row = scr.term_cursor.row;
    s.video_col = fake_cursor().col;
    s.video_row = fake_cursor().row;
    s.cur_line = scr.backlog.cur_line;
    s.line_count = scr.backlog.line_count;
    s.pending_lead = scr.backlog.pending_lead;
    s.view_top = scr.view_top;
    s.bells = fake_bells();
    return s;
}

struct write_case {
    const char* name;
    std::string input;
};

// At 80 columns the 200 x's make rows of 80, 80 and 40; at 132 they make 132 and 68. The string
// with a zero byte in it is given its length, 27, because a plain literal would end at that byte.
const write_case write_cases[] = {
    {"lines_longer_than_the_row", n_of(200, 'x') + "\r" + n_of(79, 'y') + "z" + n_of(81, 'w')},
    {"kana_and_single_bytes_among_pairs", "\xB1\xB2\x80\xA0\xFD\xFE" + n_of(70, 'k') +
                                              "\x82\xA0"
                                              "ab\x88\x9F\xE0\x40" +
                                              n_of(5, '\xDF')},
    {"lead_at_column_79_and_at_the_write_s_end",
     n_of(79, 'a') + "\x82\xA0" + n_of(77, 'b') + "\x88"},
    {"controls_inside_runs", std::string("ab\0cd\x07"
                                         "ef\x08gh\tij\x0Bkl\xFFmn\x1Bop\x7Fqr\x0C",
                                         27) +
                                 n_of(60, 's')},
    {"pairs_to_the_line_end",
     [] {
         // Forty-five pairs are 90 bytes, more than an 80-column row. After "a" the pairs start at
         // odd columns, so the 40th meets column 79 and has to move down; after "ab" 39 pairs fill
         // the row exactly. The last 82h is left waiting.
         std::string pairs;
         for (int i = 0; i < 45; ++i) pairs += i % 2 ? "\x82\xA0" : "\x93\xFA";
         return "a" + pairs + "\r" + "ab" + pairs + "\r" + pairs + "\x82";
     }()},
    {"a_lead_before_a_control", "abc\x88\rdef\x88\x07gh\x88\x1Aij\x88"},
    {"scrolls_homes_and_blanks",
     [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + n_of(i * 3, '.') + "\r";
         return s + "top\x1Ehome\x1A" + n_of(90, 'c');
     }()},
};

// term_write against term_putc byte by byte: the same snapshot whatever the
// screen's width, the ring's size and how the bytes are cut into writes.
TEST_F(TerminalTest, WriteLeavesWhatPutcLeaves) {
    const int widths[] = {80, 132};
    const int16_t rings[] = {0, 5, 800};
    // Pieces of 1 part each pair between its lead and trail byte, 79 falls one short of an
    // 80-column row, and 4096 takes even the longest input, under 2800 bytes, whole.
    const size_t pieces[] = {1, 3, 79, 4096};
    for (const write_case& c : write_cases)
        for (int width : widths)
            for (int16_t ring : rings) {
                auto setup = [&] {
                    reset_program_for_tests(width, 25);
                    screen_settings.backlog_lines = ring;
                    screen_settings.color1 = text_attr;
                    screen_settings.color1_back = back_attr;
                    ASSERT_EQ(screen_setup(), 0);
                };
                setup();
                put(c.input);
                // The snapshot holds copies, which the next setup cannot touch when it renews the
                // store and the screen.
                const term_snapshot by_byte = snapshot();
                for (size_t piece : pieces) {
                    setup();
                    const auto* bytes = reinterpret_cast<const uint8_t*>(c.input.data());
                    for (size_t at = 0; at < c.input.size(); at += piece)
                        term_write(bytes + at,
                                   static_cast<int>(std::min(piece, c.input.size() - at)));
                    EXPECT_TRUE(snapshot() == by_byte)
                        << c.name << ", " << width << " columns, ring " << ring << ", writes of "
                        << piece;
                }
            }
}

// The input lands on columns 0 a, 1 ESC, 2 b, 3 and 4 the pair, 5 to 7 the tab's blanks up to the
// stop at 8, and 8 DEL. Blanks drawn by a tab take color1, not the plain colour.
TEST_F(TerminalTest, Attributes) {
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

// A lead byte waits, stored but not drawn, for its trail byte; a control
// code is none, so the lead shows as "?" and the code does its work.
TEST_F(TerminalTest, PendingLeadBeforeAControlCodeIsAQuestionMark) {
    put("\x88");
    EXPECT_EQ(scr.term_cursor.col, 0);
    EXPECT_EQ(scr.backlog.pending_lead, 0x88);
    // The lead is already in the slot at the cursor's column, though the cursor has not moved; the
    // "?" later takes this same byte.
    EXPECT_EQ(slot_bytes(0, 1), "\x88");
    put("\x07");
    EXPECT_EQ(scr.backlog.pending_lead, 0);
    EXPECT_EQ(fake_bells(), 1);
    EXPECT_EQ(scr.term_cursor.col, 1);
    EXPECT_EQ(fake_screen_cell(0, 1).ch, '?');
    EXPECT_EQ(fake_screen_cell(0, 1).attr, plain_attr);
    EXPECT_EQ(slot_bytes(0, 1), "?");
}

TEST_F(TerminalTest, BellRingsWithoutMovingOrStoring) {
    put("ab\x07");
    EXPECT_EQ(fake_bells(), 1);
    put("\x07");
    EXPECT_EQ(fake_bells(), 2);
    EXPECT_EQ(scr.term_cursor.col, 2);
    EXPECT_EQ(fake_cursor().col, 2);
    // Slot 0 has its length at byte 0 and a and b at 1 and 2, so byte 3 is where a stored bell
    // would be.
    EXPECT_EQ(scr.backlog.lines[1 + 2], 0);
}

TEST_F(TerminalTest, ScrollsAtTheBottomKeepingTheRegionsLastRowBlank) {
    put("X");
    screen_pos last = {0, 24};
    vid_puts(0x07, &last, 4, "keep");
    // Line i ends on row i + 1 until L20 leaves the cursor on row 22. The nine CRs from L21 to L29
    // then scroll the region by one row each instead of moving the cursor to row 23, which makes
    // L9 the top line.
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
    // Line i goes to slot i % 5: line5 and line6 replace line0 and line1, and "now" starts in slot
    // 2 over line2.
    for (int i = 0; i < 7; ++i) put("line" + std::to_string(i) + "\r");
    put("now");
    EXPECT_EQ(scr.backlog.cur_line, 2);
    // One of the five slots is the line in progress, so at most four finished lines are held.
    EXPECT_EQ(scr.backlog.line_count, 4);
    // view_top counts from the line in progress, so with the viewer closed it falls by one with
    // each finished line, past what the ring still holds.
    EXPECT_EQ(scr.view_top, -7);
    EXPECT_EQ(backlog_slot(0), 2);
    EXPECT_EQ(backlog_slot(-1), 1);
    EXPECT_EQ(backlog_slot(-2), 0);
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
    // Slots 0 to 798 get empty lines and slot 799 becomes the one in progress, which is as full as
    // a ring of 800 gets.
    for (int i = 0; i < 799; ++i) put("\r");
    EXPECT_EQ(scr.backlog.last_index, 799);
    EXPECT_EQ(scr.backlog.cur_line, 799);
    EXPECT_EQ(scr.backlog.line_count, 799);
    put("x\r");
    // The line in slot 799 has ended and the next one starts over slot 0: one old line goes as one
    // comes, and the count stays.
    EXPECT_EQ(scr.backlog.cur_line, 0);
    EXPECT_EQ(scr.backlog.line_count, 799);
    EXPECT_EQ(slot_text(799), "x");
    for (int i = 0; i < backlog_slot_size; ++i)
        EXPECT_EQ(scr.backlog.lines[800 * backlog_slot_size + i], 0);
}

// With backlog_lines 0 the last index is 0 - 1 = -1, no finished line is counted, and both numbers
// given to backlog_slot here map to slot 0.
TEST_F(TerminalTest, NoRingReusesTheOneSlot) {
    start(0);
    EXPECT_EQ(scr.backlog.last_index, -1);
    put("abc\rde\r");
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
