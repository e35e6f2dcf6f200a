// The ANSI terminal's parser: it recognises what the host's bytes are and
// hands each event on through a table of callbacks, owning no screen.
//
// It follows the DEC terminals' state machine (states x byte classes,
// parameters and intermediates collected, one dispatch at the final byte,
// an unknown or malformed sequence swallowed whole), except that bytes
// 80h-FFh are never C1 controls: in text they are Shift-JIS, inside a
// control sequence they make it malformed. A sequence, a string or a
// Shift-JIS pair may be cut across writes anywhere.
#pragma once

#include <cstdint>

constexpr int ansi_max_params = 16;         // the rest of a longer list is dropped
constexpr int ansi_max_param_value = 9999;  // a larger number stops there

// An escape or control sequence as its final byte found it.
struct ansi_sequence {
    int params[ansi_max_params];  // 0 where none was given
    bool colon[ansi_max_params];  // the parameter followed a colon (a sub-parameter)
    int count;                    // parameters given (an empty one counts), 0 with none at all
    uint8_t private_marker;       // one of "<=>?" before the parameters, or 0
    uint8_t inter;                // the first intermediate byte (20h-2Fh), or 0
    uint8_t inter_count;          // intermediates seen: 0, 1, or 2 for more than one
};

// What the parser hands on. Every callback must be set.
struct ansi_parser_callbacks {
    // Characters, in order: printable ASCII, half-width kana, whole
    // Shift-JIS pairs (a lead byte and its trail byte, never split between
    // two calls), whole marks of characters beyond Shift-JIS where they are
    // taken (platform/unicode.h), and "?" for a byte that is no character,
    // a lead byte whose next byte is no trail byte or a mark cut short.
    void (*text)(void* user, const uint8_t* bytes, int len);
    // A C0 control (00h-1Fh but ESC), in text or inside a sequence. CAN and
    // SUB inside a sequence or string abort it instead.
    void (*control)(void* user, uint8_t b);
    // ESC, its intermediates and its final byte (30h-7Eh).
    void (*escape)(void* user, const ansi_sequence* seq, uint8_t final_byte);
    // CSI, its private marker, parameters, intermediates and final byte.
    void (*csi)(void* user, const ansi_sequence* seq, uint8_t final_byte);
    // A piece of a string's data: kind is the byte that opened it after ESC
    // (']' OSC, 'P' DCS, 'X' SOS, '^' PM, '_' APC). end: the string is over
    // (BEL for OSC, ESC, CAN, SUB or ansi_parser_end); len is 0 then.
    void (*string)(void* user, uint8_t kind, const uint8_t* bytes, int len, bool end);
};

// The parser's record: its place in the machine and what it has collected.
struct ansi_parser {
    const ansi_parser_callbacks* callbacks;
    void* user;  // handed to every callback
    uint8_t state;
    uint8_t lead;     // a Shift-JIS lead byte waiting for its trail, or 0
    bool marks;       // marks of characters beyond Shift-JIS are characters
    uint8_t mark[4];  // the first bytes of a mark cut at the end of a write
    uint8_t mark_len;
    uint8_t string_kind;
    int param_index;  // the parameter being collected
    bool any_param;
    ansi_sequence seq;
};

// Sets the parser in text, nothing collected, handing events to callbacks;
// marks are taken as characters with marks, else FFh is "?" as any byte
// that is no character.
void ansi_parser_init(ansi_parser* p, const ansi_parser_callbacks* callbacks, void* user,
                      bool marks = false);
// Takes len bytes from the host, in order.
void ansi_parser_write(ansi_parser* p, const uint8_t* bytes, int len);
// Whatever is unfinished ends: a sequence is dropped, a string ended, a
// lead byte waiting for its trail handed on as "?".
void ansi_parser_end(ansi_parser* p);
