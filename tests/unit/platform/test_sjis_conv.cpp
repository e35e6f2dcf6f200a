// Shift-JIS <-> UTF-8: what converts, and that a byte without a counterpart
// costs one "?" and never the rest of the text.
#include <gtest/gtest.h>

#include <string>

#include "platform/common/machine_internal.h"

namespace {

std::string to_utf8(const std::string& s) {
    return sjis_to_utf8(s.data(), s.size());
}
std::string to_sjis(const std::string& s) {
    return utf8_to_sjis(s.data(), s.size());
}

struct conv_case {
    const char* name;
    std::string sjis;
    std::string utf8;
};

// Both ways.
const conv_case round_trips[] = {
    {"Kanji", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
    {"HalfWidthKana", "\xB6\xC5", "ｶﾅ"},
    {"BackslashAndTildeStayAscii", "C:\\x~1", "C:\\x~1"},
    {"TrailByte5CIsNotABackslash", "\x95\x5C", "表"},
    {"BoxPiecesPassUnchanged", "\x01\x02\x03\x04\x05\x06", "\x01\x02\x03\x04\x05\x06"},
    {"NulIsKept", std::string("a\0b", 3), std::string("a\0b", 3)},
};

class ConvRoundTrip : public ::testing::TestWithParam<conv_case> {};

TEST_P(ConvRoundTrip, ConvertsBothWays) {
    EXPECT_EQ(to_utf8(GetParam().sjis), GetParam().utf8);
    EXPECT_EQ(to_sjis(GetParam().utf8), GetParam().sjis);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvRoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SjisConv, ShiftJisWithoutCounterpartBecomesOneQuestionMarkEach) {
    EXPECT_EQ(to_utf8("a\x80"
                      "b"),
              "a?b");
    EXPECT_EQ(to_utf8("a\xEA\xA5"
                      "b"),
              "a?b");  // an unassigned pair is one character
    EXPECT_EQ(to_utf8("a\x81\x7F"
                      "b"),
              "a?\x7F"
              "b");                             // a lead byte without its trail
    EXPECT_EQ(to_utf8("\x93\xFA\x93"), "日?");  // cut short at the end
    std::string long_text(3000, 'x');
    EXPECT_EQ(to_utf8("\xFF" + long_text), "?" + long_text);
}

// A typed character Shift-JIS lacks travels as its mark: the file system's
// name gets the character itself; a mark cut short is no character.
TEST(SjisConv, AMarkBecomesItsCharacter) {
    EXPECT_EQ(to_utf8("a\xFF\x80\x81\xE9\x93\xFA\xFF\x87\xEC\x80.txt"), "aé日😀.txt");
    EXPECT_EQ(to_utf8("\xFF\x80\x81"), "???");
    EXPECT_EQ(to_utf8("\xFF\x80"
                      "a"),
              "??a");
}

TEST(SjisConv, Utf8WithoutCounterpartBecomesOneQuestionMarkEach) {
    EXPECT_EQ(to_sjis("caf\u00e9 \U0001F600!"), "caf? ?!");
    EXPECT_EQ(to_sjis("a\xC3"
                      "b"),
              "a?b");                     // a broken sequence
    EXPECT_EQ(to_sjis("\xE6\x97"), "?");  // cut short at the end
}

}  // namespace
