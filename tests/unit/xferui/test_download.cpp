// The download over the fake machine: the file as received, RTS dropped for
// every disk write, the acknowledgement after the write, the existing-file
// and restart questions, and every failure with its failure packet and the
// question whether to delete what was received.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "bplus/state.h"
#include "transfer_fixture.h"
#include "tsubame_xferui_texts.h"

namespace {

using namespace xfer;

const std::string ti_packet_b(const std::string& size, const std::string& name) {
    return "TIB" + std::string(1, '\0') + size + " -540 19941231 45296 19941231 45296 " +
           static_cast<char>(name.size()) + name;
}

// The MCR and THR writes of the trace: "v" RTS dropped, "^" RTS raised,
// and every byte sent as itself.
std::string rts_and_sent(const std::vector<std::string>& trace) {
    std::string s;
    for (const std::string& line : trace) {
        unsigned value = 0;
        if (line.rfind("out 3FC ", 0) == 0) {
            std::sscanf(line.c_str() + 8, "%x", &value);
            s += (value & 0x02) ? '^' : 'v';
        } else if (line.rfind("out 3F8 ", 0) == 0) {
            std::sscanf(line.c_str() + 8, "%x", &value);
            s += static_cast<char>(value);
        }
    }
    return s;
}

class DownloadTest : public TransferTest {
   protected:
    inline static std::vector<uintmax_t> sizes_at_ack;  // DATA.BIN's size at each of our ACKs
    inline static std::string watched;

    static void note_size(char) {
        std::error_code ec;
        uintmax_t n = std::filesystem::file_size(watched, ec);
        sizes_at_ack.push_back(ec ? 0 : n);
    }

    void SetUp() override {
        TransferTest::SetUp();
        sizes_at_ack.clear();
        watched = "DATA.BIN";
    }

    static int16_t run_download() {
        packet_buffer* p = first_packet();
        if (p == nullptr) return -99;
        return download(p);
    }

    // Whether the i-th question asked showed these words.
    static bool asked(size_t i, const char* words) {
        return i < questions.size() && questions[i].find(words) != std::string::npos;
    }
};

// ---- a complete file ---------------------------------------------------------

TEST_F(DownloadTest, EveryByteValueArrivesWithRtsDroppedAroundEachWrite) {
    for (bool with_ti : {true, false}) {
        for (uint16_t crc : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "TI " << with_ti << " crc " << crc);
            TearDown();
            SetUp();
            crc_mode = crc;
            on_our_ack = note_size;
            std::string body = all_bytes();
            script = {"TDBDATA.BIN"};
            if (with_ti) script.push_back(ti_packet_b("256", "DATA.BIN"));
            script.push_back("N" + body.substr(0, 200));
            script.push_back("N");  // a data packet that carries nothing
            script.push_back("N" + body.substr(200));
            script.push_back("TC");
            fake_take_trace();

            EXPECT_EQ(run_download(), 1);
            EXPECT_EQ(read_file("DATA.BIN"), body);
            EXPECT_TRUE(questions.empty());
            EXPECT_TRUE(our_packets().empty());  // no failure packet
            std::string digits = with_ti ? "123456" : "12345";
            EXPECT_EQ(our_acks(), digits);

            // Each data packet: RTS down, the write, RTS up, then its ACK.
            std::string expected = {'\x10', '1'};
            char k = '2';
            if (with_ti) expected += std::string("\x10") + k++;
            for (int i = 0; i < 3; ++i) expected += std::string("v^\x10") + k++;
            expected += std::string("\x10") + k;
            EXPECT_EQ(rts_and_sent(fake_take_trace()), expected);
            EXPECT_NE(fake_line_mcr(0) & 0x02, 0);

            // The data was on the disk when its ACK went out.
            std::vector<uintmax_t> want = {0};
            if (with_ti) want.push_back(0);
            for (uintmax_t n : {200, 200, 256}) want.push_back(n);
            want.push_back(256);
            EXPECT_EQ(sizes_at_ack, want);

            // The TI packet's date and time are the file's.
            dos_file* f = dos_open("DATA.BIN", "rb");
            ASSERT_NE(f, nullptr);
            uint16_t date = 0, time = 0;
            dos_get_file_time(f, &date, &time);
            dos_close(f);
            bool dated = date == (((1994 - 1980) << 9) | (12 << 5) | 31) &&
                         time == ((12 << 11) | (34 << 5) | (56 / 2));
            EXPECT_EQ(dated, with_ti);
        }
    }
}

