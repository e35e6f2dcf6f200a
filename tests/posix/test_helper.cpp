// The helper program on its pipes and the quarantine, with real processes
// and files: the halt wakes for the helper's output, its standard error is
// apart, its group ends whole, and the quarantine's moves replace nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/helper.h"

namespace {

namespace fs = std::filesystem;

// An upper bound for waits that normally end much sooner; it only keeps a failing test from
// hanging.
constexpr uint64_t patience_ms = 5000;

class HelperTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/tsubame-helper-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        machine_reset(80, 25);
    }
    void TearDown() override {
        // The helper is stopped before its working directory is deleted, also when a failed
        // assertion ended the test early.
        helper_stop();
        fs::remove_all(dir_);
    }

    // Reads one pipe until its end or the patience runs out, halting between.
    std::string read_all(int (*reader)(uint8_t*, int)) {
        std::string got;
        uint64_t start = host_now_ms();
        uint8_t buf[256];
        while (host_now_ms() - start < patience_ms) {
            int n = reader(buf, sizeof buf);
            // A negative count marks the pipe's end and must leave before the append, where it
            // would turn into a huge size. Zero means nothing has arrived yet, and appending it is
            // harmless.
            if (n < 0) break;
            if (n == 0) host_wait(start + patience_ms);
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        return got;
    }

    std::string dir_;
};

TEST_F(HelperTest, RelaysBytesBothWaysInItsDirectoryWithStandardErrorApart) {
    const char* argv[] = {"sh", "-c", "pwd >&2; cat", nullptr};
    ASSERT_EQ(helper_start(dir_.c_str(), argv), helper_started);
    EXPECT_TRUE(helper_running());
    // The FFh and zero bytes show that the pipe carries binary data and does not end at a zero as
    // a C string would.
    const uint8_t ping[] = {'p', 0xFF, 0x00, 'g'};
    ASSERT_EQ(helper_write(ping, 4), 4);
    // The halt ends for the echo long before its deadline.
    uint64_t start = host_now_ms();
    uint8_t buf[16];
    int n = 0;
    while ((n = helper_read(buf, sizeof buf)) == 0 && host_now_ms() - start < patience_ms)
        host_wait(start + patience_ms);
    // A halt that slept until its deadline would take 5000 ms, so finishing under 2500 ms shows
    // that the output woke it.
    EXPECT_LT(host_now_ms() - start, patience_ms / 2);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("p\xFF\0g", 4));
    // End of input makes cat exit, which closes the output pipes; without it read_all would run
    // out its patience.
    helper_close_input();
    EXPECT_EQ(read_all(helper_read), "");
    // The path is resolved first because pwd may print the real directory when /tmp is itself a
    // link.
    EXPECT_EQ(read_all(helper_read_err), fs::canonical(dir_).string() + "\n");
    start = host_now_ms();
    // The pipes can end a moment before the process does, so the status, negative until then, is
    // asked for again every 10 ms.
    while (helper_status() < 0 && host_now_ms() - start < patience_ms)
        host_wait(host_now_ms() + 10);
    EXPECT_EQ(helper_status(), 0);
    EXPECT_FALSE(helper_running());
}

TEST_F(HelperTest, GivesItsExitStatus) {
    const char* argv[] = {"sh", "-c", "exit 3", nullptr};
    ASSERT_EQ(helper_start(dir_.c_str(), argv), helper_started);
    read_all(helper_read);
    read_all(helper_read_err);
    uint64_t start = host_now_ms();
    while (helper_status() < 0 && host_now_ms() - start < patience_ms)
        host_wait(host_now_ms() + 10);
    EXPECT_EQ(helper_status(), 3);
}

TEST_F(HelperTest, AMissingProgramIsToldApart) {
    EXPECT_FALSE(helper_exists("no-such-helper-program"));
    EXPECT_TRUE(helper_exists("sh"));
    const char* argv[] = {"no-such-helper-program", nullptr};
    EXPECT_EQ(helper_start(dir_.c_str(), argv), helper_missing);
    EXPECT_FALSE(helper_running());
}

