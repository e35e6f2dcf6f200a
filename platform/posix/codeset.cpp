// The user's terminal's codeset, and Shift-JIS text in it: the renderer
// draws with these and the key decoder reads EUC-JP with them. UTF-8 goes
// through the machine's converter (sjis_to_utf8); EUC-JP is worked out here,
// as it is JIS X 0208 in other bytes.
#include "platform/posix/codeset.h"

#include <langinfo.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <string>

#include "platform/common/machine_internal.h"
#include "platform/hostcode.h"
#include "platform/sjis_class.h"

// Only letters and digits are compared, in upper case, so "UTF-8" and "utf8" both match "UTF8". A
// null name becomes an empty key and gives tty_codeset_other.
tty_codeset tty_codeset_of(const char* name) {
    std::string n;
    for (const char* p = name ? name : ""; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            n.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    if (n == "UTF8") return tty_codeset_utf8;
    if (n == "SHIFTJIS" || n == "SJIS" || n == "CP932" || n == "WINDOWS31J" || n == "MSKANJI" ||
        n == "SHIFTJISX0213")
        return tty_codeset_sjis;
    // A prefix match, so that variants such as "eucJP-ms" (key "EUCJPMS") count too.
    if (n.compare(0, 5, "EUCJP") == 0 || n == "EUCJISX0213" || n == "UJIS")
        return tty_codeset_eucjp;
    return tty_codeset_other;
}

tty_codeset tty_locale_codeset() {
    static bool locale_taken = false;
    if (!locale_taken) {
        locale_taken = true;
        const char* current = setlocale(LC_CTYPE, nullptr);
        // A locale the program has already chosen is left alone. The codeset itself is asked for
        // anew on each call, so a later setlocale still shows.
        if (!current || strcmp(current, "C") == 0 || strcmp(current, "POSIX") == 0)
            setlocale(LC_CTYPE, "");
    }
    return tty_codeset_of(nl_langinfo(CODESET));
}

int hostcode_of_locale() {
    switch (tty_locale_codeset()) {
        case tty_codeset_utf8:
            return host_code_utf8;
        case tty_codeset_eucjp:
            return host_code_eucjp;
        case tty_codeset_sjis:
            return host_code_sjis;
        default:
            return -1;
    }
}

// Each lead byte covers two JIS rows, and the trail byte tells which. 82h A0h: row 21h + 2 = 23h,
// the trail is 9Fh or more so row 24h, cell A0h - 7Eh = 22h, giving A4h A2h. On false the outputs
// are untouched.
bool tty_sjis_to_euc(uint8_t lead, uint8_t trail, uint8_t* e1, uint8_t* e2) {
    if (!sjis_lead_byte(lead) || !sjis_trail_byte(trail)) return false;
    int row = (lead <= 0x9F ? lead - 0x81 : lead - 0xC1) * 2 + 0x21;
    int cell;
    if (trail >= 0x9F) {
        ++row;
        cell = trail - 0x7E;
    } else {
        // Trail bytes skip 7Fh, so 7Eh gives cell 5Fh and 80h gives 60h.
        cell = trail - (trail >= 0x80 ? 0x20 : 0x1F);
    }
    if (row > 0x7E) return false;  // the user-defined rows F0h-FCh
    *e1 = static_cast<uint8_t>(row | 0x80);
    *e2 = static_cast<uint8_t>(cell | 0x80);
    return true;
}

// The inverse of tty_sjis_to_euc: A4h A2h is row 24h, cell 22h, which gives 82h A0h. Lead bytes
// jump from 9Fh (row 5Eh) to E0h (row 5Fh), hence the two offsets.
bool tty_euc_to_sjis(uint8_t e1, uint8_t e2, uint8_t* lead, uint8_t* trail) {
    if (e1 < 0xA1 || e1 > 0xFE || e2 < 0xA1 || e2 > 0xFE) return false;
    int row = e1 - 0x80;
    int cell = e2 - 0x80;
    *lead = static_cast<uint8_t>(((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0));
    if (row & 1)
        *trail = static_cast<uint8_t>(cell + (cell >= 0x60 ? 0x20 : 0x1F));
    else
        *trail = static_cast<uint8_t>(cell + 0x7E);
    return true;
}

std::string tty_encode_char(const uint8_t* sjis, size_t len, tty_codeset cs) {
    if (len == 1 && sjis[0] < 0x80) return std::string(1, static_cast<char>(sjis[0]));
    bool kana = len == 1 && sjis_kana_byte(sjis[0]);
    bool pair = len == 2 && sjis_lead_byte(sjis[0]) && sjis_trail_byte(sjis[1]);
    if (!kana && !pair) return "?";
    switch (cs) {
        case tty_codeset_utf8:
            return sjis_to_utf8(reinterpret_cast<const char*>(sjis), len);
        case tty_codeset_sjis:
            return std::string(reinterpret_cast<const char*>(sjis), len);
        case tty_codeset_eucjp: {
            uint8_t e[2];
            // EUC-JP writes a half-width kana as 8Eh and then the same byte.
            if (kana) return std::string("\x8E") + static_cast<char>(sjis[0]);
            if (!tty_sjis_to_euc(sjis[0], sjis[1], &e[0], &e[1])) return "?";
            return std::string(reinterpret_cast<const char*>(e), 2);
        }
        default:
            return "?";
    }
}

std::string tty_encode_text(const char* sjis, size_t len, tty_codeset cs) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(sjis);
    std::string out;
    out.reserve(len * 3 / 2);
    size_t i = 0;
    while (i < len) {
        // Shift-JIS output is a plain byte copy, so broken pairs pass through here, where
        // tty_encode_char would give "?".
        if (p[i] < 0x80 || cs == tty_codeset_sjis) {
            out.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        // A lead byte without a valid trail is taken alone, so the byte after it survives: 82h 0Ah
        // becomes "?" and a line feed. A whole pair is consumed together, which keeps a trail byte
        // below 80h from passing as ASCII.
        size_t n = sjis_lead_byte(p[i]) && i + 1 < len && sjis_trail_byte(p[i + 1]) ? 2 : 1;
        out += tty_encode_char(p + i, n, cs);
        i += n;
    }
    return out;
}
