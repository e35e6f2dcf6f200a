// The video BIOS's screen of cells: strings with teletype codes, wrapping and
// clipping, scrolling, cell rectangles, the cursor and the dirty marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/common/machine_internal.h"
#include "platform/fake/fake.h"
#include "platform/pc.h"

namespace {

// A small screen, so that every case can show the whole of it.
constexpr int cols = 8;
// Six rows take the letters A to F in fill_rows, and the expected screens in scroll_cases are
// spelled out as six strings of eight characters, so a change to either size means rewriting those
// literals.
constexpr int rows = 6;

class VideoTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The machine comes up at 80 by 25 first; video_reset then gives the screen the 8 by 6
        // cells that the tests count on.
        fake_reset(80, 25);
        video_reset(cols, rows);
    }

    // One character per cell, blanks included, so an expected row has to be padded to the full
    // width. A double-byte character shows up as its two bytes in neighbouring cells.
    static std::string row_text(int row) {
        std::string s;
        for (int c = 0; c < video_cols(); ++c) s += static_cast<char>(cell(c, row).ch);
        return s;
    }
    static std::vector<std::string> screen_text() {
        std::vector<std::string> out;
        for (int r = 0; r < video_rows(); ++r) out.push_back(row_text(r));
        return out;
    }
    // Cells lie row after row: column 2 of row 1 is index 1 * 8 + 2 = 10. The result is a copy, so
    // one taken before a write keeps the old contents. Column and row must be on the screen, as
    // nothing here checks them.
    static screen_cell cell(int col, int row) { return video_cells()[row * video_cols() + col]; }

    // With move left false the cursor stays where it was, so a test can fill cells without
    // disturbing its position.
    static void write(int col, int row, const std::string& text, uint8_t attr = 0x0F,
                      bool move = false) {
        bios_write_string(attr, {static_cast<uint8_t>(col), static_cast<uint8_t>(row)},
                          static_cast<int>(text.size()),
                          reinterpret_cast<const uint8_t*>(text.data()), move);
    }

    // Row r holds its letter ('A' + r) in every column.
    static void fill_rows() {
        for (int r = 0; r < rows; ++r) write(0, r, std::string(cols, static_cast<char>('A' + r)));
    }
};

TEST_F(VideoTest, ResetBlanksTheScreenInGreyOnBlack) {
    EXPECT_EQ(video_cols(), cols);
    EXPECT_EQ(video_rows(), rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            EXPECT_EQ(cell(c, r).ch, ' ');
            EXPECT_EQ(cell(c, r).attr, 0x07);
        }
    }
    EXPECT_EQ(bios_get_cursor().col, 0);
    EXPECT_EQ(bios_get_cursor().row, 0);
}

