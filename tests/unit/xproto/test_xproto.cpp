// The external transfers' pure pieces and their file rules over the fake
// machine: the start sequences found whole, split and not at all, the
// helper's progress lines, a host's names cleaned, and what the quarantine
// moves out (never through a link, never executable, an existing name
// asked about).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fake/fake.h"
#include "platform/helper.h"
#include "screen/screen_state.h"
#include "screen/video.h"
#include "screen/window.h"
#include "serial/com.h"
#include "xproto/xproto.h"
#include "xproto/xproto_inside.h"

namespace {

namespace fs = std::filesystem;

struct scan_case {
    const char* what;
    std::vector<std::string> runs;
    int found;         // in the last run
    int end;           // index after the sequence in the last run
    std::string held;  // the whole sequence
};

TEST(XprotoDetector, FindsStartSequencesWholeSplitAndNotNearMisses) {
    const std::string zrq =
        "**\x18"
        "B00";
    const std::string zri =
        "**\x18"
        "B01";
    const scan_case cases[] = {
        {"ZRQINIT after text", {"rz\r" + zrq + "00000000"}, xproto_found_zrqinit, 9, zrq},
        {"ZRINIT alone", {zri}, xproto_found_zrinit, 6, zri},
        {"three stars",
         {"***\x18"
          "B01"},
         xproto_found_zrinit,
         7,
         zri},
        {"split after the stars",
         {"text **",
          "\x18"
          "B00x"},
         xproto_found_zrqinit,
         4,
         zrq},
        {"split byte by byte", {"*", "*", "\x18", "B", "0", "0"}, xproto_found_zrqinit, 1, zrq},
        {"Kermit send-init",
         {"\x01"
          "# S~* @-#Y3"},
         xproto_found_kermit,
         4,
         "\x01# S"},
        {"Kermit split",
         {"ab\x01", "5 S"},
         xproto_found_kermit,
         3,
         "\x01"
         "5 S"},
        {"another ZMODEM type",
         {"**\x18"
          "B02"},
         xproto_found_none,
         0,
         ""},
        {"one star",
         {"*\x18"
          "B00"},
         xproto_found_none,
         0,
         ""},
        {"no ZDLE", {"**B00"}, xproto_found_none, 0, ""},
        {"a star between", {"**\x18*B00"}, xproto_found_none, 0, ""},
        {"Kermit data packet", {"\x01# D"}, xproto_found_none, 0, ""},
        {"Kermit sequence 1", {"\x01#!S"}, xproto_found_none, 0, ""},
        {"Kermit length a control", {"\x01\x05 S"}, xproto_found_none, 0, ""},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.what);
        xproto_detector d;
        xproto_detector_reset(&d);
        int found = xproto_found_none;
        int end = 0;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            const std::string& r = c.runs[i];
            found = xproto_scan(&d, reinterpret_cast<const uint8_t*>(r.data()),
                                static_cast<int>(r.size()), &end);
            if (i + 1 < c.runs.size()) {
                ASSERT_EQ(found, xproto_found_none) << "run " << i;
            }
        }
        EXPECT_EQ(found, c.found);
        if (c.found == xproto_found_none) continue;
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d.held), static_cast<size_t>(d.held_len)),
                  c.held);
    }
}

TEST(XprotoProgress, ReadsLrzszLinesAndCleansWhatItShows) {
    xproto_progress p;
    xproto_progress_reset(&p);
    const std::string err =
        "rz waiting to receive.\rReceiving: a\x1b]0;x\x07.bin\n"
        "\rBytes received:    1024/  300000   BPS:4414149 ETA 00:00  "
        "\rRetry 0: Bad CRC\r\rBytes received:   2048/  300000   BPS:1";
    xproto_progress_take(&p, reinterpret_cast<const uint8_t*>(err.data()),
                         static_cast<int>(err.size()));
    EXPECT_STREQ(p.name, "a?]0;x?.bin");
    EXPECT_EQ(p.size, 300000u);
    EXPECT_EQ(p.done, 1024u);  // the last line is not ended yet
    EXPECT_EQ(p.errors, 1u);
    EXPECT_STREQ(p.message, "Retry 0: Bad CRC");
    xproto_progress_take(&p, reinterpret_cast<const uint8_t*>("\r"), 1);
    EXPECT_EQ(p.done, 2048u);
}

TEST(XprotoNames, AHostsNameIsConfinedCleanedAndNeverHidden) {
    const std::pair<std::string, std::string> cases[] = {
        {"../../x", "x"},
        {"/etc/passwd", "passwd"},
        {"C:\\dos\\file.txt", "file.txt"},
        {"ctl\x1b[2J\x07name", "ctl_[2J_name"},
        {"wild*?|<>\"", "wild______"},
        {".profile", "_profile"},
        {"..", "download"},
        {"dir/", "download"},
        {"", "download"},
    };
    for (const auto& [host, local] : cases) {
        char name[256] = {};
        host.copy(name, 255);
        xproto_clean_name(name);
        EXPECT_EQ(std::string(name), local) << host;
    }
}

class XprotoMoveOut : public ::testing::Test {
   protected:
    void SetUp() override {
        fake_reset();
        screen_measure();
        windows_reset();
        char tmpl[] = "/tmp/tsubame-xproto-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char q[512];
        ASSERT_EQ(quarantine_make(dir_.c_str(), q, sizeof q), 0);
        q_ = q;
    }
    void TearDown() override {
        windows_reset();
        fs::remove_all(dir_);
    }
    void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    }
    std::string get(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_, q_;
};

