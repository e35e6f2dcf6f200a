// The session actions: log, auto-type, key string, shell escape, break and
// the critical-error handler, over the fake machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/actions.h"
#include "core/commands.h"
#include "core/core_state.h"
#include "core/startup.h"
#include "core/status.h"
#include "platform/fake/fake.h"
#include "screen/screen_state.h"
#include "session_fixture.h"
#include "tsubame_core_menu_texts.h"

namespace {

namespace fs = std::filesystem;

// Drives the session actions directly, or through the loop and command keys, and checks files,
// screen, line and the core's state afterwards. Keys queued with fake_keys are read first; when
// they run out, each wait for a key records the screen in screens and takes the next entry of
// answers. Tests that loop over cases share one fixture, so they set next_answer back to 0 before
// each case and clear screens where they count the waits. Comparing screen_now() before and after
// shows that windows put back what they covered.
void write_file(const char* name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
}

// The message box's text row on a 25-row screen.
constexpr int box_row = 12;

using Actions = SessionTest;

TEST_F(Actions, NameThatCannotBeOpenedIsAskedForAgain) {
    struct toggle_case {
        void (*toggle)();
        int row;
        const char* title;
        dos_file** file;
    };
    // Each case keeps the address of the core's file pointer, not its value, so the check after
    // the toggle reads what the toggle left there.
    for (const toggle_case& t :
         {toggle_case{log_toggle, 2, log_prompt_title, &core.log_file},
          toggle_case{autotype_toggle, 3, autotype_prompt_title, &core.autotype_file}}) {
        // An empty name, a directory, a missing one.
        for (const char* name : {"", ".", "NO/SUCH/FILE"}) {
            SCOPED_TRACE(std::string(t.title) + " / \"" + name + "\"");
            fake_keys(std::string(name) + "\r");
            answers = {" ", "\x1b"};  // the box, then the prompt again
            next_answer = 0;
            screens.clear();
            const screen_text before = screen_now();
            t.toggle();
            // Two waits mean one box and one renewed prompt. A toggle that gave up after the
            // failure would stop at one.
            ASSERT_EQ(screens.size(), 2u);
            EXPECT_TRUE(shows_anywhere(screens[0], open_failed_box));
            EXPECT_TRUE(shows(screens[1], 21, t.row, t.title));
            EXPECT_TRUE(shows(screens[1], 20, t.row, "\x01"));
            EXPECT_EQ(*t.file, nullptr);
            // Both the box and the prompt must have restored the cells under them by now.
            EXPECT_EQ(screen_now(), before);
        }
    }
}

TEST_F(Actions, LogOpensEmptyAndAltLClosesItWithoutAPrompt) {
    // The file starts with 15 bytes, so the size of 0 below shows that opening emptied it rather
    // than kept its text.
    write_file("OLD.LOG", "earlier session");
    fake_keys("OLD.LOG\r");
    log_toggle();
    ASSERT_NE(core.log_file, nullptr);
    EXPECT_EQ(fs::file_size("OLD.LOG"), 0u);

    // The x is bait: a close that asked for a name would take it, and the pending count would fall
    // from 1 to 0.
    fake_keys("x");
    char buffer[key_buffer_size];
    EXPECT_EQ(command_key(0x26, buffer), 0);
    EXPECT_EQ(core.log_file, nullptr);
    EXPECT_EQ(fake_keys_pending(), 1u) << "a prompt read a key";
}

// With LOGAPPEND 1 the prompt's file keeps what it held and the received
// bytes follow it; a new name is created as without.
TEST_F(Actions, LogAppendsWhenSet) {
    core.log_append = 1;
    write_file("OLD.LOG", "earlier;");
    for (const char* name : {"OLD.LOG", "NEW.LOG"}) {
        SCOPED_TRACE(name);
        fake_keys(std::string(name) + "\r");
        log_toggle();
        ASSERT_NE(core.log_file, nullptr);
        // The 00h in the middle is dropped by log_write, so three bytes received become the two
        // bytes ab in the file.
        const uint8_t bytes[] = {'a', 0x00, 'b'};
        log_write(bytes, 3);
        // With the log open the toggle closes it and asks nothing, so the buffered bytes are in
        // the file before it is read below.
        log_toggle();
        ASSERT_EQ(core.log_file, nullptr);
    }
    EXPECT_EQ(read_file("OLD.LOG"), "earlier;ab");
    EXPECT_EQ(read_file("NEW.LOG"), "ab");
}

TEST_F(Actions, EscLeavesTheLogClosed) {
    // A complete, usable name comes before the Esc, so the missing file shows that nothing is
    // created until Enter.
    fake_keys("A.LOG\x1b");
    log_toggle();
    EXPECT_EQ(core.log_file, nullptr);
    EXPECT_FALSE(fs::exists("A.LOG"));
}

TEST_F(Actions, AutoTypeStopsAtOnce) {
    // Three bytes, of which one is taken before the stop. B and C are still unread, so the -1 at
    // the end comes from the stop and not from the end of the file.
    write_file("AT.TXT", "ABC");
    fake_keys("AT.TXT\r");
    autotype_toggle();
    ASSERT_NE(core.autotype_file, nullptr);
    int16_t queue[key_queue_size];
    main_loop_turn(0, queue);
    EXPECT_EQ(queue[0], 'A');

    autotype_toggle();
    EXPECT_EQ(core.autotype_file, nullptr);
    main_loop_turn(0, queue);
    EXPECT_EQ(queue[0], -1) << "a byte was read after the stop";
}

TEST_F(Actions, AutoTypeSwitchClearsAPendingLfWait) {
    write_file("AT.TXT", "X\rY");
    // The steps below rely on a CR starting a wait, which takes a setting other than zero.
    ASSERT_NE(core.lf_wait, 0);
    int16_t queue[key_queue_size];

    // Stopping during a wait.
    fake_keys("AT.TXT\r");
    autotype_toggle();
    // The first turn queues the X, so that the next one meets the CR.
    main_loop_turn(0, queue);
    main_loop_turn(0, queue);  // the CR starts a wait
    ASSERT_EQ(core.lf_wait_pending, 1);
    autotype_toggle();
    EXPECT_EQ(core.lf_wait_pending, 0);

    // Starting with a wait left over: the first byte goes at once.
    core.lf_wait_pending = 1;
    // The file is opened anew and read from its start, so the X is expected again and not the Y.
    fake_keys("AT.TXT\r");
    autotype_toggle();
    EXPECT_EQ(core.lf_wait_pending, 0);
    main_loop_turn(0, queue);
    EXPECT_EQ(queue[0], 'X');
}

TEST_F(Actions, KeyStringGivesTheCount) {
    struct key_case {
        const char* keys;
        int result;
        const char* text;
    };
    // Enter alone returns 1 with an empty text, which sets it apart from Esc, which returns 0. The
    // caller can't take the result as the text's length in that case.
    for (const key_case& c :
         {key_case{"ATZ\r", 3, "ATZ"}, key_case{"\r", 1, ""}, key_case{"AB\x1b", 0, ""}}) {
        SCOPED_TRACE(c.keys);
        fake_keys(c.keys);
        // The old text shows that the buffer is emptied on Esc and on a bare Enter too, not left
        // as it was.
        char buffer[key_buffer_size] = "stale";
        EXPECT_EQ(key_string_input(buffer), c.result);
        EXPECT_STREQ(buffer, c.text);
    }
}

// The window's left column is the cursor's, held to 27 at most: 70 gives 27 and 26 stays 26. From
// row 3 down its top is two rows above the cursor, so 10 gives 8 and 22 gives 20; on rows 1 and 2
// it is the cursor's own row.
TEST_F(Actions, KeyStringWindowNearTheCursor) {
    struct corner_case {
        screen_pos cursor;
        screen_pos corner;
    };
    // 80 columns: the window's 53 columns fit from column 27 at the most.
    for (const corner_case& c : {corner_case{{70, 1}, {27, 1}}, corner_case{{70, 10}, {27, 8}},
                                 corner_case{{26, 2}, {26, 2}}, corner_case{{27, 3}, {27, 1}},
                                 corner_case{{0, 22}, {0, 20}}}) {
        SCOPED_TRACE(testing::Message()
                     << "cursor " << int(c.cursor.col) << "," << int(c.cursor.row));
        vid_set_cursor(&c.cursor);
        answers = {"\x1b"};
        next_answer = 0;
        screens.clear();
        char buffer[key_buffer_size];
        key_string_input(buffer);
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_TRUE(shows(screens[0], c.corner.col, c.corner.row, "\x01"));
        EXPECT_TRUE(shows(screens[0], c.corner.col + 1, c.corner.row, key_string_prompt_title));
    }
}

// These tests change COMSPEC for the whole process, so the fixture saves it and puts it back for
// the tests that follow.
class ShellEscape : public SessionTest {
   protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The value is copied into a string because setenv may invalidate the pointer that getenv
        // gave.
        if (const char* v = std::getenv("COMSPEC")) comspec = v;
    }
    void TearDown() override {
        if (comspec)
            setenv("COMSPEC", comspec->c_str(), 1);
        else
            unsetenv("COMSPEC");
        SessionTest::TearDown();
    }
    // The child's output over the whole screen.
    static void scribble() {
        bios_scroll_up(0, screen_rect{0, 0, 79, 24}, 0x07);
        bios_write_string(0x07, screen_pos{0, 0}, 4, reinterpret_cast<const uint8_t*>("$ ls"),
                          true);
    }
    // Empty means the variable was not set, which TearDown restores with unsetenv. A variable set
    // to an empty string is a different state.
    std::optional<std::string> comspec;
};

