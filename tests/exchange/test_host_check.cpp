// bplus-host's own block check, digits and masking against values worked
// out by hand from the protocol's rules: the exchanges prove the program
// only as far as the host they run against is right.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/bplus_host/bplus_host.h"

namespace {

using namespace bplus_host;

std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

uint16_t check_over(const std::string& s, bool crc) {
    std::vector<uint8_t> b = bytes_of(s);
    return check_run(check_begin(crc), b.data(), b.size(), crc);
}

TEST(HostCheck, KnownValuesInBothModes) {
    struct known {
        std::string bytes;
        bool crc;
        uint16_t value;
    };
    const known cases[] = {
        {"123456789", true, 0x29B1},  // the CRC variant's check value
        {"0", true, 0xD7A3},          // one digit, from FFFFh
        {"", true, 0xFFFF},
        {"abc", false, 0xAD},
        {"0", false, 0x30},
        // Rotations that carry out of the top bit and sums that wrap.
        {std::string("\xFF\xFF\xFF\xFF\x80\x81", 6), false, 0x82},
        {"", false, 0x00},
    };
    for (const known& k : cases)
        EXPECT_EQ(check_over(k.bytes, k.crc), k.value)
            << (k.crc ? "crc " : "checksum ") << '"' << k.bytes << '"';
    // A single byte from a zero start: the CRC's table entries 1 and FFh.
    EXPECT_EQ(check_add(0, 0x01, true), 0x1021);
    EXPECT_EQ(check_add(0, 0xFF, true), 0x1EF0);
}

TEST(HostCheck, FrameCheckCoversDigitDataAndEtx) {
    EXPECT_EQ(frame_check('1', bytes_of("TD"), true), 0xADF8);
    EXPECT_EQ(frame_check('1', bytes_of("TD"), false), 0x66);
    // Data that the masking hides on the wire is checked unmasked.
    std::vector<uint8_t> data = {'N', 0x10, 0x03, 0x91};
    EXPECT_EQ(frame_check('0', data, true), 0xA612);
    EXPECT_EQ(frame_check('0', data, false), 0x9D);
}

TEST(HostCheck, DigitsWrapAfterNine) {
    EXPECT_EQ(next_digit('0'), '1');
    EXPECT_EQ(next_digit('4'), '5');
    EXPECT_EQ(next_digit('9'), '0');
    EXPECT_EQ(next_digit(':'), '0');
    EXPECT_EQ(next_digit(0xFF), '0');
}

// Each bit of the bitmap alone masks exactly its own value, and DLE with the
// replacement reads back as that value.
TEST(HostCheck, EachQuoteSetBitMasksItsValue) {
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 8; ++k) {
            uint8_t bitmap[8] = {};
            bitmap[i] = static_cast<uint8_t>(0x80 >> k);
            int value = i < 4 ? 8 * i + k : 0x80 + 8 * (i - 4) + k;
            uint8_t table[256];
            quote_table_of(bitmap, table);
            for (int v = 0; v < 256; ++v) {
                if (v != value) {
                    EXPECT_EQ(table[v], 0) << "byte " << i << " bit " << 7 - k << " masks " << v;
                    continue;
                }
                int r = table[v];
                ASSERT_GE(r, 0x40) << "value " << v;
                ASSERT_LT(r, 0x80) << "value " << v;
                EXPECT_EQ(r < 0x60 ? r - 0x40 : r + 0x20, v);
            }
        }
    }
}

TEST(HostCheck, PredefinedQuoteSets) {
    uint8_t table[256];
    quote_table_of(quote_set_bitmaps[0], table);
    EXPECT_EQ(table[0x00], '@');
    EXPECT_EQ(table[0x03], 'C');
    EXPECT_EQ(table[0x10], 'P');
    EXPECT_EQ(table[0x13], 'S');
    quote_table_of(quote_set_bitmaps[1], table);
    std::vector<int> masked;
    for (int v = 0; v < 256; ++v)
        if (table[v]) masked.push_back(v);
    EXPECT_EQ(masked, (std::vector<int>{0x03, 0x05, 0x10, 0x11, 0x13, 0x15}));
    EXPECT_EQ(table[0x11], 'Q');
    quote_table_of(quote_set_bitmaps[2], table);
    EXPECT_EQ(table[0x91], 'q');
    EXPECT_EQ(table[0x93], 's');
    EXPECT_EQ(table[0x92], 0);
    quote_table_of(quote_set_bitmaps[3], table);
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(table[v] != 0, v < 0x20 || (v >= 0x80 && v < 0xA0)) << "value " << v;
    EXPECT_EQ(table[0x9F], 0x7F);
}

}  // namespace
