// The quote table from a quote-set bitmap. Pure: the test host shares it.
#include "bplus/quote.h"

void quote_table_from_bitmap(const uint8_t bitmap[8], uint8_t table[256]) {
    for (int v = 0; v < 256; ++v) table[v] = 0;
    for (int i = 0; i < 8; ++i) {
        int base = i < 4 ? 8 * i : 0x80 + 8 * (i - 4);
        for (int k = 0; k < 8; ++k) {
            if ((bitmap[i] & (0x80 >> k)) == 0) continue;
            int v = base + k;
            table[v] = static_cast<uint8_t>(v < 0x20 ? v + 0x40 : v - 0x20);
        }
    }
}