// ---- an existing file ----------------------------------------------------------

TEST_F(DownloadTest, ExistingFileIsReplacedRenamedOrGivenUp) {
    struct existing_case {
        const char* name;
        std::vector<std::string> answers;
        int16_t result;
        std::string data_bin;   // DATA.BIN afterwards
        std::string other_bin;  // OTHER.BIN afterwards ("-" none)
        std::vector<std::string> failure;
    };
    const std::vector<existing_case> cases = {
        // columns: name, answers, result, data_bin, other_bin, failure
        {"yes replaces it", {"y"}, 1, "new data", "-", {}},
        {"no and a new name", {"n", "OTHER.BIN\r"}, 1, "old", "new data", {}},
        {"no and an empty name", {"n", "\r"}, -1, "old", "-", {"FCCannot create file"}},
        {"no and Esc", {"n", "\x1b"}, -1, "old", "-", {"FCCannot create file"}},
    };
    for (const existing_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        write_file("DATA.BIN", "old");
        answers = c.answers;
        script = {"TDBDATA.BIN", "Nnew data", "TC"};

        EXPECT_EQ(run_download(), c.result);
        EXPECT_EQ(read_file("DATA.BIN"), c.data_bin);
        if (c.other_bin == "-") {
            EXPECT_FALSE(std::filesystem::exists("OTHER.BIN"));
        } else {
            EXPECT_EQ(read_file("OTHER.BIN"), c.other_bin);
        }
        EXPECT_EQ(our_packets(), c.failure);
        EXPECT_EQ(next_answer, c.answers.size());
        EXPECT_TRUE(asked(0, "ファイルは既に存在します"));
        if (c.result < 0) {
            EXPECT_EQ(our_acks(), "");  // the TD is refused, not acknowledged
        }
        // Nothing else was left behind: no temporary file.
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
        EXPECT_EQ(files, c.other_bin == "-" ? 1 : 2);
    }
}

// ---- what stands under the host's name ------------------------------------------

enum class entry { nothing, file, dangling_link, link_to_file, link_to_zero, fifo, directory };

struct entry_case {
    const char* name;
    entry at;  // under the host's name, DATA.BIN
    std::vector<std::string> answers;
    int16_t result;
    const char* received_in;  // the file with the data: a name, "temporary", or none
    std::vector<std::string> ours;
};

// The download works in work/; outside/ beside it holds what links point
// to, and must come out of every case as it went in.
TEST_F(DownloadTest, WhatHasTheHostsNameIsNeverWrittenThrough) {
    const std::vector<entry_case> cases = {
        // columns: name, at, answers, result, received_in, ours
        {"nothing there", entry::nothing, {}, 1, "DATA.BIN", {}},
        {"a file, replaced", entry::file, {"y"}, 1, "DATA.BIN", {}},
        {"a dangling link, replaced", entry::dangling_link, {"y"}, 1, "DATA.BIN", {}},
        {"a link to a file, replaced", entry::link_to_file, {"y"}, 1, "DATA.BIN", {}},
        {"a link to a file, another name",
         entry::link_to_file,
         {"n", "OTHER.BIN\r"},
         1,
         "OTHER.BIN",
         {}},
        {"a link to /dev/zero, replaced", entry::link_to_zero, {"y"}, 1, "DATA.BIN", {}},
        {"a FIFO, replaced", entry::fifo, {"y"}, 1, "DATA.BIN", {}},
        {"a FIFO, given up", entry::fifo, {"n", "\r"}, -1, nullptr, {"FCCannot create file"}},
        {"a directory, which stays", entry::directory, {"y"}, 1, "temporary", {}},
    };
    namespace fs = std::filesystem;
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fs::create_directories(dir / "outside");
        write_file(dir / "outside" / "file", "outside data");
        fs::create_directories(dir / "work");
        fs::current_path(dir / "work");
        switch (c.at) {
            case entry::nothing:
                break;
            case entry::file:
                write_file("DATA.BIN", "old");
                break;
            case entry::dangling_link:
                fs::create_symlink("../outside/x", "DATA.BIN");
                break;
            case entry::link_to_file:
                fs::create_symlink("../outside/file", "DATA.BIN");
                break;
            case entry::link_to_zero:
                fs::create_symlink("/dev/zero", "DATA.BIN");
                break;
            case entry::fifo:
                ASSERT_EQ(mkfifo("DATA.BIN", 0600), 0);
                break;
            case entry::directory:
                fs::create_directory("DATA.BIN");
                break;
        }
        const fs::file_status before = fs::symlink_status("DATA.BIN");
        answers = c.answers;
        script = {"TDBDATA.BIN", "Nnew data", "TC"};

        EXPECT_EQ(run_download(), c.result);
        EXPECT_EQ(our_packets(), c.ours);
        EXPECT_EQ(next_answer, c.answers.size());
        EXPECT_EQ(!questions.empty() && asked(0, "ファイルは既に存在します"),
                  c.at != entry::nothing);

        std::string received = c.received_in == nullptr ? "" : c.received_in;
        if (received == "temporary") {
            ASSERT_NE(bplus.local_file_name, nullptr);
            EXPECT_STRNE(bplus.local_file_name, "DATA.BIN");
            received = bplus.local_file_name;
        }
        if (!received.empty()) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(received)));
            EXPECT_EQ(read_file(received), "new data");
        }
        if (received != "DATA.BIN") {
            // Not replaced: the entry is what it was.
            EXPECT_EQ(fs::symlink_status("DATA.BIN").type(), before.type());
        }
        std::vector<std::string> outside;
        for (const auto& e : fs::directory_iterator(dir / "outside"))
            outside.push_back(e.path().filename().string());
        EXPECT_EQ(outside, std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(dir / "outside" / "file"), "outside data");
        fs::current_path(dir);
    }
}

