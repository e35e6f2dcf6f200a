// The host's text code: EUC-JP and UTF-8 hosts to Shift-JIS and back, in
// runs that may cut a character anywhere.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/hostcode.h"
#include "platform/sjis_class.h"
#include "platform/unicode.h"

namespace {

// The runs through one direction, one call each, joined.
std::string through(bool to_sjis, const std::vector<std::string>& runs) {
    std::string all;
    for (const std::string& run : runs) {
        std::vector<uint8_t> out(3 * run.size() + 8);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(run.data());
        int len = static_cast<int>(run.size());
        int n = to_sjis ? hostcode_to_sjis(in, len, out.data(), static_cast<int>(out.size()))
                        : hostcode_from_sjis(in, len, out.data(), static_cast<int>(out.size()));
        all.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
    }
    return all;
}

struct code_case {
    const char* name;
    uint8_t code;
    bool to_sjis;  // from the host, else typed keys to the host
    std::vector<std::string> runs;
    std::string want;
};

class HostcodeTest : public ::testing::Test {
   protected:
    void TearDown() override { hostcode_select(host_code_sjis); }
};

TEST_F(HostcodeTest, RunsComeOutInTheOtherCode) {
    const uint8_t utf8 = host_code_utf8;
    const uint8_t euc = host_code_eucjp;
    const std::string esc_sequences = "\x1b[1;31m\r\n\x1b[0m\x07\x7f";
    const code_case cases[] = {
        // The host's text: Japanese, half-width kana, and what has no pair.
        {"utf8 Japanese",
         utf8,
         true,
         {"\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\x82"},
         "\x93\xfa\x96\x7b\x82\xa0"},
        {"utf8 kana and tilde", utf8, true, {"\xef\xbd\xb1\xe3\x80\x9c"}, "\xb1\x81\x60"},
        {"utf8 control bytes untouched",
         utf8,
         true,
         {"a" + esc_sequences + "b"},
         "a" + esc_sequences + "b"},
        {"utf8 control bytes amid text",
         utf8,
         true,
         {"\xe3\x81\x82\x1b[K\xe3\x81\x82"},
         "\x82\xa0\x1b[K\x82\xa0"},
        {"utf8 cut after its first byte", utf8, true, {"x\xe3", "\x81\x82y"}, "x\x82\xa0y"},
        {"utf8 cut into three runs", utf8, true, {"\xf0\x9f", "\x98", "\x80!"}, "\x81\xac!"},
        {"utf8 cut, then an escape", utf8, true, {"\xe3\x81", "\x1b[m"}, "?\x1b[m"},
        {"utf8 malformed bytes",
         utf8,
         true,
         {"a\xff\xc3(b\x80\xed\xa0\x80"},
         "a?"
         "?(b??"},
        {"utf8 wide that Shift-JIS lacks",
         utf8,
         true,
         {"\xed\x95\x9c|\xf0\x9f\x98\x80|"},
         "\x81\xac|\x81\xac|"},
        {"utf8 narrow that Shift-JIS lacks", utf8, true, {"caf\xc3\xa9|"}, "caf?|"},
        {"utf8 mark of no width", utf8, true, {"e\xcc\x81|"}, "e|"},
        {"utf8 C1 control is no lead byte",
         utf8,
         true,
         {"\xc2\x9b"
          "2J"},
         "?2J"},
        {"euc Japanese and kana", euc, true, {"\xa4\xa2\xc6\xfc\x8e\xb1"}, "\x82\xa0\x93\xfa\xb1"},
        {"euc extension of the code page", euc, true, {"\x8f\xf3\xf3"}, "\xfa\x40"},
        {"euc control bytes untouched", euc, true, {esc_sequences}, esc_sequences},
        {"euc cut across runs", euc, true, {"\xa4", "\xa2", "\x8e", "\xb1"}, "\x82\xa0\xb1"},
        {"euc three bytes Shift-JIS lacks", euc, true, {"\x8f\xb0", "\xa1."}, "\x81\xac."},
        {"euc malformed", euc, true, {"\xa4\x41\x8e\x1b\xff"}, "?A?\x1b?"},
        // Typed keys, in the host's code.
        {"typed to utf8", utf8, false, {"a\x82\xa0\xb1\r"}, "a\xe3\x81\x82\xef\xbd\xb1\r"},
        {"typed lead waits for its trail",
         utf8,
         false,
         {"\x93", "\xfa", "\x96", "\x7b"},
         "\xe6\x97\xa5\xe6\x9c\xac"},
        {"typed lead then no trail", utf8, false, {"\x82", "\r"}, "?\r"},
        {"typed pair the host lacks, utf8", utf8, false, {"\x85\x40x"}, "\xe3\x80\x93x"},
        {"typed bad byte", utf8, false, {"\x80\xfd"}, "??"},
        {"typed to euc", euc, false, {"\x82\xa0\xb1\xed\x40"}, "\xa4\xa2\x8e\xb1\x8f\xd4\xe3"},
        {"typed pair the host lacks, euc",
         euc,
         false,
         {"\x85",
          "\x40"
          "a"},
         "\xa2\xae"
         "a"},
        // Shift-JIS hosts take the bytes as they are, even broken ones.
        {"sjis host", host_code_sjis, true, {"\x82", "\xa0\xff\x1b"}, "\x82\xa0\xff\x1b"},
        {"sjis keys", host_code_sjis, false, {"\x82", "\xa0"}, "\x82\xa0"},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.name);
        hostcode_select(c.code);
        EXPECT_EQ(hostcode_selected(), c.code);
        EXPECT_EQ(through(c.to_sjis, c.runs), c.want);
    }
}

