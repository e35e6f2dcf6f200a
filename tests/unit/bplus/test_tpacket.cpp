// T packets over the fake machine: their dispatch in and out of a download,
// the file information of "TI", the end of a download, the host's name and
// the host's request to resume an upload.
#include <cstring>
#include <string>
#include <vector>

#include "bplus/state.h"
#include "platform/dos.h"
#include "session_host.h"

using namespace shost;

namespace {

// The second number is -540 written as an unsigned 32-bit value: 4294967296 - 540 = 4294966756.
// The date reads as year, month and day in decimal, and the time is in seconds since midnight: 12
// * 3600 + 34 * 60 + 56 = 45296. The NUL is added on its own because a literal given to
// std::string ends at its first NUL.
const std::string ti_good = std::string("TIB") + '\0' +
                            "2048 4294966756 19941231 45296 19941231 45296 " + '\x07' + "FOO.BIN";
// 31 December 1994, 12:34:56 in DOS words.
constexpr uint16_t ti_date = 31 + 12 * 32 + (1994 - 1980) * 512;
// DOS keeps seconds in units of two, so 56 becomes 28 and the word is 28 + 1088 + 24576 = 25692.
// An odd second would not survive this form; 56 is even, so the comparison with the file's time
// can be exact.
constexpr uint16_t ti_time = 56 / 2 + 34 * 32 + 12 * 2048;

// Builds a packet for calling the parser directly, without the line or the pool. The braces zero
// the buffer first, so nothing stale follows the data. The data must fit p.data, since its size is
// not checked here.
packet_buffer packet_of(const std::string& data) {
    packet_buffer p{};
    p.sequence = '1';
    p.length = static_cast<uint16_t>(data.size());
    std::memcpy(p.data, data.data(), data.size());
    return p;
}

// As a "+" exchange leaves the link, but with no send-ahead, so that a
// packet of ours standing unacknowledged would hold the next one back.
class TPacketTest : public HostTest {
   protected:
    // The base fixture goes first and the link's values are laid over it. Tests that loop over
    // cases call TearDown() and SetUp() themselves, so whatever a case needs beyond this state has
    // to be set after that call.
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(packet_pool_init(), 0);
        crc_mode = 1;
        select_quote_set(1);
        bplus.send_ahead = 0;
        bplus.agreed_block_size = 8;
        bplus.agreed_file_info = 1;
    }

    // The host's next packet, as TSUBAME received it.
    static packet_buffer* receive(const std::string& data) {
        // The digit follows bplus.packet_no and the check follows crc_mode, so the frame suits the
        // link as it stands at the call. A test that changes either must do so before calling
        // this.
        fake_line_push(0, frame(static_cast<char>(next_seq(bplus.packet_no)), data, crc_mode != 0));
        return receive_packet(rx_wait_dle);
    }

    // Returns 0 and leaves *time alone when the file can't be opened, so the caller sets its time
    // beforehand. No DOS date is 0, because days and months count from 1, and a missing file
    // therefore never passes for a dated one.
    static uint16_t file_date(const char* name, uint16_t* time) {
        uint16_t date = 0;
        dos_file* f = dos_open(name, "rb");
        if (f == nullptr) return 0;
        dos_get_file_time(f, &date, time);
        dos_close(f);
        return date;
    }
};

// Numbers holds just the leading values worth comparing: an empty list compares none. A null
// file_name marks a packet that must be rejected, and its name, type and compression are not
// looked at.
struct ti_case {
    const char* name;
    std::string data;
    int16_t result;
    std::vector<int32_t> numbers;  // as far as they matter
    const char* file_name;         // a good packet's
};

