// The command keys and the main menu, over the fake machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "core/commands.h"
#include "core/config.h"
#include "core/core_state.h"
#include "core/modem_menu.h"
#include "core/startup.h"
#include "core/status.h"
#include "platform/keycodes.h"
#include "screen/ansi.h"
#include "screen/hexview.h"
#include "screen/screen_state.h"
#include "session_fixture.h"
#include "tsubame_core_menu_texts.h"
#include "tsubame_core_modem_texts.h"

namespace {

// Checks which action a command key or menu item runs by the traces it leaves: the screen at the
// first wait for a key, bytes sent, a file, a break on the line, or the viewer's state and
// position. The table test feeds scan codes to command_key, and run() turns the traces into one
// effect to compare with the expected one. The tests after it drive the ANSI key bytes, the main
// menu and the modem menu in more detail. They share the fixture's answers, next_answer and
// screens, which cases in a loop must reset before each run.
enum class effect {
    nothing,
    quit,
    save_backlog,
    viewer_enter,
    viewer_leave,
    line_back,
    line_forward,
    page_back,
    page_forward,
    line_break,
    main_menu,
    param_dialog,
    log_prompt,
    autotype_prompt,
    shell_prompt,
    key_string_prompt,
    transfer_window,
    modem_menu,
    hex_send_prompt,
    hexview_open,
    // No table row expects this value, so an action that run() can't recognise fails its case.
    other,
};

// Lets the test library print an effect by name in a failure. It must stay in the enum's namespace
// to be found.
std::ostream& operator<<(std::ostream& out, effect e) {
    // The enum's value is the index, so the names must stand in the enum's order. A new member
    // needs its name at the same place, or later effects print wrongly and the last one reads past
    // the end.
    static const char* const names[] = {
        "nothing",         "quit",
        "save_backlog",    "viewer_enter",
        "viewer_leave",    "line_back",
        "line_forward",    "page_back",
        "page_forward",    "line_break",
        "main_menu",       "param_dialog",
        "log_prompt",      "autotype_prompt",
        "shell_prompt",    "key_string_prompt",
        "transfer_window", "modem_menu",
        "hex_send_prompt", "hexview_open",
        "other",
    };
    return out << names[static_cast<int>(e)];
}

// The transfer window's title over its top edge.
bool shows_transfer_window(const screen_text& s) {
    // The column comes before the row here: column 1, row 16 on a 25-row screen.
    return shows(s, 1, scr.screen_rows - 9, "B PLUS");
}

// What the session sends first, before the host says anything.
const std::string ready_response = {'\x10', '+', '+', '\x10', '0'};

// What was on the screen at the first wait for a key.
effect shown_at_wait(const screen_text& s) {
    if (shows_transfer_window(s)) return effect::transfer_window;
    if (shows(s, 3, 2, menu_label_params)) return effect::main_menu;
    // The DTR item's text depends on the line: one label for a line without the wiring, one for
    // DTR up. Either identifies the menu.
    if (shows(s, 23, 2, modem_dtr_na) || shows(s, 23, 2, modem_dtr_drop)) return effect::modem_menu;
    // The dialog is known by its frame's corner at column 20, row 1. The cast makes both sides
    // char, so a code above 7Fh still compares equal where char is signed.
    if (s[1][20] == static_cast<char>(box_top_left)) return effect::param_dialog;
    if (shows(s, 21, 2, log_prompt_title)) return effect::log_prompt;
    if (shows(s, 21, 3, autotype_prompt_title)) return effect::autotype_prompt;
    if (shows(s, 21, 5, shell_prompt_title)) return effect::shell_prompt;
    // This window's place follows the cursor, so it is looked for over the whole screen, unlike
    // the prompts with a fixed corner.
    if (shows_anywhere(s, key_string_prompt_title)) return effect::key_string_prompt;
    if (shows(s, 21, 10, hex_send_title)) return effect::hex_send_prompt;
    return effect::other;
}

struct command_case {
    uint8_t scan;
    bool viewer;  // the viewer is open when the key comes
    effect expected;
};

std::ostream& operator<<(std::ostream& out, const command_case& c) {
    // Without the int the one-byte scan code would print as a character; hex shows it as the table
    // writes it.
    return out << "scan " << std::hex << int(c.scan)
               << (c.viewer ? " viewer open" : " viewer closed");
}

// Each table row runs as a test of its own with a new fixture, so an opened viewer or a started
// break does not carry over to the next key.
class CommandTable : public SessionTest, public ::testing::WithParamInterface<command_case> {
   protected:
    // Runs the key and tells from its traces which action ran.
    effect run(uint8_t scan) {
        // The position and state before the key are needed later, to tell opening, leaving and
        // moving apart.
        const int16_t top = scr.view_top;
        const bool was_open = scr.viewer_open;
        answers = {"\x1b"};  // whatever opens is left with Esc
        // A transfer session ends on the cancel key instead.
        on_wait = [] {
            // The hook runs before the answer is taken, so next_answer still points at the Esc,
            // which can be replaced in place.
            if (shows_transfer_window(screen_now())) answers[next_answer] = " ";
        };
        char buffer[key_buffer_size] = {};
        int result;
        // On the fake machine the program's exit is an exception, so quitting ends the call
        // without ending the tests.
        try {
            result = command_key(scan, buffer);
        } catch (const fake_exit& e) {
            EXPECT_EQ(e.status, 0);
            return effect::quit;
        }
        // These keys give no bytes to send. The key string window also returns 0 here, because it
        // is left with Esc.
        EXPECT_EQ(result, 0);
        const std::string sent = fake_line_take_sent(0);
        // The transfer is sorted out first because it is the one action here that may send. Its
        // session sends more than the ready response, so just the first five bytes are compared.
        if (!screens.empty() && shows_transfer_window(screens[0])) {
            EXPECT_EQ(sent.substr(0, ready_response.size()), ready_response);
            return effect::transfer_window;
        }
        EXPECT_EQ(sent, "") << "a command key reached the line";
        // A window that waited for a key settles the matter. The checks below are for actions that
        // ran without asking anything.
        if (!screens.empty()) return shown_at_wait(screens[0]);
        if (std::filesystem::exists("TSUBAME.TMP")) return effect::save_backlog;
        if (fake_line_break(0)) return effect::line_break;
        if (!was_open && scr.viewer_open) {
            // Opening never moves the view as well.
            return scr.view_top == -(screen_settings.view_lines + 1) ? effect::viewer_enter
                                                                     : effect::other;
        }
        if (was_open && !scr.viewer_open) return effect::viewer_leave;
        if (hexview_active()) return effect::hexview_open;
        // view_top falls when the view goes back, so -1 is a line back and plus view_lines a page
        // forward. This is reached when the viewer stayed open or stayed closed.
        const int moved = scr.view_top - top;
        if (moved == -1) return effect::line_back;
        if (moved == 1) return effect::line_forward;
        if (moved == -screen_settings.view_lines) return effect::page_back;
        if (moved == screen_settings.view_lines) return effect::page_forward;
        // A move of another size, such as a page cut short at the end of the backlog, is reported
        // as other, not as a page.
        return moved == 0 ? effect::nothing : effect::other;
    }
};

TEST_P(CommandTable, RunsTheKeysAction) {
    const command_case& c = GetParam();
    // More lines than the screen holds, so that there is a backlog to move through and to save.
    receive_lines(60);
    if (c.viewer) {
        // In the middle of the backlog, so that every movement can be made.
        ASSERT_EQ(viewer_enter(), 0);
        viewer_page_back();
        viewer_page_back();
    }
    EXPECT_EQ(run(c.scan), c.expected);
}

// Names for the table's second column, so that a row reads as key, viewer state, effect.
constexpr bool closed = false;
constexpr bool open = true;

// Keys that go back open a closed viewer without moving it, and move it once it is open: 12h
// opens, then goes a line back. Keys that go forward or leave do nothing while it is closed. A new
// command needs a row for each viewer state in which its effect is to be held.
INSTANTIATE_TEST_SUITE_P(
    Keys, CommandTable,
    ::testing::Values(
        command_case{0x10, closed, effect::quit}, command_case{0x10, open, effect::quit},
        command_case{0x11, closed, effect::save_backlog},
        command_case{0x11, open, effect::save_backlog},
        command_case{0x12, closed, effect::viewer_enter},
        command_case{0x12, open, effect::line_back},
        command_case{0x48, closed, effect::viewer_enter},
        command_case{0x48, open, effect::line_back},
        command_case{0x13, closed, effect::viewer_enter},
        command_case{0x13, open, effect::page_back},
        command_case{0x49, closed, effect::viewer_enter},
        command_case{0x49, open, effect::page_back},
        command_case{0x4B, closed, effect::viewer_enter},
        command_case{0x4B, open, effect::page_back},
        command_case{0x14, closed, effect::autotype_prompt},
        command_case{0x14, open, effect::autotype_prompt},
        command_case{0x16, closed, effect::transfer_window},
        command_case{0x16, open, effect::transfer_window},
        command_case{0x20, closed, effect::transfer_window},
        command_case{0x20, open, effect::transfer_window},
        command_case{0x19, closed, effect::param_dialog},
        command_case{0x19, open, effect::param_dialog},
        command_case{0x1F, closed, effect::shell_prompt},
        command_case{0x1F, open, effect::shell_prompt},
        command_case{0x21, closed, effect::key_string_prompt},
        command_case{0x21, open, effect::key_string_prompt},
        command_case{0x26, closed, effect::log_prompt},
        command_case{0x26, open, effect::log_prompt}, command_case{0x2C, closed, effect::nothing},
        command_case{0x2C, open, effect::viewer_leave}, command_case{0x4F, closed, effect::nothing},
        command_case{0x4F, open, effect::viewer_leave}, command_case{0x2D, closed, effect::nothing},
        command_case{0x2D, open, effect::line_forward}, command_case{0x50, closed, effect::nothing},
        command_case{0x50, open, effect::line_forward}, command_case{0x2E, closed, effect::nothing},
        command_case{0x2E, open, effect::page_forward}, command_case{0x51, closed, effect::nothing},
        command_case{0x51, open, effect::page_forward}, command_case{0x4D, closed, effect::nothing},
        command_case{0x4D, open, effect::page_forward},
        command_case{0x30, closed, effect::line_break},
        command_case{0x30, open, effect::line_break}, command_case{0x3B, closed, effect::main_menu},
        command_case{0x3B, open, effect::main_menu}, command_case{0x78, closed, effect::main_menu},
        command_case{0x78, open, effect::main_menu},
        command_case{0x47, closed, effect::viewer_enter}, command_case{0x47, open, effect::nothing},
        command_case{0x32, closed, effect::modem_menu},
        command_case{0x32, open, effect::modem_menu},
        command_case{0x31, closed, effect::hex_send_prompt},
        command_case{0x31, open, effect::hex_send_prompt},
        command_case{0x23, closed, effect::hexview_open},
        command_case{0x3C, closed, effect::nothing},  // F2: no command
        command_case{0x3C, open, effect::nothing}));

using CommandKeys = SessionTest;

TEST_F(CommandKeys, KeyStringOnlyWithABuffer) {
    fake_keys("ATZ\r");
    // A send waiting for the line lends no buffer: the keys stay unread.
    EXPECT_EQ(command_key(0x21, nullptr), 0);
    // All four keys, the Enter included, are still there, so no window was opened to read them.
    EXPECT_EQ(fake_keys_pending(), 4u);

    char buffer[key_buffer_size];
    // The same four unread keys now serve the window, and the result is the text's length.
    EXPECT_EQ(command_key(0x21, buffer), 3);
    EXPECT_STREQ(buffer, "ATZ");
}

// With the ANSI terminal the cursor and editing keys are the host's while
// the viewer is closed: command_key gives their bytes and runs nothing. The
// viewer's Alt keys and the commands stay TSUBAME's, and an open viewer
// takes the cursor keys back.
TEST_F(CommandKeys, AnsiTerminalGivesTheCursorKeysToTheHost) {
    // The setting comes first and the terminal is started after it; 0 means that it started.
    screen_settings.ansi = 1;
    ASSERT_EQ(ansi_start(), 0);
    // Lines that scroll off the top reach the backlog.
    for (int i = 0; i < 60; ++i)
        for (char c : "line " + std::to_string(i) + "\r\n") term_putc(static_cast<uint8_t>(c));
    struct key_case {
        uint16_t key;
        const char* bytes;  // null: TSUBAME's
    };
    // Page Up goes to the host, but Shift-Page Up stays with the viewer. Since the decision is
    // made on the scan code alone, key_scan must give the two different codes.
    const key_case cases[] = {
        {key_up, "\x1b[A"},           {key_page_up, "\x1b[5~"}, {key_delete, "\x1b[3~"},
        {key_f12, "\x1b[24~"},        {key_alt_e, nullptr},     {key_alt_r, nullptr},
        {key_shift_page_up, nullptr}, {key_alt_q, nullptr},     {key_f1, nullptr},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.key);
        const uint8_t scan = key_scan(c.key);
        EXPECT_EQ(command_key_goes_to_host(scan), c.bytes != nullptr);
        // TSUBAME's own keys are asked about but not run: Alt-Q would leave the program in the
        // middle of the loop.
        if (c.bytes == nullptr) continue;
        char buffer[key_buffer_size] = {};
        EXPECT_EQ(command_key(scan, buffer), static_cast<int>(std::strlen(c.bytes)));
        EXPECT_STREQ(buffer, c.bytes);
        // Without a buffer there is nowhere to put the bytes, so the key gives 0. It must not fall
        // through to the viewer either, which the next check shows.
        EXPECT_EQ(command_key(scan, nullptr), 0);
        EXPECT_FALSE(scr.viewer_open);
    }
    EXPECT_EQ(fake_line_take_sent(0), "") << "command_key sends nothing itself";

