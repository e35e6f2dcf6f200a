// The user's terminal: attributes as colours, Shift-JIS in the terminal's
// codeset, the console streams, and the screen shown on a pty, resized.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "platform/posix/codeset.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/renderer.h"
#include "platform/posix/renderer_map.h"

namespace {

// Everything that arrives on fd until its other end is closed.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;  // end of a pipe; EIO on a pty master
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(RendererMap, PcAttributesAsTerminalColours) {
    struct attr_case {
        uint8_t attr;
        int colours;
        tty_colours want;
    };
    const attr_case cases[] = {
        {0x07, 8, {7, 0, false, false}},  // light grey on black
        {0x0F, 8, {7, 0, true, false}},   // white: bold grey on 8 colours
        {0x0F, 256, {15, 0, false, false}},
        {0x1E, 8, {3, 4, true, false}},  // yellow on blue
        {0x1E, 16, {11, 4, false, false}},
        {0x21, 8, {4, 2, false, false}},   // blue on green
        {0x35, 8, {5, 6, false, false}},   // magenta on cyan
        {0x60, 8, {0, 3, false, false}},   // black on brown
        {0x4C, 16, {9, 1, false, false}},  // light red on red
        {0xB0, 8, {0, 6, false, false}},   // bright backgrounds: the dark colour
        {0xB0, 16, {0, 14, false, false}},
        {0xF0, 8, {0, 7, false, false}},
        {0xF0, 16, {0, 15, false, false}},
        {0xCF, 8, {7, 1, true, false}},
        {0xCF, 16, {15, 9, false, false}},
        {0x08, 8, {0, 0, true, false}},  // dark grey
        {0x08, 16, {8, 0, false, false}},
        {0x07, 0, {7, 0, false, false}},  // no colours: reverse for a background
        {0x70, 0, {7, 0, false, true}},
        {0xCF, 0, {7, 0, true, true}},
        {0x0F, 0, {7, 0, true, false}},
    };
    for (const attr_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.attr) << std::dec << " with " << c.colours << " colours");
        tty_colours got = tty_map_attr(c.attr, c.colours);
        EXPECT_EQ(got.fg, c.want.fg);
        EXPECT_EQ(got.bg, c.want.bg);
        EXPECT_EQ(got.bold, c.want.bold);
        EXPECT_EQ(got.reverse, c.want.reverse);
    }
}

TEST(RendererMap, CodesetNames) {
    EXPECT_EQ(tty_codeset_of("UTF-8"), tty_codeset_utf8);
    EXPECT_EQ(tty_codeset_of("utf8"), tty_codeset_utf8);
    EXPECT_EQ(tty_codeset_of("SHIFT_JIS"), tty_codeset_sjis);
    EXPECT_EQ(tty_codeset_of("CP932"), tty_codeset_sjis);
    EXPECT_EQ(tty_codeset_of("EUC-JP"), tty_codeset_eucjp);
    EXPECT_EQ(tty_codeset_of("eucJP"), tty_codeset_eucjp);
    EXPECT_EQ(tty_codeset_of("ANSI_X3.4-1968"), tty_codeset_other);
    EXPECT_EQ(tty_codeset_of("ISO-8859-1"), tty_codeset_other);
    EXPECT_EQ(tty_codeset_of(nullptr), tty_codeset_other);
}