// The numbers are signed 32-bit, so 4294966756 has to come out as -540, the same as the "-540"
// spelled out in the second row. In the row whose name runs past the end, the length byte says 9
// but three letters follow.
const ti_case ti_cases[] = {
    {"good", ti_good, 0, {2048, -540, 19941231, 45296, 19941231, 45296}, "FOO.BIN"},
    {"negative numbers",
     std::string("TIA") + '\0' + "-5 -540 -1 -2 -3 -4 " + '\x01' + "x",
     0,
     {-5, -540, -1, -2, -3, -4},
     "x"},
    {"cut short after the fourth number",
     std::string("TIB") + '\0' + "2048 4294966756 19941231 45296 ",
     -1,
     {2048},
     nullptr},
    {"name runs past the end",
     std::string("TIB") + '\0' + "2048 0 19941231 45296 19941231 45296 " + '\x09' + "FOO",
     -1,
     {2048},
     nullptr},
    {"minus after digits",
     std::string("TIB") + '\0' + "20-48 0 1 2 3 4 " + '\x01' + "x",
     -1,
     {},
     nullptr},
    {"stray letter",
     std::string("TIB") + '\0' + "2048 0x 1 2 3 4 " + '\x01' + "x",
     -1,
     {2048},
     nullptr},
};

// One blank ends each number: the name's length byte that follows may be
// any value, the blank (a 32-byte name), "-" or a digit among them.
TEST_F(TPacketTest, TiNameOfAnyLengthIsTaken) {
    // As characters 32 is the blank, 45 is "-", and 48 and 57 are "0" and "9"; 255 is the most a
    // length byte can say. A parser that skipped a run of blanks would swallow the length 32 and
    // take "A" as the length.
    for (size_t n : {1, 31, 32, 33, 45, 48, 57, 255}) {
        SCOPED_TRACE(n);
        std::string name(n, 'N');
        for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>('A' + i % 26);
        packet_buffer p =
            packet_of(std::string("TIB") + '\0' + "7 -540 19941231 45296 19941231 45296 " +
                      static_cast<char>(n) + name);
        EXPECT_EQ(parse_ti_packet(&p), 0);
        EXPECT_EQ(bplus.file_info.valid, 1);
        EXPECT_EQ(bplus.file_info.numbers[5], 45296);
        EXPECT_EQ(bplus.file_info.name[0], n);
        // Comparing with a C string also demands a terminator after the name. For 255 letters that
        // is the 257th byte of the field, after the length byte and the letters.
        EXPECT_EQ(reinterpret_cast<const char*>(bplus.file_info.name + 1), name);
    }
}

TEST_F(TPacketTest, ParsesTiPackets) {
    for (const ti_case& c : ti_cases) {
        SCOPED_TRACE(c.name);
        // Set beforehand so that a rejected packet has to clear it; otherwise a flag left by an
        // earlier good packet would vouch for half-read numbers.
        bplus.file_info.valid = 1;
        packet_buffer p = packet_of(c.data);
        EXPECT_EQ(parse_ti_packet(&p), c.result);
        EXPECT_EQ(bplus.file_info.valid, c.result == 0 ? 1 : 0);
        // Rejected packets are compared too: the numbers read before the fault stay stored, so
        // 2048 is there although valid is 0.
        for (size_t i = 0; i < c.numbers.size(); ++i)
            EXPECT_EQ(bplus.file_info.numbers[i], c.numbers[i]);
        if (c.file_name != nullptr) {
            EXPECT_EQ(bplus.file_info.data_type, static_cast<uint8_t>(c.data[2]));
            EXPECT_EQ(bplus.file_info.compression, 0);
            EXPECT_EQ(static_cast<size_t>(bplus.file_info.name[0]), std::strlen(c.file_name));
            EXPECT_STREQ(reinterpret_cast<const char*>(bplus.file_info.name + 1), c.file_name);
        }
    }
}

struct dispatch_case {
    const char* name;
    std::string data;
    int in_download;
    // 2 is a TI taken, 3 a Tf inside a download and -1 a refusal. A transfer run to its end gives
    // 1, as the later tests show.
    int16_t result;
    std::string answer;  // "A" acknowledged, else the data of our one packet, or nothing
};

const std::string invalid = "FNInvalid T Packet";