    char buffer[key_buffer_size] = {};
    // Alt-E is not the host's even with the ANSI terminal, so it can still open the viewer, and
    // from then on the same Up key changes owner.
    EXPECT_EQ(command_key(key_scan(key_alt_e), buffer), 0);
    ASSERT_TRUE(scr.viewer_open);
    const int16_t top = scr.view_top;
    EXPECT_FALSE(command_key_goes_to_host(key_scan(key_up)));
    EXPECT_EQ(command_key(key_scan(key_up), buffer), 0);
    // One line back, where the closed viewer gave the host three bytes for the same key.
    EXPECT_EQ(scr.view_top, top - 1);
}

TEST_F(CommandKeys, MenuLabelsAreSeventeenBytes) {
    // Fourteen labels for eleven items, since the log, auto-type and hex view items have two forms
    // each. With equal lengths, an item takes the same room in either form. strlen counts bytes,
    // not screen columns.
    for (const char* label :
         {menu_label_params, menu_label_log_open, menu_label_log_close, menu_label_autotype_start,
          menu_label_autotype_stop, menu_label_bplus, menu_label_receive, menu_label_send,
          menu_label_shell, menu_label_hexview_on, menu_label_hexview_off, menu_label_hex_send,
          menu_label_modem, menu_label_quit})
        EXPECT_EQ(std::strlen(label), 17u) << label;
}

