// Packet text and the file services over the fake machine: the frames of T,
// failure and TI packets, reading numbers out of packet data, the check over
// a file's first bytes, file dates and times, decimal text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bplus/check.h"
#include "bplus/link.h"
#include "bplus/packet.h"
#include "bplus/services.h"
#include "bplus/state.h"
#include "host_frames.h"
#include "line_settings.h"
#include "platform/dos.h"
#include "platform/fake/fake.h"
#include "program_reset.h"
#include "scratch_files.h"
#include "serial/com.h"

namespace {

// The wire form of a packet under quote set 1, with the check of the mode in force.
std::string frame(char digit, const std::string& data) {
    // The check is chosen when this runs, so a test has to set crc_mode before it builds the
    // expected bytes, not only before it sends.
    return host_frames::frame(digit, data, crc_mode != 0);
}

// Builds a packet by hand for the parsing tests, without touching the pool. The length comes from
// the string object, so data may hold NUL bytes, but it must fit in the packet's data array
// because nothing here checks its size.
packet_buffer packet_of(const std::string& data) {
    packet_buffer p{};
    p.sequence = 0;
    p.length = static_cast<uint16_t>(data.size());
    std::memcpy(p.data, data.data(), data.size());
    return p;
}

// Gives each test an open line on the fake machine, a fresh packet pool and an empty working
// directory of its own, so files can be named by bare names such as DATA.BIN.
class ServicesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        reset_program_for_tests();
        ASSERT_EQ(com_open(&settings), 0);
        ASSERT_EQ(packet_pool_init(), 0);
        // Has to match the quote set that frame() assumes, or the expected wire bytes would
        // differ.
        select_quote_set(1);
        crc_mode = 0;
        bplus.send_ahead = 0;
        bplus.fail_state = fail_none;
        // Drops whatever the setup itself put on the line, so a test sees only the bytes it
        // caused.
        fake_line_take_sent(0);

        // Saved before the directory changes below, since TearDown needs it to get back.
        home = std::filesystem::current_path();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tsubame-services-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::current_path(dir);
    }

    void TearDown() override {
        // Step out of the scratch directory before deleting it; otherwise the process would be
        // left in a directory that no longer exists.
        std::filesystem::current_path(home);
        std::filesystem::remove_all(dir);
        com_close();
        test_program_reset();
    }

    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // when this returns. An existing file of that name is replaced.
    static void write_file(const char* name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }

    comm_settings_t settings = default_line_settings();
    std::filesystem::path home;
    std::filesystem::path dir;
};

// ---- packets ------------------------------------------------------------------

TEST_F(ServicesTest, TPacketFrameInBothCheckModes) {
    for (uint16_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // The packet sent in the first round still holds its buffer. Freeing it and setting the
        // numbers back to '0' lets both rounds expect digit '1'.
        free_all_buffers();
        bplus.packet_no = bplus.packet_ack = '0';
        crc_mode = mode;
        EXPECT_EQ(send_t_packet("TC"), 0);
        EXPECT_EQ(fake_line_take_sent(0), frame('1', "TC"));
        EXPECT_EQ(bplus.current_packet->sequence, '1');  // in use until acknowledged
    }
}

TEST_F(ServicesTest, FailurePacketOncePerSession) {
    // send_FP puts the F in front itself; the caller passes only the code letter and the text.
    send_FP("EWrite failure");
    EXPECT_EQ(bplus.fail_state, fail_sent);
    EXPECT_EQ(fake_line_take_sent(0), frame('1', "FEWrite failure"));

    // With fail_state at fail_sent the call sends nothing. The earlier take already emptied the
    // sent bytes, so an empty string here means no second packet.
    send_FP("ATransfer cancelled");
    EXPECT_EQ(fake_line_take_sent(0), "");

    // The next session starts afresh.
    bplus.fail_state = fail_none;
    bplus.packet_no = bplus.packet_ack = '0';
    send_FP("ATransfer cancelled");
    EXPECT_EQ(fake_line_take_sent(0), frame('1', "FATransfer cancelled"));
}

