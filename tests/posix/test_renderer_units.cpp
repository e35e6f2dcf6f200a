// Which cells of a row the renderer draws again: only the characters that
// differ from what the terminal was last given, with Shift-JIS pairs kept
// whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pc.h"

// In renderer.cpp.
int tty_changed_units(const screen_cell* cells, int cols, int width, uint32_t* drawn,
                      uint8_t* changed);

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
    std::vector<uint32_t> drawn(5, 0);
    for (const row_case& r : rows) {
        SCOPED_TRACE(r.name);
        screen_cell cells[5];
        for (int i = 0; i < 5; ++i) {
            cells[i] = {static_cast<uint8_t>(r.bytes[i]),
                        static_cast<uint8_t>(i == r.bright_col ? 0x0F : 0x07)};
        }
        uint8_t changed[5];
        int n = tty_changed_units(cells, 5, r.width, drawn.data(), changed);
        EXPECT_EQ(std::vector<int>(changed, changed + n), r.drawn);
    }
}

}  // namespace
