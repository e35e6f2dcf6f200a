// Start-up, the terminal loop, auto-type, the log and the status cells, over
// the fake machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bplus/link.h"
#include "core/config.h"
#include "core/options.h"
#include "core/session.h"
#include "core/startup.h"
#include "core/status.h"
#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/fake/fake.h"
#include "platform/hostcode.h"
#include "platform/keycodes.h"
#include "program_reset.h"
#include "scratch_files.h"
#include "screen/ansi.h"
#include "screen/screen_state.h"
#include "screen/terminal.h"
#include "screen/video.h"
#include "serial/com.h"

namespace {

std::string make_temp_dir() {
    char tmpl[] = "/tmp/tsubame-loop-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TerminalLoop : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_program_for_tests();
        dir = make_temp_dir();
        queue[0] = -1;
    }
    void TearDown() override {
        com_close();
        test_program_reset();
        std::string rm = "rm -rf " + dir;
        std::system(rm.c_str());
    }

    void start_terminal() {
        screen_measure();
        ASSERT_EQ(screen_setup(), 0);
        ASSERT_EQ(com_open(&comm_settings), 0);
        status_set_template("TL--------CRDCRD");
        status_refresh();
        fake_line_take_sent(0);
    }

    // One turn of the main loop; gives what the UART sent during it.
    std::string turn() {
        uint16_t key = terminal_pump(queue);
        main_loop_turn(key, queue);
        return fake_line_take_sent(0);
    }

    // The lit cells of the status row, as their letters ("." for dark).
    std::string lit_cells() {
        std::string s;
        for (int i = 0; i < 16; ++i) {
            screen_cell c = fake_screen_cell(scr.screen_cols - 18 + i, 0);
            s += c.attr == 0x0E ? static_cast<char>(c.ch) : '.';
        }
        return s;
    }

    std::string dir;
    int16_t queue[key_queue_size];
};

TEST(ConfigName, FromProgramPathAndArgument) {
    struct row {
        const char* path;
        const char* arg;
        const char* name;  // null: no EXE to make CNF of
    } rows[] = {
        {"C:\\COMM\\TERM.EXE", nullptr, "C:\\COMM\\TERM.CNF"},
        {"C:\\COMM\\TERM.EXE", "HOST.CNF", "C:\\COMM\\HOST.CNF"},
        {"C:\\COMM\\TERM.EXE", "D:\\X.CNF", "C:\\COMM\\D:\\X.CNF"},
        // Only the file-name part is upper-cased and searched for EXE: the
        // directory is taken as it stands on a case-sensitive file system.
        {"C:\\EXEC\\TERM.EXE", nullptr, "C:\\EXEC\\TERM.CNF"},
        {"\\home\\exec\\tsubame\\TSUBAME.EXE", nullptr, "\\home\\exec\\tsubame\\TSUBAME.CNF"},
        {"\\home\\u\\.config\\tsubame\\tsubame.exe", nullptr,
         "\\home\\u\\.config\\tsubame\\TSUBAME.CNF"},
        {"\\home\\u\\TSUBAME", nullptr, nullptr},
        {"TERM.EXE", "HOST.CNF", "HOST.CNF"},
        // A name with a "/" is a path as given, not a name in the home.
        {"\\home\\u\\TSUBAME.EXE", "/srv/bbs/X.CNF", "/srv/bbs/X.CNF"},
        {"\\home\\u\\TSUBAME.EXE", "profiles/BBS.CNF", "profiles/BBS.CNF"},
    };
    for (const row& r : rows) {
        char out[128];
        int result = make_config_name(r.path, r.arg, out, sizeof out);
        if (r.name == nullptr) {
            EXPECT_EQ(result, config_name_without_exe) << r.path;
        } else {
            ASSERT_EQ(result, config_name_formed) << r.path;
            EXPECT_STREQ(out, r.name) << r.path;
        }
    }
    char small[16];
    EXPECT_EQ(make_config_name("C:\\COMM\\TERM.EXE", nullptr, small, sizeof small),
              config_name_too_long);
    EXPECT_EQ(make_config_name("C:\\COMM\\TERM.EXE", "A-VERY-LONG-NAME.CNF", small, sizeof small),
              config_name_too_long);
    EXPECT_EQ(make_config_name("\\x\\TSUBAME", "/a/path/of/twenty/b", small, sizeof small),
              config_name_too_long);
    EXPECT_EQ(make_config_name("C:\\COMM\\TERM.EXE", "15-BYTES-AT.CNF", small, sizeof small),
              config_name_too_long);  // the directory counts too
    EXPECT_EQ(make_config_name("\\TSUBAME.EXE", "14-BYTES-A.CNF", small, sizeof small),
              config_name_formed);
    EXPECT_STREQ(small, "\\14-BYTES-A.CNF");
}