TEST_F(ServicesTest, NoFreeBufferSendsNothing) {
    // A nonzero sequence marks a buffer as in use, so this fills the whole pool.
    for (int i = 0; i < packet_pool_size; ++i) bplus.packet_pool[i].sequence = '1' + i;
    // The file exists and has the three bytes asked for below, so the -1 from resume_setup comes
    // from the full pool and not from a missing file.
    write_file("DATA.BIN", "abc");
    bplus.local_file_name = strdup("DATA.BIN");  // the transfer layers free it
    EXPECT_EQ(send_t_packet("TC"), -1);
    EXPECT_EQ(send_ti_packet(), -1);
    EXPECT_EQ(resume_setup(3), -1);
    EXPECT_EQ(fake_line_take_sent(0), "");
    // A send that finds no buffer must not use up a packet number.
    EXPECT_EQ(bplus.packet_no, '0');
}

TEST_F(ServicesTest, TextTooLongForAPacketIsRefused) {
    std::string text(packet_data_size + 1, 'x');
    EXPECT_EQ(send_t_packet(text.c_str()), -1);
    EXPECT_EQ(fake_line_take_sent(0), "");
}

TEST_F(ServicesTest, TiPacketData) {
    const char name[] = "C:\\DL\\FILE.LZH";
    bplus.file_info.data_type = 'B';
    bplus.file_info.compression = 0;
    // Dates are written as yyyymmdd and times as seconds since midnight: 13:45:30 is 13 * 3600 +
    // 45 * 60 + 30 = 49530.
    int32_t numbers[6] = {1234, file_time_zone, 19940315, 49530, 19940315, 49530};
    std::memcpy(bplus.file_info.numbers, numbers, sizeof numbers);
    // The name is stored with its length in front: 14 here, since sizeof counts the closing NUL as
    // well.
    bplus.file_info.name[0] = sizeof name - 1;
    std::memcpy(bplus.file_info.name + 1, name, sizeof name);

    ASSERT_EQ(send_ti_packet(), 0);
    // The compression value 0 travels as a raw NUL byte. It is added as a char because a literal
    // with a NUL inside would be cut off there. Each number is followed by one blank, including
    // the last, and then come the length byte and the name.
    std::string expected = std::string("TIB") + '\0' + "1234 -540 19940315 49530 19940315 49530 " +
                           static_cast<char>(sizeof name - 1) + name;
    ASSERT_NE(bplus.current_packet, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bplus.current_packet->data),
                          bplus.current_packet->length),
              expected);
    EXPECT_EQ(fake_line_take_sent(0), frame('1', expected));
}

// ---- packet text --------------------------------------------------------------

struct number_case {
    const char* data;
    std::vector<int32_t> numbers;  // parse_number results in order
    int16_t error;                 // parse_error after them
};

TEST_F(ServicesTest, ParseNumberTable) {
    // A minus is accepted only directly before the digits. In "1-2" it ends the number 1 with an
    // error, and in "- 5" the blank after it is the error, while a lone "-" at the end of the data
    // reads as 0 without one. Large values keep their low 32 bits: 99999999999 - 23 * 4294967296 =
    // 1215752191.
    const number_case cases[] = {
        {"  123 45", {123, 45, 0}, 0},  // and the end gives 0 without error
        {"-7", {-7}, 0},
        {"1-2", {1}, 1},
        {"- 5", {0}, 1},
        {"--3", {0}, 1},
        {"12a", {12}, 1},
        {"", {0}, 0},
        {"   ", {0}, 0},
        {"-", {0}, 0},
        {"-2147483648 4294967295", {INT32_MIN, -1}, 0},
        {"99999999999", {1215752191}, 0},  // wraps at 32 bits
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.data);
        packet_buffer p = packet_of(c.data);
        parse_begin(&p, 0);
        // Each call goes on where the one before stopped, so parse_error is looked at only after
        // the last number.
        for (int32_t expected : c.numbers) EXPECT_EQ(parse_number(), expected);
        EXPECT_EQ(bplus.parse_error, c.error);
    }
}

TEST_F(ServicesTest, ParseByteStopsAtTheEnd) {
    packet_buffer p = packet_of("TuAB");
    parse_begin(&p, 2);
    EXPECT_EQ(parse_byte(), 'A');
    EXPECT_EQ(parse_byte(), 'B');
    EXPECT_EQ(bplus.parse_error, 0);
    // Reading past the end gives 0 and sets parse_error, and the position stays at 4, the length
    // of the data.
    EXPECT_EQ(parse_byte(), 0);
    EXPECT_EQ(bplus.parse_error, 1);
    EXPECT_EQ(parse_position(), 4);

    parse_begin(&p, 3);  // clears the error
    EXPECT_EQ(bplus.parse_error, 0);
    EXPECT_EQ(parse_byte(), 'B');

    parse_begin(&p, 200);  // past the data: nothing to read
    EXPECT_EQ(parse_byte(), 0);
    EXPECT_EQ(bplus.parse_error, 1);
    EXPECT_EQ(parse_number(), 0);
}

