// What the user's terminal needs translated, as plain functions: PC
// attributes as the terminal's colours, and the notice of a terminal too
// small for the screen (the codeset's text is codeset.h's). No terminal is
// touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- colours --------------------------------------------------------------

// How a PC attribute shows: curses colour numbers (ANSI order, 8-15 the
// bright ones) and the video attributes to add.
struct tty_colours {
    int fg;
    int bg;
    bool bold;     // a bright foreground where the terminal lacks colours 8-15
    bool reverse;  // a non-black background on a terminal without colours
};

// colours: the terminal's number of colours, 0 when it has none.
tty_colours tty_map_attr(uint8_t attr, int colours);

// ---- a terminal smaller than the screen ---------------------------------

// The notice shown instead of the screen while the terminal (cols x rows)
// is smaller than the screen (need_cols x need_rows): its lines, words
// wrapped to the terminal's width (a word wider than that is cut), at most
// rows lines (the last ones dropped).
std::vector<std::string> tty_size_notice(int cols, int rows, int need_cols, int need_rows);
