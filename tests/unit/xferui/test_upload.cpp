// The upload over the fake machine: data packets of the agreed block size
// through the send-ahead window, the TI packet when agreed, "TC" and its
// acknowledgement, a file the host names that is not there, a resumed
// upload, and the failures.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bplus/state.h"
#include "transfer_fixture.h"

namespace {

using namespace xfer;

// 15 March 1994 13:45:30 as DOS words, and as the TI packet's numbers.
constexpr uint16_t file_date = ((1994 - 1980) << 9) | (3 << 5) | 15;
constexpr uint16_t file_time = (13 << 11) | (45 << 5) | (30 / 2);
const std::string file_when = "19940315 49530 19940315 49530 ";

class UploadTest : public TransferTest {
   protected:
    static void make_file(const char* name, const std::string& bytes) {
        write_file(name, bytes);
        dos_file* f = dos_open(name, "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(dos_set_file_time(f, file_date, file_time), 0);
        dos_close(f);
    }

    // The host's TU packet, received; then the upload it asks for.
    static int16_t run_upload(const std::string& tu) {
        script = {tu};
        packet_buffer* p = first_packet();
        if (p == nullptr) return -99;
        return upload(p, nullptr);
    }

    static std::string ti_of(size_t size, const std::string& name) {
        return "TIA" + std::string(1, '\0') + std::to_string(size) + " -540 " + file_when +
               static_cast<char>(name.size()) + name;
    }

    // The data of the N packets, joined, and their lengths.
    static std::string data_sent(std::vector<size_t>* lengths) {
        std::string joined;
        for (const std::string& p : our_packets()) {
            if (p.empty() || p[0] != 'N') continue;
            joined += p.substr(1);
            if (lengths) lengths->push_back(p.size() - 1);
        }
        return joined;
    }
};

TEST_F(UploadTest, FileGoesInBlockSizePacketsBetweenTiAndTc) {
    struct upload_case {
        const char* name;
        int16_t block_units;
        int16_t file_info_agreed;
        size_t size;
        std::vector<size_t> lengths;
    };
    const std::vector<upload_case> cases = {
        {"1025 bytes in blocks of 8", 8, 1, 1025, {1024, 1}},
        {"1025 bytes in blocks of 4", 4, 1, 1025, {512, 512, 1}},
        {"exactly two blocks", 8, 1, 2048, {1024, 1024}},
        {"no TI when not agreed", 8, 0, 700, {700}},
        {"an empty file", 8, 1, 0, {}},
        {"a block size beyond the buffer", 20, 1, 2100, {1024, 1024, 52}},
    };
    for (const upload_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        bplus.agreed_block_size = c.block_units;
        bplus.agreed_file_info = c.file_info_agreed;
        std::string body = pattern(c.size);
        make_file("DATA.TXT", body);

        EXPECT_EQ(run_upload("TUADATA.TXT"), 1);
        EXPECT_EQ(our_acks(), "1");  // the TU
        std::vector<std::string> ours = our_packets();
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours.back(), "TC");
        if (c.file_info_agreed) {
            EXPECT_EQ(ours.front(), ti_of(c.size, "DATA.TXT"));
        } else {
            EXPECT_EQ(ours.front().substr(0, 1), "N");
        }
        std::vector<size_t> lengths;
        EXPECT_EQ(data_sent(&lengths), body);
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_TRUE(checks_ok());
        // send_ahead 1: two packets at most stand unacknowledged, and a
        // longer file uses both.
        EXPECT_LE(most_unacked, 2);
        if (ours.size() >= 3) {
            EXPECT_EQ(most_unacked, 2);
        }
        EXPECT_TRUE(questions.empty());
    }
}

TEST_F(UploadTest, MissingFileAsksForAnotherName) {
    struct missing_case {
        const char* name;
        std::vector<std::string> answers;
        int16_t result;
        std::vector<std::string> ours;  // TSUBAME's packets
    };
    const std::string real = pattern(300);
    const std::vector<missing_case> cases = {
        {"a typed name that exists", {"REAL.TXT\r"}, 1, {"N" + real, "TC"}},
        {"a second try", {"GONE.TXT\r", "REAL.TXT\r"}, 1, {"N" + real, "TC"}},
        {"an empty answer", {"\r"}, -1, {"FMFile not found"}},
        {"Esc", {"\x1b"}, -1, {"FMFile not found"}},
    };
    for (const missing_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        make_file("REAL.TXT", real);
        answers = c.answers;

        EXPECT_EQ(run_upload("TUANOPE.TXT"), c.result);
        EXPECT_EQ(next_answer, c.answers.size());
        ASSERT_FALSE(questions.empty());
        EXPECT_NE(questions[0].find("ファイル名再入力"), std::string::npos);
        // No TI for a typed name: what was prepared belonged to the host's.
        EXPECT_EQ(our_packets(), c.ours);
        EXPECT_EQ(our_acks(), c.result == 1 ? "1" : "");
        if (c.result == 1) {
            EXPECT_STREQ(bplus.local_file_name, "REAL.TXT");
        }
    }
}

// Under the host's name only an ordinary file of its own is sent: anything
// else is a name that cannot be used, as a missing file is, and nothing of
// it is opened (a FIFO would not answer, /dev/zero would never end). The
// user may still name it; the host may not.
TEST_F(UploadTest, OnlyAnOrdinaryFileGoesOutUnderTheHostsName) {
    namespace fs = std::filesystem;
    struct entry_case {
        const char* name;
        void (*make)();
    };
    const entry_case cases[] = {
        {"a link to a file", [] { fs::create_symlink("REAL.TXT", "DATA.BIN"); }},
        {"a dangling link", [] { fs::create_symlink("gone/x", "DATA.BIN"); }},
        {"a link to /dev/zero", [] { fs::create_symlink("/dev/zero", "DATA.BIN"); }},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("DATA.BIN", 0600), 0); }},
        {"a directory", [] { fs::create_directory("DATA.BIN"); }},
    };
    const std::string real = pattern(300);
    for (const entry_case& c : cases) {
        for (const char* request : {"TUADATA.BIN", "TuA0 0 DATA.BIN", "TuA100 0 DATA.BIN"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + request);
            TearDown();
            SetUp();
            make_file("REAL.TXT", real);
            c.make();
            answers = {"\x1b"};
            script = {request};
            packet_buffer* p = first_packet();
            ASSERT_NE(p, nullptr);
            const bool resume = request[1] == 'u';
            EXPECT_EQ(resume ? upload_resume_packet(p) : upload(p, nullptr), -1);
            EXPECT_EQ(next_answer, 1u);
            ASSERT_FALSE(questions.empty());
            EXPECT_NE(questions[0].find("ファイル名再入力"), std::string::npos);
            // A resume leaves the failure packet to the session, as for a missing file.
            EXPECT_EQ(our_packets(), resume ? std::vector<std::string>{}
                                            : std::vector<std::string>{"FMFile not found"});
        }
    }
    // The link, named by the user, is taken as named.
    TearDown();
    SetUp();
    make_file("REAL.TXT", real);
    fs::create_symlink("REAL.TXT", "DATA.BIN");
    answers = {"DATA.BIN\r"};
    EXPECT_EQ(run_upload("TUADATA.BIN"), 1);
    EXPECT_EQ(our_packets(), (std::vector<std::string>{"N" + real, "TC"}));
}