// A TD or TU that lacks a name fails without a packet of ours, unlike a subtype that is out of
// place. TC inside a download is not among the rows, because it needs an open file to close.
const dispatch_case dispatch_cases[] = {
    {"TI outside a transfer", ti_good, 0, 2, "A"},
    {"TC outside a transfer", "TC", 0, -1, invalid},
    {"Tf outside a transfer", "Tf", 0, -1, invalid},
    {"unknown subtype outside a transfer", "TX", 0, -1, invalid},
    {"no subtype", "T", 0, -1, invalid},
    {"TD without a name", "TDB", 0, -1, ""},
    {"TU without a name", "TUA", 0, -1, ""},
    {"TI in a download", ti_good, 1, 2, "A"},
    {"Tf in a download", "Tf", 1, 3, ""},
    {"TD in a download", "TDBx.txt", 1, -1, invalid},
    {"TU in a download", "TUAx.txt", 1, -1, invalid},
    {"Tu in a download", "TuA0 0 x.txt", 1, -1, invalid},
    {"unknown subtype in a download", "TX", 1, -1, invalid},
};

TEST_F(TPacketTest, DispatchesBySubtype) {
    for (const dispatch_case& c : dispatch_cases) {
        SCOPED_TRACE(c.name);
        // The framework sets up once per test, not once per row. Starting afresh brings the digits
        // back to their beginning, which is why each acknowledgement below can be expected to
        // carry "1".
        TearDown();
        SetUp();
        packet_buffer* p = receive(c.data);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(handle_t_packet(p, c.in_download, nullptr), c.result);
        sent();
        if (c.answer == "A") {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].kind, 'A');
            EXPECT_EQ(seen[0].digit, '1');
        } else {
            // Only our packets are compared here, and acknowledgements are not among them. An
            // empty answer thus means that no packet went out.
            std::vector<std::string> want;
            if (!c.answer.empty()) want.push_back(c.answer);
            EXPECT_EQ(our_packets(), want);
            EXPECT_TRUE(checks_ok());
        }
    }
}

TEST_F(TPacketTest, KeepsTheHostsNameInTheCurrentDirectory) {
    struct name_case {
        const char* host;
        const char* kept;
    } cases[] = {
        {"readme.txt", "readme.txt"},
        {"..\\..\\x.txt", "x.txt"},
        {"C:\\TMP\\a.b", "a.b"},
        {"/tmp/x", "x"},
    };
    // What is kept starts after the last slash or backslash, whichever the host uses, so neither a
    // drive nor a parent directory gets through.
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.host);
        const uint8_t* text = reinterpret_cast<const uint8_t*>(c.host);
        ASSERT_EQ(set_t_filename(text, static_cast<int>(std::strlen(c.host))), 0);
        EXPECT_STREQ(bplus.host_file_name, c.kept);
    }
    // The length decides, not the text: "y" with length 0 is refused. The name still held is that
    // of the last row above, so the next check depends on the order of the rows.
    EXPECT_EQ(set_t_filename(reinterpret_cast<const uint8_t*>("y"), 0), -1);
    EXPECT_STREQ(bplus.host_file_name, "x");  // kept
}