TEST_F(TerminalLoop, AutotypeWaitsForLineFeedAfterEachCarriageReturn) {
    start_terminal();
    std::string file = dir + "/auto.txt";
    write_file(file, "AB\r\nC\r\n");
    core.autotype_file = dos_open(file.c_str(), "rb");
    ASSERT_NE(core.autotype_file, nullptr);
    ASSERT_NE(core.lf_wait, 0);

    // Each byte read in one turn goes out at the start of the next.
    EXPECT_EQ(turn(), "");    // reads A
    EXPECT_EQ(turn(), "A");   // reads B
    EXPECT_EQ(turn(), "B");   // reads CR: the wait begins
    EXPECT_EQ(turn(), "\r");  // the CR itself is sent
    EXPECT_EQ(turn(), "");    // nothing read while waiting
    EXPECT_EQ(turn(), "");
    EXPECT_EQ(lit_cells().substr(0, 1), "T");

    fake_line_push(0, "\n");
    fake_deliver();
    EXPECT_EQ(turn(), "");   // the LF arrives; reads the file's LF, dropped
    EXPECT_EQ(turn(), "");   // reads C
    EXPECT_EQ(turn(), "C");  // reads CR: waits again
    EXPECT_EQ(turn(), "\r");
    EXPECT_EQ(turn(), "");
    ASSERT_NE(core.autotype_file, nullptr);

    fake_line_push(0, "\n");
    fake_deliver();
    EXPECT_EQ(turn(), "");  // the last LF, dropped
    EXPECT_NE(core.autotype_file, nullptr);
    EXPECT_EQ(turn(), "");  // end of file: closed
    EXPECT_EQ(core.autotype_file, nullptr);
    turn();
    EXPECT_EQ(lit_cells().substr(0, 1), ".");
}

TEST_F(TerminalLoop, AutotypeWithoutWaitDropsLineFeedsAndEndOfFileMark) {
    core.lf_wait = 0;
    start_terminal();
    std::string file = dir + "/auto.txt";
    write_file(file, std::string("AB\r\nC\r\n\x1A", 8));
    core.autotype_file = dos_open(file.c_str(), "rb");
    ASSERT_NE(core.autotype_file, nullptr);

    std::string sent;
    int turns = 0;
    while (core.autotype_file && turns < 20) {
        sent += turn();
        ++turns;
    }
    sent += turn();
    EXPECT_EQ(turns, 9);  // eight bytes read, the ninth turn finds the end
    EXPECT_EQ(sent, "AB\rC\r");
}

TEST_F(TerminalLoop, ReceivedBytesAreShownAndLoggedExceptNulAndFF) {
    std::string log = dir + "/log.bin";
    core.log_file = dos_open(log.c_str(), "w+b");
    ASSERT_NE(core.log_file, nullptr);
    start_terminal();

    fake_line_push(0, std::string("ab\0\xFF\x1B\n\x82\xA0", 8));
    fake_deliver();
    turn();
    turn();
    EXPECT_EQ(fake_screen_row(1).substr(0, 5), "ab[\x82\xA0");
    dos_close(core.log_file);
    core.log_file = nullptr;
    EXPECT_EQ(read_file(log), std::string("ab\x1B\n\x82\xA0", 6));
}

// A host's text right behind a transfer's last frame reached the link's read
// block with the frame: the terminal shows it first, then what the ring holds.
TEST_F(TerminalLoop, TextATransferReadAheadIsShownBeforeTheRing) {
    start_terminal();
    link_session_start();
    fake_line_push(0, "frame|after ");
    fake_deliver();
    const uint8_t* run = nullptr;
    ASSERT_EQ(link_run(&run), 12);
    link_take(6);  // the session's last frame
    fake_line_push(0, "ring");
    fake_deliver();
    turn();
    EXPECT_EQ(fake_screen_row(1).substr(0, 10), "after ring");
}

TEST_F(TerminalLoop, TypedKeysAreSentAndCommandKeysAreNot) {
    start_terminal();
    fake_key(0x1E61);  // a
    fake_key(key_up);  // a command key, never sent
    fake_key(key_enter);
    std::string sent;
    for (int i = 0; i < 6; ++i) sent += turn();
    EXPECT_EQ(sent, "a\r");
}

