// The one-line entry field over the fake screen, driven by a scripted key
// getter that also photographs the screen before each key, and the file-name
// completion over a directory of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fake/fake.h"
#include "program_reset.h"
#include "screen/input.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/window.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr char ctrl_w = 0x17;

struct screen_shot {
    std::vector<screen_cell> cells;
    screen_pos cursor;
};

screen_shot take_shot() {
    screen_shot s;
    for (int row = 0; row < scr.screen_rows; ++row)
        for (int col = 0; col < scr.screen_cols; ++col)
            s.cells.push_back(fake_screen_cell(col, row));
    s.cursor = fake_cursor();
    return s;
}

bool same_screen(const screen_shot& a, const screen_shot& b) {
    if (a.cursor.col != b.cursor.col || a.cursor.row != b.cursor.row) return false;
    for (size_t i = 0; i < a.cells.size(); ++i)
        if (a.cells[i].ch != b.cells[i].ch || a.cells[i].attr != b.cells[i].attr) return false;
    return a.cells.size() == b.cells.size();
}

// The key script, and the screen as it was before each key was read.
std::string script;
size_t script_pos;
std::vector<screen_shot> shots;

int scripted_key() {
    shots.push_back(take_shot());
    if (script_pos >= script.size()) {
        ADD_FAILURE() << "the field asked for more keys than scripted";
        return 0x1B;
    }
    return static_cast<uint8_t>(script[script_pos++]);
}

bool ends_in_lone_lead(const std::string& text) {
    size_t i = 0, last = 0;
    while (i < text.size()) {
        last = i;
        i += sjis_lead_byte(static_cast<uint8_t>(text[i])) ? 2 : 1;
    }
    return !text.empty() && i > text.size() && sjis_lead_byte(static_cast<uint8_t>(text[last]));
}