// A resumed upload starts where the file stands.
TEST_F(UploadTest, ResumedUploadSendsFromItsPosition) {
    std::string body = pattern(8000);
    make_file("RES.BIN", body);
    ASSERT_EQ(make_local_name("RES.BIN"), 0);
    dos_file* f = dos_open("RES.BIN", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dos_seek(f, 5000, 0), 5000);

    EXPECT_EQ(upload(nullptr, f), 1);
    std::vector<size_t> lengths;
    EXPECT_EQ(data_sent(&lengths), body.substr(5000));
    EXPECT_EQ(lengths, (std::vector<size_t>{1024, 1024, 952}));
    EXPECT_EQ(our_packets().back(), "TC");
    EXPECT_EQ(our_acks(), "");
}

// The host's "Tu" whose check matches the first bytes of the local file:
// the data goes on from there, after a TI for the whole file.
TEST_F(UploadTest, ResumeRequestContinuesAfterTheSharedBytes) {
    std::string body = pattern(3000);
    make_file("RES.BIN", body);
    script = {"TuA2000 " + std::to_string(crc16(body.substr(0, 2000))) + " RES.BIN"};
    packet_buffer* p = first_packet();
    ASSERT_NE(p, nullptr);

    EXPECT_EQ(handle_t_packet(p, 0, nullptr), 1);
    std::vector<std::string> ours = our_packets();
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0], ti_of(3000, "RES.BIN"));
    EXPECT_EQ(ours[1], "N" + body.substr(2000));
    EXPECT_EQ(ours[2], "TC");
}

