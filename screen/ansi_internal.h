// Inside the ANSI terminal: what its layers (ansi_parser, ansi_state,
// ansi_print, ansi_pen, ansi_replies, ansi_screen and ansi.cpp over them)
// share.
#pragma once

#include <cstdint>

#include "screen/screen_state.h"

// The screen is as wide as the video's screen and as high as its rows
// below the title bar, within these bounds.
constexpr int ansi_min_cols = term_columns;
constexpr int ansi_max_cols = 255;  // screen positions are bytes
constexpr int ansi_max_rows = 255;  // the row map holds row numbers in a byte

// What a cell holds of a character.
enum ansi_cell_kind : uint8_t {
    kind_single = 0,
    kind_lead = 1,   // the left half of a double-byte character
    kind_trail = 2,  // its right half
};