TEST(RendererMap, ShiftJisAndEucJp) {
    struct pair_case {
        uint8_t lead, trail, e1, e2;
    };
    const pair_case cases[] = {
        {0x81, 0x40, 0xA1, 0xA1},                            // full-width space
        {0x81, 0x7E, 0xA1, 0xDF},                            // the trail bytes either side of 7Fh
        {0x81, 0x80, 0xA1, 0xE0}, {0x82, 0xA0, 0xA4, 0xA2},  // hiragana a
        {0x88, 0x9F, 0xB0, 0xA1},                            // the first kanji
        {0x9F, 0xFC, 0xDE, 0xFE},                            // the last lead byte before the gap
        {0xE0, 0x40, 0xDF, 0xA1},                            // the first after it
        {0xEA, 0xA4, 0xF4, 0xA6},                            // the last kanji
    };
    for (const pair_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.lead) << int(c.trail));
        uint8_t e1 = 0, e2 = 0, lead = 0, trail = 0;
        ASSERT_TRUE(tty_sjis_to_euc(c.lead, c.trail, &e1, &e2));
        EXPECT_EQ(e1, c.e1);
        EXPECT_EQ(e2, c.e2);
        ASSERT_TRUE(tty_euc_to_sjis(c.e1, c.e2, &lead, &trail));
        EXPECT_EQ(lead, c.lead);
        EXPECT_EQ(trail, c.trail);
    }
    // Every pair of the JIS rows comes back as it went.
    for (int lead = 0x81; lead <= 0xEF; ++lead) {
        if (lead == 0xA0) lead = 0xE0;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            uint8_t e1 = 0, e2 = 0, l = 0, t = 0;
            ASSERT_TRUE(tty_sjis_to_euc(lead, trail, &e1, &e2)) << lead << " " << trail;
            ASSERT_TRUE(tty_euc_to_sjis(e1, e2, &l, &t));
            ASSERT_EQ(l, lead);
            ASSERT_EQ(t, trail);
        }
    }
    uint8_t e1 = 0, e2 = 0;
    EXPECT_FALSE(tty_sjis_to_euc(0xF0, 0x40, &e1, &e2));  // user-defined: no EUC-JP form
    EXPECT_FALSE(tty_sjis_to_euc(0x82, 0x7F, &e1, &e2));
}

TEST(RendererMap, TextInEachCodeset) {
    const std::string sjis =
        "A\x82\xa0\x01\xb1\x82";  // a, hiragana a, a box piece, kana, a lone lead
    auto encode = [&](tty_codeset cs) { return tty_encode_text(sjis.data(), sjis.size(), cs); };
    EXPECT_EQ(encode(tty_codeset_utf8), "A\xe3\x81\x82\x01\xef\xbd\xb1?");
    EXPECT_EQ(encode(tty_codeset_eucjp), "A\xa4\xa2\x01\x8e\xb1?");
    EXPECT_EQ(encode(tty_codeset_sjis), sjis);
    EXPECT_EQ(encode(tty_codeset_other), "A?\x01??");
}

// Every test starts from the renderer of a program just started: what one
// test found out about its terminal (a standard input that is no terminal)
// would otherwise hold for the terminals of later tests' children.
class renderer_reset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { tty_reset(); }
};

const bool renderer_reset_listening =
    (::testing::UnitTest::GetInstance()->listeners().Append(new renderer_reset), true);

// The console streams, with standard input kept away from the tests' terminal.
class ConsoleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_stdin = dup(STDIN_FILENO);
        ASSERT_EQ(pipe(input), 0);
        dup2(input[0], STDIN_FILENO);
        const char* locale = setlocale(LC_CTYPE, nullptr);
        saved_locale = locale ? locale : "C";
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        setenv("TERM", "xterm", 1);
    }
    void TearDown() override {
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        close(input[0]);
        close(input[1]);
        setlocale(LC_CTYPE, saved_locale.c_str());
    }

    // What con_write puts on the stream's descriptor, a pipe or a pty.
    std::string written(int stream, const std::string& text, bool on_pty) {
        return output_of(stream, on_pty,
                         [&] { con_write(stream, text.data(), static_cast<int>(text.size())); });
    }

    // What act puts on the stream's descriptor.
    std::string output_of(int stream, bool on_pty, const std::function<void()>& act) {
        int fd = stream == 2 ? STDERR_FILENO : STDOUT_FILENO;
        int reader = -1;
        int writer = -1;
        if (on_pty) {
            reader = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(reader, 0);
            grantpt(reader);
            unlockpt(reader);
            writer = open(ptsname(reader), O_RDWR | O_NOCTTY);
        } else {
            int p[2];
            EXPECT_EQ(pipe(p), 0);
            reader = p[0];
            writer = p[1];
        }
        fflush(stdout);
        int saved = dup(fd);
        dup2(writer, fd);
        act();
        dup2(saved, fd);
        close(saved);
        close(writer);
        std::string out = read_all(reader);
        close(reader);
        return out;
    }

    int saved_stdin = -1;
    int input[2] = {-1, -1};
    std::string saved_locale;
};

TEST_F(ConsoleTest, ClearingAndConvertedText) {
    // xterm's own clear sequence.
    EXPECT_EQ(output_of(1, true, [] { con_clear(1); }), "\x1b[H\x1b[2J");
    // A file or pipe gets no control sequence.
    EXPECT_EQ(output_of(2, false, [] { con_clear(2); }), "");
    EXPECT_EQ(written(2, "\x83\x47\x83\x89\x81\x5b\n", false),
              "\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc\n");
}

