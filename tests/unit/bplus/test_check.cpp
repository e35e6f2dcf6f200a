// The block check in both modes and the sequence digits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bplus/check.h"

namespace {

struct check_case {
    const char* name;
    uint16_t mode;
    const char* bytes;  // the first byte starts the check, the rest are added
    uint16_t expected;
};

const check_case check_cases[] = {
    {"crc_check_value", 1, "123456789", 0x29B1},
    {"checksum_abc", 0, "abc", 0xAD},
    {"checksum_start_is_the_byte", 0, "0", 0x30},
    // CRC of the one byte 30h from FFFFh.
    {"crc_start_from_ffff", 1, "0", 0xD7A3},
    // The rotation carries bit 7 round; a sum past FFh wraps with + 1.
    {"checksum_rotates", 0, "\x80\x80", 0x81},
    {"checksum_end_around_carry", 0, "\x01\xFF", 0x02},
    {"checksum_all_ones", 0, "\xFF\xFF\xFF", 0xFF},
};

class BlockCheckCase : public ::testing::TestWithParam<check_case> {
   protected:
    void TearDown() override { crc_mode = 0; }
};

TEST_P(BlockCheckCase, GivesTheRegister) {
    const check_case& c = GetParam();
    crc_mode = c.mode;
    size_t n = std::strlen(c.bytes);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.bytes);

    uint16_t r = block_check(check_start, bytes[0]);
    for (size_t i = 1; i < n; ++i) r = block_check(check_add, bytes[i]);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(block_check(check_read, 0x55), c.expected) << "reading leaves the register";

    // The same bytes through block_check_bytes after the start.
    block_check(check_start, bytes[0]);
    block_check_bytes(bytes + 1, static_cast<int>(n - 1));
    EXPECT_EQ(block_check(check_read, 0), c.expected);
    block_check_bytes(bytes, 0);
    block_check_bytes(bytes, -3);
    EXPECT_EQ(block_check(check_read, 0), c.expected) << "a count of 0 or less adds nothing";
}

std::string case_name(const ::testing::TestParamInfo<check_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Vectors, BlockCheckCase, ::testing::ValuesIn(check_cases), case_name);

// The run as one call gives what the byte-at-a-time operation gives, from
// any register, over runs of any length, in both modes; and a run cut into
// pieces gives the same as the whole.
TEST(BlockCheck, RunsMatchTheByteAtATimeCheck) {
    std::mt19937 rng(14);
    for (uint16_t mode : {0, 1}) {
        crc_mode = mode;
        for (int round = 0; round < 200; ++round) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " round " << round);
            const int length = round < 40 ? round : static_cast<int>(rng() % 3000);
            std::vector<uint8_t> run(static_cast<size_t>(length));
            for (uint8_t& b : run) b = static_cast<uint8_t>(rng());
            const uint8_t first = static_cast<uint8_t>(rng());

            uint16_t want = block_check(check_start, first);
            for (uint8_t b : run) want = block_check(check_add, b);

            block_check(check_start, first);
            block_check_bytes(run.data(), length);
            EXPECT_EQ(block_check(check_read, 0), want);

            const int cut = length == 0 ? 0 : static_cast<int>(rng() % (length + 1));
            block_check(check_start, first);
            block_check_bytes(run.data(), cut);
            block_check_bytes(run.data() + cut, length - cut);
            EXPECT_EQ(block_check(check_read, 0), want);
        }
    }
    crc_mode = 0;
}

TEST(BlockCheck, CrcTableEntries) {
    EXPECT_EQ(crc_table[0], 0x0000);
    EXPECT_EQ(crc_table[1], 0x1021);
    EXPECT_EQ(crc_table[128], 0x9188);
    EXPECT_EQ(crc_table[255], 0x1EF0);
}

TEST(BlockCheck, ChecksumStaysAByte) {
    crc_mode = 0;
    uint16_t r = block_check(check_start, 0xFF);
    for (int i = 0; i < 1000; ++i) r = block_check(check_add, static_cast<uint8_t>(i * 37));
    EXPECT_LE(r, 0xFF);
}

TEST(NextSeq, Digits) {
    const struct {
        uint8_t digit, next;
    } cases[] = {{'0', '1'}, {'4', '5'}, {'8', '9'}, {'9', '0'}, {':', '0'}, {0xFF, '0'}};
    for (const auto& c : cases) EXPECT_EQ(next_seq(c.digit), c.next) << "digit " << int(c.digit);
}

}  // namespace