// "TD" starts the download under the confined name; its "TI" and "TC"
// come back here, and the finished file gets the TI's date and time.
TEST_F(TPacketTest, DownloadEndsWithTheFileDated) {
    struct download_case {
        const char* name;
        std::string ti;
        // A TI that can't be parsed does not stop the download: it is acknowledged, the file is
        // completed and the result is still 1. Just the date and time are not applied.
        bool dated;
    } cases[] = {
        {"TI read whole", ti_good, true},
        {"TI cut short", std::string("TIB") + '\0' + "5 4294966756 19941231 45296 ", false},
    };
    for (const download_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Two levels down, so that a name that escaped would still land in the test's directory.
        std::filesystem::path here = dir / "a" / "b";
        std::filesystem::create_directories(here);
        std::filesystem::current_path(here);
        // The TD itself takes digit 1, so the host goes on with 2, 3 and 4, each sent once the
        // packet before it is acknowledged. The frames carry the CRC because SetUp turned it on.
        script = {send(frame('2', c.ti, true), ack('1')),
                  send(frame('3', "Nhello", true), ack('2')),
                  send(frame('4', "TC", true), ack('3'))};
        packet_buffer* p = receive("TDB..\\..\\x.txt");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(handle_t_packet(p, 0, nullptr), 1);
        EXPECT_STREQ(bplus.host_file_name, "x.txt");
        EXPECT_EQ(read_file(here / "x.txt"), "hello");
        EXPECT_FALSE(std::filesystem::exists(dir / "x.txt"));
        EXPECT_EQ(shown(sent()), shown(ack('1') + ack('2') + ack('3') + ack('4')));
        uint16_t time = 0;
        uint16_t date = file_date("x.txt", &time);
        // Both words must match for a dated file. In the other row the file keeps a date of its
        // own, which need only differ in one of them.
        EXPECT_EQ(date == ti_date && time == ti_time, c.dated);
    }
}