// The names in a message (a line's, a file's) come from outside: what could
// act on the terminal is shown as \xNN. Shift-JIS characters, a tab and LF stay.
TEST_F(ConsoleTest, ControlBytesInTextAreShownEscaped) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"/dev/x\x1b]0;pwned\x07: No such file\n", "/dev/x\\x1b]0;pwned\\x07: No such file\n"},
        {"exec:\x1b]2;t\x1b\\ \x1b[31m", "exec:\\x1b]2;t\\x1b\\ \\x1b[31m"},
        {"\x1b[2J", "\\x1b[2J"},  // only con_clear clears
        {"\x9b"
         "31m\x9b",
         "\\x9b31m\\x9b"},  // 8-bit CSIs: a lead byte without a trail
        {"\x07\x08\r\x7f\x01\t.", "\\x07\\x08\\x0d\\x7f\\x01\t."},
        {"\x80\xa0\xfd\xff", "\\x80\\xa0\\xfd\\xff"},
        // Shift-JIS: a pair, a kana, a pair led by 9Bh.
        {"\x83\x65\xb1\x9b\x5b", "\xe3\x83\x86\xef\xbd\xb1\xe5\xaa\xbc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(written(2, c.text, false), c.shown);
    }
}

// A child on a pty of 80x25 of its own, its terminal an xterm; the parent
// gets the pty's master end.
pid_t fork_on_pty(int* master) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_t pid = forkpty(master, nullptr, nullptr, &size);
    if (pid == 0) setenv("TERM", "xterm", 1);
    return pid;
}

// The renderer in a child process on a pty of its own.
TEST(Renderer, ShowsTheCellsAndGivesTheTerminalBack) {
    int master = -1;
    pid_t pid = fork_on_pty(&master);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setlocale(LC_ALL, "C.UTF-8");
        termios before;
        tcgetattr(STDIN_FILENO, &before);
        machine_reset(80, 25);
        tty_render(true);  // nothing drawn yet: the terminal is left alone
        write(STDOUT_FILENO, "MARK", 4);
        // Hiragana a, two box pieces, and a host's attempt at a title sequence.
        const char text[] = "\x82\xa0\x01\x06X\x1b]2;pwned";
        bios_write_string(0x1F, {0, 0}, sizeof text - 1, reinterpret_cast<const uint8_t*>(text),
                          false);
        // The tees, left, right, bottom and top, and the cross.
        const char tees[] = "\x10\x11\x12\x13\x14";
        bios_write_string(0x07, {0, 1}, sizeof tees - 1, reinterpret_cast<const uint8_t*>(tees),
                          false);
        tty_render(true);
        tty_release();
        termios after;
        tcgetattr(STDIN_FILENO, &after);
        bool restored = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag &&
                        before.c_oflag == after.c_oflag;
        _exit(restored ? 0 : 3);
    }
    std::string out = read_all(master);
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "terminal modes not restored";

    size_t mark = out.find("MARK");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_LT(mark, out.find("\x1b[?1049h")) << "the screen came up before anything was drawn";
    EXPECT_NE(out.find("\xe3\x81\x82"), std::string::npos) << "hiragana a";
    bool unicode_box = out.find("\xe2\x94\x8c\xe2\x94\x80") != std::string::npos;
    bool acs_box = out.find("\x1b(0lq") != std::string::npos;
    EXPECT_TRUE(unicode_box || acs_box) << "corner and line";
    bool unicode_tees = out.find("\xe2\x94\x9c\xe2\x94\xa4\xe2\x94\xb4\xe2\x94\xac\xe2\x94\xbc") !=
                        std::string::npos;
    bool acs_tees = out.find("\x1b(0tuvwn") != std::string::npos;
    EXPECT_TRUE(unicode_tees || acs_tees) << "tees and cross";
    EXPECT_NE(out.find("44m"), std::string::npos) << "blue background";
    EXPECT_NE(out.find("]2;pwned"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]2;"), std::string::npos) << "a host's escape reached the terminal";
}