TEST_F(ShellEscape, RunsTheInterpreterAndPutsTheScreenBack) {
    struct shell_case {
        const char* comspec;  // null: not set
        const char* command;
        const char* run;
    };
    // An empty command runs the interpreter alone, a command goes after -c, and without COMSPEC
    // the interpreter's name is COMMAND.
    for (const shell_case& c : {shell_case{"/bin/bash", "", "/bin/bash"},
                                shell_case{"/bin/bash", "ls -l", "/bin/bash -c ls -l"},
                                shell_case{nullptr, "dir", "COMMAND -c dir"}}) {
        SCOPED_TRACE(c.run);
        if (c.comspec)
            setenv("COMSPEC", c.comspec, 1);
        else
            unsetenv("COMSPEC");
        // Fills the screen with text, so that a restore that did nothing could not pass for a good
        // one.
        receive_lines(30);
        const screen_text before = screen_now();
        const screen_pos cursor = fake_cursor();
        fake_keys(std::string(c.command) + "\r");
        answers = {"x"};  // the key that brings TSUBAME back
        next_answer = 0;
        // The command comes from the queued keys, so the hook runs at the wait for the return key,
        // when the child's output would be on the screen.
        on_wait = scribble;

        shell_escape();

        EXPECT_EQ(fake_take_execs(), std::vector<std::string>{c.run});
        EXPECT_EQ(fake_take_console(1),
                  std::string("\x1b[2J") + shell_exit_hint + shell_key_hint + "\x1b[2J");
        EXPECT_EQ(next_answer, 1u);
        const screen_text after = screen_now();
        // On 25 rows this compares rows 0 to 22; the last two are left out.
        for (int row = 0; row <= scr.screen_rows - 3; ++row) EXPECT_EQ(after[row], before[row]);
        EXPECT_EQ(fake_cursor().col, cursor.col);
        EXPECT_EQ(fake_cursor().row, cursor.row);
    }
}

