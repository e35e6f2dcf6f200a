// The Shift-JIS byte classes at the edges of their ranges.
#include <gtest/gtest.h>

#include "platform/sjis_class.h"

namespace {

struct byte_class_case {
    uint8_t byte;
    bool lead;
    bool trail;
};

TEST(SjisClass, EdgesOfTheLeadAndTrailRanges) {
    // Each boundary has a case on both sides. 7Fh is the hole inside the trail range, between 7Eh
    // and 80h, while A0h and DFh are trail bytes but not leads.
    const byte_class_case cases[] = {
        {0x00, false, false}, {0x3F, false, false}, {0x40, false, true}, {0x7E, false, true},
        {0x7F, false, false}, {0x80, false, true},  {0x81, true, true},  {0x9F, true, true},
        {0xA0, false, true},  {0xDF, false, true},  {0xE0, true, true},  {0xFC, true, true},
        {0xFD, false, false}, {0xFF, false, false},
    };
    for (const byte_class_case& c : cases) {
        EXPECT_EQ(sjis_lead_byte(c.byte), c.lead) << std::hex << int(c.byte);
        EXPECT_EQ(sjis_trail_byte(c.byte), c.trail) << std::hex << int(c.byte);
    }
}

// Checked at compile time: the build fails if either function stops being constexpr.
static_assert(sjis_lead_byte(0x81) && !sjis_trail_byte(0x7F), "usable in constant expressions");

}  // namespace
