// The ANSI/VT terminal over the fake screen: host bytes in, the cells,
// their colours and the cursor out after a flush; its replies, its keys,
// the lines it gives the backlog and a window resized under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/machine_internal.h"
#include "platform/fake/fake.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "program_reset.h"
#include "screen/ansi.h"
#include "screen/backlog.h"
#include "screen/screen_settings.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "screen/viewer.h"
#include "screen/viewer_pane.h"
#include "screen/window.h"

namespace {

// The low four bits are the foreground and the high four the background, so 0x07 is grey (7) on
// black (0). The expected attributes further down are built on this byte: a blue background under
// the default text is 0x17.
constexpr uint8_t text_attr = 0x07;  // color1 of these tests: grey on black

// Screen row 0 holds the title bar and the terminal has rows 1 to 24, so a row number in a host
// sequence equals its screen row. Columns count from 0 on the screen and from 1 in the sequences:
// ESC [3;5H puts the cursor at column 4 of row 3, and after two letters it is at column 6.
class AnsiTest : public ::testing::Test {
   protected:
    // Some tests call this again in their own bodies, between passes or cases, to get a blank
    // screen. It therefore has to work on a program that is already running, with no TearDown in
    // between.
    void SetUp() override {
        reset_program_for_tests(80, 25);
        screen_settings.color1 = text_attr;
        screen_settings.color1_back = text_attr & 0xF0;
        // The setting has to be on before screen_setup and the checks after it, since
        // ansi_active() is false while it is 0.
        screen_settings.ansi = 1;
        ASSERT_EQ(screen_setup(), 0);
        // The terminal is started here just when screen_setup has not already left it running, so
        // the tests begin with an active terminal either way.
        if (!ansi_active()) {
            ASSERT_EQ(ansi_start(), 0);
        }
        ASSERT_TRUE(ansi_active());
    }
    void TearDown() override { test_program_reset(); }

    // Whole, or one byte per write: a sequence may be cut anywhere.
    static void put(const std::string& bytes, bool bytewise = false) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        // The bytewise way flushes once at the end, like the whole way. The two differ in where
        // the parser's input is cut and not in how often the screen is drawn, so both must give
        // the same cells.
        if (bytewise) {
            for (size_t i = 0; i < bytes.size(); ++i) ansi_write(p + i, 1);
        } else {
            ansi_write(p, static_cast<int>(bytes.size()));
        }
        // The cells and the cursor are read from the fake screen, which shows the terminal's state
        // as of the last flush. For the same reason put("") serves as a bare flush.
        ansi_flush();
    }

    // The row is cut to term_columns before its trailing blanks go. On a blank row
    // find_last_not_of gives npos, and npos + 1 wraps to 0, so erase(0) leaves an empty string.
    // trimmed_row, near the end, does the same without the cut and can read wider rows.
    static std::string row_text(int row) {
        std::string s = fake_screen_row(row);
        s.resize(term_columns);
        return s.erase(s.find_last_not_of(' ') + 1);
    }

    // Taking the replies empties the queue, so a second call gives just what was queued in
    // between. The bytes come with a count and no terminator, hence the string built from out and
    // n.
    static std::string replies() {
        char out[512];
        const int n = ansi_take_replies(out, sizeof out);
        return std::string(out, n);
    }

    // The argument counts back from the newest line: -1 is the last line pushed and -2 the one
    // before. A slot starts with a length byte and the text follows it, so trailing blanks that
    // were stored would show up in the result.
    static std::string slot_text(int relative) {
        const uint8_t* p =
            scr.backlog.lines + backlog_slot(static_cast<int16_t>(relative)) * backlog_slot_size;
        return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
    }
};

std::string n_of(int n, char c) {
    return std::string(n, c);
}

// The name becomes part of the gtest name, so it must be unique in its table and made of letters,
// digits and underscores. Rows that a case does not list are checked for stray ESC bytes and
// nothing else.
struct screen_case {
    const char* name;
    std::string input;
    std::vector<std::pair<int, std::string>> rows;  // screen row, its text with trailing blanks cut
    int col, row;                                   // the cursor afterwards, screen cells
};

// Failures name the case.
void PrintTo(const screen_case& c, std::ostream* os) {
    *os << c.name;
}

