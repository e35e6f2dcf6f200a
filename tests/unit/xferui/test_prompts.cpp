// File naming and the questions of a transfer over the fake machine: the
// 8.3 conversion with Shift-JIS names, confining a host's name to the
// current directory, the yes/no and file-name windows with the keep-alive
// signal, and the decision over an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bplus/link.h"
#include "bplus/names.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/state.h"
#include "bplus/transfer.h"
#include "session_fixture.h"
#include "tsubame_bplus_texts.h"
#include "tsubame_xferui_texts.h"
#include "xferui/prompts.h"
#include "xferui/transfer_window.h"

namespace {

// The hex escape stops at the semicolon, which is no hex digit, so this is two bytes: 10h and ";".
const std::string keep_alive = "\x10;";
// The value is null, so a table row carrying it is told apart by its pointer and not by its text;
// an empty string would be a real expected name.
const char* const temporary = nullptr;  // expected: a fresh temporary name

class PromptsTest : public SessionTest {
   protected:
    // These fields are static because delayed_tick is installed as a plain function and has no
    // object to reach them through.
    inline static uint64_t type_at_ms = 0;  // the delayed answer's time
    inline static std::string delayed_keys;
    inline static std::string line_sent;

    // Types delayed_keys once the fake clock reaches type_at_ms, and keeps
    // what went to the line meanwhile.
    static void delayed_tick() {
        // A tick already held in driver_tick runs first, so installing this one in the vector does
        // not silence it.
        if (driver_tick) driver_tick();
        // Taking the sent bytes drains them, so they are appended here tick by tick. What is sent
        // after the last tick has to be fetched by the test itself.
        line_sent += fake_line_take_sent(0);
        // Clearing the keys after typing them makes this fire once; later ticks find the string
        // empty and just go on collecting line output.
        if (!delayed_keys.empty() && fake_now_ms() >= type_at_ms) {
            fake_keys(delayed_keys);
            delayed_keys.clear();
        }
    }
    // Call this before the question, which does not return until it has its answer. The time
    // counts from the current fake clock, and line_sent starts empty so that a test compares just
    // what was sent from here on.
    void type_later(uint64_t ms, const std::string& keys) {
        type_at_ms = fake_now_ms() + ms;
        delayed_keys = keys;
        line_sent.clear();
        set_vector(vector_user_tick, delayed_tick);
    }

    void TearDown() override {
        // The name is heap memory held in bplus, which outlives the test object. It is freed and
        // set to null here so that no later test meets a dangling pointer; freeing null is
        // harmless when a test made no name.
        std::free(bplus.local_file_name);
        bplus.local_file_name = nullptr;
        SessionTest::TearDown();
    }

    // The stream is a temporary, closed at the end of the statement, so the file is on disk with
    // its one byte before the next line runs. An existing file is truncated.
    static void touch(const char* name) { std::ofstream(name) << "x"; }