TEST_F(CommandKeys, MenuLabelsFollowTheLogAutoTypeAndHexView) {
    struct label_case {
        bool files_open;
        const char* log_label;
        const char* autotype_label;
        const char* hexview_label;
    };
    // The closed case must come first: the files and the hex view opened for the second one are
    // not closed again inside the loop.
    for (const label_case& c :
         {label_case{false, menu_label_log_open, menu_label_autotype_start, menu_label_hexview_on},
          label_case{true, menu_label_log_close, menu_label_autotype_stop,
                     menu_label_hexview_off}}) {
        SCOPED_TRACE(c.files_open ? "files open" : "files closed");
        if (c.files_open) {
            // Opening the log creates the file, so the read-only open of the same name on the next
            // line finds it.
            core.log_file = dos_open("LOG", "w+b");
            core.autotype_file = dos_open("LOG", "rb");
            ASSERT_TRUE(core.log_file && core.autotype_file);
            ASSERT_EQ(hexview_open(), 0);
        }
        answers = {"\x1b"};
        next_answer = 0;
        screens.clear();
        main_menu();
        ASSERT_EQ(screens.size(), 1u);
        const screen_text& s = screens[0];
        const char* labels[] = {menu_label_params, c.log_label,        c.autotype_label,
                                menu_label_bplus,  menu_label_receive, menu_label_send,
                                menu_label_shell,  c.hexview_label,    menu_label_hex_send,
                                menu_label_modem,  menu_label_quit};
        // Item i stands on row 2 + i, its letter in column 1 and its label from column 3. For i =
        // 7 that is H on row 9 with the hex view's label.
        for (int i = 0; i < 11; ++i) {
            EXPECT_EQ(s[2 + i][1], "PLTBGOSHNMQ"[i]);
            EXPECT_TRUE(shows(s, 3, 2 + i, labels[i])) << s[2 + i];
        }
        EXPECT_EQ(core.log_file != nullptr, c.files_open);  // Esc leaves them as they were
    }
}

