// Text with the bytes that could act on a terminal written as \xNN: a cut
// to fit never splits a character or an escape, a character the caller
// takes is judged on the bytes that are there, any byte (NUL too) escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/text_escape.h"

namespace {

// Printable ASCII, and 81h with whatever byte follows it as a pair.
size_t ascii_and_pairs(const uint8_t* p, size_t left) {
    if (p[0] >= 0x20 && p[0] < 0x7F) return 1;
    return p[0] == 0x81 && left > 1 ? 2 : 0;
}

struct escape_case {
    size_t size;
    std::string text;
    std::string out;
};

TEST(TextEscape, CutsOnlyBetweenWholePiecesAndEscapesEveryOtherByte) {
    const escape_case cases[] = {
        {1, "a", ""},
        {2, "ab", "a"},
        {4, "\x1b", ""},  // an escape needs four bytes and the NUL
        {5, "\x1b", "\\x1b"},
        {5, "a\x1b", "a"},
        {3, "a\x81\x40", "a"},  // the pair is not split
        {4, "a\x81\x40", "a\x81\x40"},
        {16, "a\x81", "a\\x81"},  // a pair's first byte at the end stands alone
        {16, std::string("a\0b", 3), "a\\x00b"},
        {16, "\xab\x7f\t", "\\xab\\x7f\\x09"},
    };
    for (const escape_case& c : cases) {
        char out[16];
        std::memset(out, '#', sizeof out);
        const size_t n = text_escape(out, c.size, c.text.data(), c.text.size(), ascii_and_pairs);
        EXPECT_EQ(std::string(out, n), c.out) << "size " << c.size;
        EXPECT_EQ(out[n], '\0') << "size " << c.size;
    }
}

}  // namespace