    // Opens windows until win_open returns a negative number, so the next window a test asks for
    // cannot be had.
    static void fill_window_stack() {
        const screen_rect small = {60, 2, 70, 5};
        while (win_open("x", &small) >= 0) {
        }
    }
};

// What make_local_name gave is a temporary name: a new plain name here.
void expect_temporary(const char* host_name) {
    // A failed ASSERT leaves just this helper and not the calling test, but it does keep the null
    // pointer from being made into a string below.
    ASSERT_NE(bplus.local_file_name, nullptr);
    const std::string made = bplus.local_file_name;
    EXPECT_NE(made, host_name);
    EXPECT_FALSE(made.empty());
    EXPECT_EQ(made.find_first_of("\\/:"), std::string::npos) << made;
    // An 8.3 name has at most 8 + 1 + 3 = 12 characters.
    EXPECT_LE(made.size(), 12u) << made;
    // The name is chosen without creating the file, and it must not collide with one already
    // there.
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
}

struct name_case {
    const char* name;
    const char* local;  // or temporary
};

TEST_F(PromptsTest, NamesBecomeDosNames) {
    // The limit is met exactly: 31 directories of 8 bytes make 248, and the last 8 bytes bring it
    // to 256. The next string adds a separator and one more letter, 258 bytes, and must fall back
    // to a temporary name.
    const std::string long_ok = [] {
        std::string s;
        for (int i = 0; i < 31; ++i) s += "abcdefg\\";  // 248 bytes
        return s + "abcdefgh";                          // 256 in all
    }();
    const std::string too_long = long_ok + "\\x";
    // The name part is cut to 8 bytes and the extension to 3, as "longfilename.text" gives
    // "longfile.tex". Leading blanks are skipped and a later blank ends its part, so "a b.c d"
    // gives "a.c". Runs of separators shrink to one, "/" becomes "\", and a leading ".\" is
    // dropped while "..\" stays.
    const name_case cases[] = {
        {"readme.txt", "readme.txt"},
        {"longfilename.text", "longfile.tex"},
        {"a b.c d", "a.c"},
        {"..\\data\\x.lzh", "..\\data\\x.lzh"},
        {".\\x.y", "x.y"},
        {"C:\\TMP\\a.b", "C:\\TMP\\a.b"},
        {".profile", temporary},
        {"a.b.c", temporary},
        {"README.Txt", "README.Txt"},
        {"abcdefghij", "abcdefgh"},
        {"a.bcde", "a.bcd"},
        {" a", "a"},
        {"dir\\", temporary},
        {"", temporary},
        {"\\", temporary},
        {"C:", temporary},
        {"..\\", temporary},
        {"\\x", "\\x"},
        {"\\\\x", "\\x"},
        {".\\\\x", "x"},  // still the current directory, not the root
        {"a\\\\\\b", "a\\b"},
        {"dir/longfilename.text", "dir\\longfile.tex"},
        {"./x", "x"},
        {"..\\..\\b", "..\\..\\b"},
        // Shift-JIS: a character is kept whole or dropped whole.
        {"\x82\xA0\x82\xA2\x82\xA4\x82\xA6\x82\xA8.TXT", "\x82\xA0\x82\xA2\x82\xA4\x82\xA6.TXT"},
        {"abcdefg\x82\xA0.DOC", "abcdefg.DOC"},
        {"abcdef\x82\xA0.DOC", "abcdef\x82\xA0.DOC"},
        {"a.\x82\xA0\x82\xA2", "a.\x82\xA0"},
        {"a.b\x82\xA0", "a.b\x82\xA0"},
        {"a.bc\x82\xA0", "a.bc"},
        {"ab\x82", temporary},
        {"\x95\x5C.txt", "\x95\x5C.txt"},  // its trail byte 5Ch is no separator
        {"\x95\x5C\x95\x5C\x95\x5C\x95\x5Cx.txt", "\x95\x5C\x95\x5C\x95\x5C\x95\x5C.txt"},
        {long_ok.c_str(), long_ok.c_str()},
        {too_long.c_str(), temporary},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is 0 even for invalid or overlong names, because the temporary name takes
        // their place.
        ASSERT_EQ(make_local_name(c.name), 0);
        if (c.local == temporary)
            expect_temporary(c.name);
        else
            EXPECT_STREQ(bplus.local_file_name, c.local);
    }
}

// The results are 0 for a converted name, -1 for an invalid one and 1 for one that is too long.
// make_local_name hides this difference behind its temporary name, so the conversion is called
// directly.
TEST_F(PromptsTest, ConversionTellsInvalidFromTooLong) {
    char buffer[local_name_size];
    EXPECT_EQ(convert_name("x.y", buffer, 0), 0);
    EXPECT_STREQ(buffer, "x.y");
    // The third argument is where in the buffer the output starts. With "C:" already there and 2
    // passed, the converted path lands behind the drive and leaves it intact.
    std::strcpy(buffer, "C:");
    EXPECT_EQ(convert_name("\\longfilename.text", buffer, 2), 0);
    EXPECT_STREQ(buffer, "C:\\longfile.tex");
    EXPECT_EQ(convert_name(".x", buffer, 0), -1);
    EXPECT_EQ(convert_name("a..b", buffer, 0), -1);
    std::string deep;
    // Forty directories of 9 bytes, separator included, make 360 bytes, well past the limit,
    // though each part on its own is a valid name.
    for (int i = 0; i < 40; ++i) deep += "abcdefgh\\";
    EXPECT_EQ(convert_name((deep + "x").c_str(), buffer, 0), 1);
}

TEST_F(PromptsTest, EachNameReplacesTheLastOne) {
    ASSERT_EQ(make_local_name("one.txt"), 0);
    ASSERT_EQ(make_local_name("two.txt"), 0);
    EXPECT_STREQ(bplus.local_file_name, "two.txt");
    // A null name is refused before the old one is given up, so the previous local name stays
    // usable.
    EXPECT_EQ(make_local_name(nullptr), -1);
    EXPECT_STREQ(bplus.local_file_name, "two.txt");
}

TEST_F(PromptsTest, HostNamesAreConfinedToTheCurrentDirectory) {
    struct confine_case {
        const char* host;
        const char* confined;
        int result;
    };
    // What remains is the part after the last separator or drive colon: "dir\C:x" loses "dir\" and
    // then "C:". A remainder of "", "." or ".." names no file, so it gives -1 and an empty string.
    const confine_case cases[] = {
        {"readme.txt", "readme.txt", 0},
        {"..\\..\\x.txt", "x.txt", 0},
        {"C:\\x.txt", "x.txt", 0},
        {"\\etc\\x", "x", 0},
        {"/tmp/x", "x", 0},
        {"C:x.txt", "x.txt", 0},
        {"a/b\\c", "c", 0},
        {"dir\\C:x", "x", 0},
        {"../../x", "x", 0},
        {"\x95\x5Cx", "\x95\x5Cx", 0},  // a trail byte 5Ch
        {"dir\\\x95\x5C.txt", "\x95\x5C.txt", 0},
        {"\x81/etc", "etc", 0},  // "/" cannot be a trail byte
        {"ab\x81", "ab\x81", 0},
        {"C:\\", "", -1},
        {"..", "", -1},
        {".", "", -1},
        {"..\\..", "", -1},
        {"x\\.", "", -1},
        {"", "", -1},
        {"C:", "", -1},
    };
    for (const confine_case& c : cases) {
        SCOPED_TRACE(c.host);
        // The name is shortened in place, so it needs a writable copy; the table's string literals
        // must not be modified.
        char name[64];
        std::strcpy(name, c.host);
        EXPECT_EQ(confine_host_name(name), c.result);
        EXPECT_STREQ(name, c.confined);
    }
}

// A host's name through set_t_filename, as a "TD" or "TU" leaves it, into
// its local name: no byte of it reaches the terminal as a control or means
// a wildcard or a redirection; a Shift-JIS pair is one character.
TEST_F(PromptsTest, HostNamesLoseControlBytesAndWildcards) {
    struct clean_case {
        // A std::string carries its length, which the row with a NUL inside needs; a plain char
        // pointer would end at that byte.
        std::string host;
        const char* local;
    };
    const clean_case cases[] = {
        {"\x1b]0;x\x07.T\x01X", "_]0;x_.T_X"},
        {"a*b?.c|d", "a_b_.c_d"},
        {"<in>.\"q\"", "_in_._q_"},
        {"\x7f\x1f.TXT", "__.TXT"},
        {std::string("AB\0CD", 5), "AB_CD"},  // a NUL cuts the name no more
        {"..\\\x1b[2J", "_[2J"},
        {"\x83\x7C.TXT", "\x83\x7C.TXT"},  // a pair whose trail byte is "|"
        {"\x83\x7C|.TXT", "\x83\x7C_.TXT"},
        {"\x83\x01.TXT", "\x83_.TXT"},  // 01h is no trail byte
    };
    for (const clean_case& c : cases) {
        // PrintToString escapes the control bytes, so a failure message does not send them to the
        // terminal running the tests.
        SCOPED_TRACE(testing::PrintToString(c.host));
        ASSERT_EQ(set_t_filename(reinterpret_cast<const uint8_t*>(c.host.data()),
                                 static_cast<int>(c.host.size())),
                  0);
        // This reads the host_file_name that set_t_filename has just stored, so the two calls must
        // stay in this order.
        ASSERT_EQ(make_host_local_name(bplus.host_file_name), 0);
        EXPECT_STREQ(bplus.local_file_name, c.local);
        EXPECT_EQ(bplus.local_name_from_host, 1);
    }
    // A name the user types is taken as typed.
    ASSERT_EQ(make_local_name("a*b"), 0);
    EXPECT_STREQ(bplus.local_file_name, "a*b");
    // The flag must fall back to 0 here, since the loop left it at 1 and check_existing_file
    // treats the two kinds of name differently.
    EXPECT_EQ(bplus.local_name_from_host, 0);
}

TEST_F(PromptsTest, HostNameConfinedToNothingGetsATemporaryName) {
    for (const char* host : {"C:\\", "..", "..\\.."}) {
        SCOPED_TRACE(host);
        char name[16];
        std::strcpy(name, host);
        // The confined name is now empty, which make_local_name turns into a temporary name. The
        // result is not needed, as the string itself carries the outcome.
        confine_host_name(name);
        ASSERT_EQ(make_local_name(name), 0);
        expect_temporary(host);
    }
}

TEST_F(PromptsTest, CutLineEndEndsAtTheFirstCrOrLf) {
    struct cut_case {
        const char* text;
        const char* cut;
    };
    for (const cut_case& c : {cut_case{"a.txt\r\n", "a.txt"}, cut_case{"a\nb\r", "a"},
                              cut_case{"\r", ""}, cut_case{"plain", "plain"}, cut_case{"", ""}}) {
        char text[16];
        std::strcpy(text, c.text);
        cut_line_end(text);
        EXPECT_STREQ(text, c.cut);
    }
}

// ---- the yes/no question ------------------------------------------------------

TEST_F(PromptsTest, YesNoWindowIsCentredAndTakesOnlyYOrN) {
    const std::string question(50, 'q');
    const screen_text before = screen_now();
    answers = {"x", "n"};
    EXPECT_EQ(ask_yes_no(question.c_str()), 0);
    // One screen is kept per wait for a key, so two screens show that "x" left the question open
    // and "n" ended it.
    ASSERT_EQ(screens.size(), 2u) << "x is ignored";
    const screen_text& s = screens[0];
    EXPECT_EQ(static_cast<uint8_t>(s[20][11]), box_top_left);
    EXPECT_EQ(static_cast<uint8_t>(s[20][70]), box_top_right);
    EXPECT_EQ(static_cast<uint8_t>(s[22][11]), box_bottom_left);
    // The text is 50 + 5 = 55 columns wide and starts at column 12, right after the left border at
    // 11; it ends at 66, inside the right border at 70.
    EXPECT_TRUE(shows(s, 12, 21, (question + "(Y/N)").c_str()));
    EXPECT_EQ(screen_now(), before);

    struct key_case {
        const char* key;
        int answer;
    };
    for (const key_case& c : {key_case{"Y", 1}, key_case{"y", 1}, key_case{"N", 0}}) {
        answers = {c.key};
        // The answer script is read from the index next_answer, so a new list must start again at
        // 0.
        next_answer = 0;
        EXPECT_EQ(ask_yes_no("?"), c.answer) << c.key;
    }
}

TEST_F(PromptsTest, YesNoQuestionIsInYellow) {
    // The colours are checked while the question waits, because the window is gone once it
    // returns. Column 12 is the first letter and 62 the opening bracket of "(Y/N)".
    on_wait = [] {
        EXPECT_EQ(fake_screen_cell(12, 21).attr, 0x0E);
        EXPECT_EQ(fake_screen_cell(12 + 50, 21).attr, 0x0E);  // "(Y/N)"
    };
    answers = {"y"};
    EXPECT_EQ(ask_yes_no(std::string(50, 'q').c_str()), 1);
}

TEST_F(PromptsTest, YesNoKeepsTheLinkAliveWhileItWaits) {
    // Twenty seconds leave room for signals at about 8 and 16 seconds, while a third, near 24,
    // would come after the answer.
    type_later(20000, "y");
    EXPECT_EQ(ask_yes_no(question_file_exists), 1);
    line_sent += fake_line_take_sent(0);
    EXPECT_EQ(line_sent, keep_alive + keep_alive) << "DLE \";\" at about 8 and 16 seconds";
}

TEST_F(PromptsTest, YesNoWithoutItsWindowAnswersNoAndTakesNoKey) {
    fill_window_stack();
    const screen_text full = screen_now();
    fake_keys("y");
    EXPECT_EQ(ask_yes_no("?"), 0);
    // The key must still be waiting: swallowing it would rob whatever reads the keyboard next.
    EXPECT_EQ(fake_keys_pending(), 1u);
    EXPECT_EQ(screen_now(), full);
    const screen_rect small = {60, 2, 70, 5};
    // The stack must still be full. Had the failed question closed a window that was not its own,
    // this open would succeed.
    EXPECT_EQ(win_open("x", &small), -1) << "a window of the stack was closed";
    const std::string long_question(80, 'q');
    // Empties the stack so that the next refusal can come from the width alone: 80 letters and
    // "(Y/N)" need 85 columns.
    windows_reset();
    EXPECT_EQ(ask_yes_no(long_question.c_str()), 0) << "a question wider than the screen";
}

// ---- the file-name question ---------------------------------------------------

TEST_F(PromptsTest, FileNameAnswers) {
    struct answer_case {
        const char* keys;
        int result;
        const char* name;
    };
    for (const answer_case& c : {answer_case{"new.txt\r", 0, "new.txt"}, answer_case{"\r", -1, ""},
                                 answer_case{"abc\x1b", -1, ""}}) {
        SCOPED_TRACE(c.keys);
        answers = {c.keys};
        next_answer = 0;
        screens.clear();
        // The old content shows that giving up, by Enter on an empty line or by Esc, empties the
        // buffer and does not leave it as it was.
        char buffer[51] = "stale";
        EXPECT_EQ(ask_file_name(buffer), c.result);
        EXPECT_STREQ(buffer, c.name);
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_TRUE(shows(screens[0], 15, 19, file_name_title));
    }
}

TEST_F(PromptsTest, FileNameQuestionKeepsTheLinkAlive) {
    // Ten seconds span one signal, at about 8 seconds; the next would be due near 16.
    type_later(10000, "a\r");
    char buffer[51];
    EXPECT_EQ(ask_file_name(buffer), 0);
    EXPECT_STREQ(buffer, "a");
    line_sent += fake_line_take_sent(0);
    EXPECT_EQ(line_sent, keep_alive);
}

// ---- an existing file ---------------------------------------------------------

TEST_F(PromptsTest, ExistingFileIsReplacedOrRenamedOnlyAsTheUserSays) {
    struct existing_case {
        const char* what;
        bool exists;
        std::vector<std::string> keys;  // one answer per question
        int result;
        const char* name;  // local_file_name after
        size_t questions;
    };
    // In the last row "n" declines have.txt, "also.txt" is typed and found to exist as well, and
    // "Y" accepts it: three questions. A typed name thus goes through the same check again.
    const existing_case cases[] = {
        {"a new file", false, {}, 0, "have.txt", 0},
        {"replace", true, {"y"}, 0, "have.txt", 1},
        {"another name", true, {"n", "other.txt\r"}, 0, "other.txt", 2},
        {"typed names are converted", true, {"N", "longfilename.text\r"}, 0, "longfile.tex", 2},
        {"give up", true, {"n", "\r"}, -1, nullptr, 2},
        {"give up with Esc", true, {"n", "x\x1b"}, -1, nullptr, 2},
        {"the other name exists too", true, {"n", "also.txt\r", "Y"}, 0, "also.txt", 3},
    };
    for (const existing_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a known directory: have.txt is there just when the row says so, and
        // also.txt is there in every row.
        std::filesystem::remove("have.txt");
        if (c.exists) touch("have.txt");
        touch("also.txt");
        ASSERT_EQ(make_local_name("have.txt"), 0);
        answers = c.keys;
        next_answer = 0;
        screens.clear();
        EXPECT_EQ(check_existing_file(), c.result);
        // A null name marks the rows where the user gave up; local_file_name is not checked for
        // them.
        if (c.name != nullptr) {
            EXPECT_STREQ(bplus.local_file_name, c.name);
        }
        EXPECT_EQ(screens.size(), c.questions);
        if (!screens.empty()) {
            EXPECT_TRUE(shows_anywhere(screens[0], question_file_exists));
        }
        EXPECT_EQ(fake_keys_pending(), 0u);
    }
    EXPECT_TRUE(std::filesystem::exists("have.txt")) << "the question deletes nothing itself";
}

// Under the host's name anything at all is a file that exists, found out
// without opening it (a FIFO would not answer); a typed name is looked at
// as before, by opening it to read.
TEST_F(PromptsTest, AnythingUnderTheHostsNameExists) {
    namespace fs = std::filesystem;
    struct entry_case {
        const char* what;
        void (*make)();
        bool host_asks;
        bool typed_asks;
        // The typed check opens the entry to read, so a dangling link or a directory counts as
        // absent there, while the host check still asks about both.
        bool try_typed;  // not for a FIFO: opening it to read would wait
    };
    const entry_case cases[] = {
        {"nothing", [] {}, false, false, true},
        {"an ordinary file", [] { touch("have.txt"); }, true, true, true},
        {"a dangling link", [] { fs::create_symlink("gone/x", "have.txt"); }, true, false, true},
        {"a link to a file",
         [] {
             touch("real.txt");
             fs::create_symlink("real.txt", "have.txt");
         },
         true, true, true},
        {"a directory", [] { fs::create_directory("have.txt"); }, true, false, true},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("have.txt", 0600), 0); }, true, false, false},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a link takes away the link and not its target, so real.txt is removed by name
        // too.
        for (const char* name : {"have.txt", "real.txt"}) fs::remove(name);
        c.make();
        for (bool host : {true, false}) {
            if (!host && !c.try_typed) continue;
            ASSERT_EQ(host ? make_host_local_name("have.txt") : make_local_name("have.txt"), 0);
            answers = {"y"};
            next_answer = 0;
            screens.clear();
            // The result is 0 with or without a question, since "y" accepts the name; the number
            // of screens below is what tells the two apart.
            EXPECT_EQ(check_existing_file(), 0);
            EXPECT_EQ(screens.size(), (host ? c.host_asks : c.typed_asks) ? 1u : 0u) << host;
        }
    }
}