// The download directory takes the host's file, however the host names it;
// nothing lands in the current directory or outside. A name with no DOS
// form, or one that cannot be made, becomes a temporary name there.
TEST_F(DownloadTest, DownloadDirectoryTakesTheHostsFile) {
    struct dir_case {
        const char* dir;       // as the user gave it
        const char* host;      // the host's name
        const char* landed;    // "DIR/*" for a temporary name in DIR
        bool directory_there;  // a directory stands under the host's name, replaced: "y"
    };
    const std::vector<dir_case> cases = {
        {"dl", "DATA.BIN", "dl/DATA.BIN", false},
        {"dl/", "DATA.BIN", "dl/DATA.BIN", false},
        {"in/dl", "../../DATA.BIN", "in/dl/DATA.BIN", false},
        {"dl", "/etc/data.bin", "dl/data.bin", false},
        {"dl", "C:\\X\\DATA.BIN", "dl/DATA.BIN", false},
        {"dl", ".profile", "dl/*", false},
        {"in/dl", "DATA.BIN", "in/dl/*", true},
        {"new", "DATA.BIN", "new/DATA.BIN", false},  // not there yet: made
    };
    namespace fs = std::filesystem;
    for (const dir_case& c : cases) {
        for (bool absolute : {false, true}) {
            SCOPED_TRACE(std::string(c.dir) + " " + c.host + (absolute ? " absolute" : ""));
            TearDown();
            SetUp();
            fs::create_directories(dir / "work" / "dl");
            fs::create_directories(dir / "work" / "in" / "dl");
            fs::current_path(dir / "work");
            const std::string landed = c.landed;
            const bool temporary = landed.back() == '*';
            const std::string in = landed.substr(0, landed.rfind('/'));
            if (c.directory_there) fs::create_directory(in + "/" + c.host);
            answers = {"y"};
            const std::string given = absolute ? (dir / "work" / c.dir).string() : c.dir;
            bplus.download_dir = given.c_str();
            script = {std::string("TDB") + c.host, "Nnew data", "TC"};
            EXPECT_EQ(run_download(), 1);
            bplus.download_dir = nullptr;
            std::vector<fs::path> left;
            for (const auto& e : fs::recursive_directory_iterator(dir))
                if (e.is_regular_file()) left.push_back(e.path());
            ASSERT_EQ(left.size(), 1u) << left.front();
            EXPECT_EQ(read_file(left[0]), "new data");
            EXPECT_EQ(left[0].parent_path(), dir / "work" / in);
            const std::string name = left[0].filename().string();
            if (temporary) {
                EXPECT_TRUE(name.size() == 12 && name.rfind("TS", 0) == 0 &&
                            name.substr(8) == ".TMP")
                    << name;
            } else {
                EXPECT_EQ(name, landed.substr(in.size() + 1));
            }
            fs::current_path(dir);
        }
    }
}