TEST_F(TPacketTest, ErrorAtCloseFailsTheDownload) {
    // Linux accepts the opening of this device but fails its writes for want of space. The single
    // byte stays in the buffer, so dos_write still reports 1 and the error first shows when
    // closing flushes it.
    dos_file* f = dos_open("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dos_write(f, "x", 1), 1);
    packet_buffer* p = receive("TC");
    ASSERT_NE(p, nullptr);
    // Handling TC closes the file, so the test must not close f again.
    EXPECT_EQ(handle_t_packet(p, 1, f), -1);
    EXPECT_EQ(our_packets(), std::vector<std::string>{"FEError during close"});
}

TEST_F(TPacketTest, UploadRequestSendsTheFile) {
    write_file(dir / "a.txt", "abc");
    // With no send-ahead each packet of ours waits for its acknowledgement. This has to be on
    // before the request is handled, or the upload would stall after its first packet.
    auto_ack = true;
    packet_buffer* p = receive("TUAa.txt");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(handle_t_packet(p, 0, nullptr), 1);
    std::vector<std::string> ours = our_packets();
    ASSERT_EQ(ours.size(), 3u);
    // Only the fixed start of the TI is compared, as the rest depends on when the test wrote the
    // file.
    EXPECT_EQ(ours[0].substr(0, 4), std::string("TIA") + '\0');
    EXPECT_EQ(ours[1], "Nabc");
    EXPECT_EQ(ours[2], "TC");
    EXPECT_TRUE(checks_ok());
}

// In rows with result -1, first must equal the whole list of our packets; in rows with result 1 it
// is ignored and the data is compared instead.
struct resume_case {
    const char* name;
    size_t file_size;
    std::string request;  // after "Tu" and the data type; "CHECK" stands for the right check
    int16_t result;
    std::vector<std::string> first;  // our first packets
};

// i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0 and
// byte 256 is 1. Data sent from a wrong offset therefore does not look right by chance.
const std::string file_data = [] {
    std::string s(8000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}();

// A well-formed request that can't be honoured is answered "Fr", while one that can't be read, or
// has no name, is answered as a file not found. For the 100-byte file substr stops at its end, so
// the check is right for what exists and the length alone is the reason to refuse.
const resume_case resume_cases[] = {
    {"check matches", 8000, "4096 CHECK DATA.LZH", 1, {}},
    {"check differs", 8000, "4096 1 DATA.LZH", -1, {"Fr"}},
    {"local file shorter", 100, "4096 CHECK DATA.LZH", -1, {"Fr"}},
    {"no name", 8000, "4096 CHECK ", -1, {"FMFile not found"}},
    {"malformed length", 8000, "40x96 CHECK DATA.LZH", -1, {"FMFile not found"}},
};

TEST_F(TPacketTest, ResumesAnUploadOnlyOverSharedData) {
    for (const resume_case& c : resume_cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string local = file_data.substr(0, c.file_size);
        write_file(dir / "DATA.LZH", local);
        std::string request = c.request;
        size_t at = request.find("CHECK");
        if (at != std::string::npos)
            request.replace(at, 5, std::to_string(crc16(local.substr(0, 4096))));
        auto_ack = true;
        packet_buffer* p = receive("TuB" + request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(handle_t_packet(p, 0, nullptr), c.result);
        std::vector<std::string> ours = our_packets();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].kind, 'A');  // the request is acknowledged first
        if (c.result == 1) {
            // Joining the data packets makes the result independent of where the upload splits its
            // blocks. What must arrive is the 8000 - 4096 = 3904 bytes the host lacks.
            std::string data;
            for (const std::string& d : ours)
                if (d[0] == 'N') data += d.substr(1);
            EXPECT_EQ(data.size(), 8000u - 4096u);
            EXPECT_TRUE(data == file_data.substr(4096));
            EXPECT_EQ(ours.back(), "TC");
        } else {
            EXPECT_EQ(ours, c.first);
        }
        EXPECT_TRUE(checks_ok());
    }
}

// A resume at 0 shares nothing with the host: the whole file goes, whatever
// the check says and whatever the block check last held. A negative length
// is no place in a file.
TEST_F(TPacketTest, ResumeAtZeroSendsTheWholeFile) {
    struct zero_case {
        const char* name;
        size_t file_size;
        std::string request;
        int16_t result;
    };
    // "-5" is a readable number, so it gets "Fr" and not the file-not-found answer that a
    // malformed length gets.
    const zero_case cases[] = {
        {"an empty file", 0, "0 0 DATA.LZH", 1},
        {"an empty file, another check", 0, "0 12345 DATA.LZH", 1},
        {"a file", 3000, "0 777 DATA.LZH", 1},
        {"a negative length", 3000, "-5 0 DATA.LZH", -1},
    };
    for (const zero_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::string local = file_data.substr(0, c.file_size);
        write_file(dir / "DATA.LZH", local);
        block_check(check_start, 0x5A);  // what an earlier check left behind
        auto_ack = true;
        packet_buffer* p = receive("TuB" + c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(handle_t_packet(p, 0, nullptr), c.result);
        std::vector<std::string> ours = our_packets();
        if (c.result == 1) {
            std::string data;
            for (const std::string& d : ours)
                if (d[0] == 'N') data += d.substr(1);
            EXPECT_TRUE(data == local);
            // For an empty file the data comparison holds even if nothing was sent, so this check
            // is what keeps back() from being called on an empty list.
            ASSERT_FALSE(ours.empty());
            EXPECT_EQ(ours.back(), "TC");
        } else {
            EXPECT_EQ(ours, std::vector<std::string>{"Fr"});
        }
    }
}

TEST_F(TPacketTest, RefusedResumeEndsTheSessionCancelled) {
    // The session opens with checksummed packets, and the scripted frame is built that way, so the
    // CRC that SetUp switched on is switched off.
    crc_mode = 0;
    write_file(dir / "DATA.LZH", file_data);
    script = {send(frame('1', "TuB4096 1 DATA.LZH"), std::string{'\x10', '+', '+', '\x10', '0'})};
    EXPECT_EQ(bplus_session(&default_session_options), -1);
    // The refusal does not take the place of the session's own failure packet: both go out, in
    // this order, before the clean-up ends with XON.
    EXPECT_EQ(our_packets(), (std::vector<std::string>{"Fr", "FATransfer cancelled"}));
    EXPECT_EQ(sent().substr(sent().size() - 1), xon);
}

TEST_F(TPacketTest, RefuseResumeSendsFr) {
    EXPECT_EQ(refuse_resume(), -1);
    EXPECT_EQ(our_packets(), std::vector<std::string>{"Fr"});
    // Sending "Fr" does not count as the session's failure packet, which is how the session above
    // can still send its own afterwards.
    EXPECT_EQ(bplus.fail_state, fail_none);
}

}  // namespace