TEST_F(ShellEscape, EscRunsNothing) {
    const screen_text before = screen_now();
    fake_keys("ls\x1b");
    shell_escape();
    EXPECT_TRUE(fake_take_execs().empty());
    // Not even the screen clear may reach the console when the prompt is left with Esc.
    EXPECT_EQ(fake_take_console(1), "");
    EXPECT_EQ(screen_now(), before);
}

TEST_F(Actions, CriticalErrorShowsItsMessageUntilAKey) {
    struct critical_case {
        int code;
        const char* text;
    };
    // Codes 13 and -1 lie outside the texts on both sides, and both fall back to the text of code
    // 12.
    for (const critical_case& c :
         {critical_case{0, critical_text_0}, critical_case{2, critical_text_2},
          critical_case{12, critical_text_12}, critical_case{13, critical_text_12},
          critical_case{-1, critical_text_12}}) {
        SCOPED_TRACE(c.code);
        answers = {" "};
        next_answer = 0;
        screens.clear();
        const screen_text before = screen_now();
        critical_error_handler(c.code);
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_TRUE(screens[0][box_row].find(c.text) != std::string::npos) << screens[0][box_row];
        EXPECT_EQ(fake_keys_pending(), 0u);
        EXPECT_EQ(screen_now(), before);
    }
}