TEST_F(TerminalLoop, StatusCellsFollowTheModemLinesLogAndAutotype) {
    fake_line_modem(0, 0);
    start_terminal();
    // Only what the port itself raised: RTS and DTR.
    EXPECT_EQ(lit_cells(), "..............RD");

    fake_line_modem(0, 0x80 | 0x20 | 0x10);  // carrier, DSR, CTS
    turn();
    turn();
    EXPECT_EQ(lit_cells(), "..........C.DCRD");

    std::string log = dir + "/log.bin";
    core.log_file = dos_open(log.c_str(), "w+b");
    turn();
    EXPECT_EQ(lit_cells(), ".L........C.DCRD");
    dos_close(core.log_file);
    core.log_file = nullptr;
    turn();
    EXPECT_EQ(lit_cells(), "..........C.DCRD");
}

// ---- a line that takes nothing --------------------------------------------------

constexpr uint8_t vector_user_tick = 0x1C;

// The peer stops reading: the line takes bytes until its buffer is full,
// then nothing; what it had taken is dropped from the record.
void fill_line() {
    fake_line_tx_blocked(0, true);
    while (com_putc('.') == 0) {
    }
}

// The user's way out of a send that waits for ever, whatever was typed first:
// Alt-Q, or the main menu's quit, ends the program with the modem lines up.
TEST_F(TerminalLoop, QuitWorksWhileALineThatTakesNothingHoldsTheSend) {
    const std::vector<uint16_t> ways[] = {{key_alt_q}, {key_f1, 'q'}};
    for (const std::vector<uint16_t>& way : ways) {
        SCOPED_TRACE(way.size() == 1 ? "Alt-Q" : "F1, Q");
        TearDown();
        SetUp();
        start_terminal();
        fill_line();
        // More than the keyboard buffer holds, typed before the way out.
        fake_keys("typed before the way out, more than sixteen");
        for (uint16_t k : way) fake_key(k);
        uint64_t start = fake_now_ms();
        try {
            send_code('x');
            ADD_FAILURE() << "send_code returned although the user quit";
        } catch (const fake_exit& e) {
            EXPECT_EQ(e.status, 0);
        }
        EXPECT_LT(fake_now_ms() - start, 5000u);
        EXPECT_EQ(fake_keys_pending(), 0u);
        EXPECT_EQ(fake_line_mcr(0) & 0x03, 0x03);  // DTR and RTS stay raised
    }
}

// Characters typed while a send waits are kept, and go out after what was
// queued before them, in the order typed, however many (a paste) there are.
TEST_F(TerminalLoop, KeysTypedWhileTheLineIsHeldGoOutAfterWhatWasQueued) {
    struct held_case {
        const char* name;
        size_t typed;
        bool xoff;  // held by the host's XOFF, else by a line that takes nothing
    };
    const held_case cases[] = {
        {"a few keys, XOFF", 5, true},
        {"a few keys, a full line", 5, false},
        {"a paste of 10000", 10000, false},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.xoff) comm_settings.xflow = 1;
        start_terminal();
        static isr_fn chained;
        static size_t release_at;  // keys kept when the line moves again
        static bool released;
        chained = get_vector(vector_user_tick);
        release_at = c.typed;
        released = false;
        set_vector(vector_user_tick, [] {
            if (chained) chained();
            if (released || static_cast<size_t>(type_ahead_waiting()) < release_at) return;
            released = true;
            fake_line_tx_blocked(0, false);
            fake_line_push(0, "\x11");  // XON
        });
        if (c.xoff) {
            fake_line_push(0, "\x13");
            fake_deliver();
        } else {
            fill_line();
        }
        fake_line_take_sent(0);
        std::string typed;
        for (size_t i = 0; i < c.typed; ++i) typed += static_cast<char>('a' + i % 26);
        fake_keys(typed);
        queue[0] = 'A';
        queue[1] = 'B';
        queue[2] = -1;
        std::string sent;
        // A turn that finds nothing would halt: the keyboard is read meanwhile.
        for (size_t i = 0; i < 2 * c.typed + 10; ++i) {
            sent += turn();
            fake_advance_ms(1);
        }
        EXPECT_TRUE(released);
        size_t filler = sent.find_first_not_of('.');
        ASSERT_NE(filler, std::string::npos);
        EXPECT_EQ(sent.substr(filler), "AB" + typed);
        EXPECT_EQ(fake_keys_pending(), 0u);
    }
}

// ---- the host's code and the ANSI terminal ---------------------------------

