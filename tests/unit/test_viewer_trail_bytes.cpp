// The backlog viewer over lines that hold a malformed Shift-JIS pair whose
// trail byte is a code the video BIOS carries out (bell, back, line feed,
// return): the line is drawn byte for byte in its own row, the code's cell
// left blank as the terminal left it, and the bar stays whole.
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "program_reset.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"

namespace {

void put(const std::string& bytes) {
    for (char c : bytes) term_putc(static_cast<uint8_t>(c));
}

std::string row_text(int row) {
    std::string s = fake_screen_row(row);
    return s.erase(s.find_last_not_of(' ') + 1);
}

struct trail_case {
    const char* name;
    char trail;
};

const trail_case trail_cases[] = {
    {"bell", '\x07'},
    {"back", '\x08'},
    {"line_feed", '\n'},
    {"return", '\r'},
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

TEST_P(ViewerTrailTest, MalformedPairStaysInItsCells) {
    // Line -2, the pane's bottom row, holds "ab", the pair (82h, code), "cd".
    put(std::string("one\rtwo\rthree\rab\x82") + GetParam().trail + "cd\rlast\r");
    const std::string shown = "ab\x82 cd";
    ASSERT_EQ(viewer_enter(), 0);
    const int bells = fake_bells();

    viewer_page_back();
    viewer_page_forward();  // back on lines -4 to -2: the line drawn again on row 3
    EXPECT_EQ(row_text(3), shown);
    EXPECT_EQ(fake_screen_row(4).substr(0, 10), " BACK LOG ");
    EXPECT_EQ(fake_screen_row(4).substr(10), std::string(70, '\x06'));
    EXPECT_EQ(fake_bells(), bells);

    // The same line ended by a home: it is line -1, the cursor stands on the
    // region's top row just under the bar, and closing draws line -1 on row
    // 4 again, right above the terminal's line.
    put(std::string("ab\x82") + GetParam().trail + "cd\x1enow");
    ASSERT_EQ(scr.term_cursor.row, 5);
    const std::string current = row_text(5);
    const int bells_before_closing = fake_bells();
    viewer_leave();
    EXPECT_EQ(row_text(4), shown);
    EXPECT_EQ(row_text(5), current);
    EXPECT_EQ(fake_bells(), bells_before_closing);
}

INSTANTIATE_TEST_SUITE_P(Codes, ViewerTrailTest, ::testing::ValuesIn(trail_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
