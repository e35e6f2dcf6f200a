// The ANSI terminal's pen: the colours and renditions that select graphic
// rendition (SGR) sets, and the cell attributes they make. The 8, 16, 256
// and RGB colours of the host all become the PC's 16; renditions the cells
// cannot show (underline, blink and the like) are read and dropped.
#pragma once

#include <cstdint>

#include "screen/ansi_parser.h"

struct ansi_pen {
    uint8_t fg, bg;  // PC colour numbers 0-15
    bool bold, reverse, hidden;
};

// The pen at its start: the default colours, no rendition.
ansi_pen ansi_pen_default(uint8_t default_fg, uint8_t default_bg);
// Carries out the parameters of an SGR sequence on the pen, in order (none
// at all: a reset).
void ansi_pen_select(ansi_pen* pen, const ansi_sequence* seq, uint8_t default_fg,
                     uint8_t default_bg);
// The attribute the pen writes with.
uint8_t ansi_pen_attr(const ansi_pen* pen);
// The attribute erasing fills with: the pen's background, the default
// foreground.
uint8_t ansi_pen_erase_attr(const ansi_pen* pen, uint8_t default_fg);