// Literals are split after \x1b where a hex digit follows, because "\x1b7" would be read as one
// long hex escape. A string with a NUL inside is given its length, here 5. In relative_moves the
// cursor goes from row 5, column 9 up to row 3, right to column 12, down to row 4, and 20 to the
// left stops at column 0. In rep_clamped a count held to one screenful, 80 * 24 = 1920, makes 1921
// cells with the first: 24 full rows and one letter, scrolled by a line.
const screen_case screen_cases[] = {
    // Cursor addressing and clamping.
    {"cup_places_text", "\x1b[3;5Hab", {{1, ""}, {3, "    ab"}}, 6, 3},
    {"cup_defaults_home", "xx\x1b[Hy", {{1, "yx"}}, 1, 1},
    {"cup_clamps_to_the_screen", "\x1b[99;999Hx", {{24, n_of(79, ' ') + "x"}}, 79, 24},
    {"hvp_as_cup", "\x1b[2;3fz", {{2, "  z"}}, 3, 2},
    {"relative_moves", "\x1b[5;10H\x1b[2A\x1b[3C\x1b[1B\x1b[20Dz", {{4, "z"}}, 1, 4},
    {"cuu_stops_at_the_top", "\x1b[3;1H\x1b[99Ax", {{1, "x"}}, 1, 1},
    {"cuf_stops_at_the_edge", "\x1b[999Cx", {{1, n_of(79, ' ') + "x"}}, 79, 1},
    {"cnl_cpl_cha_vpa",
     "\x1b[3;3H\x1b[2Ea\x1b[Fb\x1b[10Gc\x1b[7dd",
     {{4, "b        c"}, {5, "a"}, {7, "          d"}},
     11,
     7},
    {"bs_cr_lf", "abc\b\bX\r\nY", {{1, "aXc"}, {2, "Y"}}, 1, 2},
    {"lf_keeps_the_column_without_lnm", "ab\ncd", {{1, "ab"}, {2, "  cd"}}, 4, 2},
    {"lnm_makes_lf_a_new_line", "\x1b[20hab\ncd", {{2, "cd"}}, 2, 2},
    {"vt_ff_are_line_feeds",
     "a\x0b\x0c"
     "b",
     {{3, " b"}},
     2,
     3},
    {"nul_and_del_do_nothing",
     std::string("a\0\x7f\x01"
                 "b",
                 5),
     {{1, "ab"}},
     2,
     1},
    // Erase.
    {"el_0", "abcdef\x1b[1;3H\x1b[K", {{1, "ab"}}, 2, 1},
    {"el_1", "abcdef\x1b[1;3H\x1b[1K", {{1, "   def"}}, 2, 1},
    {"el_2", "abcdef\x1b[1;3H\x1b[2K", {{1, ""}}, 2, 1},
    {"ed_0", "a\r\nbb\r\nc\x1b[2;2H\x1b[J", {{1, "a"}, {2, "b"}, {3, ""}}, 1, 2},
    {"ed_1", "a\r\nbb\r\nc\x1b[2;1H\x1b[1J", {{1, ""}, {2, " b"}, {3, "c"}}, 0, 2},
    {"ed_2_keeps_the_cursor", "a\r\nb\x1b[2J", {{1, ""}, {2, ""}}, 1, 2},
    {"selective_erases_erase", "abc\r\nabc\x1b[1;2H\x1b[?K\x1b[?J", {{1, "a"}, {2, ""}}, 1, 1},
    {"ed_3_leaves_the_screen", "a\x1b[3J", {{1, "a"}}, 1, 1},
    // Insert and delete.
    {"il", "a\r\nb\r\nc\x1b[2;1H\x1b[L", {{1, "a"}, {2, ""}, {3, "b"}, {4, "c"}}, 0, 2},
    {"dl", "a\r\nb\r\nc\x1b[1;1H\x1b[M", {{1, "b"}, {2, "c"}, {3, ""}}, 0, 1},
    {"il_clamped", "a\r\nb\x1b[1;1H\x1b[9999L", {{1, ""}, {2, ""}, {24, ""}}, 0, 1},
    {"ich", "abcdef\x1b[1;2H\x1b[2@", {{1, "a  bcdef"}}, 1, 1},
    {"dch", "abcdef\x1b[1;2H\x1b[2P", {{1, "adef"}}, 1, 1},
    {"ech", "abcdef\x1b[1;2H\x1b[2X", {{1, "a  def"}}, 1, 1},
    {"ich_clamped_to_the_row", "abc\x1b[1;2H\x1b[9999@", {{1, "a"}}, 1, 1},
    {"dch_clamped_to_the_row", "abc\x1b[1;2H\x1b[9999P", {{1, "a"}}, 1, 1},
    {"irm_inserts", "abc\x1b[1;1H\x1b[4hX\x1b[4lY", {{1, "XYbc"}}, 2, 1},
    // Scrolling: the region, IND, RI, SU, SD.
    {"lf_in_region_scrolls_it",
     "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\n",
     {{1, "1"}, {2, "3"}, {3, "4"}, {4, ""}, {5, "5"}},
     0,
     4},
    {"ri_in_region_scrolls_down",
     "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[2;1H\x1bM",
     {{1, "1"}, {2, ""}, {3, "2"}, {4, "3"}, {5, "5"}},
     0,
     2},
    {"decstbm_homes", "\x1b[5;5H\x1b[3;6rx", {{1, "x"}}, 1, 1},
    {"decstbm_bad_is_ignored", "\x1b[6;3r\x1b[24;1H\ny", {{23, ""}, {24, "y"}}, 1, 24},
    {"ind_nel",
     "ab\x1b"
     "Dc\x1b"
     "Ed",
     {{2, "  c"}, {3, "d"}},
     1,
     3},
    {"su_sd", "1\r\n2\r\n3\x1b[S", {{1, "2"}, {2, "3"}, {3, ""}}, 1, 3},
    {"sd", "1\r\n2\x1b[2T", {{1, ""}, {2, ""}, {3, "1"}, {4, "2"}}, 1, 2},
    {"lf_at_the_bottom_scrolls", "top\x1b[24;1H\nlast", {{1, ""}, {23, ""}, {24, "last"}}, 4, 24},
    // Wrapping.
    {"last_column_defers_the_wrap", n_of(80, 'a'), {{1, n_of(80, 'a')}, {2, ""}}, 79, 1},
    {"next_printable_wraps", n_of(80, 'a') + "b", {{1, n_of(80, 'a')}, {2, "b"}}, 1, 2},
    {"cr_cancels_the_wrap", n_of(80, 'a') + "\rx", {{1, "x" + n_of(79, 'a')}, {2, ""}}, 1, 1},
    {"no_autowrap_overwrites_the_edge",
     "\x1b[?7l" + n_of(85, 'a') + "b",
     {{1, n_of(79, 'a') + "b"}, {2, ""}},
     79,
     1},
    // Origin mode.
    {"origin_addresses_the_region",
     "\x1b[5;10r\x1b[?6h\x1b[1;1Hx\x1b[99;1Hy",
     {{5, "x"}, {10, "y"}, {24, ""}},
     1,
     10},
    {"origin_off_homes_the_screen", "\x1b[5;10r\x1b[?6h\x1b[?6lx", {{1, "x"}}, 1, 1},
    // Tabs.
    {"tab_default_every_8", "\tx\ty", {{1, n_of(8, ' ') + "x" + n_of(7, ' ') + "y"}}, 17, 1},
    {"tab_past_the_last_stop", "\x1b[1;78H\tx", {{1, n_of(79, ' ') + "x"}}, 79, 1},
    {"hts_tbc_3", "\x1b[3g\x1b[1;5H\x1bH\r\tx\ty", {{1, "    x" + n_of(74, ' ') + "y"}}, 79, 1},
    {"tbc_0_clears_one", "\x1b[1;9H\x1b[g\r\tx", {{1, n_of(16, ' ') + "x"}}, 17, 1},
    {"cht_cbt", "\x1b[2Ix\x1b[Zy", {{1, n_of(16, ' ') + "y"}}, 17, 1},
    // Save and restore, alternate screens.
    {"decsc_decrc",
     "\x1b[3;4H\x1b"
     "7\x1b[1;1H\x1b"
     "8x",
     {{3, "   x"}},
     4,
     3},
    {"csi_s_u", "\x1b[3;4H\x1b[s\x1b[1;1H\x1b[ux", {{3, "   x"}}, 4, 3},
    {"alt_1049_round_trip", "main\x1b[?1049h\x1b[2;2Halt\x1b[?1049l", {{1, "main"}, {2, ""}}, 4, 1},
    {"alt_1049_starts_blank", "main\x1b[?1049h", {{1, ""}}, 4, 1},
    {"alt_47_keeps_its_text", "\x1b[?47hA\x1b[?47l\x1b[?47h", {{1, "A"}}, 1, 1},
    {"alt_1047_cleared_on_leaving", "\x1b[?1047hA\x1b[?1047l\x1b[?1047h", {{1, ""}}, 1, 1},
    {"save_1048", "\x1b[2;2H\x1b[?1048h\x1b[H\x1b[?1048lq", {{2, " q"}}, 2, 2},
    // Resets.
    {"ris_blanks_everything",
     "abc\x1b[5;9r\x1b[?6h\x1b"
     "c"
     "x",
     {{1, "x"}},
     1,
     1},
    {"decstr_keeps_the_screen", "abc\x1b[5;9r\x1b[?6h\x1b[!p\x1b[Hx", {{1, "xbc"}}, 1, 1},
    {"decaln", "\x1b#8", {{1, n_of(80, 'E')}, {24, n_of(80, 'E')}}, 0, 1},
    {"rep", "ab\x1b[3b", {{1, "abbbb"}}, 5, 1},
    {"rep_clamped", "a\x1b[9999b", {{1, n_of(80, 'a')}, {23, n_of(80, 'a')}, {24, "a"}}, 1, 24},
    // Shift-JIS.
    {"pair", "\x82\xA0", {{1, "\x82\xA0"}}, 2, 1},
    {"kana_is_one_cell", "\xB1x", {{1, "\xB1x"}}, 2, 1},
    {"bytes_without_a_character", "\x80\xA0\xFD\xFE\xFF", {{1, "?????"}}, 5, 1},
    {"lead_then_esc_keeps_the_esc", "\x82\x1b[Cx", {{1, "? x"}}, 3, 1},
    {"lead_then_cr_keeps_the_cr", "a\x82\rx", {{1, "x?"}}, 1, 1},
    {"lead_then_space", "\x82 x", {{1, "? x"}}, 3, 1},
    {"pair_at_the_edge_wraps",
     n_of(79, 'a') + "\x82\xA0",
     {{1, n_of(79, 'a')}, {2, "\x82\xA0"}},
     2,
     2},
    {"pair_at_the_edge_without_wrap_is_dropped",
     "\x1b[?7l" + n_of(79, 'a') + "\x82\xA0",
     {{1, n_of(79, 'a')}, {2, ""}},
     79,
     1},
    {"pair_ends_the_line_then_wraps",
     n_of(78, 'a') + "\x82\xA0"
                     "b",
     {{1, n_of(78, 'a') + "\x82\xA0"}, {2, "b"}},
     1,
     2},
    {"overwrite_trail_blanks_lead", "\x82\xA0\x82\xA2\x1b[1;2Hx", {{1, " x\x82\xA2"}}, 2, 1},
    {"overwrite_lead_blanks_trail", "\x82\xA0z\x1b[1;1Hx", {{1, "x z"}}, 1, 1},
    {"pair_over_a_pairs_trail", "\x82\xA0\x82\xA2\x1b[1;2H\x82\xA4", {{1, " \x82\xA4"}}, 3, 1},
    {"dch_cutting_a_pair",
     "a\x82\xA0"
     "b\x1b[1;3H\x1b[P",
     {{1, "a b"}},
     2,
     1},
    {"dch_ending_inside_a_pair",
     "a\x82\xA0"
     "b\x1b[1;1H\x1b[2P",
     {{1, " b"}},
     0,
     1},
    {"ich_cutting_a_pair",
     "a\x82\xA0"
     "b\x1b[1;3H\x1b[@",
     {{1, "a   b"}},
     2,
     1},
    {"ich_pushing_a_pair_off",
     n_of(78, 'a') + "\x82\xA0\x1b[1;1H\x1b[@",
     {{1, " " + n_of(78, 'a')}},
     0,
     1},
    {"ech_on_a_lead",
     "a\x82\xA0"
     "b\x1b[1;2H\x1b[X",
     {{1, "a  b"}},
     1,
     1},
    {"el_from_a_trail",
     "a\x82\xA0"
     "b\x1b[1;3H\x1b[K",
     {{1, "a"}},
     2,
     1},
    {"el_1_to_a_lead",
     "a\x82\xA0"
     "b\x1b[1;2H\x1b[1K",
     {{1, "   b"}},
     1,
     1},
    // Malformed and unknown sequences are swallowed whole.
    {"high_byte_in_csi", "\x1b[1;\x82\xA0mX", {{1, "X"}}, 1, 1},
    {"high_byte_after_esc", "\x1b\x82xY", {{1, "Y"}}, 1, 1},
    {"unknown_csi", "\x1b[?1;2$zY\x1b[5 qZ", {{1, "YZ"}}, 2, 1},
    {"unknown_private_mode", "\x1b[?9999hA\x1b[>1;2mB", {{1, "AB"}}, 2, 1},
    {"unknown_escape", "\x1b=\x1b>\x1b%GA\x1b(KB", {{1, "AB"}}, 2, 1},
    {"osc_ends_at_bel", "\x1b]0;title\x07Z", {{1, "Z"}}, 1, 1},
    {"osc_ends_at_st", "\x1b]0;t\x82\xA0itle\x1b\\Z", {{1, "Z"}}, 1, 1},
    {"dcs_swallowed", "\x1bP1;2|da\x07ta\x1b\\W", {{1, "W"}}, 1, 1},
    {"apc_pm_sos_swallowed", "\x1b_a\x07\x1b\\\x1b^p\x1b\\\x1bXs\x1b\\V", {{1, "V"}}, 1, 1},
    {"can_aborts", "\x1b[12\x18Q", {{1, "Q"}}, 1, 1},
    {"sub_aborts", "\x1b]0;x\x1aQ", {{1, "Q"}}, 1, 1},
    {"esc_restarts", "\x1b[12\x1b[3CQ", {{1, "   Q"}}, 4, 1},
    {"c0_inside_csi_is_carried_out", "ab\x1b[\r2CQ", {{1, "abQ"}}, 3, 1},
    {"huge_parameters_clamp",
     "\x1b[99999999999999999999;99999999999999Hx",
     {{24, n_of(79, ' ') + "x"}},
     79,
     24},
    {"too_many_parameters", "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1HQ", {{1, "Q"}}, 1, 1},
    // DEC special graphics.
    {"g0_graphics",
     "\x1b(0lqkxjmtuvwn\x1b(Ba",
     {{1,
       "\x01\x06\x02\x05\x04\x03\x10\x11\x12\x13\x14"
       "a"}},
     12,
     1},
    {"graphics_look_alikes", "\x1b(0`a~_yz\x1b(B", {{1, "*#. <>"}}, 6, 1},
    {"so_si_select_g1", "\x1b)0q\x0eq\x0fq", {{1, "q\x06q"}}, 3, 1},
    {"graphics_leave_high_bytes", "\x1b(0\x82\xA0\xB1", {{1, "\x82\xA0\xB1"}}, 3, 1},
};