TEST_F(CommandKeys, MenuLowerCaseQQuits) {
    fake_keys("q");
    try {
        main_menu();
        // Reached when the menu returns normally; without it a q that did nothing would pass.
        FAIL() << "main_menu returned";
    } catch (const fake_exit& e) {
        EXPECT_EQ(e.status, 0);
    }
    // Leaving clears the screen once and writes nothing more to the console.
    EXPECT_EQ(fake_take_console(1), "\x1b[2J");
}

TEST_F(CommandKeys, MenuEscClosesItAndNothingElse) {
    const screen_text before = screen_now();
    const screen_pos cursor = fake_cursor();
    fake_keys("\x1b");
    main_menu();
    EXPECT_EQ(screen_now(), before);
    EXPECT_EQ(fake_cursor().col, cursor.col);
    EXPECT_EQ(fake_cursor().row, cursor.row);
    // menu_close gives -1 when there is no menu to close, which makes it a test for one left on
    // the menu stack.
    EXPECT_EQ(menu_close(0), -1) << "a menu is still open";
    EXPECT_EQ(fake_keys_pending(), 0u);
    EXPECT_EQ(fake_line_take_sent(0), "");
    EXPECT_EQ(core.log_file, nullptr);
    EXPECT_EQ(core.autotype_file, nullptr);
}