// The program hides the cursor and shows it again; the size notice hides it
// too, and the screen coming back after it keeps it as the program left it.
TEST(Renderer, CursorIsHiddenWhileTheProgramOrTheNoticeWantsIt) {
    int master = -1;
    pid_t pid = fork_on_pty(&master);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setlocale(LC_ALL, "C.UTF-8");
        machine_reset(80, 25);
        auto resize = [](int cols, int rows) {
            winsize ws{};
            ws.ws_col = static_cast<unsigned short>(cols);
            ws.ws_row = static_cast<unsigned short>(rows);
            ioctl(STDOUT_FILENO, TIOCSWINSZ, &ws);  // SIGWINCH comes back to us
        };
        auto mark = [](const char* m) { write(STDOUT_FILENO, m, strlen(m)); };
        bios_write_string(0x07, {0, 0}, 5, reinterpret_cast<const uint8_t*>("FIRST"), true);
        bios_show_cursor(false);
        tty_render(true);
        mark("<HIDDEN>");
        resize(60, 20);
        tty_render(true);
        mark("<NOTICE>");
        resize(80, 25);
        tty_render(true);
        mark("<BACK>");
        bios_show_cursor(true);
        tty_render(true);
        mark("<SHOWN>");
        tty_release();
        _exit(0);
    }
    std::string out = read_all(master);
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));

    const char* marks[] = {"<HIDDEN>", "<NOTICE>", "<BACK>", "<SHOWN>"};
    size_t at[4];
    for (int i = 0; i < 4; ++i) {
        at[i] = out.find(marks[i]);
        ASSERT_NE(at[i], std::string::npos) << marks[i] << " in " << out;
    }
    auto between = [&](size_t from, size_t to) { return out.substr(from, to - from); };
    const std::string hide = "\x1b[?25l";
    const std::string show = "\x1b[?25h";
    std::string first = between(out.find("\x1b[?1049h"), at[0]);
    EXPECT_NE(first.find("FIRST"), std::string::npos);
    EXPECT_NE(first.find(hide), std::string::npos) << "the program hid it";
    EXPECT_LT(first.rfind(show) + 1, first.rfind(hide) + 1) << "shown after it was hidden";
    std::string notice = between(at[0], at[2]);
    EXPECT_NE(notice.find("Make the window larger."), std::string::npos);
    EXPECT_EQ(notice.find(show), std::string::npos) << "the notice or its end showed it";
    EXPECT_NE(between(at[2], at[3]).find(show), std::string::npos) << "shown again";
}

// What arrives on fd until it holds needle (true) or 5 s pass (false).
bool read_until(int fd, std::string* out, const std::string& needle) {
    char buf[4096];
    while (out->find(needle) == std::string::npos) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out->append(buf, static_cast<size_t>(n));
    }
    return true;
}

void set_size(int master, int cols, int rows) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &size);  // the kernel sends the child SIGWINCH
}