TEST_F(UploadTest, ReadFailureEndsWithoutTc) {
    // Reading a process's memory from address 0 fails with an I/O error.
    // The host's name is no link to it, so the user names it.
    std::filesystem::create_symlink("/proc/self/mem", "BAD.BIN");
    dos_file* probe = dos_open("BAD.BIN", "rb");
    if (probe == nullptr) GTEST_SKIP() << "no /proc/self/mem";
    dos_close(probe);
    answers = {"BAD.BIN\r"};

    EXPECT_EQ(run_upload("TUABAD.BIN"), -1);
    std::vector<std::string> ours = our_packets();
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.back(), "FEFile read failure");
    for (const std::string& d : ours) EXPECT_NE(d, "TC");
}

// The cancel key while waiting for room in the window (pressed before the
// host's acknowledgement comes): "ATransfer cancelled", once the host has
// acknowledged what it holds, and the cancel code.
TEST_F(UploadTest, CancelWhileWaitingForTheWindow) {
    make_file("DATA.TXT", pattern(5000));
    on_our_packet = [](const std::string& data) {
        if (data.size() > 1000) fake_key(space_key);
    };

    EXPECT_EQ(run_upload("TUADATA.TXT"), code_cancel);
    std::vector<std::string> ours = our_packets();
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(ours.back(), "FATransfer cancelled");
    EXPECT_EQ(ours.size(), 3u);  // TI, one data packet, the failure packet
    EXPECT_EQ(bplus.fail_state, fail_sent);
}

// The host takes "TU" and then falls silent. TSUBAME asks with ENQ ENQ after
// every 16 seconds of silence; the 16th unanswered pair ends the upload with
// its failure packet, in bounded time, instead of waiting for the space bar.
TEST_F(UploadTest, SilentHostEndsTheUploadAtTheEnqLimit) {
    make_file("DATA.TXT", pattern(5000));
    on_our_packet = [](const std::string&) { unacked = 0; };  // never acknowledged

    EXPECT_EQ(run_upload("TUADATA.TXT"), code_too_many_naks);
    std::vector<std::string> ours = our_packets();
    ASSERT_EQ(ours.size(), 3u);  // TI, one data packet ahead of the one waiting, the failure
    EXPECT_EQ(ours.back(), "FATransfer cancelled");
    size_t pairs = 0;
    for (size_t at = wire.find("\x05\x05"); at != std::string::npos;
         at = wire.find("\x05\x05", at + 2))
        ++pairs;
    EXPECT_EQ(pairs, 16u);
    EXPECT_EQ(bplus.fail_state, fail_sent);
    EXPECT_GE(fake_now_ms(), 16u * 15000);
    EXPECT_LE(fake_now_ms(), 17u * 16000 + 1000);
}

TEST_F(UploadTest, FileSizeKeepsThePosition) {
    write_file("SIZE.BIN", pattern(1234));
    dos_file* f = dos_open("SIZE.BIN", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dos_seek(f, 100, 0), 100);
    EXPECT_EQ(file_size_of(f), 1234);
    EXPECT_EQ(dos_seek(f, 0, 1), 100);
    dos_close(f);
}

}  // namespace