class InputTest : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_program_for_tests();
        script.clear();
        script_pos = 0;
        shots.clear();
    }
    void TearDown() override { test_program_reset(); }

    // Runs the field over a buffer full of junk that must not matter.
    int run(const std::string& keys, int max_len = 50, screen_pos corner = {20, 2}) {
        script = keys;
        script_pos = 0;
        shots.clear();
        top_left = corner;
        width = max_len;
        std::memset(buffer, 'z', sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';
        int r = input_line("TITLE", top_left, buffer, max_len, scripted_key);
        EXPECT_EQ(script_pos, script.size()) << "keys left unread";
        return r;
    }

    // The field's text in a shot, trailing blanks cut.
    std::string field(const screen_shot& s) const {
        std::string text;
        for (int i = 0; i < width; ++i)
            text += static_cast<char>(cell(s, top_left.col + 1 + i, top_left.row + 1).ch);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    static screen_cell cell(const screen_shot& s, int col, int row) {
        return s.cells[static_cast<size_t>(row * scr.screen_cols + col)];
    }
    // The hardware cursor's column in a shot, relative to the field's start.
    int cursor_at(const screen_shot& s) const {
        EXPECT_EQ(s.cursor.row, top_left.row + 1);
        return s.cursor.col - (top_left.col + 1);
    }

    char buffer[128];
    screen_pos top_left = {20, 2};
    int width = 50;
};

struct edit_case {
    const char* name;
    std::string keys;
    int max_len;
    int result;
    std::string text;
};
void PrintTo(const edit_case& c, std::ostream* os) {
    *os << c.name;
}

class InputEditing : public InputTest, public ::testing::WithParamInterface<edit_case> {};

TEST_P(InputEditing, GivesTheTextAndItsLength) {
    const edit_case& c = GetParam();
    EXPECT_EQ(run(c.keys, c.max_len), c.result);
    EXPECT_EQ(std::string(buffer), c.text);
    EXPECT_FALSE(ends_in_lone_lead(buffer));
    EXPECT_EQ(fake_screen_row(3), std::string(80, ' ')) << "the window is gone";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, InputEditing,
    ::testing::Values(
        edit_case{"EnterOnEmpty", "\r", 50, 1, ""}, edit_case{"OneLetter", "a\r", 50, 1, "a"},
        edit_case{"Letters", "abc\r", 50, 3, "abc"},
        edit_case{"EscAfterTyping", "abc\x1b", 50, -1, ""},
        edit_case{"BackspaceOnEmpty", "\b\b\r", 50, 1, ""},
        edit_case{"BackspaceLastLetter", "ab\bc\r", 50, 2, "ac"},
        edit_case{"ControlCodesAndExtendedKeysIgnored", "a\x00\x01\x7f\x1f\tb\x00\r"s, 50, 2, "ab"},
        edit_case{"DoubleByte", "\x82\xA0\r", 50, 2, "\x82\xA0"},
        edit_case{"BackspaceTakesBothBytes", "a\x82\xA0\b\r", 50, 1, "a"},
        edit_case{"BackspaceDropsWaitingLead", "a\x82\bb\r", 50, 2, "ab"},
        edit_case{"EnterDropsWaitingLead", "a\x82\r", 50, 1, "a"},
        edit_case{"ControlCodeBetweenLeadAndTrail", "\x82\x00\xA0\r"s, 50, 2, "\x82\xA0"},
        edit_case{"LeadBeforeANonTrailByteIsAQuestionMark", "a\x82 b\x82\xFD\r", 50, 6,
                  "a? b?\xFD"},
        edit_case{"LeadBeforeALeadIsAPair", "\x82\x88\r", 50, 2, "\x82\x88"},
        edit_case{"BrokenLeadInAFullField", "a\x82 b\r", 3, 3, "a? "},
        edit_case{"TrailWithBackslash", "\x95\x5C\b\r", 50, 1, ""},
        edit_case{"FieldFull", "abcd\r", 3, 3, "abc"},
        edit_case{"FieldFullStillEdits", "abcd\bxy\r", 3, 3, "abx"},
        // With one byte of room a lead byte is refused; its trail then
        // comes as a byte of its own.
        edit_case{"LeadRefusedWithOneByteLeft", "ab\x82\xA0\r", 3, 3, "ab\xA0"},
        edit_case{"LeadsRefusedWithOneByteLeft", "ab\x82\x88\x9F\r", 3, 2, "ab"},
        edit_case{"LeadTakenWithTwoBytesLeft", "ab\x82\xA0\r", 4, 4, "ab\x82\xA0"},
        edit_case{"NoRoomAtAll", "a\x82\xA0\r", 0, 1, ""},
        // A typed character Shift-JIS lacks comes as its mark: kept whole.
        edit_case{"Marks",
                  "a\xFF\x80\x81\xE9\xFF\x87\xEC\x80"
                  "b\r",
                  50, 10,
                  "a\xFF\x80\x81\xE9\xFF\x87\xEC\x80"
                  "b"},
        edit_case{"BackspaceTakesAWholeMark", "a\xFF\x87\xEC\x80\b\r", 50, 1, "a"},
        edit_case{"MarkCutShortIsDropped",
                  "a\xFF\x80"
                  "b\r",
                  50, 2, "ab"},
        edit_case{"MarkWithoutRoomIsDropped", "ab\xFF\x80\x81\xE9\r", 5, 2, "ab"},
        edit_case{"MarkOfAControlIsDropped", "\xFF\x80\x80\x9B\r", 50, 1, ""}),
    [](const ::testing::TestParamInfo<edit_case>& p) { return std::string(p.param.name); });

TEST_F(InputTest, DrawsTheFieldAndADoubleByteCharacterWhole) {
    run("a\x82\xA0\b\r");
    ASSERT_EQ(shots.size(), 5u);
    // The frame around one inner row of max_len + 1 cells, the title on top.
    const screen_shot& open = shots[0];
    EXPECT_EQ(cell(open, 20, 2).ch, box_top_left);
    EXPECT_EQ(cell(open, 72, 2).ch, box_top_right);
    EXPECT_EQ(cell(open, 20, 4).ch, box_bottom_left);
    EXPECT_EQ(cell(open, 72, 4).ch, box_bottom_right);
    EXPECT_EQ(cell(open, 20, 3).ch, box_vertical);
    EXPECT_EQ(cell(open, 72, 3).ch, box_vertical);
    EXPECT_EQ(cell(open, 21, 2).ch, 'T');
    EXPECT_EQ(cell(open, 20, 2).attr, attr_frame);
    EXPECT_EQ(cursor_at(open), 0);

    EXPECT_EQ(field(shots[1]), "a");
    EXPECT_EQ(cell(shots[1], 21, 3).attr, attr_bright);
    EXPECT_EQ(cursor_at(shots[1]), 1);
    // The lead byte alone shows nothing and leaves the cursor.
    EXPECT_EQ(field(shots[2]), "a");
    EXPECT_EQ(cursor_at(shots[2]), 1);
    // Its trail byte draws both cells.
    EXPECT_EQ(cell(shots[3], 22, 3).ch, 0x82);
    EXPECT_EQ(cell(shots[3], 23, 3).ch, 0xA0);
    EXPECT_EQ(cell(shots[3], 23, 3).attr, attr_bright);
    EXPECT_EQ(cursor_at(shots[3]), 3);
    // One backspace blanks both.
    for (int col : {22, 23}) {
        EXPECT_EQ(cell(shots[4], col, 3).ch, ' ');
        EXPECT_EQ(cell(shots[4], col, 3).attr, attr_bright);
    }
    EXPECT_EQ(field(shots[4]), "a");
    EXPECT_EQ(cursor_at(shots[4]), 1);
}

// é (one column) and 😀 (two) show as themselves: their code points beside
// "?" and the bytes of 〓; Backspace blanks the emoji's two cells.
TEST_F(InputTest, DrawsAMarkAsItsCharacter) {
    run("\xFF\x80\x81\xE9\xFF\x87\xEC\x80x\b\b\r");
    ASSERT_EQ(shots.size(), 12u);
    const screen_shot& typed = shots[9];  // before the first Backspace
    EXPECT_EQ(field(typed), "?\x81\xA6x");
    EXPECT_EQ(cursor_at(typed), 4);
    EXPECT_EQ(field(shots[11]), "?");
    EXPECT_EQ(cursor_at(shots[11]), 1);
}

TEST_F(InputTest, MarkCodePointsReachTheScreen) {
    script = "\xFF\x80\x81\xE9\xFF\x87\xEC\x80";
    script_pos = 0;
    uint32_t seen[3] = {};
    static uint32_t* out;
    out = seen;
    int (*key)() = [] {
        if (script_pos == script.size()) {
            for (int i = 0; i < 3; ++i) out[i] = fake_screen_code(21 + i, 3);
            return 0x0D;
        }
        return static_cast<int>(static_cast<uint8_t>(script[script_pos++]));
    };
    input_line("TITLE", {20, 2}, buffer, 50, key);
    EXPECT_EQ(seen[0], 0xE9u);
    EXPECT_EQ(seen[1], 0x1F600u);
    EXPECT_EQ(seen[2], 0x1F600u);
}

TEST_F(InputTest, WithoutKeyGetterGivesMinusOneAndDrawsNothing) {
    screen_shot before = take_shot();
    buffer[0] = '\0';
    EXPECT_EQ(input_line("TITLE", {20, 2}, buffer, 50, nullptr), -1);
    EXPECT_TRUE(same_screen(before, take_shot()));
}

TEST_F(InputTest, AFieldOffTheScreenIsRefused) {
    screen_shot before = take_shot();
    // 28 + 50 + 2 is column 80, one beyond the last; row 23 + 2 is row 25.
    EXPECT_EQ(input_line("TITLE", {28, 2}, buffer, 50, scripted_key), -1);
    EXPECT_EQ(input_line("TITLE", {20, 23}, buffer, 50, scripted_key), -1);
    EXPECT_EQ(input_line("TITLE", {20, 2}, buffer, 1000, scripted_key), -1);
    EXPECT_TRUE(same_screen(before, take_shot()));
    EXPECT_TRUE(shots.empty());
    // The right edge on the last column and the bottom on the last row fit.
    EXPECT_EQ(run("ab\r", 50, {27, 22}), 2);
    EXPECT_EQ(cell(shots[0], 79, 22).ch, box_top_right);
    EXPECT_EQ(cell(shots[0], 79, 24).ch, box_bottom_right);
}

// ---- completion -------------------------------------------------------------

class CompletionTest : public InputTest {
   protected:
    void SetUp() override {
        InputTest::SetUp();
        home = fs::current_path();
        char templ[] = "/tmp/tsubame_input_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        fs::current_path(dir);
        fs::create_directory("AB.D");
        fs::create_directory("SUB");
        // U+8868 is Shift-JIS 95h 5Ch. A name with a control code is one the
        // field could neither show nor have had typed.
        for (const char* name : {"AB.TXT", "AB1.TXT", "ABC", "XY.TXT", "lower.txt", ".AB", "AB\rZ",
                                 "SUB/AB9.TXT", "SUB/CD.TXT", "\xE8\xA1\xA8X.TXT"})
            std::ofstream(name) << "x";
    }
    void TearDown() override {
        InputTest::TearDown();
        fs::current_path(home);
        fs::remove_all(dir);
    }

    fs::path home;
    fs::path dir;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct select_case {
    const char* name;
    std::string text;
    int max_len;
    std::vector<std::string> matches;
};
void PrintTo(const select_case& c, std::ostream* os) {
    *os << c.name;
}

class FileSelect : public CompletionTest, public ::testing::WithParamInterface<select_case> {};

// Every match once, then -1 with the text as the last match left it.
TEST_P(FileSelect, GivesEachMatchThatFits) {
    const select_case& c = GetParam();
    char text[128];
    std::strcpy(text, c.text.c_str());
    std::vector<std::string> got;
    for (int next = 0; file_select(text, c.max_len, next) == 0 && got.size() < 20; next = 1) {
        got.push_back(text);
        EXPECT_LE(static_cast<int>(std::strlen(text)), c.max_len);
    }
    EXPECT_EQ(sorted(got), sorted(c.matches));
    EXPECT_EQ(std::string(text), got.empty() ? c.text : got.back());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FileSelect,
    ::testing::Values(
        // Ordinary files only: no directory, no hidden file.
        select_case{"Prefix", "AB", 50, {"AB.TXT", "AB1.TXT", "ABC"}},
        select_case{"AnyCase", "ab", 50, {"AB.TXT", "AB1.TXT", "ABC"}},
        select_case{"NameAsStored", "LOW", 50, {"lower.txt"}},
        select_case{"WithDot", "AB.T", 50, {"AB.TXT"}},
        select_case{"DirectoryKept", "SUB\\AB", 50, {"SUB\\AB9.TXT"}},
        select_case{"SlashDirectoryKept", "SUB/", 50, {"SUB/AB9.TXT", "SUB/CD.TXT"}},
        select_case{"DriveAndDirectoryKept", "A:SUB\\C", 50, {"A:SUB\\CD.TXT"}},
        select_case{"BareDriveDropped", "A:AB", 50, {"AB.TXT", "AB1.TXT", "ABC"}},
        // The second byte of this character is a backslash.
        select_case{"TrailBackslashIsNoSeparator", "\x95\x5C", 50, {"\x95\x5CX.TXT"}},
        select_case{"NoMatch", "QQ", 50, {}}, select_case{"NoSuchDirectory", "NOSUCH\\AB", 50, {}},
        select_case{"LongNamesSkipped", "AB", 6, {"AB.TXT", "ABC"}},
        select_case{"NothingFits", "AB", 2, {}},
        select_case{"DirectoryPartCounts", "SUB\\AB", 10, {}},
        select_case{"PatternTooLong", std::string(78, 'A'), 100, {}}),
    [](const ::testing::TestParamInfo<select_case>& p) { return std::string(p.param.name); });

struct cycle_case {
    int max_len;
    std::vector<std::string> names;
};
void PrintTo(const cycle_case& c, std::ostream* os) {
    *os << "max_len " << c.max_len;
}

class CtrlWCycle : public CompletionTest, public ::testing::WithParamInterface<cycle_case> {};

// Ctrl-W shows the names one by one, then the typed text, then starts over.
TEST_P(CtrlWCycle, ShowsEachNameThenTheTypedTextThenStartsAgain) {
    const cycle_case& c = GetParam();
    const size_t k = c.names.size();
    std::string keys = "AB" + std::string(k + 2, ctrl_w) + "\r";
    int r = run(keys, c.max_len);

    // Shots: 0 open, 1 "A", 2 "AB", 3.. after each Ctrl-W.
    std::vector<std::string> shown;
    for (size_t i = 0; i < k; ++i) {
        const screen_shot& s = shots[3 + i];
        shown.push_back(field(s));
        EXPECT_EQ(cursor_at(s), static_cast<int>(shown.back().size()));
    }
    EXPECT_EQ(sorted(shown), sorted(c.names));
    EXPECT_EQ(field(shots[3 + k]), "AB");
    EXPECT_EQ(cursor_at(shots[3 + k]), 2);
    EXPECT_EQ(field(shots[4 + k]), shown[0]);
    EXPECT_EQ(std::string(buffer), shown[0]);
    EXPECT_EQ(r, static_cast<int>(shown[0].size()));
}

INSTANTIATE_TEST_SUITE_P(Fields, CtrlWCycle,
                         ::testing::Values(cycle_case{50, {"AB.TXT", "AB1.TXT", "ABC"}},
                                           cycle_case{6, {"AB.TXT", "ABC"}}));

// Any key between two Ctrl-W presses ends the cycle: the next press searches
// with the text as it then stands, which finds the name shown before again
// (a continued search would have shown the next one).
TEST_F(CompletionTest, AKeyBetweenPressesStartsANewSearch) {
    for (const std::string& between : {"\x00"s, "\b"s, "x\b"s}) {
        run("AB"s + ctrl_w + between + ctrl_w + "\r");
        const std::string first = field(shots[3]);
        EXPECT_EQ(std::string(buffer), first) << "between: " << between.size() << " keys";
    }
}

TEST_F(CompletionTest, NoMatchLeavesTheTypedText) {
    EXPECT_EQ(run("QQ"s + ctrl_w + ctrl_w + "\r"), 2);
    EXPECT_EQ(std::string(buffer), "QQ");
    for (size_t i : {3u, 4u}) {
        EXPECT_EQ(field(shots[i]), "QQ");
        EXPECT_EQ(cursor_at(shots[i]), 2);
    }
}

TEST_F(CompletionTest, AWaitingLeadByteIsDroppedBeforeCompleting) {
    run("AB.T\x82"s + ctrl_w + "\r");
    EXPECT_EQ(std::string(buffer), "AB.TXT");
    EXPECT_EQ(field(shots[6]), "AB.TXT");
}

TEST_F(CompletionTest, LeavesTheScreenAndCursorAsTheyWere) {
    for (int row = 0; row < 25; ++row) {
        screen_pos at = {0, static_cast<uint8_t>(row)};
        std::string line(80, static_cast<char>('A' + row));
        vid_puts(static_cast<uint8_t>(0x10 + row), &at, 80, line.c_str());
    }
    screen_pos cursor = {7, 9};
    vid_set_cursor(&cursor);
    const screen_shot before = take_shot();
    for (const std::string& keys :
         {"AB"s + ctrl_w + ctrl_w + "x\x82\xA0\b\r", "a\x82\x1b"s, "QQ"s + ctrl_w + "\r"}) {
        run(keys);
        EXPECT_TRUE(same_screen(before, take_shot())) << keys;
    }
}

}  // namespace