TEST_F(HelperTest, StopEndsTheWholeGroupEvenWhenTermIsIgnored) {
    // The shell ignores SIGTERM and leaves a child behind in its group.
    const char* argv[] = {"sh", "-c", "trap '' TERM; echo $$ >&2; sleep 100 & wait", nullptr};
    // The trap is set before the echo, so once the process number has been read SIGTERM is sure to
    // be ignored.
    ASSERT_EQ(helper_start(dir_.c_str(), argv), helper_started);
    std::string pid_text;
    uint64_t start = host_now_ms();
    uint8_t buf[64];
    // The number may arrive in pieces; only the newline tells that it is whole.
    while (pid_text.find('\n') == std::string::npos && host_now_ms() - start < patience_ms) {
        int n = helper_read_err(buf, sizeof buf);
        if (n < 0) break;
        if (n == 0) host_wait(start + patience_ms);
        pid_text.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0));
    }
    pid_t group = static_cast<pid_t>(std::stol(pid_text));
    // The shell's process number serves as its group's number below. With 0 or 1, kill would
    // address the test's own group or every process instead.
    ASSERT_GT(group, 1);
    helper_stop();
    EXPECT_FALSE(helper_running());
    // Since SIGTERM is ignored, only SIGKILL can have ended the shell: 128 + 9 is 137.
    EXPECT_EQ(helper_status(), 128 + SIGKILL);
    // The sleep the shell started may need a moment to go.
    start = host_now_ms();
    while (kill(-group, 0) == 0 && host_now_ms() - start < patience_ms) usleep(1000);
    // Signal 0 sends nothing and only asks whether the group has a member left; ESRCH says that it
    // has none.
    EXPECT_EQ(kill(-group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

class QuarantineTest : public HelperTest {
   protected:
    void write_file(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        // The mode is set separately because the umask would cut bits from the one given at
        // creation. The stream is already closed here, so the text is in the file.
        chmod(path.c_str(), mode);
    }
    std::string read_file(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(QuarantineTest, MadePrivateInsideTheDirectoryAndRemovedWithLinksAsLinks) {
    std::string downloads = dir_ + "/down";  // made when missing
    char q[512];
    ASSERT_EQ(quarantine_make(downloads.c_str(), q, sizeof q), 0);
    struct stat st {};
    ASSERT_EQ(stat(q, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::path(q).parent_path(), fs::path(downloads));
    // What a helper might leave: a file, a link out, a directory.
    write_file(dir_ + "/outside", "keep", 0644);
    write_file(std::string(q) + "/a", "A", 0644);
    fs::create_directory(std::string(q) + "/sub");
    write_file(std::string(q) + "/sub/b", "B", 0644);
    fs::create_symlink(dir_ + "/outside", std::string(q) + "/link");
    fs::create_directory_symlink(dir_, std::string(q) + "/dirlink");

    void* cursor = nullptr;
    // The cursor starts as null and carries the position from call to call, until a result other
    // than 0 ends the listing.
    quarantine_entry e;
    std::string regular, other;
    while (quarantine_list(q, &cursor, &e) == 0)
        (e.regular ? regular : other) += e.name + std::string(" ");
    EXPECT_EQ(regular, "a ");
    EXPECT_NE(other.find("link"), std::string::npos);
    EXPECT_NE(other.find("sub"), std::string::npos);

    // One link leads to a file outside and the other to the directory that holds the quarantine
    // itself. Removal that followed them would delete "outside" or all of dir_.
    ASSERT_EQ(quarantine_remove(q), 0);
    EXPECT_FALSE(fs::exists(q));
    EXPECT_EQ(read_file(dir_ + "/outside"), "keep");
    EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(QuarantineTest, MovesReplaceNothingFollowNoLinkAndDropExecuteBits) {
    std::string a = dir_ + "/a";
    write_file(a, "payload", 04755);
    // A new name: moved, its mode only readable and writable.
    ASSERT_EQ(quarantine_move(a.c_str(), (dir_ + "/new").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/new").c_str(), &st), 0);
    // The mask covers set-user, set-group, sticky and the three execute bits. Of the source's
    // 04755 it would catch 04111, and none of that may remain.
    EXPECT_EQ(st.st_mode & 07111, 0u);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(read_file(dir_ + "/new"), "payload");

    // An existing file, and a link (dangling) under the name: both refused.
    write_file(a, "second", 0644);
    write_file(dir_ + "/taken", "old", 0644);
    EXPECT_EQ(quarantine_move(a.c_str(), (dir_ + "/taken").c_str()), -1);
    EXPECT_EQ(read_file(dir_ + "/taken"), "old");
    // Following the link finds no file, so a plain existence test would call the name free. The
    // move must still refuse it and create nothing at the link's target.
    fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
    EXPECT_EQ(quarantine_move(a.c_str(), (dir_ + "/dangling").c_str()), -1);
    EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
    // A refused move leaves its source in place and unchanged.
    EXPECT_EQ(read_file(a), "second");

    // A link as the source is no file to move.
    fs::create_symlink(a, dir_ + "/srclink");
    // The result -2 for an unsuitable source differs from -1 for a name already taken, so a caller
    // can tell the two apart.
    EXPECT_EQ(quarantine_move((dir_ + "/srclink").c_str(), (dir_ + "/moved").c_str()), -2);
    EXPECT_FALSE(fs::exists(dir_ + "/moved"));
}

}  // namespace