// ---- a file shorter than announced -----------------------------------------------

class ShortFileTest : public DownloadTest {
   protected:
    inline static std::vector<std::string> told;  // the screen at each message box

    // The host's tick, and a key for the message box when one stands.
    static void tick_and_read_box() {
        host_tick();
        if (fake_keys_pending() != 0) return;
        std::string screen = screen_utf8();
        if (screen.find("予告のサイズより") == std::string::npos) return;
        told.push_back(screen);
        fake_keys("x");
    }
};

TEST_F(ShortFileTest, TcBeforeOrAfterTheAnnouncedSizeIsToldAndTheFileKept) {
    struct short_case {
        const char* name;
        bool with_ti;
        size_t announced;
        size_t sent;
        const char* told;  // what the box says, or null
    };
    const short_case cases[] = {
        // columns: name, with_ti, announced, sent, told
        {"short", true, 256, 200, "短いまま終わりました"},
        {"nothing sent", true, 256, 0, "短いまま終わりました"},
        {"whole", true, 256, 256, nullptr},
        {"a byte longer", true, 955, 956, "長くなりました"},
        {"no TI", false, 0, 200, nullptr},
    };
    for (const short_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        told.clear();
        set_vector(vector_user_tick, tick_and_read_box);
        const std::string body = pattern(c.sent);
        script = {"TDBDATA.BIN"};
        if (c.with_ti) script.push_back(ti_packet_b(std::to_string(c.announced), "DATA.BIN"));
        if (c.sent > 0) script.push_back("N" + body);
        script.push_back("TC");

        EXPECT_EQ(run_download(), 1);
        EXPECT_EQ(read_file("DATA.BIN"), body);
        EXPECT_TRUE(our_packets().empty());
        ASSERT_EQ(told.size(), c.told ? 1u : 0u);
        if (c.told) {
            const std::string figures = std::string(c.told) + ": " + std::to_string(c.sent) + "/" +
                                        std::to_string(c.announced) + " bytes";
            EXPECT_NE(told[0].find(figures), std::string::npos) << told[0];
        }
    }
}

// In the transfer window, the download marks the block check it runs with.
TEST_F(DownloadTest, TheWindowMarksTheCheckInUse) {
    for (uint16_t crc : {1, 0}) {
        SCOPED_TRACE(crc);
        TearDown();
        SetUp();
        crc_mode = crc;
        ASSERT_EQ(transfer_window_open(), 0);
        script = {"TDBDATA.BIN", "Nabc", "TC"};
        EXPECT_EQ(run_download(), 1);
        const std::string top = fake_screen_row(scr.screen_rows - 9);
        EXPECT_NE(top.find(crc ? check_mark_crc : check_mark_checksum), std::string::npos);
        EXPECT_EQ(top.find(crc ? check_mark_checksum : check_mark_crc), std::string::npos);
        transfer_window_close();
    }
}

// ---- the host starts the file again ---------------------------------------------

TEST_F(DownloadTest, RestartEmptiesTheFileOrMovesToATemporaryOne) {
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replace" : "new file");
        TearDown();
        SetUp();
        answers = {replace ? "y" : "n"};
        script = {"TDBDATA.BIN", ti_packet_b("10", "DATA.BIN"), "Nfirst half", "Tf", "N0123456789",
                  "TC"};

        EXPECT_EQ(run_download(), 1);
        EXPECT_TRUE(asked(0, "同名のファイルがあります"));
        EXPECT_EQ(our_acks(), "123456");  // the Tf acknowledged once the new file is open
        ASSERT_NE(bplus.local_file_name, nullptr);
        if (replace) {
            EXPECT_STREQ(bplus.local_file_name, "DATA.BIN");
            EXPECT_EQ(read_file("DATA.BIN"), "0123456789");
        } else {
            // The first data stays where it was; the new run went to a fresh name.
            EXPECT_EQ(read_file("DATA.BIN"), "first half");
            EXPECT_STRNE(bplus.local_file_name, "DATA.BIN");
            EXPECT_EQ(read_file(bplus.local_file_name), "0123456789");
        }
    }
}

// ---- failures -----------------------------------------------------------------

enum class setup_kind { plain, no_directory, full_disk };

