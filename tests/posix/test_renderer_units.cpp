// Which cells of a row the renderer draws again: only the characters that
// differ from what the terminal was last given, with Shift-JIS pairs kept
// whole; and the notice of a terminal too small for the screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/renderer_map.h"

namespace {

struct row_case {
    const char* name;
    std::string bytes;       // the row's characters, attribute 07h
    int width;               // terminal columns
    int bright_col;          // a cell in attribute 0Fh, -1 for none
    std::vector<int> drawn;  // first columns drawn again
};

TEST(RendererUnits, OnlyChangedCharactersAreDrawnAndPairsStayWhole) {
    // One row after the other, each against what the rows before it left.
    const row_case rows[] = {
        {"first draw: every character", "ab\x82\xa0z", 5, -1, {0, 1, 2, 4}},
        {"the same again: nothing", "ab\x82\xa0z", 5, -1, {}},
        {"one single changed", "aX\x82\xa0z", 5, -1, {1}},
        {"a pair's trail changed", "aX\x82\xa2z", 5, -1, {2}},
        {"the lead becomes a single: both halves alone", "aXy\xa2z", 5, -1, {2, 3}},
        {"a pair one column further left", "a\x82\x82\xa2z", 5, -1, {1}},
        {"an attribute changes a pair", "a\x82\x82\xa2z", 5, 1, {1}},
        {"an attribute changes a single", "a\x82\x82\xa2z", 5, 4, {1, 4}},
        {"a lead in the last column is a single", "a\x82\x82\xa2\x82", 5, -1, {4}},
        {"a pair the terminal's edge cuts", "abc\x82\xa0", 4, -1, {1, 2, 3}},
        {"cut the same way again: nothing", "abc\x82\xa0", 4, -1, {}},
    };
    std::vector<uint64_t> drawn(5, 0);
    for (const row_case& r : rows) {
        SCOPED_TRACE(r.name);
        screen_cell cells[5];
        for (int i = 0; i < 5; ++i) {
            cells[i] = {static_cast<uint8_t>(r.bytes[i]),
                        static_cast<uint8_t>(i == r.bright_col ? 0x0F : 0x07)};
        }
        uint8_t changed[5];
        int n = tty_changed_units(cells, nullptr, 5, r.width, drawn.data(), changed);
        EXPECT_EQ(std::vector<int>(changed, changed + n), r.drawn);
    }
}

// A code point beside a cell is part of what it shows: a new one under the
// same byte is drawn again, and a wide one keeps its two cells whole.
TEST(RendererUnits, CodePointsAreDrawnWhenTheyChange) {
    screen_cell cells[4] = {{'?', 7}, {0x81, 7}, {0xAC, 7}, {'x', 7}};
    std::vector<uint64_t> drawn(4, 0);
    uint8_t changed[4];
    const uint32_t first[4] = {0xE9, 0x1F600, 0x1F600, 0};
    EXPECT_EQ(tty_changed_units(cells, first, 4, 4, drawn.data(), changed), 3);
    EXPECT_EQ(tty_changed_units(cells, first, 4, 4, drawn.data(), changed), 0);
    const uint32_t other[4] = {0xFC, 0x1F600, 0x1F600, 0};
    ASSERT_EQ(tty_changed_units(cells, other, 4, 4, drawn.data(), changed), 1);
    EXPECT_EQ(changed[0], 0);
    // The code points gone: the bytes stand, and are drawn as themselves.
    ASSERT_EQ(tty_changed_units(cells, nullptr, 4, 4, drawn.data(), changed), 2);
    EXPECT_EQ(changed[1], 1);
}

struct notice_case {
    int cols, rows;
    std::vector<std::string> want;
};

TEST(RendererUnits, SizeNoticeSaysBothSizesAndFitsTheTerminal) {
    const notice_case cases[] = {
        {79,
         25,
         {"The terminal is 79x25;", "TSUBAME needs at least 80 columns and 25 rows.",
          "Make the window larger."}},
        {30,
         10,
         {"The terminal is 30x10;", "TSUBAME needs at least 80", "columns and 25 rows.",
          "Make the window larger."}},
        {8, 4, {"The", "terminal", "is 8x4;", "TSUBAME"}},  // rows run out
        {5, 9, {"The", "termi", "nal", "is", "5x9;", "TSUBA", "ME", "needs", "at"}},  // words cut
        {1, 1, {"T"}},
        {0, 0, {}},
    };
    for (const notice_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        EXPECT_EQ(tty_size_notice(c.cols, c.rows, 80, 25), c.want);
    }
    // Whatever the size, nothing leaves the terminal, and where the longest
    // word fits in a row and the rows suffice, every word is there in order.
    for (int cols = 1; cols <= 90; ++cols) {
        for (int rows : {1, 2, 3, 5, 100}) {
            SCOPED_TRACE(testing::Message() << cols << "x" << rows);
            std::vector<std::string> got = tty_size_notice(cols, rows, 200, 100);
            ASSERT_LE(got.size(), static_cast<size_t>(rows));
            std::string joined;
            for (const std::string& line : got) {
                ASSERT_LE(line.size(), static_cast<size_t>(cols));
                ASSERT_FALSE(line.empty());
                joined += (joined.empty() ? "" : " ") + line;
            }
            if (cols >= 8 && rows == 100) {  // "terminal" is the longest word
                EXPECT_EQ(joined, "The terminal is " + std::to_string(cols) +
                                      "x100; TSUBAME needs at least 200 columns and 100 "
                                      "rows. Make the window larger.");
            }
        }
    }
}

}  // namespace