// A UTF-8 host: its text shows in Shift-JIS however the line cuts it, the
// log keeps the bytes as they came, and what is typed (a key string too)
// reaches the host in UTF-8, a Japanese character's two keys as one.
TEST_F(TerminalLoop, Utf8HostIsShownInShiftJisAndTypedKeysReachItInUtf8) {
    std::string log = dir + "/log.bin";
    core.log_file = dos_open(log.c_str(), "w+b");
    ASSERT_NE(core.log_file, nullptr);
    screen_settings.host_code = host_code_utf8;
    hostcode_select(host_code_utf8);
    start_terminal();

    const std::string host = "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1\xf0\x9f\x98\x80!\r";
    fake_line_push(0, host.substr(0, 5));  // cut inside the second character
    fake_deliver();
    turn();
    fake_line_push(0, host.substr(5));
    fake_deliver();
    turn();
    EXPECT_EQ(fake_screen_row(1).substr(0, 8), "\x93\xfa\x96\x7b\xb1\x81\xac!");
    EXPECT_EQ(fake_screen_row(2).substr(0, 1), " ");

    fake_keys(
        "\x82\xa0\xb1"
        "a");
    std::string sent;
    for (int i = 0; i < 6; ++i) sent += turn();
    EXPECT_EQ(sent,
              "\xe3\x81\x82\xef\xbd\xb1"
              "a");

    // Fifty half-width kana in a key string: three bytes each on the line.
    fake_key(key_alt_f);
    fake_keys(std::string(50, '\xb1') + "\r");
    sent.clear();
    for (int i = 0; i < 4; ++i) sent += turn();
    std::string kana;
    for (int i = 0; i < 50; ++i) kana += "\xef\xbd\xb1";
    EXPECT_EQ(sent, kana);

    dos_close(core.log_file);
    core.log_file = nullptr;
    EXPECT_EQ(read_file(log), host);
}

// An EUC-JP host takes typed Shift-JIS in its code; auto-type is bytes.
TEST_F(TerminalLoop, AutotypeBytesAreSentAsTheyAreWhateverTheHostsCode) {
    core.lf_wait = 0;
    screen_settings.host_code = host_code_eucjp;
    hostcode_select(host_code_eucjp);
    start_terminal();
    std::string file = dir + "/auto.txt";
    write_file(file, "\x82\xa0");
    core.autotype_file = dos_open(file.c_str(), "rb");
    ASSERT_NE(core.autotype_file, nullptr);
    std::string sent;
    for (int i = 0; i < 4; ++i) sent += turn();
    EXPECT_EQ(sent, "\x82\xa0");
    fake_keys("\x82\xa0");
    for (int i = 0; i < 3; ++i) sent += turn();
    EXPECT_EQ(sent, "\x82\xa0\xa4\xa2");
}

class AnsiLoop : public TerminalLoop {
   protected:
    void start_ansi() {
        screen_settings.ansi = 1;
        start_terminal();
        ASSERT_TRUE(ansi_active());
    }
};

// The cursor keys go to the host as a VT terminal sends them; Alt-E opens
// the viewer, where the same keys work the viewer and nothing is sent.
TEST_F(AnsiLoop, CursorKeysGoToTheHostUntilTheViewerOpens) {
    start_ansi();
    for (uint16_t k : {key_up, key_home, key_page_down}) fake_key(k);
    fake_keys("x");
    std::string sent;
    for (int i = 0; i < 6; ++i) sent += turn();
    EXPECT_EQ(sent, "\x1b[A\x1b[1~\x1b[6~x");
    EXPECT_FALSE(scr.viewer_open);

    // Lines that scroll off the top reach the backlog for the viewer.
    for (int i = 0; i < 50; ++i) fake_line_push(0, "line\r\n");
    fake_deliver();
    fake_key(key_alt_e);
    fake_key(key_up);
    sent.clear();
    for (int i = 0; i < 4; ++i) sent += turn();
    EXPECT_EQ(sent, "");
    EXPECT_TRUE(scr.viewer_open);
    fake_key(key_end);  // leaves the viewer
    fake_key(key_down);
    for (int i = 0; i < 4; ++i) sent += turn();
    EXPECT_FALSE(scr.viewer_open);
    EXPECT_EQ(sent, "\x1b[B");
}

// Keys as today's terminals send them: Backspace DEL (or BS when set),
// Shift-Tab CSI Z, Ctrl-Space NUL; the plain terminal's Backspace is BS.
TEST_F(AnsiLoop, BackspaceShiftTabAndCtrlSpaceAsTodaysTerminalsSendThem) {
    struct key_case {
        uint8_t ansi, backspace;
        uint16_t key;
        std::string want;
    };
    const key_case cases[] = {
        {1, 0, key_backspace, std::string("\x7f")}, {1, 1, key_backspace, std::string("\x08")},
        {0, 0, key_backspace, std::string("\x08")}, {1, 0, key_back_tab, std::string("\x1b[Z")},
        {1, 0, key_ctrl_2, std::string(1, '\0')},   {1, 0, key_ctrl_backspace, std::string("\x7f")},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key << " ansi " << int(c.ansi));
        screen_settings.backspace = c.backspace;
        screen_settings.ansi = c.ansi;
        start_terminal();
        fake_key(c.key);
        fake_keys("x");
        std::string sent;
        for (int i = 0; i < 4; ++i) sent += turn();
        EXPECT_EQ(sent, c.want + "x");
        com_close();
        reset_program_for_tests();
    }
}