TEST_F(VideoTest, SaveAndRestoreOfARectangleKeepDoubleByteCharacters) {
    // 日本語 in Shift-JIS, then ASCII, in two attributes over two rows.
    write(1, 1, "\x93\xFA\x96\x7B\x8C\xEA", 0x1E);
    write(1, 2, "xyz", 0x4F);
    // The whole screen is kept, not just the rectangle, so the final comparison also catches
    // damage outside it.
    std::vector<screen_cell> before(video_cells(), video_cells() + cols * rows);

    // Left, top, right, bottom, with both ends included: 6 - 1 + 1 = 6 columns over rows 1 and 2.
    // The six bytes of the three characters fill columns 1 to 6 exactly.
    const screen_rect rect = {1, 1, 6, 2};
    const int width = rect.right - rect.left + 1;
    std::vector<screen_cell> saved(width * 2);
    for (int r = rect.top; r <= rect.bottom; ++r)
        bios_read_cells({rect.left, static_cast<uint8_t>(r)}, width,
                        &saved[(r - rect.top) * width]);
    // A count of 0 blanks the rectangle, and attribute 0x70 differs from everything saved, so the
    // later match can only come from the cells written back.
    bios_scroll_up(0, rect, 0x70);
    EXPECT_EQ(row_text(1), "        ");
    for (int r = rect.top; r <= rect.bottom; ++r)
        bios_write_cells({rect.left, static_cast<uint8_t>(r)}, width,
                         &saved[(r - rect.top) * width]);

    for (int i = 0; i < cols * rows; ++i) {
        EXPECT_EQ(video_cells()[i].ch, before[i].ch) << i;
        EXPECT_EQ(video_cells()[i].attr, before[i].attr) << i;
    }
    EXPECT_EQ(cell(1, 1).ch, 0x93);
    EXPECT_EQ(cell(2, 1).ch, 0xFA);
    EXPECT_EQ(cell(2, 1).attr, 0x1E);
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters and
// digits. A space in want stands for a blanked cell, and the attribute check relies on that.
struct scroll_case {
    const char* name;
    bool up;
    int count;
    screen_rect rect;
    std::vector<std::string> want;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one VideoTest already has.
class VideoScroll : public VideoTest, public ::testing::WithParamInterface<scroll_case> {};

// In UpOne, columns 2 to 5 of rows 1 to 4 hold B, C, D, E; they become C, D, E and a blank row,
// while the columns on either side stay put. In UpClippedAtTheScreenEdge the rectangle shrinks to
// columns 6 and 7 of rows 3 to 5.
const scroll_case scroll_cases[] = {
    {"UpOne",
     true,
     1,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BBCCCCBB", "CCDDDDCC", "DDEEEEDD", "EE    EE", "FFFFFFFF"}},
    {"UpTwo",
     true,
     2,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BBDDDDBB", "CCEEEECC", "DD    DD", "EE    EE", "FFFFFFFF"}},
    {"UpZeroBlanks",
     true,
     0,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BB    BB", "CC    CC", "DD    DD", "EE    EE", "FFFFFFFF"}},
    {"UpByHeightBlanks",
     true,
     4,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BB    BB", "CC    CC", "DD    DD", "EE    EE", "FFFFFFFF"}},
    {"UpBeyondHeightBlanks",
     true,
     9,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BB    BB", "CC    CC", "DD    DD", "EE    EE", "FFFFFFFF"}},
    {"DownOne",
     false,
     1,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BB    BB", "CCBBBBCC", "DDCCCCDD", "EEDDDDEE", "FFFFFFFF"}},
    {"DownThree",
     false,
     3,
     {2, 1, 5, 4},
     {"AAAAAAAA", "BB    BB", "CC    CC", "DD    DD", "EEBBBBEE", "FFFFFFFF"}},
    {"DownZeroBlanks",
     false,
     0,
     {0, 0, 0, 5},
     {" AAAAAAA", " BBBBBBB", " CCCCCCC", " DDDDDDD", " EEEEEEE", " FFFFFFF"}},
    // Bounds beyond the screen are cut to it.
    {"UpClippedAtTheScreenEdge",
     true,
     1,
     {6, 3, 200, 200},
     {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDDDDEE", "EEEEEEFF", "FFFFFF  "}},
    {"DownClippedAtTheScreenEdge",
     false,
     2,
     {5, 4, 255, 255},
     {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDDDDDD", "EEEEE   ", "FFFFF   "}},
    {"RectOffTheScreenDoesNothing",
     true,
     0,
     {9, 0, 20, 5},
     {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC", "DDDDDDDD", "EEEEEEEE", "FFFFFFFF"}},
};

TEST_P(VideoScroll, MovesTheRectangleAndBlanksTheFreedRows) {
    const scroll_case& c = GetParam();
    // Every cell gets a letter first, so any space found afterwards was put there by the scroll.
    fill_rows();
    if (c.up)
        bios_scroll_up(c.count, c.rect, 0x30);
    else
        bios_scroll_down(c.count, c.rect, 0x30);
    EXPECT_EQ(screen_text(), c.want);
    // Blanks take the fill attribute; moved cells keep their own.
    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col)
            EXPECT_EQ(cell(col, r).attr, c.want[r][col] == ' ' ? 0x30 : 0x0F) << col << "," << r;
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoScroll, ::testing::ValuesIn(scroll_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(VideoTest, TeletypeCodesMoveInsteadOfShowing) {
    // Back over B, return to column 0, line down keeps the column, bell rings.
    write(2, 1, "AB\bC\rD\nE\a", 0x0F, true);
    // A and B land in columns 2 and 3, C replaces B, and the return puts D in column 0. The line
    // down keeps column 1, where E goes, leaving the cursor in column 2 of row 2.
    EXPECT_EQ(row_text(1), "D AC    ");
    EXPECT_EQ(row_text(2), " E      ");
    EXPECT_EQ(bios_get_cursor().col, 2);
    EXPECT_EQ(bios_get_cursor().row, 2);
    // Each call uses up one pending bell, so the second finds none. The count further down needs
    // this empty start.
    EXPECT_TRUE(video_take_bell());
    EXPECT_FALSE(video_take_bell());

    // Back stops at column 0; line down stops on the last row.
    write(0, 5, "\b\bX\n\nY", 0x0F, true);
    // X staying beside Y shows that a line down on the last row does not scroll the screen.
    EXPECT_EQ(row_text(5), "XY      ");
    EXPECT_EQ(bios_get_cursor().col, 2);
    EXPECT_EQ(bios_get_cursor().row, 5);

    // Bells change no cell and, without moving, not the cursor; each counts.
    std::vector<std::string> before = screen_text();
    write(3, 3, "\a\a");
    EXPECT_EQ(screen_text(), before);
    EXPECT_TRUE(video_take_bell());
    EXPECT_TRUE(video_take_bell());
    EXPECT_FALSE(video_take_bell());
    EXPECT_EQ(bios_get_cursor().col, 2);
}

TEST_F(VideoTest, WritingWrapsAtRowEndsAndStopsAtTheLastCell) {
    // Three characters fit in columns 5 to 7; the other seven fill columns 0 to 6 of the next row,
    // and the cursor ends just after them.
    write(5, 0, "0123456789", 0x1F, true);
    EXPECT_EQ(row_text(0), "     012");
    EXPECT_EQ(row_text(1), "3456789 ");
    EXPECT_EQ(bios_get_cursor().col, 7);
    EXPECT_EQ(bios_get_cursor().row, 1);

    // Only X and Y have cells left. Z and W are dropped, and the cursor rests on the last cell
    // instead of leaving the screen.
    write(6, 5, "XYZW", 0x1F, true);
    EXPECT_EQ(row_text(5), "      XY");
    EXPECT_EQ(row_text(0), "     012");  // nothing wrapped round to the top
    EXPECT_EQ(bios_get_cursor().col, 7);
    EXPECT_EQ(bios_get_cursor().row, 5);

    // Without moving, the cursor stays put.
    bios_set_cursor({1, 2});
    write(0, 3, "abc");
    EXPECT_EQ(bios_get_cursor().col, 1);
    EXPECT_EQ(bios_get_cursor().row, 2);
    EXPECT_EQ(cell(2, 3).attr, 0x0F);
}

TEST_F(VideoTest, CellWritesAndRepeatsRunRowWiseAndStopAtTheScreenEnd) {
    bios_set_cursor({6, 2});
    // Two of the five repeats fit in row 2 and three go on into row 3.
    bios_write_cell_repeat({'-', 0x70}, 5);
    EXPECT_EQ(row_text(2), "      --");
    EXPECT_EQ(row_text(3), "---     ");
    EXPECT_EQ(cell(0, 3).attr, 0x70);
    EXPECT_EQ(bios_get_cursor().col, 6);  // the cursor does not move
    EXPECT_EQ(bios_get_cursor().row, 2);

    bios_set_cursor({6, 5});
    bios_write_cell_repeat({'=', 0x70}, 10);
    EXPECT_EQ(row_text(5), "      ==");
    EXPECT_EQ(row_text(0), "        ");

    const screen_cell cells[4] = {{'p', 1}, {'q', 2}, {'r', 3}, {'s', 4}};
    // The position comes from the argument, not the cursor: p and q end row 4, r and s start row
    // 5, and the two = cells survive.
    bios_write_cells({6, 4}, 4, cells);
    EXPECT_EQ(row_text(4), "      pq");
    EXPECT_EQ(row_text(5), "rs    ==");
    bios_write_cells({7, 5}, 4, cells);
    EXPECT_EQ(row_text(5), "rs    =p");

    // Reading past the end gives blanks.
    screen_cell got[3];
    bios_read_cells({7, 5}, 3, got);
    EXPECT_EQ(got[0].ch, 'p');
    EXPECT_EQ(got[1].ch, ' ');
    EXPECT_EQ(got[2].ch, ' ');
}

TEST_F(VideoTest, CursorIsClampedToTheScreen) {
    // Each coordinate is limited on its own: 200 becomes 7 and 100 becomes 5.
    bios_set_cursor({200, 100});
    EXPECT_EQ(bios_get_cursor().col, cols - 1);
    EXPECT_EQ(bios_get_cursor().row, rows - 1);
}

TEST_F(VideoTest, HidingAndShowingTheCursorIsSeenAndDoesNotMoveIt) {
    EXPECT_TRUE(fake_cursor_shown()) << "shown at power-on";
    bios_set_cursor({3, 4});
    // Placing the cursor leaves a mark of its own; clearing it makes the next check answer for the
    // hiding alone.
    video_clear_dirty();
    bios_show_cursor(false);
    EXPECT_FALSE(fake_cursor_shown());
    EXPECT_TRUE(video_any_dirty()) << "the renderer has it to hide";
    EXPECT_EQ(bios_get_cursor().col, 3);
    EXPECT_EQ(bios_get_cursor().row, 4);

    video_clear_dirty();
    bios_show_cursor(false);  // no change
    EXPECT_FALSE(video_any_dirty());
    bios_show_cursor(true);
    EXPECT_TRUE(fake_cursor_shown());
    EXPECT_TRUE(video_any_dirty());

    // Hidden first, so that the reset has something to undo.
    bios_show_cursor(false);
    video_reset(cols, rows);
    EXPECT_TRUE(fake_cursor_shown()) << "a reset is a power-on";
}

TEST_F(VideoTest, ChangesMarkTheirRowsAndCursorMovesAreSeen) {
    video_clear_dirty();
    EXPECT_FALSE(video_any_dirty());

    write(6, 2, "abc");  // wraps into row 3
    for (int r = 0; r < rows; ++r) EXPECT_EQ(video_row_dirty(r), r == 2 || r == 3) << r;
    EXPECT_FALSE(video_cursor_moved());

    video_clear_dirty();
    bios_set_cursor({3, 4});
    EXPECT_TRUE(video_any_dirty());
    EXPECT_TRUE(video_cursor_moved());
    // A cursor move counts as a change to the screen but marks no row, so code that looks only at
    // row marks would miss it.
    EXPECT_FALSE(video_row_dirty(4));

    video_clear_dirty();
    bios_set_cursor({3, 4});  // no move
    EXPECT_FALSE(video_any_dirty());

    // Row 1 was blank in 0x07 and ends up the same, yet it must be marked: the marks follow the
    // rectangle's rows, not a comparison of contents.
    bios_scroll_down(1, {0, 1, 7, 2}, 0x07);
    EXPECT_TRUE(video_row_dirty(1));
    EXPECT_TRUE(video_row_dirty(2));
    EXPECT_FALSE(video_row_dirty(0));
    EXPECT_FALSE(video_row_dirty(3));
}

}  // namespace