TEST_F(CommandKeys, MenuLClosesAnOpenLog) {
    // The log is opened directly, so the single L is all the input: a close that asked for a name
    // would have no key queued.
    core.log_file = dos_open("LOG", "w+b");
    ASSERT_NE(core.log_file, nullptr);
    const screen_text before = screen_now();
    fake_keys("L");
    main_menu();
    EXPECT_EQ(core.log_file, nullptr);
    EXPECT_EQ(screen_now(), before);
}

TEST_F(CommandKeys, MenuLAsksForTheLogBesideTheMenu) {
    const screen_text before = screen_now();
    fake_keys("l");
    // The queued l is used up by the menu, so the first wait is the prompt's. One answer can hold
    // several keys, here a whole name and its Enter.
    answers = {"NEW.LOG\r"};
    main_menu();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_TRUE(shows(screens[0], 3, 2, menu_label_params)) << "the menu stays under the prompt";
    EXPECT_TRUE(shows(screens[0], 21, 2, log_prompt_title));
    EXPECT_NE(core.log_file, nullptr);
    EXPECT_TRUE(std::filesystem::exists("NEW.LOG"));
    EXPECT_EQ(screen_now(), before);
}

TEST_F(CommandKeys, MenuBPlusClosesTheMenuBeforeTheTransfer) {
    const screen_text before = screen_now();
    fake_keys("b");
    answers = {" "};  // the cancel key ends the session
    main_menu();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_TRUE(shows_transfer_window(screens[0]));
    EXPECT_FALSE(shows(screens[0], 3, 2, menu_label_params)) << "the menu is still shown";
    // The row the menu covered is already restored while the transfer runs, not just after it.
    EXPECT_EQ(screens[0][2], before[2]);
    EXPECT_EQ(fake_line_take_sent(0).substr(0, ready_response.size()), ready_response);
    EXPECT_EQ(screen_now(), before);
    EXPECT_EQ(menu_close(0), -1) << "a menu is still open";
}

