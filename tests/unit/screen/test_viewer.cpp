// The backlog viewer and the backlog save over the fake screen and real
// files: which lines the pane shows, where the terminal goes meanwhile, and
// the bytes a save appends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "program_reset.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"

namespace {

namespace fs = std::filesystem;

// No two of these colours are alike, so one cell's attribute tells whether the terminal, the pane
// or the bar drew it.
constexpr uint8_t text_attr = 0x1E;  // color1
constexpr uint8_t text_back = 0x10;  // color1_back
constexpr uint8_t pane_attr = 0x2F;  // color2
constexpr uint8_t pane_back = 0x20;  // color2_back
constexpr uint8_t bar_attr = 0x4E;   // color3

void put(const std::string& bytes) {
    for (char c : bytes) term_putc(static_cast<uint8_t>(c));
}

std::string row_text(int row) {
    std::string s = fake_screen_row(row);
    return s.erase(s.find_last_not_of(' ') + 1);
}

// Characters without attributes: comparing two of these does not notice a change of colour.
std::vector<std::string> whole_screen() {
    std::vector<std::string> rows;
    for (int row = 0; row < scr.screen_rows; ++row) rows.push_back(fake_screen_row(row));
    return rows;
}

// fed is the test's own list of the lines finished since start, and the expected pane is worked
// out from it. A test that ends a line in any way other than feed or home must add it to fed
// itself, or the relative numbers are off by one.
class ViewerTest : public ::testing::Test {
   protected:
    void SetUp() override { start(800, 12); }
    void TearDown() override { test_program_reset(); }

    void start(int16_t lines, int16_t h, int cols = 80, int rows = 25) {
        reset_program_for_tests(cols, rows);
        screen_settings.backlog_lines = lines;
        screen_settings.view_lines = h;
        screen_settings.color1 = text_attr;
        screen_settings.color1_back = text_back;
        screen_settings.color2 = pane_attr;
        screen_settings.color2_back = pane_back;
        screen_settings.color3 = bar_attr;
        ASSERT_EQ(screen_setup(), 0);
        fed.clear();
    }

    // n finished lines of different lengths, so a row drawn over a longer
    // line shows its leftovers.
    void feed(int n) {
        for (int i = 0; i < n; ++i) {
            std::string t =
                "line " + std::to_string(fed.size() + 1) + std::string(fed.size() % 4 * 15, '-');
            put(t + "\r");
            fed.push_back(t);
        }
    }

    // Blanks the region and homes the cursor to its top (one empty line).
    void home() {
        // 1Ah also finishes the line in progress, empty here, so the store gains a line that fed
        // must have too.
        put("\x1A");
        fed.emplace_back();
    }

    // relative is negative, -1 for the newest line; the sum wraps round in size_t to the right
    // index, as 20 lines and -13 give 7. It must lie between -fed.size() and -1.
    std::string line(int relative) const { return fed[fed.size() + relative]; }

    // Pane rows 1 to h show lines top to top + h - 1 on color2_back, and
    // view_top says so; the bar is under them.
    void expect_pane(int h, int top) {
        EXPECT_EQ(scr.view_top, top);
        for (int i = 0; i < h; ++i) {
            SCOPED_TRACE("pane row " + std::to_string(i));
            std::string want = line(top + i);
            EXPECT_EQ(row_text(1 + i), want);
            // An empty line draws no text, so even its first cell has the pane's clear colour. The
            // last column has it in both cases, since the fed lines are far shorter than the row.
            EXPECT_EQ(fake_screen_cell(0, 1 + i).attr, want.empty() ? pane_back : pane_attr);
            EXPECT_EQ(fake_screen_cell(scr.screen_cols - 1, 1 + i).attr, pane_back);
        }
        EXPECT_EQ(fake_screen_row(h + 1), " BACK LOG " + std::string(scr.screen_cols - 10, '\x06'));
        for (int col = 0; col < scr.screen_cols; ++col)
            ASSERT_EQ(fake_screen_cell(col, h + 1).attr, bar_attr) << "bar column " << col;
    }