TEST_F(ServicesTest, ParsePositionIsOnTheNameAfterTheNumbers) {
    packet_buffer p = packet_of("TuB10 4660  FILE.TXT");
    // The digits start at offset 3. The blank at 10 ends 4660 and is consumed, which leaves the
    // position on the second blank at 11; the name begins at 12.
    parse_begin(&p, 3);
    EXPECT_EQ(parse_number(), 10);
    EXPECT_EQ(parse_number(), 4660);
    EXPECT_EQ(bplus.parse_error, 0);
    // One blank ends the field; a second is data of the next one (a TI
    // name's length byte may be 20h), which a name's reader skips itself.
    EXPECT_EQ(parse_position(), 11);
    EXPECT_EQ(parse_byte(), ' ');
    // The parse_byte above has moved past the blank, so parsing is set back to 11 to show
    // skip_blanks passing it.
    parse_begin(&p, 11);
    skip_blanks();
    EXPECT_EQ(parse_position(), 12);
}

// A TI packet cut short after two numbers reads the rest as 0 and fails
// at the name's length byte.
TEST_F(ServicesTest, CutShortTiPacket) {
    packet_buffer p = packet_of(std::string("TIA") + '\0' + "123 -540 ");
    parse_begin(&p, 2);
    EXPECT_EQ(parse_byte(), 'A');
    // This 0 is real data, the same value parse_byte gives at the end; only parse_error tells the
    // two apart.
    EXPECT_EQ(parse_byte(), 0);
    const int32_t expected[6] = {123, -540, 0, 0, 0, 0};
    for (int32_t n : expected) EXPECT_EQ(parse_number(), n);
    EXPECT_EQ(bplus.parse_error, 0);
    EXPECT_EQ(parse_byte(), 0);
    EXPECT_EQ(bplus.parse_error, 1);
}

// ---- files --------------------------------------------------------------------

struct resume_case {
    int32_t file_size;  // -1: no file
    int32_t count;
    // The number of bytes checked, which is the smaller of file size and count: 5 for a 5-byte
    // file and a count of 100. A count of 0 still checks one byte, and -1 means failure.
    int32_t result;
};

TEST_F(ServicesTest, ResumeSetupReadsAndChecksTheFirstBytes) {
    const resume_case cases[] = {
        // columns: file_size, count, result
        {0, 10, 0},         {5, 100, 5}, {3000, 2500, 2500}, {3000, 3000, 3000},
        {3000, 1025, 1025}, {5, 0, 1},   {-1, 10, -1},
    };
    for (uint16_t mode : {0, 1}) {
        crc_mode = mode;
        for (const resume_case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "crc " << mode << " size " << c.file_size << " count " << c.count);
            std::string bytes;
            // i * 7 alone repeats every 256 bytes; i / 256 shifts each block, so byte 0 is 0 but
            // byte 256 is 1. Blocks read twice or out of order would therefore change the data.
            for (int i = 0; i < c.file_size; ++i) bytes += static_cast<char>(i * 7 + i / 256);
            // Clears the previous case's file, so that the case of size -1 really finds none.
            std::filesystem::remove("UP.DAT");
            if (c.file_size >= 0) write_file("UP.DAT", bytes);
            std::free(bplus.local_file_name);
            bplus.local_file_name = strdup("UP.DAT");

            block_check(check_start, 0x5A);  // something else in the register
            ASSERT_EQ(resume_setup(c.count), c.result);
            if (c.result > 0) {
                // Must be read before the expected value is worked out, because that runs through
                // the same register.
                uint16_t got = block_check(check_read, 0);
                const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
                // check_start already takes in the first byte, so only c.result - 1 bytes remain
                // to be added.
                block_check(check_start, b[0]);
                block_check_bytes(b + 1, c.result - 1);
                EXPECT_EQ(got, block_check(check_read, 0));
            }
            EXPECT_EQ(fake_line_take_sent(0), "");  // quick: no wait signal
        }
    }
    std::free(bplus.local_file_name);
    bplus.local_file_name = nullptr;
    // Without a file name the setup fails in the same way as for a missing file.
    EXPECT_EQ(resume_setup(10), -1);
}