TEST_F(CommandKeys, MenuThatCannotOpenDoesNothing) {
    const char* one[] = {"x"};
    const menu_def small = {one, "X", 1, 1, 0, 70, 15};
    // Fills the menu stack, and the open after the loop confirms that there is no room for the
    // main menu.
    for (int i = 0; i < menu_stack_size; ++i) menu_open(&small);
    ASSERT_EQ(menu_open(&small), -1);
    // Taken with the small menus on the screen, as they stay open through the comparison.
    const screen_text before = screen_now();
    fake_keys("q");
    main_menu();
    // The q is still unread. Had the menu read keys without being open, it would have left the
    // program.
    EXPECT_EQ(fake_keys_pending(), 1u);
    EXPECT_EQ(screen_now(), before);
}

// The modem-control menu (Alt-M, or M in the main menu) on a serial
// device: each item's effect on the line, the labels that follow the lines,
// and the status cells (R D at the right end) lit as MCR stands.
TEST_F(CommandKeys, ModemMenuDrivesDtrAndRts) {
    // Without the wiring each item would show its not-applicable label and change nothing.
    fake_line_wired(0, true);
    status_set_template("TL--------CRDCRD");
    status_refresh();
    // The template's 16 cells start at screen_cols - 18, so cell 15, the last D, is column 77 on
    // 80 columns and cell 14, the R before it, is column 76.
    auto lit = [](int cell) {
        return fake_screen_cell(scr.screen_cols - 18 + cell, 0).attr == 0x0E;
    };
    struct menu_case {
        const char* keys;       // each an answer to one wait for a key
        const char* dtr_label;  // as the menu showed it
        uint8_t mcr;            // the line's after the choice
    };
    // The cases build on each other, so their order counts. Bit 0 of MCR is DTR, bit 1 is RTS, and
    // 08h stays set. From 0Bh, d gives 0Ah, D gives 0Bh, r gives 09h and Enter on DTR gives 08h.
    // Esc keeps 08h, then d gives 09h and R gives 0Bh again. The label shows DTR as it was before
    // the choice.
    const menu_case cases[] = {
        {"d", modem_dtr_drop, 0x0A},     {"D", modem_dtr_raise, 0x0B}, {"r", modem_dtr_drop, 0x09},
        {"\r", modem_dtr_drop, 0x08},  // the highlighted first item: DTR
        {"\x1b", modem_dtr_raise, 0x08}, {"d", modem_dtr_raise, 0x09}, {"R", modem_dtr_drop, 0x0B},
    };
    for (const menu_case& c : cases) {
        SCOPED_TRACE(c.keys);
        answers = {c.keys};
        next_answer = 0;
        screens.clear();
        char buffer[key_buffer_size];
        EXPECT_EQ(command_key(key_scan(key_alt_m), buffer), 0);
        ASSERT_EQ(screens.size(), 1u);
        EXPECT_TRUE(shows(screens[0], 23, 2, c.dtr_label)) << screens[0][2];
        EXPECT_EQ(fake_line_mcr(0), c.mcr);
        // The setting is the reverse of the DTR bit: 0Ah has bit 0 clear and gives 1, 09h has it
        // set and gives 0.
        EXPECT_EQ(comm_settings.dtr_off, (c.mcr & 1) ? 0 : 1) << "kept for a reopening";
        EXPECT_EQ(lit(15), (c.mcr & 1) != 0) << "D follows DTR";
        EXPECT_EQ(lit(14), (c.mcr & 2) != 0) << "R follows RTS";
    }
    EXPECT_EQ(fake_line_take_sent(0), "");

    // Pulse DTR from the main menu: down at once, up again after PULSEMS
    // (200 here) on the tick; the loop meanwhile shows what comes and takes keys.
    core.pulse_ms = 200;
    // Throws away the changes the cases above made, so that the pulse's two are all that is
    // counted at the end.
    fake_line_take_mcr_changes(0);
    // Two waits: m chooses the modem menu in the main menu, and p the DTR pulse in that one.
    answers = {"m", "p"};
    next_answer = 0;
    main_menu();
    // The fake clock moves when the test moves it, so this is also the time at which DTR went
    // down.
    const uint64_t start = fake_now_ms();
    EXPECT_EQ(fake_line_mcr(0), 0x0A);
    EXPECT_FALSE(lit(15));
    fake_line_push(0, "boot");
    fake_keys("x");
    fake_deliver();
    int16_t queue[] = {-1};
    EXPECT_EQ(key_char(terminal_pump(queue)), 'x');
    EXPECT_TRUE(shows_anywhere(screen_now(), "boot"));
    // Still down after a loop turn that showed text and returned a key: the pulse ends by time,
    // not by the next turn.
    EXPECT_EQ(fake_line_mcr(0), 0x0A);
    // Well past 200 ms plus a tick, so the pulse must be over. The loop turn after it brings the
    // status cells up to date.
    fake_advance_ms(300);
    terminal_pump(queue);
    EXPECT_TRUE(lit(15));
    const std::vector<fake_mcr_change> changes = fake_line_take_mcr_changes(0);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].ms, start);
    EXPECT_EQ(changes[0].mcr, 0x0A);
    EXPECT_GE(changes[1].ms - start, 200u);
    // 200 ms is not a whole number of 55 ms ticks. Four ticks make 220, and one more is allowed
    // for where in a tick the pulse began.
    EXPECT_LE(changes[1].ms - start, 220u + 55u);
    EXPECT_EQ(changes[1].mcr, 0x0B);
}