struct failure_case {
    const char* name;
    setup_kind setup;
    std::vector<std::string> script;
    std::vector<std::string> answers;
    std::vector<std::string> ours;  // TSUBAME's packets: its failure packet, if any
    std::string acks;
    bool delete_asked;
    bool file_left;  // DATA.BIN afterwards
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class DownloadFailureTest : public DownloadTest,
                            public ::testing::WithParamInterface<failure_case> {};

TEST_P(DownloadFailureTest, FailsWithItsPacketAndOffersToDelete) {
    const failure_case& c = GetParam();
    std::string name = "DATA.BIN";
    if (c.setup == setup_kind::no_directory) {
        // A directory that is gone: nothing can be created in it, not even
        // a temporary file.
        std::filesystem::create_directory("gone");
        std::filesystem::current_path("gone");
        std::filesystem::remove(dir / "gone");
    } else if (c.setup == setup_kind::full_disk) {
        if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
        std::filesystem::create_symlink("/dev/full", "DATA.BIN");
    }
    script = c.script;
    answers = c.answers;

    EXPECT_EQ(run_download(), -1);
    EXPECT_EQ(our_packets(), c.ours);
    EXPECT_EQ(our_acks(), c.acks);
    EXPECT_TRUE(checks_ok());
    EXPECT_EQ(next_answer, c.answers.size());
    bool delete_asked =
        !questions.empty() &&
        questions.back().find("受信途中のファイルを削除しますか") != std::string::npos;
    EXPECT_EQ(delete_asked, c.delete_asked);
    if (c.setup != setup_kind::no_directory) {
        EXPECT_EQ(std::filesystem::is_symlink(name) || std::filesystem::exists(name), c.file_left);
    }
    std::filesystem::current_path(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Download, DownloadFailureTest,
    ::testing::Values(failure_case{"UnknownPacket",
                                   setup_kind::plain,
                                   {"TDBDATA.BIN", "Nabc", "Xwhat"},
                                   {"y"},
                                   {"FNUnknown packet"},
                                   "12",
                                   true,
                                   false},
                      failure_case{"PacketWithoutTypeLetter",
                                   setup_kind::plain,
                                   {"TDBDATA.BIN", ""},
                                   {"n"},
                                   {"FNUnknown packet"},
                                   "1",
                                   true,
                                   true},
                      failure_case{"UploadRequestInsideADownload",
                                   setup_kind::plain,
                                   {"TDBDATA.BIN", "Nabc", "TUAother"},
                                   {"n"},
                                   {"FNInvalid T Packet"},
                                   "12",
                                   true,
                                   true},
                      failure_case{"TPacketCutShort",
                                   setup_kind::plain,
                                   {"TDBDATA.BIN", "T"},
                                   {"y"},
                                   {"FNInvalid T Packet"},
                                   "1",
                                   true,
                                   false},
                      failure_case{"HostsFailurePacket",
                                   setup_kind::plain,
                                   {"TDBDATA.BIN", "Nabc", "FAborted"},
                                   {"n"},
                                   {},
                                   "123",  // the host's failure packet is acknowledged
                                   true,
                                   true},
                      failure_case{"CannotCreateFile",
                                   setup_kind::no_directory,
                                   {"TDBDATA.BIN", "Nabc", "TC"},
                                   {},
                                   {"FCCannot create file"},
                                   "",
                                   false,
                                   false},
                      failure_case{"DiskFull",
                                   setup_kind::full_disk,
                                   {"TDBDATA.BIN", "Nabc", "TC"},
                                   // Not the host's name, a link now taken for a name
                                   // in use, but the user's own choice of the device;
                                   // then keep what there is.
                                   {"n", "/dev/full\r", "y", "n"},
                                   {"FEWrite failure"},
                                   "1",
                                   true,
                                   true}),
    [](const ::testing::TestParamInfo<failure_case>& p) { return std::string(p.param.name); });

// The cancel key while the next packet is awaited ends the download; the
// file is closed and the delete question asked.
TEST_F(DownloadTest, CancelKeyWhileWaiting) {
    script = {"TDBDATA.BIN", "Nabc"};  // then the host says nothing more
    answers = {"y"};
    on_our_ack = [](char digit) {
        if (digit == '2') fake_key(space_key);
    };
    EXPECT_EQ(run_download(), -1);
    EXPECT_TRUE(our_packets().empty());  // the session sends the cancel packet
    EXPECT_TRUE(asked(0, "受信途中のファイルを削除しますか"));
    EXPECT_FALSE(std::filesystem::exists("DATA.BIN"));
}

}  // namespace