// What the host asks of the terminal is answered on the line, and the
// screen shows the host's text without its control sequences.
TEST_F(AnsiLoop, HostsQuestionsAreAnsweredAndItsSequencesAreNotShown) {
    start_ansi();
    fake_line_push(0, "\x1b[2J\x1b[5;10H\x1b[1;31mred\x1b[0m\x1b[6n");
    fake_deliver();
    std::string sent = turn();
    EXPECT_EQ(sent, "\x1b[5;13R");
    EXPECT_EQ(fake_screen_row(5).substr(9, 3), "red");
    EXPECT_EQ(fake_screen_row(5).find('['), std::string::npos);
}

// A cursor key typed while a send waits goes out later, in its place among
// the characters, not at once.
TEST_F(AnsiLoop, CursorKeyTypedWhileTheLineIsHeldKeepsItsPlace) {
    start_ansi();
    static isr_fn chained;
    static bool released;
    chained = get_vector(vector_user_tick);
    released = false;
    set_vector(vector_user_tick, [] {
        if (chained) chained();
        if (released || type_ahead_waiting() < 3) return;
        released = true;
        fake_line_tx_blocked(0, false);
    });
    fill_line();
    fake_line_take_sent(0);
    fake_keys("a");
    fake_key(key_left);
    fake_keys("b");
    queue[0] = 'Q';
    queue[1] = -1;
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        sent += turn();
        fake_advance_ms(1);
    }
    EXPECT_TRUE(released);
    size_t filler = sent.find_first_not_of('.');
    ASSERT_NE(filler, std::string::npos);
    EXPECT_EQ(sent.substr(filler), "Qa\x1b[Db");
}

// ---- a line that goes away and comes back ---------------------------------

// A terminal row, or a backlog line (-1 the newest finished one), as UTF-8.
std::string row_text(int row) {
    return fake_screen_text(row);
}

std::string backlog_text(int16_t relative) {
    const uint8_t* slot = scr.backlog.lines + backlog_slot(relative) * backlog_slot_size;
    return sjis_to_utf8(reinterpret_cast<const char*>(slot + 1), slot[0]);
}

constexpr char lost_notice[] = "回線が切れました。つながるのを待っています…";
constexpr char back_notice[] = "回線がつながりました";

// Each loss and each return is told once, on a line of its own after what
// the host sent before, and the backlog keeps it there; what is typed while
// the line is lost goes nowhere and waits for nothing.
TEST_F(TerminalLoop, LostLineIsToldOnceAndSoIsItsReturn) {
    start_terminal();
    fake_line_push(0, "before the loss\x82");  // a lead byte without its trail, no CR
    fake_line_lose(0);
    fake_keys("typed meanwhile");
    std::string sent;
    for (int i = 0; i < 40; ++i) sent += turn();
    EXPECT_EQ(sent, "");
    EXPECT_EQ(fake_keys_pending(), 0u);
    EXPECT_EQ(type_ahead_waiting(), 0u);
    EXPECT_EQ(lit_cells().substr(10), "...CRD") << "DCD and DSR go dark, CTS stays";

    fake_line_back(0);
    fake_line_push(0, "after it\r");
    fake_deliver();  // in the ring before the return is told
    for (int i = 0; i < 10; ++i) turn();
    fake_keys("x");
    sent.clear();
    for (int i = 0; i < 3; ++i) sent += turn();
    EXPECT_EQ(sent, "x");

    const std::string rows[] = {"before the loss", lost_notice, back_notice, "after it", ""};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(row_text(1 + i), rows[i]) << "row " << 1 + i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(backlog_text(static_cast<int16_t>(i - 4)), rows[i]);
}

// A peer that ended is told with the way back: choosing the same port in the
// parameter dialog (Alt-P, C, Enter) dials it anew, and its return is told.
TEST_F(TerminalLoop, EndedPeerIsToldAndTheSamePortInTheDialogDialsItAnew) {
    start_terminal();
    fake_line_hang_up(0);
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_EQ(row_text(1), "回線が切れました。つなぎ直すには Alt-P でポートを選んでください");
    EXPECT_EQ(row_text(2), "");

    fake_key(key_alt_p);
    fake_keys("c\r");
    fake_key(key_esc);
    turn();  // the dialog
    EXPECT_EQ(fake_keys_pending(), 0u);
    fake_line_push(0, "a new call\r");
    fake_deliver();
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_EQ(row_text(2), back_notice);
    EXPECT_EQ(row_text(3), "a new call");
    EXPECT_EQ(row_text(4), "");
    fake_keys("y");
    std::string sent;
    for (int i = 0; i < 3; ++i) sent += turn();
    EXPECT_EQ(sent, "y");
}

