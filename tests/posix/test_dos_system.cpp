// The POSIX machine's DOS system services: program path, environment,
// child processes, clock, lead-byte table and the critical-error hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/common/machine_internal.h"
#include "platform/dos.h"
#include "platform/pc.h"
#include "platform/posix/dos_system.h"

namespace {

// Puts environment variables back as they were when the test ends.
class env_guard {
   public:
    ~env_guard() {
        // Undone newest first: a variable set several times has one entry for each time, and only
        // the oldest holds the value from before the test, so it must be restored last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    void set(const char* name, const char* value) {
        // The old value has to be saved before the change. A null value unsets the variable, while
        // "" leaves it set but empty; the path table below uses both.
        save(name);
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

   private:
    // An unset variable and an empty one both save value as "", so had alone tells them apart when
    // restoring.
    struct saved {
        std::string name;
        bool had;
        std::string value;
    };
    void save(const char* name) {
        const char* v = getenv(name);
        // getenv's pointer may go stale at the next setenv, so the text is copied into the entry.
        saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
    }
    std::vector<saved> saved_;
};

// The system is reset on both sides of each test because some answers are kept after the first
// call. The member env is destroyed after TearDown, so the environment goes back only after the
// last reset.
class DosSystem : public ::testing::Test {
   protected:
    void SetUp() override { dos_system_reset(); }
    void TearDown() override { dos_system_reset(); }
    env_guard env;
};

// A null variable means unset for that row, not empty.
struct path_case {
    const char* tsubame_home;
    const char* xdg_config_home;
    const char* home;
    const char* expected;
};

TEST_F(DosSystem, ProgramPathFollowsHomeVariables) {
    // A non-empty TSUBAME_HOME wins, even a relative one. XDG_CONFIG_HOME counts only when
    // absolute, and otherwise HOME with .config is used. A trailing slash is not doubled: "/"
    // gives "/TSUBAME.EXE".
    const path_case cases[] = {
        {"/opt/tsu", "/x/cfg", "/home/u", "/opt/tsu/TSUBAME.EXE"},
        {"/opt/tsu/", nullptr, "/home/u", "/opt/tsu/TSUBAME.EXE"},
        {"/", nullptr, "/home/u", "/TSUBAME.EXE"},
        {"rel/dir", nullptr, "/home/u", "rel/dir/TSUBAME.EXE"},
        {nullptr, "/x/cfg", "/home/u", "/x/cfg/tsubame/TSUBAME.EXE"},
        {nullptr, "/x/cfg/", "/home/u", "/x/cfg/tsubame/TSUBAME.EXE"},
        {"", "/x/cfg", "/home/u", "/x/cfg/tsubame/TSUBAME.EXE"},
        {nullptr, nullptr, "/home/u", "/home/u/.config/tsubame/TSUBAME.EXE"},
        {nullptr, "", "/home/u/", "/home/u/.config/tsubame/TSUBAME.EXE"},
        {nullptr, "relative", "/home/u", "/home/u/.config/tsubame/TSUBAME.EXE"},
        // UTF-8 names become Shift-JIS: 日 93FA, 本 967B.
        {"/home/日本", nullptr, "/home/u", "/home/\x93\xfa\x96\x7b/TSUBAME.EXE"},
    };
    for (const path_case& c : cases) {
        env.set("TSUBAME_HOME", c.tsubame_home);
        env.set("XDG_CONFIG_HOME", c.xdg_config_home);
        env.set("HOME", c.home);
        // Without this reset every row would get the first row's path, since the path is kept once
        // taken.
        dos_system_reset();
        EXPECT_STREQ(dos_program_path(), c.expected)
            << "TSUBAME_HOME=" << (c.tsubame_home ? c.tsubame_home : "(unset)")
            << " XDG_CONFIG_HOME=" << (c.xdg_config_home ? c.xdg_config_home : "(unset)");
    }
}

TEST_F(DosSystem, ProgramPathIsTakenOnce) {
    env.set("TSUBAME_HOME", "/first");
    EXPECT_STREQ(dos_program_path(), "/first/TSUBAME.EXE");
    env.set("TSUBAME_HOME", "/second");
    EXPECT_STREQ(dos_program_path(), "/first/TSUBAME.EXE");
}

TEST_F(DosSystem, ComspecIsTheUsersShell) {
    env.set("SHELL", "/usr/bin/zsh");
    EXPECT_STREQ(dos_getenv("COMSPEC"), "/usr/bin/zsh");
    // An empty SHELL is treated like an unset one. No reset stands between these calls, so COMSPEC
    // must follow SHELL at each call, unlike the program path.
    env.set("SHELL", "");
    EXPECT_STREQ(dos_getenv("COMSPEC"), "/bin/sh");
    env.set("SHELL", nullptr);
    EXPECT_STREQ(dos_getenv("COMSPEC"), "/bin/sh");

    env.set("TSUBAME_TEST_VAR", "value");
    EXPECT_STREQ(dos_getenv("TSUBAME_TEST_VAR"), "value");
    env.set("TSUBAME_TEST_VAR", nullptr);
    EXPECT_EQ(dos_getenv("TSUBAME_TEST_VAR"), nullptr);
    EXPECT_EQ(dos_switch_char(), '-');
}

// ---- child processes ------------------------------------------------------

class DosExec : public DosSystem {
   protected:
    void SetUp() override {
        DosSystem::SetUp();
        machine_reset(80, 25);
    }
    void TearDown() override {
        // Takes count_tick out of the vector, so no later tick calls into a test that has ended.
        set_vector(0x1C, nullptr);
        DosSystem::TearDown();
    }
    // The name "COMMAND" in argv[0] is deliberate: the child must see the program's path in its
    // place, which a later test checks.
    int run_sh(const char* script) {
        const char* argv[] = {"COMMAND", "-c", script, nullptr};
        return dos_exec("/bin/sh", argv);
    }
};

TEST_F(DosExec, ReportsTheChildsStatus) {
    EXPECT_EQ(run_sh("exit 0"), 0);
    EXPECT_EQ(run_sh("exit 3"), 3);
    // A child killed by a signal reports 128 plus the signal's number, as shells do: SIGTERM is
    // 15, so 143.
    EXPECT_EQ(run_sh("kill -TERM $$"), 128 + SIGTERM);

    const char* argv[] = {"COMMAND", "-c", "exit 0", nullptr};
    // A program that can't be started gives -1, which no exit status (0 to 255) can be mistaken
    // for.
    EXPECT_EQ(dos_exec("/nonexistent/shell", argv), -1);
    EXPECT_EQ(dos_exec("tsubame-no-such-program", argv), -1);
    // A program found through PATH.
    EXPECT_EQ(dos_exec("sh", argv), 0);
}

TEST_F(DosExec, StoppedChildIsResumedNotWaitedForever) {
    // The shell stops itself, and nobody else would continue it. Status 5 proves that it was
    // resumed and ran on to its last command.
    EXPECT_EQ(run_sh("kill -STOP $$; exit 5"), 5);
}

TEST_F(DosExec, ChildSeesTheProgramAsArgumentZero) {
    // $0 of "sh -c" is argv[0].
    EXPECT_EQ(run_sh("test \"$0\" = /bin/sh"), 0);
    // Only the placeholder name is replaced; a name such as "custom" reaches the child unchanged.
    const char* argv[] = {"custom", "-c", "test \"$0\" = custom", nullptr};
    EXPECT_EQ(dos_exec("/bin/sh", argv), 0);
}

TEST_F(DosExec, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
    struct sigaction ign {};
    struct sigaction old {};
    // An ignored signal stays ignored across exec, unlike one with a handler. Unless dos_exec
    // restores the default, the kill does nothing and the script ends with 0.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old);
    int status = run_sh("kill -INT $$; exit 0");
    sigaction(SIGINT, &old, nullptr);
    EXPECT_EQ(status, 128 + SIGINT);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // inheritable
    std::string script = "test -e /proc/self/fd/" + std::to_string(fds[1]);
    // test -e returns 1 when the path is missing, so 1 means the child did not get the pipe's
    // write end, although it is still open here.
    EXPECT_EQ(run_sh(script.c_str()), 1);
    close(fds[0]);
    close(fds[1]);
}

// In a new session on a pty: the child is the terminal's foreground group
// while it runs, and the terminal is ours again after.
TEST_F(DosExec, ChildOwnsTheTerminalWhileItRuns) {
    // O_NOCTTY keeps the pty from becoming the test runner's own controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The new session starts without a controlling terminal, so the open below can take the
        // pty as one. The fork matters: setsid fails in a process that already leads its group.
        setsid();
        int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(90);
        // Fields 1, 5 and 8 of stat: pid, process group, terminal's foreground group.
        int r = run_sh("awk '{ exit !($1 == $5 && $5 == $8) }' /proc/$$/stat");
        // awk negates the condition, so it exits with 0 only when the shell leads its own group
        // and that group is in front. The child leaves by _exit so that it never runs the rest of
        // the test program.
        if (r != 0) _exit(91);
        _exit(tcgetpgrp(STDIN_FILENO) == getpgrp() ? 0 : 92);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The master stays open until the child has ended; closing it sooner would hang up the
    // terminal under the child.
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "90 no pty, 91 child not in front, 92 not taken back";
}

int ticks_seen;
void count_tick() {
    ++ticks_seen;
}

TEST_F(DosExec, TickIsServedWhileTheChildRuns) {
    ticks_seen = 0;
    // At the PC's 18.2 ticks a second, 0.4 s holds about 7.3 ticks. The handler takes no argument,
    // hence the global counter.
    set_vector(0x1C, count_tick);
    EXPECT_EQ(run_sh("sleep 0.4"), 0);
    // About seven are due; a loaded machine delivers them late, not never.
    EXPECT_GE(ticks_seen, 2);
}

// ---- clock ----------------------------------------------------------------

TEST_F(DosSystem, TimeAndDateAreLocalSystemTime) {
    time_t before = time(nullptr);
    dos_time_of_day t = dos_get_time();
    dos_date d = dos_get_date();
    time_t after = time(nullptr);

    tm lo{}, hi{};
    localtime_r(&before, &lo);
    localtime_r(&after, &hi);
    // Across midnight the seconds of the day fall back to 0 and the date may match either side, so
    // the comparisons below would mean nothing.
    if (lo.tm_mday != hi.tm_mday) GTEST_SKIP() << "midnight passed during the test";

    // One number for the whole time of day keeps the bounds simple across a change of hour:
    // 10:59:59 is 39599 and 11:00:00 is 39600.
    int now = t.hour * 3600 + t.minute * 60 + t.second;
    EXPECT_GE(now, lo.tm_hour * 3600 + lo.tm_min * 60 + lo.tm_sec);
    // time() may read a coarser clock that has not yet turned the second
    // the precise one already has.
    EXPECT_LE(now, hi.tm_hour * 3600 + hi.tm_min * 60 + hi.tm_sec + 1);
    EXPECT_LT(t.hundredths, 100);
    // tm counts years from 1900 and months from 0, while dos_date holds the full year and months
    // from 1.
    EXPECT_EQ(d.year, lo.tm_year + 1900);
    EXPECT_EQ(d.month, lo.tm_mon + 1);
    EXPECT_EQ(d.day, lo.tm_mday);
}

// ---- lead-byte table ------------------------------------------------------

class DosDbcs : public DosSystem {
   protected:
    void SetUp() override {
        DosSystem::SetUp();
        // Copied at once, as a later setlocale may overwrite the returned text. It must come
        // before the skip, because TearDown still runs for a skipped test and restores from it.
        saved_ = setlocale(LC_ALL, nullptr);
        if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override {
        setlocale(LC_ALL, saved_.c_str());
        DosSystem::TearDown();
    }
    std::string saved_;
};

TEST_F(DosDbcs, JapaneseModeFollowsTheCodeset) {
    env.set("LC_ALL", "C");
    setlocale(LC_ALL, "C.UTF-8");
    // The word is the first lead-byte range of Shift-JIS, 81h to 9Fh, with the start in the low
    // byte. Zero means no lead bytes.
    EXPECT_EQ(dos_dbcs_first_word(), 0x9F81);
    setlocale(LC_ALL, "C");
    EXPECT_EQ(dos_dbcs_first_word(), 0);
}

TEST_F(DosDbcs, UsersLocaleIsTakenOnceWhenStillC) {
    // The program is still in the "C" locale at the first call, so the user's locale is taken from
    // the environment and switches the table on.
    env.set("LC_ALL", "C.UTF-8");
    setlocale(LC_ALL, "C");
    EXPECT_EQ(dos_dbcs_first_word(), 0x9F81);
    // Later the program's own choice stands.
    setlocale(LC_ALL, "C");
    EXPECT_EQ(dos_dbcs_first_word(), 0);

    // After a reset the environment is consulted again, and this time it names "C" too.
    dos_system_reset();
    env.set("LC_ALL", "C");
    EXPECT_EQ(dos_dbcs_first_word(), 0);
}

// ---- critical errors ------------------------------------------------------

std::vector<int> critical_codes;
void record_critical(int code) {
    critical_codes.push_back(code);
}

TEST_F(DosSystem, CriticalErrorCallsTheInstalledHandler) {
    critical_codes.clear();
    dos_critical_error(2);  // no handler yet: nothing happens
    dos_set_critical_handler(record_critical);
    dos_critical_error(0);
    dos_critical_error(2);
    dos_critical_error(20);
    EXPECT_EQ(critical_codes, (std::vector<int>{0, 2, 20}));
    dos_set_critical_handler(nullptr);
    dos_critical_error(4);
    EXPECT_EQ(critical_codes.size(), 3u);
}

// ---- files under a name someone else chose ----------------------------------

// On a real file system: which entry each mode opens, none of them waiting
// (a FIFO open for reading would wait for a writer for ever: the alarm ends
// the test instead), and nothing created or changed where a link points.
TEST_F(DosSystem, OrdinaryFileModesNeverFollowWaitOrWriteThrough) {
    namespace fs = std::filesystem;
    // The process number keeps runs side by side apart, and remove_all clears what an earlier run
    // with the same number left.
    const fs::path dir = fs::temp_directory_path() / ("tsubame_dosfs_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "outside");
    const fs::path home = fs::current_path();
    fs::current_path(dir);
    {
        FILE* f = fopen("F", "wb");
        ASSERT_NE(f, nullptr);
        fputs("data", f);
        fclose(f);
    }
    // The target is missing but its directory exists, so a create that followed this link would
    // succeed and leave outside/x behind.
    fs::create_symlink("outside/x", "DANGLING");
    fs::create_symlink("F", "LINK");
    ASSERT_EQ(mkfifo("FIFO", 0600), 0);
    fs::create_symlink("FIFO", "LFIFO");
    fs::create_symlink("/dev/zero", "ZERO");
    fs::create_directory("D");

    // Opened (Y) or refused (N) by "rbpn", "rbp", "rbn", "wbx", "wbpn"; "-"
    // not tried ("n" alone does not look past a FIFO).
    const char* const modes[] = {"rbpn", "rbp", "rbn", "wbx", "wbpn"};
    struct entry_case {
        const char* name;
        const char* opens;
    };
    // LINK opens only with "rbp", yet ZERO is refused there too: a link is followed only to an
    // ordinary file. F refuses "wbx" because it already exists.
    const entry_case cases[] = {
        {"F", "YYYNY"},     {"DANGLING", "NNNNN"}, {"LINK", "NYNNN"},      {"FIFO", "NN-NN"},
        {"LFIFO", "NNNNN"}, {"ZERO", "NNNNN"},     {"/dev/zero", "NNYNN"}, {"D", "NNNNN"},
    };
    critical_codes.clear();
    // Installed to prove that a refused open raises no critical error; the list must still be
    // empty at the end.
    dos_set_critical_handler(record_critical);
    alarm(20);
    for (const entry_case& c : cases) {
        for (int m = 0; m < 5; ++m) {
            if (c.opens[m] == '-') continue;
            SCOPED_TRACE(std::string(c.name) + " " + modes[m]);
            dos_file* f = dos_open(c.name, modes[m]);
            EXPECT_EQ(f != nullptr, c.opens[m] == 'Y');
            if (f != nullptr) dos_close(f);
        }
    }
    // The alarm is cancelled, or it would kill the tests that run after this one.
    alarm(0);
    dos_set_critical_handler(nullptr);
    EXPECT_TRUE(critical_codes.empty());
    EXPECT_FALSE(fs::exists(dir / "outside" / "x"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // symlink_status looks at the entry itself, so a FIFO replaced by a plain file would show
    // here.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status("FIFO")));
    EXPECT_TRUE(fs::is_symlink("DANGLING") && fs::is_symlink("LINK"));
    // The process leaves the directory before it is deleted.
    fs::current_path(home);
    fs::remove_all(dir);
}

}  // namespace