// With marks kept (the ANSI terminal): a UTF-8 host's characters Shift-JIS
// lacks come out as marks; typed marks go to a UTF-8 host as themselves,
// a key at a time, and to any other as "?".
TEST_F(HostcodeTest, MarksCarryWhatShiftJisLacks) {
    const uint8_t utf8 = host_code_utf8;
    const uint8_t euc = host_code_eucjp;
    const code_case cases[] = {
        {"narrow letter", utf8, true, {"caf\xc3\xa9|"}, "caf\xff\x80\x81\xe9|"},
        {"emoji cut across runs", utf8, true, {"\xf0\x9f", "\x98", "\x80!"}, "\xff\x87\xec\x80!"},
        {"yen sign, not the backslash", utf8, true, {"\xc2\xa5\\"}, "\xff\x80\x81\xa5\\"},
        {"yen sign cut",
         utf8,
         true,
         {"a\xc2",
          "\xa5"
          "b"},
         "a\xff\x80\x81\xa5"
         "b"},
        {"no-width mark dropped", utf8, true, {"e\xcc\x81|"}, "e|"},
        {"C1 control stays ?",
         utf8,
         true,
         {"\xc2\x9b"
          "2J"},
         "?2J"},
        {"Japanese as before", utf8, true, {"\xe3\x81\x82"}, "\x82\xa0"},
        {"EUC-JP host: geta as before", euc, true, {"\x8f\xb0\xa1."}, "\x81\xac."},
        {"typed mark to utf8, a key at a time",
         utf8,
         false,
         {"\xff", "\x87", "\xec", "\x80", "a"},
         "\xf0\x9f\x98\x80"
         "a"},
        {"typed yen to utf8", utf8, false, {"\xff\x80\x81\xa5"}, "\xc2\xa5"},
        {"typed mark cut short", utf8, false, {"\xff\x80", "a"}, "?a"},
        {"typed full-width yen to euc", euc, false, {"\x81\x8f"}, "\xa1\xef"},
        {"typed FFh to euc is no mark",
         euc,
         false,
         {"\xff\x82\xa0"
          "a"},
         "?\xa4\xa2"
         "a"},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.name);
        hostcode_select(c.code);
        hostcode_keep_unicode(true);
        EXPECT_EQ(through(c.to_sjis, c.runs), c.want);
    }
    hostcode_keep_unicode(false);
}

// Choosing a code again starts afresh: a cut character is not carried over.
TEST_F(HostcodeTest, SelectingDropsACutCharacter) {
    hostcode_select(host_code_utf8);
    EXPECT_EQ(through(true, {"\xe3\x81"}), "");
    EXPECT_EQ(through(false, {"\x82"}), "");
    hostcode_select(host_code_utf8);
    EXPECT_EQ(through(true, {"\x82"
                             "a"}),
              "?a");
    EXPECT_EQ(through(false, {"\xa1"}), "\xef\xbd\xa1");
}

// A long run goes through whole, the sizes the header promises are enough,
// and a run cut at every byte gives the same as the run in one piece.
TEST_F(HostcodeTest, LongRunsAndRunsCutAtEveryByteAgree) {
    std::string host;
    for (int i = 0; i < 2000; ++i)
        host += "\xe6\x97\xa5\x1b[3" + std::to_string(i % 8) + "m\xef\xbd\xb1\xc3";
    hostcode_select(host_code_utf8);
    std::string whole = through(true, {host});
    std::vector<std::string> bytes;
    for (char b : host) bytes.emplace_back(1, b);
    hostcode_select(host_code_utf8);
    EXPECT_EQ(through(true, bytes), whole);
    EXPECT_EQ(whole.substr(0, 9), "\x93\xfa\x1b[30m\xb1?");
    // Each piece: "日" 3 bytes in, 2 out; the escape sequence as it is; the
    // kana 3 -> 1; the broken lead byte before the next "日" a "?", and the
    // last one, cut at the end, waits.
    EXPECT_EQ(whole.size(), 2000u * 9 - 1);
}

