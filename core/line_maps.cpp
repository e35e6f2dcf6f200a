// The line-end maps: named map lists, and the maps on received runs and on
// bytes to send.
#include "core/line_maps.h"

#include <cstring>

namespace {

// Named maps are looked up in two tables by one shared parser, which gives a bit set. imap_apply
// uses its set on whole received runs and carries one flag between calls; omap_byte uses its set
// on a single byte to send and keeps no state.
constexpr uint8_t cr = 0x0D;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t bs = 0x08;
constexpr uint8_t del = 0x7F;

struct map_name {
    const char* name;
    uint8_t bit;
};

constexpr map_name imaps[] = {
    {"lfcrlf", imap_lfcrlf}, {"crlf", imap_crlf},   {"igncr", imap_igncr},
    {"ignlf", imap_ignlf},   {"delbs", imap_delbs},
};
constexpr map_name omaps[] = {
    {"crlf", omap_crlf},   {"crcrlf", omap_crlf}, {"lf", omap_lf},
    {"delbs", omap_delbs}, {"bsdel", omap_bsdel},
};

template <size_t count>
int parse(const char* list, const map_name (&names)[count], uint8_t* maps) {
    uint8_t set = 0;
    const char* p = list;
    while (*p != '\0') {
        const char* end = std::strchr(p, ',');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        bool known = false;
        for (const map_name& m : names) {
            // The length test refuses a name that is only the start of another: "cr" agrees with
            // "crlf" over its two bytes, but the lengths differ.
            if (std::strlen(m.name) == len && std::strncmp(p, m.name, len) == 0) {
                set |= m.bit;
                known = true;
            }
        }
        // An empty name between two commas is a slip, not a map.
        if (!known) return -1;
        if (end == nullptr) break;
        p = end + 1;
        // A trailing comma, as in "crlf,", is refused here, as the loop would end before seeing
        // the empty name.
        if (*p == '\0') return -1;
    }
    *maps = set;
    return 0;
}

}  // namespace

const char imap_names[] = "lfcrlf crlf igncr ignlf delbs, as a comma list";
const char omap_names[] = "crlf crcrlf lf delbs bsdel, as a comma list";

int imap_parse(const char* list, uint8_t* maps) {
    return parse(list, imaps, maps);
}

int omap_parse(const char* list, uint8_t* maps) {
    return parse(list, omaps, maps);
}

int imap_apply(uint8_t maps, imap_state* state, const uint8_t* in, int n, uint8_t* out) {
    int k = 0;
    for (int i = 0; i < n; ++i) {
        uint8_t b = in[i];
        bool after_cr = state->after_cr;
        // Taken from the input byte before a map can drop it: with igncr and lfcrlf together, CR
        // LF comes out as a lone LF, with no CR put back.
        state->after_cr = b == cr;
        if (b == del && (maps & imap_delbs)) {
            out[k++] = bs;
        } else if (b == cr) {
            if (maps & imap_igncr) continue;
            out[k++] = cr;
            if (maps & imap_crlf) out[k++] = lf;
        } else if (b == lf) {
            if (maps & imap_ignlf) continue;
            if (!after_cr && (maps & imap_lfcrlf)) out[k++] = cr;
            out[k++] = lf;
        } else {
            out[k++] = b;
        }
    }
    return k;
}

int omap_byte(uint8_t maps, uint8_t b, uint8_t* out) {
    if (b == cr && (maps & omap_crlf)) {
        out[0] = cr;
        out[1] = lf;
        return 2;
    }
    // CR LF was tested first, so it wins over lf when both are set. The else-if chain swaps once
    // at most: delbs with bsdel exchanges the two codes.
    if (b == cr && (maps & omap_lf))
        b = lf;
    else if (b == del && (maps & omap_delbs))
        b = bs;
    else if (b == bs && (maps & omap_bsdel))
        b = del;
    out[0] = b;
    return 1;
}