    std::vector<std::string> fed;  // the finished lines, oldest first
};

struct enter_case {
    const char* name;
    int cols, rows;
    int16_t backlog, h;
    int lines;
    bool opens;
};

// With h 12 the pane needs 14 lines, so 13 are refused. What counts is what the ring holds: after
// 40 lines a ring of 14 has 13 and the viewer stays shut, one of 15 has 14 and it opens.
const enter_case enter_cases[] = {
    {"h12_13_lines_held", 80, 25, 800, 12, 13, false},
    {"h12_14_lines_held", 80, 25, 800, 12, 14, true},
    {"h5_6_lines_held", 80, 16, 800, 5, 6, false},
    {"h5_7_lines_held", 80, 16, 800, 5, 7, true},
    {"no_ring", 80, 25, 0, 12, 40, false},
    {"ring_of_14_holds_13", 80, 25, 14, 12, 40, false},
    {"ring_of_15_wrapped", 80, 25, 15, 12, 40, true},
    {"wide_screen", 132, 30, 800, 12, 20, true},
};

TEST_F(ViewerTest, EnterNeedsHPlusTwoLinesAndShowsMinusHMinusOneToMinusTwo) {
    for (const enter_case& c : enter_cases) {
        SCOPED_TRACE(c.name);
        start(c.backlog, c.h, c.cols, c.rows);
        feed(c.lines);
        screen_pos cursor = scr.term_cursor;
        std::vector<std::string> before = whole_screen();

        ASSERT_EQ(viewer_enter(), c.opens ? 0 : -1);
        EXPECT_EQ(scr.viewer_open, c.opens);
        if (!c.opens) {
            EXPECT_EQ(whole_screen(), before);
            EXPECT_EQ(scr.term_region.top, 1);
            continue;
        }
        // The pane starts one line short of the newest: for h 12 it shows -13 to -2 and leaves -1
        // out.
        expect_pane(c.h, -c.h - 1);
        EXPECT_EQ(scr.term_region.top, c.h + 2);
        EXPECT_EQ(scr.term_cursor.row, cursor.row);  // already below the bar
        EXPECT_EQ(fake_cursor().row, scr.term_cursor.row);
        EXPECT_EQ(fake_cursor().col, scr.term_cursor.col);
        backlog_reset();
    }
}

TEST_F(ViewerTest, EnterMovesTheTerminalDownUnderTheBar) {
    feed(20);
    home();
    feed(2);
    put("cur");
    ASSERT_EQ(scr.term_cursor.row, 3);

    ASSERT_EQ(viewer_enter(), 0);
    expect_pane(12, -13);
    EXPECT_EQ(scr.term_region.top, 14);
    // Rows 1 to 12 are the pane and row 13 the bar, so the line in progress moves from row 3 to
    // row 14 and keeps its column.
    EXPECT_EQ(scr.term_cursor.row, 14);
    EXPECT_EQ(scr.term_cursor.col, 3);
    EXPECT_EQ(fake_cursor().row, 14);
    EXPECT_EQ(row_text(14), "cur");
    for (int row = 15; row <= 23; ++row) EXPECT_EQ(row_text(row), "") << row;

    // The terminal goes on below.
    put("rent\r");
    fed.emplace_back("current");
    put("next");
    EXPECT_EQ(row_text(14), "current");
    EXPECT_EQ(row_text(15), "next");
    // The pane shows the same lines as before; one more finished line makes the number of its top
    // line -14.
    expect_pane(12, -14);
}

// result is what the two line moves return, 0 or, at an end, -1; the page moves return nothing and
// are listed with 0.
struct move_step {
    char op;  // b/f line back/forward, B/F page back/forward
    int result;
    int16_t top;
};

struct move_case {
    const char* name;
    int lines;
    std::vector<move_step> steps;
};

// A page is the pane's 12 lines. From -13 a page back would reach -25, but with 20 lines held it
// stops at -20. Going forward the two moves stop at different places: a page at -13, a line at
// -12, where the newest line shows, so a page forward from -12 goes back to -13.
const move_case move_cases[] = {
    {"twenty_lines",
     20,
     {{'B', 0, -20},
      {'B', 0, -20},
      {'b', -1, -20},
      {'F', 0, -13},
      {'F', 0, -13},
      {'f', 0, -12},
      {'f', -1, -12},
      {'b', 0, -13},
      {'b', 0, -14}}},
    {"forty_lines",
     40,
     {{'B', 0, -25},
      {'B', 0, -37},
      {'B', 0, -40},
      {'F', 0, -28},
      {'F', 0, -16},
      {'F', 0, -13},
      {'f', 0, -12},
      {'F', 0, -13},
      {'B', 0, -25},
      {'f', 0, -24},
      {'F', 0, -13},
      {'B', 0, -25},
      {'b', 0, -26},
      {'F', 0, -14}}},
};

TEST_F(ViewerTest, LineAndPageStepsStopAtBothEnds) {
    for (const move_case& c : move_cases) {
        SCOPED_TRACE(c.name);
        start(800, 12);
        feed(c.lines);
        ASSERT_EQ(viewer_enter(), 0);
        for (const move_step& s : c.steps) {
            SCOPED_TRACE(std::string(1, s.op) + " to " + std::to_string(s.top));
            int result = 0;
            switch (s.op) {
                case 'b':
                    result = viewer_line_back();
                    break;
                case 'f':
                    result = viewer_line_forward();
                    break;
                case 'B':
                    viewer_page_back();
                    break;
                case 'F':
                    viewer_page_forward();
                    break;
            }
            EXPECT_EQ(result, s.result);
            expect_pane(12, s.top);
        }
        backlog_reset();
    }
}

// Shift-PgUp and Shift-PgDn reach the backlog where PgUp and PgDn go to the
// host: each does what its plain key does.
TEST_F(ViewerTest, ShiftedPageKeysPageAsThePageKeysDo) {
    struct page_case {
        const char* name;
        std::vector<uint16_t> keys;
        bool open;
        int16_t top;  // when open
    };
    const page_case cases[] = {
        {"Shift-PgUp opens", {key_shift_page_up}, true, -13},
        {"and pages back", {key_shift_page_up, key_shift_page_up}, true, -25},
        {"Shift-PgDn pages forward",
         {key_shift_page_up, key_shift_page_up, key_shift_page_down},
         true,
         -13},
        {"Shift-PgDn while closed does nothing", {key_shift_page_down}, false, 0},
        {"mixed with the plain keys", {key_page_up, key_shift_page_up, key_page_down}, true, -13},
        // Modified cursor keys (Ctrl-PgUp, Shift-Up, Ctrl-Right) move as their plain keys.
        {"Ctrl-PgUp opens", {0x8400}, true, -13},
        {"Shift-Up a line back", {0x8400, 0xB200}, true, -14},
        {"Ctrl-Right pages forward", {0x8400, 0x8400, 0x7400}, true, -13},
    };
    feed(30);
    for (const page_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Closes the pane that the case before left open; on a closed viewer it does nothing.
        viewer_leave();
        // viewer_key takes just the scan part of the key, and returns true even when the viewer is
        // closed and there is nothing to move.
        for (uint16_t k : c.keys) EXPECT_TRUE(viewer_key(key_scan(k)));
        EXPECT_EQ(scr.viewer_open, c.open);
        if (c.open) expect_pane(12, c.top);
    }
}

TEST_F(ViewerTest, ClosedViewerIgnoresMovesAndAnOpenOneRefusesToOpenAgain) {
    feed(30);
    std::vector<std::string> before = whole_screen();
    int16_t top = scr.view_top;
    EXPECT_EQ(viewer_line_back(), -1);
    EXPECT_EQ(viewer_line_forward(), -1);
    viewer_page_back();
    viewer_page_forward();
    viewer_leave();
    EXPECT_EQ(whole_screen(), before);
    EXPECT_EQ(scr.view_top, top);
    EXPECT_EQ(scr.term_region.top, 1);

    ASSERT_EQ(viewer_enter(), 0);
    viewer_page_back();
    before = whole_screen();
    EXPECT_EQ(viewer_enter(), -1);
    EXPECT_EQ(whole_screen(), before);
    expect_pane(12, -25);
}

TEST_F(ViewerTest, PaneFollowsNewLinesAndScrollsOnceItsTopIsTheOldest) {
    start(20, 12);  // a ring of 20 slots holds 19 lines
    feed(25);
    ASSERT_EQ(viewer_enter(), 0);
    // With 25 lines fed the pane's top is at index 12. The ring holds the last 19, so after six
    // more lines index 12 is itself the oldest, and from the seventh on the pane has to scroll
    // with its top at -19.
    const size_t first = fed.size() - 13;  // the pane's top line, as fed
    for (int n = 0; n < 12; ++n) {
        feed(1);
        SCOPED_TRACE("new lines " + std::to_string(n + 1));
        size_t oldest = fed.size() - 19;
        size_t top = std::max(first, oldest);
        // Both sizes are cast before subtracting because the result is negative, -14 after the
        // first new line.
        expect_pane(12, static_cast<int>(top) - static_cast<int>(fed.size()));
        EXPECT_EQ(row_text(21), line(-1));  // the terminal's last line, above the cursor
    }
}

struct leave_case {
    const char* name;
    int16_t backlog;
    int lines;
    bool homed;  // the region blanked and two lines fed after
    int k;       // terminal rows from the region's top to the cursor
    bool refilled;
};

// Leaving has to fill 13 rows, the pane's 12 and the bar's, with the lines just above those the
// terminal still shows: -12 - k to -k, so 12 + k lines must be held. With k 2 the 14 lines fed are
// just enough; with k 8 it would take 20 and the ring of 16 holds 15, so the rows stay blank.
const leave_case leave_cases[] = {
    {"cursor_under_the_bar", 800, 20, true, 1, true},
    {"cursor_two_below", 800, 14, false, 2, true},
    {"too_few_lines_held", 16, 20, false, 8, false},
};

TEST_F(ViewerTest, LeaveRefillsTheRowsAboveTheTerminalInColor1) {
    for (const leave_case& c : leave_cases) {
        SCOPED_TRACE(c.name);
        start(c.backlog, 12);
        feed(c.lines);
        if (c.homed) {
            home();
            feed(2);
        }
        ASSERT_EQ(viewer_enter(), 0);
        ASSERT_EQ(scr.term_cursor.row - scr.term_region.top + 1, c.k);
        screen_pos cursor = scr.term_cursor;

        viewer_leave();
        EXPECT_FALSE(scr.viewer_open);
        EXPECT_EQ(scr.term_region.top, 1);
        EXPECT_EQ(scr.term_cursor.row, cursor.row);
        EXPECT_EQ(fake_cursor().row, cursor.row);
        for (int i = 0; i <= 12; ++i) {
            SCOPED_TRACE("row " + std::to_string(1 + i));
            std::string want = c.refilled ? line(-12 - c.k + i) : "";
            EXPECT_EQ(row_text(1 + i), want);
            EXPECT_EQ(fake_screen_cell(0, 1 + i).attr, want.empty() ? text_back : text_attr);
            EXPECT_EQ(fake_screen_cell(79, 1 + i).attr, text_back);
        }
        backlog_reset();
    }
}

class BacklogSaveTest : public ViewerTest {
   protected:
    void SetUp() override {
        ViewerTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be an array of its own and
        // not a pointer to the literal.
        char tmpl[] = "/tmp/tsubame_viewer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        fs::remove_all(dir);
        ViewerTest::TearDown();
    }

    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir;
};

struct save_case {
    const char* name;
    int16_t backlog;
    std::string input;
    std::string saved;  // what one save appends
};

// The line in progress is saved at its own length, 2 for "xy", although the slot's length byte is
// still 10. Saved text is what was drawn: 01h became "A" at column 2 and the tab five blanks from
// 3 to 7. A lead byte still waiting is left out, and an empty line in progress still gives CR LF.
const save_case save_cases[] = {
    // Slot 0 held "aaaaaaaaaa" before "xy" started in it.
    {"in_progress_over_a_longer_old_line", 4, "aaaaaaaaaa\rb\rc\rd\rxy", "b\r\nc\r\nd\r\nxy\r\n"},
    {"bytes_as_shown", 800, "\x82\xa0\x01\tz\rq",
     "\x82\xa0"
     "A     z\r\nq\r\n"},
    {"half_a_character_left_out", 800, "one\rxy\x82", "one\r\nxy\r\n"},
    {"no_ring_just_the_line_in_progress", 0, "aaaa\rbb", "bb\r\n"},
    {"nothing_received", 800, "", "\r\n"},
};

TEST_F(BacklogSaveTest, EachSaveAppendsTheStoreOldestFirst) {
    for (const save_case& c : save_cases) {
        SCOPED_TRACE(c.name);
        start(c.backlog, 12);
        put(c.input);
        fs::path file = dir / (std::string(c.name) + ".TMP");
        // The unnamed stream is closed at the end of this statement, so its bytes are in the file
        // before the first save opens it.
        std::ofstream(file, std::ios::binary) << "before\r\n";

        ASSERT_EQ(backlog_save(file.c_str()), 0);
        ASSERT_EQ(backlog_save(file.c_str()), 0);
        // The second copy shows that a save appends and leaves the store as it was.
        EXPECT_EQ(contents(file), "before\r\n" + c.saved + c.saved);
        backlog_reset();
    }
}

TEST_F(BacklogSaveTest, FailuresGiveMinusOne) {
    feed(3);
    fs::create_directory(dir / "SUB");
    // Not openable: nothing is created; a full device: the write fails.
    for (const fs::path& p : {dir / "NONE" / "TSUBAME.TMP", dir / "SUB", fs::path("/dev/full")}) {
        SCOPED_TRACE(p.string());
        // /dev/full opens without error, so -1 there has to come from noticing the failed write.
        EXPECT_EQ(backlog_save(p.c_str()), -1);
    }
    EXPECT_FALSE(fs::exists(dir / "NONE"));
    EXPECT_TRUE(fs::is_empty(dir / "SUB"));
}

}  // namespace