// ---- start-up -------------------------------------------------------------

class StartUp : public TerminalLoop {
   protected:
    int run(std::initializer_list<const char*> args) {
        std::vector<char*> argv;
        for (const char* a : args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        try {
            tsubame_main(static_cast<int>(argv.size() - 1), argv.data());
        } catch (const fake_exit& e) {
            return e.status;
        }
        return -1000;
    }
};

TEST_F(StartUp, NotInJapaneseModeEndsBeforeAnythingElse) {
    fake_set_dbcs(0);
    fake_set_program_path(dir + "/TSUBAME.EXE");
    EXPECT_EQ(run({"tsubame"}), 1);
    EXPECT_EQ(fake_take_console(2),
              "This Program require Japanese mode!!\n"
              "Set a locale that can show Japanese, for example LANG=C.UTF-8 or "
              "LANG=ja_JP.UTF-8\n");
}

TEST_F(StartUp, MissingConfigurationFileEndsWithStatusOne) {
    fake_set_program_path(dir + "/TSUBAME.EXE");
    EXPECT_EQ(run({"tsubame"}), 1);
    EXPECT_EQ(fake_take_console(2),
              dir +
                  "/TSUBAME.CNF\x82\xCD\x83I\x81[\x83v\x83\x93\x82\xC5\x82\xAB"
                  "\x82\xDC\x82\xB9\x82\xF1\n"
                  "\x90\xDD\x92\xE8\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x8C\xA9\x96\x7B:"
                  " " +
                  std::string(config_sample_path()) + "\n");
}

// With the line on the command line, a first start needs no file: the
// built-in settings hold. A file named on the command line must still be
// there, and so must the default one without -l.
TEST_F(StartUp, LineOnTheCommandLineStartsWithoutAConfigurationFile) {
    fake_set_program_path(dir + "/TSUBAME.EXE");
    options_set_overrides("exec:cat", 0);
    fake_line_push(0, "hello\r");
    fake_key(key_alt_q);
    int status = run({"tsubame"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake_take_console(2), "");
    EXPECT_EQ(fake_screen_row(1).substr(0, 5), "hello");
    EXPECT_EQ(fake_line_bps(0), 9600u);
    EXPECT_EQ(fake_line_lcr(0), 0x03);  // 8N1
    EXPECT_EQ(fake_line_mcr(0) & 0x03, 0x03);

    fake_take_console(1);
    status = run({"tsubame", "HOST.CNF"});
    options_set_overrides(nullptr, 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(fake_take_console(2).find(dir + "/HOST.CNF\x82\xCD"), 0u);
    EXPECT_EQ(run({"tsubame"}), 1);
    EXPECT_EQ(fake_take_console(2).find(dir + "/TSUBAME.CNF\x82\xCD"), 0u);
}

// A command on this machine speaks the user's locale unless the code is
// chosen; every other line speaks Shift-JIS unless chosen.
TEST_F(StartUp, ExecLinesTakeTheLocalesCodeUnlessOneIsChosen) {
    struct code_case {
        const char* what;
        std::string config;
        const char* line;  // -l's, or null
        int8_t chosen;     // -c's, -1 none
        int locale;
        uint8_t code;
    };
    const code_case cases[] = {
        {"-l exec: in UTF-8", "", "exec:bash", -1, host_code_utf8, host_code_utf8},
        {"-l exec: in EUC-JP", "", "exec:bash", -1, host_code_eucjp, host_code_eucjp},
        {"-l exec: in Shift-JIS", "", "exec:bash", -1, host_code_sjis, host_code_sjis},
        {"-l exec: in another locale", "", "exec:bash", -1, -1, host_code_sjis},
        {"the file's exec:", "COM2 \"exec:sh -i\"\nPORT 1\n", nullptr, -1, host_code_utf8,
         host_code_utf8},
        {"the file's HOSTCODE", "HOSTCODE SJIS\n", "exec:bash", -1, host_code_utf8, host_code_sjis},
        {"-c", "HOSTCODE UTF-8\n", "exec:bash", host_code_eucjp, host_code_utf8, host_code_eucjp},
        {"a device", "COM1 /dev/ttyUSB0\n", nullptr, -1, host_code_utf8, host_code_sjis},
        {"tcp:", "", "tcp:127.0.0.1:23", -1, host_code_utf8, host_code_sjis},
        {"telnet:", "", "telnet:127.0.0.1:23", -1, host_code_utf8, host_code_sjis},
        {"exec: only at the start", "", "xexec:bash", -1, host_code_utf8, host_code_sjis},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fake_set_program_path(dir + "/TSUBAME.EXE");
        write_file(dir + "/TSUBAME.CNF", c.config);
        fake_set_locale_code(c.locale);
        options_set_overrides(c.line, 0);
        options_set_terminal_overrides(-1, c.chosen);
        fake_key(key_alt_q);
        int status = run({"tsubame"});
        options_set_overrides(nullptr, 0);
        options_set_terminal_overrides(-1, -1);
        EXPECT_EQ(status, 0) << fake_take_console(2);
        EXPECT_EQ(hostcode_selected(), c.code);
        EXPECT_EQ(screen_settings.host_code, c.code);
    }
}

TEST_F(StartUp, NoExeInTheProgramNameEndsWith255AndNoMessage) {
    fake_set_program_path(dir + "/TSUBAME");
    EXPECT_EQ(run({"tsubame"}), 255);
    EXPECT_EQ(fake_take_console(2), "");
}

// A name too long to form is told as a file that cannot be opened, by its
// start and its end, and ends with status 1 like one: a long argument, a
// long path, or a home too long for any name in it.
TEST_F(StartUp, ConfigurationNameTooLongIsReportedLikeAMissingFile) {
    const std::string open_failed =
        "\x82\xCD\x83I\x81[\x83v\x83\x93\x82\xC5\x82\xAB\x82\xDC\x82\xB9\x82\xF1\n";
    const std::string long_name = std::string(1100, 'N') + ".CNF";
    const std::string long_home = "/" + std::string(1100, 'h');
    const struct {
        const char* what;
        std::string program, argument, head, tail;  // tail: the last 60 bytes, as shown
    } cases[] = {
        {"a long name in the home", dir + "/TSUBAME.EXE", long_name, dir + "/",
         std::string(56, 'N') + ".CNF"},
        {"a long path", dir + "/TSUBAME.EXE", "/x/" + long_name, "/x/",
         std::string(56, 'N') + ".CNF"},
        {"a long home", long_home + "/TSUBAME.EXE", "", long_home,
         std::string(48, 'h') + "/TSUBAME.CNF"},
        {"an escape in a long name", dir + "/TSUBAME.EXE", long_name + "\x1b]0;t\x07", dir + "/",
         std::string(50, 'N') + ".CNF\\x1b]0;t\\x07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_set_program_path(c.program);
        int status = c.argument.empty() ? run({"tsubame"}) : run({"tsubame", c.argument.c_str()});
        EXPECT_EQ(status, 1);
        const std::string err = fake_take_console(2);
        const size_t dots = err.find("...");
        ASSERT_NE(dots, std::string::npos) << err;
        EXPECT_EQ(err.substr(0, dots), (c.head + std::string(80, 'N')).substr(0, 80));
        EXPECT_EQ(err.substr(dots + 3, c.tail.size() + open_failed.size()), c.tail + open_failed);
    }
}

TEST_F(StartUp, PortFailureShowsTheLinesNameEscaped) {
    fake_set_program_path(dir + "/TSUBAME.EXE");
    write_file(dir + "/TSUBAME.CNF", "PORT 0\n");
    fake_line_present(0, false);
    options_set_overrides(
        "/dev/x\x1b]0;pwned\x07\x9b"
        "1m",
        0);
    int status = run({"tsubame"});
    options_set_overrides(nullptr, 0);
    EXPECT_EQ(status, 1);
    const std::string err = fake_take_console(2);
    EXPECT_NE(err.find("\n/dev/x\\x1b]0;pwned\\x07\\x9b1m: no such line\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST_F(StartUp, PortThatCannotBeOpenedIsReported) {
    fake_set_program_path(dir + "/TSUBAME.EXE");
    write_file(dir + "/HOST.CNF", "PORT 1\n");
    fake_line_present(1, false);
    EXPECT_EQ(run({"tsubame", "HOST.CNF"}), 1);
    std::string err = fake_take_console(2);
    // The user's screen stays: the message goes below what was there.
    EXPECT_EQ(
        err.find("\x83|\x81[\x83g\x82\xF0\x8F\x89\x8A\xFA\x89\xBB\x82\xC5\x82\xAB\x82\xDC\x82\xB9"
                 "\x82\xF1\n"),
        0u)
        << err;
}

TEST_F(StartUp, AltQQuitsWithStatusZeroAndTheModemLinesRaised) {
    fake_set_program_path(dir + "/TSUBAME.EXE");
    write_file(dir + "/TSUBAME.CNF", "BAUD 19200\n");
    fake_line_push(0, "hello\r\n");
    fake_key(key_alt_q);
    EXPECT_EQ(run({"tsubame"}), 0);
    EXPECT_EQ(fake_screen_row(1).substr(0, 5), "hello");
    EXPECT_EQ(fake_screen_row(0).substr(0, 8), " TSUBAME");
    EXPECT_EQ(fake_line_bps(0), 19200u);
    EXPECT_EQ(fake_line_mcr(0) & 0x0B, 0x0B);
    EXPECT_EQ(fake_take_console(1), "\x1B[2J");
}

TEST_F(StartUp, CommandLineWinsOverTheConfigurationWhichWinsOverTheEnvironment) {
    fake_set_program_path(dir + "/TSUBAME.EXE");
    write_file(dir + "/TSUBAME.CNF", "BAUD 19200\nCOM1 /dev/ttyUSB9\nCOM2 \"exec:cat -u\"\n");
    options_set_overrides("exec:from-the-command-line", 115200);
    fake_key(key_alt_q);
    int status = run({"tsubame"});
    options_set_overrides(nullptr, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake_line_bps(0), 115200u);
    EXPECT_STREQ(machine_port_line(0), "exec:from-the-command-line");
    EXPECT_STREQ(machine_port_line(1), "exec:cat -u");
    EXPECT_EQ(machine_port_line(2), nullptr);  // the environment's, else /dev/ttyS2
}

// The terminal and the host's code come from the command line, else the
// file; the lines are told the terminal's kind and the region's size.
TEST_F(StartUp, TerminalAndHostCodeFromTheCommandLineElseTheFile) {
    struct start_case {
        const char* name;
        int8_t ansi, host_code;  // the command line's, -1 none
        const char* type;
        uint8_t code;
        std::string host, shown;
    };
    const start_case cases[] = {
        {"the file's", -1, -1, "DUMB", host_code_eucjp, "\xa4\xa2\r", "\x82\xa0"},
        {"the command line's", 1, host_code_utf8, "VT100", host_code_utf8,
         "\x1b[31m\xe3\x81\x82\r\n", "\x82\xa0"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fake_set_program_path(dir + "/TSUBAME.EXE");
        write_file(dir + "/TSUBAME.CNF", "ANSI 0\nHOSTCODE EUC-JP\n");
        options_set_terminal_overrides(c.ansi, c.host_code);
        fake_line_push(0, c.host);
        fake_key(key_alt_q);
        int status = run({"tsubame"});
        options_set_terminal_overrides(-1, -1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(hostcode_selected(), c.code);
        EXPECT_EQ(ansi_active(), c.ansi == 1);
        EXPECT_STREQ(machine_terminal_type(), c.type);
        int cols = 0, rows = 0;
        machine_terminal_size(&cols, &rows);
        EXPECT_EQ(cols, 80);
        EXPECT_EQ(rows, 24);
        EXPECT_EQ(fake_screen_row(1).substr(0, 3), c.shown + " ");
    }
}

// A resized window: the loop's next turn gives the screen the new size, the
// status cells move to the new right end and the line describes the region.
TEST_F(AnsiLoop, TheLoopFollowsAResizedWindowAndTellsTheLine) {
    start_ansi();
    turn();
    const std::string lit = lit_cells();
    fake_window_size(100, 40);
    turn();
    EXPECT_EQ(scr.screen_cols, 100);
    EXPECT_EQ(scr.screen_rows, 40);
    EXPECT_EQ(fake_screen_cell(100 - 18, 0).ch, 'T');
    EXPECT_EQ(lit_cells(), lit);
    int cols = 0, rows = 0;
    machine_terminal_size(&cols, &rows);
    EXPECT_EQ(cols, 100);
    EXPECT_EQ(rows, 39);
}

// With the ANSI terminal the line's news is told too, on a line of its own
// after the host's text, a UTF-8 character the host cut off left behind.
TEST_F(AnsiLoop, LineNewsIsToldInTheAnsiTerminal) {
    screen_settings.host_code = host_code_utf8;
    hostcode_select(host_code_utf8);
    start_ansi();
    fake_line_push(0, "\x1b[3;1Hbefore\xe3\x81");
    fake_line_lose(0);
    for (int i = 0; i < 10; ++i) turn();
    fake_line_back(0);
    fake_line_push(0,
                   "\x82"
                   "after");
    fake_deliver();
    for (int i = 0; i < 10; ++i) turn();
    EXPECT_EQ(row_text(3), "before");
    EXPECT_EQ(row_text(4), lost_notice);
    EXPECT_EQ(row_text(6), back_notice);
    EXPECT_EQ(row_text(7), "?after");
}

}  // namespace