// On a line without modem-control wiring (exec:, tcp:, telnet:, a pty)
// every item says so, and choosing one touches nothing.
TEST_F(CommandKeys, ModemMenuSaysItDoesNotApplyWithoutWiring) {
    // Empties the record of changes, so that what is found at the end comes from the choices
    // below.
    fake_line_take_mcr_changes(0);
    // All four letters and Enter on the highlighted item are tried, so no way of choosing is left
    // out.
    for (const char* keys : {"d", "r", "p", "s", "\r"}) {
        SCOPED_TRACE(keys);
        answers = {keys};
        next_answer = 0;
        screens.clear();
        modem_menu();
        ASSERT_EQ(screens.size(), 1u);
        const char* labels[] = {modem_dtr_na, modem_rts_na, modem_dtr_pulse_na, modem_rts_pulse_na};
        for (int i = 0; i < 4; ++i) {
            // The letters stand in column 21, two to the left of the labels, as in the main menu.
            EXPECT_EQ(screens[0][2 + i][21], "DRPS"[i]);
            EXPECT_TRUE(shows(screens[0], 23, 2 + i, labels[i])) << screens[0][2 + i];
        }
    }
    EXPECT_TRUE(fake_line_take_mcr_changes(0).empty());
    // A pulse started without wiring would change no line, so the record above could not show it;
    // the pulse state has to be asked for separately.
    EXPECT_FALSE(com_pulse_on());
    // The d and the Enter both chose DTR and would have switched this setting on a wired line.
    EXPECT_EQ(comm_settings.dtr_off, 0);
}

}  // namespace