// Whatever a host sends, what reaches the screen is whole Shift-JIS
// characters, and its bytes below 80h are the host's, in order.
TEST_F(HostcodeTest, AnyBytesFromTheHostGiveWholeCharactersAndKeepTheControlBytes) {
    std::mt19937 random(13);
    // Mostly bytes that start or continue characters, so that many are cut.
    const std::string pool =
        "\x1b[mA?\r\n\x80\x81\x8e\x8f\xa1\xa4\xbf\xc3\xe3\xed\xef\xf0\xf4\xfe\xff";
    for (uint8_t code : {host_code_utf8, host_code_eucjp}) {
        SCOPED_TRACE(static_cast<int>(code));
        hostcode_select(code);
        std::string host;
        std::vector<std::string> runs;
        for (int r = 0; r < 400; ++r) {
            std::string run;
            for (size_t n = random() % 40; n > 0; --n) run += pool[random() % pool.size()];
            runs.push_back(run);
            host += run;
        }
        const std::string shown = through(true, runs);
        // "?" stands for what has no counterpart, so it is left out of both.
        std::string shown_low;
        for (size_t i = 0; i < shown.size(); ++i) {
            const uint8_t b = static_cast<uint8_t>(shown[i]);
            if (b < 0x80) {
                if (b != '?') shown_low += static_cast<char>(b);
                continue;
            }
            if (sjis_kana_byte(b)) continue;
            ASSERT_TRUE(sjis_lead_byte(b)) << "byte " << i;
            ASSERT_LT(i + 1, shown.size()) << "a lead byte at the end";
            ASSERT_TRUE(sjis_trail_byte(static_cast<uint8_t>(shown[++i]))) << "byte " << i;
        }
        std::string host_low;
        for (char c : host)
            if (static_cast<uint8_t>(c) < 0x80 && c != '?') host_low += c;
        EXPECT_EQ(shown_low, host_low);
    }
}

// The columns a UTF-8 host counts, as the C library's wcwidth gives them
// (its -1 for an unassigned point taken as one column, as readline and
// tmux take it): unassigned points are narrow even where the East Asian
// Width file would make them wide.
TEST(UnicodeWidth, ColumnsAsTheHostCountsThem) {
    struct width_case {
        uint32_t cp;
        int narrow_ambiguous;  // AMBIWIDTH 1
        int wide_ambiguous;    // AMBIWIDTH 2
    };
    const width_case cases[] = {
        {0x0378, 1, 1},    // unassigned, Greek block
        {0x0E83, 1, 1},    // unassigned, Lao
        {0x2FFE, 1, 1},    // unassigned, ideographic description block
        {0xFA6E, 1, 1},    // unassigned, CJK compatibility ideographs
        {0xFFFE, 1, 1},    // noncharacter
        {0x1FAF9, 1, 1},   // unassigned among the wide emoji
        {0x2A6E0, 1, 1},   // unassigned, plane 2
        {0x3FFFD, 1, 1},   // unassigned, plane 3
        {0xE0080, 1, 1},   // unassigned, plane 14
        {0x4DBF, 2, 2},    // the last of extension A
        {0x9FFF, 2, 2},    // the last unified ideograph
        {0x20000, 2, 2},   // extension B
        {0x3134A, 2, 2},   // the last of extension G
        {0x1F600, 2, 2},   // emoji
        {0x00E9, 1, 2},    // é ambiguous
        {0x20AC, 1, 2},    // €
        {0x2026, 1, 2},    // …
        {0x0301, 0, 0},    // combining acute
        {0x0600, 1, 1},    // a prepended concatenation mark shows
        {0x110BD, 1, 1},   // so does Kaithi's number sign
        {0x3248, 2, 2},    // circled number on a black square, two as the C library counts
        {0x4DC0, 2, 2},    // Yijing hexagram
        {0xD7B0, 0, 0},    // Hangul jamo, Extended-B: part of the syllable
        {0xD7C7, 1, 1},    // unassigned among them
        {0x05D0, 1, 1},    // Hebrew alef, narrow
        {0xE000, 1, 1},    // private use
        {0x0085, -1, -1},  // C1 control
        {0xD800, -1, -1},  // surrogate
        {0x110000, -1, -1},
    };
    for (const width_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cp);
        EXPECT_EQ(unicode_width(c.cp, 1), c.narrow_ambiguous);
        EXPECT_EQ(unicode_width(c.cp, 2), c.wide_ambiguous);
    }
}

}  // namespace
