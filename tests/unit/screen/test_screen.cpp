// The screen frame and the cell-rectangle primitives over the fake screen.
#include <gtest/gtest.h>

#include <string>

#include "platform/fake/fake.h"
#include "program_reset.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "tsubame_screen_texts.h"

namespace {

// SetUp resets the program to an 80 by 25 screen but leaves screen_setup to the tests, so a test
// can change screen_settings first and check setup's return value itself.
class ScreenTest : public ::testing::Test {
   protected:
    void SetUp() override { start(80, 25); }
    void TearDown() override { test_program_reset(); }

    void start(int cols, int rows) { reset_program_for_tests(cols, rows); }
};

// Twenty single bytes up to F1, five double-byte characters and a closing space make 20 + 10 + 1 =
// 31.
TEST(ScreenTexts, TitleIsThirtyOneShiftJisBytes) {
    EXPECT_EQ(title_text_len, 31);
    EXPECT_EQ(std::string(title_text, title_text_len),
              " TSUBAME ver0.5 : F1\x82\xC5\x83\x81\x83\x6A\x83\x85\x81\x5B ");
    // tsubame --version tells the same version.
    EXPECT_NE(std::string(title_text, title_text_len).find(" ver" TSUBAME_VERSION " "),
              std::string::npos);
}

class ScreenWidths : public ScreenTest, public ::testing::WithParamInterface<int> {};

// This start replaces the 80-column screen from SetUp. viewer_open is set to true beforehand so
// that the check below shows setup clearing it.
TEST_P(ScreenWidths, SetupDrawsTitleBarAcrossTheTopRow) {
    const int cols = GetParam();
    start(cols, 25);
    screen_settings.color4 = 0x4E;
    screen_settings.color1_back = 0x10;
    scr.view_top = -5;
    scr.viewer_open = true;

    ASSERT_EQ(screen_setup(), 0);

    EXPECT_EQ(scr.screen_cols, cols);
    EXPECT_EQ(scr.screen_rows, 25);
    for (int col = 0; col < cols; ++col) {
        screen_cell c = fake_screen_cell(col, 0);
        // Columns 0 to 30 hold the title and the line character fills the rest: 49 cells on 80
        // columns, 69 on 100.
        uint8_t want = col < 31 ? static_cast<uint8_t>(title_text[col]) : box_horizontal;
        EXPECT_EQ(c.ch, want) << "column " << col;
        EXPECT_EQ(c.attr, 0x4E) << "column " << col;
    }
    // Everything below the title is blank in the clear colour, the last row too.
    for (int row = 1; row < 25; ++row) {
        EXPECT_EQ(fake_screen_row(row), std::string(cols, ' ')) << "row " << row;
        EXPECT_EQ(fake_screen_cell(cols - 1, row).attr, 0x10) << "row " << row;
    }
    EXPECT_FALSE(scr.viewer_open);
    EXPECT_EQ(scr.term_cursor.col, 0);
    EXPECT_EQ(scr.term_cursor.row, 1);
    EXPECT_EQ(scr.term_region.left, 0);
    EXPECT_EQ(scr.term_region.top, 1);
    EXPECT_EQ(scr.term_region.right, cols - 1);
    // The region ends one row above the screen's last: rows 1 to 23 of 0 to 24.
    EXPECT_EQ(scr.term_region.bottom, 23);
    EXPECT_EQ(fake_cursor().col, 0);
    EXPECT_EQ(fake_cursor().row, 1);
}

INSTANTIATE_TEST_SUITE_P(Columns, ScreenWidths, ::testing::Values(80, 100));

TEST_F(ScreenTest, SetupFailsWithoutDrawingWhenTheStoreCannotBeHad) {
    screen_settings.backlog_lines = -1;  // no store can be sized from this
    EXPECT_EQ(screen_setup(), -1);
    // The title would start at this cell, so a blank here shows that setup gave up before drawing.
    EXPECT_EQ(fake_screen_cell(0, 0).ch, ' ');
    EXPECT_EQ(scr.backlog.lines, nullptr);
}

TEST_F(ScreenTest, SaveAndRestoreRectangleRoundTrip) {
    ASSERT_EQ(screen_setup(), 0);
    screen_pos at = {10, 5};
    vid_puts(0x1E, &at, 6, "ab\x82\xA0yz");
    at = {10, 6};
    vid_puts(0x2F, &at, 4, "\x88\x9F\x8E\x9A");

    // Both corners belong to the rectangle. Cells are saved row by row, so (col, row) is at (row -
    // 5) * 8 + col - 9: (12, 5) gives 3 and (10, 6) gives 9.
    const screen_rect rect = {9, 5, 16, 6};  // 8 x 2 cells
    screen_cell saved[16];
    vid_save_rect(&rect, saved);
    EXPECT_EQ(saved[1].ch, 'a');
    EXPECT_EQ(saved[1].attr, 0x1E);
    EXPECT_EQ(saved[3].ch, 0x82);
    EXPECT_EQ(saved[4].ch, 0xA0);
    EXPECT_EQ(saved[8 + 1].ch, 0x88);
    EXPECT_EQ(saved[8 + 1].attr, 0x2F);

    std::string row5 = fake_screen_row(5), row6 = fake_screen_row(6);
    const screen_rect whole = {0, 1, 79, 23};
    // A count of 0 blanks the whole rectangle, so the text checked below can come only from the
    // restore.
    vid_scroll_up(0, &whole, 0x00);
    vid_restore_rect(&rect, saved);

    EXPECT_EQ(fake_screen_row(5), row5);
    EXPECT_EQ(fake_screen_row(6), row6);
    EXPECT_EQ(fake_screen_cell(12, 5).attr, 0x1E);
    EXPECT_EQ(fake_screen_cell(11, 6).attr, 0x2F);
    // Outside the rectangle the blanking stays.
    EXPECT_EQ(fake_screen_cell(17, 5).ch, ' ');
    EXPECT_EQ(fake_screen_cell(17, 5).attr, 0x00);
}

// Peeking gives 0 when no key waits and leaves a waiting key in place; reading takes it out.
TEST_F(ScreenTest, PeekLeavesTheKeyForRead) {
    EXPECT_EQ(kbd_peek(), 0);
    fake_key(0x4800);
    EXPECT_EQ(kbd_peek(), 0x4800);
    EXPECT_EQ(kbd_peek(), 0x4800);
    EXPECT_EQ(kbd_read(), 0x4800);
    EXPECT_EQ(kbd_peek(), 0);
}

}  // namespace