TEST_F(ServicesTest, DosDateAndTimeRoundTrip) {
    write_file("DATED.TXT", "twelve bytes");
    const int32_t numbers[6] = {0, file_time_zone, 19940315, 49530, 19940315, 49530};
    ASSERT_EQ(set_file_time_from("DATED.TXT", numbers), 0);

    dos_file* f = dos_open("DATED.TXT", "rb");
    ASSERT_NE(f, nullptr);
    uint16_t date = 0, time = 0;
    ASSERT_EQ(dos_get_file_time(f, &date, &time), 0);
    dos_close(f);
    // The packed date is day + month * 32 + (year - 1980) * 512. The time below counts seconds in
    // steps of two, so 30 is stored as 15.
    EXPECT_EQ(date, 15 + 3 * 32 + 14 * 512);
    EXPECT_EQ(time, 15 + 45 * 32 + 13 * 2048);

    int32_t got[6] = {};
    ASSERT_EQ(get_file_info("DATED.TXT", got), 0);
    // The size is taken from the file, 12 bytes, not from the 0 passed in when setting the time.
    // The one stored date and time fills both pairs.
    const int32_t expected[6] = {12, -540, 19940315, 49530, 19940315, 49530};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], expected[i]) << "number " << i + 1;

    // An odd second falls to the two-second step below it.
    const int32_t odd[6] = {0, 0, 20000229, 86399, 0, 0};
    ASSERT_EQ(set_file_time_from("DATED.TXT", odd), 0);
    ASSERT_EQ(get_file_info("DATED.TXT", got), 0);
    EXPECT_EQ(got[2], 20000229);
    EXPECT_EQ(got[3], 86398);

    EXPECT_EQ(get_file_info("MISSING.TXT", got), -1);
    EXPECT_EQ(set_file_time_from("MISSING.TXT", numbers), -1);
}

TEST_F(ServicesTest, NoRealMomentLeavesTheFileAlone) {
    write_file("KEEP.TXT", "x");
    const int32_t good[6] = {0, 0, 19940315, 49530, 0, 0};
    ASSERT_EQ(set_file_time_from("KEEP.TXT", good), 0);
    // Month 13, day 0 and 30 February are no dates, and 2100 is not a leap year. The packed year
    // covers only 1980 to 2107, so the years on either side are refused, and 86400 is one past the
    // last second of a day.
    const int32_t bad[][2] = {
        {19941315, 0}, {19940300, 0},  {19940230, 0},     {21000229, 0},  {19791231, 0},
        {21080101, 0}, {-19940315, 0}, {19940315, 86400}, {19940315, -2}, {19940332, 49530},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << b[0] << " " << b[1]);
        const int32_t numbers[6] = {0, 0, b[0], b[1], 0, 0};
        EXPECT_EQ(set_file_time_from("KEEP.TXT", numbers), -1);
        int32_t got[6] = {};
        ASSERT_EQ(get_file_info("KEEP.TXT", got), 0);
        // The good time set before the loop must survive every refused call.
        EXPECT_EQ(got[2], 19940315);
        EXPECT_EQ(got[3], 49530);
    }
}

// ---- decimal text -------------------------------------------------------------

TEST_F(ServicesTest, DecimalText) {
    char buf[64];
    // Has to come first: a null destination means to go on where the last text ended, and the
    // calls below set such a place.
    EXPECT_EQ(format_decimal(5, nullptr), nullptr);  // no destination yet

    // The return value points at the closing NUL, one past the last digit.
    EXPECT_EQ(format_decimal(0, buf), buf + 1);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(format_decimal(4294967295u, buf), buf + 10);
    EXPECT_STREQ(buf, "4294967295");

    // The _sp form adds a blank after the number. The ends are at 2 after "1 ", at 5 after "22 "
    // and at 8 after "333".
    format_decimal_sp(1, buf);
    format_decimal_sp(22, nullptr);
    char* end = format_decimal(333, nullptr);
    EXPECT_STREQ(buf, "1 22 333");
    EXPECT_EQ(end, buf + 8);
    // 333 was written without a blank, so the 4 joins it directly, and the end moves on by two.
    EXPECT_EQ(format_decimal_sp(4, nullptr), buf + 10);
    EXPECT_STREQ(buf, "1 22 3334 ");
}

}  // namespace
