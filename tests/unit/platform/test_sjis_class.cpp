// The Shift-JIS byte classes at the edges of their ranges: a lead byte, a
// one-byte katakana, a trail byte.
#include <gtest/gtest.h>

#include "platform/sjis_class.h"

namespace {

struct byte_class_case {
    uint8_t byte;
    bool lead;
    bool kana;
    bool trail;
};

TEST(SjisClass, EdgesOfTheLeadKanaAndTrailRanges) {
    // clang-format off
    const byte_class_case cases[] = {
        // byte  lead   kana   trail
        {0x00,  false, false, false},
        {0x3F,  false, false, false},
        {0x40,  false, false, true},
        {0x7E,  false, false, true},
        {0x7F,  false, false, false},
        {0x80,  false, false, true},
        {0x81,  true,  false, true},
        {0x9F,  true,  false, true},
        {0xA0,  false, false, true},
        {0xA1,  false, true,  true},
        {0xDF,  false, true,  true},
        {0xE0,  true,  false, true},
        {0xFC,  true,  false, true},
        {0xFD,  false, false, false},
        {0xFF,  false, false, false},
    };
    // clang-format on
    for (const byte_class_case& c : cases) {
        EXPECT_EQ(sjis_lead_byte(c.byte), c.lead) << std::hex << int(c.byte);
        EXPECT_EQ(sjis_kana_byte(c.byte), c.kana) << std::hex << int(c.byte);
        EXPECT_EQ(sjis_trail_byte(c.byte), c.trail) << std::hex << int(c.byte);
    }
}

static_assert(sjis_lead_byte(0x81) && !sjis_trail_byte(0x7F), "usable in constant expressions");

}  // namespace