// The machine switched on in a child on a pty of 80x25, halting for keys as
// the program does; the pty shrinks and grows under it.
TEST(Renderer, ResizeShowsTheNoticeWhileSmallAndTheScreenAgainAtOnce) {
    int master = -1;
    pid_t pid = fork_on_pty(&master);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LC_ALL", "C.UTF-8", 1);
        pc_power_on();
        auto put = [](int row, const char* text) {
            bios_write_string(0x07, {0, static_cast<uint8_t>(row)}, static_cast<int>(strlen(text)),
                              reinterpret_cast<const uint8_t*>(text), false);
        };
        put(2, "FIRST-LINE");
        bios_set_cursor({7, 3});
        // Every wake counts: a resize must end a halt once, never spin it.
        int halts = 0;
        auto next_key = [&halts]() {
            uint64_t give_up = host_now_ms() + 10000;
            while (bios_kbd_peek() == 0 && host_now_ms() < give_up) {
                cpu_halt();
                ++halts;
            }
            return bios_kbd_peek() != 0 ? bios_kbd_read() & 0xFF : 0;
        };
        for (int key = next_key(); key != 0 && key != 'q'; key = next_key())
            if (key == 'x') put(5, "\aWRITTEN-WHILE-SMALL");  // the bell says it is done
        tty_release();
        _exit(std::min(halts, 255));
    }
    std::string out;
    EXPECT_TRUE(read_until(master, &out, "FIRST-LINE"));
    size_t big_end = out.size();
    set_size(master, 60, 20);
    ASSERT_TRUE(read_until(master, &out, "Make the window larger.")) << out;
    size_t notice = out.find("The terminal is 60x20;");
    EXPECT_NE(notice, std::string::npos) << out;
    EXPECT_NE(out.find("TSUBAME needs at least 80 columns and 25 rows.", notice),
              std::string::npos);
    EXPECT_NE(out.find("\x1b[?25l", big_end), std::string::npos) << "the cursor stayed";

    // The program writes on meanwhile; the terminal gets the notice again
    // at its next size, and the cells only when they fit.
    size_t notice_end = out.size();
    ASSERT_EQ(write(master, "x", 1), 1);
    EXPECT_TRUE(read_until(master, &out, "\a"));
    EXPECT_EQ(out.find("\a"), out.find("\a", notice_end));
    set_size(master, 70, 24);
    EXPECT_TRUE(read_until(master, &out, "The terminal is 70x24;")) << out;
    size_t small_end = out.size();
    set_size(master, 80, 25);
    EXPECT_TRUE(read_until(master, &out, "WRITTEN-WHILE-SMALL")) << out.substr(small_end);
    EXPECT_TRUE(read_until(master, &out, "FIRST-LINE"));
    EXPECT_EQ(out.find("WRITTEN-WHILE-SMALL"), out.find("WRITTEN-WHILE-SMALL", small_end))
        << "cells reached a terminal too small for them";
    EXPECT_NE(out.find("FIRST-LINE", small_end), std::string::npos) << "the screen never came back";
    EXPECT_NE(out.find("\x1b[?25h", small_end), std::string::npos) << "the cursor stayed hidden";
    // The cursor goes back to where the program left it (row 4, column 8).
    EXPECT_NE(out.find("\x1b[4;8H", small_end), std::string::npos) << out.substr(small_end);

    ASSERT_EQ(write(master, "q", 1), 1);
    read_all(master);
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_LT(WEXITSTATUS(status), 30) << "halts: a resize made the halts spin";
}

// A screen that was quiet shows its changes at once: start-up's frames and
// the first host byte after them; only a busy screen's frames wait, one a
// frame's time.
TEST(Renderer, QuietScreenDrawsAtOnceAndABusyOneWaitsForItsFrame) {
    int master = -1;
    pid_t pid = fork_on_pty(&master);
    ASSERT_GE(pid, 0);
    const char* const changes[] = {"BLANK-FRAME", "TITLE-FRAME", "STATUS-FRAME", "HOST-BYTE"};
    if (pid == 0) {
        setlocale(LC_ALL, "C.UTF-8");
        machine_reset(80, 25);
        auto put = [](int row, const char* text) {
            bios_write_string(0x07, {0, static_cast<uint8_t>(row)}, static_cast<int>(strlen(text)),
                              reinterpret_cast<const uint8_t*>(text), false);
        };
        auto mark = [](const char* m) { write(STDOUT_FILENO, m, strlen(m)); };
        int failures = 0;
        uint64_t start = host_now_ms();
        for (int i = 0; i < 4; ++i) {
            put(i, changes[i]);
            if (tty_render(false) != UINT64_MAX) failures |= 1 << i;
            mark("<DRAWN>");
        }
        put(5, "BUSY-NOW");
        uint64_t due = tty_render(false);
        // A slow machine may have let a frame's time pass already.
        bool within_frame = host_now_ms() - start < 16;
        if (within_frame && (due == UINT64_MAX || due > host_now_ms() + 16)) failures |= 16;
        mark(within_frame ? "<HELD>" : "<LATE>");
        tty_render(true);
        tty_release();
        _exit(failures);
    }
    std::string out = read_all(master);
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits 0-3: a quiet screen's change held, 4: a busy one's "
                                         "drawn at once or held too long";
    size_t from = 0;
    for (const char* change : changes) {
        size_t at = out.find(change, from);
        size_t drawn = out.find("<DRAWN>", from);
        ASSERT_NE(drawn, std::string::npos);
        EXPECT_LT(at, drawn) << change << " was not drawn at once";
        from = drawn + 1;
    }
    size_t held = out.find("<HELD>");
    if (held != std::string::npos) {
        EXPECT_GT(out.find("BUSY-NOW"), held) << "a busy screen drew before its frame";
    }
    EXPECT_NE(out.find("BUSY-NOW"), std::string::npos) << "the held change never came";
}

}  // namespace