class AnsiScreenTest : public AnsiTest, public ::testing::WithParamInterface<screen_case> {};

// Each case runs twice, as one write and cut between every two bytes. A parser that kept part of a
// sequence or half of a character pair in the caller's buffer would pass the first way and fail
// the second.
TEST_P(AnsiScreenTest, CellsAndCursor) {
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "one byte per write" : "one write");
        // The second pass needs a blank screen and a terminal in its first state, or the modes,
        // tabs and text of the first pass would leak into it. The first pass merely repeats what
        // the framework has already done.
        SetUp();
        put(GetParam().input, bytewise);
        // A row is compared as text with its trailing blanks cut, so an expected "" means that the
        // row is blank.
        for (const auto& [row, text] : GetParam().rows)
            EXPECT_EQ(row_text(row), text) << "row " << row;
        // A pending wrap shows here as the last column: after 80 letters the cursor is at column
        // 79 and not at 80 or on the next row.
        EXPECT_EQ(fake_cursor().col, GetParam().col);
        EXPECT_EQ(fake_cursor().row, GetParam().row);
        // Nothing of a sequence ever shows.
        for (int r = 1; r < 25; ++r) {
            EXPECT_EQ(row_text(r).find('\x1b'), std::string::npos) << "row " << r;
        }
    }
}