TEST_F(PromptsTest, ShortOrLongerFileIsToldInAMessageBox) {
    struct size_case {
        uint32_t received, announced;
        const char* text;  // null: nothing told
        const char* figures;
    };
    // 4294967295 is the largest 32-bit unsigned value; it must be printed in full and not as -1.
    // The row 956/955 checks the smallest difference, and equal sizes tell nothing.
    const size_case cases[] = {
        {200, 4294967295u, short_file_text, "200/4294967295 bytes"},
        {4294967295u, 955, long_file_text, "4294967295/955 bytes"},
        {956, 955, long_file_text, "956/955 bytes"},
        {955, 955, nullptr, ""},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.figures);
        answers = {"x"};
        next_answer = 0;
        screens.clear();
        tell_size_differs(c.received, c.announced);
        if (c.text == nullptr) {
            EXPECT_TRUE(screens.empty());
            EXPECT_EQ(fake_keys_pending(), 0u);
            // No box means no stored screen, so the checks below must be skipped: screens[0] would
            // not exist.
            continue;
        }
        ASSERT_EQ(screens.size(), 1u);
        const std::string text = std::string(c.text) + c.figures;
        EXPECT_TRUE(shows_anywhere(screens[0], text.c_str()));
        // The two borders take 2 of the 80 columns, which leaves 78 for the text.
        EXPECT_LE(text.size(), 78u);                         // within an 80-column box
        EXPECT_FALSE(shows_anywhere(screen_now(), c.text));  // gone after the key
    }
}

}  // namespace
