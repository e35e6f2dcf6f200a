// Windows, menus and message boxes over the fake screen: what they draw,
// what the window writer does at the edges, the two stacks, and that every
// pop-up puts back exactly what was under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake.h"
#include "platform/keycodes.h"
#include "platform/pc.h"
#include "program_reset.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/window.h"

namespace {

constexpr uint8_t text_attr = 0x1E;
constexpr uint8_t tick_vector = pc_vector_user_tick;

using screen_image = std::vector<screen_cell>;

screen_image snapshot() {
    screen_image cells;
    for (int r = 0; r < scr.screen_rows; ++r)
        for (int c = 0; c < scr.screen_cols; ++c) cells.push_back(fake_screen_cell(c, r));
    return cells;
}

bool inside(const screen_rect& rect, int col, int row) {
    return col >= rect.left && col <= rect.right && row >= rect.top && row <= rect.bottom;
}

// A half of a double-byte character beside the rectangle's left or right
// edge whose other half the rectangle covered: blanked, in its colour.
bool blanked_cut_half(const screen_image& before, const screen_rect& rect, int c, int r,
                      const screen_cell& now) {
    const screen_cell* row = &before[r * scr.screen_cols];
    if (r < rect.top || r > rect.bottom || now.ch != ' ' || now.attr != row[c].attr) return false;
    if (c + 1 == rect.left) return sjis_lead_byte(row[c].ch);
    return c == rect.right + 1 && c >= 1 && sjis_lead_byte(row[c - 1].ch);
}

// The cells, outside the rectangle, that differ from the image (halves of
// characters that the rectangle cut, blanked, aside).
int changed_outside(const screen_image& before, const screen_rect& rect) {
    int changed = 0;
    for (int r = 0; r < scr.screen_rows; ++r) {
        for (int c = 0; c < scr.screen_cols; ++c) {
            const screen_cell& was = before[r * scr.screen_cols + c];
            const screen_cell now = fake_screen_cell(c, r);
            if (inside(rect, c, r) || (was.ch == now.ch && was.attr == now.attr)) continue;
            if (!blanked_cut_half(before, rect, c, r, now)) ++changed;
        }
    }
    return changed;
}

int changed(const screen_image& before) {
    return changed_outside(before, {255, 255, 0, 0});
}

std::string cells_text(int col, int row, int len) {
    return fake_screen_row(row).substr(col, len);
}

class WindowTest : public ::testing::Test {
   protected:
    void SetUp() override { start(80, 25); }
    void TearDown() override {
        windows_reset();
        set_vector(tick_vector, nullptr);
    }

    static void start(int cols, int rows) {
        reset_program_for_tests(cols, rows);
        paint();
    }

    // Every row: its letter, then Shift-JIS pairs and letters, in a colour
    // of its own, so that a cell put back wrongly shows.
    static void paint() {
        for (int r = 0; r < scr.screen_rows; ++r) {
            std::string row(1, static_cast<char>('A' + r % 26));
            while (static_cast<int>(row.size()) < scr.screen_cols) row += "\x93\xFAxy";
            row.resize(scr.screen_cols);
            screen_pos at = {0, static_cast<uint8_t>(r)};
            vid_puts(static_cast<uint8_t>(0x10 * (r % 8) + 0x0A), &at, scr.screen_cols, row.data());
        }
    }

    static int open(int left, int top, int right, int bottom, const char* title = nullptr) {
        const screen_rect rect = {static_cast<uint8_t>(left), static_cast<uint8_t>(top),
                                  static_cast<uint8_t>(right), static_cast<uint8_t>(bottom)};
        return win_open(title, &rect);
    }

    static void put(const std::string& bytes, uint8_t attr = text_attr) {
        for (char c : bytes) {
            const screen_cell cell = {static_cast<uint8_t>(c), attr};
            win_putc(&cell);
        }
    }