// The lambda names the tests after the table's entries, where gtest would otherwise number them. A
// failing case can then be run alone by its name.
INSTANTIATE_TEST_SUITE_P(Sequences, AnsiScreenTest, ::testing::ValuesIn(screen_cases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// One cell stands for the whole state of the colours, so an input has to end by writing or erasing
// column 0 of row 1.
struct attr_case {
    const char* name;
    std::string input;  // ends writing one character at column 0 of row 1, or erasing
    uint8_t attr;       // of the cell at column 0, row 1
};

// Failures name the case.
void PrintTo(const attr_case& c, std::ostream* os) {
    *os << c.name;
}

// The attribute's colour bits are blue 1, green 2, red 4 and bright 8, while the host counts red
// as 1 and blue as 4: 31 gives 4 and 34 gives 1. In reverse_swaps_colours 41;33 makes 0x46 and 7
// turns it into 0x64. Palette entries from 16 are 16 + 36r + 6g + b, so 196 is r = 5, bright red,
// and 88 is r = 2, dark red. Erasing takes the background alone: after 42;31 the blank is 0x27,
// not 0x24.
const attr_case attr_cases[] = {
    {"default", "x", 0x07},
    {"red", "\x1b[31mx", 0x04},
    {"bold_blue_is_bright", "\x1b[1;34mx", 0x09},
    {"bold_off", "\x1b[1;31m\x1b[22mx", 0x04},
    {"reverse", "\x1b[7mx", 0x70},
    {"reverse_after_bold", "\x1b[1;7mx", 0xF0},
    {"reverse_swaps_colours", "\x1b[41;33;7mx", 0x64},
    {"reverse_off", "\x1b[7;27mx", 0x07},
    {"hidden", "\x1b[8;32;44mx", 0x11},
    {"hidden_off", "\x1b[8;32;44m\x1b[28mx", 0x12},
    {"bright_colours", "\x1b[92;104mx", 0x9A},
    {"reset", "\x1b[31;42m\x1b[0mx", 0x07},
    {"empty_is_reset", "\x1b[31;42m\x1b[mx", 0x07},
    {"default_colours", "\x1b[31;42m\x1b[39;49mx", 0x07},
    {"underline_blink_accepted", "\x1b[4;5;31;24;25mx", 0x04},
    {"256_low", "\x1b[38;5;9mx", 0x0C},
    {"256_cube_red_is_bright", "\x1b[38;5;196mx", 0x0C},
    {"256_cube_green_is_bright", "\x1b[38;5;46mx", 0x0A},
    {"256_cube_bg_blue_is_bright", "\x1b[48:5:21mx", 0x97},
    {"256_cube_deep_red_is_dark", "\x1b[38;5;88mx", 0x04},
    {"256_cube_deep_green_is_dark", "\x1b[38;5;22mx", 0x02},
    {"256_cube_yellow_is_bright", "\x1b[38;5;226mx", 0x0E},
    {"256_grey", "\x1b[38;5;240mx", 0x08},
    {"256_white_grey", "\x1b[38;5;255mx", 0x0F},
    {"direct", "\x1b[38;2;250;250;250mx", 0x0F},
    {"direct_bg", "\x1b[48;2;170;85;0mx", 0x67},
    {"direct_colon_with_space", "\x1b[38:2::0:170:170mx", 0x03},
    {"direct_colon", "\x1b[38:2:170:0:170mx", 0x05},
    {"direct_then_more", "\x1b[38;2;0;0;170;41mx", 0x41},
    {"direct_cut_short", "\x1b[38;2;255mx", 0x07},
    {"colon_sub_params_skipped", "\x1b[4:3;31mx", 0x04},
    {"erase_fills_with_the_background", "\x1b[44m\x1b[2J", 0x17},
    {"erase_line_background", "\x1b[42;31m\x1b[K", 0x27},
};

class AnsiAttrTest : public AnsiTest, public ::testing::WithParamInterface<attr_case> {};

// The cell is read straight from the fake screen, so hidden text and erased blanks can be checked
// by colour where the row's text would say nothing.
TEST_P(AnsiAttrTest, CellAttribute) {
    put(GetParam().input);
    EXPECT_EQ(fake_screen_cell(0, 1).attr, GetParam().attr);
}

INSTANTIATE_TEST_SUITE_P(Sgr, AnsiAttrTest, ::testing::ValuesIn(attr_cases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The colour and the character set are both changed between the save and the restore. The q can be
// a red horizontal line at row 3, column 3 only if position, attribute and G0 set all came back.
TEST_F(AnsiTest, SaveRestoreKeepsTheAttributeAndCharset) {
    put("\x1b[3;4H\x1b[31m\x1b(0\x1b"
        "7\x1b[H\x1b[0m\x1b(B\x1b"
        "8q");
    EXPECT_EQ(fake_screen_cell(3, 3).ch, box_horizontal);
    EXPECT_EQ(fake_screen_cell(3, 3).attr, 0x04);
}

// Eighty letters leave the cursor on column 79 with the wrap still to come. If the save kept the
// position alone, the b after the restore would overwrite the last a and row 2 would stay blank.
TEST_F(AnsiTest, SaveRestoreKeepsThePendingWrap) {
    put(n_of(80, 'a') +
        "\x1b"
        "7\x1b[5;5H\x1b"
        "8b");
    EXPECT_EQ(row_text(2), "b");
}

// The alternate screen is painted blue before it is left. Column 10 of row 5 was never written on
// the main screen, so its 0x07 shows that the main screen's blanks came back with their own colour
// and not with 0x17.
TEST_F(AnsiTest, Alt1049KeepsTheMainScreensCellsAndColours) {
    put("\x1b[31mred\x1b[0m\x1b[?1049h\x1b[44m\x1b[2Jalt\x1b[?1049l");
    EXPECT_EQ(row_text(1), "red");
    EXPECT_EQ(fake_screen_cell(0, 1).attr, 0x04);
    EXPECT_EQ(fake_screen_cell(10, 5).attr, 0x07);
}

// The fake counts bells from some earlier point, so the test compares against the count taken
// before. The c next to the b shows that the bell took no column.
TEST_F(AnsiTest, BellRingsAndMovesNothing) {
    const int before = fake_bells();
    put("ab\x07"
        "c");
    EXPECT_EQ(fake_bells(), before + 1);
    EXPECT_EQ(row_text(1), "abc");
}

// What a UTF-8 host's text becomes, the conversion included: the cells'
// bytes, the code points beside them, and where the cursor ends.
struct unicode_case {
    const char* name;
    uint8_t ambiwidth;                            // the setting: 0 as the host code says
    std::string utf8;                             // the host's bytes
    std::string bytes;                            // the row's cell bytes, trailing blanks cut
    // The list is compared whole: a column missing from it must have no code point. A two-column
    // character has its code on both of its cells, and an empty list means that the bytes alone
    // say what the text is.
    std::vector<std::pair<int, uint32_t>> codes;  // columns with a code point
    int col;                                      // the cursor afterwards
};

TEST_F(AnsiTest, Utf8HostCharactersTakeTheColumnsTheHostCounts) {
    const unicode_case cases[] = {
        {"ambiguous symbols one column each",
         0,
         "\xe2\x80\x9c\xe2\x80\xa6\xe2\x80\x9d",  // “…”
         "???",
         {{0, 0x201C}, {1, 0x2026}, {2, 0x201D}},
         3},
        {"ambiguous two columns when set", 2, "\xe2\x80\xa6", "\x81\x63", {}, 2},
        {"Greek and circled numbers narrow",
         0,
         "\xce\xb1\xe2\x91\xa0",
         "??",
         {{0, 0x3B1}, {1, 0x2460}},
         2},
        {"kanji stays a pair", 0, "\xe6\x97\xa5", "\x93\xfa", {}, 2},
        {"a letter Shift-JIS lacks", 0, "\xc3\xa9x", "?x", {{0, 0xE9}}, 2},
        {"an emoji two columns over the geta",
         0,
         "\xf0\x9f\x98\x80",
         "\x81\xac",
         {{0, 0x1F600}, {1, 0x1F600}},
         2},
        {"Hangul two columns", 0, "\xed\x95\x9c", "\x81\xac", {{0, 0xD55C}, {1, 0xD55C}}, 2},
        {"the yen sign is no backslash", 0, "\xc2\xa5\\", "?\\", {{0, 0xA5}}, 2},
        {"a combining mark takes no column", 0, "e\xcc\x81x", "ex", {}, 2},
        {"box drawing one column as before", 0, "\xe2\x94\x80", "\x06", {}, 1},
        {"box drawing a pair when counted double", 2, "\xe2\x94\x80", "\x84\x9f", {}, 2},
    };
    for (const unicode_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host code is set in two places that have to agree: screen_settings tells the
        // terminal how to read its bytes, and hostcode_select sets the conversion that makes those
        // bytes.
        screen_settings.host_code = host_code_utf8;
        screen_settings.ambiwidth = c.ambiwidth;
        hostcode_select(host_code_utf8);
        // Asks the conversion to pass on the characters that Shift-JIS lacks, so that the terminal
        // can store their code points. The tests below that write such marks by hand do not need
        // it.
        hostcode_keep_unicode(true);
        // A new start gives every case a blank row 1, the cursor at column 0 and the settings just
        // made, without running the whole SetUp again.
        ASSERT_EQ(ansi_start(), 0);
        // One byte a run: the conversion and the parser hold what is cut.
        for (char b : c.utf8) {
            uint8_t out[16];
            // The count may be 0 while a multi-byte character is still incomplete, and put is then
            // a plain flush. The last byte of the character brings out all it was converted to.
            const int n = hostcode_to_sjis(reinterpret_cast<const uint8_t*>(&b), 1, out, 16);
            put(std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n)));
        }
        EXPECT_EQ(row_text(1), c.bytes);
        std::vector<std::pair<int, uint32_t>> codes;
        // All 80 columns are read, not just the expected ones, so a code point left in a wrong
        // cell makes the lists differ.
        for (int col = 0; col < 80; ++col)
            if (fake_screen_code(col, 1) != 0) codes.emplace_back(col, fake_screen_code(col, 1));
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(fake_cursor().col, c.col);
    }
    // The conversion's state is set through calls of its own and is not part of screen_settings,
    // so it is put back here by hand for the Shift-JIS tests that follow.
    hostcode_keep_unicode(false);
    hostcode_select(host_code_sjis);
}

// A code point lies beside its cell, so whatever moves, splits, deletes, repeats or blanks cells
// has to do the same to the codes. The steps build on one another: every expected row is the
// previous one after a single edit.
TEST_F(AnsiTest, CodePointsFollowTheirCellsAndGoWithThem) {
    screen_settings.host_code = host_code_utf8;
    ASSERT_EQ(ansi_start(), 0);
    // A mark is FFh and three bytes with the high bit set, each carrying seven bits of the code
    // point, highest first. Here they are 0, 1 and 69h, and 1 * 80h + 69h = E9h.
    const std::string e_acute = "\xff\x80\x81\xe9";  // U+00E9 as its mark
    // The same form with 7, 6Ch and 0: 7 * 4000h + 6Ch * 80h = 1C000h + 3600h = 1F600h.
    const std::string emoji = "\xff\x87\xec\x80";    // U+1F600
    put("a" + e_acute + emoji + "b");
    EXPECT_EQ(fake_screen_text(1),
              "a\xc3\xa9\xf0\x9f\x98\x80"
              "b");
    put("\x1b[1;1H\x1b[@");  // insert a blank: all move right
    EXPECT_EQ(fake_screen_text(1),
              " a\xc3\xa9\xf0\x9f\x98\x80"
              "b");
    // After the insert the emoji has columns 3 and 4, and position 5 is column 4. Half a wide
    // character cannot stay, so column 3 turns blank and loses its code as well.
    put("\x1b[1;5HZ");  // over the emoji's right half: the left half goes
    EXPECT_EQ(fake_screen_text(1), " a\xc3\xa9 Zb");
    put("\x1b[1;3H\x1b[P");  // delete the letter
    EXPECT_EQ(fake_screen_text(1), " a Zb");
    // The row's text could look right while an old code point still lay beside a blank, so the
    // code of the column that held the letter is checked by itself.
    EXPECT_EQ(fake_screen_code(2, 1), 0u);
    // One written and three repeated make four, on columns 0 to 3 over the blank, the a, the blank
    // and the Z. The b on column 4 stays.
    put("\x1b[1;1H" + e_acute + "\x1b[3b");  // REP repeats the character itself
    EXPECT_EQ(fake_screen_text(1),
              "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
              "b");
    put("\x1b[2J");
    EXPECT_EQ(fake_screen_text(1), "");
    EXPECT_EQ(fake_screen_code(0, 1), 0u);
}

// FFh opens a mark for a UTF-8 host alone. The same bytes are sent under both host codes, because
// a Shift-JIS host's stray FFh must not make the terminal swallow the bytes after it.
TEST_F(AnsiTest, MarksAreCharactersOnlyFromAUtf8Host) {
    // From a Shift-JIS host FFh is no character, whatever follows it.
    put("\xff\x80\x81\xe9|");
    EXPECT_EQ(fake_screen_code(0, 1), 0u);
    EXPECT_EQ(row_text(1).substr(0, 1), "?");
    screen_settings.host_code = host_code_utf8;
    ASSERT_EQ(ansi_start(), 0);
    // A mark cut short is "?", and the byte that cut it is itself; one cut
    // by the end of the host's text too.
    put("\xff\x80"
        "A\xff\x80\x81",
        true);
    // Ending the sequence turns the half-read mark into a "?" in the terminal, and the put("")
    // after it brings that to the fake screen.
    ansi_end_sequence();
    put("");
    EXPECT_EQ(row_text(1), "?A?");
    EXPECT_EQ(fake_screen_code(2, 1), 0u);
}

// Nine graphics and one plain q make ten columns. The horizontal line has a box byte of its own,
// 06h, and so appears as that byte in both readings, while the others have a code point over a
// look-alike.
TEST_F(AnsiTest, DecGraphicsAreTheirCharactersInOneColumn) {
    put("\x1b(0`afgqy{}~\x1b(Bq");
    EXPECT_EQ(fake_screen_text(1),
              "\xe2\x97\x86\xe2\x96\x92\xc2\xb0\xc2\xb1\x06"
              "\xe2\x89\xa4\xcf\x80\xc2\xa3\xc2\xb7q");
    // The look-alikes stand in the cells where code points are not read.
    EXPECT_EQ(row_text(1), "*#o+\x06<pL.q");
    EXPECT_EQ(fake_cursor().col, 10);
}

// The host code is changed with the terminal already running and no new start. The five box pairs
// take one cell each and the kana pair still takes two, so the cursor ends at 5 + 2 = 7. A light
// and a heavy corner or tee can share one box byte, as 14h shows twice.
TEST_F(AnsiTest, UtfHostBoxDrawingIsOneCell) {
    screen_settings.host_code = host_code_utf8;
    put("\x84\x9F\x84\xA0\x84\xA9\x84\xAC\x84\xBE\x82\xA0");
    EXPECT_EQ(row_text(1), "\x06\x05\x14\x01\x14\x82\xA0");
    EXPECT_EQ(fake_cursor().col, 7);
}

// The counterpart of the test above: the same two bytes from a Shift-JIS host stay as they came
// and take two columns.
TEST_F(AnsiTest, SjisHostBoxDrawingIsAPair) {
    put("\x84\x9F");
    EXPECT_EQ(row_text(1), "\x84\x9F");
    EXPECT_EQ(fake_cursor().col, 2);
}

TEST_F(AnsiTest, LongStringsTakeNoMemoryAndEnd) {
    put("\x1b]0;" + n_of(200000, 'x') +
        "\x07"
        "A\x1bP" +
        n_of(200000, 'y') + "\x1b\\B");
    EXPECT_EQ(row_text(1), "AB");
}

// ---- replies -------------------------------------------------------------------

struct reply_case {
    const char* name;
    std::string input;
    std::string reply;
};

// Failures name the case.
void PrintTo(const reply_case& c, std::ostream* os) {
    *os << c.name;
}

// In origin mode a report counts rows from the top of the region. In decrc_below_a_later_region
// the saved row 20 lies under the region 3 to 10, is brought to row 10 and reported as 10 - 3 + 1
// = 8. In decrc_inside_a_later_region row 5 in a region from 2 gives 4. soft_reset_in_a_region
// puts the cursor on row 3 of a region from 10, which is row 12, and with origin mode gone the
// report says 12.
const reply_case reply_cases[] = {
    {"dsr_5", "\x1b[5n", "\x1b[0n"},
    {"dsr_6", "\x1b[3;7H\x1b[6n", "\x1b[3;7R"},
    {"dsr_6_at_pending_wrap", n_of(80, 'a') + "\x1b[6n", "\x1b[1;80R"},
    {"dsr_6_in_origin_mode", "\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},
    {"da", "\x1b[c", "\x1b[?1;2c"},
    {"da_0", "\x1b[0c", "\x1b[?1;2c"},
    {"decid", "\x1bZ", "\x1b[?1;2c"},
    {"secondary_da", "\x1b[>c", "\x1b[>0;0;0c"},
    {"secondary_da_0", "\x1b[>0c", "\x1b[>0;0;0c"},
    {"two_in_order", "\x1b[5n\x1b[c", "\x1b[0n\x1b[?1;2c"},
    {"unknown_asks_nothing", "\x1b[7n\x1b[1c\x1b[?6n", ""},
    // Only the query forms ask: the answers themselves, echoed back by the
    // host, and requests with more parameters ask nothing.
    {"echoed_answers_ask_nothing", "\x1b[?1;2c\x1b[>0;0;0c\x1b[0n\x1b[3;7R", ""},
    {"da_with_more_parameters", "\x1b[0;0c\x1b[;c\x1b[0:1c", ""},
    {"secondary_da_with_a_parameter", "\x1b[>1c\x1b[>0;1c\x1b[>;c", ""},
    {"dsr_with_more_parameters", "\x1b[5;1n\x1b[6;0n\x1b[;6n\x1b[n", ""},
    {"da_with_an_intermediate", "\x1b[ c\x1b[>!c", ""},
    // The saved cursor comes back inside a region set after it in origin
    // mode, and every report is well-formed.
    {"decrc_above_a_later_region",
     "\x1b[?6h\x1b[2;5H\x1b"
     "7\x1b[10;20r\x1b"
     "8\x1b[6n",
     "\x1b[1;5R"},
    {"decrc_below_a_later_region",
     "\x1b[?6h\x1b[20;5H\x1b"
     "7\x1b[3;10r\x1b"
     "8\x1b[6n",
     "\x1b[8;5R"},
    {"decrc_inside_a_later_region",
     "\x1b[?6h\x1b[5;5H\x1b"
     "7\x1b[2;20r\x1b"
     "8\x1b[6n",
     "\x1b[4;5R"},
    {"decrc_without_origin_mode_is_absolute",
     "\x1b[5;5H\x1b"
     "7\x1b[10;20r\x1b[?6h\x1b"
     "8\x1b[6n",
     "\x1b[5;5R"},
    {"scorc_above_a_later_region", "\x1b[?6h\x1b[2;5H\x1b[s\x1b[10;20r\x1b[u\x1b[6n", "\x1b[1;5R"},
    {"leaving_1049_into_a_later_region",
     "\x1b[?6h\x1b[2;1H\x1b[?1049h\x1b[10;20r\x1b[?1049l\x1b[6n", "\x1b[1;1R"},
    {"origin_mode_off_after_a_region", "\x1b[10;20r\x1b[?6h\x1b[?6l\x1b[6n", "\x1b[1;1R"},
    {"soft_reset_in_a_region", "\x1b[10;20r\x1b[?6h\x1b[3;1H\x1b[!p\x1b[6n", "\x1b[12;1R"},
};

class AnsiReplyTest : public AnsiTest, public ::testing::WithParamInterface<reply_case> {};

// The second call has to find nothing, so a reply is neither sent twice nor left in the queue
// after it was taken.
TEST_P(AnsiReplyTest, Answers) {
    put(GetParam().input);
    EXPECT_EQ(replies(), GetParam().reply);
    EXPECT_EQ(replies(), "");
}

INSTANTIATE_TEST_SUITE_P(Reports, AnsiReplyTest, ::testing::ValuesIn(reply_cases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The counterpart of n_of for whole sequences and replies; a count of 0 gives an empty string.
std::string repeated(int n, const std::string& text) {
    std::string s;
    for (int i = 0; i < n; ++i) s += text;
    return s;
}

// A host that asks without end (its own echo, say) gets four answers at
// once, then four a second.
TEST_F(AnsiTest, RepliesArePaced) {
    const std::string da = "\x1b[?1;2c";
    put(repeated(1000, "\x1b[c"));
    // Four answers to a thousand requests. The rest are dropped and not kept for later, as the
    // next answers show: they belong to the newest requests and no old device report comes after
    // them.
    EXPECT_EQ(replies(), repeated(4, da));
    // Four a second is one each 250 ms, so 240 ms earn nothing yet, and the 10 ms further down
    // complete the first.
    fake_advance_ms(240);
    put(repeated(10, "\x1b[5n"));
    EXPECT_EQ(replies(), "");
    fake_advance_ms(10);
    put(repeated(10, "\x1b[5n"));
    EXPECT_EQ(replies(), "\x1b[0n");
    fake_advance_ms(600);  // two more, and the part of a third kept
    put(repeated(10, "\x1b[>c"));
    EXPECT_EQ(replies(), repeated(2, "\x1b[>0;0;0c"));
    // The 600 ms before paid for two answers, 500 ms, and left 100. With these 150 that makes 250
    // and one more answer; a pace that forgot the remainder would give none here.
    fake_advance_ms(150);
    put(repeated(10, "\x1b[c"));
    EXPECT_EQ(replies(), da);
    // A long quiet saves no more than the four.
    fake_advance_ms(60000);
    put(repeated(10, "\x1b[c"));
    EXPECT_EQ(replies(), repeated(4, da));
    // Over midnight the credit comes back as well.
    fake_set_time(23, 59, 59);
    put(repeated(10, "\x1b[c"));
    // Taken and thrown away: this uses up whatever credit is there just before midnight, so that
    // the next answers are paid for by the time after it.
    replies();
    // From 23:59:59 this passes midnight, where the time of day falls back to 0. The 1100 ms are
    // worth four answers, 4 * 250 = 1000; a plain difference of the two times would be negative.
    fake_advance_ms(1100);
    put(repeated(10, "\x1b[c"));
    EXPECT_EQ(replies(), repeated(4, da));
}

// The wait of 250 ms after each request keeps the pacing out of the way, so the size of the queue
// is what sets the limit.
TEST_F(AnsiTest, RepliesNobodyTakesStayBoundedAndWhole) {
    for (int i = 0; i < 100; ++i) {
        put("\x1b[c");
        fake_advance_ms(250);
    }
    // One answer is 7 bytes and 36 of them are 252. The 37th would need 259, so it is left out
    // whole instead of being cut, because half a sequence would garble the host's input.
    const std::string got = replies();
    EXPECT_EQ(got, repeated(36, "\x1b[?1;2c"));  // 252 of the 256 bytes
    put("\x1b[5n");
    EXPECT_EQ(replies(), "\x1b[0n");
}

// The buffer is exactly as long as the first answer, so nothing but the returned count tells where
// it ends. What did not fit stays queued in order for the next call.
TEST_F(AnsiTest, RepliesTakenInParts) {
    put("\x1b[5n\x1b[c");
    char out[4];
    ASSERT_EQ(ansi_take_replies(out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "\x1b[0n");
    EXPECT_EQ(replies(), "\x1b[?1;2c");
}

// ---- keys ----------------------------------------------------------------------

struct key_case {
    uint16_t key;
    const char* normal;
    const char* application;
};

// The four arrows alone differ between the modes. A key code has the scan code in its high byte,
// and the function keys up to F10 follow one another there, so key_f1 + 0x100 is F2 and key_f1 +
// 0x800 is F9.
const key_case key_cases[] = {
    {key_up, "\x1b[A", "\x1bOA"},
    {key_down, "\x1b[B", "\x1bOB"},
    {key_right, "\x1b[C", "\x1bOC"},
    {key_left, "\x1b[D", "\x1bOD"},
    {key_home, "\x1b[1~", "\x1b[1~"},
    {key_insert, "\x1b[2~", "\x1b[2~"},
    {key_delete, "\x1b[3~", "\x1b[3~"},
    {key_end, "\x1b[4~", "\x1b[4~"},
    {key_page_up, "\x1b[5~", "\x1b[5~"},
    {key_page_down, "\x1b[6~", "\x1b[6~"},
    {key_f1, "", ""},
    {static_cast<uint16_t>(key_f1 + 0x100), "\x1bOQ", "\x1bOQ"},
    {static_cast<uint16_t>(key_f1 + 0x200), "\x1bOR", "\x1bOR"},
    {static_cast<uint16_t>(key_f1 + 0x300), "\x1bOS", "\x1bOS"},
    {static_cast<uint16_t>(key_f1 + 0x400), "\x1b[15~", "\x1b[15~"},
    {static_cast<uint16_t>(key_f1 + 0x500), "\x1b[17~", "\x1b[17~"},
    {static_cast<uint16_t>(key_f1 + 0x600), "\x1b[18~", "\x1b[18~"},
    {static_cast<uint16_t>(key_f1 + 0x700), "\x1b[19~", "\x1b[19~"},
    {static_cast<uint16_t>(key_f1 + 0x800), "\x1b[20~", "\x1b[20~"},
    {key_f10, "\x1b[21~", "\x1b[21~"},
    {key_f11, "\x1b[23~", "\x1b[23~"},
    {key_f12, "\x1b[24~", "\x1b[24~"},
    {key_alt_w, "", ""},
    {key_enter, "", ""},
};

TEST_F(AnsiTest, KeysAsAVtTerminalSendsThem) {
    for (const key_case& k : key_cases) {
        char out[ansi_key_bytes_max];
        int n = ansi_key_bytes(k.key, out);
        EXPECT_EQ(std::string(out, n), k.normal) << std::hex << k.key;
        // The mode is switched on and off by the host's own sequences around every key, so each
        // key starts in normal mode and the switch itself is tested again and again.
        put("\x1b[?1h");
        n = ansi_key_bytes(k.key, out);
        EXPECT_EQ(std::string(out, n), k.application) << std::hex << k.key;
        put("\x1b[?1l");
    }
}

// Modified keys go in xterm's form, the same in application cursor-key
// mode; Shift-PgUp and Shift-PgDn stay the scroll-back's.
TEST_F(AnsiTest, ModifiedKeysInXtermsForm) {
    const struct {
        uint16_t key;
        const char* bytes;
    } cases[] = {
        {0x7300, "\x1b[1;5D"},  {0x7400, "\x1b[1;5C"},   {0xB200, "\x1b[1;2A"},
        {0xB300, "\x1b[1;2B"},  {0x9B00, "\x1b[1;3D"},   {0x7700, "\x1b[1;5H"},
        {0xB700, "\x1b[1;2F"},  {0xB800, "\x1b[2;2~"},   {0x9300, "\x1b[3;5~"},
        {0x8400, "\x1b[5;5~"},  {0xA100, "\x1b[6;3~"},   {0x5500, "\x1b[1;2Q"},
        {0x6100, "\x1b[1;5S"},  {0x5800, "\x1b[15;2~"},  {0x7100, "\x1b[21;3~"},
        {0x8A00, "\x1b[24;5~"}, {key_shift_page_up, ""}, {key_shift_page_down, ""},
    };
    for (const auto& c : cases) {
        char out[ansi_key_bytes_max];
        EXPECT_EQ(std::string(out, ansi_key_bytes(c.key, out)), c.bytes) << std::hex << c.key;
        put("\x1b[?1h");
        EXPECT_EQ(std::string(out, ansi_key_bytes(c.key, out)), c.bytes) << std::hex << c.key;
        put("\x1b[?1l");
    }
}

// ESC = puts the keypad in application mode until ESC >, a reset or a soft
// reset: its keys then send ESC O and their key, and the keyboard is asked
// to tell them apart from the top row's at the next flush.
TEST_F(AnsiTest, KeypadApplicationModeWhileTheHostAsks) {
    const struct {
        uint16_t key;
        const char* bytes;
    } pad[] = {{0x5230, "\x1bOp"}, {0x4F31, "\x1bOq"}, {0x4939, "\x1bOy"}, {0x532E, "\x1bOn"},
               {0x372A, "\x1bOj"}, {0x4A2D, "\x1bOm"}, {0x4E2B, "\x1bOk"}, {0xE02F, "\x1bOo"},
               {0xE00D, "\x1bOM"}, {0x0231, ""},       {key_enter, ""},    {key_up, ""}};
    char out[ansi_key_bytes_max];
    // Three ways to leave the mode are tried. A round starts by checking that the keypad is back
    // to normal, which tests the way the round before it left; the lines after the loop do this
    // for the last one.
    for (const char* leave : {"\x1b>",
                              "\x1b"
                              "c",
                              "\x1b[!p"}) {
        SCOPED_TRACE(leave);
        // The keyboard is told of the mode at a flush, so kbd_keypad_application is read after one
        // and not directly after the host's bytes.
        ansi_flush();
        EXPECT_FALSE(kbd_keypad_application());
        for (const auto& p : pad) EXPECT_EQ(ansi_keypad_bytes(p.key, out), 0) << std::hex << p.key;
        put("\x1b=");
        ansi_flush();
        EXPECT_TRUE(kbd_keypad_application());
        for (const auto& p : pad)
            EXPECT_EQ(std::string(out, ansi_keypad_bytes(p.key, out)), p.bytes)
                << std::hex << p.key;
        put(leave);
    }
    ansi_flush();
    EXPECT_FALSE(kbd_keypad_application());
}

// Without the reset the Up key would send ESC O A, as it does for the same mode in the key table.
TEST_F(AnsiTest, ResetLeavesApplicationCursorKeys) {
    put("\x1b[?1h\x1b"
        "c");
    char out[ansi_key_bytes_max];
    EXPECT_EQ(std::string(out, ansi_key_bytes(key_up, out)), "\x1b[A");
}

// ---- the backlog ---------------------------------------------------------------

TEST_F(AnsiTest, LinesScrolledOffTheTopReachTheBacklog) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "   \r\n";
    put(text);
    ASSERT_EQ(scr.backlog.line_count, 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(slot_text(-7 + i), "line " + std::to_string(i));
    EXPECT_EQ(row_text(1), "line 7");
}

// The backlog stores what can be read and saved as text: the line-drawing cells become +, - and |,
// while the kana pair keeps its two bytes. The line feed on row 24 is what pushes the line.
TEST_F(AnsiTest, BacklogLinesAreText) {
    put("\x1b(0lqk x\x1b(B \x82\xA0\x1b[24;1H\n");
    ASSERT_EQ(scr.backlog.line_count, 1);
    EXPECT_EQ(slot_text(-1), "+-+ | \x82\xA0");
}

// A line with characters its cells' bytes cannot say, scrolled off with
// four more: the viewer shows them as the terminal did; the save writes a
// UTF-8 host's lines in UTF-8, every other host's bytes as before.
TEST_F(AnsiTest, BacklogKeepsWhatTheCellsCannotSay) {
    const auto times = [](const std::string& s, int n) {
        std::string all;
        for (int i = 0; i < n; ++i) all += s;
        return all;
    };
    const std::string e_acute = "\xff\x80\x81\xe9";  // marks, as the conversion gives them
    const std::string emoji = "\xff\x87\xec\x80";
    const std::string dec = "\x1b(0`a\x1b(B";  // ◆ ▒
    // One line is followed through three forms: as the terminal gets it, as the viewer draws it
    // and as the file holds it. The last two differ for hosts other than UTF-8, whose files get
    // look-alikes in the host's bytes.
    struct keep_case {
        const char* name;
        uint8_t code;
        std::string line;   // the host's text, converted
        std::string shown;  // the viewer's row (fake_screen_text: UTF-8)
        std::string saved;  // the line in the file
    };
    const std::string dec_box = "\x1b(0lqkx\x1b(Bx";  // ┌─┐│ and an x
    const std::string dec_box_utf8 = "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\xe2\x94\x82x";
    const std::string box_utf8 =  // ┌──┐é│┼
        "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90\xc3\xa9\xe2\x94\x82\xe2\x94\xbc";
    const std::string mixed_utf8 =
        "a\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\xe6\x97\xa5\xe2\x97\x86\xe2\x96\x92|";
    const keep_case cases[] = {
        {"utf8 host", host_code_utf8, "a" + e_acute + e_acute + emoji + "\x93\xfa" + dec + "|",
         mixed_utf8, mixed_utf8},
        {"utf8 host, a full row", host_code_utf8, times(e_acute, 80), times("\xc3\xa9", 80),
         times("\xc3\xa9", 80)},
        {"sjis host: the look-alikes saved", host_code_sjis, "\x82\xa0" + dec,
         "\xe3\x81\x82\xe2\x97\x86\xe2\x96\x92", "\x82\xa0*#"},
        {"euc host as a Shift-JIS one", host_code_eucjp, "\x82\xa0" + dec,
         "\xe3\x81\x82\xe2\x97\x86\xe2\x96\x92", "\x82\xa0*#"},
        // Box drawing as the screen shows it, a heavy line as the light one.
        {"utf8 host: box drawing", host_code_utf8,
         "\x84\xa1\x84\x9f\x84\xaa\x84\xa2" + e_acute + "\x84\xa0\x84\xa9", box_utf8, box_utf8},
        {"utf8 host: the DEC lines", host_code_utf8, dec_box, dec_box_utf8, dec_box_utf8},
        {"sjis host: the DEC lines' look-alikes", host_code_sjis, dec_box, "+-+|x", "+-+|x"},
    };
    // mkdtemp writes the name it made over the X characters, so the template has to be an array
    // that can be changed and not a pointer to a literal.
    char tmpl[] = "/tmp/tsubame_ansi_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/TSUBAME.TMP";
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.name);
        screen_settings.host_code = c.code;
        // The pane is kept to a few lines, fewer than the five that are pushed, so that there is
        // something to scroll back to.
        screen_settings.view_lines = 3;
        hostcode_select(c.code);
        // The backlog is set up anew for each case, so that the five lines counted below are this
        // case's own.
        ASSERT_EQ(backlog_init(), 0);
        ASSERT_EQ(ansi_start(), 0);
        // The line is written on the top row and scrolled off, then four lines with an f go the
        // same way. The line under test is thus the oldest of five, at -5.
        put("\x1b[H" + c.line + "\x1b[S" + times("\x1b[Hf\x1b[S", 4));
        ASSERT_EQ(backlog_held(), 5);

        ASSERT_EQ(viewer_enter(), 0);
        // One step back from the viewer's first position brings the oldest line to the pane's top,
        // which is screen row 1.
        ASSERT_EQ(viewer_line_back(), 0);
        EXPECT_EQ(fake_screen_text(1), c.shown);
        viewer_leave();

        // The file of the case before goes first, so the bytes read back can come from this save
        // alone.
        std::remove(file.c_str());
        ASSERT_EQ(backlog_save(file.c_str()), 0);
        std::ifstream in(file, std::ios::binary);
        const std::string saved{std::istreambuf_iterator<char>(in), {}};
        // Every line ends in CR LF, the last one too: the tested line, four times f, and a closing
        // line end.
        EXPECT_EQ(saved, c.saved + times("\r\nf", 4) + "\r\n");
    }
    std::filesystem::remove_all(tmpl);
    hostcode_select(host_code_sjis);
}

// A slot taken up again loses the code points of the line it held.
TEST_F(AnsiTest, BacklogCodePointsLeaveWithTheirLine) {
    screen_settings.backlog_lines = 3;  // two lines held
    ASSERT_EQ(backlog_init(), 0);
    screen_settings.host_code = host_code_utf8;
    ASSERT_EQ(ansi_start(), 0);
    // Two lines fill the backlog. The one with the letter is at -2 and has code points; the plain
    // b at -1 has none, and backlog_codes says so by returning false.
    put("\x1b[H\xff\x80\x81\xe9\x1b[S\x1b[Hb\x1b[S");
    uint32_t codes[backlog_line_max];
    ASSERT_TRUE(backlog_codes(-2, codes));
    EXPECT_EQ(codes[0], 0xE9u);
    EXPECT_FALSE(backlog_codes(-1, codes));
    put("\x1b[Hc\x1b[S\x1b[Hd\x1b[S");  // the first slot twice more
    EXPECT_EQ(slot_text(-2), "c");
    EXPECT_FALSE(backlog_codes(-2, codes));
    EXPECT_FALSE(backlog_codes(-1, codes));
    // A false result still leaves the array cleared, so a caller that draws from it does not show
    // the E9h read a few lines above.
    EXPECT_EQ(codes[0], 0u);
}

// A wide screen's line keeps its code points past the 80th column, and is
// saved whole.
TEST_F(AnsiTest, BacklogKeepsCodePointsOfAWideScreensLine) {
    screen_settings.host_code = host_code_utf8;
    hostcode_select(host_code_utf8);
    ASSERT_EQ(backlog_init(), 0);
    ASSERT_EQ(ansi_start(), 0);
    // The terminal starts at 80 columns and grows with the window, so the line below goes through
    // the same path as on a real resize.
    fake_window_size(140, 30);
    ASSERT_TRUE(screen_follow_window());
    // After 129 letters the marked character lands on column 129, well past the 80 columns the
    // terminal started with.
    put("\x1b[H" + n_of(129, 'x') + "\xff\x80\x81\xe9\x1b[S");
    uint32_t codes[backlog_line_max];
    ASSERT_TRUE(backlog_codes(-1, codes));
    EXPECT_EQ(codes[129], 0xE9u);
    char tmpl[] = "/tmp/tsubame_ansi_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/TSUBAME.TMP";
    ASSERT_EQ(backlog_save(file.c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    const std::string saved{std::istreambuf_iterator<char>(in), {}};
    // The saved line is 129 letters, two bytes of UTF-8 for the one character and two for the line
    // end: 133 bytes.
    EXPECT_EQ(saved.substr(0, 133), n_of(129, 'x') + "\xc3\xa9\r\n");
    std::filesystem::remove_all(tmpl);
    hostcode_select(host_code_sjis);
}

// A scroll by two has to push two lines, the upper one first, so that the backlog reads in the
// order of the screen.
TEST_F(AnsiTest, ScrollUpByCountPushesEachLine) {
    put("a\r\nb\x1b[2S");
    ASSERT_EQ(scr.backlog.line_count, 2);
    EXPECT_EQ(slot_text(-2), "a");
    EXPECT_EQ(slot_text(-1), "b");
}

struct no_push_case {
    const char* name;
    std::string input;
};

// Failures name the case.
void PrintTo(const no_push_case& c, std::ostream* os) {
    *os << c.name;
}

// A line is pushed when it leaves the top of the main screen by scrolling. Here text leaves in
// other ways: on the alternate screen, within a region that starts at row 2, downwards, or by
// being deleted or erased. Forty line feeds are more than either area holds, so both really
// scroll, and the last DL removes the top row itself.
const no_push_case no_push_cases[] = {
    {"alternate_screen", "\x1b[?1049h" + n_of(40, '\n')},
    {"smaller_region", "x\x1b[2;10r" + n_of(40, '\n')},
    {"reverse_index_many", "x\x1bM\x1bM\x1bM"},
    {"sd", "x\x1b[30T"},
    {"il_dl", "x\x1b[5L\x1b[9999M\x1b[H\x1b[M"},
    {"erase", "x\x1b[2J"},
};

class AnsiNoPushTest : public AnsiTest, public ::testing::WithParamInterface<no_push_case> {};

// The count has to be exactly 0. An empty line pushed by mistake would count as well, which a look
// at the text alone could miss.
TEST_P(AnsiNoPushTest, NothingReachesTheBacklog) {
    put(GetParam().input);
    EXPECT_EQ(scr.backlog.line_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Backlog, AnsiNoPushTest, ::testing::ValuesIn(no_push_cases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- the flush -------------------------------------------------------------------

TEST_F(AnsiTest, RowsUnderTheViewerWaitForItToClose) {
    put("\x1b[2;1Hunder\x1b[9;1Hbelow");
    // The viewer's state is set by hand, with a pane over rows 1 to 5. Row 2 and the cursor's
    // later place on row 3 lie under it, and row 9 lies clear of it.
    scr.viewer_open = true;
    scr.viewer_pane = {0, 1, 79, 5};
    const screen_cell pane = {'v', 0x70};
    // Row 2 is painted as the viewer would paint it, straight to the screen and past the terminal.
    // A flush that drew over the pane would replace the v's.
    for (int c = 0; c < 80; ++c) bios_write_cells({static_cast<uint8_t>(c), 2}, 1, &pane);
    put("\x1b[2;1HUNDER\x1b[9;1HBELOW\x1b[3;1H");
    EXPECT_EQ(row_text(2), n_of(80, 'v'));
    EXPECT_EQ(row_text(9), "BELOW");
    EXPECT_FALSE(fake_cursor_shown());  // under the pane
    put("\x1b[9;1H");
    EXPECT_TRUE(fake_cursor_shown());
    scr.viewer_open = false;
    // The terminal went on taking text while the pane was open. Marking every row as changed makes
    // the next flush draw row 2 from the terminal's own cells, over what the viewer left there.
    ansi_touch_all();
    ansi_flush();
    EXPECT_EQ(row_text(2), "UNDER");
}

// The middle step writes a letter, because a flush that moves the cursor must not show it again on
// its own. The full reset at the end does show it.
TEST_F(AnsiTest, CursorVisibility) {
    put("\x1b[?25l");
    EXPECT_FALSE(fake_cursor_shown());
    put("x");
    EXPECT_FALSE(fake_cursor_shown());
    put("\x1b[?25h");
    EXPECT_TRUE(fake_cursor_shown());
    put("\x1b[?25l\x1b"
        "c");
    EXPECT_TRUE(fake_cursor_shown());
}

TEST_F(AnsiTest, TitleBarStaysAndTheRegionTakesTheScreensWidth) {
    // The fixture has started an 80-column screen, so the program is reset and set up again at 96
    // columns. Row 0 is read only after that, when its title bar is drawn for the new width.
    reset_program_for_tests(96, 25);
    screen_settings.ansi = 1;
    ASSERT_EQ(screen_setup(), 0);
    if (!ansi_active()) {
        ASSERT_EQ(ansi_start(), 0);
    }
    const std::string title = fake_screen_row(0);
    // Erasing, scrolling both ways, an address far outside and 200 letters at the bottom edge are
    // each a chance to reach row 0. It has to stay as it was, colours in the terminal
    // notwithstanding.
    put("\x1b[2J\x1b[44m\x1b[2J\x1b[H\x1bM\x1b[999;999H" + n_of(200, 'x') + "\x1b[T");
    EXPECT_EQ(fake_screen_row(0), title);
    // The row takes all 96 letters and the report says column 96: the wrap is still pending, at
    // the real right edge and not at 80.
    put("\x1b[H" + n_of(96, 'y') + "\x1b[6n");
    EXPECT_EQ(fake_screen_row(1), n_of(96, 'y'));
    EXPECT_EQ(replies(), "\x1b[1;96R");
}

struct unfinished_case {
    const char* name;
    std::string input;
    std::string shown;  // row 1
};

// An open sequence vanishes without a trace, but a lone lead byte is a character that came in and
// shows as "?".
const unfinished_case unfinished_cases[] = {
    {"csi", "ab\x1b[3", "ab"},  {"osc", "ab\x1b]0;title", "ab"}, {"dcs", "ab\x1bPq#", "ab"},
    {"escape", "ab\x1b", "ab"}, {"lead_byte", "ab\x82", "ab?"},
};

TEST_F(AnsiTest, AnUnfinishedSequenceEndsBeforeTheProgramsText) {
    for (const unfinished_case& u : unfinished_cases) {
        SCOPED_TRACE(u.name);
        SetUp();
        put(u.input);
        ansi_end_sequence();
        // The text starts like the rest of a cursor address. If the ESC [3 were still open, 1;2H
        // would complete it, move the cursor and not be shown.
        put("1;2HNOTICE");
        EXPECT_EQ(row_text(1), u.shown + "1;2HNOTICE");
    }
}

// Nothing here ends the title string by hand: term_show_notice has to do it, or the notice would
// be swallowed as more of the title. It also starts on a line of its own, so the host's text stays
// whole.
TEST_F(AnsiTest, NoticeAfterAnUnfinishedStringIsShown) {
    put("host\x1b]0;never ended");
    term_show_notice("NOTICE", 6);
    ansi_flush();
    EXPECT_EQ(row_text(1), "host");
    EXPECT_EQ(row_text(2), "NOTICE");
}

TEST_F(AnsiTest, InactiveWithoutTheSetting) {
    screen_settings.ansi = 0;
    EXPECT_FALSE(ansi_active());
    // The reset comes while the setting is off. Turning the setting on again does not bring the
    // terminal back; that takes a new ansi_start, and until then bytes written to it are not
    // answered.
    ansi_reset();
    screen_settings.ansi = 1;
    EXPECT_FALSE(ansi_active());  // not started
    put("\x1b[5nx");
    EXPECT_EQ(replies(), "");
}

// ---- a resized window ----------------------------------------------------------

std::string trimmed_row(int row) {
    std::string s = fake_screen_row(row);
    return s.erase(s.find_last_not_of(' ') + 1);
}

TEST_F(AnsiTest, ResizeKeepsTheCursorsLineAndPushesTheTopToTheBacklog) {
    // The last line gets no line end, as that would scroll L1 off before the window changes.
    for (int i = 1; i <= 24; ++i) put("L" + std::to_string(i) + (i < 24 ? "\r\n" : ""));
    // A scroll region and a pending wrap that the new size must not keep.
    put("\x1b[5;10r\x1b[24;80HZ");
    // Lines are counted from here, so the check below sees what the resize itself pushed.
    const int held = backlog_held();

    fake_window_size(100, 20);
    ASSERT_TRUE(screen_follow_window());
    EXPECT_EQ(scr.screen_cols, 100);
    EXPECT_EQ(scr.screen_rows, 20);
    // 19 rows below the title: the cursor's row is the last one, the five
    // rows above the new top went to the backlog in order.
    EXPECT_EQ(trimmed_row(1), "L6");
    // The Z was written at column 79 of the same row, so just the first three characters are
    // compared.
    EXPECT_EQ(trimmed_row(19).substr(0, 3), "L24");
    EXPECT_EQ(fake_cursor().col, 79);
    EXPECT_EQ(fake_cursor().row, 19);
    ASSERT_EQ(backlog_held(), held + 5);
    // The five lines are at -5 to -1, oldest first, so L1 is at 1 - 6 = -5 and L5 at -1.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(slot_text(i - 6), "L" + std::to_string(i));
    EXPECT_EQ(fake_screen_row(0).size(), 100u);
    EXPECT_EQ(fake_screen_row(0).substr(80), std::string(20, '\x06'));  // the rule runs on

    // The wrap is gone (Q overwrites Z), the region is the whole screen
    // (LF on the last row scrolls L6 off the top), and a row holds 100.
    put("Q\n\r" + n_of(100, 'w') + "\x1b[6n");
    // The line feed has moved L24 up from row 19 to row 18, and the Q on its column 79 shows that
    // it was written there and did not wrap.
    EXPECT_EQ(trimmed_row(18).substr(0, 3), "L24");
    EXPECT_EQ(fake_screen_cell(79, 18).ch, 'Q');
    EXPECT_EQ(trimmed_row(19), n_of(100, 'w'));
    EXPECT_EQ(trimmed_row(1), "L7");
    EXPECT_EQ(slot_text(-1), "L6");
    EXPECT_EQ(replies(), "\x1b[19;100R");

    // A window below the least size keeps the least frame.
    fake_window_size(60, 10);
    ASSERT_TRUE(screen_follow_window());
    EXPECT_EQ(scr.screen_cols, 80);
    EXPECT_EQ(scr.screen_rows, 16);
    // With 16 rows the terminal has 15 below the title. The cursor's row is again the last one,
    // cut from 100 columns to 80, and the cursor moves in from column 99 to 79.
    EXPECT_EQ(trimmed_row(15), n_of(80, 'w'));
    EXPECT_EQ(fake_cursor().col, 79);
    EXPECT_EQ(fake_cursor().row, 15);
    put("\x1b[6n");
    EXPECT_EQ(replies(), "\x1b[15;80R");

    // The backlog keeps a wide screen's lines whole.
    fake_window_size(100, 20);
    ASSERT_TRUE(screen_follow_window());
    // If the v's are on row r, 19 - r line feeds reach the bottom row and the other r scroll. The
    // last of these takes the v's off the top, so they are the newest line whatever row they
    // started on.
    put("\r\n" + n_of(100, 'v') + std::string(19, '\n'));
    EXPECT_EQ(slot_text(-1), n_of(100, 'v'));
}

TEST_F(AnsiTest, ResizeWaitsForAPopUpAndLeavesThePlainTerminalAlone) {
    put("text");
    const screen_rect box = {10, 5, 40, 10};
    ASSERT_GE(win_open("W", &box), 0);
    fake_window_size(120, 40);
    // A pop-up keeps the cells that it covers, so the new size is left alone while one is open.
    // The change is not lost: the same call after win_close takes it up without a new window
    // event.
    EXPECT_FALSE(screen_follow_window());
    EXPECT_EQ(scr.screen_cols, 80);
    win_close();
    ASSERT_TRUE(screen_follow_window());
    EXPECT_EQ(scr.screen_cols, 120);
    EXPECT_EQ(scr.screen_rows, 40);
    EXPECT_EQ(trimmed_row(1), "text");
    EXPECT_FALSE(screen_follow_window());  // nothing new

    // The plain terminal needs its own setup with the setting at 0. It keeps its 80 by 25 frame
    // however large the window becomes.
    reset_program_for_tests(80, 25);
    screen_settings.ansi = 0;
    ASSERT_EQ(screen_setup(), 0);
    fake_window_size(120, 40);
    EXPECT_FALSE(screen_follow_window());
    EXPECT_EQ(scr.screen_cols, 80);
    EXPECT_EQ(scr.screen_rows, 25);
}

}  // namespace