TEST_F(Actions, LogThatCannotBeWrittenShowsOneBoxAndCloses) {
    struct log_case {
        const char* what;
        const char* path;
        const char* mode;
        size_t bytes;  // received
        const char* box;
    };
    write_file("READ.ONLY", "");
    const log_case cases[] = {
        // Many buffers' worth: only the first failure is told.
        {"full disk, long burst", "/dev/full", "w+b", 20000, critical_text_10},
        // Less than a buffer: the quiet line's catch-up meets the failure.
        {"full disk, catching up", "/dev/full", "w+b", 100, critical_text_10},
        // A failure the device does not report gets the write fault's box.
        {"unreported failure", "READ.ONLY", "rb", 10, critical_text_10},
    };
    dos_set_critical_handler(critical_error_handler);
    status_set_template("TL--------CRDCRD");
    // The 16-character template starts at screen_cols - 18 and L is its second cell: column 63 on
    // 80 columns.
    const int l_cell = scr.screen_cols - 17;
    int16_t nothing[] = {-1};
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.what);
        core.log_file = dos_open(c.path, c.mode);
        ASSERT_NE(core.log_file, nullptr);
        status_refresh();
        ASSERT_EQ(fake_screen_cell(l_cell, 0).attr, 0x0E);
        // More answers than the one box needs: repeated boxes are then dismissed and counted in
        // screens, instead of running out of keys.
        answers = {" ", " ", " ", " ", " ", " "};
        next_answer = 0;
        screens.clear();

        std::string host;
        // A CR at each 70th byte (i = 69, 139 and so on) keeps the text in lines shorter than the
        // screen.
        for (size_t i = 0; i < c.bytes; ++i) host += i % 70 == 69 ? '\r' : 'x';
        fake_line_push(0, host);
        // Bytes may wait on the fake line or already in the receive buffer, so both must be empty.
        // The turn limit makes a stuck line fail the next check instead of looping for ever.
        for (int turn = 0; turn < 10000 && (fake_line_pending(0) || com_pending()); ++turn) {
            fake_deliver();
            terminal_pump(nothing);
        }
        ASSERT_EQ(fake_line_pending(0), 0u);
        log_catch_up();  // as the loop does when the line goes quiet

        ASSERT_EQ(screens.size(), 1u) << "one box, not one per buffer";
        EXPECT_TRUE(shows_anywhere(screens[0], c.box));
        EXPECT_EQ(core.log_file, nullptr);
        status_refresh();
        EXPECT_EQ(fake_screen_cell(l_cell, 0).attr, 0x07) << "the L cell stays lit";
    }
    // The handler is global and would otherwise stay installed for later tests.
    dos_set_critical_handler(nullptr);
}

// A run goes to the log less its 00h and FFh, whatever its length and
// wherever the padding falls; with no log open nothing is written.
TEST_F(Actions, LogTakesRunsLessNulAndFF) {
    std::string pattern;
    // 37 is odd, so the values run through all 256 bytes before repeating. In 1500 steps each one,
    // 00h and FFh included, comes at least five times.
    for (int i = 0; i < 1500; ++i) pattern += static_cast<char>(i * 37 % 256);
    // Strings holding 00h are given with their length, since the constructor would stop at the
    // first one. The c stands in a literal of its own, or it would be read as part of the hex
    // escape before it.
    const std::string runs[] = {
        "",
        "text as most hosts send it\r\n",
        std::string("\0\xFF\0", 3),
        std::string("a\0b\xFF\xFE\x01"
                    "c",
                    7),
        std::string(511, 'x') + std::string("\0y", 2) + std::string(600, '\xFF') + "z",
        pattern,
    };
    // Written before the log is opened: the word closed must not turn up in the file later.
    log_write(reinterpret_cast<const uint8_t*>("closed"), 6);
    core.log_file = dos_open("RUNS.LOG", "w+b");
    ASSERT_NE(core.log_file, nullptr);
    std::string expected;
    for (const std::string& run : runs) {
        log_write(reinterpret_cast<const uint8_t*>(run.data()), static_cast<int>(run.size()));
        for (char c : run)
            if (c != '\0' && c != '\xFF') expected += c;
    }
    // Closing first gets the buffered bytes into the file before it is read back.
    dos_close(core.log_file);
    core.log_file = nullptr;
    std::ifstream in("RUNS.LOG", std::ios::binary);
    std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, expected);
}

TEST_F(Actions, BreakGoesOnTheLine) {
    send_break();
    // send_break returns with the break still on the line; it ends later, as the ticks pass, so
    // the caller is not held up.
    EXPECT_TRUE(fake_line_break(0));
    fake_ticks(5);  // 220 ms
    EXPECT_FALSE(fake_line_break(0));
}

}  // namespace
