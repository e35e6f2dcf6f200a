// The ANSI terminal's character sets, as tables of the font's characters.
#include "screen/ansi_charset.h"

#include "screen/video.h"

namespace {

// The DEC special graphics from 5Fh to 7Eh: the lines and corners as the
// font's box pieces, the rest as one-cell look-alikes.
constexpr uint8_t dec_graphics[32] = {
    ' ',               // _ blank
    '*',               // ` diamond
    '#',               // a checkerboard
    'H',               // b HT
    'F',               // c FF
    'C',               // d CR
    'L',               // e LF
    'o',               // f degree
    '+',               // g plus/minus
    'N',               // h NL
    'V',               // i VT
    box_bottom_right,  // j
    box_top_right,     // k
    box_top_left,      // l
    box_bottom_left,   // m
    box_cross,         // n
    '-',               // o scan line 1
    '-',               // p scan line 3
    box_horizontal,    // q
    '-',               // r scan line 7
    '-',               // s scan line 9
    box_left_tee,      // t
    box_right_tee,     // u
    box_bottom_tee,    // v
    box_top_tee,       // w
    box_vertical,      // x
    '<',               // y less or equal
    '>',               // z greater or equal
    'p',               // { pi
    '!',               // | not equal
    'L',               // } pound
    '.',               // ~ centred dot
};

// The same set as the characters themselves, where no box piece stands.
constexpr uint16_t dec_graphics_code[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0,      0,      0,      0,      0,      0x23BA, 0x23BB, 0,      0x23BC, 0x23BD, 0,
    0,      0,      0,      0,      0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// The Shift-JIS box drawing 849Fh-84BEh, which a UTF-8 host counts as one
// column each: light then heavy lines, corners, tees and crosses.
constexpr uint8_t sjis_box[32] = {
    box_horizontal,   box_vertical,    box_top_left, box_top_right, box_bottom_right,
    box_bottom_left,  box_left_tee,    box_top_tee,  box_right_tee, box_bottom_tee,
    box_cross,        box_horizontal,  box_vertical, box_top_left,  box_top_right,
    box_bottom_right, box_bottom_left, box_left_tee, box_top_tee,   box_right_tee,
    box_bottom_tee,   box_cross,       box_left_tee, box_top_tee,   box_right_tee,
    box_bottom_tee,   box_cross,       box_left_tee, box_top_tee,   box_right_tee,
    box_bottom_tee,   box_cross,
};

}  // namespace

uint8_t ansi_charset_map(uint8_t charset, uint8_t b) {
    return charset == cs_graphics && b >= 0x5F && b <= 0x7E ? dec_graphics[b - 0x5F] : b;
}

uint32_t ansi_charset_code(uint8_t charset, uint8_t b) {
    return charset == cs_graphics && b >= 0x60 && b <= 0x7E ? dec_graphics_code[b - 0x5F] : 0;
}

int ansi_charset_box(uint8_t lead, uint8_t trail) {
    return lead == 0x84 && trail >= 0x9F && trail <= 0xBE ? sjis_box[trail - 0x9F] : -1;
}

uint32_t ansi_charset_piece_code(uint8_t piece) {
    switch (piece) {
        case box_top_left:
            return 0x250C;
        case box_top_right:
            return 0x2510;
        case box_bottom_left:
            return 0x2514;
        case box_bottom_right:
            return 0x2518;
        case box_vertical:
            return 0x2502;
        case box_horizontal:
            return 0x2500;
        case box_left_tee:
            return 0x251C;
        case box_right_tee:
            return 0x2524;
        case box_bottom_tee:
            return 0x2534;
        case box_top_tee:
            return 0x252C;
        case box_cross:
            return 0x253C;
        default:
            return 0;
    }
}