    static void keys(const std::vector<uint16_t>& codes) {
        for (uint16_t code : codes) fake_key(code);
    }
};

TEST_F(WindowTest, OpenFramesTheRectangleBlanksItsInsideAndLeavesTheCursor) {
    const screen_pos cursor = {3, 20};
    vid_set_cursor(&cursor);
    const screen_image before = snapshot();

    ASSERT_GE(open(10, 5, 20, 8, "AB"), 0);

    EXPECT_EQ(cells_text(10, 5, 11),
              "\x01"
              "AB\x06\x06\x06\x06\x06\x06\x06\x02");
    EXPECT_EQ(cells_text(10, 8, 11), "\x03\x06\x06\x06\x06\x06\x06\x06\x06\x06\x04");
    for (int row = 6; row <= 7; ++row) {
        EXPECT_EQ(cells_text(10, row, 11), "\x05         \x05");
        EXPECT_EQ(fake_screen_cell(10, row).attr, 0x3B);
        EXPECT_EQ(fake_screen_cell(20, row).attr, 0x3B);
        for (int col = 11; col <= 19; ++col) EXPECT_EQ(fake_screen_cell(col, row).attr, 0x07);
    }
    EXPECT_EQ(fake_screen_cell(11, 5).attr, 0x3B);  // the title
    EXPECT_EQ(changed_outside(before, {10, 5, 20, 8}), 0);
    EXPECT_EQ(fake_cursor().col, 3);
    EXPECT_EQ(fake_cursor().row, 20);

    put("x");  // the write position starts at the inside's top-left
    EXPECT_EQ(fake_screen_cell(11, 6).ch, 'x');
}

struct writer_case {
    const char* name;
    screen_rect rect;
    std::string bytes;
    std::vector<std::string> inside;  // each inner row after writing
};

class WindowWriterTest : public WindowTest, public ::testing::WithParamInterface<writer_case> {};

// A window 4 cells wide with two inner rows, and one with a single row.
constexpr screen_rect two_rows = {10, 5, 15, 8};
constexpr screen_rect one_row = {0, 3, 5, 5};

const writer_case writer_cases[] = {
    {"WrapsPastTheRightColumn", two_rows, "abcdef", {"abcd", "ef  "}},
    {"ScrollsOnTheLastRow", two_rows, "abcdefghij", {"efgh", "ij  "}},
    {"OneRowWindowBlanksItsRowAtEachWrap", one_row, "abcdef", {"ef  "}},
    {"OneRowWindowBlanksItsRowAtEachLineFeed", one_row, "ab\ncd", {"cd  "}},
    {"DoubleByteNeverStartsInTheLastColumn", two_rows, "abc\x93\xFA", {"abc ", "\x93\xFA  "}},
    {"DoubleByteFillingTheRowWraps", two_rows, "ab\x93\xFAx", {"ab\x93\xFA", "x   "}},
    {"BackspaceMovesBackWithoutErasing", two_rows, "ab\bX", {"aX  ", "    "}},
    {"BackspaceStopsAtTheFirstColumn", two_rows, "\b\bX", {"X   ", "    "}},
    {"CarriageReturnGoesToTheFirstColumn", two_rows, "abc\rX", {"Xbc ", "    "}},
    {"LineFeedAlsoReturnsTheCarriage", two_rows, "ab\ncd", {"ab  ", "cd  "}},
    {"OtherControlCodesAreIgnored", two_rows, "a\x01\x07\x1B\x7F\tb", {"ab  ", "    "}},
    // A lead byte whose next byte is no trail byte shows as "?", and that
    // byte is itself.
    {"LeadBeforeANonTrailByteIsAQuestionMark",
     two_rows,
     "a\x93"
     "1b",
     {"a?1b", "    "}},
    {"LeadBeforeAControlIsAQuestionMark", two_rows, "\x93\nx", {"?   ", "x   "}},
    {"LeadBeforeALeadIsAPair", two_rows, "\x93\x93x", {"\x93\x93x ", "    "}},
};

TEST_P(WindowWriterTest, WritesInsideTheFrameOnly) {
    const writer_case& c = GetParam();
    const screen_image before = snapshot();
    ASSERT_GE(win_open(nullptr, &c.rect), 0);
    const screen_image framed = snapshot();

    put(c.bytes);

    const int left = c.rect.left + 1;
    for (size_t i = 0; i < c.inside.size(); ++i) {
        const int row = c.rect.top + 1 + static_cast<int>(i);
        EXPECT_EQ(cells_text(left, row, 4), c.inside[i]) << "inner row " << i;
        for (int k = 0; k < 4; ++k) {
            const uint8_t want = c.inside[i][k] == ' ' ? 0x07 : text_attr;
            EXPECT_EQ(fake_screen_cell(left + k, row).attr, want) << "row " << i << " col " << k;
        }
    }
    const screen_rect inner = {static_cast<uint8_t>(left), static_cast<uint8_t>(c.rect.top + 1),
                               static_cast<uint8_t>(c.rect.right - 1),
                               static_cast<uint8_t>(c.rect.bottom - 1)};
    EXPECT_EQ(changed_outside(framed, inner), 0);

    win_close();
    EXPECT_EQ(changed(before), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowWriterTest, ::testing::ValuesIn(writer_cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WindowTest, LocateIsRelativeToTheInsideAndWritesPastItAreNotDrawn) {
    ASSERT_GE(open(10, 5, 15, 8), 0);
    const screen_image framed = snapshot();

    win_puts(text_attr, nullptr, "a");
    const screen_pos second_row = {2, 1};
    win_puts(text_attr, &second_row, "b");
    EXPECT_EQ(cells_text(11, 6, 4), "a   ");
    EXPECT_EQ(cells_text(11, 7, 4), "  b ");

    // Past the right column: nothing drawn, and the next byte starts the
    // next row.
    const screen_pos far_right = {60, 0};
    win_puts(text_attr, &far_right, "Z");
    put("Y");
    EXPECT_EQ(cells_text(11, 7, 4), "Y b ");

    // Below the inside: nothing at all lands outside the window.
    const screen_pos far_below = {0, 10};
    win_puts(text_attr, &far_below, "below\n\x93\xFA");
    EXPECT_EQ(changed_outside(framed, {11, 6, 14, 7}), 0);
}

TEST_F(WindowTest, SeventeenthWindowIsRefusedAndTheSixteenStayUsable) {
    const screen_image before = snapshot();
    for (int i = 0; i < win_stack_size; ++i) {
        ASSERT_EQ(open(i * 4, i, i * 4 + 5, i + 3), i);
        put(std::string(1, static_cast<char>('a' + i)));
    }
    const screen_image sixteen = snapshot();

    EXPECT_EQ(open(0, 20, 10, 23), -1);
    EXPECT_EQ(changed(sixteen), 0);

    put("!");  // still into the sixteenth window
    EXPECT_EQ(cells_text(61, 16, 2), "p!");

    for (int i = win_stack_size - 1; i >= 0; --i) {
        win_close();
        if (i > 0) {
            const int top = i - 1;
            EXPECT_EQ(fake_screen_cell(top * 4 + 1, top + 1).ch, 'a' + top) << "window " << top;
        }
    }
    EXPECT_EQ(changed(before), 0);
    win_close();  // none open: nothing happens
    EXPECT_EQ(changed(before), 0);
}

TEST_F(WindowTest, CloseRestoresTheFullWidthBandDoubleByteCellsIncluded) {
    const screen_image before = snapshot();
    // Edges through the middle of Shift-JIS pairs; scrolling and wrapping
    // moves cells about inside.
    ASSERT_GE(open(2, 0, 8, 4, "TITLE"), 0);
    put("\x93\xFA\x96\x7B\x8C\xEA and more text\n\n\n");
    ASSERT_GE(open(30, 3, 60, 6), 0);
    put("over");
    win_close();
    win_close();
    EXPECT_EQ(changed(before), 0);
}

// The painted rows hold a pair at columns 1-2 and 9-10: a frame on columns
// 2 and 9 covers one half of each, and the other half is blanked in its
// colour rather than left to show as some other character.
TEST_F(WindowTest, HalvesOfPairsTheFrameCutAreBlankedAndComeBack) {
    const screen_image before = snapshot();
    ASSERT_GE(open(2, 1, 9, 3), 0);
    for (int row = 1; row <= 3; ++row) {
        SCOPED_TRACE(row);
        for (int col : {1, 10}) {
            const screen_cell cell = fake_screen_cell(col, row);
            EXPECT_EQ(cell.ch, ' ') << col;
            EXPECT_EQ(cell.attr, before[row * scr.screen_cols + col].attr) << col;
        }
        EXPECT_EQ(cells_text(11, row, 4), "xy\x93\xFA");  // whole pairs outside stay
    }
    EXPECT_EQ(changed_outside(before, {1, 1, 10, 3}), 0);
    win_close();
    EXPECT_EQ(changed(before), 0);
}

const char* const menu_labels[] = {"One  ", "Two  ", "Three"};

menu_def three_items(int16_t selected = 1, int16_t x = 10, int16_t y = 2) {
    return {menu_labels, "OTH", 5, 3, selected, x, y};
}

TEST_F(WindowTest, MenuDrawsItsItemsInsideAFrameThatFitsThem) {
    const screen_image before = snapshot();
    const menu_def def = three_items();
    ASSERT_EQ(menu_open(&def), 0);

    EXPECT_EQ(cells_text(10, 2, 9), "\x01\x06\x06\x06\x06\x06\x06\x06\x02");
    EXPECT_EQ(cells_text(10, 3, 9), "\x05O\x05One  \x05");
    EXPECT_EQ(cells_text(10, 4, 9), "\x05T\x05Two  \x05");
    EXPECT_EQ(cells_text(10, 5, 9), "\x05H\x05Three\x05");
    EXPECT_EQ(cells_text(10, 6, 9), "\x03\x06\x06\x06\x06\x06\x06\x06\x04");
    for (int row = 3; row <= 5; ++row) {
        const bool lit = row == 4;
        EXPECT_EQ(fake_screen_cell(11, row).attr, lit ? 0xF0 : 0x07) << "row " << row;
        EXPECT_EQ(fake_screen_cell(12, row).attr, lit ? 0xF0 : 0x07) << "row " << row;
        for (int col = 13; col <= 17; ++col)
            EXPECT_EQ(fake_screen_cell(col, row).attr, lit ? 0xF0 : 0x0F) << "row " << row;
        EXPECT_EQ(fake_screen_cell(10, row).attr, 0x3B);
    }
    EXPECT_EQ(changed_outside(before, {10, 2, 18, 6}), 0);

    EXPECT_EQ(menu_close(0), 0);
    EXPECT_EQ(changed(before), 0);
}

struct select_case {
    const char* name;
    int16_t selected;
    std::vector<uint16_t> keys;
    int result;
    int next;  // what an Enter at once gives afterwards
};

class MenuSelectTest : public WindowTest, public ::testing::WithParamInterface<select_case> {};

const select_case select_cases[] = {
    {"EnterChoosesTheCurrentItem", 1, {key_enter}, 1, 1},
    {"DownOnTheLastWrapsToTheFirst", 2, {key_down, key_enter}, 0, 0},
    {"UpOnTheFirstWrapsToTheLast", 0, {key_up, key_enter}, 2, 2},
    {"ArrowsMoveBothWays", 0, {key_down, key_down, key_up, key_enter}, 1, 1},
    {"LowerCaseHotKeyChoosesAtOnce", 0, {0x2368 /* h */}, 2, 2},
    {"UpperCaseHotKeyChoosesAtOnce", 2, {0x1454 /* T */}, 1, 1},
    {"OtherKeysAreIgnored", 0, {0x2C7A /* z */, key_f1, key_down, key_enter}, 1, 1},
    {"EscGivesMinusOneAndForgetsTheMoves", 1, {key_down, key_esc}, -1, 1},
    // Ctrl-Down, Shift-Down, Alt-Up: the modified arrows move as the plain ones.
    {"ModifiedArrowsMoveAsThePlainOnes", 0, {0x9100, 0xB300, 0x9800, key_enter}, 1, 1},
};

TEST_P(MenuSelectTest, ChoosesWithTheKeysAndRemembersTheChoice) {
    const select_case& c = GetParam();
    const menu_def def = three_items(c.selected);
    const int handle = menu_open(&def);
    ASSERT_EQ(handle, 0);

    keys(c.keys);
    fake_key('x');  // must stay unread
    EXPECT_EQ(menu_select(handle), c.result);
    EXPECT_EQ(fake_keys_pending(), 1u);
    if (c.result >= 0) {
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(fake_screen_cell(13, 3 + i).attr, i == c.result ? 0xF0 : 0x0F) << i;
    }

    keys({key_enter});  // the 'x' is ignored, Enter takes the remembered item
    EXPECT_EQ(menu_select(handle), c.next);
    EXPECT_EQ(def.selected, c.selected);  // the caller's definition is left alone
}

INSTANTIATE_TEST_SUITE_P(Cases, MenuSelectTest, ::testing::ValuesIn(select_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// A UTF-8 host's characters beyond Shift-JIS are code points beside the
// cells ("?" for é, a pair's bytes for the two cells of an emoji): the
// pop-ups that covered them, a menu and a box on it, put them back too.
TEST_F(WindowTest, CloseRestoresTheCodePointsBesideTheCells) {
    const screen_cell cells[] = {{'?', 0x07}, {0x81, 0x07}, {0xA6, 0x07}, {'x', 0x07}};
    const uint32_t codes[] = {0xE9, 0x1F600, 0x1F600, 0};
    const screen_pos at = {9, 4};
    vid_write_row_unicode(&at, 4, cells, codes);
    const menu_def def = three_items(1, 8, 2);
    ASSERT_GE(menu_open(&def), 0);
    ASSERT_GE(open(5, 3, 20, 6), 0);
    win_close();
    menu_close(0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fake_screen_code(9 + i, 4), codes[i]) << i;
    EXPECT_EQ(fake_screen_code(9, 5), 0u);  // a row that had none gets none
}

TEST_F(WindowTest, MenuCloseTakesOnlyTheTopHandle) {
    const screen_image before = snapshot();
    const menu_def lower = three_items(0, 0, 1);
    const menu_def upper = three_items(0, 5, 3);
    ASSERT_EQ(menu_open(&lower), 0);
    ASSERT_EQ(menu_open(&upper), 1);
    const screen_image both = snapshot();

    for (int wrong : {0, 2, 19, -1}) {
        EXPECT_EQ(menu_close(wrong), -1) << wrong;
        EXPECT_EQ(changed(both), 0) << wrong;
    }
    EXPECT_EQ(menu_close(1), 0);
    EXPECT_EQ(menu_close(1), -1);
    EXPECT_EQ(menu_close(0), 0);
    EXPECT_EQ(changed(before), 0);
    EXPECT_EQ(menu_select(0), -1);  // no menu open: no key is waited for
}

TEST_F(WindowTest, WindowOverAMenuClosedInOrderLeavesTheMenuIntact) {
    const screen_image before = snapshot();
    const menu_def def = three_items(0, 0, 1);
    ASSERT_EQ(menu_open(&def), 0);
    const screen_image with_menu = snapshot();

    ASSERT_GE(open(4, 3, 40, 9, "over"), 0);
    put("covering the menu's lower rows");
    win_close();
    EXPECT_EQ(changed(with_menu), 0);

    EXPECT_EQ(menu_close(0), 0);
    EXPECT_EQ(changed(before), 0);
}

TEST_F(WindowTest, TwentyFirstMenuIsRefused) {
    const screen_image before = snapshot();
    for (int i = 0; i < menu_stack_size; ++i) {
        const menu_def def = three_items(0, static_cast<int16_t>(i * 3), 1);
        ASSERT_EQ(menu_open(&def), i);
    }
    const screen_image twenty = snapshot();
    const menu_def def = three_items(0, 0, 10);
    EXPECT_EQ(menu_open(&def), -1);
    EXPECT_EQ(changed(twenty), 0);
    for (int i = menu_stack_size - 1; i >= 0; --i) EXPECT_EQ(menu_close(i), 0);
    EXPECT_EQ(changed(before), 0);
}

TEST_F(WindowTest, MenusThatDoNotFitTheScreenAreRefused) {
    const screen_image before = snapshot();
    const menu_def refused[] = {
        three_items(0, 72, 1),                 // right edge on column 80
        three_items(0, 10, 21),                // bottom edge on row 25
        three_items(0, -1, 1),                 // left of the screen
        three_items(3, 10, 1),                 // selected past the items
        three_items(-1, 10, 1),                // selected before them
        {menu_labels, "OTH", 5, 0, 0, 10, 1},  // no items
        {menu_labels, "OTH", -1, 3, 0, 10, 1},
    };
    for (const menu_def& def : refused) {
        EXPECT_EQ(menu_open(&def), -1) << def.frame_x << "," << def.frame_y;
        EXPECT_EQ(changed(before), 0);
    }
    const menu_def corner = three_items(0, 71, 19);  // frame 71..79, rows 19..23
    EXPECT_EQ(menu_open(&corner), 0);
    const menu_def bottom = three_items(0, 0, 20);  // rows 20..24
    EXPECT_EQ(menu_open(&bottom), 1);
}

TEST_F(WindowTest, WindowPastTheScreenEdgesIsCutThere) {
    const screen_image before = snapshot();
    ASSERT_GE(open(74, 21, 90, 30), 0);
    EXPECT_EQ(cells_text(74, 21, 6), "\x01\x06\x06\x06\x06\x02");
    EXPECT_EQ(cells_text(74, 24, 6), "\x03\x06\x06\x06\x06\x04");
    put("abcdefghij");  // inside 75..78, rows 22..23
    EXPECT_EQ(cells_text(75, 22, 4), "efgh");
    EXPECT_EQ(cells_text(75, 23, 4), "ij  ");
    EXPECT_EQ(changed_outside(before, {74, 21, 79, 24}), 0);
    win_close();
    EXPECT_EQ(changed(before), 0);

    // No inside left on the screen, or none at all: refused, nothing drawn.
    const screen_rect refused[] = {{78, 5, 90, 8}, {10, 23, 20, 30}, {10, 5, 11, 9},
                                   {10, 5, 20, 6}, {20, 5, 10, 9},   {10, 9, 20, 5}};
    for (const screen_rect& rect : refused) {
        EXPECT_EQ(win_open(nullptr, &rect), -1) << int(rect.left) << "," << int(rect.top);
        EXPECT_EQ(changed(before), 0);
    }
    put("x");  // no window open: nothing happens
    win_linefeed();
    EXPECT_EQ(changed(before), 0);
}

// The message box waits inside kbd_read; the tick that wakes it looks at
// the screen and presses the key.
screen_image box_seen;
int box_ticks = 0;

void look_and_press() {
    if (box_ticks++ == 0) {
        box_seen = snapshot();
        fake_key('q');
    }
}

struct box_case {
    int cols;
    int rows;
    int length;
    int top;
    int left;
    int right;
};

class MessageBoxTest : public WindowTest, public ::testing::WithParamInterface<box_case> {};

const box_case box_cases[] = {
    // columns: cols, rows, length, top, left, right
    {80, 25, 30, 11, 25, 56}, {80, 25, 0, 11, 40, 41}, {80, 25, 77, 11, 1, 79},
    {80, 25, 78, 11, 0, 79},  // the widest: moved left to stay on the screen
    {40, 10, 5, 3, 17, 23},   {40, 3, 38, 0, 0, 39},
};

TEST_P(MessageBoxTest, ShowsTheTextCentredUntilAKey) {
    const box_case& c = GetParam();
    start(c.cols, c.rows);
    box_seen.clear();
    box_ticks = 0;
    set_vector(tick_vector, look_and_press);
    std::string text;
    for (int i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    const screen_image before = snapshot();

    message_box(text.c_str());

    ASSERT_EQ(box_ticks, 1);
    EXPECT_EQ(fake_keys_pending(), 0u);
    EXPECT_EQ(changed(before), 0);

    auto seen = [&](int col, int row) { return box_seen[row * c.cols + col]; };
    std::string mid;
    for (int col = c.left; col <= c.right; ++col) mid += static_cast<char>(seen(col, c.top + 1).ch);
    EXPECT_EQ(mid, "\x05" + text + "\x05");
    EXPECT_EQ(seen(c.left, c.top).ch, 0x01);
    EXPECT_EQ(seen(c.right, c.top).ch, 0x02);
    EXPECT_EQ(seen(c.left, c.top + 2).ch, 0x03);
    EXPECT_EQ(seen(c.right, c.top + 2).ch, 0x04);
    for (int col = c.left; col <= c.right; ++col) {
        const bool edge = col == c.left || col == c.right;
        EXPECT_EQ(seen(col, c.top).attr, 0xC0);
        EXPECT_EQ(seen(col, c.top + 1).attr, edge ? 0xC0 : 0xCF);
    }
    // Nothing else on the screen was touched while the box stood.
    int others = 0;
    for (int r = 0; r < c.rows; ++r)
        for (int col = 0; col < c.cols; ++col) {
            const bool box = r >= c.top && r <= c.top + 2 && col >= c.left && col <= c.right;
            const screen_cell& a = before[r * c.cols + col];
            const screen_cell b = seen(col, r);
            const screen_rect frame = {static_cast<uint8_t>(c.left), static_cast<uint8_t>(c.top),
                                       static_cast<uint8_t>(c.right),
                                       static_cast<uint8_t>(c.top + 2)};
            if (!box && (a.ch != b.ch || a.attr != b.attr) &&
                !blanked_cut_half(before, frame, col, r, b))
                ++others;
        }
    EXPECT_EQ(others, 0);
}

INSTANTIATE_TEST_SUITE_P(Geometry, MessageBoxTest, ::testing::ValuesIn(box_cases));

TEST_F(WindowTest, MessageTooLongForTheScreenIsNotShownAndTakesNoKey) {
    const screen_image before = snapshot();
    fake_key('q');
    message_box(std::string(79, 'm').c_str());
    EXPECT_EQ(fake_keys_pending(), 1u);
    EXPECT_EQ(changed(before), 0);

    start(80, 2);  // no room for a box's three rows
    fake_key('q');
    message_box("short");
    EXPECT_EQ(fake_keys_pending(), 1u);
}

}  // namespace
