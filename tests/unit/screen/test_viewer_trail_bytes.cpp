// The backlog viewer over lines that hold a code the video BIOS carries out
// (bell, back, line feed, return) after a lead byte: no terminal stores
// one, but the store takes any bytes, and the pane must not rely on its
// writers. The line is drawn byte for byte in its own row, the code's cell
// left blank, and the bar stays whole. The plain terminal itself shows
// such a lead byte as "?" and carries the code out.
#include <gtest/gtest.h>

#include <string>

#include "platform/fake/fake.h"
#include "program_reset.h"
#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"

namespace {

void put(const std::string& bytes) {
    for (char c : bytes) term_putc(static_cast<uint8_t>(c));
}

// A finished line as the ANSI terminal adds one.
void push(const std::string& line) {
    ASSERT_EQ(backlog_push_line(reinterpret_cast<const uint8_t*>(line.data()),
                                static_cast<int>(line.size()), nullptr),
              0);
    viewer_follow_new_line();
}

std::string row_text(int row) {
    std::string s = fake_screen_row(row);
    return s.erase(s.find_last_not_of(' ') + 1);
}

struct trail_case {
    const char* name;
    char trail;
    const char* stored;  // the lines the plain terminal keeps of "ab", lead, code, "cd", CR
};

const trail_case trail_cases[] = {
    {"bell", '\x07', "ab?cd|"},
    {"back", '\x08', "abcd|"},  // "?" then back over it
    {"line_feed", '\n', "ab?cd|"},
    {"return", '\r', "ab?|cd|"},
};

class ViewerTrailTest : public ::testing::TestWithParam<trail_case> {
   protected:
    void SetUp() override {
        reset_program_for_tests(80, 25);
        screen_settings.backlog_lines = 800;
        screen_settings.view_lines = 3;
        ASSERT_EQ(screen_setup(), 0);
    }
    void TearDown() override { backlog_reset(); }
};

TEST_P(ViewerTrailTest, CodeInALineStaysInItsCell) {
    // Line -2, the pane's bottom row, holds "ab", the lead byte, the code, "cd".
    const std::string line = std::string("ab\x82") + GetParam().trail + "cd";
    for (const char* l : {"one", "two", "three"}) push(l);
    push(line);
    push("last");
    const std::string shown = "ab\x82 cd";
    ASSERT_EQ(viewer_enter(), 0);
    const int bells = fake_bells();

    viewer_page_back();
    viewer_page_forward();  // back on lines -4 to -2: the line drawn again on row 3
    EXPECT_EQ(row_text(3), shown);
    EXPECT_EQ(fake_screen_row(4).substr(0, 10), " BACK LOG ");
    EXPECT_EQ(fake_screen_row(4).substr(10), std::string(70, '\x06'));
    EXPECT_EQ(fake_bells(), bells);

    // The same line as line -1: the cursor stands on the region's top row
    // just under the bar, and closing draws line -1 on row 4 again, right
    // above the terminal's line.
    push(line);
    put("now");
    ASSERT_EQ(scr.term_cursor.row, 5);
    const std::string current = row_text(5);
    viewer_leave();
    EXPECT_EQ(row_text(4), shown);
    EXPECT_EQ(row_text(5), current);
    EXPECT_EQ(fake_bells(), bells);
}

TEST_P(ViewerTrailTest, ThePlainTerminalShowsTheLeadAsAQuestionMark) {
    put(std::string("ab\x82") + GetParam().trail + "cd\r");
    const int bells = GetParam().trail == '\x07' ? 1 : 0;
    EXPECT_EQ(fake_bells(), bells);
    std::string stored;
    for (int r = -backlog_held(); r <= -1; ++r)
        stored +=
            std::string(reinterpret_cast<const char*>(backlog_text(r)), backlog_length(r)) + "|";
    EXPECT_EQ(stored, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Codes, ViewerTrailTest, ::testing::ValuesIn(trail_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