TEST_F(XprotoMoveOut, FilesLandNewNeverExecutableAndTheQuarantineGoes) {
    put(q_ + "/tool", "#!/bin/sh\n", 06755);
    put(q_ + "/.hidden", "h");
    fs::create_symlink("/etc/passwd", q_ + "/link");  // a helper's link is no file
    EXPECT_EQ(xproto_move_out(q_.c_str(), dir_.c_str()), 2);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07111, 0u);
    EXPECT_EQ(get(dir_ + "/_hidden"), "h");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/link")));
    EXPECT_FALSE(fs::exists(q_));
    EXPECT_EQ(fake_keys_pending(), 0u);
}

// A name Shift-JIS cannot spell, or a byte that is no UTF-8, still lands:
// under a name of ours, never lost with the quarantine.
TEST_F(XprotoMoveOut, ANameShiftJisCannotSpellStillLands) {
    put(q_ + "/caf\xc3\xa9.txt", "e");
    put(q_ + "/raw\xff", "r");
    EXPECT_EQ(xproto_move_out(q_.c_str(), dir_.c_str()), 2);
    std::vector<std::string> landed;
    for (const auto& e : fs::directory_iterator(dir_)) landed.push_back(get(e.path().string()));
    std::sort(landed.begin(), landed.end());
    EXPECT_EQ(landed, (std::vector<std::string>{"e", "r"}));
    EXPECT_FALSE(fs::exists(q_));
}

TEST_F(XprotoMoveOut, AnExistingNameOrALinkIsAskedAboutAndNeverFollowed) {
    const std::string outside = dir_ + "-outside";
    put(outside, "keep");
    fs::create_symlink(outside, dir_ + "/linked");
    put(dir_ + "/old", "before");
    put(q_ + "/linked", "new one");
    put(q_ + "/old", "new two");
    // Directory order decides which is asked first: answer both the same.
    fake_keys("y");  // replace: the link itself goes, not what it points to
    fake_keys("y");
    EXPECT_EQ(xproto_move_out(q_.c_str(), dir_.c_str()), 2);
    EXPECT_EQ(get(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ + "/linked"));
    EXPECT_EQ(get(dir_ + "/linked"), "new one");
    EXPECT_EQ(get(dir_ + "/old"), "new two");
    fs::remove(outside);
}

TEST_F(XprotoMoveOut, NoAndANewNameKeepsBoth) {
    put(dir_ + "/same", "before");
    put(q_ + "/same", "after");
    fake_keys("n");
    fake_keys(dir_ + "/other\r");
    EXPECT_EQ(xproto_move_out(q_.c_str(), dir_.c_str()), 1);
    EXPECT_EQ(get(dir_ + "/same"), "before");
    EXPECT_EQ(get(dir_ + "/other"), "after");
}

// After a cancel the host's rest is drained; what it ended on from a line
// end on, with no protocol byte after, is the host's text (its shell's last
// line and prompt) and is kept.
TEST(XprotoTextTail, KeepsTheTextAfterTheLastProtocolByteFromALineEnd) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x18\xC3\x01Zq\x91xRC=130\r\n\x1B[?2004hbash$ ", "\r\n\x1B[?2004hbash$ "},
        {"\x8A\x11\r\nRC=0\r\n\xE6\xBC\xA2$ ", "\r\nRC=0\r\n\xE6\xBC\xA2$ "},
        {"\x01# Y@\r\x01# E\r", "\r"},  // Kermit packets end in CR: one line end kept
        {"\x8A\x11RC=1 abc", ""},       // no line end: nothing
        {"text\r\n\x90\x18Z", ""},      // protocol data last
        {"\r\nab\xE6\xBCz", ""},        // a cut UTF-8 character is no text
        {"", ""},
        // A cancel string's backspaces would take the cursor back over the
        // host's last line: the text starts after them.
        {"\x18\x18\x18\x08\x08\x08RC=128\r\nbash$ ", "\r\nbash$ "},
    };
    for (const auto& [bytes, kept] : cases) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
        const int n = static_cast<int>(bytes.size());
        EXPECT_EQ(bytes.substr(static_cast<size_t>(xproto_text_tail(b, n))), kept) << bytes;
    }
}

// The whole cancel over the fake line: the cancel goes out, the rest is
// read until the host is quiet, and the shell's prompt it ended on comes
// back for the terminal.
TEST(XprotoCancel, TheHostsPromptAfterItsRestIsKeptForTheTerminal) {
    fake_reset();
    comm_settings_t line{};
    line.baud = 9600;
    line.data_bits = 8;
    line.stop_bits = 1;
    line.break_ms = 220;
    line.flow_timeout_s = 180;
    ASSERT_EQ(com_open(&line), 0);
    std::string rest(3000, '\x18');
    for (size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<char>(i * 151 % 256);
    fake_line_push(0, rest + "\r\nRC=130\r\nbash$ ");
    EXPECT_EQ(xproto_cancel_host(0), xproto_cancelled);
    EXPECT_EQ(fake_line_take_sent(0).substr(0, 8), std::string(8, '\x18'));
    uint8_t buf[256];
    const int n = xproto_take_leftover(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(std::max(n, 0))),
              "\r\nRC=130\r\nbash$ ");
    com_close();
}

}  // namespace
